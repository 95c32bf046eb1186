// Reads and Base64-encodes the slices of uploads for bridge.js, off the page's main thread, so
// that the next chunk is encoded while the calls before it are under way. Each request is
// {ticket, blob, head}: head is the chunk command's other arguments as JSON text without its
// closing brace, and the answer {ticket, length, json} carries the whole arguments text, so
// the page's main thread neither encodes nor stringifies. A failed read answers
// {ticket, error: {name, message}}. One answer per request, in no promised order (the page
// matches them by ticket).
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

self.onmessage = async (event) => {
  const { ticket, blob, head } = event.data || {};
  try {
    const bytes = new Uint8Array(await blob.arrayBuffer());
    const base64 = bytes.length ? encodeBase64(bytes) : '';
    self.postMessage({ ticket, length: bytes.length, json: `${head},"base64":"${base64}"}` });
  } catch (e) {
    const error = { name: e && e.name ? String(e.name) : 'Error', message: e && e.message !== undefined ? String(e.message) : String(e) };
    self.postMessage({ ticket, error });
  }
};
