import test from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { loadPage, makeElements, readFrontend } from './page-context.mjs';

const IDS = ['settings-scrim', 'settings-dialog', 'settings-close', 'svc-card', 'svc-dot', 'svc-state', 'svc-owner',
  'svc-address', 'svc-pid', 'svc-auto', 'svc-action-box', 'svc-action-title', 'svc-action-desc', 'svc-action',
  'svc-confirm', 'svc-confirm-cancel', 'svc-confirm-stop', 'svc-error', 'menu-settings', 'app-menu', 'app-menu-btn', 'toasts'];

// The settings dialog with the agent-service commands answered by `service`; `calls` records
// them and the toasts shown.
function load(service) {
  const elements = makeElements(IDS);
  const calls = [];
  const api = {
    agentService: Object.fromEntries(['status', 'start', 'stop'].map((op) => [op, () => {
      calls.push(op);
      return service[op]();
    }])),
    settings: { set: (key, value) => { calls.push(['set', key, value]); return service.set ? service.set(value) : Promise.resolve(null); } },
  };
  const page = loadPage(['i18n.js', 'ui.js'], { globals: { api }, elements });
  page.App.toast = (message, options) => { calls.push(['toast', options.type, message]); };
  vm.runInContext(readFrontend('settings.js'), page, { filename: 'settings.js' });
  return { page, elements, calls };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

test('a status is drawn as the card, the owner, address, process id and the action', async () => {
  const { page, elements: e } = load({});
  const cases = [
    [{ state: 'running', owner: 'otld', address: '127.0.0.1:41234', pid: 4321, autoStart: true },
      ['运行中', '由 otld 守护进程提供', '127.0.0.1:41234', '4321', '停止', 'btn danger', false, false, 'true']],
    [{ state: 'running', owner: 'app', address: '127.0.0.1:5', pid: 7, autoStart: false },
      ['运行中', '由桌面程序托管', '127.0.0.1:5', '7', '停止', 'btn danger', false, false, 'false']],
    [{ state: 'stopped', owner: 'none', autoStart: true },
      ['已停止', '无服务进程', '—', '—', '启动', 'btn primary', true, false, 'true']],
    [{ state: 'unavailable', owner: 'none', address: 'x', pid: 1 },
      ['不可用', '无服务进程', '—', '—', '启动', 'btn primary', false, true, 'true']],
  ];
  for (const [status, [state, owner, address, pid, action, cls, stopped, unavailable, auto]] of cases) {
    page.App.settings.draw(status);
    assert.deepEqual([e['svc-state'].textContent, e['svc-owner'].textContent, e['svc-address'].textContent,
      e['svc-pid'].textContent, e['svc-action'].textContent, e['svc-action'].className,
      e['svc-card'].classList.contains('stopped'), e['svc-card'].classList.contains('unavailable'),
      e['svc-auto'].getAttribute('aria-checked')], [state, owner, address, pid, action, cls, stopped, unavailable, auto],
    status.state + ' ' + status.owner);
  }
});

test('a failing status read shows the error line only and keeps the last drawing', async () => {
  let fail = false;
  const { page, elements: e, calls } = load({
    status: () => (fail ? Promise.reject({ code: 'agent', message: 'Command agent_service_status not found' })
      : Promise.resolve({ state: 'running', owner: 'app', address: '127.0.0.1:9', pid: 3 })),
  });
  e['menu-settings'].click();
  await tick();
  assert.equal(e['settings-dialog'].hidden, false);
  assert.equal(e['app-menu'].hidden, true, 'opening closes the menu');
  assert.equal(e['svc-state'].textContent, '运行中');
  fail = true;
  await page.App.settings.refresh();
  assert.equal(e['svc-error'].hidden, false);
  assert.equal(e['svc-error'].textContent, 'Command agent_service_status not found');
  assert.equal(e['svc-state'].textContent, '运行中');
  assert.equal(calls.filter((c) => c[0] === 'toast').length, 0, 'a failing poll never toasts');
  page.App.settings.close();
  assert.equal(e['settings-dialog'].hidden, true);
  assert.equal(e['svc-error'].hidden, true);
});

test('the action asks before stopping, also before the first status; a stopped service starts at once', async () => {
  const { page, elements: e, calls } = load({
    status: () => new Promise(() => {}),
    start: () => Promise.resolve({ state: 'running', owner: 'app', address: '127.0.0.1:1', pid: 2 }),
    stop: () => Promise.resolve({ state: 'stopped', owner: 'none', autoStart: true }),
  });
  e['svc-confirm'].hidden = true;
  e['svc-action'].click();
  assert.equal(e['svc-confirm'].hidden, false, 'no status yet counts as running');
  e['svc-confirm-stop'].click();
  assert.equal(e['svc-confirm'].hidden, true);
  await tick();
  assert.deepEqual(calls.slice(0, 2), ['stop', ['toast', 'success', '智能体服务已停止']]);
  assert.equal(e['svc-action'].textContent, '启动');
  e['svc-action'].click();
  await tick();
  assert.deepEqual(calls.slice(2), ['start', ['toast', 'success', '智能体服务已启动']]);
  assert.equal(e['svc-action'].disabled, false);
});

test('the switch is ignored while an action runs and restores itself when the write fails', async () => {
  let finishStop;
  const { page, elements: e, calls } = load({
    stop: () => new Promise((resolve) => { finishStop = resolve; }),
    set: () => Promise.reject({ code: 'validation', message: 'bad' }),
  });
  page.App.settings.draw({ state: 'running', owner: 'app', address: 'a', pid: 1, autoStart: true });
  e['svc-confirm-stop'].click();
  e['svc-auto'].click();
  e['svc-auto'].click();
  assert.equal(e['svc-auto'].getAttribute('aria-checked'), 'true');
  assert.deepEqual(calls, ['stop']);
  finishStop({ state: 'stopped', owner: 'none', autoStart: true });
  await tick();
  e['svc-auto'].click();
  assert.equal(e['svc-auto'].getAttribute('aria-checked'), 'false', 'the flipped value shows at once');
  await tick();
  assert.equal(e['svc-auto'].getAttribute('aria-checked'), 'true', 'a failed write shows the previous value again');
  assert.deepEqual(calls.filter((c) => c[0] === 'set'), [['set', 'agentAutoStart', false]]);
  assert.deepEqual(calls.at(-1), ['toast', 'error', '请求参数无效']);
});
