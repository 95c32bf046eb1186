// The editor's open of a large text inside the real window: OTL_BENCH_MIB MiB (default 8, the
// editor's full-read limit) of plain lines on the local disk, opened three times through the
// Files tab's own open function (each time after another file, so nothing is reused). Each run
// ends when the editor holds the whole text and two frames have been drawn. The read call is
// timed in place, Base64 and text decoding again on its answer; the rest is the text area.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openWindow, until } from '../../tests/e2e/window/driver.mjs';

const program = process.argv[2];
const mib = Number(process.env.OTL_BENCH_MIB || 8);
const runs = 3;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'otl-bench-editor-'));
const size = mib * 1048576;
const line = Buffer.from('0123456789 the quick brown fox jumps over the lazy dog, line of text\n');
const big = Buffer.alloc(size);
for (let i = 0; i < size; i += line.length) line.copy(big, i);
const file = path.join(dir, 'big.txt');
fs.writeFileSync(file, big);
fs.writeFileSync(path.join(dir, 'small.txt'), 'small\n');

const w = await openWindow(program);
await w.driver.manage().setTimeouts({ script: 600000 });
try {
  const r0 = await w.call(() => window.App.connections.activateLocal({ force: true }));
  if (!r0.ok) throw new Error(JSON.stringify(r0));
  await w.driver.findElement({ css: '.tab[data-tab="files"]' }).click();
  await until(async () => (await w.call(() => window.App.files._treeTargetId === 'local')).v, 15000, 'the local tree');
  const results = [];
  for (let run = 0; run < runs; run++) {
    const r = await w.call(async (target, other) => {
      const files = window.App.files;
      const frame = () => new Promise((done) => requestAnimationFrame(() => done()));
      const open = (p) => files.openFile({ path: p, name: p.slice(p.lastIndexOf('/') + 1), type: 'file', __target: 'local' });
      await open(other);
      await frame();
      // The read call is wrapped to keep its answer; Base64 and text decoding are timed again
      // on that answer afterwards (their objects are frozen), and the rest is the text area.
      const stage = { read: 0, base64: 0, text: 0 };
      const read = window.api.fs.read;
      let answer = null;
      window.api.fs.read = async (...args) => {
        const t0 = performance.now();
        try { answer = await read.apply(window.api.fs, args); return answer; } finally { stage.read += performance.now() - t0; }
      };
      performance.clearMarks();
      const t = performance.now();
      try {
        await open(target);
        await frame();
        await frame();
      } finally {
        window.api.fs.read = read;
      }
      const whole = performance.now() - t;
      let t0 = performance.now();
      const bytes = window.OtlBase64.decode(answer.content);
      stage.base64 = performance.now() - t0;
      t0 = performance.now();
      window.AppTextCodec.decode(bytes, { truncated: false });
      stage.text = performance.now() - t0;
      const ta = document.getElementById('editor');
      const doc = window.App.state.openFile;
      // A keystroke's work in the open text (a character typed at the caret, then taken away
      // again so the next open asks nothing), as the text area's input event runs it.
      const key = (text, from, to) => {
        const t1 = performance.now();
        ta.setRangeText(text, from, to, 'end');
        files.onEditorInput();
        return performance.now() - t1;
      };
      const keystroke = [key('x', 0, 0), key('', 0, 1)];
      if (doc.dirty) throw new Error('the edit was not taken back');
      // The page's own marks of the open, each as the time since the one before.
      const marks = [];
      let prev = t;
      for (const m of performance.getEntriesByType('mark').filter((e) => e.name.startsWith('otl-open:'))) {
        marks.push(`${m.name.slice(9)} +${(m.startTime - prev).toFixed(0)}`);
        prev = m.startTime;
      }
      marks.push(`drawn +${(t + whole - prev).toFixed(0)}`);
      // A large text is held by the editor's document, the text area showing a window of it.
      const text = typeof files.editorText === 'function' ? files.editorText() : (ta ? ta.value : null);
      return { whole, stage, marks: marks.join(', '), length: text === null ? -1 : text.length, window: ta ? ta.value.length : -1, keystroke, path: doc && doc.path, readOnly: !!(doc && doc.readOnly) };
    }, file, path.join(dir, "small.txt"));
    if (!r.ok) throw new Error(JSON.stringify(r));
    if (r.v.length !== size || r.v.path !== file || r.v.readOnly) throw new Error('not opened whole: ' + JSON.stringify(r.v));
    results.push(r.v);
    const s = r.v.stage;
    const fill = r.v.whole - s.read - s.base64 - s.text;
    console.log(`run ${run + 1}: ${(r.v.whole / 1000).toFixed(2)} s (read call ${s.read.toFixed(0)} ms, Base64 ${s.base64.toFixed(0)} ms, ` +
      `text decoding ${s.text.toFixed(0)} ms, the rest: the text area and layout ${fill.toFixed(0)} ms; ` +
      `the text area holds ${r.v.window} characters)`);
    console.log(`  page marks (ms after the one before): ${r.v.marks}; a keystroke ${r.v.keystroke.map((k) => k.toFixed(1)).join(' / ')} ms`);
  }
  const best = Math.min(...results.map((r) => r.whole));
  console.log(`editor-open: ${mib} MiB editable in ${(best / 1000).toFixed(2)} s (best of ${runs})`);
} finally {
  await w.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
