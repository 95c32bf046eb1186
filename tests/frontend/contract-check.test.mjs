import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './page-context.mjs';

function checkPage({ snapshot, contractVersion = 1, fail = null }) {
  const elements = { status: { textContent: '' }, output: { textContent: '' } };
  const asked = [];
  const shell = {
    invoke(command) {
      asked.push(command);
      if (fail) return Promise.reject(fail);
      if (command === 'app_info') return Promise.resolve({ productName: 'Ostrel', version: '0.5.2' });
      return Promise.resolve({ schemaVersion: contractVersion, commands: ['app_info'] });
    },
  };
  const page = loadPage(['main.js'], { globals: { __OTL__: shell, OTL_VANTLE_CONTRACT: snapshot } });
  page.document.getElementById = (id) => elements[id] || null;
  return { page, elements, asked };
}

test('the contract check compares the snapshot with the back end', async () => {
  const cases = [
    [{ snapshot: undefined }, 'contract check failed', 'Contract snapshot is not loaded', []],
    [{ snapshot: { schemaVersion: 2 } }, 'contract check failed', 'Contract snapshot is not loaded', []],
    [{ snapshot: { schemaVersion: 1 }, contractVersion: 2 }, 'contract check failed', 'Backend contract version mismatch',
      ['app_info', 'contract_info']],
    [{ snapshot: { schemaVersion: 1 }, fail: { code: 'internal', message: 'Invalid embedded contract: x' } },
      'contract check failed', 'internal: Invalid embedded contract: x', ['app_info', 'contract_info']],
  ];
  for (const [options, status, output, asked] of cases) {
    const run = checkPage(options);
    assert.equal(await run.page.OtlContractCheck.run(), false);
    assert.equal(run.elements.status.textContent, status);
    assert.equal(run.elements.output.textContent, output);
    assert.deepEqual(run.asked, asked);
  }
  const ok = checkPage({ snapshot: { schemaVersion: 1 } });
  assert.equal(await ok.page.OtlContractCheck.run(), true);
  assert.equal(ok.elements.status.textContent, 'Ostrel 0.5.2');
  assert.match(ok.elements.output.textContent, /^\{\n {2}"productName": "Ostrel",[\s\S]*"schemaVersion": 1,/);
});
