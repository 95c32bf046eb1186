import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './page-context.mjs';

const C = loadPage(['text-codec.js'], { globals: { TextDecoder, Uint8Array } }).AppTextCodec;

const u8 = (...parts) => Uint8Array.from(parts.flatMap((p) => (typeof p === 'string' ? [...Buffer.from(p, 'utf8')] : p)));
const le = (s) => [...Buffer.from(s, 'utf16le')];
const be = (s) => { const b = Buffer.from(s, 'utf16le'); b.swap16(); return [...b]; };
const latin = (bytes) => Buffer.from(bytes).toString('latin1');
// Data of a given length with `zeros` zero bytes (and optionally `controls` control bytes) mixed in.
function mixed(length, { zeros = 0, controls = 0 } = {}) {
  const out = new Uint8Array(length).fill(0x61);
  for (let i = 0; i < zeros; i++) out[i * 7 + 3] = 0;
  for (let i = 0; i < controls; i++) out[length - 1 - i * 3] = 0x01;
  return out;
}
// A 2 MiB read of a file of 'é': one 'a' in front puts the last byte on a cut lead byte.
function prefixCutInsideCharacter() {
  const out = new Uint8Array(2097152);
  out[0] = 0x61;
  for (let i = 1; i < out.length; i += 2) { out[i] = 0xc3; if (i + 1 < out.length) out[i + 1] = 0xa9; }
  return out;
}

const pick = (r) => ({ text: r.text, encoding: r.encoding, bom: r.bom, lossy: r.lossy, unsupported: r.unsupported, truncatedChar: r.truncatedChar, binary: r.binary });
const want = (fields) => Object.assign({ text: '', encoding: 'utf-8', bom: false, lossy: false, unsupported: false, truncatedChar: false, binary: false }, fields);
const BINARY = want({ encoding: 'binary', binary: true });
const GB = [0xc4, 0xe3, 0xba, 0xc3, 0xca, 0xc0, 0xbd, 0xe7]; // 你好世界 in GB18030

test('decode reads marks, guesses UTF-16, tells binaries and keeps to strict UTF-8', () => {
  const cases = [
    ['no bytes', u8(), {}, want({})],
    ['plain UTF-8', u8('héllo\n'), {}, want({ text: 'héllo\n' })],
    ['UTF-8 mark, a second mark inside is kept', u8([0xef, 0xbb, 0xbf], 'a\uFEFFb'), {}, want({ text: 'a\uFEFFb', bom: true })],
    ['UTF-8 mark over invalid bytes', u8([0xef, 0xbb, 0xbf], 'a', [0xff]), {}, want({ text: 'a\uFFFD', bom: true, lossy: true })],
    ['UTF-16 LE mark', u8([0xff, 0xfe], le('hi€')), {}, want({ text: 'hi€', encoding: 'utf-16le', bom: true })],
    ['UTF-16 BE mark', u8([0xfe, 0xff], be('hi€')), {}, want({ text: 'hi€', encoding: 'utf-16be', bom: true })],
    ['UTF-16 LE without a mark', u8(le('plain text\r\n')), {}, want({ text: 'plain text\r\n', encoding: 'utf-16le' })],
    ['UTF-16 BE without a mark', u8(be('plain text\r\n')), {}, want({ text: 'plain text\r\n', encoding: 'utf-16be' })],
    ['a UTF-16 guess full of controls is refused and the data is binary', u8(le('\u0001\u0002\u0003ab')), {}, BINARY],
    ['too short for a UTF-16 guess', u8([0x61, 0x00]), {}, BINARY],
    ['UTF-32 LE mark', u8([0xff, 0xfe, 0x00, 0x00], [0x61, 0, 0, 0]), {}, want({ encoding: 'unknown', unsupported: true })],
    ['UTF-32 BE mark', u8([0x00, 0x00, 0xfe, 0xff], [0, 0, 0, 0x61]), {}, want({ encoding: 'unknown', unsupported: true })],
    ['a zero byte in under 32 bytes', u8('abc', [0], 'def'), {}, BINARY],
    ['zero bytes at 1% of the data', mixed(200, { zeros: 2 }), {}, BINARY],
    ['one zero byte in 201 is text', mixed(201, { zeros: 1 }), {}, want({ text: 'aaa\u0000' + 'a'.repeat(197) })],
    ['controls at 30% of the data', mixed(100, { controls: 30 }), {}, BINARY],
    ['controls below 30% are text', mixed(100, { controls: 29 }), {}, want({ text: latin(mixed(100, { controls: 29 })) })],
    ['tab, form feed and escape are not controls', u8('\t\f\u001b'.repeat(20)), {}, want({ text: '\t\f\u001b'.repeat(20) })],
    ['a cut character at the end of a truncated read is dropped', u8('ab', [0xe2, 0x82]), { truncated: true }, want({ text: 'ab', truncatedChar: true })],
    ['a four-byte character cut after three bytes', u8('ab', [0xf0, 0x9f, 0x98]), { truncated: true }, want({ text: 'ab', truncatedChar: true })],
    ['a complete file that ends inside a character', u8('ab', [0xe2, 0x82]), {}, want({ text: 'ab\uFFFD', encoding: 'unknown', lossy: true, unsupported: true })],
    ['invalid bytes before the end are not a cut', u8('a', [0xff], 'b', [0xe2]), { truncated: true }, want({ text: 'a\uFFFDb\uFFFD', encoding: 'unknown', lossy: true, unsupported: true })],
    ['GB18030 is never detected', u8(GB), {}, want({ text: '\uFFFD'.repeat(7), encoding: 'unknown', lossy: true, unsupported: true })],
    ['GB18030 by choice', u8(GB), { encoding: 'gb18030' }, want({ text: '你好世界', encoding: 'gb18030' })],
    ['UTF-8 by choice refuses zero bytes', u8(le('plain text')), { encoding: 'utf-8' }, BINARY],
    ['UTF-8 by choice removes its mark', u8([0xef, 0xbb, 0xbf], 'x'), { encoding: 'utf-8' }, want({ text: 'x', bom: true })],
    ['UTF-16 LE by choice removes its own mark', u8([0xff, 0xfe], le('ok')), { encoding: 'utf-16le' }, want({ text: 'ok', encoding: 'utf-16le', bom: true })],
    ['UTF-16 BE by choice keeps a mark of the other order', u8([0xff, 0xfe], be('ok')), { encoding: 'utf-16be' }, want({ text: '\uFFFEok', encoding: 'utf-16be' })],
    ['an encoding the codec does not know', u8('x'), { encoding: 'latin-9' }, want({ encoding: 'unknown', unsupported: true })],
  ];
  for (const [name, bytes, options, expected] of cases) assert.deepEqual(pick(C.decode(bytes, options)), expected, name);
});

test('a 2 MiB prefix that ends inside a character drops only the cut byte', () => {
  const bytes = prefixCutInsideCharacter();
  const cut = C.decode(bytes, { truncated: true });
  assert.equal(cut.truncatedChar, true);
  assert.equal(cut.encoding, 'utf-8');
  assert.equal(cut.text.length, 1 + (bytes.length - 2) / 2);
  assert.ok(cut.text.endsWith('éé'));
  assert.equal(C.decode(bytes).unsupported, true, 'the same bytes as a whole file are not UTF-8');
});

test('supports knows the platform decoders, auto always', () => {
  for (const e of ['auto', 'utf-8', 'utf-16le', 'utf-16be', 'gb18030']) assert.equal(C.supports(e), true, e);
  assert.equal(C.supports('utf-32'), false);
  const bare = loadPage(['text-codec.js'], {
    globals: { TextDecoder: class { constructor(e) { if (e !== 'utf-8') throw new RangeError(e); this.encoding = e; } decode() { return ''; } } },
  }).AppTextCodec;
  assert.equal(bare.supports('gb18030'), false);
  assert.deepEqual(pick(bare.decode(u8(GB), { encoding: 'gb18030' })), want({ encoding: 'gb18030', unsupported: true }));
  assert.deepEqual(pick(bare.decode(u8([0xff, 0xfe], le('x')))), want({ encoding: 'utf-16le', bom: true, unsupported: true }));
});

test('line endings: counts, the dominant kind with its ties, and the way back to disk', () => {
  const cases = [
    ['', 'lf', false],
    ['one line', 'lf', false],
    ['a\nb\n', 'lf', false],
    ['a\r\nb\r\n', 'crlf', false],
    ['a\rb\r', 'cr', false],
    ['a\r\nb\r\nc\n', 'crlf', true],
    ['a\nb\r\n', 'lf', true],
    ['a\r\nb\r', 'crlf', true],
    ['a\rb\rc\n\r\n', 'cr', true],
    ['\r\r\n\n', 'lf', true],
  ];
  for (const [text, eol, mixedEol] of cases) {
    const got = C.lineEndings(text);
    assert.deepEqual([got.eol, got.mixedEol], [eol, mixedEol], JSON.stringify(text));
  }
  assert.deepEqual({ ...C.lineEndings('a\r\nb\rc\n\n').counts }, { lf: 2, crlf: 1, cr: 1 });
  assert.equal(C.toLf('a\r\nb\rc\n'), 'a\nb\nc\n');
  assert.equal(C.serialize('a\nb\n', 'crlf', true), '\uFEFFa\r\nb\r\n');
  assert.equal(C.serialize('a\nb', 'cr', false), 'a\rb');
  assert.equal(C.serialize('a\r\nb\n', 'lf', false), 'a\nb\n');
});

test('only clean, complete UTF-8 is writable', () => {
  const clean = { encoding: 'utf-8', lossy: false, unsupported: false, truncated: false, truncatedChar: false };
  assert.equal(C.isWritable(clean), true);
  assert.equal(C.isWritable({ ...clean, bom: true }), true);
  for (const change of [{ encoding: 'utf-16le' }, { encoding: 'gb18030' }, { encoding: 'unknown' }, { lossy: true },
    { unsupported: true }, { truncated: true }, { truncatedChar: true }]) {
    assert.equal(C.isWritable({ ...clean, ...change }), false, JSON.stringify(change));
  }
  assert.equal(C.isWritable(null), false);
});

test('hex lines: offset, padded short line, printable characters, the first 64 KiB', () => {
  const bytes = u8('Hello, hex view!', [0x00, 0x7f, 0x20, 0x7e, 0xff]);
  const dump = C.hexDump(bytes);
  assert.equal(dump.shown, 21);
  assert.deepEqual(dump.text.split('\n'), [
    '00000000  48 65 6c 6c 6f 2c 20 68 65 78 20 76 69 65 77 21  |Hello, hex view!|',
    '00000010  00 7f 20 7e ff' + '   '.repeat(11) + '  |.. ~.|',
  ]);
  const lines = dump.text.split('\n');
  assert.equal(lines[1].indexOf('|'), lines[0].indexOf('|'), 'the text column stays aligned');
  const big = C.hexDump(new Uint8Array(70000));
  assert.equal(big.shown, 65536);
  const bigLines = big.text.split('\n');
  assert.equal(bigLines.length, 4096);
  assert.ok(bigLines[4095].startsWith('0000fff0  00 00'));
  assert.deepEqual({ ...C.hexDump(new Uint8Array(0)) }, { text: '', shown: 0 });
});
