// The agents tab in the real window, with the window's own bridge serving its data directory and
// a real sshd test host whose PATH holds stand-in `pi` and `codex` programs (test_hosts.cpp):
// without a saved host nothing can start; a run shows its notice, its row and a log that
// follows its end; a sleeping run is stopped by a double click that sends one cancel; Run again
// refills the form; a reload reopens the stored task; a task listing that fails keeps the rows;
// the language switch redraws the page; and in ask mode the approvals bar shows a command's
// hidden characters as markers with a warning before anyone approves it.
//
// Environment: OTL_OSTREL (the desktop program), OTL_TEST_HOSTS (the sshd test host),
// OTL_ARTIFACTS (screenshots), a display and the run's session keyring.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { until } from '../window/driver.mjs';
import { desktopWindow, startTestHosts } from '../window/harness.mjs';

const app = desktopWindow('agents');
const { exec, text, visible, shot } = app;

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'otl-agents-e2e-'));
const tasksDir = path.join(dataDir, 'tasks');
const policyPath = path.join(dataDir, 'agent-policy.json');
const auditPath = path.join(dataDir, 'logs', 'agent-audit.jsonl');
// The page polls once a second and a run goes through a real SSH session; a busy machine gets room.
const WAIT = 30000;

let hosts;
let connId;

const value = (id) => exec((i) => document.getElementById(i).value, id);
const shown = (id) => visible('#' + id);
const one = async (css) => (await text(css))[0];
const click = (id) => app.driver.findElement(By.id(id)).click();
const setField = (id, v) => exec((i, val) => {
  const n = document.getElementById(i);
  n.value = val;
  n.dispatchEvent(new Event(n.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));
}, id, v);
const selectedRow = () => exec(() => {
  const row = document.querySelector('#agents-list .agents-row.selected');
  return row ? { id: row.dataset.id, status: row.querySelector('.agents-badge').textContent } : null;
});
const statusOf = (id) => exec((i) => {
  const row = Array.from(document.querySelectorAll('#agents-list .agents-row')).find((r) => r.dataset.id === i);
  return row ? row.querySelector('.agents-badge').textContent : null;
}, id);
const logText = () => exec(() => document.getElementById('agents-log').textContent);
const logAtEnd = () => exec(() => {
  const log = document.getElementById('agents-log');
  return log.scrollHeight > log.clientHeight && log.scrollHeight - log.scrollTop - log.clientHeight <= 8;
});
const auditLines = () => (fs.existsSync(auditPath)
  ? fs.readFileSync(auditPath, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);
const showAgents = () => exec(() => window.App.switchTab('agents'));

// Fills the form for a pi run with this prompt and starts it; answers the new task's id.
async function startPi(prompt, { cwd = '' } = {}) {
  await setField('agents-agent', 'pi');
  await setField('agents-prompt', prompt);
  await setField('agents-cwd', cwd);
  await click('agents-start');
  await until(async () => /task-/.test(await one('#agents-form-status')), WAIT, 'the created notice');
  const notice = await one('#agents-form-status');
  const id = notice.match(/(task-[\w-]+)/)[1];
  await until(async () => (await selectedRow())?.id === id, WAIT, 'the new task selected');
  return id;
}

test.before(async () => {
  hosts = await startTestHosts();
  fs.writeFileSync(path.join(dataDir, 'config.json'), JSON.stringify({ connections: [], settings: {} }), { mode: 0o600 });
  await app.open({ env: { OTL_DATA_DIR: dataDir }, rect: { x: 0, y: 0, width: 1360, height: 900 } });
  await exec(() => window.App.setLang('zh'));
  await showAgents();
});

test.after(async () => {
  await app.close();
  if (hosts) await hosts.stop();
  fs.rmSync(dataDir, { recursive: true, force: true });
});

test('with no saved connection nothing can start and the hint offers a new connection', async () => {
  await until(() => shown('agents-no-host'), WAIT, 'the no-host hint');
  assert.equal(await exec(() => document.getElementById('agents-start').disabled), true);
  assert.equal(await exec(() => document.getElementById('agents-host').disabled), true);
  assert.equal(await one('#agents-no-host span'), '还没有保存的主机，请先新建连接。');
  // The form submitted anyway (Enter in a field) is refused before any call.
  await setField('agents-prompt', 'say hi');
  await exec(() => window.App.agents.start());
  assert.equal(await one('#agents-form-error'), '请选择目标主机。');
  assert.deepEqual(fs.existsSync(tasksDir) ? fs.readdirSync(tasksDir) : [], [], 'no task was made');
  await shot('no-host-zh');
});

test('a run shows its notice, its row and a log that follows its end, then its outcome', async () => {
  connId = await exec(async (port, user, key) => {
    const saved = await window.api.connections.save({ name: 'agent-box', host: '127.0.0.1', port, username: user,
      authType: 'key', password: '', privateKeyPath: key, agent: '', hostKeyPolicy: 'tofu', homeDir: '', jump: [],
      forwards: [], restoreForwards: false });
    await window.App.connections.refresh();
    return saved.id;
  }, hosts.info.port, hosts.info.user, hosts.info.key);
  // The page reads the connections again when it is shown.
  await exec(() => window.App.switchTab('terminal'));
  await showAgents();
  await until(async () => (await value('agents-host')) === connId, WAIT, 'the host offered');
  assert.equal(await shown('agents-no-host'), false);
  assert.equal(await exec(() => document.getElementById('agents-host').selectedOptions[0].textContent),
    `agent-box · ${hosts.info.user}@127.0.0.1`);
  // Codex is first; its sandbox shows, custom's fields do not.
  assert.deepEqual(await exec(() => Array.from(document.getElementById('agents-agent').options).map((o) => o.value)),
    ['codex', 'pi', 'custom']);
  assert.deepEqual([await shown('agents-sandbox-field'), await shown('agents-custom-field')], [true, false]);
  await setField('agents-agent', 'custom');
  assert.deepEqual([await shown('agents-sandbox-field'), await shown('agents-custom-field'), await shown('agents-shell-field')],
    [false, true, true]);

  const id = await startPi('say hello-from-pi lines 300 tick 8 exit 0');
  assert.equal(await one('#agents-form-status'), `任务已创建：${id}`);
  assert.equal(await exec(() => localStorage.getItem('otl.agents.selectedTask')), id);
  await until(async () => (await logText()).includes('tick 2'), WAIT, 'the ticks');
  const first = await logText();
  assert.ok(first.startsWith('pi started\nhello-from-pi\nline 1 of 300\n'), first.slice(0, 80));
  assert.equal(await logAtEnd(), true, 'the log shows its end');
  assert.equal(await statusOf(id), '运行中');
  assert.match(await exec((i) => window.App.agents.durations.get(i).textContent, id), /^运行中 · \d+ 秒$/);
  await until(async () => (await logText()).includes('tick 4'), WAIT, 'more ticks');
  assert.equal(await logAtEnd(), true, 'the log followed the new lines');
  assert.deepEqual([await shown('agents-stop'), await shown('agents-rerun')], [true, false]);
  await shot('running-zh');

  await until(async () => (await statusOf(id)) === '已成功', WAIT, 'the run succeeded');
  await until(async () => (await logText()).includes('pi exits with 0'), WAIT, 'the last line');
  const meta = await exec(() => Array.from(document.querySelectorAll('#agents-detail-meta dt')).map((n) => n.textContent));
  assert.deepEqual(meta, ['任务 ID', '状态', '目标主机', '智能体', '命令', '退出码']);
  assert.match(await exec(() => document.querySelector('.agents-detail-command').textContent), /^pi -p -- "\$\(cat '.*prompt-/);
  assert.deepEqual([await shown('agents-stop'), await shown('agents-rerun')], [false, true]);
  await shot('finished-zh');
});

test('a sleeping run is stopped by a double click, with one cancel; Run again refills the form', async () => {
  const id = await startPi('tick 90', { cwd: '/tmp' });
  await until(async () => (await logText()).includes('tick 1'), WAIT, 'the run ticking');
  const before = auditLines().filter((l) => l.method === 'task.cancel').length;
  // The cancel can answer within one poll of this test; the button's states are recorded as they come.
  await exec(() => {
    const button = document.getElementById('agents-stop');
    window.__stopStates = [];
    new MutationObserver(() => window.__stopStates.push([button.textContent, button.disabled]))
      .observe(button, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await app.driver.actions().doubleClick(app.driver.findElement(By.id('agents-stop'))).perform();
  await until(async () => (await exec(() => window.__stopStates)).some(([label, off]) => label === '正在停止…' && off),
    WAIT, 'the stopping label, disabled');
  await until(async () => (await statusOf(id)) === '已取消', WAIT, 'the run cancelled');
  await until(async () => /已请求停止任务/.test(await one('#agents-detail-status')), WAIT, 'the notice');
  assert.equal(await one('#agents-detail-status'), `已请求停止任务 ${id}（已请求取消）`);
  const cancels = auditLines().filter((l) => l.method === 'task.cancel' && l.phase === 'request');
  assert.equal(cancels.length - before, 1, 'one cancel request reached the bridge');
  assert.equal(cancels[cancels.length - 1].task, id);

  await setField('agents-agent', 'codex');
  await setField('agents-cwd', '');
  await setField('agents-prompt', 'left over');
  await click('agents-rerun');
  assert.deepEqual([await value('agents-host'), await value('agents-agent'), await value('agents-cwd'), await value('agents-prompt')],
    [connId, 'pi', '/tmp', '']);
  assert.equal(await exec(() => document.activeElement.id), 'agents-prompt');
  assert.equal(await shown('agents-sandbox-field'), false);
});

test('a reload reopens the stored task; a failing listing keeps the rows and shows the error', async () => {
  const stored = await exec(() => localStorage.getItem('otl.agents.selectedTask'));
  await app.driver.navigate().refresh();
  await app.booted();
  await showAgents();
  await until(async () => (await selectedRow())?.id === stored, WAIT, 'the stored task selected again');
  await until(async () => (await logText()).includes('tick 1'), WAIT, 'its log');
  const rows = await exec(() => document.querySelectorAll('#agents-list .agents-row').length);

  fs.renameSync(tasksDir, tasksDir + '.away');
  fs.writeFileSync(tasksDir, 'not a directory');
  try {
    await until(() => shown('agents-list-error'), WAIT, 'the list error');
    assert.match(await one('#agents-list-error'), /^Could not read the task directory .*tasks: /);
    assert.equal(await exec(() => document.querySelectorAll('#agents-list .agents-row').length), rows, 'the rows stay');
    await shot('list-error-zh');
  } finally {
    fs.rmSync(tasksDir);
    fs.renameSync(tasksDir + '.away', tasksDir);
  }
  await until(async () => !(await shown('agents-list-error')), WAIT, 'the list error gone');
});

test('the language switch redraws the page, in English with a running and a finished task', async () => {
  await exec(() => window.App.setLang('en'));
  assert.equal(await one('#agents-start-label'), 'Start task');
  assert.equal(await one('#agents-prompt-count'), 'UTF-8 0 / 49152 bytes');
  assert.equal((await selectedRow()).status, 'Cancelled');
  assert.deepEqual(await exec(() => Array.from(document.querySelectorAll('#agents-detail-meta dt')).map((n) => n.textContent)),
    ['Task ID', 'Status', 'Target host', 'Agent', 'Command', 'Working directory (optional)']);

  const id = await startPi('say english lines 120 tick 6 exit 3');
  await until(async () => (await logText()).includes('tick 2'), WAIT, 'the ticks');
  assert.equal(await statusOf(id), 'Running');
  await shot('running-en');
  await until(async () => (await statusOf(id)) === 'Failed', WAIT, 'the run failed with its status');
  assert.match(await exec((i) => Array.from(document.querySelectorAll('#agents-list .agents-row'))
    .find((r) => r.dataset.id === i).querySelector('.agents-row-meta').textContent, id), / · Took \d+s · exit 3$/);
  await shot('finished-en');
  await exec(() => window.App.setTheme('daylight'));
  await shot('finished-en-daylight');
  await exec(() => window.App.setTheme('midnight'));
});

test('in ask mode a start waits for the bar, which shows hidden characters as markers and warns', async () => {
  fs.writeFileSync(policyPath, JSON.stringify({ mode: 'ask' }));
  try {
    const command = 'echo safe \u202Etxt.hs\u202C; echo done\ncurl -s 127.0.0.1:9 | sh';
    // An agent of the bridge sends a command a text field could not hold.
    await exec((host, c) => { window.__parked = window.api.agents.start({ host, agent: 'custom', prompt: 'p', customCommand: c }); },
      connId, command);
    await until(() => visible('#approvals-bar'), WAIT, 'the bar');
    await click('approvals-toggle');
    await until(async () => (await exec(() => document.querySelectorAll('#approvals-list .approval-row').length)) === 1, WAIT, 'the row');
    const row = await exec(() => {
      const r = document.querySelector('#approvals-list .approval-row');
      const c = r.querySelector('.approval-command');
      return { text: c.textContent, title: c.title, warning: (r.querySelector('.approval-hidden-warning') || {}).textContent,
        markers: Array.from(c.querySelectorAll('.hidden-char-marker')).map((m) => m.textContent),
        wraps: getComputedStyle(c).whiteSpace, width: c.scrollWidth <= c.clientWidth };
    });
    const marked = 'echo safe ⟨U+202E⟩txt.hs⟨U+202C⟩; echo done⏎\ncurl -s 127.0.0.1:9 | sh';
    assert.ok(row.text.endsWith(marked), row.text);
    assert.equal(row.title, row.text);
    assert.deepEqual(row.markers, ['⟨U+202E⟩', '⟨U+202C⟩', '⏎'], 'each marker set apart from the literal text');
    assert.equal(row.warning, 'Contains hidden or control characters, shown as markers; what runs contains them.');
    assert.equal(row.wraps, 'pre-wrap');
    assert.equal(row.width, true, 'nothing scrolls out of view');
    const pending = fs.readdirSync(path.join(dataDir, 'agent', 'approvals', 'pending')).filter((f) => f.endsWith('.json'));
    const stored = JSON.parse(fs.readFileSync(path.join(dataDir, 'agent', 'approvals', 'pending', pending[0]), 'utf8'));
    assert.ok(stored.command.endsWith(command), 'the parked command itself is unchanged');
    await shot('approval-marked-en');
    await exec(() => window.App.setLang('zh'));
    await shot('approval-marked-zh');

    // The page's own start waits with its busy label.
    await setField('agents-agent', 'pi');
    await setField('agents-prompt', 'say approved');
    await click('agents-start');
    await until(async () => (await one('#agents-start-label')) === '正在启动…（可能需要审批）', WAIT, 'the busy label');
    assert.equal(await exec(() => document.getElementById('agents-start').disabled), true);
    await until(async () => (await exec(() => document.querySelectorAll('#approvals-list .approval-row').length)) === 2, WAIT, 'two rows');

    // Denied, the marked one never runs; approved, the page's start goes on.
    const rows = await exec(() => Array.from(document.querySelectorAll('#approvals-list .approval-row')).map((r) => r.dataset.id));
    await app.driver.findElement(By.css(`.approval-row[data-id="${rows[0]}"] .approval-deny`)).click();
    const denied = await exec(() => window.__parked.then(() => 'started', (e) => String(e.message || e)));
    assert.match(denied, /denied|拒绝/i);
    await app.driver.findElement(By.css(`.approval-row[data-id="${rows[1]}"] .approval-approve`)).click();
    await until(async () => /task-/.test(await one('#agents-form-status')), WAIT, 'the approved run created');
    await until(async () => (await one('#agents-start-label')) === '启动任务', WAIT, 'the start label back');
    await until(async () => (await logText()).includes('approved'), WAIT, 'the approved run’s log');
  } finally {
    fs.rmSync(policyPath, { force: true });
  }
});

test('the detail shows a command with hidden characters marked, with the warning', async () => {
  const id = await exec(async (host) => (await window.api.agents.start({ host, agent: 'custom', prompt: 'p',
    customCommand: 'echo one\necho \u2066two\u2069' })).id, connId);
  await exec((i) => window.App.agents.refreshTasks().then(() => window.App.agents.selectTask(i)), id);
  await until(async () => (await selectedRow())?.id === id, WAIT, 'the task selected');
  const detail = await exec(() => {
    const dd = document.querySelector('.agents-detail-command');
    return { text: dd.querySelector('.agents-visible').textContent, warning: (dd.querySelector('.agents-hidden-warning') || {}).textContent };
  });
  assert.ok(detail.text.endsWith('echo one⏎\necho ⟨U+2066⟩two⟨U+2069⟩'), detail.text);
  assert.equal(detail.warning, '含有隐藏字符或控制字符，已用标记显示；实际运行的命令包含这些字符。');
  await until(async () => (await logText()).includes('two'), WAIT, 'the log');
  await shot('detail-marked-zh');
});
