// Channel throughput back end -> page for raw terminal bytes, and invoke round trips, both
// measured inside the real window (the shell with its probe commands).
import { openWindow } from '../../tests/e2e/window/driver.mjs';
import { describeCost, windowCost } from '../terminal/common.mjs';

const program = process.argv[2];
const totalMiB = Number(process.env.OTL_BENCH_MIB || 256);
const chunk = Number(process.env.OTL_BENCH_CHUNK || 16384);
const rounds = Number(process.env.OTL_BENCH_ROUNDS || 5000);

const w = await openWindow(program);
await w.driver.manage().setTimeouts({ script: 300000 });
// The shell's figure includes the probe's sending thread, which builds each message.
const meter = windowCost(w, program);
const streamOnce = (text) => w.call((count, chunkBytes, asText) => new Promise((resolve, reject) => {
    let bytes = 0;
    const ch = new window.IpcChannel((m) => { bytes += m.length; });
    const t0 = performance.now();
    const origCleanup = ch.cleanup.bind(ch);
    ch.cleanup = () => { origCleanup(); resolve({ bytes, ms: performance.now() - t0 }); };
    window.__OTL__.invoke('probe_stream', { channel: ch, count, chunkBytes, text: asText }).catch(reject);
  }), Math.round((totalMiB * 1048576) / chunk), chunk, text);
try {
  const binary = await streamOnce(false);
  if (!binary.ok) throw new Error(JSON.stringify(binary));
  meter.start();
  const stream = await streamOnce(true);
  const cost = meter.perMB(stream.v ? stream.v.bytes : 1);
  if (!stream.ok) throw new Error(JSON.stringify(stream));
  const trips = await w.call(async (n) => {
    const t0 = performance.now();
    for (let i = 0; i < n; i++) await window.__OTL__.invoke('probe_echo', { i });
    return { n, ms: performance.now() - t0 };
  }, rounds);
  if (!trips.ok) throw new Error(JSON.stringify(trips));
  const mbps = stream.v.bytes / 1e6 / (stream.v.ms / 1000);
  const rps = trips.v.n / (trips.v.ms / 1000);
  const binMbps = binary.v.bytes / 1e6 / (binary.v.ms / 1000);
  console.log(`all byte values: ${binary.v.bytes} bytes in ${binary.v.ms.toFixed(0)} ms, ${binMbps.toFixed(1)} MB/s`);
  console.log(`terminal text: ${stream.v.bytes} bytes in ${stream.v.ms.toFixed(0)} ms, ${chunk}-byte messages; ${describeCost(cost)}`);
  console.log(`invoke: ${trips.v.n} sequential round trips in ${trips.v.ms.toFixed(0)} ms`);
  console.log(`channel-throughput: ${mbps.toFixed(1)} MB/s, invoke ${Math.round(rps)}/s`);
} finally {
  await w.close();
}
