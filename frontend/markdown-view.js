// The Files tab's Markdown preview: its panel in the document pane, edit and preview modes and
// the position kept between them, the outline, find in the preview, pictures, links, copy and
// keys, the lightbox and code colouring. Diagrams are diagrams.js's. It shares the previews'
// frame (file-views.js, loaded just before: App.files.previewParts) and hangs its functions on
// App.files, as the other previewers do.
(function () {
  'use strict';

  const App = window.App;
  if (!App) return;
  const V = window.AppFileViews;
  const R = window.AppMdReading;
  const H = window.AppCodeHighlight;
  const L = R.LIMITS;

  const F = () => App.files;
  const parts = F().previewParts;
  const { dom, ensurePanels, filesVisible, editorText, button, assetUrl, reducedMotion } = parts;
  const doc = () => App.state.openFile || null;
  const byId = (id) => document.getElementById(id);
  const el = (...args) => window.el(...args);
  const icon = (...args) => window.icon(...args);
  const call = (method, ...args) => App.callView(F(), method, ...args);

  // ---- panel -----------------------------------------------------------------------------------

  // Written into the previews' shared `dom` when the document pane first needs its panels.
  function buildMarkdownPanel() {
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
    // What scrolls the text: the text area, or for a large text the scroller around its window
    // of lines, so the place kept is the document's line at the top of the view.
    const source = () => call('editorScroller') || area;
    if (want === 'preview' && d.mdMode !== 'preview' && area && wrap && !wrap.hidden) {
      const box = source();
      s.sourceRatio = R.scrollTopToRatio(box.scrollTop, box.scrollHeight, box.clientHeight);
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
      const box = source();
      box.scrollTop = R.ratioToScrollTop(s.previewRatio, box.scrollHeight, box.clientHeight);
      // The gutter, and the window of a large text, follow the new place.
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

  function wireMarkdownPanel() {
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

  App.on(App.EVENTS.locale, () => {
    const d = doc();
    if (!d || !dom.ready) return;
    updateMdButton();
    if (dom.preview && !dom.host.hidden) {
      window.applyI18n(dom.preview);
      for (const item of md.outline) if (!headingTitle(item.heading)) item.button.textContent = t('md.outline.untitled');
      if (!dom.outlineCapped.hidden) dom.outlineCapped.textContent = t('md.outline.capped', { n: L.MD_OUTLINE_MAX });
      if (md.find.query) drawFindCount();
    }
  });
  App.on(App.EVENTS.theme, () => { if (previewShowing()) renderMarkdownPreview(); });

  Object.assign(F(), {
    setMdMode, toggleMdMode, renderMarkdownPreview, closeLightbox, updateMdButton,
    buildMarkdownPanel, wireMarkdownPanel, teardownMarkdown, closeFind, closeOutline,
  });
  Object.assign(parts, {
    previewShowing, scrollToHeading, markActiveOutline, runFind, openFind, closeFind, openOutline, lightboxOpen,
  });
})();
