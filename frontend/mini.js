// The live monitor and the mini view. The back end announces nothing, so the monitor's one-second
// poll of the session status and the forward counters is how the page learns that a session came
// up or dropped; the mini view is the small tunnel monitor shown in mini mode.
(function () {
  'use strict';

  const App = window.App;
  const api = () => window.api;

  const INTERVAL_MS = 1000;
  const HISTORY = 90;

  const call = App.callView;

  const text = (value) => (value === undefined || value === null ? '' : String(value));
  const num = (value) => (Number.isFinite(Number(value)) ? Number(value) : 0);
  const pending = () => (App.connections && App.connections.pending instanceof Set ? App.connections.pending : new Set());

  // ---- monitor ---------------------------------------------------------------------------------

  const monitor = {
    rates: {},
    counts: {},
    forwardsBySession: {},
    history: [],
    prev: {},
    up: 0,
    down: 0,
    bytesUp: 0,
    bytesDown: 0,
    timer: null,
    countsKey: '{}',
    inFlight: false,
    now: () => Date.now(),
  };

  // Rate of one counter between two samples; a counter that went back (a restarted forward) gives 0.
  function rate(current, previous, elapsedMs) {
    if (!(elapsedMs > 0)) return 0;
    return Math.max(0, (current - previous) / (elapsedMs / 1000));
  }

  function reconcile(answer) {
    const sessions = App.sessions;
    const inFlight = pending();
    const listed = new Set();
    let changed = false;
    for (const entry of answer) {
      if (!entry || typeof entry.id !== 'string') continue;
      listed.add(entry.id);
      const record = sessions.get(entry.id);
      const mine = record ? record.state : 'disconnected';
      const reported = entry.state === 'connected' ? 'connected' : 'disconnected';
      if (mine === 'connecting' || inFlight.has(entry.id)) continue;
      if (mine === 'error' && reported === 'disconnected') continue;
      if (mine === reported) continue;
      sessions.adopt(entry.id, reported);
      changed = true;
      App.emit(reported === 'connected' ? App.EVENTS.sessionReady : App.EVENTS.sessionDropped, { id: entry.id });
    }
    for (const [id, record] of sessions.entries()) {
      if (listed.has(id) || inFlight.has(id) || (record && record.state === 'connecting')) continue;
      sessions.forget(id);
      changed = true;
    }
    return changed;
  }

  async function sample() {
    let answer;
    try { answer = await api().session.status(); } catch (_) { return; }
    if (!Array.isArray(answer)) return;
    if (reconcile(answer)) App.emit(App.EVENTS.sessionsReconciled, {});

    const counts = {};
    const bySession = {};
    const rates = {};
    const seen = new Set();
    let up = 0;
    let down = 0;
    let bytesUp = 0;
    let bytesDown = 0;
    for (const entry of answer) {
      if (!entry || entry.state !== 'connected') continue;
      let rows;
      try { rows = await api().forward.list(entry.id); } catch (_) { continue; }
      rows = Array.isArray(rows) ? rows : [];
      const now = monitor.now();
      bySession[entry.id] = rows;
      counts[entry.id] = rows.filter((r) => r && r.status === 'active').length;
      for (const row of rows) {
        if (!row) continue;
        const rowUp = num(row.bytesUp);
        const rowDown = num(row.bytesDown);
        bytesUp += rowUp;
        bytesDown += rowDown;
        const key = entry.id + '/' + row.id;
        const before = monitor.prev[key];
        const r = before && before.t < now
          ? { up: rate(rowUp, before.up, now - before.t), down: rate(rowDown, before.down, now - before.t) }
          : { up: 0, down: 0 };
        monitor.prev[key] = { t: now, up: rowUp, down: rowDown };
        seen.add(key);
        rates[key] = r;
        if (row.status === 'active') { up += r.up; down += r.down; }
      }
    }
    for (const key of Object.keys(monitor.prev)) if (!seen.has(key)) delete monitor.prev[key];

    monitor.rates = rates;
    monitor.counts = counts;
    monitor.forwardsBySession = bySession;
    monitor.up = up;
    monitor.down = down;
    monitor.bytesUp = bytesUp;
    monitor.bytesDown = bytesDown;
    monitor.history.push({ t: monitor.now(), up, down });
    while (monitor.history.length > HISTORY) monitor.history.shift();

    const key = JSON.stringify(counts);
    if (key !== monitor.countsKey) {
      monitor.countsKey = key;
      App.emit(App.EVENTS.forwardCountsChanged, {});
    }
    if (App.ui.mini) mini.render();
    else App.emit(App.EVENTS.forwardRatesSampled, {});
  }

  // One sample at a time: a tick that finds one running returns at once, so snapshots are never
  // written out of order by a slow poll.
  monitor.tick = async function tick() {
    if (monitor.inFlight) return;
    monitor.inFlight = true;
    try { await sample(); } catch (_) { /* the next tick tries again */ } finally { monitor.inFlight = false; }
  };

  monitor.start = function start() {
    if (monitor.timer) return;
    monitor.timer = setInterval(() => { monitor.tick(); }, INTERVAL_MS);
    monitor.tick();
  };

  monitor.stop = function stop() {
    if (monitor.timer) clearInterval(monitor.timer);
    monitor.timer = null;
  };

  monitor.rate = rate;

  // ---- mini view -------------------------------------------------------------------------------

  const mini = { selId: null };
  let quickChoice = null;
  const nodes = {};
  // Texts fixed at build time, drawn again on every render so a language switch reaches them.
  const labels = [];
  function label(node, key, attr) {
    labels.push([node, key, attr]);
    return node;
  }
  function applyLabels() {
    for (const [node, key, attr] of labels) {
      if (attr) node.setAttribute(attr, t(key));
      else node.textContent = t(key);
    }
  }

  const stateOf = (id) => App.sessions.stateOf(id);
  const connName = (c) => text(c.name) || text(c.username) + '@' + text(c.host);
  const connLine = (c) => text(c.username) + '@' + text(c.host) + ':' + text(c.port);
  const pad2 = (v) => String(v).padStart(2, '0');

  function build() {
    const root = byId('mini');
    if (!root || nodes.root) return;
    const button = (id, cls, key, iconName) =>
      label(label(el('button', { id, class: cls, type: 'button' }, icon(iconName)), key, 'title'), key, 'aria-label');
    const text = (tag, cls, key) => label(el(tag, { class: cls }), key);
    nodes.root = root;
    nodes.clock = el('span', { id: 'mini-clock', class: 'mini-clock' });
    // The shell keeps the pin's title in step with the pin state.
    nodes.pin = label(el('button', { id: 'mini-pin', class: 'icon-btn mini-pin', type: 'button' }, icon('pin')), 'mini.pin', 'aria-label');
    nodes.expand = button('mini-expand', 'icon-btn', 'mini.expand', 'expand');
    nodes.quick = label(el('select', { id: 'mini-quick', class: 'input mini-quick' }), 'mini.quickConnect', 'aria-label');
    nodes.connect = label(el('button', { id: 'mini-connect', class: 'btn small primary', type: 'button' }), 'mini.connect');
    nodes.sessionCount = el('span', { class: 'mini-count' });
    nodes.sessionList = el('div', { id: 'mini-sessions', class: 'mini-cards' });
    nodes.livePanel = el('section', { class: 'mini-panel mini-live' },
      el('div', { class: 'mini-head' }, text('span', 'mini-label', 'mini.sessions'), nodes.sessionCount),
      nodes.sessionList);
    nodes.newConn = el('button', { id: 'mini-new-conn', class: 'btn small', type: 'button' }, icon('plus'), text('span', null, 'mini.newConn'));
    nodes.emptyPanel = el('section', { class: 'mini-panel mini-empty' },
      text('div', 'mini-empty-title', 'mini.noSessions'),
      text('p', 'field-hint', 'mini.noSessionsHint'), nodes.newConn);
    nodes.fwdCount = el('span', { class: 'mini-count' });
    nodes.addForward = button('mini-add-forward', 'icon-btn', 'mini.addForward', 'plus');
    nodes.fwdList = el('div', { id: 'mini-forwards', class: 'mini-cards' });
    nodes.fwdPanel = el('section', { class: 'mini-panel mini-fwd' },
      el('div', { class: 'mini-head' }, text('span', 'mini-label', 'mini.forwards'), nodes.fwdCount, nodes.addForward),
      nodes.fwdList);
    nodes.rateUp = el('span', { class: 'mini-rate up' });
    nodes.rateDown = el('span', { class: 'mini-rate down' });
    nodes.canvas = el('canvas', { id: 'mini-spark', class: 'mini-spark', height: '46' });
    nodes.totals = el('div', { class: 'mini-totals' });
    root.replaceChildren(
      el('div', { class: 'mini-top' }, text('span', 'mini-title', 'mini.title'), nodes.clock,
        el('span', { class: 'grow' }), nodes.pin, nodes.expand),
      el('section', { class: 'mini-panel mini-quick-row' },
        text('span', 'mini-label', 'mini.quickConnect'), el('div', { class: 'input-row' }, nodes.quick, nodes.connect)),
      nodes.livePanel, nodes.emptyPanel, nodes.fwdPanel,
      el('section', { class: 'mini-panel mini-traffic' },
        el('div', { class: 'mini-head' }, text('span', 'mini-label', 'mini.traffic'), el('span', { class: 'grow' }),
          nodes.rateUp, nodes.rateDown),
        nodes.canvas, nodes.totals));

    nodes.expand.addEventListener('click', () => App.emit(App.EVENTS.miniWanted, { on: false }));
    nodes.quick.addEventListener('change', () => { quickChoice = nodes.quick.value || null; });
    nodes.connect.addEventListener('click', async () => {
      const id = nodes.quick.value;
      if (!id) return;
      await App.emitInTurn(App.EVENTS.connectWanted, { id });
      mini.render();
    });
    nodes.newConn.addEventListener('click', async () => {
      await App.emitInTurn(App.EVENTS.miniWanted, { on: false });
      App.emit(App.EVENTS.connectionFormWanted, {});
    });
    nodes.addForward.addEventListener('click', async () => {
      if (App.state.localActive) { App.toast(t('local.mini.forward'), { type: 'warn' }); return; }
      await App.emitInTurn(App.EVENTS.miniWanted, { on: false });
      App.emit(App.EVENTS.forwardFormWanted, {});
    });
  }

  // Saved connections in list order whose session shows: connected, connecting or in error.
  function liveSessions() {
    return App.state.connections.filter((c) => ['connected', 'connecting', 'error'].includes(stateOf(c.id)));
  }

  function pickShown(live) {
    if (mini.selId && !live.some((c) => c.id === mini.selId)) mini.selId = null;
    if (!mini.selId && live.length) {
      const up = live.find((c) => stateOf(c.id) === 'connected');
      mini.selId = (up || live[0]).id;
    }
  }

  mini.enter = function enter() {
    const active = App.state.activeId;
    if (active && stateOf(active) === 'connected') mini.selId = active;
    else {
      const first = App.state.connections.find((c) => stateOf(c.id) === 'connected');
      mini.selId = first ? first.id : null;
    }
    mini.render();
  };

  function renderQuick() {
    const idle = App.state.connections.filter((c) => !['connected', 'connecting'].includes(stateOf(c.id)));
    if (!idle.length) {
      nodes.quick.replaceChildren(el('option', { value: '' }, t('mini.noSaved')));
      nodes.quick.disabled = true;
      nodes.connect.disabled = true;
      return;
    }
    nodes.quick.replaceChildren(...idle.map((c) => el('option', { value: c.id }, connName(c))));
    if (quickChoice && idle.some((c) => c.id === quickChoice)) nodes.quick.value = quickChoice;
    quickChoice = nodes.quick.value;
    nodes.quick.disabled = false;
    nodes.connect.disabled = false;
  }

  function sessionCard(c) {
    const state = stateOf(c.id);
    const count = num(monitor.counts[c.id]);
    const disconnect = el('button', { class: 'icon-btn mini-disc', type: 'button', title: t('mini.disconnect'),
      'aria-label': t('mini.disconnect') }, icon('power'));
    disconnect.addEventListener('click', (event) => {
      event.stopPropagation();
      App.emit(App.EVENTS.disconnectWanted, { id: c.id });
    });
    const card = el('div', { class: 'mini-card mini-session' + (c.id === mini.selId ? ' current' : ''), 'data-conn-id': c.id,
      role: 'button', tabindex: '0', title: t('mini.selectSession') },
    el('span', { class: 'dot ' + state }),
    el('span', { class: 'mini-card-text' }, el('span', { class: 'mini-card-name' }, connName(c)),
      el('span', { class: 'mini-card-line' }, connLine(c) + (count > 0 ? ' · ' + count + '⇄' : ''))),
    disconnect);
    card.addEventListener('click', () => mini.selectSession(c.id));
    card.addEventListener('keydown', (event) => {
      if (event.target === card && (event.key === 'Enter' || event.key === ' ')) { event.preventDefault(); mini.selectSession(c.id); }
    });
    return card;
  }

  const TYPE_LETTER = { local: 'L', remote: 'R', dynamic: 'D' };

  function forwardCard(sid, row) {
    const active = row.status === 'active';
    const error = App.fwdErr(row);
    const r = monitor.rates[sid + '/' + row.id] || { up: 0, down: 0 };
    const action = active
      ? el('button', { class: 'icon-btn mini-stop', type: 'button', title: t('mini.stop'), 'aria-label': t('mini.stop') }, icon('x'))
      : el('button', { class: 'icon-btn mini-restart', type: 'button', title: t('fwd.restart.title'),
        'aria-label': t('fwd.restart.title') }, icon('refresh'));
    action.addEventListener('click', () => (active ? mini.stopForward(row.id) : mini.restartForward(row.id)));
    return el('div', { class: 'mini-card mini-forward' + (active ? ' active' : ''), 'data-forward-id': text(row.id) },
      el('span', { class: 'fwd-type' }, TYPE_LETTER[row.type] || text(row.type)),
      el('span', { class: 'mini-card-text' },
        el('span', { class: 'mini-card-name', title: error || text(row.label) }, text(row.label)),
        el('span', { class: 'mini-card-line' },
          num(row.connections) + ' conn · ↑ ' + fmtBytes(num(row.bytesUp)) + ' · ↓ ' + fmtBytes(num(row.bytesDown)))),
      el('span', { class: 'mini-fwd-side' },
        el('span', { class: 'pill ' + (active ? 'ok' : 'off'), title: error }, t(active ? 'fwd.status.active' : 'fwd.status.disconnected')),
        el('span', { class: 'mini-card-line' }, '↑ ' + fmtRate(r.up) + ' ↓ ' + fmtRate(r.down))),
      action);
  }

  mini.render = function render() {
    if (!App.ui.mini) return;
    build();
    if (!nodes.root) return;
    applyLabels();
    const now = new Date();
    nodes.clock.textContent = pad2(now.getHours()) + ':' + pad2(now.getMinutes()) + ':' + pad2(now.getSeconds());
    renderQuick();

    const live = liveSessions();
    nodes.livePanel.hidden = live.length === 0;
    nodes.emptyPanel.hidden = live.length !== 0;
    pickShown(live);
    nodes.sessionCount.textContent = String(live.length);
    nodes.sessionList.replaceChildren(...live.map(sessionCard));

    const rows = (mini.selId && monitor.forwardsBySession[mini.selId]) || [];
    nodes.fwdCount.textContent = String(rows.filter((r) => r && r.status === 'active').length);
    nodes.fwdList.replaceChildren(...(rows.length
      ? rows.filter(Boolean).map((row) => forwardCard(mini.selId, row))
      : [el('div', { class: 'mini-none' }, t('mini.emptyForwards'))]));

    nodes.rateUp.textContent = '↑ ' + fmtRate(monitor.up);
    nodes.rateDown.textContent = '↓ ' + fmtRate(monitor.down);
    const connected = live.filter((c) => stateOf(c.id) === 'connected').length;
    const forwards = Object.values(monitor.counts).reduce((sum, n) => sum + num(n), 0);
    nodes.totals.replaceChildren(
      el('span', null, t('mini.total.sessions', { n: connected })),
      el('span', null, t('mini.total.forwards', { n: forwards })),
      el('span', null, t('mini.total.bytes', { bytes: fmtBytes(monitor.bytesUp + monitor.bytesDown) })));
    mini.drawSpark();
  };

  mini.selectSession = function selectSession(id) {
    mini.selId = id;
    if (stateOf(id) === 'connected') App.emit(App.EVENTS.workspaceWanted, { id, background: false });
    mini.render();
  };

  function refreshPortsIfActive() {
    if (mini.selId && mini.selId === App.state.activeId) App.emit(App.EVENTS.forwardsChanged, {});
  }

  mini.stopForward = async function stopForward(forwardId) {
    const sid = mini.selId;
    if (!sid) return;
    try {
      await api().forward.stop(sid, forwardId);
    } catch (error) {
      App.toast(App.errMsg(error), { type: 'error', title: t('fwd.stopFailed') });
      return;
    }
    App.toast(t('toast.fwdStopped'), { type: 'success', timeout: 1800 });
    await monitor.tick();
    refreshPortsIfActive();
  };

  mini.restartForward = async function restartForward(forwardId) {
    const sid = mini.selId;
    if (!sid) return;
    let row;
    try {
      row = await api().forward.start(sid, forwardId);
    } catch (error) {
      App.toast(App.errMsg(error), { type: 'error', title: t('fwd.startFailed') });
      return;
    }
    await monitor.tick();
    refreshPortsIfActive();
    if (row && row.status === 'active') App.toast(t('toast.fwdStarted', { label: text(row.label) }), { type: 'success' });
    else App.toast(t('toast.fwdFailed', { msg: App.fwdErr(row) }), { type: 'error', title: t('fwd.errorTitle') });
  };

  function themeColour(name, fallback) {
    const value = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    return value || fallback;
  }

  // The colour as #rrggbb followed by the two alpha digits; colours not written in hex stay opaque.
  function withAlpha(colour, alphaHex) {
    const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(colour);
    if (!m) return colour;
    const hex = m[1].length === 3 ? m[1].split('').map((c) => c + c).join('') : m[1];
    return '#' + hex + alphaHex;
  }

  // Where sample i of n and a rate v fall on the graph.
  function sparkPoint(i, n, v, scale, width, height) {
    return { x: (i / (n - 1)) * (width - 2) + 1, y: height - 3 - (v / scale) * (height - 8) };
  }

  mini.drawSpark = function drawSpark() {
    if (!App.ui.mini || !nodes.canvas) return;
    const canvas = nodes.canvas;
    const ctx = canvas.getContext && canvas.getContext('2d');
    if (!ctx) return;
    const width = canvas.clientWidth || 320;
    const height = 46;
    const ratio = Math.min(2, window.devicePixelRatio || 1);
    const w = Math.round(width * ratio);
    const h = Math.round(height * ratio);
    if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, width, height);
    const upColour = themeColour('--info', '#38bdf8');
    const downColour = themeColour('--accent', '#2ee6a8');
    ctx.strokeStyle = themeColour('--border-soft', '#223042');
    ctx.lineWidth = 1;
    for (const f of [0.33, 0.66]) {
      ctx.beginPath();
      ctx.moveTo(0, Math.round(height * f) + 0.5);
      ctx.lineTo(width, Math.round(height * f) + 0.5);
      ctx.stroke();
    }
    const history = monitor.history;
    const n = history.length;
    if (n < 2) return;
    const scale = Math.max(1024, ...history.map((s) => Math.max(s.up, s.down)));
    for (const [field, colour] of [['down', downColour], ['up', upColour]]) {
      const points = history.map((s, i) => sparkPoint(i, n, s[field], scale, width, height));
      ctx.beginPath();
      points.forEach((p, i) => (i ? ctx.lineTo(p.x, p.y) : ctx.moveTo(p.x, p.y)));
      ctx.lineWidth = 1.6;
      ctx.lineJoin = 'round';
      ctx.strokeStyle = colour;
      ctx.stroke();
      ctx.lineTo(points[n - 1].x, height);
      ctx.lineTo(points[0].x, height);
      ctx.closePath();
      const gradient = ctx.createLinearGradient(0, 0, 0, height);
      gradient.addColorStop(0, withAlpha(colour, '33'));
      gradient.addColorStop(1, withAlpha(colour, '00'));
      ctx.fillStyle = gradient;
      ctx.fill();
    }
  };

  mini.sparkPoint = sparkPoint;

  // Both draw only while the mini view shows.
  App.on(App.EVENTS.sessionState, () => mini.render());
  App.on(App.EVENTS.locale, () => mini.render());
  App.on(App.EVENTS.theme, () => mini.drawSpark());
  App.on(App.EVENTS.miniEntered, () => call(App.mini, 'enter'));
  App.on(App.EVENTS.pollsStarting, () => monitor.start());
  App.on(App.EVENTS.monitorSampleWanted, () => monitor.tick());

  App.monitor = monitor;
  App.mini = mini;
  // Built at load so the shell's wiring finds the pin button.
  build();
})();
