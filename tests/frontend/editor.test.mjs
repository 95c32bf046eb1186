import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './page-context.mjs';

const page = loadPage(['i18n.js', 'ui.js', 'text-codec.js', 'files.js'], { globals: { TextDecoder, TextEncoder, Uint8Array } });
page.setLang('en');
const rules = page.App.files.editorRules;
const C = page.AppTextCodec;
const plain = (v) => JSON.parse(JSON.stringify(v));

test('the gutter draws only the visible slice and offsets its scroll to the text', () => {
  const cases = [
    // lines, scrollTop, visible height, line height -> first, last, offset
    [[1, 0, 400, 20], { first: 0, last: 1, offset: 0 }],
    [[10000, 2010, 400, 20], { first: 100, last: 122, offset: 10 }],
    [[110, 2010, 400, 20], { first: 100, last: 110, offset: 10 }],
    [[10000, 100, 100, 17.5], { first: 5, last: 13, offset: 12.5 }],
    [[10000, 400, 200, 0], { first: 20, last: 32, offset: 0 }],
    [[10000, 400, 200, NaN], { first: 20, last: 32, offset: 0 }],
    [[50, 5000, 400, 20], { first: 49, last: 50, offset: 4020 }],
  ];
  for (const [args, want] of cases) assert.deepEqual(plain(rules.gutterSlice(...args)), want, JSON.stringify(args));
});

test('a name picks the image, PDF and hex views before any read', () => {
  const cases = [
    ['photo.PNG', 'image'], ['a.svg', 'image'], ['x.avif', 'image'], ['doc.pdf', 'pdf'], ['Doc.PDF', 'pdf'],
    ['lib.so', 'hex'], ['data.SQLITE3', 'hex'], ['archive.tar', 'hex'], ['mod.node', 'hex'],
    ['notes.txt', 'text'], ['Makefile', 'text'], ['.bashrc', 'text'], ['bin', 'text'], ['file.bin.txt', 'text'],
  ];
  for (const [name, view] of cases) assert.equal(rules.viewByName(name), view, name);
});

test('the read-only banner takes the first rule that matches', () => {
  const doc = (bytes, options, extra = {}) => Object.assign({ totalSize: 10, bytes: bytes.length, truncated: false }, C.decode(Uint8Array.from(bytes), options), extra, {
    readOnly: !C.isWritable(Object.assign({ truncated: false }, C.decode(Uint8Array.from(bytes), options), extra)),
  });
  const utf8 = [...Buffer.from('plain')];
  const cases = [
    ['clean UTF-8 has none', doc(utf8), null],
    ['a truncated prefix', doc(utf8, {}, { truncated: true, totalSize: 9437184, bytes: 2097152 }),
      { title: 'Large file read-only preview', download: true,
        text: 'This file is large (9.0 MB); only the first 2.0 MB is shown, read-only. Download the full file to edit it.' }],
    ['a UTF-32 mark', doc([0xff, 0xfe, 0, 0, 0x61, 0, 0, 0]),
      { title: 'read-only', download: false, text: 'This encoding cannot be decoded here (Unknown encoding); the file is read-only. Download the full file to inspect it.' }],
    ['bytes that are no UTF-8', doc([0xc4, 0xe3, 0xba, 0xc3]),
      { title: 'read-only', download: false, text: 'The file encoding could not be detected, so it is shown read-only. Try selecting an encoding or download the full file.' }],
    ['a UTF-8 mark over invalid bytes', doc([0xef, 0xbb, 0xbf, 0x61, 0xff]),
      { title: 'read-only', download: false, text: 'The file contains invalid UTF-8 bytes and is open read-only.' }],
    ['a UTF-16 LE mark', doc([0xff, 0xfe, 0x61, 0]),
      { title: 'read-only', download: false, text: 'This file is UTF-16 LE; it is shown read-only because saving only supports UTF-8.' }],
    ['GB18030 by choice', doc([0xc4, 0xe3], { encoding: 'gb18030' }),
      { title: 'read-only', download: false, text: 'This file is GB18030; it is shown read-only because saving only supports UTF-8.' }],
  ];
  for (const [name, d, want] of cases) assert.deepEqual(plain(rules.bannerFor(d)), want, name);
});
