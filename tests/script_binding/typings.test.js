'use strict';
// The module's type declarations (script_binding/index.d.ts, copied next to
// the module by the build) name exactly what the module exports, and an
// application written against them (typings.ts) passes `tsc --noEmit
// --strict`, its deliberate mistakes refused.
const test = require('node:test');
const assert = require('node:assert');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { makeTempFolder } = require('./temp_folder.js');

const kRoot = path.join(__dirname, '..', '..');
const kSourceTypings = path.join(kRoot, 'script_binding', 'index.d.ts');
const kAddon = process.env.MIRAVA_ADDON;
const kShippedTypings = path.join(path.dirname(kAddon), 'index.d.ts');
// scripts/test installs it there and names it in MIRAVA_TYPESCRIPT.
const kTypeScript = process.env.MIRAVA_TYPESCRIPT ||
    path.join(kRoot, 'build', 'test-deps', 'node_modules', 'typescript');

// { functions: [names], classes: { name: [method names] } } of a declaration
// file that keeps one class per `export declare class` block, closed by a
// `}` in the first column, and one member per line.
function declaredExports(text) {
  const code = text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/\/\/.*$/gm, '');
  const functions = [...code.matchAll(/^export declare function (\w+)\(/gm)].map((m) => m[1]);
  const classes = {};
  for (const [, name, body] of code.matchAll(/^export declare class (\w+) \{\n([\s\S]*?)^\}/gm)) {
    classes[name] = [...body.matchAll(/^\s+(\w+)\(/gm)].map((m) => m[1])
        .filter((member) => member !== 'constructor');
  }
  return { functions, classes };
}

test('the declarations ship beside the module and name exactly its exports', () => {
  const source = fs.readFileSync(kSourceTypings, 'utf8');
  assert.strictEqual(fs.readFileSync(kShippedTypings, 'utf8'), source,
    `${kShippedTypings} must be the build's copy of ${kSourceTypings}`);

  const declared = declaredExports(source);
  assert.deepStrictEqual(declared.functions, ['napiOnLoad']);
  const sdk = require(kAddon);
  assert.deepStrictEqual(Object.getOwnPropertyNames(sdk).sort(),
    [...declared.functions, ...Object.keys(declared.classes)].sort(), 'exports');
  for (const name of declared.functions) assert.strictEqual(typeof sdk[name], 'function', name);
  for (const [name, methods] of Object.entries(declared.classes)) {
    assert.strictEqual(typeof sdk[name], 'function', name);
    const exported = Object.getOwnPropertyNames(sdk[name].prototype)
        .filter((member) => member !== 'constructor');
    assert.deepStrictEqual(exported.sort(), [...methods].sort(), `methods of ${name}`);
  }
});

test('an application type-checks against the declarations', async (t) => {
  const tsc = path.join(kTypeScript, 'bin', 'tsc');
  if (!fs.existsSync(tsc)) {
    t.skip(`TypeScript is not installed at ${kTypeScript} (scripts/test installs it; ` +
        'or set MIRAVA_TYPESCRIPT): the declarations were not type-checked');
    return;
  }
  // The module's name maps to the shipped declarations, as an application's
  // package configuration would map it.
  const folder = makeTempFolder('mirava-typings-');
  const config = path.join(folder, 'tsconfig.json');
  fs.writeFileSync(config, JSON.stringify({
    compilerOptions: { target: 'es2020', module: 'commonjs', types: [],
      paths: { miravasdk_sonaric: [kShippedTypings] } },
    files: [path.join(__dirname, 'typings.ts')],
  }));
  // The compiler runs without the sanitizer runtime the module's tests preload.
  const { LD_PRELOAD, ASAN_OPTIONS, ...env } = process.env;
  const result = await new Promise((resolve) => {
    execFile(process.execPath, [tsc, '-p', config, '--noEmit', '--strict', '--pretty', 'false'],
      { env }, (error, stdout, stderr) => resolve({ code: error ? error.code : 0, stdout, stderr }));
  });
  assert.strictEqual(result.code, 0, `tsc found errors:\n${result.stdout}${result.stderr}`);
});
