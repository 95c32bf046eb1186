// terminal-output: a host-side `cat` of 256 MiB of text through our remote terminal into
// xterm.js in the real window, timed to the write callback of the last byte (the channel
// acknowledging and feeding xterm.js as the terminal view does), vs xterm.js alone in the same
// page fed the same bytes in the same write sizes ours gave it, and vs `ssh -tt` running the
// same `cat` with its output discarded.
//
// The figures move with the machine's load and with the page's JIT and heap, so one warm-up
// pass of ours comes first (it also keeps the stream, the bytes xterm.js alone is fed), then
// OTL_BENCH_ROUNDS rounds (default 3) of ours, xterm.js alone and `ssh -tt`, ours and alone
// taking turns to go first; each figure is the median of its passes. Last line:
// terminal-output: ours, xterm.js alone, openssh, and the ratio to xterm.js alone. Target: ours
// at least 0.9x xterm.js alone.
import { openWindow } from '../../tests/e2e/window/driver.mjs';
import { connectInWindow, describeCost, opensshRun, startBenchHost, windowCost } from './common.mjs';

const [program, hostTool] = process.argv.slice(2);
const rounds = Math.max(1, Number(process.env.OTL_BENCH_ROUNDS || 3));

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// Page side, installed once: a terminal the size of the terminal area on top of the page, our
// pass (which records the sizes of the writes xterm.js got, and on the warm-up keeps the
// bytes) and the xterm.js-alone pass over the kept bytes in the last recorded sizes.
function installPage(total) {
  const WINDOW = 8 << 20;  // the channel's byte window: what ours lets stay unparsed
  const bench = {
    stream: null,
    sizes: [],
    term() {
      const box = document.createElement('div');
      box.style.cssText = 'position:fixed;left:0;top:0;width:1000px;height:600px;z-index:9999;background:#000';
      document.body.appendChild(box);
      const term = new window.Terminal({ scrollback: 5000, cols: 120, rows: 36 });
      term.open(box);
      return { term, done() { term.dispose(); box.remove(); } };
    },
    ours(id, keep) {
      return new Promise((resolve, reject) => {
        const view = bench.term();
        if (keep) bench.stream = new Uint8Array(total);
        const sizes = [];  // of the writes the emulator got
        let messages = 0;
        let bytes = 0;
        let pending = 0;
        let closed = null;
        let t0 = 0;
        // Time the emulator had nothing to parse after the first output came: what the path
        // before it left it waiting.
        let idleMs = 0;
        let idleSince = 0;
        const finish = () => {
          if (!closed || pending !== 0) return;
          const ms = performance.now() - t0;
          view.done();
          bench.sizes = sizes;
          resolve({ bytes, ms, closed, messages, writes: sizes.length, idleMs });
        };
        // The terminal view's own feeding: messages that arrive while the emulator parses go
        // in together.
        const feed = window.App.terminal.outputFeeder(view.term, { onWrite: (n) => sizes.push(n) });
        const data = new window.IpcChannel((m, ack) => {
          if (keep && bytes + m.length <= total) bench.stream.set(m, bytes);
          messages += 1;
          bytes += m.length;
          if (pending === 0 && idleSince) idleMs += performance.now() - idleSince;
          pending += 1;
          feed(m, () => {
            pending -= 1;
            if (pending === 0) idleSince = performance.now();
            ack();
            finish();
          });
        }, { acknowledge: true });
        const control = new window.IpcChannel((m) => { if (m && m.type === 'closed') { closed = m; finish(); } });
        t0 = performance.now();
        window.__OTL__.invoke('terminal_open', { connectionId: id, cols: 120, rows: 36, onData: data, onControl: control })
          .catch(reject);
      });
    },
    alone() {
      return new Promise((resolve) => {
        const view = bench.term();
        // Views into the kept stream, cut as ours wrote it; xterm.js drops data beyond its own
        // write buffer limit, so at most the channel's window is left unparsed, as on our path.
        const chunks = [];
        for (let at = 0, i = 0; i < bench.sizes.length && at < bench.stream.length; at += bench.sizes[i], i += 1) {
          chunks.push(bench.stream.subarray(at, Math.min(at + bench.sizes[i], bench.stream.length)));
        }
        let bytes = 0;
        let inFlight = 0;
        let next = 0;
        const t0 = performance.now();
        const pump = () => {
          while (next < chunks.length && inFlight < WINDOW) {
            const c = chunks[next];
            next += 1;
            inFlight += c.length;
            view.term.write(c, () => {
              inFlight -= c.length;
              bytes += c.length;
              if (next === chunks.length && inFlight === 0) {
                const ms = performance.now() - t0;
                view.done();
                resolve({ bytes, ms });
              } else {
                pump();
              }
            });
          }
        };
        pump();
      });
    },
  };
  window.__bench = bench;
}

const host = await startBenchHost(hostTool);
const { info } = host;

try {
  const w = await openWindow(program);
  const ours = [];
  const alone = [];
  const openssh = [];
  const costs = [];
  try {
    await w.driver.manage().setTimeouts({ script: 900000 });
    await w.driver.manage().window().setRect({ width: 1280, height: 820 });
    const connectionId = await connectInWindow(w, info);
    const ready = await w.call(() => window.App.terminal.loadLibrary());
    if (!ready.ok) throw new Error(JSON.stringify(ready));
    await w.driver.executeScript(`(${installPage})(arguments[0]);`, info.bytes);
    const meter = windowCost(w, program);

    const runOurs = async (label, keep) => {
      meter.start();
      const run = await w.call((id, k) => window.__bench.ours(id, k), connectionId, keep);
      if (!run.ok) throw new Error(JSON.stringify(run));
      if (run.v.bytes < info.bytes) throw new Error(`the terminal got ${run.v.bytes} of ${info.bytes} bytes`);
      const cost = meter.perMB(run.v.bytes);
      const rate = run.v.bytes / 1e6 / (run.v.ms / 1000);
      console.log(`${label}: ${rate.toFixed(1)} MB/s, ${run.v.bytes} bytes in ${run.v.ms.toFixed(0)} ms, ` +
        `${run.v.messages} messages of ${(run.v.bytes / run.v.messages / 1024).toFixed(0)} KiB on average in ` +
        `${run.v.writes} writes of ${(run.v.bytes / run.v.writes / 1024).toFixed(0)} KiB, xterm.js idle ${run.v.idleMs.toFixed(0)} ms ` +
        `(${run.v.closed.reason}); ${describeCost(cost)}`);
      return { rate, cost };
    };
    const runAlone = async (label) => {
      meter.start();
      const run = await w.call(() => window.__bench.alone());
      if (!run.ok) throw new Error(JSON.stringify(run));
      const rate = run.v.bytes / 1e6 / (run.v.ms / 1000);
      console.log(`${label}: ${rate.toFixed(1)} MB/s, ${run.v.bytes} bytes in ${run.v.ms.toFixed(0)} ms; ${describeCost(meter.perMB(run.v.bytes))}`);
      return rate;
    };

    await runOurs('warm-up, ours', true);
    for (let r = 1; r <= rounds; r += 1) {
      if (r % 2) {
        const o = await runOurs(`round ${r}, ours`, false);
        ours.push(o.rate);
        costs.push(o.cost);
        alone.push(await runAlone(`round ${r}, xterm.js alone`));
      } else {
        alone.push(await runAlone(`round ${r}, xterm.js alone`));
        const o = await runOurs(`round ${r}, ours`, false);
        ours.push(o.rate);
        costs.push(o.cost);
      }
      openssh.push(opensshRun(info).rate);
    }
  } finally {
    await w.close();
  }

  const o = median(ours);
  const a = median(alone);
  const s = median(openssh);
  const cpu = median(costs.map((c) => c.shellMs + c.webMs));
  // Ours and alone of one round ran back to back, under much the same load.
  const paired = ours.map((x, i) => x / alone[i]);
  console.log(`medians of ${rounds}: ours ${ours.map((x) => x.toFixed(1)).join(' ')}; alone ${alone.map((x) => x.toFixed(1)).join(' ')}; ` +
    `openssh ${openssh.map((x) => x.toFixed(1)).join(' ')}; ours CPU ${cpu.toFixed(2)} ms/MB; ` +
    `ours/alone by round ${paired.map((x) => x.toFixed(2)).join(' ')}, median ${median(paired).toFixed(2)}`);
  console.log(`openssh ratio: ${(o / s).toFixed(2)}x`);
  console.log(`terminal-output: ours ${o.toFixed(1)} MB/s, xterm.js alone ${a.toFixed(1)} MB/s, openssh ${s.toFixed(1)} MB/s, ratio to xterm.js alone ${(o / a).toFixed(2)}x`);
} finally {
  await host.stop();
}
