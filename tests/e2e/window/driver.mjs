// Starts WebKitWebDriver on a free loopback port and opens a session on the real program,
// which the driver launches with --automation. Everything started here is stopped by pid.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Builder } from 'selenium-webdriver';

async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForDriver(port, child) {
  for (let i = 0; i < 100; i++) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}`);
    try {
      const res = await fetch(`http://127.0.0.1:${port}/status`);
      if (res.ok) return;
    } catch (_) { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('WebKitWebDriver did not answer within 10 s');
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls until check() gives a truthy value, at most timeoutMs.
// A failure names the last value of probe() when given.
export async function until(check, timeoutMs = 5000, what = 'condition', probe) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    last = await check();
    if (last) return last;
    await sleep(50);
  }
  const seen = probe ? await probe() : last;
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(seen)})`);
}

export async function openWindow(binary, { env = {} } = {}) {
  if (!process.env.DISPLAY) throw new Error('no DISPLAY: run the window tests through scripts/test-env');
  const port = await freePort();
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'otl-window-e2e-'));
  const programEnv = { ...process.env, OTL_DATA_DIR: path.join(work, 'data'), ...env };
  const child = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    env: programEnv,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  // The program starts the otld that stands beside it, and that daemon outlives the window by
  // design; the one a test's window started is stopped with the window.
  const stopDaemon = () => {
    const otld = path.join(path.dirname(binary), 'otld');
    if (!fs.existsSync(otld)) return;
    try {
      execFileSync(otld, ['--stop'], { env: programEnv, stdio: 'ignore', timeout: 20000 });
    } catch (_) { /* reported by the test that needed it; a close never throws */ }
  };
  let driverLog = '';
  child.stderr.on('data', (d) => { driverLog += d; });
  try {
    await waitForDriver(port, child);
    const driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({
        browserName: 'ostrel',
        'webkitgtk:browserOptions': { binary, args: ['--automation'] },
      })
      .build();
    await until(async () => (await driver.executeScript('return document.readyState')) === 'complete',
      10000, 'the page to load');
    const call = (script, ...args) => driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       Promise.resolve().then(() => (${script})(...Array.from(arguments).slice(0, -1)))
         .then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: e instanceof Error ? String(e.message) : e }));`,
      ...args);
    const close = async () => {
      try { await driver.quit(); } catch (_) { /* the program may already be gone */ }
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((r) => child.once('exit', r));
      }
      stopDaemon();
      fs.rmSync(work, { recursive: true, force: true });
    };
    return { driver, call, close, work, driverLog: () => driverLog };
  } catch (e) {
    if (child.exitCode === null) {
      child.kill('SIGTERM');
      await new Promise((r) => child.once('exit', r));
    }
    stopDaemon();
    fs.rmSync(work, { recursive: true, force: true });
    throw new Error(`${e.message}\n${driverLog}`);
  }
}

// A picture of the whole display, kept as a test artifact.
export function screenshot(name) {
  const dir = process.env.OTL_ARTIFACTS || path.resolve('tests/artifacts/window');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${name}.png`);
  execFileSync('import', ['-window', 'root', file]);
  return file;
}
