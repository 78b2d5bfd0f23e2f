'use strict';
// The recognizer end to end, driven from script as an application drives it,
// against the scripted recognition service: the audio the service receives,
// results reaching the listener (segments, times, typing), stopping, the
// request (host, path, query, identity), experimental commands, and that the
// user signature goes nowhere but the request.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { addon, hooks, loadApplication, LogCapture, waitFor } = require('./classes_support.js');
const {
  RecognitionService, configureRecognition, setExtraParams, RecordingListener, makeSpeech,
  patternAudio, feed, firstDifference, withoutSilence, alignedSnr, sleep,
} = require('./recognition_support.js');
const { readWav } = require('../support/recognition_service.js');
const { runAssets, startModelServer, configureModels } = require('../support/model_service.js');

const { directories } = loadApplication();
const capture = new LogCapture();
// Characters that the query must encode and a header carries as they are.
const kSignature = 'sig+/=Secret&Value 42';
const kEncodedSignature = 'sig%2B%2F%3DSecret%26Value%2042';
const kAppId = '1400000001';
let service;

test.before(async () => {
  service = await RecognitionService.start();
  // Which host a connection used shows in its Host header.
  configureRecognition(new addon.KQRealtimeASRNapi(), service,
    { primaryHost: 'localhost', internationalHost: '127.0.0.1' });
});
test.after(() => {
  capture.stop();
  service.stop();
});

// A started recognizer on the service. Typing is off (step 0) and so is the
// client denoiser, so that the service receives exactly what was fed.
function startRecognizer(voiceId, { appId = kAppId, language = 'en', settings = {} } = {}) {
  const asr = new addon.KQRealtimeASRNapi();
  setExtraParams(asr, { clientTypingStepIntervalMs: 0, clientDenoiseStrategy: 0, ...settings });
  const recording = new RecordingListener();
  asr.setListener(recording.listener);
  asr.startRealtimeASR({ sdkAppId: appId, userSig: kSignature, voiceId, sourceLanguage: language,
    enableCustomCapture: true });
  return { asr, recording };
}

const kOpen = { code: 0, message: 'success' };
const kFinal = { code: 0, message: 'success', final: 1 };
function result(index, sliceType, text, startTime, endTime, extra = {}) {
  const body = { index, slice_type: sliceType, voice_text_str: text, ...extra };
  if (startTime !== undefined) body.start_time = startTime;
  if (endTime !== undefined) body.end_time = endTime;
  return { code: 0, message: 'success', result: body };
}

function assertFraming(record) {
  assert.deepStrictEqual(record.violations, []);
  const frames = record.frames;
  assert.ok(frames.slice(0, -1).every((size) => size === 1280), 'every frame but the last is 1280 bytes');
  assert.ok(frames.at(-1) > 0 && frames.at(-1) <= 1280);
}

// |pcm| without the whole 40 ms frames of silence a connection that took
// over a second to open gets first (test audio is never silent that long).
function withoutLeadingSilence(pcm) {
  let start = 0;
  while (start + 640 <= pcm.length && pcm.subarray(start, start + 640).every((x) => x === 0)) {
    start += 640;
  }
  return pcm.subarray(start);
}

// Rates whose 20 ms is no whole number of frames (11025 Hz) or an odd one
// (22050 Hz: 441 frames) are cut into whole-frame chunks; the converted
// audio runs on without a seam.
test('44.1, 22.05 and 11.025 kHz speech reaches the service as 16 kHz mono close to what sox makes',
  async () => {
    // The converter downsamples with a long filter and upsamples with a
    // short one, whose passband droops towards the band edge: 11.025 kHz is
    // held close only at low frequencies (measured: 44.1 and 22.05 kHz
    // 75 dB below 5.5 kHz, 11.025 kHz 67 dB below 1.5 kHz and 36 dB below
    // 3.9 kHz; full band 30 and 25 dB).
    const kCases = [
      // [rate, channels, samples fed per call (whole frames), band of the
      // close match in Hz, least SNR full band]
      [44100, 2, 1764, 5500, 24],
      [22050, 2, 882, 5500, 24],
      [22050, 1, 441, 5500, 24],
      [11025, 2, 440, 1500, 20],
      [11025, 1, 221, 1500, 20],
    ];
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'mirava-speech-'));
    try {
      for (const [rate, channels, perCall, cutoff, leastFullBand] of kCases) {
        const what = `${rate} Hz, ${channels} channel(s)`;
        const voice = `speech-${rate}-${channels}`;
        const { input, reference } = makeSpeech(folder,
          'Streaming recognition sends sixteen kilohertz mono audio in frames of forty milliseconds.',
          { rate, channels });
        service.setScenario(voice, [{ steps: [{ after_end: true, send: kFinal }] }]);
        const { asr, recording } = startRecognizer(voice);
        await recording.waitFor('onRealtimeASRStarted');
        for (let offset = 0; offset < input.samples.length; offset += perCall) {
          asr.feedPcmData(input.samples.slice(offset, offset + perCall).buffer, rate, channels);
        }
        asr.stopRealtimeASR();
        await recording.waitFor('onRealtimeASRStopped');
        const [record] = await service.waitForRecords(voice, (r) => r[0]?.closed,
          `${what}: the closed connection`);
        asr.destroy();

        assertFraming(record);
        assert.ok(record.end, `${what}: the end frame came`);
        // Every input frame gives its share of 16 kHz samples (within a
        // sample or two of the resampler's phase), the rest at the stop
        // included. A connection that took over a second to open got
        // silence (whole frames of zeros) first.
        const pcm = service.pcm(record);
        const expected = Math.round((input.samples.length / channels) * 16000 / rate);
        const silence = Math.round((pcm.length - expected) / 640) * 640;
        assert.ok(silence >= 0 && pcm.subarray(0, silence).every((x) => x === 0),
          `${what}: ${pcm.length} samples received`);
        assert.ok(Math.abs(pcm.length - silence - expected) <= 2,
          `${what}: ${pcm.length - silence} samples for ${expected}`);
        const received = pcm.subarray(silence);
        // The two resamplers differ in their transition bands: full band
        // the match is loose, below |cutoff| it is close.
        const { delay, fullBand, belowCutoff } = alignedSnr(reference, received, cutoff);
        assert.ok(Math.abs(delay) < 48, `${what}: filter delay ${delay} samples`);
        assert.ok(fullBand > leastFullBand, `${what}: full band SNR ${fullBand.toFixed(1)} dB`);
        assert.ok(belowCutoff > 55, `${what}: SNR below ${cutoff} Hz ${belowCutoff.toFixed(1)} dB`);
        assert.deepStrictEqual(recording.named('onRealtimeASRError'), [], what);
      }
    } finally {
      fs.rmSync(folder, { recursive: true, force: true });
    }
  });

test('one very large push reaches the service whole while the service reads slowly', async () => {
  // Over 7 minutes of audio (20 MB) at once, while the service reads
  // nothing for 3 s: far more than the connection can take meanwhile (once
  // written all at once, it overflowed the client's write buffer and the
  // recognizer silently reconnected). It is sent as fast as the connection
  // takes it, the stop waits for it, and nothing is lost.
  service.setScenario('large-push', [{ steps: [{ pause: true }, { delay_ms: 3000, resume: true },
    { after_end: true, send: kFinal }] }]);
  const audio = patternAudio(640000);
  const { asr, recording } = startRecognizer('large-push');
  await recording.waitFor('onRealtimeASRStarted');
  asr.feedPcmData(audio.buffer, 16000, 1);
  asr.stopRealtimeASR();
  await recording.waitFor('onRealtimeASRStopped', 1, 60000);
  const [record] = await service.waitForRecords('large-push', (r) => r[0]?.closed,
    'the closed connection');
  asr.destroy();

  assert.deepStrictEqual(recording.named('onRealtimeASRError'), []);
  assert.strictEqual(recording.named('onRealtimeASRStarted').length, 1);
  assertFraming(record);
  assert.ok(record.end, 'the end frame came');
  // No silence inside it either: the push counts as fed audio until it is
  // all converted.
  assert.strictEqual(firstDifference(withoutLeadingSilence(service.pcm(record)), audio), -1,
    'every sample arrives, in order');
});

test('a large push is converted in slices that other work runs between, and arrives byte for byte',
  async () => {
    // What a recognition on its own connection receives when |push| feeds
    // it and a stop follows at once.
    async function received(voice, push) {
      service.setScenario(voice, [{ steps: [{ after_end: true, send: kFinal }] }]);
      const { asr, recording } = startRecognizer(voice);
      await recording.waitFor('onRealtimeASRStarted');
      push(asr, recording);
      asr.stopRealtimeASR();
      await recording.waitFor('onRealtimeASRStopped', 1, 60000);
      const [record] = await service.waitForRecords(voice, (r) => r[0]?.closed, `${voice}: its close`);
      asr.destroy();
      assert.deepStrictEqual(recording.named('onRealtimeASRError'), [], voice);
      assertFraming(record);
      assert.ok(record.end, `${voice}: the end frame came`);
      return withoutLeadingSilence(service.pcm(record));
    }
    // [rate, channels, seconds of audio]: without and with conversion.
    const kCases = [[16000, 1, 40], [48000, 2, 20]];
    for (const [rate, channels, seconds] of kCases) {
      const what = `${rate} Hz, ${channels} channel(s)`;
      const chunk = (rate / 50) * channels;
      const audio = patternAudio((seconds * 1000 * rate * channels) / 16000);
      // The big push ends inside a 20 ms chunk, which the next push
      // completes; the stop sends what is left of the last one.
      const bigEnd = audio.length - 3 * chunk - 10 * channels;
      const pushes = [audio.slice(0, bigEnd), audio.slice(bigEnd, bigEnd + chunk),
        audio.slice(bigEnd + chunk)];
      let volumesBefore = null;
      const sliced = await received(`sliced-${rate}-${channels}`, (asr, recording) => {
        // Held, so that the push and the task right behind it are queued
        // together: the task runs after the push's first slice.
        hooks.holdMainQueue();
        asr.feedPcmData(pushes[0].buffer, rate, channels);
        hooks.afterMainQueue(() => { volumesBefore = recording.volumeCount; });
        for (const push of pushes.slice(1)) asr.feedPcmData(push.buffer, rate, channels);
        hooks.releaseMainQueue();
      });
      // One volume event per 20 ms chunk converted: the task queued behind
      // the push ran once at most a second of it was.
      assert.ok(volumesBefore > 0 && volumesBefore <= 50, `${what}: ${volumesBefore} chunks first`);
      if (rate === 16000 && channels === 1) {
        assert.strictEqual(firstDifference(sliced, audio), -1, `${what}: the audio as fed`);
      } else {
        // The same audio in 20 ms pushes, each converted in one go.
        const whole = await received(`whole-${rate}-${channels}`,
          (asr) => feed(asr, audio, rate, channels));
        assert.ok(Math.abs(whole.length - audio.length / channels / 3) <= 2, `${what}: ${whole.length}`);
        assert.strictEqual(firstDifference(sliced, whole), -1, `${what}: as converted in 20 ms pushes`);
      }
    }
  });

test('the recognition service ends with the process that started it, however that ends', async () => {
  const support = path.join(__dirname, '..', 'support', 'recognition_service.js');
  const { toolEnvironment } = require(support);
  const kEnds = [['exit', 'process.exit(0)'], ['crash', "process.kill(process.pid, 'SIGKILL')"]];
  for (const [how, end] of kEnds) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'mirava-orphan-'));
    try {
      const script = `require(${JSON.stringify(support)}).startRecognitionService(` +
          `${JSON.stringify(folder)}).then(({ child }) => { console.log(child.pid); ${end}; });`;
      const parent = spawnSync(process.execPath, ['-e', script],
        { env: toolEnvironment(), encoding: 'utf8', timeout: 60000 });
      const pid = Number(parent.stdout.trim());
      assert.ok(pid > 0, `${how}: service started (${parent.stderr})`);
      // Gone, or a zombie waiting for whoever adopted it.
      const ended = () => {
        try {
          return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1][0] === 'Z';
        } catch {
          return true;
        }
      };
      try {
        await waitFor(ended, `${how}: the service ends`, 10000);
      } finally {
        if (!ended()) process.kill(pid, 'SIGKILL');
      }
    } finally {
      fs.rmSync(folder, { recursive: true, force: true });
    }
  }
});

test('results: segment ids, speakers, times after the audio dropped before the open', async () => {
  // The service opens late: 6 s are fed before, of which the recognizer
  // keeps the newest 5 s and replays them, so connection times start 1 s
  // into the recognition.
  service.setScenario('results', [{
    first: null,
    steps: [
      { delay_ms: 1500, send: kOpen },
      { at_ms: 5400, send: result(0, 1, 'hello', 0, 400) },
      // A new index without a stable result in between stays in segment 0.
      { at_ms: 5800, send: result(1, 1, 'hello there', 0, 800) },
      { at_ms: 6000, send: result(1, 2, 'hello there.', 0, 1000) },
      { send: result(2, 2, 'good morning', 1000, 2000, { speaker_segments: [
        { speaker_id: 1, start_time: 1000, end_time: 1500, text: 'good' },
        { speaker_id: 2, start_time: 1500, end_time: 2000, text: 'morning' }] }) },
      // A negative time stays as it is; an absent one is -1.
      { send: result(3, 1, 'and', -5, undefined, { speaker_segments: [
        { speaker_id: 3, start_time: 2000, end_time: 2100, text: 'and' }] }) },
      { send: { code: 0, message: 'success' } },
      { after_end: true, send: kFinal },
    ],
  }]);
  const audio = patternAudio(12000);
  const { asr, recording } = startRecognizer('results');
  feed(asr, audio, 16000, 1, { durationMs: 6000 });
  await recording.waitFor('onRealtimeASRStarted');
  feed(asr, audio, 16000, 1, { fromMs: 6000 });
  await recording.waitFor('onReceiveRealtimeASRMessage', 6);
  asr.stopRealtimeASR();
  await recording.waitFor('onRealtimeASRStopped');
  const [record] = await service.waitForRecords('results', (r) => r[0]?.closed, 'the closed connection');
  asr.destroy();

  // [segmentId, sourceText, isCompleted, speakerId, startTime, endTime],
  // index of the service's message it came from.
  const kExpected = [
    [['0', 'hello', false, -1, 1000, 1400], 1],
    [['0', 'hello there', false, -1, 1000, 1800], 2],
    [['0', 'hello there.', true, -1, 1000, 2000], 3],
    [['1', 'good', true, 1, 2000, 2500], 4],
    [['2', 'morning', true, 2, 2500, 3000], 4],
    [['3', 'and', false, 3, -5, -1], 5],
    // The final result completes the pending partial.
    [['3', 'and', true, 3, -5, -1], 5],
  ];
  assert.deepStrictEqual(recording.messages(), kExpected.map(([message]) => message));
  const extraInfo = recording.named('onReceiveRealtimeASRMessage').map(({ args: [m] }) => m.extraInfo);
  assert.deepStrictEqual(extraInfo, kExpected.map(([, sent]) => record.sent[sent].text));
  assert.strictEqual(recording.named('onRealtimeASRStarted').length, 1);
  // The dropped second is reported with the open; the recognition goes on.
  assert.deepStrictEqual(recording.named('onRealtimeASRError').map(({ args }) => args),
    [[3005, '1000 ms of audio dropped while not connected: at most 5000 ms are held']]);

  assertFraming(record);
  assert.strictEqual(firstDifference(withoutSilence(service.pcm(record)), audio.subarray(16000)), -1,
    'the service receives the newest 5 s of the early audio, then the rest, unchanged');
});

test('typing: a 150 ms step releases the text unit by unit', async () => {
  service.setScenario('typing', [{ steps: [
    { at_ms: 200, send: result(0, 2, 'Hello, typed world 你好', 0, 200) },
    { after_end: true, send: kFinal },
  ] }]);
  const { asr, recording } = startRecognizer('typing', { settings: { clientTypingStepIntervalMs: 150 } });
  await recording.waitFor('onRealtimeASRStarted');
  feed(asr, patternAudio(1000), 16000, 1);
  await waitFor(() => recording.messages().some(([, , completed]) => completed), 'the whole text');
  asr.stopRealtimeASR();
  await recording.waitFor('onRealtimeASRStopped');
  asr.destroy();

  const typed = recording.named('onReceiveRealtimeASRMessage').map(({ args: [m], at }) =>
    ({ text: m.sourceText, completed: m.isCompleted, segment: m.segmentId, at }));
  assert.deepStrictEqual(typed.map(({ text, completed, segment }) => [segment, text, completed]), [
    ['0', 'Hello, ', false],
    ['0', 'Hello, typed ', false],
    ['0', 'Hello, typed world ', false],
    ['0', 'Hello, typed world 你', false],
    ['0', 'Hello, typed world 你好', true],
  ]);
  // Steps follow the 150 ms timer; arrival times on the JS thread can bunch
  // on a loaded machine, so only a stall is caught here.
  for (let i = 1; i < typed.length; ++i) {
    const gap = typed[i].at - typed[i - 1].at;
    assert.ok(gap < 5000, `step ${i} came ${gap} ms after the one before`);
  }
});

test('stop: final result, stop timeout, stop before the open, error while stopping', async () => {
  const kCases = [
    // The recognition ends in onRealtimeASRStopped within |endsWithin| ms
    // of the stop call (upper bounds leave room for a loaded machine).
    { voice: 'stop-final', plan: { steps: [{ after_end: true, delay_ms: 300, send: kFinal }] },
      fedMs: 1020, endsWithin: [250, 6000] },
    { voice: 'stop-timeout', plan: { steps: [] }, fedMs: 500, endsWithin: [4500, 12000] },
    { voice: 'stop-before-open', plan: { first: null, steps: [{ delay_ms: 2000, send: kOpen }] },
      fedMs: 0, endsWithin: [0, 4000] },
    // An error instead of the final result still ends the stop with one
    // event (stopped or error): the application is waiting for it.
    { voice: 'stop-error', plan: { steps: [{ after_end: true, send: { code: 4008, message: 'idle' } }] },
      fedMs: 500, endsWithin: [0, 6000], errorEnds: true },
  ];
  await Promise.all(kCases.map(async ({ voice, plan, fedMs, endsWithin, errorEnds }) => {
    service.setScenario(voice, [plan]);
    const { asr, recording } = startRecognizer(voice);
    const audio = patternAudio(fedMs);
    if (fedMs > 0) {
      await recording.waitFor('onRealtimeASRStarted');
      feed(asr, audio, 16000, 1);
    }
    const stopAt = Date.now();
    asr.stopRealtimeASR();
    const ends = () => recording.events.filter(({ name }) =>
      name === 'onRealtimeASRStopped' || (errorEnds && name === 'onRealtimeASRError'));
    await waitFor(() => ends().length > 0, `${voice}: the end of the recognition`, 20000);
    const elapsed = ends()[0].at - stopAt;
    assert.ok(elapsed >= endsWithin[0] && elapsed <= endsWithin[1],
      `${voice}: ended ${elapsed} ms after the stop`);
    // Nothing follows: not the late open either.
    await sleep(2500);
    assert.strictEqual(ends().length, 1, voice);
    if (!errorEnds) assert.deepStrictEqual(recording.named('onRealtimeASRError'), [], voice);
    const records = await service.waitForRecords(voice, (r) => r.every((c) => c.closed),
      `${voice}: closed connections`);
    asr.destroy();
    if (fedMs === 0) {
      assert.strictEqual(recording.named('onRealtimeASRStarted').length, 0, voice);
      assert.ok(records.every((c) => !c.end && c.frames.length === 0), `${voice}: nothing sent`);
      return;
    }
    assert.strictEqual(records.length, 1, voice);
    assertFraming(records[0]);
    assert.ok(records[0].end, `${voice}: the end frame came`);
    assert.ok(records[0].end.at_ms - stopAt < 4000, `${voice}: the end frame came at once`);
    // Every 20 ms buffer arrives; the stop sends what is left of the last
    // 40 ms frame.
    assert.strictEqual(firstDifference(withoutSilence(service.pcm(records[0])), audio), -1,
      `${voice}: the audio as fed`);
  }));
});

test('a start during a stop ends the stopped recognition first: one end event each', async () => {
  const kCases = [
    // [voice, plan of the stopped recognition's connection, whether the
    // start waits until the service has the end frame]
    // At once: on the JS thread the recognition still looks running (its
    // stop is only posted).
    ['restart-at-once', { steps: [] }, false],
    ['restart-no-final', { steps: [] }, true],
    // Its final result would come after the new start, on a closed
    // connection.
    ['restart-late-final', { steps: [{ after_end: true, delay_ms: 500, send: kFinal }] }, true],
  ];
  await Promise.all(kCases.map(async ([voice, plan, afterEnd]) => {
    const again = `${voice}-again`;
    service.setScenario(voice, [plan]);
    service.setScenario(again, [{ steps: [{ after_end: true, send: kFinal }] }]);
    const { asr, recording } = startRecognizer(voice);
    await recording.waitFor('onRealtimeASRStarted');
    feed(asr, patternAudio(500), 16000, 1);
    const stopAt = Date.now();
    asr.stopRealtimeASR();
    if (afterEnd) await service.waitForRecords(voice, (r) => r[0]?.end, `${voice}: the end frame`);
    asr.startRealtimeASR({ sdkAppId: kAppId, userSig: kSignature, voiceId: again,
      sourceLanguage: 'en', enableCustomCapture: true });
    await recording.waitFor('onRealtimeASRStarted', 2);
    const audio = patternAudio(300);
    feed(asr, audio, 16000, 1);
    asr.stopRealtimeASR();
    // Two end events: the first recognition's may be the error below.
    const ends = () => recording.events.filter(({ name }) =>
      name === 'onRealtimeASRStopped' || name === 'onRealtimeASRError').length;
    await waitFor(() => ends() >= 2, `${voice}: two end events`, 30000);
    // Past the stop timeout (5 s) of the first recognition nothing more
    // comes.
    await sleep(Math.max(0, stopAt + 5500 - Date.now()));
    asr.destroy();
    const events = recording.events.map(({ name, args }) =>
      (name === 'onRealtimeASRStarted' ? [name, args[0]] : [name, ...args]));
    // Cut short at once, the stopped recognition may still have had audio
    // queued for the service: then it ends with the error that says so.
    const [, firstEnd] = events;
    if (!afterEnd && firstEnd[0] === 'onRealtimeASRError') {
      assert.strictEqual(firstEnd[1], 3006);
      assert.match(firstEnd[2],
        /^stopped before the audio reached the service: \d+ ms of audio not recognised$/);
    } else {
      assert.deepStrictEqual(firstEnd, ['onRealtimeASRStopped'], voice);
    }
    assert.deepStrictEqual(events, [['onRealtimeASRStarted', voice], firstEnd,
      ['onRealtimeASRStarted', again], ['onRealtimeASRStopped']], voice);
    const [first] = await service.waitForRecords(voice, (r) => r[0]?.closed, `${voice}: its close`);
    const [second] = await service.waitForRecords(again, (r) => r[0]?.closed, `${again}: its close`);
    // (Cut short at once, the first connection may close before its end
    // frame is out.)
    assert.ok(second.end && (first.end || !afterEnd), `${voice}: the end frames came`);
    assertFraming(second);
    assert.strictEqual(firstDifference(withoutSilence(service.pcm(second)), audio), -1,
      `${again}: the audio as fed`);
  }));
});

test('request: host by app id, path, query order and values, extra parameters', async () => {
  const kCases = [
    // The primary host (configured as "localhost") for numeric ids from
    // 1400000000; the international one ("127.0.0.1") for the rest.
    { voice: 'id-primary', appId: '1400000000', host: 'localhost' },
    { voice: 'id-plus', appId: '+1400000000', host: 'localhost' },
    { voice: 'id-below', appId: '1399999999', host: '127.0.0.1' },
    { voice: 'id-above-32-bits', appId: '4294967296', host: '127.0.0.1' },
    { voice: 'id-blank', appId: ' 1400000000', host: '127.0.0.1' },
    { voice: 'voice id/ü', appId: 'app/1 ü', host: '127.0.0.1', language: '' },
    { voice: 'extras', appId: kAppId, host: 'localhost',
      settings: { extraRequestParams: 'needvad=0&foo=a b&nonce=1' } },
  ];
  const records = await Promise.all(kCases.map(async ({ voice, appId, language = 'zh-CN', settings }) => {
    service.setScenario(voice, ['demo']);
    const { asr, recording } = startRecognizer(voice, { appId, language, settings });
    await recording.waitFor('onRealtimeASRStarted');
    asr.stopRealtimeASR();
    await recording.waitFor('onRealtimeASRStopped');
    asr.destroy();
    return (await service.waitForRecords(voice, (r) => r.length > 0, `${voice}: its connection`)).at(-1);
  }));
  for (const [i, { voice, appId, host, language = 'zh-CN' }] of kCases.entries()) {
    const record = records[i];
    // The service checks path, key order, identity, timing and nonce.
    assert.deepStrictEqual(record.violations, [], voice);
    assert.strictEqual(record.voice_id, voice);
    assert.strictEqual(record.app_id, appId, voice);
    assert.match(record.host, new RegExp(`^${host.replace(/\./g, '\\.')}(:${service.port})?$`), voice);
    const query = Object.fromEntries(record.query);
    assert.strictEqual(query.language, language ? encodeURIComponent(language) : undefined, voice);
  }
  // The extra pairs replace needvad and follow the built-in keys; the
  // protected nonce stays the recognizer's own.
  const extras = records.at(-1).query;
  assert.deepStrictEqual(extras.slice(-3), [['engine_model_type', 'bigmodel'], ['needvad', '0'],
    ['foo', 'a%20b']]);
  assert.deepStrictEqual(extras.filter(([key]) => key === 'nonce').length, 1);
  assert.notStrictEqual(Object.fromEntries(extras).nonce, '1');
  await capture.waitForLine(/\[sonaric-asr\]requestParams key 'nonce' is protected, ignored/);
});

test('experimental commands: malformed ones answer "" and change nothing', async () => {
  const asr = new addon.KQRealtimeASRNapi();
  const kCases = [
    // [command, warning logged]
    ['{not json', /callExperimentalAPI invalid json: \(9 bytes, not JSON\)$/],
    ['{"params":{}}', /callExperimentalAPI missing 'api'/],
    ['{"api":"setExtraParams"}', /setExtraParams missing 'params': \{"api":"setExtraParams"\}$/],
    ['{"api":"noSuchApi","params":{}}', /callExperimentalAPI unknown api: noSuchApi/],
    ['{"api":5,"params":{}}', /callExperimentalAPI missing 'api'/],
    ['[1,2]', null],
    ['', null],
    ['{"api":"setExtraParams","params":[]}', null],
    ['{"api":"setExtraParams","params":{"clientMaxReconnectTimes":"x","extraRequestParams":5}}', null],
    ['{"api":"setPrivateConfig","params":{"configs":"x"}}', null],
    ['['.repeat(100000), null],
  ];
  for (const [command, warning] of kCases) {
    assert.strictEqual(asr.callExperimentalAPI(command), '', command.slice(0, 40));
    if (warning) await capture.waitForLine(warning);
  }
  // The recognizer still works, with its settings unchanged (extras empty).
  service.setScenario('after-commands', ['demo']);
  const recording = new RecordingListener();
  asr.setListener(recording.listener);
  asr.startRealtimeASR({ sdkAppId: kAppId, userSig: kSignature, voiceId: 'after-commands',
    sourceLanguage: 'en', enableCustomCapture: true });
  await recording.waitFor('onRealtimeASRStarted');
  asr.stopRealtimeASR();
  await recording.waitFor('onRealtimeASRStopped');
  asr.destroy();
  const [record] = await service.waitForRecords('after-commands', (r) => r.length === 1, 'its connection');
  assert.deepStrictEqual(record.violations, []);
  assert.deepStrictEqual(record.query.slice(-2), [['engine_model_type', 'bigmodel'], ['needvad', '1']]);
});

// Runs last: looks at everything the tests above made the SDK log and send.
test('the user signature appears only in the query signature and its header', async () => {
  const lines = capture.lines.map(({ line }) => line);
  assert.ok(lines.some((line) => /\[sonaric-asr\]ConnectToServer /.test(line)),
    'the request is logged');
  for (const secret of [kSignature, kEncodedSignature, encodeURIComponent(kSignature)]) {
    assert.deepStrictEqual(lines.filter((line) => line.includes(secret)), [], secret);
  }
  const records = service.records();
  assert.ok(records.length >= 10);
  for (const record of records) {
    // The service also checks that the signature is nowhere else in the
    // request (path, other query values, other headers).
    assert.deepStrictEqual(record.violations, [], `connection ${record.connection}`);
    assert.strictEqual(record.headers['X-PLIX-UserSig'], kSignature);
    assert.strictEqual(Object.fromEntries(record.query).signature, kEncodedSignature);
  }
});

test('experimental commands that act: denoise strategy at runtime, voiceprint settings', async () => {
  // No speaker model can be had here (the model table is off): the timeline
  // filter is created and waits for it, leaving the audio as it is. The
  // denoiser of strategy 2 gives way to none at the first frame after the
  // change.
  service.setScenario('commands-act', ['demo']);
  const { asr, recording } = startRecognizer('commands-act', { settings: { clientDenoiseStrategy: 2 } });
  await recording.waitFor('onRealtimeASRStarted');
  await capture.waitForLine(/denoise strategy applied: 2$/);
  const command = (api, params) => asr.callExperimentalAPI(JSON.stringify({ api, params }));
  assert.strictEqual(command('setExtraParams', { clientDenoiseStrategy: 0 }), '');
  assert.strictEqual(command('enableVoiceprintDenoise', { mode: 1, enable: true,
    voiceprint_file_path: '/data/a.wav;/data/b.wav', target_threshold: 0.5 }), '');
  const audio = patternAudio(400);
  feed(asr, audio, 16000, 1);
  await capture.waitForLine(/clientDenoiseStrategy changed at runtime: 2 -> 0/);
  for (const line of [/enableVoiceprintDenoise path=\/data\/a\.wav;\/data\/b\.wav/,
    /enableVoiceprintDenoise mode: 0 -> 1/, /enableVoiceprintDenoise enable=true/,
    /\[voiceprint-denoise\]VoiceprintDenoiseTimelineProcessor created\./]) {
    await capture.waitForLine(line);
  }
  asr.stopRealtimeASR();
  await recording.waitFor('onRealtimeASRStopped');
  asr.destroy();
  // The timeline filter needs word timing: the recognition reconnected to
  // ask for it, and the audio went on over the new connection.
  const records = await service.waitForRecords('commands-act',
    (r) => r.length >= 2 && r.every((record) => record.closed), 'both connections closed');
  const received = records.map((record) => Array.from(withoutSilence(service.pcm(record)))).flat();
  assert.strictEqual(firstDifference(Int16Array.from(received), audio), -1, 'the audio as fed');
  const wordInfo = (record) => record.query.some(([key, value]) => key === 'word_info' && value === '1');
  assert.ok(!wordInfo(records[0]), 'no word timing asked for at first');
  assert.ok(wordInfo(records.at(-1)), 'word timing asked for after the change');
});

// Without a speaker model the realtime filter passes everything, 600 ms late.
// The audio it holds when it is switched off, or at the stop, still reaches
// the service, ahead of what follows.
test('voiceprint filter (mode 0): the delayed audio goes out when it is switched off and at the stop',
  async () => {
    const kDelay = 9600;
    const audio = patternAudio(1200);
    const kCases = [
      // [voice, fed before switching off (ms), switched off]
      ['voiceprint-off', 400, true],
      ['voiceprint-stop', 1200, false],
    ];
    for (const [voice, beforeMs, switchedOff] of kCases) {
      service.setScenario(voice, ['demo']);
      const { asr, recording } = startRecognizer(voice);
      asr.callExperimentalAPI(JSON.stringify({ api: 'enableVoiceprintDenoise',
        params: { enable: true, mode: 0 } }));
      await recording.waitFor('onRealtimeASRStarted');
      const volumes = recording.volumeCount;
      feed(asr, audio, 16000, 1, { durationMs: beforeMs });
      if (switchedOff) {
        // Once the queue has taken that audio.
        await waitFor(() => recording.volumeCount >= volumes + beforeMs / 20, `${voice}: fed`);
        asr.callExperimentalAPI(JSON.stringify({ api: 'enableVoiceprintDenoise',
          params: { enable: false } }));
        feed(asr, audio, 16000, 1, { fromMs: beforeMs });
      }
      asr.stopRealtimeASR();
      await recording.waitFor('onRealtimeASRStopped');
      asr.destroy();
      const [record] = await service.waitForRecords(voice, (r) => r[0]?.closed, `${voice}: closed`);
      // All of it, in order (silence aside: a heartbeat may come between),
      // behind the 600 ms of zeros the delay line starts with.
      const received = service.pcm(record);
      assert.strictEqual(firstDifference(withoutSilence(received), audio), -1, voice);
      assert.ok(received.findIndex((x) => x !== 0) >= kDelay, voice);
    }
  });

// Model downloads end to end: denoise strategy 2 asks for model 23 at the
// start. The local content server sees one request for its archive (signed
// with a key made here), the verified folder lies under the model root, and
// the next recognition finds it there without a request. The archive holds
// no network, so the denoiser stays on its classic suppression.
test('model downloads: strategy 2 fetches model 23 once, the next start finds it cached',
  async () => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'mirava-models-'));
    const served = path.join(folder, 'served');
    const key = path.join(folder, 'publisher.pem');
    addon.testing.models.setPublisherKey(runAssets('key', key).trim());
    const source = path.join(folder, 'model');
    fs.mkdirSync(source);
    fs.writeFileSync(path.join(source, 'readme.txt'), 'no network here');
    runAssets('sign', key, source, '2.0');
    const server = await startModelServer(folder, served);
    const completions = () => capture.lines.filter(
      ({ line }) => /request model file completed, id: 23,/.test(line)).length;
    try {
      configureModels(new addon.KQRealtimeASRNapi(), server);
      // The table is known once downloads are configured.
      const archive = `${addon.testing.models.archiveName(23)}.zip`;
      assert.match(archive, /^[0-9a-f]{32}\.zip$/);
      runAssets('zip', source, path.join(served, 'sdkres', 'models', '23', '2.0', archive));
      for (const round of [1, 2]) {
        const voiceId = `models-${round}`;
        service.setScenario(voiceId, ['demo']);
        const { asr, recording } = startRecognizer(voiceId,
          { settings: { clientDenoiseStrategy: 2 } });
        await recording.waitFor('onRealtimeASRStarted');
        await waitFor(() => completions() >= round, `model 23 reported ${round} time(s)`);
        asr.stopRealtimeASR();
        await recording.waitFor('onRealtimeASRStopped');
        asr.destroy();
      }
      const requests = fs.readFileSync(path.join(folder, 'records', 'requests.log'), 'utf8')
        .split('\n').filter((line) => line.startsWith('GET /sdkres/models/23/2.0/'));
      assert.strictEqual(requests.length, 1, requests.join('\n'));
      const modelFolder = path.join(directories.filesDir, 'sonaric', 'mirava', 'res',
        'mirava_model_files', '23', '2.0');
      assert.strictEqual(fs.readFileSync(path.join(modelFolder, 'readme.txt'), 'utf8'),
        'no network here');
      assert.ok(fs.existsSync(path.join(modelFolder, 'sign.dat')));
    } finally {
      configureModels(new addon.KQRealtimeASRNapi());
      addon.testing.models.setPublisherKey('');
      server.child.kill('SIGKILL');
      fs.rmSync(folder, { recursive: true, force: true });
    }
  });

// The voiceprint filter end to end with model 42 from the local content
// server: the test speaker network and two synthetic speakers of
// tests/sdk/extensions/voiceprint_denoise/voiceprint_reference.py. The
// stream is 3 s of the target, 3 s of the other speaker, 3 s of the target.
test('voiceprint filter: model 42 downloaded, the other speaker muted (mode 0) or dropped (mode 1)',
  async () => {
    const reference = path.join(__dirname, '..', 'sdk', 'extensions', 'voiceprint_denoise',
      'voiceprint_reference.py');
    const python = process.env.MIRAVA_TEST_PYTHON || '/usr/bin/python3';
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'mirava-voiceprint-'));
    const served = path.join(folder, 'served');
    const key = path.join(folder, 'publisher.pem');
    addon.testing.models.setPublisherKey(runAssets('key', key).trim());
    const plain = path.join(folder, 'plain');
    const source = path.join(folder, 'model');
    fs.mkdirSync(plain);
    fs.mkdirSync(source);
    for (const args of [['model', plain], ['voices', folder]]) {
      assert.strictEqual(spawnSync(python, [reference, ...args]).status, 0, args[0]);
    }
    assert.ok(addon.testing.models.encipherFile(path.join(plain, 'speaker.param.txt'),
      path.join(source, 'campplus.vexa.miravaparams'), 0));
    assert.ok(addon.testing.models.encipherFile(path.join(plain, 'speaker.bin.raw'),
      path.join(source, 'campplus.vexa.miravabin'), 1));
    runAssets('sign', key, source, '1.0');
    const stream = readWav(path.join(folder, 'stream.wav')).samples;
    const target = path.join(folder, 'target.wav');
    const server = await startModelServer(folder, served);
    const lines = (pattern) => capture.lines.filter(({ line }) => pattern.test(line)).length;

    // Starts a recognition with the filter in |mode|, feeds the stream once
    // the model's report came, stops; the connection's record.
    async function recognise(voice, mode, scenario, reported) {
      service.setScenario(voice, [scenario]);
      const asr = new addon.KQRealtimeASRNapi();
      setExtraParams(asr, { clientTypingStepIntervalMs: 0, clientDenoiseStrategy: 0 });
      asr.callExperimentalAPI(JSON.stringify({ api: 'enableVoiceprintDenoise',
        params: { voiceprint_file_path: target, enable: true, mode } }));
      const recording = new RecordingListener();
      asr.setListener(recording.listener);
      const before = lines(reported);
      asr.startRealtimeASR({ sdkAppId: kAppId, userSig: kSignature, voiceId: voice,
        sourceLanguage: 'en', enableCustomCapture: true });
      await recording.waitFor('onRealtimeASRStarted');
      await waitFor(() => lines(reported) > before, `${voice}: the model's report`);
      feed(asr, stream, 16000, 1);
      asr.stopRealtimeASR();
      await recording.waitFor('onRealtimeASRStopped');
      asr.destroy();
      const [record] = await service.waitForRecords(voice, (r) => r[0]?.closed, `${voice}: closed`);
      return { record, recording };
    }
    // Checks that the service received the stream delayed by 600 ms: the
    // 600 ms of the zero-filled delay line, then the output of the 9 s,
    // whose last 600 ms the stop drained from the line. |muted|: the middle
    // second of the other speaker is silence.
    function assertDelayed(received, muted, what) {
      const delay = 9600;
      const start = received.length - stream.length - delay;
      assert.ok(start >= 0, what);
      for (let i = start; i < start + delay; ++i) assert.strictEqual(received[i], 0, what);
      assert.strictEqual(firstDifference(received.subarray(received.length - delay),
        stream.subarray(stream.length - delay)), -1, `${what}: the last 600 ms (target)`);
      const at = (seconds) => start + delay + seconds * 16000;
      const slice = (from, to) => received.subarray(at(from), at(to));
      assert.strictEqual(firstDifference(slice(1, 2), stream.subarray(16000, 32000)), -1,
        `${what}: first target stretch`);
      assert.strictEqual(firstDifference(slice(7, 8), stream.subarray(112000, 128000)), -1,
        `${what}: second target stretch`);
      const other = slice(4, 5);
      if (muted) {
        assert.ok(other.every((x) => x === 0), `${what}: the other speaker muted`);
      } else {
        assert.strictEqual(firstDifference(other, stream.subarray(64000, 80000)), -1,
          `${what}: the other speaker kept`);
      }
    }

    try {
      configureModels(new addon.KQRealtimeASRNapi(), server);
      // Nothing served yet: the download fails, and recognition runs
      // unfiltered (delayed all the same).
      {
        const { record } = await recognise('voiceprint-404', 0, 'demo',
          /\[voiceprint-denoise\]Speaker diarization model download failed\./);
        assertDelayed(service.pcm(record), false, 'without a model');
      }
      const archive = `${addon.testing.models.archiveName(42)}.zip`;
      runAssets('zip', source, path.join(served, 'sdkres', 'models', '42', '1.0', archive));
      const ready = /\[voiceprint-denoise\]Model file ready/;
      {
        const { record } = await recognise('voiceprint-realtime', 0, 'demo', ready);
        assertDelayed(service.pcm(record), true, 'realtime');
        assert.ok(!record.query.some(([key]) => key === 'word_info'), 'no word timing asked for');
      }
      {
        // Word times are on the audio as sent (not delayed in this mode).
        const words = [['alpha ', 1000, 1500], ['beta ', 4600, 5000], ['gamma', 7000, 7500]];
        const sentence = {
          code: 0, message: 'success',
          result: { index: 0, slice_type: 2, voice_text_str: 'alpha beta gamma', start_time: 0,
            end_time: 9000, word_list: words.map(([word, start_time, end_time]) =>
              ({ word, start_time, end_time })) },
        };
        const scenario = { steps: [{ at_ms: 9000, send: sentence },
          { after_end: true, send: kFinal }] };
        const { record, recording } = await recognise('voiceprint-timeline', 1, scenario, ready);
        assert.ok(record.query.some(([k, v]) => k === 'word_info' && v === '1'), 'word timing');
        assert.strictEqual(firstDifference(withoutSilence(service.pcm(record)), stream), -1,
          'the audio as fed');
        const texts = recording.named('onReceiveRealtimeASRMessage')
          .map(({ args: [message] }) => message.sourceText);
        assert.deepStrictEqual(texts, ['alpha gamma']);
      }
    } finally {
      configureModels(new addon.KQRealtimeASRNapi());
      addon.testing.models.setPublisherKey('');
      server.child.kill('SIGKILL');
      fs.rmSync(folder, { recursive: true, force: true });
    }
  });

// Speech in seeded white noise |snrDb| below the speech's power.
function withNoise(clean, snrDb, seed) {
  let power = 0;
  for (const sample of clean) power += sample * sample;
  const sigma = Math.sqrt(power / clean.length / 10 ** (snrDb / 10));
  let state = seed;
  const uniform = () => {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    return (state + 1) / 4294967297;
  };
  return Int16Array.from(clean, (sample) => {
    const gauss = Math.sqrt(-2 * Math.log(uniform())) * Math.cos(2 * Math.PI * uniform());
    return Math.max(-32768, Math.min(32767, Math.round(sample + sigma * gauss)));
  });
}

// SNR in dB of |actual| against |reference| from sample |from| on, with
// |actual| read at the lag (0 to |maxLag| samples) where it matches best.
function snrAtBestLag(reference, actual, from, maxLag) {
  let lag = 0;
  let best = -Infinity;
  for (let candidate = 0; candidate <= maxLag; ++candidate) {
    let correlation = 0;
    for (let i = from; i < reference.length && i + candidate < actual.length; ++i) {
      correlation += reference[i] * actual[i + candidate];
    }
    if (correlation > best) [lag, best] = [candidate, correlation];
  }
  let signal = 0;
  let noise = 0;
  for (let i = from; i < reference.length && i + lag < actual.length; ++i) {
    signal += reference[i] * reference[i];
    noise += (reference[i] - actual[i + lag]) ** 2;
  }
  return { lag, snr: 10 * Math.log10(signal / Math.max(noise, 1e-9)) };
}

test('noise suppression strategies 1, 2 and 3 raise the SNR of what the service receives',
  async () => {
    // No AI model can be downloaded in this build: each strategy runs the
    // strongest classic suppression while it waits for its model.
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'mirava-denoise-'));
    try {
      const { reference } = makeSpeech(folder,
        'Noise suppression keeps the voice and takes the steady hiss of the room away.',
        { rate: 16000, channels: 1 });
      const noisy = withNoise(reference, 5, 2026);
      // The noise estimate settles within the first second.
      const from = 16000;
      const input = snrAtBestLag(reference, noisy, from, 0).snr;
      for (const strategy of [1, 2, 3]) {
        const voice = `denoise-${strategy}`;
        service.setScenario(voice, [{ steps: [{ after_end: true, send: kFinal }] }]);
        const { asr, recording } = startRecognizer(voice,
          { settings: { clientDenoiseStrategy: strategy } });
        await recording.waitFor('onRealtimeASRStarted');
        feed(asr, noisy, 16000, 1);
        asr.stopRealtimeASR();
        await recording.waitFor('onRealtimeASRStopped');
        const [record] = await service.waitForRecords(voice, (r) => r[0]?.closed,
          `strategy ${strategy}: the closed connection`);
        asr.destroy();
        assert.deepStrictEqual(recording.named('onRealtimeASRError'), [], `strategy ${strategy}`);

        // Whole 40 ms frames of silence come first when the connection took
        // over a second to open; the stop drains the denoiser behind the
        // audio, one or two 20 ms frames (two when the audio ends inside a
        // frame).
        const pcm = service.pcm(record);
        const silence = Math.max(0, Math.floor((pcm.length - noisy.length - 1) / 640) * 640);
        const received = pcm.subarray(silence);
        const { lag, snr } = snrAtBestLag(reference, received, from, 1280);
        assert.ok(snr > input + 3, `strategy ${strategy}: ${snr.toFixed(1)} dB at lag ${lag} ` +
            `from ${input.toFixed(1)} dB`);
      }
    } finally {
      fs.rmSync(folder, { recursive: true, force: true });
    }
    for (const strategy of [1, 2, 3]) {
      assert.ok(capture.find(new RegExp(`denoise strategy applied: ${strategy}$`)), `${strategy}`);
    }
    assert.strictEqual(capture.find(/denoise disabled/), undefined);
    // Waiting for a model that cannot come is normal here: warnings at most.
    assert.deepStrictEqual(capture.lines.filter(({ line, level }) =>
      level >= 4 && /\[sonaric-denoise\]|\[zel-dsp\]/.test(line)), []);
  });
