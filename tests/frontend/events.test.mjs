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
    ['connection-form-wanted', 'connection-removed', 'connections-drawn', 'disconnect-wanted', 'editor-action', 'follow-changed',
      'follow-toggle-wanted', 'forwards-changed', 'local-close-wanted', 'local-closed', 'local-wanted', 'locale-changed',
      'mini-changed', 'mini-entered', 'open-path', 'page-starting', 'polls-starting', 'session-dropped', 'session-ready',
      'session-resumed', 'session-state', 'settings-read', 'ssh-config-import-wanted', 'target-closed', 'target-leaving',
      'terminal-cwd', 'terminals-changed', 'theme-changed', 'view-hidden', 'view-shown', 'workspace-changed',
      'workspace-entered', 'workspace-focus', 'workspace-loaded', 'workspace-loading', 'workspace-wanted']);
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
  for (const name of Object.values(App.EVENTS)) {
    if (browser.has(name)) continue;
    App.on(name, (p) => (shared.has(name) ? heard : told).push([name, { ...p }]));
  }
  return { App, heard, told };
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
