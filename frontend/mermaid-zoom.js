// The geometry of the diagram viewer. The shown rectangle (the picture's viewBox) always has the
// stage's aspect ratio, so the scale is the stage width over the shown width and one unit is one
// CSS pixel at scale 1. Side-effect free; the viewer is in file-views.js.
(function () {
  'use strict';

  const MIN_SCALE = 0.25;
  const MAX_SCALE = 4;
  const BUTTON_IN = 1.25;
  const BUTTON_OUT = 0.8;
  const KEY_STEP = 1.25;
  const WHEEL_STEP = 1.1;
  const FALLBACK = Object.freeze({ x: 0, y: 0, w: 800, h: 600 });

  const NUMBER = '[-+]?(?:\\d+\\.?\\d*|\\.\\d+)(?:[eE][-+]?\\d+)?';
  const VIEWBOX_RE = new RegExp(`^\\s*(${NUMBER})(?:\\s*,\\s*|\\s+)(${NUMBER})(?:\\s*,\\s*|\\s+)(${NUMBER})(?:\\s*,\\s*|\\s+)(${NUMBER})\\s*$`);

  // Four numbers separated by blanks or commas, with a positive width and height; else null.
  function parseViewBox(text) {
    if (typeof text !== 'string') return null;
    const m = VIEWBOX_RE.exec(text);
    if (!m) return null;
    const [x, y, w, h] = m.slice(1, 5).map(Number);
    if (![x, y, w, h].every(Number.isFinite) || w <= 0 || h <= 0) return null;
    return { x, y, w, h };
  }

  function clampScale(scale) {
    const s = Number(scale);
    if (!Number.isFinite(s)) return 1;
    return Math.min(MAX_SCALE, Math.max(MIN_SCALE, s));
  }

  const usable = (stage) => !!stage && Number.isFinite(stage.w) && Number.isFinite(stage.h) && stage.w > 0 && stage.h > 0;

  function scaleOf(view, stage) {
    if (!usable(stage) || !view || !(view.w > 0)) return 1;
    return stage.w / view.w;
  }

  // A stage-shaped rectangle at that scale, centred on the diagram's centre.
  function viewForScale(base, stage, scale) {
    if (!usable(stage)) return { x: base.x, y: base.y, w: base.w, h: base.h };
    const s = clampScale(scale);
    const w = stage.w / s;
    const h = stage.h / s;
    return { x: base.x + (base.w - w) / 2, y: base.y + (base.h - h) / 2, w, h };
  }

  function fitViewBox(base, stage) {
    if (!usable(stage)) return { x: base.x, y: base.y, w: base.w, h: base.h };
    return viewForScale(base, stage, Math.min(stage.w / base.w, stage.h / base.h));
  }

  const anchor = (a) => (Number.isFinite(a) ? Math.min(1, Math.max(0, a)) : 0.5);

  // Zoom by a factor keeping the anchor point (fractions of the stage) in place; the position
  // is not clamped.
  function zoomViewBox(view, stage, factor, ax, ay) {
    if (!usable(stage)) return { x: view.x, y: view.y, w: view.w, h: view.h };
    const s = clampScale(scaleOf(view, stage) * factor);
    const w = stage.w / s;
    const h = stage.h / s;
    const fx = anchor(ax);
    const fy = anchor(ay);
    return { x: view.x + fx * view.w - fx * w, y: view.y + fy * view.h - fy * h, w, h };
  }

  function clampAxis(pos, size, basePos, baseSize) {
    if (size >= baseSize) return basePos + (baseSize - size) / 2;
    return Math.min(basePos + baseSize - size, Math.max(basePos, pos));
  }

  // Move against the pointer by the move's fraction of the stage; each axis then stays inside
  // the diagram, or centred on it where the rectangle covers it whole.
  function panViewBox(view, base, stage, dx, dy) {
    if (!usable(stage)) return { x: view.x, y: view.y, w: view.w, h: view.h };
    const x = view.x - (dx / stage.w) * view.w;
    const y = view.y - (dy / stage.h) * view.h;
    return { x: clampAxis(x, view.w, base.x, base.w), y: clampAxis(y, view.h, base.y, base.h), w: view.w, h: view.h };
  }

  const percentOf = (view, stage) => Math.round(clampScale(scaleOf(view, stage)) * 100) + '%';

  window.AppMermaidZoom = Object.freeze({
    MIN_SCALE, MAX_SCALE, BUTTON_IN, BUTTON_OUT, KEY_STEP, WHEEL_STEP, FALLBACK,
    parseViewBox, clampScale, scaleOf, viewForScale, fitViewBox, zoomViewBox, panViewBox, percentOf,
  });
})();
