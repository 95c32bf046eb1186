import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './page-context.mjs';

const page = loadPage(['file-views.js', 'pdf-reading.js', 'md-reading.js', 'code-highlight.js', 'mermaid-zoom.js']);
const { AppFileViews: V, AppPdfReading: P, AppMdReading: R, AppCodeHighlight: H, AppMermaidZoom: Z } = page;

const plain = (v) => JSON.parse(JSON.stringify(v));

test('the CSV sniffer picks the delimiter most records agree on', () => {
  const cases = [
    ['comma', 'a,b,c\n1,2,3\n', 'x.csv', ','],
    ['semicolon in a .csv', 'a;b;c\n1;2,5;3\n4;5;6\n', 'x.csv', ';'],
    ['tab', 'a\tb\n1\t2\n', 'x.csv', '\t'],
    ['.tsv always tabs', 'a,b,c\n1,2,3\n', 'x.TSV', '\t'],
    ['quoted delimiters do not count', '"a;b;c",d\n"1;2;3",e\n', 'x.csv', ','],
    ['quoted line break keeps one record', 'a;b\n"x\ny;z";w\n', 'x.csv', ';'],
    ['doubled quotes inside quotes', '"say ""a;b""",x\n"q",y\n', 'x.csv', ','],
    ['all zero is comma', 'just words\nmore words\n', 'x.csv', ','],
    ['a tie keeps the earlier candidate', 'a,b;c\n1,2;3\n', 'x.csv', ','],
    ['CR and CRLF end records', 'a;b\r1;2\r\n3;4', 'x.csv', ';'],
  ];
  for (const [name, text, file, want] of cases) assert.equal(V.sniffDelimiter(text, file), want, name);
  // Only the first 20 records count: after 20 comma records, a semicolon tail cannot win.
  const head = 'a,b\n'.repeat(20);
  assert.equal(V.sniffDelimiter(head + 'x;y;z\n'.repeat(30), 'x.csv'), ',');
  assert.equal(V.sniffDelimiter('a,b\n'.repeat(5) + 'x;y;z\n'.repeat(30), 'x.csv'), ';');
});

test('the CSV parser quotes, pads and keeps within its limits', () => {
  const p = V.parseCsv('h1,h2,h3\n"a,""b""",2\n\n"multi\nline",x,y\n', ',');
  assert.deepEqual(plain(p), {
    rows: [['h1', 'h2', 'h3'], ['a,"b"', '2', ''], ['', '', ''], ['multi\nline', 'x', 'y']],
    total: 4, cols: 3, rowsCapped: false, colsCapped: false, cellsCapped: false,
  });
  assert.equal(V.parseCsv('a,b', ',').total, 1, 'a last row without a line ending counts');
  assert.equal(V.parseCsv('a,b\r\n', ',').total, 1, 'a trailing line ending adds no row');
  const many = V.parseCsv('r\n'.repeat(501), ',');
  assert.equal(many.rows.length, 500);
  assert.equal(many.total, 501);
  assert.equal(many.rowsCapped, true);
  const wide = V.parseCsv(Array.from({ length: 60 }, (_, i) => 'c' + i).join(',') + '\nshort\n', ',');
  assert.equal(wide.cols, 50);
  assert.equal(wide.colsCapped, true);
  assert.deepEqual(plain(wide.rows[1]), ['short', ...Array(49).fill('')]);
  const long = V.parseCsv('x'.repeat(2001) + ',y', ',');
  assert.equal(long.rows[0][0].length, 2000);
  assert.equal(long.cellsCapped, true);
  assert.equal(V.parseCsv('x'.repeat(2000), ',').cellsCapped, false);
});

test('the JSON measure counts every value below the root and stops at its limits', () => {
  const nested = (n) => { let v = 1; for (let i = 0; i < n; i++) v = [v]; return v; };
  const cases = [
    ['20000 values', Array(20000).fill(0), 'ok'],
    ['20001 values', Array(20001).fill(0), 'tooComplex'],
    ['values of objects count too', { a: Array(19999).fill(null) }, 'ok'],
    ['one more inside an object', { a: Array(20000).fill(null) }, 'tooComplex'],
    ['64 levels', nested(64), 'ok'],
    ['65 levels', nested(65), 'tooDeep'],
    ['a primitive root', 'text', 'ok'],
  ];
  for (const [name, value, verdict] of cases) assert.equal(V.measureJson(value).verdict, verdict, name);
  // Deep enough to overflow a recursive walk.
  assert.equal(V.measureJson(nested(100000)).verdict, 'tooDeep');
});

test('a JSON error position becomes a line and a column', () => {
  const text = '{\n  "a": 1,\n  x\n}';
  assert.deepEqual(plain(V.jsonErrorPosition('Unexpected token x in JSON at position 15', text)), { line: 3, column: 4 });
  assert.deepEqual(plain(V.jsonErrorPosition('at position 0', 'x')), { line: 1, column: 1 });
  assert.equal(V.jsonErrorPosition('JSON Parse error: Unexpected identifier "x"', text), null);
});

test('which view a document gets', () => {
  const doc = (path, over = {}) => ({ path, encoding: 'utf-8', lossy: false, unsupported: false, truncated: false, truncatedChar: false, ...over });
  const cases = [
    ['a.json', {}, 'json', false],
    ['A.CSV', {}, 'csv', false],
    ['b.tsv', {}, 'csv', false],
    ['a.json', { truncated: true }, null, false],
    ['a.json', { encoding: 'utf-16le' }, null, false],
    ['a.json', { lossy: true }, null, false],
    ['n.md', {}, null, true],
    ['n.markdown', { truncated: true, truncatedChar: true }, null, true],
    ['n.mkd', { encoding: 'gb18030' }, null, true],
    ['n.mdown', { encoding: 'unknown' }, null, false],
    ['n.md', { lossy: true }, null, false],
    ['n.txt', {}, null, false],
  ];
  for (const [path, over, kind, previewable] of cases) {
    assert.equal(V.structuredKind(doc(path, over)), kind, path + JSON.stringify(over));
    assert.equal(V.isPreviewable(doc(path, over)), previewable, path + JSON.stringify(over));
  }
  assert.equal(V.imageMimeOf('/x/Photo.JPG'), 'image/jpeg');
  assert.equal(V.imageMimeOf('icon.ico'), 'image/x-icon');
  assert.equal(V.imageMimeOf('README'), null);
  assert.equal(V.isPdfName('a.tar.PDF'), true);
});

test('base64ToBytes is strict', () => {
  const text = (s) => { const b = P.base64ToBytes(s); return b === null ? null : Buffer.from(b).toString('latin1'); };
  const cases = [
    ['aGVsbG8=', 'hello'], ['aGVsbG8', 'hello'], ['aGVsbA==', 'hell'], ['aGVsbA', 'hell'], ['', ''],
    [' aGVs\r\nbG8=\t', 'hello'], ['/+8=', '\xff\xef'],
    ['a', null], ['aGVsb', null], ['aGVsbA=', null], ['aGVsbG8===', null], ['aGV=bG8=', null],
    ['aGVsbG8*', null], ['aGVs-_8=', null], ['aGVsbG8\u00e9', null],
  ];
  for (const [input, want] of cases) assert.equal(text(input), want, JSON.stringify(input));
});

test('PDF scales, zoom steps and the canvas size', () => {
  assert.equal(P.fitWidthScale(624, 600), 1);
  assert.equal(P.fitWidthScale(10, 600), 0.25);
  assert.equal(P.fitWidthScale(100000, 600), 4);
  assert.equal(P.fitWidthScale(724, 612), 1.144);
  assert.equal(P.fitWidthScale(800, 0), 0.25);
  assert.equal(P.fitWidthScale(NaN, 600), 0.25);
  let s = 1;
  for (let i = 0; i < 10; i++) s = P.zoomIn(s);
  assert.equal(s, 4);
  for (let i = 0; i < 20; i++) s = P.zoomOut(s);
  assert.equal(s, 0.25);
  assert.equal(P.zoomIn(1), 1.25);
  assert.equal(P.zoomOut(1), 0.8);
  assert.deepEqual([0.5, 1, 1.5, 3, NaN].map(P.pixelRatio), [1, 1, 1.5, 2, 1]);
  assert.deepEqual(plain(P.canvasSize(612.345, 792.1, 3)), { width: 1224, height: 1584, cssWidth: 612.35, cssHeight: 792.1, ratio: 2 });
  assert.deepEqual(plain(P.canvasSize(0.2, 0.2, 1)), { width: 1, height: 1, cssWidth: 0.2, cssHeight: 0.2, ratio: 1 });
  assert.equal(P.canvasRule(612.35, 792.1), '#pdf-canvas { width: 612.35px; height: 792.1px; }');
});

test('reading ratios clamp and round trip', () => {
  assert.equal(R.scrollTopToRatio(500, 1400, 400), 0.5);
  assert.equal(R.ratioToScrollTop(0.5, 1400, 400), 500);
  assert.equal(R.scrollTopToRatio(1200, 1400, 400), 1);
  assert.equal(R.scrollTopToRatio(10, 300, 400), 1, 'a preview shorter than its pane divides by 1');
  assert.deepEqual([-1, 2, NaN, '0.5', undefined, 0.25].map(R.clampRatio), [0, 1, 0, 0, 0, 0.25]);
  assert.equal(R.ratioToScrollTop('x', 1400, 400), 0);
});

test('find queries are literal and smart-case', () => {
  const find = (query, text) => (text.match(new RegExp(R.escapeFindQuery(query), R.smartCaseFlags(query))) || []).length;
  const cases = [
    ['foo', 'Foo foo FOO', 3], ['Foo', 'Foo foo FOO', 1], ['a.c', 'abc a.c', 1], ['(x)', '(x) x', 1],
    ['[a-z]+', '[a-z]+ abc', 1], ['\\d', '\\d 1', 1], ['^$|', 'x^$|', 1], ['é', 'É é', 2], ['/x-y', 'a/x-y', 1],
  ];
  for (const [query, text, want] of cases) assert.equal(find(query, text), want, query);
  assert.deepEqual([1, 2, 3, 6, 9].map((l) => R.outlineIndent(l, 2)), [0, 0, 1, 4, 5]);
});

test('a match maps back onto the text nodes it covers', () => {
  const cases = [
    [[5, 3, 4], 3, 9, [{ index: 0, start: 3, end: 5 }, { index: 1, start: 0, end: 3 }, { index: 2, start: 0, end: 1 }]],
    [[5, 0, 4], 4, 6, [{ index: 0, start: 4, end: 5 }, { index: 2, start: 0, end: 1 }]],
    [[2, 2], 2, 4, [{ index: 1, start: 0, end: 2 }]],
    [[3], 1, 1, []],
  ];
  for (const [lengths, start, end, want] of cases) assert.deepEqual(plain(R.mapRangeSegments(lengths, start, end)), want);
});

test('code labels resolve through the aliases, only to languages the highlighter knows', () => {
  const known = new Set(['javascript', 'typescript', 'bash', 'yaml', 'python', 'rust', 'markdown', 'cpp', 'csharp', 'xml', 'go']);
  const hljs = { getLanguage: (n) => (known.has(n) ? {} : undefined) };
  const cases = [
    [' JS ', 'javascript'], ['tsx', 'typescript'], ['zsh', 'bash'], ['yml', 'yaml'], ['py', 'python'], ['rs', 'rust'],
    ['md', 'markdown'], ['C++', 'cpp'], ['hpp', 'cpp'], ['cs', 'csharp'], ['html', 'xml'], ['go', 'go'],
    ['text', null], ['TXT', null], ['plain', null], ['klingon', null], ['', null], ['constructor', null],
  ];
  for (const [label, want] of cases) assert.equal(H.resolveLanguage(label, hljs), want, label);
  assert.equal(H.resolveLanguage('klingon'), 'klingon', 'without a library the label passes unchanged');
});

test('the colouring limits skip long blocks and stop at the document total', () => {
  const walk = (lengths) => {
    const out = [];
    let total = 0;
    for (const len of lengths) {
      const step = H.withinLimits(len, total);
      total = step.total;
      if (step.stop) break;
      out.push(step.colour);
    }
    return out;
  };
  assert.deepEqual(walk([70000, 10]), [false, true], 'a long block stays plain, a later short one is coloured');
  assert.deepEqual(walk([65536, 65536, 65536, 65536, 1, 1]), [true, true, true, true], 'the block passing the total stops the walk');
  assert.deepEqual(walk([60000, 70000, 70000, 70000, 10]), [true, false, false, false], 'skipped blocks count toward the total');
  assert.equal(H.LIMITS.blockChars, 65536);
  const hljs = { highlight: (text, o) => ({ value: `<span class="hljs-x">${o.language}:${o.ignoreIllegals}:${text}</span>` }) };
  assert.equal(H.highlightWith(hljs, 'a', 'go'), '<span class="hljs-x">go:true:a</span>');
  assert.equal(H.highlightWith({ highlight() { throw new Error('x'); } }, 'a', 'go'), null);
});

test('the diagram viewer geometry', () => {
  const stage = { w: 800, h: 400 };
  const base = { x: 0, y: 0, w: 1600, h: 400 };
  assert.deepEqual(plain(Z.parseViewBox('0 0 1600 400')), base);
  assert.deepEqual(plain(Z.parseViewBox(' -8,-8.5 1.6e3 , 4E2 ')), { x: -8, y: -8.5, w: 1600, h: 400 });
  for (const bad of ['0 0 0 10', '0 0 10', '0 0 10 -1', 'a b c d', '0 0 10 10 10', null]) assert.equal(Z.parseViewBox(bad), null, String(bad));
  const fit = Z.fitViewBox(base, stage);
  assert.deepEqual(plain(fit), { x: 0, y: -200, w: 1600, h: 800 });
  assert.equal(Z.percentOf(fit, stage), '50%', 'a wide diagram fits below 100%');
  assert.equal(Z.percentOf(Z.viewForScale(base, stage, 1), stage), '100%');
  let v = fit;
  for (let i = 0; i < 20; i++) v = Z.zoomViewBox(v, stage, Z.BUTTON_OUT, 0.5, 0.5);
  assert.equal(Z.percentOf(v, stage), '25%');
  for (let i = 0; i < 40; i++) v = Z.zoomViewBox(v, stage, Z.BUTTON_IN, 0.5, 0.5);
  assert.equal(Z.percentOf(v, stage), '400%');
  // Zooming about a corner keeps the point under it.
  const z = Z.zoomViewBox({ x: 0, y: 0, w: 800, h: 400 }, stage, 2, 1, 0);
  assert.deepEqual(plain(z), { x: 400, y: 0, w: 400, h: 200 });
  assert.deepEqual(plain(Z.zoomViewBox(z, stage, 1, NaN, 7)), { x: 400, y: 0, w: 400, h: 200 });
  // A fitted picture does not move; a zoomed one pans and stays inside the diagram.
  assert.deepEqual(plain(Z.panViewBox(Z.fitViewBox({ x: 0, y: 0, w: 400, h: 400 }, stage), { x: 0, y: 0, w: 400, h: 400 }, stage, 120, 60)),
    plain(Z.fitViewBox({ x: 0, y: 0, w: 400, h: 400 }, stage)));
  const zoomed = { x: 100, y: 0, w: 400, h: 200 };
  assert.deepEqual(plain(Z.panViewBox(zoomed, base, stage, 400, 0)), { x: 0, y: 0, w: 400, h: 200 });
  assert.deepEqual(plain(Z.panViewBox(zoomed, base, stage, -400, -200)), { x: 300, y: 100, w: 400, h: 200 });
  assert.deepEqual(plain(Z.panViewBox(zoomed, base, stage, -8000, 0)), { x: 1200, y: 0, w: 400, h: 200 });
  assert.deepEqual(plain(Z.fitViewBox(base, { w: 0, h: 400 })), base, 'an unusable stage shows the base');
});
