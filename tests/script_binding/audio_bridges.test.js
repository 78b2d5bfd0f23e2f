'use strict';
// The audio engine's ArkTS bridges: MiravaAudioEventMonitor,
// MiravaAudioRoutingManager and MiravaAudioPermissionRequester handed over
// on napiOnLoad's bridge object as an application does, driven from
// JavaScript and observed natively through testing.audio.
const test = require('node:test');
const assert = require('node:assert');
const { performance } = require('node:perf_hooks');

const addon = require(process.env.MIRAVA_TESTING_ADDON);
const audio = addon.testing.audio;
const fs = require('node:fs');
const path = require('node:path');

const { waitFor } = require('./wait_for');
const { makeTempFolder } = require('./temp_folder');

// The application's side of the bridges: what the engine relies on, and a
// record of what it was asked.
const monitors = [];
class EventMonitor {
  constructor(...args) {
    this.constructedWith = args;
    this.started = [];
    this.stopped = [];
    monitors.push(this);
  }
  nativeStartMonitoring(context) { this.started.push(context); }
  nativeStopMonitoring(context) { this.stopped.push(context); }
}

const routers = [];
class RoutingManager {
  constructor() {
    this.scene = 0;
    this.outputDevice = 2;
    this.starts = 0;
    this.stops = 0;
    this.sceneChecks = 0;
    this.usageChanges = 0;
    routers.push(this);
  }
  nativeStartMonitoring() { this.starts += 1; }
  nativeStopMonitoring() { this.stops += 1; }
  nativeGetAudioScene() { return this.scene; }
  nativeGetCurrentOutputDevice() { return this.outputDevice; }
  nativeCheckAudioSceneUpdate() { this.sceneChecks += 1; }
  nativeNotifyTrackedAudioUsageChange() { this.usageChanges += 1; }
}

const permissionRequester = {
  requests: [],
  nativeRequestMicPermission(context, answer) {
    this.requests.push({ context, answer, receiver: this });
  },
};

// The contexts with the application's folders, as napiOnLoad reads them.
function contexts() {
  const root = makeTempFolder('mirava-audio-');
  const application = {};
  for (const name of ['cacheDir', 'tempDir', 'filesDir', 'databaseDir', 'preferencesDir',
    'bundleCodeDir', 'distributedFilesDir']) {
    application[name] = path.join(root, name);
    fs.mkdirSync(application[name]);
  }
  return { application, ability: { getApplicationContext: () => application } };
}
const { application, ability } = contexts();

// Events the native observers heard so far (kept across polls).
let heard = [];
async function waitForEvent(event) {
  await waitFor(() => {
    heard = heard.concat(audio.takeEvents());
    return heard.includes(event);
  }, `the event "${event}"`);
}
function takeHeard() {
  heard = heard.concat(audio.takeEvents());
  return heard.splice(0);
}

test('napiOnLoad takes the bridges, and the system audio API starts both monitors', async () => {
  assert.strictEqual(addon.napiOnLoad(ability, {
    MiravaSystemInfo: { nativeInitialize() {} },
    MiravaLog: {},
    MiravaAudioEventMonitor: EventMonitor,
    MiravaAudioRoutingManager: RoutingManager,
    MiravaAudioPermissionRequester: permissionRequester,
  }), 0);
  audio.watch();
  audio.createSystemApi();
  await waitFor(() => monitors.length === 1 && monitors[0].started.length === 1 &&
                      routers.length === 1 && routers[0].starts === 1, 'both monitors started');
  const [monitor] = monitors;
  assert.deepStrictEqual(monitor.constructedWith, []);
  assert.strictEqual(monitor.started[0], application);
  assert.strictEqual(monitor.nativeNotifyTelephoneStateChange.name, 'notifyTelephoneStateChange');
  assert.strictEqual(monitor.nativeNotifyBackgroundStateChange.name, 'notifyBackgroundStateChange');
  for (const name of ['nativeNotifyAudioSceneChange', 'nativeNotifyPreferredOutputDeviceChange',
    'nativeGetTrackedAudioUsage']) {
    assert.strictEqual(typeof routers[0][name], 'function', name);
  }
});

test('telephone and background changes from JavaScript reach the device layer', async () => {
  const [monitor] = monitors;
  monitor.nativeNotifyTelephoneStateChange(1);
  await waitForEvent('telephone 1');
  assert.strictEqual(audio.state().telephone, 1);
  assert.strictEqual(audio.state().foregroundIdle, false);

  monitor.nativeNotifyBackgroundStateChange(1);
  monitor.nativeNotifyBackgroundStateChange(1);
  monitor.nativeNotifyBackgroundStateChange(0);
  await waitForEvent('background 0');
  assert.deepStrictEqual(takeHeard(), ['telephone 1', 'background 1', 'background 0']);

  // The end of a call counts only after 1.5 s.
  const idleAt = performance.now();
  monitor.nativeNotifyTelephoneStateChange(0);
  await waitForEvent('telephone 0');
  assert.ok(performance.now() - idleAt >= 1500 - 1, `applied after ${performance.now() - idleAt} ms`);
  assert.strictEqual(audio.state().foregroundIdle, true);

  // A missing argument reads as 0.
  monitor.nativeNotifyBackgroundStateChange();
  monitor.nativeNotifyBackgroundStateChange(1);
  await waitForEvent('background 1');
  assert.deepStrictEqual(takeHeard(), ['telephone 0', 'background 1']);
  monitor.nativeNotifyBackgroundStateChange(0);
  await waitForEvent('background 0');
  takeHeard();
});

test('scene and output device changes from JavaScript reach the device layer', async () => {
  const [router] = routers;
  router.scene = 3;
  router.nativeNotifyAudioSceneChange();
  await waitForEvent('apiVolumeType 2');
  router.outputDevice = 3;  // a wired headset
  assert.strictEqual(router.nativeNotifyPreferredOutputDeviceChange(), undefined);
  await waitForEvent('apiRoute -1 2');
  assert.strictEqual(audio.state().systemRoute, 2);

  // The same device again is silent; the next scene change shows that the
  // queue has moved past it.
  router.nativeNotifyPreferredOutputDeviceChange();
  router.scene = 1;
  router.nativeNotifyAudioSceneChange();
  await waitForEvent('apiVolumeType 1');
  assert.deepStrictEqual(takeHeard(), ['scene true', 'apiVolumeType 2', 'route 0 -1 2',
    'apiRoute -1 2', 'scene false', 'apiVolumeType 1']);

  router.outputDevice = 42;  // not in the table
  router.nativeNotifyPreferredOutputDeviceChange();
  await waitForEvent('apiRoute 2 -1');
  takeHeard();

  // A scene that cannot be read is scene 0: the voice-chat scene ends.
  router.scene = 3;
  router.nativeNotifyAudioSceneChange();
  await waitForEvent('apiVolumeType 2');
  router.nativeGetAudioScene = () => { throw new Error('no scene'); };
  assert.throws(() => router.nativeNotifyAudioSceneChange(), /no scene/);
  delete router.nativeGetAudioScene;
  await waitForEvent('apiVolumeType 1');
  takeHeard();
});

test('tracked usages are told to the routing manager object and answered to it', async () => {
  const [router] = routers;
  assert.strictEqual(router.nativeGetTrackedAudioUsage(), 10);
  audio.setTrackedAudioUsage(1, 1);
  audio.setTrackedAudioUsage(2, 17);
  await waitFor(() => router.usageChanges === 2, 'two usage notifications');
  assert.strictEqual(router.sceneChecks, 2);
  assert.strictEqual(router.nativeGetTrackedAudioUsage(), 17);
  audio.setTrackedAudioUsage(2, 0);
  assert.strictEqual(router.nativeGetTrackedAudioUsage(), 1);
  audio.setTrackedAudioUsage(1, 0);
  assert.strictEqual(router.nativeGetTrackedAudioUsage(), 10);
  await waitFor(() => router.usageChanges === 4, 'four usage notifications');
});

test('microphone permission answers are honoured in order and coerced', async () => {
  const answersAfter = async (count) => {
    await waitFor(() => audio.permissionAnswers().answers.length === count, `${count} answers`);
    return audio.permissionAnswers();
  };
  audio.requestMicPermission();
  audio.requestMicPermission();
  await waitFor(() => permissionRequester.requests.length === 2, 'two script requests');
  const [first, second] = permissionRequester.requests;
  assert.strictEqual(first.context, ability);
  assert.strictEqual(first.receiver, permissionRequester);
  assert.strictEqual(first.answer.name, 'nativeOnMicPermissionGranted');
  assert.strictEqual(audio.pendingPermissions(), 2);
  // Answers complete the oldest request, whichever function delivers them.
  second.answer(true);
  first.answer(false);
  let result = await answersAfter(2);
  assert.deepStrictEqual(result.answers, [true, false]);
  assert.strictEqual(result.onJsThread, false);

  for (let i = 0; i < 3; i += 1) audio.requestMicPermission();
  await waitFor(() => permissionRequester.requests.length === 5, 'three more requests');
  permissionRequester.requests[2].answer(1);
  permissionRequester.requests[3].answer(0);
  permissionRequester.requests[4].answer();
  result = await answersAfter(5);
  assert.deepStrictEqual(result.answers.slice(2), [true, false, false]);
  assert.strictEqual(audio.pendingPermissions(), 0);

  // An answer without a request completes nothing, not even the next one
  // (which waits until the stray answer has been dropped).
  addon.testing.bridge.captureLogs();
  permissionRequester.requests[4].answer(true);
  let logs = [];
  await waitFor(() => {
    logs = logs.concat(addon.testing.bridge.takeLogs());
    return logs.some((entry) => entry.line.includes('without a pending request'));
  }, 'the stray answer dropped');
  assert.strictEqual(audio.pendingPermissions(), 0);
  audio.requestMicPermission();
  await waitFor(() => permissionRequester.requests.length === 6, 'one more request');
  assert.strictEqual(audio.pendingPermissions(), 1);
  permissionRequester.requests[5].answer(false);
  result = await answersAfter(6);
  assert.strictEqual(result.answers[5], false);
});

test('releasing the system audio API stops both monitors', async () => {
  audio.destroySystemApi();
  await waitFor(() => monitors[0].stopped.length === 1 && routers[0].stops === 1,
    'both monitors stopped');
  assert.strictEqual(monitors[0].stopped[0], application);
  assert.strictEqual(audio.state().systemRoute, -1);
});

test('missing monitors are one warning each; a missing requester and unusable bridges are errors naming them', async () => {
  const logs = addon.testing.bridge;
  let log = {};
  const bridges = (extra) => {
    log = {};
    return { MiravaSystemInfo: { nativeInitialize() {} }, MiravaLog: log, ...extra };
  };
  // Starts and stops both monitors and asks for the permission, then waits
  // for a marker line written behind the closures that does; answers the
  // lines logged before it.
  let round = 0;
  const engineRound = async () => {
    logs.captureLogs();
    logs.takeLogs();
    audio.createSystemApi();
    audio.requestMicPermission();
    audio.destroySystemApi();
    const marker = `audio-bridges-marker-${++round}`;
    logs.post(() => log.nativeWriteLogToNative(1, 'test', marker));
    const lines = [];
    await waitFor(() => {
      lines.push(...logs.takeLogs());
      return lines.some(({ line }) => line.includes(marker));
    }, marker);
    return lines.slice(0, lines.findIndex(({ line }) => line.includes(marker)));
  };

  // An application that does without the monitors: one warning per bridge
  // saying what will not work, however often the engine starts. Asking for
  // the permission without its requester is an error naming it, every time.
  assert.strictEqual(addon.napiOnLoad(ability, bridges({})), 0);
  const kWarnings = [
    'no MiravaAudioEventMonitor on the napiOnLoad bridge object: telephone calls and the ' +
        "application's background state will not reach the audio engine",
    'no MiravaAudioRoutingManager on the napiOnLoad bridge object: audio scene and output ' +
        'device changes',
  ];
  const kNoRequester = 'bridgeObject.MiravaAudioPermissionRequester must be an object';
  for (const pass of [0, 1]) {
    const lines = await engineRound();
    const warnings = lines.filter(({ line }) => /\]no MiravaAudio\w+ on the napiOnLoad/.test(line));
    const texts = warnings.map(({ line }) => line).join('\n');
    assert.strictEqual(warnings.length, pass === 0 ? kWarnings.length : 0, texts);
    for (const text of pass === 0 ? kWarnings : []) assert.ok(texts.includes(text), text);
    assert.ok(warnings.every(({ level }) => level === 2), texts);
    const errors = lines.filter(({ level }) => level >= 3).map(({ line }) => line);
    assert.strictEqual(errors.length, 1, `pass ${pass}:\n${errors.join('\n')}`);
    assert.ok(errors[0].includes(kNoRequester), errors[0]);
  }

  // Bridges that are there but unusable: an error naming the part.
  class WithoutStart { nativeStopMonitoring() {} }
  const kBroken = [
    [{ MiravaAudioEventMonitor: WithoutStart },
      'MiravaAudioEventMonitor.nativeStartMonitoring must be a function'],
    [{ MiravaAudioRoutingManager: { nativeStartMonitoring() {} } },
      'bridgeObject.MiravaAudioRoutingManager must be a class (a constructor)'],
    [{ MiravaAudioPermissionRequester: 'requester' },
      'bridgeObject.MiravaAudioPermissionRequester must be an object'],
    [{ MiravaAudioPermissionRequester: {} },
      'MiravaAudioPermissionRequester.nativeRequestMicPermission must be a function'],
  ];
  for (const [extra, message] of kBroken) {
    assert.strictEqual(addon.napiOnLoad(ability, bridges(extra)), 0);
    const errors = (await engineRound()).filter(({ level }) => level >= 3)
        .map(({ line }) => line);
    assert.deepStrictEqual(errors.filter((line) => line.includes(message)).length, 1,
        `${message}:\n${errors.join('\n')}`);
  }
});
