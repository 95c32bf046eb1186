// terminal-output: a host-side `cat` of 256 MiB of text through our remote terminal into
// xterm.js in the real window, timed to the write callback of the last byte (the channel
// acknowledging as the terminal view does), vs `ssh -tt` running the same `cat` with its output
// discarded; and xterm.js alone, fed the same bytes in the same page. Last line:
// terminal-output: ours, xterm.js alone, openssh, and the ratio to xterm.js alone. Target: ours
// at least 0.9x xterm.js alone.
import { openWindow } from '../../tests/e2e/window/driver.mjs';
import { connectInWindow, opensshRate, startBenchHost } from './common.mjs';

const [program, hostTool] = process.argv.slice(2);

const host = await startBenchHost(hostTool);
const { info } = host;

try {
  const w = await openWindow(program);
  let ours;
  let alone;
  try {
    await w.driver.manage().setTimeouts({ script: 900000 });
    await w.driver.manage().window().setRect({ width: 1280, height: 820 });
    const connectionId = await connectInWindow(w, info);
    const run = await w.call((id) => window.App.terminal.loadLibrary().then(() => new Promise((resolve, reject) => {
      // A terminal on top of the page, the size of the terminal area.
      const box = document.createElement('div');
      box.style.cssText = 'position:fixed;left:0;top:0;width:1000px;height:600px;z-index:9999;background:#000';
      document.body.appendChild(box);
      const term = new window.Terminal({ scrollback: 5000, cols: 120, rows: 36 });
      term.open(box);
      window.__benchChunks = [];
      let bytes = 0;
      let pending = 0;
      let closed = null;
      const t0 = performance.now();
      const finish = () => { if (closed && pending === 0) { term.dispose(); box.remove(); resolve({ bytes, ms: performance.now() - t0, closed }); } };
      const data = new window.IpcChannel((m, done) => {
        window.__benchChunks.push(m);
        bytes += m.length;
        pending += 1;
        term.write(m, () => { pending -= 1; done(); finish(); });
      }, { acknowledge: true });
      const control = new window.IpcChannel((m) => { if (m && m.type === 'closed') { closed = m; finish(); } });
      window.__OTL__.invoke('terminal_open', { connectionId: id, cols: 120, rows: 36, onData: data, onControl: control })
        .catch(reject);
    })), connectionId);
    if (!run.ok) throw new Error(JSON.stringify(run));
    if (run.v.bytes < info.bytes) throw new Error(`the terminal got ${run.v.bytes} of ${info.bytes} bytes`);
    ours = run.v.bytes / 1e6 / (run.v.ms / 1000);
    console.log(`ours: ${run.v.bytes} bytes in ${run.v.ms.toFixed(0)} ms (${run.v.closed.reason})`);

    const solo = await w.call(() => new Promise((resolve) => {
      const box = document.createElement('div');
      box.style.cssText = 'position:fixed;left:0;top:0;width:1000px;height:600px;z-index:9999;background:#000';
      document.body.appendChild(box);
      const term = new window.Terminal({ scrollback: 5000, cols: 120, rows: 36 });
      term.open(box);
      const chunks = window.__benchChunks;
      window.__benchChunks = null;
      // xterm.js drops data beyond its own write buffer limit: keep at most the channel's
      // window (8 MiB) unparsed, as our path does.
      const WINDOW = 8 << 20;
      let bytes = 0;
      let inFlight = 0;
      let next = 0;
      const t0 = performance.now();
      const pump = () => {
        while (next < chunks.length && inFlight < WINDOW) {
          const c = chunks[next];
          next += 1;
          inFlight += c.length;
          term.write(c, () => {
            inFlight -= c.length;
            bytes += c.length;
            if (next === chunks.length && inFlight === 0) {
              term.dispose();
              box.remove();
              resolve({ bytes, ms: performance.now() - t0 });
            } else {
              pump();
            }
          });
        }
      };
      pump();
    }));
    if (!solo.ok) throw new Error(JSON.stringify(solo));
    alone = solo.v.bytes / 1e6 / (solo.v.ms / 1000);
  } finally {
    await w.close();
  }

  const openssh = opensshRate(info);
  console.log(`xterm.js alone: ${alone.toFixed(1)} MB/s; ours/alone ${(ours / alone).toFixed(2)}`);
  console.log(`openssh ratio: ${(ours / openssh).toFixed(2)}x`);
  console.log(`terminal-output: ours ${ours.toFixed(1)} MB/s, xterm.js alone ${alone.toFixed(1)} MB/s, openssh ${openssh.toFixed(1)} MB/s, ratio to xterm.js alone ${(ours / alone).toFixed(2)}x`);
} finally {
  await host.stop();
}
