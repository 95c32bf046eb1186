// End-to-end tests of the real window: the shell with a small command set of its own
// (otl-window-probe) and, once it is built, the desktop program itself (ostrel).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { openWindow, screenshot, until, sleep } from './driver.mjs';

const probe = process.env.OTL_PROBE;
const ostrel = process.env.OTL_OSTREL && fs.existsSync(process.env.OTL_OSTREL) ? process.env.OTL_OSTREL : '';

const invoke = (w, cmd, args) => w.call('(c, a) => window.__OTL__.invoke(c, a)', cmd, args);
const size = (w) => w.driver.executeScript('return [window.innerWidth, window.innerHeight]');

test('the page loads from the embedded files under the content security policy', async () => {
  const w = await openWindow(probe);
  try {
    assert.equal(await w.driver.getCurrentUrl(), 'otl://localhost/index.html');
    const r = await w.call(async () => {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(s);
      const box = document.createElement('div');
      box.innerHTML = '<p id="styled" style="width: 123px">x</p>';
      document.body.appendChild(box);
      const byProperty = document.createElement('p');
      byProperty.style.width = '77px';
      document.body.appendChild(byProperty);
      const res = await fetch('/bridge.js');
      const missing = await fetch('/no/such/file.js');
      await new Promise((r) => setTimeout(r, 100));
      return {
        inlineRan: window.__inlineRan === true,
        styledWidth: getComputedStyle(document.getElementById('styled')).width,
        propertyWidth: getComputedStyle(byProperty).width,
        violations,
        type: res.headers.get('content-type'),
        csp: res.headers.get('content-security-policy'),
        body: (await res.text()).includes('window.api'),
        missing: missing.status,
        api: typeof window.api === 'object' && Object.isFrozen(window.api),
      };
    });
    assert.ok(r.ok, JSON.stringify(r));
    const v = r.v;
    assert.equal(v.inlineRan, false, 'an inline script is refused');
    assert.notEqual(v.styledWidth, '123px', 'a style attribute is refused');
    assert.equal(v.propertyWidth, '77px', 'a style set through the property applies');
    assert.ok(v.violations.some((d) => d.startsWith('script-src')), JSON.stringify(v.violations));
    assert.ok(v.violations.some((d) => d.startsWith('style-src')), JSON.stringify(v.violations));
    assert.equal(v.type, 'text/javascript; charset=utf-8');
    assert.match(v.csp, /^default-src 'self'; script-src 'self'; style-src 'self'; style-src-elem 'self' 'unsafe-inline'; style-src-attr 'self'; img-src 'self' data:; connect-src 'self' ipc: otl:\/\/localhost; object-src 'none'; base-uri 'self'; frame-ancestors 'none'$/);
    assert.equal(v.body, true);
    assert.equal(v.missing, 404);
    assert.equal(v.api, true);
    assert.deepEqual(await size(w), [1100, 780]);
    screenshot('window-loaded');
  } finally {
    await w.close();
  }
});

test('page calls resolve with JSON, reject with the refusal text or the error object', async () => {
  const w = await openWindow(probe);
  try {
    assert.deepEqual(await invoke(w, 'probe_echo', { a: [1, 'two'], b: null }), { ok: true, v: { a: [1, 'two'], b: null } });
    assert.deepEqual(await invoke(w, 'probe_async_echo', { from: 'worker' }), { ok: true, v: { from: 'worker' } });
    assert.deepEqual(await invoke(w, 'sftp_lis', {}), { ok: false, e: 'Command sftp_lis not found' });
    assert.deepEqual(await invoke(w, 'plugin:nothing|here', {}), { ok: false, e: 'Command plugin:nothing|here not found' });
    assert.deepEqual(await invoke(w, 'probe_fail', {}), { ok: false, e: { code: 'validation', message: 'probe failure' } });
    const raw = await w.call(() => window.__OTL__.invoke('probe_echo', new Uint8Array([1, 2, 3])));
    assert.deepEqual(raw, { ok: true, v: { rawBytes: 3 } });
    // The facade passes the back end's answers through unchanged.
    const facade = await w.call(() => window.api.window.state());
    assert.deepEqual(facade, { ok: false, e: 'Command window_state not found' });
  } finally {
    await w.close();
  }
});

test('a 10,000-message channel arrives complete and in order; raw bytes arrive intact', async () => {
  const w = await openWindow(probe);
  try {
    const r = await w.call(() => new Promise((resolve, reject) => {
      const got = [];
      const ch = new window.IpcChannel((m) => got.push(m));
      const origCleanup = ch.cleanup.bind(ch);
      ch.cleanup = () => { origCleanup(); resolve({ count: got.length, inOrder: got.every((m, i) => m === i) }); };
      window.__OTL__.invoke('probe_stream', { channel: ch, count: 10000 }).catch(reject);
    }));
    assert.deepEqual(r, { ok: true, v: { count: 10000, inOrder: true } });

    const b = await w.call(() => new Promise((resolve, reject) => {
      let bad = 0; let n = 0; let bytes = 0;
      const ch = new window.IpcChannel((m) => {
        if (!(m instanceof Uint8Array) || m.length !== 4096) bad++;
        else for (let i = 0; i < m.length; i++) if (m[i] !== ((n + i) & 0xff)) { bad++; break; }
        bytes += m.length; n++;
      });
      const origCleanup = ch.cleanup.bind(ch);
      ch.cleanup = () => { origCleanup(); resolve({ n, bytes, bad }); };
      window.__OTL__.invoke('probe_stream', { channel: ch, count: 1000, chunkBytes: 4096 }).catch(reject);
    }));
    assert.deepEqual(b, { ok: true, v: { n: 1000, bytes: 4096000, bad: 0 } });
  } finally {
    await w.close();
  }
});

// The window's web process, found by the data directory its program was given.
function webProcessMaps(w) {
  const want = `OTL_DATA_DIR=${path.join(w.work, 'data')}`;
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      if (!fs.readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitWebProces')) continue;
      if (!fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(want)) continue;
      return fs.readFileSync(`/proc/${pid}/maps`, 'utf8');
    } catch (_) { /* a process that ended meanwhile */ }
  }
  return '';
}

test('batches come through the page ring: two channels in send order with every byte value, and a page that does not acknowledge holds the sender within its window', async () => {
  const w = await openWindow(probe);
  try {
    // The web process runs our module and has the page's ring mapped: batches do not take
    // the script-call path.
    const maps = webProcessMaps(w);
    assert.match(maps, /\/webext\/libotl_page_ring\.so$/m);
    assert.match(maps, /memfd:otl-page-ring/);

    // Raw messages alternate between two channels at uneven lengths; each message's bytes run
    // through every value from its own number on, so a cut, a swap or a lost byte shows.
    const mixed = await w.call(() => new Promise((resolve, reject) => {
      const log = [];
      let bad = 0;
      let ended = 0;
      const check = (which) => (m) => {
        const i = log.length;
        if (!(m instanceof Uint8Array) || m.length !== 4093 + (i % 7) || i % 2 !== which) bad++;
        else for (let b = 0; b < m.length; b++) if (m[b] !== ((i + b) & 0xff)) { bad++; break; }
        log.push(which);
      };
      const a = new window.IpcChannel(check(0));
      const b = new window.IpcChannel(check(1));
      for (const ch of [a, b]) {
        const origCleanup = ch.cleanup.bind(ch);
        ch.cleanup = () => { origCleanup(); if (++ended === 2) resolve({ n: log.length, bad }); };
      }
      window.__OTL__.invoke('probe_stream', { channel: a, second: b, count: 3000, chunkBytes: 4093 }).catch(reject);
    }));
    assert.deepEqual(mixed, { ok: true, v: { n: 3000, bad: 0 } });

    // An acknowledging channel whose consumer takes nothing in: the paced sender stops once
    // the window (8 MiB) is full, then sends the rest once the page acknowledges.
    await w.driver.executeScript(`
      window.__held = { got: 0, acks: [], done: null };
      const ch = new window.IpcChannel((m, ack) => { window.__held.got += m.length; window.__held.acks.push(ack); },
        { acknowledge: true });
      const origCleanup = ch.cleanup.bind(ch);
      ch.cleanup = () => { origCleanup(); window.__held.done = window.__held.got; };
      window.__OTL__.invoke('probe_stream', { channel: ch, count: 512, chunkBytes: 65536, paced: true });`);
    const window8 = 8 * 1048576;
    await until(async () => (await w.driver.executeScript('return window.__held.got')) >= window8, 10000, 'a full window');
    await sleep(1000);
    const held = await w.driver.executeScript('return window.__held.got');
    assert.ok(held <= window8 + 65536, `the page got ${held} bytes without acknowledging any`);
    await w.driver.executeScript(`
      window.__held.release = setInterval(() => { for (const ack of window.__held.acks.splice(0)) ack(); }, 10);`);
    await until(async () => (await w.driver.executeScript('return window.__held.done')) === 512 * 65536,
      20000, 'the rest once acknowledged', () => w.driver.executeScript('return window.__held.got'));
    await w.driver.executeScript('clearInterval(window.__held.release)');
  } finally {
    await w.close();
  }
});

test('sends after the page released the channel or reloaded fail as values', async () => {
  const w = await openWindow(probe);
  try {
    const released = await w.call(async () => {
      const id = window.__OTL__.transformCallback(() => {});
      window.__OTL__.unregisterCallback(id);
      return window.__OTL__.invoke('probe_stream', { channel: `__CHANNEL__:${id}`, count: 3 });
    });
    assert.deepEqual(released, { ok: true, v: { sent: 0, ended: false } });
    const never = await invoke(w, 'probe_stream', { channel: '__CHANNEL__:12345', count: 2 });
    assert.deepEqual(never, { ok: true, v: { sent: 0, ended: false } });

    const id = await w.driver.executeScript('return window.__keep = window.__OTL__.transformCallback(() => {})');
    // The old page goes while batches of a stream are on their way to it.
    await w.driver.executeScript(`window.__OTL__.invoke('probe_stream',
      { channel: new window.IpcChannel(() => {}), count: 1024, chunkBytes: 65536 })`);
    await w.driver.navigate().refresh();
    await until(async () => (await w.driver.executeScript('return document.readyState')) === 'complete', 5000, 'reload');
    const after = await invoke(w, 'probe_stream', { channel: `__CHANNEL__:${id}`, count: 3 });
    assert.deepEqual(after, { ok: true, v: { sent: 0, ended: false } });
    // The new page gets whole batches again: what the old page had in flight does not hold
    // the new one back.
    const fresh = await w.call(() => new Promise((resolve, reject) => {
      let bytes = 0;
      const ch = new window.IpcChannel((m) => { bytes += m.length; });
      const origCleanup = ch.cleanup.bind(ch);
      ch.cleanup = () => { origCleanup(); resolve(bytes); };
      window.__OTL__.invoke('probe_stream', { channel: ch, count: 2048, chunkBytes: 8192 }).catch(reject);
    }));
    assert.deepEqual(fresh, { ok: true, v: 2048 * 8192 });
  } finally {
    await w.close();
  }
});

test('only our own pages load and may call the program', async () => {
  let hits = 0;
  const server = http.createServer((req, res) => { hits++; res.end('<script>1</script>'); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${server.address().port}/`;
  const w = await openWindow(probe);
  try {
    const forged = await w.call(() => window.webkit.messageHandlers.otlInvoke.postMessage({ t: 'guess', c: 'probe_echo', a: '{}' }));
    assert.equal(forged.ok, false);
    assert.match(String(forged.e), /may not call/);

    await w.driver.executeScript('window.location.href = arguments[0]', url);
    await sleep(300);
    await w.driver.executeScript('window.location.href = "file:///etc/hostname"');
    await sleep(300);
    const opened = await w.driver.executeScript('return window.open(arguments[0]) === null', url);
    await w.driver.executeScript(`const f = document.createElement('iframe'); f.src = arguments[0]; document.body.appendChild(f);`, url);
    await sleep(300);
    assert.equal(await w.driver.getCurrentUrl(), 'otl://localhost/index.html');
    assert.equal(opened, true);
    assert.equal(hits, 0, 'nothing outside our scheme was requested');
    assert.deepEqual(await invoke(w, 'probe_echo', { still: 'ours' }), { ok: true, v: { still: 'ours' } });
  } finally {
    await w.close();
    server.close();
  }
});

test('mini size is reachable only with the lowered minimum, and leaving restores the window', async () => {
  const w = await openWindow(probe);
  try {
    // Without lowering the minimum the window stops at 720 x 480.
    await invoke(w, 'probe_mini', { mini: true, constraints: false });
    await sleep(500);
    const [blockedW, blockedH] = await size(w);
    assert.ok(blockedW >= 720 && blockedH >= 540, `${blockedW}x${blockedH}`);

    await invoke(w, 'probe_mini', { mini: true });
    await until(async () => { const s = await size(w); return s[0] === 360 && s[1] === 540 && s; }, 5000, 'the mini size', () => size(w));
    await sleep(1000);
    screenshot('window-mini');
    await invoke(w, 'probe_mini', { mini: false, width: 1100, height: 780 });
    await until(async () => { const s = await size(w); return s[0] === 1100 && s[1] === 780 && s; }, 5000, 'the full size', () => size(w));
  } finally {
    await w.close();
  }
});

test('a drag region moves the window and a double-click there toggles maximize', async () => {
  const w = await openWindow(probe);
  const xdo = (...args) => execFileSync('xdotool', args.map(String)).toString().trim();
  try {
    // A region of our own, away from anything else the page shows.
    const rect = await w.driver.executeScript(`
      const r = document.createElement('div');
      r.setAttribute('data-drag-region', '');
      r.className = 'probe-drag';
      document.body.appendChild(r);
      const sheet = document.createElement('style');
      sheet.textContent = '.probe-drag{position:fixed;left:300px;top:200px;width:200px;height:40px;background:#48c}';
      document.head.appendChild(sheet);
      return r.getBoundingClientRect().toJSON();`);
    const win = xdo('search', '--sync', '--onlyvisible', '--name', '^Ostrel$').split('\n')[0];
    const where = () => {
      const g = Object.fromEntries(xdo('getwindowgeometry', '--shell', win).split('\n').map((l) => l.split('=')));
      return { x: Number(g.X), y: Number(g.Y) };
    };
    const start = where();
    const px = start.x + Math.round(rect.x + 20);
    const py = start.y + Math.round(rect.y + 20);
    xdo('mousemove', px, py);
    xdo('mousedown', 1);
    // The page hands the press to the window manager, which takes the drag some time later (on
    // a busy machine, after a whole quick gesture): wiggle by a pixel until the window follows,
    // then make the gesture, so the release never comes before the drag began.
    let wiggle = 0;
    await until(() => {
      wiggle = 1 - wiggle;
      xdo('mousemove', px + 2 + wiggle, py + 2);
      const p = where();
      return (p.x !== start.x || p.y !== start.y) && p;
    }, 10000, 'the window manager to take the drag');
    for (let i = 1; i <= 10; i++) { xdo('mousemove', px + i * 12, py + i * 8); await sleep(30); }
    xdo('mouseup', 1);
    const moved = await until(() => { const p = where(); return (p.x - start.x > 60 && p.y - start.y > 40) && p; }, 5000, 'the window to move');
    // The window follows the pointer (120, 80), never more than the pointer moved.
    assert.ok(moved.x - start.x <= 140 && moved.y - start.y <= 100, JSON.stringify({ start, moved }));

    const [fullW] = await size(w);
    const cx = moved.x + Math.round(rect.x + 20);
    const cy = moved.y + Math.round(rect.y + 20);
    xdo('mousemove', cx, cy);
    xdo('click', '--repeat', 2, '--delay', 80, 1);
    await until(async () => (await size(w))[0] > fullW, 5000, 'the window to maximize');
    await sleep(1000);
    screenshot('window-maximized');
    const grown = await w.driver.executeScript('return document.querySelector(".probe-drag").getBoundingClientRect().toJSON()');
    const now = where();
    xdo('mousemove', now.x + Math.round(grown.x + 20), now.y + Math.round(grown.y + 20));
    xdo('click', '--repeat', 2, '--delay', 80, 1);
    await until(async () => (await size(w))[0] === fullW, 5000, 'the window to restore');
  } finally {
    await w.close();
  }
});

test('files dragged in from outside arrive as drag events with their paths, and never navigate', async () => {
  const dir = fs.mkdtempSync('/tmp/otl-drop-');
  const file = path.join(dir, 'dropped file.txt');
  fs.writeFileSync(file, 'x');
  const source = spawn(process.env.OTL_DRAG_SOURCE, [file], { stdio: 'ignore' });
  const w = await openWindow(probe);
  const xdo = (...args) => execFileSync('xdotool', args.map(String)).toString().trim();
  try {
    await w.driver.executeScript(`
      window.__drops = [];
      for (const e of ['otl://drag-enter', 'otl://drag-over', 'otl://drag-leave', 'otl://drag-drop'])
        window.api.on(e, (p) => window.__drops.push([e, p]));`);
    await sleep(300);
    const find = (name) => xdo('search', '--sync', '--onlyvisible', '--name', name).split('\n')[0];
    const geo = (win) => Object.fromEntries(xdo('getwindowgeometry', '--shell', win).split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
    const src = geo(find('^otl-drag-source$'));
    const dst = geo(find('^Ostrel$'));
    const [sx, sy] = [src.X + 100, src.Y + 60];
    const [dx, dy] = [dst.X + 400, dst.Y + 300];
    xdo('mousemove', sx, sy);
    xdo('mousedown', 1);
    for (let i = 1; i <= 20; i++) {
      xdo('mousemove', Math.round(sx + ((dx - sx) * i) / 20), Math.round(sy + ((dy - sy) * i) / 20));
      await sleep(40);
    }
    await sleep(200);
    xdo('mouseup', 1);
    const drops = await until(async () => {
      const d = await w.driver.executeScript('return window.__drops');
      return d.some(([e]) => e === 'otl://drag-drop') && d;
    }, 5000, 'the drop event', () => w.driver.executeScript('return window.__drops'));
    const kinds = drops.map(([e]) => e);
    assert.equal(kinds[0], 'otl://drag-enter');
    assert.equal(kinds[kinds.length - 1], 'otl://drag-drop');
    assert.ok(!kinds.includes('otl://drag-leave'), 'the leave that comes with a drop is not reported');
    const drop = drops[drops.length - 1][1];
    assert.deepEqual(drop.paths, [file]);
    assert.ok(Math.abs(drop.position.x - 400) <= 4 && Math.abs(drop.position.y - 300) <= 4, JSON.stringify(drop.position));
    await sleep(300);
    assert.equal(await w.driver.getCurrentUrl(), 'otl://localhost/index.html');
  } finally {
    await w.close();
    source.kill('SIGTERM');
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('closing the window runs the shut-down events and ends the program', async () => {
  const events = path.join(fs.mkdtempSync('/tmp/otl-probe-events-'), 'events');
  const w = await openWindow(probe, { env: { OTL_PROBE_EVENTS: events } });
  try {
    await w.driver.executeScript("setTimeout(() => window.__OTL__.invoke('probe_close', {}).catch(() => {}), 100)");
    await until(() => fs.existsSync(events) && fs.readFileSync(events, 'utf8').includes('exit\n'), 5000, 'the exit event');
    assert.deepEqual(fs.readFileSync(events, 'utf8').trim().split('\n'), ['main_window_destroyed', 'exit_requested', 'exit']);
  } finally {
    await w.close();
    fs.rmSync(path.dirname(events), { recursive: true, force: true });
  }
});

test('uploads from the window go through the upload slots byte-exact, and a chunk that finds no free slot goes as text in its place', { skip: !ostrel && 'ostrel is not built yet' }, async () => {
  const w = await openWindow(ostrel);
  const dir = fs.mkdtempSync(path.join(w.work, 'up-'));
  try {
    await until(async () => (await w.driver.executeScript('return window.__OTL__.hasUploadSlots()')) === true,
      5000, 'the page to get its upload slots');
    assert.match(webProcessMaps(w), /memfd:otl-upload-slots/);
    // Three uploads of every byte value at uneven lengths. Calls that name a slot are seen on
    // their way out; those of the first two are held back until the third is done, so the
    // first holds three slots (its calls in flight), the second the fourth, and every chunk of
    // the third finds none.
    const r = await w.call(async (dir) => {
      const port = window.webkit.messageHandlers.otlInvoke;
      const forward = port.postMessage.bind(port);
      const held = [];
      const seen = { slot: {}, text: {} };
      let holding = true;
      port.postMessage = (msg) => {
        if (msg.c === 'local_fs_upload_chunk') {
          const id = JSON.parse(msg.a).uploadId;
          const kind = msg.s ? 'slot' : 'text';
          seen[kind][id] = (seen[kind][id] || 0) + 1;
        }
        if (holding && msg.s) return new Promise((resolve, reject) => held.push(() => forward(msg).then(resolve, reject)));
        return forward(msg);
      };
      const blob = (n, from) => {
        const b = new Uint8Array(n);
        for (let i = 0; i < n; i++) b[i] = (i * 7 + from) & 0xff;
        return new Blob([b]);
      };
      const sizes = { a: 5 * 1048576 + 3, b: 70001, c: 3 * 1048576 + 1 };
      const waitFor = async (n) => {
        for (let i = 0; i < 500 && held.length < n; i++) await new Promise((r) => setTimeout(r, 10));
        if (held.length !== n) throw new Error(`${held.length} calls held, not ${n}`);
      };
      const a = window.api.fs.upload('local', `${dir}/a.bin`, blob(sizes.a, 1), { overwrite: true });
      await waitFor(3);
      const b = window.api.fs.upload('local', `${dir}/b.bin`, blob(sizes.b, 2), { overwrite: true });
      await waitFor(4);
      await window.api.fs.upload('local', `${dir}/c.bin`, blob(sizes.c, 3), { overwrite: true });
      holding = false;
      for (const release of held.splice(0)) release();
      await Promise.all([a, b]);
      port.postMessage = forward;
      const count = (kind) => Object.values(seen[kind]).sort((x, y) => x - y);
      return { slot: count('slot'), text: count('text'), sizes };
    }, dir);
    assert.ok(r.ok, JSON.stringify(r));
    // a: six chunks through slots; b: one; c: four, all as text.
    assert.deepEqual(r.v.slot, [1, 6]);
    assert.deepEqual(r.v.text, [4]);
    for (const [name, from] of [['a', 1], ['b', 2], ['c', 3]]) {
      const got = fs.readFileSync(path.join(dir, `${name}.bin`));
      assert.equal(got.length, r.v.sizes[name], name);
      let bad = -1;
      for (let i = 0; i < got.length && bad < 0; i++) if (got[i] !== ((i * 7 + from) & 0xff)) bad = i;
      assert.equal(bad, -1, `${name} differs at byte ${bad}`);
    }
    assert.deepEqual(fs.readdirSync(dir).sort(), ['a.bin', 'b.bin', 'c.bin'], 'no temporary file left');
  } finally {
    await w.close();
  }
});

test('the desktop program answers app.info and drives mini mode', { skip: !ostrel && 'ostrel is not built yet' }, async () => {
  const w = await openWindow(ostrel);
  try {
    const info = await w.call(() => window.api.app.info());
    assert.equal(info.ok, true, JSON.stringify(info));
    assert.equal(info.v.productName, 'Ostrel');
    assert.equal(info.v.identifier, 'com.ostrel.vantle');
    assert.equal(info.v.encryptionAvailable, true);
    assert.deepEqual(await invoke(w, 'Exec', {}), { ok: false, e: 'Command Exec not found' });
    const bad = await invoke(w, 'window_set_mini', { mini: 'yes', pinned: false });
    assert.equal(bad.ok, false);
    assert.equal(typeof bad.e, 'string');
    const mini = await w.call(() => window.api.window.setMini(true, false));
    assert.deepEqual(mini, { ok: true, v: { mini: true, pinned: false } });
    await until(async () => { const s = await size(w); return s[0] === 360 && s[1] === 540 && s; }, 5000, 'the mini size', () => size(w));
    await sleep(1000);
    screenshot('ostrel-mini');
    await w.call(() => window.api.window.setMini(false, false));
    await until(async () => { const s = await size(w); return s[0] === 1100 && s[1] === 780 && s; }, 5000, 'the full size', () => size(w));
    await sleep(1000);
    screenshot('ostrel-full');
  } finally {
    await w.close();
  }
});
