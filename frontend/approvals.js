// The approvals bar and panel: the one place where a person decides the requests the agent
// bridge parks for approval. It polls the pending list once a second while the page is
// visible, shows itself only while something waits or the list cannot be read, and sends a
// decision only for an explicit Approve or Deny click on a row it is showing. Command texts
// go into the page only while the panel is open, always as text, never into storage or a log.
(function () {
  'use strict';

  const POLL_MS = 1000;
  // An id this window decided stays hidden this long while the list still shows it (the
  // serving process removes its files when it has seen the decision).
  const DECIDED_GRACE_MS = 600000;
  const DISPLAY_PREVIEW_CHARS = 4000;

  const facade = () => (window.api && window.api.approvals) || null;
  const node = (id) => document.getElementById(id);
  const pageHidden = () => document.hidden === true || document.visibilityState === 'hidden';
  const textOrNull = (v) => (typeof v === 'string' && v !== '' ? v : null);
  const numberOr = (v, fallback) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

  // Writes a text only when it changed, so a live region does not announce the same sentence
  // every second.
  function setText(target, text) {
    if (target && target.textContent !== text) target.textContent = text;
  }

  // The listed requests as the bar keeps them: objects with a non-empty string id, the first
  // of each id, in the order of the answer (oldest first).
  function normalizeItems(answer) {
    if (!Array.isArray(answer)) return [];
    const seen = new Set();
    const items = [];
    for (const entry of answer) {
      if (!entry || typeof entry !== 'object' || Array.isArray(entry)) continue;
      if (typeof entry.id !== 'string' || entry.id === '' || seen.has(entry.id)) continue;
      seen.add(entry.id);
      items.push({
        id: entry.id,
        method: typeof entry.method === 'string' ? entry.method : '',
        requestId: textOrNull(entry.requestId),
        hostId: textOrNull(entry.hostId),
        host: textOrNull(entry.host),
        command: textOrNull(entry.command),
        cwd: textOrNull(entry.cwd),
        dest: textOrNull(entry.dest),
        display: typeof entry.display === 'string' && entry.display.trim() !== '' ? entry.display : null,
        ttlSec: numberOr(entry.ttlSec, null),
        createdAt: numberOr(entry.createdAt, 0),
      });
    }
    return items;
  }

  // The shown part of a display text, cut by code points so a character outside the basic
  // plane stays whole.
  function previewOf(text) {
    if (typeof text !== 'string' || text.trim() === '') return null;
    if (text.length <= DISPLAY_PREVIEW_CHARS) return { text, truncated: false };
    const points = Array.from(text);
    if (points.length <= DISPLAY_PREVIEW_CHARS) return { text, truncated: false };
    return { text: points.slice(0, DISPLAY_PREVIEW_CHARS).join(''), truncated: true };
  }

  // The back end's own message, never the shell's generic text for its code.
  function errorText(error) {
    let record = null;
    try { record = App.errFrom(error); } catch (_) { record = null; }
    if (record && typeof record.message === 'string' && record.message !== '') return record.message;
    if (error && typeof error.message === 'string' && error.message !== '') return error.message;
    return App.errMsg(error);
  }

  const approvals = Object.assign(window.App.approvals || {}, {
    POLL_MS,
    DECIDED_GRACE_MS,
    DISPLAY_PREVIEW_CHARS,
    items: [],
    lastError: null,
    open: false,
    pendingIds: new Set(),
    rowErrors: new Map(),
    decided: new Map(),
    timer: null,
    _started: false,
    _inFlight: false,
    _renderedKey: null,
    _visibilityWired: false,

    // The clock of the grace period (replaceable in tests).
    now: () => Date.now(),
    normalizeItems,
    previewOf,

    start() {
      if (this._started || !facade()) return;
      this._started = true;
      const tick = () => { Promise.resolve().then(() => this.tick()).catch(() => {}); };
      this.timer = setInterval(tick, POLL_MS);
      if (!this._visibilityWired) {
        this._visibilityWired = true;
        document.addEventListener('visibilitychange', () => {
          if (this._started && !pageHidden()) tick();
        });
      }
      tick();
    },

    stop() {
      if (this.timer !== null) clearInterval(this.timer);
      this.timer = null;
      this._started = false;
    },

    // One poll: never while the page is hidden, never beside the previous poll.
    async tick() {
      if (pageHidden() || this._inFlight || !facade()) return;
      this._inFlight = true;
      try {
        await this.refresh();
      } finally {
        this._inFlight = false;
      }
    },

    async refresh() {
      const api = facade();
      if (!api) return;
      try {
        const listed = normalizeItems(await api.list());
        const now = this.now();
        for (const [id, at] of [...this.decided]) {
          if (now - at > DECIDED_GRACE_MS) this.decided.delete(id);
        }
        this.items = listed.filter((item) => !this.decided.has(item.id));
        const listedIds = new Set(listed.map((item) => item.id));
        for (const id of [...this.decided.keys()]) {
          if (!listedIds.has(id)) this.decided.delete(id);
        }
        this.lastError = null;
        const shown = new Set(this.items.map((item) => item.id));
        for (const id of [...this.rowErrors.keys()]) {
          if (!shown.has(id)) this.rowErrors.delete(id);
        }
      } catch (error) {
        // Shown in the bar only: a lasting failure must not raise a toast every second.
        this.lastError = errorText(error);
      }
      this.render();
    },

    retry() {
      this.lastError = null;
      this.render();
      return this.refresh();
    },

    toggle(force) {
      this.open = typeof force === 'boolean' ? force : !this.open;
      this.render();
    },

    // An explicit click on a row's Approve or Deny; the bar never sends a reason.
    async decide(id, allow) {
      const api = facade();
      if (!api || !id || this.pendingIds.has(id) || !this.items.some((item) => item.id === id)) return;
      this.pendingIds.add(id);
      this.rowErrors.delete(id);
      this.render();
      let decided = false;
      try {
        await api.decide(id, allow, null);
        decided = true;
        this.decided.set(id, this.now());
        this.items = this.items.filter((item) => item.id !== id);
        this.render();
      } catch (error) {
        const text = errorText(error);
        this.rowErrors.set(id, text);
        App.toast(text, { type: 'error', title: t(allow ? 'approvals.approveFailed' : 'approvals.denyFailed') });
      } finally {
        this.pendingIds.delete(id);
        this.render();
      }
      if (decided) await this.refresh();
    },

    render() {
      const bar = node('approvals-bar');
      if (!bar) return;
      const panel = node('approvals-panel');
      const list = node('approvals-list');
      const toggle = node('approvals-toggle');
      const retry = node('approvals-retry');
      const badge = node('approvals-count');
      const count = this.items.length;
      if (count === 0 && this.lastError === null) {
        this.open = false;
        bar.hidden = true;
        if (panel) panel.hidden = true;
        if (toggle) toggle.hidden = true;
        if (retry) retry.hidden = true;
        if (badge) badge.hidden = true;
        if (list) list.textContent = '';
        this._renderedKey = null;
        return;
      }
      bar.hidden = false;
      const state = this.lastError !== null ? 'error' : 'pending';
      if (bar.getAttribute('data-state') !== state) bar.setAttribute('data-state', state);
      setText(node('approvals-label'), t('approvals.title'));
      if (badge) {
        setText(badge, String(count));
        badge.hidden = count === 0;
      }
      const hint = node('approvals-hint');
      const status = this.lastError !== null
        ? t('approvals.error', { message: this.lastError })
        : t('approvals.pending', { count });
      setText(hint, status);
      if (hint && hint.title !== status) hint.title = status;
      if (retry) {
        retry.hidden = this.lastError === null;
        setText(retry, t('approvals.retry'));
      }
      if (toggle) {
        toggle.hidden = count === 0;
        setText(toggle, t(this.open ? 'approvals.hide' : 'approvals.review'));
        toggle.setAttribute('aria-expanded', this.open ? 'true' : 'false');
      }
      const showPanel = this.open && count > 0;
      if (panel) panel.hidden = !showPanel;
      if (!showPanel) {
        // No command text stays in the page while the list is not shown.
        if (list) list.textContent = '';
        this._renderedKey = null;
        return;
      }
      this.renderList();
    },

    // Rebuilt only when what it shows changed, so the one-second polls keep the scroll place.
    renderList() {
      const list = node('approvals-list');
      if (!list) return;
      const key = JSON.stringify([this.items, [...this.rowErrors], [...this.pendingIds]]);
      if (key === this._renderedKey) return;
      this._renderedKey = key;
      list.textContent = '';
      for (const item of this.items) list.appendChild(this.renderRow(item));
    },

    renderRow(item) {
      const busy = this.pendingIds.has(item.id);
      const host = item.host || item.hostId || t('approvals.noHost');
      const head = el('div', { class: 'approval-head' },
        el('span', { class: 'approval-method' }, item.method),
        el('span', { class: 'approval-host' }, host),
        item.requestId ? el('span', { class: 'approval-request' }, t('approvals.request', { id: item.requestId })) : null,
        el('span', { class: 'approval-spacer' }),
        el('time', { class: 'approval-time' }, t('approvals.createdAt', { time: fmtTime(item.createdAt) })));
      // What will run, shown with nothing hidden: each control or invisible character as a
      // marker, wrapped rather than scrolled, and a warning when there was one.
      const V = window.OtlVisibleText;
      const mark = (value) => (V ? V.mark(value) : { text: value, hidden: false, parts: [{ text: value, marker: false }] });
      const draw = (m) => (V ? V.nodes(m) : m.text);
      const shownCommand = item.command ? mark(item.command) : null;
      const shownCwd = item.cwd ? mark(item.cwd) : null;
      const shownDest = item.dest ? mark(item.dest) : null;
      const command = shownCommand
        ? el('code', { class: 'approval-command', title: shownCommand.text }, draw(shownCommand)) : null;
      const hidden = [shownCommand, shownCwd, shownDest].some((m) => m && m.hidden);
      const warning = hidden ? el('div', { class: 'approval-hidden-warning', role: 'note' },
        icon('alert'), el('span', {}, t('approvals.hiddenChars'))) : null;
      const preview = previewOf(item.display);
      const display = preview ? el('div', { class: 'approval-display' },
        el('span', { class: 'approval-display-label' }, t('approvals.display')),
        el('pre', { class: 'approval-display-text' }, preview.text),
        preview.truncated
          ? el('span', { class: 'approval-display-note' }, t('approvals.displayTruncated', { limit: DISPLAY_PREVIEW_CHARS }))
          : null) : null;
      const meta = [];
      // The label's text around the value, which is drawn with its markers.
      const labelled = (key, param, m) => {
        const [before, after] = t(key, { [param]: '\u0000' }).split('\u0000');
        return { title: t(key, { [param]: m.text }), nodes: [before, draw(m), after === undefined ? '' : after] };
      };
      if (shownCwd) meta.push(labelled('approvals.cwd', 'path', shownCwd));
      if (shownDest) meta.push(labelled('approvals.dest', 'dest', shownDest));
      if (item.ttlSec !== null) {
        const ttl = t('approvals.ttl', { seconds: item.ttlSec });
        meta.push({ title: ttl, nodes: [ttl] });
      }
      const metaLine = meta.length
        ? el('div', { class: 'approval-meta' }, meta.map((m) => el('span', { class: 'approval-meta-item', title: m.title }, m.nodes)))
        : null;
      const rowError = this.rowErrors.has(item.id)
        ? el('div', { class: 'approval-row-error', role: 'alert' }, this.rowErrors.get(item.id)) : null;
      const click = (allow) => () => { this.decide(item.id, allow).catch(() => {}); };
      const actions = el('div', { class: 'approval-actions' },
        el('button', { class: 'btn primary small approval-approve', type: 'button', disabled: busy ? 'disabled' : null,
          onclick: click(true) }, icon('check'), el('span', {}, t('approvals.approve'))),
        el('button', { class: 'btn ghost small danger approval-deny', type: 'button', disabled: busy ? 'disabled' : null,
          onclick: click(false) }, icon('x'), el('span', {}, t('approvals.deny'))));
      return el('li', { class: 'approval-row', 'data-id': item.id },
        head, command, warning, display, metaLine, rowError, actions);
    },

    onLocaleChanged() {
      this._renderedKey = null;
      this.render();
    },
  });
  window.App.approvals = approvals;

  const toggleButton = node('approvals-toggle');
  if (toggleButton) toggleButton.addEventListener('click', () => approvals.toggle());
  const retryButton = node('approvals-retry');
  if (retryButton) retryButton.addEventListener('click', () => { approvals.retry().catch(() => {}); });
  // Escape only closes the panel; no key decides anything.
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && approvals.open) approvals.toggle(false);
  });
  if (typeof App.on === 'function' && App.EVENTS && App.EVENTS.locale) {
    App.on(App.EVENTS.locale, () => approvals.onLocaleChanged());
    App.on(App.EVENTS.pollsStarting, () => approvals.start());
  }
})();
