import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './page-context.mjs';

const RP = loadPage(['remote-path.js']).RemotePath;
const plain = (v) => JSON.parse(JSON.stringify(v));

test('normalize folds slashes, dots and parents and refuses what is not an absolute path', () => {
  const cases = [
    ['//a/./b/../c', '/a/c'], ['/..', '/'], ['/a/../../b', '/b'], ['  /x/y/  ', '/x/y'], ['/', '/'],
    ['a/b', null], ['', null], ['   ', null], ['/a\u0000b', null], ['/a\nb', null], ['/a\u007fb', null], [null, null],
  ];
  for (const [input, want] of cases) assert.equal(RP.normalize(input), want, JSON.stringify(input));
});

test('resolve and resolveLocal take ~, a working directory and drive paths', () => {
  const remote = [
    ['~', { home: '/home/u' }, '/home/u'],
    ['~/src/', { home: '/home/u//' }, '/home/u/src'],
    ['~/x', {}, null],
    ['a/../b.txt', { cwd: '/w/' }, '/w/b.txt'],
    ['a', {}, null],
    ['/etc//hosts', {}, '/etc/hosts'],
  ];
  for (const [text, opts, want] of remote) assert.equal(RP.resolve(text, opts), want, text);
  const local = [
    ['\\\\server\\share', { windows: true }, null],
    ['C:\\Users\\me\\a.txt', { windows: true }, '/C:/Users/me/a.txt'],
    ['C:/x/../y', {}, '/C:/y'],
    ['~/n.md', { home: '/home/me' }, '/home/me/n.md'],
    ['notes.md', { home: '/home/me' }, '/home/me/notes.md'],
    ['notes.md', { cwd: '/tmp/w', home: '/home/me' }, '/tmp/w/notes.md'],
    ['notes.md', {}, null],
    ['/abs/./p', {}, '/abs/p'],
  ];
  for (const [text, opts, want] of local) assert.equal(RP.resolveLocal(text, opts), want, text);
});

test('parseOsc7 reads file:// reports and ignores everything else', () => {
  const cases = [
    ['file://host/home/u/a%20b/../c', { host: 'host', path: '/home/u/c' }],
    ['\u001b]7;file://h/x\u0007', null], // the sequence's own introducer is not part of the payload
    ['file://h/x\u0007', { host: 'h', path: '/x' }],
    ['file:///tmp', { host: '', path: '/tmp' }],
    ['file://h/100%', { host: 'h', path: '/100%' }],
    ['file:host/x', null], ['file://host', null], ['http://h/x', null], ['', null],
  ];
  for (const [payload, want] of cases) assert.deepEqual(plain(RP.parseOsc7(payload)), want, JSON.stringify(payload));
});

test('extract finds paths and file names with positions, and skips addresses', () => {
  const pick = (hits) => plain(hits).map((h) => [h.text, h.index, h.end, h.line, h.column, h.dir]);
  const cases = [
    ['see ./src/main.rs:42:7, then README.md.', [['./src/main.rs', 4, 22, 42, 7, false], ['README.md', 29, 38, null, null, false]]],
    ['open https://example.com/a.md or www.x.md or me@host.md', []],
    ['mailto:a.md  //net/share.md', []],
    ['(/etc/hosts) "~/notes/" `../up.txt`', [['/etc/hosts', 1, 11, null, null, false], ['~/notes/', 14, 22, null, null, true], ['../up.txt', 25, 34, null, null, false]]],
    ['文档/说明.md：看这里', [['文档/说明.md', 0, 8, null, null, false]]],
    ['x.unknownext and y.rs:7', [['y.rs', 17, 23, 7, null, false]]],
    ['a\\b.md c/d.md', [['c/d.md', 7, 13, null, null, false]]],
    ['/ ~ .', []],
  ];
  for (const [line, want] of cases) assert.deepEqual(pick(RP.extract(line)), want, line);
});

test('extractLocal adds drive and backslash paths in line order', () => {
  const hits = plain(RP.extractLocal('copy C:\\Users\\me\\a.txt .\\build\\ then ./x.md and \\\\srv\\s'));
  assert.deepEqual(hits.map((h) => [h.text, h.index, h.dir]), [
    ['C:\\Users\\me\\a.txt', 5, false], ['.\\build\\', 23, true], ['./x.md', 37, false],
  ]);
});

test('the stat cache forgets an entry once it is older than its time to live', () => {
  let now = 1000;
  const cache = RP.createStatCache({ ttl: 5000, now: () => now });
  cache.set('/a', { type: 'dir' });
  now += 5000;
  assert.deepEqual(plain(cache.get('/a')), { type: 'dir' });
  now += 1;
  assert.equal(cache.get('/a'), undefined);
  assert.equal(cache.size, 0);
});
