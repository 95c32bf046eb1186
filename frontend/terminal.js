// The terminal tab: up to eight tabs per host (each saved connection, and the local machine),
// each a pane with one xterm.js terminal bound to one back-end terminal. Besides the terminal
// itself it reports the shell's working directory (OSC 7, after a prompt hook typed into bash
// or zsh) and turns printed paths into links that open in the file browser.
(function () {
  'use strict';

  const App = window.App;
  const api = () => window.api;

  const MAX = 8;
  const LOCAL_HOST = 'local';
  const SCROLLBACK = 5000;
  const PENDING_LIMIT = 4096;
  const FIT_DEBOUNCE_MS = 80;
  const RETRY_DELAY_MS = 250;
  const RETRY_SPACING_MS = 400;
  const HOME_TTL_MS = 5 * 60 * 1000;
  const STAT_TTL_MS = 5000;
  const TOAST_MS = 3200;
  const EXEC_OPTIONS = Object.freeze({ timeoutMs: 3000, maxBytes: 4096 });

  const hosts = new Map();
  const panes = new Map();
  const homeCache = new Map();
  let libraryLoad = null;
  let resizeObserver = null;
  let fitTimer = null;
  const dom = {};

  // ---- where the workspace is --------------------------------------------------------------

  function currentHost() {
    if (App.state.localActive) return LOCAL_HOST;
    return App.state.activeId || null;
  }

  function isConnected(hostId) {
    if (hostId === LOCAL_HOST) return true;
    return !!hostId && App.sessions.isConnected(hostId);
  }

  function tabVisible() {
    if (typeof App.currentTab === 'function' && App.currentTab() !== 'terminal') return false;
    const view = byId('view-terminal');
    return !view || !view.hidden;
  }

  // The file browser keeps the switch in App.state and tells its moves on the hub.
  const followOn = () => !!App.state.followTerminal;

  const isWindows = () => /^win/i.test(String((App.state.appInfo && App.state.appInfo.platform) || ''));

  // ---- records -----------------------------------------------------------------------------

  function ensureHost(hostId) {
    let host = hosts.get(hostId);
    if (!host) {
      host = {
        connectionId: hostId, ids: [], activeId: null, nextSeq: 0, lastCount: 0, lastActiveIndex: 0,
        needsRestore: false, initialized: false, generation: 0,
      };
      hosts.set(hostId, host);
    }
    return host;
  }

  function newPane(hostId, seq) {
    const id = hostId + '::' + seq;
    const pane = {
      id, hostId, seq, token: 0, status: 'idle', backendId: null, channels: null,
      term: null, fit: null, opened: false, cols: 80, rows: 24, pendingInput: '',
      exit: null, closeInfo: null, error: null, remoteCwd: null, shell: null, shellFor: null,
      integration: false, integrationPending: false, followError: null, followDeferred: null,
      retryTimer: null, retryAt: 0, statCache: window.RemotePath.createStatCache({ ttl: STAT_TTL_MS }),
      disposables: [],
      el: null, notice: null, surface: null,
    };
    if (typeof document.createElement === 'function') {
      pane.notice = el('div', { class: 'terminal-notice', hidden: '' });
      pane.surface = el('div', { class: 'terminal-surface' });
      pane.el = el('div', { class: 'terminal-pane', 'data-terminal-id': id, hidden: '' }, pane.notice, pane.surface);
      build();
      if (dom.area) dom.area.appendChild(pane.el);
    }
    return pane;
  }

  function rememberLayout(host) {
    host.lastCount = host.ids.length;
    host.lastActiveIndex = Math.max(0, host.ids.indexOf(host.activeId));
  }

  // ---- the library -------------------------------------------------------------------------

  function loadScript(src) {
    return new Promise((resolve, reject) => {
      const node = el('script', { src });
      node.async = false;
      node.addEventListener('load', () => resolve());
      node.addEventListener('error', () => { node.remove(); reject(new Error('Could not load ' + src)); });
      document.head.appendChild(node);
    });
  }

  function loadLibrary() {
    if (window.Terminal && window.FitAddon) return Promise.resolve();
    if (!libraryLoad) {
      libraryLoad = loadScript('vendor/xterm/xterm.js')
        .then(() => loadScript('vendor/xterm/addon-fit.js'))
        .catch((error) => { libraryLoad = null; throw error; });
    }
    return libraryLoad;
  }

  // ---- theme -------------------------------------------------------------------------------

  function readTheme() {
    const v = themeVars();
    const bg = v('--bg', '#0a0e13');
    const fg = v('--fg', '#dce6f2');
    const accent = v('--accent', '#2ee6a8');
    const danger = v('--danger', '#f87171');
    const warn = v('--warn', '#fbbf24');
    const info = v('--info', '#38bdf8');
    return {
      background: bg, foreground: fg, cursor: accent, cursorAccent: bg, selectionBackground: v('--surface-2', '#1c2430'),
      black: bg, white: fg, red: danger, brightRed: danger, green: accent, brightGreen: accent,
      yellow: warn, brightYellow: warn, blue: info, brightBlue: info, brightBlack: v('--fg-dim', '#7d8b9c'),
      magenta: '#c084fc', cyan: '#22d3ee', brightMagenta: '#e879f9', brightCyan: '#67e8f9', brightWhite: '#ffffff',
    };
  }

  function applyTheme() {
    const theme = readTheme();
    for (const pane of panes.values()) if (pane.term) pane.term.options.theme = theme;
  }

  // ---- shell integration -------------------------------------------------------------------

  const OSC7_PRINTF = "printf '\\033]7;file://%s%s\\007'";
  const SCRIPTS = Object.freeze({
    bash: 'declare -F __otl_osc7 >/dev/null || __otl_osc7() { ' + OSC7_PRINTF + ' "${HOSTNAME:-localhost}" "$PWD"; }; ' +
      'case "$PROMPT_COMMAND" in *__otl_osc7*) ;; *) PROMPT_COMMAND="__otl_osc7${PROMPT_COMMAND:+;$PROMPT_COMMAND}" ;; esac',
    zsh: '(( ${+functions[__otl_osc7]} )) || { __otl_osc7() { ' + OSC7_PRINTF + ' "${HOST:-${HOSTNAME:-localhost}}" "$PWD"; }; ' +
      'autoload -Uz add-zsh-hook; add-zsh-hook precmd __otl_osc7; }',
  });

  // The shell's name from "$SHELL", a path or a login shell's "-zsh".
  function shellName(text) {
    const first = String(text === null || text === undefined ? '' : text).trim().split(/\s+/)[0] || '';
    const last = first.split('/').pop() || '';
    return last.replace(/^-+/, '');
  }

  const BOUNDARY = /[$#%❯➜λ](?=\s|$)/gu;
  const PROMPT_LIKE = /[@:~/\\()[\]<>]/;

  // The first boundary of a line whose text before it looks like a prompt, or whether the line
  // had any boundary at all.
  function findPrompt(text) {
    let any = false;
    for (const m of text.matchAll(BOUNDARY)) {
      any = true;
      const before = text.slice(0, m.index);
      if (before.trim() === '' || PROMPT_LIKE.test(before)) return { before, after: text.slice(m.index + m[0].length), any };
    }
    return { before: null, after: null, any };
  }

  // Whether a prompt hook may be typed into the terminal now: {go, clear, hadInput} or
  // {go: false, reason}. Typing into anything but a shell's prompt would hand the script to
  // another program, so only a line that looks like a prompt goes ahead.
  function injectionGate(term) {
    const buffer = term && term.buffer && term.buffer.active;
    if (!buffer || typeof buffer.getLine !== 'function' || !Number.isFinite(buffer.cursorY) ||
        !Number.isFinite(buffer.cursorX)) return { go: false, reason: 'unknown' };
    if (buffer.type !== 'normal') return { go: false, reason: 'alternate' };
    const y = (buffer.baseY || 0) + buffer.cursorY;
    const line = buffer.getLine(y);
    if (!line) return { go: false, reason: 'unknown' };
    if (line.translateToString(true, buffer.cursorX).trim() !== '') return { go: false, reason: 'cursor' };
    const left = line.translateToString(false, 0, buffer.cursorX);
    if (left.trim() === '') {
      let seen = 0;
      for (let row = y - 1; row >= 0 && seen < 3; row -= 1) {
        const above = buffer.getLine(row);
        const text = above ? above.translateToString(true) : '';
        if (text.trim() === '') continue;
        seen += 1;
        const p = findPrompt(text);
        if (p.before !== null && p.after.trim() === '') return { go: true, clear: false, hadInput: false };
      }
      return { go: false, reason: 'unknown' };
    }
    const p = findPrompt(left);
    if (p.before === null) return { go: false, reason: 'unknown' };
    const hadInput = p.after.trim() !== '';
    return { go: true, clear: hadInput, hadInput };
  }

  const paneIsCurrent = (pane, token) => panes.get(pane.id) === pane && pane.token === token;

  async function detectShell(pane) {
    const read = async (command) => {
      const result = await api().exec(pane.hostId, command, EXEC_OPTIONS);
      return shellName(result && typeof result.stdout === 'string' ? result.stdout : '');
    };
    let name = await read('printf %s "$SHELL"');
    if (!name) name = await read('ps -p $$ -o comm=');
    return name;
  }

  async function ensureIntegration(pane) {
    if (!followOn() || !pane || pane.status !== 'ready' || !pane.backendId) return;
    if (pane.integration || pane.integrationPending) return;
    const token = pane.token;
    const backendId = pane.backendId;
    pane.integrationPending = true;
    try {
      if (pane.hostId === LOCAL_HOST) {
        if (!pane.shell) { pane.followError = t('term.follow.unsupported'); return; }
      } else if (!pane.shell || pane.shellFor !== backendId) {
        const name = await detectShell(pane);
        if (!paneIsCurrent(pane, token)) return;
        pane.shell = name || null;
        pane.shellFor = backendId;
      }
      const name = shellName(pane.shell);
      if (name !== 'bash' && name !== 'zsh') { pane.followError = t('term.follow.unsupported'); return; }
      const gate = injectionGate(pane.term);
      if (!gate.go) { pane.followDeferred = gate.reason; return; }
      pane.followDeferred = null;
      await sendInput(pane, (gate.clear ? '\u0015' : '') + SCRIPTS[name] + '\r');
      if (!paneIsCurrent(pane, token)) return;
      pane.integration = true;
      pane.followError = null;
      if (gate.clear && gate.hadInput) App.toast(t('term.follow.cleared'), { type: 'info', timeout: 2600 });
    } catch (_) {
      if (paneIsCurrent(pane, token)) pane.followError = t('term.follow.failed');
    } finally {
      if (paneIsCurrent(pane, token)) pane.integrationPending = false;
      renderFollow();
    }
  }

  // New output or a buffer switch may have brought the prompt back: try again shortly.
  function scheduleRetry(pane) {
    if (!followOn() || pane.status !== 'ready' || !pane.followDeferred || pane.integration) return;
    if (pane.retryTimer) return;
    const wait = Math.max(RETRY_DELAY_MS, pane.retryAt + RETRY_SPACING_MS - Date.now());
    pane.retryTimer = setTimeout(() => {
      pane.retryTimer = null;
      if (panes.get(pane.id) !== pane) return;
      pane.retryAt = Date.now();
      ensureIntegration(pane);
    }, wait);
  }

  function onFollowChanged(enabled) {
    if (enabled) {
      const pane = activePane();
      if (pane) ensureIntegration(pane);
    } else {
      for (const pane of panes.values()) {
        pane.followError = null;
        pane.followDeferred = null;
        clearTimeout(pane.retryTimer);
        pane.retryTimer = null;
      }
    }
    renderFollow();
  }

  function onOsc7(pane, payload) {
    const parsed = window.RemotePath.parseOsc7(payload);
    if (!parsed) return false;
    pane.remoteCwd = parsed.path;
    if (followOn() && tabVisible() && activePane() === pane) App.emit(App.EVENTS.terminalCwd, { hostId: pane.hostId, path: parsed.path });
    return true;
  }

  // ---- output into the emulator ------------------------------------------------------------

  // Each write the emulator is given costs a parse pass and then, before it takes the next
  // write, a painted frame, which in the window costs far more than parsing a few hundred KiB.
  // So output that arrives while the emulator is still parsing waits and goes in with the
  // rest as one write of up to FEED_BYTES; output that finds it idle goes in at once, so an
  // echo is not held back. Each message is acknowledged once the write that carried it has
  // been parsed: until then the back end's byte window still counts it.
  const FEED_BYTES = 2 << 20;

  // Answers feed(bytes, done) for one terminal's output. `live` says whether the output is
  // still wanted (what waits when it is not is acknowledged and dropped); `onWrite` hears the
  // size of each write.
  function outputFeeder(term, { live = () => true, onWrite } = {}) {
    let waiting = [];  // [bytes, done] not yet given to the emulator
    let writing = false;
    let joined = null;  // reused: free again once the write it carried is parsed
    const settle = (list) => { for (const item of list) if (item[1]) item[1](); };
    const next = () => {
      if (!waiting.length || !live()) {
        const dropped = waiting;
        waiting = [];
        writing = false;
        settle(dropped);
        return;
      }
      let count = 0;
      let size = 0;
      while (count < waiting.length && (count === 0 || size + waiting[count][0].length <= FEED_BYTES)) {
        size += waiting[count][0].length;
        count += 1;
      }
      const taken = waiting.length === count ? waiting : waiting.slice(0, count);
      waiting = waiting.length === count ? [] : waiting.slice(count);
      let data = taken[0][0];
      if (count > 1) {
        if (!joined || joined.length < size) joined = new Uint8Array(Math.max(size, 256 * 1024));
        data = joined.subarray(0, size);
        let at = 0;
        for (const item of taken) {
          data.set(item[0], at);
          at += item[0].length;
        }
      }
      writing = true;
      if (onWrite) onWrite(size);
      term.write(data, () => {
        settle(taken);
        next();
      });
    };
    return (bytes, done) => {
      waiting.push([bytes, done]);
      if (!writing) next();
    };
  }

  // ---- input -------------------------------------------------------------------------------

  // Sent at once: the back end keeps one terminal's writes in the order they were sent.
  function sendInput(pane, data) {
    return api().terminal.write(pane.backendId, data);
  }

  function writeInput(pane, data) {
    if (typeof data !== 'string' || data === '') return;
    if (pane.status === 'ready' && pane.backendId) {
      const token = pane.token;
      sendInput(pane, data).catch((error) => {
        if (!paneIsCurrent(pane, token)) return;
        pane.status = 'error';
        pane.error = { message: App.errFrom(error).message || App.errMsg(error) };
        render();
      });
    } else if (pane.status === 'opening') {
      if (pane.pendingInput.length < PENDING_LIMIT) pane.pendingInput += data;
    }
  }

  function flushPending(pane) {
    if (!pane.pendingInput || pane.status !== 'ready' || !pane.backendId) return;
    const data = pane.pendingInput;
    pane.pendingInput = '';
    writeInput(pane, data);
  }

  // ---- keys: paste and copy ----------------------------------------------------------------

  async function paste(pane) {
    let text;
    try {
      text = await navigator.clipboard.readText();
    } catch (_) {
      App.toast(t('term.clipboardRead'), { type: 'warn', timeout: TOAST_MS });
      return;
    }
    if (pane.term && typeof text === 'string' && text) pane.term.paste(text);
  }

  // The page's own copy command, through an off-screen text area holding the selection.
  function copyThroughPage(pane, text) {
    const copied = App.copyThroughPage(text, 'terminal-copy-buffer');
    if (pane.term) pane.term.focus();
    return copied;
  }

  async function copy(pane) {
    const text = pane.term && pane.term.hasSelection() ? pane.term.getSelection() : '';
    if (!text) return;
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch (_) { /* the page's own copy next */ }
    if (!copyThroughPage(pane, text)) App.toast(t('term.copyFailed'), { type: 'warn', timeout: TOAST_MS });
  }

  function keyHandler(pane) {
    return (event) => {
      if (event.type !== 'keydown') return true;
      const key = String(event.key || '');
      const lower = key.toLowerCase();
      const { ctrlKey: ctrl, metaKey: meta, altKey: alt, shiftKey: shift } = event;
      const stop = () => { event.preventDefault(); return false; };
      if ((ctrl && !alt && lower === 'v') || (key === 'Insert' && shift && !ctrl && !meta && !alt)) {
        paste(pane);
        return stop();
      }
      const selected = !!(pane.term && pane.term.hasSelection());
      if (ctrl && lower === 'c' && !shift && !meta && !alt && !selected) return true;
      if ((ctrl && shift && lower === 'c') || (meta && !ctrl && lower === 'c') || (ctrl && key === 'Insert') ||
          (ctrl && lower === 'c' && selected)) {
        copy(pane);
        return stop();
      }
      return true;
    };
  }

  // ---- links -------------------------------------------------------------------------------

  // The text of a buffer line and, per UTF-16 unit, the first and last cell it covers.
  function lineCells(line, cols) {
    let text = '';
    const first = [];
    const last = [];
    for (let x = 0; x < cols; x += 1) {
      const cell = line.getCell(x);
      if (!cell) break;
      const width = cell.getWidth();
      if (width === 0) continue;
      const chars = cell.getChars() || ' ';
      for (let i = 0; i < chars.length; i += 1) {
        first.push(x);
        last.push(x + width - 1);
      }
      text += chars;
    }
    return { text, first, last };
  }

  function linkProvider(pane) {
    return {
      provideLinks(y, callback) {
        const term = pane.term;
        const line = term && term.buffer.active.getLine(y - 1);
        if (!line) { callback(undefined); return; }
        const { text, first, last } = lineCells(line, term.cols);
        const RP = window.RemotePath;
        const hits = pane.hostId === LOCAL_HOST ? RP.extractLocal(text) : RP.extract(text);
        const links = hits.filter((h) => h.end > h.index && h.index < first.length).map((hit) => ({
          range: { start: { x: first[hit.index] + 1, y }, end: { x: last[Math.min(hit.end, last.length) - 1] + 1, y } },
          text: hit.text,
          decorations: { pointerCursor: true, underline: true },
          activate: (event) => { if (event && (event.ctrlKey || event.metaKey)) openLink(pane, hit); },
        }));
        callback(links.length ? links : undefined);
      },
    };
  }

  async function homeOf(hostId) {
    const cached = homeCache.get(hostId);
    if (cached && Date.now() - cached.time < HOME_TTL_MS) return cached.path;
    const path = App.files && typeof App.files.homePath === 'function'
      ? await App.files.homePath(hostId) : await api().fs.home(hostId);
    if (path) homeCache.set(hostId, { path, time: Date.now() });
    return path;
  }

  const isMarkdown = (path) => (App.files && typeof App.files.isMarkdown === 'function'
    ? App.files.isMarkdown(path) : /\.(?:md|markdown|mdown|mkd|mdx)$/i.test(path));

  async function openLink(pane, hit) {
    const hostId = pane.hostId;
    const local = hostId === LOCAL_HOST;
    const filesShowLocal = () => !(App.files && typeof App.files.targetId === 'function') || App.files.targetId() === LOCAL_HOST;
    const owns = () => currentHost() === hostId && (!local || filesShowLocal());
    const text = hit.text;
    const homeRelative = text === '~' || text.startsWith('~/');
    const absolute = text.startsWith('/') || (local && /^[A-Za-z]:[\\/]/.test(text));
    if (!absolute && !homeRelative && !pane.remoteCwd) {
      App.toast(t('term.link.needCwd'), { type: 'warn', timeout: TOAST_MS });
      return;
    }
    try {
      let home = null;
      if (homeRelative) {
        home = await homeOf(hostId);
        if (!owns()) return;
      }
      const RP = window.RemotePath;
      const path = local ? RP.resolveLocal(text, { cwd: pane.remoteCwd, home, windows: isWindows() })
        : RP.resolve(text, { cwd: pane.remoteCwd, home });
      if (!path) return;
      let stat = pane.statCache.get(path);
      if (stat === undefined) {
        // A local stat describes a link itself: the kind comes from where the link leads.
        const target = local ? await api().fs.realpath(hostId, path) : path;
        if (!owns()) return;
        stat = await api().fs.stat(hostId, target);
        if (!owns()) return;
        pane.statCache.set(path, stat);
      }
      // The file browser takes it from here; it asks `stillWanted` after each of its waits.
      App.emit(App.EVENTS.openPath, { hostId, path, stat, mode: isMarkdown(path) ? 'preview' : 'edit', stillWanted: owns });
    } catch (_) { /* an unreadable path opens nothing */ }
  }

  // ---- the terminal of a pane --------------------------------------------------------------

  function createTerm(pane) {
    const term = new window.Terminal({
      scrollback: SCROLLBACK,
      fontFamily: '"Cascadia Mono", "JetBrains Mono", Consolas, monospace',
      fontSize: 12.5,
      lineHeight: 1.2,
      cursorBlink: true,
      allowTransparency: true,
      convertEol: false,
      theme: readTheme(),
    });
    const fit = new window.FitAddon.FitAddon();
    term.loadAddon(fit);
    pane.term = term;
    pane.fit = fit;
    pane.disposables.push(
      term.onData((data) => writeInput(pane, data)),
      term.onResize(({ cols, rows }) => {
        pane.cols = cols;
        pane.rows = rows;
        if (pane.status === 'ready' && pane.backendId) api().terminal.resize(pane.backendId, cols, rows).catch(() => {});
      }),
      term.parser.registerOscHandler(7, (payload) => onOsc7(pane, payload)),
      term.registerLinkProvider(linkProvider(pane)),
      term.onWriteParsed(() => scheduleRetry(pane)),
      term.buffer.onBufferChange(() => scheduleRetry(pane)),
    );
    term.attachCustomKeyEventHandler(keyHandler(pane));
  }

  function fitPane(pane) {
    if (!pane.fit || !pane.opened || !pane.el || pane.el.hidden) return;
    let dims = null;
    try { dims = pane.fit.proposeDimensions(); } catch (_) { dims = null; }
    if (!dims || !Number.isFinite(dims.cols) || !Number.isFinite(dims.rows)) return;
    try { pane.fit.fit(); } catch (_) { return; }
    pane.cols = pane.term.cols;
    pane.rows = pane.term.rows;
  }

  function proposedSize(pane) {
    let dims = null;
    try { dims = pane.fit ? pane.fit.proposeDimensions() : null; } catch (_) { dims = null; }
    const ok = (n) => Number.isFinite(n) && n > 0;
    if (!dims || !ok(dims.cols) || !ok(dims.rows)) return { cols: 80, rows: 24 };
    return { cols: Math.max(1, Math.floor(dims.cols)), rows: Math.max(1, Math.floor(dims.rows)) };
  }

  function releaseChannels(pane) {
    const ch = pane.channels;
    pane.channels = null;
    if (!ch) return;
    for (const c of [ch.onData, ch.onControl]) {
      try { if (c && typeof c.cleanup === 'function') c.cleanup(); } catch (_) { /* already gone */ }
    }
  }

  function closeBackend(id) {
    if (id) Promise.resolve().then(() => api().terminal.close(id)).catch(() => {});
  }

  // ---- control messages --------------------------------------------------------------------

  function onControl(pane, message) {
    if (!message || typeof message !== 'object') return;
    if (message.terminalId && pane.backendId && message.terminalId !== pane.backendId) return;
    switch (message.type) {
      case 'started':
        if (pane.status === 'closed' || pane.status === 'error') return;
        pane.backendId = message.terminalId || pane.backendId;
        if (pane.status === 'opening') pane.status = 'ready';
        flushPending(pane);
        break;
      case 'exit':
        pane.exit = message;
        return;
      case 'closed':
        pane.status = 'closed';
        pane.closeInfo = message;
        if (!pane.backendId && message.terminalId) pane.backendId = message.terminalId;
        closeBackend(pane.backendId);
        break;
      case 'error':
        pane.status = 'error';
        pane.error = message;
        if (!pane.backendId && message.terminalId) pane.backendId = message.terminalId;
        break;
      default:
        return;
    }
    render();
  }

  // ---- opening a pane ----------------------------------------------------------------------

  async function openPane(pane) {
    const host = hosts.get(pane.hostId);
    if (!host || panes.get(pane.id) !== pane) return;
    if (pane.hostId !== currentHost() || !isConnected(pane.hostId)) return;
    if (pane.status === 'opening' || pane.status === 'ready') return;
    pane.token += 1;
    const token = pane.token;
    const generation = host.generation;
    releaseChannels(pane);
    clearTimeout(pane.retryTimer);
    Object.assign(pane, {
      status: 'opening', error: null, closeInfo: null, exit: null, backendId: null, pendingInput: '',
      remoteCwd: null, shell: null, shellFor: null, integration: false, integrationPending: false,
      followError: null, followDeferred: null, retryTimer: null,
    });
    pane.statCache.clear();
    render();
    const current = () => paneIsCurrent(pane, token) && hosts.get(pane.hostId) === host && host.generation === generation;
    try {
      await loadLibrary();
      if (!current()) return;
      if (!pane.term) createTerm(pane);
      else pane.term.reset();
      if (!pane.opened) {
        pane.term.open(pane.surface);
        pane.opened = true;
      }
      fitPane(pane);
      const size = proposedSize(pane);
      pane.cols = size.cols;
      pane.rows = size.rows;
      const feed = outputFeeder(pane.term, { live: () => pane.token === token && !!pane.term });
      const handlers = {
        acknowledge: true,
        onData: (message, done) => {
          const bytes = message instanceof Uint8Array ? message : new Uint8Array(message);
          if (pane.token !== token || !pane.term) { if (done) done(); return; }
          feed(bytes, done);
        },
        onControl: (message) => { if (pane.token === token) onControl(pane, message); },
      };
      const answer = pane.hostId === LOCAL_HOST
        ? await api().localTerminal.open(size.cols, size.rows, handlers)
        : await api().terminal.open(pane.hostId, size.cols, size.rows, handlers);
      if (!current()) {
        for (const c of [answer && answer.onData, answer && answer.onControl]) if (c && c.cleanup) c.cleanup();
        closeBackend(answer && answer.terminalId);
        return;
      }
      pane.channels = { onData: answer.onData, onControl: answer.onControl };
      pane.backendId = answer.terminalId;
      if (answer.shell) pane.shell = answer.shell;
      if (pane.status === 'opening') pane.status = 'ready';
      if (Number.isFinite(answer.cols)) pane.cols = answer.cols;
      if (Number.isFinite(answer.rows)) pane.rows = answer.rows;
      flushPending(pane);
      render();
      fitPane(pane);
      if (activePane() === pane) pane.term.focus();
      if (followOn()) ensureIntegration(pane);
    } catch (error) {
      if (!current()) return;
      pane.status = 'error';
      pane.error = { message: App.errMsg(error) };
      render();
    }
  }

  function reopen(pane) {
    if (pane.status !== 'closed' && pane.status !== 'error') return;
    releaseChannels(pane);
    Object.assign(pane, { status: 'idle', error: null, closeInfo: null, exit: null, backendId: null, pendingInput: '' });
    openPane(pane);
  }

  // ---- tabs --------------------------------------------------------------------------------

  function removePane(pane, closeBack) {
    pane.token += 1;
    panes.delete(pane.id);
    releaseChannels(pane);
    clearTimeout(pane.retryTimer);
    pane.retryTimer = null;
    for (const d of pane.disposables) { try { d.dispose(); } catch (_) { /* already gone */ } }
    pane.disposables = [];
    if (pane.term) { try { pane.term.dispose(); } catch (_) { /* already gone */ } }
    pane.term = null;
    pane.fit = null;
    if (pane.el) pane.el.remove();
    if (closeBack && pane.backendId) closeBackend(pane.backendId);
  }

  function removeHostPanes(host) {
    for (const id of host.ids.slice()) {
      const pane = panes.get(id);
      if (pane) removePane(pane, true);
    }
    host.ids = [];
    host.activeId = null;
  }

  function createTerminal(hostId, options) {
    const opts = options || {};
    if (!hostId || !isConnected(hostId)) return null;
    const host = ensureHost(hostId);
    if (host.ids.length >= MAX) {
      App.toast(t(hostId === LOCAL_HOST ? 'term.limitLocal' : 'term.limit', { max: MAX }), { type: 'warn' });
      return null;
    }
    host.nextSeq += 1;
    const pane = newPane(hostId, host.nextSeq);
    panes.set(pane.id, pane);
    host.ids.push(pane.id);
    if (opts.activate || !host.activeId) host.activeId = pane.id;
    host.initialized = true;
    rememberLayout(host);
    if (opts.open && host.activeId === pane.id && hostId === currentHost() && tabVisible()) showActive(hostId);
    else render();
    return pane;
  }

  function rebuild(host) {
    host.needsRestore = false;
    host.generation += 1;
    removeHostPanes(host);
    host.nextSeq = 0;
    const count = Math.min(MAX, host.lastCount);
    const index = host.lastActiveIndex;
    for (let i = 0; i < count; i += 1) createTerminal(host.connectionId, {});
    host.activeId = host.ids[Math.min(index, host.ids.length - 1)] || host.ids[0] || null;
    rememberLayout(host);
  }

  // Shows the current host's active pane: opens it when idle, focuses it otherwise.
  function showActive(hostId) {
    render();
    const host = hosts.get(hostId);
    const pane = host && panes.get(host.activeId);
    if (!pane) return;
    if (pane.status === 'idle') openPane(pane);
    else if (pane.term) pane.term.focus();
    setTimeout(() => { if (activePane() === pane) fitPane(pane); }, 0);
  }

  function ensureTabs(hostId) {
    if (!hostId || hostId !== currentHost()) return;
    const host = ensureHost(hostId);
    if (isConnected(hostId) && tabVisible() && host.ids.length === 0) {
      if (host.needsRestore) rebuild(host);
      else if (!host.initialized) createTerminal(hostId, { activate: true });
    }
    showActive(hostId);
  }

  function onConnection(hostId) {
    ensureTabs(hostId);
  }

  function onShow() {
    const hostId = currentHost();
    if (!hostId) { render(); return; }
    ensureTabs(hostId);
    const pane = activePane();
    if (pane) {
      setTimeout(() => { if (activePane() === pane) fitPane(pane); }, 0);
      if (followOn()) ensureIntegration(pane);
    }
  }

  function onSessionReady(connectionId) {
    const host = hosts.get(connectionId);
    if (host && host.needsRestore) {
      rebuild(host);
      if (connectionId === currentHost() && tabVisible()) showActive(connectionId);
      else render();
      return;
    }
    if ((!host || (!host.initialized && host.ids.length === 0)) && connectionId === currentHost() && tabVisible()) {
      createTerminal(connectionId, { activate: true, open: true });
    }
  }

  function drop(connectionId) {
    const host = hosts.get(connectionId);
    homeCache.delete(connectionId);
    if (!host) return;
    if (host.ids.length > 0) rememberLayout(host);
    host.generation += 1;
    removeHostPanes(host);
    if (host.initialized) host.needsRestore = true;
    render();
  }

  function forget(connectionId) {
    const host = hosts.get(connectionId);
    homeCache.delete(connectionId);
    if (!host) return;
    host.generation += 1;
    removeHostPanes(host);
    hosts.delete(connectionId);
    render();
  }

  function closeAllLocal() {
    forget(LOCAL_HOST);
  }

  function createActive() {
    const hostId = currentHost();
    if (!hostId || !isConnected(hostId)) return null;
    return createTerminal(hostId, { activate: true, open: true });
  }

  function selectPane(paneId) {
    const pane = panes.get(paneId);
    if (!pane) return;
    const host = hosts.get(pane.hostId);
    host.activeId = pane.id;
    rememberLayout(host);
    showActive(pane.hostId);
    if (pane.hostId !== LOCAL_HOST && followOn()) ensureIntegration(pane);
  }

  function closeTerminal(paneId) {
    const pane = panes.get(paneId);
    if (!pane) return;
    const host = hosts.get(pane.hostId);
    const index = host.ids.indexOf(paneId);
    const wasActive = host.activeId === paneId;
    removePane(pane, true);
    host.ids.splice(index, 1);
    if (wasActive) host.activeId = host.ids[index] || host.ids[index - 1] || host.ids[0] || null;
    rememberLayout(host);
    if (pane.hostId === currentHost()) showActive(pane.hostId);
    else render();
  }

  function activePane() {
    const host = hosts.get(currentHost());
    return (host && panes.get(host.activeId)) || null;
  }

  function focus() {
    const pane = activePane();
    if (pane && pane.term) pane.term.focus();
  }

  async function resetBackend() {
    try { await api().terminal.closeAll(); } catch (_) { /* nothing was left, or the back end will say so later */ }
  }

  // ---- texts -------------------------------------------------------------------------------

  // The active pane's notice: {text, error, reopen}, or null for none.
  function noticeOf(pane) {
    const local = pane.hostId === LOCAL_HOST;
    if (pane.status === 'opening') return { text: t('term.opening'), error: false, reopen: false };
    if (pane.status !== 'error' && pane.status !== 'closed') return null;
    const errorText = () => {
      const message = pane.error && pane.error.message;
      if (message) return t(local ? 'term.errorLocal' : 'term.error', { message });
      return t(local ? 'term.failedLocal' : 'term.failed');
    };
    if (pane.status === 'error' && !pane.closeInfo) return { text: errorText(), error: true, reopen: true };
    const info = pane.closeInfo || {};
    const shownError = !!(pane.error && pane.error.message);
    let closed;
    if (info.reason === 'rejected') {
      closed = t('term.closed.rejected');
      if (!shownError && info.message) closed += ' · ' + info.message;
    } else if (info.reason === 'remote') closed = t('term.closed.remote');
    else if (info.reason === 'transport') closed = t('term.closed.transport');
    else closed = t(local ? 'term.closed.local' : 'term.closed.other');
    const exit = pane.exit || {};
    if (exit.signal) closed += ' · ' + t('term.exit.signal', { signal: exit.signal });
    else if (typeof exit.code === 'number') closed += ' · ' + t('term.exit.code', { code: exit.code });
    if (shownError) return { text: errorText() + ' · ' + closed, error: true, reopen: true };
    return { text: closed, error: info.reason === 'rejected' || info.reason === 'transport', reopen: true };
  }

  // The follow state: {text, warn}, or null while follow is off.
  function followStateOf(pane) {
    if (!followOn()) return null;
    if (!pane) return { text: t('term.follow.noPane'), warn: false };
    if (pane.followError) return { text: pane.followError, warn: true };
    if (pane.followDeferred) return { text: t('term.follow.deferred.' + pane.followDeferred), warn: false };
    if (pane.integration) return { text: t('term.follow.synced'), warn: false };
    if (pane.status === 'ready') return { text: t('term.follow.detecting'), warn: false };
    return { text: t('term.follow.noPane'), warn: false };
  }

  // ---- rendering ---------------------------------------------------------------------------

  function build() {
    const view = byId('view-terminal');
    if (!view || dom.view) return;
    dom.view = view;
    dom.tabs = el('div', { class: 'terminal-tabs', role: 'tablist' });
    dom.newButton = el('button', { class: 'icon-btn terminal-new', type: 'button', onclick: () => createActive() }, icon('plus'));
    dom.limit = el('span', { class: 'terminal-limit', hidden: '' });
    dom.bar = el('div', { class: 'terminal-bar' }, dom.tabs, dom.newButton, dom.limit);
    dom.area = el('div', { id: 'terminal-host', class: 'terminal-host' });
    dom.emptyTitle = el('div', { class: 'terminal-empty-title' });
    dom.emptyHint = el('div', { class: 'terminal-empty-hint' });
    dom.emptyButton = el('button', { class: 'btn primary terminal-empty-new', type: 'button', onclick: () => createActive() });
    dom.empty = el('div', { class: 'terminal-empty' }, icon('terminal', 'terminal-empty-icon'), dom.emptyTitle, dom.emptyHint, dom.emptyButton);
    dom.root = el('div', { class: 'terminal-view' }, dom.bar, dom.area, dom.empty);
    view.appendChild(dom.root);
    if (typeof ResizeObserver === 'function') {
      resizeObserver = new ResizeObserver(() => {
        clearTimeout(fitTimer);
        fitTimer = setTimeout(() => { const pane = activePane(); if (pane) fitPane(pane); }, FIT_DEBOUNCE_MS);
      });
      resizeObserver.observe(dom.area);
    }
  }

  function renderNotice(pane, visible) {
    if (!pane.notice) return;
    const notice = visible ? noticeOf(pane) : null;
    pane.notice.hidden = !notice;
    if (!notice) { pane.notice.replaceChildren(); return; }
    pane.notice.className = 'terminal-notice ' + (notice.error ? 'error' : 'info');
    pane.notice.replaceChildren(
      el('span', { class: 'terminal-notice-text' }, notice.text),
      notice.reopen ? el('button', { class: 'btn small terminal-reopen', type: 'button', onclick: () => reopen(pane) }, t('term.reopen')) : null);
  }

  function render() {
    build();
    const hostId = currentHost();
    const host = hostId ? hosts.get(hostId) : null;
    const connected = !!hostId && isConnected(hostId);
    const local = hostId === LOCAL_HOST;
    const ids = host ? host.ids : [];
    for (const pane of panes.values()) {
      const visible = pane.hostId === hostId && host && host.activeId === pane.id;
      if (pane.el) pane.el.hidden = !visible;
      renderNotice(pane, visible);
    }
    if (dom.view) {
      dom.bar.hidden = !connected;
      dom.tabs.replaceChildren(...ids.map((id, i) => {
        const active = host.activeId === id;
        return el('div', {
          class: 'terminal-tab' + (active ? ' active' : ''), role: 'tab', 'aria-selected': String(active), 'data-pane-id': id,
          onclick: () => selectPane(id),
        },
        el('span', { class: 'terminal-tab-label' }, t('term.tab', { n: i + 1 })),
        el('button', {
          class: 'terminal-tab-close', type: 'button', title: t('term.closeTab'), 'aria-label': t('term.closeTab'),
          onclick: (event) => { event.stopPropagation(); closeTerminal(id); },
        }, '×'));
      }));
      const full = ids.length >= MAX;
      dom.newButton.disabled = full;
      dom.newButton.title = t(local ? 'term.newLocalTitle' : 'term.newTitle', { max: MAX });
      dom.newButton.setAttribute('aria-label', dom.newButton.title);
      dom.limit.hidden = !full;
      dom.limit.textContent = full ? t('term.limitHint', { max: MAX }) : '';
      const empty = ids.length === 0;
      dom.empty.hidden = !empty;
      dom.area.hidden = empty;
      dom.emptyTitle.textContent = t(local ? 'term.empty.local' : connected ? 'term.empty.host' : 'term.empty.none');
      dom.emptyHint.textContent = t(local ? 'term.empty.localHint' : connected ? 'term.empty.hostHint' : 'term.empty.noneHint');
      dom.emptyButton.hidden = !connected;
      dom.emptyButton.textContent = t(local ? 'term.newLocal' : 'term.new');
    }
    renderFollow();
    App.emit(App.EVENTS.terminalsChanged, {});
  }

  function renderFollow() {
    const state = followStateOf(activePane());
    const node = byId('follow-state');
    if (node) {
      node.hidden = !state;
      node.textContent = state ? state.text : '';
      node.title = state ? state.text : '';
      node.classList.toggle('warn', !!(state && state.warn));
    }
    const label = byId('follow-label');
    if (label) label.title = t('term.follow.tooltip') + (state ? ' · ' + state.text : '');
  }

  // ---- the object --------------------------------------------------------------------------

  App.terminal = {
    MAX, LOCAL_HOST, SCROLLBACK,
    hosts, panes, _homeCache: homeCache,
    onConnection, onShow, onSessionReady, drop, forget, closeAllLocal, createActive, createTerminal,
    selectPane, closeTerminal, openPane, reopen, render, renderFollow, onFollowChanged, activePane,
    resetBackend, applyTheme, focus, ensureIntegration,
    // Pure parts, for the file browser and for checks.
    injectionGate, noticeOf, followStateOf, shellName, SCRIPTS, readTheme, loadLibrary, outputFeeder, FEED_BYTES,
  };

  App.on(App.EVENTS.locale, () => render());
  App.on(App.EVENTS.theme, () => applyTheme());
  App.on(App.EVENTS.connectionRemoved, (payload) => { if (payload && payload.id) forget(payload.id); });
  App.on(App.EVENTS.sessionReady, (payload) => onSessionReady(payload.id));
  App.on(App.EVENTS.sessionDropped, (payload) => drop(payload.id));
  App.on(App.EVENTS.workspaceEntered, (payload) => onConnection(payload.hostId));
  App.on(App.EVENTS.workspaceFocus, () => focus());
  App.on(App.EVENTS.viewShown, (payload) => { if (payload.name === 'terminal') App.callView(App.terminal, 'onShow'); });
  App.on(App.EVENTS.pageStarting, () => App.terminal.resetBackend());
  App.on(App.EVENTS.localClosed, () => closeAllLocal());
  App.on(App.EVENTS.followChanged, (payload) => { if (payload.stored) renderFollow(); else onFollowChanged(payload.on); });
})();
