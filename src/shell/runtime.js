// The page side of the window shell, injected before any page script runs and only into the
// top frame of the application's own pages. It owns the invoke function, the callback
// registry on which ordered channels and events are built, drag regions and the delivery of
// batched channel messages. The token proves to the shell that a message comes from here.
(() => {
  'use strict';
  const token = '@OTL_TOKEN@';
  // The kinds of delivered items, filled in by the shell from its own table.
  const KIND = Object.freeze(JSON.parse('@OTL_DELIVERY_KINDS@'));
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.otlInvoke || !handlers.otlControl) return;
  const invokePort = handlers.otlInvoke;
  const controlPort = handlers.otlControl;
  const callbacks = new Map();

  const control = (op, extra) => controlPort.postMessage(Object.assign({ t: token, op }, extra));

  function newId() {
    const cell = new Uint32Array(1);
    for (;;) {
      crypto.getRandomValues(cell);
      if (cell[0] !== 0 && !callbacks.has(cell[0])) return cell[0];
    }
  }

  // An acknowledging callback keeps its raw bytes counted against its window until the page
  // calls acknowledge for them, so a consumer that takes bytes in later (a terminal emulator
  // parsing in its own time) holds the sender back instead of buffering without bound.
  function transformCallback(fn, once, options) {
    const id = newId();
    callbacks.set(id, { fn: typeof fn === 'function' ? fn : () => {}, once: !!once });
    control('register', { id, ack: !!(options && options.acknowledge) });
    return id;
  }

  function acknowledge(id, bytes) {
    if (callbacks.has(id) && Number.isInteger(bytes) && bytes > 0) control('ack', { id, bytes });
  }

  function unregisterCallback(id) {
    if (callbacks.delete(id)) control('unregister', { id });
  }

  function runCallback(id, value) {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) unregisterCallback(id);
    try {
      entry.fn(value);
    } catch (e) {
      setTimeout(() => { throw e; }, 0);
    }
  }

  function toBase64(bytes) {
    let binary = '';
    for (let i = 0; i < bytes.length; i += 32768) binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
    return btoa(binary);
  }

  function invoke(cmd, args) {
    const msg = { t: token, c: String(cmd) };
    try {
      // A byte body travels as Base64: script messages carry text reliably, typed arrays not.
      if (args instanceof ArrayBuffer) msg.b = toBase64(new Uint8Array(args));
      else if (ArrayBuffer.isView(args)) msg.b = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      else msg.a = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(e);
    }
    return post(msg);
  }

  // As invoke, with the arguments already written as JSON text: a large one (an upload chunk)
  // is then put together off the page's main thread rather than by JSON.stringify on it.
  function invokeJson(cmd, text) {
    return post({ t: token, c: String(cmd), a: String(text) });
  }

  // The page's upload slots (webext/upload_slots.hpp): the shell's web-process module gives
  // this document one writer once the page has loaded, which copies a chunk's bytes into a
  // free slot and answers generation * 8 + slot, or -1 when every slot is held. The first
  // writer given stays.
  let slotWriter = null;
  function adoptUploadSlots(writer) {
    if (!slotWriter && typeof writer === 'function') slotWriter = writer;
  }

  // As invokeJson, with a chunk's bytes put into an upload slot rather than into the text:
  // answers the call's promise, or null when there is no slot for them (no writer, or every
  // slot held), and the caller then sends the chunk as text.
  function invokeSlot(cmd, text, bytes) {
    if (!slotWriter || !(bytes instanceof Uint8Array)) return null;
    let where;
    try {
      where = slotWriter(bytes);
    } catch (_) {
      return null;
    }
    if (typeof where !== 'number' || where < 0) return null;
    const slot = where % 8;
    return post({ t: token, c: String(cmd), a: String(text), s: [slot, bytes.length, (where - slot) / 8] });
  }

  function post(msg) {
    return new Promise((resolve, reject) => {
      invokePort.postMessage(msg).then((answer) => {
        const text = String(answer);
        let value;
        try {
          value = JSON.parse(text.slice(1));
        } catch (e) {
          reject(String(e));
          return;
        }
        if (text[0] === '1') resolve(value);
        else reject(value);
      }, (e) => reject(e && e.message !== undefined ? e.message : String(e)));
    });
  }

  // Raw bytes from the shell's ASCII text, from character `at` on: 3 to 127 stand for
  // themselves, and 1 or 2 begin a pair (ChannelHub::append_page_bytes). Answers the bytes and
  // where the next item's text begins. A plain loop, which the engine compiles tight.
  function bytesOf(text, at, count) {
    const out = new Uint8Array(count);
    let i = at;
    for (let j = 0; j < count; j++) {
      const c = text.charCodeAt(i++);
      if (c > 2) out[j] = c;
      else {
        const d = text.charCodeAt(i++);
        out[j] = d < 0x40 ? d - 0x20 : (c === 1 ? d + 0x40 : d + 0x80);
      }
    }
    return [out, i];
  }

  // One batch from the shell: [callbackId, index, kind, payload] per message, in send order.
  // A json item carries a JSON value, bytes the count of its raw bytes (taken in turn from the
  // batch's bytes by `take`), end the end marker, and call a plain call of the callback with a
  // JSON value (shell events).
  function deliverItems(batch, take) {
    let at = 0;
    for (const item of batch) {
      const [id, index, kind, payload] = item;
      if (kind === KIND.call) runCallback(id, payload);
      else if (kind === KIND.end) runCallback(id, { index, end: true });
      else if (kind === KIND.bytes) {
        const [message, next] = take(at, payload);
        at = next;
        runCallback(id, { index, message });
      } else runCallback(id, { index, message: payload });
    }
  }

  // A batch by script call: its raw bytes as the text `bytes`.
  function deliver(batch, bytes) {
    deliverItems(batch, (at, count) => bytesOf(bytes, at, count));
  }

  // The same batch from the shell's web-process module, all its raw bytes in one typed array
  // read out of the page's byte ring. Each bytes item gets an array of its own (slice, not
  // subarray), so an item a consumer keeps does not keep the whole batch's memory alive.
  function deliverBinary(batch, bytes) {
    deliverItems(batch, (at, count) => [bytes.slice(at, at + count), at + count]);
  }

  // Drag regions: a press on an element that carries the marker itself starts a window move
  // on the first motion with the button held (starting it on the press would swallow the
  // second click of a double-click); a double-click toggles maximize.
  const DRAG_ATTR = 'data-drag-region';
  let armed = false;
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute(DRAG_ATTR)) return;
    if (e.detail === 2) {
      armed = false;
      e.preventDefault();
      control('toggleMaximize');
    } else {
      armed = true;
    }
  }, true);
  document.addEventListener('mousemove', (e) => {
    if (!armed) return;
    armed = false;
    if (e.buttons & 1) control('startDrag');
  }, true);
  document.addEventListener('mouseup', () => { armed = false; }, true);

  Object.defineProperty(window, '__OTL__', {
    value: Object.freeze({
      invoke,
      invokeJson,
      invokeSlot,
      hasUploadSlots: () => slotWriter !== null,
      transformCallback,
      unregisterCallback,
      acknowledge,
      dragRegionAttribute: DRAG_ATTR,
      events: Object.freeze({
        dragEnter: 'otl://drag-enter',
        dragOver: 'otl://drag-over',
        dragLeave: 'otl://drag-leave',
        dragDrop: 'otl://drag-drop',
      }),
      __deliver: deliver,
      __deliverBinary: deliverBinary,
      __adoptUploadSlots: adoptUploadSlots,
    }),
    configurable: false,
    enumerable: false,
    writable: false,
  });
})();
