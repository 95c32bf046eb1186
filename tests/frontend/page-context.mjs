// Loads the page's real script modules into a vm context with just enough of a document for
// their pure helpers: element lookups find nothing, storage is an in-memory map.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

export const frontendDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../frontend');

export function readFrontend(name) {
  return fs.readFileSync(path.join(frontendDir, name), 'utf8');
}

function makeStyle() {
  const props = new Map();
  return {
    props,
    setProperty(name, value) { props.set(name, String(value)); },
    getPropertyValue(name) { return props.get(name) || ''; },
  };
}

function makeRoot() {
  const attrs = new Map();
  return {
    attrs,
    style: makeStyle(),
    setAttribute(name, value) { attrs.set(name, String(value)); },
    getAttribute(name) { return attrs.has(name) ? attrs.get(name) : null; },
  };
}

export function makeStorage(initial = {}, { broken = false } = {}) {
  const map = new Map(Object.entries(initial));
  return {
    map,
    getItem(key) { if (broken) throw new Error('storage unavailable'); return map.has(key) ? map.get(key) : null; },
    setItem(key, value) { if (broken) throw new Error('storage unavailable'); map.set(key, String(value)); },
    removeItem(key) { map.delete(key); },
  };
}

// What bridge.js publishes besides window.api, taken from the real module run on its own, so
// a test can stand in a facade for window.api and still have the page's shared readers.
function bridgeShared() {
  const side = { console, JSON, Promise, setTimeout, clearTimeout, TextEncoder, TextDecoder, Uint8Array, ArrayBuffer, btoa, atob };
  side.window = side;
  vm.createContext(side);
  vm.runInContext(readFrontend('bridge.js'), side, { filename: 'bridge.js' });
  return { OtlEnvelope: side.OtlEnvelope, OtlBase64: side.OtlBase64 };
}

// Builds a context and runs the named modules in the page's order.
export function loadPage(modules, { storage = makeStorage(), globals = {}, elements = {} } = {}) {
  const classes = new Set();
  const document = {
    readyState: 'complete',
    documentElement: makeRoot(),
    body: { classList: { toggle(name, on) { if (on) classes.add(name); else classes.delete(name); }, contains: (n) => classes.has(n), add: (n) => classes.add(n), remove: (n) => classes.delete(n) } },
    activeElement: null,
    getElementById: (id) => elements[id] || null,
    querySelector: () => null,
    querySelectorAll: () => [],
    addEventListener() {},
    removeEventListener() {},
  };
  const context = {
    document,
    localStorage: storage,
    console,
    setTimeout, clearTimeout, setInterval, clearInterval,
    Promise, Date, Map, Set, JSON, Math,
    innerWidth: 1100, innerHeight: 780,
    addEventListener() {},
    ...(modules.includes('bridge.js') ? {} : bridgeShared()),
    ...globals,
  };
  context.window = context;
  vm.createContext(context);
  for (const name of modules) {
    vm.runInContext(readFrontend(name), context, { filename: name });
  }
  return context;
}

// Plain stand-ins for the page elements a module looks up by id: text, visibility, classes,
// attributes and click listeners, nothing more.
export function makeElements(ids) {
  const elements = {};
  for (const id of ids) {
    const classes = new Set();
    const attrs = new Map();
    const listeners = [];
    elements[id] = {
      id, textContent: '', hidden: false, disabled: false, title: '',
      get className() { return [...classes].join(' '); },
      set className(v) { classes.clear(); for (const c of String(v).split(/\s+/).filter(Boolean)) classes.add(c); },
      classList: {
        toggle(name, on) { if (on === undefined ? !classes.has(name) : on) classes.add(name); else classes.delete(name); },
        contains: (name) => classes.has(name), add: (name) => classes.add(name), remove: (name) => classes.delete(name),
      },
      setAttribute(name, value) { attrs.set(name, String(value)); },
      getAttribute(name) { return attrs.has(name) ? attrs.get(name) : null; },
      addEventListener(type, fn) { if (type === 'click') listeners.push(fn); },
      click() { for (const fn of listeners) fn({ type: 'click' }); },
      focus() {},
    };
  }
  return elements;
}
