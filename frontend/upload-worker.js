// The worker that reads and Base64-encodes the slices of a file being uploaded, so the page's
// own thread only hands finished chunks to the back end. Not a page module: bridge.js starts it
// for one upload and ends it with the upload. A message {id, file, from, to} is answered with
// {id, length, base64}, or {id, error} when the file can not be read.
'use strict';

const ENCODE_WINDOW = 32768;

function encodeBase64(bytes) {
  if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
  let binary = '';
  for (let i = 0; i < bytes.length; i += ENCODE_WINDOW) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + ENCODE_WINDOW));
  }
  return btoa(binary);
}

self.onmessage = async (event) => {
  const { id, file, from, to } = event.data || {};
  try {
    const bytes = new Uint8Array(await file.slice(from, to).arrayBuffer());
    self.postMessage({ id, length: bytes.length, base64: bytes.length ? encodeBase64(bytes) : '' });
  } catch (e) {
    self.postMessage({ id, error: String((e && e.message) || e) });
  }
};
