import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { loadPage } from './page-context.mjs';

const require = createRequire(import.meta.url);
const { Terminal: Headless } = require('@xterm/headless');

const plain = (v) => JSON.parse(JSON.stringify(v));

// A stand-in for the emulator in the window: it records what the view writes into it and
// lets a test type keys through the view's own data handler.
class FakeTerminal {
  constructor(options) {
    this.options = options;
    this.cols = 80;
    this.rows = 24;
    this.written = [];
    this.handlers = {};
    const on = (name) => (fn) => { this.handlers[name] = fn; return { dispose() {} }; };
    this.onData = on('data');
    this.onResize = on('resize');
    this.onWriteParsed = on('parsed');
    this.buffer = { onBufferChange: on('buffer'), active: null };
    this.parser = { registerOscHandler: (code, fn) => { this.handlers['osc' + code] = fn; return { dispose() {} }; } };
    this.registerLinkProvider = on('links');
  }
  loadAddon() {}
  attachCustomKeyEventHandler() {}
  open() {}
  reset() {}
  focus() {}
  dispose() { this.disposed = true; }
  write(bytes, done) { this.written.push(bytes); if (done) done(); }
  type(text) { this.handlers.data(text); }
}
class FakeFit { proposeDimensions() { return undefined; } fit() {} }

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

// The real view over the real translations, helpers and path module; the facade records each
// call and holds every open until the test answers it.
function loadView({ sessions = {}, activeId = 'conn-1', localActive = false, shells = ['/bin/bash'] } = {}) {
  const calls = [];
  const opens = [];
  let nextTerm = 1;
  const open = (kind) => (...args) => {
    calls.push([kind, ...args]);
    return new Promise((resolve, reject) => {
      opens.push({
        args,
        answer: (over = {}) => resolve({ terminalId: 'term-' + nextTerm++, cols: 80, rows: 24, onData: { cleanup() {} }, onControl: { cleanup() {} }, ...over }),
        fail: (error) => reject(error),
      });
    });
  };
  const record = (name, value) => (...args) => { calls.push([name, ...args]); return Promise.resolve(value); };
  const api = {
    terminal: { open: open('terminal.open'), write: record('terminal.write', null), resize: record('terminal.resize', {}), close: record('terminal.close', null), closeAll: record('terminal.closeAll', 0) },
    localTerminal: { open: open('localTerminal.open') },
    exec: (...args) => { calls.push(['exec', ...args]); return Promise.resolve({ stdout: shells.length > 1 ? shells.shift() : shells[0], code: 0 }); },
  };
  const page = loadPage(['i18n.js', 'ui.js', 'sessions.js', 'remote-path.js', 'terminal.js'], {
    globals: { api, Terminal: FakeTerminal, FitAddon: { FitAddon: FakeFit } },
  });
  const App = page.App;
  const toasts = [];
  App.toast = (message, opts) => { toasts.push({ message, ...(opts || {}) }); return null; };
  for (const [id, state] of Object.entries(sessions)) App.state.sessions.set(id, { state });
  App.state.activeId = activeId;
  App.state.localActive = localActive;
  return { page, App, T: App.terminal, calls, opens, toasts };
}

const host = (T, id) => T.hosts.get(id);
const paneIds = (T, id) => [...host(T, id).ids];

test('a ninth tab is refused with the host limit, locally with the local one', () => {
  for (const [hostId, key] of [['conn-1', 'Each host supports at most 8 terminals'], ['local', 'Each app supports at most 8 local terminals']]) {
    const { page, T, toasts } = loadView({ sessions: { 'conn-1': 'connected' }, localActive: hostId === 'local' });
    page.setLang('en');
    for (let i = 0; i < 9; i += 1) T.createActive();
    assert.equal(host(T, hostId).ids.length, 8);
    assert.deepEqual(toasts.map((x) => x.message), [key]);
  }
});

test('a disconnected host gets no tab', () => {
  const { T } = loadView({ sessions: { 'conn-1': 'disconnected' } });
  assert.equal(T.createActive(), null);
  assert.equal(T.hosts.size, 0);
});

test('input typed while opening goes out in one write once ready, and the buffer stops at 4096', async () => {
  const { T, calls, opens } = loadView({ sessions: { 'conn-1': 'connected' } });
  const pane = T.createActive();
  await tick();
  assert.equal(pane.status, 'opening');
  pane.term.type('a'.repeat(4000));
  pane.term.type('b'.repeat(200)); // arrives below the mark: kept whole
  pane.term.type('lost');
  opens[0].answer();
  await tick();
  await tick();
  const writes = calls.filter((c) => c[0] === 'terminal.write');
  assert.deepEqual(writes, [['terminal.write', 'term-1', 'a'.repeat(4000) + 'b'.repeat(200)]]);
  assert.equal(pane.status, 'ready');
  pane.term.type('x');
  pane.term.type('y');
  await tick();
  await tick();
  assert.deepEqual(calls.filter((c) => c[0] === 'terminal.write').slice(1).map((c) => c[2]).join(''), 'xy');
});

test('closing a tab activates its right neighbour, else its left one', () => {
  const { T } = loadView({ sessions: { 'conn-1': 'connected' } });
  for (let i = 0; i < 3; i += 1) T.createActive();
  const [a, b, c] = paneIds(T, 'conn-1');
  T.selectPane(b);
  T.closeTerminal(b);
  assert.deepEqual(paneIds(T, 'conn-1'), [a, c]);
  assert.equal(host(T, 'conn-1').activeId, c);
  T.closeTerminal(c);
  assert.equal(host(T, 'conn-1').activeId, a);
  T.closeTerminal(a);
  assert.equal(host(T, 'conn-1').activeId, null);
});

test('a dropped session comes back with the same count and active tab, rebuilt once', async () => {
  const { App, T, calls, opens } = loadView({ sessions: { 'conn-1': 'connected' } });
  for (let i = 0; i < 3; i += 1) T.createActive();
  await tick();
  for (const o of opens.splice(0)) o.answer();
  await tick();
  T.selectPane(paneIds(T, 'conn-1')[1]);
  App.state.sessions.set('conn-1', { state: 'disconnected' });
  T.drop('conn-1');
  await tick();
  assert.equal(T.panes.size, 0);
  assert.equal(calls.filter((c) => c[0] === 'terminal.close').length, 3);
  App.state.sessions.set('conn-1', { state: 'connected' });
  T.onSessionReady('conn-1');
  const rebuilt = paneIds(T, 'conn-1');
  assert.deepEqual(rebuilt, ['conn-1::1', 'conn-1::2', 'conn-1::3']);
  assert.equal(host(T, 'conn-1').activeId, 'conn-1::2');
  T.onSessionReady('conn-1');
  assert.deepEqual(paneIds(T, 'conn-1'), rebuilt);
  assert.equal(T.panes.get('conn-1::2').status, 'opening', 'the active tab opens, the others wait');
  assert.equal(T.panes.get('conn-1::1').status, 'idle');
});

test('an open that answers after its tab was closed closes the answered terminal', async () => {
  const { T, calls, opens } = loadView({ sessions: { 'conn-1': 'connected' } });
  const pane = T.createActive();
  await tick();
  T.closeTerminal(pane.id);
  opens[0].answer({ terminalId: 'term-7' });
  await tick();
  await tick();
  assert.deepEqual(calls.filter((c) => c[0] === 'terminal.close'), [['terminal.close', 'term-7']]);
});

test('the notice tells what ended the terminal', () => {
  const { page, T } = loadView();
  page.setLang('en');
  const pane = (over) => Object.assign({ hostId: 'conn-1', status: 'closed', error: null, closeInfo: null, exit: null }, over);
  const cases = [
    [{ status: 'opening' }, 'Opening the terminal…', false],
    [{ status: 'error', error: { message: 'boom' } }, 'Terminal error: boom', true],
    [{ status: 'error', hostId: 'local' }, 'The local terminal failed to start', true],
    [{ status: 'closed', error: { code: 'terminal', message: 'pty refused' }, closeInfo: { reason: 'rejected', message: 'pty refused' } },
      'Terminal error: pty refused · The server rejected the terminal request', true],
    [{ closeInfo: { reason: 'rejected', message: 'no' } }, 'The server rejected the terminal request · no', true],
    [{ closeInfo: { reason: 'remote' }, exit: { code: 0, signal: null } }, 'The remote shell exited · exit 0', false],
    [{ closeInfo: { reason: 'remote' }, exit: { code: null, signal: 'KILL' } }, 'The remote shell exited · signal KILL', false],
    [{ closeInfo: { reason: 'transport' } }, 'The SSH transport is disconnected', true],
    [{ closeInfo: { reason: 'local' } }, 'The terminal was closed', false],
    [{ hostId: 'local', closeInfo: { reason: 'local' } }, 'The local terminal exited', false],
  ];
  for (const [over, text, error] of cases) {
    const notice = T.noticeOf(pane(over));
    assert.equal(notice.text, text);
    assert.equal(notice.error, error, text);
  }
  assert.equal(T.noticeOf(pane({ status: 'ready' })), null);
});

test('a late started never revives a closed pane, and messages of another terminal are ignored', async () => {
  const { T, opens } = loadView({ sessions: { 'conn-1': 'connected' } });
  const pane = T.createActive();
  await tick();
  const handlers = opens[0].args[3];
  handlers.onControl({ type: 'started', terminalId: 'term-1' });
  assert.equal(pane.status, 'ready');
  handlers.onControl({ type: 'closed', terminalId: 'term-9', reason: 'remote', message: 'x' });
  assert.equal(pane.status, 'ready');
  handlers.onControl({ type: 'closed', terminalId: 'term-1', reason: 'remote', message: 'The remote shell exited' });
  handlers.onControl({ type: 'started', terminalId: 'term-1' });
  assert.equal(pane.status, 'closed');
});

// ---- the injection gate on the real emulator's buffer ------------------------------------------

function feed(text, { cols = 60 } = {}) {
  const term = new Headless({ cols, rows: 10, allowProposedApi: true });
  return new Promise((resolve) => term.write(text, () => resolve(term)));
}

test('the hook goes in only at a shell prompt, clearing typed input first', async () => {
  const { T } = loadView();
  const cases = [
    ['bash prompt', 'user@box:~/src$ ', { go: true, clear: false, hadInput: false }],
    ['prompt with input', '~/src $ ls -l', { go: true, clear: true, hadInput: true }],
    ['zsh prompt', '~/src % ', { go: true, clear: false, hadInput: false }],
    ['starship prompt', 'in ~/src ❯ ', { go: true, clear: false, hadInput: false }],
    ['a database prompt', 'postgres=# ', { go: false, reason: 'unknown' }],
    ['a password question', 'Password: ', { go: false, reason: 'unknown' }],
    ['text right of the cursor', '~/src $ ls -la\u001b[4D', { go: false, reason: 'cursor' }],
    ['full-screen program', '\u001b[?1049h~ vim', { go: false, reason: 'alternate' }],
    ['below a clean prompt', 'user@box:~$ \r\n', { go: true, clear: false, hadInput: false }],
    ['below plain output', 'compiling\r\ndone\r\n', { go: false, reason: 'unknown' }],
  ];
  for (const [name, text, want] of cases) {
    const term = await feed(text);
    assert.deepEqual(plain(T.injectionGate(term)), want, name);
    term.dispose();
  }
  assert.deepEqual(plain(T.injectionGate({})), { go: false, reason: 'unknown' });
});

test('the hook scripts are single lines that keep the user\'s own prompt hooks', () => {
  const { T } = loadView();
  for (const name of ['bash', 'zsh']) {
    assert.ok(!/[\r\n]/.test(T.SCRIPTS[name]), name);
    assert.match(T.SCRIPTS[name], /__otl_osc7/);
  }
  assert.match(T.SCRIPTS.bash, /PROMPT_COMMAND:\+;\$PROMPT_COMMAND/);
  assert.match(T.SCRIPTS.zsh, /add-zsh-hook precmd __otl_osc7/);
  assert.deepEqual(['/bin/bash', '-zsh', 'fish --login', ''].map(T.shellName), ['bash', 'zsh', 'fish', '']);
});

// An open SSH pane whose emulator shows the given screen.
async function readyPane(view, screenText) {
  const pane = view.T.createActive();
  await tick();
  view.opens[0].answer();
  await tick();
  await tick();
  pane.term.buffer.active = (await feed(screenText)).buffer.active;
  return pane;
}

test('follow detects the remote shell, then types its hook with one write, clearing input first', async () => {
  const cases = [
    // exec answers in turn, the screen, what is written, the follow state
    [['/bin/bash'], '~/src $ ls -l', '\u0015' + 'bash', null],
    [['', 'zsh'], 'me@box:~% ', 'zsh', null],
    [['/usr/bin/fish'], 'me@box ~> ', null, 'This shell does not support directory sync'],
    [['/bin/bash'], 'postgres=# ', null, null],
  ];
  for (const [shells, screenText, written, followError] of cases) {
    const view = loadView({ sessions: { 'conn-1': 'connected' }, shells: shells.slice() });
    view.page.setLang('en');
    const pane = await readyPane(view, screenText);
    view.App.state.followTerminal = true;
    view.T.onFollowChanged(true);
    for (let i = 0; i < 6; i += 1) await tick();
    const writes = view.calls.filter((c) => c[0] === 'terminal.write').map((c) => c[2]);
    const commands = view.calls.filter((c) => c[0] === 'exec').map((c) => c[2]);
    assert.equal(commands[0], 'printf %s "$SHELL"', screenText);
    if (shells[0] === '') assert.equal(commands[1], 'ps -p $$ -o comm=');
    if (written) {
      const [clear, name] = written.startsWith('\u0015') ? ['\u0015', written.slice(1)] : ['', written];
      assert.deepEqual(writes, [clear + view.T.SCRIPTS[name] + '\r'], screenText);
      assert.equal(pane.integration, true);
      assert.equal(view.T.followStateOf(pane).text, 'Directory synced');
      assert.deepEqual(view.toasts.map((x) => x.message), clear ? ['Cleared unsubmitted input and enabled directory sync'] : []);
    } else {
      assert.deepEqual(writes, [], screenText);
      assert.equal(pane.integration, false);
      assert.equal(pane.followError, followError);
      if (!followError) assert.equal(view.T.followStateOf(pane).text, 'Waiting for a shell prompt to enable sync');
    }
  }
});

test('an OSC 7 report sets the working directory and a bad one is left to the emulator', async () => {
  const view = loadView({ sessions: { 'conn-1': 'connected' } });
  const pane = await readyPane(view, '$ ');
  const osc7 = pane.term.handlers.osc7;
  assert.equal(osc7('file://box/home/u/a%20b/../c'), true);
  assert.equal(pane.remoteCwd, '/home/u/c');
  assert.equal(osc7('file:box/x'), false);
  assert.equal(pane.remoteCwd, '/home/u/c');
});

test('output that arrives while the emulator parses goes in as one write, intact, acknowledged once parsed', () => {
  const { T } = loadView();
  const writes = [];
  const term = { write(data, done) { writes.push({ data: Buffer.from(data), done }); } };
  let live = true;
  const feed = T.outputFeeder(term, { live: () => live });
  const acked = [];
  const send = (name, bytes) => feed(bytes, () => acked.push(name));

  send('echo', new Uint8Array([0x61]));
  assert.equal(writes.length, 1, 'output that finds the emulator idle goes in at once');
  const every = new Uint8Array(512).map((_, i) => i % 256);
  const euro = Buffer.from('price \u20ac 5\r\n');
  send('every', every);
  send('cut-1', euro.subarray(0, 7));
  send('cut-2', euro.subarray(7));
  assert.equal(writes.length, 1, 'nothing more goes in while the emulator parses');
  assert.deepEqual(acked, []);
  writes[0].done();
  assert.deepEqual(acked, ['echo']);
  assert.equal(writes.length, 2);
  assert.deepEqual(writes[1].data, Buffer.concat([Buffer.from(every), euro]));
  writes[1].done();
  assert.deepEqual(acked, ['echo', 'every', 'cut-1', 'cut-2']);

  // No write is larger than FEED_BYTES unless one message alone is; the order holds.
  const big = T.FEED_BYTES;
  send('a', new Uint8Array(16).fill(1));
  for (const [name, n, v] of [['b', big - 8, 2], ['c', 8, 3], ['d', big + 5, 4], ['e', 1, 5]]) send(name, new Uint8Array(n).fill(v));
  while (writes.length && writes.at(-1).done) {
    const w = writes.at(-1);
    const done = w.done;
    w.done = null;
    done();
  }
  const sizes = writes.slice(2).map((w) => w.data.length);
  assert.deepEqual(sizes, [16, big, big + 5, 1]);
  assert.deepEqual(writes.slice(2).map((w) => w.data[0]), [1, 2, 4, 5]);
  assert.equal(writes[3].data[big - 1], 3);

  // Output no longer wanted is acknowledged without going in.
  acked.length = 0;
  send('x', new Uint8Array(3));
  send('y', new Uint8Array(3));
  live = false;
  const count = writes.length;
  writes.at(-1).done();
  assert.equal(writes.length, count);
  assert.deepEqual(acked, ['x', 'y']);
});
