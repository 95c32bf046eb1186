// The window shell's page runtime (src/shell/runtime.js), run in a vm context with stand-in
// script-message ports: how delivered batches reach the registered callbacks.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const source = fs.readFileSync(
  path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src/shell/runtime.js'), 'utf8');
const KIND = { json: 0, bytes: 1, end: 2, call: 3 };
// The shell's text of raw bytes (ChannelHub::append_page_bytes): 3 to 127 as they are, any
// other byte a pair.
const asText = (bytes) => Array.from(bytes, (b) => {
  if (b >= 3 && b < 0x80) return String.fromCharCode(b);
  if (b < 3) return String.fromCharCode(1, 0x20 + b);
  return String.fromCharCode(b < 0xc0 ? 1 : 2, 0x40 + (b & 0x3f));
}).join('');

function loadRuntime() {
  const controls = [];
  const invokes = [];
  const port = (list, answer = null) => ({ postMessage(m) { list.push(m); return Promise.resolve(answer); } });
  const window = {
    // An invoke is answered as the shell does: "1" and the JSON of the value.
    webkit: { messageHandlers: { otlInvoke: port(invokes, '1{"ok":true}'), otlControl: port(controls) } },
  };
  const context = vm.createContext({
    window,
    document: { addEventListener() {} },
    crypto: globalThis.crypto,
    Uint8Array,
    Uint32Array,
    setTimeout,
    console,
  });
  const script = source.replace('@OTL_TOKEN@', 'token').replace('@OTL_DELIVERY_KINDS@', JSON.stringify(KIND));
  vm.runInContext(script, context);
  return { shell: window.__OTL__, controls, invokes };
}

test('the arguments of a call go as JSON text: stringified by invoke, as given by invokeJson', async () => {
  const { shell, invokes } = loadRuntime();
  const text = '{"uploadId":"u1","base64":"AAEC"}';
  await assert.rejects(shell.invoke('x', { n: 1n }), (e) => e.name === 'TypeError', 'arguments that are not JSON reject the call');
  assert.equal(invokes.length, 0);
  const answers = [shell.invoke('a_cmd', { uploadId: 'u1', base64: 'AAEC' }), shell.invokeJson('b_cmd', text)];
  assert.deepEqual((await Promise.all(answers)).map((v) => ({ ...v })), [{ ok: true }, { ok: true }]);
  assert.deepEqual(invokes.map((m) => ({ ...m })), [
    { t: 'token', c: 'a_cmd', a: text },
    { t: 'token', c: 'b_cmd', a: text },
  ]);
});

test('bytes items of every length and byte value arrive exactly as the shell sent them', () => {
  const { shell } = loadRuntime();
  const got = [];
  const id = shell.transformCallback((m) => got.push(m));
  // Short and empty messages, and long ones of every byte value, read from one text in turn.
  const lengths = [0, 1, 2, 3, 4, 5, 6, 255, 256, 257, 70000];
  const sent = lengths.map((n, k) => {
    const b = Buffer.alloc(n);
    for (let i = 0; i < n; i++) b[i] = (i * 7 + k) & 0xff;
    return b;
  });
  shell.__deliver(sent.map((b, index) => [id, index, KIND.bytes, b.length]), sent.map(asText).join(''));
  assert.equal(got.length, sent.length);
  got.forEach((m, k) => {
    assert.equal(m.index, k);
    assert.ok(m.message instanceof Uint8Array, `item ${k} is a byte array`);
    assert.deepEqual(Buffer.from(m.message), sent[k], `item ${k} (${lengths[k]} bytes)`);
  });
});

test('one batch keeps send order across kinds and callbacks', () => {
  const { shell } = loadRuntime();
  const seen = [];
  const a = shell.transformCallback((m) => seen.push(['a', m]));
  const b = shell.transformCallback((m) => seen.push(['b', m]));
  shell.__deliver([
    [a, 0, KIND.json, { type: 'started' }],
    [b, 0, KIND.bytes, 2],
    [a, 1, KIND.end, 0],
    [b, 1, KIND.bytes, 3],
    [b, 0, KIND.call, { event: 'x' }],
  ], `hi${asText([0, 0xe9, 0x7a])}`);
  // Plain copies: the values were made in the runtime's own context.
  const plain = seen.map(([who, m]) => [who, m.message instanceof Uint8Array ? Buffer.from(m.message).toString('latin1')
    : JSON.parse(JSON.stringify(m))]);
  assert.deepEqual(plain, [
    ['a', { index: 0, message: { type: 'started' } }],
    ['b', 'hi'],
    ['a', { index: 1, end: true }],
    ['b', '\u0000\u00e9z'],
    ['b', { event: 'x' }],
  ]);
});
