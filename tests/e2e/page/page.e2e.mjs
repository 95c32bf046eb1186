// The page in the real desktop window, driven through WebKitWebDriver: the welcome page in every
// theme and both languages, the application menu, the settings dialog, toasts, and the choices
// that must survive a reload. Screenshots are kept as test artifacts.
//
// Environment: OTL_OSTREL (the desktop program), OTL_ARTIFACTS (where screenshots go) and a
// display with a window manager (scripts/with-display).
import test from 'node:test';
import assert from 'node:assert/strict';
import { By, Key, Origin, until } from 'selenium-webdriver';
import { desktopWindow } from '../window/harness.mjs';

const app = desktopWindow('page');
const { exec, booted, shot } = app;

const THEMES = {
  midnight: '#0a0e13', daylight: '#eeebe2', phosphor: '#030905', nebula: '#0c0918',
};

let driver;

const pressEscape = () => driver.actions().sendKeys(Key.ESCAPE).perform();
const pageState = () => exec(() => ({
  theme: document.documentElement.getAttribute('data-theme'),
  lang: document.documentElement.getAttribute('lang'),
  bg: getComputedStyle(document.documentElement).getPropertyValue('--bg').trim(),
  sub: document.querySelector('.welcome-sub').textContent,
  tagline: document.querySelector('.welcome-tagline').textContent,
  stored: [localStorage.getItem('otl.theme'), localStorage.getItem('otl.lang')],
}));
const visible = (id) => app.visible('#' + id);

test.before(async () => {
  driver = await app.open();
});

test.after(async () => {
  await app.close();
});

test('the whole shell is on the page and boots to the welcome page', async () => {
  const regions = await exec(() => ['titlebar', 'app', 'sidebar', 'sidebar-resizer', 'main', 'welcome', 'workspace',
    'tabbar', 'conn-reconnect', 'view-files', 'view-ports', 'view-agents', 'view-terminal', 'transfer-panel',
    'statusbar', 'app-menu', 'settings-dialog', 'mini', 'modal-overlay', 'toasts']
    .filter((id) => !document.getElementById(id)));
  assert.deepEqual(regions, [], 'regions missing');
  assert.equal(await exec(() => document.querySelectorAll('svg.sprite symbol').length), 46);
  // With no remembered session the boot hands the workspace to the local terminal.
  assert.equal(await visible('welcome'), false);
  assert.equal(await visible('workspace'), true);
  // The boot asked the back end for its identity.
  const info = await exec(() => window.App.state.appInfo);
  assert.equal(await exec(() => document.getElementById('app-version').textContent), 'v' + info.version);
  assert.equal(await exec(() => document.getElementById('enc-state').textContent.startsWith('🔒 ')), true);
});

test('the welcome page in all four themes and both languages', async () => {
  for (const lang of ['zh', 'en']) {
    await exec((l) => window.App.setLang(l), lang);
    for (const theme of Object.keys(THEMES)) {
      await exec((id) => window.App.setTheme(id), theme);
      const state = await pageState();
      assert.equal(state.theme, theme);
      assert.equal(state.bg, THEMES[theme], theme + ' colours the root');
      assert.equal(state.lang, lang === 'en' ? 'en' : 'zh-CN');
      const expected = await exec((l) => [window.OtlI18n.dicts[l]['welcome.sub'], window.OtlI18n.dicts[l]['app.tagline']], lang);
      assert.deepEqual([state.sub, state.tagline], expected);
      await shot(`welcome-${theme}-${lang}`);
    }
  }
});

// Each character of every text of both dictionaries is drawn on a canvas in the page's two
// font stacks and compared, pixel for pixel, with a character that no font has: a match is
// the missing-glyph box. The control character must match, or the comparison proves nothing.
test('every text of both dictionaries draws with real glyphs', async () => {
  const result = await exec(() => {
    const root = getComputedStyle(document.documentElement);
    const stacks = { sans: root.getPropertyValue('--sans').trim(), mono: root.getPropertyValue('--mono').trim() };
    const canvas = document.createElement('canvas');
    canvas.width = 48;
    canvas.height = 48;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    const draw = (ch) => {
      ctx.clearRect(0, 0, 48, 48);
      ctx.fillText(ch, 8, 36);
      return [ctx.measureText(ch).width, ctx.getImageData(0, 0, 48, 48).data.join(',')];
    };
    const out = { control: {}, boxes: {} };
    for (const [name, stack] of Object.entries(stacks)) {
      ctx.font = `28px ${stack}`;
      ctx.fillStyle = '#000';
      ctx.textBaseline = 'alphabetic';
      const [noneWidth, none] = draw('\u{10FFFD}');
      const [otherWidth, other] = draw('\u{10FFFC}');
      out.control[name] = otherWidth === noneWidth && other === none;
      for (const [lang, dict] of Object.entries(window.OtlI18n.dicts)) {
        const seen = new Set();
        for (const [key, text] of Object.entries(dict)) {
          for (const ch of String(text)) {
            if (seen.has(ch) || /\s/u.test(ch)) continue;
            seen.add(ch);
            const [width, pixels] = draw(ch);
            if (width === noneWidth && pixels === none) (out.boxes[`${lang} ${name}`] ||= []).push(`${key}: ${ch}`);
          }
        }
      }
    }
    return out;
  });
  assert.deepEqual(result.control, { sans: true, mono: true }, 'a character no font has draws as the box');
  assert.deepEqual(result.boxes, {}, 'texts drawn with the missing-glyph box');
});

test('the application menu switches theme and language by clicks, and both survive a reload', async () => {
  await exec(() => { window.App.setTheme('midnight'); window.App.setLang('zh'); });
  await driver.findElement(By.id('app-menu-btn')).click();
  assert.equal(await visible('app-menu'), true);
  assert.equal(await visible('theme-menu'), true, 'opening the menu opens the theme list');
  await shot('menu-open');
  await driver.findElement(By.css('#theme-menu [data-theme-id="nebula"]')).click();
  await driver.findElement(By.css('#lang-switch [data-lang="en"]')).click();
  assert.equal(await visible('app-menu'), true, 'clicks inside the menu leave it open');
  let state = await pageState();
  assert.deepEqual([state.theme, state.lang], ['nebula', 'en']);
  assert.equal(await exec(() => document.getElementById('theme-name').textContent), 'Nebula');
  await pressEscape();
  assert.equal(await visible('app-menu'), false);

  await driver.navigate().refresh();
  await booted();
  state = await pageState();
  assert.deepEqual([state.theme, state.lang], ['nebula', 'en']);
  assert.deepEqual(state.stored, ['nebula', 'en']);
  assert.equal(state.sub, await exec(() => window.OtlI18n.dicts.en['welcome.sub']));
  await shot('after-reload-nebula-en');
});

test('the settings dialog shows the back end\'s answer and closes on Escape', async () => {
  await driver.findElement(By.id('app-menu-btn')).click();
  await driver.findElement(By.id('menu-settings')).click();
  assert.equal(await visible('settings-dialog'), true);
  assert.equal(await visible('app-menu'), false, 'opening the dialog closes the menu');
  // Either a status from the agent service or its error, never an invented one.
  await driver.wait(async () => (await exec(() =>
    document.getElementById('svc-state').textContent !== '' || !document.getElementById('svc-error').hidden)), 5000);
  const card = await exec(() => ({
    state: document.getElementById('svc-state').textContent,
    error: document.getElementById('svc-error').hidden ? '' : document.getElementById('svc-error').textContent,
  }));
  const answer = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    window.api.agentService.status().then((s) => done({ ok: s }), (e) => done({ error: window.App.errMsg(e) }));`);
  if (answer.error !== undefined) assert.equal(card.error, answer.error);
  else assert.notEqual(card.state, '');
  await shot('settings-dialog');

  await driver.findElement(By.id('svc-action')).click();
  if (answer.error !== undefined || answer.ok.state === 'running') {
    assert.equal(await visible('svc-confirm'), true, 'stopping, or not knowing yet, asks first');
    await driver.findElement(By.id('svc-confirm-cancel')).click();
    assert.equal(await visible('svc-confirm'), false);
  }
  await pressEscape();
  assert.equal(await visible('settings-dialog'), false);
  assert.equal(await visible('settings-scrim'), false);
});

test('toasts stack at most five and a closed toast goes away once', async () => {
  await exec(() => { for (let i = 1; i <= 6; i += 1) window.App.toast('toast ' + i, { type: ['info', 'success', 'warn', 'error'][i % 4], title: 'T' + i, timeout: 60000 }); });
  const texts = await exec(() => Array.from(document.querySelectorAll('#toasts .toast-msg'), (n) => n.textContent));
  assert.deepEqual(texts, ['toast 2', 'toast 3', 'toast 4', 'toast 5', 'toast 6']);
  await shot('toasts');
  await driver.findElement(By.css('#toasts .toast:last-child .toast-close')).click();
  await driver.wait(async () => (await exec(() => document.querySelectorAll('#toasts .toast').length)) === 4, 2000);
  await exec(() => { for (const n of document.querySelectorAll('#toasts .toast')) n.remove(); });
});

test('a persistent modal ignores Escape and the overlay; confirm answers its buttons', async () => {
  await exec(() => { window.__modal = window.App.modal({ title: 'Persistent', body: document.createTextNode('x'), persistent: true }); });
  await pressEscape();
  assert.equal(await visible('modal-overlay'), true);
  await exec(() => window.__modal.close());
  assert.equal(await visible('modal-overlay'), false);

  await exec(() => { window.__answer = null; window.App.confirm({ title: 'Delete?', message: 'Really', danger: true }).then((v) => { window.__answer = v; }); });
  await driver.wait(until.elementLocated(By.css('#modal .modal-foot .btn.danger')), 2000);
  await shot('confirm-danger');
  await driver.findElement(By.css('#modal .modal-foot .btn.danger')).click();
  await driver.wait(async () => (await exec(() => window.__answer)) === true, 2000);
  assert.equal(await visible('modal-overlay'), false);
});

test('a collapsed sidebar becomes the icon rail and stays collapsed after a reload', async () => {
  await driver.findElement(By.id('btn-collapse-sidebar')).click();
  assert.equal(await exec(() => document.getElementById('sidebar').getBoundingClientRect().width), 56);
  assert.equal(await visible('btn-add-conn-rail'), true);
  await driver.navigate().refresh();
  await booted();
  assert.equal(await exec(() => document.body.classList.contains('sidebar-collapsed')), true);
  await shot('sidebar-rail');
  await driver.findElement(By.id('btn-expand-sidebar')).click();
  assert.equal(await exec(() => document.getElementById('sidebar').getBoundingClientRect().width),
    await exec(() => window.App.layout.state.sidebarWidth));
});

test('the contract check page script agrees with the back end', async (t) => {
  const served = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    fetch('contract.generated.js').then((r) => done(r.ok), () => done(false));`);
  if (!served) { t.skip('the build carries no contract snapshot yet'); return; }
  // The check script is written for a page of its own; give it those elements inside this one.
  const result = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const box = document.createElement('div');
    for (const [tag, id] of [['div', 'status'], ['pre', 'output'], ['button', 'check-contract']]) {
      const n = document.createElement(tag); n.id = id; box.appendChild(n);
    }
    document.body.appendChild(box);
    const load = (src) => new Promise((resolve, reject) => {
      const s = document.createElement('script'); s.src = src; s.onload = resolve; s.onerror = reject; document.body.appendChild(s);
    });
    load('contract.generated.js').then(() => load('main.js')).then(() => window.OtlContractCheck.run())
      .then((ok) => { const r = { ok, status: document.getElementById('status').textContent, output: document.getElementById('output').textContent }; box.remove(); done(r); },
        (e) => done({ ok: false, status: 'load failed', output: String(e) }));`);
  assert.equal(result.ok, true, result.output);
  assert.equal(result.status, 'Ostrel 0.5.2');
  assert.match(result.output, /"schemaVersion": 1/);
});

test('dragging the sidebar resizer stops at the minimum, is stored, and a double click restores it', async () => {
  // Moves are relative to the pointer: the handle itself follows the drag.
  const handle = await driver.findElement(By.id('sidebar-resizer'));
  const width = () => exec(() => Math.round(document.getElementById('sidebar').getBoundingClientRect().width));
  await driver.actions().doubleClick(handle).perform();
  assert.equal(await width(), 264);
  await driver.actions().move({ origin: handle }).press().move({ origin: Origin.POINTER, x: 60, y: 0 }).release().perform();
  assert.equal(await width(), 324);
  await driver.actions().move({ origin: handle }).press().move({ origin: Origin.POINTER, x: -200, y: 0 }).release().perform();
  assert.equal(await width(), 180);
  assert.equal(await exec(() => localStorage.getItem('otl.sidebarWidth')), '180');
  await driver.actions().doubleClick(handle).perform();
  assert.equal(await width(), 264);
  assert.equal(await exec(() => localStorage.getItem('otl.sidebarWidth')), '264');
});

test('Ctrl+M switches mini mode as far as the window agrees, and back', async () => {
  const mode = () => exec(() => ({
    mini: window.App.ui.mini,
    bodyMini: document.body.classList.contains('mini'),
    appShown: document.getElementById('app').getClientRects().length > 0,
    miniShown: !document.getElementById('mini').hidden,
  }));
  const answer = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    window.api.window.state().then((s) => done(s), (e) => done({ error: String(e && e.message || e) }));`);
  await driver.actions().keyDown(Key.CONTROL).sendKeys('m').keyUp(Key.CONTROL).perform();
  // The shortcut awaits the window's answer: give it a moment either way.
  await driver.sleep(800);
  let state = await mode();
  assert.equal(state.bodyMini, state.mini, 'the body class follows the page state');
  assert.equal(state.appShown, !state.mini);
  assert.equal(state.miniShown, state.mini);
  if (answer.error !== undefined) assert.equal(state.mini, false, 'a failing window call leaves the full window');
  await shot('ctrl-m');
  if (state.mini) {
    await driver.actions().keyDown(Key.CONTROL).sendKeys('m').keyUp(Key.CONTROL).perform();
    await driver.wait(async () => !(await exec(() => document.body.classList.contains('mini'))), 3000);
    state = await mode();
    assert.deepEqual([state.mini, state.appShown, state.miniShown], [false, true, false]);
  }
});
