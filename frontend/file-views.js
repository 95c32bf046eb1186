// The read-only views of the Files tab's document area besides the text editor: the image view,
// the JSON tree and the CSV/TSV table, and the Markdown preview with its reading layer, code
// colouring and diagrams. AppFileViews holds the pure rules (which view a file gets, the JSON
// measure, the CSV sniffer and parser); the views hang on App.files. The diagrams are in
// diagrams.js.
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
  const R = window.AppMdReading;
  const H = window.AppCodeHighlight;
  const Z = window.AppMermaidZoom;
  const L = R.LIMITS;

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

    dom.findInput = el('input', { id: 'md-find-input', class: 'input md-find-input', type: 'text', spellcheck: 'false',
      autocomplete: 'off', 'data-i18n-placeholder': 'md.find.placeholder', placeholder: t('md.find.placeholder') });
    dom.findCount = el('span', { id: 'md-find-count', class: 'md-find-count', role: 'status' });
    dom.findbar = el('div', { id: 'md-findbar', class: 'md-findbar', hidden: 'hidden' }, dom.findInput, dom.findCount,
      button('md-find-prev', 'chevron', 'md.find.prev'), button('md-find-next', 'chevron', 'md.find.next'),
      button('md-find-close', 'x', 'md.find.close'));
    dom.outlineBtn = button('btn-md-outline', 'outline', 'md.outline.title');
    dom.findBtn = button('btn-md-find', 'search', 'md.find.title');
    dom.preview = el('div', { id: 'markdown-preview', class: 'markdown-preview', tabindex: '0' });
    dom.outlineList = el('ul', { id: 'md-outline-list', class: 'md-outline-list' });
    dom.outlineEmpty = el('p', { id: 'md-outline-empty', class: 'md-outline-note', hidden: 'hidden', 'data-i18n': 'md.outline.empty' }, t('md.outline.empty'));
    dom.outlineCapped = el('p', { id: 'md-outline-capped', class: 'md-outline-note', hidden: 'hidden' });
    dom.outline = el('aside', { id: 'md-outline', class: 'md-outline', hidden: 'hidden', 'data-i18n-aria': 'md.outline', 'aria-label': t('md.outline') },
      el('div', { class: 'md-outline-head' }, el('span', { 'data-i18n': 'md.outline' }, t('md.outline')),
        button('md-outline-close', 'x', 'md.outline.close')),
      dom.outlineList, dom.outlineEmpty, dom.outlineCapped);
    dom.host = el('div', { id: 'markdown-host', class: 'markdown-host', hidden: 'hidden' },
      el('div', { id: 'md-reading-toolbar', class: 'md-reading-toolbar', role: 'toolbar', 'data-i18n-aria': 'md.reading.tools', 'aria-label': t('md.reading.tools') },
        dom.outlineBtn, dom.findBtn, dom.findbar),
      el('div', { class: 'md-body' }, dom.preview, dom.outline));

    const panels = [dom.image, call('pdfPanel'), dom.structured, dom.host].filter((p) => p && p.parentNode !== pane);
    const empty = byId('recent-files') || byId('editor-empty');
    for (const panel of panels) pane.insertBefore(panel, empty && empty.parentNode === pane ? empty : null);
    ensureOverlays();
    dom.ready = true;
    wirePanels();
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
    if (except !== 'markdown') teardownMarkdown();
    closeLightbox(false);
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
    updateMdButton();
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

  const editorText = () => { const area = byId('editor'); return area ? area.value : ''; };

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

  // ---- Markdown preview: modes and position ----------------------------------------------------

  const md = {
    wired: false,
    scrollFrame: 0,
    restoreFrame: 0,
    outline: [],
    find: { query: '', matches: [], current: -1, timer: null, capped: null, tooLong: false, noHighlight: false, pending: false, composing: false },
    images: null,
    highlighter: null,
    mermaid: null,
    lightboxTrigger: null,
    lightboxKeys: null,
  };

  const isMarkdownDoc = (d) => !!d && !d.isImage && !d.isPdf && !d.binary && (d.markdown || V.isMarkdownName(d.path || d.name));
  const previewShowing = () => {
    const d = doc();
    return !!d && isMarkdownDoc(d) && d.mdMode === 'preview' && !!dom.host && !dom.host.hidden && filesVisible();
  };
  const previewLaidOut = () => !!dom.preview && dom.preview.isConnected && dom.preview.clientHeight > 0 && dom.preview.getClientRects().length > 0;
  const ensureScroll = (d) => {
    if (!d.mdScroll) d.mdScroll = { sourceRatio: 0, previewRatio: 0, anchorId: null, anchorOffset: 0, fromSource: false };
    if (!d.mdImageCache) d.mdImageCache = new Map();
    return d.mdScroll;
  };
  const headingLine = () => dom.preview.getBoundingClientRect().top + L.MD_HEADING_LINE_PX;

  function headingsWithId() {
    return Array.from(dom.preview.querySelectorAll('h1[id], h2[id], h3[id], h4[id], h5[id], h6[id]'));
  }

  // The last heading at or above the heading line, by binary search over document order.
  function lastHeadingAbove(headings) {
    const line = headingLine();
    let lo = 0;
    let hi = headings.length - 1;
    let found = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (headings[mid].getBoundingClientRect().top <= line + 0.5) { found = mid; lo = mid + 1; } else hi = mid - 1;
    }
    return found;
  }

  function capturePreviewPosition() {
    const d = doc();
    if (!d || !previewLaidOut()) return;
    const s = ensureScroll(d);
    const p = dom.preview;
    s.previewRatio = R.scrollTopToRatio(p.scrollTop, p.scrollHeight, p.clientHeight);
    const headings = headingsWithId();
    const k = lastHeadingAbove(headings);
    if (k >= 0) {
      s.anchorId = headings[k].id;
      s.anchorOffset = headings[k].getBoundingClientRect().top - headingLine();
    } else {
      s.anchorId = null;
      s.anchorOffset = 0;
    }
  }

  function findInPreview(id) {
    if (!id) return null;
    for (const candidate of [safeDecode(id), id]) {
      const found = Array.from(dom.preview.querySelectorAll('[id]')).find((n) => n.id === candidate);
      if (found) return found;
    }
    return null;
  }

  function restorePreviewPosition() {
    const d = doc();
    if (!d) return;
    const s = ensureScroll(d);
    const p = dom.preview;
    if (s.fromSource) {
      s.fromSource = false;
      p.scrollTop = R.ratioToScrollTop(s.sourceRatio, p.scrollHeight, p.clientHeight);
      return;
    }
    const anchor = s.anchorId ? findInPreview(s.anchorId) : null;
    if (anchor) {
      p.scrollTop += anchor.getBoundingClientRect().top - headingLine() - s.anchorOffset;
      return;
    }
    p.scrollTop = R.ratioToScrollTop(s.previewRatio, p.scrollHeight, p.clientHeight);
  }

  function scrollToHeading(node) {
    const d = doc();
    if (!node || !d) return;
    const top = dom.preview.scrollTop + node.getBoundingClientRect().top - headingLine();
    dom.preview.scrollTo({ top, behavior: reducedMotion() ? 'auto' : 'smooth' });
    const s = ensureScroll(d);
    s.anchorId = node.id || null;
    s.anchorOffset = 0;
  }

  function cancelScrollWork() {
    if (md.scrollFrame) cancelAnimationFrame(md.scrollFrame);
    if (md.restoreFrame) cancelAnimationFrame(md.restoreFrame);
    md.scrollFrame = 0;
    md.restoreFrame = 0;
  }

  // Everything layered over a preview that is no longer shown.
  function teardownReadingLayer() {
    call('closeMermaidPreview', false);
    cancelScrollWork();
    clearFind();
    if (dom.findbar) dom.findbar.hidden = true;
    if (dom.outline) dom.outline.hidden = true;
    md.outline = [];
    if (dom.outlineList) dom.outlineList.replaceChildren();
    stopImageLoader();
  }

  function teardownMarkdown() {
    if (!dom.host) return;
    teardownReadingLayer();
    closeLightbox(false);
    F()._mdToken = (F()._mdToken || 0) + 1;
    dom.host.hidden = true;
    dom.preview.replaceChildren();
  }

  function updateMdButton() {
    const button = byId('btn-md-mode');
    if (!button) return;
    const d = doc();
    const previewing = !!d && d.mdMode === 'preview';
    const key = previewing ? 'md.edit' : 'md.preview';
    button.replaceChildren(icon(previewing ? 'edit' : 'eye'), el('span', { 'data-i18n': key }, t(key)));
    button.setAttribute('data-i18n-title', 'md.toggle');
    button.title = t('md.toggle');
    button.hidden = !d || !V.isPreviewable(d);
  }

  function setMdMode(mode) {
    const d = doc();
    if (!isMarkdownDoc(d)) return;
    if (!ensurePanels()) return;
    const want = mode === 'preview' && V.isPreviewable(d) ? 'preview' : 'edit';
    const s = ensureScroll(d);
    const area = byId('editor');
    const wrap = byId('editor-wrap');
    if (want === 'preview' && d.mdMode !== 'preview' && area && wrap && !wrap.hidden) {
      s.sourceRatio = R.scrollTopToRatio(area.scrollTop, area.scrollHeight, area.clientHeight);
      s.fromSource = true;
    }
    if (want === 'edit' && d.mdMode === 'preview' && previewLaidOut()) capturePreviewPosition();
    d.mdMode = want;
    if (want === 'preview') {
      if (wrap) wrap.hidden = true;
      dom.host.hidden = false;
      call('refreshEditorActions');
      updateMdButton();
      renderMarkdownPreview();
      dom.preview.focus({ preventScroll: true });
      return;
    }
    teardownMarkdown();
    if (wrap) wrap.hidden = false;
    call('refreshEditorActions');
    updateMdButton();
    call('updateGutter');
    md.restoreFrame = requestAnimationFrame(() => {
      md.restoreFrame = 0;
      if (doc() !== d || !area) return;
      area.scrollTop = R.ratioToScrollTop(s.previewRatio, area.scrollHeight, area.clientHeight);
      call('syncGutter');
    });
    if (area && !d.readOnly) area.focus({ preventScroll: true });
  }

  function toggleMdMode() {
    const d = doc();
    if (!d) return;
    setMdMode(d.mdMode === 'preview' ? 'edit' : 'preview');
  }

  function renderMarkdownPreview() {
    const d = doc();
    if (!isMarkdownDoc(d) || d.mdMode !== 'preview' || !ensurePanels()) return;
    call('closeMermaidPreview', false);
    if (previewLaidOut() && !dom.host.hidden) capturePreviewPosition();
    const f = F();
    f._mdToken = (f._mdToken || 0) + 1;
    const token = f._mdToken;
    closeLightbox(false);
    teardownReadingLayer();
    dom.host.hidden = false;
    dom.preview.innerHTML = window.AppMarkdown.render(editorText());
    window.applyI18n(dom.preview);
    wirePreview();
    for (const img of dom.preview.querySelectorAll('img.md-img')) {
      img.setAttribute('role', 'button');
      img.setAttribute('tabindex', '0');
    }
    buildOutline();
    colourCode(token, d);
    startImageLoader(token, d);
    call('renderMermaid', dom.preview, token);
    restorePreviewPosition();
    markActiveOutline();
  }

  // ---- outline ---------------------------------------------------------------------------------

  function headingTitle(h) {
    let text = '';
    for (const node of h.childNodes) {
      if (node.nodeType === 1 && node.classList.contains('md-anchor')) continue;
      text += node.textContent;
    }
    return text.replace(/\s+/g, ' ').trim();
  }

  function buildOutline() {
    const headings = headingsWithId();
    const kept = headings.slice(0, L.MD_OUTLINE_MAX);
    const min = kept.reduce((m, h) => Math.min(m, Number(h.tagName.slice(1))), 6);
    md.outline = kept.map((h) => {
      const level = Number(h.tagName.slice(1));
      const text = headingTitle(h) || t('md.outline.untitled');
      const indent = R.outlineIndent(level, min);
      const btn = el('button', { type: 'button', class: `md-outline-item indent-${indent}`, 'data-target': h.id }, text);
      return { heading: h, id: h.id, level, text, indent, button: btn };
    });
    dom.outlineList.replaceChildren(...md.outline.map((item) => el('li', {}, item.button)));
    dom.outlineEmpty.hidden = md.outline.length > 0;
    const capped = headings.length > L.MD_OUTLINE_MAX;
    dom.outlineCapped.hidden = !capped;
    dom.outlineCapped.textContent = capped ? t('md.outline.capped', { n: L.MD_OUTLINE_MAX }) : '';
  }

  function markActiveOutline() {
    if (!md.outline.length || !dom.preview) return;
    const k = lastHeadingAbove(md.outline.map((item) => item.heading));
    md.outline.forEach((item, i) => {
      item.button.classList.toggle('active', i === k);
      if (i === k) item.button.setAttribute('aria-current', 'location');
      else item.button.removeAttribute('aria-current');
    });
  }

  function openOutline() {
    closeFind();
    dom.outline.hidden = false;
    markActiveOutline();
    const first = md.outline.length ? md.outline[0].button : byId('md-outline-close');
    first.focus();
  }

  function closeOutline(returnFocus) {
    if (!dom.outline || dom.outline.hidden) return;
    dom.outline.hidden = true;
    if (returnFocus) dom.outlineBtn.focus();
  }

  function toggleOutline() {
    if (dom.outline.hidden) openOutline();
    else closeOutline(true);
  }

  function chooseOutlineItem(item) {
    scrollToHeading(item.heading);
    closeOutline(false);
    dom.preview.focus({ preventScroll: true });
  }

  function outlineKeys(event) {
    const buttons = md.outline.map((item) => item.button);
    const at = buttons.indexOf(document.activeElement);
    const focus = (i) => { if (buttons[i]) buttons[i].focus(); };
    switch (event.key) {
      case 'Escape': event.preventDefault(); event.stopPropagation(); closeOutline(true); return;
      case 'Enter':
        if (at >= 0) { event.preventDefault(); chooseOutlineItem(md.outline[at]); }
        return;
      case 'ArrowDown': event.preventDefault(); focus(at < 0 ? 0 : Math.min(buttons.length - 1, at + 1)); return;
      case 'ArrowUp': event.preventDefault(); focus(at < 0 ? buttons.length - 1 : Math.max(0, at - 1)); return;
      case 'Home': event.preventDefault(); focus(0); return;
      case 'End': event.preventDefault(); focus(buttons.length - 1); return;
      default:
    }
  }

  // ---- find in preview -------------------------------------------------------------------------

  const FIND_BLOCKS = 'p, li, td, th, h1, h2, h3, h4, h5, h6, pre, dt, dd, .md-fm-row';
  const FIND_SKIP = 'script, style, template, svg, .md-anchor, .md-code-copy, .md-code-lang, .md-mermaid-view, [hidden]';
  const highlights = () => (typeof CSS !== 'undefined' && CSS.highlights && typeof window.Highlight === 'function' ? CSS.highlights : null);

  function clearHighlights() {
    const reg = highlights();
    if (!reg) return;
    reg.delete('md-find');
    reg.delete('md-find-current');
  }

  function clearFind() {
    clearTimeout(md.find.timer);
    md.find = { query: '', matches: [], current: -1, timer: null, capped: null, tooLong: false, noHighlight: false, pending: false, composing: false };
    clearHighlights();
    if (dom.findCount) { dom.findCount.textContent = ''; dom.findCount.title = ''; }
  }

  // Each block's own text nodes, in order, within the scan limits.
  function scanBlocks() {
    const blocks = Array.from(dom.preview.querySelectorAll(FIND_BLOCKS)).filter((b) => !b.closest(FIND_SKIP));
    const own = new Set(blocks);
    const out = [];
    let nodes = 0;
    let chars = 0;
    let capped = null;
    for (const block of blocks) {
      const texts = [];
      const walker = document.createTreeWalker(block, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const parent = n.parentElement;
        if (!parent || parent.closest(FIND_SKIP)) continue;
        const nearest = parent.closest(FIND_BLOCKS);
        if (nearest !== block && own.has(nearest)) continue;
        if (nodes >= L.MD_FIND_MAX_NODES) { capped = 'nodes'; break; }
        if (chars + n.data.length > L.MD_FIND_MAX_CHARS) { capped = 'chars'; break; }
        nodes += 1;
        chars += n.data.length;
        texts.push(n);
      }
      if (texts.length) out.push({ block, texts });
      if (capped) break;
    }
    return { blocks: out, capped };
  }

  function runFind(query) {
    clearTimeout(md.find.timer);
    clearHighlights();
    const f = md.find;
    f.query = query;
    f.pending = false;
    f.matches = [];
    f.current = -1;
    f.capped = null;
    f.tooLong = query.length > L.MD_FIND_MAX_QUERY;
    if (query.trim() === '' || f.tooLong) { drawFindCount(); return; }
    const re = new RegExp(R.escapeFindQuery(query), R.smartCaseFlags(query));
    const scan = scanBlocks();
    outer:
    for (const { texts } of scan.blocks) {
      const joined = texts.map((n) => n.data).join('');
      const lengths = texts.map((n) => n.data.length);
      re.lastIndex = 0;
      for (let m = re.exec(joined); m; m = re.exec(joined)) {
        if (m[0].length === 0) { re.lastIndex += 1; continue; }
        const ranges = R.mapRangeSegments(lengths, m.index, m.index + m[0].length).map((seg) => {
          const range = document.createRange();
          range.setStart(texts[seg.index], seg.start);
          range.setEnd(texts[seg.index], seg.end);
          return range;
        });
        f.matches.push(ranges);
        if (f.matches.length >= L.MD_FIND_MAX_MATCHES) { f.capped = 'matches'; break outer; }
      }
    }
    if (!f.capped) f.capped = scan.capped;
    f.current = f.matches.length ? 0 : -1;
    paintFind(true);
  }

  function paintFind(scroll) {
    const f = md.find;
    const reg = highlights();
    f.noHighlight = !reg;
    if (reg) {
      const others = [];
      f.matches.forEach((ranges, i) => { if (i !== f.current) others.push(...ranges); });
      reg.set('md-find', new window.Highlight(...others));
      reg.set('md-find-current', new window.Highlight(...(f.matches[f.current] || [])));
    }
    if (scroll && f.current >= 0) {
      const rect = f.matches[f.current][0].getBoundingClientRect();
      const top = dom.preview.getBoundingClientRect().top;
      dom.preview.scrollTop += rect.top - top - dom.preview.clientHeight / 3;
    }
    drawFindCount();
  }

  function drawFindCount() {
    const f = md.find;
    let text = '';
    let title = '';
    if (f.tooLong) text = t('md.find.queryTooLong');
    else if (f.query.trim() === '') text = '';
    else if (f.matches.length === 0) {
      if (f.capped === 'nodes' || f.capped === 'chars') { text = t('md.find.scanCapped'); title = text; } else text = t('md.find.none');
    } else {
      text = `${f.current + 1}/${f.matches.length}`;
      if (f.capped === 'matches') { text += '+'; title = t('md.find.capped', { n: L.MD_FIND_MAX_MATCHES }); }
      else if (f.capped) title = t('md.find.scanCapped');
    }
    if (f.noHighlight && f.matches.length) title = title ? title + '\n' + t('md.find.noHighlight') : t('md.find.noHighlight');
    dom.findCount.textContent = text;
    dom.findCount.title = title;
  }

  function stepFind(delta) {
    const f = md.find;
    if (!f.matches.length) return;
    f.current = (f.current + delta + f.matches.length) % f.matches.length;
    paintFind(true);
  }

  function openFind() {
    closeOutline(false);
    dom.findbar.hidden = false;
    dom.findInput.focus();
    dom.findInput.select();
    if (dom.findInput.value !== md.find.query) runFind(dom.findInput.value);
  }

  function closeFind(returnFocus) {
    if (!dom.findbar || dom.findbar.hidden) return;
    dom.findbar.hidden = true;
    clearFind();
    dom.findInput.value = '';
    if (returnFocus) dom.findBtn.focus();
  }

  // ---- images ----------------------------------------------------------------------------------

  function safeDecode(text) {
    try { return decodeURIComponent(text); } catch (_) { return text; }
  }

  const SCHEME_RE = /^[A-Za-z][A-Za-z0-9+.-]*:/;

  // A source or link target resolved against the document's folder, or null for a scheme.
  function resolveAgainst(d, raw) {
    let s = String(raw);
    const hash = s.indexOf('#');
    if (hash >= 0) s = s.slice(0, hash);
    const query = s.indexOf('?');
    if (query >= 0) s = s.slice(0, query);
    s = safeDecode(s.trim());
    if (SCHEME_RE.test(s) && !/^[A-Za-z]:[\\/]/.test(s)) return null;
    const paths = F().paths;
    if (s.startsWith('/')) return paths.normalize(s);
    return paths.normalize(paths.join(paths.dirname(d.path), s));
  }

  function stopImageLoader() {
    const loader = md.images;
    md.images = null;
    if (loader && loader.observer) loader.observer.disconnect();
  }

  function imageFailed(img, source, message) {
    const text = t('md.imageFailed', { path: source }) + (message ? ` (${message})` : '');
    img.replaceWith(el('span', { class: 'md-img-failed' }, text));
  }

  function startImageLoader(token, d) {
    stopImageLoader();
    ensureScroll(d);
    const loader = { token, doc: d, target: d.__target, preview: dom.preview, queue: [], active: 0, observer: null };
    const current = (img) => md.images === loader && F()._mdToken === token && doc() === d && img.isConnected;
    const pump = () => {
      while (loader.active < L.MD_IMAGE_CONCURRENCY && loader.queue.length) {
        const job = loader.queue.shift();
        loader.active += 1;
        readImage(job).finally(() => {
          loader.active -= 1;
          if (md.images === loader) { pump(); markActiveOutline(); }
        });
      }
    };
    const readImage = async ({ img, path, source }) => {
      const mime = V.imageMimeOf(path);
      if (!mime) { if (current(img)) imageFailed(img, source, ''); return; }
      try {
        const answer = await window.api.fs.read(loader.target, path, { maxBytes: L.MD_IMAGE_MAX_BYTES, encoding: 'base64' });
        if (!current(img)) return;
        const url = 'data:' + mime + ';base64,' + answer.content;
        d.mdImageCache.set(path, url);
        img.removeAttribute('aria-busy');
        img.setAttribute('src', url);
      } catch (error) {
        if (current(img)) imageFailed(img, source, App.errFrom(error).message || String(error));
      }
    };
    const enqueue = (img) => {
      const job = img._mdJob;
      if (!job || job.queued) return;
      job.queued = true;
      loader.queue.push(job);
      pump();
    };
    if (typeof IntersectionObserver === 'function') {
      loader.observer = new IntersectionObserver((entries) => {
        for (const entry of entries) {
          if (!entry.isIntersecting) continue;
          loader.observer.unobserve(entry.target);
          enqueue(entry.target);
        }
      }, { root: dom.preview, rootMargin: `${L.MD_IMAGE_MARGIN_PX}px 0px` });
    }
    md.images = loader;
    for (const img of dom.preview.querySelectorAll('img[data-md-src]')) {
      const source = img.getAttribute('data-md-src');
      if (/^data:image\//i.test(source) || /^https?:\/\//i.test(source)) { img.setAttribute('src', source); continue; }
      const path = resolveAgainst(d, source);
      if (!path) { imageFailed(img, source, ''); continue; }
      const cached = d.mdImageCache.get(path);
      if (cached) { img.setAttribute('src', cached); continue; }
      img.setAttribute('aria-busy', 'true');
      img._mdJob = { img, path, source, queued: false };
      if (loader.observer) loader.observer.observe(img);
      else enqueue(img);
    }
  }

  // ---- links, copy, keys -----------------------------------------------------------------------

  async function openFileLink(link) {
    const d = doc();
    if (!d) return;
    const raw = link.getAttribute('data-md-href') || '';
    const hash = raw.indexOf('#');
    const fragment = hash >= 0 ? raw.slice(hash + 1) : '';
    const target = hash >= 0 ? raw.slice(0, hash) : raw;
    if (target.trim() === '') { scrollToHeading(findInPreview(fragment)); return; }
    const path = resolveAgainst(d, target);
    if (!path) { App.toast(t('files.openFailed'), { type: 'error', title: t('files.openFailed') }); return; }
    const f = F();
    if (typeof f.openFile !== 'function') return;
    await f.openFile({ path, name: f.paths.basename(path), type: 'file', __target: d.__target });
    const now = doc();
    if (fragment && now && now.path === path && now.mdMode === 'preview') scrollToHeading(findInPreview(fragment));
  }

  function codeOf(buttonNode) {
    const block = buttonNode.closest('.md-code');
    const code = block && block.querySelector('pre code');
    return code ? code.textContent : '';
  }

  async function copyCode(buttonNode) {
    const text = codeOf(buttonNode);
    let ok = false;
    try {
      if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
        await navigator.clipboard.writeText(text);
        ok = true;
      }
    } catch (_) { ok = false; }
    if (!ok) {
      const holder = el('textarea', { class: 'md-copy-holder', readonly: 'readonly', 'aria-hidden': 'true' });
      holder.value = text;
      document.body.appendChild(holder);
      holder.select();
      try { ok = document.execCommand('copy'); } catch (_) { ok = false; }
      holder.remove();
    }
    if (!ok) {
      App.toast(t('md.copyFailed'), { type: 'error', timeout: 2600 });
      return;
    }
    const label = buttonNode.querySelector('span[data-i18n]');
    buttonNode.replaceChildren(icon('check'), label || el('span', {}));
    const span = buttonNode.querySelector('span');
    span.setAttribute('data-i18n', 'md.copied');
    span.textContent = t('md.copied');
    clearTimeout(buttonNode._copiedTimer);
    buttonNode._copiedTimer = setTimeout(() => {
      span.setAttribute('data-i18n', 'md.copy');
      span.textContent = t('md.copy');
      buttonNode.replaceChildren(icon('copy'), span);
    }, L.MD_COPIED_MS);
  }

  function onPreviewClick(event) {
    const target = event.target;
    if (!(target instanceof Element)) return;
    const copy = target.closest('[data-md-copy]');
    if (copy) { event.preventDefault(); copyCode(copy); return; }
    const anchor = target.closest('a.md-anchor');
    if (anchor) {
      event.preventDefault();
      const heading = anchor.parentElement;
      scrollToHeading(heading);
      try { history.replaceState(history.state, '', '#' + heading.id); } catch (_) { /* the address stays */ }
      return;
    }
    const inpage = target.closest('a.md-inpage-link');
    if (inpage) {
      event.preventDefault();
      const node = findInPreview((inpage.getAttribute('href') || '').slice(1));
      if (node) scrollToHeading(node);
      return;
    }
    const fileLink = target.closest('a.md-file-link');
    if (fileLink) { event.preventDefault(); openFileLink(fileLink); return; }
    const diagram = target.closest('.md-mermaid-view[data-md-trigger]');
    if (diagram && !target.closest('a')) { event.preventDefault(); call('openMermaidPreview', diagram); return; }
    const img = target.closest('img.md-img');
    if (img) { event.preventDefault(); openLightbox(img); }
  }

  function onPreviewKey(event) {
    const target = event.target;
    if (!(target instanceof Element)) return;
    if (event.key === 'Enter' && target.matches('a.md-file-link')) { event.preventDefault(); openFileLink(target); return; }
    if (event.key !== 'Enter' && event.key !== ' ') return;
    if (target.matches('img.md-img')) { event.preventDefault(); openLightbox(target); return; }
    if (target.matches('.md-mermaid-view[data-md-trigger]')) { event.preventDefault(); call('openMermaidPreview', target); }
  }

  function onPreviewScroll() {
    if (md.scrollFrame) return;
    md.scrollFrame = requestAnimationFrame(() => {
      md.scrollFrame = 0;
      if (!previewShowing()) return;
      capturePreviewPosition();
      markActiveOutline();
    });
  }

  function wirePreview() {
    if (md.wired) return;
    md.wired = true;
    dom.preview.addEventListener('click', onPreviewClick);
    dom.preview.addEventListener('keydown', onPreviewKey);
    dom.preview.addEventListener('scroll', onPreviewScroll, { passive: true });
  }

  const layerOpen = () => call('mermaidViewerOpen') === true || lightboxOpen();

  function onDocumentKey(event) {
    if (!previewShowing() || layerOpen()) return;
    if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
    const key = event.key.toLowerCase();
    if (key === 'f' && !event.shiftKey) { event.preventDefault(); openFind(); return; }
    if (key === 'o' && event.shiftKey) { event.preventDefault(); toggleOutline(); }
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
    dom.outlineBtn.addEventListener('click', () => toggleOutline());
    dom.findBtn.addEventListener('click', () => (dom.findbar.hidden ? openFind() : closeFind(true)));
    byId('md-find-prev').addEventListener('click', () => stepFind(-1));
    byId('md-find-next').addEventListener('click', () => stepFind(1));
    byId('md-find-close').addEventListener('click', () => closeFind(true));
    byId('md-outline-close').addEventListener('click', () => closeOutline(true));
    dom.outlineList.addEventListener('click', (event) => {
      const item = md.outline.find((entry) => entry.button === event.target.closest('button'));
      if (item) chooseOutlineItem(item);
    });
    dom.outline.addEventListener('keydown', outlineKeys);
    dom.findInput.addEventListener('compositionstart', () => { md.find.composing = true; });
    dom.findInput.addEventListener('compositionend', () => { md.find.composing = false; });
    dom.findInput.addEventListener('input', (event) => {
      if (event.isComposing || md.find.composing) return;
      clearTimeout(md.find.timer);
      md.find.pending = true;
      md.find.timer = setTimeout(() => runFind(dom.findInput.value), L.MD_FIND_DEBOUNCE_MS);
    });
    dom.findInput.addEventListener('keydown', (event) => {
      if (event.isComposing) return;
      if (event.key === 'Enter') {
        event.preventDefault();
        if (md.find.pending || dom.findInput.value !== md.find.query) runFind(dom.findInput.value);
        else stepFind(event.shiftKey ? -1 : 1);
      } else if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        closeFind(true);
      }
    });
    dom.host.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      if (call('mermaidViewerOpen') === true) return;
      if (!dom.findbar.hidden) { event.preventDefault(); closeFind(true); return; }
      if (!dom.outline.hidden) { event.preventDefault(); closeOutline(true); }
    });
    document.addEventListener('keydown', onDocumentKey);
    const box = byId('md-lightbox');
    if (box) {
      box.addEventListener('click', (event) => { if (event.target !== byId('md-lightbox-img')) closeLightbox(true); });
    }
  }

  // ---- lightbox --------------------------------------------------------------------------------

  const lightboxOpen = () => { const box = byId('md-lightbox'); return !!box && !box.hidden; };

  function openLightbox(img) {
    if (!img.complete || !(img.naturalWidth > 0) || !img.getAttribute('src')) return;
    call('closeMermaidPreview', false);
    const box = byId('md-lightbox');
    const picture = byId('md-lightbox-img');
    if (!box || !picture) return;
    picture.setAttribute('src', img.getAttribute('src'));
    picture.alt = img.alt || '';
    box.hidden = false;
    md.lightboxTrigger = img;
    md.lightboxKeys = (event) => {
      if (event.key === 'Escape') { event.preventDefault(); event.stopPropagation(); closeLightbox(true); return; }
      if (event.key === 'Tab') { event.preventDefault(); event.stopPropagation(); byId('md-lightbox-close').focus(); }
    };
    document.addEventListener('keydown', md.lightboxKeys, true);
    byId('md-lightbox-close').focus();
  }

  function closeLightbox(restoreFocus) {
    const box = byId('md-lightbox');
    if (!box || box.hidden) return;
    box.hidden = true;
    const picture = byId('md-lightbox-img');
    if (picture) picture.removeAttribute('src');
    if (md.lightboxKeys) document.removeEventListener('keydown', md.lightboxKeys, true);
    md.lightboxKeys = null;
    const trigger = md.lightboxTrigger;
    md.lightboxTrigger = null;
    if (restoreFocus && trigger && trigger.isConnected) trigger.focus({ preventScroll: true });
  }

  // ---- code colouring --------------------------------------------------------------------------

  function loadScript(relative, ready) {
    return new Promise((resolve) => {
      const script = document.createElement('script');
      script.async = true;
      script.src = assetUrl(relative);
      script.addEventListener('load', () => resolve(ready()));
      script.addEventListener('error', () => resolve(null));
      document.head.appendChild(script);
    });
  }

  function loadHighlighter() {
    if (!md.highlighter) {
      md.highlighter = loadScript('vendor/highlight/highlight.min.js', () => {
        const hljs = window.hljs;
        return hljs && typeof hljs.highlight === 'function' && typeof hljs.getLanguage === 'function' ? hljs : null;
      });
    }
    return md.highlighter;
  }

  async function colourCode(token, d) {
    const blocks = Array.from(dom.preview.querySelectorAll('pre > code[data-md-lang]')).filter((c) => !c.closest('.md-mermaid'));
    if (!blocks.length) return;
    const hljs = await loadHighlighter();
    if (!hljs || F()._mdToken !== token || doc() !== d) return;
    let total = 0;
    for (const code of blocks) {
      const text = code.textContent;
      const step = H.withinLimits(text.length, total);
      total = step.total;
      if (step.stop) break;
      if (!step.colour) continue;
      const language = H.resolveLanguage(code.getAttribute('data-md-lang'), hljs);
      if (!language) continue;
      const markup = H.highlightWith(hljs, text, language);
      if (markup === null) continue;
      code.innerHTML = markup;
      code.classList.add('hljs');
      code.removeAttribute('data-md-lang');
    }
  }

  // ---- hooks -----------------------------------------------------------------------------------

  // Leaving the Files tab or entering mini mode closes the layers and keeps the position.
  function onPreviewsHidden() {
    call('closeMermaidPreview', false);
    closeLightbox(false);
    closeFind(false);
    closeOutline(false);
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
    updateMdButton();
    if (dom.preview && !dom.host.hidden) {
      window.applyI18n(dom.preview);
      for (const item of md.outline) if (!headingTitle(item.heading)) item.button.textContent = t('md.outline.untitled');
      if (!dom.outlineCapped.hidden) dom.outlineCapped.textContent = t('md.outline.capped', { n: L.MD_OUTLINE_MAX });
      if (md.find.query) drawFindCount();
    }
  });
  App.on(App.EVENTS.theme, () => { if (previewShowing()) renderMarkdownPreview(); });

  // Everything of the previous document, before another view or on close.
  function tearDownPreviews() {
    teardownPanels(null);
    F()._mdToken = (F()._mdToken || 0) + 1;
  }

  Object.assign(F(), {
    _mdToken: 0,
    openImageFile, setFileViewMode, toggleFileView, renderStructuredView, resetStructuredView, applyStructuredChrome,
    structuredPanel, setMdMode, toggleMdMode, renderMarkdownPreview, tearDownPreviews, closeLightbox,
    onPreviewsHidden, onPreviewsShown, updateMdButton,
    previewParts: {
      dom, ensurePanels, teardownPanels, downloadOpen, showMediaFrame, setHeaderInfo, readStillWanted, mediaDocument, probed,
      filesVisible, previewShowing, scrollToHeading, markActiveOutline, runFind, openFind, closeFind, openOutline, lightboxOpen,
    },
  });
})();
