'use strict';
// KQSonaricLogNapi: log levels, the script log callback and its safety when
// it is swapped while native threads log, or when its env goes away.
const test = require('node:test');
const assert = require('node:assert');
const { Worker } = require('node:worker_threads');

const { addon, hooks, loadApplication, waitFor, settle, LogCapture } =
    require('./classes_support.js');

loadApplication();
// Lines reach the callback once logging runs: the first SDK object starts it.
new addon.KQAudioDenoisePlayerNapi().destroy();

test('setLogLevel maps the script levels', (t) => {
  const log = new addon.KQSonaricLogNapi();
  t.after(() => log.setLogLevel(2));
  // [script level, LogLevel]: kAll 0, kInfo 1, kWarning 2, kError 3, kFatal 4, kNone 5.
  const kLevels = [[0, 0], [1, 0], [2, 1], [3, 2], [4, 3], [5, 4], [6, 5], [7, 5], [-1, 5],
    [2 ** 31, 5], [2 ** 32 + 2, 5], [-0, 0]];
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
