// The connections sidebar: the saved connections with their live state, the local-terminal
// entry above them, connect and disconnect, the editor with its jump-host chain, delete, and
// the import from the user's SSH client configuration.
(function () {
  'use strict';

  const App = window.App;
  const api = () => window.api;

  const MAX_JUMPS = 4;
  const MAX_KEY_BYTES = 1024 * 1024;
  const AUTH_TYPES = ['password', 'key', 'agent'];
  const HOST_KEY_POLICIES = ['tofu', 'strict', 'accept'];


  const sessions = App.sessions;
  const sessionOf = (id) => sessions.get(id);
  const stateOf = (id) => sessions.stateOf(id);
  const findConnection = (id) => App.state.connections.find((c) => c.id === id) || null;
  const text = (value) => (value === undefined || value === null ? '' : String(value));
  const flag = (record, snake, camel) => Boolean(record && (record[snake] || record[camel]));

  // ---- pure helpers (also what the tests hold to) -------------------------------------------

  // The port a field stands for once it passed the check: 22 when empty or 0.
  function portValue(value) {
    const raw = text(value).trim();
    if (raw === '') return 22;
    const n = Number(raw);
    return n === 0 ? 22 : n;
  }

  // A port field is valid when it holds a whole number from 1 to 65535, nothing else.
  function parsePort(value) {
    const raw = text(value).trim();
    if (!/^\d+$/.test(raw)) return null;
    const n = Number(raw);
    return n >= 1 && n <= 65535 ? n : null;
  }

  function hostKey(host) {
    let h = text(host).trim();
    if (h.startsWith('[') && h.endsWith(']')) h = h.slice(1, -1);
    return h.toLowerCase();
  }

  // Which hop a row stands for; the saved secrets of a hop belong to this identity.
  function hopIdentity(hop) {
    return hostKey(hop.host) + '\u0000' + portValue(hop.port) + '\u0000' + text(hop.username).trim().toLowerCase();
  }

  function tone(id) {
    let hash = 0;
    for (const ch of text(id)) hash = ((hash * 31) + ch.codePointAt(0)) >>> 0;
    return hash % 6;
  }

  function initial(connection) {
    const c = connection || {};
    const first = [c.name, c.username, c.host].find((v) => text(v) !== '');
    const trimmed = text(first).trim();
    return trimmed ? Array.from(trimmed)[0].toUpperCase() : '?';
  }

  function endpoint(c) { return text(c.username) + '@' + text(c.host) + ':' + text(c.port === undefined ? 22 : c.port); }
  function displayName(c) { return text(c.name) || text(c.username) + '@' + text(c.host); }

  function hopText(hop) {
    const user = text(hop.username).trim();
    const host = text(hop.host).trim() || '…';
    const port = text(hop.port).trim() || '22';
    return (user ? user + '@' : '') + host + ':' + port;
  }

  function routeText(rows, host, port) {
    const target = (text(host).trim() || '…') + ':' + (text(port).trim() || '22');
    return rows.map(hopText).concat(target).join(' → ');
  }

  // One editor row per hop; `initial` is the saved hop it came from, if any.
  function newHopRow(saved) {
    const hop = saved || null;
    return {
      initial: hop,
      authType: hop && AUTH_TYPES.includes(hop.authType) ? hop.authType : 'password',
      identityChanged: false,
      hasSavedPassword: flag(hop, 'has_password', 'hasPassword'),
      hasSavedPassphrase: flag(hop, 'has_passphrase', 'hasPassphrase'),
      hasSavedPrivateKey: flag(hop, 'has_private_key', 'hasPrivateKey'),
      host: hop ? text(hop.host) : '',
      port: hop ? text(hop.port === undefined || hop.port === null ? 22 : hop.port) : '22',
      username: hop ? text(hop.username) : '',
      password: '',
      keyPath: hop ? text(hop.privateKeyPath) : '',
      passphrase: '',
      clearPassword: false,
      clearPassphrase: false,
      clearPrivateKey: false,
      error: '',
    };
  }

  // After an edit of host, port or user: once the row no longer names its saved hop it loses
  // the saved secrets for good, even when the text is typed back.
  function noteIdentityEdit(row) {
    if (!row.initial || row.identityChanged) return false;
    if (hopIdentity(row) === hopIdentity(row.initial)) return false;
    row.identityChanged = true;
    row.hasSavedPassword = false;
    row.hasSavedPassphrase = false;
    row.hasSavedPrivateKey = false;
    row.clearPassword = false;
    row.clearPassphrase = false;
    row.clearPrivateKey = false;
    return true;
  }

  function ownsSaved(row) {
    return Boolean(row.initial) && !row.identityChanged && hopIdentity(row) === hopIdentity(row.initial);
  }

  function keepsSaved(row, kind) {
    return ownsSaved(row) && row['hasSaved' + kind] && !row['clear' + kind];
  }

  // The editor's state as plain data: what the form shows and what Save reads.
  function newFormModel(existing) {
    const c = existing || null;
    return {
      existing: c,
      name: c ? text(c.name) : '',
      host: c ? text(c.host) : '',
      port: c ? text(c.port === undefined || c.port === null ? 22 : c.port) : '22',
      username: c ? text(c.username) : '',
      homeDir: c ? text(c.homeDir) : '',
      authType: c && AUTH_TYPES.includes(c.authType) ? c.authType : 'password',
      hostKeyPolicy: c && HOST_KEY_POLICIES.includes(c.hostKeyPolicy) ? c.hostKeyPolicy : 'tofu',
      password: '',
      keyPath: c ? text(c.privateKeyPath) : '',
      keyContent: '',
      passphrase: '',
      clearPassword: false,
      clearPassphrase: false,
      clearPrivateKey: false,
      hasSavedPassword: flag(c, 'has_password', 'hasPassword'),
      hasSavedPassphrase: flag(c, 'has_passphrase', 'hasPassphrase'),
      hasSavedPrivateKey: flag(c, 'has_private_key', 'hasPrivateKey'),
      rows: (c && Array.isArray(c.jump) ? c.jump : []).map(newHopRow),
    };
  }

  // The client checks of Save, in order; the first failure as {key, row} (row index or -1).
  function validateForm(model) {
    for (const row of model.rows) row.error = '';
    if (!model.host.trim()) return { key: 'err.host', row: -1 };
    if (!model.username.trim()) return { key: 'err.username', row: -1 };
    if (parsePort(model.port) === null) return { key: 'err.port', row: -1 };
    if (model.rows.length > MAX_JUMPS) return { key: 'conn.jump.max', row: -1 };
    const targetKey = hostKey(model.host);
    const targetPort = portValue(model.port);
    for (let i = 0; i < model.rows.length; i += 1) {
      const row = model.rows[i];
      let key = null;
      if (!row.host.trim()) key = 'conn.jump.error.host';
      else if (!row.username.trim()) key = 'conn.jump.error.username';
      else if (parsePort(row.port) === null) key = 'conn.jump.error.port';
      else if (row.authType === 'password' && !row.password && !keepsSaved(row, 'Password')) key = 'conn.jump.error.password';
      else if (row.authType === 'key' && !row.keyPath.trim() && !keepsSaved(row, 'PrivateKey')) key = 'conn.jump.error.key';
      else {
        const previous = i > 0 ? model.rows[i - 1] : null;
        const port = portValue(row.port);
        const atTarget = hostKey(row.host) === targetKey && port === targetPort;
        const repeats = previous && hostKey(previous.host) === hostKey(row.host) && portValue(previous.port) === port &&
          previous.username.trim().toLowerCase() === row.username.trim().toLowerCase();
        if (atTarget || repeats) key = 'conn.jump.loop';
      }
      if (key) { row.error = key; return { key, row: i }; }
    }
    return null;
  }

  // What Save sends. A null secret asks the facade to clear it; an absent one keeps it.
  function buildSaveInput(model) {
    const existing = model.existing;
    const input = {};
    if (existing && existing.id) input.id = existing.id;
    input.name = model.name.trim();
    input.host = model.host.trim();
    input.username = model.username.trim();
    input.port = portValue(model.port);
    input.authType = model.authType;
    input.homeDir = model.homeDir.trim() || null;
    input.hostKeyPolicy = model.hostKeyPolicy;
    if (model.rows.length) {
      input.jump = model.rows.map((row) => {
        const hop = {
          host: row.host.trim(),
          username: row.username.trim(),
          privateKeyPath: row.keyPath.trim(),
          port: portValue(row.port),
          authType: row.authType,
        };
        if (row.clearPassword) hop.password = null;
        else if (row.authType === 'password' && row.password) hop.password = row.password;
        if (row.clearPassphrase) hop.passphrase = null;
        else if (row.authType === 'key' && row.passphrase) hop.passphrase = row.passphrase;
        if (row.clearPrivateKey) hop.privateKey = null;
        return hop;
      });
    }
    if (model.authType === 'password') {
      if (model.clearPassword) input.password = null;
      else if (model.password) input.password = model.password;
    } else if (model.authType === 'key') {
      const path = model.keyPath.trim();
      if (path) input.privateKeyPath = path;
      if (model.clearPrivateKey) input.privateKey = null;
      else if (model.keyContent) input.privateKey = model.keyContent;
      // A new key file replaces a saved inline key.
      else if (path && model.hasSavedPrivateKey && path !== text(existing && existing.privateKeyPath).trim()) input.privateKey = null;
      if (model.clearPassphrase) input.passphrase = null;
      else if (model.passphrase) input.passphrase = model.passphrase;
    }
    return input;
  }

  // ---- list and live state --------------------------------------------------------------------

  function localShell() {
    const platform = text(App.state.appInfo && App.state.appInfo.platform);
    if (App.state.appInfo && platform) return t(/^win/i.test(platform) ? 'local.shell.powershell' : 'local.shell.unix');
    const nav = window.navigator || {};
    const probe = (text(nav.platform) + ' ' + text(nav.userAgent)).toLowerCase();
    return t(probe.includes('win') ? 'local.shell.powershell' : 'local.shell.unix');
  }

  async function confirmDiscard() {
    const open = App.state.openFile;
    if (!open || !open.dirty) return true;
    return App.confirm({ title: t('discard.title'), message: t('discard.msg'), danger: true, okLabel: t('discard.ok') });
  }

  function localPanes() {
    const term = App.terminal || {};
    const host = term.hosts && (term.hosts instanceof Map ? term.hosts.get('local') : term.hosts.local);
    const ids = host && Array.isArray(host.ids) ? host.ids : [];
    const panes = term.panes || {};
    return ids.map((id) => (panes instanceof Map ? panes.get(id) : panes[id])).filter(Boolean);
  }

  function localStateClass() {
    const states = localPanes().map((p) => p.status);
    if (states.includes('ready')) return 'connected';
    if (states.includes('opening')) return 'connecting';
    if (states.includes('error')) return 'error';
    return '';
  }

  function stateDotClass(id) {
    const record = sessionOf(id) || {};
    const retry = record.reconnect && record.reconnect.state;
    if (record.state === 'connecting' || retry === 'waiting' || retry === 'connecting') return 'state-dot connecting';
    return record.state === 'connected' || record.state === undefined ? 'state-dot connected' : 'state-dot';
  }

  function updateLocalEntry() {
    const sub = byId('local-sub');
    if (sub) sub.textContent = t('local.entry.sub', { shell: localShell() });
    const badge = byId('local-tab-count');
    if (badge) {
      const count = localPanes().length;
      badge.textContent = String(count);
      badge.hidden = count === 0;
    }
    const dot = byId('local-state-dot');
    if (dot) dot.className = 'dot' + (localStateClass() ? ' ' + localStateClass() : '');
    if (App.state.localActive) {
      const state = byId('conn-state');
      const cls = localStateClass();
      if (state) state.className = 'state-dot' + (cls === 'connected' || cls === 'connecting' ? ' ' + cls : '');
    }
    const entry = byId('local-term-entry');
    if (entry) {
      entry.title = t('local.entry.title');
      entry.setAttribute('aria-label', t('local.entry.aria'));
    }
  }

  function renderLocalChrome() {
    const local = App.state.localActive;
    const workspace = byId('workspace');
    if (workspace) workspace.classList.toggle('local', local);
    const entry = byId('local-term-entry');
    if (entry) {
      entry.classList.toggle('active', local);
      if (local) entry.setAttribute('aria-current', 'true'); else entry.removeAttribute('aria-current');
    }
    const iconNode = byId('btn-disconnect-icon');
    const use = iconNode && iconNode.querySelector('use');
    if (use) use.setAttribute('href', local ? '#i-x' : '#i-power');
    const label = byId('btn-disconnect-label');
    if (label) label.textContent = t(local ? 'local.close' : 'workspace.disconnect');
    // A narrow tab bar shows the button as its icon alone; the name stays in its hover text.
    const button = byId('btn-disconnect');
    if (button) {
      button.title = t(local ? 'local.close' : 'workspace.disconnect');
      button.setAttribute('aria-label', button.title);
    }
    if (local) showConnLabel(t('local.label'));
    updateLocalEntry();
  }

  // The tab bar's label gives way (ending in an ellipsis) on a narrow window; the hover text keeps it whole.
  function showConnLabel(text) {
    const label = byId('conn-label');
    if (!label) return;
    label.textContent = text;
    label.title = text;
  }

  function forwardCount(id) {
    const counts = App.monitor && App.monitor.counts;
    return counts && Number(counts[id]) > 0 ? Number(counts[id]) : 0;
  }

  function listRow(c) {
    const record = sessionOf(c.id) || {};
    const state = record.state || 'disconnected';
    const retry = record.reconnect && record.reconnect.state;
    const reconnecting = retry === 'waiting' || retry === 'connecting';
    let dot = '';
    if (state === 'connected') dot = 'connected';
    else if (state === 'connecting' || reconnecting) dot = 'connecting';
    else if (state === 'error') dot = 'error';
    const name = displayName(c);
    const where = endpoint(c);
    const hops = Array.isArray(c.jump) ? c.jump : [];
    const count = forwardCount(c.id);
    const stop = (event) => event.stopPropagation();
    const row = el('li', {
      class: 'conn-item' + (c.id === App.state.activeId && !App.state.localActive ? ' active' : ''),
      'data-conn-id': c.id, title: name + ' · ' + where, 'aria-label': name + ', ' + where, tabindex: '0', role: 'button',
      onclick: () => App.connections.onItemClick(c.id),
      onkeydown: (event) => {
        if (event.target === row && (event.key === 'Enter' || event.key === ' ')) {
          event.preventDefault();
          App.connections.onItemClick(c.id);
        }
      },
    },
    el('span', { class: 'conn-avatar tone-' + tone(c.id) }, initial(c), el('span', { class: 'dot' + (dot ? ' ' + dot : '') })),
    el('span', { class: 'conn-text' },
      el('span', { class: 'conn-name' }, name),
      el('span', { class: 'conn-endpoint' }, where + (hops.length ? ' · ' + t('conn.via', { host: hops.map((h) => text(h.host)).join(' → ') }) : ''))),
    count > 0 ? el('span', { class: 'chip conn-fwd', title: t('mini.forwards') }, count + ' ⇄') : null,
    el('span', { class: 'conn-actions' },
      el('button', { class: 'icon-btn conn-edit', type: 'button', title: t('sidebar.edit'), 'aria-label': t('sidebar.edit'),
        onclick: (event) => { stop(event); App.connections.openForm(c); }, onkeydown: stop }, icon('edit')),
      el('button', { class: 'icon-btn conn-delete', type: 'button', title: t('sidebar.delete'), 'aria-label': t('sidebar.delete'),
        onclick: (event) => { stop(event); App.connections.remove(c.id); }, onkeydown: stop }, icon('trash'))));
    return row;
  }

  function render() {
    renderLocalChrome();
    // The workspace header's dot follows the list, also when the monitor found the change.
    const active = App.state.activeId;
    if (active && !App.state.localActive && sessionOf(active)) setConnState(stateDotClass(active));
    const list = byId('conn-list');
    if (!list) return;
    list.replaceChildren();
    if (!App.state.connections.length) {
      list.appendChild(el('li', { class: 'sidebar-empty' }, t('sidebar.empty')));
    } else {
      for (const c of App.state.connections) list.appendChild(listRow(c));
    }
    App.emit(App.EVENTS.connectionsDrawn, {});
  }

  function setConnState(dotClass) {
    const node = byId('conn-state');
    if (node) node.className = dotClass;
  }

  function workspaceChanged() {
    App.emit(App.EVENTS.workspaceChanged, { activeId: App.state.activeId, localActive: App.state.localActive });
  }

  function showWorkspace(on) {
    const workspace = byId('workspace');
    const welcome = byId('welcome');
    if (workspace) workspace.hidden = !on;
    if (welcome) welcome.hidden = on;
  }

  function workspaceShown() {
    const workspace = byId('workspace');
    return Boolean(workspace && !workspace.hidden);
  }

  function onItemClick(id) {
    const state = stateOf(id);
    if (id === App.state.activeId && !App.state.localActive && workspaceShown() && state === 'connected') return undefined;
    if (state === 'connected' || state === 'connecting') return setActive(id);
    return connect(id, { force: true });
  }

  async function setActive(id, options) {
    const opts = options || {};
    if (opts.background && App.state.localActive) return;
    if (id === App.state.activeId && !App.state.localActive && workspaceShown() && !opts.force) { render(); return; }
    if (!(await confirmDiscard())) return;
    if (opts.background && App.state.localActive) return;
    App.state.localActive = false;
    App.state.activeId = id;
    showWorkspace(true);
    App.emit(App.EVENTS.tabWanted, { name: 'terminal' });
    const c = findConnection(id);
    showConnLabel(c ? endpoint(c) : id);
    setConnState(stateDotClass(id));
    render();
    if (stateOf(id) === 'connected') {
      try { await App.emitInTurn(App.EVENTS.workspaceLoading, { hostId: id }); } catch (error) {
        App.toast(App.errMsg(error), { type: 'error', title: t('files.listFailed') });
      }
      App.emit(App.EVENTS.workspaceLoaded, { hostId: id });
    }
    App.emit(App.EVENTS.activeConnectionSet, {});
    App.emit(App.EVENTS.reconnectStale, {});
    if (App.state.activeId === id && !App.state.localActive) App.emit(App.EVENTS.workspaceEntered, { hostId: id });
    workspaceChanged();
  }

  function connectFailed(id, error) {
    sessions.setState(id, 'error');
    App.setStatus(t('status.connectFailed'));
    App.toast(App.errMsg(error), { type: 'error', title: t('status.connectFailed'), timeout: 7000 });
  }

  async function connect(id, options) {
    const opts = options || {};
    if (opts.force) {
      try { await api().session.disconnect(id); } catch (error) {
        if (App.errCode(error) !== 'not_found') { connectFailed(id, error); return false; }
      }
      App.emit(App.EVENTS.sessionDropped, { id });
      sessions.setState(id, 'disconnected');
    }
    sessions.setState(id, 'connecting');
    App.setStatus(t('status.connecting'));
    try {
      await api().session.connect(id);
    } catch (error) {
      connectFailed(id, error);
      return false;
    }
    sessions.setState(id, 'connected');
    App.emit(App.EVENTS.sessionReady, { id });
    await setActive(id, { force: true });
    App.setStatus(t('status.connected'));
    App.toast(t('toast.connectOk'), { type: 'success', title: 'SSH' });
    return true;
  }

  function leaveActive(id) {
    if (App.state.activeId !== id) return false;
    App.state.activeId = null;
    showWorkspace(false);
    App.emit(App.EVENTS.activeConnectionSet, {});
    return true;
  }

  async function disconnect(id) {
    try { await api().session.disconnect(id); } catch (error) {
      if (App.errCode(error) !== 'not_found') {
        App.toast(App.errMsg(error), { type: 'error' });
        return false;
      }
    }
    sessions.setState(id, 'disconnected');
    App.emit(App.EVENTS.sessionDropped, { id });
    if (App.state.activeId === id) {
      App.state.openFile = null;
      App.state.forwards = [];
      leaveActive(id);
    }
    if (!App.state.localActive) App.setStatus(t('status.disconnected'));
    workspaceChanged();
    return true;
  }

  async function remove(id) {
    const yes = await App.confirm({ title: t('conn.delete.title'), message: t('conn.delete.msg'), danger: true, okLabel: t('conn.delete.ok') });
    if (!yes) return false;
    try {
      await api().connections.delete(id);
    } catch (error) {
      App.toast(App.errMsg(error), { type: 'error', title: t('conn.delete.title') });
      return false;
    }
    App.emit(App.EVENTS.connectionRemoved, { id });
    sessions.forget(id);
    App.connections.pending.delete(id);
    leaveActive(id);
    await refresh();
    App.toast(t('toast.connDeleted'), { type: 'success' });
    return true;
  }

  async function refresh() {
    const rows = await api().connections.list();
    App.state.connections = Array.isArray(rows) ? rows : [];
    render();
  }

  // ---- local terminal ------------------------------------------------------------------------

  async function activateLocal(options) {
    const opts = options || {};
    if (App.state.localActive && workspaceShown() && !opts.force) {
      App.emit(App.EVENTS.workspaceFocus, { hostId: 'local' });
      return true;
    }
    if (!(await confirmDiscard())) return false;
    App.emit(App.EVENTS.targetLeaving, {});
    App.state.selected = null;
    App.state.selectedEntry = null;
    App.state.localActive = true;
    App.state.activeId = null;
    showWorkspace(true);
    App.emit(App.EVENTS.tabWanted, { name: 'terminal' });
    render();
    App.setStatus(t('local.status.ready'));
    App.setStatusRight('');
    App.emit(App.EVENTS.workspaceEntered, { hostId: 'local' });
    workspaceChanged();
    return true;
  }

  async function closeLocal() {
    if (!(await confirmDiscard())) return false;
    App.state.localActive = false;
    App.emit(App.EVENTS.localClosed, {});
    showWorkspace(false);
    App.emit(App.EVENTS.targetClosed, {});
    // Without a file browser nobody else clears where the closed target stood.
    App.state.cwd = null;
    App.state.selected = null;
    App.state.selectedEntry = null;
    App.emit(App.EVENTS.reconnectStale, {});
    App.setStatus(t('status.ready'));
    App.setStatusRight('');
    render();
    return true;
  }

  // ---- editor ------------------------------------------------------------------------------

  function field(labelKey, control, hint) {
    return el('label', { class: 'field' }, el('span', { class: 'field-label' }, t(labelKey)), control,
      hint ? el('span', { class: 'field-hint' }, hint) : null);
  }

  function input(attrs, value) {
    const node = el('input', Object.assign({ class: 'input', type: 'text', spellcheck: 'false', autocomplete: 'off' }, attrs));
    node.value = value;
    return node;
  }

  function checkbox(labelKey, checked, onChange) {
    const box = el('input', { type: 'checkbox' });
    box.checked = checked;
    box.addEventListener('change', () => onChange(box.checked));
    return { box, node: el('label', { class: 'check' }, box, el('span', null, t(labelKey))) };
  }

  function authChoice(name, current, labels, onChange) {
    const group = el('div', { class: 'seg auth-seg', role: 'radiogroup' });
    for (const type of AUTH_TYPES) {
      const radio = el('input', { type: 'radio', name, value: type });
      radio.checked = type === current;
      radio.addEventListener('change', () => { if (radio.checked) onChange(type); });
      group.appendChild(el('label', { class: 'seg-opt' }, radio, el('span', null, t(labels[type]))));
    }
    return group;
  }

  function openForm(existing) {
    const model = newFormModel(existing && existing.id ? existing : null);
    const isEdit = Boolean(model.existing);
    const errorLine = el('div', { class: 'form-error', role: 'alert' });
    const setError = (key) => { errorLine.textContent = key ? t(key) : ''; };
    const setErrorText = (message) => { errorLine.textContent = message || ''; };

    // Target fields.
    const name = input({ placeholder: t('ph.name') }, model.name);
    const host = input({ placeholder: t('ph.host') }, model.host);
    const port = input({ type: 'number', min: '1', max: '65535', placeholder: '22' }, model.port);
    const username = input({ placeholder: t('ph.username') }, model.username);
    const homeDir = input({ placeholder: t('ph.homeDir') }, model.homeDir);
    name.addEventListener('input', () => { model.name = name.value; });
    host.addEventListener('input', () => { model.host = host.value; drawRoute(); });
    port.addEventListener('input', () => { model.port = port.value; drawRoute(); });
    username.addEventListener('input', () => { model.username = username.value; });
    homeDir.addEventListener('input', () => { model.homeDir = homeDir.value; });

    // Password section.
    const password = input({ type: 'password', placeholder: t(model.hasSavedPassword ? 'ph.password.saved' : 'ph.password') }, '');
    password.addEventListener('input', () => { model.password = password.value; });
    const clearPassword = checkbox('conn.clearPassword', false, (on) => {
      model.clearPassword = on;
      password.disabled = on;
      if (on) { password.value = ''; model.password = ''; }
    });
    const passwordSection = el('div', { class: 'auth-section', 'data-auth': 'password' },
      field('conn.password', password), model.hasSavedPassword ? clearPassword.node : null);

    // Key section: the picked file only supplies content, its path is never stored.
    const keyPath = input({ placeholder: t('ph.keyPath') }, model.keyPath);
    keyPath.addEventListener('input', () => { model.keyPath = keyPath.value; });
    const keyHint = el('span', { class: 'field-hint key-hint' });
    const picker = el('input', { type: 'file', class: 'hidden-file', hidden: '' });
    const browse = el('button', { class: 'btn small', type: 'button', onclick: () => picker.click() }, t('conn.browse'));
    const keyContent = el('textarea', { class: 'input mono key-content', rows: '4', spellcheck: 'false', placeholder: t('ph.keyContent') });
    keyContent.addEventListener('input', () => { model.keyContent = keyContent.value; });
    picker.addEventListener('change', async () => {
      const file = picker.files && picker.files[0];
      picker.value = '';
      if (!file) return;
      if (file.size > MAX_KEY_BYTES) { setError('err.keyTooLarge'); return; }
      try {
        const content = await file.text();
        keyContent.value = content;
        model.keyContent = content;
        keyHint.textContent = t('conn.browse.loaded', { name: file.name });
        setError(null);
      } catch (_) {
        keyHint.textContent = '';
        setError('err.keyReadFailed');
      }
    });
    const clearKey = checkbox('conn.clearPrivateKey', false, (on) => {
      model.clearPrivateKey = on;
      keyContent.disabled = on;
      keyPath.disabled = on;
      browse.disabled = on;
      if (on) {
        keyContent.value = ''; model.keyContent = '';
        keyPath.value = ''; model.keyPath = '';
        keyHint.textContent = '';
      }
    });
    const passphrase = input({ type: 'password', placeholder: t(model.hasSavedPassphrase ? 'ph.passphrase.saved' : 'ph.passphrase') }, '');
    passphrase.addEventListener('input', () => { model.passphrase = passphrase.value; });
    const clearPassphrase = checkbox('conn.clearPassphrase', false, (on) => {
      model.clearPassphrase = on;
      passphrase.disabled = on;
      if (on) { passphrase.value = ''; model.passphrase = ''; }
    });
    const keySection = el('div', { class: 'auth-section', 'data-auth': 'key' },
      field('conn.keyFile', el('span', { class: 'input-row' }, keyPath, browse, picker), keyHint),
      field('conn.keyContent', keyContent),
      model.hasSavedPrivateKey ? clearKey.node : null,
      field('conn.passphrase', passphrase),
      model.hasSavedPassphrase ? clearPassphrase.node : null);

    const agentSection = el('div', { class: 'auth-section', 'data-auth': 'agent' }, el('p', { class: 'field-hint' }, t('agent.hint')));
    const sections = { password: passwordSection, key: keySection, agent: agentSection };
    const showAuth = () => { for (const [type, node] of Object.entries(sections)) node.hidden = type !== model.authType; };
    const auth = authChoice('conn-auth', model.authType, { password: 'auth.password', key: 'auth.key', agent: 'auth.agent' },
      (type) => { model.authType = type; showAuth(); });
    showAuth();

    const policy = el('select', { class: 'input' }, HOST_KEY_POLICIES.map((p) => el('option', { value: p }, t('hostkey.' + p))));
    policy.value = model.hostKeyPolicy;
    policy.addEventListener('change', () => { model.hostKeyPolicy = policy.value; });

    // Jump chain.
    const rowsBox = el('div', { class: 'jump-rows' });
    const route = el('div', { class: 'jump-route' });
    const addHop = el('button', { class: 'btn small', type: 'button' }, icon('plus'), el('span', null, t('conn.jump.add')));
    function drawRoute() {
      route.hidden = model.rows.length === 0;
      route.textContent = t('conn.jump.route', { route: routeText(model.rows, host.value, port.value) });
    }
    function drawRows() {
      rowsBox.replaceChildren(...model.rows.map((row, i) => hopRowNode(row, i)));
      addHop.disabled = model.rows.length >= MAX_JUMPS;
      drawRoute();
    }
    function hopRowNode(row, index) {
      const count = model.rows.length;
      const rowError = el('div', { class: 'form-error hop-error' }, row.error ? t(row.error) : '');
      const hopHost = input({ placeholder: t('ph.host') }, row.host);
      const hopPort = input({ type: 'number', min: '1', max: '65535', placeholder: '22' }, row.port);
      const hopUser = input({ placeholder: t('ph.username') }, row.username);
      const hopPassword = input({ type: 'password' }, row.password);
      const hopKeyPath = input({ placeholder: t('ph.keyPath') }, row.keyPath);
      const hopPassphrase = input({ type: 'password' }, row.passphrase);
      const clears = {
        Password: checkbox('conn.clearPassword', row.clearPassword, (on) => {
          row.clearPassword = on; hopPassword.disabled = on; if (on) { hopPassword.value = ''; row.password = ''; }
        }),
        PrivateKey: checkbox('conn.clearPrivateKey', row.clearPrivateKey, (on) => { row.clearPrivateKey = on; hopKeyPath.disabled = on; }),
        Passphrase: checkbox('conn.clearPassphrase', row.clearPassphrase, (on) => {
          row.clearPassphrase = on; hopPassphrase.disabled = on; if (on) { hopPassphrase.value = ''; row.passphrase = ''; }
        }),
      };
      const syncSaved = () => {
        hopPassword.placeholder = t(row.hasSavedPassword ? 'ph.password.saved' : 'ph.password');
        hopPassphrase.placeholder = t(row.hasSavedPassphrase ? 'ph.passphrase.saved' : 'ph.passphrase');
        for (const [kind, c] of Object.entries(clears)) {
          c.node.hidden = !row['hasSaved' + kind];
          c.box.checked = row['clear' + kind];
        }
        hopPassword.disabled = row.clearPassword;
        hopKeyPath.disabled = row.clearPrivateKey;
        hopPassphrase.disabled = row.clearPassphrase;
      };
      const onIdentityInput = () => { if (noteIdentityEdit(row)) syncSaved(); drawRoute(); };
      hopHost.addEventListener('input', () => { row.host = hopHost.value; onIdentityInput(); });
      hopPort.addEventListener('input', () => { row.port = hopPort.value; onIdentityInput(); });
      hopUser.addEventListener('input', () => { row.username = hopUser.value; onIdentityInput(); });
      hopPassword.addEventListener('input', () => { row.password = hopPassword.value; });
      hopKeyPath.addEventListener('input', () => { row.keyPath = hopKeyPath.value; });
      hopPassphrase.addEventListener('input', () => { row.passphrase = hopPassphrase.value; });

      const hopSections = {
        password: el('div', { class: 'auth-section', 'data-auth': 'password' }, field('conn.jump.password', hopPassword), clears.Password.node),
        key: el('div', { class: 'auth-section', 'data-auth': 'key' }, field('conn.jump.keyPath', hopKeyPath), clears.PrivateKey.node,
          field('conn.jump.passphrase', hopPassphrase), clears.Passphrase.node),
        agent: el('div', { class: 'auth-section', 'data-auth': 'agent' }, el('p', { class: 'field-hint' }, t('agent.hint'))),
      };
      const showHopAuth = () => { for (const [type, node] of Object.entries(hopSections)) node.hidden = type !== row.authType; };
      const hopAuth = authChoice('hop-auth-' + index + '-' + Math.random().toString(36).slice(2), row.authType,
        { password: 'auth.password', key: 'auth.key', agent: 'conn.jump.agent' }, (type) => { row.authType = type; showHopAuth(); });
      showHopAuth();
      syncSaved();

      const move = (delta) => {
        const target = index + delta;
        [model.rows[index], model.rows[target]] = [model.rows[target], model.rows[index]];
        drawRows();
      };
      const tool = (iconName, key, onClick, disabled) => {
        const b = el('button', { class: 'icon-btn', type: 'button', title: t(key), 'aria-label': t(key), onclick: onClick }, icon(iconName));
        b.disabled = disabled;
        return b;
      };
      return el('div', { class: 'jump-row' + (row.error ? ' has-error' : ''), 'data-hop-index': String(index) },
        el('div', { class: 'jump-row-head' },
          el('span', { class: 'jump-row-title' }, t('conn.jump') + ' ' + (index + 1)),
          tool('up', 'conn.jump.up', () => move(-1), index === 0),
          tool('chevron', 'conn.jump.down', () => move(1), index === count - 1),
          tool('x', 'conn.jump.remove', () => { model.rows.splice(index, 1); drawRows(); }, false)),
        el('div', { class: 'form-grid' },
          field('conn.jump.host', hopHost), field('conn.jump.port', hopPort), field('conn.jump.username', hopUser)),
        field('conn.jump.auth', hopAuth),
        hopSections.password, hopSections.key, hopSections.agent,
        rowError);
    }
    addHop.addEventListener('click', () => {
      if (model.rows.length >= MAX_JUMPS) { setError('conn.jump.max'); return; }
      model.rows.push(newHopRow(null));
      drawRows();
    });
    drawRows();
    if (model.rows.length > MAX_JUMPS) setError('conn.jump.max');

    const body = el('div', { class: 'conn-form' },
      el('div', { class: 'form-grid' }, field('conn.name', name), field('conn.host', host), field('conn.port', port),
        field('conn.username', username)),
      field('conn.homeDir', homeDir, t('conn.homeDir.hint')),
      el('fieldset', { class: 'jump-section' },
        el('legend', null, t('conn.jump')),
        el('p', { class: 'field-hint' }, t('conn.jump.order')),
        rowsBox, el('div', { class: 'jump-foot' }, addHop), route),
      field('conn.auth', auth),
      passwordSection, keySection, agentSection,
      field('conn.hostKeyPolicy', policy, t('conn.hostKeyPolicy.hint')),
      errorLine);

    let busy = false;
    async function save(close, andConnect) {
      if (busy) return;
      const failure = validateForm(model);
      if (failure) { drawRows(); setError(failure.key); return; }
      drawRows();
      setError(null);
      busy = true;
      let saved;
      try {
        saved = await api().connections.save(buildSaveInput(model));
      } catch (error) {
        setErrorText(App.errMsg(error));
        return;
      } finally {
        busy = false;
      }
      try { await refresh(); } catch (_) { /* the list redraws on the next refresh */ }
      close();
      App.toast(t(isEdit ? 'toast.connUpdated' : 'toast.connSaved'), { type: 'success' });
      if (andConnect && saved && saved.id) await connect(saved.id, { force: true });
    }

    const handle = App.modal({
      title: t(isEdit ? 'conn.edit' : 'conn.new'),
      body,
      width: 560,
      buttons: [
        { label: t('cancel'), class: 'ghost', onClick: (close) => close() },
        { label: t('conn.save'), class: '', onClick: (close) => save(close, false) },
        { label: t('conn.saveConnect'), class: 'primary', onClick: (close) => save(close, true) },
      ],
    });
    return { handle, model };
  }

  // ---- SSH configuration import ------------------------------------------------------------------

  // Checked names in the order they were checked: all hosts at first, a re-checked one at the end.
  function selectionOrder(names) {
    const order = names.slice();
    return {
      set(name, on) {
        const at = order.indexOf(name);
        if (at >= 0) order.splice(at, 1);
        if (on) order.push(name);
      },
      names: () => order.slice(),
    };
  }

  function previewLine(h) {
    const parts = [text(h.username) + '@' + text(h.host) + ':' + text(h.port)];
    if (h.hasKey) parts.push(t('sshconfig.key'));
    if (Array.isArray(h.jump) && h.jump.length) {
      parts.push(t('sshconfig.jump', { route: h.jump.map((j) => text(j.username) + '@' + text(j.host) + ':' + text(j.port)).join(' → ') }));
    }
    if (Number(h.forwards)) parts.push(t('sshconfig.forwards', { n: Number(h.forwards) }));
    return parts.join(' · ');
  }

  async function importFromSshConfig() {
    let preview;
    try { preview = await api().sshconfig.preview(); } catch (error) {
      App.toast(App.errMsg(error), { type: 'error', title: t('sshconfig.title') });
      return false;
    }
    if (!preview || !preview.exists) {
      App.toast(t('sshconfig.missing', { path: preview && preview.path ? preview.path : '~/.ssh/config' }), { type: 'warn' });
      return false;
    }
    const hosts = Array.isArray(preview.hosts) ? preview.hosts : [];
    if (!hosts.length) { App.toast(t('sshconfig.empty'), { type: 'warn' }); return false; }

    const selection = selectionOrder(hosts.map((h) => h.name));
    const boxes = [];
    const rows = hosts.map((h) => {
      const box = el('input', { type: 'checkbox', 'data-host': h.name });
      box.checked = true;
      box.addEventListener('change', () => { selection.set(h.name, box.checked); syncAll(); });
      boxes.push(box);
      return el('label', { class: 'import-row' }, box,
        el('span', { class: 'import-text' }, el('span', { class: 'import-name' }, text(h.name)),
          el('span', { class: 'import-line' }, previewLine(h))));
    });
    const all = el('input', { type: 'checkbox', class: 'import-all' });
    all.checked = true;
    function syncAll() { all.checked = boxes.every((b) => b.checked); }
    all.addEventListener('change', () => {
      for (let i = 0; i < boxes.length; i += 1) {
        if (boxes[i].checked !== all.checked) { boxes[i].checked = all.checked; selection.set(hosts[i].name, all.checked); }
      }
    });
    const warnings = Array.isArray(preview.warnings) && preview.warnings.length
      ? el('p', { class: 'field-hint import-warnings' }, preview.warnings.join(' · ')) : null;
    const body = el('div', { class: 'import-form' },
      el('p', { class: 'field-hint' }, t('sshconfig.hint', { path: text(preview.path) })),
      warnings,
      el('label', { class: 'check import-all-row' }, all, el('span', null, t('sshconfig.selectAll'))),
      el('div', { class: 'import-list' }, rows));

    let busy = false;
    App.modal({
      title: t('sshconfig.title'), body, width: 620,
      buttons: [
        { label: t('cancel'), class: 'ghost', onClick: (close) => close() },
        { label: t('sshconfig.import'), class: 'primary', onClick: async (close) => {
          if (busy) return;
          const names = selection.names();
          if (!names.length) { App.toast(t('sshconfig.none'), { type: 'warn' }); return; }
          busy = true;
          try {
            const saved = await api().sshconfig.import(names);
            await refresh();
            close();
            App.toast(t('sshconfig.imported', { n: Array.isArray(saved) ? saved.length : 0 }), { type: 'success' });
          } catch (error) {
            App.toast(App.errMsg(error), { type: 'error', title: t('sshconfig.title') });
          } finally {
            busy = false;
          }
        } },
      ],
    });
    return true;
  }

  App.on(App.EVENTS.locale, () => render());
  // The list shows every session's state; it is drawn before the other listeners hear of it.
  App.on(App.EVENTS.sessionState, () => render());
  App.on(App.EVENTS.terminalsChanged, () => updateLocalEntry());
  // The shell's menu, buttons and keys, and the boot, ask for these by event.
  App.on(App.EVENTS.connectionFormWanted, () => openForm());
  App.on(App.EVENTS.sshConfigImportWanted, () => importFromSshConfig());
  App.on(App.EVENTS.disconnectWanted, (payload) => disconnect(payload.id));
  App.on(App.EVENTS.localCloseWanted, () => closeLocal());
  App.on(App.EVENTS.localWanted, (payload) => activateLocal(payload));
  App.on(App.EVENTS.workspaceWanted, (payload) => setActive(payload.id, { background: payload.background === true }));
  // The boot and the agents view read the saved list again; the mini window connects and the
  // monitor's findings redraw the list.
  App.on(App.EVENTS.connectionsReload, () => refresh());
  App.on(App.EVENTS.connectWanted, (payload) => connect(payload.id));
  App.on(App.EVENTS.sessionsReconciled, () => render());
  App.on(App.EVENTS.forwardCountsChanged, () => render());

  App.connections = {
    pending: new Set(),
    MAX_JUMPS,
    MAX_KEY_BYTES,
    refresh, render, tone, initial, localShell, confirmDiscard, localStateClass, updateLocalEntry, renderLocalChrome,
    activateLocal, closeLocal, onItemClick, setActive, connect, disconnect, remove,
    importFromSshConfig, openForm,
    // The editor's logic on plain data, shared with its tests.
    parsePort, portValue, hostKey, hopIdentity, newHopRow, noteIdentityEdit, newFormModel, validateForm, buildSaveInput,
    routeText, selectionOrder,
  };
})();
