// Path text helpers of the terminal and file views: normalising, resolving against a working
// directory or home, reading OSC 7 working-directory reports, finding paths in a printed line,
// and a small time-limited cache. Pure functions: no page or back-end access.
(function () {
  'use strict';

  const CONTROL = /[\u0000-\u001f\u007f]/;

  const KNOWN_EXTENSIONS = new Set((
    'md markdown mdown mkd mdx txt rst json jsonc yaml yml toml ini conf cfg env properties log out err trace ' +
    'rs js cjs mjs ts tsx jsx vue svelte py ipynb go rb php java kt scala cs c h cc cpp cxx hpp hh swift m mm ' +
    'sh bash zsh fish ps1 bat cmd lua pl r sql graphql gql proto tf hcl xml html htm css scss sass less csv tsv ' +
    'diff patch lock service socket timer pem key crt cer pub ppk p12 png jpg jpeg gif webp svg bmp ico avif ' +
    'pdf zip gz tgz bz2 xz tar 7z').split(' '));

  function normalize(text) {
    if (text === null || text === undefined) return null;
    const s = String(text).trim();
    if (!s || CONTROL.test(s) || s[0] !== '/') return null;
    const out = [];
    for (const part of s.split(/\/+/)) {
      if (part === '' || part === '.') continue;
      if (part === '..') out.pop();
      else out.push(part);
    }
    return '/' + out.join('/');
  }

  const trimSlashes = (s) => String(s).replace(/\/+$/, '');

  // "~" and "~/..." against home; null when there is none.
  function expandHome(text, home) {
    if (text !== '~' && !text.startsWith('~/')) return text;
    if (home === null || home === undefined || home === '') return null;
    return text === '~' ? String(home) : trimSlashes(home) + text.slice(1);
  }

  function resolve(text, options) {
    const opts = options || {};
    let s = String(text === null || text === undefined ? '' : text).trim();
    if (!s) return null;
    s = expandHome(s, opts.home);
    if (s === null) return null;
    if (s[0] !== '/') {
      if (!opts.cwd) return null;
      s = trimSlashes(opts.cwd) + '/' + s;
    }
    return normalize(s);
  }

  const DRIVE = /^[A-Za-z]:\//;

  function resolveLocal(text, options) {
    const opts = options || {};
    let s = String(text === null || text === undefined ? '' : text).trim();
    if (!s || s.startsWith('\\\\')) return null;
    // A Windows path reads with slashes, a drive path as a path under the root.
    const local = (p) => {
      if (p === null || p === undefined || p === '') return p;
      let q = String(p);
      if (opts.windows) q = q.replace(/\\/g, '/');
      return DRIVE.test(q) ? '/' + q : q;
    };
    s = local(s);
    s = expandHome(s, local(opts.home));
    if (s === null) return null;
    if (s[0] === '/') return normalize(s);
    const base = local(opts.cwd) || local(opts.home);
    if (!base) return null;
    return normalize(trimSlashes(base) + '/' + s);
  }

  function decode(part) {
    try { return decodeURIComponent(part); } catch (_) { return part; }
  }

  function parseOsc7(payload) {
    if (payload === null || payload === undefined) return null;
    const s = String(payload).replace(/[\u0007\u001b]/g, '').trim();
    const m = /^file:\/\/([^/]*)(\/.*)$/.exec(s);
    if (!m) return null;
    const path = normalize(decode(m[2]));
    if (path === null) return null;
    return { host: decode(m[1]), path };
  }

  // ---- paths in a printed line ---------------------------------------------------------------

  const TOKEN_START = new Set([' ', '\t', '"', "'", '`', '(', '[', '{', '<']);
  const PATH_TOKEN = /(?:~\/|\.\.?\/|\/)[^\s"'`<>|]*/y;
  const BARE_TOKEN = /[\p{L}\p{N}\p{M}_.-]+(?:\/[\p{L}\p{N}\p{M}_.-]+)*\.[A-Za-z0-9]{1,12}(?::\d+(?::\d+)?)?/uy;
  const LOCAL_TOKEN = /(?:[A-Za-z]:[\\/]|\.\.?[\\/])[^\s"'`<>|]*/y;
  const LEADING = /^[([{<"'`]+/;
  const TRAILING = /[.,;:!?)\]}>"'`，。；：！？、）》】」』]+$/;
  const POSITION = /:(\d+)(?::(\d+))?$/;
  const ADDRESS = [/^[A-Za-z][A-Za-z0-9+.-]*:\/\//, /^[A-Za-z][A-Za-z0-9+.-]*:/, /^www\./i, /@/];

  const isTokenStart = (line, i) => i === 0 || TOKEN_START.has(line[i - 1]) || /\s/.test(line[i - 1]);

  // Strips the marks around a raw token and takes off a :line[:column] suffix.
  function clean(raw, start) {
    const lead = (LEADING.exec(raw) || [''])[0].length;
    let s = raw.slice(lead).replace(TRAILING, '');
    let line = null;
    let column = null;
    let suffix = 0;
    const pos = POSITION.exec(s);
    if (pos) {
      line = Number(pos[1]);
      column = pos[2] === undefined ? null : Number(pos[2]);
      suffix = pos[0].length;
      s = s.slice(0, s.length - suffix);
    }
    const text = s.replace(TRAILING, '');
    if (text.length < s.length) suffix = 0; // marks before the suffix: the link ends at the text
    return { text, index: start + lead, end: start + lead + text.length + suffix, line, column };
  }

  const knownExtension = (text) => {
    const m = /\.([A-Za-z0-9]{1,12})$/.exec(text);
    return !!m && KNOWN_EXTENSIONS.has(m[1].toLowerCase());
  };

  function acceptable(text) {
    if (text.length < 2 || text === '/' || text === '~') return false;
    if (text[0] !== '/' && ADDRESS[1].test(text)) return false;
    if (ADDRESS[0].test(text) || ADDRESS[2].test(text) || ADDRESS[3].test(text)) return false;
    if (text.startsWith('//') || CONTROL.test(text)) return false;
    return /^(?:\/|~\/|\.\/|\.\.\/)/.test(text) || knownExtension(text);
  }

  function matchAt(re, line, i) {
    re.lastIndex = i;
    const m = re.exec(line);
    return m ? m[0] : null;
  }

  function extract(line) {
    const s = String(line === null || line === undefined ? '' : line);
    const hits = [];
    let i = 0;
    while (i < s.length) {
      if (!isTokenStart(s, i) || s[i - 1] === '\\' || s[i - 1] === '/') { i += 1; continue; }
      const raw = matchAt(PATH_TOKEN, s, i) || matchAt(BARE_TOKEN, s, i);
      if (!raw) { i += 1; continue; }
      const hit = clean(raw, i);
      if (acceptable(hit.text)) hits.push(Object.assign(hit, { dir: hit.text.endsWith('/') }));
      i += raw.length;
    }
    return hits;
  }

  function extractLocal(line) {
    const s = String(line === null || line === undefined ? '' : line);
    const hits = extract(s).map((h) => Object.assign(h, { dir: /[\\/]$/.test(h.text) }));
    const taken = (a, b) => hits.some((h) => a < h.end && b > h.index);
    let i = 0;
    while (i < s.length) {
      if (!isTokenStart(s, i)) { i += 1; continue; }
      const raw = matchAt(LOCAL_TOKEN, s, i);
      if (!raw) { i += 1; continue; }
      const hit = clean(raw, i);
      const bad = hit.text.length < 2 || /^(?:\/\/|\\\\)/.test(hit.text) || CONTROL.test(hit.text);
      if (!bad && !taken(hit.index, hit.end)) hits.push(Object.assign(hit, { dir: /[\\/]$/.test(hit.text) }));
      i += raw.length;
    }
    return hits.sort((a, b) => a.index - b.index);
  }

  function createStatCache(options) {
    const ttl = options && Number.isFinite(options.ttl) ? options.ttl : 5000;
    const now = options && typeof options.now === 'function' ? options.now : () => Date.now();
    const map = new Map();
    return {
      get(path) {
        const entry = map.get(path);
        if (!entry) return undefined;
        if (now() - entry.time > ttl) { map.delete(path); return undefined; }
        return entry.value;
      },
      set(path, value) { map.set(path, { value, time: now() }); return value; },
      clear() { map.clear(); },
      get size() { return map.size; },
    };
  }

  window.RemotePath = Object.freeze({
    KNOWN_EXTENSIONS,
    normalize, resolve, resolveLocal, parseOsc7, extract, extractLocal, createStatCache,
  });
})();
