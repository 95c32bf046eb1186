import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, makeStorage } from './page-context.mjs';

// The real panel module over a scripted facade: `snapshots` are answered in request order, each
// held until the test lets it go; the subscriber's handler is kept so the test can send events.
function loadTransfer({ lang = 'en', storage = makeStorage(), connections = [], sessions = [], globals = {} } = {}) {
  const back = { handler: null, calls: [], pendingSnapshots: [] };
  const api = {
    transfer: {
      subscribe: (handler) => { back.handler = handler; back.calls.push('subscribe'); return Promise.resolve({}); },
      snapshot: () => new Promise((resolve, reject) => {
        back.calls.push('snapshot');
        back.pendingSnapshots.push({ resolve, reject });
      }),
    },
    on: () => () => {},
  };
  const page = loadPage(['i18n.js', 'ui.js', 'transfer.js'], { globals: { api, ...globals }, storage });
  page.setLang(lang);
  const App = page.App;
  App.state.connections = connections;
  for (const [id, state] of sessions) App.state.sessions.set(id, { state });
  const toasts = [];
  App.toast = (message, options = {}) => { toasts.push([options.type || 'info', String(message), options.title || '']); return null; };
  return { page, App, T: App.transfer, R: App.transfer.rules, back, toasts };
}

// Values from the page's own realm, compared as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));
const settle = () => new Promise((r) => setTimeout(r, 0));
const entry = (id, over = {}) => ({ id, name: id + '.txt', size: 10, sourceKind: 'remote', sourcePath: '/srv/' + id + '.txt',
  connectionId: 'c1', status: 'ready', error: null, cacheFile: id + '.txt', createdAt: 1, updatedAt: 1, deliveries: [], ...over });
const job = (id, entryId, over = {}) => ({ id, entryId, kind: 'fetch', connectionId: 'c1', state: 'running', bytes: 0, total: 10,
  error: null, batchId: null, createdAt: 1, updatedAt: 1, ...over });
const snapshot = (entries, jobs = []) => ({ version: 1, settings: { stationDir: '/st', quotaBytes: 10737418240 }, activeDir: '/st',
  fallback: false, degraded: false, initError: null, entries, jobs });

test('events before the first snapshot are applied after it, in order, under the updatedAt rule', async () => {
  const { T, back, toasts } = loadTransfer();
  const started = T.init();
  await settle();
  assert.deepEqual(back.calls, ['subscribe', 'snapshot']);
  // Sent while the snapshot is on its way: a newer progress, then an older one for the same job.
  back.handler({ type: 'jobProgress', job: job('j1', 'a', { bytes: 6, updatedAt: 5 }) });
  back.handler({ type: 'jobProgress', job: job('j1', 'a', { bytes: 2, updatedAt: 3 }) });
  back.handler({ type: 'entryUpdated', entry: entry('b', { createdAt: 2, updatedAt: 2, status: 'fetching' }) });
  assert.equal(T.state.entries.length, 0, 'nothing is applied before the snapshot');
  back.pendingSnapshots.shift().resolve(snapshot([entry('a', { status: 'fetching' })], [job('j1', 'a', { bytes: 1 })]));
  await started;
  assert.equal(T.state.ready, true);
  assert.deepEqual(T.state.entries.map((e) => e.id), ['a', 'b']);
  assert.equal(T.state.jobs.get('j1').bytes, 6, 'an older jobProgress does not move the bar back');
  assert.equal(T.state.pending.length, 0);
  // The plaintext notice, once.
  assert.equal(toasts.filter(([type, , title]) => type === 'warn' && title === 'Local cache is plaintext').length, 1);
});

test('a removed entry stays gone until the next snapshot, and the newest snapshot request wins', async () => {
  const { T, back } = loadTransfer({ storage: makeStorage({ 'otl.transferPlainNotice': '1' }) });
  const started = T.init();
  await settle();
  back.pendingSnapshots.shift().resolve(snapshot([entry('a'), entry('b', { createdAt: 2 })]));
  await started;

  back.handler({ type: 'entryRemoved', entryId: 'a' });
  back.handler({ type: 'entryUpdated', entry: entry('a', { updatedAt: 9 }) });
  assert.deepEqual(T.state.entries.map((e) => e.id), ['b'], 'a late entryUpdated does not bring it back');

  const older = T.refreshSnapshot();
  const newer = T.refreshSnapshot();
  const [first, second] = back.pendingSnapshots.splice(0, 2);
  second.resolve(snapshot([entry('a', { updatedAt: 9 }), entry('c')]));
  assert.equal(await newer, true);
  first.resolve(snapshot([entry('stale')]));
  assert.equal(await older, false, 'an answer to an older request is dropped');
  assert.deepEqual(T.state.entries.map((e) => e.id).sort(), ['a', 'c'], 'the snapshot is authoritative again');

  back.handler({ type: 'cleared', entries: 2 });
  assert.equal(T.state.entries.length, 0);
  back.handler({ type: 'entryUpdated', entry: entry('c', { updatedAt: 99 }) });
  assert.equal(T.state.entries.length, 0, 'a clear tombstones every entry it removed');
});

test('status text and target chips follow the first matching rule', () => {
  const { R, App } = loadTransfer({ connections: [{ id: 'c1', name: 'alpha' }, { id: 'c2', username: 'bob' }] });
  const jobs = (...list) => new Map(list.map((j) => [j.id, j]));
  const cases = [
    [entry('a', { status: 'fetching' }), jobs(job('j', 'a', { state: 'queued', bytes: 0 })), 'Queued 0%', true],
    [entry('a', { status: 'fetching' }), jobs(job('j', 'a', { bytes: 5 })), 'Fetching 50%', true],
    [entry('a'), jobs(job('j', 'a', { kind: 'send', connectionId: 'c2', bytes: 10 })), 'Sending 100% · bob', true],
    [entry('a', { status: 'fetching' }), jobs(), 'Fetching', true],
    [entry('a', { status: 'sending' }), jobs(), 'Sending', true],
    [entry('a', { status: 'error', error: { code: 'x', message: 'm' } }), jobs(), 'Fetch failed', false],
    [entry('a', { status: 'missing' }), jobs(), 'Cache missing', false],
    [entry('a', { error: { code: 'ECONFLICT', message: 'm' } }), jobs(), 'Send failed', false],
    [entry('a'), jobs(job('old', 'a', { state: 'done', bytes: 10 })), 'Ready', false],
  ];
  for (const [e, j, text, busy] of cases) {
    const s = R.statusOf(e, j);
    assert.equal(s.text, text);
    assert.equal(s.busy, busy, text);
  }
  assert.equal(R.jobPercent({ bytes: 1, total: 0 }), 0);
  assert.equal(R.jobPercent({ bytes: 30, total: 10 }), 100);

  const delivered = entry('a', { deliveries: [
    { connectionId: 'c1', targetDir: '/in', targetPath: '/in/a.txt', name: 'a.txt', completedAt: 1, status: 'delivered' },
    { connectionId: 'c1', targetDir: '/in2', targetPath: '/in2/a.txt', name: 'a.txt', completedAt: 2, status: 'delivered' },
  ] });
  const chips = R.chipsOf(delivered, jobs(
    job('s1', 'a', { kind: 'send', connectionId: 'c2', state: 'failed', updatedAt: 2, error: { code: 'ECONFLICT', message: '/x appeared during upload' } }),
    job('s2', 'a', { kind: 'send', connectionId: 'c1', state: 'cancelled', updatedAt: 3 }),
    job('s3', 'a', { kind: 'send', connectionId: 'c3', state: 'running', bytes: 4 })));
  assert.deepEqual(plain(chips.map((c) => [c.kind, c.text, c.title])), [
    ['active', 'c3 40%', ''],
    ['done', 'alpha ✓', 'Upload to /in'],
    ['failed', 'bob Failed', '/x appeared during upload'],
  ], 'one chip per delivered connection; the newest failed send elsewhere');
  assert.deepEqual(plain(R.chipsOf(entry('a'), jobs()).map((c) => c.text)), ['Not sent']);
  assert.equal(App.transfer.connectionLabel(null), 'This PC');

  assert.equal(R.errorText({ code: 'ETOOLARGE', message: 'File is 9 bytes' }), 'File is 9 bytes');
  assert.equal(R.errorText({ code: 'ENOENT', message: 'x' }), App.errMsg({ code: 'ENOENT', message: 'x' }));
  assert.equal(R.errorText({ code: 'odd', message: '' }), 'Transfer failed');
});

test('retry is offered by status, source kind and a remembered send target', () => {
  const { R } = loadTransfer();
  const none = new Map();
  const remembered = new Map([['a', { connectionId: 'c1', targetDir: '/in', targetPath: '/in/a.txt' }]]);
  const err = { code: 'sftp', message: 'x' };
  assert.equal(R.retryOffer(entry('a', { status: 'error', error: err }), none, none).label, 'Fetch again');
  assert.equal(R.retryOffer(entry('a', { status: 'missing' }), none, none).kind, 'fetch');
  assert.equal(R.retryOffer(entry('a', { status: 'error', sourceKind: 'localStaged', error: err }), none, none), null);
  assert.equal(R.retryOffer(entry('a', { error: err }), none, remembered).label, 'Send again');
  assert.equal(R.retryOffer(entry('a', { error: err }), none, none), null);
  const busy = new Map([['j', job('j', 'a', { state: 'queued' })]]);
  assert.equal(R.retryOffer(entry('a', { status: 'error', error: err }), busy, none), null, 'not while a job runs');
});

test('the settings dialog checks the directory and a quota of 1 to 1024 GB', () => {
  const { R } = loadTransfer();
  const cases = [
    [' /data/st ', '1.25', { stationDir: '/data/st', quotaBytes: 1342177280 }],
    ['/st', '1024', { stationDir: '/st', quotaBytes: 1099511627776 }],
    ['/st', '0.5', { warning: 'transfer.settings.invalidQuota' }],
    ['/st', '1025', { warning: 'transfer.settings.invalidQuota' }],
    ['/st', 'ten', { warning: 'transfer.settings.invalidQuota' }],
    ['/st', '', { warning: 'transfer.settings.invalidQuota' }],
    ['  ', '10', { warning: 'transfer.settings.dirRequired' }],
  ];
  for (const [dir, quota, expected] of cases) assert.deepEqual({ ...R.checkSettings(dir, quota) }, expected, `${dir} ${quota}`);
  assert.equal(R.quotaGb(10737418240), 10);
  assert.equal(R.quotaGb(1342177280), 1.25);
  assert.equal(R.quotaGb(1000000000), 0.93);
  assert.equal(R.clampWidth('600'), 520);
  assert.equal(R.clampWidth('abc'), 320);
  assert.equal(R.clampWidth(100), 280);
});

test('decisions from conflict answers: apply-to-all reuses the action, never an overwrite of a folder', async () => {
  const { R } = loadTransfer();
  const item = (id, over = {}) => ({ entryId: id, name: id, size: 1, targetPath: '/in/' + id, exists: true, kind: 'file',
    suggestedName: id + ' (1)', overwriteAllowed: true, ...over });
  const plan = { planId: 'p', connectionId: 'c2', targetDir: '/in/', items: [item('a'), item('free', { exists: false, kind: null }), item('b'), item('d', { kind: 'dir', overwriteAllowed: false })] };
  const script = (answers) => {
    const asked = [];
    return { asked, ask: async (it) => { asked.push(it.entryId); return answers.shift(); } };
  };

  const renameAll = script([{ action: 'rename', newName: ' mine.txt ', applyAll: true }]);
  const r1 = await R.decideSend(plan, renameAll.ask);
  assert.deepEqual(renameAll.asked, ['a'], 'the rest are renamed without asking');
  assert.deepEqual(plain(r1.decisions), [
    { entryId: 'a', action: 'rename', newName: 'mine.txt' },
    { entryId: 'b', action: 'rename', newName: 'b (1)' },
    { entryId: 'd', action: 'rename', newName: 'd (1)' },
  ]);
  assert.deepEqual(plain([...r1.remembered.entries()].map(([id, t]) => [id, t.targetPath])),
    [['a', '/in/mine.txt'], ['free', '/in/free'], ['b', '/in/b (1)'], ['d', '/in/d (1)']]);

  const overwriteAll = script([{ action: 'overwrite', applyAll: true }, { action: 'skip', applyAll: false }]);
  const r2 = await R.decideSend(plan, overwriteAll.ask);
  assert.deepEqual(overwriteAll.asked, ['a', 'd'], 'a folder target is asked again');
  assert.deepEqual(plain(r2.decisions.map((d) => d.action)), ['overwrite', 'overwrite', 'skip']);
  assert.equal(r2.remembered.has('d'), false, 'a skipped item is not remembered');

  const cancel = script([{ action: 'skip', applyAll: false }, null]);
  assert.deepEqual({ ...(await R.decideSend(plan, cancel.ask)) }, { cancelled: true });
  assert.deepEqual(cancel.asked, ['a', 'b'], 'Cancel on the second question ends the send');

  for (const [name, ok] of [['x.txt', true], ['  ', false], ['a/b', false], ['a\\b', false]]) assert.equal(R.validRename(name), ok, name);
});

test('an add is reported by what was added and what was refused', () => {
  const { R } = loadTransfer();
  const texts = (result) => plain(R.addReport(result).toasts.map((x) => [x.type, x.text]));
  assert.deepEqual(texts({ added: [entry('a')], rejected: [] }), [['success', 'Added to the transfer station: a.txt']]);
  assert.deepEqual(texts({ added: [], rejected: [
    { path: '/d', code: 'EINVAL', message: '/d is a directory; folders are not supported' },
    { path: '/e', code: 'EINVAL', message: '文件夹' }] }), [['warn', 'Folders are phase two']]);
  assert.deepEqual(texts({ added: [entry('a'), entry('b')], rejected: [{ path: '/x', code: 'EQUOTA', message: 'size=1' }] }), [
    ['success', 'Added 2 file(s) to the transfer station'],
    ['warn', '1 file(s) could not be added'],
    ['error', R.errorText({ code: 'EQUOTA', message: 'size=1' })],
  ]);
  assert.deepEqual(texts({ added: [], rejected: [] }), [['warn', 'Could not add to the transfer station']]);
});

test('cards are ordered newest first, and entries of one millisecond newest first too', () => {
  const { R } = loadTransfer();
  const order = R.cardOrder([entry('a', { createdAt: 5 }), entry('b', { createdAt: 7 }), entry('c', { createdAt: 7 }), entry('d', { createdAt: 1 })]);
  assert.deepEqual(plain(order.map((e) => e.id)), ['c', 'b', 'a', 'd']);
});

test('events waiting for a snapshot that keeps failing are bounded: the oldest go, counted', async () => {
  const warnings = [];
  const quiet = { ...console, warn: (...args) => warnings.push(args.join(' ')) };
  const { T, back } = loadTransfer({ globals: { console: quiet } });
  const first = T.init();
  await settle();
  const max = T.PENDING_MAX;
  for (let i = 0; i < max + 5; i += 1) {
    back.handler({ type: 'entryUpdated', entry: entry('e' + i, { createdAt: i }) });
  }
  back.pendingSnapshots.shift().reject({ code: 'internal', message: 'Transfer station is not initialized' });
  await first;
  assert.equal(T.state.pending.length, max);
  assert.equal(T.state.pending[0].entry.id, 'e5', 'the oldest five are gone');
  assert.equal(warnings.length, 1, 'one warning when dropping starts');
  const second = T.init();
  await settle();
  back.pendingSnapshots.shift().resolve(snapshot([]));
  await second;
  assert.equal(T.state.entries.length, max);
  assert.ok(!T.state.entries.some((e) => e.id === 'e4'));
  assert.equal(warnings.length, 2);
  assert.match(warnings[1], /5 event\(s\) sent before the first snapshot were dropped/);
});

test('a failed first snapshot leaves the panel empty and not ready; a later start-up retries', async () => {
  const { T, back, toasts } = loadTransfer();
  const first = T.init();
  await settle();
  back.handler({ type: 'entryUpdated', entry: entry('a') });
  back.pendingSnapshots.shift().reject({ code: 'internal', message: 'Transfer station is not initialized' });
  await first;
  assert.equal(T.state.ready, false);
  assert.equal(T.state.entries.length, 0);
  assert.ok(toasts.some(([type, , title]) => type === 'error' && title === 'Could not initialize the transfer station'));
  const second = T.init();
  await settle();
  back.pendingSnapshots.shift().resolve(snapshot([entry('b')]));
  await second;
  assert.equal(T.state.ready, true);
  assert.deepEqual(plain(T.state.entries.map((e) => e.id)), ['b', 'a'], 'the event queued meanwhile still arrives');
  assert.deepEqual(back.calls, ['subscribe', 'snapshot', 'snapshot'], 'one channel for both attempts');
});
