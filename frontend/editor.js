// The Files tab's document area: opening a file, the text editor, saving, the hex view. It
// owns #editor-pane's document (the browser only puts its recent list there) and hangs its
// entry points on App.files, the object files.js published just before. Bytes arrive from the
// back end as Base64 and are decoded here (AppTextCodec), so the encoding can be switched on
// the held bytes without reading the file again. Only clean UTF-8 is written.
(function () {
  'use strict';

  const App = window.App;
  const api = window.api;
  const files = App.files;
  const Codec = window.AppTextCodec;
  const call = App.callView;

  const FULL_TEXT_READ_BYTES = 8388608;
  const TEXT_PREVIEW_BYTES = 2097152;
  const ENCODING_CHOICES = ['auto', 'utf-8', 'utf-16le', 'utf-16be', 'gb18030'];
  const ENCODING_LABELS = {
    'utf-8': 'files.encoding.utf8', 'utf-16le': 'files.encoding.utf16le', 'utf-16be': 'files.encoding.utf16be',
    gb18030: 'files.encoding.gb18030',
  };
  const BINARY_EXTENSIONS = new Set(('bin exe dll so dylib o obj a lib class jar war zip gz tgz bz2 xz 7z rar zst ' +
    'tar wasm pdf sqlite sqlite3 db msi cab iso dmg pyc pdb node').split(' '));
  const IMAGE_EXTENSIONS = new Set('png jpg jpeg gif webp svg bmp ico avif'.split(' '));
  const DEFAULT_LINE_HEIGHT = 20;

  const basename = (p) => String(p || '').slice(String(p || '').lastIndexOf('/') + 1);
  function extension(name) {
    const s = String(name || '');
    const dot = s.lastIndexOf('.');
    return dot < 0 ? '' : s.slice(dot + 1).toLowerCase();
  }
  const isMarkdownPath = (p) => /\.(md|markdown|mdown|mkd)$/i.test(String(p || ''));

  // The view a name gets before any byte is read: the image and PDF views read for themselves.
  function viewByName(name) {
    const ext = extension(name);
    if (IMAGE_EXTENSIONS.has(ext)) return 'image';
    if (ext === 'pdf') return 'pdf';
    if (BINARY_EXTENSIONS.has(ext)) return 'hex';
    return 'text';
  }

  // The visible slice of line numbers: only these are drawn, so a long file stays cheap to type in.
  function gutterSlice(lines, scrollTop, height, lineHeight) {
    const h = lineHeight > 0 ? lineHeight : DEFAULT_LINE_HEIGHT;
    const top = Math.max(0, scrollTop || 0);
    const first = Math.min(Math.floor(top / h), Math.max(0, lines - 1));
    const last = Math.min(lines, first + Math.ceil(Math.max(0, height || 0) / h) + 2);
    return { first, last, offset: top - first * h };
  }

  function structuredKind(doc) {
    if (!isText(doc) || !Codec.isWritable(doc)) return null;
    const ext = extension(doc.name);
    if (ext === 'json') return 'json';
    if (ext === 'csv' || ext === 'tsv') return 'csv';
    return null;
  }

  const previewable = (doc) => isText(doc) && !!doc.markdown && !doc.lossy && !doc.unsupported && doc.encoding !== 'unknown';

  // ---- target and document -------------------------------------------------------------------

  const currentTarget = () => files.targetId();
  const alive = (id) => files.isTargetAlive(id);

  const live = (doc) => !!doc && App.state.openFile === doc && currentTarget() === doc.__target && alive(doc.__target);
  const isMedia = (doc) => !!doc && (doc.isImage || doc.isPdf);
  function isText(doc) { return !!doc && !doc.binary && !isMedia(doc); }

  const node = (id) => document.getElementById(id);
  let openToken = 0;
  let lineCount = 1;
  // The window over a large text (see below), or null while the text area holds the whole text.
  let big = null;

  const editorValue = () => {
    if (big) return big.doc.text();
    const ta = node('editor');
    return ta ? ta.value : '';
  };

  // The stages of an open, as performance marks a benchmark can read ("otl-open:" + stage).
  const stageMark = (stage) => {
    if (typeof performance !== 'undefined' && typeof performance.mark === 'function') performance.mark('otl-open:' + stage);
  };

  // ---- markup --------------------------------------------------------------------------------

  function buildDocumentPane() {
    const pane = node('editor-pane');
    if (!pane || node('editor')) return;
    const select = el('select', { id: 'editor-encoding', class: 'editor-encoding', hidden: '',
      'data-i18n-title': 'files.encoding.title', 'data-i18n-aria': 'files.encoding.title' },
    el('option', { value: 'auto', 'data-i18n': 'files.encoding.auto' }, t('files.encoding.auto')),
    el('option', { value: 'utf-8', 'data-i18n': 'files.encoding.utf8' }, t('files.encoding.utf8')),
    el('option', { value: 'utf-16le', 'data-i18n': 'files.encoding.utf16le' }, t('files.encoding.utf16le')),
    el('option', { value: 'utf-16be', 'data-i18n': 'files.encoding.utf16be' }, t('files.encoding.utf16be')),
    el('option', { value: 'gb18030', 'data-i18n': 'files.encoding.gb18030' }, t('files.encoding.gb18030')));
    const header = el('div', { id: 'editor-header', class: 'editor-header', hidden: '' },
      icon('file', 'editor-file-ic'),
      el('span', { class: 'editor-title' },
        el('span', { class: 'editor-title-row' },
          el('span', { id: 'editor-path', class: 'editor-path', role: 'button', tabindex: '0',
            'data-i18n-aria': 'files.reveal.title', 'aria-label': t('files.reveal.title') }),
          el('span', { id: 'editor-modified', class: 'editor-modified', hidden: '',
            'data-i18n-title': 'editor.modified', title: t('editor.modified') }, '●')),
        el('span', { id: 'editor-info', class: 'editor-info' })),
      el('span', { class: 'editor-actions' },
        select,
        el('button', { id: 'btn-file-view', class: 'btn ghost small', type: 'button', hidden: '' }),
        el('button', { id: 'btn-md-mode', class: 'btn ghost small', type: 'button', hidden: '' }),
        el('button', { id: 'btn-save', class: 'btn primary small', type: 'button', hidden: '',
          'data-i18n-title': 'editor.save.title', title: t('editor.save.title') },
        icon('save'), el('span', { 'data-i18n': 'editor.save' }, t('editor.save'))),
        el('button', { id: 'btn-close-file', class: 'icon-btn', type: 'button',
          'data-i18n-title': 'editor.close', 'data-i18n-aria': 'editor.close', title: t('editor.close') }, icon('x'))));
    const banner = el('div', { id: 'editor-banner', class: 'editor-banner', role: 'status', hidden: '' },
      icon('alert', 'editor-banner-ic'),
      el('span', { class: 'editor-banner-texts' },
        el('strong', { id: 'editor-banner-title', class: 'editor-banner-title' }),
        el('span', { id: 'editor-banner-text', class: 'editor-banner-text' })),
      el('button', { id: 'btn-banner-download', class: 'btn small', type: 'button', hidden: '' },
        icon('download'), el('span', { 'data-i18n': 'files.truncated.download' }, t('files.truncated.download'))));
    const area = el('textarea', { id: 'editor', class: 'editor', spellcheck: 'false', wrap: 'off', autocomplete: 'off',
      autocapitalize: 'off', 'data-i18n-aria': 'editor.aria', 'aria-label': t('editor.aria') });
    const wrap = el('div', { id: 'editor-wrap', class: 'editor-wrap', hidden: '' },
      el('div', { id: 'gutter', class: 'gutter', 'aria-hidden': 'true' }, el('div', { id: 'gutter-lines', class: 'gutter-lines' })),
      area);
    wireWindow(area);
    // The structured panel: the hex dump here, the JSON and CSV views of the previews.
    const structured = node('structured-view') || el('div', { id: 'structured-view', class: 'structured-view', hidden: '' },
      el('div', { class: 'structured-toolbar' },
        el('span', { id: 'structured-info', class: 'structured-info' }),
        el('button', { id: 'structured-download', class: 'btn small', type: 'button', hidden: '' },
          icon('download'), el('span', { 'data-i18n': 'files.hex.download' }, t('files.hex.download')))),
      el('div', { id: 'structured-state', class: 'structured-state', hidden: '' }),
      el('div', { id: 'structured-body', class: 'structured-body' }));
    // Header, banner, editor and the panels go in front of whatever the pane already holds
    // (the empty state with the recent list).
    const first = pane.firstChild;
    for (const part of [header, banner, wrap, structured]) {
      if (part.parentNode !== pane) pane.insertBefore(part, first);
    }
    node('btn-banner-download').addEventListener('click', () => downloadOpen());
    node('structured-download').addEventListener('click', () => downloadOpen());
    syncEncodingOptions();
  }

  function downloadOpen() {
    const doc = App.state.openFile;
    if (!doc) return undefined;
    return call(files, 'download', { path: doc.path, name: doc.name, type: 'file', size: doc.totalSize, __target: doc.__target });
  }

  // An encoding the platform cannot decode is offered disabled; auto always works.
  function syncEncodingOptions() {
    const select = node('editor-encoding');
    if (!select) return;
    for (const option of Array.from(select.options || [])) option.disabled = !Codec.supports(option.value);
  }

  function showEmptyState(on) {
    for (const id of ['editor-empty', 'recent-files']) {
      const n = node(id);
      if (n) { n.hidden = !on; break; }
    }
  }

  // Every panel of the previous document goes: the previews' own layers through their hook,
  // the structured panel here.
  function tearDownPanels() {
    call(files, 'tearDownPreviews');
    const panel = node('structured-view');
    if (panel) panel.hidden = true;
    const body = node('structured-body');
    if (body) body.replaceChildren();
    const state = node('structured-state');
    if (state) { state.hidden = true; state.textContent = ''; }
  }

  // ---- texts ---------------------------------------------------------------------------------

  function encodingLabel(doc) {
    const key = ENCODING_LABELS[doc.encoding];
    if (!key) return t('files.encoding.unknownLabel');
    return t(key) + (doc.encoding === 'utf-8' && doc.bom ? ' BOM' : '');
  }

  function hexInfoText(doc) {
    const shown = Math.min(doc.rawBytes ? doc.rawBytes.length : 0, Codec.HEX_LIMIT);
    const size = fmtBytes(doc.totalSize);
    return doc.totalSize > shown
      ? t('files.hex.infoTruncated', { size, shown: fmtBytes(shown) })
      : t('files.hex.info', { size });
  }

  function editorInfoText(doc) {
    const d = doc === undefined ? App.state.openFile : doc;
    if (!d) return '';
    if (d.binary) return hexInfoText(d);
    if (!isText(d)) return '';
    const parts = [fmtBytes(d.totalSize), fmtTime(d.mtime), encodingLabel(d), String(d.eol || 'lf').toUpperCase()];
    let text = parts.filter(Boolean).join(' · ');
    if (d.readOnly) text += ' · ' + t('files.readOnly');
    return text;
  }

  // The banner of a read-only or truncated text: the first rule that matches.
  function bannerFor(doc) {
    if (!isText(doc) || !(doc.readOnly || doc.truncated)) return null;
    if (doc.truncated) {
      return { title: t('files.truncated.title'), download: true,
        text: t('files.truncated.banner', { size: fmtBytes(doc.totalSize), limit: fmtBytes(doc.bytes) }) };
    }
    const encoding = encodingLabel(doc);
    let text;
    if (doc.unsupported && !(doc.encoding === 'unknown' && doc.lossy)) text = t('files.encoding.unsupported', { encoding });
    else if (doc.encoding === 'utf-8' && doc.lossy) text = t('files.encoding.invalidUtf8');
    else if (doc.encoding === 'unknown' || doc.lossy) text = t('files.encoding.unknown');
    else text = t('files.encoding.readOnly', { encoding });
    return { title: t('files.readOnly'), text, download: false };
  }

  function renderBanner(doc) {
    const box = node('editor-banner');
    if (!box) return;
    const banner = bannerFor(doc);
    box.hidden = !banner;
    if (!banner) return;
    node('editor-banner-title').textContent = banner.title;
    node('editor-banner-text').textContent = banner.text;
    node('btn-banner-download').hidden = !banner.download;
  }

  // The one place that decides the header's controls.
  function refreshEditorActions() {
    const doc = App.state.openFile;
    const save = node('btn-save');
    const select = node('editor-encoding');
    const md = node('btn-md-mode');
    const mark = node('editor-modified');
    const info = node('editor-info');
    const text = isText(doc);
    const structured = text && (doc.viewMode === 'json' || doc.viewMode === 'csv');
    // A reading view (structured or the Markdown preview) offers Save only for unsaved edits.
    const reading = structured || (text && doc.mdMode === 'preview');
    if (save) save.hidden = !text || doc.readOnly || doc.saving || (reading && !doc.dirty);
    if (select) {
      select.hidden = !text || structured;
      select.disabled = text && !!doc.saving;
      if (text) select.value = doc.encodingSource === 'manual' ? doc.encoding : 'auto';
    }
    if (md) md.hidden = !(previewable(doc) && typeof files.toggleMdMode === 'function');
    if (text && doc.mdMode === 'preview' && !previewable(doc)) call(files, 'setMdMode', 'edit');
    if (mark) mark.hidden = !(text && doc.dirty);
    if (info && doc && (text || doc.binary)) {
      info.textContent = editorInfoText(doc);
      // A narrow pane cuts the line short; the whole of it stays in the tooltip.
      info.title = info.textContent;
    }
    renderBanner(text ? doc : null);
    if (text || !doc) call(files, 'applyStructuredChrome');
  }

  // ---- the document of a large text ----------------------------------------------------------
  // WebKit lays out the whole value of a text area, about a microsecond a character, so an 8 MiB
  // text took seconds to become editable. A large text is therefore held here as its lines, and
  // the text area holds only a window of them around what is visible; its padding above and
  // below stands for the lines left out, so every line keeps the height it would have and the
  // scroll position, the gutter and the scroll bar mean what they mean for a whole text.
  // Positions are {line, col} in the document; a selection is {anchor, focus}.

  const WINDOW_FROM_CHARS = 262144;
  // Lines kept above and below the view: two screens (a page key never leaves the window), at
  // least 50. The window is laid out again on each keystroke, so it stays small.
  const windowMargin = (rows) => Math.max(50, 2 * rows);
  const TYPING_PAUSE_MS = 1500;

  const comparePos = (a, b) => (a.line - b.line) || (a.col - b.col);
  const samePos = (a, b) => comparePos(a, b) === 0;
  const orderedSel = (sel) => (comparePos(sel.anchor, sel.focus) <= 0 ? [sel.anchor, sel.focus] : [sel.focus, sel.anchor]);

  class LineDocument {
    constructor(text) {
      this.lines = String(text).split('\n');
      this.original = this.lines;
      this.joined = String(text);
      this.undoStack = [];
      this.redoStack = [];
      this.longest = null;
    }

    // The longest line (by characters), which sizes the text area's width; looked for again
    // only after a line that long was removed.
    longestLine() {
      if (this.longest === null) {
        let best = '';
        for (const line of this.lines) if (line.length > best.length) best = line;
        this.longest = best;
      }
      return this.longest;
    }

    get count() { return this.lines.length; }

    text() {
      if (this.joined === null) this.joined = this.lines.join('\n');
      return this.joined;
    }

    slice(first, last) { return this.lines.slice(first, last).join('\n'); }

    // Compared line by line: lines no edit touched are the same strings, so this stays cheap.
    isDirty() {
      const a = this.lines;
      const b = this.original;
      if (a === b) return false;
      if (a.length !== b.length) return true;
      for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return true;
      return false;
    }

    markSaved() { this.original = this.lines; }

    clampPos(pos) {
      const line = Math.min(Math.max(0, pos.line), this.count - 1);
      return { line, col: Math.min(Math.max(0, pos.col), this.lines[line].length) };
    }

    end() { return { line: this.count - 1, col: this.lines[this.count - 1].length }; }

    textBetween(from, to) {
      if (from.line === to.line) return this.lines[from.line].slice(from.col, to.col);
      return [this.lines[from.line].slice(from.col), ...this.lines.slice(from.line + 1, to.line),
        this.lines[to.line].slice(0, to.col)].join('\n');
    }

    // Lines [at, at + removeCount) become `inserted`, in place, for a keystroke must not copy
    // every line; the clean text's array is copied once before its first change. A paste of
    // many lines is joined by concatenation: it may hold more lines than a call takes.
    splice(at, removeCount, inserted) {
      if (this.longest !== null) {
        for (let i = at; i < at + removeCount && this.longest !== null; i++) {
          if (this.lines[i].length >= this.longest.length) this.longest = null;
        }
        if (this.longest !== null) for (const line of inserted) if (line.length > this.longest.length) this.longest = line;
      }
      if (this.lines === this.original) this.lines = this.lines.slice();
      if (inserted.length <= 1024) this.lines.splice(at, removeCount, ...inserted);
      else this.lines = this.lines.slice(0, at).concat(inserted, this.lines.slice(at + removeCount));
      this.joined = null;
    }

    record(edit) {
      const last = this.undoStack[this.undoStack.length - 1];
      this.redoStack = [];
      // Typing on one line within a pause is one step, as the plain text area counts it.
      if (last && edit.kind && last.kind === edit.kind && edit.time - last.time < TYPING_PAUSE_MS &&
          last.at === edit.at && last.inserted.length === 1 && edit.removed.length === 1 && edit.inserted.length === 1 &&
          last.inserted[0] === edit.removed[0]) {
        last.inserted = edit.inserted;
        last.selAfter = edit.selAfter;
        last.time = edit.time;
        return last;
      }
      this.undoStack.push(edit);
      return edit;
    }

    // The window [first, last) now reads `after`: the lines that differ go into the document as
    // one edit. Null when nothing changed.
    merge(first, last, after, selBefore, selAfterOf, kind, time) {
      const before = this.lines.slice(first, last);
      const now = after.split('\n');
      let a = 0;
      const most = Math.min(before.length, now.length);
      while (a < most && before[a] === now[a]) a++;
      let b = 0;
      while (b < most - a && before[before.length - 1 - b] === now[now.length - 1 - b]) b++;
      const removed = before.slice(a, before.length - b);
      const inserted = now.slice(a, now.length - b);
      if (removed.length === 0 && inserted.length === 0) return null;
      this.splice(first + a, removed.length, inserted);
      return this.record({ at: first + a, removed, inserted, selBefore, selAfter: selAfterOf(), kind: kind || null, time: time || 0 });
    }

    // The text between two positions is replaced; the caret goes after the new text.
    replace(from, to, text, selBefore, kind, time) {
      const head = this.lines[from.line].slice(0, from.col);
      const tail = this.lines[to.line].slice(to.col);
      const removed = this.lines.slice(from.line, to.line + 1);
      const inserted = (head + text + tail).split('\n');
      this.splice(from.line, removed.length, inserted);
      const last = inserted.length - 1;
      const caret = { line: from.line + last, col: inserted[last].length - tail.length };
      return this.record({ at: from.line, removed, inserted, selBefore, selAfter: { anchor: caret, focus: caret },
        kind: kind || null, time: time || 0 });
    }

    undo() {
      const edit = this.undoStack.pop();
      if (!edit) return null;
      this.splice(edit.at, edit.inserted.length, edit.removed);
      this.redoStack.push(edit);
      return edit.selBefore;
    }

    redo() {
      const edit = this.redoStack.pop();
      if (!edit) return null;
      this.splice(edit.at, edit.removed.length, edit.inserted);
      this.undoStack.push(edit);
      return edit.selAfter;
    }
  }

  // The text area's side of a large text: the lines it holds, [first, last) of the document, and
  // a selection wider than those lines (`held`, shown clipped to the window as `clipped`).

  function windowOffset(pos) {
    if (pos.line < big.first) return { offset: 0, clipped: true };
    if (pos.line >= big.last) return { offset: big.text.length, clipped: true };
    let offset = 0;
    for (let l = big.first; l < pos.line; l++) offset += big.doc.lines[l].length + 1;
    return { offset: offset + Math.min(pos.col, big.doc.lines[pos.line].length), clipped: false };
  }

  function windowPos(offset) {
    const text = big.text;
    let line = big.first;
    let start = 0;
    for (let at = text.indexOf('\n'); at !== -1 && at < offset; at = text.indexOf('\n', at + 1)) { line++; start = at + 1; }
    return { line, col: offset - start };
  }

  // The selection in the document. The held one stands while the text area still shows it as it
  // was placed; when only its focus moved (Shift with a key or a click), its anchor stays.
  function readSel(ta) {
    const s = ta.selectionStart;
    const e = ta.selectionEnd;
    const back = ta.selectionDirection === 'backward';
    const anchorAt = back ? e : s;
    const focusAt = back ? s : e;
    const held = big.held;
    const clipped = big.clipped;
    big.held = null;
    big.clipped = null;
    if (held && clipped) {
      if (s === clipped.start && e === clipped.end) { big.held = held; big.clipped = clipped; return held; }
      if (clipped.anchorClipped && anchorAt === clipped.anchor) {
        const sel = { anchor: held.anchor, focus: windowPos(focusAt) };
        big.held = sel;
        big.clipped = { start: s, end: e, anchor: anchorAt, anchorClipped: true };
        return sel;
      }
    }
    return { anchor: windowPos(anchorAt), focus: windowPos(focusAt) };
  }

  function placeSel(ta, sel) {
    const a = windowOffset(sel.anchor);
    const f = windowOffset(sel.focus);
    const start = Math.min(a.offset, f.offset);
    const end = Math.max(a.offset, f.offset);
    ta.setSelectionRange(start, end, comparePos(sel.focus, sel.anchor) < 0 ? 'backward' : 'forward');
    big.held = a.clipped || f.clipped ? sel : null;
    big.clipped = big.held ? { start, end, anchor: a.offset, anchorClipped: a.clipped } : null;
  }

  // The text area sits in the scroller at the height of its first line and is as tall as its
  // lines, so it never scrolls itself; the space below stands for every line of the document.
  function layoutWindow(ta) {
    const h = lineHeightOf(ta);
    big.space.style.height = (big.padTop + big.doc.count * h + big.padBottom) + 'px';
    ta.style.top = (big.first * h) + 'px';
    ta.style.height = (big.padTop + (big.last - big.first) * h + big.padBottom) + 'px';
    // The document's longest line sets the width, so it is the same wherever the window is
    // and narrows when that line goes: the scroller, not the text area, scrolls sideways.
    ta.style.width = widthFor(ta) + 'px';
    if (ta.scrollWidth > ta.clientWidth) ta.style.width = ta.scrollWidth + 'px';
    ta.scrollTop = 0;
    ta.scrollLeft = 0;
  }

  // The width of the longest line with the padding and room for the caret, measured once
  // per longest line; the style's minimum keeps it at least as wide as the view.
  function widthFor(ta) {
    const line = big.doc.longestLine();
    if (big.width === null || big.widthOf !== line) {
      const style = getComputedStyle(ta);
      const sides = (parseFloat(style.paddingLeft) || 0) + (parseFloat(style.paddingRight) || 0) +
        (parseFloat(style.borderLeftWidth) || 0) + (parseFloat(style.borderRightWidth) || 0);
      big.width = Math.ceil(textWidth(ta, expandTabs(line) + ' ') + sides);
      big.widthOf = line;
    }
    return big.width;
  }

  function fillWindow(ta, first, last, sel, scrollTop) {
    const box = big.scroller;
    const top = scrollTop === undefined ? box.scrollTop : scrollTop;
    const left = box.scrollLeft;
    big.first = first;
    big.last = last;
    big.text = big.doc.slice(first, last);
    ta.value = big.text;
    layoutWindow(ta);
    placeSel(ta, sel);
    box.scrollTop = top;
    box.scrollLeft = left;
  }

  function viewLines(ta, scrollTop) {
    const h = lineHeightOf(ta);
    const box = big.scroller;
    const top = scrollTop === undefined ? box.scrollTop : scrollTop;
    const first = Math.min(big.doc.count - 1, Math.max(0, Math.floor((top - big.padTop) / h)));
    const rows = Math.ceil(box.clientHeight / h);
    return { first, last: Math.min(big.doc.count, first + rows + 1), rows };
  }

  // The window follows the view: once the view comes within half a margin of an edge, the text
  // area is filled again around it. A selection reaching past it is held, not stretched over:
  // the window stays small however far the caret was left.
  function keepWindow(ta, force, scrollTop) {
    // A selection being dragged keeps its text: the window moves once the button is let go.
    if (big.dragging && !force) return;
    const view = viewLines(ta, scrollTop);
    const count = big.doc.count;
    const half = windowMargin(view.rows) / 2;
    const short = (big.first > 0 && view.first - half < big.first) || (big.last < count && view.last + half > big.last);
    if (!force && !short) return;
    const sel = readSel(ta);
    fillWindow(ta, ...windowFor(view), sel, scrollTop);
  }

  function windowFor(view) {
    const margin = windowMargin(view.rows);
    return [Math.max(0, view.first - margin), Math.min(big.doc.count, view.last + margin)];
  }

  // The selection shown with its focus in view, scrolled no further than needed.
  function showSel(ta, sel) {
    const h = lineHeightOf(ta);
    const box = big.scroller;
    const lineTop = big.padTop + sel.focus.line * h;
    let top = box.scrollTop;
    if (lineTop < top) top = lineTop - big.padTop;
    else if (lineTop + h > top + box.clientHeight) top = Math.max(0, lineTop + h + big.padBottom - box.clientHeight);
    fillWindow(ta, ...windowFor(viewLines(ta, top)), sel, top);
  }

  // The scroller of a large text, made the first time one opens and kept for the next.
  let scroller = null;
  let space = null;

  function enterWindow(ta, content) {
    if (!scroller) {
      space = el('div', { class: 'editor-scroll-space' });
      scroller = el('div', { class: 'editor-scroll' }, space);
      scroller.addEventListener('scroll', () => syncGutter(), { passive: true });
    }
    if (!big) {
      ta.parentNode.insertBefore(scroller, ta);
      scroller.appendChild(ta);
      ta.classList.add('windowed');
    }
    const style = getComputedStyle(ta);
    big = { doc: new LineDocument(content), first: 0, last: 0, text: '', scroller, space,
      padTop: parseFloat(style.paddingTop) || 0, padBottom: parseFloat(style.paddingBottom) || 0,
      held: null, clipped: null, selBefore: null, kind: null, dragging: false, drag: null, goal: null,
      width: null, widthOf: null };
    ta.style.width = '';
    const start = { line: 0, col: 0 };
    const sel = { anchor: start, focus: start };
    fillWindow(ta, ...windowFor(viewLines(ta, 0)), sel, 0);
  }

  function leaveWindow(ta) {
    if (!big) return;
    big = null;
    for (const prop of ['top', 'height', 'width']) ta.style[prop] = '';
    ta.classList.remove('windowed');
    scroller.parentNode.insertBefore(ta, scroller);
    scroller.remove();
  }

  // The text area takes a document's text: a large one as a window of its lines.
  function fillEditor(ta, content, readOnly) {
    // Read-only, never disabled: selection and copy keep working.
    ta.readOnly = readOnly;
    if (content.length > WINDOW_FROM_CHARS) { enterWindow(ta, content); return; }
    leaveWindow(ta);
    ta.value = content;
  }

  // An edit the text area made in its window goes into the document.
  function mergeWindow(ta) {
    const after = ta.value;
    if (after === big.text) return;
    const first = big.first;
    const last = big.last;
    big.held = null;
    big.clipped = null;
    big.text = after;
    let lines = 1;
    for (let at = after.indexOf('\n'); at !== -1; at = after.indexOf('\n', at + 1)) lines++;
    big.last = first + lines;
    const selBefore = big.selBefore || readSel(ta);
    big.doc.merge(first, last, after, selBefore, () => readSel(ta), big.kind, Date.now());
    layoutWindow(ta);
    big.selBefore = null;
    big.kind = null;
  }

  // An edit of a selection the window cannot hold whole is made on the document.
  function replaceSelection(ta, text, range, kind) {
    const sel = readSel(ta);
    const [from, to] = range || orderedSel(sel);
    const edit = big.doc.replace(from, to, text, sel, kind || null, Date.now());
    showSel(ta, edit.selAfter);
    onEditorInput();
  }

  function undoRedo(ta, redo) {
    if (ta.readOnly) return;
    const sel = redo ? big.doc.redo() : big.doc.undo();
    if (!sel) return;
    showSel(ta, sel);
    onEditorInput();
  }

  const BACKWARD_KEYS = new Set(['ArrowLeft', 'ArrowUp', 'Home', 'PageUp']);
  const FORWARD_KEYS = new Set(['ArrowRight', 'ArrowDown', 'End', 'PageDown']);

  // The position one character before or after a caret, across line ends.
  function stepPos(pos, back) {
    const lines = big.doc.lines;
    if (back) return pos.col > 0 ? { line: pos.line, col: pos.col - 1 } : pos.line > 0 ? { line: pos.line - 1, col: lines[pos.line - 1].length } : pos;
    return pos.col < lines[pos.line].length ? { line: pos.line, col: pos.col + 1 } : pos.line + 1 < lines.length ? { line: pos.line + 1, col: 0 } : pos;
  }

  // Columns as shown, tabs to their stops, for the column Up and Down keep.
  const TAB_SIZE = 4;
  function shownCol(text, col) {
    let v = 0;
    for (let i = 0; i < col && i < text.length; i++) v = text[i] === '\t' ? v + TAB_SIZE - (v % TAB_SIZE) : v + 1;
    return v;
  }
  function colAtShown(text, goal) {
    let v = 0;
    for (let i = 0; i < text.length; i++) {
      const w = text[i] === '\t' ? TAB_SIZE - (v % TAB_SIZE) : 1;
      if (v + w > goal) return goal - v >= w / 2 ? i + 1 : i;
      v += w;
    }
    return text.length;
  }

  // Up and Down move the caret here, not in the text area: a refill of the window gives the
  // text area a new value and with it forgets the column the caret set out from. The goal
  // stands while the caret is where the last such move left it.
  function moveLine(ta, sel, up, extend) {
    const lines = big.doc.lines;
    const from = sel.focus;
    const kept = big.goal && samePos(big.goal.at, from);
    const goal = kept ? big.goal.col : shownCol(lines[from.line], from.col);
    let to;
    if (up ? from.line === 0 : from.line === lines.length - 1) to = up ? { line: 0, col: 0 } : big.doc.end();
    else {
      const line = from.line + (up ? -1 : 1);
      to = { line, col: colAtShown(lines[line], goal) };
    }
    revealSel(ta, { anchor: extend ? sel.anchor : to, focus: to });
    big.goal = { at: to, col: goal };
  }

  // The selection placed and its focus scrolled into view; the window is filled again only
  // when the focus is outside it (the scroll refills it as any scroll does).
  function revealSel(ta, sel) {
    if (sel.focus.line < big.first || sel.focus.line >= big.last) { showSel(ta, sel); return; }
    const h = lineHeightOf(ta);
    const box = big.scroller;
    const lineTop = big.padTop + sel.focus.line * h;
    placeSel(ta, sel);
    if (lineTop < box.scrollTop) box.scrollTop = lineTop - big.padTop;
    else if (lineTop + h > box.scrollTop + box.clientHeight) box.scrollTop = Math.max(0, lineTop + h + big.padBottom - box.clientHeight);
    syncGutter();
  }

  // The large text's keys: its own undo (the text area's forgets every refill), select-all of
  // the whole document, the document's ends, and keys over a selection wider than the window.
  function onWindowKeydown(event) {
    if (!big) return;
    const ta = event.currentTarget;
    const mod = event.ctrlKey || event.metaKey;
    const key = String(event.key);
    const lower = key.toLowerCase();
    // Keys mean no button is held, whatever became of a mouse-up outside the window.
    big.dragging = false;
    const plainKey = !mod && !event.altKey && !event.shiftKey;
    // Tab's spaces are typing: they and the keys after them undo as one step.
    big.kind = key === 'Tab' && plainKey ? 'insertText' : null;
    if (mod && !event.altKey && (lower === 'z' || (lower === 'y' && !event.shiftKey))) {
      event.preventDefault();
      undoRedo(ta, lower === 'y' || event.shiftKey);
      return;
    }
    if (mod && !event.altKey && !event.shiftKey && lower === 'a') {
      event.preventDefault();
      placeSel(ta, { anchor: { line: 0, col: 0 }, focus: big.doc.end() });
      return;
    }
    const sel = readSel(ta);
    big.selBefore = sel;
    if (mod && !event.altKey && (key === 'Home' || key === 'End')) {
      event.preventDefault();
      const to = key === 'Home' ? { line: 0, col: 0 } : big.doc.end();
      showSel(ta, { anchor: event.shiftKey ? sel.anchor : to, focus: to });
      return;
    }
    const collapsed = samePos(sel.anchor, sel.focus);
    if ((key === 'ArrowUp' || key === 'ArrowDown') && !mod && !event.altKey && (event.shiftKey || collapsed)) {
      event.preventDefault();
      moveLine(ta, sel, key === 'ArrowUp', event.shiftKey);
      return;
    }
    if (!big.held) return;
    if (BACKWARD_KEYS.has(key) || FORWARD_KEYS.has(key)) {
      if (!event.shiftKey && !collapsed) {
        event.preventDefault();
        const [from, to] = orderedSel(sel);
        const at = BACKWARD_KEYS.has(key) ? from : to;
        showSel(ta, { anchor: at, focus: at });
        return;
      }
      // The focus comes into the window; the key then moves it as usual.
      showSel(ta, sel);
      return;
    }
    if (ta.readOnly) return;
    if (key === 'Tab' && plainKey) {
      // Tab inserts its spaces over the whole selection, not the part in the window.
      event.preventDefault();
      event.stopImmediatePropagation();
      replaceSelection(ta, '  ', null, 'insertText');
    }
  }

  function onWindowBeforeInput(event) {
    if (!big) return;
    const ta = event.currentTarget;
    const type = String(event.inputType || '');
    if (type === 'historyUndo' || type === 'historyRedo') {
      event.preventDefault();
      undoRedo(ta, type === 'historyRedo');
      return;
    }
    big.kind = type === 'insertText' || type === 'deleteContentBackward' || type === 'deleteContentForward' ? type : null;
    const sel = readSel(ta);
    big.selBefore = sel;
    if (!big.held || ta.readOnly) return;
    const transfer = event.dataTransfer ? event.dataTransfer.getData('text/plain') : null;
    let text = null;
    let range = null;
    if (type === 'insertText' || type === 'insertReplacementText' || type === 'insertFromPaste' || type === 'insertFromDrop') {
      text = event.data !== null && event.data !== undefined ? event.data : transfer;
    } else if (type === 'insertLineBreak' || type === 'insertParagraph') {
      text = '\n';
    } else if (type.startsWith('delete')) {
      text = '';
      if (samePos(sel.anchor, sel.focus)) {
        const back = type.includes('Backward');
        const other = stepPos(sel.focus, back);
        range = back ? [other, sel.focus] : [sel.focus, other];
      }
    }
    if (text === null || text === undefined) return;
    event.preventDefault();
    replaceSelection(ta, String(text).replace(/\r\n?/g, '\n'), range, big.kind);
  }

  function onWindowClipboard(event) {
    if (!big) return;
    const ta = event.currentTarget;
    // A paste goes straight into the document: a long one would otherwise be laid out whole in
    // the window until it moves.
    if (event.type === 'paste') {
      if (ta.readOnly) return;
      event.preventDefault();
      replaceSelection(ta, String(event.clipboardData.getData('text/plain') || '').replace(/\r\n?/g, '\n'));
      return;
    }
    const sel = readSel(ta);
    if (!big.held) return;
    const [from, to] = orderedSel(sel);
    if (samePos(from, to)) return;
    event.preventDefault();
    event.clipboardData.setData('text/plain', big.doc.textBetween(from, to));
    if (event.type === 'cut' && !ta.readOnly) replaceSelection(ta, '');
  }

  function wireWindow(ta) {
    ta.addEventListener('keydown', onWindowKeydown);
    ta.addEventListener('beforeinput', onWindowBeforeInput);
    for (const type of ['copy', 'cut', 'paste']) ta.addEventListener(type, onWindowClipboard);
    ta.addEventListener('mousedown', (event) => {
      if (!big) return;
      if (event.button === 0 && event.detail <= 1 && !event.altKey && !event.ctrlKey && !event.metaKey) {
        startDrag(ta, event);
        return;
      }
      // A double or triple click selects in the text area's own way, within the window.
      big.dragging = true;
      if (!event.shiftKey) { big.held = null; big.clipped = null; }
    });
    window.addEventListener('mousemove', (event) => {
      if (!big || !big.drag) return;
      // The button was let go where no mouse-up reached the page.
      if (!(event.buttons & 1)) { dropped(); return; }
      big.drag.x = event.clientX;
      big.drag.y = event.clientY;
      dragTo(ta);
    });
    const dropped = () => {
      if (!big) return;
      if (big.drag) { clearInterval(big.drag.timer); big.drag = null; }
      if (!big.dragging) return;
      big.dragging = false;
      keepWindow(ta, false);
    };
    window.addEventListener('mouseup', dropped);
    window.addEventListener('blur', dropped);
  }

  // ---- a mouse selection over a large text ---------------------------------------------------
  // The text area's own drag ends at the window's edge: it selects within its value. A
  // single-click drag is therefore made here, in document positions: the position under the
  // pointer comes from the line height and the text's measured width, the view scrolls while
  // the pointer is above or below it, and the window follows the view as for any scroll.

  let measurer = null;
  function textWidth(ta, text) {
    if (!measurer) measurer = document.createElement('canvas').getContext('2d');
    const style = getComputedStyle(ta);
    measurer.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    return measurer.measureText(text).width;
  }

  // Tabs as the spaces they show as.
  function expandTabs(text) {
    if (!text.includes('\t')) return text;
    let out = '';
    for (const ch of text) out += ch === '\t' ? ' '.repeat(TAB_SIZE - (out.length % TAB_SIZE)) : ch;
    return out;
  }

  // The column nearest a distance from the line's start. Only as many characters as could fit
  // in it are measured, so a very long line stays cheap.
  function colAtX(ta, text, px) {
    if (px <= 0 || text.length === 0) return 0;
    const narrow = Math.max(1, textWidth(ta, ' ') / 2);
    let lo = 0;
    let hi = Math.min(text.length, Math.ceil(px / narrow) + 1);
    const width = (i) => textWidth(ta, expandTabs(text.slice(0, i)));
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (width(mid) <= px) lo = mid; else hi = mid - 1;
    }
    if (lo < text.length && px - width(lo) > (width(lo + 1) - width(lo)) / 2) lo++;
    return lo;
  }

  function posAt(ta, x, y) {
    const rect = ta.getBoundingClientRect();
    const style = getComputedStyle(ta);
    const h = lineHeightOf(ta);
    const count = big.doc.count;
    const row = Math.floor((y - rect.top - big.padTop) / h);
    if (big.first + row < 0) return { line: 0, col: 0 };
    if (big.first + row >= count) return big.doc.end();
    const line = big.first + row;
    const left = x - rect.left - (parseFloat(style.paddingLeft) || 0) - (parseFloat(style.borderLeftWidth) || 0);
    return { line, col: colAtX(ta, big.doc.lines[line], left) };
  }

  function startDrag(ta, event) {
    event.preventDefault();
    ta.focus({ preventScroll: true });
    big.goal = null;
    const at = posAt(ta, event.clientX, event.clientY);
    const anchor = event.shiftKey ? readSel(ta).anchor : at;
    if (!event.shiftKey) { big.held = null; big.clipped = null; }
    big.drag = { anchor, x: event.clientX, y: event.clientY, timer: null };
    placeSel(ta, { anchor, focus: at });
  }

  // The selection reaches the pointer; beyond the view's top or bottom the view scrolls on,
  // by the pointer's distance past the edge each step (a line at least), until the button is
  // let go or the pointer is back over the view. The pace is per time, not per tick: a busy
  // page runs the timer late, and a step per tick would then crawl. A long stall is made up
  // for by at most MAX_LATE_STEPS steps at once, so the view never leaps far.
  const DRAG_STEP_MS = 50;
  const MAX_LATE_STEPS = 10;
  function dragTo(ta) {
    const drag = big.drag;
    const box = big.scroller.getBoundingClientRect();
    const past = drag.y < box.top ? drag.y - box.top : drag.y > box.bottom ? drag.y - box.bottom : 0;
    if (past && !drag.timer) {
      let last = Date.now();
      drag.timer = setInterval(() => {
        if (!big || big.drag !== drag) { clearInterval(drag.timer); return; }
        const bounds = big.scroller.getBoundingClientRect();
        const by = drag.y < bounds.top ? drag.y - bounds.top : drag.y > bounds.bottom ? drag.y - bounds.bottom : 0;
        if (!by) { clearInterval(drag.timer); drag.timer = null; return; }
        const now = Date.now();
        const steps = Math.min(MAX_LATE_STEPS, Math.max(1, (now - last) / DRAG_STEP_MS));
        last = now;
        big.scroller.scrollTop += Math.round(Math.sign(by) * Math.max(lineHeightOf(ta), Math.abs(by)) * steps);
        keepWindow(ta, false);
        extendDrag(ta);
      }, DRAG_STEP_MS);
    }
    extendDrag(ta);
  }

  function extendDrag(ta) {
    const drag = big.drag;
    const box = big.scroller.getBoundingClientRect();
    // Above or below the view the line is the one at its edge.
    const y = Math.min(Math.max(drag.y, box.top), box.bottom - 1);
    placeSel(ta, { anchor: drag.anchor, focus: posAt(ta, drag.x, y) });
  }

  const editorText = () => (big ? big.doc.text() : editorValue());
  // What scrolls the document: the scroller of a large text, else the text area itself.
  const editorScroller = () => (big ? big.scroller : node('editor'));

  // ---- gutter --------------------------------------------------------------------------------

  function lineHeightOf(ta) {
    try {
      const h = parseFloat(getComputedStyle(ta).lineHeight);
      return Number.isFinite(h) && h > 0 ? h : DEFAULT_LINE_HEIGHT;
    } catch (_) { return DEFAULT_LINE_HEIGHT; }
  }

  function syncGutter() {
    const ta = node('editor');
    const gutter = node('gutter');
    const lines = node('gutter-lines');
    if (!ta || !gutter || !lines) return;
    if (!isText(App.state.openFile)) { lines.textContent = ''; return; }
    if (big) keepWindow(ta, false);
    const box = big ? big.scroller : ta;
    const slice = gutterSlice(lineCount, box.scrollTop, box.clientHeight, lineHeightOf(ta));
    const numbers = [];
    for (let n = slice.first + 1; n <= slice.last; n++) numbers.push(n);
    const text = numbers.join('\n');
    if (lines.textContent !== text) lines.textContent = text;
    gutter.scrollTop = slice.offset;
  }

  function updateGutter() {
    if (big) { lineCount = big.doc.count; syncGutter(); return; }
    const value = editorValue();
    let count = 1;
    for (let at = value.indexOf('\n'); at !== -1; at = value.indexOf('\n', at + 1)) count++;
    lineCount = count;
    syncGutter();
  }

  function scrollEditorToLine(line) {
    const ta = node('editor');
    if (!ta || !isText(App.state.openFile)) return false;
    const value = ta.value;
    const wanted = Math.max(1, Math.floor(Number(line) || 1));
    if (big) {
      const at = Math.min(wanted, big.doc.count) - 1;
      ta.focus();
      const top = Math.max(0, (at - 2) * lineHeightOf(ta));
      const sel = { anchor: { line: at, col: 0 }, focus: { line: at, col: big.doc.lines[at].length } };
      fillWindow(ta, ...windowFor(viewLines(ta, top)), sel, top);
      syncGutter();
      return true;
    }
    let start = 0;
    let n = 1;
    while (n < wanted) {
      const next = value.indexOf('\n', start);
      if (next === -1) break;
      start = next + 1;
      n++;
    }
    let end = value.indexOf('\n', start);
    if (end === -1) end = value.length;
    ta.focus();
    ta.setSelectionRange(start, end);
    // The line lands on the third visible row.
    ta.scrollTop = Math.max(0, (n - 3) * lineHeightOf(ta));
    syncGutter();
    return true;
  }

  // ---- showing a document --------------------------------------------------------------------

  function showHeader(doc) {
    const header = node('editor-header');
    if (header) header.hidden = false;
    refreshEditorPath();
    showEmptyState(false);
  }

  function decodedFields(decoded) {
    const endings = Codec.lineEndings(decoded.text);
    const content = Codec.toLf(decoded.text);
    return {
      encoding: decoded.encoding, bom: decoded.bom, lossy: decoded.lossy, unsupported: decoded.unsupported,
      truncatedChar: decoded.truncatedChar, content, original: content, eol: endings.eol, mixedEol: endings.mixedEol,
    };
  }

  function showText(doc) {
    tearDownPanels();
    App.state.openFile = doc;
    showHeader(doc);
    const wrap = node('editor-wrap');
    if (wrap) wrap.hidden = false;
    const ta = node('editor');
    if (ta) {
      fillEditor(ta, doc.content, doc.readOnly);
      // A new value leaves the caret at its end, where focusing would scroll: the text opens at
      // its first line.
      ta.setSelectionRange(0, 0);
      ta.scrollTop = 0;
      ta.scrollLeft = 0;
    }
    stageMark('filled');
    refreshEditorActions();
    stageMark('actions');
    updateGutter();
  }

  function renderHex(doc) {
    const info = hexInfoText(doc);
    const infoNode = node('structured-info');
    if (infoNode) infoNode.textContent = info;
    const head = node('editor-info');
    if (head) { head.textContent = info; head.title = info; }
    const body = node('structured-body');
    if (!body) return;
    if (!doc.rawBytes || doc.rawBytes.length === 0) {
      body.replaceChildren(el('div', { class: 'structured-empty' }, t('files.hex.empty')));
      return;
    }
    body.replaceChildren(el('pre', { class: 'hex-dump' }, Codec.hexDump(doc.rawBytes).text));
  }

  function showHex(doc) {
    tearDownPanels();
    App.state.openFile = doc;
    showHeader(doc);
    const wrap = node('editor-wrap');
    if (wrap) wrap.hidden = true;
    const ta = node('editor');
    if (ta) fillEditor(ta, '', true);
    lineCount = 1;
    syncGutter();
    const panel = node('structured-view');
    if (panel) panel.hidden = false;
    const download = node('structured-download');
    if (download) download.hidden = false;
    renderHex(doc);
    refreshEditorActions();
  }

  function firstView(doc) {
    const kind = structuredKind(doc);
    if (kind && typeof files.setFileViewMode === 'function') { call(files, 'setFileViewMode', kind); return; }
    if (previewable(doc) && typeof files.setMdMode === 'function') { call(files, 'setMdMode', 'preview'); return; }
    if (!doc.readOnly && !doc.markdown) {
      const ta = node('editor');
      if (ta) ta.focus();
    }
  }

  function recordRecent(doc) {
    call(files, 'recordRecent', doc.__target, doc.path);
  }

  // ---- opening -------------------------------------------------------------------------------

  function confirmDiscardCurrent() {
    const open = App.state.openFile;
    if (!open || !open.dirty) return Promise.resolve(true);
    return App.confirm({ title: t('discard.title'), message: t('discard.msg'), danger: true, okLabel: t('discard.ok') });
  }

  const knownSize = (v) => typeof v === 'number' && Number.isFinite(v) && v >= 0;

  async function sameDocumentUnchanged(open, target) {
    if (open.isPdf) return !open.pdfError;
    if (!isText(open) && !open.binary) return false;
    if (open.mtime === null || open.mtime === undefined || !knownSize(open.totalSize)) return false;
    try {
      const st = await api.fs.stat(target, open.path);
      return st.type === 'file' && st.mtime === open.mtime && st.size === open.totalSize;
    } catch (_) {
      return false;
    }
  }

  async function openFile(entry) {
    if (!entry || !entry.path) return false;
    const target = currentTarget();
    if (entry.__target !== undefined && entry.__target !== target) return false;
    if (!alive(target)) return false;
    const stamped = Object.assign({}, entry, { __target: target, name: entry.name || basename(entry.path) });
    const token = ++openToken;
    const moved = () => token !== openToken || currentTarget() !== target || !alive(target);

    let open = App.state.openFile;
    if (open && open.__target === target && open.path === stamped.path) {
      if (open.dirty) return true;
      if (await sameDocumentUnchanged(open, target)) return true;
      if (moved() || App.state.openFile !== open) return false;
    } else if (open && open.dirty) {
      if (!(await confirmDiscardCurrent())) return false;
      if (moved()) return false;
      open = App.state.openFile;
    }

    let size = knownSize(stamped.size) ? stamped.size : null;
    if (size === null) {
      try {
        const st = await api.fs.stat(target, stamped.path);
        size = knownSize(st && st.size) ? st.size : FULL_TEXT_READ_BYTES;
      } catch (_) {
        size = FULL_TEXT_READ_BYTES;
      }
      if (moved()) return false;
    }

    // The read may be overtaken by typing in the document still on screen.
    const before = App.state.openFile;
    const wasDirty = !!(before && before.dirty);
    const textBefore = editorValue();
    const editedMeanwhile = () => !!before && App.state.openFile === before && !!before.dirty &&
      (!wasDirty || editorValue() !== textBefore);
    const stale = () => moved() || App.state.openFile !== before || editedMeanwhile();

    const view = viewByName(stamped.name);
    const guard = { before, stale, token };
    if (view === 'image' && typeof files.openImageFile === 'function') return files.openImageFile(stamped, target, size, guard);
    if (view === 'pdf' && typeof files.openPdfFile === 'function') return files.openPdfFile(stamped, target, size, guard);

    const maxBytes = size > FULL_TEXT_READ_BYTES ? TEXT_PREVIEW_BYTES : FULL_TEXT_READ_BYTES;
    App.setStatus(t('status.opening'));
    let answer;
    try {
      answer = await api.fs.read(target, stamped.path, { maxBytes, truncate: true, encoding: 'base64' });
    } catch (error) {
      if (token === openToken) App.setStatus();
      if (stale()) return false;
      App.toast(App.errMsg(error), { type: 'error', title: t('files.openFailed') });
      return false;
    }
    if (token === openToken) App.setStatus();
    if (stale()) return false;

    stageMark('read');
    const bytes = window.OtlBase64.decode(answer.content);
    const truncated = answer.truncated === true;
    const decoded = Codec.decode(bytes, { truncated });
    const totalSize = knownSize(answer.totalSize) ? answer.totalSize : bytes.length;
    const common = {
      __target: target, path: stamped.path, name: stamped.name, size: totalSize, totalSize, bytes: bytes.length,
      rawBytes: bytes, truncated, mtime: answer.mtime === undefined ? null : answer.mtime,
      mode: answer.mode === undefined ? null : answer.mode, dirty: false, saving: false,
    };
    let doc;
    if (decoded.binary || view === 'hex' || view === 'pdf') {
      doc = Object.assign(common, { binary: true, viewMode: 'hex', encoding: 'binary', readOnly: true, markdown: false });
      showHex(doc);
    } else {
      doc = Object.assign(common, decodedFields(decoded), {
        encodingSource: 'auto', viewMode: 'source', markdown: isMarkdownPath(stamped.path),
        mdMode: null, mdImageCache: new Map(), mdScroll: null,
      });
      doc.readOnly = !Codec.isWritable(doc);
      stageMark('decoded');
      showText(doc);
      stageMark('shown');
      firstView(doc);
      stageMark('first-view');
    }
    recordRecent(doc);
    return true;
  }

  // ---- editing -------------------------------------------------------------------------------

  function onEditorInput() {
    const doc = App.state.openFile;
    if (!isText(doc)) return;
    const ta = node('editor');
    if (big && ta) { mergeWindow(ta); big.goal = null; }
    const dirty = big ? big.doc.isDirty() : Codec.toLf(editorValue()) !== doc.original;
    const changed = dirty !== !!doc.dirty;
    doc.dirty = dirty;
    updateGutter();
    if (changed) refreshEditorActions();
  }

  async function setEditorEncoding(value) {
    const select = node('editor-encoding');
    const doc = App.state.openFile;
    const previous = isText(doc) && doc.encodingSource === 'manual' ? doc.encoding : 'auto';
    const refuse = () => { if (select) select.value = previous; return false; };
    if (!isText(doc) || !doc.rawBytes || doc.saving || !ENCODING_CHOICES.includes(value) || value === previous) return refuse();
    if (doc.dirty) {
      const ok = await App.confirm({ title: t('files.encoding.switchTitle'), danger: true,
        message: t('files.encoding.switchMsg', { name: doc.name }), okLabel: t('files.encoding.switchOk') });
      if (App.state.openFile !== doc) return false;
      if (!ok || doc.saving) return refuse();
    }
    const decoded = Codec.decode(doc.rawBytes, { encoding: value, truncated: doc.truncated });
    if (decoded.binary || (value !== 'auto' && decoded.unsupported)) return refuse();
    Object.assign(doc, decodedFields(decoded), { encodingSource: value === 'auto' ? 'auto' : 'manual', dirty: false });
    doc.readOnly = !Codec.isWritable(doc);
    const ta = node('editor');
    if (ta) fillEditor(ta, doc.content, doc.readOnly);
    refreshEditorActions();
    updateGutter();
    if (doc.mdMode === 'preview') {
      if (previewable(doc)) call(files, 'renderMarkdownPreview');
      else call(files, 'setMdMode', 'edit');
    }
    if (doc.viewMode === 'json' || doc.viewMode === 'csv') {
      if (structuredKind(doc)) call(files, 'renderStructuredView');
      else call(files, 'setFileViewMode', 'source');
    }
    return true;
  }

  // ---- saving --------------------------------------------------------------------------------

  async function save(options) {
    const opts = options || {};
    const doc = App.state.openFile;
    if (!isText(doc) || doc.saving || doc.readOnly || !Codec.isWritable(doc) || !doc.dirty) return false;
    if (!live(doc)) return false;
    const target = doc.__target;
    if (doc.mixedEol && !opts.mixedConfirmed) {
      const eol = String(doc.eol).toUpperCase();
      const ok = await App.confirm({ title: t('files.mixedEol.title'), danger: true,
        message: t('files.mixedEol.msg', { name: doc.name, eol }), okLabel: t('files.mixedEol.ok', { eol }) });
      if (!ok || !live(doc) || doc.saving || !doc.dirty) return false;
    }
    const noted = editorValue();
    // The lines as written: edits during the write change the document's array in place.
    const notedLines = big ? big.doc.lines.slice() : null;
    const text = Codec.serialize(noted, doc.eol, doc.bom);
    doc.saving = true;
    refreshEditorActions();
    App.setStatus(t('status.saving'));
    let stat = null;
    let failure = null;
    try {
      stat = await api.fs.write(target, doc.path, text, { mode: doc.mode, expectedMtime: opts.force ? null : doc.mtime });
    } catch (error) {
      failure = error || new Error('write failed');
    }
    doc.saving = false;
    // The answer describes a document or target no longer on screen: nothing of it shows.
    if (!live(doc)) { App.setStatus(); return false; }
    if (failure) {
      App.setStatus();
      refreshEditorActions();
      if (!opts.force && App.errCode(failure) === 'ECONFLICT') {
        const ok = await App.confirm({ title: t('files.conflict.title'), danger: true,
          message: t('files.conflict.msg', { name: doc.name }), okLabel: t('files.conflict.ok') });
        if (!ok || !live(doc)) return false;
        return save({ force: true, mixedConfirmed: true });
      }
      App.toast(App.errMsg(failure), { type: 'error', title: t('files.saveFailed') });
      return false;
    }
    const saved = Codec.toLf(noted);
    const written = new TextEncoder().encode(text);
    Object.assign(doc, {
      original: saved, content: saved, mixedEol: false, rawBytes: written, bytes: written.length, truncatedChar: false,
      size: stat && knownSize(stat.size) ? stat.size : written.length,
      mtime: stat && stat.mtime !== undefined ? stat.mtime : null,
      mode: stat && stat.mode !== undefined && stat.mode !== null ? stat.mode : doc.mode,
    });
    doc.totalSize = doc.size;
    // Typing during the write stays unsaved.
    if (big && notedLines) {
      big.doc.original = notedLines;
      doc.dirty = big.doc.isDirty();
    } else {
      doc.dirty = editorValue() === noted ? false : Codec.toLf(editorValue()) !== saved;
    }
    refreshEditorActions();
    if (doc.viewMode === 'json' || doc.viewMode === 'csv') call(files, 'renderStructuredView');
    App.setStatus(t('status.saved'));
    App.toast(t('toast.fileSaved', { name: doc.name }), { type: 'success', timeout: 2200 });
    return true;
  }

  // ---- closing and language ------------------------------------------------------------------

  function closeEditor() {
    const doc = App.state.openFile;
    if (doc) { doc.saving = false; doc.rawBytes = null; }
    App.state.openFile = null;
    openToken++;
    tearDownPanels();
    for (const id of ['editor-header', 'editor-wrap', 'editor-banner']) {
      const n = node(id);
      if (n) n.hidden = true;
    }
    const ta = node('editor');
    if (ta) fillEditor(ta, '', false);
    const select = node('editor-encoding');
    if (select) { select.value = 'auto'; select.hidden = true; select.disabled = false; }
    const info = node('editor-info');
    if (info) { info.textContent = ''; info.title = ''; }
    refreshEditorPath();
    lineCount = 1;
    const lines = node('gutter-lines');
    if (lines) lines.textContent = '';
    refreshEditorActions();
    showEmptyState(true);
    call(files, 'renderRecent');
  }

  // The path label shows the path, cut in its middle when the header is narrow so the file name
  // always shows; the hover text is the whole path and the reveal hint, in the page's language.
  function refreshEditorPath() {
    const label = node('editor-path');
    const doc = App.state.openFile;
    if (label) App.fitPath(label, doc ? doc.path : '', doc ? t('files.reveal.title') : '');
  }

  function onLocaleChanged() {
    const doc = App.state.openFile;
    if (!doc) return;
    refreshEditorPath();
    if (isMedia(doc)) { call(files, 'applyMediaTexts'); return; }
    refreshEditorActions();
    if (doc.binary) renderHex(doc);
    else if (doc.viewMode === 'json' || doc.viewMode === 'csv') call(files, 'renderStructuredView');
  }

  Object.assign(files, {
    openFile, save, onEditorInput, syncGutter, updateGutter, setEditorEncoding, syncEncodingOptions, closeEditor,
    confirmDiscardCurrent, refreshEditorActions, editorInfoText, onLocaleChanged, scrollEditorToLine, refreshEditorPath,
    editorText, editorScroller,
    editorRules: Object.freeze({ gutterSlice, viewByName, bannerFor, LineDocument, FULL_TEXT_READ_BYTES, TEXT_PREVIEW_BYTES,
      WINDOW_FROM_CHARS, windowMargin }),
  });

  buildDocumentPane();
  App.on(App.EVENTS.locale, onLocaleChanged);
  // A hidden text area measures nothing: the gutter is drawn again once the tab shows.
  files.onView('shown', syncGutter);
})();
