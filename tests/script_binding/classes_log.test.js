'use strict';
// KQSonaricLogNapi: log levels, the script log callback and its safety when
// it is swapped while native threads log, or when its env goes away.
const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { Worker } = require('node:worker_threads');

const { addon, hooks, loadApplication, waitFor, settle, LogCapture } =
    require('./classes_support.js');
const { makeTempFolder } = require('./temp_folder.js');
const { RecognitionService } = require('./recognition_support.js');
const { startSynthesisService } = require('../support/synthesis_service.js');

loadApplication();
// Lines reach the callback once logging runs: the first SDK object starts it.
new addon.KQAudioDenoisePlayerNapi().destroy();

test('setLogLevel maps the script levels', (t) => {
  const log = new addon.KQSonaricLogNapi();
  t.after(() => log.setLogLevel(2));
  // [script level, LogLevel]: kAll 0, kInfo 1, kWarning 2, kError 3, kFatal 4, kNone 5.
  const kLevels = [[0, 0], [1, 0], [2, 1], [3, 2], [4, 3], [5, 4], [6, 5], [7, 5], [-1, 5],
    [-0, 0], [2.9, 1], [1.5, 0], [NaN, 0],
    // Beyond int32 the level is kNone, never its wrapped low bits.
    [2 ** 31, 5], [2 ** 32 + 2, 5], [-(2 ** 31) - 1, 5], [Infinity, 5]];
  for (const [scriptLevel, logLevel] of kLevels) {
    log.setLogLevel(scriptLevel);
    assert.strictEqual(hooks.logLevel(), logLevel, `setLogLevel(${scriptLevel})`);
  }
});

test('onLog receives native lines with script levels', async () => {
  const capture = new LogCapture();
  try {
    hooks.log(0, 'classes-level info line');
    hooks.log(1, 'classes-level warning line');
    hooks.log(2, 'classes-level error line');
    for (const [text, level] of [['info', 2], ['warning', 3], ['error', 4]]) {
      const { line, level: delivered } = await capture.waitForLine(new RegExp(`classes-level ${text} line`));
      assert.strictEqual(delivered, level, line);
    }
  } finally {
    capture.stop();
  }
});

test('lines of nativeWriteLogToNative reach onLog once the first SDK object started logging', async () => {
  // A process of its own: here the objects made above have started logging.
  const root = makeTempFolder('mirava-bridge-log-');
  const source = `
    const addon = require(process.env.MIRAVA_ADDON);
    const root = ${JSON.stringify(root)};
    const folders = { cacheDir: root, filesDir: root };
    const bridgeObject = { MiravaSystemInfo: { nativeInitialize() {} }, MiravaLog: {} };
    addon.napiOnLoad({ ...folders, getApplicationContext: () => folders }, bridgeObject);
    const lines = [];
    new addon.KQSonaricLogNapi().setLogCallback({ onLog: (line, level) => {
      const [, text] = line.split('[bridge-app]');
      if (text !== undefined) lines.push([text.trim(), level]);
    } });
    const write = bridgeObject.MiravaLog.nativeWriteLogToNative;
    // Before any SDK object: hilog and standard error only.
    write(4, 'bridge-app', 'a line before logging runs');
    new addon.KQAudioDenoisePlayerNapi().destroy();
    write(2, 'bridge-app', 'an information line');
    write(5, 'bridge-app', 'a fatal line');
    write(4, 'bridge-app', 'an error line after it');
    const end = Date.now() + 10000;
    const poll = setInterval(() => {
      if (lines.length < 3 && Date.now() < end) return;
      clearInterval(poll);
      process.stdout.write(JSON.stringify(lines));
    }, 10);
  `;
  const child = spawn(process.execPath, ['-e', source], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => { stdout += chunk; });
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const code = await new Promise((resolve) => child.on('close', resolve));
  assert.strictEqual(code, 0, stderr.slice(-3000));
  assert.ok(stderr.includes('a line before logging runs'), stderr.slice(-3000));
  // A fatal line of the script is delivered like an error line would be: it
  // keeps its level, and the process goes on.
  assert.deepStrictEqual(JSON.parse(stdout), [['an information line', 2], ['a fatal line', 5],
    ['an error line after it', 4]], stderr.slice(-3000));
});

test('clearing or replacing the callback', async (t) => {
  const log = new addon.KQSonaricLogNapi();
  t.after(() => log.setLogCallback(null));

  await t.test('undefined stops delivery to the old listener', async () => {
    const first = [];
    log.setLogCallback({ onLog: (line) => first.push(line) });
    hooks.log(0, 'classes-clear before');
    await waitFor(() => first.some((line) => line.includes('classes-clear before')), 'first line');
    log.setLogCallback(undefined);
    hooks.log(0, 'classes-clear after');
    const second = [];
    log.setLogCallback({ onLog: (line) => second.push(line) });
    hooks.log(0, 'classes-clear marker');
    await waitFor(() => second.some((line) => line.includes('classes-clear marker')), 'marker');
    assert.ok(!first.some((line) => line.includes('classes-clear after')));
  });

  await t.test('a plain function or an object without onLog delivers nothing', async () => {
    let calls = 0;
    const plain = () => ++calls;
    for (const listener of [plain, { onLog: 'not a function' }]) {
      log.setLogCallback(listener);
      hooks.log(0, 'classes-plain line');
      await settle();
    }
    assert.strictEqual(calls, 0);
  });

  await t.test('a throwing onLog is logged and later lines still arrive', async () => {
    const lines = [];
    log.setLogCallback({
      onLog(line) {
        if (line.includes('classes-throw trigger')) throw new Error('onLog failed on purpose');
        lines.push(line);
      },
    });
    hooks.log(0, 'classes-throw trigger');
    hooks.log(0, 'classes-throw after');
    await waitFor(() => lines.some((line) => line.includes('classes-throw after')), 'a later line');
    // The error line itself comes back through onLog.
    await waitFor(() => lines.some((line) => /listener onLog threw: onLog failed on purpose/.test(line)),
        'the logged exception');
  });
});

test('swapping the callback while native threads log', async () => {
  const log = new addon.KQSonaricLogNapi();
  let received = 0;
  const kDurationMs = 3000;
  hooks.logFromThreads(4, kDurationMs, 'classes-swap');
  const end = Date.now() + kDurationMs;
  for (let round = 0; Date.now() < end; ++round) {
    if (round % 3 === 2) {
      log.setLogCallback(round % 2 ? null : undefined);
    } else {
      log.setLogCallback({ onLog: (line) => { if (line.includes('classes-swap')) ++received; } });
    }
    if (round % 50 === 0) global.gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
  const logged = hooks.joinLogThreads();
  log.setLogCallback(null);
  assert.ok(logged > 0);
  assert.ok(received > 0 && received <= logged, `received ${received} of ${logged}`);
});

test('a callback whose Worker ended drops lines safely', async () => {
  const worker = new Worker(`
    const { parentPort } = require('node:worker_threads');
    const addon = require(process.env.MIRAVA_TESTING_ADDON);
    const log = new addon.KQSonaricLogNapi();
    let told = false;
    log.setLogCallback({ onLog() { if (!told) { told = true; parentPort.postMessage('line'); } } });
    // The callback does not keep the worker alive; this does, until terminated.
    setInterval(() => {}, 1000);
    parentPort.postMessage('ready');
  `, { eval: true });
  const messages = [];
  worker.on('message', (message) => messages.push(message));
  await waitFor(() => messages.includes('ready'), 'the worker');
  hooks.logFromThreads(2, 600, 'classes-worker');
  await waitFor(() => messages.includes('line'), 'a line in the worker');
  await worker.terminate();
  await settle(200);
  // Lines keep coming while no callback can take them; then a new one does.
  const capture = new LogCapture();
  try {
    hooks.log(0, 'classes-worker after');
    await capture.waitForLine(/classes-worker after/);
  } finally {
    capture.stop();
    hooks.joinLogThreads();
  }
});

test('private settings and extra request parameters reach no log output, only their keys', async () => {
  // A process of its own (log_secrets_app.js) hands a marker value to each
  // path and exits; then its standard error, the lines its log callback
  // received and its log files are searched.
  const folder = makeTempFolder('mirava-log-secrets-');
  const markers = { privateConfig: 'mkr-private-config-5e1d', extraRequest: 'mkr-extra-request-77b2',
    ttsExtra: 'mkr-tts-extra-0c9f', ttsVoice: 'mkr-tts-voice-3a64' };
  const recognition = await RecognitionService.start();
  fs.mkdirSync(path.join(folder, 'synthesis'));
  const synthesis = await startSynthesisService(path.join(folder, 'synthesis'));
  const root = path.join(folder, 'app');
  // The default folder of the log files.
  const logFolder = path.join(root, 'filesDir', 'sonaric', 'mirava', 'log');
  const linesFile = path.join(folder, 'lines.json');
  let run;
  let record;
  try {
    recognition.setScenario('log-secrets', [{ steps: [{ after_end: true,
      send: { code: 0, message: 'success', final: 1 } }] }]);
    const child = spawn(process.execPath, [path.join(__dirname, 'log_secrets_app.js')], {
      env: { ...process.env, MIRAVA_LOG_SECRETS: JSON.stringify({ root, linesFile, markers,
        recognition: { port: recognition.port, ca: recognition.ca },
        synthesis: { port: synthesis.port, ca: synthesis.ca } }) },
      stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const code = await new Promise((resolve) => child.on('close', resolve));
    run = { code, stderr };
    [record] = recognition.records('log-secrets');
  } finally {
    recognition.stop();
    synthesis.child.kill();
  }
  assert.strictEqual(run.code, 0, run.stderr.slice(-3000));
  const { lines, events, completions } = JSON.parse(fs.readFileSync(linesFile, 'utf8'));
  assert.deepStrictEqual(events, ['started', 'stopped']);
  assert.deepStrictEqual(completions, [[0, '']]);
  // The values did their work: the services received them.
  assert.strictEqual(Object.fromEntries(record.query).app_token, markers.extraRequest);
  const [request] = fs.readdirSync(path.join(folder, 'synthesis', 'records'))
    .map((name) => JSON.parse(JSON.parse(
      fs.readFileSync(path.join(folder, 'synthesis', 'records', name), 'utf8')).body));
  assert.strictEqual(request.ProjectToken, markers.ttsExtra);
  assert.strictEqual(request.Voice.VoiceSecret, markers.ttsVoice);

  // Each log file is one raw deflate stream without a final block.
  const files = fs.readdirSync(logFolder).filter((name) => name.endsWith('.clog'));
  assert.ok(files.length > 0, `log folder holds ${fs.readdirSync(logFolder)}`);
  const inflated = files.map((name) => zlib.inflateRawSync(fs.readFileSync(path.join(logFolder, name)),
    { finishFlush: zlib.constants.Z_SYNC_FLUSH }).toString('utf8')).join('');
  const outputs = { 'standard error': run.stderr, 'the log callback': lines.join(''),
    'the log files': inflated };
  for (const [name, text] of Object.entries(outputs)) {
    for (const marker of Object.values(markers)) {
      assert.ok(!text.includes(marker), `${marker} in ${name}: ${
        text.split('\n').filter((line) => line.includes(marker)).join('\n')}`);
    }
    // The lines that carried them are there, with the keys.
    for (const line of [/callExperimentalAPI json: \{"api":"setPrivateConfig"/,
      /callExperimentalAPI invalid json: \(\d+ bytes, not JSON\)/,
      /setExtraParams extraRequestParams=app_token=\*\*\*/,
      /experimental_request_params:app_token=\*\*\*/, /ConnectToServer .*&app_token=\*\*\*/,
      /CallExperimentalAPI jsonParams=\{"api":"setOnlineTTSExtraParams","params":\{"ProjectToken":"\*\*\*"/,
      /Synthesize text_id=t1 .*extra_params=\{"ProjectToken":"\*\*\*"/,
      /DoSynthesize start sse request, .*extra_params=\{"ProjectToken"/,
      /DoSynthesize request body=.*"ProjectToken":"\*\*\*".*"VoiceSecret":"\*\*\*"/]) {
      assert.match(text, line, name);
    }
  }
});
