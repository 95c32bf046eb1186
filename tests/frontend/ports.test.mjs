import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, makeElements } from './page-context.mjs';

// The ports view over a scripted facade: `lists` answers forward.list per call (an Error
// rejects), `batch` answers forward.batch; toasts are recorded as [type, text, title].
function loadPorts({ lang = 'en', lists = [], batch = null, elements = [] } = {}) {
  const back = { lists: lists.slice(), calls: [], gates: [] };
  const api = {
    forward: {
      list: (id) => {
        back.calls.push('list ' + id);
        const next = back.lists.length > 1 ? back.lists.shift() : back.lists[0];
        const gate = back.gates.shift();
        const answer = () => (next instanceof Error ? Promise.reject(next) : Promise.resolve(next || []));
        return gate ? gate.then(answer) : answer();
      },
      batch: (id, request) => {
        back.calls.push('batch ' + id + ' ' + JSON.stringify(request));
        return batch instanceof Error ? Promise.reject(batch) : Promise.resolve(batch);
      },
    },
    session: { status: () => Promise.resolve(back.status || []) },
  };
  const page = loadPage(['i18n.js', 'ui.js', 'sessions.js', 'connections.js', 'ports.js', 'mini.js'], {
    globals: { api }, elements: makeElements(['port-count', ...elements]),
  });
  page.setLang(lang);
  const App = page.App;
  const toasts = [];
  App.toast = (message, options = {}) => { toasts.push([options.type || 'info', String(message), options.title || '']); return null; };
  return { page, App, P: App.ports, R: App.ports.rules, back, toasts };
}

const row = (id, over = {}) => ({ id, type: 'local', bindHost: '127.0.0.1', bindPort: 8080, destHost: '127.0.0.1', destPort: 80,
  group: '', configuredBindPort: 8080, label: id, status: 'stopped', exposed: false, connections: 0, bytesUp: 0, bytesDown: 0,
  error: null, errorCode: null, attempts: 0, maxAttempts: 5, ...over });

test('the form keeps 8080 and 1080 with the kind of forward and keeps what was typed between local and remote', () => {
  const { R } = loadPorts();
  const cases = [
    // from, to, bind port before, after
    ['local', 'dynamic', '8080', '1080'],
    ['remote', 'dynamic', '8080', '1080'],
    ['local', 'dynamic', '9000', '9000'],
    ['dynamic', 'local', '1080', '8080'],
    ['dynamic', 'remote', '5555', '8080'],
    ['local', 'remote', '9000', '9000'],
    ['remote', 'local', '8080', '8080'],
    ['local', 'remote', '', '8080'],
    ['local', 'dynamic', '  ', '8080'],
    ['local', 'local', '', ''],
  ];
  for (const [from, to, before, after] of cases) {
    assert.equal(R.switchedBindPort(from, to, before), after, `${from} → ${to} with "${before}"`);
  }
  // The round trip of the Part's edge case: 8080 → 1080 → 8080.
  assert.equal(R.switchedBindPort('dynamic', 'local', R.switchedBindPort('local', 'dynamic', '8080')), '8080');
});

test('the form checks the destination port first, then the listen port, and shapes the definition', () => {
  const { R } = loadPorts();
  const base = { type: 'local', bindHost: ' 127.0.0.1 ', bindPort: '8080', destHost: ' db.internal ', destPort: '5432', group: '' };
  const cases = [
    [{ destPort: '0' }, 'ports.form.destPortRequired'],
    [{ destPort: '' }, 'ports.form.destPortRequired'],
    [{ destPort: '65536' }, 'ports.form.destPortRequired'],
    [{ destPort: '22.5' }, 'ports.form.destPortRequired'],
    [{ destPort: '0', bindPort: 'x' }, 'ports.form.destPortRequired'],
    [{ bindPort: '' }, 'ports.form.bindPortInvalid'],
    [{ bindPort: '-1' }, 'ports.form.bindPortInvalid'],
    [{ bindPort: '70000' }, 'ports.form.bindPortInvalid'],
    [{ type: 'remote', destPort: '0' }, 'ports.form.destPortRequired'],
    // A dynamic forward has no destination, so a hidden destination port is not checked.
    [{ type: 'dynamic', destPort: '0', bindPort: 'x' }, 'ports.form.bindPortInvalid'],
    // The listen rules are checked before anything is sent: a local forward on one of its three
    // loopback names only, a dynamic one on a loopback address; a remote one anywhere.
    [{ bindHost: '0.0.0.0' }, 'ports.form.localLoopback'],
    [{ bindHost: '127.0.0.2' }, 'ports.form.localLoopback'],
    [{ bindHost: 'LOCALHOST' }, 'ports.form.localLoopback'],
    [{ type: 'dynamic', bindHost: '0.0.0.0' }, 'ports.form.dynamicLoopback'],
    [{ type: 'dynamic', bindHost: '192.168.1.4' }, 'ports.form.dynamicLoopback'],
    [{ type: 'dynamic', bindHost: '[::1' }, 'ports.form.dynamicLoopback'],
  ];
  for (const [over, error] of cases) {
    assert.deepEqual({ ...R.formDefinition({ ...base, ...over }) }, { error }, JSON.stringify(over));
  }
  assert.deepEqual({ ...R.formDefinition(base).definition },
    { type: 'local', bindHost: '127.0.0.1', bindPort: 8080, group: '', destHost: 'db.internal', destPort: 5432 });
  const long = 'g'.repeat(100);
  assert.deepEqual({ ...R.formDefinition({ ...base, type: 'dynamic', bindHost: '  ', bindPort: '0', group: `  ${long} ` }).definition },
    { type: 'dynamic', bindHost: '127.0.0.1', bindPort: 0, group: 'g'.repeat(80) }, 'dynamic: no destination, blank host defaulted');
  assert.deepEqual({ ...R.formDefinition({ ...base, type: 'remote', destHost: '' }).definition }.destHost, '127.0.0.1');
  for (const [type, host] of [['remote', '0.0.0.0'], ['dynamic', '127.1.2.3'], ['dynamic', 'LocalHost'], ['dynamic', '[::1]'], ['local', ' ::1 ']]) {
    assert.equal(R.formDefinition({ ...base, type, bindHost: host }).error, undefined, `${type} ${host}`);
  }
});

test('a bind host that is not loopback warns, in the words of its kind', () => {
  const { R } = loadPorts();
  const remote = "⚠ Remote listen address is not loopback: the port is exposed to the remote host's network.";
  const local = '⚠ Local forwards must bind a loopback address: 127.0.0.1, ::1 or localhost.';
  const dynamic = '⚠ Dynamic forwards must bind a loopback address (127.x.x.x, ::1 or localhost): a SOCKS5 proxy does not authenticate its clients.';
  const cases = [
    ['127.0.0.1', 'local', ''], ['127.1.2.3', 'dynamic', ''], ['LOCALHOST', 'remote', ''], ['::1', 'local', ''],
    ['[::1]', 'remote', ''], [' 127.0.0.1 ', 'local', ''], ['', 'local', ''], ['   ', 'remote', ''],
    ['0.0.0.0', 'local', local], ['0.0.0.0', 'dynamic', dynamic], ['0.0.0.0', 'remote', remote],
    ['127.0.0', 'dynamic', dynamic], ['127.0.0.1.5', 'dynamic', dynamic], ['localhost.example', 'dynamic', dynamic],
    ['[::1', 'dynamic', dynamic], ['192.168.1.4', 'remote', remote],
    // A local listener is taken by its exact name alone.
    ['127.1.2.3', 'local', local], ['LOCALHOST', 'local', local], ['[::1]', 'local', local],
  ];
  for (const [host, type, warning] of cases) assert.equal(R.loopbackWarning(type, host), warning, `${type} ${JSON.stringify(host)}`);
});

test('what a row says: type, status, health line and exposed badge', () => {
  const { P, R } = loadPorts();
  const cases = [
    // row fields, type text, status text, exposed text
    [{ status: 'active' }, 'Local -L', 'Active', ''],
    [{ status: 'stopped', type: 'remote' }, 'Remote -R', 'Disconnected', ''],
    [{ status: 'unsupported', type: 'dynamic', exposed: true }, 'Dynamic -D', 'Disconnected', 'SOCKS5 is unauthenticated and exposed to the network'],
    [{ status: 'starting', type: 'udp' }, 'udp', 'Disconnected', ''],
    [{ status: 'stopped', exposed: true }, 'Local -L', 'Disconnected', 'Listen address is exposed to the local or remote network'],
    [{ status: 'active', type: 'remote', exposed: true }, 'Remote -R', 'Active', 'Listen address is exposed to the local or remote network'],
  ];
  for (const [over, type, status, exposed] of cases) {
    const r = row('f', over);
    assert.deepEqual([R.typeText(r.type), P.statusText(r), P.exposedText(r)], [type, status, exposed], JSON.stringify(over));
    assert.equal(P.healthText(r), '', 'every view the back end answers has an empty health line');
  }
  assert.equal(P.healthText(row('f', { status: 'error', attempts: 2, maxAttempts: 5 })), 'Retrying 2/5');
  assert.equal(R.totalsLine(row('f', { bytesUp: 2048, bytesDown: 5 })), '↑ 2.0 KB ↓ 5 B');
});

test('the group filter lists the groups sorted, falls back when its group is gone, and picks the visible rows', () => {
  const { App, P, R } = loadPorts({ lang: 'zh' });
  const list = [row('a', { group: 'web' }), row('b'), row('c', { group: 'db' }), row('d', { group: 'web' })];
  assert.deepEqual([...R.groupsOf(list)], ['db', 'web']);
  const ids = (rows) => rows.map((r) => r.id).join(',');
  assert.equal(ids(R.visibleRows(list, '__all__')), 'a,b,c,d');
  assert.equal(ids(R.visibleRows(list, '__ungrouped__')), 'b');
  assert.equal(ids(R.visibleRows(list, 'web')), 'a,d');
  for (const [filter, expected] of [['web', 'web'], ['__ungrouped__', '__ungrouped__'], ['gone', '__all__'], ['', '__all__']]) {
    App.ui.forwardGroupFilter = filter;
    assert.equal(P.renderGroupFilter(list), expected, filter);
    assert.equal(App.ui.forwardGroupFilter, expected);
  }
  // Rendering drops the selected rows that the filter hides.
  App.state.forwards = list;
  App.ui.forwardGroupFilter = 'web';
  for (const id of ['a', 'b', 'c']) App.ui.selectedForwards.add(id);
  P.render();
  assert.deepEqual([...App.ui.selectedForwards], ['a']);
});

test('the rate line comes from the monitor sample of the active connection, for active rows only', async () => {
  const { App, R, back } = loadPorts();
  const M = App.monitor;
  let now = 1_000_000;
  M.now = () => now;
  back.status = [{ id: 'c1', state: 'connected' }];
  back.lists = [[row('f1', { status: 'active', bytesUp: 1000, bytesDown: 0 })]];
  await M.tick();
  now += 2000;
  back.lists = [[row('f1', { status: 'active', bytesUp: 1000 + 4096, bytesDown: 2 * 1536 * 1024 })]];
  await M.tick();
  const active = row('f1', { status: 'active' });
  assert.equal(R.rateLine(active, M.rates, 'c1'), '↑ 2.0 KB/s  ↓ 1.5 MB/s');
  assert.equal(R.rateLine(row('f1'), M.rates, 'c1'), '', 'a stopped row shows no rate');
  assert.equal(R.rateLine(active, M.rates, 'other'), '', 'another connection has no rate for it');
  assert.equal(R.rateLine(row('f2', { status: 'active' }), M.rates, 'c1'), '', 'a row the monitor has not seen');
});

test("the forward events, a host's listing and the boot reach the ports list and the session monitor on the hub", async () => {
  const { App, back } = loadPorts({ lists: [[row('a')]] });
  App.state.activeId = 'c1';
  await App.emitInTurn(App.EVENTS.forwardsChanged, {});
  await App.emitInTurn(App.EVENTS.workspaceLoaded, { hostId: 'c2' });
  assert.deepEqual(back.calls, ['list c1', 'list c2']);

  assert.equal(App.monitor.timer, null);
  App.emit(App.EVENTS.pollsStarting, {});
  try {
    assert.notEqual(App.monitor.timer, null, 'the monitor polls once the boot asks');
  } finally {
    App.monitor.stop();
  }
});

test('refresh shows the answer of its own connection only; a failed list is an empty table; the badge counts active rows', async () => {
  const { page, App, P, back } = loadPorts({ lists: [[row('a', { status: 'active' }), row('b', { status: 'active' }), row('c')]] });
  const badge = page.document.getElementById('port-count');
  await P.refresh();
  assert.equal(App.state.forwards.length, 0, 'no active connection: nothing is asked for');
  assert.deepEqual(back.calls, []);

  App.state.activeId = 'c1';
  await P.refresh();
  assert.deepEqual(back.calls, ['list c1']);
  assert.equal(App.state.forwards.length, 3);
  assert.deepEqual([badge.textContent, badge.hidden], ['2', false]);

  // An answer that arrives after the workspace moved on is dropped.
  let open;
  back.gates.push(new Promise((resolve) => { open = resolve; }));
  back.lists = [[row('late', { status: 'active' })]];
  const pending = P.refresh();
  App.state.activeId = 'c2';
  open();
  await pending;
  assert.deepEqual(App.state.forwards.map((r) => r.id), ['a', 'b', 'c']);

  // Of two refreshes the later one wins even when the earlier answers last.
  back.gates.push(new Promise((resolve) => { open = resolve; }));
  back.lists = [[row('old')], [row('new')]];
  const first = P.refresh();
  await P.refresh();
  open();
  await first;
  assert.deepEqual(App.state.forwards.map((r) => r.id), ['new']);

  back.lists = [new Error('gone')];
  await P.refresh();
  assert.equal(App.state.forwards.length, 0);
  assert.deepEqual([badge.textContent, badge.hidden], ['0', true]);
});

test('a batch shows the answered rows, clears the selection and says how it went', async () => {
  const cases = [
    [{ forwards: [row('a', { status: 'active' })], succeeded: 2, failed: [] }, ['success', 'Processed 2 forwards', '']],
    [{ forwards: [row('a')], succeeded: 1, failed: [{ id: 'b', error: 'x' }] }, ['warn', '1 succeeded, 1 failed', '']],
    [Object.assign(new Error('nope'), { code: 'internal' }), ['error', 'nope', 'Batch operation failed']],
  ];
  for (const [answer, toast] of cases) {
    const { App, P, back, toasts } = loadPorts({ batch: answer });
    await P.runBatch('start', ['a']);
    assert.deepEqual(back.calls, [], 'without an active connection nothing happens');
    App.state.activeId = 'c1';
    App.ui.selectedForwards.add('a');
    await P.runBatch('start', ['a', 'b']);
    await P.runBatch('stop', null, 'web');
    assert.deepEqual(back.calls, ['batch c1 {"action":"start","ids":["a","b"]}', 'batch c1 {"action":"stop","group":"web"}']);
    assert.deepEqual(toasts[0], toast);
    if (answer instanceof Error) continue;
    assert.deepEqual(App.state.forwards.map((r) => r.id), ['a']);
    assert.equal(App.ui.selectedForwards.size, 0);
  }
});

test('the restore switch shows the connection flag, else the setting, and is off without a connection', () => {
  const elements = makeElements(['chk-restore-forwards']);
  const box = elements['chk-restore-forwards'];
  const api = { app: { info: () => new Promise(() => {}) }, on: () => () => {} };
  const page = loadPage(['i18n.js', 'ui.js', 'sessions.js', 'layout.js', 'ports.js', 'app.js'], { globals: { api }, elements });
  const App = page.App;
  const cases = [
    // connection's field, setting, checked
    [true, false, true], [false, true, false], [undefined, false, false], [null, true, true], ['yes', false, false],
  ];
  for (const [field, legacy, checked] of cases) {
    App.state.connections = [{ id: 'c1', restoreForwards: field }];
    App.state.activeId = 'c1';
    App.state.legacyRestoreForwards = legacy;
    box.checked = !checked;
    App.syncRestoreForwards();
    assert.deepEqual([box.checked, box.disabled], [checked, false], `${field} / ${legacy}`);
  }
  App.state.activeId = null;
  App.syncRestoreForwards();
  assert.equal(box.disabled, true);
});
