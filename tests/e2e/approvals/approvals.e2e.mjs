// The approvals bar in the real window: pending files written into the data directory in the
// queue's format (as a serving process leaves them) show the bar, the panel opens on a click,
// Approve and Deny write the decision files, a failed decision stays on its row, a pending file
// that vanishes takes its row with it, and a queue that cannot be read shows Retry.
//
// Environment: OTL_OSTREL (the desktop program), OTL_ARTIFACTS (screenshots) and a display.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { until } from '../window/driver.mjs';
import { desktopWindow } from '../window/harness.mjs';

const app = desktopWindow('approvals');
const { exec, text, visible, shot } = app;

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'otl-approvals-e2e-'));
const approvalsDir = path.join(dataDir, 'agent', 'approvals');
const pendingDir = path.join(approvalsDir, 'pending');
const decisionsDir = path.join(approvalsDir, 'decisions');
// The bar polls once a second; a busy machine gets room.
const WAIT = 15000;

const EXEC_ID = 'apr-1765000000000-1';
const NET_ID = 'apr-1765000000500-2';
const TASK_ID = 'apr-1765000001000-3';
// Markup in a command must stay text.
const COMMAND = 'systemctl restart web <b id="injected">now</b>';
const DISPLAY = 'Run the deploy agent\nwith the prompt uploaded to the host';

// A pending file as the serving process publishes it: eleven keys in order, compact, put in
// place whole by a rename.
function writePending(record) {
  const full = { id: record.id, method: record.method, requestId: record.requestId ?? null, hostId: record.hostId ?? null,
    host: record.host ?? null, command: record.command ?? null, cwd: record.cwd ?? null, dest: record.dest ?? null,
    ttlSec: record.ttlSec ?? null, display: record.display ?? null, createdAt: record.createdAt };
  fs.mkdirSync(pendingDir, { recursive: true, mode: 0o700 });
  const temp = path.join(pendingDir, `.${record.id}.json.1-1-0.tmp`);
  fs.writeFileSync(temp, JSON.stringify(full), { mode: 0o600 });
  fs.renameSync(temp, path.join(pendingDir, record.id + '.json'));
}

const readDecision = (id) => JSON.parse(fs.readFileSync(path.join(decisionsDir, id + '.json'), 'utf8'));
const rowIds = () => exec(() => Array.from(document.querySelectorAll('#approvals-list .approval-row')).map((r) => r.dataset.id));
const hint = async () => (await text('#approvals-hint'))[0];
const clickIn = (id, part) => app.driver.findElement(By.css(`.approval-row[data-id="${id}"] .${part}`)).click();
const openPanel = async () => {
  if (!(await visible('#approvals-panel'))) await app.driver.findElement(By.id('approvals-toggle')).click();
  await until(() => visible('#approvals-panel'), WAIT, 'the panel');
};

test.before(async () => {
  // No bridge of this program's own: its start-up would clear the queue this test writes.
  fs.writeFileSync(path.join(dataDir, 'config.json'), JSON.stringify({ connections: [], settings: { agentAutoStart: false } }),
    { mode: 0o600 });
  await app.open({ env: { OTL_DATA_DIR: dataDir }, rect: { x: 0, y: 0, width: 1280, height: 800 } });
  await exec(() => window.App.setLang('zh'));
});

test.after(async () => {
  await app.close();
  fs.rmSync(dataDir, { recursive: true, force: true });
});

test('nothing pending: no bar, and the queue is not created', async () => {
  // A few polls pass with nothing to show.
  await exec(() => window.App.approvals.refresh());
  assert.equal(await visible('#approvals-bar'), false);
  assert.equal(fs.existsSync(approvalsDir), false);
});

test('a pending request shows the bar; its list opens only on a click, with every value as text', async () => {
  writePending({ id: EXEC_ID, method: 'ssh.exec', requestId: 'req-7', hostId: 'conn-1', host: 'prod-web',
    command: COMMAND, createdAt: 1765000000000 });
  await until(() => visible('#approvals-bar'), WAIT, 'the bar');
  assert.equal(await hint(), '1 个任务等待你的决定');
  assert.equal((await text('#approvals-count'))[0], '1');
  assert.equal(await visible('#approvals-panel'), false, 'the list stays closed until asked for');
  assert.equal(await exec(() => document.body.textContent.includes('systemctl')), false, 'no command text while closed');
  await shot('bar-pending');

  await openPanel();
  await until(async () => (await rowIds()).length === 1, WAIT, 'the row');
  const row = await exec((id) => {
    const r = document.querySelector(`.approval-row[data-id="${id}"]`);
    const part = (c) => (r.querySelector('.' + c) || {}).textContent;
    return { method: part('approval-method'), host: part('approval-host'), request: part('approval-request'),
      command: part('approval-command'), title: r.querySelector('.approval-command').title,
      injected: Boolean(document.getElementById('injected')), time: part('approval-time') };
  }, EXEC_ID);
  assert.deepEqual(row, { method: 'ssh.exec', host: 'prod-web', request: '请求 req-7', command: COMMAND, title: COMMAND,
    injected: false, time: '创建于 ' + (await exec((ms) => window.fmtTime(ms), 1765000000000)) });
  assert.equal((await text('#approvals-toggle'))[0], '收起');
  await shot('panel-open-zh');

  // Escape closes the panel and decides nothing; the command leaves the page with it.
  await app.driver.actions().sendKeys(Key.ESCAPE).perform();
  await until(async () => !(await visible('#approvals-panel')), WAIT, 'the panel closed');
  assert.equal(await exec(() => document.getElementById('approvals-list').childElementCount), 0);
  assert.equal(fs.existsSync(decisionsDir), false);
});

test('Approve and Deny write the decision files; a failed decision stays on its row', async () => {
  writePending({ id: NET_ID, method: 'net.open', requestId: 'req-8', hostId: 'conn-2', dest: 'db.internal:5432', ttlSec: 0,
    createdAt: 1765000000500 });
  writePending({ id: TASK_ID, method: 'agent.run', requestId: 'req-9', hostId: 'conn-1', host: 'prod-web',
    command: 'agent --prompt-file __OTL_AGENT_PROMPT__', cwd: '/srv/app', display: DISPLAY, createdAt: 1765000001000 });
  await exec(() => window.App.setLang('en'));
  await openPanel();
  await until(async () => (await rowIds()).length === 3, WAIT, 'three rows');
  assert.deepEqual(await rowIds(), [EXEC_ID, NET_ID, TASK_ID], 'oldest first');
  assert.equal(await hint(), '3 task(s) waiting for your decision');
  const net = await exec((id) => {
    const r = document.querySelector(`.approval-row[data-id="${id}"]`);
    return { host: r.querySelector('.approval-host').textContent,
      meta: Array.from(r.querySelectorAll('.approval-meta-item')).map((m) => m.textContent) };
  }, NET_ID);
  assert.deepEqual(net, { host: 'conn-2', meta: ['dest db.internal:5432', 'ttl 0s'] });
  assert.equal(await exec((id) => document.querySelector(`.approval-row[data-id="${id}"] .approval-display-text`).textContent,
    TASK_ID), DISPLAY);
  await shot('panel-open-en');
  await exec(() => window.App.setTheme('daylight'));
  await shot('panel-open-daylight');
  await exec(() => window.App.setTheme('midnight'));

  // The decisions directory cannot be made: the row stays, with the back end's message.
  fs.mkdirSync(approvalsDir, { recursive: true });
  fs.writeFileSync(decisionsDir, 'in the way');
  await clickIn(EXEC_ID, 'approval-approve');
  await until(() => exec((id) => Boolean(document.querySelector(`.approval-row[data-id="${id}"] .approval-row-error`)), EXEC_ID),
    WAIT, 'the row error');
  const failure = await exec((id) => document.querySelector(`.approval-row[data-id="${id}"] .approval-row-error`).textContent, EXEC_ID);
  assert.equal(failure, `Could not create the approvals directory ${decisionsDir}: Not a directory (os error 20)`);
  assert.ok((await text('.toast.error .toast-title')).includes('Approval failed'));
  await shot('decision-failed');
  fs.rmSync(decisionsDir);

  await clickIn(EXEC_ID, 'approval-approve');
  await until(() => fs.existsSync(path.join(decisionsDir, EXEC_ID + '.json')), WAIT, 'the approval file');
  const allowed = readDecision(EXEC_ID);
  assert.deepEqual({ ...allowed, decidedAt: typeof allowed.decidedAt }, { allow: true, reason: null, decidedBy: 'ui', decidedAt: 'number' });
  await until(async () => !(await rowIds()).includes(EXEC_ID), WAIT, 'the approved row gone');

  await clickIn(NET_ID, 'approval-deny');
  await until(() => fs.existsSync(path.join(decisionsDir, NET_ID + '.json')), WAIT, 'the denial file');
  assert.equal(readDecision(NET_ID).allow, false);
  await until(async () => (await rowIds()).join() === TASK_ID, WAIT, 'only the undecided row');
  // Both pending files are still there (only a serving process removes them), yet stay hidden.
  assert.ok(fs.existsSync(path.join(pendingDir, EXEC_ID + '.json')));
  await exec(() => window.App.approvals.refresh());
  assert.deepEqual(await rowIds(), [TASK_ID]);
  assert.equal(await hint(), '1 task(s) waiting for your decision');
  await shot('after-decisions');
});

test('pending files that vanish take their rows; the bar goes once nothing waits', async () => {
  for (const id of [EXEC_ID, NET_ID, TASK_ID]) {
    fs.rmSync(path.join(pendingDir, id + '.json'));
    fs.rmSync(path.join(decisionsDir, id + '.json'), { force: true });
  }
  await until(async () => !(await visible('#approvals-bar')), WAIT, 'the bar hidden');
  assert.equal(await visible('#approvals-panel'), false);
  assert.equal(await exec(() => document.body.textContent.includes('__OTL_AGENT_PROMPT__')), false);
  await shot('bar-gone');
});

test('a queue that cannot be read shows the error with Retry until a read succeeds', async () => {
  fs.rmSync(pendingDir, { recursive: true, force: true });
  fs.writeFileSync(pendingDir, 'not a directory');
  await until(() => visible('#approvals-retry'), WAIT, 'the retry button');
  assert.equal(await exec(() => document.getElementById('approvals-bar').dataset.state), 'error');
  assert.equal(await hint(), `Could not read approvals: Could not read approvals ${pendingDir}: Not a directory (os error 20)`);
  assert.equal(await visible('#approvals-toggle'), false, 'nothing to review');
  await shot('bar-error');

  fs.rmSync(pendingDir);
  await app.driver.findElement(By.id('approvals-retry')).click();
  await until(async () => !(await visible('#approvals-bar')), WAIT, 'the bar hidden after the retry');
});
