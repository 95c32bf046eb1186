// terminal-channel: bytes of a host-side `cat` through our remote terminal into the page, vs
// `ssh -tt` running the same `cat` with its output discarded; the same text through a local
// terminal (no SSH, so what the page path alone carries); then the text figure of
// channel-throughput in the same run. Last line: terminal-channel: ours, openssh, ratio, and
// the local terminal's rate.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openWindow } from '../../tests/e2e/window/driver.mjs';
import { connectInWindow, describeCost, mib, opensshRun, startBenchHost, windowCost } from './common.mjs';

const [program, probe, hostTool] = process.argv.slice(2);

const host = await startBenchHost(hostTool);
const { info } = host;
// The host's text (the letters a to z over and over), for the local terminal.
const localDir = fs.mkdtempSync(path.join(os.tmpdir(), 'otl-bench-local-'));
const localFile = path.join(localDir, 'data.bin');
{
  const block = Buffer.alloc(1 << 20);
  for (let i = 0; i < block.length; i += 1) block[i] = 97 + (i % 26);
  const fd = fs.openSync(localFile, 'w');
  for (let i = 0; i < mib; i += 1) fs.writeSync(fd, block);
  fs.closeSync(fd);
}
let localRate;

try {
  const w = await openWindow(program);
  let ours;
  let cost;
  try {
    await w.driver.manage().setTimeouts({ script: 600000 });
    const connectionId = await connectInWindow(w, info);
    const meter = windowCost(w, program);
    meter.start();
    const run = await w.call((id) => new Promise((resolve, reject) => {
      let bytes = 0;
      let t0 = 0;
      // Messages, and the page tasks they came in (one per batch): what each hop costs is
      // paid per message or per batch, not per byte.
      let messages = 0;
      let batches = 0;
      let inBatch = false;
      const data = new window.IpcChannel((m) => {
        if (!t0) t0 = performance.now();
        bytes += m.length;
        messages += 1;
        if (!inBatch) {
          inBatch = true;
          batches += 1;
          queueMicrotask(() => { inBatch = false; });
        }
      });
      const control = new window.IpcChannel((m) => {
        if (m && m.type === 'closed') resolve({ bytes, ms: performance.now() - t0, closed: m, messages, batches });
      });
      t0 = performance.now();
      window.__OTL__.invoke('terminal_open', { connectionId: id, cols: 200, rows: 50, onData: data, onControl: control })
        .catch(reject);
    }), connectionId);
    if (!run.ok) throw new Error(JSON.stringify(run));
    if (run.v.bytes < info.bytes) throw new Error(`page got ${run.v.bytes} of ${info.bytes} bytes`);
    cost = meter.perMB(run.v.bytes);
    ours = run.v.bytes / 1e6 / (run.v.ms / 1000);
    console.log(`ours: ${run.v.bytes} bytes in ${run.v.ms.toFixed(0)} ms (${run.v.closed.reason}); ` +
      `${run.v.messages} messages in ${run.v.batches} batches, ${(run.v.bytes / run.v.messages / 1024).toFixed(1)} KiB a message; ${describeCost(cost)}`);

    // The same bytes through a local terminal (`exec cat` of a file of the same text typed into
    // the user's shell): the page path without the SSH engine.
    meter.start();
    const local = await w.call((file) => new Promise((resolve, reject) => {
      let bytes = 0;
      let messages = 0;
      let t0 = 0;
      const data = new window.IpcChannel((m) => { bytes += m.length; messages += 1; });
      const control = new window.IpcChannel((m) => {
        if (m && m.type === 'closed') resolve({ bytes, ms: performance.now() - t0, messages });
      });
      window.__OTL__.invoke('local_terminal_open', { cols: 200, rows: 50, onData: data, onControl: control })
        .then((opened) => {
          t0 = performance.now();
          return window.__OTL__.invoke('terminal_write', { terminalId: opened.terminalId, data: `exec cat ${file}\n` });
        })
        .catch(reject);
    }), localFile);
    if (!local.ok) throw new Error(JSON.stringify(local));
    if (local.v.bytes < info.bytes) throw new Error(`the local terminal gave ${local.v.bytes} of ${info.bytes} bytes`);
    localRate = local.v.bytes / 1e6 / (local.v.ms / 1000);
    console.log(`local terminal: ${localRate.toFixed(1)} MB/s, ${local.v.bytes} bytes in ${local.v.ms.toFixed(0)} ms, ` +
      `${local.v.messages} messages; ${describeCost(meter.perMB(local.v.bytes))}`);
  } finally {
    await w.close();
  }

  const { rate: openssh, cpuMsPerMB: sshCpu } = opensshRun(info);

  const p = await openWindow(probe);
  let text;
  try {
    await p.driver.manage().setTimeouts({ script: 300000 });
    const chunk = 16384;
    const stream = await p.call((count, chunkBytes) => new Promise((resolve, reject) => {
      let bytes = 0;
      const ch = new window.IpcChannel((m) => { bytes += m.length; });
      const t = performance.now();
      const origCleanup = ch.cleanup.bind(ch);
      ch.cleanup = () => { origCleanup(); resolve({ bytes, ms: performance.now() - t }); };
      window.__OTL__.invoke('probe_stream', { channel: ch, count, chunkBytes, text: true }).catch(reject);
    }), Math.round((mib * 1048576) / chunk), chunk);
    if (!stream.ok) throw new Error(JSON.stringify(stream));
    text = stream.v.bytes / 1e6 / (stream.v.ms / 1000);
  } finally {
    await p.close();
  }
  console.log(`channel-throughput text: ${text.toFixed(1)} MB/s; ours/channel ${(ours / text).toFixed(2)}`);
  console.log(`terminal-channel: ours ${ours.toFixed(1)} MB/s, openssh ${openssh.toFixed(1)} MB/s, ratio ${(ours / openssh).toFixed(2)}x; ` +
    `CPU per MB ours ${(cost.shellMs + cost.webMs).toFixed(2)} ms (shell ${cost.shellMs.toFixed(2)}, web ${cost.webMs.toFixed(2)}), ssh -tt client ${sshCpu.toFixed(2)} ms; ` +
    `local terminal ${localRate.toFixed(1)} MB/s`);
} finally {
  fs.rmSync(localDir, { recursive: true, force: true });
  await host.stop();
}
