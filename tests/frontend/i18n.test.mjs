import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { loadPage, makeStorage, readFrontend, frontendDir } from './page-context.mjs';

test('both dictionaries carry exactly the same keys, every text non-empty', () => {
  const { OtlI18n } = loadPage(['i18n.js']);
  const zh = Object.keys(OtlI18n.dicts.zh).sort();
  const en = Object.keys(OtlI18n.dicts.en).sort();
  assert.deepEqual(zh.filter((k) => !en.includes(k)), [], 'keys only in Chinese');
  assert.deepEqual(en.filter((k) => !zh.includes(k)), [], 'keys only in English');
  for (const lang of ['zh', 'en']) {
    for (const [key, text] of Object.entries(OtlI18n.dicts[lang])) {
      assert.ok(typeof text === 'string' && text.length > 0, `${lang} ${key} is empty`);
    }
  }
  // A placeholder is the same parameter in both languages.
  const names = (text) => (text.match(/\{\w+\}/g) || []).sort().join(',');
  for (const key of zh) assert.equal(names(OtlI18n.dicts.zh[key]), names(OtlI18n.dicts.en[key]), key);
});

test('every key named by the markup and the modules exists', () => {
  const { OtlI18n } = loadPage(['i18n.js']);
  const known = new Set(Object.keys(OtlI18n.dicts.zh));
  const used = new Set();
  const html = readFrontend('index.html');
  for (const m of html.matchAll(/data-i18n(?:-title|-placeholder|-aria)?="([^"]+)"/g)) used.add(m[1]);
  const modules = fs.readdirSync(frontendDir).filter((f) => f.endsWith('.js') && f !== 'i18n.js');
  for (const file of modules) {
    const src = readFrontend(file);
    // Every quoted dotted literal inside a t(...) call is a key; prefixes ending in "." are dynamic.
    for (const call of src.matchAll(/\bt\(([^()]*(?:\([^()]*\)[^()]*)*)\)/g)) {
      for (const lit of call[1].matchAll(/'([A-Za-z][\w.]*\.[\w.]*)'/g)) {
        if (!lit[1].endsWith('.')) used.add(lit[1]);
      }
    }
    // Markup a module writes itself names its keys in the same attributes.
    for (const m of src.matchAll(/'data-i18n(?:-title|-placeholder|-aria)?': '([^']+)'/g)) used.add(m[1]);
  }
  // Keys built at run time.
  for (const id of ['midnight', 'daylight', 'phosphor', 'nebula']) used.add('theme.' + id);
  for (const state of ['waiting', 'connecting', 'failed']) used.add('reconnect.' + state);
  assert.ok(used.size > 60, 'the scan found the keys in use');
  assert.deepEqual([...used].filter((k) => !known.has(k)).sort(), []);
});

test('t fills named placeholders, keeps unmatched ones and falls back to Chinese, then the key', () => {
  const page = loadPage(['i18n.js']);
  assert.equal(page.t('mini.total.sessions', { n: 3 }), '3 会话');
  assert.equal(page.t('reconnect.waiting', { attempt: 2 }), '第 2 次自动重连将在 {seconds} 秒后开始');
  assert.equal(page.t('err.ETOOLARGE', { size: 0, maxBytes: 10 }), '文件过大（0 字节），超过上限 10 字节。');
  assert.equal(page.t('no.such.key'), 'no.such.key');
  assert.equal(page.hasText('no.such.key'), false);

  page.setLang('en');
  assert.equal(page.t('guard.failed', { label: 'Save' }), 'Save failed');
  delete page.OtlI18n.dicts.en['status.ready'];
  assert.equal(page.t('status.ready'), '就绪', 'a key without an English text shows the Chinese one');
  assert.equal(page.hasText('status.ready'), true);
});

test('the language comes from storage, anything but "en" is Chinese, and setLang stores it', () => {
  const cases = [['en', 'en', 'en'], ['fr', 'zh', 'zh-CN'], [null, 'zh', 'zh-CN']];
  for (const [stored, lang, attr] of cases) {
    const page = loadPage(['i18n.js'], { storage: makeStorage(stored === null ? {} : { 'otl.lang': stored }) });
    assert.equal(page.getLang(), lang, `stored ${stored}`);
    assert.equal(page.document.documentElement.getAttribute('lang'), attr);
  }
  const storage = makeStorage();
  const page = loadPage(['i18n.js'], { storage });
  page.setLang('en');
  assert.equal(storage.map.get('otl.lang'), 'en');
  assert.equal(page.document.documentElement.getAttribute('lang'), 'en');
  page.setLang('de');
  assert.equal(page.getLang(), 'zh');
  assert.equal(storage.map.get('otl.lang'), 'zh');

  const broken = loadPage(['i18n.js'], { storage: makeStorage({}, { broken: true }) });
  assert.equal(broken.getLang(), 'zh');
  broken.setLang('en');
  assert.equal(broken.getLang(), 'en', 'a storage that cannot be written still switches');
});

test('the index page loads its scripts in the fixed order, with no inline script or style', () => {
  const html = readFrontend('index.html');
  const scripts = [...html.matchAll(/<script([^>]*)>([\s\S]*?)<\/script>/g)];
  for (const [, attrs, body] of scripts) {
    assert.match(attrs, /\ssrc="/, 'every script is a file');
    assert.equal(body.trim(), '');
  }
  assert.equal(/\sstyle="/.test(html), false, 'no style attribute');
  assert.equal(/\son[a-z]+="/.test(html), false, 'no inline handler');
  const order = scripts.map(([, attrs]) => attrs.match(/src="([^"]+)"/)[1]);
  assert.deepEqual(order, ['bridge.js', 'i18n.js', 'ui.js', 'sessions.js', 'layout.js', 'markdown.js',
    'md-reading.js', 'code-highlight.js', 'mermaid-zoom.js', 'text-codec.js', 'file-views.js', 'markdown-view.js',
    'diagrams.js', 'pdf-reading.js', 'remote-path.js', 'connections.js', 'files.js', 'editor.js', 'transfer.js',
    'transfer-drag.js', 'ports.js', 'terminal.js', 'mini.js', 'visible-text.js', 'approvals.js', 'agents.js',
    'settings.js', 'app.js']);
  for (const file of order.filter((f) => f !== 'bridge.js')) {
    assert.ok(fs.existsSync(path.join(frontendDir, file)), file);
  }
  const symbols = [...html.matchAll(/<symbol id="i-([\w-]+)"/g)].map((m) => m[1]);
  assert.equal(symbols.length, 46);
  assert.equal(new Set(symbols).size, 46);
});

test('the markup carries the Chinese texts until the first translation pass', () => {
  const { OtlI18n } = loadPage(['i18n.js']);
  const zh = OtlI18n.dicts.zh;
  const html = readFrontend('index.html');
  const texts = [...html.matchAll(/data-i18n="([^"]+)"[^>]*>([^<]*)</g)];
  const titles = [...html.matchAll(/data-i18n-title="([^"]+)"[^>]*?title="([^"]*)"/g)];
  assert.ok(texts.length > 20 && titles.length > 8);
  for (const [, key, text] of [...texts, ...titles]) assert.equal(text, zh[key], key);
});
