import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, makeStorage } from './page-context.mjs';

const load = (storage) => loadPage(['i18n.js', 'ui.js'], { storage });

test('fmtBytes, fmtRate and fmtTime', () => {
  const page = load();
  const bytes = [[0, '0 B'], [512, '512 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'],
    [5 * 1024 ** 2, '5.0 MB'], [1024 ** 4, '1.0 TB'], [1024 ** 5, '1024.0 TB'], [undefined, ''], [null, '']];
  for (const [n, text] of bytes) assert.equal(page.fmtBytes(n), text, String(n));
  assert.equal(page.fmtRate(-5), '0 B/s');
  assert.equal(page.fmtRate(1535.6), '1.5 KB/s');
  assert.equal(page.fmtTime(0), '');
  assert.equal(page.fmtTime(undefined), '');
  assert.equal(page.fmtTime(new Date(2026, 0, 5, 7, 3, 59).getTime()), '2026-01-05 07:03');
});

test('errFrom reads the command error, the facade envelope and a plain refusal', () => {
  const { App } = load();
  const cases = [
    [{ code: 'ETOOLARGE', message: 'too big', details: { size: 9, maxBytes: 4 } },
      { size: 9, maxBytes: 4, code: 'ETOOLARGE', message: 'too big' }],
    [new Error('{"__otl":1,"code":"EINVAL","message":"Upload requires a local file with a numeric size"}'),
      { code: 'EINVAL', message: 'Upload requires a local file with a numeric size' }],
    ['Command nope not found', { code: null, message: 'Command nope not found' }],
    [new Error('{"__otl":1,broken'), { code: null, message: '{"__otl":1,broken' }],
    [{ code: 'sftp', message: 'x', details: [1, 2] }, { code: 'sftp', message: 'x' }],
  ];
  for (const [error, record] of cases) assert.deepEqual({ ...App.errFrom(error) }, record);
  assert.equal(App.errCode({ code: 'not_found', message: 'SSH connection not found' }), 'not_found');
});

test('errMsg localises by code with the details as parameters, else shows the message', () => {
  const page = load();
  const { App } = page;
  assert.equal(App.errMsg({ code: 'ETOOLARGE', message: 'm', details: { size: 600, maxBytes: 512 } }),
    '文件过大（600 字节），超过上限 512 字节。');
  assert.equal(App.errMsg('invalid args `x` for command `y`: z'), 'invalid args `x` for command `y`: z');
  assert.equal(App.errMsg({ code: 'no_text_for_this', message: 'raw words' }), 'raw words');
  assert.equal(App.errMsg({ code: 'localfs', message: 'disk full' }), '本机文件操作失败：disk full');
  page.setLang('en');
  assert.equal(App.errMsg({ code: 'ETIMEDOUT', message: 'The remote forward request timed out; the Session Stays Connected' }),
    'The remote forward request timed out; the session stays connected — try again later');
  assert.equal(App.errMsg({ code: 'ETIMEDOUT', message: 'tcp connect' }), 'Connection timed out');
  assert.equal(App.errMsg(null), 'null');
});

test('fwdErr prefers the remote timeout text, then the code, then the row error', () => {
  const { App } = load();
  const rows = [
    [{ type: 'remote', errorCode: 'ETIMEDOUT', configuredBindPort: 8080, error: 'x' }, '远端转发请求超时：会话保持连接，可稍后重试'],
    [{ type: 'remote', errorCode: 'ETIMEDOUT', configuredBindPort: 0, bindPort: 9000, error: 'x' }, '连接超时'],
    [{ type: 'local', errorCode: 'EADDRINUSE', error: 'bind failed' }, '端口已被占用'],
    [{ type: 'local', errorCode: 'EWHATEVER', error: 'bind failed' }, 'bind failed'],
    [{ type: 'local' }, ''],
  ];
  for (const [row, text] of rows) assert.equal(App.fwdErr(row), text, JSON.stringify(row));
});

test('the stored theme is set before anything draws; an unknown one means midnight', () => {
  for (const [stored, theme] of [['nebula', 'nebula'], ['sepia', 'midnight'], [undefined, 'midnight']]) {
    const page = load(makeStorage(stored ? { 'otl.theme': stored } : {}));
    assert.equal(page.document.documentElement.getAttribute('data-theme'), theme);
    assert.equal(page.App.ui.theme, theme);
  }
  const broken = load(makeStorage({}, { broken: true }));
  assert.equal(broken.App.ui.theme, 'midnight');
  assert.equal(broken.App.state.sessions.size, 0);
  assert.equal(broken.App.ui.pinned, true);
});

test('a local or dynamic forward failure coded forward is its own listener\'s, never the remote refusal', () => {
  const page = load();
  const { App } = page;
  page.setLang('en');
  const bind = { code: 'forward', message: 'Could not bind loopback tunnel: Address already in use' };
  const listen = 'Could not open the listener on this machine: Could not bind loopback tunnel: Address already in use';
  assert.equal(App.errMsg(bind, 'local'), listen);
  assert.equal(App.errMsg(bind, 'dynamic'), listen);
  assert.equal(App.errMsg(bind, 'remote'), 'Remote forward failed: the port may already be in use or the server has disabled forwarding');
  assert.equal(App.errMsg(bind), 'Remote forward failed: the port may already be in use or the server has disabled forwarding');
  assert.equal(App.fwdErr({ type: 'local', errorCode: 'forward', error: bind.message }), listen);
  assert.equal(App.fwdErr({ type: 'remote', errorCode: 'forward', error: 'refused' }),
    'Remote forward failed: the port may already be in use or the server has disabled forwarding');
});

test('truncatePath keeps the file name whole and cuts the folders in the middle', () => {
  const { App } = load();
  const cases = [
    // path, limit, shown
    ['/home/otl/notes.md', 40, '/home/otl/notes.md'],
    ['/home/otl-test/projects/ostrel/docs/notes.md', 20, '/home/otl-…/notes.md'],
    ['/home/otl-test/projects/ostrel/docs/notes.md', 0, '…/notes.md'],
    ['/srv/a-very-long-file-name-that-is-wider-than-the-limit.txt', 10, '…/a-very-long-file-name-that-is-wider-than-the-limit.txt'],
    // A folder's trailing slash belongs to its name.
    ['/var/lib/containers/storage/', 16, '/var/l…/storage/'],
    // Nothing to take from: a name at the root, or no separator at all.
    ['/rootfile-with-a-long-name.txt', 5, '/rootfile-with-a-long-name.txt'],
    ['plain-name.txt', 3, 'plain-name.txt'],
    // Characters outside the basic plane and joined ones count once and are never split.
    ['/data/𝒜𝒷𝒸𝒹𝑒𝒻𝑔𝒽/😀.txt', 15, '/data/𝒜𝒷…/😀.txt'],
    ['/𝒜𝒷𝒸𝒹𝑒𝒻𝑔𝒽𝒾𝒿/報告.md', 10, '/𝒜𝒷…/報告.md'],
    ['/home/👩‍👩‍👧‍👦👩‍👩‍👧‍👦👩‍👩‍👧‍👦👩‍👩‍👧‍👦/e\u0301.md', 13, '/home/👩‍👩‍👧‍👦…/e\u0301.md'],
  ];
  for (const [path, max, shown] of cases) {
    const out = App.truncatePath(path, max);
    assert.equal(out, shown, `${path} @${max}`);
    assert.ok(out.endsWith(path.replace(/\/+$/, '').split('/').pop() + (path.endsWith('/') ? '/' : '')), 'the name is kept: ' + out);
    assert.equal(out.includes('\uFFFD') || /[\uD800-\uDBFF](?![\uDC00-\uDFFF])/.test(out), false, 'no split surrogate: ' + out);
  }
});

// Just enough of a document for the modal: elements made by el(), children, listeners, and the
// shared overlay and dialog box the page has.
function modalPage() {
  const listeners = new Map();
  function node(tag) {
    const n = {
      nodeType: 1, tagName: String(tag).toUpperCase(), children: [], attrs: new Map(), handlers: new Map(), hidden: false, style: { cssText: '' },
      className: '', textContent: '', parentNode: null,
      setAttribute(k, v) { this.attrs.set(k, String(v)); },
      getAttribute(k) { return this.attrs.has(k) ? this.attrs.get(k) : null; },
      addEventListener(type, fn) { this.handlers.set(type, fn); },
      appendChild(c) { c.parentNode = this; this.children.push(c); return c; },
      append(...cs) { for (const c of cs) this.appendChild(c); },
      replaceChildren(...cs) { this.children = []; for (const c of cs) this.appendChild(c); },
      querySelector() { return null; },
      all() { return [this, ...this.children.flatMap((c) => (c.all ? c.all() : []))]; },
    };
    return n;
  }
  const overlay = node('div');
  overlay.hidden = true;
  const box = node('div');
  const page = loadPage(['i18n.js', 'ui.js'], { elements: { 'modal-overlay': overlay, modal: box } });
  page.document.createElement = node;
  page.document.createElementNS = node;
  page.document.createTextNode = (text) => ({ nodeType: 3, textContent: String(text) });
  page.document.addEventListener = (type, fn) => listeners.set(fn, type);
  page.document.removeEventListener = (type, fn) => listeners.delete(fn);
  const shownTitle = () => {
    const head = box.children[0] && box.children[0].children[0];
    return head ? head.children[0].children[0].textContent : null;
  };
  const buttons = () => box.all().filter((n) => n.tagName === 'BUTTON');
  const press = (label) => {
    const b = buttons().find((n) => n.children.some((c) => c.textContent === label));
    assert.ok(b, 'a button ' + label + ' is shown');
    b.handlers.get('click')();
  };
  const escape = () => { for (const fn of [...listeners.keys()]) fn({ key: 'Escape', preventDefault() {}, stopPropagation() {} }); };
  return { page, App: page.App, overlay, shownTitle, press, escape, keyListeners: () => listeners.size };
}

test('modals asked for at once show one after another and every one is answered, in order', async () => {
  const m = modalPage();
  m.page.setLang('en');
  const answers = [];
  const first = m.App.confirm({ title: 'First', message: 'one?' }).then((v) => answers.push(['first', v]));
  const second = m.App.prompt({ title: 'Second', value: 'name.txt' }).then((v) => answers.push(['second', v]));
  const third = m.App.confirm({ title: 'Third', message: 'three?' }).then((v) => answers.push(['third', v]));
  assert.equal(m.shownTitle(), 'First');
  assert.equal(m.App.modalsWaiting(), 2);
  m.press('OK');
  assert.equal(m.shownTitle(), 'Second', 'the next one shows when the first closes');
  m.escape(); // dismissed: answered with null, and the line moves on
  assert.equal(m.shownTitle(), 'Third');
  assert.equal(m.keyListeners(), 1, 'only the shown modal listens for Escape');
  m.press('Cancel');
  await Promise.all([first, second, third]);
  assert.deepEqual(answers, [['first', true], ['second', null], ['third', false]]);
  assert.equal(m.overlay.hidden, true);
  assert.equal(m.keyListeners(), 0);
});

test('a queued modal closed before it shows is answered and skipped; a persistent one ignores Escape', async () => {
  const m = modalPage();
  m.page.setLang('en');
  let dismissed = 0;
  const held = m.App.modal({ title: 'Held', persistent: true, buttons: [{ label: 'Done', onClick: (close) => close() }] });
  const waiting = m.App.modal({ title: 'Waiting', onDismiss: () => { dismissed += 1; } });
  const after = m.App.confirm({ title: 'After', message: '?' });
  assert.equal(held.isShown(), true);
  assert.equal(waiting.isShown(), false);
  waiting.close(true);
  assert.equal(dismissed, 1, 'whoever waits on it is answered');
  m.escape();
  assert.equal(m.shownTitle(), 'Held', 'Escape does not close a persistent modal');
  m.press('Done');
  assert.equal(m.shownTitle(), 'After', 'the closed one is skipped');
  m.press('OK');
  assert.equal(await after, true);
  waiting.close(true);
  assert.equal(dismissed, 1, 'a closed modal answers once');
});
