// The PDF view of the Files tab. AppPdfReading holds its limits and arithmetic (strict Base64,
// scales, the canvas size) side-effect free; the view below it hangs on App.files.
(function () {
  'use strict';

  const MAX_PDF_BYTES = 20971520;
  const IMAGE_PREVIEW_MAX_BYTES = 20971520;
  const MIN_SCALE = 0.25;
  const MAX_SCALE = 4;
  const ZOOM_STEP = 1.25;
  const FIT_MARGIN = 24;

  const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  const B64_VALUE = new Int16Array(128).fill(-1);
  for (let i = 0; i < B64.length; i++) B64_VALUE[B64.charCodeAt(i)] = i;

  // Strict standard Base64: ASCII whitespace ignored, at most two "=" and only at the end, a
  // body of 4n+1 characters or a padded length off a multiple of 4 refused. Null when refused.
  function base64ToBytes(text) {
    if (typeof text !== 'string') return null;
    const s = text.replace(/[\t\n\f\r ]/g, '');
    const pad = /=*$/.exec(s)[0].length;
    if (pad > 2) return null;
    const body = s.slice(0, s.length - pad);
    if (pad > 0 && s.length % 4 !== 0) return null;
    if (body.length % 4 === 1) return null;
    const out = new Uint8Array(Math.floor((body.length * 3) / 4));
    let acc = 0;
    let bits = 0;
    let o = 0;
    for (let i = 0; i < body.length; i++) {
      const code = body.charCodeAt(i);
      const v = code < 128 ? B64_VALUE[code] : -1;
      if (v < 0) return null;
      acc = (acc << 6) | v;
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out[o++] = (acc >> bits) & 0xff;
      }
    }
    return out;
  }

  const round3 = (n) => Math.round(n * 1000) / 1000;
  const round2 = (n) => Math.round(n * 100) / 100;

  function clampScale(scale) {
    const s = Number(scale);
    if (!Number.isFinite(s)) return 1;
    return round3(Math.min(MAX_SCALE, Math.max(MIN_SCALE, s)));
  }

  // The fit-width scale of a page of that width at scale 1 in a stage of that width.
  function fitWidthScale(stageWidth, pageWidth) {
    if (!(pageWidth > 0) || !Number.isFinite(pageWidth) || !Number.isFinite(stageWidth)) return MIN_SCALE;
    return clampScale(Math.max(1, stageWidth - FIT_MARGIN) / pageWidth);
  }

  const zoomIn = (scale) => clampScale(scale * ZOOM_STEP);
  const zoomOut = (scale) => clampScale(scale / ZOOM_STEP);

  // The screen's pixel ratio clamped to 1 … 2.
  function pixelRatio(ratio) {
    const r = Number(ratio);
    if (!Number.isFinite(r)) return 1;
    return Math.min(2, Math.max(1, r));
  }

  // Backing store and displayed size of the canvas for a viewport in CSS pixels.
  function canvasSize(viewportWidth, viewportHeight, ratio) {
    const r = pixelRatio(ratio);
    return {
      width: Math.max(1, Math.floor(viewportWidth * r)),
      height: Math.max(1, Math.floor(viewportHeight * r)),
      cssWidth: round2(viewportWidth),
      cssHeight: round2(viewportHeight),
      ratio: r,
    };
  }

  const canvasRule = (cssWidth, cssHeight) => `#pdf-canvas { width: ${cssWidth}px; height: ${cssHeight}px; }`;

  window.AppPdfReading = Object.freeze({
    MAX_PDF_BYTES, IMAGE_PREVIEW_MAX_BYTES, MIN_SCALE, MAX_SCALE, ZOOM_STEP, FIT_MARGIN,
    base64ToBytes, clampScale, fitWidthScale, zoomIn, zoomOut, pixelRatio, canvasSize, canvasRule,
  });
})();

// ---- the view ------------------------------------------------------------------------------------
(function () {
  'use strict';

  const App = window.App;
  if (!App) return;
  const P = window.AppPdfReading;
  const F = () => App.files;
  const byId = (id) => document.getElementById(id);
  const doc = () => App.state.openFile || null;
  const el = (...args) => window.el(...args);
  const icon = (...args) => window.icon(...args);
  const parts = () => F().previewParts;

  const dom = {};
  // The loaded document: {token, task, pdf, render, serial, interrupted}.
  let runtime = null;
  let moduleLoad = null;
  let sheet = null;
  let paintFrame = 0;

  function iconButton(id, name, key) {
    return el('button', { id, type: 'button', class: 'icon-btn', 'data-i18n-title': key, 'data-i18n-aria': key, title: t(key), 'aria-label': t(key) }, icon(name));
  }
  const textButton = (id, key) => el('button', { id, type: 'button', class: 'btn ghost small', 'data-i18n': key }, t(key));

  function pdfPanel() {
    if (dom.panel) return dom.panel;
    dom.info = el('span', { id: 'pdf-info', class: 'panel-info' });
    dom.pageLabel = el('span', { id: 'pdf-page', class: 'pdf-page-label' });
    dom.zoomLabel = el('span', { id: 'pdf-zoom', class: 'pdf-zoom-label' });
    dom.state = el('p', { id: 'pdf-state', class: 'panel-state', hidden: 'hidden' });
    dom.canvas = el('canvas', { id: 'pdf-canvas', class: 'pdf-canvas', width: '0', height: '0', role: 'img', 'aria-label': t('pdf.canvas') });
    dom.stage = el('div', { id: 'pdf-stage', class: 'pdf-stage' }, dom.canvas);
    const download = el('button', { id: 'pdf-download', type: 'button', class: 'btn ghost small' }, icon('download'),
      el('span', { 'data-i18n': 'pdf.download' }, t('pdf.download')));
    dom.panel = el('div', { id: 'pdf-view', class: 'file-panel pdf-view', hidden: 'hidden' },
      el('div', { class: 'panel-toolbar' }, dom.info, el('span', { class: 'tool-fill' }),
        iconButton('pdf-prev', 'chev-r', 'pdf.prev'), dom.pageLabel, iconButton('pdf-next', 'chev-r', 'pdf.next'),
        iconButton('pdf-zoom-out', 'minus', 'pdf.zoomOut'), dom.zoomLabel, iconButton('pdf-zoom-in', 'plus', 'pdf.zoomIn'),
        textButton('pdf-fit', 'pdf.fit'), textButton('pdf-actual', 'pdf.actual'), download),
      dom.state, dom.stage);
    const on = (node, fn) => node.addEventListener('click', fn);
    on(dom.panel.querySelector('#pdf-prev'), () => goPage(-1));
    on(dom.panel.querySelector('#pdf-next'), () => goPage(1));
    on(dom.panel.querySelector('#pdf-zoom-out'), () => zoomTo(P.zoomOut));
    on(dom.panel.querySelector('#pdf-zoom-in'), () => zoomTo(P.zoomIn));
    on(dom.panel.querySelector('#pdf-fit'), () => { const d = current(); if (d) { d.pdfFitWidth = true; renderPage(); } });
    on(dom.panel.querySelector('#pdf-actual'), () => { const d = current(); if (d) { d.pdfFitWidth = false; d.scale = 1; renderPage(); } });
    on(download, () => parts().downloadOpen());
    return dom.panel;
  }

  // The canvas's displayed size, as the one rule of a sheet of its own (style attributes are
  // refused by the page's policy).
  function sizeCanvas(cssWidth, cssHeight) {
    if (!sheet) {
      sheet = new CSSStyleSheet();
      document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
    }
    sheet.replaceSync(P.canvasRule(cssWidth, cssHeight));
  }

  function freeCanvas() {
    if (!dom.canvas) return;
    dom.canvas.width = 0;
    dom.canvas.height = 0;
    if (sheet) sizeCanvas(0, 0);
  }

  const current = () => { const d = doc(); return d && d.isPdf ? d : null; };

  function destroyRuntime() {
    const r = runtime;
    runtime = null;
    if (!r) return;
    if (r.render) { try { r.render.cancel(); } catch (_) { /* gone already */ } }
    if (r.pdf) { try { r.pdf.destroy(); } catch (_) { /* gone already */ } } else if (r.task) { try { r.task.destroy(); } catch (_) { /* gone already */ } }
  }

  function resetPdfView() {
    F()._pdfToken = (F()._pdfToken || 0) + 1;
    cancelAnimationFrame(paintFrame);
    paintFrame = 0;
    destroyRuntime();
    freeCanvas();
    if (dom.panel) dom.panel.hidden = true;
  }

  function errorText(d) {
    const limit = window.fmtBytes(P.MAX_PDF_BYTES);
    switch (d.pdfError) {
      case 'tooLarge': return t('pdf.tooLarge', { name: d.name, size: window.fmtBytes(d.totalSize), limit });
      case 'password': return t('pdf.password', { name: d.name });
      case 'read': return t('pdf.readFailed', { name: d.name, message: d.pdfErrorMessage });
      case 'render': return t('pdf.renderFailed', { name: d.name, message: d.pdfErrorMessage });
      default: return t('pdf.invalid', { name: d.name });
    }
  }

  function drawTexts(d) {
    if (!dom.panel) return;
    const info = d.name + ' · ' + window.fmtBytes(d.totalSize);
    dom.info.textContent = info;
    parts().setHeaderInfo(info);
    const hasPages = !d.pdfError && !d.pdfLoading && d.totalPages > 0;
    dom.pageLabel.textContent = hasPages ? t('pdf.page', { page: d.page, total: d.totalPages }) : '';
    dom.zoomLabel.textContent = Math.round(d.scale * 100) + '%';
    const off = !hasPages;
    byId('pdf-prev').disabled = off || d.page <= 1;
    byId('pdf-next').disabled = off || d.page >= d.totalPages;
    for (const id of ['pdf-zoom-out', 'pdf-zoom-in', 'pdf-fit', 'pdf-actual']) byId(id).disabled = off;
    dom.canvas.setAttribute('aria-label', hasPages ? t('pdf.canvasLabel', { name: d.name, page: d.page, total: d.totalPages }) : t('pdf.canvas'));
    if (d.pdfError) {
      dom.state.textContent = errorText(d) + '\n' + t('pdf.downloadHint');
      dom.state.hidden = false;
    } else if (d.pdfLoading) {
      dom.state.textContent = t('pdf.loading');
      dom.state.hidden = false;
    } else {
      dom.state.hidden = true;
      dom.state.textContent = '';
    }
    dom.stage.hidden = !!d.pdfError;
  }

  function fail(d, kind, message) {
    d.pdfError = kind;
    d.pdfErrorMessage = message || '';
    d.pdfLoading = false;
    if (runtime && runtime.render) { try { runtime.render.cancel(); } catch (_) { /* gone */ } }
    freeCanvas();
    if (doc() === d) drawTexts(d);
  }

  function showPdf(d) {
    const p = parts();
    p.ensurePanels();
    p.teardownPanels('pdf');
    App.state.openFile = d;
    p.showMediaFrame(d);
    pdfPanel().hidden = false;
    drawTexts(d);
  }

  function loadModule() {
    if (!moduleLoad) {
      const url = new URL('vendor/pdfjs/pdf.min.mjs', document.baseURI).href;
      moduleLoad = import(url).then((lib) => {
        lib.GlobalWorkerOptions.workerSrc = new URL('vendor/pdfjs/pdf.worker.min.mjs', document.baseURI).href;
        return lib;
      });
      moduleLoad.catch(() => { moduleLoad = null; });
    }
    return moduleLoad;
  }

  async function openPdfFile(entry, targetId, probedSize, guard) {
    const p = parts();
    const g = Object.assign({ previous: doc(), target: targetId }, guard || {});
    if ('before' in g) g.previous = g.before;
    if (doc() !== g.previous) return false;
    p.ensurePanels();
    F()._pdfToken = (F()._pdfToken || 0) + 1;
    const token = F()._pdfToken;
    cancelAnimationFrame(paintFrame);
    paintFrame = 0;
    destroyRuntime();
    const size = p.probed(probedSize);
    const d = p.mediaDocument(entry, targetId, size, {
      isPdf: true, viewMode: 'pdf', page: 1, totalPages: 0, scale: 1, pdfFitWidth: true, pdfLoading: false,
      pdfError: null, pdfErrorMessage: '',
    });
    const live = () => F()._pdfToken === token;
    if (size > P.MAX_PDF_BYTES) { d.pdfError = 'tooLarge'; showPdf(d); return true; }
    App.setStatus(t('status.opening'));
    let answer;
    try {
      answer = await window.api.fs.read(targetId, entry.path, { maxBytes: P.MAX_PDF_BYTES, encoding: 'base64' });
    } catch (error) {
      App.setStatus();
      if (!live() || !p.readStillWanted(g)) return false;
      if (App.errCode(error) === 'ETOOLARGE') d.pdfError = 'tooLarge';
      else { d.pdfError = 'read'; d.pdfErrorMessage = App.errFrom(error).message || String(error); }
      showPdf(d);
      return true;
    }
    App.setStatus();
    if (!live() || !p.readStillWanted(g)) return false;
    Object.assign(d, { size: answer.totalSize, totalSize: answer.totalSize, bytes: answer.bytes, mtime: answer.mtime, mode: answer.mode });
    const bytes = P.base64ToBytes(answer.content);
    if (!bytes || bytes.length === 0) { d.pdfError = 'invalid'; showPdf(d); return true; }
    d.pdfLoading = true;
    showPdf(d);
    try { App.callView(F(), 'recordRecent', targetId, d.path); } catch (_) { /* best effort */ }
    let lib;
    try {
      lib = await loadModule();
    } catch (error) {
      if (live() && doc() === d) fail(d, 'invalid', String(error && error.message ? error.message : error));
      return true;
    }
    if (!live() || doc() !== d) return true;
    const base = (name) => new URL('vendor/pdfjs/' + name, document.baseURI).href;
    let asked = false;
    const task = lib.getDocument({
      data: bytes, cMapUrl: base('cmaps/'), cMapPacked: true, standardFontDataUrl: base('standard_fonts/'),
      wasmUrl: base('wasm/'), useWasm: false, useWorkerFetch: true, isEvalSupported: false,
    });
    runtime = { token, task, pdf: null, render: null, serial: 0, ended: 0, interrupted: false };
    const r = runtime;
    // No password is ever asked for: the first request fails the load.
    task.onPassword = (answer) => {
      asked = true;
      answer(new Error('password-required'));
    };
    try {
      r.pdf = await task.promise;
    } catch (error) {
      if (!live() || runtime !== r || doc() !== d) return true;
      const password = asked || (error && error.name === 'PasswordException');
      fail(d, password ? 'password' : 'invalid', error && error.message);
      return true;
    }
    if (!live() || runtime !== r || doc() !== d) { try { r.pdf.destroy(); } catch (_) { /* gone */ } return true; }
    d.pdfLoading = false;
    d.totalPages = r.pdf.numPages;
    d.page = 1;
    drawTexts(d);
    renderPage();
    return true;
  }

  async function renderPage() {
    const d = current();
    const r = runtime;
    if (!d || !r || !r.pdf || r.token !== F()._pdfToken || d.pdfError) return;
    const stageWidth = () => dom.stage.clientWidth;
    if (!stageWidth()) { r.interrupted = true; return; }
    if (r.render) { try { r.render.cancel(); } catch (_) { /* superseded */ } }
    r.serial += 1;
    const serial = r.serial;
    const live = () => runtime === r && r.serial === serial && r.token === F()._pdfToken && doc() === d;
    drawTexts(d);
    let page;
    try {
      page = await r.pdf.getPage(d.page);
    } catch (error) {
      if (live()) fail(d, 'render', error && error.message);
      return;
    }
    if (!live()) return;
    if (!stageWidth()) { r.interrupted = true; return; }
    const unit = page.getViewport({ scale: 1 });
    d.scale = d.pdfFitWidth ? P.fitWidthScale(stageWidth(), unit.width) : P.clampScale(d.scale);
    const viewport = page.getViewport({ scale: d.scale });
    const size = P.canvasSize(viewport.width, viewport.height, window.devicePixelRatio);
    const context = dom.canvas.getContext('2d');
    if (!context) { fail(d, 'render', 'canvas 2d unavailable'); return; }
    dom.canvas.width = size.width;
    dom.canvas.height = size.height;
    sizeCanvas(size.cssWidth, size.cssHeight);
    drawTexts(d);
    const params = { canvasContext: context, viewport };
    if (size.ratio !== 1) params.transform = [size.ratio, 0, 0, size.ratio, 0, 0];
    const task = page.render(params);
    r.render = task;
    try {
      await task.promise;
      if (live()) { r.interrupted = false; r.ended = serial; }
    } catch (error) {
      if (!live()) return;
      if (error && error.name === 'RenderingCancelledException') return;
      r.ended = serial;
      fail(d, 'render', error && error.message);
    } finally {
      if (r.render === task) r.render = null;
    }
  }

  function goPage(delta) {
    const d = current();
    if (!d || d.pdfError || d.pdfLoading || !d.totalPages) return;
    const next = Math.min(d.totalPages, Math.max(1, d.page + delta));
    if (next === d.page) return;
    d.page = next;
    renderPage();
  }

  function zoomTo(step) {
    const d = current();
    if (!d || d.pdfError || d.pdfLoading || !d.totalPages) return;
    d.scale = step(d.scale);
    d.pdfFitWidth = false;
    renderPage();
  }

  // Leaving the tab: the document, page and zoom survive; a running paint is cancelled.
  function pausePdf() {
    cancelAnimationFrame(paintFrame);
    paintFrame = 0;
    const r = runtime;
    if (r && r.render) {
      r.interrupted = true;
      try { r.render.cancel(); } catch (_) { /* gone */ }
    }
  }

  function resumePdf() {
    const d = current();
    const r = runtime;
    if (!d || !r || !r.pdf || d.pdfError || !dom.panel || dom.panel.hidden) return;
    if (!r.interrupted && !d.pdfFitWidth) return;
    cancelAnimationFrame(paintFrame);
    const token = r.token;
    paintFrame = requestAnimationFrame(() => {
      paintFrame = 0;
      if (runtime !== r || F()._pdfToken !== token || current() !== d || !dom.stage.clientWidth) return;
      renderPage();
    });
  }

  App.on(App.EVENTS.locale, () => { const d = current(); if (d) drawTexts(d); });

  Object.assign(App.files, {
    _pdfToken: 0,
    openPdfFile, pdfPanel, resetPdfView, pausePdf, resumePdf,
    // What the view is doing, for the window tests: busy until the newest paint has ended.
    pdfState: () => (runtime ? { token: runtime.token, serial: runtime.serial, interrupted: runtime.interrupted,
      busy: runtime.ended !== runtime.serial } : null),
  });
})();
