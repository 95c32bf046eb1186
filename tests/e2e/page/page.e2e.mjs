// The page in the real desktop window, driven through WebKitWebDriver: the welcome page in every
// theme and both languages, the application menu, the settings dialog, toasts, and the choices
// that must survive a reload. Screenshots are kept as test artifacts.
//
// Environment: OTL_OSTREL_BIN (the desktop program), OTL_ARTIFACTS (where screenshots go), a
// display with a window manager (DISPLAY), and a private data directory (OTL_DATA_DIR).
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import net from 'node:net';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const require = createRequire(path.join(root, 'package.json'));
const { Builder, By, Key, until } = require('selenium-webdriver');

const bin = process.env.OTL_OSTREL_BIN;
const artifacts = process.env.OTL_ARTIFACTS || path.join(root, 'tests/artifacts/page');
fs.mkdirSync(artifacts, { recursive: true });

const THEMES = {
  midnight: '#0a0e13', daylight: '#eeebe2', phosphor: '#030905', nebula: '#0c0918',
};

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForDriver(port, child) {
  for (let i = 0; i < 100; i += 1) {
    if (child.exitCode !== null) throw new Error('WebKitWebDriver exited with ' + child.exitCode);
    try {
      const res = await fetch(`http://127.0.0.1:${port}/status`);
      if (res.ok) return;
    } catch (_) { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('WebKitWebDriver did not start');
}

let driverProcess;
let driver;

async function shot(name) {
  const png = await driver.takeScreenshot();
  fs.writeFileSync(path.join(artifacts, name + '.png'), Buffer.from(png, 'base64'));
}

const pressEscape = () => driver.actions().sendKeys(Key.ESCAPE).perform();
const exec = (fn, ...args) => driver.executeScript(fn, ...args);
const booted = () => driver.executeAsyncScript('const done = arguments[arguments.length - 1]; window.App.booted.then(() => done(true));');
const pageState = () => exec(() => ({
  theme: document.documentElement.getAttribute('data-theme'),
  lang: document.documentElement.getAttribute('lang'),
  bg: getComputedStyle(document.documentElement).getPropertyValue('--bg').trim(),
  bodyBg: getComputedStyle(document.body).backgroundColor,
  sub: document.querySelector('.welcome-sub').textContent,
  tagline: document.querySelector('.welcome-tagline').textContent,
  stored: [localStorage.getItem('otl.theme'), localStorage.getItem('otl.lang')],
}));
const visible = (id) => exec((i) => { const n = document.getElementById(i); return Boolean(n && !n.hidden && n.getClientRects().length); }, id);

test.before(async () => {
  assert.ok(bin && fs.existsSync(bin), 'OTL_OSTREL_BIN names the desktop program');
  // A data directory of its own, so the run starts from a fresh configuration.
  process.env.OTL_DATA_DIR = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'otl-page-e2e-'));
  const port = await freePort();
  driverProcess = spawn('WebKitWebDriver', ['--port=' + port], { stdio: 'ignore' });
  await waitForDriver(port, driverProcess);
  driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({ browserName: 'ostrel', 'webkitgtk:browserOptions': { binary: bin, args: ['--automation'] } })
    .build();
  await booted();
});

test.after(async () => {
  if (driver) await driver.quit().catch(() => {});
  if (driverProcess && driverProcess.exitCode === null) driverProcess.kill('SIGTERM');
  if (process.env.OTL_DATA_DIR) fs.rmSync(process.env.OTL_DATA_DIR, { recursive: true, force: true });
});

test('the whole shell is on the page and boots to the welcome page', async () => {
  const regions = await exec(() => ['titlebar', 'app', 'sidebar', 'sidebar-resizer', 'main', 'welcome', 'workspace',
    'tabbar', 'conn-reconnect', 'view-files', 'view-ports', 'view-agents', 'view-terminal', 'transfer-panel',
    'statusbar', 'app-menu', 'settings-dialog', 'mini', 'modal-overlay', 'toasts']
    .filter((id) => !document.getElementById(id)));
  assert.deepEqual(regions, [], 'regions missing');
  assert.equal(await exec(() => document.querySelectorAll('svg.sprite symbol').length), 46);
  assert.equal(await visible('welcome'), true);
  assert.equal(await visible('workspace'), false);
  // The boot asked the back end for its identity.
  const info = await exec(() => window.App.state.appInfo);
  assert.equal(await exec(() => document.getElementById('app-version').textContent), 'v' + info.version);
  assert.equal(await exec(() => document.getElementById('enc-state').textContent.startsWith('🔒 ')), true);
});

test('the welcome page in all four themes and both languages', async () => {
  for (const lang of ['zh', 'en']) {
    await exec((l) => window.App.setLang(l), lang);
    for (const theme of Object.keys(THEMES)) {
      await exec((id) => window.App.setTheme(id), theme);
      const state = await pageState();
      assert.equal(state.theme, theme);
      assert.equal(state.bg, THEMES[theme], theme + ' colours the root');
      assert.equal(state.lang, lang === 'en' ? 'en' : 'zh-CN');
      const expected = await exec((l) => [window.OtlI18n.dicts[l]['welcome.sub'], window.OtlI18n.dicts[l]['app.tagline']], lang);
      assert.deepEqual([state.sub, state.tagline], expected);
      await shot(`welcome-${theme}-${lang}`);
    }
  }
});

test('the application menu switches theme and language by clicks, and both survive a reload', async () => {
  await exec(() => { window.App.setTheme('midnight'); window.App.setLang('zh'); });
  await driver.findElement(By.id('app-menu-btn')).click();
  assert.equal(await visible('app-menu'), true);
  assert.equal(await visible('theme-menu'), true, 'opening the menu opens the theme list');
  await shot('menu-open');
  await driver.findElement(By.css('#theme-menu [data-theme-id="nebula"]')).click();
  await driver.findElement(By.css('#lang-switch [data-lang="en"]')).click();
  assert.equal(await visible('app-menu'), true, 'clicks inside the menu leave it open');
  let state = await pageState();
  assert.deepEqual([state.theme, state.lang], ['nebula', 'en']);
  assert.equal(await exec(() => document.getElementById('theme-name').textContent), 'Nebula');
  await pressEscape();
  assert.equal(await visible('app-menu'), false);

  await driver.navigate().refresh();
  await booted();
  state = await pageState();
  assert.deepEqual([state.theme, state.lang], ['nebula', 'en']);
  assert.deepEqual(state.stored, ['nebula', 'en']);
  assert.equal(state.sub, await exec(() => window.OtlI18n.dicts.en['welcome.sub']));
  await shot('after-reload-nebula-en');
});

test('the settings dialog shows the back end\'s answer and closes on Escape', async () => {
  await driver.findElement(By.id('app-menu-btn')).click();
  await driver.findElement(By.id('menu-settings')).click();
  assert.equal(await visible('settings-dialog'), true);
  assert.equal(await visible('app-menu'), false, 'opening the dialog closes the menu');
  // Either a status from the agent service or its error, never an invented one.
  await driver.wait(async () => (await exec(() =>
    document.getElementById('svc-state').textContent !== '' || !document.getElementById('svc-error').hidden)), 5000);
  const card = await exec(() => ({
    state: document.getElementById('svc-state').textContent,
    error: document.getElementById('svc-error').hidden ? '' : document.getElementById('svc-error').textContent,
  }));
  const answer = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    window.api.agentService.status().then((s) => done({ ok: s }), (e) => done({ error: window.App.errMsg(e) }));`);
  if (answer.error !== undefined) assert.equal(card.error, answer.error);
  else assert.notEqual(card.state, '');
  await shot('settings-dialog');

  await driver.findElement(By.id('svc-action')).click();
  if (answer.error !== undefined || answer.ok.state === 'running') {
    assert.equal(await visible('svc-confirm'), true, 'stopping, or not knowing yet, asks first');
    await driver.findElement(By.id('svc-confirm-cancel')).click();
    assert.equal(await visible('svc-confirm'), false);
  }
  await pressEscape();
  assert.equal(await visible('settings-dialog'), false);
  assert.equal(await visible('settings-scrim'), false);
});

test('toasts stack at most five and a closed toast goes away once', async () => {
  await exec(() => { for (let i = 1; i <= 6; i += 1) window.App.toast('toast ' + i, { type: ['info', 'success', 'warn', 'error'][i % 4], title: 'T' + i, timeout: 60000 }); });
  const texts = await exec(() => Array.from(document.querySelectorAll('#toasts .toast-msg'), (n) => n.textContent));
  assert.deepEqual(texts, ['toast 2', 'toast 3', 'toast 4', 'toast 5', 'toast 6']);
  await shot('toasts');
  await driver.findElement(By.css('#toasts .toast:last-child .toast-close')).click();
  await driver.wait(async () => (await exec(() => document.querySelectorAll('#toasts .toast').length)) === 4, 2000);
  await exec(() => { for (const n of document.querySelectorAll('#toasts .toast')) n.remove(); });
});

test('a persistent modal ignores Escape and the overlay; confirm answers its buttons', async () => {
  await exec(() => { window.__modal = window.App.modal({ title: 'Persistent', body: document.createTextNode('x'), persistent: true }); });
  await pressEscape();
  assert.equal(await visible('modal-overlay'), true);
  await exec(() => window.__modal.close());
  assert.equal(await visible('modal-overlay'), false);

  await exec(() => { window.__answer = null; window.App.confirm({ title: 'Delete?', message: 'Really', danger: true }).then((v) => { window.__answer = v; }); });
  await driver.wait(until.elementLocated(By.css('#modal .modal-foot .btn.danger')), 2000);
  await shot('confirm-danger');
  await driver.findElement(By.css('#modal .modal-foot .btn.danger')).click();
  await driver.wait(async () => (await exec(() => window.__answer)) === true, 2000);
  assert.equal(await visible('modal-overlay'), false);
});

test('a collapsed sidebar becomes the icon rail and stays collapsed after a reload', async () => {
  await driver.findElement(By.id('btn-collapse-sidebar')).click();
  assert.equal(await exec(() => document.getElementById('sidebar').getBoundingClientRect().width), 56);
  assert.equal(await visible('btn-add-conn-rail'), true);
  await driver.navigate().refresh();
  await booted();
  assert.equal(await exec(() => document.body.classList.contains('sidebar-collapsed')), true);
  await shot('sidebar-rail');
  await driver.findElement(By.id('btn-expand-sidebar')).click();
  assert.equal(await exec(() => document.getElementById('sidebar').getBoundingClientRect().width), 264);
});
