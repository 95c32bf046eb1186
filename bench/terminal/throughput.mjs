// terminal-channel: bytes of a host-side `cat` through our remote terminal into the page, vs
// `ssh -tt` running the same `cat` with its output discarded; then the text figure of
// channel-throughput in the same run. Last line: terminal-channel: ours, openssh, ratio.
import { spawn, spawnSync } from 'node:child_process';
import readline from 'node:readline';
import { openWindow } from '../../tests/e2e/window/driver.mjs';

const [program, probe, hostTool] = process.argv.slice(2);
const mib = Number(process.env.OTL_BENCH_MIB || 256);

const host = spawn(hostTool, [String(mib)], { stdio: ['pipe', 'pipe', 'inherit'] });
const info = await new Promise((resolve, reject) => {
  const lines = readline.createInterface({ input: host.stdout });
  lines.once('line', (l) => resolve(JSON.parse(l)));
  host.once('exit', (code) => reject(new Error(`test host exited with ${code}`)));
});

try {
  const w = await openWindow(program);
  let ours;
  try {
    await w.driver.manage().setTimeouts({ script: 600000 });
    const connected = await w.call((h) => window.__OTL__.invoke('ssh_connect', {
      host: '127.0.0.1', port: h.port, username: h.user, password: h.password,
    }), info);
    if (!connected.ok) throw new Error(`connect: ${JSON.stringify(connected)}`);
    const connectionId = connected.v;
    const run = await w.call((id) => new Promise((resolve, reject) => {
      let bytes = 0;
      let t0 = 0;
      const data = new window.IpcChannel((m) => {
        if (!t0) t0 = performance.now();
        bytes += m.length;
      });
      const control = new window.IpcChannel((m) => {
        if (m && m.type === 'closed') resolve({ bytes, ms: performance.now() - t0, closed: m });
      });
      t0 = performance.now();
      window.__OTL__.invoke('terminal_open', { connectionId: id, cols: 200, rows: 50, onData: data, onControl: control })
        .catch(reject);
    }), connectionId);
    if (!run.ok) throw new Error(JSON.stringify(run));
    if (run.v.bytes < info.bytes) throw new Error(`page got ${run.v.bytes} of ${info.bytes} bytes`);
    ours = run.v.bytes / 1e6 / (run.v.ms / 1000);
    console.log(`ours: ${run.v.bytes} bytes in ${run.v.ms.toFixed(0)} ms (${run.v.closed.reason})`);
  } finally {
    await w.close();
  }

  const t0 = process.hrtime.bigint();
  const ssh = spawnSync('ssh', ['-tt', '-i', info.key, '-p', String(info.port), '-o', 'StrictHostKeyChecking=no',
    '-o', 'UserKnownHostsFile=/dev/null', '-o', 'BatchMode=yes', '-o', 'LogLevel=ERROR', `${info.user}@127.0.0.1`],
  { stdio: ['ignore', 'ignore', 'inherit'] });
  const sshMs = Number(process.hrtime.bigint() - t0) / 1e6;
  if (ssh.status !== 0) throw new Error(`ssh -tt exited with ${ssh.status}`);
  // The pseudo-terminal's output processing is the same on both paths; ssh prints no count.
  const openssh = info.bytes / 1e6 / (sshMs / 1000);
  console.log(`openssh: ssh -tt in ${sshMs.toFixed(0)} ms`);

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
  console.log(`terminal-channel: ours ${ours.toFixed(1)} MB/s, openssh ${openssh.toFixed(1)} MB/s, ratio ${(ours / openssh).toFixed(2)}x`);
} finally {
  host.stdin.end();
  await new Promise((r) => (host.exitCode !== null ? r() : host.once('exit', r)));
}
