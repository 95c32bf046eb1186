// What every end-to-end test of the desktop program sets up the same way: the program opened in
// the real window and booted, the page helpers over its driver, screenshots kept in
// OTL_ARTIFACTS, the test's own sshd host program (OTL_TEST_HOSTS) and the keyring probe
// (OTL_KEYRING_PROBE). The CMake side is `otl_add_e2e_test`.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { openWindow, until } from './driver.mjs';

// The desktop program's window for the test of `feature`. Its driver and helpers work once
// `open` has resolved; `close` may be called whether or not it opened.
export function desktopWindow(feature) {
  const artifacts = process.env.OTL_ARTIFACTS || path.resolve('tests/artifacts', feature);
  fs.mkdirSync(artifacts, { recursive: true });
  const w = { win: null, driver: null, artifacts };
  w.exec = (fn, ...args) => w.driver.executeScript(fn, ...args);
  w.text = (css) => w.exec((c) => Array.from(document.querySelectorAll(c)).map((n) => n.textContent), css);
  w.visible = (css) => w.exec((c) => {
    const n = document.querySelector(c);
    return Boolean(n && !n.hidden && n.getClientRects().length);
  }, css);
  w.booted = () => w.driver.executeAsyncScript(
    'const done = arguments[arguments.length - 1]; window.App.booted.then(() => done(true));');
  // Opens the program with `env` added to its environment (OTL_DATA_DIR, SHELL, ...); `rect`
  // sizes the window before the page's boot is awaited, so views open at that size.
  w.open = async ({ env = {}, rect } = {}) => {
    const bin = process.env.OTL_OSTREL;
    assert.ok(bin && fs.existsSync(bin), 'OTL_OSTREL names the desktop program');
    w.win = await openWindow(bin, { env });
    w.driver = w.win.driver;
    if (rect) await w.driver.manage().window().setRect(rect);
    await w.booted();
    return w.driver;
  };
  // A screenshot shows the last painted frame: two frames and the style transitions pass first.
  // The driver's screenshot waits for the view's next painted frame, and a window that paints
  // without compositing paints only what changed: on a still page that frame never comes. So
  // a one-pixel mark in a corner changes every frame until the picture is taken.
  w.shot = async (name) => {
    await w.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300)));
      const mark = document.createElement('div');
      mark.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
      document.documentElement.appendChild(mark);
      let n = 0;
      const tick = () => {
        if (!mark.isConnected) return;
        mark.style.background = (n++ % 2) ? 'rgba(0,0,0,0.01)' : 'rgba(0,0,0,0.02)';
        requestAnimationFrame(tick);
      };
      window.__otlShotMark = mark;
      tick();`);
    try {
      fs.writeFileSync(path.join(artifacts, name + '.png'), Buffer.from(await w.driver.takeScreenshot(), 'base64'));
    } finally {
      await w.driver.executeScript('if (window.__otlShotMark) { window.__otlShotMark.remove(); delete window.__otlShotMark; }');
    }
  };
  w.close = async () => { if (w.win) await w.win.close(); };
  return w;
}

// Saves a password connection to one of the test hosts (`hosts` being their info line), connects
// it and waits until it is connected and owns the workspace, the latter for at most
// `workspaceMs`; answers the connection's id.
export async function connectTestHost(w, hosts, { name, port, homeDir, workspaceMs = 30000 }) {
  const id = await w.exec(async (n, p, user, password, home) => {
    const saved = await window.api.connections.save({ name: n, host: '127.0.0.1', port: p, username: user, authType: 'password',
      password, privateKeyPath: '', agent: '', hostKeyPolicy: 'tofu', homeDir: home, jump: [], forwards: [], restoreForwards: false });
    await window.App.connections.refresh();
    return saved.id;
  }, name, port, hosts.user, hosts.password, homeDir);
  await w.exec((i) => window.App.connections.connect(i, { force: true }), id);
  // A connect that does not come up says how far it got: the session's state and the toasts shown.
  await until(async () => (await w.exec((i) => (window.App.state.sessions.get(i) || {}).state, id)) === 'connected',
    30000, name + ' connected', () => w.exec((i) => ({
      state: (window.App.state.sessions.get(i) || {}).state,
      toasts: [...document.querySelectorAll('#toasts > *')].map((t) => t.textContent.trim()),
    }), id));
  await until(async () => (await w.exec(() => window.App.state.activeId)) === id, workspaceMs, name + ' owns the workspace');
  return id;
}

// The test's host program: it prints one JSON line (ports, user, password), then answers each
// command line with one line, and stops its hosts when our end of its standard input closes.
export async function startTestHosts() {
  const bin = process.env.OTL_TEST_HOSTS;
  assert.ok(bin && fs.existsSync(bin), 'OTL_TEST_HOSTS names the test hosts');
  const child = spawn(bin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const gone = new Promise((resolve) => child.once('exit', resolve));
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  let info;
  try {
    const first = await lines.next();
    assert.ok(!first.done, 'the test hosts started');
    info = JSON.parse(first.value);
  } catch (e) {
    child.kill('SIGTERM');
    throw e;
  }
  return {
    info,
    async command(line) {
      child.stdin.write(line + '\n');
      return (await lines.next()).value;
    },
    async stop() {
      child.stdin.end();
      await gone;
    },
  };
}

// One keyring probe operation (write, read, remove the program's way); answers its outcome text.
export function keyringProbe(line) {
  const probe = process.env.OTL_KEYRING_PROBE;
  assert.ok(probe && fs.existsSync(probe), 'OTL_KEYRING_PROBE names the keyring probe');
  return execFileSync(probe, { input: line + '\n', encoding: 'utf8', timeout: 20000 }).trim().replace(/^\d+ /, '');
}
