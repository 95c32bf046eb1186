// The facade's own logic, run on the real bridge.js in a vm context whose shell records the
// commands it is asked for and answers from a table.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { Worker as ThreadWorker } from 'node:worker_threads';
import { fileURLToPath } from 'node:url';

const source = fs.readFileSync(
  path.join(path.dirname(fileURLToPath(import.meta.url)), '../../frontend/bridge.js'), 'utf8');

function load(answers = {}, { withShell = true, timers = { setTimeout, clearTimeout }, Worker, slotFree } = {}) {
  const calls = [];
  const callbacks = new Map();
  let nextId = 1;
  const shell = {
    invoke(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      const a = answers[cmd];
      if (a === undefined) return Promise.reject(`Command ${cmd} not found`);
      try {
        return Promise.resolve(typeof a === 'function' ? a(args, calls) : a);
      } catch (e) {
        return Promise.reject(e);
      }
    },
    // The chunk calls come with their arguments as JSON text: recorded as parsed, so a text
    // that is not JSON fails the test.
    invokeJson(cmd, text) { return shell.invoke(cmd, JSON.parse(text)); },
    transformCallback(fn) { const id = nextId++; callbacks.set(id, fn); return id; },
    // With slotFree, the page has upload slots: the nth chunk offered to them (from 0) finds one
    // when slotFree(n) says so, and its call is recorded with its bytes (as Base64, slotBytes).
    ...(slotFree ? {
      hasUploadSlots: () => true,
      invokeSlot(cmd, text, bytes) {
        if (!slotFree(shell.offered++)) return null;
        return shell.invoke(cmd, Object.assign(JSON.parse(text), { slotBytes: Buffer.from(bytes).toString('base64') }));
      },
      offered: 0,
    } : {}),
    unregisterCallback(id) { calls.push({ cmd: 'unregister', args: id }); callbacks.delete(id); },
  };
  const ctx = {
    setTimeout: timers.setTimeout, clearTimeout: timers.clearTimeout, console, TextEncoder, TextDecoder, Uint8Array, ArrayBuffer,
    btoa, atob, JSON, Promise, Math, Date, Object, Array, Number, String, Map, Error,
  };
  if (withShell) ctx.__OTL__ = shell;
  if (Worker) ctx.Worker = Worker;
  ctx.window = ctx;
  vm.createContext(ctx);
  vm.runInContext(source, ctx, { filename: 'bridge.js' });
  return { api: ctx.api, win: ctx, calls, callbacks };
}

const envelope = (e) => JSON.parse(e.message);
const fakeFile = (size, name = 'f.bin') => ({
  name,
  size,
  slice(start, end) {
    return { arrayBuffer: async () => new Uint8Array(Math.max(0, Math.min(end, size) - start)).fill(7).buffer };
  },
});

test('IpcChannel delivers in index order and releases after the last message before an early end', () => {
  const { win, calls, callbacks } = load();
  const got = [];
  const ch = new win.IpcChannel((m) => got.push(m));
  const deliver = callbacks.get(ch.id);
  deliver({ index: 1, message: 'b' });
  deliver({ index: 2, end: true });
  assert.deepEqual(got, []);
  deliver({ index: 0, message: 'a' });
  assert.deepEqual(got, ['a', 'b']);
  assert.equal(ch.cleaned, true);
  assert.equal(calls.filter((c) => c.cmd === 'unregister').length, 1);
  ch.cleanup();
  assert.equal(calls.filter((c) => c.cmd === 'unregister').length, 1, 'a second release does nothing');
  assert.equal(JSON.stringify({ ch }), `{"ch":"__CHANNEL__:${ch.id}"}`);
});

test('IpcChannel ignores non-objects, survives a throwing handler, and ends on an in-order end marker', async () => {
  const later = [];
  const { win, callbacks } = load({}, { timers: { setTimeout: (fn) => later.push(fn), clearTimeout() {} } });
  const got = [];
  const ch = new win.IpcChannel((m) => { got.push(m); if (m === 'boom') throw new Error('handler'); });
  const deliver = callbacks.get(ch.id);
  deliver('junk');
  deliver({ index: 0, message: 'boom' });
  deliver({ index: 1, message: 'after' });
  assert.deepEqual(got, ['boom', 'after']);
  assert.equal(later.length, 1, 'the handler failure is rethrown on a later turn');
  assert.throws(later[0], /handler/);
  deliver({ index: 2, end: true });
  assert.equal(ch.cleaned, true);
});

test('without a callback registry a channel fails with the coded internal error', async () => {
  const { api } = load({}, { withShell: false });
  await assert.rejects(api.transfer.subscribe(() => {}), (e) => {
    assert.deepEqual(envelope(e), { __otl: 1, code: 'internal', message: 'Channel support is unavailable' });
    return true;
  });
  assert.equal(typeof api.on('x', () => {}), 'function');
});

test('the coded envelope starts with its fixed prefix and carries details after the message', () => {
  const { api } = load();
  const e = api.coded('ETOOLARGE', 'too big', { size: 5, maxBytes: 4 });
  assert.ok(e.message.startsWith('{"__otl":1,'));
  assert.equal(e.message, '{"__otl":1,"code":"ETOOLARGE","message":"too big","size":5,"maxBytes":4}');
  assert.equal(api.errorCode(e), 'ETOOLARGE');
  assert.equal(api.errorCode({ code: 'not_found', message: 'x' }), 'not_found');
  assert.equal(api.errorCode('Command x not found'), undefined);
});

test('uploads send 1 MiB chunks in order and finish; an empty file sends no chunk', async () => {
  const answers = {
    local_fs_upload_begin: { uploadId: 'u1' }, local_fs_upload_chunk: null, local_fs_upload_finish: { done: true },
  };
  const { api, calls } = load(answers);
  const progress = [];
  const size = 2 * 1048576 + 10;
  assert.deepEqual(await api.fs.upload('local', '/tmp/x', fakeFile(size), { onProgress: (s, t) => progress.push([s, t]) }),
    { done: true });
  const chunks = calls.filter((c) => c.cmd === 'local_fs_upload_chunk');
  assert.deepEqual(chunks.map((c) => Buffer.from(c.args.base64, 'base64').length), [1048576, 1048576, 10]);
  assert.deepEqual(progress, [[1048576, size], [2097152, size], [size, size]]);
  assert.deepEqual(calls[0], { cmd: 'local_fs_upload_begin', args: { path: '/tmp/x', size, overwrite: false } });

  const empty = load(answers);
  await empty.api.fs.upload('local', '/tmp/e', fakeFile(0));
  assert.deepEqual(empty.calls.map((c) => c.cmd), ['local_fs_upload_begin', 'local_fs_upload_finish']);
});

test('a download asks for the directory first and answers its path with the copy', async () => {
  const answers = {
    local_download_dir: { dir: '/home/u/Downloads', source: 'home' },
    sftp_download: { localPath: '/home/u/Downloads/a.txt', size: 3 },
    local_fs_download: { localPath: '/home/u/Downloads/b.txt', size: 4 },
  };
  const remote = load(answers);
  assert.deepEqual({ ...(await remote.api.fs.download('conn-1', '/srv/a.txt', { overwrite: true })) },
    { localPath: '/home/u/Downloads/a.txt', size: 3, dir: '/home/u/Downloads' });
  assert.deepEqual(remote.calls.map((c) => [c.cmd, c.args]), [['local_download_dir', {}],
    ['sftp_download', { connectionId: 'conn-1', remotePath: '/srv/a.txt', fileName: 'a.txt', overwrite: true }]]);
  const local = load(answers);
  assert.equal((await local.api.fs.download('local', '/data/x', { fileName: 'b.txt' })).dir, '/home/u/Downloads');
  assert.deepEqual(local.calls[1], { cmd: 'local_fs_download', args: { path: '/data/x', fileName: 'b.txt', overwrite: false } });
});

test('upload limits are checked before any command', async () => {
  const cases = [
    { size: 536870913, code: 'ETOOLARGE', message: 'File is 536870913 bytes; the upload limit is 536870912 bytes' },
    { size: Number.NaN, code: 'EINVAL', message: 'Upload requires a local file with a numeric size' },
    { size: -1, code: 'EINVAL', message: 'Upload requires a local file with a numeric size' },
  ];
  for (const c of cases) {
    const { api, calls } = load({});
    await assert.rejects(api.fs.upload('conn-1', '/r', fakeFile(c.size)), (e) => {
      const body = envelope(e);
      assert.equal(body.code, c.code);
      assert.equal(body.message, c.message);
      if (c.code === 'ETOOLARGE') assert.deepEqual([body.size, body.maxBytes], [c.size, 536870912]);
      return true;
    });
    assert.equal(calls.length, 0);
  }
  const { api, calls } = load({ transfer_stage_local_begin: { stagingId: 's' }, transfer_stage_local_finish: 'ok' });
  const big = fakeFile(536870912);
  big.slice = () => ({ arrayBuffer: async () => new ArrayBuffer(0) });
  await assert.rejects(api.transfer.stageFile(big));
  assert.equal(calls[0].cmd, 'transfer_stage_local_begin', 'exactly the limit is accepted');
});

test('a failing chunk aborts once and the caller sees the chunk failure', async () => {
  const chunkFailure = { code: 'sftp', message: 'write failed' };
  const { api, calls } = load({
    sftp_upload_begin: { uploadId: 'u9' },
    sftp_upload_chunk: () => { throw chunkFailure; },
    sftp_upload_abort: () => { throw { code: 'sftp', message: 'abort failed too' }; },
  });
  await assert.rejects(api.fs.upload('conn-1', '/r/x', fakeFile(5)), (e) => e === chunkFailure);
  const aborts = calls.filter((c) => c.cmd === 'sftp_upload_abort');
  assert.deepEqual(aborts, [{ cmd: 'sftp_upload_abort', args: { connectionId: 'conn-1', uploadId: 'u9' } }]);
});

const MiB = 1048576;
const turns = async (n = 20) => { for (let i = 0; i < n; i++) await new Promise((r) => setImmediate(r)); };

test('uploads keep up to three chunk calls in flight and report progress in call order', async () => {
  const open = [];
  let most = 0;
  const { api, calls } = load({
    local_fs_upload_begin: { uploadId: 'u1' },
    local_fs_upload_chunk: () => new Promise((resolve) => { open.push(resolve); most = Math.max(most, open.length); }),
    local_fs_upload_finish: { done: true },
  });
  const size = 7 * MiB + 3;
  const progress = [];
  const done = api.fs.upload('local', '/tmp/x', fakeFile(size), { onProgress: (s) => progress.push(s) });
  for (let round = 0; round < 50 && !calls.some((c) => c.cmd === 'local_fs_upload_finish'); round++) {
    await turns();
    assert.ok(open.length <= 3, `${open.length} chunk calls in flight`);
    const seen = progress.length;
    // The newest settles first: progress still waits for the oldest.
    const batch = open.splice(0).reverse();
    for (const [i, resolve] of batch.entries()) {
      resolve(null);
      await turns(3);
      if (i < batch.length - 1) assert.equal(progress.length, seen, 'no progress before the oldest call settles');
    }
  }
  assert.deepEqual(await done, { done: true });
  assert.equal(most, 3);
  assert.deepEqual(progress, [1, 2, 3, 4, 5, 6, 7].map((n) => n * MiB).concat([size]));
  const chunks = calls.filter((c) => c.cmd === 'local_fs_upload_chunk');
  assert.deepEqual(chunks.map((c) => Buffer.from(c.args.base64, 'base64').length),
    [MiB, MiB, MiB, MiB, MiB, MiB, MiB, 3]);
});

test('a chunk failing with others in flight: nothing more is sent, the abort waits for them, the failure is passed on', async () => {
  const failure = { code: 'EIO', message: 'disk full' };
  const held = [];
  const { api, calls } = load({
    local_fs_upload_begin: { uploadId: 'u2' },
    local_fs_upload_chunk: (args, seen) => {
      if (seen.filter((c) => c.cmd === 'local_fs_upload_chunk').length === 2) throw failure;
      return new Promise((resolve) => held.push(resolve));
    },
    local_fs_upload_abort: { removed: true },
  });
  let outcome;
  api.fs.upload('local', '/tmp/y', fakeFile(6 * MiB)).then(() => { outcome = 'resolved'; }, (e) => { outcome = e; });
  const count = (cmd) => calls.filter((c) => c.cmd === cmd).length;
  await turns();
  assert.equal(count('local_fs_upload_chunk'), 3);
  held[0](null);  // the oldest settles; the failure behind it is known by now
  await turns();
  assert.equal(count('local_fs_upload_chunk'), 3, 'no chunk sent after a failure');
  assert.equal(count('local_fs_upload_abort'), 0, 'no abort while a chunk call is in flight');
  assert.equal(outcome, undefined);
  held[1](null);
  await turns();
  assert.equal(count('local_fs_upload_abort'), 1);
  assert.equal(outcome, failure);
});

// The page's upload worker run on a thread of its own: the real upload-worker.js with the
// worker scope's two names bound to the thread's port. Every one made is recorded, to be
// ended by the test.
const workerSource = fs.readFileSync(
  path.join(path.dirname(fileURLToPath(import.meta.url)), '../../frontend/upload-worker.js'), 'utf8');
function threadWorkers(source = workerSource) {
  const made = [];
  class PageWorker {
    constructor(url) {
      assert.equal(url, 'upload-worker.js');
      const prelude = "const { parentPort } = require('node:worker_threads');"
        + 'const self = { postMessage: (m) => parentPort.postMessage(m) };'
        + "parentPort.on('message', (data) => self.onmessage({ data }));\n";
      this.thread = new ThreadWorker(prelude + source, { eval: true });
      this.thread.on('message', (data) => { if (this.onmessage) this.onmessage({ data }); });
      this.thread.on('error', (e) => { if (this.onerror) this.onerror({ message: e.message, preventDefault() {} }); });
      made.push(this);
    }
    postMessage(message) { this.thread.postMessage(message); }
    terminate() { this.thread.terminate(); }
  }
  return { Worker: PageWorker, made, end: () => Promise.all(made.map((w) => w.thread.terminate())) };
}
// Waits a bounded number of turns for a condition the worker thread brings about.
async function until(condition, what) {
  for (let i = 0; i < 2000 && !condition(); i++) await new Promise((r) => setTimeout(r, 1));
  assert.ok(condition(), what);
}
// Every byte value, at every position modulo 3, in a size that is not a multiple of 3.
const patterned = (size) => Uint8Array.from({ length: size }, (_, i) => (i * 7 + (i >> 8)) & 255);
const joined = (chunks) => Buffer.concat(chunks.map((c) => Buffer.from(c.args.base64, 'base64')));

test('through the worker, held chunk calls land in call order with progress after the oldest, bytes exact', async () => {
  const threads = threadWorkers();
  try {
    const open = [];
    const { api, calls } = load({
      local_fs_upload_begin: { uploadId: 'u1' },
      local_fs_upload_chunk: () => new Promise((resolve) => open.push(resolve)),
      local_fs_upload_finish: { done: true },
    }, { Worker: threads.Worker });
    const bytes = patterned(4 * MiB + 2);
    const progress = [];
    const done = api.fs.upload('local', '/tmp/x', new Blob([bytes]), { onProgress: (s) => progress.push(s) });
    let settled = 0;
    while (settled < 5) {
      await until(() => open.length === Math.min(3, 5 - settled), 'the calls in flight fill up to three');
      // The newest settles first: progress still waits for the oldest.
      const batch = open.splice(0).reverse();
      const seen = progress.length;
      for (const [i, resolve] of batch.entries()) {
        resolve(null);
        await turns(3);
        if (i < batch.length - 1) assert.equal(progress.length, seen, 'no progress before the oldest call settles');
      }
      settled += batch.length;
    }
    assert.deepEqual(await done, { done: true });
    assert.equal(threads.made.length, 1);
    assert.deepEqual(progress, [1, 2, 3, 4].map((n) => n * MiB).concat([bytes.length]));
    const chunks = calls.filter((c) => c.cmd === 'local_fs_upload_chunk');
    assert.deepEqual(chunks.map((c) => Buffer.from(c.args.base64, 'base64').length), [MiB, MiB, MiB, MiB, 2]);
    assert.ok(joined(chunks).equals(Buffer.from(bytes)), 'the bytes arrive exact and in order');
    // A second upload on the same page uses the same worker.
    const again = api.fs.upload('local', '/tmp/z', new Blob([bytes.subarray(0, 5)]));
    await until(() => open.length === 1, 'the small upload sends its one chunk');
    open[0](null);
    await again;
    assert.equal(threads.made.length, 1);
  } finally {
    await threads.end();
  }
});

test('with upload slots, chunks go as bytes and one that finds no free slot goes as text in its place, bytes exact', async () => {
  const threads = threadWorkers();
  try {
    const open = [];
    const { api, calls } = load({
      local_fs_upload_begin: { uploadId: 'u1' },
      local_fs_upload_chunk: () => new Promise((resolve) => open.push(resolve)),
      local_fs_upload_finish: { done: true },
    }, { Worker: threads.Worker, slotFree: (n) => n !== 1 && n !== 2 });
    const bytes = patterned(5 * MiB + 2);
    const done = api.fs.upload('local', '/tmp/x', new Blob([bytes]));
    for (let settled = 0; settled < 6; settled++) {
      await until(() => open.length > 0, 'a call in flight');
      await turns(3);
      open.shift()(null);
    }
    assert.deepEqual(await done, { done: true });
    const chunks = calls.filter((c) => c.cmd === 'local_fs_upload_chunk');
    assert.deepEqual(chunks.map((c) => (c.args.slotBytes ? 'slot' : 'text')), ['slot', 'text', 'text', 'slot', 'slot', 'slot']);
    const got = Buffer.concat(chunks.map((c) => Buffer.from(c.args.slotBytes || c.args.base64, 'base64')));
    assert.ok(got.equals(Buffer.from(bytes)), 'the bytes arrive exact and in order');
    assert.deepEqual(calls.filter((c) => c.cmd === 'transfer_stage_local_chunk'), []);
  } finally {
    await threads.end();
  }
});

test('through the worker, a chunk failing mid-stream: nothing more sent, abort after the calls in flight, failure passed on', async () => {
  const threads = threadWorkers();
  try {
    const failure = { code: 'EIO', message: 'disk full' };
    const held = [];
    const { api, calls } = load({
      sftp_upload_begin: { uploadId: 'u2' },
      sftp_upload_chunk: () => new Promise((resolve, reject) => held.push({ resolve, reject })),
      sftp_upload_abort: { removed: true },
    }, { Worker: threads.Worker });
    let outcome;
    api.fs.upload('conn-1', '/r/y', new Blob([patterned(8 * MiB)])).then(() => { outcome = 'resolved'; }, (e) => { outcome = e; });
    const count = (cmd) => calls.filter((c) => c.cmd === cmd).length;
    await until(() => held.length === 3, 'three chunk calls go out');
    held[1].reject(failure);  // the middle one fails with the first and last still under way
    // Time for the worker's slices ahead to arrive: none of them may be sent.
    await new Promise((r) => setTimeout(r, 50));
    held[0].resolve(null);
    await new Promise((r) => setTimeout(r, 50));
    assert.equal(count('sftp_upload_chunk'), 3, 'no chunk sent after a failure');
    assert.equal(count('sftp_upload_abort'), 0, 'no abort while a chunk call is in flight');
    assert.equal(outcome, undefined);
    held[2].resolve(null);
    await until(() => outcome !== undefined, 'the upload settles');
    assert.equal(outcome, failure);
    assert.equal(count('sftp_upload_abort'), 1);
    const sent = calls.filter((c) => c.cmd === 'sftp_upload_chunk');
    assert.ok(joined(sent).equals(Buffer.from(patterned(3 * MiB))));
    assert.deepEqual(sent.map((c) => Object.keys(c.args).sort()), Array(3).fill(['base64', 'connectionId', 'uploadId']));
    assert.deepEqual([sent[0].args.connectionId, sent[0].args.uploadId], ['conn-1', 'u2']);
  } finally {
    await threads.end();
  }
});

test('through the worker, a chunk refused at once: the slices already asked for are never sent', async () => {
  const threads = threadWorkers();
  try {
    const failure = { code: 'ENOSPC', message: 'no space' };
    const { api, calls } = load({
      local_fs_upload_begin: { uploadId: 'u4' },
      local_fs_upload_chunk: () => { throw failure; },
      local_fs_upload_abort: { removed: true },
    }, { Worker: threads.Worker });
    await assert.rejects(api.fs.upload('local', '/tmp/v', new Blob([patterned(4 * MiB)])), (e) => e === failure);
    await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(calls.map((c) => c.cmd), ['local_fs_upload_begin', 'local_fs_upload_chunk', 'local_fs_upload_abort']);
  } finally {
    await threads.end();
  }
});

test('a worker that fails to start leaves its slices to the page, which still sends them exact', async () => {
  const threads = threadWorkers("throw new Error('no worker here');");
  try {
    const { api, calls } = load({
      local_fs_upload_begin: { uploadId: 'u3' }, local_fs_upload_chunk: null, local_fs_upload_finish: { done: true },
    }, { Worker: threads.Worker });
    const bytes = patterned(2 * MiB + 1);
    assert.deepEqual(await api.fs.upload('local', '/tmp/w', new Blob([bytes])), { done: true });
    assert.ok(joined(calls.filter((c) => c.cmd === 'local_fs_upload_chunk')).equals(Buffer.from(bytes)));
    await api.fs.upload('local', '/tmp/w2', new Blob([bytes]));
    assert.equal(threads.made.length, 1, 'a failed worker is not made again');
  } finally {
    await threads.end();
  }
});

test('reading a file: text, a character cut by truncation, and binary content', async () => {
  const b64 = (bytes) => Buffer.from(bytes).toString('base64');
  const euro = [0xe2, 0x82, 0xac];
  const cases = [
    { bytes: [0xef, 0xbb, 0xbf, 0x68, 0x69], truncated: false, want: { content: 'hi', bom: true, binary: false, truncatedChar: false } },
    { bytes: [0x61, ...euro.slice(0, 2)], truncated: true, want: { content: 'a', binary: false, truncatedChar: true } },
    { bytes: [0x61, ...euro.slice(0, 2)], truncated: false, want: { binary: true } },
    { bytes: [0x61, 0, 0x62], truncated: false, want: { binary: true } },
  ];
  for (const c of cases) {
    const { api } = load({ local_fs_read: { base64: b64(c.bytes), bytes: c.bytes.length, totalSize: 99, truncated: c.truncated, mtime: 1, mode: 420 } });
    const r = await api.fs.read('local', '/f', { maxBytes: 3 });
    for (const [k, v] of Object.entries(c.want)) assert.equal(r[k], v, `${k} of ${JSON.stringify(c.bytes)}`);
    assert.equal(r.size, 99);
    if (c.want.binary) assert.equal('content' in r, false);
  }
});

test('connection saves turn null secrets into clear flags, for hops too', async () => {
  const { api, calls } = load({ connection_save: 'ok' });
  await api.connections.save({ name: 'a', password: null, passphrase: 'p', jump: [{ host: 'j', privateKey: null }] });
  assert.deepEqual(calls[0].args.input, {
    name: 'a', passphrase: 'p', clearPassword: true, homeDir: '',
    jump: [{ host: 'j', clearPrivateKey: true }],
  });
});

test('forward batch acts on the ungrouped rows and reports each failure', async () => {
  const rows = [{ id: 'f1' }, { id: 'f2', group: 'g' }, { id: 'f3', group: '' }];
  const { api, calls } = load({
    forwards_list: rows,
    forward_start: (args) => { if (args.forwardId === 'f3') throw { code: 'forward', message: 'port busy' }; return 'ok'; },
  });
  const r = await api.forward.batch('c', { group: '__ungrouped__', action: 'start' });
  assert.deepEqual(calls.filter((c) => c.cmd === 'forward_start').map((c) => c.args.forwardId), ['f1', 'f3']);
  assert.equal(r.succeeded, 1);
  assert.deepEqual(JSON.parse(JSON.stringify(r.failed)), [{ id: 'f3', error: { code: 'forward', message: 'port busy' } }]);
});

test('forward.add puts the list back when the start fails, saving stored bind ports', async () => {
  const listed = [{ id: 'f1', bindPort: 40123, configuredBindPort: 0 }];
  const { api, calls } = load({
    forwards_list: listed, forwards_save: 'ok',
    forward_start: () => { throw { code: 'forward', message: 'no' }; },
  });
  await assert.rejects(api.forward.add('c', { type: 'local', bindPort: 8080 }));
  const saves = calls.filter((c) => c.cmd === 'forwards_save').map((c) => c.args.forwards);
  assert.equal(saves.length, 2);
  assert.deepEqual(saves[0][0], { id: 'f1', bindPort: 0 });
  assert.match(saves[0][1].id, /^fwd-\d+-[0-9a-z]{1,6}$/);
  assert.deepEqual(saves[1], [{ id: 'f1', bindPort: 0 }]);
});

test('a terminal whose open fails releases both channels', async () => {
  const { api, calls } = load({ terminal_open: () => { throw { code: 'terminal', message: 'no pty' }; } });
  await assert.rejects(api.terminal.open('c', 80, 24, {}));
  assert.equal(calls.filter((c) => c.cmd === 'unregister').length, 2);
  const open = calls.find((c) => c.cmd === 'terminal_open').args;
  assert.match(open.onData, /^__CHANNEL__:\d+$/);
  assert.match(open.onControl, /^__CHANNEL__:\d+$/);
});

test('settings keys, session reconnect and ending a subscription before it answered', async () => {
  const { api, calls } = load({
    settings_get: (a) => a.key,
    ssh_disconnect: () => { throw { code: 'not_found', message: 'SSH connection not found' }; },
    session_connect: 'connected',
    'plugin:event|listen': () => new Promise((r) => setTimeout(() => r(7), 5)),
    'plugin:event|unlisten': null,
  });
  assert.equal(await api.settings.get('ui.theme'), 'theme');
  assert.equal(await api.settings.get('activeSessions'), 'activeSessions');
  assert.equal(await api.session.reconnect('c1'), 'connected');
  const off = api.on('otl://drag-drop', () => {});
  off();
  await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(calls.find((c) => c.cmd === 'plugin:event|unlisten').args, { event: 'otl://drag-drop', eventId: 7 });
  assert.ok(calls.some((c) => c.cmd === 'unregister'));
});

test('OtlBase64 decodes to bytes and treats a missing text as empty', () => {
  const { win } = load();
  assert.deepEqual(Array.from(win.OtlBase64.decode('AAEC/w==')), [0, 1, 2, 255]);
  assert.equal(win.OtlBase64.decode(undefined).length, 0);
  assert.ok(Object.isFrozen(win.api));
});
