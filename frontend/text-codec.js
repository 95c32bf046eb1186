// Text decoding of file bytes for the file views, in the page: byte order marks, a guess at
// unmarked UTF-16, the binary test and strict UTF-8 (dropping a character that a read limit cut
// in half). Also the pure text rules of a document: line endings, whether it may be saved, the
// hex dump of a binary. No page or back-end access; the platform's TextDecoder does the decoding.
(function () {
  'use strict';

  const ENCODINGS = ['utf-8', 'utf-16le', 'utf-16be', 'gb18030'];

  // The mark each manual choice removes from the front of its bytes.
  const MARKS = {
    'utf-8': [0xef, 0xbb, 0xbf],
    'utf-16le': [0xff, 0xfe],
    'utf-16be': [0xfe, 0xff],
    gb18030: [0x84, 0x31, 0x95, 0x33],
  };

  // One decoder per encoding and strictness; null where the platform has none.
  const decoders = new Map();
  function decoder(encoding, fatal) {
    const key = encoding + (fatal ? '!' : '');
    if (!decoders.has(key)) {
      let made = null;
      try {
        // ignoreBOM keeps every mark in the text: the leading one is cut here, by hand.
        made = new TextDecoder(encoding, { fatal, ignoreBOM: true });
        if (made.encoding !== encoding) made = null;
      } catch (_) { made = null; }
      decoders.set(key, made);
    }
    return decoders.get(key);
  }

  function supports(encoding) {
    return encoding === 'auto' || (ENCODINGS.includes(encoding) && decoder(encoding, false) !== null);
  }

  const startsWith = (bytes, mark) => bytes.length >= mark.length && mark.every((b, i) => bytes[i] === b);

  function result(fields) {
    return Object.assign({
      text: '', encoding: 'utf-8', bom: false, lossy: false, unsupported: false, truncatedChar: false, binary: false,
    }, fields);
  }

  const BINARY = () => result({ encoding: 'binary', binary: true });

  function strictUtf8(bytes) {
    try { return decoder('utf-8', true).decode(bytes); } catch (_) { return null; }
  }

  const replacing = (bytes) => decoder('utf-8', false).decode(bytes);

  // Length of an unfinished UTF-8 sequence at the very end (a lead byte followed by fewer
  // continuation bytes than it needs), or 0.
  function cutTail(bytes) {
    const n = bytes.length;
    for (let back = 1; back <= 3 && back <= n; back++) {
      const b = bytes[n - back];
      if (b >= 0x80 && b <= 0xbf) continue;
      const need = b >= 0xc2 && b <= 0xdf ? 1 : b >= 0xe0 && b <= 0xef ? 2 : b >= 0xf0 && b <= 0xf4 ? 3 : 0;
      return need > back - 1 ? back : 0;
    }
    return 0;
  }

  // Strict UTF-8; when a read limit cut the data, a half character at the end is dropped.
  // Answers null when the bytes are not UTF-8 even then.
  function utf8(bytes, truncated) {
    const text = strictUtf8(bytes);
    if (text !== null) return { text, truncatedChar: false };
    if (!truncated) return null;
    const cut = cutTail(bytes);
    if (cut === 0) return null;
    const rest = strictUtf8(bytes.subarray(0, bytes.length - cut));
    return rest === null ? null : { text: rest, truncatedChar: true };
  }

  // A UTF-8 decode that never refuses: invalid bytes become replacement characters.
  function utf8Document(bytes, truncated, bom) {
    const clean = utf8(bytes, truncated);
    if (clean) return result({ text: clean.text, bom, truncatedChar: clean.truncatedChar });
    return result({ text: replacing(bytes), bom, lossy: true });
  }

  function plain(encoding, bytes, bom) {
    const d = decoder(encoding, false);
    if (!d) return result({ encoding, bom, unsupported: true });
    return result({ text: d.decode(bytes), encoding, bom });
  }

  function isBinary(bytes) {
    let zeros = 0;
    let controls = 0;
    for (let i = 0; i < bytes.length; i++) {
      const b = bytes[i];
      if (b === 0) zeros++;
      else if (b < 0x20 && b !== 0x09 && b !== 0x0a && b !== 0x0c && b !== 0x0d && b !== 0x1b) controls++;
    }
    if (zeros > 0 && (zeros / bytes.length >= 0.01 || bytes.length < 32)) return true;
    return controls / bytes.length >= 0.3;
  }

  // Unmarked UTF-16 betrays itself by zero high bytes on one side of every pair.
  function guessUtf16(bytes) {
    if (bytes.length < 4 || bytes.length % 2 !== 0) return null;
    const pairs = bytes.length / 2;
    let even = 0;
    let odd = 0;
    for (let i = 0; i < bytes.length; i += 2) {
      if (bytes[i] === 0) even++;
      if (bytes[i + 1] === 0) odd++;
    }
    const be = even / pairs;
    const le = odd / pairs;
    const encoding = be >= 0.4 && le <= 0.1 ? 'utf-16be' : le >= 0.4 && be <= 0.1 ? 'utf-16le' : null;
    if (!encoding) return null;
    const d = decoder(encoding, false);
    if (!d) return null;
    const text = d.decode(bytes);
    let chars = 0;
    let controls = 0;
    for (const ch of text) {
      chars++;
      const c = ch.codePointAt(0);
      if (c < 0x20 && c !== 0x09 && c !== 0x0a && c !== 0x0d) controls++;
    }
    if (chars > 0 && controls / chars > 0.1) return null;
    return result({ text, encoding });
  }

  function detect(bytes, truncated) {
    if (bytes.length === 0) return result({});
    if (startsWith(bytes, [0xff, 0xfe, 0x00, 0x00]) || startsWith(bytes, [0x00, 0x00, 0xfe, 0xff])) {
      return result({ encoding: 'unknown', unsupported: true });
    }
    if (startsWith(bytes, MARKS['utf-8'])) return utf8Document(bytes.subarray(3), truncated, true);
    if (startsWith(bytes, MARKS['utf-16le'])) return plain('utf-16le', bytes.subarray(2), true);
    if (startsWith(bytes, MARKS['utf-16be'])) return plain('utf-16be', bytes.subarray(2), true);
    const utf16 = guessUtf16(bytes);
    if (utf16) return utf16;
    if (isBinary(bytes)) return BINARY();
    const clean = utf8(bytes, truncated);
    if (clean) return result({ text: clean.text, truncatedChar: clean.truncatedChar });
    return result({ text: replacing(bytes), encoding: 'unknown', unsupported: true, lossy: true });
  }

  function chosen(encoding, bytes, truncated) {
    if (!ENCODINGS.includes(encoding)) return result({ encoding: 'unknown', unsupported: true });
    const bom = startsWith(bytes, MARKS[encoding]);
    const body = bom ? bytes.subarray(MARKS[encoding].length) : bytes;
    if (encoding === 'utf-8') {
      if (bytes.includes(0) || (bytes.length > 0 && isBinary(bytes))) return BINARY();
      return utf8Document(body, truncated, bom);
    }
    return plain(encoding, body, bom);
  }

  // bytes: Uint8Array; options.encoding: 'auto' (or absent) or one of ENCODINGS;
  // options.truncated: the bytes are a prefix of a larger file.
  function decode(bytes, options) {
    const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes || []);
    const encoding = options && options.encoding ? options.encoding : 'auto';
    const truncated = !!(options && options.truncated);
    return encoding === 'auto' ? detect(view, truncated) : chosen(encoding, view, truncated);
  }

  // ---- line endings -------------------------------------------------------------------------

  function lineEndings(text) {
    let crlf = 0;
    let cr = 0;
    let lf = 0;
    const s = String(text || '');
    for (let i = 0; i < s.length; i++) {
      const c = s.charCodeAt(i);
      if (c === 13) {
        if (s.charCodeAt(i + 1) === 10) { crlf++; i++; } else cr++;
      } else if (c === 10) lf++;
    }
    let eol = 'lf';
    if (crlf > lf) eol = 'crlf';
    if (cr > lf && cr > crlf) eol = 'cr';
    const kinds = (crlf > 0) + (cr > 0) + (lf > 0);
    return { eol, mixedEol: kinds > 1, counts: { lf, crlf, cr } };
  }

  const toLf = (text) => String(text || '').replace(/\r\n?/g, '\n');

  // The text as it goes back to disk: LF turned into the file's ending, the mark put back.
  function serialize(text, eol, bom) {
    let out = toLf(text);
    if (eol === 'crlf') out = out.replace(/\n/g, '\r\n');
    else if (eol === 'cr') out = out.replace(/\n/g, '\r');
    return (bom ? '\uFEFF' : '') + out;
  }

  // Only clean, complete UTF-8 is written back.
  function isWritable(doc) {
    return !!doc && doc.encoding === 'utf-8' && !doc.lossy && !doc.unsupported && !doc.truncated && !doc.truncatedChar;
  }

  // ---- hex dump -----------------------------------------------------------------------------

  const HEX_LIMIT = 65536;
  const hex2 = (b) => (b < 16 ? '0' : '') + b.toString(16);

  // One line of 16 bytes: offset, the bytes in hex (a short line padded so the text column
  // stays aligned) and the printable ones as characters.
  function hexLine(bytes, offset) {
    const cells = [];
    let chars = '';
    for (let i = 0; i < 16; i++) {
      const at = offset + i;
      if (at < bytes.length) {
        const b = bytes[at];
        cells.push(hex2(b));
        chars += b >= 0x20 && b <= 0x7e ? String.fromCharCode(b) : '.';
      } else cells.push('  ');
    }
    return offset.toString(16).padStart(8, '0') + '  ' + cells.join(' ') + '  |' + chars + '|';
  }

  function hexDump(bytes, limit) {
    const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes || []);
    const shown = view.subarray(0, Math.min(view.length, limit === undefined ? HEX_LIMIT : limit));
    const lines = [];
    for (let offset = 0; offset < shown.length; offset += 16) lines.push(hexLine(shown, offset));
    return { text: lines.join('\n'), shown: shown.length };
  }

  window.AppTextCodec = Object.freeze({
    ENCODINGS, HEX_LIMIT,
    decode, supports, lineEndings, toLf, serialize, isWritable, hexLine, hexDump,
  });
})();
