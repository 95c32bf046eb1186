// The agents page: a form that starts a coding-agent run (pi, codex or a custom command) on a
// saved host, and a monitor with the agent tasks, the selected task's detail and the tail of
// its log, with Stop for a running task and Run again for a finished one. It only starts,
// lists, reads and cancels through window.api.agents; it never decides an approval (in ask
// mode a start waits for the approvals bar) and never writes a record. Everything that comes
// from the back end is inserted as text. It polls once a second, and only while it is seen.
(function () {
  'use strict';

  const POLL_MS = 1000;
  const TASKS_LIMIT = 50;
  const LOG_MAX_BYTES = 65536;
  const PROMPT_MAX_BYTES = 49152;
  const PROMPT_MAX_ESCAPED_BYTES = 49152;
  const AGENTS = Object.freeze(['pi', 'codex', 'custom']);
  const SANDBOXES = ['workspace-write', 'read-only'];
  const SHELLS = ['posix', 'cmd', 'powershell'];
  const STORAGE_KEY = 'otl.agents.selectedTask';
  const MAX_SAFE = 9007199254740991;
  const FOLLOW_PX = 8;
  const SUMMARY_CHARS = 120;
  const DEFAULT_TIMEOUT = '300';

  const facadeWith = (name) => {
    const group = window.api && window.api.agents;
    return group && typeof group[name] === 'function' ? group : null;
  };
  const node = (id) => document.getElementById(id);
  const pageHidden = () => document.hidden === true || document.visibilityState === 'hidden';
  const textOrEmpty = (v) => (typeof v === 'string' ? v : '');
  const textOrNull = (v) => (typeof v === 'string' && v !== '' ? v : null);
  const intOrNull = (v) => (Number.isInteger(v) ? v : null);
  const pick = (raw, camel, snake) => (raw[camel] === undefined || raw[camel] === null) && snake ? raw[snake] : raw[camel];
  const marked = (value) => (window.OtlVisibleText ? window.OtlVisibleText.mark(value)
    : { text: String(value), hidden: false, parts: [{ text: String(value), marker: false }] });
  const drawMarked = (m) => (window.OtlVisibleText ? window.OtlVisibleText.nodes(m) : m.text);

  function setText(target, text) {
    if (target && target.textContent !== text) target.textContent = text;
  }
  function show(target, on) {
    if (target && target.hidden === on) target.hidden = !on;
  }

  // ---- pure helpers --------------------------------------------------------------------

  // UTF-8 length; a lone surrogate counts as the three bytes of the replacement character it
  // becomes on the way to the back end.
  function utf8Bytes(text) {
    let n = 0;
    for (const ch of text) {
      const cp = ch.codePointAt(0);
      n += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    }
    return n;
  }

  // The length of the text written as a JSON string without its quotes, counted the way the
  // back end's writer escapes: quote, backslash and \b \f \n \r \t two bytes, other controls
  // below 0x20 six, everything else its UTF-8 bytes.
  function escapedBytes(text) {
    let n = 0;
    for (const ch of text) {
      const cp = ch.codePointAt(0);
      if (cp === 0x22 || cp === 0x5c || cp === 0x08 || cp === 0x0c || cp === 0x0a || cp === 0x0d || cp === 0x09) n += 2;
      else if (cp < 0x20) n += 6;
      else n += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    }
    return n;
  }

  // A listed record as the page keeps it, or null when it has no id.
  function normalizeTask(raw) {
    if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
    if (typeof raw.id !== 'string' || raw.id === '') return null;
    const started = pick(raw, 'startedAt', 'started_at');
    const finished = pick(raw, 'finishedAt', 'finished_at');
    return {
      id: raw.id,
      hostId: textOrEmpty(pick(raw, 'hostId', 'host_id')),
      host: textOrEmpty(raw.host),
      command: textOrEmpty(raw.command),
      cwd: textOrNull(raw.cwd),
      agent: textOrNull(raw.agent),
      status: typeof raw.status === 'string' && raw.status !== '' ? raw.status : 'error',
      exitCode: intOrNull(pick(raw, 'exitCode', 'exit_code')),
      signal: textOrNull(raw.signal),
      error: textOrNull(raw.error),
      model: textOrNull(raw.model),
      sandbox: textOrNull(raw.sandbox),
      shell: textOrNull(raw.shell),
      customCommand: textOrNull(pick(raw, 'customCommand', 'custom_command')),
      timeoutSec: intOrNull(pick(raw, 'timeoutSec', 'timeout_sec')),
      startedAt: typeof started === 'number' && Number.isFinite(started) ? started : 0,
      finishedAt: typeof finished === 'number' && Number.isFinite(finished) ? finished : null,
    };
  }

  // The form's values checked in the page's order; {ok, request} or {ok: false, key, params}.
  // `timeoutBad` is the number field's own verdict on text it could not read as a number.
  function validate(input) {
    const fail = (key, params) => ({ ok: false, key, params: params || null });
    const host = textOrEmpty(input.host);
    const agent = textOrEmpty(input.agent);
    const prompt = textOrEmpty(input.prompt);
    if (host === '') return fail('agents.err.host');
    if (prompt.trim() === '') return fail('agents.err.prompt');
    const bytes = utf8Bytes(prompt);
    if (bytes > PROMPT_MAX_BYTES) return fail('agents.err.promptBytes', { bytes, max: PROMPT_MAX_BYTES });
    const escaped = escapedBytes(prompt);
    if (escaped > PROMPT_MAX_ESCAPED_BYTES) return fail('agents.err.promptEscaped', { bytes: escaped, max: PROMPT_MAX_ESCAPED_BYTES });
    if (!AGENTS.includes(agent)) return fail('agents.err.agent');
    const timeout = textOrEmpty(input.timeout).trim();
    if (input.timeoutBad === true || (timeout !== '' && (!/^[0-9]+$/.test(timeout) || Number(timeout) > MAX_SAFE))) {
      return fail('agents.err.timeout');
    }
    const customCommand = textOrEmpty(input.customCommand).trim();
    if (agent === 'custom' && customCommand === '') return fail('agents.err.custom');

    const request = { host, agent, prompt };
    const cwd = textOrEmpty(input.cwd).trim();
    const model = textOrEmpty(input.model).trim();
    if (cwd !== '') request.cwd = cwd;
    if (model !== '') request.model = model;
    if (agent === 'codex') request.sandbox = textOrEmpty(input.sandbox) || 'workspace-write';
    if (agent === 'custom') {
      request.shell = textOrEmpty(input.shell) || 'posix';
      request.customCommand = customCommand;
    }
    if (timeout !== '') request.timeoutSec = Number(timeout);
    return { ok: true, request };
  }

  // A command on one line: blank runs folded, at most 120 code points.
  function summarizeCommand(command) {
    const line = textOrEmpty(command).replace(/\s+/gu, ' ').trim();
    if (line === '') return '—';
    const points = Array.from(line);
    return points.length > SUMMARY_CHARS ? points.slice(0, SUMMARY_CHARS).join('') + '…' : line;
  }

  // "Running · 12s" or "Took 12s"; empty when a time is missing or the end precedes the start.
  function durationLabel(task, now) {
    if (!task || !task.startedAt) return '';
    const running = task.status === 'running';
    const end = running ? now : task.finishedAt;
    if (typeof end !== 'number' || !Number.isFinite(end) || end < task.startedAt) return '';
    const seconds = Math.round((end - task.startedAt) / 1000);
    return t(running ? 'agents.running' : 'agents.duration', { seconds });
  }

  function statusText(status) {
    return hasText('agents.status.' + status) ? t('agents.status.' + status) : status;
  }
  function statusTone(status) {
    if (status === 'running') return 'warn';
    if (status === 'succeeded') return 'ok';
    if (status === 'failed' || status === 'timeout' || status === 'error') return 'danger';
    return 'muted';
  }

  function endpointOf(conn) {
    const host = textOrEmpty(conn.host);
    const user = textOrEmpty(conn.username);
    if (host === '') return textOrEmpty(conn.name) || conn.id;
    return user !== '' ? user + '@' + host : host;
  }
  function connectionLabel(conn) {
    const name = textOrEmpty(conn.name);
    return name !== '' ? name + ' · ' + endpointOf(conn) : endpointOf(conn);
  }
  const savedConnections = () => (Array.isArray(App.state && App.state.connections) ? App.state.connections : [])
    .filter((c) => c && typeof c.id === 'string' && c.id !== '');

  function recordHostLabel(task) {
    const conn = task.hostId ? savedConnections().find((c) => c.id === task.hostId) : null;
    if (conn) return textOrEmpty(conn.name) || endpointOf(conn);
    return task.host || task.hostId || '—';
  }

  function errorText(error) {
    let record = null;
    try { record = App.errFrom(error); } catch (_) { record = null; }
    if (record && typeof record.message === 'string' && record.message !== '') return record.message;
    if (error && typeof error.message === 'string' && error.message !== '') return error.message;
    return String(error);
  }

  function readStored() {
    try { return textOrNull(localStorage.getItem(STORAGE_KEY)); } catch (_) { return null; }
  }
  function writeStored(id) {
    try {
      if (id) localStorage.setItem(STORAGE_KEY, id);
      else localStorage.removeItem(STORAGE_KEY);
    } catch (_) { /* the selection still holds for this run */ }
  }

  // A message held as a key with parameters, so a language switch writes it again.
  const say = (message) => (message ? t(message.key, message.params || undefined) : '');

  // ---- the page ------------------------------------------------------------------------

  const agents = Object.assign(window.App.agents || {}, {
    POLL_MS, TASKS_LIMIT, LOG_MAX_BYTES, PROMPT_MAX_BYTES, PROMPT_MAX_ESCAPED_BYTES, AGENTS, STORAGE_KEY,
    tasks: [],
    selectedId: null,
    active: false,
    timer: null,
    ticking: false,
    starting: false,
    stopping: null,
    acceptedStops: new Set(),
    notice: null,
    formStatus: null,
    formError: null,
    listError: null,
    logError: null,
    following: true,
    durations: new Map(),
    _listKey: null,
    _metaKey: null,
    _wired: false,

    now: () => Date.now(),
    utf8Bytes, escapedBytes, normalizeTask, validate, summarizeCommand, durationLabel, statusText, connectionLabel,

    init() {
      if (this._wired) return;
      this._wired = true;
      const on = (id, type, fn) => { const n = node(id); if (n) n.addEventListener(type, fn); };
      on('agents-form', 'submit', (event) => { event.preventDefault(); this.start().catch(() => {}); });
      on('agents-agent', 'change', () => this.renderAgentFields());
      on('agents-host', 'change', () => { const select = node('agents-host'); if (select) delete select.dataset.emptied; });
      on('agents-prompt', 'input', () => this.updatePromptCount());
      on('agents-clear', 'click', () => this.clearForm());
      on('agents-refresh', 'click', () => { this.refreshTasks().then(() => this.loadLog()).catch(() => {}); });
      on('agents-stop', 'click', () => { this.stopTask().catch(() => {}); });
      on('agents-rerun', 'click', () => this.rerunTask());
      on('agents-new-conn', 'click', () => App.emit(App.EVENTS.connectionFormWanted, {}));
      on('agents-log', 'scroll', () => {
        const log = node('agents-log');
        this.following = log.scrollHeight - log.scrollTop - log.clientHeight <= FOLLOW_PX;
      });
      // Rows are rebuilt by the poll, so one listener on the list serves them all.
      on('agents-list', 'click', (event) => {
        const row = event.target && event.target.closest ? event.target.closest('.agents-row') : null;
        if (row && row.dataset.id) this.selectTask(row.dataset.id).catch(() => {});
      });
      document.addEventListener('visibilitychange', () => {
        if (this.active && !pageHidden()) this.tick().catch(() => {});
      });
      if (typeof App.on === 'function' && App.EVENTS && App.EVENTS.locale) {
        App.on(App.EVENTS.locale, () => this.onLocaleChanged());
      }
      this.fillHosts();
      this.renderAgentFields();
      this.updatePromptCount();
      this.renderStartButton();
    },

    async onShow() {
      this.active = true;
      try {
        await App.emitInTurn(App.EVENTS.connectionsReload, {});
      } catch (_) { /* the connections already listed stay */ }
      this.fillHosts();
      this.renderAgentFields();
      this.updatePromptCount();
      if (this.selectedId === null) this.selectedId = readStored();
      await this.refreshTasks();
      if (this.selectedTask()) await this.loadLog();
      if (this.active && this.timer === null) {
        this.timer = setInterval(() => { this.tick().catch(() => {}); }, POLL_MS);
      }
    },

    onHide() {
      this.active = false;
      if (this.timer !== null) clearInterval(this.timer);
      this.timer = null;
    },

    // One poll: only while the page is seen, never beside the previous one.
    async tick() {
      if (!this.active || pageHidden() || this.ticking || (App.ui && App.ui.mini)) return;
      const view = node('view-agents');
      const workspace = node('workspace');
      if ((view && view.hidden) || (workspace && workspace.hidden)) return;
      this.ticking = true;
      try {
        await this.refreshTasks();
        if (this.selectedId) await this.loadLog();
      } finally {
        this.ticking = false;
      }
    },

    selectedTask() {
      return this.selectedId ? this.tasks.find((task) => task.id === this.selectedId) || null : null;
    },

    // ---- form ----

    fillHosts() {
      const select = node('agents-host');
      if (!select) return;
      const conns = savedConnections();
      const previous = select.value;
      const wasEmptied = select.dataset.emptied === '1';
      select.textContent = '';
      for (const conn of conns) select.appendChild(el('option', { value: conn.id }, connectionLabel(conn)));
      const ids = conns.map((c) => c.id);
      const active = App.state && App.state.activeId;
      if (wasEmptied) select.selectedIndex = -1;
      else if (previous && ids.includes(previous)) select.value = previous;
      else if (active && ids.includes(active)) select.value = active;
      else if (ids.length) select.value = ids[0];
      select.disabled = conns.length === 0;
      show(node('agents-no-host'), conns.length === 0);
      this.renderStartButton();
    },

    renderAgentFields() {
      const agent = (node('agents-agent') || {}).value;
      show(node('agents-sandbox-field'), agent === 'codex');
      show(node('agents-shell-field'), agent === 'custom');
      show(node('agents-custom-field'), agent === 'custom');
    },

    updatePromptCount() {
      const prompt = node('agents-prompt');
      const counter = node('agents-prompt-count');
      if (!prompt || !counter) return;
      const bytes = utf8Bytes(prompt.value);
      setText(counter, t('agents.bytes', { bytes, max: PROMPT_MAX_BYTES }));
      const over = bytes > PROMPT_MAX_BYTES;
      counter.classList.toggle('warn', over);
      if (over) prompt.setAttribute('aria-invalid', 'true');
      else prompt.removeAttribute('aria-invalid');
    },

    renderStartButton() {
      const button = node('agents-start');
      setText(node('agents-start-label'), t(this.starting ? 'agents.starting' : 'agents.start'));
      if (button) button.disabled = this.starting || savedConnections().length === 0;
    },

    renderFormFeedback() {
      const status = node('agents-form-status');
      const error = node('agents-form-error');
      setText(status, say(this.formStatus));
      show(status, this.formStatus !== null);
      setText(error, say(this.formError));
      show(error, this.formError !== null);
    },

    formValues() {
      const value = (id) => { const n = node(id); return n ? n.value : ''; };
      const timeout = node('agents-timeout');
      return {
        host: value('agents-host'), agent: value('agents-agent'), prompt: value('agents-prompt'), cwd: value('agents-cwd'),
        model: value('agents-model'), sandbox: value('agents-sandbox'), shell: value('agents-shell'),
        timeout: value('agents-timeout'), customCommand: value('agents-custom-command'),
        // Letters in a number field read as an empty value; the field still knows they were typed.
        timeoutBad: Boolean(timeout && timeout.validity && timeout.validity.badInput),
      };
    },

    async start() {
      if (this.starting) return;
      this.formStatus = null;
      this.formError = null;
      const api = facadeWith('start');
      if (!api) {
        this.formError = { key: 'agents.err.unavailable' };
        this.renderFormFeedback();
        return;
      }
      const checked = validate(this.formValues());
      if (!checked.ok) {
        this.formError = { key: checked.key, params: checked.params };
        this.renderFormFeedback();
        return;
      }
      this.renderFormFeedback();
      this.starting = true;
      this.renderStartButton();
      try {
        // As long as an approval takes, in ask mode.
        const task = normalizeTask(await api.start(checked.request));
        this.formStatus = { key: 'agents.created', params: { id: task ? task.id : '—' } };
        this.renderFormFeedback();
        await this.refreshTasks();
        if (task) {
          // The listing raced the record's write, or holds only the newest.
          if (!this.tasks.some((row) => row.id === task.id)) this.tasks.unshift(task);
          await this.selectTask(task.id);
        }
      } catch (error) {
        this.formError = { key: 'agents.errorPrefix', params: { message: errorText(error) } };
        this.renderFormFeedback();
      } finally {
        this.starting = false;
        this.renderStartButton();
      }
    },

    clearForm() {
      for (const id of ['agents-prompt', 'agents-cwd', 'agents-model', 'agents-custom-command']) {
        const n = node(id);
        if (n) n.value = '';
      }
      const timeout = node('agents-timeout');
      if (timeout) timeout.value = DEFAULT_TIMEOUT;
      this.formStatus = null;
      this.formError = null;
      this.renderFormFeedback();
      this.updatePromptCount();
      const prompt = node('agents-prompt');
      if (prompt) prompt.focus();
    },

    // Fills the form from the selected finished task; starts nothing.
    rerunTask() {
      const task = this.selectedTask();
      if (!task || task.status === 'running' || task.status === 'cancel_requested') return;
      const set = (id, value) => { const n = node(id); if (n) n.value = value; };
      const select = node('agents-host');
      const wanted = task.hostId || task.host;
      if (select && wanted) {
        const options = Array.from(select.options || []).map((o) => o.value);
        if (options.includes(wanted)) {
          select.value = wanted;
          delete select.dataset.emptied;
        } else {
          // The host was deleted: a start must not quietly go to another one.
          select.selectedIndex = -1;
          select.dataset.emptied = '1';
        }
      }
      if (task.agent && AGENTS.includes(task.agent)) set('agents-agent', task.agent);
      this.renderAgentFields();
      set('agents-cwd', task.cwd || '');
      if (task.model) set('agents-model', task.model);
      if (task.sandbox && SANDBOXES.includes(task.sandbox)) set('agents-sandbox', task.sandbox);
      if (task.customCommand) set('agents-custom-command', task.customCommand);
      if (task.shell && SHELLS.includes(task.shell)) set('agents-shell', task.shell);
      if (task.timeoutSec !== null && task.timeoutSec >= 0) set('agents-timeout', String(task.timeoutSec));
      set('agents-prompt', '');
      this.updatePromptCount();
      this.formStatus = null;
      this.formError = null;
      this.renderFormFeedback();
      const prompt = node('agents-prompt');
      if (prompt) prompt.focus();
    },

    // ---- monitor ----

    async refreshTasks() {
      const api = facadeWith('tasks');
      if (!api) {
        this.listError = { key: 'agents.err.unavailable' };
      } else {
        try {
          const answer = await api.tasks(TASKS_LIMIT);
          const rows = Array.isArray(answer) ? answer.map(normalizeTask).filter(Boolean) : [];
          this.tasks = rows;
          for (const id of [...this.acceptedStops]) {
            const row = rows.find((r) => r.id === id);
            if (!row || row.status !== 'running') this.acceptedStops.delete(id);
          }
          this.listError = null;
          if (this.selectedId !== null && !rows.some((r) => r.id === this.selectedId)) {
            this.selectedId = null;
            writeStored(null);
            this.resetDetail();
          }
        } catch (error) {
          // The rows on screen stay; the failure shows above them.
          this.listError = { text: errorText(error) };
        }
      }
      this.renderList();
      this.renderDetail();
    },

    renderList() {
      const list = node('agents-list');
      setText(node('agents-count'), String(this.tasks.length));
      const errorLine = node('agents-list-error');
      const failure = this.listError ? (this.listError.text !== undefined ? this.listError.text : say(this.listError)) : '';
      setText(errorLine, failure);
      show(errorLine, this.listError !== null);
      show(node('agents-empty'), this.tasks.length === 0 && this.listError === null);
      if (!list) return;
      const now = this.now();
      const key = JSON.stringify([this.tasks, this.selectedId, this.listError]);
      if (key === this._listKey) {
        // Only the clocks move; the rows and their focus stay.
        for (const task of this.tasks) setText(this.durations.get(task.id), durationLabel(task, now));
        return;
      }
      this._listKey = key;
      const focused = document.activeElement && list.contains && list.contains(document.activeElement)
        ? document.activeElement.dataset.id : null;
      list.textContent = '';
      this.durations = new Map();
      for (const task of this.tasks) {
        const duration = el('span', { class: 'agents-row-duration' }, durationLabel(task, now));
        this.durations.set(task.id, duration);
        const meta = [fmtTime(task.startedAt), duration];
        if (task.exitCode !== null) meta.push(t('agents.exit', { code: task.exitCode }));
        const parts = [];
        meta.forEach((part, i) => { if (i) parts.push(' · '); parts.push(part); });
        const selected = task.id === this.selectedId;
        const row = el('button', {
          class: 'agents-row' + (selected ? ' selected' : ''), type: 'button', 'data-id': task.id,
          'aria-current': selected ? 'true' : null,
        },
        el('span', { class: 'agents-row-head' },
          el('span', { class: 'agents-row-agent' }, task.agent || t('agents.agentUnknown')),
          el('span', { class: 'agents-row-host' }, recordHostLabel(task)),
          el('span', { class: 'agents-badge', 'data-tone': statusTone(task.status) }, statusText(task.status))),
        el('span', { class: 'agents-row-command', title: task.command || task.id }, summarizeCommand(task.command)),
        el('span', { class: 'agents-row-meta' }, parts));
        list.appendChild(row);
      }
      if (focused) {
        const again = Array.from(list.children).find((r) => r.dataset.id === focused);
        if (again) again.focus();
      }
    },

    // Forgets what the detail showed of the previous selection.
    resetDetail() {
      this.notice = null;
      this.logError = null;
      this.following = true;
      this._metaKey = null;
      const log = node('agents-log');
      if (log) log.textContent = '';
      show(node('agents-log-truncated'), false);
      show(node('agents-log-error'), false);
      show(node('agents-log-empty'), true);
    },

    renderDetail() {
      const detail = node('agents-detail');
      const task = this.selectedTask();
      show(detail, task !== null);
      const status = node('agents-detail-status');
      if (!task) {
        setText(status, '');
        show(status, false);
        this._metaKey = null;
        return;
      }
      const metaKey = JSON.stringify([task, savedConnections().map((c) => [c.id, c.name, c.host, c.username]), getLang()]);
      const meta = node('agents-detail-meta');
      if (meta && metaKey !== this._metaKey) {
        this._metaKey = metaKey;
        meta.textContent = '';
        const row = (label, value, cls) => [el('dt', {}, label), el('dd', { class: cls || null }, value)];
        // What will run, with nothing hidden: markers for controls, and a warning line.
        const shown = (value) => {
          const m = marked(value);
          return [el('span', { class: 'agents-visible', title: m.text }, drawMarked(m)),
            m.hidden ? el('span', { class: 'agents-hidden-warning', role: 'note' }, t('agents.hiddenChars')) : null];
        };
        meta.append(...row(t('agents.id'), task.id, 'mono'));
        meta.append(...row(t('agents.status'),
          el('span', { class: 'agents-badge', 'data-tone': statusTone(task.status) }, statusText(task.status))));
        meta.append(...row(t('agents.host'), recordHostLabel(task)));
        meta.append(...row(t('agents.agent'), task.agent || t('agents.agentUnknown')));
        meta.append(...row(t('agents.command'), task.command ? shown(task.command) : '—', 'mono agents-detail-command'));
        if (task.cwd) meta.append(...row(t('agents.cwd'), shown(task.cwd), 'mono'));
        if (task.exitCode !== null) meta.append(...row(t('agents.exitCode'), String(task.exitCode), 'mono'));
        if (task.error) meta.append(...row(t('agents.detail.error'), task.error, 'agents-detail-error'));
      }
      const stop = node('agents-stop');
      const stopping = this.stopping === task.id || this.acceptedStops.has(task.id);
      if (stop) {
        show(stop, task.status === 'running');
        stop.disabled = stopping;
        setText(node('agents-stop-label') || stop, t(stopping ? 'agents.stopping' : 'agents.stop'));
      }
      show(node('agents-rerun'), task.status !== 'running' && task.status !== 'cancel_requested');
      if (this.notice) {
        const params = Object.assign({}, this.notice.params || {});
        if (this.notice.status) params.status = statusText(this.notice.status);
        setText(status, t(this.notice.key, params));
        status.setAttribute('data-kind', this.notice.kind || 'info');
      } else {
        setText(status, '');
      }
      show(status, this.notice !== null);
    },

    async selectTask(id) {
      if (!id) return;
      const changed = id !== this.selectedId;
      this.selectedId = id;
      writeStored(id);
      if (changed) this.resetDetail();
      this.renderList();
      this.renderDetail();
      await this.loadLog();
    },

    async loadLog() {
      const id = this.selectedId;
      if (!id) return;
      const errorLine = node('agents-log-error');
      const api = facadeWith('log');
      if (!api) {
        setText(errorLine, t('agents.err.unavailable'));
        show(errorLine, true);
        return;
      }
      let tail;
      try {
        tail = await api.log(id, LOG_MAX_BYTES);
      } catch (error) {
        if (this.selectedId !== id) return;
        setText(errorLine, errorText(error));
        show(errorLine, true);
        return;
      }
      // An answer for a task no longer selected never lands on another task's detail.
      if (this.selectedId !== id) return;
      const text = tail && typeof tail.text === 'string' ? tail.text : '';
      const log = node('agents-log');
      if (log && log.textContent !== text) {
        const atEnd = log.scrollHeight - log.scrollTop - log.clientHeight <= FOLLOW_PX;
        log.textContent = text;
        if (atEnd || this.following) log.scrollTop = log.scrollHeight;
      }
      show(errorLine, false);
      show(node('agents-log-empty'), text === '');
      show(node('agents-log-truncated'), Boolean(tail && tail.truncated === true));
    },

    async stopTask() {
      const task = this.selectedTask();
      if (this.stopping !== null || !task || task.status !== 'running' || this.acceptedStops.has(task.id)) return;
      const api = facadeWith('cancel');
      if (!api) {
        this.notice = { key: 'agents.err.unavailable', kind: 'danger' };
        this.renderDetail();
        return;
      }
      this.stopping = task.id;
      this.renderDetail();
      try {
        const answer = await api.cancel(task.id);
        const id = answer && typeof answer.id === 'string' && answer.id !== '' ? answer.id : task.id;
        const status = answer && typeof answer.status === 'string' && answer.status !== '' ? answer.status : 'cancel_requested';
        this.acceptedStops.add(id);
        this.acceptedStops.add(task.id);
        if (this.selectedId === task.id) this.notice = { key: 'agents.stopRequested', params: { id }, status, kind: 'info' };
        this.stopping = null;
        await this.refreshTasks();
        await this.loadLog();
      } catch (error) {
        if (this.selectedId === task.id) {
          this.notice = { key: 'agents.stopError', params: { message: errorText(error) }, kind: 'danger' };
        }
      } finally {
        this.stopping = null;
        this.renderDetail();
      }
    },

    onLocaleChanged() {
      this._listKey = null;
      this._metaKey = null;
      this.fillHosts();
      this.renderAgentFields();
      this.updatePromptCount();
      this.renderStartButton();
      this.renderFormFeedback();
      this.renderList();
      this.renderDetail();
    },
  });
  window.App.agents = agents;
  window.App.on(window.App.EVENTS.viewHidden, (payload) => { if (payload.name === 'agents') window.App.callView(agents, 'onHide'); });
  window.App.on(window.App.EVENTS.viewShown, (payload) => { if (payload.name === 'agents') window.App.callView(agents, 'onShow'); });
  agents.init();
})();
