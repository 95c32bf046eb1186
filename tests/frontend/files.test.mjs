// The file browser's pure rules, run on the real files.js: path arithmetic, the recent list and
// the transfer selection; its home-folder choice against a facade answering from a table; and
// what it hears from the shell on tab switches, in mini mode and at boot, from the sidebar, and
// from the terminal.
import test from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { loadPage, readFrontend } from './page-context.mjs';

const plain = (v) => JSON.parse(JSON.stringify(v));

function loadFiles(api = {}) {
  const page = loadPage(['i18n.js', 'ui.js', 'sessions.js', 'remote-path.js', 'files.js'], { globals: { api } });
  return page.App.files;
}

test('path arithmetic', () => {
  const { join, dirname, basename, normalize, isUnder, isMarkdown } = loadFiles().paths;
  const cases = [
    [join, ['/', 'a'], '/a'], [join, ['/srv', 'a'], '/srv/a'], [join, ['/srv/', 'a'], '/srv/a'],
    [dirname, ['/a'], '/'], [dirname, ['/'], '/'], [dirname, ['a'], '/'], [dirname, ['/a/b/c'], '/a/b'],
    [basename, ['/a/b.txt'], 'b.txt'], [basename, ['/'], ''], [basename, ['plain'], 'plain'],
    [normalize, ['/a/./b//c/'], '/a/b/c'], [normalize, ['/a/b/../../..'], '/'], [normalize, ['a/../b'], '/b'], [normalize, [''], '/'],
    [isUnder, ['/', '/anything/at/all'], true], [isUnder, ['/srv', '/srv'], true], [isUnder, ['/srv/', '/srv/x'], true],
    [isUnder, ['/srv', '/srvx/y'], false], [isUnder, ['/srv/a', '/srv/a/../b'], false], [isUnder, [null, '/x'], false],
    [isMarkdown, ['/r/README.MD'], true], [isMarkdown, ['a.markdown'], true], [isMarkdown, ['a.mdown'], true],
    [isMarkdown, ['a.mkd'], true], [isMarkdown, ['a.mdx'], false], [isMarkdown, ['md'], false],
  ];
  for (const [fn, args, want] of cases) assert.equal(fn(...args), want, `${fn.name}(${args.join(', ')})`);
});

test('the recent list: newest first, unique by target and path, forty at most', () => {
  const { recentPush, recentFromStored, recentRename, recentForget, recentUnique } = loadFiles().rules;
  const item = (connId, path, at = 0) => ({ connId, path, name: path.split('/').pop(), at });
  let list = [];
  for (let i = 1; i <= 41; i++) list = recentPush(list, item('c1', `/f${i}`, i));
  assert.equal(list.length, 40);
  assert.equal(list[0].path, '/f41');
  assert.equal(list.some((r) => r.path === '/f1'), false, 'the 41st open drops the oldest');
  list = recentPush(list, item('c1', '/f20', 99));
  assert.deepEqual(plain(list.slice(0, 2).map((r) => r.path)), ['/f20', '/f41']);
  assert.equal(list.filter((r) => r.path === '/f20').length, 1, 'reopening moves without a duplicate');
  assert.equal(recentPush(list, item('local', '/f20')).filter((r) => r.path === '/f20').length, 2, 'another target is another item');

  assert.deepEqual(plain(recentFromStored([item('c1', '/a'), { connId: '', path: '/b' }, { path: '/c' }, null, 'x', item('local', '/d')]))
    .map((r) => r.path), ['/a', '/d']);
  assert.deepEqual(plain(recentFromStored({ not: 'a list' })), []);
  assert.equal(recentUnique([item('c1', '/a'), item('c1', '/a'), item('c1', '/b')], 40).length, 2);

  const before = [item('c1', '/old.txt'), item('c2', '/old.txt'), item('c1', '/new.txt')];
  const renamed = recentRename(before, 'c1', '/old.txt', '/new.txt');
  assert.equal(renamed.changed, true);
  assert.deepEqual(plain(renamed.list).map((r) => [r.connId, r.path, r.name]), [['c1', '/new.txt', 'new.txt'], ['c2', '/old.txt', 'old.txt']],
    'only the same target is rewritten, and a name already listed stays once');
  assert.equal(recentRename(before, 'c3', '/old.txt', '/x').changed, false);
  const forgotten = recentForget(before, 'c1');
  assert.deepEqual([forgotten.changed, forgotten.list.length], [true, 1]);
  assert.equal(recentForget(before, 'c9').changed, false);
});

test('the transfer selection follows clicks, checkboxes and Shift ranges over the rows on screen', () => {
  const { selectionAfterClick } = loadFiles().rules;
  // The files on screen, in order; /d/x sits in a closed folder and is not among them.
  const shown = ['/a', '/b', '/c', '/e'];
  const run = (clicks, start = []) => {
    let state = { selection: new Set(start), anchor: null };
    for (const c of clicks) state = selectionAfterClick(state.selection, state.anchor, { kind: 'file', ...c }, shown);
    return [[...state.selection].sort(), state.anchor];
  };
  const cases = [
    ['plain click', [{ path: '/b' }], [['/b'], '/b']],
    ['plain click replaces', [{ path: '/a', toggle: true }, { path: '/c' }], [['/c'], '/c']],
    ['ctrl toggles on and off', [{ path: '/a', toggle: true }, { path: '/b', toggle: true }, { path: '/a', toggle: true }], [['/b'], '/a']],
    ['checkbox adds and anchors', [{ path: '/c', checkbox: true }, { path: '/a', checkbox: true }], [['/a', '/c'], '/a']],
    ['shift range downwards', [{ path: '/a' }, { path: '/c', range: true }], [['/a', '/b', '/c'], '/c']],
    ['shift range upwards keeps the rest', [{ path: '/e', toggle: true }, { path: '/c', toggle: true }, { path: '/a', range: true }],
      [['/a', '/b', '/c', '/e'], '/a']],
    ['shift without an anchor is a plain click', [{ path: '/c', range: true }], [['/c'], '/c']],
    ['anchor inside a closed folder adds only the clicked file', [{ path: '/d/x', checkbox: true }, { path: '/e', range: true }],
      [['/d/x', '/e'], '/e']],
    ['a folder click empties it', [{ path: '/a' }, { path: '/b', toggle: true }, { path: '/d', kind: 'dir' }], [[], null]],
  ];
  for (const [what, clicks, want] of cases) assert.deepEqual(plain(run(clicks)), want, what);
});

test('a drag carries a folder as a folder, a row of a larger selection as the selection, else the row', () => {
  const { dragEntries } = loadFiles().rules;
  const row = (path, type = 'file') => ({ path, name: path.slice(1), size: 1, type });
  const ordered = [row('/a'), row('/c')];
  assert.deepEqual(plain(dragEntries(row('/d', 'dir'), new Set(['/a', '/c']), ordered)), { kind: 'dir' });
  assert.deepEqual(plain(dragEntries(row('/c'), new Set(['/a', '/c']), ordered)).map((r) => r.path), ['/a', '/c']);
  assert.deepEqual(plain(dragEntries(row('/b'), new Set(['/a', '/c']), ordered)).map((r) => r.path), ['/b']);
  assert.deepEqual(plain(dragEntries(row('/a'), new Set(['/a']), [row('/a')])).map((r) => r.path), ['/a']);
});

test('the home folder: the saved one when it is a folder, else the target home with a warning', async () => {
  const fs = {
    '/home/u': 'dir', '/home/u/proj': 'dir', '/srv/data': 'dir', '/etc/passwd': 'file',
  };
  const api = {
    fs: {
      home: async () => '/home/u',
      realpath: async (id, p) => { if (!(p in fs) && p !== '/srv/link') throw new Error('ENOENT'); return p === '/srv/link' ? '/srv/data' : p; },
      stat: async (id, p) => ({ type: fs[p], size: 0 }),
    },
  };
  const page = loadPage(['i18n.js', 'ui.js', 'sessions.js', 'remote-path.js', 'files.js'], { globals: { api } });
  const warnings = [];
  page.App.toast = (text, opts) => warnings.push([text, opts.type]);
  const cases = [
    ['', '/home/u', false], ['  ', '/home/u', false], ['~', '/home/u', false], ['~/proj', '/home/u/proj', false],
    ['/srv/link', '/srv/data', false], ['/etc/passwd', '/home/u', true], ['/nowhere', '/home/u', true],
  ];
  for (const [homeDir, want, warned] of cases) {
    page.App.state.connections = [{ id: 'c1', homeDir }];
    warnings.length = 0;
    assert.equal(await page.App.files.homePath('c1'), want, JSON.stringify(homeDir));
    assert.equal(warnings.length, warned ? 1 : 0, JSON.stringify(homeDir));
    if (warned) assert.match(warnings[0][0], new RegExp(homeDir.trim()));
  }
  assert.equal(await page.App.files.homePath('local'), '/home/u');
});

// The browser with its hooks recorded in place of their work.
function recordedFiles(modules, api) {
  const calls = [];
  const page = loadPage(['i18n.js', 'ui.js', 'sessions.js', 'remote-path.js', ...modules, 'files.js'], { globals: { api } });
  const files = page.App.files;
  const hook = (name, value) => (...args) => { calls.push([name, ...args]); return value; };
  for (const name of ['onViewHidden', 'onViewShown', 'applyFollowCwd', 'ensureRecent', 'renderRecent', 'loadFollowTerminal',
    'syncTargetChrome', 'setFollowTerminal', 'init', 'closeEditor', 'resetTargetView']) files[name] = hook(name);
  files.ensureLocal = hook('ensureLocal', Promise.resolve(true));
  return { page, App: page.App, calls };
}

test('the view hears the shell on tab switches, mini mode and at boot, in the old order', async () => {
  const api = {
    app: { info: async () => ({ version: '1' }), rebuildMenu: async () => null },
    settings: { get: async (k, d) => d, set: async () => null },
    window: { state: async () => ({ mini: false, pinned: true }), setMini: async (mini) => ({ mini }) },
    on: () => () => {},
  };
  const { page, App, calls } = recordedFiles([], api);
  for (const name of ['layout.js', 'app.js']) vm.runInContext(readFrontend(name), page, { filename: name });
  await App.booted;
  assert.deepEqual(calls.map((c) => c[0]), ['loadFollowTerminal', 'ensureRecent', 'renderRecent']);

  const cases = [
    [() => { App.state.localActive = true; App.switchTab('files'); }, ['onViewShown', 'ensureLocal', 'applyFollowCwd']],
    [() => App.switchTab('terminal'), ['onViewHidden']],
    [() => App.switchTab('files'), ['onViewShown', 'ensureLocal', 'applyFollowCwd'], 'every local visit'],
    [() => { App.state.localActive = false; App.switchTab('files'); }, ['onViewShown', 'applyFollowCwd']],
    [() => App.setMini(true), ['onViewHidden']],
    [() => App.setMini(false), ['onViewShown']],
    // The browser redraws its own texts, the recent list among them, then its chrome.
    [() => App.setLang('zh'), ['renderRecent', 'syncTargetChrome']],
  ];
  for (const [act, want, what] of cases) {
    calls.length = 0;
    await act();
    await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual(calls.map((c) => c[0]), want, what || want.join(' '));
  }

  // The follow shortcut flips the switch from where it stands.
  for (const on of [false, true]) {
    calls.length = 0;
    App.files.followTerminal = on;
    App.emit(App.EVENTS.followToggleWanted, {});
    assert.deepEqual(calls, [['setFollowTerminal', !on]]);
  }
});

test('the browser takes the terminal\'s directory and clicked paths from the hub, in the old order', async () => {
  const page = loadPage(['i18n.js', 'ui.js', 'sessions.js', 'remote-path.js', 'files.js'], { globals: { api: {} } });
  const { App } = page;
  const files = App.files;
  const steps = [];
  let ensureGate = Promise.resolve(true);
  files.setCwd = (path, opts) => { steps.push(['setCwd', path, plain(opts)]); return Promise.resolve(true); };
  files.focusCwd = () => steps.push(['focusCwd']);
  files.openFileByPath = (path, opts) => { steps.push(['openFileByPath', path, plain(opts)]); return Promise.resolve(true); };
  files.ensureLocal = () => { steps.push(['ensureLocal']); return ensureGate; };
  App.on(App.EVENTS.tabWanted, (p) => steps.push(['switchTab', p.name, App.state.followSuspendedPath]));

  files.followTerminal = false;
  App.emit('terminal-cwd', { hostId: 'c1', path: '/srv/a/' });
  files.followTerminal = true;
  App.emit('terminal-cwd', { hostId: 'c1', path: '/srv/a/' });
  assert.deepEqual(steps, [['setCwd', '/srv/a', { follow: true, stat: true }]], 'only while following');

  const dir = { type: 'dir' };
  const file = { type: 'file', size: 3 };
  const cases = [
    [{ hostId: 'c1', path: '/srv/d', stat: dir, mode: 'edit' },
      [['switchTab', 'files', '/srv/d'], ['setCwd', '/srv/d', { follow: false, reveal: false }], ['focusCwd']]],
    [{ hostId: 'c1', path: '/srv/r.md', stat: file, mode: 'preview' },
      [['switchTab', 'files', '/srv/r.md'], ['openFileByPath', '/srv/r.md', { mode: 'preview', stat: file, hostId: 'c1' }]]],
    [{ hostId: 'local', path: '/w/x', stat: file, mode: 'edit' },
      [['ensureLocal'], ['switchTab', 'files', '/w/x'], ['openFileByPath', '/w/x', { mode: 'edit', stat: file, hostId: 'local' }]]],
  ];
  for (const [request, want] of cases) {
    steps.length = 0;
    App.emit('open-path', { ...request, stillWanted: () => true });
    await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual(steps, want, request.path);
    assert.equal(App.state.followSuspended, true, 'follow waits while the clicked path is shown');
  }

  // The terminal let go of the click while the local tree was listed: nothing more happens.
  steps.length = 0;
  let owned = true;
  let listed;
  ensureGate = new Promise((r) => { listed = r; });
  App.emit('open-path', { hostId: 'local', path: '/w/y', stat: dir, mode: 'edit', stillWanted: () => owned });
  owned = false;
  listed(true);
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(steps, [['ensureLocal']]);
});

test('the view hears the sidebar: a host taken up, the local workspace entered and closed', async () => {
  const ok = (value) => async () => value;
  const api = { connections: { list: ok([]) }, session: { connect: ok(null), disconnect: ok(null) } };
  const { page, App, calls } = recordedFiles(['connections.js'], api);
  const toasts = [];
  App.confirm = async () => true;
  App.toast = (text, opts) => { if (opts.type === 'error') toasts.push([text, opts.title]); };
  App.state.connections = [{ id: 'c1', host: 'h', username: 'u' }];
  const names = () => calls.map((c) => c.slice(0, 2).join(' '));
  const cases = [
    [() => App.connections.connect('c1'), ['init c1']],
    [() => App.connections.activateLocal(), ['closeEditor']],
    [() => App.connections.closeLocal(), ['resetTargetView']],
  ];
  for (const [act, want] of cases) {
    calls.length = 0;
    assert.equal(await act(), true);
    assert.deepEqual(names(), want);
  }
  assert.deepEqual(toasts, []);

  // A host whose listing fails is still taken up; the failure is told under the listing's title.
  App.files.init = async () => { throw new Error('EACCES: no home'); };
  assert.equal(await App.connections.connect('c1', { force: true }), true);
  assert.equal(App.state.activeId, 'c1');
  assert.deepEqual(toasts, [['EACCES: no home', page.t('files.listFailed')]]);
});

test('the document area\'s keys and buttons reach the editor\'s entry points over the hub', async () => {
  const { App, calls } = recordedFiles([], {});
  const hook = (name) => (...args) => { calls.push([name, ...args]); };
  for (const name of ['onEditorInput', 'save', 'syncGutter', 'toggleMdMode', 'clearRecent', 'revealInTree']) App.files[name] = hook(name);
  const toasts = [];
  App.toast = (text, opts) => toasts.push([text, opts.type]);
  App.files.setEditorEncoding = async (value) => { calls.push(['setEditorEncoding', value]); if (value === 'bad') throw new Error('EINVAL: bad'); };
  const cases = [
    [{ action: 'input' }, ['onEditorInput']],
    [{ action: 'save' }, ['save']],
    [{ action: 'gutter' }, ['syncGutter']],
    [{ action: 'markdown' }, ['toggleMdMode']],
    [{ action: 'clear-recent' }, ['clearRecent']],
    [{ action: 'close' }, ['closeEditor']],
    [{ action: 'reveal', path: '/srv/a.txt' }, ['revealInTree', '/srv/a.txt']],
    [{ action: 'encoding', value: 'gbk' }, ['setEditorEncoding', 'gbk']],
    [{ action: 'toString' }, null],
  ];
  for (const [payload, want] of cases) {
    calls.length = 0;
    App.emit('editor-action', payload);
    await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual(calls, want ? [want] : [], payload.action);
  }
  assert.deepEqual(toasts, []);
  App.emit('editor-action', { action: 'encoding', value: 'bad' });
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(toasts, [['EINVAL: bad', 'error']]);
});
