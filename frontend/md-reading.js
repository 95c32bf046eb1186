// The arithmetic of the Markdown preview's reading aids: scroll ratios, the literal find query
// and its case rule, outline indents, and the mapping of a match in a block's joined text back
// onto the text nodes it covers. Side-effect free; the preview itself is in file-views.js.
(function () {
  'use strict';

  const LIMITS = Object.freeze({
    MD_OUTLINE_MAX: 500,
    MD_FIND_MAX_QUERY: 200,
    MD_FIND_MAX_MATCHES: 1000,
    MD_FIND_MAX_NODES: 20000,
    MD_FIND_MAX_CHARS: 2000000,
    MD_FIND_DEBOUNCE_MS: 150,
    MD_IMAGE_CONCURRENCY: 3,
    MD_IMAGE_MAX_BYTES: 20971520,
    MD_IMAGE_MARGIN_PX: 480,
    MD_HEADING_LINE_PX: 8,
    MD_OUTLINE_MAX_INDENT: 5,
    MD_COPIED_MS: 1600,
  });

  function clampRatio(ratio) {
    const r = Number(ratio);
    if (typeof ratio !== 'number' || !Number.isFinite(r)) return 0;
    return Math.min(1, Math.max(0, r));
  }

  const scrollRange = (scrollHeight, visibleHeight) => Math.max(1, (Number(scrollHeight) || 0) - (Number(visibleHeight) || 0));

  function scrollTopToRatio(scrollTop, scrollHeight, visibleHeight) {
    return clampRatio((Number(scrollTop) || 0) / scrollRange(scrollHeight, visibleHeight));
  }

  function ratioToScrollTop(ratio, scrollHeight, visibleHeight) {
    return clampRatio(ratio) * scrollRange(scrollHeight, visibleHeight);
  }

  // Every pattern character escaped: the query is literal.
  function escapeFindQuery(query) {
    return String(query).replace(/[.*+?^${}()|[\]\\/-]/g, '\\$&');
  }

  // Case-sensitive exactly when the query holds an ASCII capital.
  function smartCaseFlags(query) {
    return /[A-Z]/.test(String(query)) ? 'g' : 'gi';
  }

  function outlineIndent(level, minLevel) {
    const d = (Number(level) || 0) - (Number(minLevel) || 0);
    return Math.min(LIMITS.MD_OUTLINE_MAX_INDENT, Math.max(0, d));
  }

  // A match [start, end) in the joined text of nodes of the given lengths, as pieces
  // {index, start, end} inside each node it covers; empty pieces are left out.
  function mapRangeSegments(lengths, start, end) {
    const out = [];
    let offset = 0;
    for (let index = 0; index < lengths.length && offset < end; index++) {
      const len = lengths[index];
      const from = Math.max(start, offset);
      const to = Math.min(end, offset + len);
      if (to > from) out.push({ index, start: from - offset, end: to - offset });
      offset += len;
    }
    return out;
  }

  window.AppMdReading = Object.freeze({
    LIMITS, clampRatio, scrollTopToRatio, ratioToScrollTop, escapeFindQuery, smartCaseFlags, outlineIndent, mapRangeSegments,
  });
})();
