// The Files tab's browser in the real window: a folder on a real sshd test host listed, opened
// and navigated by the path box and Up; three uploads with one name taken; the same file
// downloaded twice; rename (an unsaved open document asks first) and delete (the folder and link
// notes); New file over a taken name; following a local terminal into a symlinked directory;
// reveal from a path; and a listing that answers after the host switch, which never paints.
// Screenshots go to OTL_ARTIFACTS.
//
// Environment: OTL_OSTREL (the desktop program), OTL_TEST_HOSTS (starts the sshd test hosts),
// OTL_ARTIFACTS, a display, the run's session keyring and a private HOME.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync, spawn } from 'node:child_process';
import readline from 'node:readline';
import { By, Key } from 'selenium-webdriver';
import { openWindow, until } from '../window/driver.mjs';

const bin = process.env.OTL_OSTREL;
const hostsBin = process.env.OTL_TEST_HOSTS;
const artifacts = process.env.OTL_ARTIFACTS || path.resolve('tests/artifacts/files');
fs.mkdirSync(artifacts, { recursive: true });

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'otl-files-e2e-'));
const local = fs.mkdtempSync(path.join(os.tmpdir(), 'otl-files-local-'));
const downloads = fs.mkdtempSync(path.join(os.tmpdir(), 'otl-files-downloads-'));

let win;
let driver;
let hosts;
let hostsProcess;
let remote;
const ids = {};

async function startHosts() {
  hostsProcess = spawn(hostsBin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: hostsProcess.stdout })[Symbol.asyncIterator]();
  const first = await lines.next();
  assert.ok(!first.done, 'the test hosts started');
  return JSON.parse(first.value);
}

const exec = (fn, ...args) => driver.executeScript(fn, ...args);
const text = (css) => exec((c) => Array.from(document.querySelectorAll(c)).map((n) => n.textContent), css);
// The tree's rows on screen (inside no closed folder), as "kind name".
const rows = () => exec(() => Array.from(document.querySelectorAll('#tree .tree-row'))
  .filter((r) => !r.closest('.tree-children[hidden]'))
  .map((r) => r.dataset.kind + ' ' + r.dataset.name));
const treeText = () => exec(() => document.getElementById('tree').textContent);
const pathBox = () => exec(() => document.getElementById('path-input').value);
const treeTarget = () => exec(() => window.App.files._treeTargetId);

async function shot(name) {
  await driver.executeAsyncScript('const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 250)));');
  fs.writeFileSync(path.join(artifacts, name + '.png'), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

// Runs an App.files call in the page without waiting for it; its outcome lands in __done.
async function start(script, ...args) {
  await exec((s, a) => {
    window.__done = undefined;
    // eslint-disable-next-line no-new-func
    Promise.resolve().then(() => new Function('args', s)(a)).then((v) => { window.__done = { ok: true, v }; },
      (e) => { window.__done = { ok: false, e: String(e && e.message) }; });
  }, script, args);
}
const finished = (what) => until(() => exec(() => window.__done), 20000, what);

async function modal(title) {
  await until(async () => (await text('#modal-overlay:not([hidden]) .modal-head h3'))[0] === title, 5000, 'the dialog ' + title,
    () => text('.modal-head h3'));
  return { message: (await text('#modal .confirm-msg'))[0] };
}
async function press(label) {
  const buttons = await driver.findElements(By.css('#modal .modal-foot button'));
  for (const b of buttons) {
    if ((await b.getText()) === label) { await b.click(); return; }
  }
  throw new Error('no dialog button ' + label);
}
async function answerPrompt(value) {
  await until(() => exec(() => Boolean(document.querySelector('#modal-overlay:not([hidden]) #modal input'))), 5000, 'the prompt');
  const input = await driver.findElement(By.css('#modal input'));
  await input.clear();
  await input.sendKeys(value, Key.ENTER);
}

const toasts = () => text('#toasts .toast:not(.leaving) .toast-msg');
const toastTitles = () => text('#toasts .toast:not(.leaving) .toast-title');
async function clearToasts() {
  await exec(() => document.getElementById('toasts').replaceChildren());
}
async function sawToast(pattern, what) {
  return until(async () => (await toasts()).find((m) => pattern.test(m)), 10000, what, toasts);
}

async function clickRow(name, modifiers = []) {
  const row = await driver.findElement(By.css(`#tree .tree-row[data-name="${name}"]`));
  if (!modifiers.length) { await row.click(); return; }
  const actions = driver.actions({ async: true });
  for (const key of modifiers) actions.keyDown(key);
  actions.click(row);
  for (const key of modifiers) actions.keyUp(key);
  await actions.perform();
}

async function listed(dir, what) {
  await until(async () => (await treeTarget()) && (await pathBox()) === dir && !(await treeText()).includes('Loading'),
    20000, what || 'the listing of ' + dir, async () => [await treeTarget(), await pathBox(), await treeText()]);
}

async function connect(name, port, homeDir) {
  const id = await exec(async (n, p, user, password, home) => {
    const saved = await window.api.connections.save({ name: n, host: '127.0.0.1', port: p, username: user, authType: 'password',
      password, privateKeyPath: '', agent: '', hostKeyPolicy: 'tofu', homeDir: home, jump: [], forwards: [], restoreForwards: false });
    await window.App.connections.refresh();
    return saved.id;
  }, name, port, hosts.user, hosts.password, homeDir);
  await exec((i) => window.App.connections.connect(i, { force: true }), id);
  await until(async () => (await exec((i) => (window.App.state.sessions.get(i) || {}).state, id)) === 'connected',
    30000, name + ' connected');
  await until(async () => (await exec(() => window.App.state.activeId)) === id, 5000, name + ' owns the workspace');
  ids[name] = id;
  return id;
}

function write(file, content) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
}

test.before(async () => {
  assert.ok(bin && fs.existsSync(bin), 'OTL_OSTREL names the desktop program');
  assert.ok(hostsBin && fs.existsSync(hostsBin), 'OTL_TEST_HOSTS names the test hosts');
  hosts = await startHosts();
  remote = hosts.remote;
  write(path.join(remote, 'docs', 'guide', 'deep.txt'), 'deep\n');
  write(path.join(remote, 'docs', 'readme.md'), '# readme\n');
  fs.mkdirSync(path.join(remote, 'empty'));
  write(path.join(remote, 'notes.txt'), 'keep me\n');
  write(path.join(remote, 'zeta.log'), 'z\n');
  fs.symlinkSync(path.join(remote, 'docs'), path.join(remote, 'link-to-docs'));
  execFileSync('chown', ['-hR', hosts.user, remote]);
  fs.mkdirSync(path.join(local, 'real-dir'));
  write(path.join(local, 'real-dir', 'inside.txt'), 'inside\n');
  fs.symlinkSync(path.join(local, 'real-dir'), path.join(local, 'link-dir'));
  fs.writeFileSync(path.join(dataDir, 'config.json'), JSON.stringify({ connections: [], settings: { language: 'en' } }), { mode: 0o600 });
  win = await openWindow(bin, { env: { OTL_DATA_DIR: dataDir, SHELL: '/bin/bash', OTL_DOWNLOAD_DIR: downloads } });
  driver = win.driver;
  await driver.manage().window().setRect({ width: 1280, height: 820 });
  await driver.executeAsyncScript('const done = arguments[arguments.length - 1]; window.App.booted.then(() => done(true));');
});

test.after(async () => {
  if (win) await win.close();
  if (hostsProcess) {
    hostsProcess.stdin.end();
    if (hostsProcess.exitCode === null) await new Promise((r) => hostsProcess.once('exit', r));
  }
  for (const dir of [dataDir, local, downloads]) fs.rmSync(dir, { recursive: true, force: true });
});

test('a host folder lists folders first, opens subfolders once, and moves by the path box and Up', async () => {
  await connect('first', hosts.firstPort, remote);
  await exec(() => window.App.switchTab('files'));
  await listed(remote, 'the configured home folder');
  assert.deepEqual(await rows(), ['dir docs', 'dir empty', 'symlink link-to-docs', 'file notes.txt', 'file zeta.log']);
  assert.equal((await text('#status-right'))[0], `5 items · ${remote}`);
  assert.deepEqual(await text('#tree .tree-row[data-name="notes.txt"] .tree-size'), ['8 B']);

  await clickRow('empty');
  await until(async () => (await treeText()).includes('(empty)'), 10000, 'the empty subfolder');
  await clickRow('docs');
  await until(async () => (await rows()).includes('file readme.md'), 10000, 'the opened folder');
  assert.deepEqual(await rows(), ['dir docs', 'dir guide', 'file readme.md', 'dir empty', 'symlink link-to-docs',
    'file notes.txt', 'file zeta.log']);
  assert.equal(await exec(() => document.querySelector('#tree .tree-row[data-name="readme.md"]').style.paddingLeft), '20px');
  await shot('tree');
  // Closed and opened again, the folder shows what it listed the first time.
  fs.writeFileSync(path.join(remote, 'docs', 'later.txt'), 'later\n');
  await clickRow('docs');
  await clickRow('docs');
  assert.equal((await rows()).includes('file later.txt'), false, 'an opened folder is not listed again');
  fs.rmSync(path.join(remote, 'docs', 'later.txt'));

  const box = await driver.findElement(By.id('path-input'));
  await box.clear();
  await box.sendKeys(path.join(remote, 'docs', 'guide', '..'), Key.ENTER);
  await listed(path.join(remote, 'docs'), 'the typed folder');
  assert.deepEqual(await rows(), ['dir guide', 'file readme.md']);
  await driver.findElement(By.id('btn-up')).click();
  await listed(remote, 'one folder up');

  await box.clear();
  await box.sendKeys(path.join(remote, 'missing'), Key.ENTER);
  assert.equal(await until(async () => (await toastTitles()).find((m) => m === 'Navigation failed'), 10000, 'the failed jump'),
    'Navigation failed');
  await clearToasts();
});

// Picks files the way the hidden picker hands them over: a change event with its file list.
async function pickFiles(named) {
  await exec((list) => {
    const dt = new DataTransfer();
    for (const [name, content] of list) dt.items.add(new File([content], name, { type: 'text/plain' }));
    const input = document.getElementById('upload-input');
    input.files = dt.files;
    input.dispatchEvent(new Event('change'));
  }, named);
}

test('an upload of three files asks once for the taken name and leaves it alone when skipped', async () => {
  await clearToasts();
  await pickFiles([['alpha.txt', 'alpha\n'], ['notes.txt', 'replaced\n'], ['omega.txt', '']]);
  const dialog = await modal('Remote file exists');
  assert.equal(dialog.message, '"notes.txt" already exists in the remote directory. Overwriting replaces its contents.');
  assert.match((await text('#upload-progress-text'))[0], /^Uploading notes\.txt · 0% · 2\/3$/);
  await shot('upload-conflict');
  await press('Cancel');
  assert.equal(await sawToast(/^Upload finished/, 'the batch summary'), 'Upload finished: 2 succeeded, 0 failed, 1 skipped');
  assert.equal(fs.readFileSync(path.join(remote, 'notes.txt'), 'utf8'), 'keep me\n');
  assert.equal(fs.readFileSync(path.join(remote, 'alpha.txt'), 'utf8'), 'alpha\n');
  assert.equal(fs.statSync(path.join(remote, 'omega.txt')).size, 0);
  await until(async () => (await rows()).includes('file omega.txt'), 10000, 'the re-listed folder');
  assert.equal(await exec(() => document.getElementById('upload-progress').hidden), true);

  // Again, now overwriting: the two new names are taken too and each asks.
  await clearToasts();
  await pickFiles([['alpha.txt', 'alpha 2\n'], ['notes.txt', 'replaced\n'], ['fresh.txt', 'fresh\n']]);
  await modal('Remote file exists');
  await press('Overwrite');
  await modal('Remote file exists');
  await press('Overwrite');
  assert.equal(await sawToast(/^Uploaded/, 'the batch done'), 'Uploaded 3 file(s)');
  assert.equal(fs.readFileSync(path.join(remote, 'notes.txt'), 'utf8'), 'replaced\n');
  assert.equal(fs.readFileSync(path.join(remote, 'alpha.txt'), 'utf8'), 'alpha 2\n');
  assert.deepEqual(fs.readdirSync(remote).filter((n) => n.endsWith('.part')), [], 'no temporary file stays');
  fs.writeFileSync(path.join(remote, 'notes.txt'), 'keep me\n');
});

test('the same file downloaded twice asks before it replaces the local copy', async () => {
  await clearToasts();
  await clickRow('zeta.log');
  await driver.findElement(By.id('btn-download')).click();
  assert.equal(await sawToast(/^Downloaded to/, 'the first download'), 'Downloaded to ' + path.join(downloads, 'zeta.log'));
  assert.ok((await toastTitles()).includes('Downloaded (2 B)'));
  assert.equal((await text('#status-right'))[0], 'Download directory ' + downloads);
  fs.writeFileSync(path.join(downloads, 'zeta.log'), 'local edit\n');

  await clearToasts();
  await driver.findElement(By.id('btn-download')).click();
  const dialog = await modal('Local file exists');
  assert.equal(dialog.message, '"zeta.log" already exists in the download directory. Overwriting replaces that local file.');
  await shot('download-conflict');
  await press('Cancel');
  assert.equal(fs.readFileSync(path.join(downloads, 'zeta.log'), 'utf8'), 'local edit\n', 'No leaves the local copy');
  assert.deepEqual(await toasts(), []);

  await driver.findElement(By.id('btn-download')).click();
  await modal('Local file exists');
  await press('Overwrite');
  await sawToast(/^Downloaded to/, 'the second download');
  assert.equal(fs.readFileSync(path.join(downloads, 'zeta.log'), 'utf8'), 'z\n');
  // A folder is not downloaded.
  await clearToasts();
  await clickRow('empty');
  await driver.findElement(By.id('btn-download')).click();
  assert.equal(await sawToast(/Select a file/, 'the folder refusal'), 'Select a file in the tree first');
  await clickRow('empty');
});

test('rename asks about unsaved edits of the open file first and keeps the recent list in step', async () => {
  await clearToasts();
  // The open document as the editor keeps it, with unsaved edits, and the file in the recent list.
  await exec((dir, id) => {
    window.App.state.openFile = { path: dir + '/zeta.log', __target: id, dirty: true };
    window.App.files.recordRecent(id, dir + '/zeta.log');
  }, remote, ids.first);
  await clickRow('zeta.log');
  await driver.findElement(By.id('btn-rename')).click();
  await answerPrompt('renamed.log');
  await modal('Discard unsaved changes?');
  await press('Cancel');
  assert.ok(fs.existsSync(path.join(remote, 'zeta.log')), 'No renames nothing');
  assert.equal(await exec(() => Boolean(window.App.state.openFile)), true);

  await driver.findElement(By.id('btn-rename')).click();
  await answerPrompt('renamed.log');
  await modal('Discard unsaved changes?');
  await press('Discard');
  await until(async () => (await rows()).includes('file renamed.log'), 10000, 'the renamed file');
  assert.equal(fs.existsSync(path.join(remote, 'zeta.log')), false);
  assert.equal(await exec(() => window.App.state.openFile), null, 'the renamed document is closed');
  assert.deepEqual(await exec(() => window.App.files._recent.map((r) => [r.name, r.path])),
    [['renamed.log', path.join(remote, 'renamed.log')]]);
  assert.deepEqual(await text('#recent-files .recent-name'), ['renamed.log']);
  assert.deepEqual(await text('#recent-files .recent-mark'), [`first · ${hosts.user}@127.0.0.1:${hosts.firstPort}`]);

  // The same name again is no rename at all.
  await clickRow('renamed.log');
  await driver.findElement(By.id('btn-rename')).click();
  await answerPrompt('renamed.log');
  assert.equal(await exec(() => document.getElementById('modal-overlay').hidden), true);
});

test('delete names what goes: a link alone, a folder with everything in it', async () => {
  await clearToasts();
  await clickRow('link-to-docs');
  await driver.findElement(By.id('btn-delete')).click();
  let dialog = await modal('Delete');
  assert.equal(dialog.message, 'Delete "link-to-docs"? This is a symlink: Delete removes only the link, not its target. This cannot be undone.');
  await shot('delete-link');
  await press('Delete');
  await sawToast(/^Deleted$/, 'the link deleted');
  assert.equal(fs.existsSync(path.join(remote, 'link-to-docs')), false);
  assert.ok(fs.existsSync(path.join(remote, 'docs', 'readme.md')), 'the link target stays');

  await clickRow('docs');
  await until(async () => (await rows()).includes('dir guide'), 10000, 'docs opened');
  await clickRow('docs');
  await driver.findElement(By.id('btn-delete')).click();
  dialog = await modal('Delete');
  assert.equal(dialog.message, 'Delete "docs"? The folder and its contents will be deleted recursively. This cannot be undone.');
  await press('Cancel');
  assert.ok(fs.existsSync(path.join(remote, 'docs')));
  await driver.findElement(By.id('btn-delete')).click();
  await modal('Delete');
  await press('Delete');
  await until(async () => !(await rows()).includes('dir docs'), 10000, 'the folder gone');
  assert.equal(fs.existsSync(path.join(remote, 'docs')), false);
});

test('New file over a taken name says so and leaves the file as it was', async () => {
  await clearToasts();
  await driver.findElement(By.id('btn-new-file')).click();
  await answerPrompt('notes.txt');
  assert.equal(await sawToast(/already exists/, 'the refusal'), '"notes.txt" already exists in this folder; nothing was changed.');
  assert.ok((await toastTitles()).includes('New file failed'));
  assert.equal(fs.readFileSync(path.join(remote, 'notes.txt'), 'utf8'), 'keep me\n');
  await shot('new-file-exists');

  await driver.findElement(By.id('btn-new-file')).click();
  await answerPrompt('brand-new.txt');
  await until(async () => (await rows()).includes('file brand-new.txt'), 10000, 'the new file');
  assert.equal(fs.statSync(path.join(remote, 'brand-new.txt')).size, 0);
  await driver.findElement(By.id('btn-new-dir')).click();
  await answerPrompt('made');
  await until(async () => (await rows()).includes('dir made'), 10000, 'the new folder');
  assert.ok(fs.statSync(path.join(remote, 'made')).isDirectory());
});
