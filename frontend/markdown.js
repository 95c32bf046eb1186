// The Markdown renderer of the preview: text in, an HTML string out, no library and no document
// access. A file may be hostile, so no raw HTML ever passes through: every piece of file text is
// escaped, links and images are filtered by scheme, and behaviour is left to the preview's
// delegated listeners. Images and file links keep their targets in data attributes for the
// preview to resolve against the document's folder.
(function () {
  'use strict';

  const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  function escapeHtml(text) {
    return String(text == null ? '' : text).replace(/[&<>"']/g, (c) => ESCAPES[c]);
  }

  // Private markers: NUL brackets a stashed inline piece, SOH is a hard break. Both are
  // removed from the file text first, so a document cannot forge them.
  const NUL = '\u0000';
  const HB = '\u0001';
  const STASH_RE = /\u0000X(\d+)\u0000/g;

  const COPY_ICON = '<svg class="ic" aria-hidden="true"><use href="#i-copy"></use></svg>';

  const FENCE_RE = /^[ \t]*(```|~~~)[ \t]*([A-Za-z0-9_+-]*)[ \t]*$/;
  const HEADING_RE = /^(#{1,6})[ \t]+(.*)$/;
  const RULE_RE = /^[ \t]*([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
  const QUOTE_RE = /^[ \t]*>/;
  const LIST_RE = /^([ \t]*)([-*+]|\d+\.)[ \t]+(.*)$/;
  const SEP_CELL_RE = /^[ \t]*:?-{3,}:?[ \t]*$/;
  const FM_OPEN_RE = /^---[ \t]*$/;
  const FM_CLOSE_RE = /^(?:---|\.\.\.)[ \t]*$/;
  const FM_KEY_RE = /^[A-Za-z0-9_.-]+[ \t]*:/;
  const FM_SCAN_LINES = 101;

  const IMAGE_DATA_RE = /^data:image\/(?:png|jpeg|jpg|gif|webp|svg\+xml|bmp|x-icon|avif);base64,/i;
  const WEB_RE = /^https?:/i;
  const EXTERNAL_RE = /^(?:https?|mailto):/i;
  const DRIVE_RE = /^[A-Za-z]:[\\/]/;
  const SCHEME_RE = /^[A-Za-z][A-Za-z0-9+.-]*:/;

  // ---- inline ------------------------------------------------------------------------------

  // Full-width marks that may stand before a bare address and that end or trail one.
  const WIDE_MARKS = '“‘（【《「『，。、；：！？）】》」』”’';
  const BEFORE_ADDRESS = new Set([...'([<{\'"', ...WIDE_MARKS, HB]);
  const ADDRESS_STOP = new Set([...'<>\'"', NUL, HB, ...WIDE_MARKS, '…']);
  const ADDRESS_TRAIL = new Set([...'.,;:!?\'"', ...WIDE_MARKS]);
  const CLOSERS = { ')': '(', ']': '[', '}': '{' };
  const MAX_ADDRESS = 2048;

  const isSpace = (c) => /\s/.test(c) && c !== HB;
  const isCjk = (c) => {
    const code = c.codePointAt(0);
    return (code >= 0x3400 && code <= 0x4dbf) || (code >= 0x4e00 && code <= 0x9fff);
  };

  function trimTarget(raw) {
    let s = String(raw).trim();
    if (s.startsWith('<')) s = s.slice(1);
    if (s.endsWith('>')) s = s.slice(0, -1);
    return s;
  }

  function imageAccepted(src) {
    if (WEB_RE.test(src) || IMAGE_DATA_RE.test(src) || DRIVE_RE.test(src)) return true;
    return !SCHEME_RE.test(src);
  }

  // The kind of a link target: none, inpage, file or external.
  function linkKind(target) {
    if (target === '#' || target === '') return 'none';
    if (target.startsWith('#')) return 'inpage';
    if (DRIVE_RE.test(target)) return 'file';
    if (EXTERNAL_RE.test(target)) return 'external';
    if (SCHEME_RE.test(target)) return 'none';
    if (target.startsWith('//')) return 'none';
    return 'file';
  }

  const titleAttr = (title) => (title !== undefined && title !== null ? ` title="${escapeHtml(title)}"` : '');

  function makeStash() {
    const pieces = [];
    return {
      put(html, text) {
        pieces.push({ html, text });
        return `${NUL}X${pieces.length - 1}${NUL}`;
      },
      // Puts pieces back; a piece may hold markers of earlier pieces.
      html(s) {
        let out = s;
        for (let guard = 0; guard <= pieces.length && out.includes(NUL); guard++) {
          out = out.replace(STASH_RE, (m, n) => (pieces[Number(n)] ? pieces[Number(n)].html : ''));
        }
        return out;
      },
      text(s) {
        let out = s;
        for (let guard = 0; guard <= pieces.length && out.includes(NUL); guard++) {
          out = out.replace(STASH_RE, (m, n) => (pieces[Number(n)] ? pieces[Number(n)].text : ''));
        }
        return out;
      },
    };
  }

  // Bare web addresses, found where they may start and trimmed of trailing marks.
  function linkBareAddresses(text, stash) {
    let out = '';
    let i = 0;
    const n = text.length;
    while (i < n) {
      const rest = text.slice(i, i + 8).toLowerCase();
      const prefix = rest.startsWith('https://') ? 8 : rest.startsWith('http://') ? 7 : rest.startsWith('www.') ? 4 : 0;
      const prev = i > 0 ? text[i - 1] : '';
      const canStart = prefix > 0 && (i === 0 || isSpace(prev) || BEFORE_ADDRESS.has(prev) || isCjk(prev));
      if (!canStart) {
        out += text[i];
        i += 1;
        continue;
      }
      let end = i;
      while (end < n && !isSpace(text[end]) && !ADDRESS_STOP.has(text[end])) end += 1;
      if (end - i > MAX_ADDRESS) {
        out += text.slice(i, end);
        i = end;
        continue;
      }
      let address = text.slice(i, end);
      const counts = {};
      for (const c of address) counts[c] = (counts[c] || 0) + 1;
      let cut = address.length;
      while (cut > prefix) {
        const c = address[cut - 1];
        if (ADDRESS_TRAIL.has(c)) { cut -= 1; continue; }
        const open = CLOSERS[c];
        if (open && (counts[c] || 0) > (counts[open] || 0)) {
          counts[c] -= 1;
          cut -= 1;
          continue;
        }
        break;
      }
      const tail = address.slice(cut);
      address = address.slice(0, cut);
      if (address.length <= prefix) {
        out += text.slice(i, end);
        i = end;
        continue;
      }
      const href = prefix === 4 ? 'http://' + address : address;
      out += stash.put(`<a href="${escapeHtml(href)}" target="_blank" rel="noreferrer noopener">${escapeHtml(address)}</a>`, address);
      out += tail;
      i = end;
    }
    return out;
  }

  const BOUNDARY = '(^|[^A-Za-z0-9_])';
  const EMPHASIS = [
    [/\*\*((?:(?!\*\*)[^\n\u0001])+?)\*\*/g, '<strong>$1</strong>'],
    [/__((?:(?!__)[^\n\u0001])+?)__/g, '<strong>$1</strong>'],
    [/~~((?:(?!~~)[^\n\u0001])+?)~~/g, '<del>$1</del>'],
    [new RegExp(BOUNDARY + '\\*([^*\\n\\u0001]+?)\\*', 'g'), '$1<em>$2</em>'],
    [new RegExp(BOUNDARY + '_([^_\\n\\u0001]+?)_', 'g'), '$1<em>$2</em>'],
  ];

  const QUOTED_TITLE = '(?:\\s+(?:"([^"]*)"|\'([^\']*)\'))?';
  const IMAGE_RE = new RegExp('!\\[([^\\]]*)\\]\\(\\s*([^\\s)]+)' + QUOTED_TITLE + '\\s*\\)', 'g');
  const LINK_RE = new RegExp('\\[([^\\]]+)\\]\\(\\s*([^\\s)]+)' + QUOTED_TITLE + '\\s*\\)', 'g');
  const pickTitle = (a, b) => (a !== undefined ? a : b);
  const blankBreaks = (s) => s.split(HB).join(' ');

  function renderInline(source) {
    const stash = makeStash();
    let s = String(source).split(NUL).join('');
    s = s.replace(/`([^`\n]+)`/g, (m, code) => {
      const plain = blankBreaks(code);
      return stash.put(`<code>${escapeHtml(plain)}</code>`, plain);
    });
    s = s.replace(IMAGE_RE, (m, alt, rawSrc, t1, t2) => {
      const altText = blankBreaks(stash.text(alt));
      const src = trimTarget(rawSrc);
      if (!imageAccepted(src)) return stash.put(escapeHtml(altText), altText);
      const title = pickTitle(t1, t2);
      return stash.put(`<img class="md-img" data-md-src="${escapeHtml(src)}" alt="${escapeHtml(altText)}" ` +
        `data-i18n-aria="md.imageZoom"${titleAttr(title === undefined ? undefined : blankBreaks(title))}>`, altText);
    });
    s = s.replace(LINK_RE, (m, label, rawTarget, t1, t2) => {
      const labelHtml = stash.html(escapeHtml(blankBreaks(label)));
      const labelText = stash.text(blankBreaks(label));
      const target = trimTarget(rawTarget);
      const title = pickTitle(t1, t2);
      const plainTitle = title === undefined ? undefined : blankBreaks(title);
      switch (linkKind(target)) {
        case 'inpage':
          return stash.put(`<a class="md-inpage-link" href="${escapeHtml(target)}"${titleAttr(plainTitle)}>${labelHtml}</a>`, labelText);
        case 'file':
          return stash.put(`<a class="md-file-link" data-md-href="${escapeHtml(target)}" ` +
            `title="${escapeHtml(plainTitle !== undefined ? plainTitle : target)}" tabindex="0" role="link">${labelHtml}</a>`, labelText);
        case 'external':
          return stash.put(`<a href="${escapeHtml(target)}" target="_blank" rel="noreferrer noopener"${titleAttr(plainTitle)}>${labelHtml}</a>`, labelText);
        default:
          return stash.put(labelHtml, labelText);
      }
    });
    s = linkBareAddresses(s, stash);
    s = escapeHtml(s);
    for (const [re, replacement] of EMPHASIS) s = s.replace(re, replacement);
    s = s.split(HB).join('<br>');
    return stash.html(s);
  }

  // ---- heading ids -------------------------------------------------------------------------

  function headingText(raw) {
    let s = String(raw);
    s = s.replace(/`([^`\n]+)`/g, '$1');
    s = s.replace(/!\[([^\]]*)\]\([^)]*\)/g, '$1');
    s = s.replace(/\[([^\]]+)\]\([^)]*\)/g, '$1');
    s = s.replace(/<[^>]*>/g, '');
    s = s.replace(/\*\*|__|~~|\*/g, '');
    s = s.replace(/(^|[^\p{L}\p{N}])_+|_+(?=[^\p{L}\p{N}]|$)/gu, '$1');
    return s;
  }

  function slugOf(raw) {
    let s = headingText(raw).trim().toLowerCase();
    s = s.replace(/\s+/g, '-');
    s = s.replace(/[^\p{L}\p{N}_-]/gu, '');
    s = s.replace(/^-+|-+$/g, '');
    return s || 'section';
  }

  function uniqueId(ids, base) {
    if (!ids.has(base)) { ids.add(base); return base; }
    for (let k = 1; ; k++) {
      const candidate = `${base}-${k}`;
      if (!ids.has(candidate)) { ids.add(candidate); return candidate; }
    }
  }

  // ---- blocks ------------------------------------------------------------------------------

  function indentOf(lead) {
    let width = 0;
    for (const c of lead) width += c === '\t' ? 4 : 1;
    return width;
  }

  function listItem(line) {
    const m = LIST_RE.exec(line);
    if (!m) return null;
    return { indent: indentOf(m[1]), ordered: /^\d+\.$/.test(m[2]), text: m[3] };
  }

  function splitRow(line) {
    let s = line.trim();
    if (s.startsWith('|')) s = s.slice(1);
    if (s.endsWith('|')) s = s.slice(0, -1);
    return s.split('|').map((c) => c.trim());
  }

  function isSeparator(line) {
    if (line === undefined) return false;
    const cells = splitRow(line);
    return cells.length >= 2 && cells.every((c) => SEP_CELL_RE.test(c));
  }

  const startsTable = (lines, i) => lines[i].includes('|') && isSeparator(lines[i + 1]);

  function startsBlock(lines, i) {
    const line = lines[i];
    return FENCE_RE.test(line) || HEADING_RE.test(line) || RULE_RE.test(line) || QUOTE_RE.test(line) ||
      LIST_RE.test(line) || startsTable(lines, i);
  }

  function codeHead(label) {
    return `<div class="md-code-head"><span class="md-code-lang">${escapeHtml(label)}</span>` +
      `<button type="button" class="md-code-copy" data-md-copy data-i18n-title="md.copy" data-i18n-aria="md.copy">` +
      `${COPY_ICON}<span data-i18n="md.copy"></span></button></div>`;
  }

  function codeBlock(label, body) {
    const code = escapeHtml(body);
    if (label.toLowerCase() === 'mermaid') {
      return `<div class="md-code md-mermaid">${codeHead('mermaid')}<pre class="md-mermaid-src">` +
        `<code class="language-mermaid">${code}</code></pre><div class="md-mermaid-view" hidden></div>` +
        `<p class="md-mermaid-error" hidden></p></div>`;
    }
    const attrs = label ? ` class="language-${escapeHtml(label)}" data-md-lang="${escapeHtml(label)}"` : '';
    return `<div class="md-code">${codeHead(label || 'text')}<pre><code${attrs}>${code}</code></pre></div>`;
  }

  function renderList(lines, start, ids) {
    const first = listItem(lines[start]);
    const tag = first.ordered ? 'ol' : 'ul';
    let html = `<${tag}>`;
    let i = start;
    while (i < lines.length) {
      const item = listItem(lines[i]);
      if (!item || item.indent !== first.indent || item.ordered !== first.ordered) break;
      i += 1;
      const nestedStart = i;
      while (i < lines.length) {
        const deeper = listItem(lines[i]);
        if (!deeper || deeper.indent <= first.indent) break;
        i += 1;
      }
      const nested = lines.slice(nestedStart, i);
      let nestedHtml = '';
      for (let j = 0; j < nested.length;) {
        const r = renderList(nested, j, ids);
        nestedHtml += r.html;
        j = r.next;
      }
      const task = /^\[([ xX])\][ \t]/.exec(item.text);
      const box = task ? `<input type="checkbox" disabled${task[1] === ' ' ? '' : ' checked'}> ` : '';
      const text = task ? item.text.slice(4) : item.text;
      html += `<li>${box}${renderInline(text)}${nestedHtml}</li>`;
    }
    return { html: html + `</${tag}>`, next: Math.max(i, start + 1) };
  }

  function renderTable(lines, start) {
    const header = splitRow(lines[start]);
    const aligns = splitRow(lines[start + 1]).map((c) => {
      const left = c.startsWith(':');
      const right = c.endsWith(':');
      return left && right ? 'ta-center' : right ? 'ta-right' : 'ta-left';
    });
    const cols = header.length;
    const row = (cells, tagName) => {
      let out = '<tr>';
      for (let k = 0; k < cols; k++) {
        out += `<${tagName} class="${aligns[k] || 'ta-left'}">${renderInline(cells[k] !== undefined ? cells[k] : '')}</${tagName}>`;
      }
      return out + '</tr>';
    };
    let i = start + 2;
    let body = '';
    while (i < lines.length && lines[i].trim() !== '' && lines[i].includes('|')) {
      body += row(splitRow(lines[i]), 'td');
      i += 1;
    }
    return {
      html: `<div class="md-table-wrap"><table class="md-table"><thead>${row(header, 'th')}</thead><tbody>${body}</tbody></table></div>`,
      next: i,
    };
  }

  function renderParagraph(lines) {
    let joined = '';
    lines.forEach((raw, k) => {
      const line = raw.replace(/^[ \t]+/, '');
      if (k === lines.length - 1) { joined += line; return; }
      const slashes = /\\*$/.exec(line)[0].length;
      if (slashes % 2 === 1) joined += line.slice(0, -1) + HB;
      else if (/[ \t]{2,}$/.test(line)) joined += line.replace(/[ \t]+$/, '') + HB;
      else joined += line + ' ';
    });
    return `<p>${renderInline(joined)}</p>`;
  }

  function renderBlocks(lines, ids) {
    let html = '';
    let i = 0;
    while (i < lines.length) {
      const line = lines[i];
      if (line.trim() === '') { i += 1; continue; }
      const fence = FENCE_RE.exec(line);
      if (fence) {
        const close = new RegExp('^[ \\t]*' + (fence[1] === '```' ? '```' : '~~~') + '[ \\t]*$');
        let j = i + 1;
        while (j < lines.length && !close.test(lines[j])) j += 1;
        html += codeBlock(fence[2], lines.slice(i + 1, j).join('\n'));
        i = j + 1;
        continue;
      }
      const heading = HEADING_RE.exec(line);
      if (heading) {
        const level = heading[1].length;
        const text = heading[2].trim();
        const id = uniqueId(ids, slugOf(text));
        html += `<h${level} id="${escapeHtml(id)}">${renderInline(text)}` +
          `<a class="md-anchor" href="#${escapeHtml(id)}" tabindex="-1" aria-hidden="true">#</a></h${level}>`;
        i += 1;
        continue;
      }
      if (RULE_RE.test(line)) { html += '<hr>'; i += 1; continue; }
      if (QUOTE_RE.test(line)) {
        const inner = [];
        while (i < lines.length && QUOTE_RE.test(lines[i])) {
          inner.push(lines[i].replace(/^[ \t]*> ?/, ''));
          i += 1;
        }
        html += `<blockquote>${renderBlocks(inner, ids)}</blockquote>`;
        continue;
      }
      if (LIST_RE.test(line)) {
        const r = renderList(lines, i, ids);
        html += r.html;
        i = r.next;
        continue;
      }
      if (startsTable(lines, i)) {
        const r = renderTable(lines, i);
        html += r.html;
        i = r.next;
        continue;
      }
      const para = [line];
      i += 1;
      while (i < lines.length && lines[i].trim() !== '' && !startsBlock(lines, i)) {
        para.push(lines[i]);
        i += 1;
      }
      html += renderParagraph(para);
    }
    return html;
  }

  // ---- document ----------------------------------------------------------------------------

  // The closing line of front matter opened on the first line, or -1.
  function frontMatterEnd(lines) {
    if (!FM_OPEN_RE.test(lines[0] || '')) return -1;
    const last = Math.min(lines.length, FM_SCAN_LINES);
    let fence = null;
    let close = -1;
    for (let i = 1; i < last; i++) {
      const line = lines[i];
      if (fence) {
        if (fence.test(line)) fence = null;
        continue;
      }
      const open = FENCE_RE.exec(line);
      if (open) { fence = new RegExp('^[ \\t]*' + (open[1] === '```' ? '```' : '~~~') + '[ \\t]*$'); continue; }
      if (FM_CLOSE_RE.test(line)) { close = i; break; }
    }
    if (close < 0) return -1;
    const body = lines.slice(1, close);
    const hasText = body.some((l) => l.trim() !== '');
    const hasKey = body.some((l) => FM_KEY_RE.test(l.trim()));
    return hasText && hasKey ? close : -1;
  }

  function frontMatterCard(lines) {
    let html = '<div class="md-frontmatter">';
    for (const line of lines) {
      if (line.trim() === '') continue;
      const colon = line.indexOf(':');
      if (colon >= 0) {
        html += `<div class="md-fm-row"><span class="md-fm-key">${escapeHtml(line.slice(0, colon).trim())}</span>` +
          `<span class="md-fm-val">${escapeHtml(line.slice(colon + 1).trim())}</span></div>`;
      } else {
        html += `<div class="md-fm-row"><span class="md-fm-val md-fm-wide">${escapeHtml(line.trim())}</span></div>`;
      }
    }
    return html + '</div>';
  }

  function render(text) {
    const clean = String(text == null ? '' : text).replace(/\r\n?/g, '\n').replace(/[\u0000\u0001]/g, '');
    const lines = clean.split('\n');
    const ids = new Set();
    const close = frontMatterEnd(lines);
    if (close > 0) return frontMatterCard(lines.slice(1, close)) + renderBlocks(lines.slice(close + 1), ids);
    return renderBlocks(lines, ids);
  }

  window.AppMarkdown = Object.freeze({ render, escapeHtml });
})();
