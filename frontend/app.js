// Wires the shell's controls (tabs, title bar, application menu, mini mode, shortcuts, reconnect
// banner, restore-forwards switch) and runs the boot sequence against the back end.
(function () {
  'use strict';

  const App = window.App;
  const api = window.api;

  const THEMES = App.THEME_SWATCHES;

  const session = (id) => App.sessions.get(id);
  const activeConnection = () => App.state.connections.find((c) => c.id === App.state.activeId) || null;
  const pending = () => (App.connections && App.connections.pending instanceof Set ? App.connections.pending : new Set());

  // ---- tabs ------------------------------------------------------------------------------

  const LOCAL_TABS = ['terminal', 'files', 'agents'];
  let currentTab = 'terminal';

  App.switchTab = function switchTab(name) {
    if (App.state.localActive && !LOCAL_TABS.includes(name)) return;
    const previous = currentTab;
    currentTab = name;
    for (const tab of document.querySelectorAll('.tab[data-tab]')) {
      const on = tab.dataset.tab === name;
      tab.classList.toggle('active', on);
      tab.setAttribute('aria-selected', String(on));
    }
    for (const view of document.querySelectorAll('.views > .view')) view.hidden = view.id !== 'view-' + name;
    if (previous !== name) App.emit(App.EVENTS.viewHidden, { name: previous });
    App.emit(App.EVENTS.viewShown, { name });
  };
  App.currentTab = () => currentTab;

  // ---- title bar -------------------------------------------------------------------------

  function renderTitleConn() {
    const box = byId('tb-conn');
    const name = byId('tb-conn-name');
    if (!box || !name) return;
    const dot = box.querySelector('.dot');
    let text = '';
    let dotClass = 'dot';
    if (App.state.localActive) {
      text = t('local.name');
    } else {
      const conn = activeConnection();
      if (conn) {
        text = (conn.name || conn.host || conn.id) + (conn.username ? ' · ' + conn.username + '@' + conn.host : '');
        const s = session(conn.id);
        const state = s ? s.state : 'disconnected';
        if (state === 'connecting' || pending().has(conn.id)) dotClass = 'dot busy';
        else if (state !== 'connected') dotClass = 'dot err';
      }
    }
    name.textContent = text;
    box.title = text;
    box.hidden = !text;
    if (dot) dot.className = dotClass;
  }
  App.renderTitleConn = renderTitleConn;

  const baseSetStatus = App.setStatus;
  App.setStatus = function setStatus(text) {
    baseSetStatus(text);
    renderTitleConn();
  };

  function wireWindowButtons() {
    const actions = { 'win-min': 'minimize', 'win-max': 'toggleMaximize', 'win-close': 'close' };
    for (const [id, op] of Object.entries(actions)) {
      const button = byId(id);
      if (!button) continue;
      // Keep the press away from the drag region behind the button.
      button.addEventListener('pointerdown', (event) => event.stopPropagation());
      button.addEventListener('mousedown', (event) => event.stopPropagation());
      button.addEventListener('dblclick', (event) => event.stopPropagation());
      button.addEventListener('click', async (event) => {
        event.stopPropagation();
        try { await api.window[op](); } catch (error) {
          App.toast(App.errMsg(error), { type: 'error', title: t('window.controlFailed') });
        }
      });
    }
  }

  // ---- application menu --------------------------------------------------------------------

  const MENU_W = 250;
  const MENU_H = 300;
  const menu = () => byId('app-menu');
  const menuButton = () => byId('app-menu-btn');

  // Where the menu goes next to its trigger: right of it with an 8 px gap, flipped left near the
  // right edge; above it with a 6 px gap, below when that comes too close to the top.
  function placeMenu(trigger, size, viewport) {
    const w = size.width || MENU_W;
    const h = size.height || MENU_H;
    let left = trigger.right + 8;
    if (left + w > viewport.width - 8) left = trigger.left - 8 - w;
    let top = trigger.top - 6 - h;
    if (top < 8) top = trigger.bottom + 6;
    return { left: Math.max(8, left), top: Math.max(8, top) };
  }
  App.placeMenu = placeMenu;

  function menuIsOpen() { const m = menu(); return Boolean(m && !m.hidden); }

  function setThemeListOpen(open) {
    const list = byId('theme-menu');
    const button = byId('theme-btn');
    if (list) list.hidden = !open;
    if (button) button.setAttribute('aria-expanded', String(open));
  }

  function openMenu() {
    const m = menu();
    const trigger = menuButton();
    if (!m || !trigger) return;
    m.hidden = false;
    setThemeListOpen(true);
    trigger.setAttribute('aria-expanded', 'true');
    const rect = trigger.getBoundingClientRect();
    const pos = placeMenu(rect, { width: m.offsetWidth, height: m.offsetHeight },
      { width: window.innerWidth, height: window.innerHeight });
    m.style.left = pos.left + 'px';
    m.style.top = pos.top + 'px';
    const themeButton = byId('theme-btn');
    if (themeButton) themeButton.focus();
  }

  function closeMenu(returnFocus) {
    const m = menu();
    const trigger = menuButton();
    if (!m) return;
    const focusInside = m.contains(document.activeElement);
    m.hidden = true;
    setThemeListOpen(false);
    if (trigger) trigger.setAttribute('aria-expanded', 'false');
    if (returnFocus && focusInside && trigger && trigger.offsetParent !== null) trigger.focus();
  }
  App.closeMenu = closeMenu;

  function wireMenu() {
    const trigger = menuButton();
    if (trigger) {
      trigger.addEventListener('pointerdown', (event) => event.stopPropagation());
      trigger.addEventListener('dblclick', (event) => event.stopPropagation());
      trigger.addEventListener('click', (event) => {
        event.stopPropagation();
        if (menuIsOpen()) closeMenu(true); else openMenu();
      });
    }
    const themeButton = byId('theme-btn');
    if (themeButton) themeButton.addEventListener('click', () => setThemeListOpen(byId('theme-menu').hidden));
    for (const button of document.querySelectorAll('#lang-switch [data-lang]')) {
      button.addEventListener('click', () => App.setLang(button.dataset.lang));
    }
    const mini = byId('btn-mini');
    if (mini) mini.addEventListener('click', () => App.setMini(!App.ui.mini));
    // Capture phase: a click on a theme entry redraws the list and detaches its target, which
    // must still count as a click inside the menu.
    document.addEventListener('click', (event) => {
      if (!menuIsOpen()) return;
      const m = menu();
      if (m.contains(event.target) || (trigger && trigger.contains(event.target))) {
        const picker = m.querySelector('.theme-picker');
        if (picker && !picker.contains(event.target)) setThemeListOpen(false);
        return;
      }
      closeMenu(false);
    }, true);
    window.addEventListener('resize', () => { if (menuIsOpen()) closeMenu(false); });
  }

  // ---- theme and language ------------------------------------------------------------------

  function renderThemeControls() {
    const id = App.ui.theme;
    const colours = THEMES[id] || THEMES.midnight;
    const swatch = byId('theme-swatch');
    if (swatch) swatch.style.background = 'linear-gradient(135deg, ' + colours[1] + ', ' + colours[2] + ')';
    const name = byId('theme-name');
    if (name) name.textContent = t('theme.' + id);
    const list = byId('theme-menu');
    if (!list) return;
    list.replaceChildren(...Object.keys(THEMES).map((themeId) => {
      const [bg, a1, a2] = THEMES[themeId];
      const chip = (colour) => { const s = el('span', { class: 'sw' }); s.style.background = colour; return s; };
      const row = el('button', { class: 'menu-row theme-option' + (themeId === id ? ' current' : ''), type: 'button',
        role: 'menuitemradio', 'aria-checked': String(themeId === id), 'data-theme-id': themeId,
        onclick: () => App.setTheme(themeId) },
      el('span', { class: 'sws' }, chip(bg), chip(a1), chip(a2)),
      el('span', { class: 'grow' }, t('theme.' + themeId)),
      themeId === id ? icon('check') : null);
      return row;
    }));
  }

  function renderLangSwitch() {
    for (const button of document.querySelectorAll('#lang-switch [data-lang]')) {
      const on = button.dataset.lang === getLang();
      button.classList.toggle('active', on);
      button.setAttribute('aria-pressed', String(on));
    }
  }

  function renderEncChip() {
    const chip = byId('enc-state');
    if (!chip) return;
    chip.textContent = '🔒 ' + t('enc.encrypted');
    chip.title = t('enc.encrypted.title');
  }

  function applyTheme(id) {
    App.ui.theme = id;
    document.documentElement.setAttribute('data-theme', id);
    try { localStorage.setItem('otl.theme', id); } catch (_) { /* still applied for this run */ }
    renderThemeControls();
  }

  App.setTheme = function setTheme(id) {
    if (!Object.prototype.hasOwnProperty.call(THEMES, id)) return;
    applyTheme(id);
    App.emit(App.EVENTS.theme, { theme: id });
    api.settings.set('ui.theme', id).catch(() => {});
  };

  // The status line's resting text follows whoever owns the workspace: the local terminal, or the
  // active host as its session stands, so a host never shows the local terminal's text.
  function restingStatus() {
    if (App.state.localActive) return t('local.status.ready');
    const id = App.state.activeId;
    if (!id) return undefined;
    const conn = activeConnection();
    const s = session(id);
    const state = s ? s.state : 'disconnected';
    if (state === 'connecting' || pending().has(id)) return t('status.connecting');
    if (state === 'connected') return t('status.connectedTo', { name: conn ? conn.name || conn.host || id : id });
    return t(state === 'error' ? 'status.connectFailed' : 'status.disconnected');
  }
  App.restingStatus = restingStatus;

  function resetStatus() {
    App.setStatus(restingStatus());
  }

  App.setLang = function setLangAndRedraw(lang) {
    setLang(lang);
    applyI18n();
    renderLangSwitch();
    renderThemeControls();
    renderEncChip();
    App.renderReconnect();
    renderPin();
    // Every view redraws its own texts.
    App.emit(App.EVENTS.locale, { lang: getLang() });
    resetStatus();
    api.settings.set('ui.lang', getLang()).catch(() => {});
    Promise.resolve().then(() => api.app.rebuildMenu()).catch(() => {});
  };

  // ---- mini mode ---------------------------------------------------------------------------

  function renderPin() {
    const pin = byId('mini-pin');
    if (!pin) return;
    pin.classList.toggle('pinned', App.ui.pinned);
    pin.title = t(App.ui.pinned ? 'mini.pin' : 'mini.pin.off');
  }
  App.renderPin = renderPin;

  function showMini(on) {
    App.ui.mini = on;
    document.body.classList.toggle('mini', on);
    const view = byId('mini');
    if (view) view.hidden = !on;
    closeMenu(true);
  }

  function enterMiniView() {
    App.emit(App.EVENTS.miniChanged, { on: true });
    const tick = Promise.resolve().then(() => App.emitInTurn(App.EVENTS.monitorSampleWanted, {}))
      .catch((error) => App.reportError(App.EVENTS.monitorSampleWanted, error));
    return tick.then(() => { App.emit(App.EVENTS.miniEntered, {}); renderPin(); });
  }

  App.setMini = async function setMini(mini) {
    let answer;
    try { answer = await api.window.setMini(Boolean(mini), App.ui.pinned); } catch (_) { answer = { mini: false }; }
    const on = Boolean(answer && answer.mini === true);
    showMini(on);
    if (on) await enterMiniView();
    else App.emit(App.EVENTS.miniChanged, { on: false });
  };

  App.togglePin = function togglePin() {
    App.ui.pinned = !App.ui.pinned;
    renderPin();
    if (App.ui.mini) api.window.setMini(true, App.ui.pinned).catch(() => {});
  };

  // ---- restore-forwards switch ---------------------------------------------------------------

  App.syncRestoreForwards = function syncRestoreForwards() {
    const box = byId('chk-restore-forwards');
    if (!box) return;
    const conn = activeConnection();
    box.disabled = !conn;
    if (conn) box.checked = typeof conn.restoreForwards === 'boolean' ? conn.restoreForwards : App.state.legacyRestoreForwards;
  };

  App.setRestoreForwards = async function setRestoreForwards(enabled) {
    const conn = activeConnection();
    if (!conn) { App.syncRestoreForwards(); return false; }
    const box = byId('chk-restore-forwards');
    if (box) box.disabled = true;
    try {
      await api.connections.setRestoreForwards(conn.id, Boolean(enabled));
      conn.restoreForwards = Boolean(enabled);
      App.toast(t(enabled ? 'toast.restoreOn' : 'toast.restoreOff'), { type: 'success', timeout: 1800 });
      return true;
    } catch (error) {
      App.toast(App.errMsg(error), { type: 'error', title: t('ports.restore') });
      return false;
    } finally {
      App.syncRestoreForwards();
    }
  };

  // ---- reconnect banner --------------------------------------------------------------------

  const RETRY_STATES = ['waiting', 'connecting', 'failed'];

  function reconnectView(record, inFlight, now) {
    if (!record) return { hidden: true, disabled: false };
    if (record.state === 'connecting' || inFlight) {
      return { hidden: false, state: 'connecting', text: t('reconnect.manualConnecting'), disabled: true };
    }
    const retry = record.reconnect;
    if (!retry || !RETRY_STATES.includes(retry.state)) {
      if (record.state === 'disconnected' || record.state === 'error') {
        return { hidden: false, state: 'failed', text: t('reconnect.disconnected'), disabled: false };
      }
      return { hidden: true, disabled: false };
    }
    const remaining = typeof retry.nextRetryAt === 'number' ? retry.nextRetryAt - now : Number(retry.delayMs) || 0;
    const params = { attempt: Math.max(1, Number(retry.attempt) || 0), seconds: Math.max(0, Math.ceil(remaining / 1000)) };
    let text = t('reconnect.' + retry.state, params);
    const lastError = retry.lastError && (retry.lastError.message || (typeof retry.lastError === 'string' ? retry.lastError : ''));
    if (lastError) text += ' · ' + t('reconnect.lastError', { error: lastError });
    return { hidden: false, state: retry.state, text, disabled: retry.state === 'connecting' };
  }
  App.reconnectView = reconnectView;

  App.renderReconnect = function renderReconnect() {
    const banner = byId('conn-reconnect');
    const button = byId('btn-reconnect-now');
    const text = byId('reconnect-text');
    if (!banner) return;
    const id = App.state.localActive ? null : App.state.activeId;
    const view = id ? reconnectView(session(id) || null, pending().has(id), Date.now()) : { hidden: true, disabled: false };
    banner.hidden = view.hidden;
    banner.dataset.state = view.state || '';
    if (text) text.textContent = view.text || '';
    if (button) button.disabled = view.disabled;
    renderTitleConn();
  };

  const setSessionState = (id, state) => App.sessions.setState(id, state);

  async function reconnectNow() {
    const id = App.state.activeId;
    if (!id) return;
    const record = session(id);
    const retry = record && record.reconnect;
    if (pending().has(id) || (record && record.state === 'connecting') ||
        (retry && (retry.state === 'waiting' || retry.state === 'connecting'))) return;
    pending().add(id);
    setSessionState(id, 'connecting');
    const button = byId('btn-reconnect-now');
    if (button) button.disabled = true;
    App.emit(App.EVENTS.sessionDropped, { id });
    try {
      await api.session.reconnect(id);
      const current = session(id);
      if (current) current.reconnect = null;
      setSessionState(id, 'connected');
      App.emit(App.EVENTS.sessionReady, { id });
      App.emit(App.EVENTS.sessionResumed, { id });
      resetStatus();
    } catch (error) {
      setSessionState(id, 'error');
      App.toast(App.errMsg(error), { type: 'error', title: t('reconnect.failedTitle') });
    } finally {
      pending().delete(id);
      App.renderReconnect();
    }
  }

  // ---- startup workspace ---------------------------------------------------------------------

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  function activateLocalForced() {
    return Promise.resolve().then(() => App.emitInTurn(App.EVENTS.localWanted, { force: true }))
      .catch((error) => App.reportError(App.EVENTS.localWanted, error));
  }

  App.startupWorkspace = async function startupWorkspace(options) {
    const opts = Object.assign({ resumeIds: [], attempts: 24, delayMs: 250 }, options || {});
    if (Array.isArray(opts.resumeIds) && opts.resumeIds.length > 0) {
      for (let attempt = 0; attempt < opts.attempts && !App.state.activeId; attempt += 1) {
        if (App.state.localActive) break;
        const up = App.state.connections.find((c) => (session(c.id) || {}).state === 'connected');
        if (up) {
          if (!App.state.localActive) {
            await App.emitInTurn(App.EVENTS.workspaceWanted, { id: up.id, background: true });
          }
          break;
        }
        if (attempt < opts.attempts - 1) await sleep(opts.delayMs);
      }
    }
    if (!App.state.activeId && !App.state.localActive && !App.ui.mini) await activateLocalForced();
  };

  // The banner and the title bar follow every session change, whoever made it.
  App.on(App.EVENTS.sessionState, () => App.renderReconnect());
  App.on(App.EVENTS.reconnectStale, () => App.renderReconnect());
  App.on(App.EVENTS.sessionsReconciled, () => App.renderReconnect());
  App.on(App.EVENTS.activeConnectionSet, () => App.syncRestoreForwards());
  // The views ask for a tab or the window's size; the shell owns both.
  App.on(App.EVENTS.tabWanted, (payload) => App.switchTab(payload.name));
  App.on(App.EVENTS.miniWanted, (payload) => App.setMini(payload.on === true));
  // The status line too follows the workspace's owner and the active session's state.
  App.on(App.EVENTS.workspaceChanged, () => resetStatus());
  // Only a change of the active session's state redraws it, so a running action's own text
  // stays while the monitor repeats a state it already reported.
  let lastActiveState = '';
  App.on(App.EVENTS.sessionState, (payload) => {
    if (!payload || payload.id !== App.state.activeId || App.state.localActive) return;
    const key = payload.id + ' ' + payload.state;
    if (key === lastActiveState) return;
    lastActiveState = key;
    resetStatus();
  });

  // ---- named events ------------------------------------------------------------------------

  function subscribeEvents() {
    if (typeof api.on !== 'function') return;
    const isActive = (id) => id && id === App.state.activeId;
    const refreshPorts = () => App.emit(App.EVENTS.forwardsChanged, {});
    const handlers = {
      state: (p) => { if (p && p.id) setSessionState(p.id, p.state); },
      ready: (p) => {
        if (!p || !p.id) return;
        setSessionState(p.id, 'connected');
        App.emit(App.EVENTS.sessionReady, { id: p.id });
        if (isActive(p.id)) App.emit(App.EVENTS.sessionResumed, { id: p.id });
      },
      close: (p) => {
        if (!p || !p.id) return;
        setSessionState(p.id, 'disconnected');
        App.emit(App.EVENTS.sessionDropped, { id: p.id });
        if (!isActive(p.id)) return;
        setTimeout(() => {
          const retry = (session(p.id) || {}).reconnect;
          const recovering = retry && (retry.state === 'waiting' || retry.state === 'connecting');
          App.toast(t(recovering ? 'toast.connRecovering' : 'toast.connClosed'),
            { type: recovering ? 'info' : 'warn', title: t('toast.connClosed.title') });
        }, 0);
      },
      reconnect: (p) => {
        if (!p || !p.id) return;
        const record = p.reconnect || p.record || p;
        App.sessions.setReconnect(p.id, record);
        App.renderReconnect();
      },
      'session-error': (p) => App.toast(App.errMsg(p && p.error !== undefined ? p.error : p), { type: 'error', title: t('toast.sessionError') }),
      'hostkey-new': (p) => App.toast(t('toast.hostkeyNew', { host: p.host + ':' + p.port, fp: p.fingerprint }),
        { type: 'info', title: t('toast.hostkeyNew.title'), timeout: 6000 }),
      'hostkey-mismatch': (p) => App.toast(t('toast.hostkeyMismatch', { host: p.host + ':' + p.port }),
        { type: 'error', title: t('toast.hostkeyMismatch.title'), timeout: 12000 }),
      'forward-added': refreshPorts,
      'forward-removed': refreshPorts,
      'forward-changed': refreshPorts,
      'forward-error': (p) => {
        const message = p && p.error ? App.errMsg(p.error) : '';
        App.toast(message || t('fwd.startFailed'), { type: 'error', title: t('fwd.errorTitle') });
        refreshPorts();
      },
      'menu-new-connection': () => App.emit(App.EVENTS.connectionFormWanted, {}),
      'menu-toggle-mini': () => App.setMini(!App.ui.mini),
    };
    for (const [name, handler] of Object.entries(handlers)) {
      try { api.on(name, (payload) => handler(payload || {})); } catch (_) { /* no event support */ }
    }
  }

  // ---- controls and shortcuts ----------------------------------------------------------------

  function wireControls() {
    for (const tab of document.querySelectorAll('.tab[data-tab]')) {
      tab.addEventListener('click', () => App.switchTab(tab.dataset.tab));
    }
    const click = onClickOf;
    for (const id of ['btn-add-conn', 'btn-add-conn-rail', 'btn-welcome-add']) click(id, () => App.emit(App.EVENTS.connectionFormWanted, {}));
    for (const id of ['btn-import-sshconfig', 'btn-import-sshconfig-rail']) click(id, () => App.emit(App.EVENTS.sshConfigImportWanted, {}));
    click('btn-disconnect', () => {
      if (App.state.localActive) App.emit(App.EVENTS.localCloseWanted, {});
      else if (App.state.activeId) App.emit(App.EVENTS.disconnectWanted, { id: App.state.activeId });
    });
    click('local-term-entry', () => App.emit(App.EVENTS.localWanted, {}));
    const local = byId('local-term-entry');
    if (local) {
      local.addEventListener('keydown', (event) => {
        if (event.target === local && (event.key === 'Enter' || event.key === ' ')) {
          event.preventDefault();
          App.emit(App.EVENTS.localWanted, {});
        }
      });
    }
    click('btn-reconnect-now', reconnectNow);
    click('mini-pin', App.togglePin);
    const restore = byId('chk-restore-forwards');
    if (restore) restore.addEventListener('change', () => App.setRestoreForwards(restore.checked));
    click('btn-close-file', async () => {
      const open = App.state.openFile;
      if (open && open.dirty) {
        const ok = await App.confirm({ title: t('discard.title'), message: t('discard.msg'), danger: true, okLabel: t('discard.ok') });
        if (!ok) return;
      }
      App.emit(App.EVENTS.editorAction, { action: 'close' });
    });
    // A switch is a checkbox drawn as a toggle: Enter flips it like a click does.
    document.addEventListener('keydown', (event) => {
      const target = event.target;
      if (event.key === 'Enter' && target && target.matches && target.matches('.switch input')) {
        event.preventDefault();
        target.click();
      }
    });
  }

  // The document area: the text area's keys, input and scrolling, Save, the path label, the
  // encoding selector, the Markdown button and the recent list's Clear, each told on the hub.
  const editorAction = (action, extra) => App.emit(App.EVENTS.editorAction, Object.assign({ action }, extra));

  function insertSpaces(editor) {
    // insertText keeps the edit on the text area's undo stack and fires its input event.
    if (document.execCommand && document.execCommand('insertText', false, '  ')) return;
    editor.setRangeText('  ', editor.selectionStart, editor.selectionEnd, 'end');
    editorAction('input');
  }

  function wireEditor() {
    const editor = byId('editor');
    if (editor) {
      editor.addEventListener('keydown', (event) => {
        const mod = event.ctrlKey || event.metaKey;
        if (event.key === 'Tab' && !mod && !event.altKey && !event.shiftKey) {
          // A read-only document keeps Tab for moving the focus.
          if (editor.readOnly) return;
          event.preventDefault();
          insertSpaces(editor);
        } else if (mod && !event.altKey && !event.shiftKey && String(event.key).toLowerCase() === 's') {
          event.preventDefault();
          editorAction('save');
        }
      });
      editor.addEventListener('input', () => editorAction('input'));
      editor.addEventListener('scroll', () => editorAction('gutter'), { passive: true });
    }
    window.addEventListener('resize', () => editorAction('gutter'));
    onClickOf('btn-save', () => editorAction('save'));
    const label = byId('editor-path');
    if (label) {
      const reveal = () => {
        const open = App.state.openFile;
        if (open) editorAction('reveal', { path: open.path });
      };
      label.addEventListener('click', reveal);
      label.addEventListener('keydown', (event) => {
        if (event.key === 'Enter' || event.key === ' ') { event.preventDefault(); reveal(); }
      });
    }
    const encoding = byId('editor-encoding');
    if (encoding) {
      encoding.addEventListener('change', () => editorAction('encoding', { value: encoding.value }));
    }
    onClickOf('btn-md-mode', () => editorAction('markdown'));
    onClickOf('btn-recent-clear', () => editorAction('clear-recent'));
  }

  function shortcutBlocked() {
    // Keys typed into a terminal belong to the remote shell.
    const active = document.activeElement;
    if (active && typeof active.closest === 'function' && active.closest('#terminal-host, .terminal-host, .xterm')) return true;
    for (const id of ['md-lightbox', 'md-mermaid-dialog']) {
      const layer = byId(id);
      if (layer && !layer.hidden) return true;
    }
    return false;
  }

  function wireShortcuts() {
    document.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') {
        if (menuIsOpen()) closeMenu(true); else setThemeListOpen(false);
        return;
      }
      if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
      const key = String(event.key || '').toLowerCase();
      let action = null;
      if (key === 'n' && !event.shiftKey) action = () => App.emit(App.EVENTS.connectionFormWanted, {});
      else if (key === 'm' && !event.shiftKey) action = () => App.setMini(!App.ui.mini);
      else if (key === 'f' && event.shiftKey) action = () => App.emit(App.EVENTS.followToggleWanted, {});
      if (!action || shortcutBlocked()) return;
      event.preventDefault();
      action();
    });
  }

  // ---- boot --------------------------------------------------------------------------------

  async function boot() {
    const info = await api.app.info();
    App.state.appInfo = info;
    const chip = byId('app-version');
    if (chip) chip.textContent = 'v' + (info && info.version ? info.version : '');
    renderEncChip();

    // Terminals of an earlier page are closed, never adopted.
    await App.emitInTurn(App.EVENTS.pageStarting, {});

    const [theme, lang] = await Promise.all([
      api.settings.get('theme', App.ui.theme).catch(() => App.ui.theme),
      api.settings.get('language', getLang()).catch(() => getLang()),
    ]);
    if (Object.prototype.hasOwnProperty.call(THEMES, theme)) applyTheme(theme);
    setLang(lang === 'en' ? 'en' : 'zh');
    applyI18n();
    renderEncChip();
    renderThemeControls();
    renderLangSwitch();
    renderPin();

    // What the views keep and the connection list are not optional: their failures end the boot.
    await App.emitInTurn(App.EVENTS.settingsRead, {});
    await App.emitInTurn(App.EVENTS.connectionsReload, {});

    try { await App.emitInTurn(App.EVENTS.transfersLoading, {}); } catch (error) {
      App.toast(App.errMsg(error), { type: 'error', title: t('transfer.init.failed'), timeout: 6000 });
    }

    try {
      const win = await api.window.state();
      App.ui.pinned = !(win && win.pinned === false);
      renderPin();
      if (win && win.mini === true) {
        showMini(true);
        await enterMiniView();
      }
    } catch (_) { /* the full window stays */ }

    App.emit(App.EVENTS.pollsStarting, {});

    const remembered = await api.settings.get('activeSessions', []).catch(() => []);
    const resumeIds = Array.isArray(remembered) ? remembered : [];
    if (!App.ui.mini && !App.state.localActive && !App.state.activeId) await activateLocalForced();
    await App.startupWorkspace({ resumeIds });

    const restore = await api.settings.get('restoreForwards', true).catch(() => true);
    App.state.legacyRestoreForwards = restore !== false;
    App.syncRestoreForwards();
    resetStatus();
  }

  // The stored language shows at once, also when the boot fails before its own pass.
  applyI18n();
  renderThemeControls();
  renderLangSwitch();
  renderEncChip();
  wireMenu();
  wireControls();
  wireEditor();
  wireShortcuts();
  subscribeEvents();
  wireWindowButtons();
  App.boot = boot;
  App.booted = boot().catch((error) => {
    App.toast(App.errMsg(error), { type: 'error', title: t('init.failed') });
  });
})();
