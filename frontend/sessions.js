// The session model: which sessions the page knows of and their state and retry record, kept in
// App.state.sessions (per connection id). A change of state or retry record is told on the hub
// as `session-state`; views read the model and listen instead of writing the map themselves.
(function () {
  'use strict';

  const App = window.App;
  const map = () => App.state.sessions;

  function get(id) { return id ? map().get(id) : undefined; }

  const stateOf = (id) => (get(id) || {}).state || 'disconnected';
  const isConnected = (id) => { const s = get(id); return !!s && s.state === 'connected'; };

  function changed(id) {
    const record = get(id) || {};
    App.emit(App.EVENTS.sessionState, { id, state: record.state, reconnect: record.reconnect || null });
  }

  function setState(id, state) {
    map().set(id, Object.assign({}, get(id), { state }));
    changed(id);
  }

  // Only a record with a state is kept; a session first heard of this way starts disconnected.
  function setReconnect(id, record) {
    const kept = record && record.state ? record : null;
    map().set(id, Object.assign({ state: 'disconnected' }, get(id), { reconnect: kept }));
    changed(id);
  }

  // A state taken over from the back end's list by a view that redraws on its own (the mini
  // window's poll): stored without an event, as the poll has always done.
  function adopt(id, state) {
    map().set(id, Object.assign({}, get(id), { state }));
  }

  function forget(id) { map().delete(id); }

  const entries = () => Array.from(map().entries());

  App.sessions = { get, stateOf, isConnected, setState, setReconnect, adopt, forget, entries };
})();
