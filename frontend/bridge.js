// The page's one way to the back end: window.api, whose groups call the program's commands by
// name with camelCase arguments, plus the ordered channel that streams arrive on and the
// page's Base64 codec and the reader of its failure envelope. Loaded before every other script.
(() => {
  'use strict';

  const shell = window.__OTL__;
  const UPLOAD_CHUNK = 1048576;
  // Chunk calls of one upload under way at once (measured: 3 is where the window's upload peaks).
  const CHUNKS_IN_FLIGHT = 3;
  // Slices read and encoded ahead of the calls.
  const CHUNKS_AHEAD = 2;
  const TRANSFER_LIMIT = 536870912;
  const ENCODE_WINDOW = 32768;
  const LOCAL = 'local';
  const DEFAULT_TASK_LIMIT = 50;
  const DEFAULT_LOG_BYTES = 65536;

  // Failures raised here carry their fields as a JSON text that readers recognise by prefix.
  const ENVELOPE_PREFIX = '{"__otl":1,';

  // The envelope's fields from a failure or its text, or null when it carries none.
  function readEnvelope(failure) {
    const text = typeof failure === 'string' ? failure
      : failure && typeof failure === 'object' && typeof failure.message === 'string' ? failure.message : null;
    if (text === null || !text.startsWith(ENVELOPE_PREFIX)) return null;
    try {
      const parsed = JSON.parse(text);
      return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : null;
    } catch (_) {
      return null;
    }
  }

  function coded(code, message, details) {
    const body = { __otl: 1, code, message };
    if (details && typeof details === 'object') Object.assign(body, details);
    const e = new Error(JSON.stringify(body));
    e.name = 'OtlError';
    return e;
  }

  function errorCode(failure) {
    if (failure && typeof failure.code === 'string') return failure.code;
    const envelope = readEnvelope(failure);
    return envelope && typeof envelope.code === 'string' ? envelope.code : undefined;
  }

  function errorMessage(failure) {
    if (typeof failure === 'string') return failure;
    if (failure && typeof failure.message === 'string') {
      const envelope = readEnvelope(failure.message);
      return envelope ? envelope.message : failure.message;
    }
    return String(failure);
  }

  function invoke(cmd, args) {
    if (!shell || typeof shell.invoke !== 'function') {
      return Promise.reject(coded('internal', 'The application shell is unavailable'));
    }
    return shell.invoke(cmd, args === undefined ? {} : args);
  }

  // As invoke, with the arguments already as JSON text.
  function invokeJson(cmd, text) {
    if (!shell || typeof shell.invokeJson !== 'function') {
      return Promise.reject(coded('internal', 'The application shell is unavailable'));
    }
    return shell.invokeJson(cmd, text);
  }

  const rethrowLater = (e) => setTimeout(() => { throw e; }, 0);

  // An ordered stream from the back end: messages {index, message} numbered from 0 and an
  // end marker {index, end: true}, delivered to the handler in index order.
  // With {acknowledge: true} a byte message comes with a second argument, a function the
  // handler calls once it has consumed the bytes; until then they count against the
  // channel's window in the shell, which holds the sender back.
  class IpcChannel {
    constructor(onmessage, options) {
      if (!shell || typeof shell.transformCallback !== 'function') {
        throw coded('internal', 'Channel support is unavailable');
      }
      this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
      this.nextIndex = 0;
      this.pending = new Map();
      this.endIndex = undefined;
      this.cleaned = false;
      this.acknowledging = !!(options && options.acknowledge) && typeof shell.acknowledge === 'function';
      this.unacknowledged = 0;
      this.ackScheduled = false;
      this.id = shell.transformCallback((raw) => this.receive(raw), false, { acknowledge: this.acknowledging });
    }

    // Acknowledgements of one turn go to the shell as one message.
    acknowledge(bytes) {
      if (this.cleaned || !(bytes > 0)) return;
      this.unacknowledged += bytes;
      if (this.ackScheduled) return;
      this.ackScheduled = true;
      Promise.resolve().then(() => {
        this.ackScheduled = false;
        const n = this.unacknowledged;
        this.unacknowledged = 0;
        if (!this.cleaned && n > 0) shell.acknowledge(this.id, n);
      });
    }

    receive(raw) {
      if (!raw || typeof raw !== 'object' || this.cleaned) return;
      if (raw.end === true) {
        if (raw.index === this.nextIndex) this.cleanup();
        else this.endIndex = raw.index;
        return;
      }
      if (raw.index === this.nextIndex) {
        this.deliver(raw.message);
        this.nextIndex += 1;
        while (this.pending.has(this.nextIndex)) {
          const next = this.pending.get(this.nextIndex);
          this.pending.delete(this.nextIndex);
          this.deliver(next);
          this.nextIndex += 1;
        }
        if (this.endIndex !== undefined && this.nextIndex === this.endIndex) this.cleanup();
      } else if (typeof raw.index === 'number' && raw.index > this.nextIndex) {
        this.pending.set(raw.index, raw.message);
      }
    }

    deliver(message) {
      if (this.acknowledging && message instanceof Uint8Array) {
        let done = false;
        const ack = () => {
          if (done) return;
          done = true;
          this.acknowledge(message.byteLength);
        };
        try {
          this.onmessage(message, ack);
        } catch (e) {
          ack();
          rethrowLater(e);
        }
        return;
      }
      try {
        this.onmessage(message);
      } catch (e) {
        rethrowLater(e);
      }
    }

    cleanup() {
      if (this.cleaned) return;
      this.cleaned = true;
      this.pending.clear();
      try { shell.unregisterCallback(this.id); } catch (_) { /* the shell may be gone */ }
    }

    release() { this.cleanup(); }

    toJSON() { return `__CHANNEL__:${this.id}`; }
  }

  // Base64 without a call per byte: the platform's own encoder where there is one, else the
  // text is built in windows and encoded once.
  function encodeBase64(bytes) {
    const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    if (typeof view.toBase64 === 'function') return view.toBase64();
    let binary = '';
    for (let i = 0; i < view.length; i += ENCODE_WINDOW) {
      binary += String.fromCharCode.apply(null, view.subarray(i, i + ENCODE_WINDOW));
    }
    return btoa(binary);
  }

  function decodeBase64(text) {
    const s = text == null ? '' : String(text);
    if (typeof Uint8Array.fromBase64 === 'function') {
      try { return Uint8Array.fromBase64(s); } catch (_) { /* fall back to the plain loop */ }
    }
    const binary = atob(s);
    const out = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
    return out;
  }

  const isLocal = (id) => id === LOCAL;
  // The command of the pair for where the file is, and its arguments (a remote one names its connection).
  const route = (id, localCmd, remoteCmd, args) => (isLocal(id)
    ? [localCmd, args]
    : [remoteCmd, Object.assign({ connectionId: id }, args)]);
  const pick = (id, localCmd, remoteCmd, args) => invoke(...route(id, localCmd, remoteCmd, args));
  // An upload chunk's call without its data: `chunked` sends the data after these arguments.
  const uploadChunkCall = (id, uploadId) => route(id, 'local_fs_upload_chunk', 'sftp_upload_chunk', { uploadId });
  const optional = (options, keys) => {
    const out = {};
    for (const k of keys) if (options && options[k] !== undefined) out[k] = options[k];
    return out;
  };

  const withFlags = (record) => Object.assign({}, record, {
    has_password: !!record.hasPassword,
    has_private_key: !!record.hasPrivateKey,
    has_passphrase: !!record.hasPassphrase,
  });

  function shapeProfile(profile) {
    const out = withFlags(profile);
    out.jump = Array.isArray(profile.jump) ? profile.jump.map(withFlags) : [];
    return out;
  }

  const SECRET_FIELDS = [
    ['password', 'clearPassword'],
    ['passphrase', 'clearPassphrase'],
    ['privateKey', 'clearPrivateKey'],
  ];
  function clearNullSecrets(record) {
    const out = Object.assign({}, record);
    for (const [field, flag] of SECRET_FIELDS) {
      if (out[field] === null) {
        delete out[field];
        out[flag] = true;
      }
    }
    return out;
  }

  function shapeSaveInput(input) {
    const out = clearNullSecrets(input || {});
    if (!out.homeDir) out.homeDir = '';
    if (Array.isArray(out.jump)) out.jump = out.jump.map(clearNullSecrets);
    return out;
  }

  const entryType = (e) => (e.isSymlink ? 'symlink' : e.isDir ? 'dir' : 'file');
  const shapeEntry = (e) => ({ name: e.name, path: e.path, type: entryType(e), size: e.len });
  const shapeStat = (s) => ({ type: s.isDir ? 'dir' : 'file', size: s.size, mtime: s.mtime, mode: s.mode });

  const utf8Strict = () => new TextDecoder('utf-8', { fatal: true });

  function shapeRead(answer, options) {
    const total = answer.totalSize !== undefined && answer.totalSize !== null ? answer.totalSize : answer.bytes;
    const truncated = answer.truncated === true;
    const common = {
      size: total, totalSize: total, bytes: answer.bytes, truncated, mtime: answer.mtime, mode: answer.mode,
    };
    if (options && options.encoding === 'base64') {
      return Object.assign(common, {
        content: answer.base64, encoding: 'base64', binary: false, bom: false, truncatedChar: false,
      });
    }
    const bytes = decodeBase64(answer.base64);
    if (bytes.includes(0)) return Object.assign(common, { binary: true });
    const bom = bytes.length >= 3 && bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf;
    try {
      return Object.assign(common, { content: utf8Strict().decode(bytes), binary: false, bom, truncatedChar: false });
    } catch (_) { /* maybe a character cut by the truncation */ }
    if (truncated) {
      for (let cut = 1; cut <= 3 && cut < bytes.length; cut++) {
        try {
          const content = utf8Strict().decode(bytes.subarray(0, bytes.length - cut));
          return Object.assign(common, { content, binary: false, bom, truncatedChar: true });
        } catch (_) { /* cut one more */ }
      }
    }
    return Object.assign(common, { binary: true });
  }

  // A chunk command's arguments as JSON text: head (the other arguments, without the closing
  // brace) and the slice's Base64, which needs no escaping.
  const chunkJson = (head, base64) => `${head},"base64":"${base64}"}`;

  // A slice read on the page's main thread, as bytes ({bytes}: a stream request, read here as
  // a slice) or encoded into its call's arguments ({length, json}).
  function readHere(entry) {
    if (entry.bytes) return Promise.resolve(encodeHere(entry.bytes, entry.head));
    if (entry.stream !== undefined) {
      return entry.blob.slice(entry.from, entry.from + entry.want).arrayBuffer()
        .then((buffer) => ({ bytes: new Uint8Array(buffer) }));
    }
    return entry.blob.arrayBuffer().then((buffer) => encodeHere(new Uint8Array(buffer), entry.head));
  }
  const encodeHere = (bytes, head) => ({ length: bytes.length, json: chunkJson(head, bytes.length ? encodeBase64(bytes) : '') });

  // Slices are read (and, for the text form, encoded and put into their call's arguments) on
  // a worker (upload-worker.js), so the page's main thread only sends. One worker serves every
  // upload, made on first use; where none can be made, or the one made fails, the work is
  // done here as before.
  const encoder = { worker: null, broken: false, nextTicket: 1, nextStream: 1, waiting: new Map() };
  function encoderWorker() {
    if (encoder.worker || encoder.broken) return encoder.worker;
    if (typeof Worker !== 'function') {
      encoder.broken = true;
      return null;
    }
    try {
      encoder.worker = new Worker('upload-worker.js');
    } catch (_) {
      encoder.broken = true;
      return null;
    }
    encoder.worker.onmessage = (event) => {
      const answer = event.data || {};
      const entry = encoder.waiting.get(answer.ticket);
      if (!entry) return;
      encoder.waiting.delete(answer.ticket);
      if (!answer.error) {
        entry.resolve(answer.bytes ? { bytes: answer.bytes } : { length: answer.length, json: answer.json });
        return;
      }
      const e = new Error(answer.error.message);
      e.name = answer.error.name;
      entry.reject(e);
    };
    encoder.worker.onerror = (event) => {
      if (event && typeof event.preventDefault === 'function') event.preventDefault();
      try { encoder.worker.terminate(); } catch (_) { /* gone already */ }
      encoder.worker = null;
      encoder.broken = true;
      const stranded = [...encoder.waiting.values()];
      encoder.waiting.clear();
      for (const entry of stranded) readHere(entry).then(entry.resolve, entry.reject);
    };
    return encoder.worker;
  }
  // One request to the worker (see upload-worker.js): {blob, head} reads and encodes a slice,
  // {bytes, head} encodes bytes already read, {stream, blob, from, want} reads the next slice
  // of a file as bytes.
  function askWorker(entry) {
    const worker = encoderWorker();
    if (!worker) return readHere(entry);
    return new Promise((resolve, reject) => {
      const ticket = encoder.nextTicket++;
      encoder.waiting.set(ticket, Object.assign({ resolve, reject }, entry));
      worker.postMessage(Object.assign({ ticket }, entry));
    });
  }
  function closeStream(stream) {
    if (encoder.worker) encoder.worker.postMessage({ stream, close: true });
  }

  // The window's upload slots are there for this page: chunks then go as bytes (the shell
  // reads them out of shared memory), never through Base64.
  const haveSlots = () => !!shell && typeof shell.invokeSlot === 'function' && typeof shell.hasUploadSlots === 'function'
    && shell.hasUploadSlots();

  // Sends a picked file in 1 MiB chunks with up to CHUNKS_IN_FLIGHT calls under way at once:
  // the back end applies an upload's chunks in the order they were called, so the round trip
  // of one call no longer holds the next back. The next CHUNKS_AHEAD slices are read (and,
  // without upload slots, encoded) on the worker while the calls before them are under way.
  // With upload slots a chunk's bytes go into a slot and its call names the slot; a chunk
  // that finds no free slot is encoded then and goes as text. Progress follows the calls as
  // they settle, in order. The first failure after the begin stops the sending: once every
  // call in flight has settled, the upload is aborted once and the failure that stopped it is
  // passed on.
  async function chunked(file, options, steps) {
    const size = file ? file.size : undefined;
    if (typeof size !== 'number' || !Number.isFinite(size) || size < 0) {
      throw coded('EINVAL', steps.noSizeMessage);
    }
    if (size > TRANSFER_LIMIT) {
      throw coded('ETOOLARGE', `File is ${size} bytes; ${steps.limitWords} ${TRANSFER_LIMIT} bytes`,
        { size, maxBytes: TRANSFER_LIMIT });
    }
    const id = await steps.begin(size);
    const [command, others] = steps.chunkCall(id);
    const head = JSON.stringify(others).slice(0, -1);
    const raw = !!steps.slots && haveSlots();
    // With slots the file is read as one stream: the whole of it as it was picked.
    const stream = raw ? encoder.nextStream++ : undefined;
    const whole = raw ? file.slice(0, size) : null;
    // Slices asked for ahead, in file order: {from, ready}.
    const ahead = [];
    let planned = 0;
    const plan = () => {
      while (planned < size && ahead.length < CHUNKS_AHEAD) {
        const from = planned;
        planned = Math.min(size, from + UPLOAD_CHUNK);
        const ready = raw ? askWorker({ stream, blob: whole, from, want: planned - from })
          : askWorker({ blob: file.slice(from, planned), head });
        ready.catch(() => { /* seen when awaited; a chunk that failed first makes it moot */ });
        ahead.push({ from, ready });
      }
    };
    // Posts the call of one slice ({bytes} or {length, json}): into a slot where one is free,
    // else as text. Calls are posted in file order: the text of a chunk that found no slot is
    // made before the next chunk goes.
    // Answers {call} with the call's promise, or, for a chunk that found no slot, {later}: a
    // promise of {call} once its text is made.
    const post = (piece) => {
      const bySlot = piece.bytes ? shell.invokeSlot(command, `${head}}`, piece.bytes) : null;
      if (bySlot) return { call: bySlot };
      if (!piece.bytes) return { call: invokeJson(command, piece.json) };
      const encoding = askWorker({ bytes: piece.bytes, head });
      return { later: encoding.then((text) => ({ call: invokeJson(command, text.json) })) };
    };
    // Answers where the upload stands once this chunk is in.
    const send = async (call, after) => {
      await call;
      return after;
    };
    const inFlight = [];
    let failure = null;  // the first chunk call to fail, in the order they settle
    try {
      let queued = 0;
      let sent = 0;
      plan();
      while (sent < size) {
        if (failure) throw failure.error;
        if (queued < size && inFlight.length < CHUNKS_IN_FLIGHT) {
          // A slice that came back short moves the rest: what was asked beyond it is dropped.
          if (!ahead.length || ahead[0].from !== queued) {
            ahead.length = 0;
            planned = queued;
            plan();
          }
          const piece = await ahead.shift().ready;
          const length = piece.bytes ? piece.bytes.length : piece.length;
          if (length === 0) throw coded('EIO', 'The file ended before its size was read');
          if (failure) throw failure.error;
          const after = queued + length;
          let posted = post(piece);
          if (posted.later) posted = await posted.later;
          const sending = send(posted.call, after);
          sending.catch((e) => { if (!failure) failure = { error: e }; });
          inFlight.push(sending);
          queued = after;
          plan();
          continue;
        }
        sent = await inFlight[0];
        inFlight.shift();
        if (options && typeof options.onProgress === 'function') options.onProgress(sent, size);
      }
      return await steps.finish(id);
    } catch (e) {
      const stop = failure ? failure.error : e;
      // An abort overtaking a chunk still under way would race its write.
      await Promise.allSettled(inFlight);
      try { await steps.abort(id); } catch (_) { /* the original failure matters */ }
      throw stop;
    } finally {
      if (raw) closeStream(stream);
    }
  }

  function lastSegment(path) {
    const parts = String(path || '').split(/[\\/]/).filter((p) => p !== '');
    return parts.length ? parts[parts.length - 1] : '';
  }

  // A forward row as saved: the stored bind port, not the one a running forward got.
  function rowForSave(row) {
    const out = Object.assign({}, row);
    const configured = out.configuredBindPort;
    delete out.configuredBindPort;
    if (Number.isInteger(configured)) out.bindPort = configured;
    return out;
  }
  const saveForwards = (id, rows) => invoke('forwards_save', { id, forwards: rows.map(rowForSave) });
  const listForwards = (id) => invoke('forwards_list', { id });
  const newForwardId = () => `fwd-${Date.now()}-${Math.random().toString(36).slice(2, 8)}`;

  // handlers {onData, onControl, acknowledge}: with acknowledge the data handler is called as
  // onData(bytes, done) and calls done once it has consumed the bytes.
  function openTerminal(command, args, handlers) {
    const h = handlers || {};
    const onData = new IpcChannel(h.onData, { acknowledge: h.acknowledge === true });
    let onControl;
    try {
      onControl = new IpcChannel(h.onControl);
    } catch (e) {
      onData.cleanup();
      throw e;
    }
    return invoke(command, Object.assign({}, args, { onData, onControl })).then(
      (answer) => Object.assign({}, answer, { onData, onControl }),
      (e) => {
        onData.cleanup();
        onControl.cleanup();
        throw e;
      },
    );
  }

  const SETTING_KEYS = { 'ui.theme': 'theme', 'ui.lang': 'language' };
  const settingKey = (key) => (Object.prototype.hasOwnProperty.call(SETTING_KEYS, key) ? SETTING_KEYS[key] : key);

  function on(event, handler) {
    if (!shell || typeof shell.transformCallback !== 'function') return () => {};
    const fn = typeof handler === 'function' ? handler : () => {};
    let ended = false;
    let eventId;
    const callbackId = shell.transformCallback((raw) => {
      const payload = raw && typeof raw === 'object' && Object.prototype.hasOwnProperty.call(raw, 'payload')
        ? raw.payload : raw;
      try { fn(payload); } catch (e) { rethrowLater(e); }
    });
    const unregister = () => { try { shell.unregisterCallback(callbackId); } catch (_) { /* gone */ } };
    const unlisten = (id) => invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: callbackId }).then((id) => {
      if (ended) {
        unregister();
        unlisten(id);
      } else {
        eventId = id;
      }
    }, () => unregister());
    return () => {
      if (ended) return;
      ended = true;
      if (eventId !== undefined) {
        unregister();
        unlisten(eventId);
        eventId = undefined;
      }
    };
  }

  const unsupported = (feature) => () => Promise.reject(
    coded('unsupported', `${feature} is not available until its migration batch is complete`));

  const api = {
    connections: {
      list: () => invoke('connections_list').then((rows) => (Array.isArray(rows) ? rows.map(shapeProfile) : rows)),
      save: (input) => invoke('connection_save', { input: shapeSaveInput(input) }),
      delete: (id) => invoke('connection_delete', { id }),
      setRestoreForwards: (id, enabled) => invoke('connection_set_restore_forwards', { id, enabled }),
    },
    sshconfig: {
      preview: () => invoke('ssh_config_preview'),
      import: (names) => invoke('ssh_config_import', { names }),
    },
    session: {
      connect: (configOrId) => invoke('session_connect', {
        request: typeof configOrId === 'string' ? { connectionId: configOrId } : configOrId,
      }),
      disconnect: (id) => invoke('ssh_disconnect', { connectionId: id }),
      reconnect: async (id) => {
        try {
          await invoke('ssh_disconnect', { connectionId: id });
        } catch (e) {
          if (errorCode(e) !== 'not_found') throw e;
        }
        return api.session.connect(id);
      },
      status: () => invoke('session_status'),
    },
    fs: {
      home: (id) => (isLocal(id) ? invoke('local_fs_home') : invoke('sftp_realpath', { connectionId: id, path: '.' })),
      realpath: (id, path) => pick(id, 'local_fs_realpath', 'sftp_realpath', { path }),
      list: (id, path) => pick(id, 'local_fs_list', 'sftp_list', { path })
        .then((entries) => ({ entries: (entries || []).map(shapeEntry) })),
      stat: (id, path) => pick(id, 'local_fs_stat', 'sftp_stat', { path }).then(shapeStat),
      read: (id, path, options) => pick(id, 'local_fs_read', 'sftp_read',
        Object.assign({ path }, optional(options, ['maxBytes', 'truncate']))).then((a) => shapeRead(a, options)),
      write: (id, path, content, options) => pick(id, 'local_fs_write', 'sftp_write', {
        path,
        base64: encodeBase64(new TextEncoder().encode(content == null ? '' : String(content))),
        expectedMtime: options && options.expectedMtime !== undefined ? options.expectedMtime : null,
        mode: options && options.mode !== undefined ? options.mode : null,
      }),
      mkdir: (id, path, options) => pick(id, 'local_fs_mkdir', 'sftp_mkdir',
        { path, recursive: !!(options && options.recursive) }),
      rename: (id, oldPath, newPath, options) => pick(id, 'local_fs_rename', 'sftp_rename',
        { oldPath, newPath, overwrite: !!(options && options.overwrite) }),
      remove: (id, path, options) => pick(id, 'local_fs_remove', 'sftp_remove',
        { path, recursive: !!(options && options.recursive) }),
      uploadBegin: (id, path, size, overwrite) => pick(id, 'local_fs_upload_begin', 'sftp_upload_begin',
        { path, size, overwrite: !!overwrite }),
      uploadChunk: (id, uploadId, base64) => {
        const [command, args] = uploadChunkCall(id, uploadId);
        return invoke(command, Object.assign(args, { base64 }));
      },
      uploadFinish: (id, uploadId) => pick(id, 'local_fs_upload_finish', 'sftp_upload_finish', { uploadId }),
      uploadAbort: (id, uploadId) => pick(id, 'local_fs_upload_abort', 'sftp_upload_abort', { uploadId }),
      upload: (id, path, file, options) => chunked(file, options, {
        noSizeMessage: 'Upload requires a local file with a numeric size',
        limitWords: 'the upload limit is',
        begin: (size) => api.fs.uploadBegin(id, path, size, options && options.overwrite)
          .then((answer) => answer.uploadId),
        chunkCall: (uploadId) => uploadChunkCall(id, uploadId),
        // Its chunk commands take a chunk's bytes from the upload slots.
        slots: true,
        finish: (uploadId) => api.fs.uploadFinish(id, uploadId),
        abort: (uploadId) => api.fs.uploadAbort(id, uploadId),
      }),
      downloadDir: () => invoke('local_download_dir'),
      download: async (id, path, options) => {
        const info = await invoke('local_download_dir');
        const dir = info && typeof info === 'object' ? info.dir : info;
        const fileName = options && options.fileName ? options.fileName : lastSegment(path);
        const overwrite = !!(options && options.overwrite);
        const answer = isLocal(id)
          ? await invoke('local_fs_download', { path, fileName, overwrite })
          : await invoke('sftp_download', { connectionId: id, remotePath: path, fileName, overwrite });
        return { localPath: answer.localPath, size: answer.size, dir };
      },
    },
    transfer: {
      snapshot: () => invoke('transfer_snapshot'),
      subscribe: (onmessage) => {
        let channel;
        try {
          channel = new IpcChannel(onmessage);
        } catch (e) {
          return Promise.reject(e);
        }
        return invoke('transfer_subscribe', { channel }).then(() => channel, (e) => {
          channel.cleanup();
          throw e;
        });
      },
      settingsGet: () => invoke('transfer_settings_get'),
      settingsSet: (stationDir, quotaBytes) => invoke('transfer_settings_set', {
        stationDir: stationDir === undefined ? null : stationDir,
        quotaBytes: quotaBytes === undefined ? null : quotaBytes,
      }),
      addRemote: (connectionId, paths) => invoke('transfer_add_remote', { connectionId, paths }),
      addLocalNative: (paths) => invoke('transfer_add_local_native', { paths }),
      addLocalVirtual: (paths) => invoke('transfer_add_local_virtual', { paths }),
      stageBegin: (name, size) => invoke('transfer_stage_local_begin', { name, size }),
      stageChunk: (stagingId, base64) => invoke('transfer_stage_local_chunk', { stagingId, base64 }),
      stageFinish: (stagingId) => invoke('transfer_stage_local_finish', { stagingId }),
      stageAbort: (stagingId) => invoke('transfer_stage_local_abort', { stagingId }),
      stageFile: (file, options) => chunked(file, options, {
        noSizeMessage: 'Staging requires a local file with a numeric size',
        limitWords: 'the staging limit is',
        begin: (size) => api.transfer.stageBegin(file.name, size).then((answer) => answer.stagingId),
        chunkCall: (stagingId) => ['transfer_stage_local_chunk', { stagingId }],
        finish: (stagingId) => api.transfer.stageFinish(stagingId),
        abort: (stagingId) => api.transfer.stageAbort(stagingId),
      }),
      planSend: (connectionId, targetDir, entryIds) => invoke('transfer_plan_send', { connectionId, targetDir, entryIds }),
      executeSend: (planId, decisions) => invoke('transfer_execute_send', { planId, decisions }),
      cancelJob: (jobId) => invoke('transfer_cancel_job', { jobId }),
      cancelBatch: (batchId) => invoke('transfer_cancel_batch', { batchId }),
      retryFetch: (entryId) => invoke('transfer_retry_fetch', { entryId }),
      removeEntry: (entryId) => invoke('transfer_remove_entry', { entryId }),
      clear: (cancelRunning) => invoke('transfer_clear', { cancelRunning: !!cancelRunning }),
    },
    exec: (id, command, options) => invoke('exec', Object.assign({ connectionId: id, command },
      optional(options, ['timeoutMs', 'maxBytes']))),
    approvals: {
      list: () => invoke('approvals_list'),
      decide: (id, allow, reason) => invoke('approvals_decide', {
        id, allow: !!allow, reason: reason === undefined || reason === null ? null : String(reason),
      }),
    },
    agents: {
      start: (request) => invoke('agent_start', { request }),
      cancel: (taskId) => invoke('agent_task_cancel', { taskId: String(taskId) }),
      tasks: (limit) => invoke('agent_tasks_list', { limit: limit === undefined || limit === null ? DEFAULT_TASK_LIMIT : limit }),
      log: (taskId, maxBytes) => invoke('agent_task_log', {
        taskId, maxBytes: maxBytes === undefined || maxBytes === null ? DEFAULT_LOG_BYTES : maxBytes,
      }),
    },
    terminal: {
      open: (id, cols, rows, handlers) => openTerminal('terminal_open', { connectionId: id, cols, rows }, handlers),
      write: (terminalId, data) => invoke('terminal_write', { terminalId, data }),
      resize: (terminalId, cols, rows) => invoke('terminal_resize', { terminalId, cols, rows }),
      close: (terminalId) => invoke('terminal_close', { terminalId }),
      closeAll: () => invoke('terminal_close_all'),
    },
    localTerminal: {
      open: (cols, rows, handlers) => openTerminal('local_terminal_open', { cols, rows }, handlers),
    },
    forward: {
      list: (id) => listForwards(id),
      start: (id, fid) => invoke('forward_start', { connectionId: id, forwardId: fid }),
      add: async (id, definition) => {
        const before = await listForwards(id);
        const def = Object.assign({}, definition);
        if (!def.id) def.id = newForwardId();
        // Saved before it starts: the back end starts what is saved.
        await saveForwards(id, before.concat([def]));
        try {
          return await invoke('forward_start', { connectionId: id, forwardId: def.id });
        } catch (e) {
          try { await saveForwards(id, before); } catch (_) { /* the start failure matters */ }
          throw e;
        }
      },
      stop: (id, fid) => invoke('tunnel_stop', { tunnelId: fid }),
      restart: (id, fid) => invoke('forward_start', { connectionId: id, forwardId: fid }),
      remove: async (id, fid) => {
        try { await invoke('tunnel_stop', { tunnelId: fid }); } catch (_) { /* may not be running */ }
        const rows = await listForwards(id);
        return saveForwards(id, rows.filter((row) => row.id !== fid));
      },
      checkHealth: async (id) => {
        const rows = await listForwards(id);
        return rows.find((row) => row.status === 'active') || null;
      },
      setGroup: async (id, fid, group) => {
        const rows = await listForwards(id);
        await saveForwards(id, rows.map((row) => (row.id === fid ? Object.assign({}, row, { group }) : row)));
        const after = await listForwards(id);
        return after.find((row) => row.id === fid) || null;
      },
      batch: async (id, input) => {
        const opts = input || {};
        const rows = await listForwards(id);
        let targets;
        if (Array.isArray(opts.ids)) targets = rows.filter((row) => opts.ids.includes(row.id));
        else if (opts.group === '__ungrouped__') targets = rows.filter((row) => !row.group);
        else targets = rows.filter((row) => row.group === opts.group);
        let succeeded = 0;
        const failed = [];
        for (const row of targets) {
          try {
            if (opts.action === 'start') await invoke('forward_start', { connectionId: id, forwardId: row.id });
            else await invoke('tunnel_stop', { tunnelId: row.id });
            succeeded += 1;
          } catch (e) {
            failed.push({ id: row.id, error: { code: errorCode(e) || 'internal', message: errorMessage(e) } });
          }
        }
        return { forwards: await listForwards(id), succeeded, failed };
      },
    },
    settings: {
      get: (key, fallback) => invoke('settings_get', { key: settingKey(key), default: fallback === undefined ? null : fallback }),
      set: (key, value) => invoke('settings_set', { key: settingKey(key), value }),
    },
    dialog: {
      openFile: unsupported('File picker upload'),
      openDirectory: unsupported('Directory picker'),
      saveFile: unsupported('File picker download'),
    },
    app: {
      info: () => invoke('app_info').then((info) => Object.assign({}, info, { encryptionAvailable: true })),
      rebuildMenu: () => Promise.resolve(),
    },
    window: {
      setMini: (mini, pinned) => invoke('window_set_mini', { mini, pinned }),
      state: () => invoke('window_state'),
      minimize: () => invoke('window_minimize'),
      toggleMaximize: () => invoke('window_toggle_maximize'),
      close: () => invoke('window_close'),
    },
    agentService: {
      status: () => invoke('agent_service_status'),
      start: () => invoke('agent_service_start'),
      stop: () => invoke('agent_service_stop'),
    },
    on,
    coded,
    errorCode,
  };

  Object.defineProperty(window, 'api', { value: Object.freeze(api), writable: false, configurable: false });
  window.IpcChannel = IpcChannel;
  window.OtlBase64 = Object.freeze({ encode: encodeBase64, decode: decodeBase64 });
  window.OtlEnvelope = Object.freeze({ read: readEnvelope });
})();
