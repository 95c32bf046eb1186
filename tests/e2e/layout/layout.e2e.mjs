// The window at every common size, in the real window: for each size of a table, both languages
// and the transfer panel docked (open and collapsed) or as a drawer (closed and open), each tab
// with real content (a connected test host with a running and a stopped forward, a terminal, the
// agents page, a text file deep in a long path, a PDF and a Markdown file with a code block) is checked from
// element rectangles: no two controls overlap, none is cut off by the window or by a box that
// cannot scroll to it, none reaches into another region or lies under something else, the row
// actions of the ports table are in sight, and the editor header shows the file name. The four
// themes take turns over the sizes (the monospace one at the narrowest). Screenshots at 1100 and
// 1920 px in both languages go to OTL_ARTIFACTS. Beside it: the status line follows the active
// host.
//
// Environment: OTL_OSTREL (the desktop program), OTL_TEST_HOSTS (starts the sshd test host),
// OTL_ARTIFACTS, a display and a private HOME.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { sleep, until } from '../window/driver.mjs';
import { connectTestHost, desktopWindow, startTestHosts } from '../window/harness.mjs';
import { pdf } from '../previews/fixtures.mjs';

const app = desktopWindow('layout');
const { exec, shot } = app;

const SIZES = [
  { width: 1024, height: 720 },
  { width: 1100, height: 720 },
  { width: 1280, height: 800 },
  { width: 1440, height: 900 },
  { width: 1920, height: 1080 },
];
const LANGS = ['en', 'zh'];
const PANEL = ['open', 'closed'];
const THEMES = ['phosphor', 'midnight', 'daylight', 'nebula'];
const SHOT_WIDTHS = new Set([1100, 1920]);

const HOST_NAME = 'layout-host-with-a-rather-long-name-eu-west-1';
const DEEP = 'projects/ostrel-workbench/src/components/layout/a-rather-long-folder-name-for-paths';
const CODE_FIRST = ['```sh', 'ssh -L 8080:127.0.0.1:80 build-host   # the copy button sits at this block\'s top right', '```', '',
  '# Reading guide', '', ...Array.from({ length: 30 }, (_, i) => `Paragraph ${i + 1} with enough words to take some room.\n`),
  '```js', 'const answer = 6 * 7;', '```', ''].join('\n');

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'otl-layout-e2e-'));
let driver;
let testHost;
let host;
let remote;
let hostId;
let frame = { dx: 0, dy: 0 };

function write(file, content) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
}

// Sizes the window so its page is `width` × `height`, whatever the frame around it adds.
async function resize({ width, height }) {
  await driver.manage().window().setRect({ width: width + frame.dx, height: height + frame.dy });
  await until(async () => {
    const inner = await exec(() => [window.innerWidth, window.innerHeight]);
    return inner[0] === width && inner[1] === height;
  }, 10000, `the page at ${width}×${height}`, () => exec(() => [window.innerWidth, window.innerHeight]));
}

// Opens or collapses the panel in the mode the width gives it, and waits until a drawer has
// finished sliding.
async function setPanel(state) {
  await exec((open) => { window.App.transfer.toggle(open); }, state === 'open');
  await until(() => exec((open) => {
    const panel = document.getElementById('transfer-panel');
    if (!document.body.classList.contains('transfer-drawer')) return true;
    const r = panel.getBoundingClientRect();
    return open ? Math.abs(r.right - window.innerWidth) < 0.5 : getComputedStyle(panel).visibility === 'hidden';
  }, state === 'open'), 5000, 'the drawer ' + state);
}

async function openDoc(file) {
  const ok = await app.win.call((p) => window.App.files.openFile({ path: p, name: p.split('/').pop(), type: 'file',
    __target: window.App.files.targetId() }), file);
  assert.ok(ok.ok, 'the open ran: ' + JSON.stringify(ok));
  await until(() => exec((p) => { const d = window.App.state.openFile; return !!d && d.path === p; }, file),
    20000, 'the document ' + file);
}

// Everything the check measures, in the page: the problems found and a few facts.
function measure() {
  const problems = [];
  const describe = (n) => {
    let s = n.tagName.toLowerCase();
    if (n.id) s += '#' + n.id;
    else if (typeof n.className === 'string' && n.className.trim()) s += '.' + n.className.trim().split(/\s+/).join('.');
    const label = (n.getAttribute('aria-label') || n.textContent || '').replace(/\s+/g, ' ').trim().slice(0, 32);
    return label ? `${s} "${label}"` : s;
  };
  const box = (r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });
  const meet = (a, b) => ({ left: Math.max(a.left, b.left), top: Math.max(a.top, b.top), right: Math.min(a.right, b.right), bottom: Math.min(a.bottom, b.bottom) });
  const area = (r) => Math.max(0, r.right - r.left) * Math.max(0, r.bottom - r.top);
  const inside = (r, c, slack = 1) => r.left >= c.left - slack && r.top >= c.top - slack && r.right <= c.right + slack && r.bottom <= c.bottom + slack;
  const clientBox = (p) => {
    const r = p.getBoundingClientRect();
    const left = r.left + p.clientLeft;
    const top = r.top + p.clientTop;
    return { left, top, right: left + p.clientWidth, bottom: top + p.clientHeight };
  };
  // While the drawer is open its scrim covers the sidebar and the main area on purpose.
  const body = document.body.classList;
  const layers = body.contains('transfer-drawer') && body.contains('transfer-open') ? ['#transfer-panel', '#titlebar', '#statusbar'] : null;
  const shown = (n) => {
    if (n.closest('.sprite, .xterm, #toasts, [inert]')) return false;
    if (layers && !layers.some((sel) => n.closest(sel))) return false;
    for (let p = n; p && p.nodeType === 1; p = p.parentElement) {
      const cs = getComputedStyle(p);
      if (cs.display === 'none' || parseFloat(cs.opacity) === 0) return false;
    }
    if (getComputedStyle(n).visibility === 'hidden') return false;
    const r = n.getBoundingClientRect();
    return r.width >= 1 && r.height >= 1;
  };
  const SELECTOR = 'button, input:not([type="hidden"]), select, textarea, a[href], [role="button"], [role="switch"], [tabindex]:not([tabindex="-1"])';
  const controls = Array.from(document.querySelectorAll(SELECTOR)).filter(shown);
  // A sticky table cell stays in sight over the cells that scroll beneath it: what lies under it
  // is out of view the way a scrolled-off cell is, and its scroll box brings it back.
  const stickies = Array.from(document.querySelectorAll('th, td')).filter((c) => getComputedStyle(c).position === 'sticky' && c.getClientRects().length);
  const underSticky = (n, part) => {
    for (const cell of stickies) {
      if (cell.contains(n) || cell.closest('table') !== n.closest('table')) continue;
      const c = cell.getBoundingClientRect();
      if (c.left >= part.right || c.right <= part.left || c.top >= part.bottom || c.bottom <= part.top) continue;
      if (c.left > part.left) part = { ...part, right: c.left }; else part = { ...part, left: c.right };
    }
    return part;
  };

  // What of a control can be seen, and whether the boxes around it let a person get at the rest.
  const REGIONS = ['#titlebar', '#sidebar', '#main', '#transfer-panel', '#statusbar'];
  const seen = new Map();
  for (const n of controls) {
    let part = box(n.getBoundingClientRect());
    let whole = true;
    for (let p = n.parentElement; p && p !== document.documentElement; p = p.parentElement) {
      const cs = getComputedStyle(p);
      if (cs.overflowX === 'visible' && cs.overflowY === 'visible') continue;
      const clip = clientBox(p);
      const outX = part.left < clip.left - 1 || part.right > clip.right + 1;
      const outY = part.top < clip.top - 1 || part.bottom > clip.bottom + 1;
      if (!outX && !outY) continue;
      const scrollsX = /auto|scroll/.test(cs.overflowX) && p.scrollWidth > p.clientWidth;
      const scrollsY = /auto|scroll/.test(cs.overflowY) && p.scrollHeight > p.clientHeight;
      if ((outX && !scrollsX) || (outY && !scrollsY)) {
        problems.push(`${describe(n)} is cut off by ${describe(p).slice(0, 60)} with no way to scroll to it`);
      }
      whole = false;
      part = meet(part, clip);
      if (area(part) <= 0) break;
    }
    const open = underSticky(n, part);
    if (open.right !== part.right || open.left !== part.left) {
      whole = false;
      part = open;
      let p = n.parentElement;
      while (p && !(/auto|scroll/.test(getComputedStyle(p).overflowX) && p.scrollWidth > p.clientWidth)) p = p.parentElement;
      if (!p) problems.push(`${describe(n)} lies under a sticky cell with no way to scroll it out`);
    }
    seen.set(n, { part, whole });
    const region = REGIONS.map((sel) => n.closest(sel)).find(Boolean);
    if (region && area(part) > 0 && !inside(part, box(region.getBoundingClientRect()))) {
      problems.push(`${describe(n)} reaches out of ${describe(region).slice(0, 40)}`);
    }
    if (!inside(part, { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight })) {
      problems.push(`${describe(n)} lies outside the window`);
    }
    // A control in full sight must be the thing under the pointer at its middle.
    if (whole) {
      const r = n.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (hit && hit !== n && !n.contains(hit)) problems.push(`${describe(n)} lies under ${describe(hit).slice(0, 60)}`);
    }
  }
  for (let i = 0; i < controls.length; i++) {
    for (let j = i + 1; j < controls.length; j++) {
      const a = controls[i];
      const b = controls[j];
      if (a.contains(b) || b.contains(a)) continue;
      const overlap = meet(seen.get(a).part, seen.get(b).part);
      if (overlap.right - overlap.left > 0.5 && overlap.bottom - overlap.top > 0.5) {
        problems.push(`${describe(a)} overlaps ${describe(b)}`);
      }
    }
  }

  const pathNode = document.getElementById('editor-path');
  const label = document.getElementById('conn-label');
  const codeCopies = controls.filter((n) => n.classList.contains('md-code-copy') && seen.get(n).whole).length;
  const rowActions = Array.from(document.querySelectorAll('#fwd-rows .fwd-actions .btn')).map((b) => ({
    text: b.textContent.trim(), whole: controls.includes(b) && seen.get(b).whole,
  }));
  return {
    problems,
    count: controls.length,
    path: pathNode && !pathNode.closest('[hidden]') ? {
      text: pathNode.textContent, title: pathNode.title, fits: pathNode.scrollWidth <= pathNode.clientWidth + 1,
      width: pathNode.getBoundingClientRect().width,
    } : null,
    label: label ? { text: label.textContent, title: label.title } : null,
    save: (() => { const s = document.getElementById('btn-save'); return !!s && shown(s); })(),
    codeCopies,
    rowActions,
  };
}

const SCENES = [
  { name: 'terminal', async enter() { await exec(() => { window.App.switchTab('terminal'); }); } },
  {
    name: 'ports',
    async enter() {
      await exec(() => { window.App.switchTab('ports'); });
      await until(() => exec(() => document.querySelectorAll('#fwd-rows tr').length === 2), 10000, 'the two forward rows');
    },
    expect(facts, where, expect) {
      expect(facts.rowActions.length === 3, where + ': Stop, and Start and Delete');
      for (const a of facts.rowActions) expect(a.whole, `${where}: the row action ${a.text} is in sight without scrolling`);
    },
  },
  { name: 'agents', async enter() { await exec(() => { window.App.switchTab('agents'); }); } },
  { name: 'text', file: () => path.join(remote, DEEP, 'release-notes-2026.txt') },
  { name: 'pdf', file: () => path.join(remote, DEEP, 'handbook.pdf') },
  { name: 'markdown', file: () => path.join(remote, DEEP, 'guide.md') },
];

async function enterFileScene(scene) {
  await exec(() => { window.App.switchTab('files'); });
  await openDoc(scene.file());
  if (scene.name === 'pdf') {
    await until(() => exec(() => { const s = window.App.files.pdfState(); return document.getElementById('pdf-canvas').width > 0 && s && !s.busy; }),
      20000, 'the PDF painted');
  }
  if (scene.name === 'markdown') {
    await exec(() => { window.App.files.setMdMode('preview'); });
    await until(() => exec(() => document.querySelectorAll('#markdown-preview .md-code').length === 2), 10000, 'the preview');
  }
}

test.before(async () => {
  testHost = await startTestHosts();
  host = testHost.info;
  remote = host.remote;
  write(path.join(remote, DEEP, 'release-notes-2026.txt'), Array.from({ length: 40 }, (_, i) => `line ${i + 1}`).join('\n') + '\n');
  write(path.join(remote, DEEP, 'handbook.pdf'), pdf(2));
  write(path.join(remote, DEEP, 'guide.md'), CODE_FIRST);
  fs.writeFileSync(path.join(dataDir, 'config.json'), JSON.stringify({ connections: [], settings: { language: 'en' } }), { mode: 0o600 });
  driver = await app.open({ env: { OTL_DATA_DIR: dataDir, SHELL: '/bin/bash' }, rect: { width: 1280, height: 800 } });
  const inner = await exec(() => [window.innerWidth, window.innerHeight]);
  const outer = await driver.manage().window().getRect();
  frame = { dx: outer.width - inner[0], dy: outer.height - inner[1] };
  hostId = await connectTestHost(app, host, { name: HOST_NAME, port: host.port, homeDir: remote });
  // A running forward and a stopped one, so the table shows Stop, Start and Delete.
  await exec(async (id, port) => {
    await window.api.forward.add(id, { type: 'local', bindHost: '127.0.0.1', bindPort: 0, destHost: '127.0.0.1', destPort: port, group: 'web-frontend' });
    const dyn = await window.api.forward.add(id, { type: 'dynamic', bindHost: '127.0.0.1', bindPort: 0, group: 'databases-and-caches' });
    await window.api.forward.stop(id, dyn.id);
    await window.App.ports.refresh(id);
  }, hostId, host.port);
  await exec(() => { window.App.switchTab('terminal'); });
  await exec(() => { window.App.terminal.createActive(); });
  await until(() => exec(() => document.querySelectorAll('.terminal-tab').length >= 1), 15000, 'a terminal');
});

test.after(async () => {
  await app.close();
  if (testHost) await testHost.stop();
  fs.rmSync(dataDir, { recursive: true, force: true });
});

test('every tab holds together at every size, in both languages, docked and as a drawer', async () => {
  // Every size is checked before the test answers, so one run reports all that is wrong.
  const failures = [];
  const expect = (ok, message) => { if (!ok) failures.push(message); };
  for (const scene of SCENES) {
    if (scene.file) await enterFileScene(scene);
    else await scene.enter();
    for (const [s, size] of SIZES.entries()) {
      await resize(size);
      for (const [l, lang] of LANGS.entries()) {
        await exec((lg, theme) => { window.App.setLang(lg); window.App.setTheme(theme); }, lang, THEMES[(s + l) % THEMES.length]);
        for (const panel of PANEL) {
          await setPanel(panel);
          if (scene.name === 'markdown') {
            // The first code block at the top of the preview, where the reading tools would sit.
            await exec(() => { document.getElementById('markdown-preview').scrollTop = 0; });
          }
          await exec(() => { document.getElementById('toasts').replaceChildren(); });
          await exec(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
          const where = `${scene.name} ${size.width}×${size.height} ${lang} ${size.width > 1099 ? 'docked' : 'drawer'} ${panel}`;
          const facts = await exec(measure);
          assert.ok(facts.count > 4, where + ': the check found the controls');
          for (const p of facts.problems) failures.push(`${where}: ${p}`);
          const covered = size.width <= 1099 && panel === 'open'; // the open drawer's scrim covers the main area
          if (scene.expect && !covered) scene.expect(facts, where, expect);
          if (scene.file) {
            const name = path.basename(scene.file());
            expect(facts.path && facts.path.text.endsWith(name) && facts.path.fits && facts.path.width > 0,
              `${where}: the header shows the file name: ${JSON.stringify(facts.path)}`);
            expect(facts.path && facts.path.title.startsWith(scene.file()), `${where}: the whole path on hover: ${JSON.stringify(facts.path)}`);
          }
          if (scene.name === 'markdown') {
            expect(facts.save === false, where + ': a clean document offers no Save in its preview');
            if (!covered) expect(facts.codeCopies >= 1, where + ': the code block Copy button is in sight');
          }
          if (facts.label && facts.label.text) expect(facts.label.title === facts.label.text, where + ': the label is whole on hover');
          if (panel === 'open' && SHOT_WIDTHS.has(size.width)) await shot(`${scene.name}-${size.width}-${lang}`);
        }
      }
    }
  }
  assert.deepEqual(failures, []);
});

test('the status line follows the active host', async () => {
  await resize({ width: 1280, height: 800 });
  await exec(() => { window.App.setLang('en'); });
  await exec(() => window.App.connections.activateLocal({ force: true }).then(() => null));
  await until(() => exec(() => document.getElementById('status-text').textContent === 'Local terminal ready'), 5000, 'the local status');
  await exec((id) => window.App.connections.setActive(id, { force: true }).then(() => null), hostId);
  await until(() => exec((n) => document.getElementById('status-text').textContent === 'Connected to ' + n, HOST_NAME), 5000,
    'the host status', () => exec(() => document.getElementById('status-text').textContent));
  await exec(() => { window.App.setLang('zh'); });
  assert.equal(await exec(() => document.getElementById('status-text').textContent), '已连接到 ' + HOST_NAME);
  await sleep(1500); // the monitor's polls repeat the state and leave the line alone
  assert.equal(await exec(() => document.getElementById('status-text').textContent), '已连接到 ' + HOST_NAME);
});
