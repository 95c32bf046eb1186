import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './page-context.mjs';

// The sidebar's module over the real translations and helpers; `api` stands in for the facade
// and records each call.
function loadSidebar(api = {}) {
  const calls = [];
  const wrap = (group, fns) => Object.fromEntries(Object.entries(fns).map(([op, fn]) => [op, (...args) => {
    calls.push([group + '.' + op, ...args]);
    try { return Promise.resolve(fn(...args)); } catch (e) { return Promise.reject(e); }
  }]));
  const facade = {
    connections: wrap('connections', { list: () => [], save: (input) => ({ id: 'conn-1', ...input }), delete: () => true, ...(api.connections || {}) }),
    session: wrap('session', { connect: () => null, disconnect: () => null, ...(api.session || {}) }),
    sshconfig: wrap('sshconfig', { preview: () => ({ exists: false, path: '/h/.ssh/config' }), import: () => [], ...(api.sshconfig || {}) }),
  };
  const page = loadPage(['i18n.js', 'ui.js', 'sessions.js', 'connections.js'], { globals: { api: facade } });
  const App = page.App;
  App.confirm = async () => true;
  const toasts = [];
  App.toast = (message, opts) => { toasts.push({ message, ...(opts || {}) }); return null; };
  return { App, C: App.connections, calls, toasts };
}

const coded = (code, message) => Object.assign(new Error(message), { code, message });

const savedHop = (over = {}) => ({ host: 'jump.example', port: 22, username: 'ops', authType: 'password', privateKeyPath: '',
  has_password: true, has_passphrase: false, has_private_key: false, ...over });
const savedConn = (over = {}) => ({ id: 'conn-9-1', name: 'prod', host: 'target.example', port: 22, username: 'root',
  authType: 'password', privateKeyPath: '', hostKeyPolicy: 'tofu', homeDir: '', jump: [],
  has_password: true, has_passphrase: false, has_private_key: false, forwards: [{ id: 'f' }], restoreForwards: false, agent: '/a', ...over });

test('a hop is the same hop whatever brackets, case, blanks or default port say', () => {
  const { C } = loadSidebar();
  const id = (host, port, username) => C.hopIdentity({ host, port, username });
  const same = [
    [['Jump.Example', '22', 'ops'], [' jump.example ', '', ' OPS ']],
    [['[::1]', '0', 'a'], ['::1', '22', 'a']],
    [['h', 22, 'u'], ['h', '22', 'u']],
  ];
  for (const [a, b] of same) assert.equal(id(...a), id(...b), `${a} ~ ${b}`);
  const different = [
    [['h', '22', 'u'], ['h', '2222', 'u']],
    [['h', '22', 'u'], ['h', '22', 'v']],
    [['[h', '22', 'u'], ['h', '22', 'u']],
    // Text only: another spelling of the same IPv6 address is another hop here.
    [['0:0:0:0:0:0:0:1', '22', 'u'], ['::1', '22', 'u']],
  ];
  for (const [a, b] of different) assert.notEqual(id(...a), id(...b), `${a} vs ${b}`);
});

test('a port field passes only as a whole number from 1 to 65535', () => {
  const { C } = loadSidebar();
  const cases = [['22', 22], [' 8022 ', 8022], ['1', 1], ['65535', 65535], ['', null], ['0', null], ['65536', null],
    ['1.5', null], ['-1', null], ['22a', null], ['1e3', null]];
  for (const [value, expected] of cases) assert.equal(C.parsePort(value), expected, JSON.stringify(value));
  assert.equal(C.portValue(''), 22);
  assert.equal(C.portValue('0'), 22);
  assert.equal(C.portValue('2200'), 2200);
});

test('the client checks of Save stop at the first failure, in their order', () => {
  const { C } = loadSidebar();
  const form = (over, rows = []) => {
    const m = C.newFormModel(null);
    Object.assign(m, { host: 'target', username: 'root', port: '22' }, over);
    m.rows = rows.map((r) => Object.assign(C.newHopRow(null), { host: 'j', username: 'u', port: '22', password: 'pw' }, r));
    return m;
  };
  const cases = [
    [form({ host: ' ', username: '' }), 'err.host', -1],
    [form({ username: ' ' }), 'err.username', -1],
    [form({ port: '' }), 'err.port', -1],
    [form({ port: '70000' }), 'err.port', -1],
    [form({}, [{}, {}, {}, {}, {}]), 'conn.jump.max', -1],
    [form({}, [{}, { host: '' }]), 'conn.jump.error.host', 1],
    [form({}, [{ username: '' }]), 'conn.jump.error.username', 0],
    [form({}, [{ port: '0' }]), 'conn.jump.error.port', 0],
    [form({}, [{ password: '' }]), 'conn.jump.error.password', 0],
    [form({}, [{ authType: 'key', keyPath: ' ' }]), 'conn.jump.error.key', 0],
    // The target behind brackets and in capitals, on the default port.
    [form({ host: 'Target', port: '' }, [{ host: '[target]', port: '22' }]), 'err.port', -1],
    [form({ host: 'Target' }, [{ host: ' [target]', port: '22' }]), 'conn.jump.loop', 0],
    [form({}, [{ host: 'J', username: 'U' }, { host: 'j ', username: 'u' }]), 'conn.jump.loop', 1],
    [form({}, [{ authType: 'agent', password: '' }, { host: 'j', username: 'other' }]), null, null],
    [form({}, [{ host: 'a' }, { host: 'b' }, { host: 'a' }, { host: 'd' }]), null, null],
  ];
  for (const [model, key, row] of cases) {
    const failure = C.validateForm(model);
    assert.equal(failure ? failure.key : null, key, JSON.stringify(model.rows.map((r) => r.host)));
    if (key) assert.equal(failure.row, row);
    if (key && row >= 0) assert.equal(model.rows[row].error, key);
  }
});

test('a saved hop keeps its secrets only while it still names the same hop', () => {
  const { C } = loadSidebar();
  const model = C.newFormModel(savedConn({ jump: [savedHop()] }));
  const row = model.rows[0];
  assert.equal(C.validateForm(model), null, 'the saved password counts');

  // Port edited away and back: the row stays marked and asks for a password again.
  row.port = '2200';
  assert.equal(C.noteIdentityEdit(row), true);
  row.port = '22';
  assert.equal(C.noteIdentityEdit(row), false);
  assert.equal(row.identityChanged, true);
  assert.equal(row.hasSavedPassword, false);
  assert.equal(C.validateForm(model).key, 'conn.jump.error.password');

  // A clear box takes the saved secret away too.
  const cleared = C.newFormModel(savedConn({ jump: [savedHop()] }));
  cleared.rows[0].clearPassword = true;
  assert.equal(C.validateForm(cleared).key, 'conn.jump.error.password');
  const keyHop = C.newFormModel(savedConn({ jump: [savedHop({ authType: 'key', has_private_key: true, has_password: false })] }));
  assert.equal(C.validateForm(keyHop), null, 'a saved key stands in for a key path');
  // A saved value outside the three kinds opens as password.
  assert.equal(C.newHopRow(savedHop({ authType: 'kerberos' })).authType, 'password');
});

test('Save sends the target fields and never the agent, forwards or restore flag', () => {
  const { C } = loadSidebar();
  const model = C.newFormModel(savedConn());
  Object.assign(model, { name: ' prod ', host: ' target.example ', username: ' root ', port: '2222', homeDir: '  ' });
  const input = C.buildSaveInput(model);
  assert.deepEqual({ ...input }, { id: 'conn-9-1', name: 'prod', host: 'target.example', username: 'root', port: 2222,
    authType: 'password', homeDir: null, hostKeyPolicy: 'tofu' });

  const fresh = C.newFormModel(null);
  Object.assign(fresh, { host: 'h', username: 'u', password: 's3cret', homeDir: ' /srv ' });
  const sent = C.buildSaveInput(fresh);
  assert.equal('id' in sent, false);
  assert.equal(sent.password, 's3cret');
  assert.equal(sent.homeDir, '/srv');
  assert.equal(sent.port, 22);
});

test('which secrets Save sends for each way of authenticating', () => {
  const { C } = loadSidebar();
  const build = (conn, edit) => { const m = C.newFormModel(conn); edit(m); return { ...C.buildSaveInput(m) }; };
  const pick = (input) => Object.fromEntries(['password', 'passphrase', 'privateKey', 'privateKeyPath']
    .filter((k) => k in input).map((k) => [k, input[k]]));
  const keyConn = savedConn({ authType: 'key', privateKeyPath: '', has_private_key: true, has_passphrase: true, has_password: false });
  const cases = [
    ['blank password keeps the saved one', savedConn(), () => {}, {}],
    ['cleared password', savedConn(), (m) => { m.clearPassword = true; }, { password: null }],
    ['a password box cleared under agent is not sent', savedConn(), (m) => { m.authType = 'agent'; m.clearPassword = true; m.password = 'x'; }, {}],
    ['key content replaces', keyConn, (m) => { m.keyContent = 'KEY'; m.passphrase = 'pp'; }, { privateKey: 'KEY', passphrase: 'pp' }],
    ['a new key path clears the saved inline key', keyConn, (m) => { m.keyPath = ' ~/.ssh/id '; }, { privateKeyPath: '~/.ssh/id', privateKey: null }],
    ['the saved key path again keeps the inline key', savedConn({ authType: 'key', privateKeyPath: '~/.ssh/id', has_private_key: true }),
      () => {}, { privateKeyPath: '~/.ssh/id' }],
    ['cleared key and passphrase', keyConn, (m) => { m.clearPrivateKey = true; m.clearPassphrase = true; }, { privateKey: null, passphrase: null }],
    ['the key path goes only with key authentication', savedConn({ privateKeyPath: '~/.ssh/id' }), (m) => { m.authType = 'agent'; }, {}],
  ];
  for (const [name, conn, edit, expected] of cases) assert.deepEqual(pick(build(conn, edit)), expected, name);
});

test('hop rows send their own fields and only the secrets typed or cleared', () => {
  const { C } = loadSidebar();
  const conn = savedConn({ jump: [savedHop({ host: 'a', username: 'ua' }), savedHop({ host: 'b', username: 'ub', authType: 'key',
    privateKeyPath: '~/.ssh/b', has_password: false, has_private_key: true, has_passphrase: true })] });
  const model = C.newFormModel(conn);
  // Reordered: both rows keep their saved secrets and send none.
  model.rows.reverse();
  let input = C.buildSaveInput(model);
  assert.deepEqual(input.jump.map((h) => ({ ...h })), [
    { host: 'b', username: 'ub', privateKeyPath: '~/.ssh/b', port: 22, authType: 'key' },
    { host: 'a', username: 'ua', privateKeyPath: '', port: 22, authType: 'password' },
  ]);
  model.rows[0].passphrase = 'pp';
  model.rows[0].clearPrivateKey = true;
  model.rows[1].password = 'pw';
  model.rows[1].clearPassphrase = true;
  input = C.buildSaveInput(model);
  assert.deepEqual(input.jump.map((h) => ({ ...h })), [
    { host: 'b', username: 'ub', privateKeyPath: '~/.ssh/b', port: 22, authType: 'key', passphrase: 'pp', privateKey: null },
    { host: 'a', username: 'ua', privateKeyPath: '', port: 22, authType: 'password', password: 'pw', passphrase: null },
  ]);
  // A typed passphrase under password authentication is not a passphrase to store.
  model.rows[1].passphrase = 'stray';
  model.rows[1].clearPassphrase = false;
  assert.equal('passphrase' in C.buildSaveInput(model).jump[1], false);

  model.rows.length = 0;
  assert.equal('jump' in C.buildSaveInput(model), false, 'no rows sends no chain, which removes the saved one');
});

test('the route line and the list helpers', () => {
  const { C } = loadSidebar();
  const rows = [{ username: 'ops', host: 'a', port: '2200' }, { username: '', host: '', port: '' }];
  assert.equal(C.routeText(rows, 'target', '22'), 'ops@a:2200 → …:22 → target:22');
  assert.equal(C.tone('conn-1'), [...'conn-1'].reduce((h, ch) => ((h * 31) + ch.codePointAt(0)) >>> 0, 0) % 6);
  const cases = [[{ name: ' prod' }, 'P'], [{ name: '', username: 'root' }, 'R'], [{ host: 'ĳx' }, 'Ĳ'], [{ name: '  ' }, '?'], [{}, '?']];
  for (const [conn, expected] of cases) assert.equal(C.initial(conn), expected, JSON.stringify(conn));
});

test('a forced connect disconnects first, and a failed disconnect stops it', async () => {
  let disconnectError = coded('not_found', 'SSH connection not found');
  const { App, C, calls, toasts } = loadSidebar({ session: { disconnect: () => { throw disconnectError; } } });
  App.state.connections = [savedConn()];
  assert.equal(await C.connect('conn-9-1', { force: true }), true);
  assert.deepEqual(calls.map((c) => c[0]), ['session.disconnect', 'session.connect']);
  assert.equal(App.state.sessions.get('conn-9-1').state, 'connected');
  assert.equal(App.state.activeId, 'conn-9-1');
  assert.equal(toasts.at(-1).message, '连接成功');

  calls.length = 0;
  disconnectError = coded('internal', 'boom');
  assert.equal(await C.connect('conn-9-1', { force: true }), false);
  assert.deepEqual(calls.map((c) => c[0]), ['session.disconnect']);
  assert.equal(App.state.sessions.get('conn-9-1').state, 'error');
  assert.equal(toasts.at(-1).title, '连接失败');
  assert.equal(toasts.at(-1).timeout, 7000);
});

test('a failed connect leaves the connection in error and the workspace alone', async () => {
  const { App, C } = loadSidebar({ session: { connect: () => { throw coded('authentication', 'denied'); } } });
  App.state.connections = [savedConn()];
  assert.equal(await C.connect('conn-9-1'), false);
  assert.equal(App.state.sessions.get('conn-9-1').state, 'error');
  assert.equal(App.state.activeId, null);
});

test('disconnect of a session the server already dropped still clears the workspace', async () => {
  const { App, C } = loadSidebar({ session: { disconnect: () => { throw coded('not_found', 'SSH connection not found'); } } });
  const dropped = [];
  App.on('session-dropped', ({ id }) => dropped.push(id));
  Object.assign(App.state, { connections: [savedConn()], activeId: 'conn-9-1', openFile: { path: '/x' }, forwards: [{ id: 'f' }] });
  App.state.sessions.set('conn-9-1', { state: 'connected' });
  assert.equal(await C.disconnect('conn-9-1'), true);
  assert.deepEqual(dropped, ['conn-9-1']);
  assert.equal(App.state.sessions.get('conn-9-1').state, 'disconnected');
  assert.deepEqual([App.state.activeId, App.state.openFile, App.state.forwards.length], [null, null, 0]);
});

test('deleting the active connection forgets it everywhere; a refused delete changes nothing', async () => {
  let refuse = false;
  const { App, C, calls, toasts } = loadSidebar({ connections: {
    delete: () => { if (refuse) throw coded('internal', 'keyring locked'); return true; },
    list: () => [],
  } });
  const forgotten = [];
  // The file and terminal views, as they hear of a deleted connection.
  App.on('connection-removed', ({ id }) => forgotten.push('files:' + id));
  App.on('connection-removed', ({ id }) => forgotten.push('terminal:' + id));
  Object.assign(App.state, { connections: [savedConn()], activeId: 'conn-9-1' });
  App.state.sessions.set('conn-9-1', { state: 'connected' });
  C.pending.add('conn-9-1');

  refuse = true;
  assert.equal(await C.remove('conn-9-1'), false);
  assert.equal(App.state.activeId, 'conn-9-1');
  assert.equal(App.state.connections.length, 1);
  assert.equal(toasts.at(-1).title, '删除连接');

  refuse = false;
  assert.equal(await C.remove('conn-9-1'), true);
  assert.deepEqual(forgotten, ['files:conn-9-1', 'terminal:conn-9-1']);
  assert.equal(App.state.sessions.has('conn-9-1'), false);
  assert.equal(C.pending.has('conn-9-1'), false);
  assert.equal(App.state.activeId, null);
  assert.deepEqual(App.state.connections, []);
  assert.deepEqual(calls.filter((c) => c[0].startsWith('connections.')).map((c) => c[0]), ['connections.delete', 'connections.delete', 'connections.list']);

  App.confirm = async () => false;
  assert.equal(await C.remove('conn-x'), false);
  assert.equal(calls.filter((c) => c[0] === 'connections.delete').length, 2, 'no delete without a yes');
});

test('a row click connects, activates or does nothing by the session state', async () => {
  const { App, C, calls } = loadSidebar();
  App.state.connections = [savedConn()];
  App.state.sessions.set('conn-9-1', { state: 'connecting' });
  await C.onItemClick('conn-9-1');
  assert.equal(App.state.activeId, 'conn-9-1');
  assert.equal(calls.length, 0, 'a connecting session is only shown');
  App.state.sessions.set('conn-9-1', { state: 'error' });
  await C.onItemClick('conn-9-1');
  assert.deepEqual(calls.map((c) => c[0]), ['session.disconnect', 'session.connect']);
});

test('the import selection keeps the order in which hosts were checked', () => {
  const { C } = loadSidebar();
  const selection = C.selectionOrder(['a', 'b', 'c']);
  selection.set('a', false);
  selection.set('b', false);
  selection.set('a', true);
  assert.deepEqual([...selection.names()], ['c', 'a']);
});

test('an import whose preview finds no file warns with its path and opens no dialog', async () => {
  const { C, toasts } = loadSidebar();
  assert.equal(await C.importFromSshConfig(), false);
  assert.deepEqual({ ...toasts.at(-1) }, { message: '未找到 /h/.ssh/config。请先创建 SSH 配置，或手动添加连接。', type: 'warn' });
  const empty = loadSidebar({ sshconfig: { preview: () => ({ exists: true, path: '/h/.ssh/config', hosts: [] }) } });
  assert.equal(await empty.C.importFromSshConfig(), false);
  assert.equal(empty.toasts.at(-1).message, '没有可导入的 Host 条目（只含通配符的条目已跳过）。');
});

test('every text the sidebar shows exists in both languages', () => {
  const { App } = loadSidebar();
  const page = loadPage(['i18n.js']);
  const keys = ['agent.hint', 'auth.agent', 'auth.key', 'auth.password', 'cancel', 'conn.auth', 'conn.browse', 'conn.browse.loaded',
    'conn.clearPassphrase', 'conn.clearPassword', 'conn.clearPrivateKey', 'conn.delete.msg', 'conn.delete.ok', 'conn.delete.title',
    'conn.edit', 'conn.homeDir', 'conn.homeDir.hint', 'conn.host', 'conn.hostKeyPolicy', 'conn.hostKeyPolicy.hint', 'conn.jump',
    'conn.jump.add', 'conn.jump.agent', 'conn.jump.auth', 'conn.jump.down', 'conn.jump.error.host', 'conn.jump.error.key',
    'conn.jump.error.password', 'conn.jump.error.port', 'conn.jump.error.username', 'conn.jump.host', 'conn.jump.keyPath',
    'conn.jump.loop', 'conn.jump.max', 'conn.jump.order', 'conn.jump.passphrase', 'conn.jump.password', 'conn.jump.port',
    'conn.jump.remove', 'conn.jump.route', 'conn.jump.up', 'conn.jump.username', 'conn.keyContent', 'conn.keyFile', 'conn.name',
    'conn.new', 'conn.passphrase', 'conn.password', 'conn.port', 'conn.save', 'conn.saveConnect', 'conn.username', 'conn.via',
    'discard.msg', 'discard.ok', 'discard.title', 'err.host', 'err.keyReadFailed', 'err.keyTooLarge', 'err.port', 'err.username',
    'files.listFailed', 'hostkey.accept', 'hostkey.strict', 'hostkey.tofu', 'local.close', 'local.entry.aria', 'local.entry.sub',
    'local.entry.title', 'local.label', 'local.shell.powershell', 'local.shell.unix', 'local.status.ready', 'mini.forwards',
    'ph.homeDir', 'ph.host', 'ph.keyContent', 'ph.keyPath', 'ph.name', 'ph.passphrase', 'ph.passphrase.saved', 'ph.password',
    'ph.password.saved', 'ph.username', 'sidebar.delete', 'sidebar.edit', 'sidebar.empty', 'sshconfig.empty', 'sshconfig.forwards',
    'sshconfig.hint', 'sshconfig.import', 'sshconfig.imported', 'sshconfig.jump', 'sshconfig.key', 'sshconfig.missing',
    'sshconfig.none', 'sshconfig.selectAll', 'sshconfig.title', 'status.connectFailed', 'status.connected', 'status.connecting',
    'status.disconnected', 'status.ready', 'toast.connDeleted', 'toast.connSaved', 'toast.connUpdated', 'toast.connectOk',
    'workspace.disconnect'];
  assert.equal(keys.length, 108);
  for (const lang of ['zh', 'en']) {
    page.setLang(lang);
    for (const key of keys) assert.notEqual(page.t(key), key, `${lang} ${key}`);
  }
  assert.ok(App.connections);
});
