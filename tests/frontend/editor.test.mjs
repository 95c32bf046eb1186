// The document area on the real files.js: its pure rules (gutter slice, view by name, banner),
// and its read and write guards against a facade whose answers arrive when the test says.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, makeElements } from './page-context.mjs';

const page = loadPage(['i18n.js', 'ui.js', 'sessions.js', 'text-codec.js', 'files.js', 'editor.js'], { globals: { TextDecoder, TextEncoder, Uint8Array } });
page.setLang('en');
const rules = page.App.files.editorRules;
const C = page.AppTextCodec;
const plain = (v) => JSON.parse(JSON.stringify(v));

test('the gutter draws only the visible slice and offsets its scroll to the text', () => {
  const cases = [
    // lines, scrollTop, visible height, line height -> first, last, offset
    [[1, 0, 400, 20], { first: 0, last: 1, offset: 0 }],
    [[10000, 2010, 400, 20], { first: 100, last: 122, offset: 10 }],
    [[110, 2010, 400, 20], { first: 100, last: 110, offset: 10 }],
    [[10000, 100, 100, 17.5], { first: 5, last: 13, offset: 12.5 }],
    [[10000, 400, 200, 0], { first: 20, last: 32, offset: 0 }],
    [[10000, 400, 200, NaN], { first: 20, last: 32, offset: 0 }],
    [[50, 5000, 400, 20], { first: 49, last: 50, offset: 4020 }],
  ];
  for (const [args, want] of cases) assert.deepEqual(plain(rules.gutterSlice(...args)), want, JSON.stringify(args));
});

test('a name picks the image, PDF and hex views before any read', () => {
  const cases = [
    ['photo.PNG', 'image'], ['a.svg', 'image'], ['x.avif', 'image'], ['doc.pdf', 'pdf'], ['Doc.PDF', 'pdf'],
    ['lib.so', 'hex'], ['data.SQLITE3', 'hex'], ['archive.tar', 'hex'], ['mod.node', 'hex'],
    ['notes.txt', 'text'], ['Makefile', 'text'], ['.bashrc', 'text'], ['bin', 'text'], ['file.bin.txt', 'text'],
  ];
  for (const [name, view] of cases) assert.equal(rules.viewByName(name), view, name);
});

test('the read-only banner takes the first rule that matches', () => {
  const doc = (bytes, options, extra = {}) => Object.assign({ totalSize: 10, bytes: bytes.length, truncated: false }, C.decode(Uint8Array.from(bytes), options), extra, {
    readOnly: !C.isWritable(Object.assign({ truncated: false }, C.decode(Uint8Array.from(bytes), options), extra)),
  });
  const utf8 = [...Buffer.from('plain')];
  const cases = [
    ['clean UTF-8 has none', doc(utf8), null],
    ['a truncated prefix', doc(utf8, {}, { truncated: true, totalSize: 9437184, bytes: 2097152 }),
      { title: 'Large file read-only preview', download: true,
        text: 'This file is large (9.0 MB); only the first 2.0 MB is shown, read-only. Download the full file to edit it.' }],
    ['a UTF-32 mark', doc([0xff, 0xfe, 0, 0, 0x61, 0, 0, 0]),
      { title: 'read-only', download: false, text: 'This encoding cannot be decoded here (Unknown encoding); the file is read-only. Download the full file to inspect it.' }],
    ['bytes that are no UTF-8', doc([0xc4, 0xe3, 0xba, 0xc3]),
      { title: 'read-only', download: false, text: 'The file encoding could not be detected, so it is shown read-only. Try selecting an encoding or download the full file.' }],
    ['a UTF-8 mark over invalid bytes', doc([0xef, 0xbb, 0xbf, 0x61, 0xff]),
      { title: 'read-only', download: false, text: 'The file contains invalid UTF-8 bytes and is open read-only.' }],
    ['a UTF-16 LE mark', doc([0xff, 0xfe, 0x61, 0]),
      { title: 'read-only', download: false, text: 'This file is UTF-16 LE; it is shown read-only because saving only supports UTF-8.' }],
    ['GB18030 by choice', doc([0xc4, 0xe3], { encoding: 'gb18030' }),
      { title: 'read-only', download: false, text: 'This file is GB18030; it is shown read-only because saving only supports UTF-8.' }],
  ];
  for (const [name, d, want] of cases) assert.deepEqual(plain(rules.bannerFor(d)), want, name);
});

// The document area over a scripted facade: every read and write waits on a gate the test
// opens, so the order of answers is the test's. Questions answer from `answers`.
function loadEditor() {
  const back = { calls: [], gates: [] };
  const gate = () => { let open; const p = new Promise((r) => { open = r; }); back.gates.push(open); return p; };
  const b64 = (content) => Buffer.from(content).toString('base64');
  back.files = new Map();
  const api = {
    settings: { get: async (key, fallback) => fallback, set: async () => null },
    fs: {
      stat: async (id, path) => ({ type: 'file', size: back.files.get(path).length, mtime: 1000, mode: 420 }),
      read: async (id, path, options) => {
        back.calls.push(['read', path, options.maxBytes, options.truncate]);
        await gate();
        const text = back.files.get(path);
        return { size: text.length, totalSize: text.length, bytes: text.length, truncated: false, mtime: 1000, mode: 420, content: b64(text) };
      },
      write: async (id, path, text, options) => {
        back.calls.push(['write', path, text, options.expectedMtime, options.mode]);
        await gate();
        if (back.failWith) { const e = back.failWith; back.failWith = null; throw e; }
        return { path, isDir: false, size: Buffer.byteLength(text), mtime: 2000, mode: 420 };
      },
    },
  };
  const ids = ['editor', 'editor-header', 'editor-wrap', 'editor-banner', 'editor-banner-title', 'editor-banner-text',
    'btn-banner-download', 'editor-path', 'editor-info', 'editor-modified', 'btn-save', 'editor-encoding', 'btn-md-mode',
    'gutter', 'gutter-lines', 'structured-view', 'structured-body', 'structured-state', 'structured-info'];
  const elements = makeElements(ids);
  Object.assign(elements.editor, { value: '', readOnly: false, scrollTop: 0, clientHeight: 400, setSelectionRange() {} });
  Object.assign(elements['editor-encoding'], { value: 'auto', options: [] });
  elements['structured-body'].replaceChildren = () => {};
  const page = loadPage(['i18n.js', 'ui.js', 'sessions.js', 'text-codec.js', 'files.js', 'editor.js'], {
    globals: { api, TextDecoder, TextEncoder, Uint8Array, getComputedStyle: () => ({ paddingTop: '10px', paddingBottom: '10px', lineHeight: '20px' }) },
    elements,
  });
  page.setLang('en');
  const App = page.App;
  App.state.activeId = 'c1';
  back.answers = [];
  back.asked = [];
  App.confirm = async (o) => { back.asked.push(o.title); return back.answers.shift(); };
  back.toasts = [];
  App.toast = (m, o) => { back.toasts.push([o && o.type, String(m)]); return null; };
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const type = (text) => { elements.editor.value = text; App.files.onEditorInput(); };
  return { page, App, files: App.files, back, elements, settle, type };
}

test('the newest open wins, and a read is dropped when the document on screen was edited meanwhile', async () => {
  const { App, files, back, settle, type } = loadEditor();
  back.files.set('/a.txt', 'alpha\n');
  back.files.set('/b.txt', 'beta\n');
  const first = files.openFile({ path: '/a.txt', name: 'a.txt', size: 6 });
  await settle();
  const second = files.openFile({ path: '/b.txt', name: 'b.txt', size: 5 });
  await settle();
  back.gates[0]();
  assert.equal(await first, false, 'an older click never paints over a newer one');
  back.gates[1]();
  assert.equal(await second, true);
  assert.equal(App.state.openFile.path, '/b.txt');
  assert.deepEqual(back.calls.map((c) => c.slice(0, 4)), [['read', '/a.txt', 8388608, true], ['read', '/b.txt', 8388608, true]]);

  back.files.set('/c.txt', 'gamma\n');
  const third = files.openFile({ path: '/c.txt', name: 'c.txt', size: 6 });
  await settle();
  type('beta\nedited while reading\n');
  back.gates[2]();
  assert.equal(await third, false);
  assert.equal(App.state.openFile.path, '/b.txt');
  assert.equal(App.state.openFile.dirty, true, 'the edits stay');

  // A file above 8 MiB is read as its 2 MiB prefix.
  back.files.set('/big.log', 'x');
  App.state.openFile.dirty = false;
  const big = files.openFile({ path: '/big.log', name: 'big.log', size: 8388609 });
  await settle();
  back.gates[3]();
  await big;
  assert.deepEqual(back.calls[3].slice(0, 3), ['read', '/big.log', 2097152]);
});

test('save: nothing unchanged is written, a conflict asks, Cancel keeps the edits and Overwrite drops the check', async () => {
  const { App, files, back, settle, type } = loadEditor();
  back.files.set('/w.txt', 'one\r\ntwo\r\n');
  const opened = files.openFile({ path: '/w.txt', name: 'w.txt', size: 10 });
  await settle();
  back.gates[0]();
  await opened;
  assert.equal(await files.save(), false);
  assert.equal(back.calls.filter((c) => c[0] === 'write').length, 0, 'an unchanged document is not written');

  type('one\ntwo\nthree\n');
  back.failWith = Object.assign(new Error('ECONFLICT: remote file changed'), { code: 'ECONFLICT' });
  back.answers.push(false);
  const cancelled = files.save();
  await settle();
  assert.equal(App.state.openFile.saving, true);
  assert.equal(await files.save(), false, 'a second save during the write is ignored');
  back.gates[1]();
  assert.equal(await cancelled, false);
  assert.deepEqual(back.asked, ['File changed']);
  assert.deepEqual(back.calls[1], ['write', '/w.txt', 'one\r\ntwo\r\nthree\r\n', 1000, 420]);
  assert.equal(App.state.openFile.dirty, true);
  assert.equal(App.state.openFile.mtime, 1000, 'the old time stays for the next try');

  back.failWith = Object.assign(new Error('ECONFLICT: remote file changed'), { code: 'ECONFLICT' });
  back.answers.push(true);
  const forced = files.save();
  await settle();
  back.gates[2]();
  await settle();
  back.gates[3]();
  assert.equal(await forced, true);
  assert.deepEqual(back.calls[3], ['write', '/w.txt', 'one\r\ntwo\r\nthree\r\n', null, 420]);
  assert.equal(App.state.openFile.dirty, false);
  assert.equal(App.state.openFile.mtime, 2000);
  assert.deepEqual(back.toasts.at(-1), ['success', 'Saved w.txt']);
});

test('an encoding switch re-decodes the held bytes, asks first over edits and puts the selector back when refused', async () => {
  const { App, files, back, elements, settle, type } = loadEditor();
  back.files.set('/gb.txt', Buffer.from([0xc4, 0xe3, 0xba, 0xc3, 0x0a]));
  const opened = files.openFile({ path: '/gb.txt', name: 'gb.txt', size: 5 });
  await settle();
  back.gates[0]();
  await opened;
  assert.deepEqual([App.state.openFile.encoding, App.state.openFile.readOnly], ['unknown', true]);

  elements['editor-encoding'].value = 'gb18030';
  assert.equal(await files.setEditorEncoding('gb18030'), true);
  assert.deepEqual([App.state.openFile.encoding, App.state.openFile.encodingSource, elements.editor.value], ['gb18030', 'manual', '你好\n']);
  assert.equal(elements['editor-banner-text'].textContent, 'This file is GB18030; it is shown read-only because saving only supports UTF-8.');

  // Edits (a read-only text still takes them from a script) are only dropped after the question.
  type('你好\nmore\n');
  back.answers.push(false);
  elements['editor-encoding'].value = 'auto';
  assert.equal(await files.setEditorEncoding('auto'), false);
  assert.deepEqual(back.asked, ['Switch encoding']);
  assert.equal(elements['editor-encoding'].value, 'gb18030', 'No puts the selector back');
  assert.equal(elements.editor.value, '你好\nmore\n');
  back.answers.push(true);
  assert.equal(await files.setEditorEncoding('auto'), true);
  assert.deepEqual([App.state.openFile.encoding, App.state.openFile.dirty], ['unknown', false]);
  assert.equal(back.calls.filter((c) => c[0] === 'read').length, 1, 'the file is never read again');

  // Zero bytes under a chosen UTF-8 are refused.
  back.files.set('/wide.txt', 'w\u0000i\u0000d\u0000e\u0000');
  const wide = files.openFile({ path: '/wide.txt', name: 'wide.txt', size: 8 });
  await settle();
  back.gates[1]();
  await wide;
  assert.equal(App.state.openFile.encoding, 'utf-16le');
  elements['editor-encoding'].value = 'utf-8';
  assert.equal(await files.setEditorEncoding('utf-8'), false);
  assert.equal(elements['editor-encoding'].value, 'auto');
  assert.equal(App.state.openFile.encoding, 'utf-16le');
});

// ---- the window over a large text ----------------------------------------------------------

const LineDocument = rules.LineDocument;
const numbered = (n) => Array.from({ length: n }, (_, i) => `line ${i}`).join('\n');
// The offset in a whole text where line `line` starts.
const lineStart = (text, line) => { let at = 0; for (let l = 0; l < line; l++) at = text.indexOf('\n', at) + 1; return at; };
const at = (line, col) => ({ line, col });
const caret = (line, col) => ({ anchor: at(line, col), focus: at(line, col) });

test('an edit in the window lands in the document exactly, at either edge of the window, and undoes and redoes', () => {
  const whole = numbered(1000);
  const cases = [
    // window [first, last), what the text area's window becomes
    ['typing inside', 100, 200, (w) => w.replace('line 150', 'line 150!')],
    ['the first line of the window', 100, 200, (w) => 'X' + w],
    ['the last line of the window', 100, 200, (w) => w + ' tail'],
    ['a line break at the window end', 100, 200, (w) => w + '\n'],
    ['the first line removed', 100, 200, (w) => w.slice(w.indexOf('\n') + 1)],
    ['the whole window emptied', 100, 200, () => ''],
    ['lines pasted over the middle', 100, 200, (w) => w.replace('line 120\nline 121', 'a\nb\nc\nd')],
    ['the document start', 0, 50, (w) => 'head\n' + w],
    ['the document end', 950, 1000, (w) => w + '\nafter the last line'],
    ['a window that is the whole document', 0, 1000, (w) => w.replaceAll('line', 'row')],
  ];
  for (const [name, first, last, edit] of cases) {
    const doc = new LineDocument(whole);
    const start = lineStart(whole, first);
    const end = last === 1000 ? whole.length : lineStart(whole, last) - 1;
    const windowText = doc.slice(first, last);
    assert.equal(windowText, whole.slice(start, end), name);
    const expected = whole.slice(0, start) + edit(windowText) + whole.slice(end);
    assert.ok(doc.merge(first, last, edit(windowText), caret(first, 0), () => caret(first, 1)), name);
    assert.equal(doc.text(), expected, name);
    assert.equal(doc.isDirty(), true, name);
    assert.deepEqual(plain(doc.undo()), caret(first, 0), name);
    assert.equal(doc.text(), whole, name);
    assert.equal(doc.isDirty(), false, name);
    assert.deepEqual(plain(doc.redo()), caret(first, 1), name);
    assert.equal(doc.text(), expected, name);
  }
});

test('undo steps back over edits made in windows far apart; typing on a line within a pause is one step', () => {
  const whole = numbered(5000);
  const doc = new LineDocument(whole);
  // Typing near the top, the window moved, an edit near the end.
  doc.merge(0, 600, doc.slice(0, 600).replace('line 10', 'line 10a'), caret(10, 7), () => caret(10, 8), 'insertText', 1000);
  doc.merge(0, 600, doc.slice(0, 600).replace('line 10a', 'line 10ab'), caret(10, 8), () => caret(10, 9), 'insertText', 1200);
  doc.merge(4400, 5000, doc.slice(4400, 5000).replace('line 4900', 'line 4900\nnew'), caret(4900, 9), () => caret(4901, 0), null, 1300);
  assert.equal(doc.undoStack.length, 2, 'the two keys on line 10 are one step');
  // A pause ends a step.
  doc.merge(0, 600, doc.slice(0, 600).replace('line 10ab', 'line 10abc'), caret(10, 9), () => caret(10, 10), 'insertText', 9000);
  assert.equal(doc.undoStack.length, 3);
  const edited = whole.replace('line 10\n', 'line 10abc\n').replace('line 4900\n', 'line 4900\nnew\n');
  assert.equal(doc.text(), edited);
  assert.deepEqual(plain(doc.undo()), caret(10, 9));
  assert.deepEqual(plain(doc.undo()), caret(4900, 9));
  assert.deepEqual(plain(doc.undo()), caret(10, 7));
  assert.equal(doc.undo(), null, 'nothing more to undo');
  assert.equal(doc.text(), whole);
  doc.redo();
  doc.redo();
  assert.equal(doc.text(), whole.replace('line 10\n', 'line 10ab\n').replace('line 4900\n', 'line 4900\nnew\n'));
  // A new edit drops what could be redone.
  doc.merge(0, 10, 'zero', caret(0, 0), () => caret(0, 4), null, 9500);
  assert.equal(doc.redo(), null);
  // Edits that put the text back leave it clean; a save makes the current text the clean one.
  const back = new LineDocument(whole);
  back.merge(3, 4, 'changed', caret(3, 0), () => caret(3, 7));
  back.merge(3, 4, 'line 3', caret(3, 0), () => caret(3, 6));
  assert.equal(back.isDirty(), false);
  back.merge(3, 4, 'saved', caret(3, 0), () => caret(3, 5));
  back.markSaved();
  assert.equal(back.isDirty(), false);
});

test('a selection of the whole document copies and replaces all of it, not the window', () => {
  const whole = numbered(3000) + '\n';
  const doc = new LineDocument(whole);
  const all = { anchor: at(0, 0), focus: doc.end() };
  assert.equal(doc.textBetween(all.anchor, all.focus), whole);
  assert.equal(doc.textBetween(at(1, 2), at(3, 4)), whole.slice(lineStart(whole, 1) + 2, lineStart(whole, 3) + 4));
  const edit = doc.replace(all.anchor, all.focus, 'x\ny', all);
  assert.equal(doc.text(), 'x\ny');
  assert.deepEqual(plain(edit.selAfter), caret(1, 1));
  doc.undo();
  assert.equal(doc.text(), whole);
  // Cut across lines, then a paste at the caret it left.
  doc.replace(at(2, 4), at(5, 2), '', caret(2, 4));
  doc.replace(at(2, 4), at(2, 4), '+\n+', caret(2, 4));
  assert.equal(doc.text(), whole.slice(0, lineStart(whole, 2) + 4) + '+\n+' + whole.slice(lineStart(whole, 5) + 2));
});

test('the longest line is kept up to date through edits, undo and redo, and found again when it goes', () => {
  const whole = numbered(300).split('\n');
  whole[100] = 'w'.repeat(90);
  whole[200] = 'v'.repeat(60);
  const doc = new LineDocument(whole.join('\n'));
  const longest = () => doc.longestLine().length;
  // Each step, and the longest line's length after it.
  const steps = [
    ['at the start', () => {}, 90],
    ['a longer line typed far from the window', () => doc.merge(250, 260, doc.slice(250, 260).replace('line 255', 'x'.repeat(120)), caret(250, 0), () => caret(250, 0)), 120],
    ['that line shortened', () => doc.replace(at(255, 0), at(255, 120), 'short', caret(255, 0)), 90],
    ['the longest line removed', () => doc.replace(at(99, 7), at(101, 0), '', caret(99, 7)), 60],
    ['undone', () => doc.undo(), 90],
    ['redone', () => doc.redo(), 60],
    ['every line but one replaced', () => doc.replace(at(0, 0), doc.end(), 'only', caret(0, 0)), 4],
  ];
  for (const [name, step, expected] of steps) {
    step();
    assert.equal(longest(), expected, name);
    assert.equal(longest(), Math.max(...doc.lines.map((l) => l.length)), name);
  }
});

// A text area that keeps a selection as the page's does (a new value puts the caret at its
// end), in a parent that takes the scroller a large text brings.
function windowedEditor() {
  const harness = loadEditor();
  const ta = harness.elements.editor;
  const box = () => ({
    nodeType: 1, style: {}, className: '', scrollTop: 0, scrollLeft: 0, clientHeight: 400, clientWidth: 800, kids: [], parentNode: null,
    setAttribute() {}, addEventListener() {},
    // The canvas the editor measures lines with: 8 px a character.
    getContext: () => ({ font: '', measureText: (text) => ({ width: 8 * text.length }) }),
    appendChild(child) { return this.insertBefore(child, null); },
    insertBefore(child, ref) {
      if (child.parentNode) child.parentNode.kids.splice(child.parentNode.kids.indexOf(child), 1);
      child.parentNode = this;
      const at = ref ? this.kids.indexOf(ref) : -1;
      if (at < 0) this.kids.push(child); else this.kids.splice(at, 0, child);
      return child;
    },
    remove() { if (this.parentNode) this.parentNode.kids.splice(this.parentNode.kids.indexOf(this), 1); this.parentNode = null; },
  });
  harness.page.document.createElement = box;
  box().appendChild(ta);
  let value = '';
  Object.assign(ta, { selectionStart: 0, selectionEnd: 0, selectionDirection: 'none', scrollLeft: 0, scrollWidth: 0, clientWidth: 0, style: {}, kids: [] });
  Object.defineProperty(ta, 'value', {
    get: () => value,
    set: (v) => { value = String(v); ta.selectionStart = ta.selectionEnd = value.length; },
  });
  ta.setSelectionRange = (s, e, dir) => { ta.selectionStart = s; ta.selectionEnd = e; ta.selectionDirection = dir || 'none'; };
  return harness;
}

test('a large text opens as a window of lines, and edits made while scrolling are saved as the exact bytes', async () => {
  const harness = windowedEditor();
  const { App, files, back, elements, settle } = harness;
  const ta = elements.editor;
  // CRLF endings: the window and the document hold LF, the save puts CRLF back.
  const lines = Array.from({ length: 20000 }, (_, i) => `row ${i} of the large text`);
  back.files.set('/large.txt', lines.join('\r\n') + '\r\n');
  assert.ok(lines.join('\n').length > rules.WINDOW_FROM_CHARS);
  const opened = files.openFile({ path: '/large.txt', name: 'large.txt', size: 1 });
  await settle();
  back.gates[0]();
  assert.equal(await opened, true);
  assert.ok(ta.value.length < 40000, `the text area holds ${ta.value.length} characters`);
  assert.ok(ta.value.startsWith('row 0 of the large text\nrow 1 '));
  assert.equal(files.editorText(), lines.join('\n') + '\n');
  const scroller = ta.parentNode;
  assert.equal(scroller.className, 'editor-scroll');
  assert.equal(scroller.kids[0].style.height, `${10 + 20001 * 20 + 10}px`, 'the scroller stands for every line');
  // A view of 20 rows: the window holds them and a margin of 50 lines below.
  assert.equal(rules.windowMargin(20), 50);
  assert.equal(ta.style.height, `${10 + 71 * 20 + 10}px`);

  // Typing at the top of the window.
  ta.setSelectionRange(0, 0);
  ta.value = 'top ' + ta.value;
  files.onEditorInput();
  assert.equal(App.state.openFile.dirty, true);
  // Scrolled half way: the window follows, the lines above stand as padding.
  scroller.scrollTop = 10 + 10000 * 20;
  files.syncGutter();
  assert.ok(ta.value.startsWith('row 9950 '), ta.value.slice(0, 20));
  assert.equal(ta.style.top, `${9950 * 20}px`, 'the text area sits at its first line');
  ta.value = ta.value.replace('row 10000 of', 'row 10000 (edited) of') + '\nend of the window';
  files.onEditorInput();
  // And at the very end.
  scroller.scrollTop = 10 + 19990 * 20;
  files.syncGutter();
  ta.value += 'Z';
  files.onEditorInput();

  const expected = lines.slice();
  expected[0] = 'top ' + expected[0];
  expected[10000] = expected[10000].replace('row 10000 of', 'row 10000 (edited) of');
  // That window ended at line 10070: the view (10000 to 10020) and the margin.
  const windowEnd = expected.indexOf('row 10071 of the large text') - 1;
  expected[windowEnd] += '\nend of the window';
  const text = expected.join('\n') + '\nZ';
  assert.equal(files.editorText(), text);

  // A key typed while the write runs stays unsaved; taking it back makes the text clean.
  const saving = files.save();
  await settle();
  ta.value += 'W';
  files.onEditorInput();
  back.gates[1]();
  assert.equal(await saving, true);
  const written = back.calls.find((c) => c[0] === 'write');
  assert.equal(written[2], text.replace(/\n/g, '\r\n'));
  assert.equal(App.state.openFile.dirty, true);
  ta.value = ta.value.slice(0, -1);
  files.onEditorInput();
  assert.equal(App.state.openFile.dirty, false);
  ta.value += 'more';
  files.onEditorInput();
  assert.equal(App.state.openFile.dirty, true, 'typing after the save is an edit of the saved text');

  // Going to a line brings it into the window selected (line 15000: one line was added above).
  assert.equal(files.scrollEditorToLine(15000), true);
  assert.equal(ta.value.slice(ta.selectionStart, ta.selectionEnd), 'row 14998 of the large text');
  assert.equal(scroller.scrollTop, 14997 * 20);

  // A small text (after the discard question) puts the text area back in its place.
  back.files.set('/small.txt', 'small\n');
  back.answers.push(true);
  const small = files.openFile({ path: '/small.txt', name: 'small.txt', size: 6 });
  await settle();
  back.gates[2]();
  assert.equal(await small, true);
  assert.deepEqual([ta.value, files.editorText(), ta.parentNode === scroller, scroller.parentNode, ta.style.top], ['small\n', 'small\n', false, null, '']);
});
