// The Files tab's previews in the real window: an image fitted and at its actual size (and one
// that does not decode, and one over the limit); a PDF of several pages turned and zoomed, with a
// tab switch in the middle of a paint; a password-protected PDF; a JSON file of 20,001 values and
// a small tree; a semicolon CSV; and a Markdown file on a real sshd test host with its outline,
// find, a relative image read over the connection, a coloured code block, a diagram in its
// viewer, an external link that never navigates the window and a link to another document. The
// diagram cleaner is run on hostile pictures in the page itself. Screenshots go to OTL_ARTIFACTS.
//
// Environment: OTL_OSTREL (the desktop program), OTL_TEST_HOSTS (starts the sshd test host),
// OTL_ARTIFACTS, a display and a private HOME.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { By, Key, Origin } from 'selenium-webdriver';
import { until } from '../window/driver.mjs';
import { desktopWindow, startTestHosts } from '../window/harness.mjs';
import { png, pdf, protectedPdf } from './fixtures.mjs';

const app = desktopWindow('previews');
const { exec, visible, shot } = app;

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'otl-previews-e2e-'));
const local = fs.mkdtempSync(path.join(os.tmpdir(), 'otl-previews-local-'));

let driver;
let testHost;
let host;
let remote;
let remoteId;

// The text of the first element the selector finds, or null.
const text = (css) => exec((c) => { const n = document.querySelector(c); return n ? n.textContent : null; }, css);
const doc = () => exec(() => {
  const d = window.App.state.openFile;
  if (!d) return null;
  const out = {};
  for (const [k, v] of Object.entries(d)) if (v === null || ['string', 'number', 'boolean'].includes(typeof v)) out[k] = v;
  return out;
});

// Opens a file through the document area, as a click in the tree does, and waits for its answer.
async function open(file) {
  const ok = await app.win.call((p) => window.App.files.openFile({ path: p, name: p.split('/').pop(), type: 'file',
    __target: window.App.files.targetId() }), file);
  assert.ok(ok.ok, 'the open ran: ' + JSON.stringify(ok));
  await until(async () => ((await doc()) || {}).path === file, 20000, 'the document ' + file, doc);
}

async function click(css) {
  await (await driver.findElement(By.css(css))).click();
}

async function useLocal() {
  await exec(() => window.App.connections.activateLocal({ force: true }));
  await until(() => exec(() => window.App.state.localActive === true), 5000, 'the local view');
  await exec(() => window.App.switchTab('files'));
  await until(() => exec(() => window.App.files._treeTargetId === 'local'), 20000, 'the local tree');
}

async function useRemote() {
  await exec((id) => window.App.connections.setActive(id, { force: true }), remoteId);
  await until(() => exec((id) => window.App.state.activeId === id && !window.App.state.localActive, remoteId), 5000, 'the host view');
  await exec(() => window.App.switchTab('files'));
  await until(() => exec((id) => window.App.files._treeTargetId === id, remoteId), 20000, 'the host tree');
}

function write(file, content) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
}

const GUIDE = [
  '---', 'title: Field guide', 'owner: ops', '---',
  '# Field guide', '', 'The needle is here, and NEEDLE again.', '',
  '![the picture](img/pic.png "A picture")', '',
  '## Code', '', '```js', 'const answer = 6 * 7; // a needle in a comment', 'function twice(x) { return x * 2; }', '```', '',
  '## Diagram', '', '```mermaid', 'flowchart LR', '  A[Start] --> B{Check}', '  B -->|yes| C[Done]', '  B -->|no| A', '```', '',
  '## Links', '', '- [the other guide](other.md#part-two)', '- [a web page](http://127.0.0.1:9/never)', '- bare address https://127.0.0.1:9/x', '',
  ...Array.from({ length: 12 }, (_, i) => `### Section ${i + 1}\n\nFiller paragraph ${i + 1} with enough words to take some room in the preview.\n`),
  '## Last', '', 'The final needle.',
].join('\n');
// A long document whose second diagram is one character over the drawing limit.
const LONG = ['# Long', '', ...Array.from({ length: 200 }, (_, i) => `Paragraph ${i + 1} of a long document.\n`),
  '```mermaid', 'flowchart TD', '  %% ' + 'x'.repeat(49153 - 'flowchart TD\n  %% '.length), '```', ''].join('\n');
const OTHER = ['# Other guide', '', ...Array.from({ length: 40 }, (_, i) => `Line ${i + 1} of filler.\n`), '## Part two', '', 'Arrived.', '', ...Array.from({ length: 40 }, (_, i) => `More ${i + 1}.\n`)].join('\n');

test.before(async () => {
  testHost = await startTestHosts();
  host = testHost.info;
  remote = host.remote;
  write(path.join(local, 'pic.png'), png(640, 400));
  write(path.join(local, 'broken.svg'), '<svg xmlns="http://www.w3.org/2000/svg"><rect');
  write(path.join(local, 'big.png'), Buffer.alloc(20971521, 1));
  write(path.join(local, 'values.json'), JSON.stringify(Array(20001).fill(0)));
  write(path.join(local, 'small.json'), JSON.stringify({ name: 'svc', ports: [22, 443], tls: { on: true, ca: null }, note: '<b>text</b>' }, null, 2));
  write(path.join(local, 'table.csv'), 'name;amount;note\nalpha;1,5;"semi;colon"\nbeta;2,25;"two ""quoted"" words"\ngamma;3;plain\n');
  write(path.join(remote, 'pages.pdf'), pdf(3));
  write(path.join(remote, 'locked.pdf'), protectedPdf('secret', 'owner-secret'));
  write(path.join(remote, 'notes', 'guide.md'), GUIDE);
  write(path.join(remote, 'notes', 'other.md'), OTHER);
  write(path.join(remote, 'notes', 'long.md'), LONG);
  write(path.join(remote, 'notes', 'img', 'pic.png'), png(480, 300));
  fs.writeFileSync(path.join(dataDir, 'config.json'), JSON.stringify({ connections: [], settings: { language: 'en' } }), { mode: 0o600 });
  driver = await app.open({ env: { OTL_DATA_DIR: dataDir, SHELL: '/bin/bash' }, rect: { width: 1280, height: 820 } });
  remoteId = await exec(async (p, user, password, home) => {
    const saved = await window.api.connections.save({ name: 'docs', host: '127.0.0.1', port: p, username: user, authType: 'password',
      password, privateKeyPath: '', agent: '', hostKeyPolicy: 'tofu', homeDir: home, jump: [], forwards: [], restoreForwards: false });
    await window.App.connections.refresh();
    return saved.id;
  }, host.port, host.user, host.password, remote);
  await exec((i) => window.App.connections.connect(i, { force: true }), remoteId);
  await until(async () => (await exec((i) => (window.App.state.sessions.get(i) || {}).state, remoteId)) === 'connected',
    30000, 'the host connected');
});

test.after(async () => {
  await app.close();
  if (testHost) await testHost.stop();
  fs.rmSync(dataDir, { recursive: true, force: true });
  fs.rmSync(local, { recursive: true, force: true });
});

test('an image fits the pane, shows its actual size, and says why it cannot be shown', async () => {
  await useLocal();
  await open(path.join(local, 'pic.png'));
  await until(async () => (await doc()).imageWidth === 640, 10000, 'the picture decoded', doc);
  const fitted = await exec(() => {
    const img = document.getElementById('image-img').getBoundingClientRect();
    const stage = document.getElementById('image-stage').getBoundingClientRect();
    return { w: img.width, h: img.height, sw: stage.width, sh: stage.height, fit: document.getElementById('image-stage').className };
  });
  assert.match(fitted.fit, /\bfit\b/);
  assert.ok(fitted.w <= fitted.sw && fitted.h <= fitted.sh, 'the fitted picture stays inside its stage: ' + JSON.stringify(fitted));
  assert.equal(await text('#image-info'), 'pic.png · ' + (await exec(() => window.fmtBytes(window.App.state.openFile.totalSize))) + ' · 640 × 400');
  assert.equal(await text('#editor-info'), await text('#image-info'));
  assert.equal(await visible('#btn-save'), false);
  await shot('image-fit');
  await click('#image-original');
  const actual = await exec(() => document.getElementById('image-img').getBoundingClientRect().width);
  assert.equal(Math.round(actual), 640);
  await shot('image-actual');

  await open(path.join(local, 'broken.svg'));
  await until(async () => (await doc()).imageError === 'decode', 10000, 'the decode failure', doc);
  assert.equal(await text('#image-state'), 'Unable to decode image: broken.svg');
  assert.equal(await visible('#image-stage'), false);
  assert.equal(await visible('#image-fit'), false);
  assert.equal(await visible('#image-download'), true);

  await exec(() => { window.__reads = 0; const read = window.api.fs.read; window.api.fs.read = (...a) => { window.__reads += 1; return read(...a); }; window.__read = read; });
  await open(path.join(local, 'big.png'));
  assert.equal((await doc()).imageError, 'tooLarge');
  assert.equal(await text('#image-state'), 'Image too large to preview: big.png (20.0 MB, limit 20.0 MB)');
  assert.equal(await exec(() => window.__reads), 0, 'an image over the limit is never read');
  await exec(() => { window.api.fs.read = window.__read; });
});

const pdfReady = () => until(async () => {
  const s = await exec(() => ({ d: window.App.state.openFile, p: window.App.files.pdfState(), w: document.getElementById('pdf-canvas').width }));
  return s.d && s.d.totalPages > 0 && !s.d.pdfLoading && s.p && !s.p.busy && !s.p.interrupted && s.w > 0 ? s : null;
}, 20000, 'the PDF page painted', () => exec(() => [window.App.state.openFile && window.App.state.openFile.pdfError, window.App.files.pdfState()]));

// The colour at the middle of the painted page, where each page has its own block.
const canvasCentre = () => exec(() => {
  const c = document.getElementById('pdf-canvas');
  const [r, g, b] = c.getContext('2d').getImageData(Math.floor(c.width / 2), Math.floor(c.height / 2), 1, 1).data;
  return [r, g, b];
});

test('a PDF turns its pages and zooms, and a tab switch in the middle of a paint repaints on return', async () => {
  await useRemote();
  await open(path.join(remote, 'pages.pdf'));
  await pdfReady();
  assert.equal(await text('#pdf-page'), 'Page 1 of 3');
  assert.equal(await exec(() => document.getElementById('pdf-prev').disabled), true);
  const first = await canvasCentre();
  assert.ok(first[0] > 180 && first[2] < 120, 'page 1 shows its red block: ' + first);
  const fitScale = (await doc()).scale;
  assert.ok(fitScale > 0.25 && fitScale < 4);
  assert.equal(await text('#pdf-zoom'), Math.round(fitScale * 100) + '%');
  assert.match(await exec(() => document.getElementById('pdf-canvas').getAttribute('aria-label')), /^pages\.pdf, page 1 of 3$/);
  await shot('pdf-fit');

  await click('#pdf-next');
  await until(async () => (await text('#pdf-page')) === 'Page 2 of 3', 5000, 'page 2');
  await pdfReady();
  const second = await canvasCentre();
  assert.ok(second[2] > 150 && second[0] < 120, 'page 2 shows its blue block: ' + second);

  // Three quick presses: each step is clamped and rounded, and only the last paint sizes the canvas.
  let expected = (await doc()).scale;
  for (let i = 0; i < 3; i++) {
    await click('#pdf-zoom-in');
    expected = Math.min(4, Math.round(expected * 1.25 * 1000) / 1000);
  }
  await pdfReady();
  const zoomed = await doc();
  assert.equal(zoomed.pdfFitWidth, false);
  assert.equal(zoomed.scale, expected);
  const dims = await exec(() => ({ w: document.getElementById('pdf-canvas').width, r: Math.min(2, Math.max(1, window.devicePixelRatio || 1)) }));
  assert.equal(dims.w, Math.floor(612 * zoomed.scale * dims.r));
  await shot('pdf-zoomed');

  // Leave the tab while a paint runs: it is cancelled and marked; coming back repaints.
  const paused = await exec(() => {
    document.getElementById('pdf-actual').click();
    window.App.switchTab('terminal');
    return window.App.files.pdfState();
  });
  assert.equal(paused.interrupted, true);
  await exec(() => window.App.switchTab('files'));
  await pdfReady();
  assert.equal((await doc()).scale, 1);
  assert.equal(await text('#pdf-page'), 'Page 2 of 3', 'the page survives the tab switch');
  const back = await canvasCentre();
  assert.ok(back[2] > 150 && back[0] < 120, 'the repainted page is page 2: ' + back);
  await shot('pdf-after-tab-switch');
});

test('a password-protected PDF says so without asking for the password', async () => {
  await open(path.join(remote, 'locked.pdf'));
  await until(async () => (await doc()).pdfError === 'password', 20000, 'the password state', doc);
  assert.equal(await text('#pdf-state'),
    'This PDF is password-protected; in-app preview is not supported: locked.pdf\nUse Download to save it locally and open it there.');
  assert.equal(await visible('#modal-overlay'), false, 'no dialog asks for a password');
  assert.equal(await exec(() => document.getElementById('pdf-state').className), 'panel-state', 'no longer marked as loading');
  for (const id of ['pdf-prev', 'pdf-next', 'pdf-zoom-in', 'pdf-zoom-out', 'pdf-fit', 'pdf-actual']) {
    assert.equal(await exec((i) => document.getElementById(i).disabled, id), true, id + ' is disabled');
  }
  assert.equal(await exec(() => document.getElementById('pdf-canvas').width), 0, 'the error frees the canvas');
  await shot('pdf-password');
});

test('JSON: 20,001 values are refused, a small file is a tree that toggles to its source', async () => {
  await useLocal();
  await open(path.join(local, 'values.json'));
  await until(async () => (await text('#structured-state')) === 'Too many nodes for the tree view', 10000, 'the refusal',
    () => text('#structured-state'));
  assert.equal(await text('#btn-file-view'), 'Source');

  await open(path.join(local, 'small.json'));
  await until(() => visible('.json-tree'), 10000, 'the tree');
  assert.equal(await text('#structured-info'), 'JSON read-only view');
  const leaves = await exec(() => Array.from(document.querySelectorAll('.json-tree .json-leaf')).map((n) => n.textContent));
  assert.deepEqual(leaves, ['name: "svc"', '0: 22', '1: 443', 'on: true', 'ca: null', 'note: "<b>text</b>"']);
  assert.equal(await exec(() => document.querySelector('.json-tree b')), null, 'values are text, never markup');
  await shot('json-tree');
  await click('#btn-file-view');
  assert.equal(await visible('#editor-wrap'), true);
  assert.equal(await visible('#structured-view'), false);
  assert.equal(await text('#btn-file-view'), 'Preview');
  await click('#btn-file-view');
  assert.equal(await visible('.json-tree'), true);
});

test('a semicolon CSV is a table with its delimiter named', async () => {
  await open(path.join(local, 'table.csv'));
  await until(() => visible('.csv-table'), 10000, 'the table');
  assert.equal(await text('#structured-info'), '4 rows × 3 columns · semicolon');
  const cells = await exec(() => Array.from(document.querySelectorAll('.csv-table tr')).map((r) => Array.from(r.children).map((c) => c.textContent)));
  assert.deepEqual(cells, [
    ['1', 'name', 'amount', 'note'], ['2', 'alpha', '1,5', 'semi;colon'], ['3', 'beta', '2,25', 'two "quoted" words'], ['4', 'gamma', '3', 'plain'],
  ]);
  await shot('csv-table');
});

test('a Markdown file on the host: outline, find, a relative image, colour, a diagram and its viewer, links', async () => {
  await useRemote();
  const guide = path.join(remote, 'notes', 'guide.md');
  await open(guide);
  await until(() => visible('#markdown-preview h1'), 10000, 'the preview');
  assert.equal((await doc()).mdMode, 'preview');
  assert.equal(await text('#btn-md-mode'), 'Edit');
  assert.equal(await text('.md-frontmatter .md-fm-val'), 'Field guide');
  // The relative image is read over the document's own connection.
  await until(() => exec(() => (document.querySelector('#markdown-preview img.md-img') || {}).naturalWidth === 480), 15000, 'the relative image');
  assert.match(await exec(() => document.querySelector('#markdown-preview img.md-img').getAttribute('src')), /^data:image\/png;base64,/);
  await until(() => exec(() => !!document.querySelector('#markdown-preview code.hljs .hljs-keyword')), 15000, 'the coloured code');
  await until(() => visible('#markdown-preview .md-mermaid-view svg'), 20000, 'the drawn diagram',
    () => exec(() => [document.querySelector('.md-mermaid-error').hidden, document.querySelector('.md-mermaid-error').textContent]));
  assert.equal(await visible('#markdown-preview .md-mermaid-src'), false);
  await shot('markdown-midnight');
  await exec(() => document.querySelector('#markdown-preview .md-code').scrollIntoView({ block: 'start' }));
  await shot('markdown-midnight-code-diagram');
  await exec(() => { document.getElementById('markdown-preview').scrollTop = 0; });

  // The picture opens in the lightbox; Escape closes it and gives the focus back.
  await click('#markdown-preview img.md-img');
  await until(() => visible('#md-lightbox'), 5000, 'the lightbox');
  assert.match(await exec(() => document.getElementById('md-lightbox-img').getAttribute('src')), /^data:image\/png;base64,/);
  assert.equal(await exec(() => document.activeElement.id), 'md-lightbox-close');
  await shot('markdown-lightbox');
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  assert.equal(await visible('#md-lightbox'), false);
  assert.equal(await exec(() => document.activeElement.classList.contains('md-img')), true);
  assert.equal(await exec(() => document.getElementById('md-lightbox-img').hasAttribute('src')), false);

  // Copying a code block.
  await click('#markdown-preview .md-code:not(.md-mermaid) .md-code-copy');
  await until(async () => (await text('#markdown-preview .md-code-copy span')) === 'Copied', 3000, 'the copied mark',
    () => exec(() => Array.from(document.querySelectorAll('#toasts .toast-msg')).map((n) => n.textContent)));
  await until(async () => (await text('#markdown-preview .md-code-copy span')) === 'Copy', 4000, 'the copy label back');

  // The keyboard opens find and the outline while the preview shows.
  await exec(() => document.getElementById('markdown-preview').focus());
  await driver.actions().keyDown(Key.CONTROL).sendKeys('f').keyUp(Key.CONTROL).perform();
  await until(() => visible('#md-findbar'), 3000, 'find from the keyboard');
  assert.equal(await exec(() => document.activeElement.id), 'md-find-input');
  await driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('o').keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
  await until(() => visible('#md-outline'), 3000, 'the outline from the keyboard');
  assert.equal(await visible('#md-findbar'), false, 'the outline closes find');
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  assert.equal(await visible('#md-outline'), false);
  assert.equal(await exec(() => document.activeElement.id), 'btn-md-outline');

  // Outline: every heading, the last one chosen scrolls the preview.
  await click('#btn-md-outline');
  const entries = await exec(() => Array.from(document.querySelectorAll('#md-outline-list button')).map((b) => b.textContent));
  assert.equal(entries.length, 17);
  assert.deepEqual(entries.slice(0, 4), ['Field guide', 'Code', 'Diagram', 'Links']);
  assert.equal(await exec(() => document.activeElement.textContent), 'Field guide');
  await shot('markdown-outline');
  await click('#md-outline-list li:last-child button');
  assert.equal(await visible('#md-outline'), false);
  await until(() => exec(() => {
    const p = document.getElementById('markdown-preview');
    const h = document.getElementById('last');
    return Math.abs(h.getBoundingClientRect().top - p.getBoundingClientRect().top - 8) < 4 || p.scrollTop + p.clientHeight >= p.scrollHeight - 2;
  }), 5000, 'the last heading in view');

  // Find: smart case, stepping with Enter, Escape closes.
  await click('#btn-md-find');
  const input = await driver.findElement(By.css('#md-find-input'));
  await input.sendKeys('needle');
  await until(async () => (await text('#md-find-count')) === '1/4', 5000, 'four matches', () => text('#md-find-count'));
  await input.sendKeys(Key.ENTER);
  assert.equal(await text('#md-find-count'), '2/4');
  await shot('markdown-find');
  await input.clear();
  await input.sendKeys('NEEDLE');
  await until(async () => (await text('#md-find-count')) === '1/1', 5000, 'the capital query', () => text('#md-find-count'));
  await input.sendKeys(Key.ESCAPE);
  assert.equal(await visible('#md-findbar'), false);

  // Edit and back: the editor shows the live text, the preview comes back with its diagram.
  await click('#btn-md-mode');
  assert.equal(await visible('#editor-wrap'), true);
  assert.equal(await visible('#markdown-host'), false);
  assert.equal(await text('#btn-md-mode'), 'Preview');
  await exec(() => { const ta = document.getElementById('editor'); ta.value = ta.value.replace('# Field guide', '# Field guide, edited'); ta.dispatchEvent(new Event('input')); });
  await click('#btn-md-mode');
  await until(async () => (await text('#markdown-preview h1')) === 'Field guide, edited#', 5000, 'the edited heading', () => text('#markdown-preview h1'));
  await until(() => visible('#markdown-preview .md-mermaid-view svg'), 20000, 'the diagram drawn again');
  await exec(() => { const ta = document.getElementById('editor'); ta.value = ta.value.replace('# Field guide, edited', '# Field guide'); ta.dispatchEvent(new Event('input')); });
  assert.equal((await doc()).dirty, false);

  // Chinese texts for the reading tools and the diagram trigger.
  await exec(() => window.App.setLang('zh'));
  assert.equal(await exec(() => document.getElementById('btn-md-find').title), '在预览中查找（Ctrl+F）');
  assert.equal(await exec(() => document.querySelector('.md-mermaid-view').getAttribute('aria-label')), '打开图表查看器');
  assert.equal(await text('#markdown-preview .md-code-copy span'), '复制');
  await exec(() => window.App.setLang('en'));

  // The light theme re-renders the preview in its colours.
  await exec(() => window.App.setTheme('daylight'));
  await until(() => visible('#markdown-preview .md-mermaid-view svg'), 20000, 'the diagram drawn again');
  await shot('markdown-daylight');
  await exec(() => document.querySelector('#markdown-preview .md-code').scrollIntoView({ block: 'start' }));
  await shot('markdown-daylight-code-diagram');
  await exec(() => window.App.setTheme('midnight'));
  await until(() => visible('#markdown-preview .md-mermaid-view svg'), 20000, 'the diagram drawn in the dark theme');

  // The diagram viewer: zoom, pan, and Escape restores the picture and its viewBox.
  const before = await exec(() => {
    const svg = document.querySelector('#markdown-preview .md-mermaid-view svg');
    svg.scrollIntoView({ block: 'center' });
    return { viewBox: svg.getAttribute('viewBox'), scroll: document.getElementById('markdown-preview').scrollTop };
  });
  await click('#markdown-preview .md-mermaid-view');
  await until(() => visible('#md-mermaid-dialog'), 5000, 'the viewer');
  assert.equal(await exec(() => document.querySelectorAll('#md-mermaid-stage svg').length), 1);
  assert.equal(await exec(() => document.querySelectorAll('#markdown-preview .md-mermaid-view svg').length), 0, 'the picture moved');
  const fills = await exec(() => {
    const r = (n) => { const b = n.getBoundingClientRect(); return [Math.round(b.left), Math.round(b.top), Math.round(b.width), Math.round(b.height)]; };
    const svg = document.querySelector('#md-mermaid-stage svg');
    return { svg: r(svg), stage: r(document.getElementById('md-mermaid-stage')), style: svg.getAttribute('style'), w: svg.getAttribute('width') };
  });
  assert.deepEqual(fills.svg, fills.stage, 'the picture fills the stage: ' + JSON.stringify(fills));
  const fitPercent = await text('#md-mermaid-percent');
  await click('#md-mermaid-zoom-in');
  await click('#md-mermaid-zoom-in');
  const zoomedPercent = await text('#md-mermaid-percent');
  assert.ok(parseInt(zoomedPercent, 10) > parseInt(fitPercent, 10), `${fitPercent} then ${zoomedPercent}`);
  const zoomedBox = await exec(() => document.querySelector('#md-mermaid-stage svg').getAttribute('viewBox'));
  const stage = await driver.findElement(By.css('#md-mermaid-stage'));
  await driver.actions({ async: true }).move({ origin: stage }).press().move({ origin: Origin.POINTER, x: -120, y: -40 }).release().perform();
  const pannedBox = await exec(() => document.querySelector('#md-mermaid-stage svg').getAttribute('viewBox'));
  assert.notEqual(pannedBox, zoomedBox, 'the drag pans the picture');
  await click('#md-mermaid-actual');
  assert.equal(await text('#md-mermaid-percent'), '100%');
  await shot('markdown-diagram-viewer');
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await until(async () => !(await visible('#md-mermaid-dialog')), 5000, 'the viewer closed');
  const after = await exec(() => {
    const svg = document.querySelector('#markdown-preview .md-mermaid-view svg');
    return { viewBox: svg && svg.getAttribute('viewBox'), scroll: document.getElementById('markdown-preview').scrollTop };
  });
  assert.deepEqual(after, before, 'the picture is back with its viewBox, the preview where it was');

  // An external link asks the system's handler and never navigates the window.
  const url = await driver.getCurrentUrl();
  await exec(() => document.querySelector('#markdown-preview a[href="http://127.0.0.1:9/never"]').scrollIntoView({ block: 'center' }));
  await click('#markdown-preview a[href="http://127.0.0.1:9/never"]');
  await click('#markdown-preview a[href="https://127.0.0.1:9/x"]');
  await exec(() => new Promise((r) => setTimeout(r, 500)));
  assert.equal(await driver.getCurrentUrl(), url);
  assert.equal((await doc()).path, guide);

  // A link to another document opens it in its preview at the linked heading.
  await click('#markdown-preview a.md-file-link');
  await until(async () => ((await doc()) || {}).path === path.join(remote, 'notes', 'other.md'), 10000, 'the other document');
  await until(() => exec(() => {
    const p = document.getElementById('markdown-preview');
    const h = document.getElementById('part-two');
    return !!h && p.scrollTop > 0 && Math.abs(h.getBoundingClientRect().top - p.getBoundingClientRect().top - 8) < 4;
  }), 10000, 'the linked heading at the top');
  assert.equal((await doc()).mdMode, 'preview');
  await shot('markdown-linked');
});

test('the reading position crosses the mode switch, and an oversized diagram keeps its source', async () => {
  const long = path.join(remote, 'notes', 'long.md');
  await open(long);
  await until(() => visible('#markdown-preview h1'), 10000, 'the preview');
  await until(() => visible('#markdown-preview .md-mermaid-error'), 20000, 'the oversized diagram refused');
  assert.equal(await text('#markdown-preview .md-mermaid-error'), 'Could not render this diagram; the source is kept below');
  assert.equal(await visible('#markdown-preview .md-mermaid-src'), true);
  assert.equal(await exec(() => document.querySelector('#markdown-preview .md-mermaid-src code').textContent.length), 49153);

  // Half way down the editor lands half way down the preview, and back.
  await click('#btn-md-mode');
  const ratio = (id) => exec((i) => { const n = document.getElementById(i); return n.scrollTop / Math.max(1, n.scrollHeight - n.clientHeight); }, id);
  await exec(() => { const ta = document.getElementById('editor'); ta.scrollTop = (ta.scrollHeight - ta.clientHeight) / 2; });
  await click('#btn-md-mode');
  await until(() => visible('#markdown-preview h1'), 10000, 'the preview again');
  assert.ok(Math.abs((await ratio('markdown-preview')) - 0.5) < 0.02, 'the preview opens at half: ' + (await ratio('markdown-preview')));
  await exec(() => { const p = document.getElementById('markdown-preview'); p.scrollTop = (p.scrollHeight - p.clientHeight) * 0.25; });
  await exec(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await click('#btn-md-mode');
  await until(async () => Math.abs((await ratio('editor')) - 0.25) < 0.02, 5000, 'the editor at a quarter', () => ratio('editor'));
  await click('#btn-md-mode');
});

test('the diagram cleaner leaves nothing that runs or navigates and keeps ids apart', async () => {
  const hostile = `<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" id="mmd9x0" onload="alert(1)" viewBox="0 0 10 10">
    <style>#arrow{fill:red} #arrowhead{fill:blue} .n{background:url(https://evil.test/x.png)} .m{fill:url(#arrow)}</style>
    <defs><marker id="arrow"><path d="M0 0"/></marker></defs>
    <script>alert(2)</script>
    <foreignObject><div xmlns="http://www.w3.org/1999/xhtml">x</div></foreignObject>
    <a href="https://evil.test/" xlink:href="javascript:alert(3)"><text id="label" onclick="alert(4)">t</text></a>
    <a href="#label"><rect style="fill:url(https://evil.test/p.svg#x);stroke:url(#arrow)" marker-end="url(#arrow)" aria-labelledby="label arrow"/></a>
    <set attributeName="href" to="javascript:alert(5)" begin="label.click"/>
    <animate attributeName="onclick" to="alert(6)"/>
    <animate attributeName="fill" from="red" to="blue" begin="arrow.end; 1s" dur="1s"/>
    <iframe src="https://evil.test/"/><image href="data:image/png;base64,AAAA"/><use xlink:href="#arrow"/>
  </svg>`;
  const out = await exec((svg) => {
    const clean = (id) => window.App.files.cleanMermaidSvg(svg.replace(/mmd9x0/g, id), id);
    const a = clean('mmd9x0');
    const b = clean('mmd9x1');
    const attrs = (root) => [root, ...root.querySelectorAll('*')].flatMap((n) => Array.from(n.attributes).map((x) => `${n.localName}@${x.name}=${x.value}`));
    return {
      names: [a, ...a.querySelectorAll('*')].map((n) => n.localName),
      attrs: attrs(a),
      style: a.querySelector('style').textContent,
      ids: [a, b].map((root) => [root, ...root.querySelectorAll('[id]')].map((n) => n.id)),
      markerB: b.querySelector('rect').getAttribute('marker-end'),
      doc: a.ownerDocument === document,
    };
  }, hostile);
  for (const gone of ['script', 'foreignObject', 'iframe', 'set', 'div']) assert.ok(!out.names.includes(gone), gone + ' removed: ' + out.names);
  assert.equal(out.names.filter((n) => n === 'animate').length, 1, 'the fill animation stays, the handler one goes');
  const joined = out.attrs.join('\n');
  assert.ok(!/@on/i.test(joined), 'no event attributes:\n' + joined);
  assert.ok(!/evil\.test|javascript:|data:image/.test(joined), 'no foreign references:\n' + joined);
  assert.ok(out.attrs.includes('rect@style=fill:none;stroke:url(#mmd9x0--arrow)'), joined);
  assert.ok(out.attrs.includes('rect@marker-end=url(#mmd9x0--arrow)'));
  assert.ok(out.attrs.includes('rect@aria-labelledby=mmd9x0--label mmd9x0--arrow'));
  assert.ok(out.attrs.includes('a@href=#mmd9x0--label'));
  assert.ok(out.attrs.includes('use@xlink:href=#mmd9x0--arrow'));
  assert.ok(out.attrs.includes('animate@begin=mmd9x0--arrow.end; 1s'));
  assert.equal(out.style.includes('#mmd9x0--arrow{fill:red} #arrowhead{fill:blue}'), true, 'a longer id is another id: ' + out.style);
  assert.ok(out.style.includes('background:none') && out.style.includes('fill:url(#mmd9x0--arrow)'), out.style);
  assert.deepEqual(out.ids, [['mmd9x0', 'mmd9x0--arrow', 'mmd9x0--label'], ['mmd9x1', 'mmd9x1--arrow', 'mmd9x1--label']]);
  assert.equal(out.markerB, 'url(#mmd9x1--arrow)', 'two diagrams keep separate markers');
  assert.equal(out.doc, true, 'the picture is adopted into the page');
});
