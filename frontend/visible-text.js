// Text that a person must read exactly as it will run (a command, a working directory, a
// destination) shown with nothing hidden: bidirectional controls, zero-width and other format
// characters, control characters and line breaks each become a visible marker, so a reversed
// tail or a second line cannot pass as part of a harmless first one. Only what is shown
// changes; the value that is stored and sent stays as it is.
(function () {
  'use strict';

  // Control (Cc), format (Cf: bidi controls, zero-width marks, soft hyphen, tags), line and
  // paragraph separators, lone surrogates and every other character that draws nothing.
  const HIDDEN = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Cs}\p{Default_Ignorable_Code_Point}]/u;
  // Runs of blanks this long or longer are counted instead of drawn, so they cannot push the
  // rest of a line out of sight.
  const BLANK_RUN = 16;

  function codeLabel(ch) {
    return '⟨U+' + ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0') + '⟩';
  }

  // {text, hidden, parts}: the marked text, whether any hidden or control character was found,
  // and the text as parts, each {text, marker}, so a page can draw the markers apart from
  // literal text that happens to look like one. A line feed shows as "⏎" and still breaks the
  // line, so the second line is seen as one.
  function mark(value) {
    const parts = [];
    let hidden = false;
    let plain = '';
    let blanks = 0;
    const push = (text, marker) => {
      if (!marker) { plain += text; return; }
      if (plain) { parts.push({ text: plain, marker: false }); plain = ''; }
      parts.push({ text, marker: true });
    };
    const flushBlanks = () => {
      if (blanks >= BLANK_RUN) { push(' ', false); push('⟨U+0020 ×' + blanks + '⟩', true); push(' ', false); }
      else push(' '.repeat(blanks), false);
      blanks = 0;
    };
    for (const ch of typeof value === 'string' ? value : '') {
      if (ch === ' ') { blanks += 1; continue; }
      if (blanks) flushBlanks();
      if (ch === '\n') { push('⏎', true); push('\n', false); hidden = true; continue; }
      if (HIDDEN.test(ch)) { push(codeLabel(ch), true); hidden = true; continue; }
      push(ch, false);
    }
    if (blanks) flushBlanks();
    if (plain) parts.push({ text: plain, marker: false });
    return { text: parts.map((p) => p.text).join(''), hidden, parts };
  }

  // The parts as page nodes: markers in their own element of the given class.
  function nodes(marked, markerClass) {
    return marked.parts.map((p) => (p.marker ? window.el('span', { class: markerClass || 'hidden-char-marker' }, p.text) : p.text));
  }

  window.OtlVisibleText = Object.freeze({ mark, nodes, BLANK_RUN });
})();
