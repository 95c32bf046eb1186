import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, makeStorage } from './page-context.mjs';

const load = (stored) => {
  const storage = makeStorage(stored);
  const page = loadPage(['i18n.js', 'ui.js', 'layout.js'], { storage });
  return { page, storage, layout: page.App.layout };
};

test('stored widths load rounded and clamped; anything not a number is the default', () => {
  const cases = [
    [{}, 264, 300],
    [{ 'otl.sidebarWidth': '1000', 'otl.treeWidth': '10' }, 460, 180],
    [{ 'otl.sidebarWidth': 'abc', 'otl.treeWidth': '' }, 264, 300],
    [{ 'otl.sidebarWidth': '300.6', 'otl.treeWidth': '639.4' }, 301, 639],
  ];
  for (const [stored, sidebar, tree] of cases) {
    const { layout, page } = load(stored);
    assert.equal(layout.state.sidebarWidth, sidebar, JSON.stringify(stored));
    assert.equal(layout.state.treeWidth, tree, JSON.stringify(stored));
    const style = page.document.documentElement.style.props;
    assert.equal(style.get('--sidebar-w'), sidebar + 'px');
    assert.equal(style.get('--tree-w'), tree + 'px');
  }
});

test('setting a width clamps it without storing; toggling stores all four keys', () => {
  const { layout, storage, page } = load({ 'otl.sidebarCollapsed': '1' });
  assert.equal(layout.state.sidebarCollapsed, true);
  assert.equal(page.document.body.classList.contains('sidebar-collapsed'), true);
  assert.equal(layout.setSidebarWidth(100), 180);
  assert.equal(layout.setTreeWidth(9999), 640);
  assert.equal(storage.map.size, 1, 'widths set by a drag are stored only when it ends');

  assert.equal(layout.toggleSidebar(), false);
  assert.equal(layout.toggleSidebar(false), false, 'force sets, it does not flip');
  assert.equal(layout.toggleTree(), true);
  assert.deepEqual(Object.fromEntries(storage.map), {
    'otl.sidebarWidth': '180', 'otl.treeWidth': '640', 'otl.sidebarCollapsed': '0', 'otl.treeCollapsed': '1',
  });
  assert.equal(page.document.body.classList.contains('sidebar-collapsed'), false);
  assert.equal(page.document.body.classList.contains('tree-collapsed'), true);
});

test('a storage that cannot be written leaves the layout working', () => {
  const page = loadPage(['i18n.js', 'ui.js', 'layout.js'], { storage: makeStorage({}, { broken: true }) });
  assert.equal(page.App.layout.state.sidebarWidth, 264);
  assert.equal(page.App.layout.toggleSidebar(), true);
});
