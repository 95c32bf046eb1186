// The agent service card of the settings dialog in the real window: the status the program's
// agent host reports (served by the otld that stands beside the program in build/bin), stopping it
// after the confirmation, starting a new one, and the auto-start switch.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { desktopWindow } from '../window/harness.mjs';

const app = desktopWindow('settings');
const { exec, shot } = app;
const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'otl-settings-e2e-'));
const endpointFile = path.join(dataDir, 'agent', 'endpoint.json');
let driver;

const card = () => exec(() => Object.fromEntries(['svc-state', 'svc-owner', 'svc-address', 'svc-pid', 'svc-action']
  .map((id) => [id, document.getElementById(id).textContent])));
const descriptor = () => (fs.existsSync(endpointFile) ? JSON.parse(fs.readFileSync(endpointFile, 'utf8')) : null);
// Waits for the card to show `state`; a failure names what it showed instead.
async function waitForState(state) {
  let last = null;
  try {
    await driver.wait(async () => (last = await card())['svc-state'] === state, 20000);
  } catch (e) {
    const error = await exec(() => document.getElementById('svc-error').textContent);
    assert.fail(`the card shows ${JSON.stringify(last)} (error line: ${error}), not ${state}`);
  }
}

test.before(async () => {
  driver = await app.open({ env: { OTL_DATA_DIR: dataDir } });
  // The texts below are the English ones, whatever language an earlier run left stored.
  await exec(() => window.App.setLang('en'));
});

test.after(async () => {
  await app.close();
  fs.rmSync(dataDir, { recursive: true, force: true });
});

test('the card shows the otld bridge, stops it after asking, and starts a new one', async () => {
  await driver.findElement(By.id('app-menu-btn')).click();
  await driver.findElement(By.id('menu-settings')).click();
  await waitForState('Running');
  const served = descriptor();
  assert.ok(served, 'the program published a descriptor');
  assert.deepEqual(await card(), {
    'svc-state': 'Running', 'svc-owner': 'Served by the otld daemon', 'svc-address': served.address,
    'svc-pid': String(served.pid), 'svc-action': 'Stop',
  });
  await shot('agent-running');

  await driver.findElement(By.id('svc-action')).click();
  assert.equal(await app.visible('#svc-confirm'), true, 'a stop asks first');
  await driver.findElement(By.id('svc-confirm-stop')).click();
  await waitForState('Stopped');
  assert.deepEqual(await card(), {
    'svc-state': 'Stopped', 'svc-owner': 'No serving process', 'svc-address': '—', 'svc-pid': '—',
    'svc-action': 'Start',
  });
  assert.equal(descriptor(), null, 'the descriptor was withdrawn');
  await shot('agent-stopped');

  await driver.findElement(By.id('svc-action')).click();
  await waitForState('Running');
  const again = descriptor();
  assert.ok(again, 'the restarted bridge published a descriptor');
  assert.equal((await card())['svc-address'], again.address);
  assert.equal((await card())['svc-owner'], 'Served by the otld daemon');
  assert.notEqual(again.pid, served.pid, 'a new otld serves it');
});

test('the auto-start switch writes the setting the status reports', async () => {
  const auto = () => exec(() => document.getElementById('svc-auto').getAttribute('aria-checked'));
  assert.equal(await auto(), 'true');
  await driver.findElement(By.id('svc-auto')).click();
  const stored = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    window.api.agentService.status().then((s) => done(s.autoStart), (e) => done(String(e)));`);
  assert.equal(stored, false);
  // A refresh from the back end keeps the switch as stored.
  await driver.executeAsyncScript('const done = arguments[arguments.length - 1]; window.App.settings.refresh().then(() => done(true));');
  assert.equal(await auto(), 'false');
  await shot('agent-auto-start-off');
});
