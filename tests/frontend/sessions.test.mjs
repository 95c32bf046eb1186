// The session model (sessions.js) on the real hub: what it keeps and what it tells.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './page-context.mjs';

function loadModel() {
  const page = loadPage(['i18n.js', 'ui.js', 'sessions.js']);
  const App = page.App;
  const heard = [];
  App.on('session-state', (p) => heard.push({ ...p }));
  return { App, S: App.sessions, heard };
}

test('setReconnect keeps only a record with a state and starts a missing session as disconnected', () => {
  const { App, S } = loadModel();
  S.setReconnect('a', { state: 'waiting', attempt: 1 });
  assert.deepEqual({ ...App.state.sessions.get('a') }, { state: 'disconnected', reconnect: { state: 'waiting', attempt: 1 } });
  S.setReconnect('a', { attempt: 2 });
  assert.equal(App.state.sessions.get('a').reconnect, null);
  S.setState('a', 'connected');
  assert.deepEqual({ ...App.state.sessions.get('a') }, { state: 'connected', reconnect: null });
});

test('every change is told once with the stored record; a poll adopting or forgetting a state is silent', () => {
  const { App, S, heard } = loadModel();
  assert.equal(S.stateOf('x'), 'disconnected', 'an unknown session reads as disconnected');
  assert.equal(S.isConnected('x'), false);
  S.setState('x', 'connecting');
  S.setReconnect('x', { state: 'waiting', attempt: 2 });
  S.setState('x', 'connected');
  assert.deepEqual(heard, [
    { id: 'x', state: 'connecting', reconnect: null },
    { id: 'x', state: 'connecting', reconnect: { state: 'waiting', attempt: 2 } },
    { id: 'x', state: 'connected', reconnect: { state: 'waiting', attempt: 2 } },
  ]);
  assert.equal(S.isConnected('x'), true);

  heard.length = 0;
  S.adopt('x', 'disconnected');
  S.adopt('y', 'connected');
  assert.deepEqual({ ...S.get('x') }, { state: 'disconnected', reconnect: { state: 'waiting', attempt: 2 } }, 'other fields stay');
  assert.deepEqual(Array.from(S.entries(), ([id, r]) => [id, r.state]), [['x', 'disconnected'], ['y', 'connected']]);
  S.forget('x');
  assert.equal(App.state.sessions.has('x'), false);
  assert.deepEqual(heard, []);
});
