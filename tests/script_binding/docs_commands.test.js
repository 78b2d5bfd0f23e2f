'use strict';
// Every command of README.md and docs/getting-started.md works as written:
// the shell blocks of each page section run, in order, in a copy of the tree
// whose build/ holds the modules under test, as a reader runs them from the
// top folder after scripts/setup. The sections run side by side, each in a
// copy of its own. The files the pages say the commands write are there.
// The guide's program piped into node (offline synthesis, step 3) also runs
// saved as a file, under forced garbage collection: piped code keeps its
// top-level variables, a file's do not, and a reader saves it as a file.
const test = require('node:test');
const assert = require('node:assert');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { makeTempFolder } = require('./temp_folder.js');

const kRoot = path.join(__dirname, '..', '..');

// Commands that are not run here, with the reason: each is the build
// itself, which this test's own build stands for.
const kNotRun = new Map([
  ['scripts/setup', 'installs the packages and makes the plain build that the copy links to'],
  ['scripts/test', "CI's own first step (.ci/run): it builds and runs every test, this one included"],
]);

// What a section's commands leave in the top folder (beside what they
// print), by page and section heading.
const kWritten = {
  'README.md': { 'A first success': ['denoised.wav', 'noisy-sample.wav'] },
  'docs/getting-started.md': {
    'Recognition against the local services': [],
    'Online synthesis into a WAV file': ['morning.wav'],
    'Offline synthesis with the test voice': ['offline.wav', 'test-voice/publisher.hex',
      'test-voice/voice/sign.dat', 'test-voice/common/sign.dat'],
    'The denoise player on a file': ['denoised.wav', 'noisy-sample.wav', 'unchanged.wav'],
  },
};

// Answers [{ section, script, skipped }] for |page|: the shell blocks
// (```sh) of each level-2 section joined into one script, each block
// unindented by its fence's indentation; the lines of kNotRun left out and
// listed in |skipped|.
function sectionsOf(page) {
  const sections = [];
  let section = null;
  let block = null;
  for (const line of fs.readFileSync(path.join(kRoot, page), 'utf8').split('\n')) {
    if (block) {
      if (line.trim() === '```') {
        section.script += block.lines.join('\n') + '\n';
        block = null;
      } else {
        assert.ok(line.startsWith(block.indent) || line.trim() === '',
            `${page}: a line of a shell block left of its fence: ${line}`);
        block.lines.push(line.slice(block.indent.length));
      }
      continue;
    }
    const heading = /^## (.*)$/.exec(line);
    if (heading) {
      section = { section: heading[1], script: '', skipped: [] };
      sections.push(section);
      continue;
    }
    const fence = /^( *)```(\w*)\s*$/.exec(line);
    if (fence && fence[2] === 'sh') {
      assert.ok(section, `${page}: a shell block before the first section`);
      block = { indent: fence[1], lines: [] };
    }
  }
  for (const each of sections) {
    each.script = each.script.split('\n').filter((line) => {
      const command = line.replace(/#.*$/, '').trim();
      if (!kNotRun.has(command)) return true;
      each.skipped.push(command);
      return false;
    }).join('\n');
  }
  return sections.filter(({ script, skipped }) => script.trim() !== '' || skipped.length > 0);
}

// A copy of the tree in a new folder: every top-level entry linked, except
// examples/ (copied: its programs find the module beside themselves, by
// their real path) and build/, which holds only the modules under test.
function copyOfTree() {
  const copy = makeTempFolder('mirava-docs-tree-');
  for (const name of fs.readdirSync(kRoot)) {
    if (name === 'build' || name === '.git' || name === 'examples') continue;
    fs.symlinkSync(path.join(kRoot, name), path.join(copy, name));
  }
  fs.cpSync(path.join(kRoot, 'examples'), path.join(copy, 'examples'), { recursive: true });
  fs.mkdirSync(path.join(copy, 'build'));
  fs.symlinkSync(process.env.MIRAVA_ADDON, path.join(copy, 'build', 'miravasdk_sonaric.node'));
  fs.symlinkSync(process.env.MIRAVA_TESTING_ADDON,
      path.join(copy, 'build', 'miravasdk_sonaric_testing.node'));
  return copy;
}

// Runs |script| with bash -e in |cwd|; resolves with { code, output }. The
// modules' environment variables are cleared, so the programs load the
// modules from build/ as the pages say. In a sanitizer build only node
// gets the sanitizer runtime (some of the tools hang under it).
function runScript(script, cwd) {
  const { MIRAVA_ADDON, MIRAVA_TESTING_ADDON, LD_PRELOAD = '', ASAN_OPTIONS, ...env } =
      process.env;
  const preloads = LD_PRELOAD.split(':').filter(Boolean);
  const guard = preloads.filter((file) => !/asan/.test(path.basename(file))).join(':');
  const prelude = ASAN_OPTIONS === undefined ? '' :
    `node() { LD_PRELOAD=${JSON.stringify(LD_PRELOAD)} ASAN_OPTIONS=${JSON.stringify(ASAN_OPTIONS)} command node "$@"; }\n`;
  return new Promise((resolve) => {
    const child = spawn('bash', ['-e', '-c', prelude + script],
      { cwd, env: { ...env, LD_PRELOAD: guard, TMPDIR: makeTempFolder('mirava-docs-tmp-') },
        stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.stderr.on('data', (chunk) => { output += chunk; });
    child.on('close', (code, signal) => resolve({ code: code ?? signal, output }));
  });
}

test('every command of the README and the getting-started page works as written', async () => {
  const runs = [];
  const skipped = [];
  for (const page of Object.keys(kWritten)) {
    const sections = sectionsOf(page);
    // Every section that writes something has commands, and the other way
    // round: a section without an entry would run unchecked.
    assert.deepStrictEqual(
        sections.filter(({ script }) => script.trim() !== '').map(({ section }) => section).sort(),
        Object.keys(kWritten[page]).sort(), page);
    for (const { section, script, skipped: left } of sections) {
      skipped.push(...left);
      if (script.trim() === '') continue;
      runs.push({ page, section, script, cwd: copyOfTree() });
    }
  }
  // A section whose commands another section runs too, in the same order,
  // is not run again; what it writes must be among what that one writes.
  const commandsOf = (script) => script.split('\n').map((line) => line.replace(/#.*$/, '').trim())
      .filter(Boolean).join('\n');
  for (let i = runs.length - 1; i >= 0; --i) {
    const covering = runs.find((other, j) => j !== i &&
        commandsOf(other.script).startsWith(commandsOf(runs[i].script)));
    if (!covering) continue;
    const files = kWritten[runs[i].page][runs[i].section];
    assert.deepStrictEqual(files.filter((file) =>
        !kWritten[covering.page][covering.section].includes(file)), [], runs[i].section);
    runs.splice(i, 1);
  }
  // Each command left out is named on both pages that give it, and nothing
  // else is left out.
  assert.deepStrictEqual(skipped.sort(),
      ['scripts/setup', 'scripts/setup', 'scripts/test']);

  const results = await Promise.all(runs.map(({ script, cwd }) => runScript(script, cwd)));
  runs.forEach(({ page, section, cwd }, i) => {
    const what = `${page}, "${section}"`;
    assert.strictEqual(results[i].code, 0, `${what} failed:\n${results[i].output}`);
    for (const file of kWritten[page][section]) {
      assert.ok(fs.existsSync(path.join(cwd, file)), `${what}: no ${file}\n${results[i].output}`);
    }
  });
  // The test voice's sound is as short as the page says: no words.
  const offline = runs.findIndex(({ section }) => section.startsWith('Offline synthesis'));
  const seconds = Number(/^([\d.]+)$/m.exec(results[offline].output)?.[1]);
  assert.ok(seconds > 0.1 && seconds < 0.5, `offline.wav: ${seconds} s\n${results[offline].output}`);

  // Its program, saved in the top folder, with the voice the steps before
  // it made: whatever it keeps only in variables is collected at once.
  const program = /^node - <<'EOF'\n([\s\S]*?)^EOF$/m.exec(runs[offline].script)?.[1];
  assert.ok(program, 'the offline synthesis section pipes a program into node');
  const { cwd } = runs[offline];
  fs.rmSync(path.join(cwd, 'offline.wav'));
  fs.writeFileSync(path.join(cwd, 'offline-synthesis.js'), program);
  const saved = await runScript(
      `node --expose-gc --require ${JSON.stringify(path.join(__dirname, 'forced_gc.js'))} ` +
      'offline-synthesis.js', cwd);
  assert.strictEqual(saved.code, 0, `the saved program failed:\n${saved.output}`);
  assert.ok(fs.existsSync(path.join(cwd, 'offline.wav')), `no offline.wav\n${saved.output}`);
});

test('git ignores what the commands write', (t) => {
  const files = [...new Set(Object.values(kWritten).flatMap((sections) =>
    Object.values(sections).flat()))];
  const check = spawnSync('git', ['-C', kRoot, 'check-ignore', '--no-index', '--', ...files],
      { encoding: 'utf8' });
  if (check.status !== 0 && check.status !== 1) {
    t.skip(`not a git checkout: ${check.error?.message ?? check.stderr}`);
    return;
  }
  const ignored = check.stdout.split('\n').filter(Boolean);
  assert.deepStrictEqual(files.filter((file) => !ignored.includes(file)), []);
});
