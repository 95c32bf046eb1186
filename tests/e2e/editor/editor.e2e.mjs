// The Files tab's document area in the real window, against a real sshd test host and a local
// folder: files are picked in the tree, typed into and saved with the keyboard as a person
// would, and what reaches the disk is read back from the disk. Covered: a plain save and a
// save of nothing; a file changed behind the editor (Cancel keeps the edits, Overwrite writes);
// a CRLF file with a byte order mark; mixed line endings asked once; typing during a save;
// 8 MiB exactly and 8 MiB + 1 byte; a large text in the editor's window of lines (typing,
// Tab, undo and redo over far scrolls, select-all, paste, a selection wider than the window,
// the exact save); binaries and binary names as hex; GB18030 and UTF-16 text
// with the encoding selector; closing with unsaved edits; the same save and conflict locally.
//
// Environment: OTL_OSTREL (the desktop program), OTL_TEST_HOSTS (starts the sshd test host),
// OTL_ARTIFACTS (screenshots), a display, the run's session keyring and a private HOME.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { until } from '../window/driver.mjs';
import { desktopWindow, startTestHosts } from '../window/harness.mjs';

const app = desktopWindow('editor');
const { exec, shot } = app;

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'otl-editor-e2e-'));
const localDir = fs.mkdtempSync(path.join(os.tmpdir(), 'otl-editor-local-'));
const downloads = fs.mkdtempSync(path.join(os.tmpdir(), 'otl-editor-downloads-'));

const FULL = 8388608;
// Lines that say their own number (1-based), large enough for the editor's window of lines.
const NUMBERED = Array.from({ length: 60000 }, (_, i) => `line ${i + 1} of the numbered text`).join('\n') + '\n';
// Long lines with a short one every seventh: Up and Down pass through short lines.
const RAGGED = Array.from({ length: 8000 }, (_, i) => (i % 7 === 3 ? 'short' : `line ${i} has words enough to keep a column`)).join('\n');
// One line of 3000 characters far down a large text.
const WIDE = RAGGED.split('\n').map((line, i) => (i === 5000 ? '\tW'.repeat(1500) : line)).join('\n');
// A Markdown text of many sections, large enough for the window of lines.
const LONG_MD = Array.from({ length: 6000 }, (_, i) => `## Section ${i + 1}\n\nThe paragraph of section ${i + 1}, a few words long.\n`).join('\n');
const BOM = Buffer.from([0xef, 0xbb, 0xbf]);
// 你好，世界 / 编码测试 in GB18030: none of it is valid UTF-8.
const GB_TEXT = '你好，世界\n编码测试\n';
const GB_BYTES = Buffer.from([0xc4, 0xe3, 0xba, 0xc3, 0xa3, 0xac, 0xca, 0xc0, 0xbd, 0xe7, 0x0a,
  0xb1, 0xe0, 0xc2, 0xeb, 0xb2, 0xe2, 0xca, 0xd4, 0x0a]);

let driver;
let testHosts;
let host;
let connectionId;
let owner = { uid: 0, gid: 0 };

async function hostCommand(line) {
  assert.equal(await testHosts.command(line), 'ok', line);
}

const remote = (name) => path.join(host.dir, name);
const local = (name) => path.join(localDir, name);
// A file the SFTP server (running as the test account) may rewrite.
function put(file, content) {
  fs.writeFileSync(file, content);
  if (file.startsWith(host.dir)) fs.chownSync(file, owner.uid, owner.gid);
}
// Another program's edit: new content and a modification time clearly after the editor's.
function changeBehind(file, content) {
  const before = fs.statSync(file).mtimeMs;
  put(file, content);
  const later = new Date(before + 60000);
  fs.utimesSync(file, later, later);
}
const disk = (file) => fs.readFileSync(file);

const toasts = () => exec(() => window.__toasts.slice());
// The document's text: a large one is held by the editor, its text area showing a window of it.
const value = () => exec(() => window.App.files.editorText());
const visible = (id) => exec((i) => { const n = document.getElementById(i); return Boolean(n && !n.hidden && n.getClientRects().length); }, id);
const textOf = (id) => exec((i) => { const n = document.getElementById(i); return n ? n.textContent : null; }, id);
const doc = () => exec(() => {
  const d = window.App.state.openFile;
  return d && { path: d.path, dirty: !!d.dirty, saving: !!d.saving, readOnly: !!d.readOnly, encoding: d.encoding,
    eol: d.eol, bom: !!d.bom, binary: !!d.binary, mixedEol: !!d.mixedEol };
});
const modal = () => exec(() => {
  const overlay = document.getElementById('modal-overlay');
  if (!overlay || overlay.hidden) return null;
  const q = (c) => overlay.querySelector(c);
  return { title: q('.modal-head h3').textContent, message: q('.confirm-msg') ? q('.confirm-msg').textContent : '',
    buttons: Array.from(overlay.querySelectorAll('.modal-foot button')).map((b) => b.textContent) };
});

async function answer(label) {
  const buttons = await driver.findElements(By.css('#modal-overlay .modal-foot button'));
  for (const b of buttons) {
    if ((await b.getText()) === label) { await b.click(); return; }
  }
  throw new Error(`no dialog button ${label}`);
}

// Lists the folder in the tree (through the path box, as typed) and clicks the file's row.
// The 8 MiB text takes the text area many seconds to lay out on a loaded machine.
async function open(file, bound = 20000) {
  const dir = path.dirname(file);
  if ((await exec(() => window.App.state.cwd)) !== dir || !(await exec((p) => !!document.querySelector(`.tree-row[data-path="${p}"]`), file))) {
    const box = await driver.findElement(By.id('path-input'));
    await box.clear();
    await box.sendKeys(dir, Key.ENTER);
    await until(() => exec((p) => !!document.querySelector(`.tree-row[data-path="${p}"]`), file), 15000, 'the row of ' + file);
  }
  await driver.findElement(By.css(`.tree-row[data-path="${file}"]`)).click();
  await until(async () => {
    const d = await doc();
    return d && d.path === file && (await exec(() => !document.getElementById('status-dot').classList.contains('busy')));
  }, bound, 'the document ' + file, toasts);
}

const editor = () => driver.findElement(By.id('editor'));
// The caret goes to the end of the text; the text is typed as keys (the driver takes a line
// break and a tab only as their key codes).
async function typeAtEnd(text) {
  await exec(() => { const ta = document.getElementById('editor'); ta.focus(); ta.setSelectionRange(ta.value.length, ta.value.length); });
  await (await editor()).sendKeys(text.replace(/\n/g, Key.ENTER).replace(/\t/g, Key.TAB));
}
async function pressSave() {
  await exec(() => document.getElementById('editor').focus());
  await driver.actions({ async: true }).keyDown(Key.CONTROL).sendKeys('s').keyUp(Key.CONTROL).perform();
}
const saved = (name) => until(async () => (await toasts()).includes(`Saved ${name}`) && !(await doc()).saving, 15000, `the save of ${name}`, toasts);
const clearToasts = () => exec(() => { window.__toasts.length = 0; });

test.before(async () => {
  testHosts = await startTestHosts();
  host = testHosts.info;
  const st = fs.statSync(host.dir);
  owner = { uid: st.uid, gid: st.gid };

  put(remote('notes.txt'), 'first line\nsecond line\n');
  put(remote('conflict.txt'), 'shared text\n');
  put(remote('crlf-bom.txt'), Buffer.concat([BOM, Buffer.from('alpha\r\nbeta\r\n')]));
  put(remote('mixed.txt'), 'one\r\ntwo\r\nthree\n');
  put(remote('slow.txt'), 'steady\n');
  const line = Buffer.from('0123456789abcde\n');
  const big = Buffer.alloc(FULL + 1);
  for (let i = 0; i < big.length; i += line.length) line.copy(big, i);
  put(remote('big.log'), big);
  put(remote('exact.txt'), big.subarray(0, FULL));
  put(remote('numbered.txt'), NUMBERED);
  put(remote('ragged.txt'), RAGGED);
  put(remote('long-notes.md'), LONG_MD);
  put(remote('wide.txt'), WIDE);
  // Every sixteenth byte zero, as in most compiled files.
  const blob = Buffer.alloc(70000);
  for (let i = 0; i < blob.length; i++) blob[i] = i % 16 === 0 ? 0 : (i * 37) % 256;
  put(remote('blob.dat'), blob);
  put(remote('text.bin'), 'plain text in a binary name\n');
  put(remote('empty.bin'), '');
  put(remote('gb.txt'), GB_BYTES);
  put(remote('utf16.txt'), Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from('wide text\n', 'utf16le')]));
  put(local('local.txt'), 'on this machine\n');

  fs.writeFileSync(path.join(dataDir, 'config.json'), JSON.stringify({ connections: [], settings: { language: 'en' } }), { mode: 0o600 });
  driver = await app.open({ env: { OTL_DATA_DIR: dataDir, OTL_DOWNLOAD_DIR: downloads } });
  await exec(() => { window.__toasts = []; const show = window.App.toast; window.App.toast = (m, o) => { window.__toasts.push(String(m)); return show(m, o); }; });
  connectionId = await exec(async (port, user, password) => {
    const saved = await window.api.connections.save({ name: 'editor', host: '127.0.0.1', port, username: user, authType: 'password',
      password, privateKeyPath: '', agent: '', hostKeyPolicy: 'tofu', homeDir: '', jump: [], forwards: [], restoreForwards: false });
    await window.App.connections.refresh();
    return saved.id;
  }, host.port, host.user, host.password);
  await exec((i) => window.App.connections.connect(i, { force: true }), connectionId);
  await until(async () => (await exec((i) => (window.App.state.sessions.get(i) || {}).state, connectionId)) === 'connected',
    30000, 'the session', toasts);
  await until(() => exec((i) => window.App.state.activeId === i, connectionId), 5000, 'the active workspace');
  await driver.findElement(By.css('.tab[data-tab="files"]')).click();
  await until(() => exec(() => window.App.files._treeTargetId !== null), 15000, 'the remote tree');
});

test.after(async () => {
  await app.close();
  if (testHosts) await testHosts.stop();
  for (const dir of [dataDir, localDir, downloads]) fs.rmSync(dir, { recursive: true, force: true });
});

test('a text file opens with its line numbers, takes typing and is saved in place; an unchanged one is not written', async () => {
  await open(remote('notes.txt'));
  assert.equal(await value(), 'first line\nsecond line\n');
  assert.equal(await textOf('gutter-lines'), '1\n2\n3');
  assert.match(await textOf('editor-info'), /^23 B · \d{4}-\d\d-\d\d \d\d:\d\d · UTF-8 · LF$/);
  // A narrow header cuts the folders in the middle; the name shows, the hover text has it whole.
  assert.ok((await textOf('editor-path')).endsWith('/notes.txt'), await textOf('editor-path'));
  assert.equal((await exec(() => document.getElementById('editor-path').title)).split('\n')[0], remote('notes.txt'));
  assert.equal(await visible('btn-save'), true);
  assert.equal(await visible('editor-modified'), false);
  assert.equal(await visible('editor-banner'), false);
  await typeAtEnd('third\tline');
  assert.equal(await value(), 'first line\nsecond line\nthird  line', 'Tab put two spaces');
  assert.equal(await visible('editor-modified'), true);
  assert.equal(await textOf('gutter-lines'), '1\n2\n3');
  await shot('editor-text');
  await pressSave();
  await saved('notes.txt');
  assert.equal(disk(remote('notes.txt')).toString(), 'first line\nsecond line\nthird  line');
  assert.equal(await visible('editor-modified'), false);
  assert.equal(await textOf('status-text'), 'Saved');

  // Nothing to save: the file and its time stay as they are.
  const old = new Date(Date.now() - 3600000);
  fs.utimesSync(remote('notes.txt'), old, old);
  await clearToasts();
  await pressSave();
  await driver.findElement(By.id('btn-save')).click();
  await exec(() => new Promise((r) => setTimeout(r, 300)));
  assert.equal(Math.round(fs.statSync(remote('notes.txt')).mtimeMs / 1000), Math.round(old.getTime() / 1000));
  assert.deepEqual(await toasts(), []);
});

test('a file changed behind the editor asks first: Cancel keeps the edits, Overwrite writes them', async () => {
  await open(remote('conflict.txt'));
  await typeAtEnd('mine\n');
  changeBehind(remote('conflict.txt'), 'theirs\n');
  await pressSave();
  await until(modal, 10000, 'the conflict question', toasts);
  assert.deepEqual(await modal(), { title: 'File changed',
    message: '"conflict.txt" was modified by another process after you opened it. Overwriting discards those changes.',
    buttons: ['Cancel', 'Overwrite'] });
  await shot('editor-conflict');
  await answer('Cancel');
  assert.equal(disk(remote('conflict.txt')).toString(), 'theirs\n');
  assert.equal((await doc()).dirty, true);
  assert.equal(await visible('editor-modified'), true);
  assert.equal(await visible('btn-save'), true, 'Save can be pressed again');

  await driver.findElement(By.id('btn-save')).click();
  await until(modal, 10000, 'the conflict question again', toasts);
  await answer('Overwrite');
  await saved('conflict.txt');
  assert.equal(disk(remote('conflict.txt')).toString(), 'shared text\nmine\n');
  assert.equal((await doc()).dirty, false);
});

test('a CRLF file with a byte order mark is edited with LF and saved with CRLF and its mark', async () => {
  await open(remote('crlf-bom.txt'));
  assert.equal(await value(), 'alpha\nbeta\n');
  assert.match(await textOf('editor-info'), / · UTF-8 BOM · CRLF$/);
  await typeAtEnd('gamma\n');
  await pressSave();
  await saved('crlf-bom.txt');
  assert.deepEqual(disk(remote('crlf-bom.txt')), Buffer.concat([BOM, Buffer.from('alpha\r\nbeta\r\ngamma\r\n')]));
});

test('mixed line endings are asked about once and normalised to the dominant one', async () => {
  await open(remote('mixed.txt'));
  assert.match(await textOf('editor-info'), / · CRLF$/);
  await typeAtEnd('four');
  await pressSave();
  await until(modal, 10000, 'the mixed-endings question');
  assert.deepEqual(await modal(), { title: 'Mixed line endings',
    message: '"mixed.txt" contains mixed line endings. Saving will normalize the whole file to CRLF.',
    buttons: ['Cancel', 'Normalize to CRLF & save'] });
  await answer('Normalize to CRLF & save');
  await saved('mixed.txt');
  assert.equal(disk(remote('mixed.txt')).toString(), 'one\r\ntwo\r\nthree\r\nfour');
  await clearToasts();
  await typeAtEnd('\nfive');
  await pressSave();
  await saved('mixed.txt');
  assert.equal(await modal(), null, 'no second question');
  assert.equal(disk(remote('mixed.txt')).toString(), 'one\r\ntwo\r\nthree\r\nfour\r\nfive');
});

test('typing during a save keeps the new text unsaved', async () => {
  await open(remote('slow.txt'));
  await typeAtEnd('A');
  await hostCommand('freeze');
  try {
    await pressSave();
    await until(async () => (await doc()).saving, 5000, 'the write in flight');
    assert.equal(await visible('btn-save'), false, 'Save hides while writing');
    assert.equal(await exec(() => document.getElementById('editor-encoding').disabled), true);
    await (await editor()).sendKeys('B');
  } finally {
    await hostCommand('thaw');
  }
  await saved('slow.txt');
  assert.equal(disk(remote('slow.txt')).toString(), 'steady\nA');
  assert.equal((await doc()).dirty, true);
  assert.equal(await visible('editor-modified'), true);
  await clearToasts();
  await pressSave();
  await saved('slow.txt');
  assert.equal(disk(remote('slow.txt')).toString(), 'steady\nAB');
  assert.equal((await doc()).dirty, false);
});

test('one byte over 8 MiB shows a read-only 2 MiB prefix with its banner; 8 MiB exactly is read whole and editable', async () => {
  await open(remote('big.log'), 120000);
  assert.equal((await value()).length, 2097152);
  assert.deepEqual(await doc(), { path: remote('big.log'), dirty: false, saving: false, readOnly: true, encoding: 'utf-8',
    eol: 'lf', bom: false, binary: false, mixedEol: false });
  assert.equal(await textOf('editor-banner-title'), 'Large file read-only preview');
  assert.equal(await textOf('editor-banner-text'),
    'This file is large (8.0 MB); only the first 2.0 MB is shown, read-only. Download the full file to edit it.');
  assert.equal(await visible('btn-banner-download'), true);
  assert.equal(await textOf('btn-banner-download'), 'Download full file');
  assert.equal(await visible('btn-save'), false);
  assert.match(await textOf('editor-info'), /^8\.0 MB · .* · UTF-8 · LF · read-only$/);
  assert.equal(await exec(() => { const ta = document.getElementById('editor'); return ta.readOnly && !ta.disabled; }), true);
  await typeAtEnd('x');
  assert.equal((await value()).length, 2097152, 'a read-only text takes no typing');
  await shot('editor-large');
  // The whole file, not the prefix, reaches the download folder.
  await driver.findElement(By.id('btn-banner-download')).click();
  await until(() => fs.existsSync(path.join(downloads, 'big.log')) && fs.statSync(path.join(downloads, 'big.log')).size === FULL + 1,
    60000, 'the downloaded file', toasts);

  await open(remote('exact.txt'), 120000);
  assert.equal((await value()).length, FULL);
  assert.equal((await doc()).readOnly, false);
  assert.equal(await visible('editor-banner'), false);
  assert.equal(await visible('btn-save'), true);
  // It opens at its first line, the caret there too, although the text area has the focus.
  assert.deepEqual(await exec(() => {
    const ta = document.getElementById('editor');
    return { focused: document.activeElement === ta, caret: [ta.selectionStart, ta.selectionEnd], top: ta.scrollTop,
      first: document.getElementById('gutter-lines').textContent.split('\n')[0] };
  }), { focused: true, caret: [0, 0], top: 0, first: '1' });
  await shot('editor-full');
  // The text area holds a window of the lines; only the visible line numbers are drawn, also
  // half-way down 524288 lines.
  assert.ok((await exec(() => document.getElementById('editor').value.length)) < 100000);
  await exec(() => { document.querySelector('.editor-scroll').scrollTop = 20 * 262144; });
  await until(async () => (await textOf('gutter-lines')).startsWith('262145\n'), 5000, 'the gutter half-way down');
  const lines = (await textOf('gutter-lines')).split('\n').map(Number);
  assert.ok(lines.length < 200, `a slice of ${lines.length} numbers`);
});

test('a large text is typed into, selected whole, undone across far scrolls and saved as its exact bytes', async () => {
  await open(remote('numbered.txt'), 60000);
  const lines = NUMBERED.split('\n');
  const area = () => exec(() => {
    const ta = document.getElementById('editor');
    return { length: ta.value.length, windowed: ta.parentNode.className === 'editor-scroll', first: ta.value.slice(0, ta.value.indexOf('\n')),
      selected: ta.value.slice(ta.selectionStart, ta.selectionEnd), focused: document.activeElement === ta };
  });
  const before = await area();
  assert.equal(before.windowed, true);
  assert.ok(before.length < 60000, `the text area holds ${before.length} characters`);
  assert.equal(await value(), NUMBERED);
  const keys = (...k) => driver.actions({ async: true }).keyDown(Key.CONTROL).sendKeys(...k).keyUp(Key.CONTROL).perform();
  // Keys to the focused text area as typed (an element's own send would put its caret at the end first).
  const type = (...k) => driver.actions({ async: true }).sendKeys(...k).perform();
  // What a copy from the text area carries.
  const copy = () => exec(() => {
    const data = new DataTransfer();
    document.getElementById('editor').dispatchEvent(new ClipboardEvent('copy', { clipboardData: data, bubbles: true, cancelable: true }));
    return data.getData('text/plain');
  });

  // Go to a line far down: it is selected in view; typing replaces it.
  await exec(() => window.App.files.scrollEditorToLine(40000));
  assert.equal((await area()).selected, 'line 40000 of the numbered text');
  await shot('editor-large-far');
  await type('far edit');
  const edited = lines.slice();
  edited[39999] = 'far edit';
  assert.equal(await value(), edited.join('\n'));
  assert.equal(await visible('editor-modified'), true);
  assert.equal(await textOf('gutter-lines').then((t) => t.split('\n').includes('40000')), true);

  // Scrolled back to the top, the window follows; a Tab at the start puts two spaces.
  await exec(() => { document.querySelector('.editor-scroll').scrollTop = 0; });
  await until(async () => (await area()).first === 'line 1 of the numbered text', 5000, 'the window at the top');
  // The caret is still down at the far edit: Ctrl+Home takes it to the first line.
  await keys(Key.HOME);
  await type(Key.TAB, 'top');
  edited[0] = '  top' + edited[0];
  assert.equal(await value(), edited.join('\n'));

  // Undo goes back over both edits, the far one too, and the text is clean again; redo brings
  // them back.
  await keys('z');
  await keys('z');
  assert.equal(await value(), NUMBERED);
  assert.equal(await visible('editor-modified'), false);
  assert.equal((await area()).selected, 'line 40000 of the numbered text', 'the far selection is back');
  await driver.actions({ async: true }).keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('z').keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
  assert.equal(await value(), NUMBERED.replace('line 40000 of the numbered text', 'far edit'));

  // Select-all takes the whole document: copy carries all of it, typing replaces all of it.
  await keys('a');
  assert.equal(await copy(), NUMBERED.replace('line 40000 of the numbered text', 'far edit'));
  await type('all new');
  assert.equal(await value(), 'all new');
  await keys('z');
  const text = NUMBERED.replace('line 40000 of the numbered text', 'far edit');
  assert.equal(await value(), text);
  await shot('editor-large-window');

  // A paste at the end of the document (Ctrl+End), CRLF in the clipboard turned into LF.
  await keys(Key.END);
  await exec(() => {
    const data = new DataTransfer();
    data.setData('text/plain', '\r\npasted\r\nlines');
    document.getElementById('editor').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  });
  assert.equal(await value(), text + '\npasted\nlines');
  await keys('z');
  assert.equal(await value(), text);

  // Shift+Ctrl+End from the first line selects past the window; Shift+Up then moves only its
  // far end, the start staying at the top.
  await keys(Key.HOME);
  await driver.actions({ async: true }).keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys(Key.END).keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
  assert.equal(await copy(), text);
  await driver.actions({ async: true }).keyDown(Key.SHIFT).sendKeys(Key.ARROW_UP).keyUp(Key.SHIFT).perform();
  assert.equal(await copy(), text.slice(0, text.lastIndexOf('line 60000')));

  await pressSave();
  await saved('numbered.txt');
  assert.equal(disk(remote('numbered.txt')).toString(), text);
  assert.equal(await visible('editor-modified'), false);
});

test('Up and Down keep their column in a large text across refills of the window, through short lines', async () => {
  await open(remote('ragged.txt'), 60000);
  assert.ok(RAGGED.length > 262144);
  const type = (...k) => driver.actions({ async: true }).sendKeys(...k).perform();
  await exec(() => { const ta = document.getElementById('editor'); ta.focus(); ta.setSelectionRange(30, 30); });
  // 400 lines down (the window is refilled several times on the way), then 200 up.
  await type(...Array(400).fill(Key.ARROW_DOWN), 'X', ...Array(200).fill(Key.ARROW_UP), 'Y');
  const lines = (await value()).split('\n');
  const expected = RAGGED.split('\n');
  expected[400] = expected[400].slice(0, 30) + 'X' + expected[400].slice(30);
  // Typing sets a new column: the caret went up from just after the X.
  expected[200] = expected[200].slice(0, 31) + 'Y' + expected[200].slice(31);
  assert.deepEqual([lines[400], lines[200]], [expected[400], expected[200]]);
  assert.equal(lines.join('\n'), expected.join('\n'));
  // Shift+Down from there selects whole lines' worth at the same column.
  await driver.actions({ async: true }).keyDown(Key.SHIFT).sendKeys(...Array(120).fill(Key.ARROW_DOWN)).keyUp(Key.SHIFT).perform();
  const copied = await exec(() => {
    const data = new DataTransfer();
    document.getElementById('editor').dispatchEvent(new ClipboardEvent('copy', { clipboardData: data, bubbles: true, cancelable: true }));
    return data.getData('text/plain') || (() => { const ta = document.getElementById('editor'); return ta.value.slice(ta.selectionStart, ta.selectionEnd); })();
  });
  const text = expected.join('\n');
  const start = expected.slice(0, 200).join('\n').length + 1 + 32;
  const end = expected.slice(0, 320).join('\n').length + 1 + 32;
  assert.equal(copied, text.slice(start, end));
  // Both edits undone, the text is clean for the next open.
  await type(Key.ARROW_LEFT);
  await driver.actions({ async: true }).keyDown(Key.CONTROL).sendKeys('z', 'z').keyUp(Key.CONTROL).perform();
  assert.equal(await value(), RAGGED);
  assert.equal(await visible('editor-modified'), false);
});

test('a mouse drag in a large text selects past the window while the view scrolls under it', async () => {
  await open(remote('ragged.txt'), 60000);
  const at = await exec(() => {
    const box = document.querySelector('.editor-scroll');
    box.scrollTop = 0;
    box.scrollLeft = 0;
    window.App.files.syncGutter();
    const r = document.getElementById('editor').getBoundingClientRect();
    const b = box.getBoundingClientRect();
    return { left: Math.round(r.left), top: Math.round(r.top), boxTop: Math.round(b.top), boxLeft: Math.round(b.left), width: Math.round(b.width) };
  });
  // Pressed at the start of the third line (the padding is 10 px above, 12 px left)...
  await driver.actions({ async: true }).move({ x: at.left + 13, y: at.top + 10 + 2 * 20 + 10 }).press().perform();
  // ...the view scrolled far down (a wheel stands for it) and the pointer moved over the sixth
  // row to its start, and let go.
  await exec(() => { document.querySelector('.editor-scroll').scrollTop = 20 * 3000; });
  await exec(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await driver.actions({ async: true }).move({ x: at.boxLeft + 60, y: at.boxTop + 10 + 5 * 20 + 10 })
    .move({ x: at.boxLeft + 13, y: at.boxTop + 10 + 5 * 20 + 10 }).release().perform();
  const copied = await exec(() => {
    const data = new DataTransfer();
    const ta = document.getElementById('editor');
    ta.dispatchEvent(new ClipboardEvent('copy', { clipboardData: data, bubbles: true, cancelable: true }));
    return data.getData('text/plain') || ta.value.slice(ta.selectionStart, ta.selectionEnd);
  });
  const lines = RAGGED.split('\n');
  const start = lines.slice(0, 2).join('\n').length + 1;
  const end = lines.slice(0, 3005).join('\n').length + 1;
  assert.equal(copied.length, end - start);
  assert.equal(copied, RAGGED.slice(start, end));

  // Held below the view, the view scrolls on by itself and the selection with it, past the
  // window it started in; let go there, it ends at the view's last row. Pressed on the fourth
  // line: a press where the last one was, soon after it, is a double click, which selects a word
  // and starts no drag.
  const bottom = await exec(() => {
    const box = document.querySelector('.editor-scroll');
    box.scrollTop = 0;
    box.scrollLeft = 0;
    window.App.files.syncGutter();
    return Math.round(box.getBoundingClientRect().bottom);
  });
  const heldStart = lines.slice(0, 3).join('\n').length + 1;
  await driver.actions({ async: true }).move({ x: at.boxLeft + 13, y: at.boxTop + 10 + 3 * 20 + 10 }).press()
    .move({ x: at.boxLeft + 13, y: bottom + 6 }).perform();
  try {
    await until(() => exec(() => document.querySelector('.editor-scroll').scrollTop > 20 * 150), 30000, 'the view scrolled by the drag');
  } finally {
    // Let go whatever happened, so that no later case meets a button still held.
    await driver.actions({ async: true }).move({ x: at.boxLeft + 13, y: bottom - 30 }).release().perform();
  }
  const held = await exec(() => {
    const data = new DataTransfer();
    document.getElementById('editor').dispatchEvent(new ClipboardEvent('copy', { clipboardData: data, bubbles: true, cancelable: true }));
    return data.getData('text/plain');
  });
  assert.ok(held.split('\n').length > 150, `${held.split('\n').length} lines selected`);
  assert.equal(held, RAGGED.slice(heldStart, heldStart + held.length));
  await exec(() => { document.querySelector('.editor-scroll').scrollTop = 0; });
});

test('a large text is as wide as its longest line wherever the view is, and narrows when that line goes', async () => {
  await open(remote('wide.txt'), 60000);
  const width = () => exec(() => {
    const ta = document.getElementById('editor');
    return { width: ta.offsetWidth, hidden: ta.scrollWidth - ta.clientWidth, view: document.querySelector('.editor-scroll').clientWidth,
      held: ta.value.includes('\tW\tW') };
  });
  const type = (...k) => driver.actions({ async: true }).sendKeys(...k).perform();
  // At the top the long line is far outside the window, yet sets the width (1500 tabs of four
  // columns and 1500 characters).
  const top = await width();
  assert.equal(top.held, false);
  assert.ok(top.width > 7500 * 6, JSON.stringify(top));
  // With the line in the window, nothing of it is cut off.
  await exec(() => window.App.files.scrollEditorToLine(5001));
  const there = await width();
  assert.deepEqual([there.held, there.width, there.hidden], [true, top.width, 0]);
  // The line deleted, the width is that of the next longest line.
  await type(Key.BACK_SPACE);
  const after = await width();
  assert.ok(after.width < 1000, JSON.stringify(after));
  assert.equal(after.hidden, 0);
  await driver.actions({ async: true }).keyDown(Key.CONTROL).sendKeys('z').keyUp(Key.CONTROL).perform();
  assert.equal(await value(), WIDE);
  assert.equal((await width()).width, top.width);
});

test('a large Markdown text keeps its place across the preview and back: the document line at the top of the view', async () => {
  await open(remote('long-notes.md'), 60000);
  assert.ok(LONG_MD.length > 262144);
  await until(() => exec(() => !!document.querySelector('#markdown-preview h2')), 30000, 'the preview');
  await shot('editor-large-markdown-preview');
  const modeButton = () => driver.findElement(By.id('btn-md-mode')).click();
  const ratio = (sel) => exec((s) => { const n = document.querySelector(s); return n.scrollTop / Math.max(1, n.scrollHeight - n.clientHeight); }, sel);
  await modeButton();
  assert.equal(await exec(() => document.getElementById('editor').parentNode.className), 'editor-scroll');
  await exec(() => { const box = document.querySelector('.editor-scroll'); box.scrollTop = (box.scrollHeight - box.clientHeight) / 2; });
  await until(async () => Number((await textOf('gutter-lines')).split('\n')[0]) > 1000, 5000, 'the view half way down');
  await modeButton();
  await until(() => exec(() => !!document.querySelector('#markdown-preview h2')), 30000, 'the preview again');
  await until(async () => Math.abs((await ratio('#markdown-preview')) - 0.5) < 0.02, 5000, 'the preview at half',
    () => ratio('#markdown-preview'));
  await exec(() => { const p = document.getElementById('markdown-preview'); p.scrollTop = (p.scrollHeight - p.clientHeight) * 0.25; });
  await exec(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await modeButton();
  await until(async () => Math.abs((await ratio('.editor-scroll')) - 0.25) < 0.02, 5000, 'the editor at a quarter', () => ratio('.editor-scroll'));
  // The window holds the lines in view: the gutter's first line is among them.
  const view = await exec(() => {
    const ta = document.getElementById('editor');
    const first = Math.round(parseFloat(ta.style.top) / 20);
    return { first, count: ta.value.split('\n').length, top: Number(document.getElementById('gutter-lines').textContent.split('\n')[0]) };
  });
  const total = LONG_MD.split('\n').length;
  assert.ok(Math.abs(view.top / total - 0.25) < 0.02, `the view starts at line ${view.top} of ${total}`);
  assert.ok(view.first < view.top && view.top < view.first + view.count, JSON.stringify(view));
  await shot('editor-large-markdown-source');
  await modeButton();
  await until(() => exec(() => !!document.querySelector('#markdown-preview h2')), 30000, 'the preview at the end');
  assert.ok(Math.abs((await ratio('#markdown-preview')) - 0.25) < 0.02);
});

test('binaries and binary names open as hex, an empty one says so', async () => {
  await open(remote('blob.dat'));
  assert.equal((await doc()).binary, true);
  assert.equal(await visible('editor-wrap'), false);
  assert.equal(await visible('structured-view'), true);
  assert.equal(await visible('btn-save'), false);
  assert.equal(await visible('editor-encoding'), false);
  assert.equal(await textOf('editor-info'), 'Binary file · 68.4 KB · first 64.0 KB shown');
  assert.equal(await textOf('structured-info'), 'Binary file · 68.4 KB · first 64.0 KB shown');
  const dump = (await exec(() => document.querySelector('.hex-dump').textContent)).split('\n');
  assert.equal(dump.length, 4096);
  assert.equal(dump[0], '00000000  00 25 4a 6f 94 b9 de 03 28 4d 72 97 bc e1 06 2b  |.%Jo....(Mr....+|');
  assert.equal(dump[4095].slice(0, 10), '0000fff0  ');
  assert.equal(await visible('structured-download'), true);
  await shot('editor-hex');
  await driver.findElement(By.id('structured-download')).click();
  await until(() => fs.existsSync(path.join(downloads, 'blob.dat')), 30000, 'the downloaded binary', toasts);
  assert.equal(fs.statSync(path.join(downloads, 'blob.dat')).size, 70000);

  await open(remote('text.bin'));
  assert.equal((await doc()).binary, true);
  assert.equal(await textOf('structured-info'), 'Binary file · 28 B');
  assert.match(await exec(() => document.querySelector('.hex-dump').textContent), /\|plain text in a \|/);

  await open(remote('empty.bin'));
  assert.equal(await exec(() => document.querySelector('#structured-body').textContent), 'Empty file');
});

test('GB18030 text is read-only until it is chosen, and stays read-only; UTF-8 on UTF-16 is refused', async () => {
  await open(remote('gb.txt'));
  assert.equal((await doc()).encoding, 'unknown');
  assert.match(await value(), /\uFFFD/);
  assert.equal(await textOf('editor-banner-text'),
    'The file encoding could not be detected, so it is shown read-only. Try selecting an encoding or download the full file.');
  assert.equal(await textOf('editor-banner-title'), 'read-only');
  await shot('editor-gb-unknown');
  const select = await driver.findElement(By.id('editor-encoding'));
  await select.findElement(By.css('option[value="gb18030"]')).click();
  await until(async () => (await doc()).encoding === 'gb18030', 5000, 'the switch');
  assert.equal(await value(), GB_TEXT);
  assert.equal((await doc()).readOnly, true);
  assert.equal(await exec(() => document.getElementById('editor-encoding').value), 'gb18030');
  assert.equal(await textOf('editor-banner-text'), 'This file is GB18030; it is shown read-only because saving only supports UTF-8.');
  assert.match(await textOf('editor-info'), / · GB18030 · LF · read-only$/);
  await shot('editor-gb18030');

  await open(remote('utf16.txt'));
  assert.equal(await value(), 'wide text\n');
  assert.equal(await textOf('editor-banner-text'), 'This file is UTF-16 LE; it is shown read-only because saving only supports UTF-8.');
  await (await driver.findElement(By.id('editor-encoding'))).findElement(By.css('option[value="utf-8"]')).click();
  await until(() => exec(() => document.getElementById('editor-encoding').value === 'auto'), 5000, 'the selector put back');
  assert.equal((await doc()).encoding, 'utf-16le');
  assert.equal(await value(), 'wide text\n');
});

test('closing with unsaved edits asks first', async () => {
  await open(remote('notes.txt'));
  await typeAtEnd('!');
  await driver.findElement(By.id('btn-close-file')).click();
  await until(modal, 5000, 'the discard question');
  assert.deepEqual(await modal(), { title: 'Discard changes', message: 'The file has unsaved changes. Close it anyway?',
    buttons: ['Cancel', 'Discard & close'] });
  await answer('Cancel');
  assert.equal((await doc()).dirty, true);
  await driver.findElement(By.id('btn-close-file')).click();
  await until(modal, 5000, 'the discard question again');
  await answer('Discard & close');
  assert.equal(await doc(), null);
  assert.equal(await visible('editor-header'), false);
  assert.equal(await visible('editor-wrap'), false);
  assert.equal(await value(), '');
});

test('a local file saves in place and meets the conflict question too', async () => {
  await exec(() => window.App.connections.activateLocal({ force: true }));
  await driver.findElement(By.css('.tab[data-tab="files"]')).click();
  await until(() => exec(() => window.App.files._treeTargetId === 'local'), 15000, 'the local tree');
  await open(local('local.txt'));
  await typeAtEnd('edited here\n');
  await pressSave();
  await saved('local.txt');
  assert.equal(disk(local('local.txt')).toString(), 'on this machine\nedited here\n');
  await shot('editor-local');

  await typeAtEnd('and again\n');
  changeBehind(local('local.txt'), 'someone else\n');
  await clearToasts();
  await pressSave();
  await until(modal, 10000, 'the local conflict question', toasts);
  assert.equal((await modal()).title, 'File changed');
  await answer('Overwrite');
  await saved('local.txt');
  assert.equal(disk(local('local.txt')).toString(), 'on this machine\nedited here\nand again\n');
});
