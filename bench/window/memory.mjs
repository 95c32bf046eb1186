// window-memory: the proportional set size of the window (the program and its WebKit
// processes) idle with one session, and at its peak while four remote terminals stream into
// xterm.js views. Beside the idle figure it prints the pages the window maps, each counted
// once, which does not move with the machine's other processes as PSS does. Last line:
// window-memory: idle MB, four terminals MB. OTL_BENCH_MAPS=N adds each process's N largest
// mappings when idle.
import fs from 'node:fs';
import { openWindow, sleep } from '../../tests/e2e/window/driver.mjs';
import { connectInWindow, startBenchHost } from '../terminal/common.mjs';

const [program, hostTool] = process.argv.slice(2);

// The program is the process whose environment names this window's data directory; its
// WebKit processes are its children.
function windowPids(dataDir) {
  const pids = fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d));
  const read = (p, f) => { try { return fs.readFileSync(`/proc/${p}/${f}`, 'latin1'); } catch (_) { return ''; } };
  const main = pids.find((p) => read(p, 'cmdline').includes('--automation')
    && read(p, 'environ').split('\0').includes(`OTL_DATA_DIR=${dataDir}`));
  if (!main) throw new Error('the window process was not found');
  const children = pids.filter((p) => read(p, 'stat').replace(/^.*\) /, '').split(' ')[1] === main);
  return [main, ...children];
}

// Each process's share (MB) by its command name.
function pssByProcess(pids) {
  const out = {};
  for (const p of pids) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${p}/smaps_rollup`, 'latin1'));
      const name = fs.readFileSync(`/proc/${p}/comm`, 'latin1').trim();
      if (m) out[`${name}.${p}`] = Number(m[1]) / 1024;
    } catch (_) { /* a process that has gone holds nothing */ }
  }
  return out;
}

// The physical pages the processes map, each counted once (MB), with each process's pages that
// no process before it maps: unlike PSS it does not move with what else runs on the machine.
// Reading frame numbers needs root; elsewhere it answers null.
function distinctPages(pids) {
  const seen = new Set();
  const own = {};
  for (const p of pids) {
    let smaps;
    let fd;
    try {
      smaps = fs.readFileSync(`/proc/${p}/smaps`, 'latin1');
      fd = fs.openSync(`/proc/${p}/pagemap`, 'r');
    } catch (_) { continue; }
    const name = `${fs.readFileSync(`/proc/${p}/comm`, 'latin1').trim()}.${p}`;
    own[name] = 0;
    try {
      const ranges = [];
      for (const line of smaps.split('\n')) {
        const head = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
        if (head) ranges.push({ from: BigInt(`0x${head[1]}`), to: BigInt(`0x${head[2]}`), rss: 0 });
        else if (line.startsWith('Rss:') && ranges.length) ranges[ranges.length - 1].rss = parseInt(line.slice(4), 10);
      }
      // The kernel's vsyscall page lies above the user half and is never the program's.
      for (const r of ranges.filter((x) => x.rss > 0 && x.to <= 1n << 47n)) {
        const buf = Buffer.alloc(Number((r.to - r.from) / 4096n) * 8);
        const got = fs.readSync(fd, buf, 0, buf.length, Number(r.from / 4096n) * 8);
        for (let i = 0; i + 8 <= got; i += 8) {
          const e = buf.readBigUInt64LE(i);
          if (!(e >> 63n)) continue;
          const pfn = e & ((1n << 55n) - 1n);
          if (pfn === 0n) return null;
          if (!seen.has(pfn)) { seen.add(pfn); own[name] += 1; }
        }
      }
    } finally {
      fs.closeSync(fd);
    }
  }
  const mb = (n) => (n * 4096) / 1048576;
  return { total: mb(seen.size), parts: Object.fromEntries(Object.entries(own).map(([k, v]) => [k, mb(v)])) };
}

// With OTL_BENCH_MAPS=N, each process's N largest shares by mapping (MB of PSS, Rss beside):
// a library's mappings counted together, anonymous memory as the kernel names it ([heap],
// [stack], [anon], or the name a process gave it).
function mappingShares(pids, top) {
  for (const p of pids) {
    let smaps;
    let name;
    try {
      smaps = fs.readFileSync(`/proc/${p}/smaps`, 'latin1');
      name = fs.readFileSync(`/proc/${p}/comm`, 'latin1').trim();
    } catch (_) { continue; }
    const by = new Map();
    let key = null;
    for (const line of smaps.split('\n')) {
      const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/.exec(line);
      if (head) {
        key = head[1] || '[anon]';
        if (key.startsWith('/memfd:')) key = '/memfd:' + key.slice(7).replace(/ \(deleted\)$/, '');
        if (!by.has(key)) by.set(key, { pss: 0, rss: 0 });
        continue;
      }
      const m = /^(Pss|Rss):\s+(\d+) kB/.exec(line);
      if (m && key) by.get(key)[m[1].toLowerCase()] += Number(m[2]) / 1024;
    }
    const rows = [...by.entries()].sort((a, b) => b[1].pss - a[1].pss).slice(0, top);
    console.log(`  ${name}.${p}: ` + rows.map(([k, v]) => `${k.replace(/^.*\//, '')} ${v.pss.toFixed(1)} (rss ${v.rss.toFixed(1)})`).join(', '));
  }
}

const sum = (parts) => Object.values(parts).reduce((a, b) => a + b, 0);
const show = (parts) => Object.entries(parts).map(([k, v]) => `${k.replace(/\.\d+$/, '')} ${v.toFixed(0)}`).join(', ');
const pssMB = (pids) => sum(pssByProcess(pids));

const host = await startBenchHost(hostTool);
try {
  const w = await openWindow(program);
  try {
    await w.driver.manage().setTimeouts({ script: 900000 });
    await w.driver.manage().window().setRect({ width: 1280, height: 820 });
    const connectionId = await connectInWindow(w, host.info);
    const pids = windowPids(`${w.work}/data`);
    await sleep(3000);  // the page settles: the session's first listings and renders are done
    const idleParts = pssByProcess(pids);
    const idle = sum(idleParts);
    console.log(`idle with one session: ${idle.toFixed(0)} MB (${show(idleParts)})`);
    const top = Number(process.env.OTL_BENCH_MAPS || 0);
    if (top > 0) mappingShares(pids, top);
    const pages = distinctPages(pids);
    if (pages) console.log(`idle, pages counted once: ${pages.total.toFixed(0)} MB (${show(pages.parts)})`);

    let peak = 0;
    let peakParts = {};
    const sample = () => {
      const parts = pssByProcess(pids);
      if (sum(parts) > peak) { peak = sum(parts); peakParts = parts; }
    };
    const sampler = setInterval(sample, 200);
    const run = await w.call((id) => window.App.terminal.loadLibrary().then(() => Promise.all([0, 1, 2, 3].map((n) => new Promise((resolve, reject) => {
      // Four terminals in view side by side, each fed as the terminal view feeds its own.
      const box = document.createElement('div');
      box.style.cssText = `position:fixed;left:${(n % 2) * 640}px;top:${Math.floor(n / 2) * 400}px;width:640px;height:400px;z-index:9999;background:#000`;
      document.body.appendChild(box);
      const term = new window.Terminal({ scrollback: 5000, cols: 80, rows: 24 });
      term.open(box);
      let bytes = 0;
      let pending = 0;
      let closed = null;
      const finish = () => { if (closed && pending === 0) { term.dispose(); box.remove(); resolve(bytes); } };
      const data = new window.IpcChannel((m, done) => {
        bytes += m.length;
        pending += 1;
        term.write(m, () => { pending -= 1; done(); finish(); });
      }, { acknowledge: true });
      const control = new window.IpcChannel((m) => { if (m && m.type === 'closed') { closed = m; finish(); } });
      window.__OTL__.invoke('terminal_open', { connectionId: id, cols: 80, rows: 24, onData: data, onControl: control })
        .catch(reject);
    })))), connectionId);
    clearInterval(sampler);
    if (!run.ok) throw new Error(JSON.stringify(run));
    sample();
    console.log(`four streaming terminals: peak ${peak.toFixed(0)} MB (${show(peakParts)}; ${run.v.map((b) => b >> 20).join(', ')} MiB each)`);
    console.log(`window-memory: idle ${idle.toFixed(0)} MB, four terminals ${peak.toFixed(0)} MB`);
  } finally {
    await w.close();
  }
} finally {
  await host.stop();
}
