// Contract check for a page with the elements `status`, `output` and the button `check-contract`:
// compares the page's contract snapshot with the one the back end embeds.
(function () {
  'use strict';

  const byId = (id) => document.getElementById(id);

  function invoke(command) {
    const shell = window.__OTL__;
    if (!shell || typeof shell.invoke !== 'function') return Promise.reject(new Error('Shell invoke is unavailable'));
    return shell.invoke(command, {});
  }

  function errorText(error) {
    if (error && typeof error === 'object') {
      if (typeof error.message === 'string') return error.code ? error.code + ': ' + error.message : error.message;
      return JSON.stringify(error);
    }
    return String(error);
  }

  async function check() {
    const snapshot = window.OTL_VANTLE_CONTRACT;
    if (!snapshot || snapshot.schemaVersion !== 1) throw new Error('Contract snapshot is not loaded');
    const [appInfo, contractInfo] = await Promise.all([invoke('app_info'), invoke('contract_info')]);
    if (!contractInfo || contractInfo.schemaVersion !== snapshot.schemaVersion) {
      throw new Error('Backend contract version mismatch');
    }
    return { appInfo, contractInfo };
  }

  async function run() {
    const status = byId('status');
    const output = byId('output');
    try {
      const { appInfo, contractInfo } = await check();
      if (status) status.textContent = appInfo.productName + ' ' + appInfo.version;
      if (output) output.textContent = JSON.stringify(appInfo, null, 2) + '\n' + JSON.stringify(contractInfo, null, 2);
      return true;
    } catch (error) {
      if (status) status.textContent = 'contract check failed';
      if (output) output.textContent = errorText(error);
      return false;
    }
  }

  const button = byId('check-contract');
  if (button) button.addEventListener('click', run);
  window.OtlContractCheck = Object.freeze({ run });
})();
