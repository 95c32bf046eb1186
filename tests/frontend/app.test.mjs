import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './page-context.mjs';

// The back end as the page's facade would answer it for a fresh data directory; `calls` records
// what the shell asked for, in order.
function facade(overrides = {}) {
  const calls = [];
  const answer = (name, value) => (...args) => {
    calls.push([name, ...args]);
    const v = typeof value === 'function' ? value(...args) : value;
    return v instanceof Error ? Promise.reject(v) : Promise.resolve(v);
  };
  const api = {
    app: { info: answer('app.info', { productName: 'Ostrel', version: '0.5.2' }), rebuildMenu: answer('app.rebuildMenu', null) },
    settings: { get: answer('settings.get', (key, fallback) => fallback), set: answer('settings.set', null) },
    window: {
      state: answer('window.state', { mini: false, pinned: true }),
      setMini: answer('window.setMini', (mini, pinned) => ({ mini, pinned })),
      minimize: answer('window.minimize', null), toggleMaximize: answer('window.toggleMaximize', null), close: answer('window.close', null),
    },
    terminal: { closeAll: answer('terminal.closeAll', null) },
    connections: { setRestoreForwards: answer('connections.setRestoreForwards', null) },
    session: { reconnect: answer('session.reconnect', null) },
    on: () => () => {},
  };
  for (const [path, fn] of Object.entries(overrides)) {
    const [group, op] = path.split('.');
    api[group][op] = answer(path, fn);
  }
  return { api, calls };
}

function loadApp({ api, views = {} } = {}) {
  const f = api ? { api, calls: [] } : facade();
  const page = loadPage(['i18n.js', 'ui.js', 'sessions.js', 'layout.js', 'app.js'], {
    globals: { api: f.api, App: { ...views } },
  });
  return { page, App: page.App, calls: f.calls };
}

test('the application menu sits beside its trigger and never leaves the window', () => {
  const { App } = loadApp();
  const viewport = { width: 1100, height: 780 };
  const trigger = (left, top) => ({ left, top, right: left + 28, bottom: top + 28 });
  const cases = [
    // Below the trigger when above would come too close to the top (the usual title-bar case).
    [trigger(40, 6), {}, { left: 76, top: 40 }],
    [trigger(40, 500), { width: 250, height: 300 }, { left: 76, top: 194 }],
    // Flipped to the left near the right edge.
    [trigger(900, 500), { width: 250, height: 300 }, { left: 642, top: 194 }],
    // Flipped left past the left edge is held 8 px inside.
    [trigger(10, 500), { width: 1080, height: 300 }, { left: 8, top: 194 }],
  ];
  for (const [rect, size, expected] of cases) assert.deepEqual({ ...App.placeMenu(rect, size, viewport) }, expected);
});

test('the reconnect banner follows the session and its retry record', () => {
  const { App } = loadApp();
  const now = 1_000_000;
  const cases = [
    [null, false, { hidden: true }],
    [{ state: 'connected' }, false, { hidden: true }],
    [{ state: 'connected' }, true, { state: 'connecting', text: '正在重连，请稍候…', disabled: true }],
    [{ state: 'error' }, false, { state: 'failed', text: '连接已断开，可立即重连', disabled: false }],
    [{ state: 'disconnected', reconnect: { state: 'waiting', attempt: 0, nextRetryAt: now + 2100 } }, false,
      { state: 'waiting', text: '第 1 次自动重连将在 3 秒后开始', disabled: false }],
    [{ state: 'disconnected', reconnect: { state: 'waiting', attempt: 2, nextRetryAt: now - 50 } }, false,
      { state: 'waiting', text: '第 2 次自动重连将在 0 秒后开始', disabled: false }],
    [{ state: 'disconnected', reconnect: { state: 'connecting', attempt: 3, lastError: { message: 'refused' } } }, false,
      { state: 'connecting', text: '正在自动重连（第 3 次） · 最近错误：refused', disabled: true }],
    [{ state: 'disconnected', reconnect: { state: 'failed', attempt: 5, delayMs: 1500 } }, false,
      { state: 'failed', text: '自动重连已暂停（第 5 次失败）', disabled: false }],
  ];
  for (const [record, inFlight, expected] of cases) {
    const view = App.reconnectView(record, inFlight, now);
    for (const [key, value] of Object.entries(expected)) assert.equal(view[key], value, `${JSON.stringify(record)} ${key}`);
  }
});

// The sidebar's part of the start-up, heard on the hub as the sidebar hears it.
function connectionsView(App, log) {
  App.on(App.EVENTS.workspaceWanted, (p) => { log.push(['setActive', p.id, p.background === true]); App.state.activeId = p.id; });
  App.on(App.EVENTS.localWanted, (p) => { log.push(['activateLocal', p && p.force === true]); App.state.localActive = true; });
  return { pending: new Set() };
}

test('startup workspace: nothing remembered activates the local view at once', async () => {
  const { App } = loadApp();
  const log = [];
  App.connections = connectionsView(App, log);
  const started = Date.now();
  await App.startupWorkspace({ resumeIds: [], delayMs: 1000 });
  assert.deepEqual(log, [['activateLocal', true]]);
  assert.ok(Date.now() - started < 500, 'no wait without remembered sessions');
});

test('startup workspace in mini mode waits for the first remembered session to come up', async () => {
  const { App } = loadApp();
  const log = [];
  App.connections = connectionsView(App, log);
  App.ui.mini = true;
  App.state.connections = [{ id: 'conn-1' }, { id: 'conn-2' }];
  setTimeout(() => App.state.sessions.set('conn-2', { state: 'connected' }), 60);
  await App.startupWorkspace({ resumeIds: ['conn-2'], attempts: 24, delayMs: 20 });
  assert.deepEqual(log, [['setActive', 'conn-2', true]]);

  // It gives up after the last try and, in mini mode, stays without a workspace.
  const other = loadApp().App;
  const log2 = [];
  other.connections = connectionsView(other, log2);
  other.ui.mini = true;
  other.state.connections = [{ id: 'conn-1' }];
  const started = Date.now();
  await other.startupWorkspace({ resumeIds: ['conn-1'], attempts: 3, delayMs: 30 });
  const waited = Date.now() - started;
  assert.deepEqual(log2, []);
  assert.ok(waited >= 55 && waited < 400, `waited ${waited} ms: two pauses, none after the last try`);
});

test('boot asks the back end in order and lands on the local view; a failing mini call leaves the full window', async () => {
  const log = [];
  const f = facade({
    'settings.get': (key, fallback) => ({ theme: 'nebula', language: 'en', restoreForwards: false }[key] ?? fallback),
    'window.setMini': new Error('Main window is unavailable'),
  });
  const views = { connections: { pending: new Set() } };
  const page = loadPage(['i18n.js', 'ui.js', 'sessions.js', 'layout.js', 'app.js'], { globals: { api: f.api, App: views } });
  const { App } = page;
  App.on(App.EVENTS.connectionsReload, () => { log.push('refresh'); });
  App.on(App.EVENTS.localWanted, () => { log.push('local'); App.state.localActive = true; });
  await App.booted;
  assert.deepEqual(f.calls.map((c) => c[0] === 'settings.get' ? 'settings.get ' + c[1] : c[0]), [
    'app.info', 'settings.get theme', 'settings.get language', 'window.state', 'settings.get activeSessions',
    'settings.get restoreForwards',
  ]);
  assert.deepEqual(log, ['refresh', 'local']);
  assert.equal(App.state.appInfo.version, '0.5.2');
  assert.equal(App.ui.theme, 'nebula');
  assert.equal(page.document.documentElement.getAttribute('data-theme'), 'nebula');
  assert.equal(page.getLang(), 'en');
  assert.equal(App.state.legacyRestoreForwards, false);

  await App.setMini(true);
  assert.equal(App.ui.mini, false);
  assert.equal(page.document.body.classList.contains('mini'), false);
});

test('setTheme ignores unknown ids and survives a failing settings write', async () => {
  const f = facade({ 'settings.set': new Error('Could not parse configuration') });
  const page = loadPage(['i18n.js', 'ui.js', 'sessions.js', 'layout.js', 'app.js'], { globals: { api: f.api, App: {} } });
  await page.App.booted;
  page.App.setTheme('sepia');
  assert.equal(page.App.ui.theme, 'midnight');
  page.App.setTheme('phosphor');
  assert.equal(page.document.documentElement.getAttribute('data-theme'), 'phosphor');
  assert.equal(page.localStorage.map.get('otl.theme'), 'phosphor');
  assert.deepEqual(f.calls.filter((c) => c[0] === 'settings.set').map((c) => c.slice(1)), [['ui.theme', 'phosphor']]);
});
