// The page event hub (App.on / App.emit) and App.callView, on the real ui.js, and the events
// the session model, the sidebar and the shell's wiring emit for the views that listen.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, makeElements } from './page-context.mjs';

// A console whose errors are kept, to see what the page reported.
function recordingConsole() {
  const errors = [];
  return { errors, console: { ...console, error: (...args) => errors.push(args) } };
}

function loadUi(extra = [], globals = {}) {
  const rec = recordingConsole();
  const page = loadPage(['i18n.js', 'ui.js', ...extra], { globals: { console: rec.console, ...globals } });
  return { page, App: page.App, reported: rec.errors };
}

test('handlers hear an event in the order they subscribed, once each, until they unsubscribe', () => {
  const { App } = loadUi();
  const heard = [];
  const first = (p) => heard.push(['first', p.id]);
  const offFirst = App.on('session-state', first);
  App.on('session-state', first);
  App.on('session-state', (p) => heard.push(['second', p.id]));
  App.on('theme-changed', (p) => heard.push(['theme', p.theme]));

  App.emit('session-state', { id: 'c1' });
  assert.deepEqual(heard, [['first', 'c1'], ['second', 'c1']]);

  offFirst();
  offFirst();
  App.emit('session-state', { id: 'c2' });
  App.emit('workspace-changed', {});
  assert.deepEqual(heard.slice(2), [['second', 'c2']]);
});

test('an unknown event or a handler that is no function is refused at once', () => {
  const { App } = loadUi();
  assert.throws(() => App.on('session-stat', () => {}), /Unknown page event session-stat/);
  assert.throws(() => App.emit('locale'), /Unknown page event locale/);
  assert.throws(() => App.on('locale-changed', 'render'), /must be a function/);
  assert.deepEqual(Object.values(App.EVENTS).sort(),
    ['active-connection-set', 'connect-wanted', 'connection-form-wanted', 'connection-removed', 'connections-drawn',
      'connections-reload', 'disconnect-wanted', 'editor-action', 'follow-changed', 'follow-toggle-wanted',
      'forward-counts-changed', 'forward-form-wanted', 'forward-rates-sampled', 'forwards-changed', 'local-close-wanted',
      'local-closed', 'local-wanted', 'locale-changed', 'mini-changed', 'mini-entered', 'mini-wanted',
      'monitor-sample-wanted', 'open-path', 'page-starting', 'polls-starting', 'reconnect-stale', 'session-dropped',
      'session-ready', 'session-resumed', 'session-state', 'sessions-reconciled', 'settings-read',
      'ssh-config-import-wanted', 'tab-wanted', 'target-closed', 'target-leaving', 'terminal-cwd', 'terminals-changed',
      'theme-changed', 'transfer-add-wanted', 'transfer-queued', 'transfer-redrawn', 'transfers-loading', 'view-hidden',
      'view-shown', 'workspace-changed', 'workspace-entered', 'workspace-focus', 'workspace-loaded', 'workspace-loading',
      'workspace-wanted']);
  assert.ok(Object.isFrozen(App.EVENTS));
});

test('a failing handler is reported and the others still run; emit never throws for it', async () => {
  const { App, reported } = loadUi();
  const heard = [];
  App.on('locale-changed', () => { throw new Error('redraw broke'); });
  App.on('locale-changed', () => Promise.reject(new Error('late redraw broke')));
  App.on('locale-changed', (p) => heard.push(p.lang));
  App.emit('locale-changed', { lang: 'en' });
  assert.deepEqual(heard, ['en']);
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.deepEqual(reported.map((args) => [args[0], args[1].message]), [
    ['ostrel page: locale-changed failed:', 'redraw broke'],
    ['ostrel page: locale-changed failed:', 'late redraw broke'],
  ]);
});

test('callView skips a missing view or hook and reports a failing one instead of swallowing it', async () => {
  const { App, reported } = loadUi();
  assert.equal(App.callView(undefined, 'onShow'), undefined);
  assert.equal(App.callView({}, 'onShow'), undefined);
  assert.equal(App.callView({ onShow: (a, b) => a + b }, 'onShow', 2, 3), 5);
  assert.equal(reported.length, 0);

  assert.equal(App.callView({ onShow() { throw new Error('no host'); } }, 'onShow'), undefined);
  const rejected = App.callView({ refresh: () => Promise.reject(new Error('list failed')) }, 'refresh');
  await assert.rejects(rejected, /list failed/);
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.deepEqual(reported.map((args) => [args[0], args[1].message]), [
    ['ostrel page: onShow failed:', 'no host'],
    ['ostrel page: refresh failed:', 'list failed'],
  ]);
});

// The sidebar over a facade that connects and deletes without complaint.
function loadSidebar() {
  const ok = (value) => () => Promise.resolve(value);
  const api = {
    connections: { list: ok([]), delete: ok(true) },
    session: { connect: ok(null), disconnect: ok(null) },
  };
  const { App } = loadUi(['sessions.js', 'connections.js'], { api });
  App.confirm = async () => true;
  App.toast = () => null;
  const heard = [];
  const told = [];
  const { sessionState, workspaceChanged, connectionRemoved, locale, theme } = App.EVENTS;
  const shared = new Set([sessionState, workspaceChanged, connectionRemoved, locale, theme]);
  // What the sidebar tells the file browser has its own test beside the browser's.
  const { connectionsDrawn, workspaceLoading, targetLeaving, targetClosed } = App.EVENTS;
  const browser = new Set([connectionsDrawn, workspaceLoading, targetLeaving, targetClosed]);
  // What it asks of the shell (tab, restore switch, banner) is kept apart, for its own test.
  const { tabWanted, activeConnectionSet, reconnectStale } = App.EVENTS;
  const toShell = new Set([tabWanted, activeConnectionSet, reconnectStale]);
  const asked = [];
  for (const name of Object.values(App.EVENTS)) {
    if (browser.has(name)) continue;
    App.on(name, (p) => (shared.has(name) ? heard : toShell.has(name) ? asked : told).push([name, { ...p }]));
  }
  return { App, heard, told, asked };
}

test('the sidebar tells session changes, the workspace it shows and a deleted connection', async () => {
  const { App, heard } = loadSidebar();
  App.state.connections = [{ id: 'c1', host: 'h', username: 'u' }];

  assert.equal(await App.connections.connect('c1'), true);
  assert.deepEqual(heard, [
    ['session-state', { id: 'c1', state: 'connecting', reconnect: null }],
    ['session-state', { id: 'c1', state: 'connected', reconnect: null }],
    ['workspace-changed', { activeId: 'c1', localActive: false }],
  ]);

  heard.length = 0;
  App.sessions.setReconnect('c1', { state: 'waiting', attempt: 1 });
  assert.deepEqual(heard, [['session-state', { id: 'c1', state: 'connected', reconnect: { state: 'waiting', attempt: 1 } }]]);

  heard.length = 0;
  assert.equal(await App.connections.disconnect('c1'), true);
  assert.equal(await App.connections.activateLocal(), true);
  assert.equal(await App.connections.remove('c1'), true);
  assert.deepEqual(heard, [
    ['session-state', { id: 'c1', state: 'disconnected', reconnect: { state: 'waiting', attempt: 1 } }],
    ['workspace-changed', { activeId: null, localActive: false }],
    ['workspace-changed', { activeId: null, localActive: true }],
    ['connection-removed', { id: 'c1' }],
  ]);
});

test('the sidebar asks for the terminals of a session or the local workspace through the hub', async () => {
  const { App, told } = loadSidebar();
  App.state.connections = [{ id: 'c1', host: 'h', username: 'u' }];
  const steps = [
    [() => App.connections.connect('c1'),
      [['session-ready', { id: 'c1' }], ['workspace-loaded', { hostId: 'c1' }], ['workspace-entered', { hostId: 'c1' }]]],
    [() => App.connections.connect('c1', { force: true }),
      [['session-dropped', { id: 'c1' }], ['session-ready', { id: 'c1' }], ['workspace-loaded', { hostId: 'c1' }],
        ['workspace-entered', { hostId: 'c1' }]]],
    [() => App.connections.disconnect('c1'), [['session-dropped', { id: 'c1' }]]],
    [() => App.connections.activateLocal(), [['workspace-entered', { hostId: 'local' }]]],
    [() => App.connections.closeLocal(), [['local-closed', {}]]],
  ];
  for (const [act, want] of steps) {
    told.length = 0;
    assert.equal(await act(), true);
    assert.deepEqual(told, want);
  }
});

test('the sidebar asks the shell for the terminal tab, the restore switch and the banner at the steps it called them', async () => {
  const { App, asked } = loadSidebar();
  App.state.connections = [{ id: 'c1', host: 'h', username: 'u' }];
  const tab = ['tab-wanted', { name: 'terminal' }];
  const restore = ['active-connection-set', {}];
  const banner = ['reconnect-stale', {}];
  const steps = [
    [() => App.connections.connect('c1'), [tab, restore, banner]],
    [() => App.connections.disconnect('c1'), [restore]],
    [() => App.connections.activateLocal(), [tab]],
    [() => App.connections.closeLocal(), [banner]],
  ];
  for (const [act, want] of steps) {
    asked.length = 0;
    assert.equal(await act(), true);
    assert.deepEqual(asked, want);
  }
});

test('the sidebar does what the shell and the boot ask on the hub', async () => {
  const { App, heard, told } = loadSidebar();
  App.state.connections = [{ id: 'c1', host: 'h', username: 'u' }];
  App.sessions.setState('c1', 'connected');
  const steps = [
    [App.EVENTS.workspaceWanted, { id: 'c1', background: true }, { activeId: 'c1', localActive: false },
      [['workspace-loaded', { hostId: 'c1' }], ['workspace-entered', { hostId: 'c1' }]]],
    [App.EVENTS.disconnectWanted, { id: 'c1' }, { activeId: null, localActive: false }, [['session-dropped', { id: 'c1' }]]],
    [App.EVENTS.localWanted, { force: true }, { activeId: null, localActive: true }, [['workspace-entered', { hostId: 'local' }]]],
    [App.EVENTS.localCloseWanted, {}, { activeId: null, localActive: false }, [['local-closed', {}]]],
  ];
  for (const [name, payload, state, want] of steps) {
    told.length = 0;
    await App.emitInTurn(name, payload);
    assert.deepEqual({ activeId: App.state.activeId, localActive: App.state.localActive }, state, name);
    assert.deepEqual(told.filter(([event]) => !event.endsWith('-wanted')), want, name);
  }
  assert.ok(heard.some(([event, p]) => event === 'session-state' && p.id === 'c1' && p.state === 'disconnected'));
  // In the background a remembered session never takes the local workspace over.
  await App.emitInTurn(App.EVENTS.localWanted, { force: true });
  await App.emitInTurn(App.EVENTS.workspaceWanted, { id: 'c1', background: true });
  assert.deepEqual({ activeId: App.state.activeId, localActive: App.state.localActive }, { activeId: null, localActive: true });
});

test("the shell's buttons and the back end's forward events ask the sidebar and the ports view on the hub", async () => {
  const backEnd = {};
  const answer = (value) => () => Promise.resolve(value);
  const api = {
    app: { info: answer({ version: '0.5.2' }), rebuildMenu: answer(null) },
    settings: { get: (key, fallback) => Promise.resolve(fallback), set: answer(null) },
    window: { state: answer({ mini: false, pinned: true }), setMini: answer({ mini: false }) },
    on: (name, handler) => { backEnd[name] = handler; return () => {}; },
  };
  const ids = ['btn-add-conn', 'btn-import-sshconfig', 'btn-disconnect', 'local-term-entry'];
  const elements = makeElements(ids);
  const page = loadPage(['i18n.js', 'ui.js', 'sessions.js', 'app.js'], { globals: { api }, elements });
  const { App } = page;
  App.toast = () => null;
  await App.booted;
  const asked = [];
  const { connectionFormWanted, sshConfigImportWanted, disconnectWanted, localCloseWanted, localWanted, forwardsChanged } = App.EVENTS;
  for (const name of [connectionFormWanted, sshConfigImportWanted, disconnectWanted, localCloseWanted, localWanted, forwardsChanged]) {
    App.on(name, (p) => asked.push([name, { ...p }]));
  }
  const steps = [
    [() => elements['btn-add-conn'].click(), [['connection-form-wanted', {}]]],
    [() => backEnd['menu-new-connection']({}), [['connection-form-wanted', {}]]],
    [() => elements['btn-import-sshconfig'].click(), [['ssh-config-import-wanted', {}]]],
    [() => elements['local-term-entry'].click(), [['local-wanted', {}]]],
    [() => { App.state.localActive = true; elements['btn-disconnect'].click(); }, [['local-close-wanted', {}]]],
    [() => { App.state.localActive = false; App.state.activeId = 'c7'; elements['btn-disconnect'].click(); },
      [['disconnect-wanted', { id: 'c7' }]]],
    [() => { App.state.activeId = null; elements['btn-disconnect'].click(); }, []],
    ...['forward-added', 'forward-removed', 'forward-changed', 'forward-error'].map((name) =>
      [() => backEnd[name]({ id: 'f1' }), [['forwards-changed', {}]]]),
  ];
  for (const [act, want] of steps) {
    asked.length = 0;
    act();
    assert.deepEqual(asked, want);
  }
});

test('a language or theme switch reaches every listening view; the sidebar redraws its own texts', async () => {
  const calls = [];
  const answer = (value) => () => Promise.resolve(value);
  const api = {
    app: { info: answer({ version: '0.5.2' }), rebuildMenu: answer(null) },
    settings: { get: (key, fallback) => Promise.resolve(fallback), set: (...args) => { calls.push(args); return Promise.resolve(null); } },
    window: { state: answer({ mini: false, pinned: true }), setMini: answer({ mini: false }) },
    connections: { list: answer([]) },
    on: () => () => {},
  };
  const rec = recordingConsole();
  const elements = makeElements(['local-sub']);
  const page = loadPage(['i18n.js', 'ui.js', 'sessions.js', 'connections.js', 'app.js'], { globals: { api, console: rec.console }, elements });
  const { App } = page;
  await App.booted;
  const heard = [];
  App.on('locale-changed', (p) => heard.push(['locale', p.lang]));
  App.on('theme-changed', (p) => heard.push(['theme', p.theme]));

  assert.equal(elements['local-sub'].textContent, '$SHELL · 本机');
  App.setLang('en');
  App.setTheme('nebula');
  App.setTheme('sepia');
  assert.deepEqual(heard, [['locale', 'en'], ['theme', 'nebula']]);
  assert.equal(elements['local-sub'].textContent, '$SHELL · this computer', 'the sidebar drew its texts again');
  assert.deepEqual(calls, [['ui.lang', 'en'], ['ui.theme', 'nebula']]);
  assert.deepEqual(rec.errors, []);
});

// A back end that answers every call with `answers[name]` (or an empty list) and keeps the calls.
function recordingApi(calls, answers = {}) {
  const make = (name) => new Proxy(function facade() {}, {
    get: (_, key) => (key === 'then' || typeof key === 'symbol' ? undefined : make(name ? name + '.' + key : key)),
    apply: (_, __, args) => {
      calls.push([name, ...args]);
      const answer = answers[name];
      return Promise.resolve(typeof answer === 'function' ? answer(...args) : answer === undefined ? [] : answer);
    },
  });
  return make('');
}

test('the views do what the monitor, the mini window, the transfer panel, the browser and the boot ask on the hub', async () => {
  const calls = [];
  const api = recordingApi(calls, { 'transfer.addLocalVirtual': { added: [{ id: 't1', name: 'a', state: 'queued' }], rejected: [] },
    'transfer.subscribe': 7 });
  const elements = makeElements(['btn-transfer-add', 'btn-transfer-add-label', 'conn-state']);
  const dot = elements['conn-state'];
  const page = loadPage(['i18n.js', 'ui.js', 'sessions.js', 'remote-path.js', 'connections.js', 'files.js', 'transfer.js',
    'ports.js', 'mini.js'], { globals: { api }, elements });
  const { App } = page;
  page.setLang('en');
  const toasts = [];
  App.toast = (text, opts) => toasts.push([text, opts && opts.type]);
  const heard = [];
  App.on(App.EVENTS.transferQueued, () => heard.push(App.EVENTS.transferQueued));
  const live = [];
  App.ports.updateLive = () => live.push('updateLive');
  const files = App.files;
  files.selectedEntries = () => [{ path: '/w/a', type: 'file' }];
  files.targetId = () => 'local';
  const E = App.EVENTS;
  const steps = [
    [E.connectionsReload, {}, () => [calls.some(([n]) => n === 'connections.list')], [true]],
    [E.connectWanted, { id: 'c1' }, () => [calls.some(([n, id]) => n === 'session.connect' && id === 'c1'), App.state.activeId],
      [true, 'c1']],
    // The list redraws: the workspace header's dot follows the shown session's record.
    [E.sessionsReconciled, {}, () => [dot.className], ['state-dot']],
    [E.forwardCountsChanged, {}, () => [dot.className], ['state-dot']],
    [E.monitorSampleWanted, {}, () => calls.map(([n]) => n).filter((n) => n === 'session.status'), ['session.status']],
    [E.transfersLoading, {}, () => calls.map(([n]) => n).filter((n) => n === 'transfer.subscribe'), ['transfer.subscribe']],
    [E.transferAddWanted, {}, () => [calls.some(([n, paths]) => n === 'transfer.addLocalVirtual' && paths[0] === '/w/a'), heard],
      [true, [E.transferQueued]]],
    [E.forwardRatesSampled, {}, () => live, ['updateLive']],
    [E.forwardFormWanted, {}, () => { const state = App.state.activeId; App.state.activeId = 'c1'; return [state, toasts]; },
      [null, [[page.t('ports.connectFirst'), 'warn']]]],
  ];
  for (const [name, payload, seen, want] of steps) {
    calls.length = 0;
    heard.length = 0;
    toasts.length = 0;
    live.length = 0;
    if (name === E.forwardFormWanted) App.state.activeId = null;
    // Written past the model, so only the redraw asked for can show it.
    dot.className = 'stale';
    App.state.sessions.set('c1', { state: 'error', reconnect: null });
    await App.emitInTurn(name, payload);
    await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual(seen(), want, name);
  }

  // The browser's selection: cleared once queued, its button told when the panel redraws.
  files._transferSelection = new Set(['/w/a', '/w/b']);
  App.emit(E.transferRedrawn, {});
  assert.equal(elements['btn-transfer-add'].disabled, false);
  assert.equal(elements['btn-transfer-add-label'].textContent, page.t('transfer.add.selectedCount', { n: 2 }));
  App.emit(E.transferQueued, {});
  assert.equal(files._transferSelection.size, 0);
  App.emit(E.transferRedrawn, {});
  assert.equal(elements['btn-transfer-add'].disabled, true);
});

test('the monitor, the mini window and the transfer panel ask on the hub where they called the other views', async () => {
  const calls = [];
  const status = [{ id: 'c1', state: 'connected' }];
  const api = recordingApi(calls, { 'session.status': () => status, 'forward.list': () => [{ id: 'f1', status: 'active' }],
    'forward.stop': null });
  const page = loadPage(['i18n.js', 'ui.js', 'sessions.js', 'transfer.js', 'mini.js'], { globals: { api } });
  const { App } = page;
  App.toast = () => null;
  App.state.connections = [{ id: 'c1', host: 'h', username: 'u' }];
  const E = App.EVENTS;
  const asked = [];
  for (const name of [E.sessionsReconciled, E.forwardCountsChanged, E.forwardRatesSampled, E.workspaceWanted,
    E.forwardsChanged, E.transferRedrawn]) App.on(name, (p) => asked.push([name, { ...p }]));
  const steps = [
    // The first sample finds a session the page did not know and a forward count that moved.
    [() => App.monitor.tick(), [[E.sessionsReconciled, {}], [E.forwardCountsChanged, {}], [E.forwardRatesSampled, {}]]],
    [() => App.monitor.tick(), [[E.forwardRatesSampled, {}]]],
    [() => { App.ui.mini = true; return App.monitor.tick(); }, []],
    [() => App.mini.selectSession('c1'), [[E.workspaceWanted, { id: 'c1', background: false }]]],
    // A forward stopped from the mini window reloads the ports view only for the shown session.
    [() => { App.state.activeId = 'c2'; return App.mini.stopForward('f1'); }, []],
    [() => { App.state.activeId = 'c1'; return App.mini.stopForward('f1'); }, [[E.forwardsChanged, {}]]],
    [() => App.emit(E.locale, { lang: 'en' }), [[E.transferRedrawn, {}]]],
  ];
  for (const [act, want] of steps) {
    asked.length = 0;
    await act();
    assert.deepEqual(asked, want);
  }
});

test('the shell shows a tab, changes the window and redraws its switch and banner when a view asks on the hub', async () => {
  const calls = [];
  const api = recordingApi(calls, { 'window.state': { mini: false, pinned: true }, 'window.setMini': (on) => ({ mini: on }),
    'settings.get': (key, fallback) => fallback, 'app.info': { version: '0.5.2' } });
  const ids = ['chk-restore-forwards', 'conn-reconnect', 'btn-reconnect-now', 'reconnect-text'];
  const elements = makeElements(ids);
  const page = loadPage(['i18n.js', 'ui.js', 'sessions.js', 'app.js'], { globals: { api }, elements });
  const { App } = page;
  App.toast = () => null;
  await App.booted;
  const E = App.EVENTS;
  const heard = [];
  for (const name of [E.viewHidden, E.viewShown, E.miniChanged, E.monitorSampleWanted, E.miniEntered]) {
    App.on(name, (p) => heard.push([name, { ...p }]));
  }
  const steps = [
    [E.tabWanted, { name: 'ports' }, [[E.viewHidden, { name: 'terminal' }], [E.viewShown, { name: 'ports' }]]],
    [E.miniWanted, { on: true }, [[E.miniChanged, { on: true }], [E.monitorSampleWanted, {}], [E.miniEntered, {}]]],
    [E.miniWanted, { on: false }, [[E.miniChanged, { on: false }]]],
  ];
  for (const [name, payload, want] of steps) {
    heard.length = 0;
    await App.emitInTurn(name, payload);
    assert.deepEqual(heard, want, name + ' ' + JSON.stringify(payload));
  }
  assert.deepEqual(calls.filter(([n]) => n === 'window.setMini').map(([, on]) => on), [true, false]);

  const box = elements['chk-restore-forwards'];
  const banner = elements['conn-reconnect'];
  App.state.connections = [{ id: 'c1', restoreForwards: false }];
  App.state.activeId = 'c1';
  App.emit(E.activeConnectionSet, {});
  assert.deepEqual([box.disabled, box.checked], [false, false]);
  App.state.activeId = null;
  App.emit(E.activeConnectionSet, {});
  assert.equal(box.disabled, true);

  App.state.activeId = 'c1';
  App.state.sessions.set('c1', { state: 'error' });
  banner.dataset = {};
  for (const name of [E.reconnectStale, E.sessionsReconciled]) {
    banner.hidden = true;
    banner.dataset.state = '';
    App.emit(name, {});
    assert.deepEqual([banner.hidden, banner.dataset && banner.dataset.state], [false, 'failed'], name);
  }
});

test('the boot reads the connections, then loads the transfer queue, each in turn; only the first ends the boot', async () => {
  for (const failing of [null, 'connections', 'transfers']) {
    const calls = [];
    const api = recordingApi(calls, { 'window.state': { mini: false, pinned: true }, 'settings.get': (key, fallback) => fallback,
      'app.info': { version: '0.5.2' } });
    const page = loadPage(['i18n.js', 'ui.js', 'sessions.js', 'app.js'], { globals: { api } });
    const { App } = page;
    const toasts = [];
    App.toast = (text, opts) => toasts.push([text, opts.title]);
    const log = [];
    const step = (name) => async () => {
      log.push(name + ' begins');
      await new Promise((r) => setTimeout(r, 5));
      if (failing === name) throw new Error(name + ' unreadable');
      log.push(name + ' done');
    };
    App.on(App.EVENTS.connectionsReload, step('connections'));
    App.on(App.EVENTS.transfersLoading, step('transfers'));
    App.on(App.EVENTS.pollsStarting, () => log.push('polls'));
    await App.booted;
    const want = {
      null: ['connections begins', 'connections done', 'transfers begins', 'transfers done', 'polls'],
      connections: ['connections begins'],
      transfers: ['connections begins', 'connections done', 'transfers begins', 'polls'],
    }[failing];
    assert.deepEqual(log, want, String(failing));
    const titles = { null: [], connections: [page.t('init.failed')], transfers: [page.t('transfer.init.failed')] }[failing];
    assert.deepEqual(toasts.map(([, title]) => title), titles, String(failing));
  }
});
