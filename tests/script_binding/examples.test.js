'use strict';
// The programs in examples/ run as the README says and end well: each starts
// the scripted recognition service itself and exits 0 when every expected
// event arrived.
const test = require('node:test');
const assert = require('node:assert');
const { execFile } = require('node:child_process');
const path = require('node:path');

const kExamples = path.join(__dirname, '..', '..', 'examples');

function runExample(name, args = []) {
  return new Promise((resolve) => {
    execFile(process.execPath, [path.join(kExamples, name), ...args],
      { env: { ...process.env, MIRAVA_ADDON: process.env.MIRAVA_ADDON }, timeout: 60000 },
      (error, stdout, stderr) => resolve({ code: error ? error.code : 0, stdout, stderr }));
  });
}

test('the examples run to their end', async () => {
  const cases = [
    ['demo.js', [/asr\.onRealtimeASRStarted\("demo-voice"\)/, /asr\.onRealtimeASRStopped\(\)/,
      /player\.onCompleted/, /^done$/m]],
    ['stream_wav.js', [/Started the test recognition service/, /^\[0\] \S/m]],
  ];
  const results = await Promise.all(cases.map(([name]) => runExample(name)));
  cases.forEach(([name, expected], i) => {
    const { code, stdout, stderr } = results[i];
    assert.strictEqual(code, 0, `${name} exited ${code}: ${stdout}\n${stderr.slice(-3000)}`);
    for (const pattern of expected) assert.match(stdout, pattern, name);
  });
});
