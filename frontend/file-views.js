// The read-only views of the Files tab's document area besides the text editor: the image view,
// the JSON tree and the CSV/TSV table, and the Markdown preview with its reading layer, code
// colouring and diagrams. AppFileViews holds the pure rules (which view a file gets, the JSON
// measure, the CSV sniffer and parser); the views hang on App.files.
(function () {
  'use strict';

  const LIMITS = Object.freeze({
    IMAGE_PREVIEW_MAX_BYTES: 20971520,
    JSON_DEPTH: 64,
    JSON_NODES: 20000,
    JSON_DRAWS: 5000,
    CSV_ROWS: 500,
    CSV_COLS: 50,
    CSV_CELL_CHARS: 2000,
    CSV_SNIFF_LINES: 20,
  });

  const IMAGE_MIME = Object.freeze({
    png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp',
    svg: 'image/svg+xml', bmp: 'image/bmp', ico: 'image/x-icon', avif: 'image/avif',
  });
  const MARKDOWN_EXT = new Set(['md', 'markdown', 'mdown', 'mkd']);

  // The text after the last dot, lower-cased; none for a name without a dot.
  function extensionOf(name) {
    const base = String(name || '').split(/[\\/]/).pop();
    const dot = base.lastIndexOf('.');
    return dot >= 0 ? base.slice(dot + 1).toLowerCase() : '';
  }
  const imageMimeOf = (name) => IMAGE_MIME[extensionOf(name)] || null;
  const isImageName = (name) => imageMimeOf(name) !== null;
  const isPdfName = (name) => extensionOf(name) === 'pdf';
  const isMarkdownName = (name) => MARKDOWN_EXT.has(extensionOf(name));

  // Clean, complete UTF-8: the rule that makes a text document writable.
  const isCleanUtf8 = (doc) => !!doc && doc.encoding === 'utf-8' && !doc.lossy && !doc.unsupported &&
    !doc.truncated && !doc.truncatedChar;

  // The structured view a text document qualifies for: json, csv or null.
  function structuredKind(doc) {
    if (!doc || doc.binary || doc.isImage || doc.isPdf || !isCleanUtf8(doc)) return null;
    const ext = extensionOf(doc.path || doc.name);
    if (ext === 'json') return 'json';
    if (ext === 'csv' || ext === 'tsv') return 'csv';
    return null;
  }

  // A Markdown prefix cut by the read limit is still previewable.
  function isPreviewable(doc) {
    return !!doc && !doc.binary && !doc.isImage && !doc.isPdf && isMarkdownName(doc.path || doc.name) &&
      !doc.lossy && !doc.unsupported && doc.encoding !== 'unknown';
  }

  // ---- JSON ------------------------------------------------------------------------------

  // Counts every value below the root without recursion, stopping as soon as the count passes
  // the node limit or a container lies deeper than the depth limit (the root is depth 1).
  function measureJson(value) {
    let count = 0;
    let deepest = 1;
    try {
      const stack = [[value, 1]];
      while (stack.length) {
        const [node, depth] = stack.pop();
        if (node === null || typeof node !== 'object') continue;
        const children = Array.isArray(node) ? node : Object.values(node);
        for (const child of children) {
          count += 1;
          if (count > LIMITS.JSON_NODES) return { count, depth: deepest, verdict: 'tooComplex' };
          if (child !== null && typeof child === 'object') {
            const d = depth + 1;
            if (d > deepest) deepest = d;
            if (d > LIMITS.JSON_DEPTH) return { count, depth: deepest, verdict: 'tooDeep' };
            stack.push([child, d]);
          }
        }
      }
    } catch (_) {
      return { count, depth: deepest, verdict: 'tooDeep' };
    }
    return { count, depth: deepest, verdict: 'ok' };
  }

  // Line and column of a parse error whose message names a character position, else null.
  function jsonErrorPosition(message, text) {
    const m = /position (\d+)/.exec(String(message));
    if (!m) return null;
    const n = Math.min(Number(m[1]), String(text).length);
    const before = String(text).slice(0, n);
    const lineFeeds = before.split('\n').length - 1;
    return { line: 1 + lineFeeds, column: n - before.lastIndexOf('\n') };
  }

  // ---- CSV -------------------------------------------------------------------------------

  const DELIMITERS = [',', ';', '\t'];

  // One pass, one small machine per candidate: a quote opens only at the start of a field, two
  // quotes inside quotes stand for one, quoted line breaks do not end a record, empty records
  // are skipped, and each candidate stops after the sniff limit of records. The score is the
  // largest number of records sharing one field count above 1; a strictly higher score wins in
  // the order comma, semicolon, tab.
  function sniffDelimiter(text, name) {
    if (extensionOf(name) === 'tsv') return '\t';
    const s = String(text);
    const machines = DELIMITERS.map((d) => ({ d, quoted: false, fieldStart: true, fields: 1, content: false, counts: new Map(), records: 0 }));
    const endRecord = (m) => {
      if (m.content) {
        m.counts.set(m.fields, (m.counts.get(m.fields) || 0) + 1);
        m.records += 1;
      }
      m.fields = 1;
      m.content = false;
      m.fieldStart = true;
    };
    let live = machines.length;
    for (let i = 0; i < s.length && live > 0; i++) {
      const c = s[i];
      for (const m of machines) {
        if (m.records >= LIMITS.CSV_SNIFF_LINES) continue;
        if (m.quoted) {
          if (c === '"') {
            if (s[i + 1] === '"') m.skip = i + 1;
            else m.quoted = false;
          }
          continue;
        }
        if (m.skip === i) continue;
        if (c === '"' && m.fieldStart) { m.quoted = true; m.content = true; m.fieldStart = false; continue; }
        if (c === m.d) { m.fields += 1; m.content = true; m.fieldStart = true; continue; }
        if (c === '\r' || c === '\n') {
          if (c === '\r' && s[i + 1] === '\n') m.skip = i + 1;
          endRecord(m);
          if (m.records >= LIMITS.CSV_SNIFF_LINES) live -= 1;
          continue;
        }
        m.content = true;
        m.fieldStart = false;
      }
    }
    let best = ',';
    let bestScore = 0;
    for (const m of machines) {
      if (m.records < LIMITS.CSV_SNIFF_LINES) endRecord(m);
      let score = 0;
      for (const [fields, n] of m.counts) if (fields > 1 && n > score) score = n;
      if (score > bestScore) { best = m.d; bestScore = score; }
    }
    return best;
  }

  // Rows with the sniffer's quoting rules, kept within the row, column and cell limits.
  function parseCsv(text, delimiter) {
    const s = String(text);
    const rows = [];
    let total = 0;
    let cellsCapped = false;
    let widest = 0;
    let row = [];
    let cell = '';
    let quoted = false;
    let fieldStart = true;
    let pending = false;
    let width = 0;
    // Fields past the column limit are only counted.
    const pushCell = () => {
      width += 1;
      if (row.length < LIMITS.CSV_COLS && total < LIMITS.CSV_ROWS) {
        if (cell.length > LIMITS.CSV_CELL_CHARS) { cellsCapped = true; cell = cell.slice(0, LIMITS.CSV_CELL_CHARS); }
        row.push(cell);
      }
      cell = '';
    };
    const pushRow = () => {
      pushCell();
      if (total < LIMITS.CSV_ROWS) {
        if (width > widest) widest = width;
        rows.push(row);
      }
      total += 1;
      width = 0;
      row = [];
      fieldStart = true;
      pending = false;
    };
    for (let i = 0; i < s.length; i++) {
      const c = s[i];
      if (quoted) {
        if (c === '"') {
          if (s[i + 1] === '"') { cell += '"'; i += 1; } else quoted = false;
        } else cell += c;
        continue;
      }
      if (c === '"' && fieldStart) { quoted = true; fieldStart = false; pending = true; continue; }
      if (c === delimiter) { pushCell(); fieldStart = true; pending = true; continue; }
      if (c === '\r' || c === '\n') {
        if (c === '\r' && s[i + 1] === '\n') i += 1;
        pushRow();
        continue;
      }
      cell += c;
      fieldStart = false;
      pending = true;
    }
    if (pending || cell !== '' || width > 0) pushRow();
    const cols = Math.min(widest, LIMITS.CSV_COLS);
    const colsCapped = widest > LIMITS.CSV_COLS;
    const shaped = rows.map((r) => {
      const out = r.slice(0, cols);
      while (out.length < cols) out.push('');
      return out;
    });
    return { rows: shaped, total, cols, rowsCapped: total > LIMITS.CSV_ROWS, colsCapped, cellsCapped };
  }

  window.AppFileViews = Object.freeze({
    LIMITS, IMAGE_MIME, extensionOf, imageMimeOf, isImageName, isPdfName, isMarkdownName, isCleanUtf8,
    structuredKind, isPreviewable, measureJson, jsonErrorPosition, sniffDelimiter, parseCsv,
  });
})();
