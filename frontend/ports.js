// The ports view: the active connection's saved forwards with their live status, the form that
// adds one, start, stop and delete per row, batches by selection or by group, the group filter
// and the switch that brings the forwards back after a connect.
(function () {
  'use strict';

  const App = window.App;
  const api = () => window.api;

  const ALL = '__all__';
  const UNGROUPED = '__ungrouped__';
  const TYPES = ['local', 'remote', 'dynamic'];
  const GROUP_MAX = 80;
  const DEFAULT_HOST = '127.0.0.1';

  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const num = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);

  // ---- what a row shows ------------------------------------------------------------------

  function typeText(type) {
    return TYPES.includes(type) ? t('ports.type.' + type) : text(type);
  }

  function statusText(row) {
    return row && row.status === 'active' ? t('fwd.status.active') : t('fwd.status.disconnected');
  }

  // The back end answers no retry state for a live view; only an "error" row that counts its
  // attempts has a health line.
  function healthText(row) {
    if (!row || row.status !== 'error' || !(num(row.attempts) > 0)) return '';
    return t('ports.retrying', { n: num(row.attempts), max: num(row.maxAttempts) });
  }

  function exposedText(row) {
    if (!row || !row.exposed) return '';
    return t(row.type === 'dynamic' ? 'ports.exposed.socks' : 'ports.exposed');
  }

  function addressOf(row) {
    return text(row.bindHost) + ':' + text(row.bindPort);
  }

  function groupsOf(rows) {
    const names = new Set();
    for (const row of rows || []) if (text(row.group)) names.add(text(row.group));
    return Array.from(names).sort((a, b) => a.localeCompare(b));
  }

  // A filter naming a group that is gone shows everything again.
  function effectiveFilter(filter, groups) {
    if (filter === ALL || filter === UNGROUPED || groups.includes(filter)) return filter;
    return ALL;
  }

  function visibleRows(rows, filter) {
    if (filter === UNGROUPED) return rows.filter((row) => !text(row.group));
    if (filter === ALL) return rows.slice();
    return rows.filter((row) => text(row.group) === filter);
  }

  function rateLine(row, rates, connectionId) {
    if (!row || row.status !== 'active' || !connectionId || !rates) return '';
    const rate = rates[connectionId + '/' + row.id];
    if (!rate) return '';
    return '\u2191 ' + fmtRate(rate.up) + '  \u2193 ' + fmtRate(rate.down);
  }

  function totalsLine(row) {
    return '\u2191 ' + fmtBytes(num(row.bytesUp)) + ' \u2193 ' + fmtBytes(num(row.bytesDown));
  }

  // ---- the form's rules ------------------------------------------------------------------

  const LOOPBACK = /^(?:127\.\d+\.\d+\.\d+|localhost|::1|\[::1\])$/i;
  function isLoopbackHost(host) {
    return LOOPBACK.test(text(host).trim());
  }

  // The bind port after the type changes from `from` to `to`: the two usual ports follow the
  // kind of forward, anything typed between local and remote stays.
  function switchedBindPort(from, to, value) {
    const typed = text(value).trim();
    if (from === to) return text(value);
    if (!typed) return '8080';
    if (to === 'dynamic') return typed === '8080' ? '1080' : text(value);
    if (from === 'dynamic') return '8080';
    return text(value);
  }

  // The addresses a local forward may listen on, byte for byte, as the back end takes them.
  const LOCAL_BINDS = ['127.0.0.1', '::1', 'localhost'];

  // The listen rule of a kind: a remote forward may listen anywhere (with a warning); a local
  // forward only on one of its three loopback names, and a dynamic forward (a SOCKS5 proxy that
  // authenticates nobody) only on a loopback address. Answers the key of the broken rule, or ''.
  function bindRule(type, host) {
    const trimmed = text(host).trim() || DEFAULT_HOST;
    if (type === 'local') return LOCAL_BINDS.includes(trimmed) ? '' : 'ports.form.localLoopback';
    if (type === 'dynamic') return isLoopbackHost(trimmed) ? '' : 'ports.form.dynamicLoopback';
    return '';
  }

  // What shows under the form while the host is typed: the exposure of a remote listener, or the
  // rule a local or dynamic listener breaks (the form then refuses it).
  function loopbackWarning(type, host) {
    const trimmed = text(host).trim();
    if (!trimmed) return '';
    if (type === 'remote') return isLoopbackHost(trimmed) ? '' : t('ports.warn.remote');
    const rule = bindRule(type, trimmed);
    return rule ? '⚠ ' + t(rule) : '';
  }

  function portNumber(value, min) {
    const typed = text(value).trim();
    if (!/^\d+$/.test(typed)) return null;
    const n = Number(typed);
    return n >= min && n <= 65535 ? n : null;
  }

  // The definition the form sends, or the key of the first check that fails.
  function formDefinition(values) {
    const type = TYPES.includes(values.type) ? values.type : 'local';
    const withDest = type !== 'dynamic';
    const destPort = withDest ? portNumber(values.destPort, 1) : null;
    if (withDest && destPort === null) return { error: 'ports.form.destPortRequired' };
    const bindPort = portNumber(values.bindPort, 0);
    if (bindPort === null) return { error: 'ports.form.bindPortInvalid' };
    const rule = bindRule(type, values.bindHost);
    if (rule) return { error: rule };
    const def = {
      type,
      bindHost: text(values.bindHost).trim() || DEFAULT_HOST,
      bindPort,
      group: text(values.group).trim().slice(0, GROUP_MAX),
    };
    if (withDest) {
      def.destHost = text(values.destHost).trim() || DEFAULT_HOST;
      def.destPort = destPort;
    }
    return { definition: def };
  }

  // ---- view state ------------------------------------------------------------------------

  const nodes = {};
  const rowNodes = new Map();
  // Moves on with every list the view asks for or takes; an older answer is dropped.
  let listGen = 0;

  const selection = () => App.ui.selectedForwards;
  const rows = () => (Array.isArray(App.state.forwards) ? App.state.forwards : []);

  function viewVisible() {
    const view = byId('view-ports');
    return Boolean(view && !view.hidden && !App.ui.mini);
  }

  function setRows(list) {
    App.state.forwards = Array.isArray(list) ? list : [];
  }

  // ---- markup ----------------------------------------------------------------------------

  // The fixed texts carry their keys, so every translation pass of the page (the boot's and
  // each language switch) refills them.

  function build() {
    const root = byId('view-ports');
    if (!root || nodes.root) return;
    nodes.root = root;
    const button = (id, cls, attrs, ...children) => el('button', Object.assign({ id, class: cls, type: 'button' }, attrs), ...children);
    nodes.add = button('btn-fwd-add', 'btn primary small', { 'data-i18n': 'ports.add' });
    nodes.refresh = button('btn-fwd-refresh', 'icon-btn', { 'data-i18n-title': 'ports.refresh', 'data-i18n-aria': 'ports.refresh' }, icon('refresh'));
    nodes.filter = el('select', Object.assign({ id: 'fwd-group-filter', class: 'input small' }, { 'data-i18n-title': 'ports.filter', 'data-i18n-aria': 'ports.filter' }));
    nodes.startSel = button('btn-fwd-start-sel', 'btn small', { 'data-i18n': 'ports.startSelected' });
    nodes.stopSel = button('btn-fwd-stop-sel', 'btn small', { 'data-i18n': 'ports.stopSelected' });
    nodes.startGroup = button('btn-fwd-start-group', 'btn small', { 'data-i18n': 'ports.startGroup' });
    nodes.stopGroup = button('btn-fwd-stop-group', 'btn small', { 'data-i18n': 'ports.stopGroup' });
    nodes.restore = el('input', { id: 'chk-restore-forwards', type: 'checkbox', 'data-i18n-aria': 'ports.restore' });
    const restore = el('label', { class: 'restore-switch', 'data-i18n-title': 'ports.restoreHint' },
      el('span', { class: 'switch' }, nodes.restore, el('span', { class: 'slider', 'aria-hidden': 'true' })),
      el('span', { class: 'restore-text' },
        el('span', Object.assign({ class: 'restore-label' }, { 'data-i18n': 'ports.restore' })),
        el('span', Object.assign({ class: 'restore-hint' }, { 'data-i18n': 'ports.restoreHint' }))));
    const bar = el('div', { class: 'ports-bar' }, nodes.add, nodes.refresh, nodes.filter,
      el('span', { class: 'ports-bar-sep', 'aria-hidden': 'true' }),
      nodes.startSel, nodes.stopSel, nodes.startGroup, nodes.stopGroup,
      el('span', { class: 'grow' }), restore);

    nodes.emptyAdd = button('btn-fwd-empty-add', 'btn primary', { 'data-i18n': 'ports.emptyAdd' });
    nodes.empty = el('div', { id: 'fwd-empty', class: 'ports-empty' },
      el('span', { class: 'ports-empty-ic' }, icon('plug')),
      el('p', Object.assign({ class: 'ports-empty-text' }, { 'data-i18n': 'ports.empty' })), nodes.emptyAdd);

    nodes.selectAll = el('input', { id: 'fwd-select-all', type: 'checkbox', 'data-i18n-aria': 'ports.selectAll' });
    const heads = [{ 'data-i18n': 'ports.col.type' }, { 'data-i18n': 'ports.col.forward' }, { 'data-i18n': 'ports.col.address' },
      { 'data-i18n': 'ports.col.status' }, { 'data-i18n': 'ports.col.connections' }, { 'data-i18n': 'ports.col.traffic' },
      { 'data-i18n': 'ports.col.group' }, { 'data-i18n': 'ports.col.actions' }].map((attrs) => el('th', attrs));
    nodes.body = el('tbody', { id: 'fwd-rows' });
    nodes.table = el('table', { id: 'fwd-table', class: 'fwd-table' },
      el('thead', null, el('tr', null, el('th', { class: 'fwd-col-check' }, nodes.selectAll), heads)),
      nodes.body);
    nodes.tableWrap = el('div', { class: 'fwd-table-wrap' }, nodes.table);

    root.replaceChildren(el('div', { class: 'ports' }, bar, nodes.empty, nodes.tableWrap));
    applyI18n(root);

    nodes.add.addEventListener('click', () => openForm());
    nodes.emptyAdd.addEventListener('click', () => openForm());
    nodes.refresh.addEventListener('click', () => refresh());
    nodes.filter.addEventListener('change', () => {
      App.ui.forwardGroupFilter = nodes.filter.value;
      selection().clear();
      render();
    });
    nodes.selectAll.addEventListener('change', () => {
      const on = nodes.selectAll.checked;
      for (const [id, parts] of rowNodes) {
        parts.check.checked = on;
        if (on) selection().add(id); else selection().delete(id);
      }
      updateSelection();
    });
    nodes.startSel.addEventListener('click', () => runBatch('start', Array.from(selection())));
    nodes.stopSel.addEventListener('click', () => runBatch('stop', Array.from(selection())));
    nodes.startGroup.addEventListener('click', () => runBatch('start', null, App.ui.forwardGroupFilter));
    nodes.stopGroup.addEventListener('click', () => runBatch('stop', null, App.ui.forwardGroupFilter));
  }

  // ---- render ----------------------------------------------------------------------------

  function renderBadge(list) {
    const badge = byId('port-count');
    if (!badge) return;
    const active = list.filter((row) => row.status === 'active').length;
    badge.textContent = String(active);
    badge.hidden = active === 0;
  }

  function renderGroupFilter(list) {
    const groups = groupsOf(list);
    const filter = effectiveFilter(App.ui.forwardGroupFilter, groups);
    App.ui.forwardGroupFilter = filter;
    if (nodes.filter) {
      nodes.filter.replaceChildren(
        el('option', { value: ALL }, t('ports.group.all')),
        el('option', { value: UNGROUPED }, t('ports.group.none')),
        ...groups.map((name) => el('option', { value: name }, name)));
      nodes.filter.value = filter;
      const real = filter !== ALL && filter !== UNGROUPED;
      nodes.startGroup.hidden = !real;
      nodes.stopGroup.hidden = !real;
    }
    return filter;
  }

  function groupSelect(row, groups) {
    const own = text(row.group);
    const names = own && !groups.includes(own) ? groups.concat([own]) : groups;
    const select = el('select', { class: 'input small fwd-group', 'aria-label': t('ports.col.group') },
      names.map((name) => el('option', { value: name }, name)),
      el('option', { value: '' }, t('ports.group.none')));
    select.value = own;
    select.addEventListener('change', () => changeGroup(row, select));
    return select;
  }

  function actionButtons(row) {
    const button = (cls, key, titleKey, fn) => el('button', { class: 'btn small ' + cls, type: 'button',
      title: t(titleKey), onclick: fn }, t(key));
    if (row.status === 'active') return [button('ghost fwd-stop', 'ports.stop', 'ports.stop.title', () => stop(row.id))];
    return [button('ghost fwd-start', 'ports.start', 'ports.start.title', () => restart(row.id)),
      button('ghost danger fwd-delete', 'ports.delete', 'ports.delete.title', () => remove(row.id))];
  }

  function tableRow(row, groups) {
    const label = text(row.label);
    const error = App.fwdErr(row);
    const check = el('input', { type: 'checkbox', class: 'fwd-check', 'aria-label': t('ports.select', { label }) });
    check.checked = selection().has(row.id);
    check.addEventListener('change', () => {
      if (check.checked) selection().add(row.id); else selection().delete(row.id);
      updateSelection();
    });
    const address = addressOf(row);
    const status = el('span', { class: 'pill fwd-status' });
    const health = el('div', { class: 'fwd-health' });
    const totals = el('div', { class: 'fwd-totals' });
    const rate = el('div', { class: 'fwd-rate' });
    const connections = el('td', { class: 'fwd-conns' });
    const tr = el('tr', { 'data-fwd-id': row.id, class: row.status === 'active' ? 'active' : null },
      el('td', { class: 'fwd-col-check' }, check),
      el('td', { class: 'fwd-type-cell' }, el('span', { class: 'fwd-kind' }, typeText(row.type))),
      el('td', { class: 'fwd-label-cell' }, el('span', { class: 'fwd-label', title: error || label }, label)),
      el('td', { class: 'fwd-addr-cell' }, el('div', { class: 'fwd-addr-line' },
        el('span', { class: 'fwd-addr' }, address),
        el('button', { class: 'icon-btn fwd-copy', type: 'button', title: t('ports.copy'), 'aria-label': t('ports.copy'),
          onclick: () => copyAddr(address) }, icon('copy'))),
      row.exposed ? el('span', { class: 'fwd-exposed', title: exposedText(row) }, icon('alert'), exposedText(row)) : null),
      el('td', { class: 'fwd-status-cell' }, status, health),
      connections,
      el('td', { class: 'fwd-traffic' }, totals, rate),
      el('td', { class: 'fwd-group-cell' }, groupSelect(row, groups)),
      el('td', { class: 'fwd-actions' }, actionButtons(row)));
    const parts = { tr, check, status, health, totals, rate, connections };
    paintLive(parts, row, null);
    return parts;
  }

  // The parts of a row that follow a new list or a monitor tick.
  function paintLive(parts, row, live) {
    parts.status.className = 'pill fwd-status ' + (row.status === 'active' ? 'ok' : 'off') + ' is-' + text(row.status);
    parts.status.textContent = statusText(row);
    parts.status.title = App.fwdErr(row);
    parts.health.textContent = healthText(row);
    writePair(parts.totals, totalsLine(row));
    parts.connections.textContent = String(num(row.connections));
    if (live) writePair(parts.rate, rateLine(row, live.rates, live.id));
  }

  // Writes "↑ up ↓ down" with each half unbroken, so a narrow column breaks only between them.
  function writePair(node, line) {
    const at = line.indexOf('\u2193');
    if (at < 0) { node.textContent = line; return; }
    const up = line.slice(0, at).trimEnd();
    node.replaceChildren(el('span', { class: 'pair' }, up), line.slice(up.length, at), el('span', { class: 'pair' }, line.slice(at)));
  }

  function render() {
    const list = rows();
    renderBadge(list);
    const filter = renderGroupFilter(list);
    const shown = visibleRows(list, filter);
    const visibleIds = new Set(shown.map((row) => row.id));
    for (const id of Array.from(selection())) if (!visibleIds.has(id)) selection().delete(id);
    if (!nodes.root) return;
    nodes.empty.hidden = list.length > 0;
    nodes.tableWrap.hidden = list.length === 0;
    const groups = groupsOf(list);
    rowNodes.clear();
    nodes.body.replaceChildren(...shown.map((row) => {
      const parts = tableRow(row, groups);
      rowNodes.set(row.id, parts);
      return parts.tr;
    }));
    updateSelection();
    updateLive();
  }

  function updateSelection() {
    if (!nodes.root) return;
    const boxes = Array.from(rowNodes.values()).map((parts) => parts.check);
    const checked = boxes.filter((box) => box.checked).length;
    nodes.selectAll.disabled = boxes.length === 0;
    nodes.selectAll.checked = boxes.length > 0 && checked === boxes.length;
    nodes.selectAll.indeterminate = checked > 0 && checked < boxes.length;
    const none = selection().size === 0;
    nodes.startSel.disabled = none;
    nodes.stopSel.disabled = none;
  }

  function updateLive() {
    if (!nodes.root || !viewVisible()) return;
    const live = { rates: App.monitor ? App.monitor.rates : null, id: App.state.activeId };
    for (const row of rows()) {
      const parts = rowNodes.get(row.id);
      if (parts) paintLive(parts, row, live);
    }
  }

  // ---- back-end operations ---------------------------------------------------------------

  async function refresh(id) {
    const connection = id || App.state.activeId;
    const gen = ++listGen;
    if (!connection) {
      setRows([]);
      render();
      return;
    }
    const active = App.state.activeId;
    let list;
    try { list = await api().forward.list(connection); } catch (_) { list = []; }
    if (gen !== listGen || App.state.activeId !== active) return;
    setRows(list);
    render();
  }

  // A batch answers the new list itself; it is shown unless the workspace moved meanwhile.
  async function runBatch(action, ids, group) {
    const id = App.state.activeId;
    if (!id) return;
    const request = group ? { action, group } : { action, ids: ids || [] };
    let answer;
    try { answer = await api().forward.batch(id, request); } catch (error) {
      App.toast(App.errMsg(error), { type: 'error', title: t('ports.batchFailed') });
      return;
    }
    const failed = Array.isArray(answer.failed) ? answer.failed.length : num(answer.failed);
    const succeeded = num(answer.succeeded);
    if (App.state.activeId === id) {
      listGen += 1;
      setRows(answer.forwards);
      selection().clear();
      render();
    }
    if (failed > 0) App.toast(t('ports.batchPartial', { ok: succeeded, failed }), { type: 'warn' });
    else App.toast(t('ports.batchDone', { n: succeeded }), { type: 'success' });
  }

  async function stop(forwardId) {
    const id = App.state.activeId;
    if (!id) return;
    try { await api().forward.stop(id, forwardId); } catch (error) {
      App.toast(App.errMsg(error), { type: 'error', title: t('fwd.stopFailed') });
      return;
    }
    await refresh();
    App.toast(t('toast.fwdStopped'), { type: 'success', timeout: 2000 });
  }

  function startedToast(row) {
    if (row && row.status === 'active') {
      App.toast(t('toast.fwdStarted', { label: text(row.label) }), { type: 'success' });
      return true;
    }
    return false;
  }

  async function restart(forwardId) {
    const id = App.state.activeId;
    if (!id) return;
    let row;
    try { row = await api().forward.restart(id, forwardId); } catch (error) {
      const known = rows().find((r) => r.id === forwardId);
      App.toast(App.errMsg(error, known ? known.type : undefined), { type: 'error', title: t('fwd.startFailed') });
      await refresh();
      return;
    }
    await refresh();
    if (!startedToast(row)) App.toast(t('toast.fwdFailed', { msg: App.fwdErr(row) }), { type: 'error', title: t('fwd.errorTitle') });
  }

  async function remove(forwardId) {
    const id = App.state.activeId;
    if (!id) return;
    const yes = await App.confirm({ title: t('ports.delete.confirmTitle'), message: t('ports.delete.msg'),
      danger: true, okLabel: t('ports.delete') });
    if (!yes || App.state.activeId !== id) return;
    try { await api().forward.remove(id, forwardId); } catch (error) {
      App.toast(App.errMsg(error), { type: 'error', title: t('ports.delete') });
      return;
    }
    await refresh();
    App.toast(t('ports.deleted'), { type: 'success', timeout: 2000 });
  }

  async function changeGroup(row, select) {
    const id = App.state.activeId;
    if (!id) return;
    const previous = text(row.group);
    select.disabled = true;
    try {
      await api().forward.setGroup(id, row.id, select.value);
      await refresh();
    } catch (error) {
      select.value = previous;
      App.toast(App.errMsg(error), { type: 'error', title: t('ports.groupFailed') });
    } finally {
      select.disabled = false;
    }
  }

  async function copyAddr(value) {
    const copied = await copyText(text(value));
    if (copied) App.toast(t('ports.copied'), { type: 'success', timeout: 1600 });
  }

  async function copyText(value) {
    const clip = window.navigator && window.navigator.clipboard;
    if (clip && typeof clip.writeText === 'function') {
      try { await clip.writeText(value); return true; } catch (_) { /* the copy command below */ }
    }
    return App.copyThroughPage(value);
  }

  // ---- the add form ----------------------------------------------------------------------

  function openForm() {
    const id = App.state.activeId;
    if (!id) {
      App.toast(t('ports.connectFirst'), { type: 'warn' });
      return null;
    }
    let type = 'local';
    let busy = false;
    const input = (attrs) => el('input', Object.assign({ class: 'input', spellcheck: 'false' }, attrs));
    const bindHost = input({ type: 'text', name: 'bindHost' });
    const bindPort = input({ type: 'number', name: 'bindPort', min: '0', max: '65535' });
    const destHost = input({ type: 'text', name: 'destHost' });
    const destPort = input({ type: 'number', name: 'destPort', min: '1', max: '65535' });
    const group = input({ type: 'text', name: 'group', maxlength: String(GROUP_MAX), placeholder: t('ports.form.groupPlaceholder') });
    bindHost.value = DEFAULT_HOST;
    bindPort.value = '8080';
    destHost.value = DEFAULT_HOST;
    destPort.value = '80';

    const labelOf = {};
    const field = (name, control) => {
      labelOf[name] = el('span', { class: 'field-label' });
      return el('label', { class: 'field fwd-field-' + name }, labelOf[name], control);
    };
    const typeSeg = el('div', { class: 'seg fwd-type-seg', role: 'radiogroup', 'aria-label': t('ports.form.type') },
      TYPES.map((value) => {
        const radio = el('input', { type: 'radio', name: 'fwd-type', value });
        radio.checked = value === type;
        radio.addEventListener('change', () => { if (radio.checked) setType(value); });
        return el('label', { class: 'seg-opt' }, radio, el('span', null, t('ports.type.' + value)));
      }));
    const typeHint = el('p', { class: 'field-hint fwd-type-hint' });
    const destRow = el('div', { class: 'form-grid fwd-dest' }, field('destHost', destHost), field('destPort', destPort));
    const warning = el('div', { class: 'fwd-warn', role: 'status' });
    const errorLine = el('div', { class: 'form-error', role: 'alert' });
    const body = el('div', { class: 'fwd-form' },
      el('div', { class: 'field' }, el('span', { class: 'field-label' }, t('ports.form.type')), typeSeg, typeHint),
      el('div', { class: 'form-grid' }, field('bindHost', bindHost), field('bindPort', bindPort)),
      destRow,
      el('label', { class: 'field' }, el('span', { class: 'field-label' }, t('ports.form.group')), group,
        el('span', { class: 'field-hint' }, t('ports.form.groupHint'))),
      warning, errorLine);

    function paintType() {
      typeHint.textContent = t('fwd.' + type + '.hint');
      for (const name of ['bindHost', 'bindPort', 'destHost', 'destPort']) {
        const key = 'fwd.' + type + '.' + name;
        labelOf[name].textContent = hasText(key) ? t(key) : '';
      }
      destRow.hidden = type === 'dynamic';
      paintWarning();
    }
    function paintWarning() {
      warning.textContent = loopbackWarning(type, bindHost.value);
      warning.hidden = !warning.textContent;
    }
    function setType(next) {
      bindPort.value = switchedBindPort(type, next, bindPort.value);
      type = next;
      paintType();
    }
    bindHost.addEventListener('input', paintWarning);

    async function submit(close, root) {
      if (busy) return;
      const checked = formDefinition({ type, bindHost: bindHost.value, bindPort: bindPort.value,
        destHost: destHost.value, destPort: destPort.value, group: group.value });
      if (checked.error) {
        errorLine.textContent = t(checked.error);
        return;
      }
      errorLine.textContent = '';
      busy = true;
      const ok = root.querySelector('.modal-foot .primary');
      if (ok) ok.disabled = true;
      try {
        const row = await api().forward.add(id, checked.definition);
        await refresh();
        close();
        if (!startedToast(row)) {
          App.toast(t('toast.fwdFailed', { msg: App.fwdErr(row) }), { type: 'error', title: t('fwd.errorTitle'), timeout: 8000 });
        }
      } catch (error) {
        await refresh();
        errorLine.textContent = App.errMsg(error, type);
      } finally {
        busy = false;
        if (ok) ok.disabled = false;
      }
    }

    let handle = null;
    handle = App.modal({ title: t('ports.form.title'), width: 480, body, buttons: [
      { label: t('cancel'), class: 'ghost', onClick: (close) => close() },
      { label: t('ports.form.submit'), class: 'primary', onClick: (close) => submit(close, handle.root) },
    ] });
    paintType();
    return handle;
  }

  // ---- hub and start ---------------------------------------------------------------------

  build();
  let shownFor = App.state.activeId;
  App.on(App.EVENTS.locale, () => render());
  App.on(App.EVENTS.viewShown, (payload) => { if (payload.name === 'ports') App.callView(App.ports, 'refresh'); });
  App.on(App.EVENTS.sessionResumed, (payload) => App.callView(App.ports, 'refresh', payload.id));
  App.on(App.EVENTS.forwardsChanged, () => App.callView(App.ports, 'refresh'));
  App.on(App.EVENTS.workspaceLoaded, (payload) => App.callView(App.ports, 'refresh', payload.hostId));
  App.on(App.EVENTS.miniChanged, (payload) => { if (!payload.on) App.callView(App.ports, 'updateLive'); });
  App.on(App.EVENTS.forwardRatesSampled, () => App.callView(App.ports, 'updateLive'));
  App.on(App.EVENTS.forwardFormWanted, () => App.callView(App.ports, 'openForm'));
  // Another connection (or none) owns the workspace: its list replaces the one shown.
  App.on(App.EVENTS.workspaceChanged, (payload) => {
    const next = payload && !payload.localActive ? payload.activeId || null : null;
    if (next === shownFor) return;
    shownFor = next;
    selection().clear();
    if (!next) { listGen += 1; setRows([]); render(); return; }
    refresh(next);
  });

  App.ports = {
    refresh, render, renderGroupFilter, updateSelection, updateLive, statusText, healthText, exposedText,
    runBatch, copyAddr, stop, restart, remove, openForm,
    // The view's pure rules, for its tests.
    rules: Object.freeze({ typeText, groupsOf, effectiveFilter, visibleRows, rateLine, totalsLine, isLoopbackHost,
      switchedBindPort, loopbackWarning, bindRule, formDefinition }),
  };
})();
