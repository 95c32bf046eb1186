// The page's namespace object App: shared state, view state, the page event hub and the
// helpers every view uses.
(function () {
  'use strict';

  // The colour themes, each with the three colours of its swatch: background, two accents.
  const THEME_SWATCHES = Object.freeze({
    midnight: Object.freeze(['#0a0e13', '#2ee6a8', '#38bdf8']),
    daylight: Object.freeze(['#faf9f4', '#0e9f6e', '#0891b2']),
    phosphor: Object.freeze(['#030905', '#46ff8a', '#b8ff5e']),
    nebula: Object.freeze(['#0c0918', '#c084fc', '#f472b6']),
  });
  const THEMES = Object.keys(THEME_SWATCHES);

  function storedTheme() {
    let value = null;
    try { value = localStorage.getItem('otl.theme'); } catch (_) { value = null; }
    return THEMES.includes(value) ? value : 'midnight';
  }

  // Set before the first paint so a stored theme never flashes the default one.
  const initialTheme = storedTheme();
  document.documentElement.setAttribute('data-theme', initialTheme);

  const App = window.App || {};
  window.App = App;

  // A failure the page goes on after is still written down, never dropped.
  App.reportError = function reportError(where, error) {
    try { console.error('ostrel page: ' + where + ' failed:', error); } catch (_) { /* no console */ }
  };

  // ---- event hub -------------------------------------------------------------------------

  // Page events that several views need. A view subscribes with App.on(name, handler) and
  // gets the payload; who emits does not know who listens.
  App.EVENTS = Object.freeze({
    sessionState: 'session-state', // {id, state, reconnect}: a session's state or retry record changed
    workspaceChanged: 'workspace-changed', // {activeId, localActive}: the workspace shows another target
    locale: 'locale-changed', // {lang}: the interface language changed; redraw texts
    theme: 'theme-changed', // {theme}: the colour theme changed; redraw what paints with it
    connectionRemoved: 'connection-removed', // {id}: a saved connection was deleted; forget it
    sessionReady: 'session-ready', // {id}: a session is (again) connected; its terminals may open
    sessionDropped: 'session-dropped', // {id}: a session ended or is being replaced; drop its terminals
    workspaceEntered: 'workspace-entered', // {hostId}: the workspace took up a host ('local': this machine)
    workspaceFocus: 'workspace-focus', // {hostId}: the shown workspace was chosen again; focus its terminal
    localClosed: 'local-closed', // {}: the local workspace closed; its terminals close
    terminalsChanged: 'terminals-changed', // {}: the terminal tabs or their status were redrawn
    followChanged: 'follow-changed', // {on, stored}: the follow switch moved (stored: read from settings)
    terminalCwd: 'terminal-cwd', // {hostId, path}: the followed terminal's shell is in another directory
    openPath: 'open-path', // {hostId, path, stat, mode, stillWanted}: a path clicked in a terminal
    viewHidden: 'view-hidden', // {name}: the shell left this tab's view for another
    viewShown: 'view-shown', // {name}: the shell shows this tab's view (again)
    miniChanged: 'mini-changed', // {on}: the window goes to mini mode (on) or back to the full window
    miniEntered: 'mini-entered', // {}: mini mode is up and the monitor has a fresh sample to draw
    pageStarting: 'page-starting', // {}: a new page; what an earlier page left is dropped (awaited)
    settingsRead: 'settings-read', // {}: theme and language are set; views load what they keep (awaited)
    connectionsDrawn: 'connections-drawn', // {}: the connection list was drawn again
    workspaceLoading: 'workspace-loading', // {hostId}: a connected host was taken up; its content loads (awaited)
    targetLeaving: 'target-leaving', // {}: the workspace leaves its host for this machine; its document closes
    targetClosed: 'target-closed', // {}: the local workspace closed; the browser forgets its target
    sessionResumed: 'session-resumed', // {id}: a session is up again (a reconnect, or the shown one's ready); listings reload
    editorAction: 'editor-action', // {action, path?, value?}: a key, button or scroll of the document area
    connectionFormWanted: 'connection-form-wanted', // {}: a menu item, button or key asks for the new-connection form
    sshConfigImportWanted: 'ssh-config-import-wanted', // {}: a button asks to import hosts from the SSH configuration
    disconnectWanted: 'disconnect-wanted', // {id}: the shell's Disconnect or a mini card asks to end a session
    localCloseWanted: 'local-close-wanted', // {}: the shell's Disconnect asks to close the local workspace
    localWanted: 'local-wanted', // {force}: the local workspace is asked for (awaited at start-up)
    workspaceWanted: 'workspace-wanted', // {id, background}: start-up (awaited) or a mini card takes up a session
    forwardsChanged: 'forwards-changed', // {}: a forward was added, removed, changed, failed, stopped or restarted
    workspaceLoaded: 'workspace-loaded', // {hostId}: a connected host's content was listed; its forwards reload
    followToggleWanted: 'follow-toggle-wanted', // {}: the follow shortcut asks to flip the follow switch
    pollsStarting: 'polls-starting', // {}: the boot is far enough for the session monitor and the approvals poll
    connectionsReload: 'connections-reload', // {}: the saved connections are read again from the back end (awaited)
    transfersLoading: 'transfers-loading', // {}: the boot is far enough for the transfer queue to load (awaited)
    monitorSampleWanted: 'monitor-sample-wanted', // {}: mini mode comes up and wants a fresh sample to draw (awaited)
    sessionsReconciled: 'sessions-reconciled', // {}: the monitor brought the session records in line with the back end
    forwardCountsChanged: 'forward-counts-changed', // {}: the monitor counted another number of active forwards
    forwardRatesSampled: 'forward-rates-sampled', // {}: the monitor took a sample in the full window; live rates redraw
    connectWanted: 'connect-wanted', // {id}: the mini window's quick connect asks for a session (awaited)
    forwardFormWanted: 'forward-form-wanted', // {}: the mini window asks for the new-forward form
    tabWanted: 'tab-wanted', // {name}: a view asks the shell to show this tab
    miniWanted: 'mini-wanted', // {on}: a view asks the shell for mini mode or the full window (awaited where a step follows)
    activeConnectionSet: 'active-connection-set', // {}: the shown connection was set or cleared; the restore switch follows
    reconnectStale: 'reconnect-stale', // {}: the shown target changed; the reconnect banner is drawn again
    transferQueued: 'transfer-queued', // {}: the browser's selected entries went into the transfer queue
    transferAddWanted: 'transfer-add-wanted', // {}: the browser's Add button asks to queue its selected entries
    transferRedrawn: 'transfer-redrawn', // {}: the transfer panel drew its texts again; the browser's button follows
  });
  const known = new Set(Object.values(App.EVENTS));
  const handlers = new Map();

  function checkEvent(event) {
    if (!known.has(event)) throw new Error('Unknown page event ' + String(event));
  }

  // Subscribes; the answer unsubscribes. A handler is called once per emit however often it
  // was added.
  App.on = function on(event, handler) {
    checkEvent(event);
    if (typeof handler !== 'function') throw new TypeError('A page event handler must be a function');
    if (!handlers.has(event)) handlers.set(event, new Set());
    handlers.get(event).add(handler);
    return () => { const set = handlers.get(event); if (set) set.delete(handler); };
  };

  // Calls every handler in the order they subscribed. One that fails (or whose promise
  // rejects) is reported and the rest still run; emit itself never throws for them.
  App.emit = function emit(event, payload) {
    checkEvent(event);
    const set = handlers.get(event);
    if (!set) return;
    for (const handler of Array.from(set)) {
      try {
        const result = handler(payload);
        if (result && typeof result.then === 'function') result.then(undefined, (e) => App.reportError(event, e));
      } catch (error) {
        App.reportError(event, error);
      }
    }
  };

  // For a step the emitter waits on: every handler in turn, each once the one before it has
  // finished. The first failure rejects the answer and the later handlers do not run; what a
  // failure means is the emitter's to decide.
  App.emitInTurn = async function emitInTurn(event, payload) {
    checkEvent(event);
    const set = handlers.get(event);
    if (!set) return;
    for (const handler of Array.from(set)) await handler(payload);
  };

  // Calls an optional hook of a view of another module: a missing view or hook is skipped; a
  // failing one is reported (asynchronous failures included) and never breaks the caller.
  App.callView = function callView(obj, method, ...args) {
    if (!obj || typeof obj[method] !== 'function') return undefined;
    try {
      const result = obj[method](...args);
      if (result && typeof result.catch === 'function') result.catch((e) => App.reportError(method, e));
      return result;
    } catch (error) {
      App.reportError(method, error);
      return undefined;
    }
  };

  App.THEMES = THEMES;
  App.THEME_SWATCHES = THEME_SWATCHES;
  App.state = {
    connections: [],
    activeId: null,
    localActive: false,
    sessions: new Map(),
    cwd: null,
    selected: null,
    selectedEntry: null,
    openFile: null,
    legacyRestoreForwards: true,
    forwards: [],
    appInfo: null,
    followTerminal: false,
    followSuspended: false,
    followSuspendedPath: null,
  };
  App.ui = {
    theme: document.documentElement.getAttribute('data-theme') || 'midnight',
    mini: false,
    pinned: true,
    selectedForwards: new Set(),
    forwardGroupFilter: '__all__',
  };

  // ---- element helpers -------------------------------------------------------------------

  function byId(id) { return document.getElementById(id); }

  // Wires a click listener to the element with that id, when the page has it.
  function onClickOf(id, fn) {
    const node = byId(id);
    if (node) node.addEventListener('click', fn);
    return node;
  }

  function $(selector, root) { return (root || document).querySelector(selector); }
  function $all(selector, root) { return Array.from((root || document).querySelectorAll(selector)); }

  function appendChildren(node, children) {
    for (const child of children) {
      if (child === null || child === undefined) continue;
      if (Array.isArray(child)) { appendChildren(node, child); continue; }
      node.appendChild(typeof child === 'object' && child.nodeType ? child : document.createTextNode(String(child)));
    }
  }

  function el(tag, attributes, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attributes || {})) {
      if (value === null || value === undefined) continue;
      if (key === 'class') node.className = value;
      // Through the style object: a style attribute in markup is refused by the page's policy.
      else if (key === 'style') node.style.cssText = value;
      else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
      else node.setAttribute(key, value);
    }
    appendChildren(node, children);
    return node;
  }

  const SVG_NS = 'http://www.w3.org/2000/svg';
  function icon(name, cls) {
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('class', cls ? 'ic ' + cls : 'ic');
    svg.setAttribute('aria-hidden', 'true');
    const use = document.createElementNS(SVG_NS, 'use');
    use.setAttribute('href', '#i-' + name);
    svg.appendChild(use);
    return svg;
  }

  // A resizer drags its pane's width with the pointer captured; a double click restores the
  // default. `width()` is the width a drag starts from, `move(startWidth, dx)` applies the
  // pointer's travel, `reset()` the default width, and `done()` runs after a drag or a reset.
  function wireResizer(handle, { width, move, reset, done }) {
    if (!handle) return;
    let start = null;
    handle.addEventListener('pointerdown', (event) => {
      if (event.button !== 0) return;
      event.preventDefault();
      start = { x: event.clientX, width: width(), pointer: event.pointerId };
      try { handle.setPointerCapture(event.pointerId); } catch (_) { /* capture is a nicety */ }
      handle.classList.add('active');
      document.body.classList.add('resizing');
    });
    handle.addEventListener('pointermove', (event) => {
      if (start) move(start.width, event.clientX - start.x);
    });
    const end = () => {
      if (!start) return;
      try { handle.releasePointerCapture(start.pointer); } catch (_) { /* already released */ }
      start = null;
      handle.classList.remove('active');
      document.body.classList.remove('resizing');
      done();
    };
    handle.addEventListener('pointerup', end);
    handle.addEventListener('pointercancel', end);
    handle.addEventListener('dblclick', () => {
      reset();
      done();
    });
  }

  // A reader of the page's CSS custom properties as they stand now: (name, fallback) answers the
  // trimmed value, or the fallback when it is unset or the style cannot be read.
  function themeVars() {
    let style = null;
    try { style = getComputedStyle(document.documentElement); } catch (_) { style = null; }
    return (name, fallback) => {
      const value = style ? String(style.getPropertyValue(name) || '').trim() : '';
      return value || fallback;
    };
  }

  // ---- formatters ------------------------------------------------------------------------

  const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
  function fmtBytes(n) {
    if (n === null || n === undefined || n === '' || !Number.isFinite(Number(n))) return '';
    let value = Number(n);
    let unit = 0;
    while (value >= 1024 && unit < UNITS.length - 1) { value /= 1024; unit += 1; }
    return (unit === 0 ? String(value) : value.toFixed(1)) + ' ' + UNITS[unit];
  }

  function fmtRate(n) {
    return fmtBytes(Math.max(0, Math.round(Number(n) || 0))) + '/s';
  }

  const pad2 = (v) => String(v).padStart(2, '0');
  function fmtTime(ms) {
    if (!ms) return '';
    const d = new Date(Number(ms));
    if (Number.isNaN(d.getTime())) return '';
    return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + ' ' +
      pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  }

  // ---- text that must fit ----------------------------------------------------------------

  // The characters a person sees: a letter outside the basic plane, an accented letter or a
  // joined emoji counts as one and is never split.
  const graphemeSplitter = typeof Intl !== 'undefined' && typeof Intl.Segmenter === 'function'
    ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;
  function graphemes(text) {
    const s = String(text === undefined || text === null ? '' : text);
    return graphemeSplitter ? Array.from(graphemeSplitter.segment(s), (part) => part.segment) : Array.from(s);
  }

  // A path cut in its middle to at most `max` characters: the start of its folders, an ellipsis,
  // then the last separator and the file name. The file name is never cut: when it alone is too
  // long it follows the ellipsis whole, and a narrower result is not possible.
  function truncatePath(path, max) {
    const chars = graphemes(path);
    const limit = Math.max(0, Math.floor(Number(max) || 0));
    if (chars.length <= limit) return chars.join('');
    let end = chars.length;
    while (end > 1 && chars[end - 1] === '/') end -= 1; // a folder's trailing slash stays with its name
    let sep = -1;
    for (let i = end - 1; i >= 0; i -= 1) { if (chars[i] === '/') { sep = i; break; } }
    if (sep <= 0) return chars.join(''); // no folder part to take from
    const name = chars.slice(sep);
    const keep = Math.max(0, limit - name.length - 1);
    const shortened = chars.slice(0, Math.min(keep, sep)).concat('…', name);
    return shortened.length < chars.length ? shortened.join('') : chars.join('');
  }

  // Measuring: a node's text overflows its box when it is wider than the box shows.
  const overflows = (node) => Number(node.scrollWidth) > Number(node.clientWidth) + 0.5;

  // The one width helper of the page: shows `full` in `node` shortened by `shorten(full, n)` to
  // the largest n whose text fits the node's width, refitting when the node's container changes
  // size. The hover text carries the whole value (and the optional hint under it).
  const fitted = new WeakMap();
  let fitObserver = null;
  function refit(node) {
    const job = fitted.get(node);
    if (!job) return;
    node.textContent = job.full;
    if (!overflows(node)) return;
    const total = graphemes(job.full).length;
    let lo = 0;
    let hi = total - 1;
    while (lo < hi) {
      const mid = Math.ceil((lo + hi) / 2);
      node.textContent = job.shorten(job.full, mid);
      if (overflows(node)) hi = mid - 1; else lo = mid;
    }
    node.textContent = job.shorten(job.full, lo);
  }
  function fitText(node, full, shorten, hint) {
    if (!node) return;
    const text = String(full === undefined || full === null ? '' : full);
    node.title = hint ? (text ? text + '\n' + hint : hint) : text;
    fitted.set(node, { full: text, shorten });
    if (!fitObserver && typeof ResizeObserver === 'function') {
      fitObserver = new ResizeObserver((entries) => {
        for (const entry of entries) {
          for (const child of entry.target.querySelectorAll('[data-fit]')) refit(child);
        }
      });
    }
    if (fitObserver && node.parentElement && !node.hasAttribute('data-fit')) {
      node.setAttribute('data-fit', '');
      fitObserver.observe(node.parentElement);
    }
    refit(node);
  }
  App.fitPath = (node, path, hint) => fitText(node, path, truncatePath, hint);
  App.truncatePath = truncatePath;

  // ---- errors ----------------------------------------------------------------------------

  // One record for the three failure forms: a command error value, the facade's own envelope
  // and the shell's plain-text refusals (which carry no code).
  function errFrom(error) {
    const raw = error && typeof error === 'object' && error.message !== undefined && error.message !== null
      ? String(error.message) : String(error);
    const envelope = window.OtlEnvelope.read(raw);
    if (envelope) {
      const record = Object.assign({}, envelope);
      delete record.__otl;
      if (record.code === undefined) record.code = null;
      if (record.message === undefined) record.message = '';
      return record;
    }
    const record = {};
    const details = error && typeof error === 'object' ? error.details : null;
    if (details && typeof details === 'object' && !Array.isArray(details)) Object.assign(record, details);
    record.code = error && typeof error === 'object' && error.code !== undefined ? error.code : null;
    record.message = raw;
    return record;
  }

  function errCode(error) { return errFrom(error).code; }

  // `forwardType` names the kind of forward a failure came from, when it did: the code `forward`
  // means a refused remote listener only for a remote forward; a local or dynamic forward's
  // failure is its own listener's, and says so with its own message.
  function errMsg(error, forwardType) {
    const record = errFrom(error);
    const message = record.message || '';
    if (record.code === 'ETIMEDOUT' &&
        (message.includes('远端转发请求超时') || message.toLowerCase().includes('session stays connected'))) {
      return t('err.forwardTimeout');
    }
    if (record.code === 'forward' && forwardType && forwardType !== 'remote') return t('err.forward.listen', record);
    if (record.code && hasText('err.' + record.code)) return t('err.' + record.code, record);
    return message;
  }

  function fwdErr(row) {
    if (!row) return '';
    const port = Number(row.configuredBindPort !== undefined && row.configuredBindPort !== null
      ? row.configuredBindPort : row.bindPort);
    if (row.type === 'remote' && row.errorCode === 'ETIMEDOUT' && port > 0) return t('err.forwardTimeout');
    if (row.errorCode === 'forward' && row.type && row.type !== 'remote') return t('err.forward.listen', { message: row.error || '' });
    if (row.errorCode && hasText('err.' + row.errorCode)) return t('err.' + row.errorCode, { message: row.error || '' });
    return row.error || '';
  }

  // ---- status bar ------------------------------------------------------------------------

  App.setStatus = function setStatus(text) {
    const shown = text ? String(text) : t('status.ready');
    const target = byId('status-text');
    if (target) target.textContent = shown;
    const dot = byId('status-dot');
    if (dot) dot.classList.toggle('busy', shown.includes('…') || shown.endsWith('...'));
  };

  App.setStatusRight = function setStatusRight(text) {
    const target = byId('status-right');
    if (target) target.textContent = text || '';
  };

  // ---- toasts ----------------------------------------------------------------------------

  const TOAST_ICONS = { info: 'info', success: 'check-circle', warn: 'alert', error: 'x-circle' };
  const MAX_TOASTS = 5;

  App.toast = function toast(message, options) {
    const opts = options || {};
    const type = TOAST_ICONS[opts.type] ? opts.type : 'info';
    const timeout = opts.timeout === undefined ? 4200 : opts.timeout;
    const host = byId('toasts');
    if (!host) return null;
    while (host.children.length >= MAX_TOASTS) host.removeChild(host.firstElementChild || host.children[0]);

    let done = false;
    let timer = null;
    const node = el('div', { class: 'toast ' + type, role: type === 'error' ? 'alert' : 'status' });
    const dismiss = () => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      node.classList.add('leaving');
      setTimeout(() => node.remove(), 240);
    };
    node.style.setProperty('--life', timeout + 'ms');
    node.append(
      icon(TOAST_ICONS[type], 'toast-ic'),
      el('div', { class: 'toast-body' },
        opts.title ? el('div', { class: 'toast-title' }, opts.title) : null,
        el('div', { class: 'toast-msg' }, message === undefined || message === null ? '' : String(message))),
      el('button', { class: 'toast-close', type: 'button', 'aria-label': 'close', title: 'close', onclick: dismiss }, icon('x')),
      el('span', { class: 'toast-life' }));
    host.appendChild(node);
    timer = setTimeout(dismiss, timeout);
    return { close: dismiss, node };
  };

  // ---- modal, prompt, confirm --------------------------------------------------------------

  // The page has one overlay and one dialog box. A modal asked for while another is shown waits
  // in line and shows when those before it have closed, so no caller's question is dropped and
  // every one is answered (by its buttons, Escape or the backdrop) in the order they were asked.
  // A queued modal can be closed before it shows; its content is built at once, so the handle's
  // `root` works from the start. A flow must not await a second modal from inside a shown one.
  const modalLine = [];
  let shownModal = null;

  function showNextModal() {
    if (shownModal || !modalLine.length) return;
    const entry = modalLine.shift();
    shownModal = entry;
    entry.state = 'shown';
    const overlay = byId('modal-overlay');
    const box = byId('modal');
    box.replaceChildren(entry.frame);
    box.style.width = (entry.opts.width || 460) + 'px';
    overlay.onclick = entry.opts.persistent ? null : (event) => { if (event.target === overlay) entry.close(true); };
    if (!entry.opts.persistent) document.addEventListener('keydown', entry.onKey, true);
    overlay.hidden = false;
    setTimeout(() => {
      if (entry.state !== 'shown') return;
      const first = entry.frame.querySelector('input, select, textarea, button');
      if (first) first.focus();
    }, 30);
  }

  App.modal = function modal(options) {
    const opts = options || {};
    const frame = el('div', { class: 'modal-frame' });
    const entry = { opts, frame, state: 'queued', close: null, onKey: null };
    const close = (dismissed) => {
      if (entry.state === 'closed') return;
      const wasShown = entry.state === 'shown';
      entry.state = 'closed';
      if (wasShown) {
        const overlay = byId('modal-overlay');
        overlay.hidden = true;
        overlay.onclick = null;
        byId('modal').replaceChildren();
        document.removeEventListener('keydown', entry.onKey, true);
        shownModal = null;
      } else {
        const at = modalLine.indexOf(entry);
        if (at >= 0) modalLine.splice(at, 1);
      }
      // Escape and the backdrop answer the question too, so whoever waits on it goes on.
      try {
        if (dismissed === true && typeof opts.onDismiss === 'function') opts.onDismiss();
      } finally {
        if (wasShown) showNextModal();
      }
    };
    entry.close = close;
    entry.onKey = (event) => {
      if (event.key === 'Escape') { event.preventDefault(); event.stopPropagation(); close(true); }
    };
    frame.append(el('div', { class: 'modal-head' }, el('h3', null, opts.title || '')),
      el('div', { class: 'modal-body' }, opts.body || null));
    if (opts.buttons && opts.buttons.length) {
      frame.append(el('div', { class: 'modal-foot' }, opts.buttons.map((b) =>
        el('button', { class: 'btn ' + (b.class || 'ghost'), type: 'button',
          onclick: () => { if (entry.state === 'shown' && b.onClick) b.onClick(close); } }, b.label))));
    }
    modalLine.push(entry);
    showNextModal();
    return { close, root: frame, isShown: () => entry.state === 'shown' };
  };

  // How many modals wait behind the one shown.
  App.modalsWaiting = () => modalLine.length;

  App.prompt = function prompt(options) {
    const opts = options || {};
    return new Promise((resolve) => {
      const input = el('input', { class: 'input', type: 'text', spellcheck: 'false',
        placeholder: opts.placeholder || null });
      input.value = opts.value === undefined || opts.value === null ? '' : String(opts.value);
      let handle = null;
      const answer = (value) => { handle.close(); resolve(value); };
      input.addEventListener('keydown', (event) => {
        if (event.key === 'Enter') { event.preventDefault(); answer(input.value); }
      });
      const body = el('label', { class: 'field' },
        opts.label ? el('span', { class: 'field-label' }, opts.label) : null,
        input,
        opts.hint ? el('span', { class: 'field-hint' }, opts.hint) : null);
      handle = App.modal({ title: opts.title, body, onDismiss: () => resolve(null), buttons: [
        { label: t('cancel'), class: 'ghost', onClick: () => answer(null) },
        { label: t('ok'), class: 'primary', onClick: () => answer(input.value) },
      ] });
    });
  };

  App.confirm = function confirm(options) {
    const opts = options || {};
    return new Promise((resolve) => {
      App.modal({ title: opts.title, body: el('p', { class: 'confirm-msg' }, opts.message || ''), onDismiss: () => resolve(false), buttons: [
        { label: t('cancel'), class: 'ghost', onClick: (close) => { close(); resolve(false); } },
        { label: opts.okLabel || t('ok'), class: opts.danger ? 'ghost danger' : 'primary',
          onClick: (close) => { close(); resolve(true); } },
      ] });
    });
  };

  App.guard = async function guard(label, action) {
    App.setStatus(label + '…');
    try {
      const result = await action();
      App.setStatus();
      return result;
    } catch (error) {
      App.setStatus();
      App.toast(errMsg(error), { type: 'error', title: t('guard.failed', { label }) });
      throw error;
    }
  };

  // The page's own copy command, for when the clipboard interface refuses: the text goes into
  // an off-screen text area of the given class, which is selected, copied and removed again.
  App.copyThroughPage = function copyThroughPage(text, bufferClass) {
    let area = null;
    try {
      area = el('textarea', { class: bufferClass || 'copy-buffer', readonly: 'readonly', 'aria-hidden': 'true' });
      area.value = text;
      document.body.appendChild(area);
      area.select();
      return document.execCommand('copy') === true;
    } catch (_) {
      return false;
    } finally {
      if (area) area.remove();
    }
  };

  App.errFrom = errFrom;
  App.errCode = errCode;
  App.errMsg = errMsg;
  App.fwdErr = fwdErr;

  window.byId = byId;
  window.onClickOf = onClickOf;
  window.$ = $;
  window.$all = $all;
  window.el = el;
  window.icon = icon;
  window.wireResizer = wireResizer;
  window.themeVars = themeVars;
  window.fmtBytes = fmtBytes;
  window.fmtRate = fmtRate;
  window.fmtTime = fmtTime;
})();
