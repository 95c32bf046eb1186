// Reads the slices of uploads for bridge.js off the page's main thread, and Base64-encodes the
// ones that go as text, so that the next chunk is ready while the calls before it are under
// way. Requests, each answered once, in no promised order (the page matches them by ticket):
// - {ticket, blob, head}: reads the slice; answers {ticket, length, json}, json being the
//   chunk command's whole arguments text (head is its other arguments as JSON text without
//   its closing brace), so the page's main thread neither encodes nor stringifies;
// - {ticket, bytes, head}: encodes bytes already read, answered the same way;
// - {ticket, stream, blob, from, want}: `want` bytes of the file `blob` from `from` on (fewer
//   only at its end), read as one stream per key `stream` (far cheaper than a read per slice;
//   a request that is not where the stream stands is read as a slice); answers
//   {ticket, bytes}, the bytes handed over, not copied. Reads of one key run in request order.
// - {stream, close: true}: that stream is done with (no answer).
// A failed read answers {ticket, error: {name, message}}.
'use strict';

const ENCODE_WINDOW = 32768;

// As OtlBase64.encode in bridge.js: the platform's encoder where there is one.
function encodeBase64(bytes) {
  if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
  let binary = '';
  for (let i = 0; i < bytes.length; i += ENCODE_WINDOW) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + ENCODE_WINDOW));
  }
  return btoa(binary);
}

// One file read front to back, in slices of the asked size.
class StreamSlices {
  constructor(blob) {
    this.blob = blob;
    this.reader = blob.stream().getReader();
    this.rest = null;
    this.done = false;
    this.at = 0;
    this.turn = Promise.resolve();
  }
  next(from, want) {
    const read = this.turn.then(async () => {
      if (from !== this.at) return new Uint8Array(await this.blob.slice(from, from + want).arrayBuffer());
      const bytes = await this.read(want);
      this.at += bytes.length;
      return bytes;
    });
    this.turn = read.catch(() => {});
    return read;
  }
  async read(want) {
    const out = new Uint8Array(want);
    let have = 0;
    while (have < want) {
      if (!this.rest) {
        if (this.done) break;
        const { done, value } = await this.reader.read();
        if (done) {
          this.done = true;
          break;
        }
        this.rest = value;
      }
      const take = Math.min(want - have, this.rest.length);
      out.set(this.rest.subarray(0, take), have);
      have += take;
      this.rest = take < this.rest.length ? this.rest.subarray(take) : null;
    }
    return have === want ? out : out.slice(0, have);
  }
  close() {
    this.reader.cancel().catch(() => {});
  }
}
const streams = new Map();

self.onmessage = async (event) => {
  const { ticket, blob, bytes: given, head, stream, from, want, close } = event.data || {};
  try {
    if (stream !== undefined) {
      if (close) {
        const s = streams.get(stream);
        streams.delete(stream);
        if (s) s.close();
        return;
      }
      if (!streams.has(stream)) streams.set(stream, new StreamSlices(blob));
      const bytes = await streams.get(stream).next(from, want);
      self.postMessage({ ticket, bytes }, [bytes.buffer]);
      return;
    }
    const bytes = given instanceof Uint8Array ? given : new Uint8Array(await blob.arrayBuffer());
    const base64 = bytes.length ? encodeBase64(bytes) : '';
    self.postMessage({ ticket, length: bytes.length, json: `${head},"base64":"${base64}"}` });
  } catch (e) {
    const error = { name: e && e.name ? String(e.name) : 'Error', message: e && e.message !== undefined ? String(e.message) : String(e) };
    self.postMessage({ ticket, error });
  }
};
