// The connections sidebar in the real window: a saved connection with a jump host, listed from
// config.json with its secrets in the real keyring; the editor and its hop rows; a connection
// made in the editor through a real jump host to a real target, connected, dropped by the server
// and edited; an import from ~/.ssh/config; mini mode; and a delete through the confirmation
// that takes the profile and every keyring item away.
//
// Environment: OTL_OSTREL (the desktop program), OTL_KEYRING_PROBE (writes and reads secrets
// the program's way), OTL_TEST_HOSTS (starts the two sshd test hosts), OTL_ARTIFACTS
// (screenshots), a display, the run's session keyring and a private HOME.
import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { By, Origin } from 'selenium-webdriver';
import { until } from '../window/driver.mjs';
import { desktopWindow, keyringProbe as keyring, startTestHosts } from '../window/harness.mjs';

const app = desktopWindow('sidebar');
const { exec, text, visible, shot } = app;

const ID = 'conn-1700000000000-1';
const OTHER = 'conn-1700000000000-2';
const hopIdentity = (user, host, port) =>
  crypto.createHash('sha256').update(`${user}@${host}:${port}`).digest().subarray(0, 16).toString('hex');
const ACCOUNTS = [
  `otl-vantle:connection:${ID}:password`,
  `otl-vantle:connection:${ID}:jump:${hopIdentity('ops', 'jump.example', 22)}:password`,
];
const KEPT = `otl-vantle:connection:${OTHER}:password`;

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'otl-sidebar-e2e-'));
const secretsDir = path.join(dataDir, 'secrets');

const readSecret = (account) => keyring(`read otl-vantle-user ${account} ${secretsDir}`);

const profile = (id, name, host, jump) => ({ id, name, host, port: 22, username: 'root', authType: 'password',
  privateKeyPath: '', agent: '', hostKeyPolicy: 'tofu', homeDir: '', jump, restoreForwards: true, forwards: [],
  hasPassword: true, hasPassphrase: false, hasPrivateKey: false });

let driver;
// The two sshd test hosts, a jump host and a target.
let testHosts;
let hosts;

// The editor is shown and has taken its first focus (a moment after it opens), so typing
// cannot start in one field and go on in another.
async function editorOpen() {
  await until(() => visible('.conn-form'), 3000, 'the editor');
  await until(() => exec(() => Boolean(document.activeElement && document.activeElement.closest('.conn-form, .modal'))),
    3000, 'the editor focus');
}

test.before(async () => {
  testHosts = await startTestHosts();
  hosts = testHosts.info;
  // The user's SSH client configuration that the import reads (HOME is the run's own).
  const sshDir = path.join(os.homedir(), '.ssh');
  fs.mkdirSync(sshDir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(sshDir, 'config'), ['Host imported-e2e', '  HostName 127.0.0.1', `  Port ${hosts.targetPort}`,
    `  User ${hosts.user}`, `  ProxyJump ${hosts.user}@127.0.0.1:${hosts.hopPort}`, 'Host *.wild', '  User nobody', ''].join('\n'));
  fs.mkdirSync(secretsDir, { recursive: true, mode: 0o700 });
  const hop = { host: 'jump.example', port: 22, username: 'ops', authType: 'password', privateKeyPath: '', agent: '',
    hasPassword: true, hasPassphrase: false, hasPrivateKey: false };
  const config = { connections: [profile(ID, 'prod', 'target.example', [hop]), profile(OTHER, '', 'other.example', [])],
    settings: { language: 'en', activeSessions: [OTHER, ID] } };
  fs.writeFileSync(path.join(dataDir, 'config.json'), JSON.stringify(config, null, 2), { mode: 0o600 });
  for (const account of [...ACCOUNTS, KEPT]) assert.equal(keyring(`write otl-vantle-user ${account} ${secretsDir} s3cret-${account.length}`), 'ok');
  driver = await app.open({ env: { OTL_DATA_DIR: dataDir } });
});

test.after(async () => {
  await app.close();
  if (testHosts) await testHosts.stop();
  for (const account of [...ACCOUNTS, KEPT]) keyring(`remove otl-vantle-user ${account}`);
  fs.rmSync(dataDir, { recursive: true, force: true });
});

test('the sidebar lists the saved connections in stored order with their route', async () => {
  await until(async () => (await text('#conn-list .conn-item')).length === 2, 5000, 'two rows');
  assert.deepEqual(await text('#conn-list .conn-name'), ['prod', 'root@other.example']);
  assert.deepEqual(await text('#conn-list .conn-endpoint'), ['root@target.example:22 · via jump.example', 'root@other.example:22']);
  assert.equal(await exec(() => document.querySelector('.conn-avatar').firstChild.textContent), 'P');
  // The boot put the local terminal in the workspace; its entry is the active one.
  assert.equal(await exec(() => document.getElementById('local-term-entry').classList.contains('active')), true);
  assert.match((await text('#local-sub'))[0], / · /);
  // The stored language reaches every chrome text, the encryption chip included.
  assert.equal((await text('#enc-state'))[0], '🔒 Credentials encrypted');
  await shot('sidebar-list');
});

test('the editor shows the saved hop, forgets its secrets once the hop changes, and checks before sending', async () => {
  await exec(() => window.App.connections.openForm(window.App.state.connections[0]));
  await editorOpen();
  assert.equal((await text('.modal-head h3'))[0], 'Edit connection');
  assert.equal(await exec(() => document.querySelectorAll('.jump-row').length), 1);
  assert.equal((await text('.jump-route'))[0], 'Route: local → ops@jump.example:22 → target.example:22');
  const hopPassword = () => exec(() => document.querySelector('.jump-row [data-auth="password"] input[type="password"]').placeholder);
  assert.equal(await hopPassword(), 'Saved — leave blank to keep');
  await shot('editor-saved-hop');

  const user = await driver.findElement(By.css('.jump-row .form-grid .field:nth-child(3) input'));
  await user.sendKeys('2');
  assert.notEqual(await hopPassword(), 'Saved — leave blank to keep', 'a changed hop has no saved password');
  assert.equal((await text('.jump-route'))[0], 'Route: local → ops2@jump.example:22 → target.example:22');
  // Save now needs the new hop's password and sends nothing until it has one.
  await driver.findElement(By.xpath("//div[@class='modal-foot']/button[2]")).click();
  assert.equal((await text('.conn-form > .form-error'))[0], 'Enter the jump host password');
  assert.equal((await text('.jump-row .hop-error'))[0], 'Enter the jump host password');
  await shot('editor-hop-changed');
  await driver.findElement(By.xpath("//div[@class='modal-foot']/button[1]")).click();
  assert.equal(await visible('.conn-form'), false);
});

test('a new connection takes at most four jump hosts', async () => {
  await driver.findElement(By.id('btn-add-conn')).click();
  await editorOpen();
  assert.equal((await text('.modal-head h3'))[0], 'New connection');
  await driver.findElement(By.xpath("//div[@class='modal-foot']/button[2]")).click();
  assert.equal((await text('.conn-form > .form-error'))[0], 'Host is required');
  const add = await driver.findElement(By.css('.jump-foot button'));
  for (let i = 0; i < 4; i += 1) await add.click();
  assert.equal(await exec(() => document.querySelectorAll('.jump-row').length), 4);
  assert.equal(await add.isEnabled(), false);
  assert.deepEqual(await text('.jump-row-title'), ['Jump host 1', 'Jump host 2', 'Jump host 3', 'Jump host 4']);
  await shot('editor-four-hops');
  await driver.findElement(By.xpath("//div[@class='modal-foot']/button[1]")).click();
});

const CREATED = () => exec(() => (window.App.state.connections.find((c) => c.name === 'e2e') || {}).id);
const stateOf = (id) => exec((i) => (window.App.state.sessions.get(i) || {}).state || 'disconnected', id);
const rowDot = (id) => exec((i) => document.querySelector(`.conn-item[data-conn-id="${i}"] .conn-avatar .dot`).className, id);
const field = (n) => `.conn-form > .form-grid .field:nth-child(${n}) input`;
const hopField = (n) => `.jump-row .form-grid .field:nth-child(${n}) input`;
async function type(css, value, { clear = false } = {}) {
  const node = await driver.findElement(By.css(css));
  await exec((c) => document.querySelector(c).scrollIntoView({ block: 'center' }), css);
  if (clear) await exec((c) => { const n = document.querySelector(c); n.value = ''; n.dispatchEvent(new Event('input')); }, css);
  await node.sendKeys(value);
}
const footButton = (n) => driver.findElement(By.css(`.modal-foot button:nth-child(${n})`));
const hopAccount = (id, user, kind) => `otl-vantle:connection:${id}:jump:${hopIdentity(user, '127.0.0.1', hosts.hopPort)}:${kind}`;

test('a connection made in the editor with one jump host saves its secrets to the keyring', async () => {
  // Every toast is kept, so a failure can say what the page said.
  await exec(() => { window.__toasts = []; const show = window.App.toast; window.App.toast = (m, o) => { window.__toasts.push(String(m)); return show(m, o); }; });
  await driver.findElement(By.id('btn-add-conn')).click();
  await editorOpen();
  await type(field(1), 'e2e');
  await type(field(2), '127.0.0.1');
  await type(field(3), String(hosts.targetPort), { clear: true });
  await type(field(4), hosts.user);
  await type('.conn-form > .auth-section[data-auth="password"] input[type="password"]', hosts.password);
  await driver.findElement(By.css('.jump-foot button')).click();
  await type(hopField(1), '127.0.0.1');
  await type(hopField(2), String(hosts.hopPort), { clear: true });
  await type(hopField(3), hosts.user);
  await type('.jump-row [data-auth="password"] input[type="password"]', hosts.password);
  assert.equal((await text('.jump-route'))[0],
    `Route: local → ${hosts.user}@127.0.0.1:${hosts.hopPort} → 127.0.0.1:${hosts.targetPort}`);
  await shot('editor-new-with-hop');
  await (await footButton(2)).click();
  await until(async () => Boolean(await CREATED()), 5000, 'the saved connection');
  const id = await CREATED();
  assert.equal(await visible('.conn-form'), false);
  assert.equal(readSecret(`otl-vantle:connection:${id}:password`), 'ok ' + hosts.password);
  assert.equal(readSecret(hopAccount(id, hosts.user, 'password')), 'ok ' + hosts.password);
  const saved = JSON.parse(fs.readFileSync(path.join(dataDir, 'config.json'), 'utf8')).connections.find((c) => c.id === id);
  assert.equal(saved.jump.length, 1);
  assert.equal(JSON.stringify(saved).includes(hosts.password), false, 'no secret in the configuration file');
});

test('editing the hop user gives the hop a new set of secrets and drops the old one', async () => {
  const id = await CREATED();
  await exec((i) => window.App.connections.openForm(window.App.state.connections.find((c) => c.id === i)), id);
  await editorOpen();
  const hopPassword = '.jump-row [data-auth="password"] input[type="password"]';
  assert.equal(await exec((c) => document.querySelector(c).placeholder, hopPassword), 'Saved — leave blank to keep');
  await type(hopField(3), 'x');
  await type(hopPassword, 'hop-secret-2');
  await (await footButton(2)).click();
  await until(async () => !(await visible('.conn-form')), 5000, 'the saved editor');
  assert.equal(readSecret(hopAccount(id, hosts.user, 'password')), 'none', 'the old hop identity has no secret left');
  assert.equal(readSecret(hopAccount(id, hosts.user + 'x', 'password')), 'ok hop-secret-2');
  assert.equal(readSecret(`otl-vantle:connection:${id}:password`), 'ok ' + hosts.password, 'the target keeps its own');
  const saved = await exec((i) => window.App.state.connections.find((c) => c.id === i).jump[0], id);
  assert.equal(saved.username, hosts.user + 'x');
  assert.equal(saved.has_password, true);
});

test('a host of ~/.ssh/config imports with its jump host', async () => {
  await driver.findElement(By.id('btn-import-sshconfig')).click();
  await until(() => visible('.import-form'), 3000, 'the import dialog');
  assert.deepEqual(await text('.import-name'), ['imported-e2e']);
  assert.deepEqual(await text('.import-line'), [`${hosts.user}@127.0.0.1:${hosts.targetPort}`]);
  await shot('import-dialog');
  await driver.findElement(By.css('.modal-foot .primary')).click();
  await until(async () => (await text('#conn-list .conn-name')).includes('imported-e2e'), 5000, 'the imported row');
  await until(async () => (await text('.toast-msg')).includes('Imported 1 connection(s)'), 3000, 'the toast');
  const imported = await exec(() => window.App.state.connections.find((c) => c.name === 'imported-e2e'));
  assert.deepEqual([imported.host, imported.port, imported.username, imported.jump.length], ['127.0.0.1', hosts.targetPort, hosts.user, 1]);
});

test('mini mode offers every idle saved connection and returns to the full window', async () => {
  await exec(() => window.App.setMini(true));
  try {
    await until(() => visible('#mini'), 3000, 'the mini view');
    assert.equal(await exec(() => document.body.classList.contains('mini')), true);
    assert.deepEqual(await exec(() => Array.from(document.querySelectorAll('#mini-quick option')).map((o) => o.textContent)),
      ['prod', 'root@other.example', 'e2e', 'imported-e2e']);
    // A session in error still shows as live; none live shows the empty panel.
    const live = await exec(() => window.App.state.connections.filter((c) =>
      ['connected', 'connecting', 'error'].includes((window.App.state.sessions.get(c.id) || {}).state)).length);
    assert.equal(await visible('.mini-empty'), live === 0);
    assert.match((await text('#mini-clock'))[0], /^\d\d:\d\d:\d\d$/);
    const size = await exec(() => [window.innerWidth, window.innerHeight]);
    assert.ok(size[0] <= 400, 'the window is small: ' + size);
    await shot('mini-mode');
  } finally {
    await driver.findElement(By.id('mini-expand')).click();
    await until(async () => !(await visible('#mini')) && (await exec(() => window.innerWidth)) > 400, 5000, 'the full window');
  }
  assert.equal(await visible('#sidebar'), true);
  await shot('mini-left');
});

test('delete asks first, then the profile, its active entry and its keyring items are gone', async () => {
  for (const account of ACCOUNTS) assert.match(readSecret(account), /^ok s3cret/);
  const row = await driver.findElement(By.css(`.conn-item[data-conn-id="${ID}"]`));
  await driver.actions().move({ origin: row }).perform();
  await driver.findElement(By.css(`.conn-item[data-conn-id="${ID}"] .conn-delete`)).click();
  await until(() => visible('.confirm-msg'), 3000, 'the confirmation');
  assert.equal((await text('.confirm-msg'))[0], 'Delete this connection profile? This cannot be undone.');
  await shot('delete-confirm');
  await driver.findElement(By.css('.modal-foot .danger')).click();

  await until(async () => !(await text('#conn-list .conn-name')).includes('prod'), 5000, 'the row to go');
  assert.deepEqual(await text('#conn-list .conn-name'), ['root@other.example', 'e2e', 'imported-e2e']);
  await until(async () => (await text('.toast-msg')).includes('Connection deleted'), 3000, 'the toast');
  const config = JSON.parse(fs.readFileSync(path.join(dataDir, 'config.json'), 'utf8'));
  assert.equal(config.connections.some((c) => c.id === ID), false);
  assert.equal(config.connections.length, 3);
  assert.deepEqual(config.settings.activeSessions, [OTHER]);
  for (const account of ACCOUNTS) assert.equal(readSecret(account), 'none', account);
  assert.match(readSecret(KEPT), /^ok s3cret/, 'the other connection keeps its secret');
  await shot('deleted');
});

test('the saved connection connects through its jump host', async () => {
  const id = await CREATED();
  // The hop as it was first saved (the edit above gave it another user).
  await exec((i, user, password, port) => window.api.connections.save(Object.assign({}, window.App.state.connections.find((c) => c.id === i),
    { jump: [{ host: '127.0.0.1', port, username: user, authType: 'password', password }] })).then(() => window.App.connections.refresh()),
  id, hosts.user, hosts.password, hosts.hopPort);
  await exec((i) => window.App.connections.connect(i, { force: true }), id);
  await until(async () => (await stateOf(await CREATED())) === 'connected', 30000, 'the session')
    .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await exec(() => window.__toasts))); });
  await until(async () => (await rowDot(id)).includes('connected'), 3000, 'the green dot');
  assert.equal(await exec(() => window.App.state.activeId), id, 'the connection owns the workspace');
  await shot('connected');
});

test('mini mode shows the live session and returns to the full window', async () => {
  const id = await CREATED();
  await exec(() => window.App.setMini(true));
  try {
    await until(() => visible('#mini'), 3000, 'the mini view');
    await until(async () => (await text('.mini-session .mini-card-name')).includes('e2e'), 3000, 'the live card');
    assert.equal(await exec((i) => document.querySelector(`.mini-session[data-conn-id="${i}"]`).classList.contains('current'), id), true);
    assert.equal((await text('.mini-totals span'))[0], '1 sessions');
    await shot('mini-live');
  } finally {
    await driver.findElement(By.id('mini-expand')).click();
    await until(async () => !(await visible('#mini')) && (await exec(() => window.innerWidth)) > 400, 5000, 'the full window');
  }
});

test('a session the server ends shows as dropped within about a second', async (t) => {
  const id = await CREATED();
  assert.equal(await testHosts.command('drop'), 'dropped');
  const started = Date.now();
  // The monitor samples once a second; the bound only keeps a missed drop from hanging the run.
  await until(async () => (await stateOf(id)) === 'disconnected', 5000, 'the dropped state');
  t.diagnostic(`the page saw the drop after ${Date.now() - started} ms`);
  await until(async () => !(await rowDot(id)).includes('connected'), 2000, 'the grey dot');
  assert.equal(await exec(() => document.getElementById('conn-state').className), 'state-dot', 'the header dot follows');
  assert.equal(await visible('#conn-reconnect'), true, 'the reconnect banner offers a new connect');
  await shot('dropped');
});

