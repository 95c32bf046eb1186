import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, makeStorage } from './page-context.mjs';

const load = (storage) => loadPage(['i18n.js', 'ui.js'], { storage });

test('fmtBytes, fmtRate and fmtTime', () => {
  const page = load();
  const bytes = [[0, '0 B'], [512, '512 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'],
    [5 * 1024 ** 2, '5.0 MB'], [1024 ** 4, '1.0 TB'], [1024 ** 5, '1024.0 TB'], [undefined, ''], [null, '']];
  for (const [n, text] of bytes) assert.equal(page.fmtBytes(n), text, String(n));
  assert.equal(page.fmtRate(-5), '0 B/s');
  assert.equal(page.fmtRate(1535.6), '1.5 KB/s');
  assert.equal(page.fmtTime(0), '');
  assert.equal(page.fmtTime(undefined), '');
  assert.equal(page.fmtTime(new Date(2026, 0, 5, 7, 3, 59).getTime()), '2026-01-05 07:03');
});

test('errFrom reads the command error, the facade envelope and a plain refusal', () => {
  const { App } = load();
  const cases = [
    [{ code: 'ETOOLARGE', message: 'too big', details: { size: 9, maxBytes: 4 } },
      { size: 9, maxBytes: 4, code: 'ETOOLARGE', message: 'too big' }],
    [new Error('{"__otl":1,"code":"EINVAL","message":"Upload requires a local file with a numeric size"}'),
      { code: 'EINVAL', message: 'Upload requires a local file with a numeric size' }],
    ['Command nope not found', { code: null, message: 'Command nope not found' }],
    [new Error('{"__otl":1,broken'), { code: null, message: '{"__otl":1,broken' }],
    [{ code: 'sftp', message: 'x', details: [1, 2] }, { code: 'sftp', message: 'x' }],
  ];
  for (const [error, record] of cases) assert.deepEqual({ ...App.errFrom(error) }, record);
  assert.equal(App.errCode({ code: 'not_found', message: 'SSH connection not found' }), 'not_found');
});

test('errMsg localises by code with the details as parameters, else shows the message', () => {
  const page = load();
  const { App } = page;
  assert.equal(App.errMsg({ code: 'ETOOLARGE', message: 'm', details: { size: 600, maxBytes: 512 } }),
    '文件过大（600 字节），超过上限 512 字节。');
  assert.equal(App.errMsg('invalid args `x` for command `y`: z'), 'invalid args `x` for command `y`: z');
  assert.equal(App.errMsg({ code: 'no_text_for_this', message: 'raw words' }), 'raw words');
  assert.equal(App.errMsg({ code: 'localfs', message: 'disk full' }), '本机文件操作失败：disk full');
  page.setLang('en');
  assert.equal(App.errMsg({ code: 'ETIMEDOUT', message: 'The remote forward request timed out; the Session Stays Connected' }),
    'The remote forward request timed out; the session stays connected — try again later');
  assert.equal(App.errMsg({ code: 'ETIMEDOUT', message: 'tcp connect' }), 'Connection timed out');
  assert.equal(App.errMsg(null), 'null');
});

test('fwdErr prefers the remote timeout text, then the code, then the row error', () => {
  const { App } = load();
  const rows = [
    [{ type: 'remote', errorCode: 'ETIMEDOUT', configuredBindPort: 8080, error: 'x' }, '远端转发请求超时：会话保持连接，可稍后重试'],
    [{ type: 'remote', errorCode: 'ETIMEDOUT', configuredBindPort: 0, bindPort: 9000, error: 'x' }, '连接超时'],
    [{ type: 'local', errorCode: 'EADDRINUSE', error: 'bind failed' }, '端口已被占用'],
    [{ type: 'local', errorCode: 'EWHATEVER', error: 'bind failed' }, 'bind failed'],
    [{ type: 'local' }, ''],
  ];
  for (const [row, text] of rows) assert.equal(App.fwdErr(row), text, JSON.stringify(row));
});

test('the stored theme is set before anything draws; an unknown one means midnight', () => {
  for (const [stored, theme] of [['nebula', 'nebula'], ['sepia', 'midnight'], [undefined, 'midnight']]) {
    const page = load(makeStorage(stored ? { 'otl.theme': stored } : {}));
    assert.equal(page.document.documentElement.getAttribute('data-theme'), theme);
    assert.equal(page.App.ui.theme, theme);
  }
  const broken = load(makeStorage({}, { broken: true }));
  assert.equal(broken.App.ui.theme, 'midnight');
  assert.equal(broken.App.state.sessions.size, 0);
  assert.equal(broken.App.ui.pinned, true);
});
