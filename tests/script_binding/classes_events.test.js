'use strict';
// Native events of the three SDK classes reaching script listeners: what
// each class sends, how start options are read, and how listeners that are
// gone, missing, throwing or destroying their object are handled.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const { addon, hooks, loadApplication, waitFor, settle, LogCapture, recorder } =
    require('./classes_support.js');

const { RecognitionService, configureRecognition } = require('./recognition_support.js');

const { root } = loadApplication();
const capture = new LogCapture();
test.after(() => capture.stop());

// Recognizers reach a local recognition service (its default answers).
let service = null;
test.before(async () => {
  service = await RecognitionService.start();
  const asr = new addon.KQRealtimeASRNapi();
  configureRecognition(asr, service);
  asr.destroy();
});
test.after(() => service.stop());

const kAsrEvents = ['onRealtimeASRStarted', 'onReceiveRealtimeASRMessage', 'onRealtimeASRStopped',
  'onRealtimeASRError', 'onRealtimeASRVolume'];
const kTtsEvents = ['onStarted', 'onPlaybackProgress', 'onSynthesizedAudioFrame', 'onCompleted'];
const kPlayerEvents = ['onStarted', 'onProgress', 'onCompleted'];

const kCredential = { appId: 'app-1', userId: 'user-1', userSig: 'tts-secret-signature' };

function asrParams(voiceId) {
  return { sdkAppId: '1400', userSig: 'asr-secret-signature', voiceId, sourceLanguage: 'en',
    enableCustomCapture: true };
}

// 320 samples with one peak, plus one odd byte that must not be read as a
// sample.
function pcmWithPeak(peak) {
  const buffer = new ArrayBuffer(641);
  new Int16Array(buffer, 0, 320)[319] = peak;
  new Uint8Array(buffer)[640] = 0x7f;
  return buffer;
}

const eventsNamed = (events, name) => events.filter(([event]) => event === name);

// Listeners are held weakly by the SDK, as an application's would be: the
// tests keep theirs alive, or a collection mid-test would drop their events.
const keptListeners = [];
const held = (listener) => {
  keptListeners.push(listener);
  return listener;
};

test('recognizer: start, fed audio and stop reach the listener', async () => {
  const asr = new addon.KQRealtimeASRNapi();
  const { events, listener } = recorder(kAsrEvents);
  asr.setListener(held(listener));

  assert.strictEqual(asr.startRealtimeASR(asrParams('voice-1')), undefined);
  // Volume events of silence may follow at once, when the JS thread is slow
  // to take the first event (see below).
  await waitFor(() => events.length >= 1, 'onRealtimeASRStarted');
  assert.deepStrictEqual(events[0], ['onRealtimeASRStarted', 'voice-1']);
  const start = await capture.waitForLine(/\[sonaric-asr\]Start sdk_app_id:1400 user_sig_len:20 voice_id:voice-1/);
  assert.match(start.line, /source_language:en enable_custom_capture:true/);
  assert.ok(!capture.lines.some(({ line }) => line.includes('asr-secret-signature')));

  // 641 bytes are 320 samples (20 ms); the odd byte is left out.
  asr.feedPcmData(pcmWithPeak(16384), 16000, 1);
  asr.feedPcmData(pcmWithPeak(0), 16000, 1);
  asr.feedPcmData(pcmWithPeak(-32768), 16000, 1);
  await capture.waitForLine(/\[sonaric-asr\]FeedPcmData length:320 sample_rate:16000 channels:1/);
  // Silence sent while no audio came for a second (a slow start) reports
  // volume 0 before them.
  const volumes = () => eventsNamed(events, 'onRealtimeASRVolume').map(([, v]) => v);
  await waitFor(() => volumes().indexOf(73) >= 0 && volumes().length >= volumes().indexOf(73) + 3,
    'volume events');
  const first = volumes().indexOf(73);
  assert.deepStrictEqual(volumes().slice(first, first + 3), [73, 0, 100]);

  asr.stopRealtimeASR();
  await waitFor(() => eventsNamed(events, 'onRealtimeASRStopped').length === 1, 'stopped');
  // Not running any more: feeding and stopping again report nothing.
  const count = events.length;
  asr.feedPcmData(pcmWithPeak(1000), 16000, 1);
  asr.stopRealtimeASR();
  await settle();
  assert.strictEqual(events.length, count);
  assert.deepStrictEqual(events.at(-1), ['onRealtimeASRStopped']);
  asr.destroy();
});

test('startRealtimeASR with a missing or mistyped property throws and starts nothing', async () => {
  const kCases = [
    {},
    { ...asrParams('voice-bad-app-id'), sdkAppId: 5 },
    { ...asrParams('voice-bad-signature'), userSig: null },
    { ...asrParams('voice-bad-id'), voiceId: ['voice'] },
    { ...asrParams('voice-no-language'), sourceLanguage: undefined },
    { ...asrParams('voice-no-capture-flag'), enableCustomCapture: undefined },
    { ...asrParams('voice-bad-capture-flag'), enableCustomCapture: 'true' },
  ];
  for (const params of kCases) {
    const asr = new addon.KQRealtimeASRNapi();
    const { events, listener } = recorder(kAsrEvents);
    asr.setListener(held(listener));
    assert.throws(() => asr.startRealtimeASR(params),
        { name: 'TypeError', message: /^\[StartRealtimeASR\] \w+ must be a (string|boolean)$/ });
    // Had the bad call started a recognition, the good one that follows
    // would be ignored and the open event would carry the bad voice id.
    asr.startRealtimeASR(asrParams('voice-after-bad'));
    await waitFor(() => events.length >= 1, `start after ${JSON.stringify(params)}`);
    assert.deepStrictEqual(events[0], ['onRealtimeASRStarted', 'voice-after-bad']);
    asr.destroy();
  }
});

test('recognizer experimental commands', async () => {
  const asr = new addon.KQRealtimeASRNapi();
  const command = { api: 'setPrivateConfig',
    params: { configs: [{ key: 'Mirava.test.classes.value', value: 42 }] } };
  assert.strictEqual(asr.callExperimentalAPI(JSON.stringify(command)), '');
  assert.strictEqual(hooks.configInt('Mirava.test.classes.value', -1), 42);
  assert.strictEqual(asr.callExperimentalAPI('{not json'), '');
  // Its length only: a text that cannot be read may hold anything.
  await capture.waitForLine(/\[sonaric-asr\]callExperimentalAPI invalid json: \(9 bytes, not JSON\)$/);
  asr.destroy();
});

test('listeners: collected, incomplete, throwing, or destroying their object', async (t) => {
  await t.test('a collected listener drops its events', async () => {
    const asr = new addon.KQRealtimeASRNapi();
    let collected = false;
    let received = 0;
    const registry = new FinalizationRegistry(() => { collected = true; });
    (() => {
      const listener = { onRealtimeASRStarted() { ++received; } };
      registry.register(listener, 'listener');
      asr.setListener(listener);
    })();
    for (let i = 0; i < 50 && !collected; ++i) {
      global.gc();
      await settle(10);
    }
    assert.ok(collected, 'the holder must not keep the listener alive');
    asr.startRealtimeASR(asrParams('voice-collected'));
    await capture.waitForLine(/NotifyRealtimeASRStarted voice_id:voice-collected/);
    for (let i = 0; i < 5; ++i) asr.feedPcmData(pcmWithPeak(1000), 16000, 1);
    asr.stopRealtimeASR();
    await capture.waitForLine(/NotifyStopped/);
    await settle();
    assert.strictEqual(received, 0);
    // Skipped without a line of its own.
    assert.deepStrictEqual(capture.lines.filter(({ line }) => /was collected/.test(line)), []);
    asr.destroy();
  });

  await t.test('a missing or non-function event is dropped', async () => {
    const asr = new addon.KQRealtimeASRNapi();
    const stopped = [];
    asr.setListener(held({
      onRealtimeASRStarted: 5,
      onRealtimeASRStopped: () => stopped.push(true),
    }));
    asr.startRealtimeASR(asrParams('voice-partial'));
    asr.stopRealtimeASR();
    await waitFor(() => stopped.length === 1, 'onRealtimeASRStopped');
    asr.destroy();
  });

  await t.test('a throwing listener is logged and later events still arrive', async () => {
    const asr = new addon.KQRealtimeASRNapi();
    const stopped = [];
    asr.setListener(held({
      onRealtimeASRStarted() { throw new Error('started listener failed on purpose'); },
      get onRealtimeASRVolume() { throw new Error('getter failed on purpose'); },
      onRealtimeASRStopped: () => stopped.push(true),
    }));
    asr.startRealtimeASR(asrParams('voice-throw'));
    await capture.waitForLine(/NotifyRealtimeASRStarted voice_id:voice-throw/);
    asr.feedPcmData(pcmWithPeak(100), 16000, 1);
    asr.stopRealtimeASR();
    await waitFor(() => stopped.length === 1, 'onRealtimeASRStopped');
    await capture.waitForLine(/listener onRealtimeASRStarted threw: started listener failed on purpose/);
    await capture.waitForLine(/listener onRealtimeASRVolume threw: getter failed on purpose/);
    asr.destroy();
  });

  await t.test('a function listener receives nothing (it has no event properties)', async () => {
    const tts = new addon.VAVodeviruRAVOrud();
    let calls = 0;
    tts.setListener(held(() => ++calls));
    hooks.ttsPlaybackProgress(tts, 't', 's');
    await settle();
    assert.strictEqual(calls, 0);
    tts.destroy();
  });

  await t.test('a listener of a Worker that did not call napiOnLoad is not called', async () => {
    // Events run on the JS thread napiOnLoad recorded (this one); the
    // worker's listener lives on the worker's thread.
    const worker = new Worker(`
      const { parentPort } = require('node:worker_threads');
      const addon = require(process.env.MIRAVA_TESTING_ADDON);
      const tts = new addon.VAVodeviruRAVOrud();
      tts.setListener({ onStarted() { parentPort.postMessage('called'); } });
      parentPort.postMessage(tts.start({ mode: 1, voiceName: 'v' }));
      setInterval(() => {}, 1000);
    `, { eval: true });
    const messages = [];
    worker.on('message', (message) => messages.push(message));
    await waitFor(() => messages.length > 0, 'the worker\'s start');
    await capture.waitForLine(/listener of another script env, event dropped/);
    await worker.terminate();
    assert.deepStrictEqual(messages, [0]);
  });

  await t.test('destroy() inside an event', async () => {
    const asr = new addon.KQRealtimeASRNapi();
    const tts = new addon.VAVodeviruRAVOrud();
    const player = new addon.KQAudioDenoisePlayerNapi();
    const seen = [];
    asr.setListener(held({ onRealtimeASRStarted() { seen.push('asr'); asr.destroy(); } }));
    tts.setListener(held({ onCompleted() { seen.push('tts'); tts.destroy(); } }));
    player.setListener(held({ onCompleted() { seen.push('player'); player.destroy(); } }));
    asr.startRealtimeASR(asrParams('voice-destroy'));
    assert.strictEqual(tts.start({ mode: 1, voiceName: 'v' }), 0);
    tts.stop();
    player.start({ source: '/missing.wav' });
    await waitFor(() => seen.length === 3, 'the three events');
    assert.strictEqual(asr.feedPcmData(pcmWithPeak(1), 16000, 1), undefined);
    assert.strictEqual(tts.stop(), undefined);
    assert.strictEqual(player.getDuration(), -1);
    assert.strictEqual(hooks.ttsPlaybackProgress(tts, 't', 's'), false);
  });
});

test('start options are converted without wrapping', async (t) => {
  await t.test('synthesis mode and audio output mode', async () => {
    const kCases = [
      // [options besides voiceName, logged mode, logged audioOutputMode]
      [{ mode: 7 }, 0, 0],
      [{ mode: 1.5 }, 0, 0],
      [{ mode: 2 ** 32 + 1 }, 0, 0],
      [{ mode: 2, audioOutputMode: 2 }, 2, 2],
      [{ mode: 1, audioOutputMode: 1 }, 1, 1],
      [{ mode: 1, audioOutputMode: 3 }, 1, 0],
      [{ mode: 1, audioOutputMode: -1 }, 1, 0],
    ];
    const tts = new addon.VAVodeviruRAVOrud();
    for (const [index, [options, mode, outputMode]] of kCases.entries()) {
      const voiceName = `mode-case-${index}`;
      assert.strictEqual(tts.start({ ...options, voiceName, online: kCredential }), 0);
      tts.stop();
      const { line } = await capture.waitForLine(
          new RegExp(`Start sdkVersion=\\S+ mode=(-?\\d+) voiceName=${voiceName} `));
      assert.match(line, new RegExp(`mode=${mode} voiceName=${voiceName} audioOutputMode=${outputMode}`),
          JSON.stringify(options));
    }
    tts.destroy();
  });

  await t.test('player source and denoiser type', async () => {
    const kCases = [
      // [options, logged source, logged denoiserType]
      [{ source: '/case-0' }, '/case-0', 1],
      [{ source: '/case-2', denoiserType: 0 }, '/case-2', 0],
      [{ source: '/case-3', denoiserType: 5 }, '/case-3', 1],
      [{ source: '/case-4', denoiserType: 2 }, '/case-4', 1],
      [{ source: '/case-5', denoiserType: 0.5 }, '/case-5', 1],
      [{ source: '/case-6', denoiserType: 2 ** 32 }, '/case-6', 1],
    ];
    const player = new addon.KQAudioDenoisePlayerNapi();
    for (const [options, source, denoiserType] of kCases) {
      player.start(options);
      await capture.waitForLine(
          new RegExp(`\\[sonaric-player\\] Start: source=${source} denoiserType=${denoiserType}$`));
    }
    player.destroy();
  });
});

test('synthesized frames and progress from a native thread', async () => {
  const tts = new addon.VAVodeviruRAVOrud();
  const { events, listener } = recorder(kTtsEvents);
  tts.setListener(held(listener));
  const frame = { pcm: null, sampleRate: 24000, channels: 1, bitWidth: 16, textId: 't-empty',
    textSlice: '', progress: 0 };

  assert.strictEqual(hooks.ttsDeliverFrame(tts, frame), true);
  const source = new Uint8Array(200).map((_, i) => i);
  hooks.ttsDeliverFrame(tts, { ...frame, pcm: source.buffer, channels: 2, textId: 't-full',
    textSlice: '你好', progress: 0.5 });
  hooks.ttsPlaybackProgress(tts, 't-full', '你好');
  await waitFor(() => events.length === 3, 'two frames and a progress report');

  const [empty, full] = eventsNamed(events, 'onSynthesizedAudioFrame').map(([, f]) => f);
  assert.ok(empty.pcmData instanceof ArrayBuffer);
  assert.strictEqual(empty.pcmData.byteLength, 0);
  assert.deepStrictEqual(Object.keys(full), ['pcmData', 'pcmDataSize', 'sampleRate',
    'channelCount', 'bitWidth', 'textId', 'textSlice', 'progress']);
  assert.deepStrictEqual({ ...empty, pcmData: null }, { pcmData: null, pcmDataSize: 0,
    sampleRate: 24000, channelCount: 1, bitWidth: 16, textId: 't-empty', textSlice: '', progress: 0 });
  assert.strictEqual(full.pcmDataSize, 200);
  assert.deepStrictEqual(new Uint8Array(full.pcmData), source);
  assert.notStrictEqual(full.pcmData, source.buffer);
  assert.deepStrictEqual([full.channelCount, full.textId, full.textSlice, full.progress],
      [2, 't-full', '你好', 0.5]);
  assert.deepStrictEqual(events[2], ['onPlaybackProgress', 't-full', '你好']);

  // Cleared: nothing arrives; set again: events flow.
  tts.setListener(null);
  hooks.ttsPlaybackProgress(tts, 'dropped', '');
  await settle();
  assert.strictEqual(events.length, 3);
  tts.setListener(held(listener));
  hooks.ttsPlaybackProgress(tts, 'after', '');
  await waitFor(() => events.length === 4, 'progress after the listener came back');
  assert.deepStrictEqual(events[3], ['onPlaybackProgress', 'after', '']);

  // Reports already queued when the object is destroyed are dropped.
  hooks.ttsPlaybackProgress(tts, 'queued', '');
  tts.destroy();
  assert.strictEqual(hooks.ttsPlaybackProgress(tts, 'gone', ''), false);
  await settle();
  assert.strictEqual(events.length, 4);
});

test('player: a start on a missing file completes with its failure code', async () => {
  const player = new addon.KQAudioDenoisePlayerNapi();
  const { events, listener } = recorder(kPlayerEvents);
  player.setListener(held(listener));
  player.start({ source: path.join(root, 'missing.mp3'), denoiserType: 1 });
  await waitFor(() => events.length === 1, 'onCompleted');
  // 4: the source is not there, with the background-music service's text.
  assert.strictEqual(events[0][0], 'onCompleted');
  assert.strictEqual(events[0][1], 4);
  assert.match(events[0][2], /missing\.mp3/);
  assert.strictEqual(player.getDuration(), -1);
  assert.strictEqual(player.setVolume(250), undefined);
  assert.strictEqual(player.seekTo(1500.9), undefined);
  await capture.waitForLine(/\[sonaric-player\] DoSeekTo on main queue: position=1500$/);
  assert.strictEqual(player.callExperimentalAPI('{"api":"any"}'), '');
  // Idle: stopping reports nothing.
  player.stop();
  await settle();
  assert.strictEqual(events.length, 1);
  player.destroy();
});
