// The settings dialog: the agent service's live status card, its start/stop action and the
// "start with the app" switch.
(function () {
  'use strict';

  const POLL_MS = 2000;

  const dialog = {
    opener: null,
    timer: null,
    busy: false,
    last: null,
  };

  function showError(error) {
    const line = byId('svc-error');
    if (!line) return;
    const text = error ? App.errMsg(error) : '';
    line.textContent = text;
    line.hidden = !text;
  }

  function setAuto(on) {
    const sw = byId('svc-auto');
    if (!sw) return;
    sw.classList.toggle('on', on);
    sw.setAttribute('aria-checked', String(on));
  }
  function autoShown() {
    const sw = byId('svc-auto');
    return sw ? sw.getAttribute('aria-checked') === 'true' : true;
  }

  function draw(status) {
    if (status !== undefined) dialog.last = status;
    const s = dialog.last;
    const running = Boolean(s && s.state === 'running');
    const unavailable = Boolean(s && s.state === 'unavailable');
    const card = byId('svc-card');
    card.classList.toggle('stopped', !running && !unavailable);
    card.classList.toggle('unavailable', unavailable);
    byId('svc-state').textContent = s === null ? '' : running ? t('settings.agent.running')
      : unavailable ? t('settings.agent.unavailable') : t('settings.agent.stopped');
    byId('svc-owner').textContent = !s ? '' : running
      ? t(s.owner === 'otld' ? 'settings.agent.ownerOtld' : 'settings.agent.ownerApp')
      : t('settings.agent.ownerNone');
    byId('svc-address').textContent = running && s.address ? String(s.address) : '—';
    byId('svc-pid').textContent = running && s.pid !== undefined && s.pid !== null ? String(s.pid) : '—';

    byId('svc-action-box').classList.toggle('stopped', !running);
    byId('svc-action-title').textContent = t(running ? 'settings.agent.stopTitle' : 'settings.agent.startTitle');
    byId('svc-action-desc').textContent = t(running ? 'settings.agent.stopDesc' : 'settings.agent.startDesc');
    const action = byId('svc-action');
    action.textContent = t(running ? 'settings.agent.stop' : 'settings.agent.start');
    action.className = 'btn ' + (running ? 'danger' : 'primary');
    action.disabled = dialog.busy;
    if (!running) byId('svc-confirm').hidden = true;
    if (s) setAuto(s.autoStart !== false);
  }

  async function refresh() {
    try {
      const status = await window.api.agentService.status();
      draw(status);
      showError(null);
    } catch (error) {
      // Only the error line: a failing poll must not flood the screen with toasts.
      showError(error);
    }
  }

  function stopPoll() {
    if (dialog.timer) clearInterval(dialog.timer);
    dialog.timer = null;
  }

  function isOpen() {
    const node = byId('settings-dialog');
    return Boolean(node && !node.hidden);
  }

  function open(trigger) {
    dialog.opener = trigger || document.activeElement;
    byId('settings-scrim').hidden = false;
    byId('settings-dialog').hidden = false;
    showError(null);
    const menu = byId('app-menu');
    if (menu) menu.hidden = true;
    const menuButton = byId('app-menu-btn');
    if (menuButton) menuButton.setAttribute('aria-expanded', 'false');
    draw();
    refresh();
    stopPoll();
    dialog.timer = setInterval(refresh, POLL_MS);
    setTimeout(() => { const b = byId('settings-close'); if (b && isOpen()) b.focus(); }, 20);
  }

  function close() {
    byId('settings-dialog').hidden = true;
    byId('settings-scrim').hidden = true;
    byId('svc-confirm').hidden = true;
    showError(null);
    stopPoll();
    const opener = dialog.opener;
    dialog.opener = null;
    if (opener && typeof opener.focus === 'function' && opener.isConnected !== false &&
        !opener.disabled && opener.offsetParent !== null) {
      opener.focus();
    }
  }

  async function run(kind) {
    if (dialog.busy) return;
    dialog.busy = true;
    byId('svc-action').disabled = true;
    showError(null);
    try {
      const status = await window.api.agentService[kind]();
      draw(status);
      App.toast(t(status && status.state === 'running' ? 'settings.agent.started' : 'settings.agent.stoppedToast'),
        { type: 'success', title: t('settings.agent.title') });
    } catch (error) {
      showError(error);
      App.toast(App.errMsg(error), { type: 'error', title: t('settings.agent.title'), timeout: 6000 });
    } finally {
      dialog.busy = false;
      byId('svc-action').disabled = false;
    }
  }

  function onAction() {
    const s = dialog.last;
    // Without a status yet the safe reading is "running": ask before stopping anything.
    if (!s || s.state === 'running') byId('svc-confirm').hidden = false;
    else run('start');
  }

  async function onAuto() {
    if (dialog.busy) return;
    const previous = autoShown();
    setAuto(!previous);
    try {
      await window.api.settings.set('agentAutoStart', !previous);
    } catch (error) {
      setAuto(previous);
      App.toast(App.errMsg(error), { type: 'error', title: t('settings.agent.title') });
    }
  }

  function wire() {
    const on = onClickOf;
    on('menu-settings', () => open(byId('app-menu-btn')));
    on('settings-close', close);
    on('settings-scrim', close);
    on('svc-auto', onAuto);
    on('svc-action', onAction);
    on('svc-confirm-cancel', () => { byId('svc-confirm').hidden = true; });
    on('svc-confirm-stop', () => { byId('svc-confirm').hidden = true; run('stop'); });
    document.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && isOpen()) {
        event.preventDefault();
        event.stopImmediatePropagation();
        close();
      }
    });
  }

  App.settings = { open, close, refresh, draw, isOpen };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wire);
  else wire();
})();
