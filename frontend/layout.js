// Widths and collapsed states of the connections sidebar and the file tree, kept in local storage.
(function () {
  'use strict';

  const LIMITS = {
    sidebarWidth: { def: 264, min: 180, max: 460, key: 'otl.sidebarWidth', prop: '--sidebar-w' },
    treeWidth: { def: 300, min: 180, max: 640, key: 'otl.treeWidth', prop: '--tree-w' },
  };

  function read(key) {
    try { return localStorage.getItem(key); } catch (_) { return null; }
  }
  function write(key, value) {
    try { localStorage.setItem(key, value); } catch (_) { /* the layout still works for this run */ }
  }

  // A value that is not a number counts as missing; every width is a whole, clamped pixel count.
  function clampWidth(value, limit) {
    const n = value === null || value === undefined || (typeof value === 'string' && value.trim() === '')
      ? NaN : Number(value);
    if (!Number.isFinite(n)) return limit.def;
    return Math.min(limit.max, Math.max(limit.min, Math.round(n)));
  }

  const state = {
    sidebarWidth: clampWidth(read(LIMITS.sidebarWidth.key), LIMITS.sidebarWidth),
    treeWidth: clampWidth(read(LIMITS.treeWidth.key), LIMITS.treeWidth),
    sidebarCollapsed: read('otl.sidebarCollapsed') === '1',
    treeCollapsed: read('otl.treeCollapsed') === '1',
  };

  function store() {
    write(LIMITS.sidebarWidth.key, String(state.sidebarWidth));
    write(LIMITS.treeWidth.key, String(state.treeWidth));
    write('otl.sidebarCollapsed', state.sidebarCollapsed ? '1' : '0');
    write('otl.treeCollapsed', state.treeCollapsed ? '1' : '0');
  }

  function apply() {
    const root = document.documentElement;
    root.style.setProperty(LIMITS.sidebarWidth.prop, state.sidebarWidth + 'px');
    root.style.setProperty(LIMITS.treeWidth.prop, state.treeWidth + 'px');
    document.body.classList.toggle('sidebar-collapsed', state.sidebarCollapsed);
    document.body.classList.toggle('tree-collapsed', state.treeCollapsed);
    const expanded = String(!state.sidebarCollapsed);
    for (const id of ['btn-collapse-sidebar', 'btn-expand-sidebar']) {
      const button = byId(id);
      if (button) button.setAttribute('aria-expanded', expanded);
    }
    const treeButton = byId('btn-toggle-tree');
    if (treeButton) treeButton.setAttribute('aria-pressed', String(state.treeCollapsed));
  }

  function setSidebarWidth(w) {
    state.sidebarWidth = clampWidth(w, LIMITS.sidebarWidth);
    apply();
    return state.sidebarWidth;
  }
  function setTreeWidth(w) {
    state.treeWidth = clampWidth(w, LIMITS.treeWidth);
    apply();
    return state.treeWidth;
  }

  function toggle(field, force) {
    state[field] = force === undefined ? !state[field] : Boolean(force);
    apply();
    store();
    return state[field];
  }

  // A pane's resizer: the pointer's travel to the right widens it.
  function wirePaneResizer(handle, field, setWidth) {
    wireResizer(handle, {
      width: () => state[field],
      move: (width, dx) => setWidth(width + dx),
      reset: () => setWidth(LIMITS[field].def),
      done: store,
    });
  }

  // The file tree's controls belong to the Files view, which writes them after this module
  // ran; it wires them once they exist.
  let treeWired = false;
  function wireTree() {
    if (treeWired || !byId('tree-resizer')) return;
    treeWired = true;
    wirePaneResizer(byId('tree-resizer'), 'treeWidth', setTreeWidth);
    onClickOf('btn-toggle-tree', () => toggle('treeCollapsed'));
    apply();
  }

  function wire() {
    wirePaneResizer(byId('sidebar-resizer'), 'sidebarWidth', setSidebarWidth);
    const on = onClickOf;
    on('btn-collapse-sidebar', () => toggle('sidebarCollapsed', true));
    on('btn-expand-sidebar', () => toggle('sidebarCollapsed', false));
    wireTree();
  }

  window.App.layout = {
    state,
    limits: LIMITS,
    clampWidth,
    apply,
    setSidebarWidth,
    setTreeWidth,
    toggleSidebar: (force) => toggle('sidebarCollapsed', force),
    toggleTree: (force) => toggle('treeCollapsed', force),
    wire,
    wireTree,
  };

  apply();
  wire();
})();
