'use strict';
// The JS-thread bridge: closures posted from native threads run on the JS
// thread in posting order, each once; cancellation, the timed synchronous
// call and the JS-thread task runner.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');

const addon = require(process.env.MIRAVA_TESTING_ADDON);
const bridge = addon.testing.bridge;

const { waitFor } = require('./wait_for');
const { makeTempFolder } = require('./temp_folder');

const turn = () => new Promise((resolve) => setTimeout(resolve, 20));

function busyWait(ms) {
  const end = Date.now() + ms;
  while (Date.now() < end);
}

function contexts() {
  const root = makeTempFolder('mirava-bridge-');
  const dirs = {};
  for (const name of ['cacheDir', 'tempDir', 'filesDir', 'databaseDir', 'preferencesDir',
    'bundleCodeDir', 'distributedFilesDir']) {
    dirs[name] = path.join(root, name);
    fs.mkdirSync(dirs[name]);
  }
  const application = { ...dirs };
  const ability = { filesDir: dirs.filesDir, getApplicationContext: () => application };
  const bridgeObject = {
    MiravaSystemInfo: { nativeInitialize() {} },
    MiravaLog: {},
  };
  return { ability, bridgeObject };
}

// Lines of the log settings' callback that contain |text|.
function linesWith(logs, text) {
  return logs.filter((entry) => entry.line.includes(text));
}

test('without an env posts fail, cancels log, and a sync call times out unrun', async () => {
  bridge.captureLogs();
  assert.strictEqual(bridge.hasEnv(), false);
  assert.strictEqual(bridge.isOnJSThread(), false);
  let ran = false;
  assert.strictEqual(bridge.post(() => { ran = true; }), -1);
  assert.strictEqual(bridge.post(() => { ran = true; }), -1);
  // Native threads' posts are refused as well.
  bridge.postFromThreads(4, 50, () => { ran = true; });
  bridge.joinThreads();
  bridge.cancel(7);
  bridge.syncCallFromThread(20);
  await waitFor(() => bridge.syncCallState().done, 'the sync call');
  const state = bridge.syncCallState();
  assert.strictEqual(state.ranAtReturn, false);
  assert.ok(state.elapsedMs >= 20, `returned after ${state.elapsedMs} ms`);
  await turn();
  assert.strictEqual(ran, false);

  const logs = bridge.takeLogs();
  const cases = [
    ['AddPendingTask failed since env unset', 'napi_ohos:91]'],
    ['CancelPendingTask failed since env unset', 'napi_ohos:101]'],
    ['SyncCallOnJSThreadWithTimeout timeout =20', 'napi_ohos:259]'],
  ];
  for (const [text, position] of cases) {
    const found = linesWith(logs, text);
    assert.ok(found.length >= 1, `no line "${text}"`);
    assert.ok(found[0].line.includes(position), found[0].line);
    assert.strictEqual(found[0].level, 3, 'logged as an error');
  }
  // 203 refused posts (the sync call's among them) say once what is wrong.
  const refused = linesWith(logs, 'AddPendingTask failed');
  assert.strictEqual(refused.length, 1, refused.map(({ line }) => line).join(''));
  assert.match(refused[0].line, /napiOnLoad has not been called/);
});

test('napiOnLoad records the env and the JS thread', () => {
  const { ability, bridgeObject } = contexts();
  assert.strictEqual(addon.napiOnLoad(ability, bridgeObject), 0);
  assert.strictEqual(bridge.hasEnv(), true);
  assert.strictEqual(bridge.isOnJSThread(), true);
});

test('100,000 closures from 8 native threads run in per-thread order, each once', async () => {
  const threads = 8;
  const perThread = 12500;
  const next = new Array(threads).fill(0);
  let received = 0;
  let outOfOrder = null;
  bridge.postFromThreads(threads, perThread, (thread, seq) => {
    if (outOfOrder === null && seq !== next[thread]) outOfOrder = [thread, seq, next[thread]];
    next[thread] = seq + 1;
    ++received;
  });
  await waitFor(() => received >= threads * perThread, 'all closures', 60000);
  bridge.joinThreads();
  await turn();
  assert.strictEqual(outOfOrder, null, `out of order: ${outOfOrder}`);
  assert.strictEqual(received, threads * perThread);
  assert.deepStrictEqual(next, new Array(threads).fill(perThread));
});

test('the JS-thread task runner keeps per-thread order and refuses empty and delayed tasks', async () => {
  const seen = [[], []];
  bridge.postFromThreads(2, 500, (thread, seq) => seen[thread].push(seq), true);
  await waitFor(() => seen[0].length + seen[1].length >= 1000, 'the runner tasks');
  bridge.joinThreads();
  const expected = Array.from({ length: 500 }, (_, i) => i);
  assert.deepStrictEqual(seen, [expected, expected]);

  const before = bridge.counted();
  assert.deepStrictEqual(bridge.runnerRefusals(), { empty: false, delayed: false, runsHere: true });
  await turn();
  const after = bridge.counted();
  assert.strictEqual(after.ran, before.ran, 'the refused task never runs');
  assert.strictEqual(after.destroyed, before.destroyed + 1, 'the refused task is destroyed');
});

test('a closure posted from a running closure runs after the ones already pending', async () => {
  const order = [];
  const ids = [];
  ids.push(bridge.post(() => {
    order.push('A');
    ids.push(bridge.post(() => order.push('C')));
  }));
  ids.push(bridge.post(() => order.push('B')));
  await waitFor(() => order.length === 3, 'three closures');
  assert.deepStrictEqual(order, ['A', 'B', 'C']);
  assert.ok(ids.every((id) => id > 0), `ids ${ids}`);
  assert.ok(ids[0] < ids[1] && ids[1] < ids[2], `ids ${ids}`);
});

test('ids wrap to 1 once they reached 2^30 and nothing is pending', async () => {
  const wrap = 2 ** 30;
  assert.strictEqual(bridge.setNextId(wrap - 1), true);
  let ran = 0;
  // Posted together: the drain after them finds the map empty.
  const ids = [bridge.post(() => ++ran), bridge.post(() => ++ran)];
  assert.deepStrictEqual(ids, [wrap - 1, wrap]);
  await waitFor(() => ran === 2, 'the two closures');
  const next = bridge.post(() => ++ran);
  assert.strictEqual(next, 1);
  await waitFor(() => ran === 3, 'the closure after the wrap');
});

test('a throwing closure is logged and the next one still runs', async () => {
  let nextRan = false;
  bridge.post(() => { throw new Error('closure boom'); });
  bridge.post(() => { throw 'thrown text'; });
  bridge.post(() => { nextRan = true; });
  await waitFor(() => nextRan, 'the closure after the throwing ones');
  const logs = bridge.takeLogs();
  assert.strictEqual(linesWith(logs, 'closure boom').length, 1);
  assert.strictEqual(linesWith(logs, 'thrown text').length, 1);
});

test('cancel: a pending closure never runs, a finished one is left alone', async () => {
  let pendingRan = false;
  const pending = bridge.post(() => { pendingRan = true; });
  bridge.cancel(pending);
  let doneRuns = 0;
  const done = bridge.post(() => { ++doneRuns; });
  await waitFor(() => doneRuns === 1, 'the closure');
  bridge.cancel(done);
  bridge.cancel(123456789);  // never handed out
  await turn();
  assert.strictEqual(pendingRan, false);
  assert.strictEqual(doneRuns, 1);
});

test('cancel from a native thread waits for a running closure, which may still post', async () => {
  let finished = false;
  let postedRan = false;
  const id = bridge.post(() => {
    busyWait(150);
    // The canceller is waiting by now; posting must not wait for it.
    bridge.post(() => { postedRan = true; });
    finished = true;
  });
  bridge.cancelWhenStarted(id);
  await waitFor(() => postedRan, 'the closure posted by the long one');
  assert.strictEqual(finished, true);
  assert.strictEqual(bridge.joinCanceller(), true, 'cancel returned before the closure ended');
});

test('a synchronous call runs inline on the JS thread', () => {
  let ran = false;
  assert.strictEqual(bridge.syncCallInline(() => { ran = true; }), true);
  assert.strictEqual(ran, true);
});

test('a synchronous call from a native thread runs when the JS thread is free', async () => {
  bridge.syncCallFromThread(10000);
  await waitFor(() => bridge.syncCallState().done, 'the sync call');
  assert.strictEqual(bridge.syncCallState().ranAtReturn, true);
});

test('a synchronous call times out while the JS thread is busy and never runs later', async () => {
  bridge.takeLogs();
  bridge.syncCallFromThread(20);
  // Busy until the native caller gave up, so the closure cannot have run.
  const deadline = Date.now() + 10000;
  while (!bridge.syncCallState().done && Date.now() < deadline);
  const state = bridge.syncCallState();
  assert.strictEqual(state.done, true);
  assert.strictEqual(state.ranAtReturn, false);
  assert.ok(state.elapsedMs >= 20, `returned after ${state.elapsedMs} ms`);
  await turn();
  await turn();
  assert.strictEqual(bridge.syncCallState().ranLate, false);
  const timeouts = linesWith(bridge.takeLogs(), 'SyncCallOnJSThreadWithTimeout timeout =20');
  assert.strictEqual(timeouts.length, 1);
});
