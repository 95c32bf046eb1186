import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './page-context.mjs';

const { AppMarkdown } = loadPage(['markdown.js']);
const render = AppMarkdown.render;

// Each case: the document and fragments its HTML must (has) and must not (lacks) contain.
function check(cases) {
  for (const [name, text, has = [], lacks = []] of cases) {
    const html = render(text);
    for (const piece of has) assert.ok(html.includes(piece), `${name}: expected ${piece}\n  in ${html}`);
    for (const piece of lacks) assert.ok(!html.includes(piece), `${name}: unexpected ${piece}\n  in ${html}`);
  }
}

test('escapeHtml replaces the five markup characters and nothing else', () => {
  assert.equal(AppMarkdown.escapeHtml(`<a href="x" b='y'>&amp;</a> 中`), '&lt;a href=&quot;x&quot; b=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt; 中');
  assert.equal(AppMarkdown.escapeHtml(null), '');
});

test('file text never passes through as markup', () => {
  check([
    ['script in a paragraph', 'Hi <script>alert(1)</script> there', ['&lt;script&gt;alert(1)&lt;/script&gt;'], ['<script']],
    ['raw html block', '<img src=x onerror=alert(1)>', ['&lt;img src=x onerror=alert(1)&gt;'], ['<img src']],
    ['attribute break-out in a link title', '[a](https://x.test "q\\" onclick=\\"y")', [], ['onclick="']],
    ['quote in an image source', '![a](x.png"onerror="1)', [], ['onerror="1"']],
    ['forged stash markers are dropped', 'a\u0000X0\u0000b\u0001c', ['<p>aX0bc</p>'], ['<br>']],
    ['code block content', '```html\n<b onclick="x">\n```', ['&lt;b onclick=&quot;x&quot;&gt;'], ['<b ']],
    ['front matter values', '---\ntitle: <i>x</i>\n---\n', ['<span class="md-fm-val">&lt;i&gt;x&lt;/i&gt;</span>'], ['<i>']],
  ]);
});

test('links are filtered by scheme and kept in the preview by kind', () => {
  check([
    ['javascript scheme is its label', '[go](javascript:alert)', ['<p>go</p>'], ['href']],
    ['file scheme is its label', '[go](file:///etc/passwd)', ['<p>go</p>'], ['href', 'data-md-href']],
    ['protocol-relative is its label', '[go](//evil.test/x)', ['<p>go</p>'], ['href']],
    ['a lone hash is its label', '[go](#)', ['<p>go</p>'], ['href']],
    ['external http', '[go](https://x.test/a "T")', ['<a href="https://x.test/a" target="_blank" rel="noreferrer noopener" title="T">go</a>']],
    ['external mailto', '[me](<mailto:a@b.test>)', ['<a href="mailto:a@b.test" target="_blank"']],
    ['in-page', '[top](#intro)', ['<a class="md-inpage-link" href="#intro">top</a>']],
    ['relative file link', '[next](docs/b.md#part)', ['<a class="md-file-link" data-md-href="docs/b.md#part" title="docs/b.md#part" tabindex="0" role="link">next</a>'], [' href=']],
    ['drive-letter file link', '[w](C:\\notes\\a.md)', ['class="md-file-link" data-md-href="C:\\notes\\a.md"']],
    ['label is plain text', '[**b** `c`](x.md)', ['>**b** <code>c</code></a>'], ['<strong>']],
  ]);
});

test('images keep their source in a data attribute and refused ones become their alt text', () => {
  check([
    ['relative', '![shot](img/a.png "Title")', ['<img class="md-img" data-md-src="img/a.png" alt="shot" data-i18n-aria="md.imageZoom" title="Title">'], [' src=']],
    ['web', '![w](https://x.test/a.png)', ['data-md-src="https://x.test/a.png"']],
    ['data png', '![d](data:image/png;base64,iVBO)', ['data-md-src="data:image/png;base64,iVBO"']],
    ['data svg any case', '![d](DATA:IMAGE/SVG+XML;BASE64,PHN2Zz4=)', ['data-md-src="DATA:IMAGE/SVG+XML;BASE64,PHN2Zz4="']],
    ['data html refused', '![evil](data:text/html;base64,PHNjcmlwdD4=)', ['<p>evil</p>'], ['<img']],
    ['file scheme refused', '![local](file:///etc/shadow)', ['<p>local</p>'], ['<img']],
    ['drive letter accepted', '![p](D:/pics/a.png)', ['data-md-src="D:/pics/a.png"']],
    ['absolute path accepted', '![p](/srv/a.png)', ['data-md-src="/srv/a.png"']],
  ]);
});

test('bare web addresses keep balanced brackets and stop at CJK punctuation', () => {
  const link = (href, text = href) => `<a href="${href}" target="_blank" rel="noreferrer noopener">${text}</a>`;
  check([
    ['balanced pair inside parentheses', 'see (https://en.x.test/wiki/Foo_(bar)). ok', ['see (' + link('https://en.x.test/wiki/Foo_(bar)') + '). ok']],
    ['unbalanced closer trimmed', 'https://x.test/a)', [link('https://x.test/a') + ')']],
    ['trailing marks trimmed', 'go https://x.test/a?!, now', [link('https://x.test/a') + '?!, now']],
    ['www gets http', 'www.x.test/p', [link('http://www.x.test/p', 'www.x.test/p')]],
    ['after an ideograph, before a full-width comma', '中文https://a.cn/x，好', ['中文' + link('https://a.cn/x') + '，好']],
    ['after a full-width bracket', '【https://a.cn】', ['【' + link('https://a.cn') + '】']],
    ['not inside a word', 'xhttps://a.test', ['<p>xhttps://a.test</p>'], ['<a']],
    ['over the length cap stays text', 'https://a.test/' + 'x'.repeat(2050), [], ['<a']],
    ['inside a code span stays code', '`https://a.test`', ['<code>https://a.test</code>'], ['<a']],
    ['after a hard break', 'line  \nhttps://a.test', ['<br>' + link('https://a.test')]],
  ]);
});

test('front matter becomes a card only when it holds a key line', () => {
  check([
    ['key and value', '---\ntitle: Notes\nwide line\n---\n# Body', ['<div class="md-frontmatter"><div class="md-fm-row"><span class="md-fm-key">title</span><span class="md-fm-val">Notes</span></div><div class="md-fm-row"><span class="md-fm-val md-fm-wide">wide line</span></div></div><h1 id="body">']],
    ['dots close it too', '---\na.b-c_d : 1\n...\ntext', ['<span class="md-fm-key">a.b-c_d</span>', '<p>text</p>']],
    ['prose only is a rule and a paragraph', '---\njust prose\n---\n', ['<hr><p>just prose</p>'], ['md-frontmatter']],
    ['a closing line inside a fence does not close', '---\nk: v\n```\n---\n```\n---\nafter', ['md-frontmatter', '<p>after</p>']],
    ['closing beyond the scan window', '---\nk: v\n' + 'x\n'.repeat(100) + '---\n', [], ['md-frontmatter']],
  ]);
});

test('heading ids are slugs, unique across the document and its quotes', () => {
  const ids = (text) => [...render(text).matchAll(/<h\d id="([^"]*)"/g)].map((m) => m[1]);
  const cases = [
    ['# Setup\n## Setup', ['setup', 'setup-1']],
    ['# Setup 1\n# Setup\n# Setup', ['setup-1', 'setup', 'setup-2']],
    ['# !!!\n# ???', ['section', 'section-1']],
    ['# Café *déjà* `vu` [lien](x.md)', ['café-déjà-vu-lien']],
    ['# 安装 指南', ['安装-指南']],
    ['# a <b>x</b> __y__ snake_case', ['a-x-y-snake_case']],
    ['# Intro\n> # Intro', ['intro', 'intro-1']],
  ];
  for (const [text, want] of cases) assert.deepEqual(ids(text), want, text);
  assert.ok(render('## Setup').includes('<a class="md-anchor" href="#setup" tabindex="-1" aria-hidden="true">#</a></h2>'));
});

test('lists nest, tick tasks and split where the kind changes', () => {
  check([
    ['kind change gives two lists', '1. one\n2. two\n- three', ['<ol><li>one</li><li>two</li></ol><ul><li>three</li></ul>']],
    ['nested run', '- a\n  - b\n  - c\n- d', ['<ul><li>a<ul><li>b</li><li>c</li></ul></li><li>d</li></ul>']],
    ['nested lists of two kinds', '- a\n    1. b\n    - c', ['<li>a<ol><li>b</li></ol><ul><li>c</li></ul></li>']],
    ['tab indentation counts four', '- a\n\t- b', ['<li>a<ul><li>b</li></ul></li>']],
    ['tasks', '- [x] done\n- [X] also\n- [ ] open\n- [y] not', ['<li><input type="checkbox" disabled checked> done</li>', '<li><input type="checkbox" disabled checked> also</li>', '<li><input type="checkbox" disabled> open</li>', '<li>[y] not</li>']],
    ['ordered always counts from 1', '5. five', ['<ol><li>five</li></ol>'], ['start=']],
    ['indented prose is not continued', '- a\n  more', ['<ul><li>a</li></ul><p>more</p>']],
    ['shallower item after a deeper start', '  - a\n- b', ['<ul><li>a</li></ul><ul><li>b</li></ul>']],
  ]);
});

test('pipe tables align their columns and keep the header width', () => {
  check([
    ['alignments and surplus cells', '| a | b | c |\n|:---|---:|:---:|\n| 1 | 2 | 3 | 4 |\n| x |',
      ['<div class="md-table-wrap"><table class="md-table"><thead><tr><th class="ta-left">a</th><th class="ta-right">b</th><th class="ta-center">c</th></tr></thead>',
        '<tr><td class="ta-left">1</td><td class="ta-right">2</td><td class="ta-center">3</td></tr>',
        '<tr><td class="ta-left">x</td><td class="ta-right"></td><td class="ta-center"></td></tr>'], ['>4<']],
    ['no outer pipes', 'a | b\n--- | ---\n*1* | `2`', ['<td class="ta-left"><em>1</em></td><td class="ta-left"><code>2</code></td>']],
    ['a single-column separator is no table', '| a |\n|---|', ['<p>'], ['<table']],
    ['two dashes are no separator', 'a | b\n-- | --', ['<p>'], ['<table']],
    ['a table interrupts a paragraph', 'text\na | b\n---|---', ['<p>text</p><div class="md-table-wrap">']],
  ]);
});

test('paragraphs join lines with blanks and hard breaks', () => {
  check([
    ['two trailing blanks', 'one  \ntwo', ['<p>one<br>two</p>']],
    ['one backslash', 'one\\\ntwo', ['<p>one<br>two</p>']],
    ['two backslashes do not break', 'one\\\\\ntwo', ['<p>one\\\\ two</p>'], ['<br>']],
    ['three backslashes break and keep two', 'one\\\\\\\ntwo', ['<p>one\\\\<br>two</p>']],
    ['no emphasis across a hard break', '*one  \ntwo*', ['<p>*one<br>two*</p>'], ['<em>']],
    ['CRLF and CR become LF', 'a\r\nb\rc', ['<p>a b c</p>']],
  ]);
});

test('emphasis and code spans', () => {
  check([
    ['marks', '**s** __t__ *e* _f_ ~~d~~', ['<strong>s</strong> <strong>t</strong> <em>e</em> <em>f</em> <del>d</del>']],
    ['inside words underscores stay', 'snake_case_name and 2*3*4', ['snake_case_name and 2*3*4'], ['<em>']],
    ['code span keeps marks', '`a*b*c` and `<x>`', ['<code>a*b*c</code> and <code>&lt;x&gt;</code>']],
  ]);
});

test('fences give code blocks, diagram blocks and run to the end when unclosed', () => {
  check([
    ['labelled', '```js\nlet a = 1;\n```', ['<div class="md-code"><div class="md-code-head"><span class="md-code-lang">js</span><button type="button" class="md-code-copy" data-md-copy data-i18n-title="md.copy" data-i18n-aria="md.copy">',
      '<span data-i18n="md.copy"></span></button></div><pre><code class="language-js" data-md-lang="js">let a = 1;</code></pre></div>']],
    ['unlabelled', '~~~\nplain\n~~~', ['<span class="md-code-lang">text</span>', '<pre><code>plain</code></pre>'], ['data-md-lang']],
    ['other marker does not close', '```\na\n~~~\nb', ['<pre><code>a\n~~~\nb</code></pre>']],
    ['a labelled line does not close', '```\na\n```js\nb\n```', ['<pre><code>a\n```js\nb</code></pre>']],
    ['diagram any case', '```Mermaid\ngraph TD; A-->B\n```', ['<div class="md-code md-mermaid"><div class="md-code-head"><span class="md-code-lang">mermaid</span>',
      '<pre class="md-mermaid-src"><code class="language-mermaid">graph TD; A--&gt;B</code></pre><div class="md-mermaid-view" hidden></div><p class="md-mermaid-error" hidden></p></div>'], ['data-md-lang']],
    ['four backticks are no fence', '````\nx\n````', ['<p>'], ['<pre>']],
  ]);
});

test('quotes, rules and headings need their exact forms', () => {
  check([
    ['quote with inner blocks', '> a\n>- b\n> ```\n> c\n> ```', ['<blockquote><p>a</p><ul><li>b</li></ul><div class="md-code">', '<code>c</code>']],
    ['rules', '***\n- - -\n_ _ _', ['<hr><hr><hr>']],
    ['mixed rule characters are a paragraph', '-*-', ['<p>-*-</p>']],
    ['heading needs a blank', '#nope\n####### seven', ['<p>#nope ####### seven</p>'], ['<h']],
  ]);
});
