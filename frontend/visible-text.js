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

  // {text, hidden}: the marked text, and whether any hidden or control character was found.
  // A line feed shows as "⏎" and still breaks the line, so the second line is seen as one.
  function mark(value) {
    if (typeof value !== 'string' || value === '') return { text: typeof value === 'string' ? value : '', hidden: false };
    let out = '';
    let hidden = false;
    let blanks = 0;
    const flushBlanks = () => {
      if (blanks >= BLANK_RUN) out += ' ⟨U+0020 ×' + blanks + '⟩ ';
      else out += ' '.repeat(blanks);
      blanks = 0;
    };
    for (const ch of value) {
      if (ch === ' ') { blanks += 1; continue; }
      if (blanks) flushBlanks();
      if (ch === '\n') { out += '⏎\n'; hidden = true; continue; }
      if (HIDDEN.test(ch)) { out += codeLabel(ch); hidden = true; continue; }
      out += ch;
    }
    if (blanks) flushBlanks();
    return { text: out, hidden };
  }

  window.OtlVisibleText = Object.freeze({ mark, BLANK_RUN });
})();
