// window-read: the remote read command through the real window, as the page makes it: a file
// of 1 MiB and one of 8 MiB (the default read limit) on a real sshd, read from the page's own
// invoke and timed there, from the call to its parsed answer. Beside each rate it prints what
// the program and its web process spent per MB (CPU time, minor page faults), which moves less
// with the machine's load than the rate does. Last line: window-read: 1 MiB MB/s, 8 MiB MB/s.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openWindow } from '../../tests/e2e/window/driver.mjs';
import { connectInWindow, describeCost, startBenchHost, windowCost } from '../terminal/common.mjs';

const [program, hostTool] = process.argv.slice(2);
const runs = 12;

// World-readable, so that the host's test user reads it over SFTP.
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'otl-bench-read-'));
fs.chmodSync(dir, 0o755);
const files = [1, 8].map((mib) => {
  const block = Buffer.alloc(mib << 20);
  for (let i = 0; i < block.length; i++) block[i] = (i * 131) ^ (i >> 7);
  const file = path.join(dir, `read-${mib}.bin`);
  fs.writeFileSync(file, block, { mode: 0o644 });
  return { mib, file };
});

const host = await startBenchHost(hostTool);
try {
  const w = await openWindow(program);
  try {
    await w.driver.manage().setTimeouts({ script: 600000 });
    const connectionId = await connectInWindow(w, host.info);
    const rates = [];
    for (const { mib, file } of files) {
      const read = (n) => w.call(async (id, p, count) => {
        const times = [];
        for (let i = 0; i < count; i++) {
          const t = performance.now();
          const a = await window.__OTL__.invoke('sftp_read', { connectionId: id, path: p });
          times.push(performance.now() - t);
          if (!a || typeof a.base64 !== 'string') throw new Error('no answer');
        }
        return times;
      }, connectionId, file, n);
      const warm = await read(2);
      if (!warm.ok) throw new Error(JSON.stringify(warm));
      const cost = windowCost(w, program);
      cost.start();
      const r = await read(runs);
      if (!r.ok) throw new Error(JSON.stringify(r));
      const spent = cost.perMB(runs * (mib << 20));
      const sorted = [...r.v].sort((a, b) => a - b);
      const best = (mib << 20) / 1e6 / (sorted[0] / 1000);
      const median = (mib << 20) / 1e6 / (sorted[Math.floor(sorted.length / 2)] / 1000);
      console.log(`${mib} MiB: best ${best.toFixed(1)} MB/s, median ${median.toFixed(1)} MB/s ` +
        `(${sorted[0].toFixed(1)} / ${sorted[Math.floor(sorted.length / 2)].toFixed(1)} ms a read); ${describeCost(spent)}`);
      rates.push(best);
    }
    console.log(`window-read: 1 MiB ${rates[0].toFixed(1)} MB/s, 8 MiB ${rates[1].toFixed(1)} MB/s`);
  } finally {
    await w.close();
  }
} finally {
  await host.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
