'use strict';
// Applications that end (process.exit(0)) while their offline voice is
// loading (offline_exit_program.js). Loading deciphers the voice's files
// and verifies their signatures through the TLS library; a thread still
// doing so when the process tears that library down crashes the process,
// only now and then. So: many lives, whose exits are spread over the time
// the voice takes to load (measured first by lives that wait for it), each
// of which must end with code 0 and leave no file in its removed folder.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { filesUnder, makeTempFolder } = require('./temp_folder.js');
const { toolEnvironment } = require('../support/recognition_service.js');
const { runAssets } = require('../support/model_service.js');

const kProgram = path.join(__dirname, 'offline_exit_program.js');
const kVoiceScript = path.join(__dirname, '..', 'sdk', 'sonaric', 'tts', 'offline',
  'engine_voice.py');
const kPython = process.env.MIRAVA_TEST_PYTHON || '/usr/bin/python3';
// Lives that measure the loading time, then lives that end during it:
// about 20 s on two cores (a life is mostly Node.js and the module starting
// under AddressSanitizer). A loader left running into the clean-up crashed
// about one life in fifteen.
const kMeasuringLives = 2;
const kLives = 20;
// Lives at a time: two cores kept busy while some lives wait for files.
const kParallel = 3;

const folder = makeTempFolder('mirava-offline-exit-');

// Runs one life; resolves with how it ended, what it printed and the files
// found in its application folder after it ended.
function runLife(index, settings) {
  const root = path.join(folder, `life-${index}`);
  fs.mkdirSync(root);
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [kProgram, root, JSON.stringify(settings)],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr = (stderr + chunk).slice(-4000); });
    child.on('close', (code, signal) => {
      resolve({ life: `#${index} exit at ${settings.exitMs} ms`, code, signal, stdout,
        filesLeft: filesUnder(root), stderr });
    });
  });
}

// Runs |lives| (a list of settings), kParallel at a time; their results.
async function runLives(lives, first) {
  const results = [];
  let next = 0;
  const worker = async () => {
    while (next < lives.length) {
      const index = next++;
      results.push(await runLife(first + index, lives[index]));
    }
  };
  await Promise.all(Array.from({ length: kParallel }, worker));
  return results;
}

const failures = (results) => results.filter(({ code, signal, filesLeft }) =>
  code !== 0 || signal !== null || filesLeft.length > 0);
const describe = (failed) => failed.slice(0, 3).map(({ life, code, signal, stderr }) =>
  `${life}: code ${code} signal ${signal}\n${stderr}`).join('\n');

test('applications that end while their offline voice loads exit cleanly', async () => {
  // The plumbing voice of the engine tests (its graphs enciphered as voice
  // folders have them), signed with a key made here.
  const voice = path.join(folder, 'voice');
  const common = path.join(folder, 'common');
  for (const [what, dir] of [['voice', voice], ['common', common]]) {
    execFileSync(kPython, [kVoiceScript, what, dir], { env: toolEnvironment() });
  }
  const keyFile = path.join(folder, 'publisher.pem');
  const key = runAssets('key', keyFile).trim();
  runAssets('sign', keyFile, voice, '2.0');  // the version of models 38 to 40
  runAssets('sign', keyFile, common, '2.0');
  const settings = (exitMs) => ({ voice, common, key, exitMs });

  const measured = await runLives(Array.from({ length: kMeasuringLives }, () => settings(-1)), 0);
  assert.deepStrictEqual(failures(measured), [], describe(failures(measured)));
  const loadingMs = Math.max(...measured.map(({ stdout }) => Number(stdout)));
  assert.ok(loadingMs > 0, `loading took ${loadingMs} ms`);

  // Evenly from start() to the slowest measured loading.
  const lives = Array.from({ length: kLives },
    (_, i) => settings(Math.round((i * loadingMs) / (kLives - 1))));
  const results = await runLives(lives, kMeasuringLives);
  assert.strictEqual(results.length, kLives);
  const failed = failures(results);
  assert.deepStrictEqual(failed.map(({ life, code, signal, filesLeft }) =>
    ({ life, code, signal, filesLeft })), [], describe(failed));
});
