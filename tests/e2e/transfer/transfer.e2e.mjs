// The transfer station in the real window, against two real sshd test hosts: files selected in
// the tree of the first host added and fetched with live cards; a file dropped from another
// program (a GTK drag source moved with xdotool) and a file picked in the page staged; three
// cards dragged onto a folder of the second host, whose three conflicts are answered once with
// rename and apply-to-all; a send cancelled at its second question; a running fetch cancelled;
// a failed fetch retried; a clear while a fetch runs; the settings; and the drawer of a narrow
// window. Screenshots go to OTL_ARTIFACTS.
//
// Environment: OTL_OSTREL (the desktop program), OTL_TEST_HOSTS (starts the sshd test hosts),
// OTL_DRAG_SOURCE (the drag source program), OTL_ARTIFACTS, a display, the run's session keyring
// and a private HOME.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync, spawn } from 'node:child_process';
import { By, Key, Origin } from 'selenium-webdriver';
import { sleep, until } from '../window/driver.mjs';
import { connectTestHost, desktopWindow, startTestHosts } from '../window/harness.mjs';

const app = desktopWindow('transfer');
const { exec, text, shot } = app;
const dragSource = process.env.OTL_DRAG_SOURCE;

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'otl-transfer-e2e-'));
const local = fs.mkdtempSync(path.join(os.tmpdir(), 'otl-transfer-local-'));
const BIG = 2 * 1024 * 1024 * 1024; // a sparse source that takes far longer to fetch than a test waits

let driver;
let testHosts;
let hosts;
const ids = {};

const toasts = () => text('#toasts .toast:not(.leaving) .toast-msg');
const clearToasts = () => exec(() => document.getElementById('toasts').replaceChildren());
const sawToast = (pattern, what) => until(async () => (await toasts()).find((m) => pattern.test(m)), 15000, what, toasts);
const cards = () => exec(() => Array.from(document.querySelectorAll('#transfer-list .tp-card')).map((c) => ({
  id: c.dataset.entryId,
  name: c.querySelector('.tc-name').textContent,
  status: c.querySelector('.tc-status-text').textContent,
  source: c.querySelector('.tc-source').textContent,
  chips: Array.from(c.querySelectorAll('.tc-chip')).map((n) => n.textContent),
  busy: Boolean(c.querySelector('.tc-progress')),
  error: (c.querySelector('.tc-error-text') || {}).textContent || null,
  selected: c.classList.contains('selected'),
})));
const card = async (name) => (await cards()).find((c) => c.name === name);
const cardReady = (name) => until(async () => {
  const c = await card(name);
  return c && c.status === 'Ready' && !c.busy && c;
}, 30000, name + ' ready', cards);
const entries = () => exec(() => window.App.transfer.state.entries.map((e) => ({ id: e.id, name: e.name, status: e.status, sourceKind: e.sourceKind })));

async function modal(title) {
  await until(async () => (await text('#modal-overlay:not([hidden]) .modal-head h3'))[0] === title, 8000, 'the dialog ' + title,
    () => text('.modal-head h3'));
}
async function press(label) {
  for (const b of await driver.findElements(By.css('#modal .modal-foot button'))) {
    if ((await b.getText()) === label) { await b.click(); return; }
  }
  throw new Error('no dialog button ' + label);
}
const modalOpen = () => exec(() => !document.getElementById('modal-overlay').hidden);

async function listed(dir) {
  await until(async () => (await exec(() => window.App.state.cwd)) === dir &&
    !(await exec(() => document.getElementById('tree').textContent)).includes('Loading'), 20000, 'the listing of ' + dir);
}

async function connect(name, port, homeDir) {
  ids[name] = await connectTestHost(app, hosts, { name, port, homeDir, workspaceMs: 5000 });
  return ids[name];
}

async function showFiles(dir) {
  await driver.findElement(By.css('.tab[data-tab="files"]')).click();
  await listed(dir);
}

const rowOf = (name) => driver.findElement(By.css(`#tree .tree-row[data-name="${name}"]`));

// A pointer drag from one element to another in small steps, as a hand would make it.
async function dragTo(from, to, { release = true } = {}) {
  const actions = driver.actions({ async: true }).move({ origin: from }).press();
  for (let i = 1; i <= 6; i++) actions.move({ origin: Origin.POINTER, x: 2, y: 1 });
  actions.move({ origin: to, duration: 200 });
  actions.move({ origin: Origin.POINTER, x: 1, y: 1 });
  if (release) actions.release();
  await actions.perform();
}

function write(file, content) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
}
function sparse(file, size) {
  fs.closeSync(fs.openSync(file, 'w'));
  fs.truncateSync(file, size);
}
const chownToTestUser = (p) => execFileSync('chown', ['-hR', hosts.user, p]);
const listDir = (dir) => fs.readdirSync(dir).sort();

test.before(async () => {
  assert.ok(dragSource && fs.existsSync(dragSource), 'OTL_DRAG_SOURCE names the drag source');
  testHosts = await startTestHosts();
  hosts = testHosts.info;
  const a = hosts.alphaDir;
  const b = hosts.betaDir;
  write(path.join(a, 'one.txt'), 'one from alpha\n');
  write(path.join(a, 'two.txt'), 'two from alpha\n');
  write(path.join(a, 'three.txt'), Buffer.alloc(3 * 1024 * 1024, 0x33));
  write(path.join(a, 'locked.txt'), 'locked\n');
  fs.mkdirSync(path.join(a, 'sub'));
  sparse(path.join(a, 'huge.bin'), BIG);
  sparse(path.join(a, 'huge2.bin'), BIG);
  for (const n of ['one.txt', 'two.txt', 'three.txt']) write(path.join(b, 'inbox', n), 'already on beta\n');
  chownToTestUser(a);
  chownToTestUser(b);
  fs.chmodSync(path.join(a, 'locked.txt'), 0o000);
  write(path.join(local, 'dropped.txt'), 'dropped from outside\n');
  fs.writeFileSync(path.join(dataDir, 'config.json'), JSON.stringify({ connections: [], settings: { language: 'en' } }), { mode: 0o600 });
  // Clear of the drag source's window, which sits at the top left corner.
  driver = await app.open({ env: { OTL_DATA_DIR: dataDir, SHELL: '/bin/bash' }, rect: { x: 240, y: 0, width: 1340, height: 900 } });
  // The page's local storage outlives a window (the other window tests of a run share it), so
  // the panel's own keys are cleared and the page starts again as on a first start.
  await exec(() => { for (const k of ['otl.transferCollapsed', 'otl.transferWidth', 'otl.transferPlainNotice']) localStorage.removeItem(k); });
  await driver.navigate().refresh();
  await app.booted();
  // Every card that ever appears busy is noted, so a fetch's progress is seen however fast it is.
  await exec(() => {
    window.__busySeen = new Set();
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) {
          const c = n.nodeType === 1 && (n.matches('.tp-card') ? n : n.closest && n.closest('.tp-card'));
          if (c && c.querySelector('.tc-progress')) window.__busySeen.add(c.querySelector('.tc-name').textContent);
        }
      }
    }).observe(document.getElementById('transfer-list'), { childList: true, subtree: true });
  });
});

test.after(async () => {
  await app.close();
  if (testHosts) await testHosts.stop();
  for (const dir of [dataDir, local]) fs.rmSync(dir, { recursive: true, force: true });
});

test('the panel starts empty, docked, with its notice shown once', async () => {
  assert.equal(await exec(() => window.App.transfer.state.ready), true);
  assert.ok(await exec(() => !document.getElementById('transfer-panel').hidden), 'docked and open');
  assert.ok(await exec(() => !document.getElementById('transfer-drop').hidden), 'the large drop zone while empty');
  assert.equal(await exec(() => document.getElementById('transfer-clear').disabled), true);
  assert.equal(await exec(() => localStorage.getItem('otl.transferPlainNotice')), '1');
});

test('files selected in the tree are added, fetched with live cards and counted in the header', async () => {
  await connect('alpha', hosts.alphaPort, hosts.alphaDir);
  await showFiles(hosts.alphaDir);
  for (const n of ['one.txt', 'two.txt', 'three.txt']) await driver.findElement(By.css(`#tree .tree-row[data-name="${n}"] .tree-check`)).click();
  await until(async () => (await exec(() => document.getElementById('btn-transfer-add').disabled)) === false, 3000, 'the add button');
  await clearToasts();
  await driver.findElement(By.id('btn-transfer-add')).click();
  await sawToast(/^Added 3 file\(s\) to the transfer station$/, 'the add report');
  for (const n of ['one.txt', 'two.txt', 'three.txt']) await cardReady(n);
  const seen = await exec(() => Array.from(window.__busySeen));
  for (const n of ['one.txt', 'two.txt', 'three.txt']) assert.ok(seen.includes(n), n + ' showed its progress: ' + seen);
  const c = await card('three.txt');
  assert.equal(c.source, 'alpha');
  assert.deepEqual(c.chips, ['Not sent']);
  assert.match((await text('#transfer-stats'))[0], /^3 file\(s\) · 3\.0 MB$/);
  assert.equal((await text('#transfer-count'))[0], '3');
  assert.equal(await exec(() => document.getElementById('btn-transfer-add').disabled), true, 'the browser selection was cleared');
  // Added in tree order (by name), shown newest first.
  assert.deepEqual((await cards()).map((x) => x.name), ['two.txt', 'three.txt', 'one.txt'], 'newest first');

  // A folder row dragged onto the panel is refused with the folder warning.
  await clearToasts();
  await dragTo(await rowOf('sub'), await driver.findElement(By.id('transfer-list')));
  await sawToast(/^Folders are phase two$/, 'the folder warning');
  await shot('panel-docked');
});

test('a file dropped from another program onto the panel is added as a local file', async () => {
  const source = spawn(dragSource, [path.join(local, 'dropped.txt')], { stdio: 'ignore' });
  const xdo = (...args) => execFileSync('xdotool', args.map(String)).toString().trim();
  try {
    const find = (name) => xdo('search', '--sync', '--onlyvisible', '--name', name).split('\n')[0];
    const geo = (w) => Object.fromEntries(xdo('getwindowgeometry', '--shell', w).split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
    const src = geo(find('^otl-drag-source$'));
    const dst = geo(find('^Ostrel$'));
    const list = await exec(() => document.getElementById('transfer-list').getBoundingClientRect().toJSON());
    const ratio = await exec(() => window.devicePixelRatio || 1);
    const [sx, sy] = [src.X + 100, src.Y + 60];
    const [dx, dy] = [dst.X + Math.round((list.x + list.width / 2) * ratio), dst.Y + Math.round((list.y + 40) * ratio)];
    await clearToasts();
    xdo('mousemove', sx, sy);
    xdo('mousedown', 1);
    for (let i = 1; i <= 20; i++) {
      xdo('mousemove', Math.round(sx + ((dx - sx) * i) / 20), Math.round(sy + ((dy - sy) * i) / 20));
      await sleep(40);
    }
    await until(() => exec(() => !document.getElementById('transfer-drop-label').hidden), 5000, 'the drop label');
    assert.deepEqual(await text('#transfer-drop-label'), ['Release to stage 1 file(s)']);
    xdo('mouseup', 1);
    const dropped = await cardReady('dropped.txt');
    assert.equal(dropped.source, 'This PC');
    assert.equal((await entries()).find((e) => e.name === 'dropped.txt').sourceKind, 'localNative');
    assert.equal(await exec(() => document.getElementById('transfer-drop-label').hidden), true);
  } finally {
    source.kill('SIGTERM');
  }
});

test('a file picked in the page is staged in chunks and becomes a ready entry', async () => {
  await clearToasts();
  await exec(() => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(1536 * 1024).fill(7)], 'picked.bin'));
    const input = document.getElementById('transfer-file-input');
    input.files = dt.files;
    input.dispatchEvent(new Event('change'));
  });
  await sawToast(/^Added: picked\.bin$/, 'the staging report');
  const picked = await cardReady('picked.bin');
  assert.equal(picked.source, 'This PC');
  assert.equal((await entries()).find((e) => e.name === 'picked.bin').sourceKind, 'localStaged');
  assert.equal(await exec(() => document.getElementById('transfer-staging').children.length), 0, 'no staging row left');
  assert.equal(await exec(() => document.getElementById('transfer-file-input').value), '');
});

test('cards dragged onto a folder of the other host: three conflicts renamed with one answer', async () => {
  await connect('beta', hosts.betaPort, hosts.betaDir);
  await showFiles(hosts.betaDir);
  const inbox = path.join(hosts.betaDir, 'inbox');
  // Select the three cards of alpha: a click on one, then the checkboxes of the others.
  const el = async (name, css = '.tc-name') => driver.findElement(By.css(`#transfer-list .tp-card[data-entry-id="${(await card(name)).id}"] ${css}`));
  await (await el('three.txt')).click();
  await (await el('two.txt', '.tc-check')).click();
  await (await el('one.txt', '.tc-check')).click();
  assert.deepEqual((await cards()).filter((c) => c.selected).map((c) => c.name), ['two.txt', 'three.txt', 'one.txt']);

  await dragTo(await el('two.txt'), await rowOf('inbox'), { release: false });
  assert.deepEqual(await text('#transfer-drop-label'), ['Upload to ' + inbox]);
  assert.match((await text('#transfer-drag-ghost'))[0], /3 to send/);
  await shot('drag-to-folder');
  await driver.actions({ async: true }).release().perform();

  await modal('Target file already exists');
  await shot('conflict-dialog');
  const grid = await text('#modal .tp-conflict-grid dd');
  assert.equal(grid[1], path.join(inbox, 'two.txt'), 'the first question is the first plan item, in card order');
  await driver.findElement(By.css('#modal input[value="rename"]')).click();
  assert.equal(await exec(() => document.getElementById('transfer-conflict-name').value), 'two (1).txt');
  await driver.findElement(By.id('transfer-conflict-all')).click();
  await clearToasts();
  await press('Continue');
  await until(async () => !(await modalOpen()), 3000, 'the dialog to close');
  await sawToast(/^Sent 3, failed 0, cancelled 0, skipped 0$/, 'the batch summary');
  assert.deepEqual(listDir(inbox), ['one (1).txt', 'one.txt', 'three (1).txt', 'three.txt', 'two (1).txt', 'two.txt']);
  assert.equal(fs.readFileSync(path.join(inbox, 'one (1).txt'), 'utf8'), 'one from alpha\n');
  assert.equal(fs.readFileSync(path.join(inbox, 'one.txt'), 'utf8'), 'already on beta\n', 'nothing was overwritten');
  await until(async () => (await card('one.txt')).chips.includes('beta ✓'), 5000, 'the delivery chip', cards);
});

test('Cancel on the second conflict question sends nothing', async () => {
  const inbox = path.join(hosts.betaDir, 'inbox');
  const before = listDir(inbox);
  const ready = (await entries()).filter((e) => ['one.txt', 'two.txt', 'three.txt'].includes(e.name)).map((e) => e.id);
  await clearToasts();
  await exec((id, dir, list) => { window.App.transfer.sendEntriesTo(id, dir, list); }, ids.beta, inbox, ready);
  await modal('Target file already exists');
  const first = (await text('#modal .tp-conflict-grid dd'))[1];
  await press('Continue'); // skip, the default
  await until(async () => {
    const shown = await text('#modal-overlay:not([hidden]) .tp-conflict-grid dd');
    return shown.length && shown[1] !== first;
  }, 5000, 'the second question');
  await press('Cancel');
  await sawToast(/^Send cancelled$/, 'the cancel warning');
  await sleep(500);
  assert.deepEqual(listDir(inbox), before);
  assert.equal(await modalOpen(), false);
});

test('a running fetch is cancelled from its card and its entry goes', async () => {
  await exec((i) => window.App.connections.setActive(i), ids.alpha);
  await until(async () => (await exec(() => window.App.state.activeId)) === ids.alpha, 5000, 'alpha owns the workspace');
  await clearToasts();
  await exec((i, p) => window.App.transfer.addFromFiles({ targetId: i, entries: [{ path: p, name: 'huge.bin', size: 1, type: 'file' }] }),
    ids.alpha, path.join(hosts.alphaDir, 'huge.bin'));
  await until(async () => /^Fetching \d+%$/.test(((await card('huge.bin')) || {}).status || ''), 20000, 'the fetch running', cards);
  // Progress redraws the card, so the link is found and clicked in one step.
  await exec((id) => document.querySelector(`#transfer-list .tp-card[data-entry-id="${id}"] .tc-cancel`).click(), (await card('huge.bin')).id);
  await sawToast(/^Fetch cancelled; entry removed$/, 'the cancel report');
  assert.equal(await card('huge.bin'), undefined);
  await until(async () => !(await exec(() => window.App.transfer.hasActiveJobs())), 10000, 'no active job');
});

test('a failed fetch is fetched again once its source is readable', async () => {
  await clearToasts();
  const locked = path.join(hosts.alphaDir, 'locked.txt');
  await exec((i, p) => window.App.transfer.addFromFiles({ targetId: i, entries: [{ path: p, name: 'locked.txt', size: 7, type: 'file' }] }),
    ids.alpha, locked);
  const failed = await until(async () => { const c = await card('locked.txt'); return c && c.status === 'Fetch failed' && c; },
    20000, 'the fetch to fail', cards);
  assert.ok(failed.error, 'the error box shows');
  fs.chmodSync(locked, 0o644);
  const retry = await driver.findElement(By.css(`#transfer-list .tp-card[data-entry-id="${failed.id}"] .tc-retry`));
  assert.equal(await retry.getText(), 'Fetch again');
  await retry.click();
  await cardReady('locked.txt');
  assert.equal((await card('locked.txt')).error, null);
});

test('the card menu offers sending again and removes an entry without asking', async () => {
  const one = await card('one.txt');
  await driver.findElement(By.css(`#transfer-list .tp-card[data-entry-id="${one.id}"] .tc-more`)).click();
  await until(() => exec(() => !document.getElementById('transfer-menu').hidden), 3000, 'the card menu');
  const items = await text('#transfer-menu .tp-menu-item');
  assert.equal(items[0], 'Send again', 'the send remembered from the batch');
  assert.equal(items[items.length - 1], 'Remove entry');
  const fits = await exec(() => {
    const r = document.getElementById('transfer-menu').getBoundingClientRect();
    return r.left >= 8 && r.right <= window.innerWidth - 8 && r.top >= 0 && r.bottom <= window.innerHeight;
  });
  assert.ok(fits, 'the menu stays inside the window');
  await shot('card-menu');
  await clearToasts();
  const remove = (await driver.findElements(By.css('#transfer-menu .tp-menu-item'))).pop();
  await remove.click();
  await sawToast(/^Removed: one\.txt$/, 'the removal');
  assert.equal(await card('one.txt'), undefined);
  assert.equal(await exec(() => document.getElementById('transfer-menu').hidden), true);
});

test('Clear while a fetch runs says so, stops it and empties the station', async () => {
  await exec((i, p) => window.App.transfer.addFromFiles({ targetId: i, entries: [{ path: p, name: 'huge2.bin', size: 1, type: 'file' }] }),
    ids.alpha, path.join(hosts.alphaDir, 'huge2.bin'));
  await until(async () => /^Fetching/.test(((await card('huge2.bin')) || {}).status || ''), 20000, 'the fetch running', cards);
  const n = (await cards()).length;
  await clearToasts();
  await driver.findElement(By.id('transfer-clear')).click();
  await modal('Clear the transfer station?');
  const message = (await text('#modal .confirm-msg'))[0];
  assert.match(message, new RegExp(`^Remove ${n} entry/entries \\(.+\\) from the local cache\\? Source and target files are untouched\\.\\n1 transfer\\(s\\) are active; clearing will stop them\\.$`));
  await press('Clear');
  await sawToast(new RegExp(`^Cleared ${n} transfer entry/entries$`), 'the clear report');
  await until(async () => (await cards()).length === 0, 10000, 'an empty list');
  assert.ok(await exec(() => !document.getElementById('transfer-drop').hidden));
  assert.equal(await exec(() => window.App.transfer.hasActiveJobs()), false);
  assert.equal((await text('#transfer-count'))[0], '0');
});

test('the settings dialog refuses a quota out of range and saves 1.25 GB as bytes', async () => {
  await driver.findElement(By.id('transfer-settings')).click();
  await modal('Transfer station settings');
  const quota = await driver.findElement(By.id('transfer-settings-quota'));
  assert.equal(await quota.getAttribute('value'), '10');
  await quota.clear();
  await quota.sendKeys('0.5');
  await clearToasts();
  await press('Save settings');
  await sawToast(/^Quota must be between 1 and 1024 GB$/, 'the quota warning');
  assert.equal(await modalOpen(), true, 'the dialog stays open');
  await quota.clear();
  await quota.sendKeys('1.25');
  assert.match((await text('#modal .tp-usage'))[0], /^Used 0 B \/ 1\.25 GB$/);
  await press('Save settings');
  await sawToast(/^Transfer station settings saved$/, 'the saved report');
  const snap = await driver.executeAsyncScript('const done = arguments[arguments.length - 1]; window.api.transfer.snapshot().then(done);');
  assert.equal(snap.settings.quotaBytes, 1342177280);
  assert.equal(await exec(() => window.App.transfer.state.settings.quotaBytes), 1342177280);
});

test('a narrow window shows the panel as a drawer that opens, closes on Escape and keeps the stored width', async () => {
  await driver.manage().window().setRect({ width: 1000, height: 800 });
  await until(() => exec(() => document.body.classList.contains('transfer-drawer')), 5000, 'drawer mode');
  assert.equal(await exec(() => document.getElementById('transfer-panel').hasAttribute('inert')), true, 'a closed drawer is inert');
  await driver.findElement(By.id('btn-transfer-toggle')).click();
  await until(() => exec(() => document.getElementById('transfer-panel').classList.contains('open')), 3000, 'the drawer open');
  assert.equal(await exec(() => document.getElementById('transfer-scrim').hidden), false);
  assert.equal(await exec(() => document.getElementById('transfer-collapse').title), 'Close transfer station');
  await shot('panel-drawer');
  await driver.actions({ async: true }).sendKeys(Key.ESCAPE).perform();
  await until(() => exec(() => !document.getElementById('transfer-panel').classList.contains('open')), 3000, 'the drawer closed');
  assert.equal(await exec(() => localStorage.getItem('otl.transferCollapsed')), null, 'the drawer does not store the flag');
  await driver.manage().window().setRect({ width: 1340, height: 900 });
  await until(() => exec(() => !document.body.classList.contains('transfer-drawer')), 5000, 'docked again');
  assert.ok(await exec(() => !document.getElementById('transfer-panel').hidden));
});
