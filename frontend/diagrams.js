// The Markdown preview's diagrams: a mermaid block drawn to SVG, cleaned before it enters the
// page (cleanMermaidSvg), and the zoomable viewer. The preview reaches them through optional
// calls on App.files (renderMermaid, openMermaidPreview, closeMermaidPreview).
(function () {
  'use strict';

  const App = window.App;
  if (!App) return;
  const Z = window.AppMermaidZoom;
  const F = () => App.files;
  const byId = (id) => document.getElementById(id);
  const doc = () => App.state.openFile || null;

  const MAX_SOURCE = 49152;
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const DROPPED = new Set(['script', 'foreignobject', 'iframe', 'object', 'embed', 'audio', 'video', 'link']);
  const ANIMATIONS = new Set(['set', 'animate', 'animatemotion', 'animatetransform']);

  let loading = null;

  function loadMermaid() {
    if (!loading) {
      loading = new Promise((resolve) => {
        const script = document.createElement('script');
        script.async = true;
        script.src = new URL('vendor/mermaid.min.js', document.baseURI).href;
        script.addEventListener('load', () => {
          const m = window.mermaid;
          resolve(m && typeof m.render === 'function' ? m : null);
        });
        script.addEventListener('error', () => resolve(null));
        document.head.appendChild(script);
      });
    }
    return loading;
  }

  function themeConfig() {
    const v = window.themeVars();
    const bg = v('--bg', '#0a0e13');
    const surface2 = v('--surface-2', '#1c2430');
    const fg = v('--fg', '#dce6f2');
    const accent = v('--accent', '#2ee6a8');
    const surface3 = v('--surface-3', '#242d3b');
    const surface = v('--surface', '#141a22');
    const muted = v('--fg-muted', '#93a0b4');
    const border = v('--border', '#2a3544');
    return {
      startOnLoad: false,
      securityLevel: 'strict',
      htmlLabels: false,
      suppressErrorRendering: true,
      logLevel: 'fatal',
      fontFamily: v('--sans', 'sans-serif'),
      theme: 'base',
      themeVariables: {
        darkMode: (document.documentElement.getAttribute('data-theme') || '') !== 'daylight',
        background: bg, edgeLabelBackground: bg,
        primaryColor: surface2, mainBkg: surface2, actorBkg: surface2,
        primaryTextColor: fg, secondaryTextColor: fg, tertiaryTextColor: fg, textColor: fg, titleColor: fg,
        actorTextColor: fg, signalColor: fg, signalTextColor: fg, noteTextColor: fg,
        primaryBorderColor: accent, nodeBorder: accent, actorBorder: accent,
        secondaryColor: surface3, noteBkgColor: surface3,
        tertiaryColor: surface, clusterBkg: surface,
        lineColor: muted,
        clusterBorder: border, noteBorderColor: border,
      },
      flowchart: { htmlLabels: false, useMaxWidth: true },
      sequence: { useMaxWidth: true },
    };
  }

  // ---- cleaning ----------------------------------------------------------------------------

  const isLocalRef = (value) => String(value).trim().startsWith('#');
  const URL_RE = /url\(\s*(['"]?)([^'")]*)\1\s*\)/gi;
  const dropForeignUrls = (text) => String(text).replace(URL_RE, (m, q, target) => (isLocalRef(target) ? m : 'none'));

  function renameIds(root, scope) {
    const map = new Map();
    const given = new Set([root.getAttribute('id')].filter(Boolean));
    for (const node of root.querySelectorAll('[id]')) {
      const old = node.getAttribute('id');
      let next = `${scope}--${old}`;
      for (let k = 2; given.has(next); k++) next = `${scope}--${old}-${k}`;
      given.add(next);
      if (!map.has(old)) map.set(old, next);
      node.setAttribute('id', next);
    }
    if (!map.size) return;
    const ref = (id) => (map.has(id) ? map.get(id) : id);
    const urlRefs = (text) => String(text).replace(/url\(\s*(['"]?)#([^'")\s]+)\1\s*\)/g, (m, q, id) => `url(${q}#${ref(id)}${q})`);
    const selectorRefs = (text) => String(text).replace(/#([A-Za-z0-9_-]+)/g, (m, id) => '#' + ref(id));
    for (const style of root.querySelectorAll('style')) style.textContent = urlRefs(selectorRefs(style.textContent));
    for (const node of [root, ...root.querySelectorAll('*')]) {
      for (const attr of Array.from(node.attributes)) {
        const name = attr.name;
        let value = attr.value;
        if (/(^|:)href$/.test(name) && value.startsWith('#')) value = '#' + ref(value.slice(1));
        else if (name === 'aria-labelledby' || name === 'aria-describedby') value = value.split(/\s+/).map(ref).join(' ');
        else if (name === 'begin' || name === 'end') value = value.replace(/(^|[\s;])([A-Za-z0-9_-]+)\./g, (m, lead, id) => lead + ref(id) + '.');
        if (value.includes('url(')) value = urlRefs(value);
        if (value !== attr.value) node.setAttribute(name, value);
      }
    }
  }

  // The picture as an element of this page: nothing in it can run or navigate, and its ids are
  // its own. Throws when the text is not a clean SVG document.
  function cleanSvg(text, drawingId) {
    const parsed = new DOMParser().parseFromString(String(text), 'image/svg+xml');
    const root = parsed.documentElement;
    if (!root || root.localName !== 'svg' || root.namespaceURI !== SVG_NS || parsed.getElementsByTagName('parsererror').length) {
      throw new Error('not an SVG picture');
    }
    for (const node of Array.from(root.querySelectorAll('*'))) {
      if (!root.contains(node)) continue;
      const name = node.localName.toLowerCase();
      if (DROPPED.has(name)) { node.remove(); continue; }
      if (ANIMATIONS.has(name)) {
        const target = (node.getAttribute('attributeName') || '').trim().toLowerCase();
        if (target === 'href' || target === 'xlink:href' || target.startsWith('on')) { node.remove(); continue; }
      }
    }
    for (const node of [root, ...root.querySelectorAll('*')]) {
      for (const attr of Array.from(node.attributes)) {
        const name = attr.name.toLowerCase();
        if (name.startsWith('on')) node.removeAttribute(attr.name);
        else if ((name === 'href' || name.endsWith(':href')) && !isLocalRef(attr.value)) node.removeAttributeNode(attr);
        else if (name === 'style') node.setAttribute(attr.name, dropForeignUrls(attr.value));
      }
    }
    for (const style of root.querySelectorAll('style')) style.textContent = dropForeignUrls(style.textContent);
    renameIds(root, String(drawingId).replace(/[^A-Za-z0-9_-]/g, '-'));
    return document.importNode(root, true);
  }

  // ---- drawing -------------------------------------------------------------------------------

  function blockFailed(block) {
    const holder = block.querySelector('.md-mermaid-view');
    if (holder) {
      holder.replaceChildren();
      holder.hidden = true;
      for (const name of ['tabindex', 'role', 'aria-label', 'data-i18n-aria', 'data-md-trigger']) holder.removeAttribute(name);
    }
    const src = block.querySelector('.md-mermaid-src');
    if (src) src.hidden = false;
    const error = block.querySelector('.md-mermaid-error');
    if (error) {
      error.setAttribute('data-i18n', 'md.mermaidFailed');
      error.textContent = t('md.mermaidFailed');
      error.hidden = false;
    }
  }

  async function renderMermaid(preview, token) {
    const blocks = Array.from(preview.querySelectorAll('.md-mermaid'));
    if (!blocks.length) return;
    const d = doc();
    const current = () => F()._mdToken === token && doc() === d;
    const mermaid = await loadMermaid();
    if (!current()) return;
    if (!mermaid) { blocks.forEach(blockFailed); return; }
    try {
      mermaid.initialize(themeConfig());
    } catch (_) {
      blocks.forEach(blockFailed);
      return;
    }
    for (let n = 0; n < blocks.length; n++) {
      const block = blocks[n];
      const holder = block.querySelector('.md-mermaid-view');
      const code = block.querySelector('.md-mermaid-src code');
      const source = code ? code.textContent : '';
      if (!holder || source.length > MAX_SOURCE) { blockFailed(block); continue; }
      const id = `mmd${token}x${n}`;
      try {
        const answer = await mermaid.render(id, source);
        if (!current() || !holder.isConnected) return;
        for (const stray of [document.getElementById(id), document.getElementById('d' + id)]) {
          if (stray && !preview.contains(stray)) stray.remove();
        }
        const picture = cleanSvg(answer && answer.svg, id);
        holder.replaceChildren(picture);
        holder.hidden = false;
        holder.setAttribute('tabindex', '0');
        holder.setAttribute('role', 'button');
        holder.setAttribute('data-i18n-aria', 'md.mermaidZoom');
        holder.setAttribute('aria-label', t('md.mermaidZoom'));
        holder.setAttribute('data-md-trigger', '');
        block.querySelector('.md-mermaid-src').hidden = true;
        block.querySelector('.md-mermaid-error').hidden = true;
      } catch (_) {
        if (!current()) return;
        for (const stray of [document.getElementById(id), document.getElementById('d' + id)]) {
          if (stray && !preview.contains(stray)) stray.remove();
        }
        blockFailed(block);
      }
    }
    const parts = F().previewParts;
    if (parts) parts.markActiveOutline();
  }

  // ---- viewer --------------------------------------------------------------------------------

  let viewer = null;
  const stageEl = () => byId('md-mermaid-stage');
  const stageBox = () => { const s = stageEl(); return s ? { w: s.clientWidth, h: s.clientHeight } : { w: 0, h: 0 }; };

  function positiveNumber(text) {
    const n = Number(String(text || '').trim().replace(/px$/, ''));
    return Number.isFinite(n) && n > 0 ? n : null;
  }

  function writeView() {
    if (!viewer) return;
    const v = viewer.view;
    viewer.svg.setAttribute('viewBox', `${v.x} ${v.y} ${v.w} ${v.h}`);
    const percent = byId('md-mermaid-percent');
    if (percent) percent.textContent = Z.percentOf(v, stageBox());
  }

  function stillCurrent() {
    if (!viewer) return false;
    if (F()._mdToken !== viewer.token || doc() !== viewer.doc) { closeMermaidPreview(false); return false; }
    return true;
  }

  function fit() {
    if (!stillCurrent()) return;
    viewer.view = Z.fitViewBox(viewer.base, stageBox());
    viewer.fitted = true;
    writeView();
  }

  function actual() {
    if (!stillCurrent()) return;
    viewer.view = Z.viewForScale(viewer.base, stageBox(), 1);
    viewer.fitted = false;
    writeView();
  }

  function zoom(factor, ax, ay) {
    if (!stillCurrent()) return;
    viewer.view = Z.zoomViewBox(viewer.view, stageBox(), factor, ax, ay);
    viewer.fitted = false;
    writeView();
  }

  function focusables() {
    const dialog = byId('md-mermaid-dialog');
    return Array.from(dialog.querySelectorAll('button, [tabindex="0"]'))
      .filter((n) => !n.disabled && !n.hidden && n.getClientRects().length > 0);
  }

  function onKeys(event) {
    const dialog = byId('md-mermaid-dialog');
    if (!viewer || !dialog || dialog.hidden || App.ui.mini || event.isComposing) return;
    const handled = () => { event.preventDefault(); event.stopPropagation(); };
    switch (event.key) {
      case 'Escape': handled(); closeMermaidPreview(true); return;
      case 'Tab': {
        handled();
        const list = focusables();
        if (!list.length) return;
        const at = list.indexOf(document.activeElement);
        const next = event.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : (at < 0 || at === list.length - 1 ? 0 : at + 1);
        list[next].focus();
        return;
      }
      case '+': case '=': handled(); zoom(Z.KEY_STEP, 0.5, 0.5); return;
      case '-': handled(); zoom(1 / Z.KEY_STEP, 0.5, 0.5); return;
      case '0': handled(); fit(); return;
      default:
    }
  }

  function onResize() {
    if (!viewer) return;
    viewer.resizeGen += 1;
    const gen = viewer.resizeGen;
    for (const frame of viewer.frames) cancelAnimationFrame(frame);
    viewer.frames = [];
    viewer.frames.push(requestAnimationFrame(() => {
      viewer.frames.push(requestAnimationFrame(() => {
        if (!viewer || viewer.resizeGen !== gen) return;
        viewer.frames = [];
        if (!stillCurrent()) return;
        if (viewer.fitted) fit();
        else writeView();
      }));
    }));
  }

  function openMermaidPreview(holder) {
    if (!holder || holder.hidden || !holder.hasAttribute('data-md-trigger')) return;
    const svg = holder.querySelector('svg');
    const dialog = byId('md-mermaid-dialog');
    const stage = stageEl();
    if (!svg || !dialog || !stage) return;
    const parts = F().previewParts;
    if (parts) App.files.closeLightbox(false);
    closeMermaidPreview(false);
    const authored = {
      viewBox: svg.hasAttribute('viewBox') ? svg.getAttribute('viewBox') : null,
      preserveAspectRatio: svg.hasAttribute('preserveAspectRatio') ? svg.getAttribute('preserveAspectRatio') : null,
    };
    const w = positiveNumber(svg.getAttribute('width'));
    const h = positiveNumber(svg.getAttribute('height'));
    const base = Z.parseViewBox(authored.viewBox) || (w && h ? { x: 0, y: 0, w, h } : Object.assign({}, Z.FALLBACK));
    const preview = byId('markdown-preview');
    viewer = {
      svg, parent: svg.parentNode, next: svg.nextSibling, trigger: holder, base, view: base, fitted: true,
      token: F()._mdToken, doc: doc(), drag: null, authored, scrollTop: preview ? preview.scrollTop : 0,
      resizeGen: 0, frames: [],
    };
    svg.setAttribute('preserveAspectRatio', 'xMidYMid meet');
    stage.appendChild(svg);
    dialog.hidden = false;
    document.addEventListener('keydown', onKeys, true);
    window.addEventListener('resize', onResize);
    fit();
    const close = byId('md-mermaid-close');
    if (close) close.focus();
  }

  function closeMermaidPreview(restoreFocus) {
    const v = viewer;
    if (!v) return;
    viewer = null;
    document.removeEventListener('keydown', onKeys, true);
    window.removeEventListener('resize', onResize);
    for (const frame of v.frames) cancelAnimationFrame(frame);
    const stage = stageEl();
    if (v.drag && stage) { try { stage.releasePointerCapture(v.drag.pointerId); } catch (_) { /* already released */ } }
    if (stage) stage.classList.remove('grabbing');
    for (const name of ['viewBox', 'preserveAspectRatio']) {
      if (v.authored[name] === null) v.svg.removeAttribute(name);
      else v.svg.setAttribute(name, v.authored[name]);
    }
    if (v.parent && v.parent.isConnected) {
      if (v.next && v.next.parentNode === v.parent) v.parent.insertBefore(v.svg, v.next);
      else v.parent.appendChild(v.svg);
    } else {
      v.svg.remove();
    }
    if (stage) stage.replaceChildren();
    if (restoreFocus && v.trigger && v.trigger.isConnected) v.trigger.focus({ preventScroll: true });
    const preview = byId('markdown-preview');
    if (preview) {
      preview.scrollTop = v.scrollTop;
      const token = v.token;
      const d = v.doc;
      requestAnimationFrame(() => {
        if (F()._mdToken === token && doc() === d) preview.scrollTop = v.scrollTop;
      });
    }
    const dialog = byId('md-mermaid-dialog');
    if (dialog) dialog.hidden = true;
    const percent = byId('md-mermaid-percent');
    if (percent) percent.textContent = '100%';
  }

  const mermaidViewerOpen = () => viewer !== null;

  function wireViewer() {
    const stage = stageEl();
    if (!stage || stage._wired) return;
    stage._wired = true;
    const on = (id, fn) => { const n = byId(id); if (n) n.addEventListener('click', fn); };
    on('md-mermaid-zoom-in', () => zoom(Z.BUTTON_IN, 0.5, 0.5));
    on('md-mermaid-zoom-out', () => zoom(Z.BUTTON_OUT, 0.5, 0.5));
    on('md-mermaid-fit', () => fit());
    on('md-mermaid-reset', () => fit());
    on('md-mermaid-actual', () => actual());
    on('md-mermaid-close', () => closeMermaidPreview(true));
    stage.addEventListener('dblclick', () => fit());
    stage.addEventListener('wheel', (event) => {
      if (!viewer) return;
      event.preventDefault();
      if (!(event.ctrlKey || event.metaKey)) return;
      const r = stage.getBoundingClientRect();
      zoom(event.deltaY < 0 ? Z.WHEEL_STEP : 1 / Z.WHEEL_STEP, (event.clientX - r.left) / r.width, (event.clientY - r.top) / r.height);
    }, { passive: false });
    stage.addEventListener('pointerdown', (event) => {
      if (!viewer || event.button !== 0) return;
      viewer.drag = { pointerId: event.pointerId, x: event.clientX, y: event.clientY };
      try { stage.setPointerCapture(event.pointerId); } catch (_) { /* capture is a nicety */ }
      stage.classList.add('grabbing');
    });
    stage.addEventListener('pointermove', (event) => {
      if (!viewer || !viewer.drag || viewer.drag.pointerId !== event.pointerId || !stillCurrent()) return;
      const dx = event.clientX - viewer.drag.x;
      const dy = event.clientY - viewer.drag.y;
      viewer.drag.x = event.clientX;
      viewer.drag.y = event.clientY;
      viewer.view = Z.panViewBox(viewer.view, viewer.base, stageBox(), dx, dy);
      viewer.fitted = false;
      writeView();
    });
    const end = (event) => {
      if (!viewer || !viewer.drag || viewer.drag.pointerId !== event.pointerId) return;
      viewer.drag = null;
      stage.classList.remove('grabbing');
    };
    stage.addEventListener('pointerup', end);
    stage.addEventListener('pointercancel', end);
  }

  Object.assign(App.files, {
    renderMermaid: (preview, token) => { wireViewer(); return renderMermaid(preview, token); },
    openMermaidPreview: (holder) => { wireViewer(); openMermaidPreview(holder); },
    closeMermaidPreview, mermaidViewerOpen, cleanMermaidSvg: cleanSvg,
  });
})();
