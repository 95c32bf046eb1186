// The read-only views of the Files tab's document area besides the text editor: the image view,
// the JSON tree and the CSV/TSV table, and the frame the previews share (the panels in the
// document pane, teardown, the read guards, App.files.previewParts). AppFileViews holds the
// pure rules (which view a file gets, the JSON measure, the CSV sniffer and parser); the views
// hang on App.files. The Markdown preview is markdown-view.js's, its diagrams diagrams.js's.
(function () {
  'use strict';

  const LIMITS = Object.freeze({
    IMAGE_PREVIEW_MAX_BYTES: 20971520,
    JSON_DEPTH: 64,
    JSON_NODES: 20000,
    JSON_DRAWS: 5000,
    CSV_ROWS: 500,
    CSV_COLS: 50,
    CSV_CELL_CHARS: 2000,
    CSV_SNIFF_LINES: 20,
  });

  const IMAGE_MIME = Object.freeze({
    png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp',
    svg: 'image/svg+xml', bmp: 'image/bmp', ico: 'image/x-icon', avif: 'image/avif',
  });
  const MARKDOWN_EXT = new Set(['md', 'markdown', 'mdown', 'mkd']);

  // The text after the last dot, lower-cased; none for a name without a dot.
  function extensionOf(name) {
    const base = String(name || '').split(/[\\/]/).pop();
    const dot = base.lastIndexOf('.');
    return dot >= 0 ? base.slice(dot + 1).toLowerCase() : '';
  }
  const imageMimeOf = (name) => IMAGE_MIME[extensionOf(name)] || null;
  const isImageName = (name) => imageMimeOf(name) !== null;
  const isPdfName = (name) => extensionOf(name) === 'pdf';
  const isMarkdownName = (name) => MARKDOWN_EXT.has(extensionOf(name));

  // Clean, complete UTF-8: the rule that makes a text document writable.
  const isCleanUtf8 = (doc) => !!doc && doc.encoding === 'utf-8' && !doc.lossy && !doc.unsupported &&
    !doc.truncated && !doc.truncatedChar;

  // The structured view a text document qualifies for: json, csv or null.
  function structuredKind(doc) {
    if (!doc || doc.binary || doc.isImage || doc.isPdf || !isCleanUtf8(doc)) return null;
    const ext = extensionOf(doc.path || doc.name);
    if (ext === 'json') return 'json';
    if (ext === 'csv' || ext === 'tsv') return 'csv';
    return null;
  }

  // A Markdown prefix cut by the read limit is still previewable.
  function isPreviewable(doc) {
    return !!doc && !doc.binary && !doc.isImage && !doc.isPdf && isMarkdownName(doc.path || doc.name) &&
      !doc.lossy && !doc.unsupported && doc.encoding !== 'unknown';
  }

  // ---- JSON ------------------------------------------------------------------------------

  // Counts every value below the root without recursion, stopping as soon as the count passes
  // the node limit or a container lies deeper than the depth limit (the root is depth 1).
  function measureJson(value) {
    let count = 0;
    let deepest = 1;
    try {
      const stack = [[value, 1]];
      while (stack.length) {
        const [node, depth] = stack.pop();
        if (node === null || typeof node !== 'object') continue;
        const children = Array.isArray(node) ? node : Object.values(node);
        for (const child of children) {
          count += 1;
          if (count > LIMITS.JSON_NODES) return { count, depth: deepest, verdict: 'tooComplex' };
          if (child !== null && typeof child === 'object') {
            const d = depth + 1;
            if (d > deepest) deepest = d;
            if (d > LIMITS.JSON_DEPTH) return { count, depth: deepest, verdict: 'tooDeep' };
            stack.push([child, d]);
          }
        }
      }
    } catch (_) {
      return { count, depth: deepest, verdict: 'tooDeep' };
    }
    return { count, depth: deepest, verdict: 'ok' };
  }

  // Line and column of a parse error whose message names a character position, else null.
  function jsonErrorPosition(message, text) {
    const m = /position (\d+)/.exec(String(message));
    if (!m) return null;
    const n = Math.min(Number(m[1]), String(text).length);
    const before = String(text).slice(0, n);
    const lineFeeds = before.split('\n').length - 1;
    return { line: 1 + lineFeeds, column: n - before.lastIndexOf('\n') };
  }

  // ---- CSV -------------------------------------------------------------------------------

  const DELIMITERS = [',', ';', '\t'];

  // One pass, one small machine per candidate: a quote opens only at the start of a field, two
  // quotes inside quotes stand for one, quoted line breaks do not end a record, empty records
  // are skipped, and each candidate stops after the sniff limit of records. The score is the
  // largest number of records sharing one field count above 1; a strictly higher score wins in
  // the order comma, semicolon, tab.
  function sniffDelimiter(text, name) {
    if (extensionOf(name) === 'tsv') return '\t';
    const s = String(text);
    const machines = DELIMITERS.map((d) => ({ d, quoted: false, fieldStart: true, fields: 1, content: false, counts: new Map(), records: 0 }));
    const endRecord = (m) => {
      if (m.content) {
        m.counts.set(m.fields, (m.counts.get(m.fields) || 0) + 1);
        m.records += 1;
      }
      m.fields = 1;
      m.content = false;
      m.fieldStart = true;
    };
    let live = machines.length;
    for (let i = 0; i < s.length && live > 0; i++) {
      const c = s[i];
      for (const m of machines) {
        if (m.records >= LIMITS.CSV_SNIFF_LINES) continue;
        if (m.quoted) {
          if (c === '"') {
            if (s[i + 1] === '"') m.skip = i + 1;
            else m.quoted = false;
          }
          continue;
        }
        if (m.skip === i) continue;
        if (c === '"' && m.fieldStart) { m.quoted = true; m.content = true; m.fieldStart = false; continue; }
        if (c === m.d) { m.fields += 1; m.content = true; m.fieldStart = true; continue; }
        if (c === '\r' || c === '\n') {
          if (c === '\r' && s[i + 1] === '\n') m.skip = i + 1;
          endRecord(m);
          if (m.records >= LIMITS.CSV_SNIFF_LINES) live -= 1;
          continue;
        }
        m.content = true;
        m.fieldStart = false;
      }
    }
    let best = ',';
    let bestScore = 0;
    for (const m of machines) {
      if (m.records < LIMITS.CSV_SNIFF_LINES) endRecord(m);
      let score = 0;
      for (const [fields, n] of m.counts) if (fields > 1 && n > score) score = n;
      if (score > bestScore) { best = m.d; bestScore = score; }
    }
    return best;
  }

  // Rows with the sniffer's quoting rules, kept within the row, column and cell limits.
  function parseCsv(text, delimiter) {
    const s = String(text);
    const rows = [];
    let total = 0;
    let cellsCapped = false;
    let widest = 0;
    let row = [];
    let cell = '';
    let quoted = false;
    let fieldStart = true;
    let pending = false;
    let width = 0;
    // Fields past the column limit are only counted.
    const pushCell = () => {
      width += 1;
      if (row.length < LIMITS.CSV_COLS && total < LIMITS.CSV_ROWS) {
        if (cell.length > LIMITS.CSV_CELL_CHARS) { cellsCapped = true; cell = cell.slice(0, LIMITS.CSV_CELL_CHARS); }
        row.push(cell);
      }
      cell = '';
    };
    const pushRow = () => {
      pushCell();
      if (total < LIMITS.CSV_ROWS) {
        if (width > widest) widest = width;
        rows.push(row);
      }
      total += 1;
      width = 0;
      row = [];
      fieldStart = true;
      pending = false;
    };
    for (let i = 0; i < s.length; i++) {
      const c = s[i];
      if (quoted) {
        if (c === '"') {
          if (s[i + 1] === '"') { cell += '"'; i += 1; } else quoted = false;
        } else cell += c;
        continue;
      }
      if (c === '"' && fieldStart) { quoted = true; fieldStart = false; pending = true; continue; }
      if (c === delimiter) { pushCell(); fieldStart = true; pending = true; continue; }
      if (c === '\r' || c === '\n') {
        if (c === '\r' && s[i + 1] === '\n') i += 1;
        pushRow();
        continue;
      }
      cell += c;
      fieldStart = false;
      pending = true;
    }
    if (pending || cell !== '' || width > 0) pushRow();
    const cols = Math.min(widest, LIMITS.CSV_COLS);
    const colsCapped = widest > LIMITS.CSV_COLS;
    const shaped = rows.map((r) => {
      const out = r.slice(0, cols);
      while (out.length < cols) out.push('');
      return out;
    });
    return { rows: shaped, total, cols, rowsCapped: total > LIMITS.CSV_ROWS, colsCapped, cellsCapped };
  }

  window.AppFileViews = Object.freeze({
    LIMITS, IMAGE_MIME, extensionOf, imageMimeOf, isImageName, isPdfName, isMarkdownName, isCleanUtf8,
    structuredKind, isPreviewable, measureJson, jsonErrorPosition, sniffDelimiter, parseCsv,
  });
})();

// ---- the views ---------------------------------------------------------------------------------
(function () {
  'use strict';

  const App = window.App;
  if (!App) return;
  const V = window.AppFileViews;

  // The browser (files.js, later in the page) publishes App.files as an object of its own; what
  // the previewers hung on the earlier object moves onto it, so the module keeps one object.
  let filesObject = App.files || {};
  Object.defineProperty(App, 'files', {
    configurable: true,
    enumerable: true,
    get() { return filesObject; },
    set(next) {
      const earlier = filesObject;
      filesObject = next;
      if (!next || typeof next !== 'object' || next === earlier) return;
      for (const key of Object.keys(earlier)) if (!(key in next)) next[key] = earlier[key];
    },
  });
  const F = () => App.files;
  const doc = () => App.state.openFile || null;
  const byId = (id) => document.getElementById(id);
  const el = (...args) => window.el(...args);
  const icon = (...args) => window.icon(...args);
  const call = (method, ...args) => App.callView(F(), method, ...args);
  const assetUrl = (relative) => new URL(relative, document.baseURI).href;
  const reducedMotion = () => !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);

  // ---- panels ----------------------------------------------------------------------------------

  const dom = {};

  function button(id, iconName, key, withLabel) {
    return el('button', { id, type: 'button', class: withLabel ? 'btn ghost small' : 'icon-btn',
      'data-i18n-title': key, 'data-i18n-aria': key, title: t(key), 'aria-label': t(key) },
    iconName ? icon(iconName) : null, withLabel ? el('span', { 'data-i18n': key }, t(key)) : null);
  }
  const textButton = (id, key) => el('button', { id, type: 'button', class: 'btn ghost small', 'data-i18n': key }, t(key));

  // The panels join the document pane the first time a document needs them; the pane is
  // written by the browser when it loads.
  function ensurePanels() {
    hookViewSteps();
    if (dom.ready) return true;
    const pane = byId('editor-pane');
    if (!pane) return false;
    dom.imageInfo = el('span', { id: 'image-info', class: 'panel-info' });
    dom.imageImg = el('img', { id: 'image-img', class: 'image-img', alt: '' });
    dom.imageStage = el('div', { id: 'image-stage', class: 'image-stage fit' }, dom.imageImg);
    dom.imageState = el('p', { id: 'image-state', class: 'panel-state', hidden: 'hidden' });
    dom.image = el('div', { id: 'image-preview', class: 'file-panel image-preview', hidden: 'hidden' },
      el('div', { class: 'panel-toolbar' }, dom.imageInfo, el('span', { class: 'tool-fill' }),
        textButton('image-fit', 'files.image.fit'), textButton('image-original', 'files.image.original'),
        button('image-download', 'download', 'files.image.download', true)),
      dom.imageState, dom.imageStage);

    // The document area may have written the structured panel already (its hex view uses it).
    dom.structured = byId('structured-view');
    if (dom.structured) {
      dom.structInfo = byId('structured-info');
      dom.structState = byId('structured-state');
      dom.structBody = byId('structured-body');
      dom.structDownload = byId('structured-download');
    } else {
      dom.structInfo = el('span', { id: 'structured-info', class: 'panel-info' });
      dom.structState = el('div', { id: 'structured-state', class: 'panel-state', hidden: 'hidden' });
      dom.structBody = el('div', { id: 'structured-body', class: 'structured-body' });
      dom.structDownload = button('structured-download', 'download', 'files.hex.download', true);
      dom.structDownload.hidden = true;
      dom.structured = el('div', { id: 'structured-view', class: 'file-panel structured-view', hidden: 'hidden' },
        el('div', { class: 'panel-toolbar' }, dom.structInfo, el('span', { class: 'tool-fill' }), dom.structDownload),
        dom.structState, dom.structBody);
      dom.structDownload.addEventListener('click', () => call('download'));
    }
    dom.structured.classList.add('file-panel');

    // The Markdown preview's panel (markdown-view.js) takes the last place.
    call('buildMarkdownPanel');

    const panels = [dom.image, call('pdfPanel'), dom.structured, dom.host].filter((p) => p && p.parentNode !== pane);
    const empty = byId('recent-files') || byId('editor-empty');
    for (const panel of panels) pane.insertBefore(panel, empty && empty.parentNode === pane ? empty : null);
    ensureOverlays();
    dom.ready = true;
    wirePanels();
    call('wireMarkdownPanel');
    return true;
  }

  function ensureOverlays() {
    const box = byId('md-lightbox');
    if (box && !byId('md-lightbox-img')) {
      box.setAttribute('role', 'dialog');
      box.setAttribute('aria-modal', 'true');
      box.setAttribute('data-i18n-aria', 'md.imagePreview');
      box.setAttribute('aria-label', t('md.imagePreview'));
      box.append(el('img', { id: 'md-lightbox-img', class: 'md-lightbox-img', alt: '' }),
        button('md-lightbox-close', 'x', 'md.imageClose'));
    }
    const dialog = byId('md-mermaid-dialog');
    if (dialog && !byId('md-mermaid-stage')) {
      dialog.setAttribute('role', 'dialog');
      dialog.setAttribute('aria-modal', 'true');
      dialog.setAttribute('data-i18n-aria', 'md.mermaidView');
      dialog.setAttribute('aria-label', t('md.mermaidView'));
      dialog.append(el('div', { class: 'md-mermaid-frame' },
        el('div', { class: 'md-mermaid-head' },
          el('span', { class: 'md-mermaid-title', 'data-i18n': 'md.mermaidView' }, t('md.mermaidView')),
          el('div', { class: 'md-mermaid-tools', role: 'toolbar', 'data-i18n-aria': 'md.mermaidTools', 'aria-label': t('md.mermaidTools') },
            button('md-mermaid-zoom-out', 'minus', 'md.mermaidZoomOut'),
            el('span', { id: 'md-mermaid-percent', class: 'md-mermaid-percent', 'data-i18n-title': 'md.mermaidPercentHint', title: t('md.mermaidPercentHint') }, '100%'),
            button('md-mermaid-zoom-in', 'plus', 'md.mermaidZoomIn'),
            textButton('md-mermaid-fit', 'md.mermaidFit'), textButton('md-mermaid-actual', 'md.mermaidActual'),
            textButton('md-mermaid-reset', 'md.mermaidReset'), button('md-mermaid-close', 'x', 'md.mermaidClose'))),
        el('div', { id: 'md-mermaid-stage', class: 'md-mermaid-stage', 'data-i18n-aria': 'md.mermaidStage', 'aria-label': t('md.mermaidStage') })));
    }
  }

  const shown = (node) => !!node && !node.hidden && node.getClientRects().length > 0;
  const filesVisible = () => {
    const view = byId('view-files');
    return !!view && !view.hidden && !App.ui.mini;
  };

  // ---- the frame around a view -----------------------------------------------------------------

  // Every panel of the previous document comes down before another view shows.
  function teardownPanels(except) {
    if (except !== 'markdown') call('teardownMarkdown');
    call('closeLightbox', false);
    if (except !== 'structured') hideStructured();
    if (except !== 'image') resetImageView();
    if (except !== 'pdf') call('resetPdfView');
  }

  // The header with the path label, the editor and the empty state hidden, the text area empty.
  function showMediaFrame(d) {
    const header = byId('editor-header');
    if (header) header.hidden = false;
    for (const id of ['editor-wrap', 'editor-banner', 'editor-empty', 'recent-files']) { const n = byId(id); if (n) n.hidden = true; }
    call('refreshEditorPath');
    const area = byId('editor');
    if (area) { area.value = ''; area.readOnly = true; }
    call('refreshEditorActions');
    applyStructuredChrome();
    call('updateMdButton');
  }

  function setHeaderInfo(text) {
    const info = byId('editor-info');
    if (info) info.textContent = text;
  }

  const probed = (size) => (typeof size === 'number' && Number.isFinite(size) && size >= 0 ? size : 0);

  // The read guards of the document area: target alive and unchanged, the same document open,
  // and no edits made to it while the read ran.
  function readStillWanted(guard) {
    const g = guard || {};
    if (typeof g.stale === 'function') return !g.stale();
    const f = F();
    if (g.target !== undefined && typeof f.isTargetAlive === 'function' && !f.isTargetAlive(g.target)) return false;
    if (g.target !== undefined && typeof f.targetId === 'function' && f.targetId() !== g.target) return false;
    if (g.epoch !== undefined && f._targetEpoch !== g.epoch) return false;
    if ('previous' in g && doc() !== g.previous) return false;
    const prev = g.previous;
    if (prev && !prev.isImage && !prev.isPdf && !prev.binary) {
      const area = byId('editor');
      if (!g.wasDirty && prev.dirty) return false;
      if (g.text !== undefined && area && area.value !== g.text) return false;
    }
    return true;
  }

  function mediaDocument(entry, targetId, size, extra) {
    return Object.assign({
      __target: targetId, path: entry.path, name: entry.name || String(entry.path).split('/').pop(), readOnly: true,
      size, totalSize: size, bytes: 0, mtime: null, mode: null, dirty: false, saving: false, markdown: false,
    }, extra);
  }

  // The browser's download of the open document.
  function downloadOpen() {
    const d = doc();
    if (!d) return undefined;
    return call('download', { path: d.path, name: d.name, type: 'file', size: d.totalSize, __target: d.__target });
  }

  function wirePanels() {
    byId('image-fit').addEventListener('click', () => setImageMode('fit'));
    byId('image-original').addEventListener('click', () => setImageMode('original'));
    byId('image-download').addEventListener('click', () => downloadOpen());
    const viewToggle = byId('btn-file-view');
    if (viewToggle && !viewToggle.hasAttribute('data-wired')) {
      viewToggle.setAttribute('data-wired', '');
      viewToggle.addEventListener('click', () => toggleFileView());
    }
  }

  // ---- image view ------------------------------------------------------------------------------

  let imageLoad = null;

  function clearPicture() {
    const img = dom.imageImg;
    if (!img) return;
    if (imageLoad) {
      img.removeEventListener('load', imageLoad.onLoad);
      img.removeEventListener('error', imageLoad.onError);
      imageLoad = null;
    }
    img.removeAttribute('src');
  }

  function resetImageView() {
    clearPicture();
    if (dom.image) dom.image.hidden = true;
  }

  function imageInfoText(d) {
    let text = d.name + ' · ' + window.fmtBytes(d.totalSize);
    if (d.imageWidth > 0 && d.imageHeight > 0) text += ' · ' + t('files.image.dimensions', { w: d.imageWidth, h: d.imageHeight });
    return text;
  }

  function imageErrorText(d) {
    switch (d.imageError) {
      case 'tooLarge': return t('files.image.tooLarge', { name: d.name, size: window.fmtBytes(d.totalSize), limit: window.fmtBytes(V.LIMITS.IMAGE_PREVIEW_MAX_BYTES) });
      case 'read': return t('files.image.readFailed', { name: d.name, message: d.imageErrorMessage });
      case 'decode': return t('files.image.decodeFailed', { name: d.name });
      default: return '';
    }
  }

  function drawImageTexts(d) {
    const text = imageInfoText(d);
    dom.imageInfo.textContent = text;
    setHeaderInfo(text);
    const error = imageErrorText(d);
    dom.imageState.textContent = error;
    dom.imageState.hidden = !error;
    dom.imageStage.hidden = !!error;
    byId('image-fit').hidden = !!error;
    byId('image-original').hidden = !!error;
    dom.imageStage.classList.toggle('fit', d.imageMode !== 'original');
    dom.imageStage.classList.toggle('original', d.imageMode === 'original');
  }

  function showImage(d) {
    teardownPanels('image');
    ensurePanels();
    clearPicture();
    App.state.openFile = d;
    showMediaFrame(d);
    dom.image.hidden = false;
    if (d.imageDataUrl && !d.imageError) {
      const src = d.imageDataUrl;
      const img = dom.imageImg;
      const onLoad = () => {
        if (doc() !== d || img.getAttribute('src') !== src) return;
        d.imageWidth = img.naturalWidth;
        d.imageHeight = img.naturalHeight;
        drawImageTexts(d);
      };
      const onError = () => {
        if (doc() !== d || img.getAttribute('src') !== src) return;
        d.imageError = 'decode';
        clearPicture();
        drawImageTexts(d);
      };
      imageLoad = { onLoad, onError };
      img.addEventListener('load', onLoad);
      img.addEventListener('error', onError);
      img.alt = d.name;
      img.setAttribute('src', src);
    }
    drawImageTexts(d);
  }

  // guard: {previous, wasDirty, text, target, epoch} noted by the document area before the read.
  async function openImageFile(entry, targetId, probedSize, guard) {
    const g = Object.assign({ previous: doc(), target: targetId }, guard || {});
    if ('before' in g) g.previous = g.before;
    if (doc() !== g.previous) return false;
    ensurePanels();
    clearPicture();
    const size = probed(probedSize);
    const d = mediaDocument(entry, targetId, size, {
      isImage: true, imageMime: V.imageMimeOf(entry.name || entry.path) || 'application/octet-stream', imageDataUrl: '',
      imageWidth: 0, imageHeight: 0, imageMode: 'fit', imageError: null, imageErrorMessage: '', viewMode: 'image',
    });
    if (size > V.LIMITS.IMAGE_PREVIEW_MAX_BYTES) {
      d.imageError = 'tooLarge';
      showImage(d);
      return true;
    }
    App.setStatus(t('status.opening'));
    let answer;
    try {
      answer = await window.api.fs.read(targetId, entry.path, { maxBytes: V.LIMITS.IMAGE_PREVIEW_MAX_BYTES, encoding: 'base64' });
    } catch (error) {
      App.setStatus();
      if (!readStillWanted(g)) return false;
      if (App.errCode(error) === 'ETOOLARGE') d.imageError = 'tooLarge';
      else { d.imageError = 'read'; d.imageErrorMessage = App.errFrom(error).message || String(error); }
      showImage(d);
      return true;
    }
    App.setStatus();
    if (!readStillWanted(g)) return false;
    Object.assign(d, { size: answer.totalSize, totalSize: answer.totalSize, bytes: answer.bytes, mtime: answer.mtime, mode: answer.mode });
    d.imageDataUrl = 'data:' + d.imageMime + ';base64,' + answer.content;
    showImage(d);
    try { call('recordRecent', targetId, d.path); } catch (_) { /* the recent list is best effort */ }
    return true;
  }

  function setImageMode(mode) {
    const d = doc();
    if (!d || !d.isImage || d.imageError) return;
    d.imageMode = mode;
    drawImageTexts(d);
  }

  // ---- structured views ------------------------------------------------------------------------

  // The document's text from the editor: a large one is more than its text area holds.
  const editorText = () => {
    const f = F();
    if (f && typeof f.editorText === 'function') return f.editorText();
    const area = byId('editor');
    return area ? area.value : '';
  };

  function hideStructured() {
    if (!dom.structured) return;
    dom.structured.hidden = true;
    dom.structBody.replaceChildren();
    dom.structState.hidden = true;
  }

  function resetStructuredView() {
    hideStructured();
    const d = doc();
    if (d && (d.viewMode === 'json' || d.viewMode === 'csv')) d.viewMode = 'source';
    applyStructuredChrome();
  }

  function structuredNotice(lines) {
    dom.structState.replaceChildren(...lines.map((line) => el('div', {}, line)));
    dom.structState.hidden = lines.length === 0;
  }

  function jsonLeaf(value) {
    if (value === null) return el('span', { class: 'json-null' }, 'null');
    switch (typeof value) {
      case 'string': return el('span', { class: 'json-string' }, JSON.stringify(value));
      case 'number': return el('span', { class: 'json-number' }, String(value));
      case 'boolean': return el('span', { class: 'json-bool' }, String(value));
      default: return el('span', {}, String(value));
    }
  }

  // Draws within the budget; answers whether something was left out.
  function drawJson(rootValue) {
    const budget = { left: V.LIMITS.JSON_DRAWS, cut: false };
    const draw = (key, value, depth) => {
      if (budget.left <= 0) { budget.cut = true; return null; }
      budget.left -= 1;
      const keyNode = key === null ? null : el('span', { class: 'json-key' }, key + ': ');
      if (value === null || typeof value !== 'object') return el('div', { class: 'json-leaf' }, keyNode, jsonLeaf(value));
      const isArray = Array.isArray(value);
      const entries = isArray ? value.map((v, i) => [String(i), v]) : Object.entries(value);
      const branch = el('details', { class: 'json-branch' },
        el('summary', {}, keyNode, el('span', { class: 'json-count' }, isArray ? `[${entries.length}]` : `{${entries.length}}`)));
      if (depth <= 2) branch.open = true;
      const kids = el('div', { class: 'json-children' });
      for (const [k, v] of entries) {
        const child = draw(k, v, depth + 1);
        if (!child) { budget.cut = true; break; }
        kids.appendChild(child);
      }
      branch.appendChild(kids);
      return branch;
    };
    const tree = draw(null, rootValue, 1);
    return { tree, cut: budget.cut };
  }

  function renderJson(text) {
    dom.structInfo.textContent = t('files.view.json');
    if (text.trim() === '') { structuredNotice([t('files.view.empty')]); return; }
    let value;
    try {
      value = JSON.parse(text);
    } catch (error) {
      const message = error && error.message ? error.message : String(error);
      const at = V.jsonErrorPosition(message, text);
      structuredNotice([at ? t('files.view.jsonErrorAt', { line: at.line, column: at.column, message }) : t('files.view.jsonError', { message })]);
      return;
    }
    const measure = V.measureJson(value);
    if (measure.verdict === 'tooComplex') { structuredNotice([t('files.view.tooComplex')]); return; }
    if (measure.verdict === 'tooDeep') { structuredNotice([t('files.view.tooDeep')]); return; }
    const { tree, cut } = drawJson(value);
    dom.structBody.replaceChildren(el('div', { class: 'json-tree' }, tree));
    structuredNotice(cut ? [t('files.view.treeCapped', { n: V.LIMITS.JSON_DRAWS })] : []);
  }

  const DELIMITER_KEYS = { ',': 'files.view.delimiterComma', ';': 'files.view.delimiterSemicolon', '\t': 'files.view.delimiterTab' };

  function renderCsv(text, name) {
    if (text.trim() === '') {
      dom.structInfo.textContent = '';
      structuredNotice([t('files.view.empty')]);
      return;
    }
    const delimiter = V.sniffDelimiter(text, name);
    const table = V.parseCsv(text, delimiter);
    dom.structInfo.textContent = t('files.view.csvInfo', { rows: table.total, cols: table.cols }) + ' · ' + t(DELIMITER_KEYS[delimiter]);
    const head = el('tr', {}, el('th', { class: 'csv-num' }, '1'), ...(table.rows[0] || []).map((c) => el('th', {}, c)));
    const body = table.rows.slice(1).map((row, i) => el('tr', {}, el('td', { class: 'csv-num' }, String(i + 2)), ...row.map((c) => el('td', {}, c))));
    dom.structBody.replaceChildren(el('div', { class: 'csv-wrap' },
      el('table', { class: 'csv-table', 'data-delimiter': delimiter }, el('thead', {}, head), el('tbody', {}, ...body))));
    const notes = [];
    if (table.rowsCapped) notes.push(t('files.view.rowsCapped', { n: V.LIMITS.CSV_ROWS, total: table.total }));
    if (table.colsCapped) notes.push(t('files.view.colsCapped', { n: V.LIMITS.CSV_COLS }));
    if (table.cellsCapped) notes.push(t('files.view.cellsCapped'));
    structuredNotice(notes);
  }

  function renderStructuredView() {
    const d = doc();
    if (!d || (d.viewMode !== 'json' && d.viewMode !== 'csv') || !ensurePanels()) return;
    if (V.structuredKind(d) !== d.viewMode) { setFileViewMode('source'); return; }
    dom.structBody.replaceChildren();
    structuredNotice([]);
    dom.structDownload.hidden = true;
    if (d.viewMode === 'json') renderJson(editorText());
    else renderCsv(editorText(), d.name || d.path);
  }

  function applyStructuredChrome() {
    const toggle = byId('btn-file-view');
    if (!toggle) return;
    const d = doc();
    const eligible = !!V.structuredKind(d);
    toggle.hidden = !eligible;
    const inView = !!d && (d.viewMode === 'json' || d.viewMode === 'csv');
    const key = inView ? 'files.view.source' : 'files.view.preview';
    const label = toggle.querySelector('[data-i18n]') || toggle;
    label.setAttribute('data-i18n', key);
    label.textContent = t(key);
    toggle.setAttribute('data-i18n-title', 'files.view.toggle');
    toggle.title = t('files.view.toggle');
  }

  function setFileViewMode(mode) {
    const d = doc();
    if (!d || !ensurePanels()) return;
    if (mode === 'hex') { d.viewMode = 'hex'; applyStructuredChrome(); return; }
    const want = (mode === 'json' || mode === 'csv') && V.structuredKind(d) === mode ? mode : 'source';
    d.viewMode = want;
    const wrap = byId('editor-wrap');
    if (want === 'source') {
      hideStructured();
      if (wrap) wrap.hidden = false;
      call('updateGutter');
    } else {
      if (wrap) wrap.hidden = true;
      dom.structured.hidden = false;
      renderStructuredView();
    }
    applyStructuredChrome();
    call('refreshEditorActions');
  }

  function toggleFileView() {
    const d = doc();
    if (!d) return;
    if (d.viewMode === 'json' || d.viewMode === 'csv') setFileViewMode('source');
    else setFileViewMode(V.structuredKind(d) || 'source');
  }

  // The structured panel, for the hex view of the document area.
  function structuredPanel() {
    if (!ensurePanels()) return null;
    return { panel: dom.structured, info: dom.structInfo, state: dom.structState, body: dom.structBody, download: dom.structDownload };
  }

  // ---- hooks -----------------------------------------------------------------------------------

  // Leaving the Files tab or entering mini mode closes the layers and keeps the position.
  function onPreviewsHidden() {
    call('closeMermaidPreview', false);
    call('closeLightbox', false);
    call('closeFind', false);
    call('closeOutline', false);
    call('pausePdf');
  }

  function onPreviewsShown() {
    call('resumePdf');
  }

  let hooked = null;
  function hookViewSteps() {
    const f = F();
    if (hooked === f || typeof f.onView !== 'function') return;
    hooked = f;
    f.onView('hidden', onPreviewsHidden);
    f.onView('shown', onPreviewsShown);
  }
  document.addEventListener('DOMContentLoaded', hookViewSteps);

  App.on(App.EVENTS.locale, () => {
    const d = doc();
    if (!d || !dom.ready) return;
    if (d.isImage) drawImageTexts(d);
    if (d.viewMode === 'json' || d.viewMode === 'csv') renderStructuredView();
    applyStructuredChrome();
  });

  // Everything of the previous document, before another view or on close.
  function tearDownPreviews() {
    teardownPanels(null);
    F()._mdToken = (F()._mdToken || 0) + 1;
  }

  Object.assign(F(), {
    _mdToken: 0,
    openImageFile, setFileViewMode, toggleFileView, renderStructuredView, resetStructuredView, applyStructuredChrome,
    structuredPanel, tearDownPreviews, onPreviewsHidden, onPreviewsShown,
    previewParts: {
      dom, ensurePanels, teardownPanels, downloadOpen, showMediaFrame, setHeaderInfo, readStillWanted, mediaDocument, probed,
      filesVisible, editorText, shown, button, textButton, assetUrl, reducedMotion,
    },
  });
})();
