// What the terminal benchmarks share: the bench host (a host-side `cat` of OTL_BENCH_MIB MiB
// behind a real sshd), a password session to it in the real window, and the `ssh -tt` run of
// the same `cat` with its output discarded.
import { spawn, spawnSync } from 'node:child_process';
import readline from 'node:readline';

export const mib = Number(process.env.OTL_BENCH_MIB || 256);

// Starts the host program; answers its JSON line (port, user, password, key, bytes) and a stop.
export async function startBenchHost(hostTool) {
  const host = spawn(hostTool, [String(mib)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const gone = new Promise((resolve) => host.once('exit', resolve));
  const info = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: host.stdout });
    lines.once('line', (l) => resolve(JSON.parse(l)));
    host.once('exit', (code) => reject(new Error(`test host exited with ${code}`)));
  });
  const stop = async () => {
    host.stdin.end();
    await gone;
  };
  return { info, stop };
}

// An ad-hoc session to the host through the page's own invoke; answers the connection id.
export async function connectInWindow(w, info) {
  const connected = await w.call((h) => window.__OTL__.invoke('ssh_connect', {
    host: '127.0.0.1', port: h.port, username: h.user, password: h.password,
  }), info);
  if (!connected.ok) throw new Error(`connect: ${JSON.stringify(connected)}`);
  return connected.v;
}

// `ssh -tt` running the host's `cat`, output discarded; answers its rate in MB/s. The
// pseudo-terminal's output processing is the same on both paths; ssh prints no count.
export function opensshRate(info) {
  const t0 = process.hrtime.bigint();
  const ssh = spawnSync('ssh', ['-tt', '-i', info.key, '-p', String(info.port), '-o', 'StrictHostKeyChecking=no',
    '-o', 'UserKnownHostsFile=/dev/null', '-o', 'BatchMode=yes', '-o', 'LogLevel=ERROR', `${info.user}@127.0.0.1`],
  { stdio: ['ignore', 'ignore', 'inherit'] });
  const sshMs = Number(process.hrtime.bigint() - t0) / 1e6;
  if (ssh.status !== 0) throw new Error(`ssh -tt exited with ${ssh.status}`);
  console.log(`openssh: ssh -tt in ${sshMs.toFixed(0)} ms`);
  return info.bytes / 1e6 / (sshMs / 1000);
}
