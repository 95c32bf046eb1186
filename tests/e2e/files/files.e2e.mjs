// The Files tab's browser in the real window: a folder on a real sshd test host listed, opened
// and navigated by the path box and Up; three uploads with one name taken; the same file
// downloaded twice; rename (an unsaved open document asks first) and delete (the folder and link
// notes); New file over a taken name; following a local terminal into a symlinked directory;
// reveal from a path; and a listing that answers after the host switch, which never paints.
// Recent files reopen where they live. Screenshots go to OTL_ARTIFACTS.
//
// Environment: OTL_OSTREL (the desktop program), OTL_TEST_HOSTS (starts the sshd test hosts),
// OTL_ARTIFACTS, a display, the run's session keyring and a private HOME.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { By, Key } from 'selenium-webdriver';
import { until } from '../window/driver.mjs';
import { connectTestHost, desktopWindow, startTestHosts } from '../window/harness.mjs';

const app = desktopWindow('files');
const { exec, text, shot } = app;

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'otl-files-e2e-'));
const local = fs.mkdtempSync(path.join(os.tmpdir(), 'otl-files-local-'));
const downloads = fs.mkdtempSync(path.join(os.tmpdir(), 'otl-files-downloads-'));

let driver;
let testHosts;
let hosts;
let remote;
const ids = {};

// The tree's rows on screen (inside no closed folder), as "kind name".
const rows = () => exec(() => Array.from(document.querySelectorAll('#tree .tree-row'))
  .filter((r) => !r.closest('.tree-children[hidden]'))
  .map((r) => r.dataset.kind + ' ' + r.dataset.name));
const treeText = () => exec(() => document.getElementById('tree').textContent);
const pathBox = () => exec(() => document.getElementById('path-input').value);
const treeTarget = () => exec(() => window.App.files._treeTargetId);

async function modal(title) {
  await until(async () => (await text('#modal-overlay:not([hidden]) .modal-head h3'))[0] === title, 30000, 'the dialog ' + title,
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
  await until(() => exec(() => Boolean(document.querySelector('#modal-overlay:not([hidden]) #modal input'))), 30000, 'the prompt');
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
  return until(async () => (await toasts()).find((m) => pattern.test(m)), 30000, what, toasts);
}

async function clickRow(name, modifiers = []) {
  const row = await driver.findElement(By.css(`#tree .tree-row[data-name="${name}"]`));
  if (!modifiers.length) { await row.click(); return; }
  // The driver applies a held key to pointer events only when it was pressed in its own step.
  for (const key of modifiers) await driver.actions({ async: true }).keyDown(key).perform();
  await driver.actions({ async: true }).click(row).perform();
  for (const key of modifiers) await driver.actions({ async: true }).keyUp(key).perform();
}

// The tree shows dir: its listing answered (the view's cwd moves only then) and painted.
async function listed(dir, what) {
  const state = () => exec(() => [window.App.files._treeTargetId, window.App.state.cwd,
    document.getElementById('path-input').value, document.getElementById('tree').textContent]);
  await until(async () => { const [target, cwd, box, tree] = await state(); return target && cwd === dir && box === dir && !tree.includes('Loading'); },
    30000, what || 'the listing of ' + dir, state);
}

async function connect(name, port, homeDir) {
  ids[name] = await connectTestHost(app, hosts, { name, port, homeDir });
  return ids[name];
}

function write(file, content) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
}

test.before(async () => {
  testHosts = await startTestHosts();
  hosts = testHosts.info;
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
  driver = await app.open({ env: { OTL_DATA_DIR: dataDir, SHELL: '/bin/bash', OTL_DOWNLOAD_DIR: downloads },
    rect: { width: 1280, height: 820 } });
});

test.after(async () => {
  await app.close();
  if (testHosts) await testHosts.stop();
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
  await until(async () => (await treeText()).includes('(empty)'), 30000, 'the empty subfolder');
  await clickRow('docs');
  await until(async () => (await rows()).includes('file readme.md'), 30000, 'the opened folder');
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
  await box.sendKeys(remote + '/docs/./guide/..', Key.ENTER);
  await listed(path.join(remote, 'docs'), 'the typed folder');
  assert.deepEqual(await rows(), ['dir guide', 'file readme.md']);
  await driver.findElement(By.id('btn-up')).click();
  await listed(remote, 'one folder up');

  // Up at the root stays there.
  await exec(() => window.App.files.navigate('/'));
  await listed('/', 'the root');
  assert.equal(await exec(() => window.App.files.goUp()), false);
  assert.equal(await pathBox(), '/');
  await exec((dir) => window.App.files.navigate(dir), remote);
  await listed(remote, 'back home');

  await box.clear();
  await box.sendKeys(path.join(remote, 'missing'), Key.ENTER);
  assert.equal(await until(async () => (await toastTitles()).find((m) => m === 'Navigation failed'), 30000, 'the failed jump'),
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

test('the station selection: Ctrl toggles, Shift adds a range on screen, a folder click empties it', async () => {
  const selected = () => exec(() => window.App.files.selectedEntries().map((e) => e.name));
  const button = () => exec(() => { const b = document.getElementById('btn-transfer-add'); return [b.disabled, b.textContent]; });
  await exec((dir) => window.App.files.navigate(dir), remote);
  await listed(remote);
  assert.deepEqual(await button(), [true, 'Add to station']);
  await clickRow('docs');
  await until(async () => (await rows()).includes('file readme.md'), 30000, 'docs open');
  await clickRow('readme.md', [Key.CONTROL]);
  assert.deepEqual(await selected(), ['readme.md']);
  assert.deepEqual(await button(), [false, 'Add to station (1)']);
  await clickRow('docs');
  assert.deepEqual(await selected(), [], 'a folder click empties the selection');
  await clickRow('notes.txt', [Key.SHIFT]);
  assert.deepEqual(await selected(), ['notes.txt'], 'Shift without an anchor acts as a click');
  await clickRow('zeta.log', [Key.SHIFT]);
  assert.deepEqual(await selected(), ['notes.txt', 'zeta.log']);
  await clickRow('link-to-docs', [Key.CONTROL]);
  assert.deepEqual(await selected(), ['link-to-docs', 'notes.txt', 'zeta.log']);
  assert.deepEqual(await button(), [false, 'Add to station (3)']);
  assert.deepEqual(await exec(() => window.App.files.entriesForDrag(document.querySelector('#tree .tree-row[data-name="zeta.log"]'))
    .map((e) => e.name)), ['link-to-docs', 'notes.txt', 'zeta.log']);
  await shot('station-selection');
  await clickRow('empty');
  await clickRow('empty');
  assert.deepEqual(await selected(), []);
  assert.deepEqual(await button(), [true, 'Add to station']);
});

test('an upload of three files asks once for the taken name and leaves it alone when skipped', async () => {
  await clearToasts();
  // Real files through the picker, as the driver hands them to it.
  const picked = fs.mkdtempSync(path.join(local, 'picked-'));
  for (const [name, content] of [['alpha.txt', 'alpha\n'], ['notes.txt', 'replaced\n'], ['omega.txt', '']]) {
    fs.writeFileSync(path.join(picked, name), content);
  }
  await driver.findElement(By.id('upload-input')).sendKeys(['alpha.txt', 'notes.txt', 'omega.txt'].map((n) => path.join(picked, n)).join('\n'));
  const dialog = await modal('Remote file exists');
  assert.equal(dialog.message, '"notes.txt" already exists in the remote directory. Overwriting replaces its contents.');
  assert.match((await text('#upload-progress-text'))[0], /^Uploading notes\.txt · 0% · 2\/3$/);
  await shot('upload-conflict');
  // Escape answers the question as No: the batch goes on.
  await driver.actions({ async: true }).sendKeys(Key.ESCAPE).perform();
  assert.equal(await sawToast(/^Upload finished/, 'the batch summary'), 'Upload finished: 2 succeeded, 0 failed, 1 skipped');
  assert.equal(fs.readFileSync(path.join(remote, 'notes.txt'), 'utf8'), 'keep me\n');
  assert.equal(fs.readFileSync(path.join(remote, 'alpha.txt'), 'utf8'), 'alpha\n');
  assert.equal(fs.statSync(path.join(remote, 'omega.txt')).size, 0);
  await until(async () => (await rows()).includes('file omega.txt'), 30000, 'the re-listed folder');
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
  await modal('Discard changes');
  await press('Cancel');
  assert.ok(fs.existsSync(path.join(remote, 'zeta.log')), 'No renames nothing');
  assert.equal(await exec(() => Boolean(window.App.state.openFile)), true);

  await driver.findElement(By.id('btn-rename')).click();
  await answerPrompt('renamed.log');
  await modal('Discard changes');
  await press('Discard & close');
  await until(async () => (await rows()).includes('file renamed.log'), 30000, 'the renamed file');
  assert.equal(fs.existsSync(path.join(remote, 'zeta.log')), false);
  assert.equal(await exec(() => window.App.state.openFile), null, 'the renamed document is closed');
  // notes.txt was opened by its click in the station-selection test.
  assert.deepEqual(await exec(() => window.App.files._recent.map((r) => [r.name, r.path])),
    [['renamed.log', path.join(remote, 'renamed.log')], ['notes.txt', path.join(remote, 'notes.txt')]]);
  assert.deepEqual(await text('#recent-files .recent-name'), ['renamed.log', 'notes.txt']);
  assert.deepEqual(await text('#recent-files .recent-mark'), Array(2).fill(`first · ${hosts.user}@127.0.0.1:${hosts.firstPort}`));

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
  await until(async () => (await rows()).includes('dir guide'), 30000, 'docs opened');
  await clickRow('docs');
  await driver.findElement(By.id('btn-delete')).click();
  dialog = await modal('Delete');
  assert.equal(dialog.message, 'Delete "docs"? The folder and its contents will be deleted recursively. This cannot be undone.');
  await press('Cancel');
  assert.ok(fs.existsSync(path.join(remote, 'docs')));
  await driver.findElement(By.id('btn-delete')).click();
  await modal('Delete');
  await press('Delete');
  await until(async () => !(await rows()).includes('dir docs'), 30000, 'the folder gone');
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
  await until(async () => (await rows()).includes('file brand-new.txt'), 30000, 'the new file');
  assert.equal(fs.statSync(path.join(remote, 'brand-new.txt')).size, 0);
  await driver.findElement(By.id('btn-new-dir')).click();
  await answerPrompt('made');
  await until(async () => (await rows()).includes('dir made'), 30000, 'the new folder');
  assert.ok(fs.statSync(path.join(remote, 'made')).isDirectory());
});

test('reveal from a path goes to the home folder, opens each folder on the way and marks the row', async () => {
  write(path.join(remote, 'made', 'sub', 'leaf.txt'), 'leaf\n');
  execFileSync('chown', ['-hR', hosts.user, path.join(remote, 'made')]);
  await exec((dir) => window.App.files.navigate(dir), path.join(remote, 'empty'));
  await listed(path.join(remote, 'empty'));
  assert.equal(await treeText(), '(empty directory)');
  const leaf = path.join(remote, 'made', 'sub', 'leaf.txt');
  assert.equal(await exec((p) => window.App.files.revealInTree(p), leaf), true);
  assert.equal(await pathBox(), remote, 'the root moved to the home folder holding the file');
  assert.deepEqual(await exec(() => [...document.querySelectorAll('#tree .tree-row.selected')].map((r) => r.dataset.path)), [leaf]);
  assert.equal(await exec(() => document.querySelector('#tree .tree-row.selected').classList.contains('located')), true);
  assert.ok((await rows()).includes('dir sub'));
  await shot('reveal');
  // A path the tree cannot show is said so.
  await clearToasts();
  assert.equal(await exec((p) => window.App.files.revealInTree(p), path.join(remote, 'made', 'nothing-here')), false);
  assert.equal(await sawToast(/not in the file tree/, 'the missing row'), 'That path is not in the file tree');
});

// Holds every listing of one target in the page until released; the real answers wait.
const holdListings = (id) => exec((target) => {
  const api = window.api.fs;
  const real = window.__realList || api.list;
  window.__realList = real;
  window.__held = [];
  window.__settled = 0;
  api.list = (t, p) => {
    const answer = real(t, p);
    if (t !== target) return answer;
    return new Promise((resolve) => window.__held.push(() => resolve(answer))).finally(() => { window.__settled += 1; });
  };
}, id);
const release = async () => {
  const n = await exec(() => { const held = window.__held; window.__held = []; held.forEach((go) => go()); return held.length; });
  await until(async () => (await exec(() => window.__settled)) >= n, 30000, 'the held listings answered');
  await exec(() => { window.api.fs.list = window.__realList; });
  return n;
};

test('a listing that answers after the host switch or a newer navigation never paints', async () => {
  await connect('second', hosts.secondPort, path.join(remote, 'made'));
  await exec(() => window.App.switchTab('files'));
  await listed(path.join(remote, 'made'), "the second host's home");
  const second = await rows();
  assert.deepEqual(second, ['dir sub']);

  // Back on the first host, its refresh is held while the second host takes the workspace.
  await exec((id) => window.App.connections.setActive(id), ids.first);
  await exec(() => window.App.switchTab('files'));
  await listed(remote, "the first host's home");
  await holdListings(ids.first);
  await driver.findElement(By.id('btn-refresh')).click();
  await until(async () => (await treeText()) === 'Loading…', 30000, 'the refresh in flight');
  await exec((id) => window.App.connections.setActive(id), ids.second);
  await listed(path.join(remote, 'made'), "the second host's home again");
  assert.ok(await release() >= 1);
  assert.deepEqual(await rows(), second, 'the late answer of the first host painted nothing');
  assert.equal(await treeTarget(), ids.second);

  // On one host, a newer navigation wins over an older listing still on its way.
  await holdListings(ids.second);
  await exec((dir) => { window.App.files.navigate(dir); }, path.join(remote, 'made', 'sub'));
  await until(async () => (await pathBox()) === path.join(remote, 'made', 'sub'), 30000, 'the first navigation in flight');
  await exec(() => { window.api.fs.list = window.__realList; });
  await exec((dir) => window.App.files.navigate(dir), remote);
  await listed(remote, 'the newer navigation');
  const shown = await rows();
  await exec(() => { const held = window.__held; window.__held = []; held.forEach((go) => go()); });
  await until(async () => (await exec(() => window.__settled)) >= 1, 30000, 'the older listing answered');
  assert.deepEqual(await rows(), shown);
  assert.equal(await pathBox(), remote);
});

// Types into the visible terminal's own input element, as a person does.
async function type(keys) {
  const input = await driver.findElement(By.css('.terminal-pane:not([hidden]) .xterm-helper-textarea'));
  await input.sendKeys(keys);
}
const pane = () => exec(() => {
  const p = window.App.terminal.activePane();
  return p ? { status: p.status, integration: p.integration, remoteCwd: p.remoteCwd } : null;
});

test('following a local terminal into a symlinked folder lists it under the path the shell reports', async () => {
  await exec(() => window.App.connections.activateLocal({ force: true }));
  // The tree still shows the host: a typed path is not followed, the local home is listed.
  assert.equal(await treeTarget(), ids.second);
  await exec((dir) => window.App.files.navigate(dir), path.join(local, 'link-dir'));
  await listed(os.homedir(), 'the local home instead of the typed path');
  await exec(() => window.App.switchTab('files'));
  await listed(os.homedir(), 'the local home');
  assert.equal(await exec(() => document.getElementById('path-input').placeholder), 'Local path (e.g. C:/Users) — press Enter to jump');
  assert.equal(await exec(() => document.getElementById('btn-download').title), 'Copy the selected file to the system download folder');
  await driver.findElement(By.css('#follow-label .follow-text')).click();
  assert.equal(await exec(() => window.App.files.followTerminal), true);
  await exec(() => window.App.switchTab('terminal'));
  await until(async () => { const p = await pane(); return p && p.status === 'ready' && p.integration; }, 30000, 'the shell hook', pane);
  const link = path.join(local, 'link-dir');
  await type('cd ' + link + Key.ENTER);
  await until(async () => (await pane()).remoteCwd === link, 30000, 'the reported directory', pane);
  await exec(() => window.App.switchTab('files'));
  await listed(link, 'the followed link');
  assert.deepEqual(await rows(), ['file inside.txt']);
  await shot('follow-link');

  // A folder chosen by hand holds while the shell echoes it, and a report of another folder moves on.
  await exec((dir) => window.App.files.navigate(dir), local);
  await listed(local, 'the folder chosen by hand');
  await exec((dir) => window.App.files.followCwd(dir), local);
  assert.equal(await exec(() => window.App.state.followSuspended), true);
  await exec((dir) => window.App.files.followCwd(dir), link);
  await listed(link, 'following again');
  assert.equal(await exec(() => window.App.state.followSuspended), false);
  await clearToasts();
  await exec((file) => window.App.files.followCwd(file), path.join(local, 'real-dir', 'inside.txt'));
  assert.equal(await sawToast(/does not exist/, 'the refused report'),
    'Directory does not exist or is not accessible: ' + path.join(local, 'real-dir', 'inside.txt'));
  assert.equal(await pathBox(), link, 'the tree stays');
  await driver.findElement(By.css('#follow-label .follow-text')).click();
  assert.equal(await exec(() => window.App.files.followTerminal), false);
});

test('the toolbar wraps at a narrow width and speaks Chinese', async () => {
  await driver.manage().window().setRect({ width: 760, height: 640 });
  await exec(() => window.App.setLang('zh'));
  assert.equal(await exec(() => document.getElementById('path-input').placeholder), '本机路径（例如 C:/Users）— 按回车跳转');
  assert.deepEqual(await text('#follow-label .follow-text'), ['跟随终端']);
  assert.match((await text('#status-right'))[0], /^1 项 · /, 'the item count follows the language');
  await shot('toolbar-narrow');
  await exec(() => window.App.setLang('en'));
  await driver.manage().window().setRect({ width: 1280, height: 820 });
});

test('recent files reopen where they live, warn for a removed connection and forget a deleted one', async () => {
  const inside = path.join(local, 'real-dir', 'inside.txt');
  const leaf = path.join(remote, 'made', 'sub', 'leaf.txt');
  await exec((a, b, second) => {
    window.App.files.recordRecent(second, b);
    window.App.files.recordRecent('local', a);
    window.App.files.recordRecent('conn-gone', '/gone.txt');
  }, inside, leaf, ids.second);
  await exec((id) => window.App.connections.setActive(id), ids.first);
  await exec(() => window.App.switchTab('files'));
  await listed(remote, "the first host's home");
  // New file opened its file, so the editor listed it too.
  assert.deepEqual(await text('#recent-files .recent-name'), ['gone.txt', 'inside.txt', 'leaf.txt', 'brand-new.txt', 'renamed.log', 'notes.txt']);
  assert.deepEqual((await text('#recent-files .recent-mark')).slice(0, 3),
    ['Connection removed', 'This device', `second · ${hosts.user}@127.0.0.1:${hosts.secondPort}`]);
  assert.equal(await exec(() => document.querySelector('#recent-files .recent-item').title), 'ssh://conn-gone/gone.txt');
  await shot('recent');

  await clearToasts();
  await driver.findElement(By.css('#recent-files .recent-item[data-conn="conn-gone"]')).click();
  assert.equal(await sawToast(/no longer exists/, 'the missing connection'), 'That connection no longer exists');

  await driver.findElement(By.css('#recent-files .recent-item[data-conn="local"]')).click();
  await until(async () => (await exec(() => window.App.state.localActive)) && (await exec(() => window.App.currentTab())) === 'files',
    10000, 'the local Files tab');
  await until(async () => (await exec(() => window.App.state.selected)) === inside, 30000, 'the local file revealed',
    () => exec(() => [window.App.state.selected, window.App.state.cwd]));

  // The opened document covers the list until it is closed.
  await driver.findElement(By.id('btn-close-file')).click();
  await driver.findElement(By.css(`#recent-files .recent-item[data-conn="${ids.second}"]`)).click();
  await until(async () => (await exec(() => window.App.state.selected)) === leaf, 20000, 'the host file revealed',
    () => exec(() => [window.App.state.activeId, window.App.state.selected, window.App.state.cwd]));
  assert.equal(await treeTarget(), ids.second);

  await exec((id) => { window.App.connections.remove(id); }, ids.second);
  await modal('Delete connection');
  await press('Delete');
  await until(async () => !(await text('#recent-files .recent-name')).includes('leaf.txt'), 30000, 'the items of the deleted connection');
  const stored = await exec(async () => window.api.settings.get('recentFiles', []));
  // Opening moves an item to the front once a document opens; the set is what the deletion changed.
  assert.deepEqual(stored.map((r) => r.name).sort(), ['brand-new.txt', 'gone.txt', 'inside.txt', 'notes.txt', 'renamed.log']);
});
