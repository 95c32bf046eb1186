// The ports tab in the real window against a real sshd test host: a saved connection (secret in
// the real keyring) with a stored, exposed dynamic forward; local and dynamic forwards added
// through the form and carrying bytes from a client on this side to a loopback echo server;
// a group change of a forward on port 0; a group stopped as a batch; a running forward deleted;
// a start on a port in use that leaves nothing behind; and the restore switch across a reload
// and two reconnects.
//
// Environment: OTL_OSTREL (the desktop program), OTL_KEYRING_PROBE (writes secrets the
// program's way), OTL_TEST_HOSTS (starts the sshd test host), OTL_ARTIFACTS (screenshots), a
// display, the run's session keyring and a private HOME.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { until } from '../window/driver.mjs';
import { desktopWindow, keyringProbe as keyring, startTestHosts } from '../window/harness.mjs';

const app = desktopWindow('ports');
const { exec, text, visible, shot } = app;

const ID = 'conn-1700000000000-7';
const ACCOUNT = `otl-vantle:connection:${ID}:password`;
const EXPOSED = 'fwd-1700000000000-exposed';
const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'otl-ports-e2e-'));
const secretsDir = path.join(dataDir, 'secrets');
const configPath = path.join(dataDir, 'config.json');

let driver;
let testHost;
let host;
let echo;
const sockets = new Set();

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

async function freePort() {
  const server = net.createServer();
  const port = await listen(server);
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// A client that keeps sending through a forward (and reads the echo back) until stopped.
function pump(socket) {
  sockets.add(socket);
  const chunk = Buffer.alloc(16384, 0x5a);
  let timer = null;
  const state = { received: 0, stop: () => { clearInterval(timer); socket.destroy(); sockets.delete(socket); } };
  socket.on('data', (data) => { state.received += data.length; });
  socket.on('error', () => {});
  timer = setInterval(() => { if (!socket.destroyed) socket.write(chunk); }, 25);
  return state;
}

function connectTcp(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => resolve(socket));
    socket.once('error', reject);
  });
}

function read(socket, n) {
  return new Promise((resolve, reject) => {
    let buffer = Buffer.alloc(0);
    const onData = (data) => {
      buffer = Buffer.concat([buffer, data]);
      if (buffer.length < n) return;
      socket.off('data', onData);
      socket.off('error', reject);
      if (buffer.length > n) socket.unshift(buffer.subarray(n));
      resolve(buffer.subarray(0, n));
    };
    socket.on('data', onData);
    socket.once('error', reject);
  });
}

// A SOCKS5 CONNECT to 127.0.0.1:port through the proxy, no authentication.
async function socksConnect(proxyPort, port) {
  const socket = await connectTcp(proxyPort);
  socket.write(Buffer.from([5, 1, 0]));
  assert.deepEqual([...(await read(socket, 2))], [5, 0]);
  socket.write(Buffer.from([5, 1, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff]));
  const reply = await read(socket, 10);
  assert.equal(reply[1], 0, 'the proxy connected');
  return socket;
}

const rowIds = () => exec(() => Array.from(document.querySelectorAll('#fwd-rows tr')).map((tr) => tr.dataset.fwdId));
const cell = (id, css) => exec((i, c) => { const tr = Array.from(document.querySelectorAll('#fwd-rows tr')).find((r) => r.dataset.fwdId === i);
  const n = tr && tr.querySelector(c); return n ? n.textContent : null; }, id, css);
const forwards = () => exec(() => window.App.state.forwards.map((f) => ({ id: f.id, status: f.status, bindPort: f.bindPort, group: f.group, label: f.label })));
// The list as the view shows it after a refresh of its own.
const listed = () => driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
  window.App.ports.refresh().then(() => done(window.App.state.forwards.map((f) => ({ id: f.id, status: f.status }))));`);
// Resolves once the monitor has taken `n` more samples (at most 10 s).
const samples = (n) => driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
  const M = window.App.monitor; const end = Date.now() + 10000;
  const lastT = () => (M.history.length ? M.history[M.history.length - 1].t : null);
  let last = lastT(); let seen = 0;
  (function wait() {
    if (lastT() !== last) { seen += 1; last = lastT(); }
    if (seen >= ${n} || Date.now() > end) done(seen); else setTimeout(wait, 100);
  })();`);
const savedForwards = () => JSON.parse(fs.readFileSync(configPath, 'utf8')).connections.find((c) => c.id === ID).forwards;
const toasts = () => exec(() => window.__toasts.slice());
const stateOf = () => exec((i) => (window.App.state.sessions.get(i) || {}).state || 'disconnected', ID);

// What of the table does not fit its pane: a sideways scroll, an action button outside the
// pane, a label cut short. Empty when everything shows.
const unfit = () => exec(() => {
  const wrap = document.querySelector('.fwd-table-wrap');
  const pane = wrap.getBoundingClientRect();
  const out = [];
  if (wrap.scrollWidth > wrap.clientWidth) out.push(`scrolls: ${wrap.scrollWidth} > ${wrap.clientWidth}`);
  for (const b of wrap.querySelectorAll('.fwd-actions .btn')) {
    const r = b.getBoundingClientRect();
    if (r.left < pane.left || r.right > pane.right) out.push(`${b.textContent} at ${r.left}..${r.right} of ${pane.left}..${pane.right}`);
  }
  for (const l of wrap.querySelectorAll('.fwd-label')) {
    if (l.scrollHeight > l.clientHeight || l.scrollWidth > l.clientWidth) out.push(`label cut: ${l.textContent}`);
  }
  return out;
});
const THEMES = ['midnight', 'daylight', 'phosphor', 'nebula'];

async function setField(name, value) {
  const css = `.fwd-form input[name="${name}"]`;
  await exec((c) => { const n = document.querySelector(c); n.value = ''; n.dispatchEvent(new Event('input')); }, css);
  await driver.findElement(By.css(css)).sendKeys(String(value));
}
const pickType = (n) => driver.findElement(By.css(`.fwd-type-seg .seg-opt:nth-child(${n})`)).click();
const formValue = (name) => exec((n) => document.querySelector(`.fwd-form input[name="${n}"]`).value, name);

async function openForm() {
  await driver.findElement(By.id('btn-fwd-add')).click();
  await until(() => visible('.fwd-form'), 3000, 'the form');
  // The dialog takes its first focus a moment after it opens; typing starts after that.
  await until(() => exec(() => Boolean(document.activeElement && document.activeElement.closest('.fwd-form'))), 3000, 'the form focus');
}
const submitForm = () => driver.findElement(By.css('.modal-foot .primary')).click();

async function connect() {
  await exec((i) => window.App.connections.connect(i), ID);
  await until(async () => (await stateOf()) === 'connected', 30000, 'the session', toasts);
  await until(() => exec((i) => window.App.state.activeId === i, ID), 5000, 'the active workspace');
  await driver.findElement(By.css('.tab[data-tab="ports"]')).click();
}

test.before(async () => {
  testHost = await startTestHosts();
  host = testHost.info;
  echo = net.createServer((socket) => { sockets.add(socket); socket.on('error', () => {}); socket.pipe(socket); });
  echo.port = await listen(echo);
  fs.mkdirSync(secretsDir, { recursive: true, mode: 0o700 });
  // A stored dynamic forward on every interface: it is never started here, only shown.
  const exposed = { id: EXPOSED, type: 'dynamic', bindHost: '0.0.0.0', bindPort: 1080, destHost: '', destPort: 0, group: '' };
  const profile = { id: ID, name: 'ports', host: '127.0.0.1', port: host.port, username: host.user, authType: 'password',
    privateKeyPath: '', agent: '', hostKeyPolicy: 'tofu', homeDir: '', jump: [], restoreForwards: false, forwards: [exposed],
    hasPassword: true, hasPassphrase: false, hasPrivateKey: false };
  fs.writeFileSync(configPath, JSON.stringify({ connections: [profile], settings: { language: 'en' } }, null, 2), { mode: 0o600 });
  assert.equal(keyring(`write otl-vantle-user ${ACCOUNT} ${secretsDir} ${host.password}`), 'ok');
  driver = await app.open({ env: { OTL_DATA_DIR: dataDir } });
  // The transfer station's panel starts open beside the views; these checks are about the
  // view's own width, so it is collapsed (the flag is stored, a reload keeps it).
  await exec(() => window.App.transfer.toggle(false));
  await exec(() => { window.__toasts = []; const show = window.App.toast; window.App.toast = (m, o) => { window.__toasts.push(String(m)); return show(m, o); }; });
  await connect();
});

test.after(async () => {
  for (const socket of sockets) socket.destroy();
  if (echo) await new Promise((resolve) => echo.close(resolve));
  await app.close();
  if (testHost) await testHost.stop();
  keyring(`remove otl-vantle-user ${ACCOUNT}`);
  fs.rmSync(dataDir, { recursive: true, force: true });
});

test('a stored exposed forward shows stopped with its warning badge, Start and Delete', async () => {
  await until(async () => (await rowIds()).includes(EXPOSED), 5000, 'the stored row');
  assert.deepEqual(await text('#fwd-table thead th'),
    ['', 'Type', 'Forward', 'Local address', 'Status', 'Conns', 'Traffic', 'Group', 'Actions']);
  assert.equal(await cell(EXPOSED, '.fwd-kind'), 'Dynamic -D');
  assert.equal(await cell(EXPOSED, '.fwd-addr'), '0.0.0.0:1080');
  assert.equal(await cell(EXPOSED, '.fwd-exposed'), 'SOCKS5 is unauthenticated and exposed to the network');
  assert.equal(await cell(EXPOSED, '.fwd-status'), 'Disconnected');
  assert.equal(await cell(EXPOSED, '.fwd-actions'), 'StartDelete');
  assert.equal(await visible('#port-count'), false, 'the badge counts active rows only');
  assert.equal(await exec(() => document.getElementById('chk-restore-forwards').checked), false);
  await shot('ports-exposed');
});

test('the form switches its labels and ports with the type, warns about a non-loopback address and refuses one a listener of this machine may not use', async () => {
  await openForm();
  const labels = () => text('.fwd-form .form-grid .field-label');
  assert.deepEqual(await labels(), ['Local listen address', 'Local listen port', 'Remote target host', 'Remote target port']);
  assert.equal(await formValue('bindPort'), '8080');
  await pickType(3);
  assert.equal(await formValue('bindPort'), '1080');
  assert.equal(await visible('.fwd-dest'), false, 'a dynamic forward has no destination');
  assert.deepEqual((await labels()).slice(0, 2), ['Local listen address', 'Local proxy port']);
  await pickType(2);
  assert.equal(await formValue('bindPort'), '8080');
  assert.deepEqual(await labels(), ['Remote listen address', 'Remote listen port', 'Local target host', 'Local target port']);
  await setField('bindPort', 9000);
  await pickType(1);
  assert.equal(await formValue('bindPort'), '9000', 'a typed port stays between local and remote');
  await setField('bindHost', '0.0.0.0');
  assert.equal((await text('.fwd-warn'))[0], '⚠ Local forwards must bind a loopback address: 127.0.0.1, ::1 or localhost.');
  await pickType(2);
  assert.equal((await text('.fwd-warn'))[0], "⚠ Remote listen address is not loopback: the port is exposed to the remote host's network.");
  await shot('ports-form-warning');
  // The destination port is checked first; nothing is sent.
  await setField('destPort', 0);
  await setField('bindPort', 'x');
  const before = savedForwards().length;
  await submitForm();
  assert.equal((await text('.fwd-form .form-error'))[0], 'Destination port is required');
  assert.equal(savedForwards().length, before);
  // A dynamic forward on a reachable address is refused with the loopback rule's own words,
  // before anything is sent.
  await pickType(3);
  await setField('bindHost', '0.0.0.0');
  await setField('bindPort', 1081);
  const dynamicRule = 'Dynamic forwards must bind a loopback address (127.x.x.x, ::1 or localhost): a SOCKS5 proxy does not authenticate its clients.';
  assert.equal((await text('.fwd-warn'))[0], '⚠ ' + dynamicRule);
  await submitForm();
  assert.equal((await text('.fwd-form .form-error'))[0], dynamicRule);
  assert.equal(savedForwards().length, before);
  await driver.findElement(By.css('.modal-foot .ghost')).click();
  assert.equal(await visible('.fwd-form'), false);
});

let localId;
let localPort;
let dynamicId;
let dynamicPort;

test('a local forward added through the form runs and carries bytes with moving rates', async () => {
  localPort = await freePort();
  await openForm();
  await setField('bindPort', localPort);
  await setField('destPort', echo.port);
  await setField('group', 'web');
  await shot('ports-form');
  await submitForm();
  await until(async () => !(await visible('.fwd-form')), 10000, 'the form to close', () => text('.fwd-form .form-error'));
  const added = (await forwards()).find((f) => f.bindPort === localPort);
  assert.ok(added, 'the new row');
  localId = added.id;
  assert.equal(added.status, 'active');
  assert.ok((await toasts()).includes(`Forward started: ${added.label}`), JSON.stringify(await toasts()));
  assert.equal((await text('#port-count'))[0], '1');
  assert.equal(await cell(localId, '.fwd-status'), 'Active');
  assert.equal(await cell(localId, '.fwd-actions'), 'Stop');

  const client = pump(await connectTcp(localPort));
  try {
    await until(() => client.received > 0, 10000, 'the echo through the forward');
    const rate = () => cell(localId, '.fwd-rate');
    const first = await until(async () => { const r = await rate(); return /^↑ [1-9][\d.]* [KM]?B\/s {2}↓ [1-9]/.test(r) && r; }, 10000, 'a rate', rate);
    await until(async () => (await rate()) !== first, 10000, 'the rate to move', rate);
    await driver.findElement(By.id('btn-fwd-refresh')).click();
    await until(async () => (await cell(localId, '.fwd-conns')) === '1', 5000, 'one connection', () => cell(localId, '.fwd-conns'));
    assert.match(await cell(localId, '.fwd-totals'), /^↑ [1-9][\d.]* [KM]?B ↓ [1-9]/);
    assert.deepEqual(await unfit(), []);
    await shot('ports-table-rates');
  } finally {
    client.stop();
  }
});

test('a dynamic forward added through the form proxies a SOCKS5 client', async () => {
  dynamicPort = await freePort();
  await openForm();
  await pickType(3);
  await setField('bindPort', dynamicPort);
  await submitForm();
  await until(async () => !(await visible('.fwd-form')), 10000, 'the form to close', () => text('.fwd-form .form-error'));
  const added = (await forwards()).find((f) => f.bindPort === dynamicPort);
  dynamicId = added.id;
  assert.equal(added.status, 'active');
  assert.equal(await cell(dynamicId, '.fwd-kind'), 'Dynamic -D');
  const client = pump(await socksConnect(dynamicPort, echo.port));
  try {
    await until(() => client.received > 0, 10000, 'the echo through the proxy');
    await until(async () => /^↑ [1-9]/.test(await cell(dynamicId, '.fwd-rate')), 10000, 'a rate', () => cell(dynamicId, '.fwd-rate'));
    assert.equal((await text('#port-count'))[0], '2');
    await shot('ports-dynamic-rates');
    // The widest the table gets here (an exposed row, live rates) fits the default window
    // beside the open sidebar in every theme.
    const theme = await exec(() => document.documentElement.dataset.theme);
    for (const th of THEMES) {
      await exec((name) => window.App.setTheme(name), th);
      assert.deepEqual(await unfit(), [], th);
      await shot('ports-rates-' + th);
    }
    await exec((name) => window.App.setTheme(name), theme);
  } finally {
    client.stop();
  }
});

test('a running forward on port 0 shows its chosen port, and a group change saves 0', async () => {
  await openForm();
  await setField('bindPort', 0);
  await setField('destPort', echo.port);
  await submitForm();
  await until(async () => !(await visible('.fwd-form')), 10000, 'the form to close', () => text('.fwd-form .form-error'));
  const ids = (await forwards()).map((f) => f.id);
  const id = ids.find((i) => ![EXPOSED, localId, dynamicId].includes(i));
  const row = (await forwards()).find((f) => f.id === id);
  assert.ok(row.bindPort > 0, 'the chosen port is shown');
  assert.equal(await cell(id, '.fwd-addr'), `127.0.0.1:${row.bindPort}`);
  await exec((i) => {
    const select = Array.from(document.querySelectorAll('#fwd-rows tr')).find((r) => r.dataset.fwdId === i).querySelector('.fwd-group');
    select.value = 'web';
    select.dispatchEvent(new Event('change'));
  }, id);
  await until(async () => ((await forwards()).find((f) => f.id === id) || {}).group === 'web', 5000, 'the new group');
  const saved = savedForwards().find((f) => f.id === id);
  assert.deepEqual([saved.group, saved.bindPort], ['web', 0]);
  assert.equal(savedForwards().find((f) => f.id === localId).bindPort, localPort);
  assert.equal(((await forwards()).find((f) => f.id === id)).status, 'active', 'the group change leaves it running');
});

test('a group filter shows its rows and stops the group as a batch', async () => {
  await exec(() => { const s = document.getElementById('fwd-group-filter'); s.value = 'web'; s.dispatchEvent(new Event('change')); });
  assert.deepEqual(await text('#fwd-group-filter option'), ['All groups', 'Ungrouped', 'web']);
  const web = (await forwards()).filter((f) => f.group === 'web').map((f) => f.id);
  assert.equal(web.length, 2);
  assert.deepEqual(await rowIds(), web);
  assert.equal(await visible('#btn-fwd-stop-group'), true);
  await shot('ports-group-filter');
  await driver.findElement(By.id('btn-fwd-stop-group')).click();
  await until(async () => (await toasts()).includes('Processed 2 forwards'), 10000, 'the batch toast', toasts);
  for (const id of web) assert.equal(await cell(id, '.fwd-status'), 'Disconnected');
  await assert.rejects(connectTcp(localPort), 'the stopped forward no longer listens');
  assert.equal((await text('#port-count'))[0], '1', 'the dynamic forward still runs');
  await exec(() => { const s = document.getElementById('fwd-group-filter'); s.value = '__all__'; s.dispatchEvent(new Event('change')); });
  assert.equal((await rowIds()).length, 4);
});

test('a selected row starts as a batch, stops from its own button and copies its address', async () => {
  const boxState = () => exec(() => { const b = document.getElementById('fwd-select-all'); return [b.checked, b.indeterminate]; });
  assert.equal(await driver.findElement(By.id('btn-fwd-start-sel')).isEnabled(), false, 'nothing selected yet');
  await driver.findElement(By.css(`#fwd-rows tr[data-fwd-id="${localId}"] .fwd-check`)).click();
  assert.deepEqual(await boxState(), [false, true]);
  await driver.findElement(By.id('btn-fwd-start-sel')).click();
  await until(async () => (await toasts()).includes('Processed 1 forwards'), 10000, 'the batch toast', toasts);
  assert.equal(await cell(localId, '.fwd-status'), 'Active');
  assert.deepEqual(await boxState(), [false, false], 'the batch cleared the selection');
  (await connectTcp(localPort)).destroy();

  await driver.findElement(By.css(`#fwd-rows tr[data-fwd-id="${localId}"] .fwd-copy`)).click();
  await until(async () => (await toasts()).includes('Copied to clipboard'), 5000, 'the copy toast', toasts);

  await driver.findElement(By.css(`#fwd-rows tr[data-fwd-id="${localId}"] .fwd-stop`)).click();
  await until(async () => (await toasts()).includes('Forward stopped'), 10000, 'the stop toast', toasts);
  assert.equal(await cell(localId, '.fwd-status'), 'Disconnected');
  await assert.rejects(connectTcp(localPort), 'the stopped forward no longer listens');
});

test('deleting a running forward asks, stops it and drops its record', async () => {
  await exec((i) => { window.App.ports.remove(i); }, dynamicId);
  await until(() => visible('.confirm-msg'), 3000, 'the confirmation');
  assert.equal((await text('.confirm-msg'))[0], 'Delete this forward record? It will not be restored after an app restart.');
  await driver.findElement(By.css('.modal-foot .danger')).click();
  await until(async () => !(await rowIds()).includes(dynamicId), 5000, 'the row to go');
  assert.ok((await toasts()).includes('Forward record deleted'));
  assert.equal(savedForwards().some((f) => f.id === dynamicId), false);
  await assert.rejects(connectTcp(dynamicPort), 'the deleted forward no longer listens');
  // A stopped one goes the same way; the stop's not-found is not an error.
  await driver.findElement(By.css(`#fwd-rows tr[data-fwd-id="${EXPOSED}"] .fwd-delete`)).click();
  await until(() => visible('.confirm-msg'), 3000, 'the confirmation');
  await driver.findElement(By.css('.modal-foot .danger')).click();
  await until(async () => !(await rowIds()).includes(EXPOSED), 5000, 'the stopped row to go');
  assert.equal(await visible('#port-count'), false, JSON.stringify(await forwards()));
});

test('a start on a port in use leaves no row and shows the error in the form', async () => {
  const busy = net.createServer();
  const port = await listen(busy);
  try {
    const before = savedForwards().map((f) => f.id);
    await openForm();
    await setField('bindPort', port);
    await setField('destPort', echo.port);
    await submitForm();
    await until(async () => (await text('.fwd-form .form-error'))[0], 10000, 'the form error',
      async () => [await toasts(), await forwards(), port]);
    // The local listener's own failure, not the remote refusal's words.
    assert.equal((await text('.fwd-form .form-error'))[0],
      'Could not open the listener on this machine: Could not bind loopback tunnel: Address already in use');
    assert.equal(await visible('.fwd-form'), true, 'the dialog stays open');
    assert.equal(await formValue('bindPort'), String(port), 'with its values');
    assert.deepEqual(savedForwards().map((f) => f.id), before, 'the definition was rolled back');
    assert.deepEqual(await rowIds(), before);
    await shot('ports-form-in-use');
    await driver.findElement(By.css('.modal-foot .ghost')).click();
  } finally {
    await new Promise((resolve) => busy.close(resolve));
  }
});

async function reconnect() {
  await exec((i) => window.App.connections.disconnect(i), ID);
  await until(async () => (await stateOf()) === 'disconnected', 10000, 'the disconnect');
  await connect();
  await driver.findElement(By.id('btn-fwd-refresh')).click();
}

test('the restore switch survives a reload and decides whether the forwards come back', async () => {
  const box = () => exec(() => document.getElementById('chk-restore-forwards').checked);
  assert.equal(await box(), false);
  await driver.findElement(By.css('.restore-switch .switch')).click();
  await until(async () => (await toasts()).includes('Auto-start forwards enabled'), 5000, 'the toast', toasts);
  assert.equal(JSON.parse(fs.readFileSync(configPath, 'utf8')).connections[0].restoreForwards, true);
  await shot('ports-restore-on');

  await driver.navigate().refresh();
  await app.booted();
  await exec(() => { window.__toasts = []; const show = window.App.toast; window.App.toast = (m, o) => { window.__toasts.push(String(m)); return show(m, o); }; });
  await exec((i) => window.App.connections.setActive(i, { force: true }), ID);
  await driver.findElement(By.css('.tab[data-tab="ports"]')).click();
  await until(box, 5000, 'the switch on after the reload');

  // Both saved forwards are stopped now; with the switch on a reconnect starts them again.
  const ids = savedForwards().map((f) => f.id);
  assert.equal(ids.length, 2);
  await reconnect();
  await until(async () => (await listed()).every((f) => f.status === 'active'), 15000, 'the restored forwards', listed);
  assert.equal((await text('#port-count'))[0], '2');
  await (await connectTcp(localPort)).destroy();

  await driver.findElement(By.css('.restore-switch .switch')).click();
  await until(async () => (await toasts()).includes('Auto-start forwards disabled'), 5000, 'the toast', toasts);
  await reconnect();
  // A restore would have started them by the time the monitor sampled the new session twice.
  assert.equal(await samples(2), 2);
  assert.deepEqual((await listed()).map((f) => f.status), ['stopped', 'stopped']);
  await assert.rejects(connectTcp(localPort), 'nothing listens after a connect without restore');
});

test('the table reads in Chinese and in every theme', async () => {
  await exec(() => window.App.setLang('zh'));
  assert.deepEqual((await text('#fwd-table thead th')).slice(1, 4), ['类型', '转发', '本地地址']);
  assert.equal(await cell(localId, '.fwd-kind'), '本地 -L');
  assert.equal(await cell(localId, '.fwd-status'), '断开');
  for (const theme of THEMES) {
    await exec((th) => window.App.setTheme(th), theme);
    assert.deepEqual(await unfit(), [], theme);
    await shot('ports-zh-' + theme);
  }
  await exec(() => window.App.setLang('en'));
  assert.equal(await cell(localId, '.fwd-status'), 'Disconnected');
});
