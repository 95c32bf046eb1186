// What the terminal benchmarks share: the bench host (a host-side `cat` of OTL_BENCH_MIB MiB
// behind a real sshd), a password session to it in the real window, and the `ssh -tt` run of
// the same `cat` with its output discarded.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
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

// `ssh -tt` running the host's `cat`, output discarded; answers its rate in MB/s and the CPU
// time the client took per MB (user and system, from the shell's `times`). The
// pseudo-terminal's output processing is the same on both paths; ssh prints no count.
export function opensshRun(info) {
  const args = ['-tt', '-i', info.key, '-p', String(info.port), '-o', 'StrictHostKeyChecking=no',
    '-o', 'UserKnownHostsFile=/dev/null', '-o', 'BatchMode=yes', '-o', 'LogLevel=ERROR', `${info.user}@127.0.0.1`];
  const t0 = process.hrtime.bigint();
  const ssh = spawnSync('bash', ['-c', 'ssh "$@" </dev/null >/dev/null; rc=$?; times; exit $rc', 'ssh', ...args],
    { stdio: ['ignore', 'pipe', 'inherit'], encoding: 'utf8' });
  const sshMs = Number(process.hrtime.bigint() - t0) / 1e6;
  if (ssh.status !== 0) throw new Error(`ssh -tt exited with ${ssh.status}`);
  // `times` prints the shell's own times, then its children's: "0m1.234s 0m0.567s".
  const children = ssh.stdout.trim().split('\n').pop().match(/(\d+)m([\d.]+)s\s+(\d+)m([\d.]+)s/);
  const cpuMs = children ? (Number(children[1]) * 60 + Number(children[2]) + Number(children[3]) * 60 + Number(children[4])) * 1000 : NaN;
  const mb = info.bytes / 1e6;
  console.log(`openssh: ssh -tt in ${sshMs.toFixed(0)} ms, client CPU ${(cpuMs / mb).toFixed(2)} ms/MB`);
  return { rate: mb / (sshMs / 1000), cpuMsPerMB: cpuMs / mb };
}

export const opensshRate = (info) => opensshRun(info).rate;

// What the window's processes spend: CPU time and minor page faults of the program and of its
// web process, read from /proc. The machine is shared, so a rate moves with the load while the
// CPU time per MB mostly does not. The program is the process of that name whose data
// directory is the one the driver gave this window; the web process is its child.
const clockTicks = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

function usage(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return { cpuMs: ((Number(f[11]) + Number(f[12])) * 1000) / clockTicks, faults: Number(f[7]) };
}

function processes() {
  const out = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const ppid = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1];
      out.push({ pid, comm, ppid });
    } catch (_) { /* gone meanwhile */ }
  }
  return out;
}

export function windowCost(w, program) {
  const want = `OTL_DATA_DIR=${path.join(w.work, 'data')}`;
  const name = path.basename(program).slice(0, 15);
  const all = processes();
  const shell = all.find((p) => {
    if (p.comm !== name) return false;
    try {
      return fs.readFileSync(`/proc/${p.pid}/environ`, 'utf8').split('\0').includes(want);
    } catch (_) {
      return false;
    }
  });
  const web = shell && all.find((p) => p.ppid === shell.pid && p.comm.startsWith('WebKitWebProces'));
  if (!shell || !web) throw new Error(`the window's processes (${name} and its web process) were not found`);
  let start;
  return {
    start() { start = { shell: usage(shell.pid), web: usage(web.pid) }; },
    // Per MB of `bytes`, since start().
    perMB(bytes) {
      const mb = bytes / 1e6;
      const now = { shell: usage(shell.pid), web: usage(web.pid) };
      const per = (k, f) => (now[k][f] - start[k][f]) / mb;
      return { shellMs: per('shell', 'cpuMs'), webMs: per('web', 'cpuMs'), shellFaults: per('shell', 'faults'), webFaults: per('web', 'faults') };
    },
  };
}

export function describeCost(c) {
  return `CPU ${(c.shellMs + c.webMs).toFixed(2)} ms/MB (shell ${c.shellMs.toFixed(2)}, web ${c.webMs.toFixed(2)}), ` +
    `page faults ${Math.round(c.shellFaults)} + ${Math.round(c.webFaults)} per MB`;
}
