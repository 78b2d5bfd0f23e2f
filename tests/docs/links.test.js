'use strict';
// Every relative link of the tree's Markdown pages leads somewhere: the file
// or folder exists and, for a link with a #fragment into a Markdown page,
// that page has the heading. Links to other sites are not followed (no test
// reaches off this machine). Pages: the README, docs/ and every other
// README.md of the tree outside build folders and third-party code.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');

const kRoot = path.join(__dirname, '..', '..');

function markdownPages() {
  const pages = [path.join(kRoot, 'README.md')];
  const docs = path.join(kRoot, 'docs');
  for (const name of fs.readdirSync(docs).sort()) {
    if (name.endsWith('.md')) pages.push(path.join(docs, name));
  }
  for (const folder of fs.readdirSync(kRoot, { withFileTypes: true })) {
    if (!folder.isDirectory() || /^(\.|build|docs$|third_party$)/.test(folder.name)) continue;
    const readme = path.join(kRoot, folder.name, 'README.md');
    if (fs.existsSync(readme)) pages.push(readme);
  }
  return pages;
}

// The page's text without its code: fenced blocks and inline code spans
// hold examples, not links.
function proseOf(text) {
  return text.replace(/^( *)(```|~~~)[^\n]*\n[\s\S]*?^\1\2[ \t]*$/gm, '')
      .replace(/^(?: {4}|\t).*$/gm, (line) => (/^\s*[-*\d]/.test(line.trim()) ? line : ''))
      .replace(/`[^`\n]*`/g, '');
}

// The anchor a heading gets on the usual Markdown hosts: lower case, every
// character but letters, digits, spaces, hyphens and underscores dropped,
// spaces turned into hyphens; a repeated anchor gets -1, -2, ….
function anchorsOf(text) {
  const anchors = new Set();
  const seen = new Map();
  const withoutCode = text.replace(/^( *)(```|~~~)[^\n]*\n[\s\S]*?^\1\2[ \t]*$/gm, '');
  for (const [, heading] of withoutCode.matchAll(/^#{1,6}[ \t]+(.+?)[ \t#]*$/gm)) {
    const base = heading.replace(/\[([^\]]*)\]\([^)]*\)/g, '$1').toLowerCase()
        .replace(/[^\p{L}\p{N}_\- ]/gu, '').replace(/ /g, '-');
    const count = seen.get(base) || 0;
    seen.set(base, count + 1);
    anchors.add(count === 0 ? base : `${base}-${count}`);
  }
  return anchors;
}

// Answers [{ target, line }] of the page's inline links and images.
function linksOf(text) {
  const links = [];
  const prose = proseOf(text);
  for (const match of prose.matchAll(/!?\[(?:[^\][]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)/g)) {
    const line = prose.slice(0, match.index).split('\n').length;
    links.push({ target: match[1], line });
  }
  return links;
}

test('every relative link of the Markdown pages leads to a file and heading that exist', () => {
  const pages = markdownPages();
  const problems = [];
  let checked = 0;
  for (const page of pages) {
    const text = fs.readFileSync(page, 'utf8');
    for (const { target, line } of linksOf(text)) {
      if (/^[a-z][a-z0-9+.-]*:/i.test(target)) continue;  // http:, https:, mailto:
      checked += 1;
      const where = `${path.relative(kRoot, page)}:${line}: ${target}`;
      const [file, fragment] = target.split('#');
      const resolved = file ? path.resolve(path.dirname(page), decodeURI(file)) : page;
      if (!resolved.startsWith(kRoot + path.sep) && resolved !== kRoot) {
        problems.push(`${where}: leaves the tree`);
        continue;
      }
      if (!fs.existsSync(resolved)) {
        problems.push(`${where}: no such file`);
        continue;
      }
      if (fragment !== undefined) {
        if (!resolved.endsWith('.md')) {
          problems.push(`${where}: a heading link into a page that is not Markdown`);
        } else if (!anchorsOf(fs.readFileSync(resolved, 'utf8')).has(decodeURIComponent(fragment))) {
          problems.push(`${where}: no heading with that anchor`);
        }
      }
    }
  }
  assert.deepStrictEqual(problems, []);
  // The pages link to each other: a parser that found nothing checked nothing.
  assert.ok(checked > 50, `only ${checked} relative links found`);
});

test('the front page stays short and links every page of docs/', () => {
  const readme = fs.readFileSync(path.join(kRoot, 'README.md'), 'utf8');
  const lines = readme.split('\n').length;
  assert.ok(lines <= 200, `README.md has ${lines} lines`);
  const linked = new Set(linksOf(readme).map(({ target }) => target.split('#')[0]));
  const docs = fs.readdirSync(path.join(kRoot, 'docs')).filter((name) => name.endsWith('.md'));
  assert.deepStrictEqual(docs.filter((name) => !linked.has(`docs/${name}`)), []);
});

test('the checker finds what it must', () => {
  // A table of pages and what the checker makes of them, so that a parser
  // gone blind fails here rather than passing every page.
  const cases = [
    ['[a](b.md) and ![c](d/e.png "title")', ['b.md', 'd/e.png']],
    ['`[not](a-link.md)` and\n\n```\n[nor](this.md)\n```\n[but](this.md#x)', ['this.md#x']],
    ['[outer [inner]](x.md) <https://example.com>', ['x.md']],
  ];
  for (const [text, targets] of cases) {
    assert.deepStrictEqual(linksOf(text).map(({ target }) => target), targets, text);
  }
  assert.deepStrictEqual([...anchorsOf(
      '# A title\n## napiOnLoad(abilityContext, bridgeObject) → 0\n## The SDK\'s log\n' +
      '## Repeat\n## Repeat\n```\n# not a heading\n```\n')],
  ['a-title', 'napionloadabilitycontext-bridgeobject--0', 'the-sdks-log', 'repeat', 'repeat-1']);
});
