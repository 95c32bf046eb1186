// The Files tab's browser: the target it works on (a connected host or this machine) and the
// tokens that keep late answers from painting, the toolbar and path box, the tree with its
// lazily listed folders, the single selection and the transfer station's multi-selection,
// the toolbar's file operations, the recent-files list, revealing a path in the tree and
// following the terminal's directory. The document area (editor.js, loaded next) adds its
// functions to the same App.files object.
(function () {
  'use strict';

  const App = window.App;
  const api = () => window.api;
  const call = App.callView;

  const LOCAL = 'local';
  const RECENT_LIMIT = 40;
  const INDENT_PX = 14;
  const FLASH_MS = 900;

  // ---- path arithmetic (POSIX) -------------------------------------------------------------

  function join(dir, name) {
    const d = String(dir);
    return d.endsWith('/') ? d + name : d + '/' + name;
  }

  function dirname(p) {
    const s = String(p);
    const i = s.lastIndexOf('/');
    return i <= 0 ? '/' : s.slice(0, i);
  }

  function basename(p) {
    const s = String(p);
    return s.slice(s.lastIndexOf('/') + 1);
  }

  function normalize(p) {
    const out = [];
    for (const part of String(p === null || p === undefined ? '' : p).split('/')) {
      if (part === '' || part === '.') continue;
      if (part === '..') out.pop();
      else out.push(part);
    }
    return '/' + out.join('/');
  }

  function isUnder(root, file) {
    if (root === null || root === undefined || file === null || file === undefined) return false;
    const r = normalize(root);
    const f = normalize(file);
    if (r === '/') return true;
    return f === r || f.startsWith(r + '/');
  }

  const isMarkdown = (p) => /\.(?:md|markdown|mdown|mkd)$/i.test(String(p || ''));

  // ---- recent-list rules (pure) --------------------------------------------------------------

  const sameItem = (a, b) => a.connId === b.connId && a.path === b.path;

  // Keeps the items a stored list may hold: an object with a connection and a path.
  function recentFromStored(raw) {
    if (!Array.isArray(raw)) return [];
    return raw.filter((item) => item && typeof item === 'object' && typeof item.connId === 'string' && item.connId &&
      typeof item.path === 'string' && item.path);
  }

  // Newest first, one item per (connection, path), at most the limit.
  function recentUnique(list, limit) {
    const out = [];
    for (const item of list) {
      if (!out.some((kept) => sameItem(kept, item))) out.push(item);
      if (out.length >= limit) break;
    }
    return out;
  }

  function recentPush(list, item, limit) {
    return recentUnique([item].concat(list.filter((old) => !sameItem(old, item))), limit || RECENT_LIMIT);
  }

  function recentRename(list, connId, oldPath, newPath) {
    let changed = false;
    const moved = list.map((item) => {
      if (item.connId !== connId || item.path !== oldPath) return item;
      changed = true;
      return Object.assign({}, item, { path: newPath, name: basename(newPath) });
    });
    return { list: changed ? recentUnique(moved, RECENT_LIMIT) : list, changed };
  }

  function recentForget(list, connId) {
    const kept = list.filter((item) => item.connId !== connId);
    return { list: kept, changed: kept.length !== list.length };
  }

  // ---- transfer-selection rules (pure) -------------------------------------------------------

  // One click on a row. rows: the selectable rows on screen, in order, as their paths (files and
  // links outside closed folders). Answers the new set and anchor.
  function selectionAfterClick(selection, anchor, click, rows) {
    if (click.kind === 'dir') return { selection: new Set(), anchor: null };
    const path = click.path;
    if (click.checkbox || click.toggle) {
      const next = new Set(selection);
      if (next.has(path)) next.delete(path); else next.add(path);
      return { selection: next, anchor: path };
    }
    if (click.range && anchor !== null && anchor !== undefined) {
      const next = new Set(selection);
      const from = rows.indexOf(anchor);
      const to = rows.indexOf(path);
      if (from < 0 || to < 0) next.add(path);
      else for (let i = Math.min(from, to); i <= Math.max(from, to); i++) next.add(rows[i]);
      return { selection: next, anchor: path };
    }
    return { selection: new Set([path]), anchor: path };
  }

  // What a drag of one row carries: a folder is a folder; a row of a larger selection carries
  // the selection (in on-screen order); any other row carries itself.
  function dragEntries(row, selection, selectedInOrder) {
    if (row.type === 'dir') return { kind: 'dir' };
    if (selection.has(row.path) && selection.size > 1) return selectedInOrder;
    return [row];
  }

  // ---- the object ----------------------------------------------------------------------------

  const files = {
    LOCAL,
    RECENT_LIMIT,
    _treeTargetId: null,
    _targetEpoch: 0,
    _cwdToken: 0,
    _revealToken: 0,
    _followEpoch: 0,
    _transferSelection: new Set(),
    _transferAnchor: null,
    _recent: [],
    _recentLoaded: false,
    _uploading: false,
    _uploadTarget: null,
    followTerminal: false,
    paths: Object.freeze({ join, dirname, basename, normalize, isUnder, isMarkdown }),
    rules: Object.freeze({
      recentFromStored, recentUnique, recentPush, recentRename, recentForget, selectionAfterClick, dragEntries,
    }),
  };
  App.files = files;

  // The target the tree was last built for, or is being built for; null after a reset. Typed
  // paths only go to the target whose tree is on screen.
  let shownTarget = null;
  // Per folder row: {open, loaded, loading (the listing in flight), children element}.
  const folderState = new WeakMap();
  let localLoad = null;
  // The item count last written to the status bar, redrawn in a new language while it shows.
  let itemsLine = null;

  // ---- target and aliveness ------------------------------------------------------------------

  function targetId() {
    if (App.state.localActive) return LOCAL;
    return App.state.activeId || null;
  }

  function isTargetAlive(id) {
    if (id === LOCAL) return !!App.state.localActive;
    return !!id && !App.state.localActive && App.state.activeId === id;
  }

  function snapshot() {
    return { id: targetId(), cwd: App.state.cwd, epoch: files._targetEpoch };
  }

  function unchanged(snap) {
    return !!snap && snap.epoch === files._targetEpoch && snap.id === targetId() && isTargetAlive(snap.id);
  }

  // The view stayed on the same target; it may have died meanwhile.
  const sameView = (snap) => !!snap && snap.epoch === files._targetEpoch && snap.id === targetId();

  function sessionConnected(id) {
    return id === LOCAL || App.sessions.isConnected(id);
  }

  function connectionOf(id) {
    return (App.state.connections || []).find((c) => c.id === id) || null;
  }

  // ---- the markup ----------------------------------------------------------------------------

  const dom = {};

  function toolButton(id, iconName, titleKey, labelKey) {
    const attrs = { id, class: labelKey ? 'btn ghost small tool-btn' : 'icon-btn tool-btn', type: 'button',
      'data-i18n-title': titleKey, 'data-i18n-aria': titleKey, title: t(titleKey), 'aria-label': t(titleKey) };
    return el('button', attrs, icon(iconName),
      labelKey ? el('span', { class: 'tool-label', 'data-i18n': labelKey }, t(labelKey)) : null);
  }

  function build() {
    const view = byId('view-files');
    if (!view || byId('files-toolbar')) return;
    dom.path = el('input', { id: 'path-input', class: 'input mono path-input', type: 'text', spellcheck: 'false',
      autocomplete: 'off', placeholder: t('files.path.placeholder'), 'data-i18n-aria': 'files.path.aria',
      'aria-label': t('files.path.aria') });
    dom.uploadInput = el('input', { id: 'upload-input', class: 'upload-input', type: 'file', multiple: 'multiple', tabindex: '-1', 'aria-hidden': 'true' });
    dom.follow = el('input', { id: 'chk-follow-terminal', type: 'checkbox' });
    dom.followState = el('span', { id: 'follow-state', class: 'follow-state', hidden: 'hidden' });
    dom.transferAdd = el('button', { id: 'btn-transfer-add', class: 'btn ghost small tool-btn', type: 'button',
      disabled: 'disabled', title: t('transfer.add.selectedTitle') }, icon('inbox'),
    el('span', { id: 'btn-transfer-add-label', class: 'tool-label' }, t('transfer.add.selected')));
    dom.toolbar = el('div', { id: 'files-toolbar', class: 'files-toolbar' },
      toolButton('btn-toggle-tree', 'sidebar', 'files.tree.toggle'),
      toolButton('btn-home', 'home', 'files.home.title'),
      toolButton('btn-up', 'up', 'files.up.title'),
      dom.path,
      toolButton('btn-refresh', 'refresh', 'files.refresh.title'),
      el('span', { class: 'tool-sep', 'aria-hidden': 'true' }),
      toolButton('btn-new-file', 'file', 'files.newFile.title'),
      toolButton('btn-new-dir', 'folder', 'files.newDir.title'),
      toolButton('btn-upload', 'upload', 'files.upload.title'),
      toolButton('btn-download', 'download', 'files.download.title'),
      toolButton('btn-rename', 'edit', 'files.rename.title'),
      toolButton('btn-delete', 'trash', 'files.delete.title'),
      dom.transferAdd,
      el('span', { class: 'tool-fill' }),
      dom.followState,
      el('label', { id: 'follow-label', class: 'follow-switch', title: t('term.follow.tooltip') },
        el('span', { class: 'switch' }, dom.follow, el('span', { class: 'slider' })),
        el('span', { class: 'follow-text', 'data-i18n': 'follow.label' }, t('follow.label'))),
      dom.uploadInput);
    dom.progressText = el('span', { id: 'upload-progress-text', class: 'upload-progress-text' });
    dom.progressBar = el('span', { id: 'upload-progress-bar', class: 'upload-progress-fill' });
    dom.progress = el('div', { id: 'upload-progress', class: 'upload-progress', hidden: 'hidden' },
      dom.progressText, el('span', { class: 'upload-progress-track' }, dom.progressBar));
    dom.tree = el('div', { id: 'tree', class: 'tree', role: 'tree' });
    dom.treePane = el('div', { id: 'tree-pane', class: 'tree-pane' }, dom.tree);
    dom.resizer = el('div', { id: 'tree-resizer', class: 'resizer tree-resizer', role: 'separator',
      'aria-orientation': 'vertical', 'data-i18n-title': 'layout.treeResize', title: t('layout.treeResize') });
    // The document pane's frame; the document area fills it.
    dom.editorPane = el('div', { id: 'editor-pane', class: 'editor-pane' });
    view.classList.add('files-view');
    view.append(dom.toolbar, dom.progress, el('div', { class: 'files-body' }, dom.treePane, dom.resizer, dom.editorPane));
    showTreeMessage('files.loading');
    wire();
  }

  function wire() {
    if (App.layout && typeof App.layout.wireTree === 'function') App.layout.wireTree();
    onClickOf('btn-home', () => goHome());
    onClickOf('btn-up', () => files.goUp());
    onClickOf('btn-refresh', () => files.loadRoot());
    onClickOf('btn-new-file', () => files.newFile());
    onClickOf('btn-new-dir', () => files.newDir());
    onClickOf('btn-upload', () => files.upload());
    onClickOf('btn-download', () => files.download());
    onClickOf('btn-rename', () => files.rename());
    onClickOf('btn-delete', () => files.remove());
    onClickOf('btn-transfer-add', () => App.emit(App.EVENTS.transferAddWanted, {}));
    dom.path.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter') return;
      event.preventDefault();
      files.navigate(dom.path.value);
    });
    dom.uploadInput.addEventListener('change', () => {
      const picked = dom.uploadInput.files;
      if (picked && picked.length) files.upload(picked, files._uploadTarget);
    });
    dom.follow.addEventListener('change', () => files.setFollowTerminal(dom.follow.checked));
  }

  // ---- small view helpers --------------------------------------------------------------------

  function warn(key, params, title) {
    App.toast(t(key, params), { type: 'warn', title: title ? t(title) : undefined });
  }

  function fail(error, titleKey) {
    App.toast(App.errMsg(error), { type: 'error', title: titleKey ? t(titleKey) : undefined });
  }

  function messageRow(key, depth) {
    const row = el('div', { class: 'tree-msg', 'data-i18n': key }, t(key));
    if (depth) row.style.paddingLeft = (28 + depth * INDENT_PX) + 'px';
    return row;
  }

  function showTreeMessage(key) {
    if (dom.tree) dom.tree.replaceChildren(messageRow(key));
  }

  function setPathBox(path) {
    if (dom.path) dom.path.value = path === null || path === undefined ? '' : String(path);
  }

  function pathPlaceholder(id) {
    return t(id === LOCAL ? 'files.path.localPlaceholder' : 'files.path.placeholder');
  }

  function closeDocument() {
    if (typeof files.closeEditor === 'function') call(files, 'closeEditor');
    else {
      App.state.openFile = null;
      files.renderRecent();
    }
  }

  const openDocument = () => App.state.openFile || null;
  const documentTarget = (doc) => (doc && doc.__target !== undefined ? doc.__target : targetId());

  // ---- resetting and entering a target -------------------------------------------------------

  files.targetId = targetId;
  files.isTargetAlive = isTargetAlive;

  files.resetTargetView = function resetTargetView() {
    files._treeTargetId = null;
    files._targetEpoch += 1;
    files._cwdToken += 1;
    files._revealToken += 1;
    shownTarget = null;
    localLoad = null;
    closeDocument();
    App.state.openFile = null;
    App.state.selected = null;
    App.state.selectedEntry = null;
    App.state.cwd = null;
    files.clearTransferSelection();
    showTreeMessage('files.loading');
    setPathBox('');
    if (dom.path) dom.path.placeholder = pathPlaceholder(targetId());
    syncDownloadTitle();
  };

  files.init = async function init(id) {
    files.resetTargetView();
    if (!isTargetAlive(id)) return false;
    const epoch = files._targetEpoch;
    const current = () => epoch === files._targetEpoch && isTargetAlive(id);
    await files.ensureRecent();
    if (!current()) return false;
    liftSuspension();
    let home;
    try {
      home = await files.homePath(id);
    } catch (error) {
      if (current()) showTreeMessage('files.loadFailed');
      throw error;
    }
    if (!current()) return false;
    App.state.cwd = home || '/';
    return listRoot(id, App.state.cwd, {});
  };

  files.ensureLocal = function ensureLocal() {
    if (!App.state.localActive) return Promise.resolve(false);
    if (files._treeTargetId === LOCAL && App.state.cwd) {
      files.syncTargetChrome();
      return Promise.resolve(true);
    }
    // A first listing still on its way answers every caller that asks meanwhile.
    if (localLoad && localLoad.epoch === files._targetEpoch) return localLoad.promise;
    files.resetTargetView();
    const epoch = files._targetEpoch;
    const promise = (async () => {
      let home;
      try {
        home = await api().fs.home(LOCAL);
      } catch (error) {
        if (epoch === files._targetEpoch && isTargetAlive(LOCAL)) {
          showTreeMessage('files.loadFailed');
          fail(error, 'files.listFailed');
        }
        return false;
      }
      if (epoch !== files._targetEpoch || !isTargetAlive(LOCAL)) return false;
      App.state.cwd = home;
      return listRoot(LOCAL, home, {});
    })();
    localLoad = { epoch, promise };
    promise.finally(() => { if (localLoad && localLoad.promise === promise) localLoad = null; });
    return promise;
  };

  // The start directory of a target: the saved connection's home folder when it is usable,
  // else the home the target itself reports.
  files.homePath = async function homePath(id) {
    const conn = id === LOCAL ? null : connectionOf(id);
    const configured = conn && typeof conn.homeDir === 'string' ? conn.homeDir.trim() : '';
    if (!configured) return api().fs.home(id);
    try {
      let path = configured;
      if (path === '~' || path.startsWith('~/')) {
        const home = await api().fs.home(id);
        path = path === '~' ? home : String(home).replace(/\/+$/, '') + path.slice(1);
      }
      const real = await api().fs.realpath(id, path);
      const stat = await api().fs.stat(id, real);
      if (!stat || stat.type !== 'dir') throw new Error('not a directory');
      return real;
    } catch (_) {
      App.toast(t('files.homeFailed', { path: configured }), { type: 'warn', title: t('files.listFailed') });
      return api().fs.home(id);
    }
  };

  // ---- listing -------------------------------------------------------------------------------

  // Lists a directory into the tree root. A load is stale when its target died, a newer load
  // took the token, or the guard says so; a stale load paints nothing.
  async function listRoot(id, cwd, options) {
    const opts = options || {};
    const token = opts.token === undefined ? ++files._cwdToken : opts.token;
    const stale = () => !isTargetAlive(id) || token !== files._cwdToken || (opts.guard && opts.guard());
    if (stale() || !cwd) return false;
    files._treeTargetId = null;
    shownTarget = id;
    files.clearTransferSelection();
    setPathBox(cwd);
    if (dom.path) dom.path.placeholder = pathPlaceholder(id);
    showTreeMessage('files.loading');
    let answer;
    try {
      answer = await api().fs.list(id, cwd);
    } catch (error) {
      if (stale()) return false;
      showTreeMessage('files.loadFailed');
      fail(error, opts.failTitle || 'files.listFailed');
      return false;
    }
    if (stale()) return false;
    const entries = answer && Array.isArray(answer.entries) ? answer.entries : [];
    if (entries.length) dom.tree.replaceChildren(...entries.map((e) => makeNode(stamp(e, id), 0)));
    else showTreeMessage('files.emptyDir');
    files._treeTargetId = id;
    App.state.cwd = cwd;
    setPathBox(cwd);
    if (App.state.selected && !findRow(App.state.selected)) {
      App.state.selected = null;
      App.state.selectedEntry = null;
    }
    itemsLine = { n: entries.length, cwd, text: t('files.items', { n: entries.length, cwd }) };
    App.setStatusRight(itemsLine.text);
    files.updateTransferButton();
    return true;
  }

  files.loadRoot = function loadRoot(id, cwd, token, guard) {
    const target = id === undefined || id === null ? targetId() : id;
    const dir = cwd === undefined || cwd === null ? App.state.cwd : cwd;
    // Without a tree of this target (a session that came up after the host took the
    // workspace) the target is entered from its start.
    if (!dir || (cwd === undefined && shownTarget !== target)) {
      if (target === LOCAL) return files.ensureLocal();
      return target ? files.init(target) : Promise.resolve(false);
    }
    return listRoot(target, dir, { token, guard });
  };

  // ---- tree rows -----------------------------------------------------------------------------

  function stamp(entry, id) {
    return { name: entry.name, path: entry.path, type: entry.type, size: entry.size, __target: id };
  }

  const entryOf = new WeakMap();

  function makeNode(entry, depth) {
    const isDir = entry.type === 'dir';
    const row = el('div', { class: 'tree-row', role: 'treeitem', 'data-path': entry.path, 'data-kind': entry.type,
      'data-name': entry.name, 'data-size': entry.size === undefined || entry.size === null ? '' : String(entry.size),
      title: entry.path });
    row.style.paddingLeft = (6 + depth * INDENT_PX) + 'px';
    let box = null;
    if (isDir) {
      row.append(el('span', { class: 'tree-check-space' }), icon('chev-r', 'tree-arrow'));
      row.setAttribute('aria-expanded', 'false');
    } else {
      box = el('input', { class: 'tree-check', type: 'checkbox', tabindex: '-1', 'aria-label': entry.name });
      box.addEventListener('click', (event) => {
        event.stopPropagation();
        applyClick(row, { checkbox: true });
      });
      row.append(box, el('span', { class: 'tree-arrow-space' }));
    }
    row.append(icon(isDir ? 'folder' : entry.type === 'symlink' ? 'link' : 'file', 'tree-icon'),
      el('span', { class: 'tree-name' }, entry.name));
    if (!isDir) row.append(el('span', { class: 'tree-size' }, fmtBytes(entry.size)));
    const node = el('div', { class: 'tree-node' }, row);
    entryOf.set(row, entry);
    if (isDir) {
      const children = el('div', { class: 'tree-children', role: 'group', hidden: 'hidden' });
      node.append(children);
      folderState.set(row, { open: false, loaded: false, loading: null, children, depth });
    }
    row.addEventListener('click', (event) => onRowClick(row, event));
    return node;
  }

  const allRows = () => (dom.tree ? Array.from(dom.tree.querySelectorAll('.tree-row')) : []);

  // A row is on screen when no folder above it is closed.
  function rowShown(row) {
    for (let box = row.parentElement; box && box !== dom.tree; box = box.parentElement) {
      if (box.classList.contains('tree-children') && box.hidden) return false;
    }
    return true;
  }

  function findRow(path) {
    if (!dom.tree || path === null || path === undefined) return null;
    return allRows().find((row) => row.dataset.path === path) || null;
  }

  function onRowClick(row, event) {
    const entry = entryOf.get(row);
    if (!entry) return;
    if (entry.type === 'dir') {
      files.clearTransferSelection();
      select(row);
      toggleFolder(row);
      return;
    }
    const toggle = !!(event && (event.ctrlKey || event.metaKey));
    const range = !!(event && event.shiftKey);
    if (range && files._transferAnchor !== null) { applyClick(row, { range: true }); return; }
    if (toggle) { applyClick(row, { toggle: true }); return; }
    applyClick(row, {});
    select(row);
    if (typeof files.openFile === 'function') call(files, 'openFile', entry);
  }

  function applyClick(row, how) {
    const entry = entryOf.get(row);
    const rows = allRows().filter((r) => r.dataset.kind !== 'dir' && rowShown(r)).map((r) => r.dataset.path);
    const next = selectionAfterClick(files._transferSelection, files._transferAnchor,
      Object.assign({ path: entry.path, kind: entry.type }, how), rows);
    files._transferSelection = next.selection;
    files._transferAnchor = next.anchor;
    paintSelection();
  }

  function select(row) {
    const entry = entryOf.get(row);
    if (!entry || entry.__target !== targetId() || !isTargetAlive(entry.__target)) return false;
    App.state.selected = entry.path;
    App.state.selectedEntry = entry;
    for (const other of dom.tree.querySelectorAll('.tree-row.selected')) other.classList.remove('selected');
    row.classList.add('selected');
    return true;
  }

  // Opens or closes a folder row; the first opening lists it, and every request that arrives
  // while that listing runs waits for the same listing. Answers whether the folder is open
  // with its entries.
  function toggleFolder(row, force) {
    const state = folderState.get(row);
    if (!state) return Promise.resolve(false);
    const open = force === undefined ? !state.open : !!force;
    if (!open) {
      state.open = false;
      state.children.hidden = true;
      row.setAttribute('aria-expanded', 'false');
      row.classList.remove('open');
      return Promise.resolve(false);
    }
    state.open = true;
    state.children.hidden = false;
    row.setAttribute('aria-expanded', 'true');
    row.classList.add('open');
    if (state.loaded) return Promise.resolve(true);
    if (state.loading) return state.loading;
    const entry = entryOf.get(row);
    const id = entry.__target;
    state.children.replaceChildren(messageRow('files.loading', state.depth + 1));
    state.loading = api().fs.list(id, entry.path).then((answer) => {
      state.loading = null;
      if (!row.isConnected) return false;
      const entries = answer && Array.isArray(answer.entries) ? answer.entries : [];
      state.loaded = true;
      if (entries.length) state.children.replaceChildren(...entries.map((e) => makeNode(stamp(e, id), state.depth + 1)));
      else state.children.replaceChildren(messageRow('files.empty', state.depth + 1));
      return state.open;
    }, (error) => {
      state.loading = null;
      if (!row.isConnected) return false;
      state.children.replaceChildren(messageRow('files.loadFailed', state.depth + 1));
      if (isTargetAlive(id)) fail(error);
      // Closed again, so the next click lists it anew.
      state.open = false;
      state.children.hidden = true;
      row.setAttribute('aria-expanded', 'false');
      row.classList.remove('open');
      return false;
    });
    return state.loading;
  }

  // ---- transfer selection --------------------------------------------------------------------

  function paintSelection() {
    const set = files._transferSelection;
    for (const row of allRows()) {
      const on = set.has(row.dataset.path) && row.dataset.kind !== 'dir';
      row.classList.toggle('multi-selected', on);
      const box = row.querySelector('.tree-check');
      if (box) box.checked = on;
    }
    files.updateTransferButton();
  }

  function rowRecord(row) {
    const entry = entryOf.get(row);
    return { path: entry.path, name: entry.name, size: entry.size, type: entry.type };
  }

  files.selectedEntries = function selectedEntries() {
    if (!isTargetAlive(targetId()) || files._treeTargetId !== targetId()) return [];
    const set = files._transferSelection;
    return allRows().filter((row) => row.dataset.kind !== 'dir' && set.has(row.dataset.path)).map(rowRecord);
  };

  files.entriesForDrag = function entriesForDrag(row) {
    const entry = row ? entryOf.get(row) : null;
    if (!entry) return [];
    const selectedInOrder = allRows().filter((r) => rowShown(r) && r.dataset.kind !== 'dir' &&
      files._transferSelection.has(r.dataset.path)).map(rowRecord);
    return dragEntries(rowRecord(row), files._transferSelection, selectedInOrder);
  };

  files.clearTransferSelection = function clearTransferSelection() {
    files._transferSelection = new Set();
    files._transferAnchor = null;
    paintSelection();
  };

  files.updateTransferButton = function updateTransferButton() {
    const button = byId('btn-transfer-add');
    if (!button) return;
    const n = files._transferSelection.size;
    button.disabled = n === 0;
    button.title = t('transfer.add.selectedTitle');
    const label = byId('btn-transfer-add-label');
    if (label) label.textContent = n ? t('transfer.add.selectedCount', { n }) : t('transfer.add.selected');
  };

  // ---- navigation ----------------------------------------------------------------------------

  files.navigate = async function navigate(path, options) {
    const follow = !!(options && options.follow);
    const id = targetId();
    const text = String(path === null || path === undefined ? '' : path).trim();
    if (!id || !text) return false;
    // A typed path goes only to the target whose tree is on screen.
    if (shownTarget !== id) {
      if (id === LOCAL) return files.ensureLocal();
      return false;
    }
    if (follow) files._cwdToken += 1;
    else files.suspendFollow(text);
    let real;
    try {
      real = await api().fs.realpath(id, text);
    } catch (error) {
      if (isTargetAlive(id)) fail(error, 'files.jumpFailed');
      return false;
    }
    if (!isTargetAlive(id)) return false;
    if (!follow) files.suspendFollow(real);
    return listRoot(id, real, { failTitle: 'files.jumpFailed' });
  };

  files.goUp = function goUp() {
    if (!App.state.cwd) return Promise.resolve(false);
    const cwd = normalize(App.state.cwd);
    if (cwd === '/') return Promise.resolve(false);
    return files.navigate(dirname(cwd));
  };

  async function goHome() {
    const id = targetId();
    if (!id || !isTargetAlive(id)) return false;
    let home;
    try {
      home = await files.homePath(id);
    } catch (error) {
      if (isTargetAlive(id)) fail(error, 'files.listFailed');
      return false;
    }
    if (!isTargetAlive(id)) return false;
    return files.navigate(home);
  }
  files.goHome = goHome;

  files.focusCwd = function focusCwd() {
    if (dom.path) dom.path.focus();
  };

  // ---- follow --------------------------------------------------------------------------------

  function liftSuspension() {
    App.state.followSuspended = false;
    App.state.followSuspendedPath = null;
  }

  files.suspendFollow = function suspendFollow(path) {
    App.state.followSuspended = true;
    App.state.followSuspendedPath = path ? normalize(path) : null;
  };

  function renderFollowSwitch() {
    if (dom.follow) dom.follow.checked = files.followTerminal;
  }

  files.setFollowTerminal = async function setFollowTerminal(on) {
    const value = !!on;
    files.followTerminal = value;
    App.state.followTerminal = value;
    if (!value) files._followEpoch += 1;
    liftSuspension();
    renderFollowSwitch();
    App.emit(App.EVENTS.followChanged, { on: value, stored: false });
    try {
      await api().settings.set('followTerminal', value);
    } catch (error) {
      fail(error, 'follow.saveFailed');
    }
    return value;
  };

  files.loadFollowTerminal = async function loadFollowTerminal() {
    let stored = false;
    try { stored = await api().settings.get('followTerminal', false); } catch (_) { stored = false; }
    files.followTerminal = stored === true;
    App.state.followTerminal = files.followTerminal;
    renderFollowSwitch();
    App.emit(App.EVENTS.followChanged, { on: files.followTerminal, stored: true });
    return files.followTerminal;
  };

  // A directory the shell reported, or a clicked path: the kind comes from where a link leads,
  // since a local stat describes a link itself. The path stays as given.
  async function statFollowing(id, path) {
    if (id !== LOCAL) return api().fs.stat(id, path);
    const real = await api().fs.realpath(id, path);
    return api().fs.stat(id, real);
  }

  files.followCwd = function followCwd(dir) {
    if (!files.followTerminal || !dir) return;
    const path = normalize(dir);
    if (App.state.followSuspended) {
      if (path === App.state.followSuspendedPath) return;
      liftSuspension();
    }
    if (App.state.cwd && path === normalize(App.state.cwd)) return;
    files.setCwd(path, { follow: true, stat: true });
  };

  files.applyFollowCwd = function applyFollowCwd() {
    if (!files.followTerminal || App.state.followSuspended) return;
    const pane = App.terminal && typeof App.terminal.activePane === 'function' ? App.terminal.activePane() : null;
    if (!pane || !pane.remoteCwd) return;
    if (pane.hostId !== undefined && pane.hostId !== targetId()) return;
    const path = normalize(pane.remoteCwd);
    if (App.state.cwd && path === normalize(App.state.cwd)) return;
    files.setCwd(path, { follow: true, stat: true });
  };

  files.setCwd = async function setCwd(path, options) {
    const opts = options || {};
    const pinned = opts.connId || opts.hostId;
    const id = pinned || targetId();
    if (!isTargetAlive(id) || !path) return false;
    const dir = normalize(path);
    const token = ++files._cwdToken;
    const followEpoch = files._followEpoch;
    const follow = !!opts.follow;
    if (!follow) files.suspendFollow(dir);
    const followOff = () => follow && (files._followEpoch !== followEpoch || !files.followTerminal);
    if (opts.stat) {
      let stat = null;
      try { stat = await statFollowing(id, dir); } catch (_) { stat = null; }
      if (token !== files._cwdToken || !isTargetAlive(id) || followOff()) return false;
      if (!stat || stat.type !== 'dir') {
        warn('files.cwdMissing', { path: dir }, 'files.listFailed');
        return false;
      }
    }
    const ok = await listRoot(id, dir, { token, guard: followOff });
    if (!ok) return false;
    if (opts.reveal) files.revealInTree(dir);
    return true;
  };

  // ---- opening a path from the terminal ------------------------------------------------------

  // A path clicked in a terminal: a folder becomes the tree's root, a file opens (Markdown in
  // the mode the terminal chose). The terminal's `stillWanted` says whether it still owns the
  // click after a wait.
  async function openFromTerminal(request) {
    const { hostId, path, stat, mode, stillWanted } = request;
    if (hostId === LOCAL) {
      try { await call(files, 'ensureLocal'); } catch (_) { return; }
      if (!stillWanted()) return;
    }
    files.suspendFollow(path);
    App.emit(App.EVENTS.tabWanted, { name: 'files' });
    if (stat && stat.type === 'dir') {
      call(files, 'setCwd', path, { follow: false, reveal: false });
      call(files, 'focusCwd');
    } else {
      call(files, 'openFileByPath', path, { mode, stat, hostId });
    }
  }

  files.isMarkdown = isMarkdown;

  files.openFileByPath = async function openFileByPath(path, options) {
    const opts = options || {};
    const id = opts.connId || opts.hostId || targetId();
    const alive = () => isTargetAlive(id);
    if (!alive()) return false;
    let text = String(path === null || path === undefined ? '' : path).trim();
    if (!text) return false;
    if (text === '~' || text.startsWith('~/')) {
      let home;
      try { home = await files.homePath(id); } catch (_) { return false; }
      if (!alive() || !home) return false;
      text = text === '~' ? home : String(home).replace(/\/+$/, '') + text.slice(1);
    }
    const full = window.RemotePath.resolve(text, { cwd: App.state.cwd, home: null });
    if (!full) return false;
    let stat = opts.stat;
    if (!stat) {
      try { stat = await statFollowing(id, full); } catch (_) { return false; }
      if (!alive()) return false;
    }
    if (stat.type === 'dir') {
      await files.setCwd(full, { connId: id });
      if (alive()) files.focusCwd();
      return true;
    }
    if (!isUnder(App.state.cwd, full)) {
      await files.setCwd(dirname(full), { connId: id });
      if (!alive()) return false;
    }
    if (typeof files.openFile === 'function') {
      await files.openFile({ path: full, name: basename(full), size: stat.size, type: 'file', __target: id });
      if (!alive()) return false;
      const doc = openDocument();
      if (doc && doc.path === full) {
        if (isMarkdown(full) && (opts.mode === 'edit' || opts.mode === 'preview')) call(files, 'setMdMode', opts.mode);
        const line = Number(opts.scrollToLine);
        if (line > 0 && !(doc.markdown && doc.mdMode === 'preview')) call(files, 'scrollEditorToLine', line);
      }
    }
    await files.revealInTree(full);
    return true;
  };

  // ---- reveal --------------------------------------------------------------------------------

  function flash(row) {
    row.classList.remove('located');
    void row.offsetWidth; // restarts the animation
    row.classList.add('located');
    clearTimeout(row._locatedTimer);
    row._locatedTimer = setTimeout(() => row.classList.remove('located'), FLASH_MS);
  }

  function scrollRowIntoView(row) {
    if (App.layout && App.layout.state && App.layout.state.treeCollapsed) App.layout.toggleTree(false);
    requestAnimationFrame(() => {
      const pane = dom.treePane;
      if (!pane || !row.isConnected) return;
      const paneBox = pane.getBoundingClientRect();
      const rowBox = row.getBoundingClientRect();
      const top = pane.scrollTop + rowBox.top - paneBox.top - (paneBox.height - rowBox.height) / 2;
      pane.scrollTo({ top: Math.max(0, top), behavior: 'smooth' });
    });
  }

  function locate(row) {
    select(row);
    flash(row);
    scrollRowIntoView(row);
  }

  files.revealInTree = async function revealInTree(path) {
    const token = ++files._revealToken;
    const id = targetId();
    const current = () => token === files._revealToken && isTargetAlive(id);
    if (!current() || !path) return false;
    const wanted = normalize(path);
    const shown = files._treeTargetId === id ? findRow(wanted) : null;
    if (shown && rowShown(shown)) {
      locate(shown);
      return true;
    }
    let real = wanted;
    try { real = normalize(await api().fs.realpath(id, wanted)); } catch (_) { real = wanted; }
    if (!current()) return false;
    if (!App.state.cwd || files._treeTargetId !== id || !isUnder(App.state.cwd, real)) {
      let home = null;
      try { home = await files.homePath(id); } catch (_) { home = null; }
      if (!current()) return false;
      const root = home && isUnder(home, real) ? normalize(home) : dirname(real);
      if (!App.state.cwd || root !== normalize(App.state.cwd) || files._treeTargetId !== id) {
        await files.setCwd(root, { connId: id });
        if (!current()) return false;
      }
      if (!isUnder(App.state.cwd, real)) return false;
    }
    const cwd = normalize(App.state.cwd);
    const rest = real.slice(cwd === '/' ? 1 : cwd.length + 1).split('/').filter(Boolean);
    let at = cwd;
    for (let i = 0; i < rest.length; i++) {
      at = join(at, rest[i]);
      const row = findRow(at);
      if (!row) {
        if (current()) warn('files.reveal.missing');
        return false;
      }
      if (i === rest.length - 1) {
        locate(row);
        return true;
      }
      await toggleFolder(row, true);
      if (!current()) return false;
    }
    return false;
  };

  // ---- chrome that depends on the target -----------------------------------------------------

  function syncDownloadTitle() {
    const button = byId('btn-download');
    if (!button) return;
    const key = targetId() === LOCAL ? 'files.downloadLocal.title' : 'files.download.title';
    button.setAttribute('data-i18n-title', key);
    button.setAttribute('data-i18n-aria', key);
    button.title = t(key);
    button.setAttribute('aria-label', t(key));
  }

  files.syncTargetChrome = function syncTargetChrome() {
    if (dom.path) {
      dom.path.placeholder = pathPlaceholder(targetId());
      setPathBox(App.state.cwd);
    }
    syncDownloadTitle();
  };

  // ---- view hooks ----------------------------------------------------------------------------

  // The document area and its previewers register what they do when the tab hides or shows.
  const viewSteps = { hidden: [], shown: [] };
  files.onView = function onView(kind, step) {
    if (viewSteps[kind] && typeof step === 'function') viewSteps[kind].push(step);
  };
  function runSteps(kind) {
    for (const step of viewSteps[kind]) {
      try { step(); } catch (error) { App.reportError('files ' + kind, error); }
    }
  }
  files.onViewHidden = () => runSteps('hidden');
  files.onViewShown = () => runSteps('shown');

  // ---- creating, uploading, downloading, renaming, deleting ----------------------------------

  // Asks the discard question for a dirty open document; answers whether to go on.
  async function discardAllowed(doc) {
    if (!doc || !doc.dirty) return true;
    if (typeof files.confirmDiscardCurrent === 'function') return !!(await files.confirmDiscardCurrent());
    return App.confirm({ title: t('discard.title'), message: t('discard.msg'), danger: true, okLabel: t('discard.ok') });
  }

  // A new file is an empty upload that refuses an existing name, so a file already there is
  // never emptied.
  async function createEmptyFile(id, path) {
    const begun = await api().fs.uploadBegin(id, path, 0, false);
    try {
      return await api().fs.uploadFinish(id, begun.uploadId);
    } catch (error) {
      try { await api().fs.uploadAbort(id, begun.uploadId); } catch (_) { /* the finish failure matters */ }
      throw error;
    }
  }

  files.newFile = async function newFile() {
    const snap = snapshot();
    if (!snap.cwd || !isTargetAlive(snap.id)) { warn('files.noConnection'); return false; }
    const answer = await App.prompt({ title: t('newFile.title'), label: t('newFile.label'), placeholder: t('newFile.ph') });
    if (!unchanged(snap) || answer === null) return false;
    const name = String(answer).trim();
    if (!name) return false;
    const doc = openDocument();
    if (doc && doc.dirty) {
      if (!(await discardAllowed(doc))) return false;
      if (!unchanged(snap)) return false;
      closeDocument();
    }
    const path = join(snap.cwd, name);
    const label = t('newFile.title');
    App.setStatus(label + '…');
    try {
      await createEmptyFile(snap.id, path);
      App.setStatus();
    } catch (error) {
      App.setStatus();
      const exists = App.errCode(error) === 'EEXIST';
      App.toast(exists ? t('newFile.exists', { name }) : App.errMsg(error),
        { type: 'error', title: t('guard.failed', { label }) });
      return false;
    }
    if (!unchanged(snap)) return true;
    await listRoot(snap.id, snap.cwd, {});
    if (unchanged(snap) && typeof files.openFile === 'function') {
      await files.openFile({ path, name: basename(path), size: 0, type: 'file', __target: snap.id });
    }
    return true;
  };

  files.newDir = async function newDir() {
    const snap = snapshot();
    if (!snap.cwd || !isTargetAlive(snap.id)) { warn('files.noConnection'); return false; }
    const answer = await App.prompt({ title: t('newDir.title'), label: t('newDir.label'), placeholder: t('newDir.ph') });
    if (!unchanged(snap) || answer === null) return false;
    const name = String(answer).trim();
    if (!name) return false;
    try {
      await App.guard(t('newDir.title'), () => api().fs.mkdir(snap.id, join(snap.cwd, name), { recursive: false }));
    } catch (_) {
      return false;
    }
    if (unchanged(snap)) await listRoot(snap.id, snap.cwd, {});
    return true;
  };

  function showProgress(name, sent, size, index, total) {
    const percent = size > 0 ? Math.min(100, Math.floor((sent * 100) / size)) : 100;
    dom.progress.hidden = false;
    dom.progressText.textContent = t('upload.progress', { name, percent, index, total });
    dom.progressBar.style.width = percent + '%';
    return percent;
  }

  function hideProgress() {
    dom.progress.hidden = true;
    dom.progressText.textContent = '';
    dom.progressBar.style.width = '0';
  }

  // A batch stops early when its target can no longer take files: the view moved away, or the
  // host's session is gone.
  const canUpload = (snap) => isTargetAlive(snap.id) && sessionConnected(snap.id);

  files.upload = async function upload(picked, snap) {
    if (files._uploading) return false;
    if (!picked) {
      const taken = snapshot();
      if (!taken.cwd || !isTargetAlive(taken.id)) { warn('files.noConnection'); return false; }
      files._uploadTarget = taken;
      dom.uploadInput.value = '';
      dom.uploadInput.click();
      return true;
    }
    const target = snap || files._uploadTarget || snapshot();
    files._uploadTarget = null;
    const list = Array.from(picked);
    if (!list.length || !unchanged(target)) { dom.uploadInput.value = ''; return false; }
    files._uploading = true;
    const failures = [];
    let done = 0;
    let skipped = 0;
    let interrupted = false;
    try {
      for (let i = 0; i < list.length; i++) {
        if (!canUpload(target)) { interrupted = true; break; }
        const file = list[i];
        const dest = join(target.cwd, file.name);
        const send = (overwrite) => {
          showProgress(file.name, 0, file.size, i + 1, list.length);
          return api().fs.upload(target.id, dest, file, {
            overwrite, onProgress: (sent, size) => showProgress(file.name, sent, size, i + 1, list.length),
          });
        };
        try {
          await send(false);
          done += 1;
          continue;
        } catch (error) {
          if (App.errCode(error) !== 'EEXIST') {
            failures.push({ name: file.name, error });
            if (!canUpload(target)) { interrupted = true; break; }
            continue;
          }
        }
        const yes = await App.confirm({ title: t('upload.conflict.title'), message: t('upload.conflict.msg', { name: file.name }),
          danger: true, okLabel: t('upload.conflict.ok') });
        if (!unchanged(target)) { interrupted = true; break; }
        if (!yes) { skipped += 1; continue; }
        try {
          await send(true);
          done += 1;
        } catch (error) {
          failures.push({ name: file.name, error });
          if (!canUpload(target)) { interrupted = true; break; }
        }
      }
    } finally {
      files._uploading = false;
      hideProgress();
      dom.uploadInput.value = '';
    }
    if (done > 0 && unchanged(target)) await listRoot(target.id, target.cwd, {});
    if (!sameView(target)) return done > 0;
    for (const failure of failures) {
      App.toast(App.errMsg(failure.error), { type: 'error', title: t('upload.failed', { name: failure.name }) });
    }
    if (interrupted) App.toast(t('upload.interrupted', { done }), { type: 'warn', title: t('upload.title') });
    else if (failures.length || skipped) {
      App.toast(t('upload.partial', { ok: done, failed: failures.length, skipped }),
        { type: failures.length ? 'error' : 'warn', title: t('upload.title') });
    } else App.toast(t('upload.done', { n: done }), { type: 'success', title: t('upload.title') });
    return done > 0;
  };

  files.download = async function download(given) {
    const entry = given || App.state.selectedEntry;
    if (!entry) { warn('files.selectFirst'); return false; }
    if (entry.type === 'dir') { warn('download.selectFile'); return false; }
    const snap = snapshot();
    const stampOf = entry.__target === undefined ? snap.id : entry.__target;
    if (!isTargetAlive(snap.id) || stampOf !== snap.id) { warn('files.noConnection'); return false; }
    const name = entry.name || basename(entry.path);
    App.setStatus(t('status.download'));
    let answer;
    try {
      try {
        answer = await api().fs.download(snap.id, entry.path, { fileName: name, overwrite: false });
      } catch (error) {
        if (App.errCode(error) !== 'EEXIST') throw error;
        App.setStatus();
        if (!unchanged(snap)) return false;
        const yes = await App.confirm({ title: t('download.conflict.title'), message: t('download.conflict.msg', { name }),
          danger: true, okLabel: t('download.conflict.ok') });
        if (!yes || !unchanged(snap)) return false;
        App.setStatus(t('status.download'));
        answer = await api().fs.download(snap.id, entry.path, { fileName: name, overwrite: true });
      }
    } catch (error) {
      App.setStatus();
      if (unchanged(snap)) fail(error, 'download.failed');
      return false;
    }
    App.setStatus();
    if (!unchanged(snap)) return false;
    App.setStatusRight(t('download.dir', { dir: answer.dir }));
    App.toast(t('toast.downloaded', { path: answer.localPath }),
      { type: 'success', title: t('toast.downloaded.title', { size: fmtBytes(answer.size) }) });
    return true;
  };

  const docAtOrUnder = (doc, id, path) => !!doc && documentTarget(doc) === id && isUnder(path, doc.path);

  files.rename = async function rename() {
    const entry = App.state.selectedEntry;
    if (!entry) { warn('files.selectFirst'); return false; }
    const snap = snapshot();
    if (!isTargetAlive(snap.id) || entry.__target !== snap.id) { warn('files.noConnection'); return false; }
    const answer = await App.prompt({ title: t('rename.title'), label: t('rename.label'), value: entry.name });
    if (!unchanged(snap) || answer === null) return false;
    const name = String(answer).trim();
    if (!name || name === entry.name) return false;
    // The open document goes with the old name: unsaved edits in it are asked about first.
    const doc = openDocument();
    if (docAtOrUnder(doc, snap.id, entry.path) && doc.dirty) {
      if (!(await discardAllowed(doc))) return false;
      if (!unchanged(snap)) return false;
    }
    const newPath = join(dirname(entry.path), name);
    try {
      await App.guard(t('rename.guard'), () => api().fs.rename(snap.id, entry.path, newPath, { overwrite: false }));
    } catch (_) {
      return false;
    }
    if (!unchanged(snap)) return true;
    const moved = recentRename(files._recent, snap.id, entry.path, newPath);
    if (moved.changed) {
      files._recent = moved.list;
      storeRecent();
      files.renderRecent();
    }
    if (docAtOrUnder(openDocument(), snap.id, entry.path)) closeDocument();
    App.state.selected = null;
    App.state.selectedEntry = null;
    await listRoot(snap.id, snap.cwd, {});
    return true;
  };

  files.remove = async function remove() {
    const entry = App.state.selectedEntry;
    if (!entry) { warn('files.selectFirst'); return false; }
    const snap = snapshot();
    if (!isTargetAlive(snap.id) || entry.__target !== snap.id) { warn('files.noConnection'); return false; }
    const dir = entry.type === 'symlink' ? t('files.symlink.removeHint') : entry.type === 'dir' ? t('remove.dirPart') : '';
    const yes = await App.confirm({ title: t('remove.title'), message: t('remove.msg', { name: entry.name, dir }),
      danger: true, okLabel: t('remove.ok') });
    const still = App.state.selectedEntry;
    if (!yes || !unchanged(snap) || !still || still.path !== entry.path || still.__target !== entry.__target) return false;
    try {
      await App.guard(t('remove.guard'), () => api().fs.remove(snap.id, entry.path, { recursive: true }));
    } catch (_) {
      return false;
    }
    if (!unchanged(snap)) return true;
    if (docAtOrUnder(openDocument(), snap.id, entry.path)) closeDocument();
    App.state.selected = null;
    App.state.selectedEntry = null;
    await listRoot(snap.id, snap.cwd, {});
    App.toast(t('toast.removed'), { type: 'success' });
    return true;
  };

  // ---- recent files --------------------------------------------------------------------------

  function storeRecent() {
    api().settings.set('recentFiles', files._recent).catch(() => { /* kept in memory for this run */ });
  }

  files.ensureRecent = async function ensureRecent() {
    if (files._recentLoaded) return files._recent;
    let stored = [];
    try { stored = await api().settings.get('recentFiles', []); } catch (_) { stored = []; }
    if (!files._recentLoaded) {
      files._recentLoaded = true;
      files._recent = recentUnique(recentFromStored(stored), RECENT_LIMIT);
    }
    return files._recent;
  };

  // Called by the document area after every successful open.
  files.recordRecent = function recordRecent(id, path) {
    if (!id || !path) return;
    files._recent = recentPush(files._recent, { connId: id, path, name: basename(path), at: Date.now() }, RECENT_LIMIT);
    storeRecent();
    files.renderRecent();
  };

  files.clearRecent = function clearRecent() {
    files._recent = [];
    storeRecent();
    files.renderRecent();
  };

  files.forgetConnection = function forgetConnection(id) {
    const kept = recentForget(files._recent, id);
    if (!kept.changed) return;
    files._recent = kept.list;
    storeRecent();
    files.renderRecent();
  };

  function recentMark(item) {
    if (item.connId === LOCAL) return { text: t('recent.local'), missing: false };
    const conn = connectionOf(item.connId);
    if (!conn) return { text: t('recent.connMissing'), missing: true };
    const where = (conn.username || '') + '@' + (conn.host || '') + ':' + (conn.port || 22);
    const title = conn.name || ((conn.username || '') + '@' + (conn.host || ''));
    return { text: title + ' · ' + where, missing: false };
  }

  function recentHost() {
    let host = byId('recent-files');
    if (!host && dom.editorPane) {
      host = el('div', { id: 'recent-files', class: 'recent-files' });
      dom.editorPane.append(host);
    }
    return host;
  }

  files.renderRecent = function renderRecent() {
    const host = recentHost();
    if (!host) return;
    host.hidden = !!openDocument();
    const clear = el('button', { class: 'btn ghost small', type: 'button', id: 'btn-recent-clear' }, t('recent.clear'));
    clear.disabled = files._recent.length === 0;
    clear.addEventListener('click', () => files.clearRecent());
    const list = el('div', { class: 'recent-list' });
    for (const item of files._recent) {
      const mark = recentMark(item);
      const row = el('button', { class: 'recent-item', type: 'button', 'data-conn': item.connId, 'data-path': item.path,
        title: item.connId === LOCAL ? 'file://' + item.path : 'ssh://' + item.connId + item.path },
      icon('file'),
      el('span', { class: 'recent-text' },
        el('span', { class: 'recent-line' },
          el('span', { class: 'recent-name' }, item.name || basename(item.path)),
          el('span', { class: mark.missing ? 'recent-mark missing' : 'recent-mark' }, mark.text)),
        el('span', { class: 'recent-path' }, item.path)));
      row.addEventListener('click', () => openRecent(item));
      list.append(row);
    }
    host.replaceChildren(
      el('div', { class: 'recent-head' }, el('h3', null, t('recent.title')), clear),
      files._recent.length ? list : el('p', { class: 'recent-empty' }, t('recent.empty')));
  };

  function workspaceShown() {
    const workspace = byId('workspace');
    return !!workspace && !workspace.hidden;
  }

  async function openAndReveal(id, item) {
    if (!isTargetAlive(id)) return false;
    if (typeof files.openFile === 'function') {
      await files.openFile({ path: item.path, name: item.name || basename(item.path), type: 'file', __target: id });
      if (!isTargetAlive(id)) return false;
    }
    return files.revealInTree(item.path);
  }

  async function openRecent(item) {
    const connections = App.connections || {};
    if (item.connId === LOCAL) {
      const ok = await connections.activateLocal({ force: true });
      if (ok === false || !App.state.localActive) return false;
      App.switchTab('files');
      if (!(await files.ensureLocal())) return false;
      return openAndReveal(LOCAL, item);
    }
    const id = item.connId;
    if (!connectionOf(id)) { warn('recent.missing'); return false; }
    if (!sessionConnected(id)) {
      if (!(await connections.connect(id))) return false;
    } else if (App.state.activeId !== id || App.state.localActive || !workspaceShown()) {
      await connections.setActive(id, { force: true });
    }
    if (App.state.activeId !== id || App.state.localActive || !sessionConnected(id)) return false;
    App.switchTab('files');
    return openAndReveal(id, item);
  }
  files.openRecent = openRecent;

  App.on(App.EVENTS.connectionRemoved, (payload) => { if (payload && payload.id) files.forgetConnection(payload.id); });
  App.on(App.EVENTS.viewHidden, (payload) => { if (payload.name === 'files') call(files, 'onViewHidden'); });
  App.on(App.EVENTS.viewShown, (payload) => {
    if (payload.name !== 'files') return;
    call(files, 'onViewShown');
    // The local tree is listed on the first visit and kept on later ones.
    if (App.state.localActive) {
      Promise.resolve(call(files, 'ensureLocal')).then(() => call(files, 'applyFollowCwd'), () => {});
    } else {
      call(files, 'applyFollowCwd');
    }
  });
  App.on(App.EVENTS.miniChanged, (payload) => call(files, payload.on ? 'onViewHidden' : 'onViewShown'));
  App.on(App.EVENTS.settingsRead, async () => {
    await files.loadFollowTerminal();
    await files.ensureRecent();
    files.renderRecent();
  });
  App.on(App.EVENTS.connectionsDrawn, () => call(files, 'renderRecent'));
  App.on(App.EVENTS.sessionResumed, () => call(files, 'loadRoot'));
  App.on(App.EVENTS.workspaceLoading, (payload) => files.init(payload.hostId));
  App.on(App.EVENTS.targetLeaving, () => call(files, 'closeEditor'));
  App.on(App.EVENTS.targetClosed, () => call(files, 'resetTargetView'));
  // The document area's keys and buttons; the editor's parts live on this object.
  const EDITOR_ACTIONS = Object.freeze({
    input: 'onEditorInput', save: 'save', gutter: 'syncGutter', markdown: 'toggleMdMode', 'clear-recent': 'clearRecent',
    close: 'closeEditor',
  });
  App.on(App.EVENTS.editorAction, (payload) => {
    if (payload.action === 'reveal') call(files, 'revealInTree', payload.path);
    else if (payload.action === 'encoding') {
      Promise.resolve().then(() => files.setEditorEncoding(payload.value))
        .catch((error) => App.toast(App.errMsg(error), { type: 'error' }));
    } else if (Object.prototype.hasOwnProperty.call(EDITOR_ACTIONS, payload.action)) call(files, EDITOR_ACTIONS[payload.action]);
  });
  App.on(App.EVENTS.terminalCwd, (payload) => files.followCwd(payload.path));
  App.on(App.EVENTS.followToggleWanted, () => files.setFollowTerminal(!files.followTerminal));
  App.on(App.EVENTS.transferQueued, () => files.clearTransferSelection());
  App.on(App.EVENTS.transferRedrawn, () => files.updateTransferButton());
  App.on(App.EVENTS.openPath, openFromTerminal);
  App.on(App.EVENTS.locale, () => {
    files.updateTransferButton();
    files.renderRecent();
    const right = byId('status-right');
    if (itemsLine && right && right.textContent === itemsLine.text) {
      itemsLine.text = t('files.items', { n: itemsLine.n, cwd: itemsLine.cwd });
      App.setStatusRight(itemsLine.text);
    }
    call(files, 'syncTargetChrome');
  });

  build();
})();
