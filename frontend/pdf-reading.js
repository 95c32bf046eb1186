// The PDF view of the Files tab. AppPdfReading holds its limits and arithmetic (strict Base64,
// scales, the canvas size) side-effect free; the view below it hangs on App.files.
(function () {
  'use strict';

  const MAX_PDF_BYTES = 20971520;
  const IMAGE_PREVIEW_MAX_BYTES = 20971520;
  const MIN_SCALE = 0.25;
  const MAX_SCALE = 4;
  const ZOOM_STEP = 1.25;
  const FIT_MARGIN = 24;

  const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  const B64_VALUE = new Int16Array(128).fill(-1);
  for (let i = 0; i < B64.length; i++) B64_VALUE[B64.charCodeAt(i)] = i;

  // Strict standard Base64: ASCII whitespace ignored, at most two "=" and only at the end, a
  // body of 4n+1 characters or a padded length off a multiple of 4 refused. Null when refused.
  function base64ToBytes(text) {
    if (typeof text !== 'string') return null;
    const s = text.replace(/[\t\n\f\r ]/g, '');
    const pad = /=*$/.exec(s)[0].length;
    if (pad > 2) return null;
    const body = s.slice(0, s.length - pad);
    if (pad > 0 && s.length % 4 !== 0) return null;
    if (body.length % 4 === 1) return null;
    const out = new Uint8Array(Math.floor((body.length * 3) / 4));
    let acc = 0;
    let bits = 0;
    let o = 0;
    for (let i = 0; i < body.length; i++) {
      const code = body.charCodeAt(i);
      const v = code < 128 ? B64_VALUE[code] : -1;
      if (v < 0) return null;
      acc = (acc << 6) | v;
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out[o++] = (acc >> bits) & 0xff;
      }
    }
    return out;
  }

  const round3 = (n) => Math.round(n * 1000) / 1000;
  const round2 = (n) => Math.round(n * 100) / 100;

  function clampScale(scale) {
    const s = Number(scale);
    if (!Number.isFinite(s)) return 1;
    return round3(Math.min(MAX_SCALE, Math.max(MIN_SCALE, s)));
  }

  // The fit-width scale of a page of that width at scale 1 in a stage of that width.
  function fitWidthScale(stageWidth, pageWidth) {
    if (!(pageWidth > 0) || !Number.isFinite(pageWidth) || !Number.isFinite(stageWidth)) return MIN_SCALE;
    return clampScale(Math.max(1, stageWidth - FIT_MARGIN) / pageWidth);
  }

  const zoomIn = (scale) => clampScale(scale * ZOOM_STEP);
  const zoomOut = (scale) => clampScale(scale / ZOOM_STEP);

  // The screen's pixel ratio clamped to 1 … 2.
  function pixelRatio(ratio) {
    const r = Number(ratio);
    if (!Number.isFinite(r)) return 1;
    return Math.min(2, Math.max(1, r));
  }

  // Backing store and displayed size of the canvas for a viewport in CSS pixels.
  function canvasSize(viewportWidth, viewportHeight, ratio) {
    const r = pixelRatio(ratio);
    return {
      width: Math.max(1, Math.floor(viewportWidth * r)),
      height: Math.max(1, Math.floor(viewportHeight * r)),
      cssWidth: round2(viewportWidth),
      cssHeight: round2(viewportHeight),
      ratio: r,
    };
  }

  const canvasRule = (cssWidth, cssHeight) => `#pdf-canvas { width: ${cssWidth}px; height: ${cssHeight}px; }`;

  window.AppPdfReading = Object.freeze({
    MAX_PDF_BYTES, IMAGE_PREVIEW_MAX_BYTES, MIN_SCALE, MAX_SCALE, ZOOM_STEP, FIT_MARGIN,
    base64ToBytes, clampScale, fitWidthScale, zoomIn, zoomOut, pixelRatio, canvasSize, canvasRule,
  });
})();
