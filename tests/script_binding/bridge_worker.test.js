'use strict';
// The module in worker_threads Workers: it loads there, the bridge serves
// the Worker's JS thread, and terminating the Worker with closures pending
// runs the env clean-up hook and drops them unrun.
const test = require('node:test');
const assert = require('node:assert');
const { Worker } = require('node:worker_threads');

const { makeTempFolder } = require('./temp_folder');

const addonPath = process.env.MIRAVA_TESTING_ADDON;
// Loaded here too, without napiOnLoad: the process-wide state the Worker
// sets is read through the same module.
const bridge = require(addonPath).testing.bridge;
// The Workers' application folders, under one folder removed at exit.
const workerFolders = makeTempFolder('mirava-worker-');

// The Worker's script: napiOnLoad with plain objects, then |body|.
function workerSource(body) {
  return `
    const { parentPort } = require('node:worker_threads');
    const fs = require('node:fs');
    const path = require('node:path');
    const addon = require(${JSON.stringify(addonPath)});
    const bridge = addon.testing.bridge;
    const root = fs.mkdtempSync(path.join(${JSON.stringify(workerFolders)}, 'worker-'));
    const application = { cacheDir: root, tempDir: root, filesDir: root, databaseDir: root,
      preferencesDir: root, bundleCodeDir: root, distributedFilesDir: root };
    const ability = { filesDir: root, getApplicationContext: () => application };
    const result = addon.napiOnLoad(ability, { MiravaSystemInfo: { nativeInitialize() {} },
      MiravaLog: {} });
    ${body}
  `;
}

function runWorker(source, onMessage) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true });
    worker.on('message', (message) => onMessage(worker, message));
    worker.on('error', reject);
    worker.on('exit', resolve);
  });
}

test('the module loads in a Worker and its closures run there', async () => {
  bridge.captureLogs();
  const messages = [];
  await runWorker(workerSource(`
    parentPort.postMessage({ result, hasEnv: bridge.hasEnv(), onJs: bridge.isOnJSThread(),
      kept: bridge.keptContexts() });
    // The bridge does not keep the loop alive on its own.
    const keepAlive = setTimeout(() => {}, 10000);
    bridge.post(() => {
      parentPort.postMessage({ ran: true, onJs: bridge.isOnJSThread() });
      clearTimeout(keepAlive);
    });
  `), (worker, message) => messages.push(message));
  assert.deepStrictEqual(messages, [
    { result: 0, hasEnv: true, onJs: true,
      kept: { uiAbilityContext: true, applicationContext: true, jsBridgeObject: true } },
    { ran: true, onJs: true },
  ]);
  // The Worker's env went away with it, and so did the references into it
  // (forgotten, never deleted through the gone env).
  assert.strictEqual(bridge.hasEnv(), false);
  assert.deepStrictEqual(bridge.keptContexts(),
    { uiAbilityContext: false, applicationContext: false, jsBridgeObject: false });
  // Posts find no env now; one line says why.
  assert.strictEqual(bridge.post(() => {}), -1);
  assert.strictEqual(bridge.post(() => {}), -1);
  const refused = bridge.takeLogs().filter(({ line }) => line.includes('AddPendingTask failed'));
  assert.strictEqual(refused.length, 1, refused.map(({ line }) => line).join(''));
  assert.match(refused[0].line, /the env that napiOnLoad recorded went away/);
});

test('terminating a Worker runs the clean-up hook and drops pending closures unrun', async () => {
  bridge.captureLogs();
  bridge.takeLogs();
  const before = bridge.counted();
  const pending = 1000;
  let accepted = 0;
  await runWorker(workerSource(`
    const accepted = bridge.postCounted(${pending});
    parentPort.postMessage({ accepted });
    // Busy, so that nothing posted above can run before the termination.
    for (;;);
  `), (worker, message) => {
    accepted = message.accepted;
    assert.strictEqual(bridge.hasEnv(), true);
    worker.terminate();
  });
  assert.strictEqual(accepted, pending);
  assert.strictEqual(bridge.hasEnv(), false);
  const after = bridge.counted();
  assert.strictEqual(after.ran - before.ran, 0, 'a dropped closure ran');
  assert.strictEqual(after.destroyed - before.destroyed, pending);
  const cleanups = bridge.takeLogs().filter((entry) => entry.line.includes('SetEnvCleanup'));
  assert.strictEqual(cleanups.length, 1);
  assert.ok(cleanups[0].line.includes('napi_ohos:168]'), cleanups[0].line);
});

test('a Worker started after another one gets a working bridge again', async () => {
  const messages = [];
  await runWorker(workerSource(`
    const keepAlive = setTimeout(() => {}, 10000);
    bridge.post(() => {
      parentPort.postMessage('ran');
      clearTimeout(keepAlive);
    });
  `), (worker, message) => messages.push(message));
  assert.deepStrictEqual(messages, ['ran']);
});

test('napiOnLoad on the main thread takes over from a live Worker', async () => {
  let mainRan = false;
  await runWorker(workerSource(`
    const keepAlive = setInterval(() => {}, 1000);
    parentPort.on('message', () => {
      clearInterval(keepAlive);
      parentPort.close();
    });
    parentPort.postMessage('loaded');
  `), (worker, message) => {
    assert.strictEqual(message, 'loaded');
    // Another env on another thread: the Worker's bridge goes, its hook and
    // references stay with it (no engine call into the Worker from here).
    const root = makeTempFolder('mirava-main-');
    const application = { cacheDir: root, tempDir: root, filesDir: root, databaseDir: root,
      preferencesDir: root, bundleCodeDir: root, distributedFilesDir: root };
    const ability = { filesDir: root, getApplicationContext: () => application };
    const bridgeObject = { MiravaSystemInfo: { nativeInitialize() {} }, MiravaLog: {} };
    assert.strictEqual(require(addonPath).napiOnLoad(ability, bridgeObject), 0);
    assert.strictEqual(bridge.isOnJSThread(), true);
    bridge.post(() => { mainRan = true; });
    worker.postMessage('stop');
  });
  // The Worker's clean-up hook found itself replaced: the main env stays.
  assert.strictEqual(bridge.hasEnv(), true);
  assert.strictEqual(bridge.isOnJSThread(), true);
  const deadline = Date.now() + 10000;
  while (!mainRan && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 2));
  assert.strictEqual(mainRan, true);
});
