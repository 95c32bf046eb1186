import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, makeElements } from './page-context.mjs';

const BAR_IDS = ['approvals-bar', 'approvals-label', 'approvals-count', 'approvals-hint', 'approvals-retry',
  'approvals-toggle', 'approvals-panel', 'approvals-list'];

// The bar over a scripted facade: `listed` (or an Error) is what the next list answers,
// `decideFails` an Error the next decisions reject with.
function loadBar({ elements } = {}) {
  const back = { listed: [], decideFails: null, calls: [], gate: null };
  const api = {
    approvals: {
      list: () => {
        back.calls.push('list');
        const answer = () => (back.listed instanceof Error ? Promise.reject(back.listed) : Promise.resolve(back.listed));
        return back.gate ? back.gate.then(answer) : answer();
      },
      decide: (id, allow, reason) => {
        back.calls.push(['decide', id, allow, reason]);
        return back.decideFails ? Promise.reject(back.decideFails) : Promise.resolve({ allow, reason: null, decidedBy: 'ui', decidedAt: 1 });
      },
    },
  };
  const page = loadPage(['i18n.js', 'ui.js', 'approvals.js'], { globals: { api }, elements });
  const A = page.App.approvals;
  const clock = { now: 5_000_000 };
  A.now = () => clock.now;
  const toasts = [];
  page.App.toast = (message, options) => { toasts.push({ message, ...options }); };
  return { page, A, back, clock, toasts };
}

const pending = (id, extra = {}) => ({ id, method: 'ssh.exec', requestId: 'r1', hostId: 'c1', host: 'web',
  command: 'uptime', cwd: null, dest: null, ttlSec: null, display: null, createdAt: 100, ...extra });
// Arrays of the page's realm are copied into this one before they are compared.
const ids = (A) => [...A.items.map((item) => item.id)];
const plain = (value) => JSON.parse(JSON.stringify(value));

test('the answer is normalised: an array of objects with a string id, the first of each id', () => {
  const { A } = loadBar();
  for (const answer of [null, {}, 'x', 3]) assert.deepEqual(plain(A.normalizeItems(answer)), [], String(answer));
  const items = A.normalizeItems([
    pending('apr-2'), { id: 7 }, { id: '' }, null, ['apr-x'], pending('apr-2', { host: 'again' }),
    { id: 'apr-1', method: 4, requestId: '', host: null, display: '   ', ttlSec: '5', createdAt: 'soon', command: 12 },
    { id: 'apr-3', ttlSec: 0, display: 'why', dest: 'db:5432' },
  ]);
  assert.deepEqual([...items.map((i) => i.id)], ['apr-2', 'apr-1', 'apr-3'], 'answer order kept');
  assert.equal(items[0].host, 'web');
  assert.deepEqual({ ...items[1] }, { id: 'apr-1', method: '', requestId: null, hostId: null, host: null, command: null,
    cwd: null, dest: null, display: null, ttlSec: null, createdAt: 0 });
  assert.equal(items[2].ttlSec, 0);
  assert.equal(items[2].display, 'why');
});

test('a display preview keeps its first 4000 code points whole', () => {
  const { A } = loadBar();
  assert.equal(A.previewOf(' \n\t '), null);
  assert.equal(A.previewOf(42), null);
  assert.deepEqual({ ...A.previewOf('short') }, { text: 'short', truncated: false });
  const long = A.previewOf('a'.repeat(5000));
  assert.equal(long.text.length, 4000);
  assert.equal(long.truncated, true);
  // 4000 characters outside the basic plane are 8000 UTF-16 units and still whole.
  const astral = '\u{1F600}'.repeat(4000);
  assert.deepEqual({ ...A.previewOf(astral) }, { text: astral, truncated: false });
  const cut = A.previewOf('\u{1F600}'.repeat(4001));
  assert.equal(cut.truncated, true);
  assert.equal(Array.from(cut.text).length, 4000);
  assert.equal(cut.text, astral);
});

test('a decided row disappears at once and returns only after the grace period', async () => {
  const { A, back, clock } = loadBar();
  back.listed = [pending('apr-1'), pending('apr-2')];
  await A.tick();
  assert.deepEqual(ids(A), ['apr-1', 'apr-2']);

  await A.decide('apr-1', true);
  assert.deepEqual(plain(back.calls.filter((c) => Array.isArray(c))), [['decide', 'apr-1', true, null]], 'never a reason');
  assert.deepEqual(ids(A), ['apr-2'], 'hidden although the list still has it');
  assert.equal(A.pendingIds.size, 0);

  clock.now += A.DECIDED_GRACE_MS;
  await A.tick();
  assert.deepEqual(ids(A), ['apr-2'], 'still within the grace period');
  clock.now += 1;
  await A.tick();
  assert.deepEqual(ids(A), ['apr-1', 'apr-2'], 'shown again once the grace period is over');
  assert.equal(A.decided.size, 0);

  // The serving process removed the files: the decided id is forgotten with them.
  await A.decide('apr-2', false);
  assert.equal(A.decided.has('apr-2'), true);
  back.listed = [pending('apr-1')];
  await A.tick();
  assert.equal(A.decided.has('apr-2'), false);
});

test('decisions: stale or repeated clicks send nothing, a failure keeps the row with its error', async () => {
  const { A, back, toasts } = loadBar();
  back.listed = [pending('apr-1')];
  await A.refresh();
  await A.decide('apr-9', true);
  await A.decide('', true);
  assert.deepEqual(back.calls, ['list'], 'a row that is not shown cannot be decided');

  back.decideFails = { code: 'not_found', message: 'Approval apr-1 is no longer pending' };
  const first = A.decide('apr-1', false);
  const second = A.decide('apr-1', false);
  await Promise.all([first, second]);
  assert.equal(back.calls.filter((c) => Array.isArray(c)).length, 1, 'a second click while under way is ignored');
  assert.deepEqual(ids(A), ['apr-1']);
  // The back end's message unchanged, not the shell's text for its code.
  assert.equal(A.rowErrors.get('apr-1'), 'Approval apr-1 is no longer pending');
  assert.deepEqual(toasts, [{ message: 'Approval apr-1 is no longer pending', type: 'error', title: '拒绝失败' }]);

  // Clicking again clears the row error; a row that is no longer listed loses it.
  back.decideFails = null;
  back.listed = [pending('apr-1'), pending('apr-2')];
  await A.refresh();
  assert.equal(A.rowErrors.has('apr-1'), true);
  back.decideFails = new Error('disk full');
  await A.decide('apr-2', true);
  assert.equal(toasts[1].title, '批准失败');
  back.listed = [pending('apr-1')];
  await A.refresh();
  assert.deepEqual([...A.rowErrors.keys()], ['apr-1'], 'the error of a row no longer shown is dropped');
});

test('polls skip a hidden page and never overlap; a failed list keeps the rows', async () => {
  const { page, A, back } = loadBar();
  page.document.hidden = true;
  await A.tick();
  assert.deepEqual(back.calls, [], 'no list call while hidden');
  page.document.hidden = false;

  let open;
  back.gate = new Promise((resolve) => { open = resolve; });
  back.listed = [pending('apr-1')];
  const slow = A.tick();
  await A.tick();
  assert.deepEqual(back.calls, ['list'], 'the second poll is skipped while the first is in flight');
  open();
  await slow;
  back.gate = null;

  back.listed = Object.assign(new Error('x'), { message: 'internal: Could not read approvals /d: Permission denied' });
  await A.tick();
  assert.equal(A.lastError, 'internal: Could not read approvals /d: Permission denied');
  assert.deepEqual(ids(A), ['apr-1'], 'rows stay while the list cannot be read');
  back.listed = [pending('apr-1')];
  await A.tick();
  assert.equal(A.lastError, null);

  // The boot starts the poll on the hub; its first tick lists at once.
  back.calls.length = 0;
  page.App.emit(page.App.EVENTS.pollsStarting, {});
  try {
    assert.notEqual(A.timer, null);
    await new Promise((resolve) => setTimeout(resolve, 0));
    assert.deepEqual(back.calls, ['list']);
  } finally {
    A.stop();
  }
});

test('the bar shows only while something waits or the list fails, with texts written once', async () => {
  const elements = makeElements(BAR_IDS);
  const { A, back } = loadBar({ elements });
  const bar = elements['approvals-bar'];
  back.listed = [];
  await A.refresh();
  assert.equal(bar.hidden, true);

  back.listed = [pending('apr-1'), pending('apr-2')];
  await A.refresh();
  assert.equal(bar.hidden, false);
  assert.equal(bar.getAttribute('data-state'), 'pending');
  assert.equal(elements['approvals-count'].textContent, '2');
  assert.equal(elements['approvals-hint'].textContent, '2 个任务等待你的决定');
  assert.equal(elements['approvals-hint'].title, '2 个任务等待你的决定');
  assert.equal(elements['approvals-retry'].hidden, true);
  assert.equal(elements['approvals-toggle'].hidden, false);
  assert.equal(elements['approvals-toggle'].textContent, '查看');
  assert.equal(elements['approvals-toggle'].getAttribute('aria-expanded'), 'false');
  assert.equal(elements['approvals-panel'].hidden, true, 'the list opens only on a click');

  // The live region is written only when its sentence changes, not at every poll.
  const hintNode = elements['approvals-hint'];
  let shown = hintNode.textContent;
  let writes = 0;
  Object.defineProperty(hintNode, 'textContent', { get: () => shown, set: (v) => { writes += 1; shown = v; } });
  await A.refresh();
  await A.refresh();
  assert.equal(writes, 0);
  back.listed = [pending('apr-1')];
  await A.refresh();
  assert.equal(writes, 1);
  assert.equal(shown, '1 个任务等待你的决定');

  back.listed = new Error('gone');
  await A.refresh();
  assert.equal(bar.getAttribute('data-state'), 'error');
  assert.equal(elements['approvals-hint'].textContent, '无法读取待审批请求：gone');
  assert.equal(elements['approvals-retry'].hidden, false);
  assert.equal(elements['approvals-count'].textContent, '1', 'earlier items still counted');

  back.listed = [];
  await A.retry();
  assert.equal(bar.hidden, true, 'hidden again once the list is empty and a refresh succeeded');
  A.open = true;
  A.render();
  assert.equal(A.open, false, 'and the panel closed');
  assert.equal(elements['approvals-panel'].hidden, true);
});
