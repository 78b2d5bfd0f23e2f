'use strict';
// The AI noise filters from script with real networks: the test content
// server hands out signed model folders holding networks made here (random
// weights, the filters' own shapes), and the recognizer's denoise strategies
// and the denoise player load them through the model file manager. The
// audio the recognition service receives must be the filter's output, as
// the same filter renders it in the testing module; no log line may report
// an error or a filter that stayed on classic suppression.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');

const { addon, hooks: queueHooks, LogCapture, waitFor } = require('./classes_support.js');
const { makeTempFolder } = require('./temp_folder.js');
const {
  RecognitionService, configureRecognition, setExtraParams, RecordingListener, patternAudio, feed,
  firstDifference,
} = require('./recognition_support.js');
const { loadApplication } = require('../../examples/application.js');
const { pcm16WavFile } = require('../../examples/audio_files.js');
const { runTool } = require('../support/recognition_service.js');
const { runAssets, startModelServer, configureModels } = require('../support/model_service.js');

const folder = makeTempFolder('mirava-denoise-networks-');
assert.strictEqual(loadApplication(addon, folder, { audioBridges: true }).result, 0);
const capture = new LogCapture();
const python = process.env.MIRAVA_TEST_PYTHON || '/usr/bin/python3';
const percepnetModel = path.join(__dirname, '..', 'src', 'ains', 'percepnet_model.py');
const df2Networks = path.join(__dirname, '..', 'sdk', 'common', 'vexa_inference',
  'df2_networks.py');
// The prefix a stored weight file has before its weights.
const kWeightPrefixBytes = 32;

// Writes the df2 network |family| into |dir| as the stored files |name|
// .vexa.miravaparams and .vexa.miravabin, enciphered; its plain files go to
// a folder beside |dir|, which is signed whole.
function makeDf2Network(family, dir, name) {
  const plain = `${dir}-plain`;
  fs.mkdirSync(plain);
  runTool(python, [df2Networks, 'write', family, plain]);
  const weights = path.join(plain, 'net.bin');
  fs.writeFileSync(weights, Buffer.concat([Buffer.alloc(kWeightPrefixBytes),
    fs.readFileSync(path.join(plain, 'net.bin.raw'))]));
  assert.ok(addon.testing.models.encipherFile(path.join(plain, 'net.param.txt'),
    path.join(dir, `${name}.vexa.miravaparams`), 0));
  assert.ok(addon.testing.models.encipherFile(weights,
    path.join(dir, `${name}.vexa.miravabin`), 1));
}

// The model file of each strategy: its id and version in the model table,
// and how its folder's files are made into |dir|.
const kModels = {
  1: {
    id: 9,
    version: '1.0',
    make: (dir) => runTool(python,
      [percepnetModel, path.join(dir, 'zel_audio_enhance_model.pellan'), 'random']),
  },
  2: {
    id: 23,
    version: '2.0',
    make: (dir) => makeDf2Network('asr', dir, 'df2_asr_0817v1_model24'),
  },
  3: {
    id: 29,
    version: '1.0',
    make: (dir) => makeDf2Network('meeting', dir, 'df2_super_ns_0521v1_ft1_ep60_v2'),
  },
};
const kStrategies = Object.keys(kModels).map(Number);
const modelFolder = (strategy) => path.join(folder, 'models', String(strategy));
// The 20 ms frame the stop drains from the denoiser, behind the audio.
const kDrainedSamples = 320;

let service;
let modelServer;
test.before(async () => {
  const key = path.join(folder, 'publisher.pem');
  addon.testing.models.setPublisherKey(runAssets('key', key).trim());
  const served = path.join(folder, 'served');
  modelServer = await startModelServer(folder, served);
  service = await RecognitionService.start();
  const configurer = new addon.KQRealtimeASRNapi();
  configureRecognition(configurer, service);
  configureModels(configurer, modelServer);
  for (const strategy of kStrategies) {
    const { id, version, make } = kModels[strategy];
    const dir = modelFolder(strategy);
    fs.mkdirSync(dir, { recursive: true });
    make(dir);
    runAssets('sign', key, dir, version);
    runAssets('zip', dir, path.join(served, 'sdkres', 'models', String(id), version,
      `${addon.testing.models.archiveName(id)}.zip`));
  }
});
test.after(() => {
  capture.stop();
  service?.stop();
  if (modelServer) process.kill(modelServer.child.pid, 'SIGKILL');
  configureModels(new addon.KQRealtimeASRNapi());
  addon.testing.models.setPublisherKey('');
});

const kFinal = { code: 0, message: 'success', final: 1 };
const count = (pattern) => capture.lines.filter(({ line }) => pattern.test(line)).length;

// The voiceprint filter's speaker model (42) is not served here: the errors
// of its download are expected.
const kSpeakerModelMissing =
  /model file 404 not found, id: 42,|Speaker diarization model download failed/;

// Lines that show a filter that did not run on its network, or any error.
function assertNoFallbackOrError(what) {
  const bad = capture.lines.filter(({ line, level }) => (level >= 4 &&
    !kSpeakerModelMissing.test(line)) ||
    /stay on traditional ANS|downgrade to classic|load model failed|inference failed/.test(line));
  assert.deepStrictEqual(bad, [], what);
}

// A recognition with |strategy| whose denoiser knows its model before the
// first frame: both reports of the model (the denoiser's and its path
// manager's) are waited for before any audio is fed. |voiceprint|: the
// realtime voiceprint filter runs in front of the denoiser (without a
// speaker model it passes the audio 600 ms late). |switchOffAfterMs|: the
// strategy is switched to 0 once the denoiser has had that much of the
// audio, and the rest follows. Resolves with what the service received.
async function recognise(voice, strategy, audio, { voiceprint = false, switchOffAfterMs } = {}) {
  const { id } = kModels[strategy];
  const reports = [
    new RegExp(`model downloaded, will upgrade to AI NS, id=${id}$`),
    new RegExp(`download success model: \\w+ = ${id},`),
  ];
  const before = reports.map(count);
  service.setScenario(voice, [{ steps: [{ after_end: true, send: kFinal }] }]);
  const asr = new addon.KQRealtimeASRNapi();
  setExtraParams(asr, { clientTypingStepIntervalMs: 0, clientDenoiseStrategy: strategy });
  const recording = new RecordingListener();
  asr.setListener(recording.listener);
  asr.startRealtimeASR({ sdkAppId: '1400000001', userSig: 'signature', voiceId: voice,
    sourceLanguage: 'en', enableCustomCapture: true });
  await recording.waitFor('onRealtimeASRStarted');
  await waitFor(() => reports.every((report, i) => count(report) > before[i]),
    `${voice}: the model's reports`);
  if (voiceprint) {
    // Queued ahead of the audio.
    asr.callExperimentalAPI(JSON.stringify({ api: 'enableVoiceprintDenoise',
      params: { enable: true, mode: 0 } }));
  }
  if (audio && switchOffAfterMs === undefined) feed(asr, audio, 16000, 1);
  if (audio && switchOffAfterMs !== undefined) {
    // One push of at most a slice (10 chunks) is converted in the task that
    // takes it: once the queue has run that task, the denoiser had it all.
    asr.feedPcmData(audio.slice(0, switchOffAfterMs * 16).buffer, 16000, 1);
    let converted = false;
    queueHooks.afterMainQueue(() => { converted = true; });
    await waitFor(() => converted, `${voice}: the first push converted`);
    // Switched while the queue is held and the rest is on its way, so that
    // no silence comes between the switch and the rest.
    queueHooks.holdMainQueue();
    setExtraParams(asr, { clientDenoiseStrategy: 0 });
    feed(asr, audio, 16000, 1, { fromMs: switchOffAfterMs });
    queueHooks.releaseMainQueue();
  }
  asr.stopRealtimeASR();
  await recording.waitFor('onRealtimeASRStopped');
  asr.destroy();
  assert.deepStrictEqual(recording.named('onRealtimeASRError'), [], voice);
  const [record] = await service.waitForRecords(voice, (r) => r[0]?.closed, `${voice}: closed`);
  return service.pcm(record);
}

// |samples| (whole 20 ms frames) as the filter of |strategy| renders them,
// drained as at a stop.
function render(strategy, samples) {
  const rendered = addon.testing.noiseFilters.render(strategy, modelFolder(strategy),
    samples.buffer);
  assert.ok(rendered, 'the filter takes the network');
  assert.strictEqual(rendered.length, samples.length + kDrainedSamples);
  return rendered;
}

// Checks that |received| is |fed| as the filter of |strategy| renders it,
// to the end of what the stop drained from it. A connection that took over
// a second to open got whole 40 ms frames of silence first, which went
// through the filter too.
function assertRendered(received, strategy, fed, what) {
  const silence = received.length - fed.length - kDrainedSamples;
  assert.ok(silence >= 0 && silence % 640 === 0, `${what}: ${received.length} samples received`);
  const input = new Int16Array(silence + fed.length);
  input.set(fed, silence);
  const rendered = render(strategy, input);
  assert.notStrictEqual(firstDifference(rendered.subarray(0, input.length), input), -1,
    `${what}: the filter changes the audio`);
  assert.strictEqual(firstDifference(received, rendered), -1, `${what}: received as rendered`);
}

test('recognition denoises with each strategy\'s network, as the filter renders it',
  async (t) => {
    const audio = patternAudio(1200);
    for (const strategy of kStrategies) {
      await t.test(`strategy ${strategy}`, async () => {
        // The first start downloads the model; the second finds it on the
        // device, reported long before the service's first silence (a
        // second after the start).
        await recognise(`networks-${strategy}-download`, strategy, null);
        const upgrades = new RegExp(`upgraded to AI NS: strategy=${strategy} ` +
          `model_file_id=${kModels[strategy].id} `);
        const upgradesBefore = count(upgrades);
        const received = await recognise(`networks-${strategy}`, strategy, audio);
        assert.strictEqual(count(upgrades), upgradesBefore + 1, 'upgraded once');
        assertRendered(received, strategy, audio, `strategy ${strategy}`);
        assertNoFallbackOrError(`strategy ${strategy}`);
      });
    }
  });

test('the voiceprint filter\'s delayed audio is denoised to its end at the stop', async () => {
  const strategy = 1;
  const audio = patternAudio(400);
  const received = await recognise('networks-voiceprint', strategy, audio, { voiceprint: true });
  // The filter's delay line starts with 600 ms of zeros.
  const delayed = new Int16Array(9600 + audio.length);
  delayed.set(audio, 9600);
  assertRendered(received, strategy, delayed, 'voiceprint');
  assertNoFallbackOrError('voiceprint');
});

test('a strategy switched off during recognition sends what its filter held first', async () => {
  const strategy = 1;
  const audio = patternAudio(600);
  const kSwitchMs = 200;
  const first = audio.subarray(0, kSwitchMs * 16);
  const rest = audio.subarray(kSwitchMs * 16);
  const received = await recognise('networks-switched-off', strategy, audio,
    { switchOffAfterMs: kSwitchMs });
  // The first part as the filter renders it, drained, then the rest as fed.
  // Silence (whole 40 ms frames, through the filter) may have come before
  // the audio or after the first part.
  const silence = received.length - audio.length - kDrainedSamples;
  assert.ok(silence >= 0 && silence % 640 === 0, `${received.length} samples received`);
  assert.strictEqual(firstDifference(received.subarray(received.length - rest.length), rest), -1,
    'the rest as fed');
  const renderedAs = [];
  for (let before = 0; before <= silence; before += 640) {
    const input = new Int16Array(silence + first.length);
    input.set(first, before);
    const rendered = render(strategy, input);
    if (firstDifference(received.subarray(0, rendered.length), rendered) === -1) {
      renderedAs.push(before);
    }
  }
  assert.ok(renderedAs.length > 0, 'the first part and the filter\'s tail as rendered');
  assertNoFallbackOrError('switched off');
});

let keptListener = null;
test('the denoise player plays through the percepnet network', async () => {
  const hooks = addon.testing.denoisePlayer;
  hooks.useSpeaker(1);
  const source = path.join(folder, 'pattern.wav');
  const audio = patternAudio(2000);
  fs.writeFileSync(source, pcm16WavFile(Buffer.from(audio.buffer), 16000, 1));
  const lines = [/SetStrategy: strategy=1 /, /model downloaded, will upgrade to AI NS, id=9$/,
    /download success model: \w+ = 9,/, /DoPause on main queue$/,
    /upgraded to AI NS: strategy=1 model_file_id=9 /];
  const before = lines.map(count);
  const seen = (i) => count(lines[i]) > before[i];
  const player = new addon.KQAudioDenoisePlayerNapi();
  const completions = [];
  // Held here: the SDK holds listeners weakly.
  keptListener = { onCompleted: (code) => completions.push(code) };
  player.setListener(keptListener);
  try {
    player.start({ source, denoiserType: 1 });
    // Held while the model's reports come, so that most of the file plays
    // after the upgrade, which the next frame makes.
    await waitFor(() => seen(0), 'the denoiser');
    player.pause();
    await waitFor(() => seen(1) && seen(2) && seen(3), 'the model\'s reports while paused');
    player.resume();
    await waitFor(() => completions.length > 0, 'the playback\'s completion');
    assert.deepStrictEqual(completions, [0]);
    assert.strictEqual(count(lines[4]), before[4] + 1, 'upgraded once');
    // The whole file reached the speaker (48 kHz).
    const { channels, samples } = hooks.speakerSamples();
    assert.ok(samples.length / channels >= 2 * 48000, `${samples.length / channels} frames played`);
    assertNoFallbackOrError('denoise player');
  } finally {
    player.destroy();
    hooks.useSpeaker();
  }
});
