// The pointer drag between the file tree and the transfer panel: tree rows dropped on the panel
// are added to the station, station cards dropped on a folder of the tree are sent there. Pointer
// events rather than the page's drag and drop, so folder rows and blank tree space can be hit-
// tested and nothing can be dropped into unrelated parts of the window.
(function () {
  'use strict';

  const App = window.App;
  const THRESHOLD = 4; // horizontal plus vertical movement before a press becomes a drag
  const SWALLOW_MS = 400;
  const GHOST_OFFSET = 14;
  const LABEL_OFFSET = { x: 16, y: 20 };

  const ROW = '#tree-pane [data-path]';
  const NOT_ON_CARD = 'button, input, label, select, textarea, .tc-check';
  const NOT_ON_ROW = 'button, input, label, select, textarea, .tree-arrow, .tree-toggle, .tree-check, [data-no-drag]';

  const drag = {
    pressed: false,
    active: false,
    x: 0,
    y: 0,
    pointerId: null,
    kind: null, // 'source' (a tree row) or 'tray' (a station card)
    node: null,
    payload: null,
    target: null,
    swallowUntil: 0,
  };

  const files = () => App.files || {};
  const transfer = () => App.transfer || {};

  function modalOpen() {
    const overlay = byId('modal-overlay');
    return !!overlay && !overlay.hidden;
  }

  function distance(event) {
    return Math.abs(event.clientX - drag.x) + Math.abs(event.clientY - drag.y);
  }

  // ---- what a press may start ------------------------------------------------------------------

  function candidate(event) {
    const node = event.target;
    if (!node || typeof node.closest !== 'function') return null;
    const menu = byId('transfer-menu');
    if (menu && menu.contains(node)) return null;
    const card = node.closest('.tp-card');
    if (card) return node.closest(NOT_ON_CARD) ? null : { kind: 'tray', node: card };
    const row = node.closest(ROW);
    if (row && !node.closest(NOT_ON_ROW)) {
      const f = files();
      const id = typeof f.targetId === 'function' ? f.targetId() : null;
      const alive = typeof f.isTargetAlive === 'function' ? f.isTargetAlive(id) : false;
      return alive ? { kind: 'source', node: row } : null;
    }
    return null;
  }

  // The entries a tree row carries: an array, {kind: 'dir'} for a folder, or nothing.
  function sourcePayload(row) {
    const f = files();
    const answer = typeof f.entriesForDrag === 'function' ? f.entriesForDrag(row) : null;
    if (answer && !Array.isArray(answer) && answer.kind === 'dir') return { folder: true };
    const entries = Array.isArray(answer) ? answer : answer && Array.isArray(answer.entries) ? answer.entries : [];
    return { entries };
  }

  function trayPayload(card) {
    const tr = transfer();
    const id = card.dataset.entryId;
    const ids = typeof tr.idsForCard === 'function' ? tr.idsForCard(id) : [id];
    const entries = (typeof tr.entriesForIds === 'function' ? tr.entriesForIds(ids) : []).filter((e) => e.status === 'ready');
    return { ids: entries.map((e) => e.id), entries };
  }

  // ---- drawing ------------------------------------------------------------------------------------

  function label(text, warn, event) {
    const node = byId('transfer-drop-label');
    if (!node) return;
    node.hidden = !text;
    node.classList.toggle('warn', !!warn);
    if (!text) return;
    node.textContent = text;
    node.style.left = (event.clientX + LABEL_OFFSET.x) + 'px';
    node.style.top = (event.clientY + LABEL_OFFSET.y) + 'px';
  }

  function clearHighlights() {
    for (const n of $all('.drop-target, .drop-refused')) n.classList.remove('drop-target', 'drop-refused');
    for (const id of ['transfer-drop', 'transfer-compact-drop']) {
      const zone = byId(id);
      if (zone) zone.classList.remove('drag-over');
    }
    const panel = byId('transfer-panel');
    if (panel) panel.classList.remove('drag-over');
  }

  function moveGhost(event) {
    const ghost = byId('transfer-drag-ghost');
    if (!ghost) return;
    ghost.style.left = (event.clientX + GHOST_OFFSET) + 'px';
    ghost.style.top = (event.clientY + GHOST_OFFSET) + 'px';
  }

  // ---- the drag -----------------------------------------------------------------------------------

  function activate(event) {
    if (drag.kind === 'source') {
      const payload = sourcePayload(drag.node);
      if (payload.folder) {
        App.toast(t('transfer.drag.folder'), { type: 'warn' });
        drag.swallowUntil = Date.now() + SWALLOW_MS;
        end();
        return false;
      }
      if (!payload.entries.length) { end(); return false; }
      drag.payload = payload;
    } else {
      const payload = trayPayload(drag.node);
      if (!payload.ids.length) { end(); return false; }
      drag.payload = payload;
      drag.node.classList.add('dragging');
    }
    drag.active = true;
    document.body.classList.add('transfer-dragging');
    const ghost = byId('transfer-drag-ghost');
    if (ghost) {
      const n = drag.kind === 'source' ? drag.payload.entries.length : drag.payload.ids.length;
      ghost.replaceChildren(icon(drag.kind === 'source' ? 'file' : 'inbox'),
        el('span', null, t(drag.kind === 'source' ? 'transfer.drag.sourceCount' : 'transfer.drag.trayCount', { n })));
      ghost.hidden = false;
    }
    moveGhost(event);
    return true;
  }

  function move(event) {
    moveGhost(event);
    clearHighlights();
    drag.target = null;
    const hit = document.elementFromPoint(event.clientX, event.clientY);
    if (!hit) { label(null, false, event); return; }
    if (drag.kind === 'source') {
      const panel = byId('transfer-panel');
      if (panel && panel.contains(hit)) {
        drag.target = { kind: 'tray' };
        for (const id of ['transfer-drop', 'transfer-compact-drop']) {
          const zone = byId(id);
          if (zone) zone.classList.add('drag-over');
        }
        panel.classList.add('drag-over');
        label(t('transfer.drop.release', { n: drag.payload.entries.length }), false, event);
        return;
      }
      label(null, false, event);
      return;
    }
    const pane = byId('tree-pane');
    if (!pane || !pane.contains(hit)) { label(null, false, event); return; }
    const row = hit.closest(ROW);
    const folderRow = row && row.dataset.kind === 'dir' ? row : null;
    const dir = folderRow ? folderRow.dataset.path : (App.state && App.state.cwd) || null;
    if (!dir) { label(null, false, event); return; }
    const f = files();
    const connectionId = typeof f.targetId === 'function' ? f.targetId() : null;
    const availability = transfer().targetAvailability(connectionId);
    drag.target = { kind: 'dir', connectionId, dir, row: folderRow, availability };
    const mark = folderRow || pane;
    if (availability.available) {
      mark.classList.add('drop-target');
      label(t('transfer.target.uploadTo', { dir }), false, event);
    } else {
      mark.classList.add('drop-refused');
      label(transfer().refusalText(availability), true, event);
    }
  }

  function listen(on) {
    const fn = on ? 'addEventListener' : 'removeEventListener';
    document[fn]('pointermove', onMove, true);
    document[fn]('pointerup', onUp, true);
    document[fn]('pointercancel', onCancel, true);
    document[fn]('keydown', onKey, true);
    window[fn]('blur', onCancel);
  }

  // Ends a press or a drag; a drag that had begun swallows the next click on a row or card.
  function end() {
    if (drag.active) drag.swallowUntil = Date.now() + SWALLOW_MS;
    if (drag.node) drag.node.classList.remove('dragging');
    clearHighlights();
    const ghost = byId('transfer-drag-ghost');
    if (ghost) { ghost.hidden = true; ghost.replaceChildren(); }
    const lab = byId('transfer-drop-label');
    if (lab) lab.hidden = true;
    document.body.classList.remove('transfer-dragging');
    listen(false);
    const done = { kind: drag.kind, payload: drag.payload, target: drag.target, active: drag.active };
    drag.pressed = false;
    drag.active = false;
    drag.pointerId = null;
    drag.kind = null;
    drag.node = null;
    drag.payload = null;
    drag.target = null;
    return done;
  }

  function act(done) {
    if (!done.active || !done.target) return;
    if (done.kind === 'source' && done.target.kind === 'tray') {
      const f = files();
      const targetId = typeof f.targetId === 'function' ? f.targetId() : null;
      transfer().addFromFiles({ targetId, entries: done.payload.entries });
      return;
    }
    if (done.kind === 'tray' && done.target.kind === 'dir') {
      const a = done.target.availability;
      if (!a.available) {
        App.toast(transfer().refusalText(a), { type: 'warn' });
        return;
      }
      transfer().sendEntriesTo(done.target.connectionId, done.target.dir, done.payload.ids);
    }
  }

  function onDown(event) {
    if (drag.pressed || event.button !== 0 || event.isPrimary === false || modalOpen()) return;
    const c = candidate(event);
    if (!c) return;
    drag.pressed = true;
    drag.active = false;
    drag.x = event.clientX;
    drag.y = event.clientY;
    drag.pointerId = event.pointerId;
    drag.kind = c.kind;
    drag.node = c.node;
    listen(true);
  }

  function onMove(event) {
    if (!drag.pressed || (drag.pointerId !== null && event.pointerId !== drag.pointerId)) return;
    if (!drag.active) {
      if (distance(event) < THRESHOLD) return;
      if (!activate(event)) return;
    }
    event.preventDefault();
    move(event);
  }

  function onUp(event) {
    if (!drag.pressed || (drag.pointerId !== null && event.pointerId !== drag.pointerId)) return;
    act(end());
  }

  function onCancel() {
    if (drag.pressed) end();
  }

  function onKey(event) {
    if (event.key !== 'Escape' || !drag.pressed) return;
    if (drag.active) { event.preventDefault(); event.stopPropagation(); }
    end();
  }

  // A drop never opens, expands or selects what lies under it.
  function onClick(event) {
    if (Date.now() >= drag.swallowUntil) return;
    const node = event.target;
    if (!node || typeof node.closest !== 'function') return;
    if (!node.closest('.tp-card') && !node.closest(ROW)) return;
    event.preventDefault();
    event.stopPropagation();
  }

  let wired = false;
  function init() {
    if (wired) return;
    wired = true;
    document.addEventListener('pointerdown', onDown, true);
    document.addEventListener('click', onClick, true);
  }

  App.transferDrag = {
    init,
    cancel: () => { if (drag.pressed) end(); },
    isActive: () => drag.active,
    state: drag,
  };
})();
