// The upload loop of the page's facade, measured inside the real window: a file of
// OTL_BENCH_MIB MiB (default 128) on the disk, picked through a file input as a person picks
// it, uploaded with api.fs.upload to a temporary local file, then the loop's two stages alone
// over the same file: preparing the slices (with the window's upload slots reading them as the
// loop does, as one stream on a worker; without, slicing and Base64 on one thread), and the
// chunk calls carrying one prepared 1 MiB chunk each (through the upload slots, or as text
// prepared as the loop's worker does).
// The file is not built in the page: a buffer of that size in the page's heap costs
// collections that no real upload pays.
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openWindow } from '../../tests/e2e/window/driver.mjs';

const program = process.argv[2];
const totalMiB = Number(process.env.OTL_BENCH_MIB || 128);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'otl-bench-upload-'));
const source = path.join(dir, 'source.bin');
{
  const fd = fs.openSync(source, 'w');
  const block = Buffer.alloc(1048576);
  for (let i = 0; i < totalMiB; i++) fs.writeSync(fd, crypto.randomFillSync(block));
  fs.closeSync(fd);
}
const w = await openWindow(program);
await w.driver.manage().setTimeouts({ script: 600000 });
try {
  const picked = await w.call(() => {
    const input = document.createElement('input');
    input.type = 'file';
    input.id = 'bench-upload-pick';
    input.hidden = true;
    document.body.append(input);
    return true;
  });
  if (!picked.ok) throw new Error(JSON.stringify(picked));
  await w.driver.findElement({ id: 'bench-upload-pick' }).sendKeys(source);
  const r = await w.call(async (mib, target) => {
    const size = mib * 1048576;
    const blob = document.getElementById('bench-upload-pick').files[0];
    if (!blob || blob.size !== size) throw new Error('the picked file is not there');
    const out = {};
    let t = performance.now();
    await window.api.fs.upload('local', target, blob, { overwrite: true });
    out.whole = performance.now() - t;

    const chunk = 1048576;
    out.slots = window.__OTL__.hasUploadSlots();
    let sample = null;
    if (out.slots) {
      // As the loop reads with slots: one stream on the upload worker, two slices ahead.
      const worker = new Worker('upload-worker.js');
      const waiting = new Map();
      let ticket = 1;
      worker.onmessage = (e) => { waiting.get(e.data.ticket)(e.data); waiting.delete(e.data.ticket); };
      const read = (from) => new Promise((resolve) => {
        waiting.set(ticket, resolve);
        worker.postMessage({ ticket: ticket++, stream: 1, blob, from, want: chunk });
      });
      t = performance.now();
      const ahead = [read(0), read(chunk)];
      for (let sent = 0; sent < size; sent += chunk) {
        const answer = await ahead.shift();
        if (!answer.bytes) throw new Error(JSON.stringify(answer.error));
        sample = answer.bytes;
        if (sent + 2 * chunk < size) ahead.push(read(sent + 2 * chunk));
      }
      out.prepare = performance.now() - t;
      worker.terminate();
    } else {
      t = performance.now();
      for (let sent = 0; sent < size; sent += chunk) {
        sample = window.OtlBase64.encode(new Uint8Array(await blob.slice(sent, sent + chunk).arrayBuffer()));
      }
      out.prepare = performance.now() - t;
    }

    const begun = await window.__OTL__.invoke('local_fs_upload_begin', { path: target + '.calls', size, overwrite: true });
    // As the loop sends them: the arguments' text prepared beforehand.
    const head = JSON.stringify({ uploadId: begun.uploadId });
    const text = out.slots ? '' : JSON.stringify({ uploadId: begun.uploadId, base64: sample });
    t = performance.now();
    for (let sent = 0; sent < size; sent += chunk) {
      if (out.slots) {
        const call = window.__OTL__.invokeSlot('local_fs_upload_chunk', head, sample);
        if (!call) throw new Error('no free upload slot');
        await call;
      } else {
        await window.__OTL__.invokeJson('local_fs_upload_chunk', text);
      }
    }
    out.calls = performance.now() - t;
    await window.__OTL__.invoke('local_fs_upload_abort', { uploadId: begun.uploadId });
    return out;
  }, totalMiB, path.join(dir, 'up.bin'));
  if (!r.ok) throw new Error(JSON.stringify(r));
  const mb = (totalMiB * 1048576) / 1e6;
  const rate = (ms) => (mb / (ms / 1000)).toFixed(1);
  if (!fs.readFileSync(path.join(dir, 'up.bin')).equals(fs.readFileSync(source))) throw new Error('the upload differs from its file');
  const prepare = r.v.slots ? 'reading the slices (one stream, on a worker)' : 'slicing and Base64 on one thread';
  const calls = r.v.slots ? 'chunk calls through the upload slots (1 MiB each, prepared)' : 'chunk calls (1 MiB each, prepared)';
  console.log(`${prepare}: ${rate(r.v.prepare)} MB/s`);
  console.log(`${calls}: ${rate(r.v.calls)} MB/s`);
  const limit = r.v.prepare > r.v.calls ? (r.v.slots ? 'reading the slices' : 'slicing and Base64') : 'the chunk calls';
  console.log(`upload-window: ${rate(r.v.whole)} MB/s, limited by ${limit}`);
} finally {
  await w.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
