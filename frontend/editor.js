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
  const editorValue = () => { const ta = node('editor'); return ta ? ta.value : ''; };

  let openToken = 0;
  let lineCount = 1;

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
    const wrap = el('div', { id: 'editor-wrap', class: 'editor-wrap', hidden: '' },
      el('div', { id: 'gutter', class: 'gutter', 'aria-hidden': 'true' }, el('div', { id: 'gutter-lines', class: 'gutter-lines' })),
      el('textarea', { id: 'editor', class: 'editor', spellcheck: 'false', wrap: 'off', autocomplete: 'off',
        autocapitalize: 'off', 'data-i18n-aria': 'editor.aria', 'aria-label': t('editor.aria') }));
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
    const slice = gutterSlice(lineCount, ta.scrollTop, ta.clientHeight, lineHeightOf(ta));
    const numbers = [];
    for (let n = slice.first + 1; n <= slice.last; n++) numbers.push(n);
    const text = numbers.join('\n');
    if (lines.textContent !== text) lines.textContent = text;
    gutter.scrollTop = slice.offset;
  }

  function updateGutter() {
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
      ta.value = doc.content;
      // A new value leaves the caret at its end, where focusing would scroll: the text opens at
      // its first line.
      ta.setSelectionRange(0, 0);
      // Read-only, never disabled: selection and copy keep working.
      ta.readOnly = doc.readOnly;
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
    if (ta) { ta.value = ''; ta.readOnly = true; }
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
    const dirty = Codec.toLf(editorValue()) !== doc.original;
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
    if (ta) { ta.value = doc.content; ta.readOnly = doc.readOnly; }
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
    doc.dirty = editorValue() === noted ? false : Codec.toLf(editorValue()) !== saved;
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
    if (ta) { ta.value = ''; ta.readOnly = false; }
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
    editorRules: Object.freeze({ gutterSlice, viewByName, bannerFor, FULL_TEXT_READ_BYTES, TEXT_PREVIEW_BYTES }),
  });

  buildDocumentPane();
  App.on(App.EVENTS.locale, onLocaleChanged);
  // A hidden text area measures nothing: the gutter is drawn again once the tab shows.
  files.onView('shown', syncGutter);
})();
