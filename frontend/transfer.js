// The transfer station panel: a mirror of the back end's station (snapshot plus ordered events),
// its cards, adding files from the browser, from the operating system and from the page's own
// picker, cancel, retry, remove, clear, the settings dialog and the panel's docked or drawer
// layout. The back end owns all station state; the page keeps only the mirror and, in local
// storage, the panel's width, its collapsed flag and whether the plaintext notice was shown.
(function () {
  'use strict';

  const App = window.App;
  const api = () => window.api;

  const STAGE_LIMIT = 536870912;
  const GB = 1073741824;
  const DEFAULT_QUOTA = 10737418240;
  const WIDTH = Object.freeze({ def: 320, min: 280, max: 520 });
  const DRAWER_MAX = 1099; // a window at most this wide shows the panel as a drawer
  const DRAWER_GAP = 48;
  const MENU_MARGIN = 8;
  const KEYS = Object.freeze({
    width: 'otl.transferWidth',
    collapsed: 'otl.transferCollapsed',
    notice: 'otl.transferPlainNotice',
  });
  const DROP_EVENTS = Object.freeze({
    enter: 'otl://drag-enter', over: 'otl://drag-over', leave: 'otl://drag-leave', drop: 'otl://drag-drop',
  });

  const ACTIVE = new Set(['queued', 'running']);
  const PENDING_MAX = 2000;
  const isActive = (job) => !!job && ACTIVE.has(job.state);

  function read(key) {
    try { return localStorage.getItem(key); } catch (_) { return null; }
  }
  function write(key, value) {
    try { localStorage.setItem(key, value); } catch (_) { /* the panel still works for this run */ }
  }

  const state = {
    settings: { stationDir: '', quotaBytes: DEFAULT_QUOTA },
    activeDir: '',
    fallback: false,
    degraded: false,
    initError: null,
    entries: [],
    jobs: new Map(),
    selected: new Set(),
    anchor: null,
    removed: new Set(),
    lastTargets: new Map(),
    width: WIDTH.def,
    collapsed: false,
    drawerOpen: false,
    ready: false,
    pending: [],
    pendingDropped: 0,
    channel: null,
    snapshotSeq: 0,
    menuEntryId: null,
    staging: [],
  };

  // ---- pure rules ----------------------------------------------------------------------------

  function clampWidth(value) {
    const n = value === null || value === undefined || (typeof value === 'string' && value.trim() === '')
      ? NaN : Number(value);
    if (!Number.isFinite(n)) return WIDTH.def;
    return Math.min(WIDTH.max, Math.max(WIDTH.min, Math.round(n)));
  }

  function jobPercent(job) {
    const total = Number(job && job.total);
    if (!(total > 0)) return 0;
    const p = Math.round((Number(job.bytes) || 0) * 100 / total);
    return Math.min(100, Math.max(0, p));
  }

  const jobsOf = (entryId, jobs) => Array.from(jobs.values()).filter((j) => j.entryId === entryId);
  const newest = (list) => list.reduce((best, j) => (!best || (j.updatedAt || 0) > (best.updatedAt || 0) ? j : best), null);

  // The newest queued or running job of an entry.
  function activeJob(entryId, jobs) {
    return newest(jobsOf(entryId, jobs).filter(isActive));
  }

  function connectionLabel(id) {
    if (id === null || id === undefined || id === 'local') return t('transfer.local.badge');
    const list = (App.state && App.state.connections) || [];
    const c = list.find((x) => x && x.id === id);
    if (c && c.name) return c.name;
    if (c && c.username) return c.username;
    return String(id);
  }

  const sourceLabel = (entry) => (entry.sourceKind === 'remote' ? connectionLabel(entry.connectionId) : t('transfer.local.badge'));

  // The text a TransferError shows.
  function errorText(error) {
    if (!error) return t('transfer.status.error');
    const code = error.code;
    const message = error.message || '';
    if (code === 'ECONFLICT' && message) return message;
    if (code === 'ETOOLARGE' && (error.size === undefined || error.size === null) && message) return message;
    if (code && hasText('err.' + code)) return t('err.' + code, error);
    return message || t('transfer.status.error');
  }

  // {text, busy, percent, job} of a card's status line; the first rule that matches wins.
  function statusOf(entry, jobs) {
    const job = activeJob(entry.id, jobs);
    if (job && job.kind === 'fetch') {
      const status = t(job.state === 'queued' ? 'transfer.status.queued' : 'transfer.status.fetching');
      return { text: t('transfer.status.percent', { status, percent: jobPercent(job) }), busy: true, percent: jobPercent(job), job };
    }
    if (job && job.kind === 'send') {
      const text = t('transfer.status.percent', { status: t('transfer.status.sending'), percent: jobPercent(job) }) +
        ' · ' + connectionLabel(job.connectionId);
      return { text, busy: true, percent: jobPercent(job), job };
    }
    if (entry.status === 'fetching') return { text: t('transfer.status.fetching'), busy: true, percent: 0, job: null };
    if (entry.status === 'sending') return { text: t('transfer.status.sending'), busy: true, percent: 0, job: null };
    if (entry.status === 'error') return { text: t('transfer.entry.fetchFailed'), busy: false, percent: 0, job: null };
    if (entry.status === 'missing') return { text: t('transfer.status.missing'), busy: false, percent: 0, job: null };
    if (entry.error) return { text: t('transfer.entry.sendFailed'), busy: false, percent: 0, job: null };
    return { text: t('transfer.status.ready'), busy: false, percent: 0, job: null };
  }

  // The target chips of a card: {text, title, kind} with kind active, done, failed or none.
  function chipsOf(entry, jobs) {
    const chips = [];
    const job = activeJob(entry.id, jobs);
    if (job && job.kind === 'send') {
      chips.push({ text: connectionLabel(job.connectionId) + ' ' + jobPercent(job) + '%', title: '', kind: 'active' });
    }
    const delivered = new Set();
    for (const d of entry.deliveries || []) {
      if (delivered.has(d.connectionId)) continue;
      delivered.add(d.connectionId);
      chips.push({ text: connectionLabel(d.connectionId) + ' ✓', title: t('transfer.target.uploadTo', { dir: d.targetDir }), kind: 'done' });
    }
    const ended = jobsOf(entry.id, jobs).filter((j) => j.kind === 'send' &&
      (j.state === 'failed' || j.state === 'interrupted' || j.state === 'cancelled') && !delivered.has(j.connectionId));
    const failed = newest(ended);
    if (failed) {
      chips.push({
        text: connectionLabel(failed.connectionId) + ' ' + t('transfer.target.failed'),
        title: failed.error ? errorText(failed.error) : t('transfer.entry.sendFailed'),
        kind: 'failed',
      });
    }
    if (!chips.length) chips.push({ text: t('transfer.entry.noTargets'), title: '', kind: 'none' });
    return chips;
  }

  // What retry offers for an entry: null, or {kind: 'fetch' | 'send', label}.
  function retryOffer(entry, jobs, lastTargets) {
    if (activeJob(entry.id, jobs)) return null;
    if ((entry.status === 'error' || entry.status === 'missing') && entry.sourceKind !== 'localStaged') {
      return { kind: 'fetch', label: t('transfer.retryFetch') };
    }
    if (entry.error && lastTargets.has(entry.id)) return { kind: 'send', label: t('transfer.retrySend') };
    return null;
  }

  const isFailed = (entry) => entry.status === 'error' || !!entry.error;
  // Newest first; entries made in the same millisecond keep their order of arrival, newest first.
  const cardOrder = (entries) => entries.map((e, i) => [e, i])
    .sort(([a, i], [b, j]) => ((b.createdAt || 0) - (a.createdAt || 0)) || (j - i)).map(([e]) => e);
  const totalSize = (entries) => entries.reduce((sum, e) => sum + (Number(e.size) || 0), 0);

  const quotaGb = (bytes) => Math.round((Number(bytes) || 0) / GB * 100) / 100;

  // The settings dialog's checks: {stationDir, quotaBytes} or {warning: key}.
  function checkSettings(dirText, quotaText) {
    const stationDir = String(dirText === undefined || dirText === null ? '' : dirText).trim();
    if (!stationDir) return { warning: 'transfer.settings.dirRequired' };
    const raw = String(quotaText === undefined || quotaText === null ? '' : quotaText).trim();
    const gb = raw === '' ? NaN : Number(raw);
    if (!Number.isFinite(gb) || gb < 1 || gb > 1024) return { warning: 'transfer.settings.invalidQuota' };
    return { stationDir, quotaBytes: Math.round(gb * GB) };
  }

  // What an add answer tells: {added, toasts: [{text, type, title, timeout}]}.
  function addReport(result) {
    const added = (result && Array.isArray(result.added)) ? result.added : [];
    const rejected = (result && Array.isArray(result.rejected)) ? result.rejected : [];
    const toasts = [];
    const failedTitle = t('transfer.add.failed');
    if (added.length === 1) {
      toasts.push({ text: t('transfer.add.addedSingle', { name: added[0].name }), type: 'success', timeout: 2600 });
    } else if (added.length > 1) {
      toasts.push({ text: t('transfer.add.added', { n: added.length }), type: 'success' });
    }
    if (rejected.length) {
      const folders = rejected.every((r) => /directory/i.test(String(r.message || '')) || String(r.message || '').includes('文件夹'));
      if (folders) {
        toasts.push({ text: t('transfer.target.folder'), type: 'warn', title: failedTitle, timeout: 5200 });
      } else {
        toasts.push({ text: t('transfer.add.rejected', { n: rejected.length }), type: 'warn', title: failedTitle, timeout: 5200 });
        toasts.push({ text: errorText(rejected[0]), type: 'error', title: rejected[0].path, timeout: 6000 });
      }
    }
    if (!added.length && !rejected.length) toasts.push({ text: failedTitle, type: 'warn' });
    return { added, toasts };
  }

  // The decisions of a send plan. `ask(item, index)` answers {action, newName, applyAll} or null
  // for Cancel. Answers {cancelled: true} or {decisions, remembered: Map entryId -> target}.
  async function decideSend(plan, ask) {
    const dir = String(plan.targetDir || '').replace(/\/+$/, '');
    const join = (name) => (dir === '' ? '/' : dir + '/') + name;
    const decisions = [];
    const remembered = new Map();
    let rest = null; // the action chosen for the remaining conflicts
    const items = plan.items || [];
    for (let i = 0; i < items.length; i++) {
      const item = items[i];
      const target = { connectionId: plan.connectionId, targetDir: plan.targetDir };
      if (!item.exists) {
        remembered.set(item.entryId, Object.assign(target, { targetPath: item.targetPath }));
        continue;
      }
      const allowed = item.overwriteAllowed !== false && item.kind !== 'dir';
      let action;
      let newName = null;
      if (rest && (rest !== 'overwrite' || allowed)) {
        action = rest;
        if (action === 'rename') newName = item.suggestedName;
      } else {
        const answer = await ask(item, i);
        if (!answer) return { cancelled: true };
        action = answer.action;
        if (action === 'rename') newName = String(answer.newName || '').trim();
        if (answer.applyAll) rest = action;
      }
      if (action === 'skip') {
        decisions.push({ entryId: item.entryId, action: 'skip', newName: null });
      } else if (action === 'rename') {
        decisions.push({ entryId: item.entryId, action: 'rename', newName });
        remembered.set(item.entryId, Object.assign(target, { targetPath: join(newName) }));
      } else {
        decisions.push({ entryId: item.entryId, action: 'overwrite', newName: null });
        remembered.set(item.entryId, Object.assign(target, { targetPath: item.targetPath }));
      }
    }
    return { decisions, remembered };
  }

  // Whether a rename typed in the conflict dialog can be sent.
  function validRename(name) {
    const s = String(name === undefined || name === null ? '' : name).trim();
    return s !== '' && !s.includes('/') && !s.includes('\\');
  }

  // ---- the mirror --------------------------------------------------------------------------------

  const findEntry = (id) => state.entries.find((e) => e.id === id) || null;

  function forgetGone() {
    const ids = new Set(state.entries.map((e) => e.id));
    for (const id of Array.from(state.selected)) if (!ids.has(id)) state.selected.delete(id);
    for (const id of Array.from(state.lastTargets.keys())) if (!ids.has(id)) state.lastTargets.delete(id);
    if (state.anchor && !ids.has(state.anchor)) state.anchor = null;
  }

  function applySnapshot(snap) {
    const s = snap || {};
    state.settings = Object.assign({ stationDir: '', quotaBytes: DEFAULT_QUOTA }, s.settings || {});
    state.activeDir = s.activeDir || '';
    state.fallback = !!s.fallback;
    state.degraded = !!s.degraded;
    state.initError = s.initError || null;
    state.entries = Array.isArray(s.entries) ? s.entries.slice() : [];
    state.jobs = new Map((Array.isArray(s.jobs) ? s.jobs : []).map((j) => [j.id, j]));
    state.removed.clear();
    forgetGone();
    render();
  }

  // Every request takes the next number; only the newest request's answer is applied.
  async function refreshSnapshot() {
    const seq = ++state.snapshotSeq;
    const snap = await api().transfer.snapshot();
    if (seq !== state.snapshotSeq) return false;
    applySnapshot(snap);
    return true;
  }

  function removeHere(id) {
    state.removed.add(id);
    state.entries = state.entries.filter((e) => e.id !== id);
    state.selected.delete(id);
    state.lastTargets.delete(id);
    if (state.anchor === id) state.anchor = null;
    for (const [jid, job] of Array.from(state.jobs)) if (job.entryId === id) state.jobs.delete(jid);
    if (state.menuEntryId === id) closeMenu();
    const card = cardNode(id);
    if (card) card.remove();
    renderHeader();
  }

  function emptyAll() {
    for (const e of state.entries) state.removed.add(e.id);
    state.entries = [];
    state.jobs.clear();
    state.selected.clear();
    state.anchor = null;
    state.lastTargets.clear();
    state.staging = [];
    closeMenu();
    render();
  }

  function mergeEntry(entry) {
    if (!entry || !entry.id || state.removed.has(entry.id)) return false;
    const i = state.entries.findIndex((e) => e.id === entry.id);
    if (i >= 0) {
      if ((state.entries[i].updatedAt || 0) > (entry.updatedAt || 0)) return false;
      state.entries[i] = entry;
      if (!updateCard(entry.id)) renderList();
      return true;
    }
    state.entries.push(entry);
    renderList();
    return true;
  }

  function storeJob(job) {
    if (!job || !job.id) return;
    const held = state.jobs.get(job.id);
    if (held && (held.updatedAt || 0) > (job.updatedAt || 0)) return;
    state.jobs.set(job.id, job);
    updateCard(job.entryId);
  }

  function batchSummary(ev) {
    const type = ev.failed > 0 ? 'warn' : ev.succeeded > 0 ? 'success' : 'info';
    App.toast(t('transfer.batch.summary', {
      sent: ev.succeeded, failed: ev.failed, cancelled: ev.cancelled, skipped: ev.skipped,
    }), { type, title: t('transfer.batch.done'), timeout: 5200 });
  }

  function applyEvent(ev) {
    if (!ev || typeof ev !== 'object') return;
    switch (ev.type) {
      case 'entryUpdated': mergeEntry(ev.entry); break;
      case 'entryRemoved': removeHere(ev.entryId); break;
      case 'jobProgress':
      case 'jobState': storeJob(ev.job); break;
      case 'batchDone': batchSummary(ev); break;
      case 'settingsChanged': {
        const next = ev.settings || {};
        if (next.stationDir !== state.settings.stationDir) state.lastTargets.clear();
        state.settings = Object.assign({}, state.settings, next);
        refreshSnapshot().catch(() => {});
        break;
      }
      case 'cleared': emptyAll(); break;
      default: break;
    }
  }

  // Events before the first snapshot wait for it. A snapshot that keeps failing must not let
  // them pile up without end: past the bound the oldest go, counted.
  function onEvent(ev) {
    if (!state.ready) {
      state.pending.push(ev);
      if (state.pending.length > PENDING_MAX) {
        state.pending.shift();
        if (state.pendingDropped++ === 0) {
          console.warn(`transfer: more than ${PENDING_MAX} events wait for the first snapshot; dropping the oldest`);
        }
      }
      return;
    }
    applyEvent(ev);
  }

  const hasActiveJobs = () => Array.from(state.jobs.values()).some(isActive);
  const activeJobCount = () => Array.from(state.jobs.values()).filter(isActive).length;

  // ---- markup --------------------------------------------------------------------------------------

  const panel = () => byId('transfer-panel');
  const cardNode = (id) => {
    const list = byId('transfer-list');
    if (!list) return null;
    return Array.from(list.children).find((n) => n.dataset && n.dataset.entryId === id) || null;
  };

  function button(attrs, ...children) {
    return el('button', Object.assign({ type: 'button' }, attrs), ...children);
  }

  function buildPanel() {
    const root = panel();
    if (!root || root.dataset.built === '1') return;
    root.dataset.built = '1';
    root.setAttribute('aria-labelledby', 'transfer-heading');
    const addLocal = (id, cls) => button({ id, class: cls, 'data-i18n': 'transfer.addLocal' }, t('transfer.addLocal'));
    root.replaceChildren(
      el('div', { class: 'tp-head' },
        el('span', { class: 'tp-mark', 'aria-hidden': 'true' }, icon('inbox')),
        el('div', { class: 'tp-titles' },
          el('h2', { id: 'transfer-heading', 'data-i18n': 'transfer.title' }, t('transfer.title')),
          el('div', { class: 'tp-sub' },
            el('span', { id: 'transfer-stats', class: 'tp-stats' }),
            addLocal('transfer-add-local', 'link-btn tp-add-local'))),
        button({ id: 'transfer-settings', class: 'icon-btn', 'data-i18n-title': 'transfer.settings.title',
          'data-i18n-aria': 'transfer.settings.title', title: t('transfer.settings.title'),
          'aria-label': t('transfer.settings.title') }, icon('settings')),
        button({ id: 'transfer-collapse', class: 'icon-btn' }, icon('x'))),
      el('div', { id: 'transfer-init-warning', class: 'tp-alert', role: 'alert', hidden: '' },
        icon('alert', 'tp-alert-ic'),
        el('div', { class: 'tp-alert-text' },
          el('div', { id: 'transfer-init-title', class: 'tp-alert-title' }),
          el('div', { id: 'transfer-init-detail', class: 'tp-alert-detail' })),
        button({ id: 'transfer-init-fix', class: 'btn small', 'data-i18n': 'transfer.settings.fix' }, t('transfer.settings.fix'))),
      el('div', { class: 'tp-body' },
        el('div', { id: 'transfer-drop', class: 'tp-drop' },
          icon('upload', 'tp-drop-ic'),
          el('div', { class: 'tp-drop-title', 'data-i18n': 'transfer.drop.title' }, t('transfer.drop.title')),
          el('div', { class: 'tp-drop-sub', 'data-i18n': 'transfer.drop.sub' }, t('transfer.drop.sub')),
          addLocal('transfer-drop-add', 'btn small')),
        el('div', { id: 'transfer-compact-drop', class: 'tp-compact', hidden: '' },
          icon('upload'),
          el('span', { 'data-i18n': 'transfer.drop.compact' }, t('transfer.drop.compact')),
          addLocal('transfer-compact-add', 'link-btn')),
        el('div', { id: 'transfer-staging', class: 'tp-staging' }),
        el('ul', { id: 'transfer-list', class: 'tp-list', role: 'list' })),
      el('div', { class: 'tp-foot' },
        el('span', { class: 'tp-retain', 'data-i18n': 'transfer.retain' }, t('transfer.retain')),
        button({ id: 'transfer-clear', class: 'btn ghost small danger', 'data-i18n-title': 'transfer.clearTitle',
          title: t('transfer.clearTitle') }, icon('trash'), el('span', { 'data-i18n': 'transfer.clear' }, t('transfer.clear')))),
      el('input', { id: 'transfer-file-input', type: 'file', multiple: '', hidden: '', tabindex: '-1' }));

    const layers = [
      el('div', { id: 'transfer-menu', class: 'tp-menu', role: 'menu', hidden: '' }),
      el('div', { id: 'transfer-drop-label', class: 'tp-drop-label', hidden: '' }),
      el('div', { id: 'transfer-drag-ghost', class: 'tp-ghost', hidden: '', 'aria-hidden': 'true' }),
      el('div', { id: 'transfer-scrim', class: 'tp-scrim', hidden: '' }),
    ];
    for (const layer of layers) if (!byId(layer.id)) document.body.appendChild(layer);

    const resizer = byId('transfer-resizer');
    if (resizer) {
      resizer.setAttribute('data-i18n-title', 'transfer.resize');
      resizer.title = t('transfer.resize');
    }
    const toggle = byId('btn-transfer-toggle');
    if (toggle && !toggle.querySelector('.tt-label')) {
      const badge = byId('transfer-count');
      const label = el('span', { class: 'tt-label', 'data-i18n': 'transfer.toggleLabel' }, t('transfer.toggleLabel'));
      if (badge) toggle.insertBefore(label, badge); else toggle.appendChild(label);
    }
  }

  // ---- drawing -------------------------------------------------------------------------------------

  function renderHeader() {
    const stats = byId('transfer-stats');
    const n = state.entries.length;
    if (stats) stats.textContent = t('transfer.stats', { n, size: fmtBytes(totalSize(state.entries)) });
    const badge = byId('transfer-count');
    if (badge) { badge.textContent = String(n); badge.hidden = n === 0; }
    const clear = byId('transfer-clear');
    if (clear) clear.disabled = n === 0;
    const drop = byId('transfer-drop');
    if (drop) drop.hidden = n !== 0;
    const compact = byId('transfer-compact-drop');
    if (compact) compact.hidden = n === 0;
    const warning = byId('transfer-init-warning');
    if (warning) {
      const storageError = state.degraded || state.fallback || !!state.initError;
      warning.hidden = !storageError;
      if (storageError) {
        byId('transfer-init-title').textContent = t(state.degraded ? 'transfer.settings.degradedTitle' : 'transfer.settings.fallbackTitle');
        byId('transfer-init-detail').textContent = state.degraded ? t('transfer.settings.degradedDetail')
          : t('transfer.settings.fallbackDetail', { dir: state.activeDir || '—' });
      }
    }
  }

  function cardContent(entry) {
    const status = statusOf(entry, state.jobs);
    const offer = retryOffer(entry, state.jobs, state.lastTargets);
    const kindClass = entry.sourceKind === 'remote' ? 'remote' : entry.sourceKind === 'localStaged' ? 'staged' : 'local';
    const check = el('input', { type: 'checkbox', class: 'tc-check', 'aria-label': t('transfer.select', { name: entry.name }) });
    check.checked = state.selected.has(entry.id);
    const parts = [
      el('div', { class: 'tc-top' },
        check,
        icon('file', 'tc-icon'),
        el('div', { class: 'tc-names' },
          el('div', { class: 'tc-name', title: entry.name }, entry.name),
          el('div', { class: 'tc-path', title: entry.sourcePath }, entry.sourcePath)),
        button({ class: 'icon-btn tc-more', 'aria-label': t('transfer.menu.more'), title: t('transfer.menu.more'),
          'aria-haspopup': 'menu' }, icon('more'))),
      el('div', { class: 'tc-meta' },
        el('span', { class: 'tc-source ' + kindClass }, sourceLabel(entry)),
        el('span', { class: 'tc-size' }, fmtBytes(entry.size)),
        el('span', { class: 'tc-chips' }, chipsOf(entry, state.jobs).map((c) =>
          el('span', { class: 'tc-chip ' + c.kind, title: c.title || null }, c.text)))),
      el('div', { class: 'tc-status' },
        el('span', { class: 'tc-status-text' }, status.text),
        status.job && status.job.kind === 'fetch'
          ? button({ class: 'link-btn tc-cancel', 'data-i18n': 'transfer.cancel' }, t('transfer.cancel')) : null),
    ];
    if (status.busy) {
      const fill = el('div', { class: 'tc-fill' });
      fill.style.width = status.percent + '%';
      parts.push(el('div', { class: 'tc-progress', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100',
        'aria-valuenow': String(status.percent) }, fill));
    } else if (entry.error) {
      parts.push(el('div', { class: 'tc-error' },
        el('span', { class: 'tc-error-text' }, errorText(entry.error)),
        offer ? button({ class: 'btn small tc-retry' }, offer.label) : null));
    }
    return parts;
  }

  function decorateCard(node, entry) {
    node.className = 'tp-card' + (state.selected.has(entry.id) ? ' selected' : '') + (isFailed(entry) ? ' failed' : '');
    node.setAttribute('aria-label', entry.name + ', ' + fmtBytes(entry.size));
    node.setAttribute('aria-selected', String(state.selected.has(entry.id)));
  }

  function makeCard(entry) {
    const node = el('li', { tabindex: '0', 'data-entry-id': entry.id });
    decorateCard(node, entry);
    node.replaceChildren(...cardContent(entry).filter(Boolean));
    return node;
  }

  // Refreshes one card in place; false when it is not on screen.
  function updateCard(entryId) {
    const node = cardNode(entryId);
    const entry = findEntry(entryId);
    if (!node || !entry) return false;
    decorateCard(node, entry);
    node.replaceChildren(...cardContent(entry).filter(Boolean));
    return true;
  }

  function renderList() {
    const list = byId('transfer-list');
    if (list) list.replaceChildren(...cardOrder(state.entries).map(makeCard));
    renderStaging();
    renderHeader();
  }

  function renderStaging() {
    const host = byId('transfer-staging');
    if (!host) return;
    host.replaceChildren(...state.staging.map((row) => {
      const fill = el('div', { class: 'tc-fill' });
      fill.style.width = row.percent + '%';
      return el('div', { class: 'tp-stage-row' }, icon('upload'),
        el('span', { class: 'tp-stage-name', title: row.name }, row.name),
        el('div', { class: 'tc-progress' }, fill));
    }));
  }

  function render() {
    renderList();
    applyLayout();
  }

  // ---- layout --------------------------------------------------------------------------------------

  const isDrawer = () => (window.innerWidth || 0) <= DRAWER_MAX;

  function applyLayout() {
    const root = panel();
    const body = document.body;
    const drawer = isDrawer();
    const open = drawer ? state.drawerOpen : !state.collapsed;
    body.classList.toggle('transfer-drawer', drawer);
    body.classList.toggle('transfer-open', open);
    body.classList.toggle('transfer-docked-open', !drawer && open);
    if (document.documentElement && document.documentElement.style) {
      const shown = drawer ? Math.min(state.width, Math.max(0, (window.innerWidth || 0) - DRAWER_GAP)) : state.width;
      document.documentElement.style.setProperty('--transfer-w', shown + 'px');
    }
    const resizer = byId('transfer-resizer');
    if (resizer) resizer.hidden = drawer || !open;
    if (root) {
      root.hidden = drawer ? false : !open;
      root.classList.toggle('open', open);
      if (drawer && !open) {
        root.setAttribute('inert', '');
        root.setAttribute('aria-hidden', 'true');
      } else {
        root.removeAttribute('inert');
        root.removeAttribute('aria-hidden');
      }
    }
    const scrim = byId('transfer-scrim');
    if (scrim) scrim.hidden = !(drawer && open);
    const toggle = byId('btn-transfer-toggle');
    if (toggle) {
      const key = open ? 'transfer.collapse' : 'transfer.expand';
      toggle.title = t(key);
      toggle.setAttribute('aria-label', t(key));
      toggle.setAttribute('aria-expanded', String(open));
      toggle.removeAttribute('data-i18n-title');
      toggle.removeAttribute('data-i18n-aria');
    }
    const collapse = byId('transfer-collapse');
    if (collapse) {
      const key = drawer ? 'transfer.close' : 'transfer.collapse';
      collapse.title = t(key);
      collapse.setAttribute('aria-label', t(key));
    }
  }

  function toggle(force) {
    closeMenu();
    if (isDrawer()) {
      state.drawerOpen = force === undefined ? !state.drawerOpen : !!force;
    } else {
      state.collapsed = force === undefined ? !state.collapsed : !force;
      write(KEYS.collapsed, state.collapsed ? '1' : '0');
    }
    applyLayout();
  }

  function setWidth(w) {
    state.width = clampWidth(w);
    applyLayout();
    return state.width;
  }

  // The drawer sits at the right edge: the pointer's travel to the left widens it.
  function wireDrawerResizer() {
    wireResizer(byId('transfer-resizer'), {
      width: () => state.width,
      move: (width, dx) => setWidth(width - dx),
      reset: () => setWidth(WIDTH.def),
      done: () => write(KEYS.width, String(state.width)),
    });
  }

  // ---- selection and the card menu -------------------------------------------------------------------

  function setSelection(ids) {
    state.selected = new Set(ids);
    for (const e of state.entries) {
      const node = cardNode(e.id);
      if (!node) continue;
      decorateCard(node, e);
      const check = node.querySelector('.tc-check');
      if (check) check.checked = state.selected.has(e.id);
    }
  }

  function toggleSelected(id) {
    const next = new Set(state.selected);
    if (next.has(id)) next.delete(id); else next.add(id);
    setSelection(next);
  }

  function clickCard(id, event) {
    if (event.shiftKey && state.anchor && findEntry(state.anchor)) {
      const order = cardOrder(state.entries).map((e) => e.id);
      const a = order.indexOf(state.anchor);
      const b = order.indexOf(id);
      const next = new Set(state.selected);
      for (let i = Math.min(a, b); i <= Math.max(a, b); i++) next.add(order[i]);
      setSelection(next);
      return;
    }
    if (event.ctrlKey || event.metaKey) toggleSelected(id);
    else setSelection([id]);
    state.anchor = id;
  }

  const selectedIds = () => cardOrder(state.entries).map((e) => e.id).filter((id) => state.selected.has(id));
  const entriesForIds = (ids) => ids.map(findEntry).filter(Boolean);
  // A selected card drags the whole selection when more than one card is selected.
  function idsForCard(id) {
    if (state.selected.has(id) && state.selected.size > 1) return selectedIds();
    return [id];
  }

  function closeMenu() {
    const menu = byId('transfer-menu');
    if (menu && !menu.hidden) {
      menu.hidden = true;
      menu.replaceChildren();
    }
    state.menuEntryId = null;
  }

  function workspaceFolder() {
    const id = App.state && App.state.activeId;
    if (!id || (App.state && App.state.localActive)) return null;
    const session = App.state.sessions && App.state.sessions.get(id);
    if (!session || session.state !== 'connected') return null;
    const cwd = App.state.cwd;
    return cwd ? { connectionId: id, dir: cwd } : null;
  }

  function openMenu(entryId, anchorButton) {
    const entry = findEntry(entryId);
    const menu = byId('transfer-menu');
    if (!entry || !menu) return;
    const items = [];
    const offer = retryOffer(entry, state.jobs, state.lastTargets);
    if (offer) {
      items.push({ label: t(offer.kind === 'fetch' ? 'transfer.menu.retryFetch' : 'transfer.menu.retrySend'), run: () => retry(entry.id) });
    }
    const remembered = state.lastTargets.get(entry.id);
    if (entry.status === 'ready' && remembered && !offer) {
      items.push({ label: t('transfer.retrySend'), run: () => sendEntriesTo(remembered.connectionId, remembered.targetDir, [entry.id]) });
    }
    const folder = workspaceFolder();
    if (entry.status === 'ready' && folder) {
      items.push({ label: t('transfer.target.uploadTo', { dir: folder.dir }), run: () => sendEntriesTo(folder.connectionId, folder.dir, [entry.id]) });
    }
    const rows = [el('div', { class: 'tp-menu-head', title: entry.name }, entry.name)];
    for (const item of items) rows.push(button({ class: 'tp-menu-item', role: 'menuitem', 'data-action': 'item' }, item.label));
    if (items.length) rows.push(el('div', { class: 'tp-menu-sep', role: 'separator' }));
    rows.push(button({ class: 'tp-menu-item danger', role: 'menuitem' }, t('transfer.menu.remove')));
    items.push({ label: t('transfer.menu.remove'), run: () => removeEntry(entry.id) });
    menu.replaceChildren(...rows);
    const buttons = Array.from(menu.querySelectorAll('.tp-menu-item'));
    buttons.forEach((b, i) => b.addEventListener('click', (event) => {
      event.stopPropagation();
      closeMenu();
      items[i].run();
    }));
    menu.hidden = false;
    state.menuEntryId = entry.id;
    // Below the button, right-aligned with it and 8 px inside the window; above when no room.
    const r = anchorButton.getBoundingClientRect();
    const m = menu.getBoundingClientRect();
    const left = Math.max(MENU_MARGIN, Math.min(r.right - m.width, window.innerWidth - MENU_MARGIN - m.width));
    let top = r.bottom + 4;
    if (top + m.height > window.innerHeight - MENU_MARGIN) top = Math.max(MENU_MARGIN, r.top - 4 - m.height);
    menu.style.left = left + 'px';
    menu.style.top = top + 'px';
    const first = menu.querySelector('.tp-menu-item');
    if (first) first.focus();
  }

  function wireList() {
    const list = byId('transfer-list');
    if (!list) return;
    list.addEventListener('click', (event) => {
      const card = event.target.closest('.tp-card');
      if (!card) return;
      const id = card.dataset.entryId;
      if (event.target.closest('.tc-more')) {
        event.stopPropagation();
        if (state.menuEntryId === id) closeMenu(); else { closeMenu(); openMenu(id, event.target.closest('.tc-more')); }
        return;
      }
      if (event.target.closest('.tc-cancel')) { cancelFetch(id); return; }
      if (event.target.closest('.tc-retry')) { retry(id); return; }
      if (event.target.closest('.tc-check')) {
        toggleSelected(id);
        state.anchor = id;
        return;
      }
      if (event.target.closest('button, input, label, a')) return;
      clickCard(id, event);
    });
    list.addEventListener('keydown', (event) => {
      const card = event.target.closest ? event.target.closest('.tp-card') : null;
      if (!card || event.target !== card || event.key !== ' ') return;
      event.preventDefault();
      toggleSelected(card.dataset.entryId);
    });
  }

  // ---- actions ---------------------------------------------------------------------------------------

  const errTitleToast = (error, title) => App.toast(errorText(App.errFrom(error)), { type: 'error', title, timeout: 6000 });

  function report(result) {
    const { added, toasts } = addReport(result);
    for (const entry of added) mergeEntry(entry);
    for (const x of toasts) App.toast(x.text, { type: x.type, title: x.title, timeout: x.timeout });
    return added.length;
  }

  const sessionState = (id) => {
    const s = App.state && App.state.sessions && App.state.sessions.get(id);
    return s ? s.state : null;
  };

  async function addFromFiles(input) {
    const opts = input || {};
    const entries = Array.isArray(opts.entries) ? opts.entries : [];
    const targetId = opts.targetId === undefined ? opts.target : opts.targetId;
    if (!entries.length) {
      App.toast(t('transfer.add.noSelection'), { type: 'info' });
      return null;
    }
    const paths = entries.map((e) => e.path);
    let result;
    try {
      if (!targetId || targetId === 'local') {
        result = await api().transfer.addLocalVirtual(paths);
      } else if (sessionState(targetId) !== 'connected') {
        App.toast(t('transfer.add.needSession', { name: connectionLabel(targetId) }), { type: 'warn' });
        return null;
      } else {
        result = await api().transfer.addRemote(targetId, paths);
      }
    } catch (error) {
      errTitleToast(error, t('transfer.add.failed'));
      return null;
    }
    if (report(result) > 0) App.emit(App.EVENTS.transferQueued, {});
    return result;
  }

  function addSelectedFromFiles() {
    const files = App.files || {};
    const entries = typeof files.selectedEntries === 'function' ? files.selectedEntries() : [];
    const targetId = typeof files.targetId === 'function' ? files.targetId() : null;
    return addFromFiles({ targetId, entries });
  }

  async function addNative(paths) {
    const list = (paths || []).filter((p) => typeof p === 'string' && p !== '');
    if (!list.length) return null;
    try {
      const result = await api().transfer.addLocalNative(list);
      report(result);
      return result;
    } catch (error) {
      errTitleToast(error, t('transfer.add.failed'));
      return null;
    }
  }

  // Picked files go one after another, 1 MiB at a time, through the facade.
  async function stageFiles(files) {
    const list = Array.from(files || []);
    if (list.length > 1) App.toast(t('transfer.stage.queue', { n: list.length }), { type: 'info' });
    for (const file of list) {
      if (file.size > STAGE_LIMIT) {
        App.toast(t('transfer.stage.tooLarge', { size: fmtBytes(file.size), max: fmtBytes(STAGE_LIMIT) }),
          { type: 'warn', title: file.name });
        continue;
      }
      const row = { name: file.name, size: file.size, percent: file.size === 0 ? 100 : 0 };
      state.staging.push(row);
      renderStaging();
      try {
        const entry = await api().transfer.stageFile(file, {
          onProgress: (sent, size) => {
            row.percent = size > 0 ? Math.round(sent * 100 / size) : 100;
            renderStaging();
          },
        });
        state.staging = state.staging.filter((r) => r !== row);
        mergeEntry(entry);
        renderStaging();
        App.toast(t('transfer.stage.done', { name: file.name }), { type: 'success', timeout: 2400 });
      } catch (error) {
        state.staging = state.staging.filter((r) => r !== row);
        renderStaging();
        errTitleToast(error, t('transfer.stage.failed', { name: file.name }));
      }
    }
  }

  function openPicker() {
    const input = byId('transfer-file-input');
    if (input) input.click();
  }

  async function cancelFetch(entryId) {
    const job = activeJob(entryId, state.jobs);
    if (!job || job.kind !== 'fetch') return;
    try {
      await api().transfer.cancelJob(job.id);
    } catch (error) {
      errTitleToast(error, t('transfer.error'));
      return;
    }
    try {
      await api().transfer.removeEntry(entryId);
      removeHere(entryId);
      App.toast(t('transfer.cancelFetchDone'), { type: 'info' });
    } catch (_) {
      refreshSnapshot().catch(() => {});
    }
  }

  async function retry(entryId) {
    const entry = findEntry(entryId);
    if (!entry) return;
    if (entry.status === 'error' || entry.status === 'missing') {
      if (entry.sourceKind === 'localStaged') {
        App.toast(t('transfer.retry.unavailable'), { type: 'warn' });
        return;
      }
      try {
        storeJob(await api().transfer.retryFetch(entryId));
      } catch (error) {
        errTitleToast(error, t('transfer.retryFetch'));
      }
      return;
    }
    const target = state.lastTargets.get(entryId);
    if (!target) {
      App.toast(t('transfer.retry.unavailable'), { type: 'warn' });
      return;
    }
    await sendEntriesTo(target.connectionId, target.targetDir, [entryId]);
  }

  async function removeEntry(entryId) {
    const entry = findEntry(entryId);
    const name = entry ? entry.name : entryId;
    try {
      await api().transfer.removeEntry(entryId);
      removeHere(entryId);
      App.toast(t('transfer.removed', { name }), { type: 'info' });
    } catch (error) {
      errTitleToast(error, t('transfer.removedFailed'));
    }
  }

  async function clearAll() {
    closeMenu();
    if (!state.entries.length) {
      App.toast(t('transfer.clear.empty'), { type: 'info' });
      return false;
    }
    const running = activeJobCount();
    let message = t('transfer.clear.msg', { n: state.entries.length, size: fmtBytes(totalSize(state.entries)) });
    if (running > 0) message += '\n' + t('transfer.clear.running', { n: running });
    const ok = await App.confirm({ title: t('transfer.clear.title'), message, danger: true, okLabel: t('transfer.clear.ok') });
    if (!ok) return false;
    try {
      const n = await api().transfer.clear(running > 0);
      emptyAll();
      App.toast(t('transfer.clear.done', { n }), { type: 'success' });
      await refreshSnapshot();
      return true;
    } catch (error) {
      errTitleToast(error, t('transfer.clear.title'));
      return false;
    }
  }

  // ---- settings dialog ---------------------------------------------------------------------------------

  function openSettings() {
    closeMenu();
    const storageError = state.degraded || state.fallback || !!state.initError;
    const dirInput = el('input', { class: 'input', type: 'text', spellcheck: 'false', id: 'transfer-settings-dir' });
    dirInput.value = state.settings.stationDir || '';
    const quotaInput = el('input', { class: 'input', type: 'number', min: '1', max: '1024', step: '0.1', id: 'transfer-settings-quota' });
    quotaInput.value = String(quotaGb(state.settings.quotaBytes));
    const usage = el('div', { class: 'field-hint tp-usage' });
    const showUsage = () => {
      usage.textContent = t('transfer.settings.current', { size: fmtBytes(totalSize(state.entries)), quota: quotaInput.value + ' GB' });
    };
    quotaInput.addEventListener('input', showUsage);
    showUsage();
    const field = (labelKey, input, hintKey) => el('label', { class: 'field' },
      el('span', { class: 'field-label' }, t(labelKey)), input,
      hintKey ? el('span', { class: 'field-hint' }, t(hintKey)) : null);
    const body = el('div', { class: 'tp-settings' },
      storageError ? el('div', { class: 'tp-alert inline', role: 'alert' }, icon('alert', 'tp-alert-ic'),
        el('div', { class: 'tp-alert-text' },
          el('div', { class: 'tp-alert-detail' }, state.degraded ? t('transfer.settings.degradedDetail')
            : t('transfer.settings.fallbackDetail', { dir: state.activeDir || '—' })),
          state.initError ? el('div', { class: 'tp-alert-error' }, state.initError) : null)) : null,
      el('h4', { class: 'tp-section' }, t('transfer.settings.storage')),
      field('transfer.settings.dir', dirInput, 'transfer.settings.dirHint'),
      field('transfer.settings.quota', quotaInput, 'transfer.settings.quotaHint'),
      usage,
      el('h4', { class: 'tp-section' }, t('transfer.settings.security')),
      el('p', { class: 'muted' }, t('transfer.settings.plain')),
      el('h4', { class: 'tp-section danger' }, t('transfer.settings.danger')),
      el('div', { class: 'tp-danger-row' },
        el('span', { class: 'muted grow' }, t('transfer.clear.msg', { n: state.entries.length, size: fmtBytes(totalSize(state.entries)) })),
        button({ class: 'btn small danger', id: 'transfer-settings-clear' }, t('transfer.clear'))));
    const handle = App.modal({
      title: t('transfer.settings.title'),
      body,
      width: 540,
      buttons: [
        { label: t('cancel'), class: 'ghost', onClick: (close) => close() },
        { label: t('transfer.settings.save'), class: 'primary', onClick: (close) => saveSettings(dirInput, quotaInput, close) },
      ],
    });
    const clearButton = body.querySelector('#transfer-settings-clear');
    if (clearButton) clearButton.addEventListener('click', () => { handle.close(); clearAll(); });
    return handle;
  }

  async function saveSettings(dirInput, quotaInput, close) {
    const checked = checkSettings(dirInput.value, quotaInput.value);
    if (checked.warning) {
      App.toast(t(checked.warning), { type: 'warn' });
      return false;
    }
    try {
      const saved = await api().transfer.settingsSet(checked.stationDir, checked.quotaBytes);
      state.settings = Object.assign({}, state.settings, saved || { stationDir: checked.stationDir, quotaBytes: checked.quotaBytes });
      close();
      App.toast(t('transfer.settings.saved'), { type: 'success' });
      refreshSnapshot().catch(() => {});
      return true;
    } catch (error) {
      errTitleToast(error, t('transfer.settings.title'));
      return false;
    }
  }

  function plainNotice() {
    if (read(KEYS.notice) === '1') return false;
    write(KEYS.notice, '1');
    App.toast(t('transfer.settings.plain'), { type: 'warn', title: t('transfer.settings.plainTitle'), timeout: 12000 });
    return true;
  }

  // ---- the send flow (the plan, one question per conflict, execute) -------------------------------------

  function targetAvailability(connectionId) {
    if (!connectionId || connectionId === 'local') return { available: false, reason: 'local', name: t('transfer.local.badge') };
    if (sessionState(connectionId) !== 'connected') {
      return { available: false, reason: 'offline', name: connectionLabel(connectionId) };
    }
    return { available: true, reason: null, name: connectionLabel(connectionId) };
  }

  const refusalText = (a) => (a.reason === 'local' ? t('transfer.target.local') : t('transfer.target.offline', { name: a.name }));

  // The conflict dialog for one plan item: answers {action, newName, applyAll} or null.
  function askConflict(item) {
    return new Promise((resolve) => {
      const before = document.activeElement;
      let answered = false;
      const entry = findEntry(item.entryId);
      const allowed = item.overwriteAllowed !== false && item.kind !== 'dir';
      const name = 'transfer-conflict-choice';
      const choice = (value, titleKey, descText, disabled) => {
        const input = el('input', { type: 'radio', name, value });
        if (disabled) input.disabled = true;
        return el('label', { class: 'tp-choice' + (disabled ? ' disabled' : '') }, input,
          el('span', { class: 'tp-choice-text' },
            el('span', { class: 'tp-choice-title' }, t(titleKey)),
            el('span', { class: 'tp-choice-desc' }, descText)));
      };
      const skip = choice('skip', 'transfer.conflict.skip', t('transfer.conflict.skipDesc'), false);
      const overwrite = choice('overwrite', 'transfer.conflict.overwrite',
        allowed ? t('transfer.conflict.overwriteDesc') : t('transfer.conflict.dirOnly'), !allowed);
      const rename = choice('rename', 'transfer.conflict.rename', t('transfer.conflict.renameDesc'), false);
      const renameInput = el('input', { class: 'input', type: 'text', spellcheck: 'false', id: 'transfer-conflict-name' });
      renameInput.value = item.suggestedName || '';
      const renameField = el('label', { class: 'field tp-rename', hidden: '' },
        el('span', { class: 'field-label' }, t('transfer.conflict.renameLabel')), renameInput);
      const applyAll = el('input', { type: 'checkbox', id: 'transfer-conflict-all' });
      const grid = el('dl', { class: 'tp-conflict-grid' },
        el('dt', null, t('transfer.conflict.source')), el('dd', null, (entry && entry.sourcePath) || (entry && entry.name) || item.name),
        el('dt', null, t('transfer.conflict.target')), el('dd', null, item.targetPath),
        el('dt', null, t('transfer.conflict.size')), el('dd', null, fmtBytes(entry ? entry.size : item.size)));
      const body = el('div', { class: 'tp-conflict' },
        el('p', { class: 'muted' }, t('transfer.conflict.sub')),
        grid,
        allowed ? null : el('p', { class: 'tp-note' }, t('transfer.conflict.dirOnly')),
        el('div', { class: 'tp-choices', role: 'radiogroup' }, skip, overwrite, rename),
        renameField,
        el('label', { class: 'tp-apply-all' }, applyAll, el('span', null, t('transfer.conflict.applyAll'))));
      const radios = Array.from(body.querySelectorAll('input[type=radio]'));
      radios[0].checked = true;
      const chosen = () => (radios.find((r) => r.checked) || radios[0]).value;
      for (const r of radios) {
        r.addEventListener('change', () => {
          renameField.hidden = chosen() !== 'rename';
          if (!renameField.hidden) renameInput.focus();
        });
      }
      const finish = (value) => {
        if (answered) return;
        answered = true;
        resolve(value);
        if (before && typeof before.focus === 'function') { try { before.focus(); } catch (_) { /* gone */ } }
      };
      const handle = App.modal({
        title: t('transfer.conflict.title'),
        body,
        width: 520,
        onDismiss: () => finish(null),
        buttons: [
          { label: t('transfer.conflict.cancel'), class: 'ghost', onClick: (close) => { finish(null); close(); } },
          { label: t('transfer.conflict.continue'), class: 'primary', onClick: (close) => {
            const action = chosen();
            if (action === 'rename' && !validRename(renameInput.value)) {
              App.toast(t('transfer.conflict.renameRequired'), { type: 'warn' });
              renameInput.focus();
              return;
            }
            finish({ action, newName: action === 'rename' ? renameInput.value.trim() : null, applyAll: applyAll.checked });
            close();
          } },
        ],
      });
      if (handle && handle.root) {
        handle.root.classList.add('tp-conflict-modal');
        setTimeout(() => { if (!answered) radios[0].focus(); }, 40);
      }
    });
  }

  async function sendEntriesTo(connectionId, targetDir, entryIds) {
    closeMenu();
    const ids = Array.isArray(entryIds) ? entryIds.filter(Boolean) : [];
    if (!ids.length) {
      App.toast(t('transfer.plan.empty'), { type: 'info' });
      return null;
    }
    const availability = targetAvailability(connectionId);
    if (!availability.available) {
      App.toast(refusalText(availability), { type: 'warn' });
      return null;
    }
    if (!targetDir) {
      App.toast(t('transfer.target.none'), { type: 'warn' });
      return null;
    }
    let plan;
    try {
      plan = await api().transfer.planSend(connectionId, targetDir, ids);
    } catch (error) {
      errTitleToast(error, t('transfer.plan.failed'));
      return null;
    }
    if (!plan || !Array.isArray(plan.items) || !plan.items.length) {
      App.toast(t('transfer.plan.empty'), { type: 'warn' });
      return null;
    }
    const decided = await decideSend(plan, (item) => askConflict(item));
    if (decided.cancelled) {
      App.toast(t('transfer.conflict.cancelled'), { type: 'warn' });
      return null;
    }
    const earlier = new Map();
    for (const [id, target] of decided.remembered) {
      earlier.set(id, state.lastTargets.get(id));
      state.lastTargets.set(id, target);
    }
    try {
      const answer = await api().transfer.executeSend(plan.planId, decided.decisions);
      const n = answer && Array.isArray(answer.jobIds) ? answer.jobIds.length : 0;
      if (n > 0) App.toast(t('transfer.batch.started', { n }), { type: 'info', timeout: 2200 });
      return answer;
    } catch (error) {
      for (const [id, was] of earlier) {
        if (was) state.lastTargets.set(id, was); else state.lastTargets.delete(id);
      }
      errTitleToast(error, t('transfer.error'));
      return null;
    }
  }

  // ---- files dropped from the operating system ------------------------------------------------------------

  const drop = { paths: [], inside: false };

  function insidePanel(position) {
    const root = panel();
    if (!root || !position || typeof position.x !== 'number') return false;
    const ratio = window.devicePixelRatio || 1;
    const hit = document.elementFromPoint(position.x / ratio, position.y / ratio);
    return !!hit && root.contains(hit);
  }

  function showDropTarget(on, position, n) {
    for (const id of ['transfer-drop', 'transfer-compact-drop']) {
      const zone = byId(id);
      if (zone) zone.classList.toggle('drag-over', on);
    }
    const label = byId('transfer-drop-label');
    if (!label) return;
    label.hidden = !on;
    if (on && position) {
      const ratio = window.devicePixelRatio || 1;
      label.textContent = t('transfer.drop.release', { n });
      label.style.left = (position.x / ratio + 16) + 'px';
      label.style.top = (position.y / ratio + 20) + 'px';
    }
  }

  function onNativeDrag(kind, payload) {
    const p = payload || {};
    if (kind === 'leave') {
      drop.paths = [];
      drop.inside = false;
      showDropTarget(false);
      return;
    }
    if (Array.isArray(p.paths) && p.paths.length) drop.paths = p.paths.slice();
    drop.inside = insidePanel(p.position);
    if (kind === 'drop') {
      const paths = drop.paths;
      const inside = drop.inside;
      drop.paths = [];
      drop.inside = false;
      showDropTarget(false);
      if (inside && paths.length) addNative(paths);
      return;
    }
    showDropTarget(drop.inside, p.position, drop.paths.length);
  }

  // ---- start-up ---------------------------------------------------------------------------------------------

  let starting = null;
  let started = false;
  let wired = false;

  function wire() {
    if (wired) return;
    wired = true;
    onClickOf('btn-transfer-toggle', () => toggle());
    onClickOf('transfer-collapse', () => toggle(false));
    onClickOf('transfer-settings', () => openSettings());
    onClickOf('transfer-init-fix', () => openSettings());
    onClickOf('transfer-clear', () => clearAll());
    for (const id of ['transfer-add-local', 'transfer-drop-add', 'transfer-compact-add']) {
      onClickOf(id, (event) => { event.stopPropagation(); openPicker(); });
    }
    for (const id of ['transfer-drop', 'transfer-compact-drop']) {
      onClickOf(id, (event) => { if (!event.target.closest('button')) openPicker(); });
    }
    const input = byId('transfer-file-input');
    if (input) {
      input.addEventListener('change', async () => {
        const files = Array.from(input.files || []);
        try { await stageFiles(files); } finally { input.value = ''; }
      });
    }
    onClickOf('transfer-scrim', () => toggle(false));
    const list = byId('transfer-list');
    if (list) list.addEventListener('scroll', closeMenu, { passive: true });
    wireList();
    wireDrawerResizer();
    document.addEventListener('pointerdown', (event) => {
      const menu = byId('transfer-menu');
      if (!menu || menu.hidden) return;
      if (menu.contains(event.target) || (event.target.closest && event.target.closest('.tc-more'))) return;
      closeMenu();
    }, true);
    document.addEventListener('scroll', closeMenu, { capture: true, passive: true });
    document.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape') return;
      if (state.menuEntryId) { closeMenu(); event.preventDefault(); return; }
      const overlay = byId('modal-overlay');
      const modalOpen = overlay && !overlay.hidden;
      const dragging = App.transferDrag && typeof App.transferDrag.isActive === 'function' && App.transferDrag.isActive();
      if (isDrawer() && state.drawerOpen && !modalOpen && !dragging) { toggle(false); event.preventDefault(); }
    });
    window.addEventListener('resize', () => { closeMenu(); applyLayout(); });
    if (api() && typeof api().on === 'function') {
      for (const [kind, name] of Object.entries(DROP_EVENTS)) api().on(name, (payload) => onNativeDrag(kind, payload));
    }
  }

  async function init() {
    if (started) return undefined;
    if (starting) return starting;
    starting = (async () => {
      state.width = clampWidth(read(KEYS.width));
      state.collapsed = read(KEYS.collapsed) === '1';
      buildPanel();
      wire();
      applyLayout();
      renderList();
      if (App.transferDrag && typeof App.transferDrag.init === 'function') App.transferDrag.init();
      // A start-up that failed at its snapshot is tried again by a later call; its channel stays.
      if (!state.channel) {
        try {
          state.channel = await api().transfer.subscribe(onEvent);
        } catch (error) {
          errTitleToast(error, t('transfer.init.failed'));
        }
      }
      try {
        await refreshSnapshot();
      } catch (error) {
        errTitleToast(error, t('transfer.init.failed'));
        return;
      }
      state.ready = true;
      if (state.pendingDropped > 0) {
        console.warn(`transfer: ${state.pendingDropped} event(s) sent before the first snapshot were dropped`);
        state.pendingDropped = 0;
      }
      const queued = state.pending;
      state.pending = [];
      for (const ev of queued) applyEvent(ev);
      renderList();
      started = true;
      plainNotice();
    })();
    try {
      return await starting;
    } finally {
      starting = null;
    }
  }

  function onLocaleChanged() {
    closeMenu();
    if (panel() && typeof applyI18n === 'function') applyI18n(panel());
    render();
    App.emit(App.EVENTS.transferRedrawn, {});
  }

  App.on(App.EVENTS.workspaceChanged, () => closeMenu());
  App.on(App.EVENTS.locale, () => onLocaleChanged());
  App.on(App.EVENTS.transfersLoading, () => init());
  App.on(App.EVENTS.transferAddWanted, () => addSelectedFromFiles());

  App.transfer = {
    state,
    PENDING_MAX,
    init,
    addSelectedFromFiles,
    addFromFiles,
    addNative,
    stageFiles,
    sendEntriesTo,
    targetAvailability,
    entriesForIds,
    idsForCard,
    selectedIds,
    connectionLabel,
    onWorkspaceChanged: () => closeMenu(),
    onSessionState: () => {},
    onLocaleChanged,
    hasActiveJobs,
    refreshSnapshot,
    applySnapshot,
    onEvent,
    toggle,
    setWidth,
    openSettings,
    clearAll,
    retry,
    removeEntry,
    cancelFetch,
    closeMenu,
    refusalText,
    rules: {
      clampWidth, jobPercent, activeJob, statusOf, chipsOf, errorText, retryOffer, quotaGb, checkSettings,
      addReport, decideSend, validRename, cardOrder, totalSize, plainNotice,
    },
  };
})();
