// The connections sidebar in the real window: a saved connection with a jump host, listed from
// config.json with its secrets in the real keyring; the editor and its hop rows; mini mode; and
// a delete through the confirmation that takes the profile and every keyring item away.
//
// Environment: OTL_OSTREL (the desktop program), OTL_KEYRING_PROBE (writes and reads secrets
// the program's way), OTL_ARTIFACTS (screenshots), a display and the run's session keyring.
import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { By, Origin } from 'selenium-webdriver';
import { openWindow, until } from '../window/driver.mjs';

const bin = process.env.OTL_OSTREL;
const probe = process.env.OTL_KEYRING_PROBE;
const artifacts = process.env.OTL_ARTIFACTS || path.resolve('tests/artifacts/sidebar');
fs.mkdirSync(artifacts, { recursive: true });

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

// One probe operation; answers the probe's outcome text.
function keyring(line) {
  return execFileSync(probe, { input: line + '\n', encoding: 'utf8', timeout: 20000 }).trim().replace(/^\d+ /, '');
}
const readSecret = (account) => keyring(`read otl-vantle-user ${account} ${secretsDir}`);

const profile = (id, name, host, jump) => ({ id, name, host, port: 22, username: 'root', authType: 'password',
  privateKeyPath: '', agent: '', hostKeyPolicy: 'tofu', homeDir: '', jump, restoreForwards: true, forwards: [],
  hasPassword: true, hasPassphrase: false, hasPrivateKey: false });

let win;
let driver;
const exec = (fn, ...args) => driver.executeScript(fn, ...args);
const text = (css) => exec((c) => Array.from(document.querySelectorAll(c)).map((n) => n.textContent), css);
const visible = (css) => exec((c) => { const n = document.querySelector(c); return Boolean(n && !n.hidden && n.getClientRects().length); }, css);

async function shot(name) {
  await driver.executeAsyncScript('const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 250)));');
  fs.writeFileSync(path.join(artifacts, name + '.png'), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

test.before(async () => {
  assert.ok(bin && fs.existsSync(bin), 'OTL_OSTREL names the desktop program');
  assert.ok(probe && fs.existsSync(probe), 'OTL_KEYRING_PROBE names the keyring probe');
  fs.mkdirSync(secretsDir, { recursive: true, mode: 0o700 });
  const hop = { host: 'jump.example', port: 22, username: 'ops', authType: 'password', privateKeyPath: '', agent: '',
    hasPassword: true, hasPassphrase: false, hasPrivateKey: false };
  const config = { connections: [profile(ID, 'prod', 'target.example', [hop]), profile(OTHER, '', 'other.example', [])],
    settings: { language: 'en', activeSessions: [OTHER, ID] } };
  fs.writeFileSync(path.join(dataDir, 'config.json'), JSON.stringify(config, null, 2), { mode: 0o600 });
  for (const account of [...ACCOUNTS, KEPT]) assert.equal(keyring(`write otl-vantle-user ${account} ${secretsDir} s3cret-${account.length}`), 'ok');
  win = await openWindow(bin, { env: { OTL_DATA_DIR: dataDir } });
  driver = win.driver;
  await driver.executeAsyncScript('const done = arguments[arguments.length - 1]; window.App.booted.then(() => done(true));');
});

test.after(async () => {
  if (win) await win.close();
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
  await shot('sidebar-list');
});

test('the editor shows the saved hop, forgets its secrets once the hop changes, and checks before sending', async () => {
  await exec(() => window.App.connections.openForm(window.App.state.connections[0]));
  await until(() => visible('.conn-form'), 3000, 'the editor');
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
  await until(() => visible('.conn-form'), 3000, 'the editor');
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

test('mini mode shows the tunnel monitor and returns to the full window', async () => {
  await exec(() => window.App.setMini(true));
  await until(() => visible('#mini'), 3000, 'the mini view');
  assert.equal(await exec(() => document.body.classList.contains('mini')), true);
  assert.deepEqual(await exec(() => Array.from(document.querySelectorAll('#mini-quick option')).map((o) => o.textContent)),
    ['prod', 'root@other.example']);
  assert.equal(await visible('.mini-empty'), true, 'no live session: the empty panel');
  assert.match((await text('#mini-clock'))[0], /^\d\d:\d\d:\d\d$/);
  const size = await exec(() => [window.innerWidth, window.innerHeight]);
  assert.ok(size[0] <= 400, 'the window is small: ' + size);
  await shot('mini-mode');
  await driver.findElement(By.id('mini-expand')).click();
  await until(async () => !(await visible('#mini')), 3000, 'the full window');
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

  await until(async () => (await text('#conn-list .conn-item')).length === 1, 5000, 'one row left');
  assert.deepEqual(await text('#conn-list .conn-name'), ['root@other.example']);
  await until(async () => (await text('.toast-msg')).includes('Connection deleted'), 3000, 'the toast');
  const config = JSON.parse(fs.readFileSync(path.join(dataDir, 'config.json'), 'utf8'));
  assert.deepEqual(config.connections.map((c) => c.id), [OTHER]);
  assert.deepEqual(config.settings.activeSessions, [OTHER]);
  for (const account of ACCOUNTS) assert.equal(readSecret(account), 'none', account);
  assert.match(readSecret(KEPT), /^ok s3cret/, 'the other connection keeps its secret');
  await shot('deleted');
});
