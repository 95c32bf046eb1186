// The terminal tab in the real window: a local terminal and SSH terminals on real sshd test
// hosts whose shells are bash, zsh and /bin/sh. Keys are typed into the emulator as a person
// types them and the echo is read back from its buffer; the tab limit, a resize seen by the
// remote shell, directory follow in bash and zsh (deferred while a full-screen editor runs,
// refused for /bin/sh), a Ctrl-click on a local link to a directory, a session the server ends
// and its tabs rebuilt, and closing a tab. Screenshots go to OTL_ARTIFACTS.
//
// Environment: OTL_OSTREL (the desktop program), OTL_TEST_HOSTS (starts the sshd test hosts),
// OTL_ARTIFACTS, a display, the run's session keyring and a private HOME.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { By, Key, Origin } from 'selenium-webdriver';
import { until } from '../window/driver.mjs';
import { desktopWindow, startTestHosts } from '../window/harness.mjs';

const app = desktopWindow('terminal');
const { exec, text, shot } = app;

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'otl-terminal-e2e-'));
const files = fs.mkdtempSync(path.join(os.tmpdir(), 'otl-terminal-files-'));

let driver;
let testHosts;
let hosts;
const ids = {};

// The visible pane of the current host, as plain values.
const active = () => exec(() => {
  const p = window.App.terminal.activePane();
  if (!p) return null;
  const host = window.App.terminal.hosts.get(p.hostId);
  return { id: p.id, status: p.status, backendId: p.backendId, cols: p.cols, rows: p.rows, remoteCwd: p.remoteCwd,
    integration: p.integration, followError: p.followError, followDeferred: p.followDeferred,
    tabs: host.ids.length, index: host.ids.indexOf(p.id), buffer: p.term ? p.term.buffer.active.type : null };
});
// The active pane's buffer as text, one line a row.
const screen = () => exec(() => {
  const p = window.App.terminal.activePane();
  const b = p && p.term ? p.term.buffer.active : null;
  if (!b) return '';
  const out = [];
  for (let i = 0; i < b.length; i += 1) out.push(b.getLine(i).translateToString(true));
  return out.join('\n');
});

async function ready(what) {
  return until(async () => { const p = await active(); return p && p.status === 'ready' && p.backendId ? p : null; },
    30000, what + ' ready', active);
}

// Types into the emulator's own input element, as a person does.
async function type(keys) {
  const input = await driver.findElement(By.css('.terminal-pane:not([hidden]) .xterm-helper-textarea'));
  await input.sendKeys(keys);
}

async function sawOutput(pattern, what) {
  return until(async () => pattern.test(await screen()), 15000, what, async () => (await screen()).slice(-400));
}

async function followOn(on) {
  await exec((v) => {
    window.App.files.followTerminal = v;
    window.App.state.followTerminal = v;
    window.App.terminal.onFollowChanged(v);
  }, on);
}

async function connect(name, port) {
  const id = await exec(async (n, p, user, password) => {
    const saved = await window.api.connections.save({ name: n, host: '127.0.0.1', port: p, username: user, authType: 'password',
      password, privateKeyPath: '', agent: '', hostKeyPolicy: 'tofu', homeDir: '', jump: [], forwards: [], restoreForwards: false });
    await window.App.connections.refresh();
    return saved.id;
  }, name, port, hosts.user, hosts.password);
  await exec((i) => window.App.connections.connect(i, { force: true }), id);
  await until(async () => (await exec((i) => (window.App.state.sessions.get(i) || {}).state, id)) === 'connected',
    30000, name + ' connected');
  await until(async () => (await exec(() => window.App.state.activeId)) === id, 5000, name + ' owns the workspace');
  ids[name] = id;
  return id;
}

test.before(async () => {
  testHosts = await startTestHosts();
  hosts = testHosts.info;
  fs.writeFileSync(path.join(dataDir, 'config.json'), JSON.stringify({ connections: [], settings: { language: 'en' } }), { mode: 0o600 });
  fs.mkdirSync(path.join(files, 'real-dir'));
  fs.symlinkSync(path.join(files, 'real-dir'), path.join(files, 'link-dir'));
  driver = await app.open({ env: { OTL_DATA_DIR: dataDir, SHELL: '/bin/bash' }, rect: { width: 1280, height: 820 } });
  // The transfer station's panel starts open beside the views; these checks are about the
  // view's own width, so it is collapsed (the flag is stored, a reload keeps it).
  await exec(() => window.App.transfer.toggle(false));
  // The file browser's hooks that a link click calls, recorded.
  await exec(() => {
    window.__filesCalls = [];
    for (const name of ['ensureLocal', 'suspendFollow', 'setCwd', 'focusCwd', 'openFileByPath', 'followCwd']) {
      window.App.files[name] = (...args) => { window.__filesCalls.push([name, ...args]); };
    }
    window.App.files.targetId = () => 'local';
  });
});

test.after(async () => {
  await app.close();
  if (testHosts) await testHosts.stop();
  fs.rmSync(dataDir, { recursive: true, force: true });
  fs.rmSync(files, { recursive: true, force: true });
});

test('the local terminal opens at boot and echoes what is typed', async () => {
  const pane = await ready('the local terminal');
  assert.equal(pane.id, 'local::1');
  assert.match(pane.backendId, /^local-\d+$/);
  await type('echo "local-$((6*7))"' + Key.ENTER);
  await sawOutput(/^local-42$/m, 'the local echo');
  assert.deepEqual(await text('.terminal-tab-label'), ['Terminal 1']);
  await shot('local-terminal');
});

test('the terminal paints with each page theme and its tab speaks both languages', async () => {
  for (const theme of ['daylight', 'phosphor', 'nebula', 'midnight']) {
    await exec((id) => window.App.setTheme(id), theme);
    const [painted, page] = await exec(() => [window.App.terminal.activePane().term.options.theme.background,
      getComputedStyle(document.documentElement).getPropertyValue('--bg').trim()]);
    assert.equal(painted, page, theme);
    if (theme !== 'midnight') await shot('local-theme-' + theme);
  }
  await exec(() => window.App.setLang('zh'));
  assert.deepEqual(await text('.terminal-tab-label'), ['终端 1']);
  await shot('local-terminal-zh');
  await exec(() => window.App.setLang('en'));
  assert.deepEqual(await text('.terminal-tab-label'), ['Terminal 1']);
});

test('follow installs the hook in local bash and reports cd; a local link to a directory opens as a directory', async () => {
  await followOn(true);
  await until(async () => (await active()).integration, 15000, 'the hook', active);
  await type('cd ' + files + Key.ENTER);
  await until(async () => (await active()).remoteCwd === files, 10000, 'the working directory', active);
  await type('clear; echo ./link-dir/' + Key.ENTER);
  await sawOutput(/^\.\/link-dir\/$/m, 'the printed link');
  // The cell of the printed path, from the emulator's own geometry.
  const at = await exec(() => {
    const p = window.App.terminal.activePane();
    const b = p.term.buffer.active;
    let row = -1;
    for (let i = 0; i < b.length; i += 1) if (b.getLine(i).translateToString(true) === './link-dir/') row = i;
    const rect = p.el.querySelector('.xterm-screen').getBoundingClientRect();
    const w = rect.width / p.term.cols;
    const h = rect.height / p.term.rows;
    return { x: Math.round(rect.left + w * 3.5), y: Math.round(rect.top + h * (row - b.viewportY + 0.5)) };
  });
  const actions = driver.actions({ async: true });
  await actions.move({ origin: Origin.VIEWPORT, x: at.x, y: at.y }).perform();
  await until(() => exec(() => Boolean(document.querySelector('.terminal-pane:not([hidden]) .xterm-cursor-pointer'))),
    3000, 'the link under the pointer');
  // The driver applies a held key to pointer events only when it was pressed in its own step.
  await driver.actions({ async: true }).keyDown(Key.CONTROL).perform();
  await driver.actions({ async: true }).move({ origin: Origin.VIEWPORT, x: at.x, y: at.y }).press().release().perform();
  await driver.actions({ async: true }).keyUp(Key.CONTROL).perform();
  const calls = await until(async () => { const c = await exec(() => window.__filesCalls); return c.some((x) => x[0] === 'setCwd') && c; },
    10000, 'the directory opened', () => exec(() => window.__filesCalls));
  const target = path.join(files, 'link-dir');
  assert.deepEqual(calls.find((c) => c[0] === 'setCwd'), ['setCwd', target, { follow: false, reveal: false }],
    'the link to a directory opens as a directory, under the path as written');
  assert.ok(!calls.some((c) => c[0] === 'openFileByPath'));
  await exec(() => window.App.switchTab('terminal'));
  await followOn(false);
});

test('an SSH terminal on bash echoes, follows cd, defers while vim runs, and sees the window size', async () => {
  await followOn(false);
  await connect('bash', hosts.bashPort);
  const pane = await ready('the bash terminal');
  assert.match(pane.backendId, /^term-\d+$/);
  await type('echo "remote-$((6*7))"' + Key.ENTER);
  await sawOutput(/^remote-42$/m, 'the remote echo');
  await type('stty size' + Key.ENTER);
  await sawOutput(new RegExp(`^${pane.rows} ${pane.cols}$`, 'm'), 'the size the shell sees');
  await shot('ssh-bash');

  // A smaller window: the emulator refits and the remote shell learns the new size.
  await driver.manage().window().setRect({ width: 980, height: 700 });
  const smaller = await until(async () => { const p = await active(); return p.cols < pane.cols && p; }, 5000, 'the refit', active);
  await type('clear; stty size' + Key.ENTER);
  await sawOutput(new RegExp(`^${smaller.rows} ${smaller.cols}$`, 'm'), 'the new size the shell sees');
  await driver.manage().window().setRect({ width: 1280, height: 820 });

  // vim owns the screen: the hook waits, and goes in once vim has quit.
  await type('vim' + Key.ENTER);
  await until(async () => (await active()).buffer === 'alternate', 10000, 'vim on the alternate screen', active);
  await followOn(true);
  await until(async () => (await active()).followDeferred === 'alternate', 5000, 'the deferral', active);
  await shot('ssh-bash-vim-deferred');
  await type(Key.ESCAPE + ':q' + Key.ENTER);
  await until(async () => (await active()).integration, 15000, 'the hook after vim', active);
  await type('cd /tmp' + Key.ENTER);
  await until(async () => (await active()).remoteCwd === '/tmp', 10000, 'the remote working directory', active);
});

test('the ninth tab on a host is refused and the limit shows', async () => {
  for (let i = 0; i < 7; i += 1) await exec(() => { window.App.terminal.createActive(); });
  assert.equal((await active()).tabs, 8);
  assert.equal(await exec(() => document.querySelector('.terminal-new').disabled), true);
  await exec(() => { window.App.terminal.createActive(); });
  await until(async () => (await text('.toast-msg')).includes('Each host supports at most 8 terminals'), 3000, 'the limit toast');
  assert.deepEqual(await text('.terminal-limit'), ['Limit reached (8)']);
  await ready('the eighth tab');
  await shot('ssh-limit');
  // Back to three tabs, the second active, through the close buttons.
  for (let i = 0; i < 5; i += 1) {
    const closes = await driver.findElements(By.css('.terminal-tab .terminal-tab-close'));
    await closes[closes.length - 1].click();
  }
  await driver.findElement(By.css('.terminal-tab:nth-child(2)')).click();
  const p = await ready('the second tab');
  assert.deepEqual([p.tabs, p.index], [3, 1]);
});

test('a session the server ends comes back with the same tabs and the same active one', async () => {
  const id = ids.bash;
  assert.equal(await testHosts.command('drop bash'), 'dropped');
  await until(async () => (await exec((i) => (window.App.state.sessions.get(i) || {}).state, id)) !== 'connected', 10000, 'the drop');
  await until(async () => (await exec((i) => window.App.terminal.hosts.get(i).ids.length, id)) === 0, 5000, 'the panes removed');
  await shot('ssh-dropped');
  await until(async () => (await exec(() => { const b = document.getElementById('btn-reconnect-now'); return b && !b.disabled && b.offsetParent !== null; })),
    10000, 'the reconnect button');
  await driver.findElement(By.id('btn-reconnect-now')).click();
  const p = await ready('the rebuilt tab');
  assert.deepEqual([p.tabs, p.index, p.id], [3, 1, id + '::2']);
  // Follow is on: the new shell gets its hook first (keys typed meanwhile would be cleared).
  await until(async () => (await active()).integration, 15000, 'the hook in the rebuilt tab', active);
  await type('echo back-again' + Key.ENTER);
  await sawOutput(/^back-again$/m, 'the echo after the reconnect');
  await shot('ssh-rebuilt');
});

test('zsh gets the hook and follows cd; /bin/sh is refused', async () => {
  await connect('zsh', hosts.zshPort);
  await ready('the zsh terminal');
  await until(async () => (await active()).integration, 15000, 'the zsh hook', active);
  await type('cd /usr' + Key.ENTER);
  await until(async () => (await active()).remoteCwd === '/usr', 10000, 'the zsh working directory', active);
  await shot('ssh-zsh');

  await connect('sh', hosts.shPort);
  await ready('the sh terminal');
  await until(async () => (await active()).followError === 'This shell does not support directory sync', 10000, 'the refusal', active);
  await followOn(false);
});

test('a shell that exits leaves its notice, and Reopen starts a new one in the same tab', async () => {
  const before = await ready('the sh terminal');
  await type('exit 3' + Key.ENTER);
  await until(async () => (await active()).status === 'closed', 10000, 'the closed pane', active);
  const notice = (await text('.terminal-pane:not([hidden]) .terminal-notice-text'))[0];
  assert.match(notice, /^The remote shell exited( · exit 3)?$/);
  await shot('ssh-exited-notice');
  await driver.findElement(By.css('.terminal-pane:not([hidden]) .terminal-reopen')).click();
  const after = await ready('the reopened terminal');
  assert.equal(after.id, before.id);
  assert.notEqual(after.backendId, before.backendId);
  assert.equal(await exec(() => document.querySelector('.terminal-pane:not([hidden]) .terminal-notice').hidden), true);
});

test('closing the last tab leaves the empty state with its New terminal button', async () => {
  await driver.findElement(By.css('.terminal-tab .terminal-tab-close')).click();
  await until(async () => (await active()) === null, 5000, 'no pane');
  assert.deepEqual(await text('.terminal-empty-title'), ['No terminal on this host yet']);
  await shot('ssh-empty');
  await driver.findElement(By.css('.terminal-empty-new')).click();
  await ready('the new tab');
  assert.deepEqual(await text('.terminal-tab-label'), ['Terminal 1']);
});
