'use strict';
// Recognition from the microphone end to end, driven from script: the
// stand-in microphone plays a capture WAV (speech at 48 kHz stereo, made
// here with espeak-ng and sox), the audio I/O service hands it to the
// recognizer's capture track, and the recognition service receives it as
// 16 kHz mono close to what sox makes of the same file. Also a second
// start, destroy during capture, a refused microphone permission, and a stop
// before the connection opened.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');

const { addon, LogCapture, waitFor } = require('./classes_support.js');
const {
  RecognitionService, configureRecognition, setExtraParams, RecordingListener, alignedSnr,
} = require('./recognition_support.js');
const { runTool: run, readWav } = require('../support/recognition_service.js');
const { makeTempFolder } = require('./temp_folder.js');

const folder = makeTempFolder('mirava-microphone-');

// The capture file and its 16 kHz mono reference. The stand-in microphone
// plays it once per process, then silence; streams are made after this, so
// they see these settings. Capture starts with the recognition, before its
// connection opens, and the recognizer holds at most 5 s until then: the
// speech follows 2 s of silence and comes at its real pace, so that a slow
// open (seconds on a loaded machine) costs only silence.
const capturePath = path.join(folder, 'capture-48k-stereo.wav');
const referencePath = path.join(folder, 'reference-16k.wav');
run('espeak-ng', ['-w', path.join(folder, 'spoken.wav'), '--',
  'Recognition from the microphone hears this sentence at sixteen kilohertz.']);
run('sox',
  [path.join(folder, 'spoken.wav'), '-r', '48000', '-c', '2', capturePath, 'pad', '2', '0']);
run('sox', [capturePath, '-r', '16k', '-c', '1', referencePath]);
process.env.MIRAVA_AUDIO_CAPTURE = capturePath;
process.env.MIRAVA_AUDIO_PACE = '1';
const reference = readWav(referencePath).samples;
const kAudioDropped = 3005;
// Audio held while not connected, at most.
const kHeldMs = 5000;

// The application: its folders, its audio bridges, and a microphone
// permission that the tests grant or refuse.
const microphone = { permission: 2, requests: [] };
class EventMonitor {
  nativeStartMonitoring() {}
  nativeStopMonitoring() {}
}
class RoutingManager {
  nativeStartMonitoring() {}
  nativeStopMonitoring() {}
  nativeGetAudioScene() { return 0; }
  nativeGetCurrentOutputDevice() { return 2; }
  nativeCheckAudioSceneUpdate() {}
  nativeNotifyTrackedAudioUsageChange() {}
}
function loadApplication() {
  const folders = {};
  for (const name of ['cacheDir', 'tempDir', 'filesDir', 'databaseDir', 'preferencesDir',
    'bundleCodeDir', 'distributedFilesDir']) {
    folders[name] = path.join(folder, name);
    fs.mkdirSync(folders[name], { recursive: true });
  }
  const application = { ...folders };
  assert.strictEqual(addon.napiOnLoad({ ...folders, getApplicationContext: () => application }, {
    MiravaSystemInfo: {
      nativeInitialize() {},
      nativeListenAppBackgroundState() {},
      nativeGetAppMemoryUsage() { return 0; },
      nativeGetMicPermission() { return microphone.permission; },
    },
    MiravaLog: {},
    MiravaAudioEventMonitor: EventMonitor,
    MiravaAudioRoutingManager: RoutingManager,
    MiravaAudioPermissionRequester: {
      // Answered by the test.
      nativeRequestMicPermission(context, granted) { microphone.requests.push(granted); },
    },
  }), 0);
}
loadApplication();

const capture = new LogCapture();
let service;
test.before(async () => {
  service = await RecognitionService.start();
  configureRecognition(new addon.KQRealtimeASRNapi(), service);
});
test.after(() => {
  capture.stop();
  service.stop();
});

const kFinal = { code: 0, message: 'success', final: 1 };

function startMicrophone(asr, voiceId) {
  asr.startRealtimeASR({ sdkAppId: '1400000003', userSig: 'microphone-signature', voiceId,
    sourceLanguage: 'en', enableCustomCapture: false });
}

function newRecognizer() {
  const asr = new addon.KQRealtimeASRNapi();
  setExtraParams(asr, { clientTypingStepIntervalMs: 0, clientDenoiseStrategy: 0 });
  const recording = new RecordingListener();
  asr.setListener(recording.listener);
  return { asr, recording };
}

const linesWith = (text) => capture.lines.filter(({ line }) => line.includes(text));

// The first sample louder than |level|.
const firstLoud = (samples, level = 1000) => samples.findIndex((x) => Math.abs(x) > level);

// The engine's DSP filter (echo cancellation, noise suppression, gain
// control) would change the sound; here its levels are forced off through
// the remote-configuration keys, so that the capture path's conversion is
// what is measured.
const kDspLevelKeys = ['aec', 'ans', 'agc'].map(
  (name) => `Mirava.Audio.common.force.set.${name}.level`);
function forceDspLevels(value) {
  new addon.KQRealtimeASRNapi().callExperimentalAPI(JSON.stringify({ api: 'setPrivateConfig',
    params: { configs: kDspLevelKeys.map((key) => (value === null
      ? { key, action: 'reset' } : { key, value })) } }));
}

test('speech from the microphone reaches the service as 16 kHz mono close to what sox makes',
  async (t) => {
    service.setScenario('microphone', ['demo']);
    forceDspLevels(0);
    t.after(() => forceDspLevels(null));
    const { asr, recording } = newRecognizer();
    startMicrophone(asr, 'microphone');
    await recording.waitFor('onRealtimeASRStarted');
    // The whole file, then a second of the silence after it.
    const wantedMs = reference.length / 16 + 1000;
    await service.waitForRecords('microphone', (r) => r[0]?.audio_ms >= wantedMs,
      `${wantedMs} ms of audio at the service`);
    asr.stopRealtimeASR();
    await recording.waitFor('onRealtimeASRStopped');
    const [record] = await service.waitForRecords('microphone', (r) => r[0]?.closed,
      'the closed connection');

    assert.deepStrictEqual(record.violations, []);
    assert.ok(record.end, 'the end frame came');
    assert.ok(record.frames.slice(0, -1).every((size) => size === 1280), 'frames of 1280 bytes');
    // The speech (from 100 ms before its first loud sample) is found whole
    // in what the service received.
    const received = service.pcm(record);
    const spoken = reference.subarray(firstLoud(reference) - 1600);
    const start = firstLoud(received) - 1600;
    assert.ok(start >= 0 && start + spoken.length <= received.length,
      `speech at ${start} of ${received.length} samples`);
    const speech = received.subarray(start, start + spoken.length + 64);
    const { delay, fullBand, belowCutoff } = alignedSnr(spoken, speech, 5500);
    assert.ok(Math.abs(delay) < 48, `filter delay ${delay} samples`);
    assert.ok(fullBand > 24, `full band SNR ${fullBand.toFixed(1)} dB`);
    assert.ok(belowCutoff > 60, `SNR below 5.5 kHz ${belowCutoff.toFixed(1)} dB`);

    // The service's scripted results reach the listener, the last completed.
    const messages = recording.messages();
    assert.ok(messages.length >= 2, `${messages.length} messages`);
    assert.strictEqual(messages.at(-1)[2], true);
    // A slow open may have cost some of the leading silence, and said so.
    for (const { args: [code] } of recording.named('onRealtimeASRError')) {
      assert.strictEqual(code, kAudioDropped);
    }
    asr.destroy();

    // The track went to the I/O service and left it; the microphone stopped
    // with the last track.
    assert.strictEqual(linesWith('[sonaric-asr]capture started (mic)').length, 1);
    assert.strictEqual(linesWith('add output track [sonaric_asr_capture_').length, 1);
    await capture.waitForLine(/\[sonaric-asr\]capture stopped \(mic\)/);
    await capture.waitForLine(/stop microphone\./);
    assert.deepStrictEqual(linesWith('failed to get AudioIOService'), []);
  });

test('a second start captures again, and destroy during capture is clean', async () => {
  service.setScenario('microphone-again', [{ steps: [{ after_end: true, send: kFinal }] }]);
  service.setScenario('microphone-destroyed', ['demo']);
  const { asr, recording } = newRecognizer();
  const stopsBefore = linesWith('stop microphone.').length;
  // Started, stopped, started again on the same object: the capture file
  // was played by the first test, so the microphone now gives silence.
  for (const voice of ['microphone-again', 'microphone-destroyed']) {
    startMicrophone(asr, voice);
    const started = recording.named('onRealtimeASRStarted').length + 1;
    await recording.waitFor('onRealtimeASRStarted', started);
    await service.waitForRecords(voice, (r) => r[0]?.audio_ms >= 400, `${voice}: audio flows`);
    if (voice === 'microphone-again') {
      asr.stopRealtimeASR();
      await recording.waitFor('onRealtimeASRStopped');
    }
  }
  const dropped = Date.now();
  asr.destroy();
  // The track is removed and the microphone stops; the connection closes.
  await waitFor(() => linesWith('stop microphone.').length === stopsBefore + 2,
    'the microphone stopped twice');
  const [record] = await service.waitForRecords('microphone-destroyed', (r) => r[0]?.closed,
    'the connection closed by destroy');
  assert.deepStrictEqual(record.violations, []);
  const [again] = service.records('microphone-again');
  assert.ok(again.end && again.closed, 'the first of them ended normally');
  assert.ok(service.pcm(again).every((x) => x === 0), 'silence after the file');
  // Nothing reaches the listener after destroy.
  const eventsAt = recording.events.length;
  await waitFor(() => Date.now() - dropped > 500, 'half a second');
  assert.strictEqual(recording.events.length, eventsAt);
  assert.deepStrictEqual(recording.named('onRealtimeASRError'), []);
  assert.strictEqual(recording.named('onRealtimeASRStopped').length, 1);
});

test('a refused microphone permission ends the recognition with the device error', async () => {
  const config = (configs) => new addon.KQRealtimeASRNapi().callExperimentalAPI(
    JSON.stringify({ api: 'setPrivateConfig', params: { configs } }));
  const key = 'Mirava.Audio.Android.enable.apply.microphone.permission.on.demand';
  config([{ key, value: 1 }]);
  microphone.permission = 0;
  try {
    service.setScenario('microphone-refused', ['demo']);
    const { asr, recording } = newRecognizer();
    startMicrophone(asr, 'microphone-refused');
    // The user refuses once the recognition is under way.
    await recording.waitFor('onRealtimeASRStarted');
    await waitFor(() => microphone.requests.length === 1, 'the permission request');
    microphone.requests.shift()(false);
    const { args } = await recording.waitFor('onRealtimeASRError');
    assert.deepStrictEqual(args, [-2, 'no microphone permission']);
    await capture.waitForLine(/\[sonaric-asr\]capture device error -2: no microphone permission/);
    // It ended: nothing more comes, a stop finds nothing to stop.
    asr.stopRealtimeASR();
    await service.waitForRecords('microphone-refused', (r) => r[0]?.closed,
      'its connection closed');
    assert.deepStrictEqual(recording.named('onRealtimeASRStopped'), []);
    assert.strictEqual(recording.named('onRealtimeASRError').length, 1);
    asr.destroy();
  } finally {
    config([{ key, action: 'reset' }]);
    microphone.permission = 2;
  }
});

test('a stop before the open: the audio captured until then reaches the service',
  async () => {
    const voice = 'microphone-early-stop';
    // The stop comes once the service has the handshake, and the service
    // opens only once the stop is in: the stop timeout leaves no connection
    // attempt to finish in time.
    service.setScenario(voice, [{ first: null, steps: [
      { released: voice, send: { code: 0, message: 'success' } },
      { after_end: true, send: kFinal }] }]);
    const { asr, recording } = newRecognizer();
    startMicrophone(asr, voice);
    await service.waitForRecords(voice, (r) => r.length === 1, 'the handshake');
    const stopAt = Date.now();
    asr.stopRealtimeASR();
    // (A handshake slower than the 5 s held drops the oldest audio, and
    // says so: no end.)
    const ends = () => recording.events.filter(({ name, args }) =>
      name === 'onRealtimeASRStopped' ||
      (name === 'onRealtimeASRError' && args[0] !== kAudioDropped));
    // In once it holds the audio for the open, or once it ended the
    // recognition for want of audio.
    await waitFor(() => ends().length > 0 ||
      linesWith(`stop while connecting, voice_id=${voice}: finishing the connection`).length > 0,
    'the stop');
    service.release(voice);
    await waitFor(() => ends().length > 0, 'the end of the recognition', 20000);
    // Volume events come before the end: each is 20 ms of audio the
    // recognizer took before the stop.
    const capturedMs = recording.volumeCount * 20;
    const records = capturedMs > 0 ? await service.waitForRecords(voice,
      (r) => r.length === 1 && r[0].closed, 'the closed connection') : service.records(voice);
    // Past the stop timeout (5 s) nothing more comes.
    await waitFor(() => Date.now() - stopAt > 5500, 'the stop timeout');
    asr.destroy();
    const events = recording.events.map(({ name, args }) =>
      (name === 'onRealtimeASRError' ? [name, args[0]] : [name]));
    if (capturedMs === 0) {
      assert.deepStrictEqual(events, [['onRealtimeASRStopped']]);
      assert.ok(records.every((r) => r.frames.length === 0 && !r.end), 'nothing sent');
      return;
    }
    // At most 5 s are held, the newest.
    const heldMs = Math.min(capturedMs, kHeldMs);
    assert.deepStrictEqual(events.filter(([name]) => name !== 'onRealtimeASRError'),
      [['onRealtimeASRStarted'], ['onRealtimeASRStopped']]);
    assert.deepStrictEqual(events.filter(([name]) => name === 'onRealtimeASRError'),
      capturedMs > kHeldMs ? [['onRealtimeASRError', kAudioDropped]] : []);
    assert.ok(linesWith(`stop while connecting, voice_id=${voice}: finishing the connection, ` +
      `${heldMs * 16} samples held`).length === 1, `${heldMs} ms held at the stop`);
    const [record] = records;
    assert.deepStrictEqual(record.violations, []);
    assert.deepStrictEqual([record.audio_ms, record.end?.audio_ms], [heldMs, heldMs]);
  });
