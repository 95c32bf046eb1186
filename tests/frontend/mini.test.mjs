import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './page-context.mjs';

// The monitor over a scripted back end: `status` and `forwards` are what the next sample reads,
// `clock` is the monitor's time.
function loadMonitor() {
  const back = { status: [], forwards: {}, statusFails: false, calls: [] };
  const api = {
    session: { status: () => { back.calls.push('status'); return back.statusFails ? Promise.reject(new Error('down')) : Promise.resolve(back.status); } },
    forward: { list: (id) => {
      back.calls.push('list ' + id);
      const rows = back.forwards[id];
      const answer = () => (rows instanceof Error ? Promise.reject(rows) : Promise.resolve(rows || []));
      return back.gate ? back.gate.then(answer) : answer();
    } },
  };
  const page = loadPage(['i18n.js', 'ui.js', 'sessions.js', 'connections.js', 'mini.js'], { globals: { api } });
  const App = page.App;
  const clock = { now: 1_000_000 };
  App.monitor.now = () => clock.now;
  const events = [];
  App.on('session-ready', ({ id }) => events.push('ready ' + id));
  App.on('session-dropped', ({ id }) => events.push('drop ' + id));
  App.on('forward-rates-sampled', () => events.push('live'));
  return { App, M: App.monitor, back, clock, events };
}

const fwd = (id, up, down, status = 'active') => ({ id, type: 'local', label: id, status, bytesUp: up, bytesDown: down, connections: 1 });

test('rates follow the counters per second and never go below zero', async () => {
  const { M, back, clock } = loadMonitor();
  back.status = [{ id: 'a', state: 'connected' }];
  back.forwards.a = [fwd('f1', 1000, 5000), fwd('f2', 0, 0, 'stopped')];
  await M.tick();
  assert.deepEqual({ ...M.rates['a/f1'] }, { up: 0, down: 0 }, 'a first sample has no rate');
  assert.equal(M.counts.a, 1);

  clock.now += 2000;
  back.forwards.a = [fwd('f1', 5096, 9096), fwd('f2', 4000, 0, 'stopped')];
  await M.tick();
  assert.deepEqual({ ...M.rates['a/f1'] }, { up: 2048, down: 2048 });
  assert.deepEqual({ ...M.rates['a/f2'] }, { up: 2000, down: 0 });
  // Only active forwards count toward the aggregate; every forward counts toward the totals.
  assert.deepEqual([M.up, M.down, M.bytesUp, M.bytesDown], [2048, 2048, 9096, 9096]);

  clock.now += 1000;
  back.forwards.a = [fwd('f1', 10, 20)];
  await M.tick();
  assert.deepEqual({ ...M.rates['a/f1'] }, { up: 0, down: 0 }, 'a restarted counter gives 0');
  assert.equal(M.prev['a/f2'], undefined, 'a forward not seen loses its snapshot');

  // Time that does not move on gives no rate either.
  back.forwards.a = [fwd('f1', 9999, 9999)];
  await M.tick();
  assert.deepEqual({ ...M.rates['a/f1'] }, { up: 0, down: 0 });
});

test('the history keeps the last 90 samples', async () => {
  const { M, back, clock } = loadMonitor();
  back.status = [];
  for (let i = 0; i < 91; i += 1) { clock.now += 1000; await M.tick(); }
  assert.equal(M.history.length, 90);
  assert.equal(M.history[0].t, 1_000_000 + 2000, 'the oldest was dropped');
  assert.equal(M.history.at(-1).t, 1_000_000 + 91000);
});

test('samples reconcile the page states with the back end', async () => {
  const { App, M, back, events } = loadMonitor();
  const sessions = App.state.sessions;
  sessions.set('err', { state: 'error', reconnect: null });
  sessions.set('busy', { state: 'connecting' });
  sessions.set('flight', { state: 'disconnected' });
  sessions.set('gone', { state: 'connected' });
  sessions.set('up', { state: 'disconnected', reconnect: { state: 'waiting' } });
  App.connections.pending.add('flight');
  back.status = [
    { id: 'err', state: 'disconnected' }, { id: 'busy', state: 'disconnected' }, { id: 'flight', state: 'connected' },
    { id: 'up', state: 'connected' },
  ];
  await M.tick();
  assert.equal(sessions.get('err').state, 'error', 'error stays while the back end says disconnected');
  assert.equal(sessions.get('busy').state, 'connecting');
  assert.equal(sessions.get('flight').state, 'disconnected', 'a connect in flight keeps the page state');
  assert.deepEqual({ ...sessions.get('up') }, { state: 'connected', reconnect: { state: 'waiting' } }, 'other fields stay');
  assert.equal(sessions.has('gone'), false, 'an unlisted session is removed');
  assert.deepEqual(events.filter((e) => e !== 'live'), ['ready up']);

  // Unlisted but connecting or in flight: kept.
  back.status = [{ id: 'err', state: 'connected' }];
  events.length = 0;
  await M.tick();
  assert.equal(sessions.get('err').state, 'connected');
  assert.ok(sessions.has('busy') && sessions.has('flight'));
  assert.equal(sessions.has('up'), false);
  back.status = [{ id: 'err', state: 'disconnected' }];
  await M.tick();
  assert.equal(sessions.get('err').state, 'disconnected');
  assert.deepEqual(events.filter((e) => e !== 'live'), ['ready err', 'drop err']);
});

test('samples never overlap, and failures leave the last figures in place', async () => {
  const { M, back } = loadMonitor();
  back.status = [{ id: 'a', state: 'connected' }];
  back.forwards.a = [fwd('f1', 1, 1)];
  // The first sample waits inside its forwards call; a tick meanwhile returns at once.
  let release;
  back.gate = new Promise((resolve) => { release = resolve; });
  const first = M.tick();
  await new Promise((resolve) => setTimeout(resolve, 5));
  await M.tick();
  assert.deepEqual(back.calls, ['status', 'list a'], 'the second tick called nothing');
  back.gate = null;
  release();
  await first;
  assert.equal(M.history.length, 1);

  back.statusFails = true;
  await M.tick();
  assert.equal(M.counts.a, 1, 'a failed status poll changes nothing');
  assert.equal(M.history.length, 1);
  back.statusFails = false;
  back.forwards.a = new Error('forwards_list not available');
  await M.tick();
  assert.deepEqual({ ...M.counts }, {}, 'a session whose forwards cannot be listed shows none');
  assert.equal(M.history.length, 2, 'and the monitor keeps sampling');
});
