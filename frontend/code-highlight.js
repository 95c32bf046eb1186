// Colouring of labelled code blocks in the Markdown preview: which language a label names and
// the size limits that keep a hostile document cheap. The library itself is loaded by the
// preview only when a labelled block exists; nothing here touches the page.
(function () {
  'use strict';

  const ALIASES = Object.freeze({
    js: 'javascript', jsx: 'javascript', mjs: 'javascript', cjs: 'javascript',
    ts: 'typescript', tsx: 'typescript',
    sh: 'bash', zsh: 'bash', shell: 'bash',
    yml: 'yaml', py: 'python', rs: 'rust',
    md: 'markdown', markdown: 'markdown',
    'c++': 'cpp', cc: 'cpp', cxx: 'cpp', hpp: 'cpp',
    cs: 'csharp', htm: 'xml', html: 'xml',
    text: null, txt: null, plain: null,
  });

  // Characters in UTF-16 units.
  const LIMITS = Object.freeze({ blockChars: 65536, totalChars: 262144 });

  // The library's name for a label, or null for no colouring. With a library, only a language
  // it knows; the language is never guessed from the text.
  function resolveLanguage(label, hljs) {
    const key = String(label == null ? '' : label).trim().toLowerCase();
    if (!key) return null;
    const name = Object.prototype.hasOwnProperty.call(ALIASES, key) ? ALIASES[key] : key;
    if (!name) return null;
    if (hljs) {
      try {
        if (!hljs.getLanguage(name)) return null;
      } catch (_) {
        return null;
      }
    }
    return name;
  }

  // One step of the running count: every labelled block is counted before its test. A block
  // over the block limit stays plain and the walk goes on; one that brings the total over the
  // document limit stops the walk.
  function withinLimits(length, totalBefore) {
    const total = (Number(totalBefore) || 0) + (Number(length) || 0);
    if (length > LIMITS.blockChars) return { total, colour: false, stop: false };
    if (total > LIMITS.totalChars) return { total, colour: false, stop: true };
    return { total, colour: true, stop: false };
  }

  // The library's markup for the text, or null when it fails.
  function highlightWith(hljs, text, language) {
    try {
      const result = hljs.highlight(String(text), { language, ignoreIllegals: true });
      return result && typeof result.value === 'string' ? result.value : null;
    } catch (_) {
      return null;
    }
  }

  window.AppCodeHighlight = Object.freeze({ ALIASES, LIMITS, resolveLanguage, withinLimits, highlightWith });
})();
