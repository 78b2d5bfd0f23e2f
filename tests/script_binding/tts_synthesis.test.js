'use strict';
// Realtime synthesis from script, as an application uses it, against the
// local synthesis service (tests/support/synthesis_service.py): text
// appended piece by piece goes out a sentence at a time, audio comes back as
// PCM frames and plays through the stand-in speaker (a WAV file here), and
// every run ends in exactly one onCompleted with the documented code.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');

const { addon, LogCapture, waitFor, settle } = require('./classes_support.js');
const { makeTempFolder } = require('./temp_folder.js');
const { loadApplication } = require('../../examples/application.js');
const { indexOfSamples } = require('./recognition_support.js');
const { readWav, toolEnvironment } = require('../support/recognition_service.js');
const { startSynthesisService, configureSynthesis } = require('../support/synthesis_service.js');
const { runAssets } = require('../support/model_service.js');

const folder = makeTempFolder('mirava-synthesis-');
// The stand-in speaker plays into this file, eight times faster than real
// time so that runs drain quickly; streams are made after this, so they see
// these settings.
const speakerPath = path.join(folder, 'speaker.wav');
process.env.MIRAVA_AUDIO_PLAYOUT = speakerPath;
process.env.MIRAVA_AUDIO_PACE = '8';

// napiOnLoad as an application that plays audio calls it: with the audio
// bridge objects of its platform layer.
assert.strictEqual(loadApplication(addon, folder, { audioBridges: true }).result, 0);

const capture = new LogCapture();
let service = null;
const configure = (endpoint) => configureSynthesis(new addon.KQRealtimeASRNapi(), endpoint);
test.before(async () => {
  fs.mkdirSync(path.join(folder, 'service'));
  service = await startSynthesisService(path.join(folder, 'service'));
  configure(service);
});
test.after(() => {
  capture.stop();
  service.child.kill();
});

const kCredential = { appId: '1400000001', userId: 'user-1', userSig: 'tts-secret-signature' };
const online = (audioOutputMode) =>
  ({ mode: 0, voiceName: 'voice-1', online: kCredential, audioOutputMode });

// The requests the service received, oldest first: their parsed bodies.
function requests() {
  const records = path.join(folder, 'service', 'records');
  if (!fs.existsSync(records)) return [];
  return fs.readdirSync(records).filter((name) => name.endsWith('.json')).sort()
    .map((name) => JSON.parse(fs.readFileSync(path.join(records, name), 'utf8')))
    .map((record) => ({ ...JSON.parse(record.body), violations: record.violations }));
}

// Listeners are held weakly by the SDK, as an application's would be.
const keptListeners = [];

// A synthesis object and what its listener heard, as [name, ...args];
// |onFrame| and |onEnd| are called with each frame and with the
// completion after they were recorded.
function newSynthesis({ onFrame = () => {}, onEnd = () => {} } = {}) {
  const tts = new addon.VAVodeviruRAVOrud();
  const events = [];
  const listener = {
    onStarted: () => events.push(['onStarted']),
    onPlaybackProgress: (textId, textSlice) => events.push(['onPlaybackProgress', textId, textSlice]),
    onSynthesizedAudioFrame: (frame) => {
      events.push(['onSynthesizedAudioFrame', frame]);
      onFrame(frame);
    },
    onCompleted: (code, message) => {
      events.push(['onCompleted', code, message]);
      onEnd(code, message);
    },
  };
  keptListeners.push(listener);
  tts.setListener(listener);
  const named = (name) => events.filter(([event]) => event === name);
  return {
    tts,
    events,
    named,
    frames: () => named('onSynthesizedAudioFrame').map(([, frame]) => frame),
    until: (name, count = 1, timeoutMs = 30000) =>
      waitFor(() => named(name).length >= count, `${count} ${name}`, timeoutMs),
  };
}

// Waits until the service has |count| requests after the first |from|;
// answers their texts.
async function textsSent(from, count) {
  await waitFor(() => requests().length >= from + count, `${count} requests`);
  return requests().slice(from).map(({ Text }) => Text);
}

test('sentences go out as they complete, and one completion follows the drained playback', async () => {
  const run = newSynthesis();
  const before = requests().length;
  assert.strictEqual(run.tts.start(online(2)), 0);
  await run.until('onStarted');

  assert.strictEqual(run.tts.appendText('t1', 'Hello wor', false), 0);
  await capture.waitForLine(/AutoSegmentSentences enqueue_len=0 buffered=9$/);
  assert.strictEqual(requests().length, before);
  assert.strictEqual(run.tts.appendText('t2', 'ld. How are you', false), 0);
  assert.deepStrictEqual(await textsSent(before, 1), ['Hello world.']);
  assert.strictEqual(run.tts.appendText('t3', '', true), 0);
  assert.deepStrictEqual(await textsSent(before, 2), ['Hello world.', ' How are you']);
  assert.strictEqual(run.tts.appendText('t4', 'Too late.', false), 1);

  await run.until('onCompleted');
  await capture.waitForLine(/playback drained, notify all completed/);
  await settle(200);
  const names = run.events.map(([name]) => name);
  assert.strictEqual(names[0], 'onStarted');
  assert.deepStrictEqual(run.named('onCompleted'), [['onCompleted', 0, '']]);
  assert.strictEqual(names[names.length - 1], 'onCompleted');
  // Each chunk reports its progress and its frame as it starts playing, in
  // the order of the text.
  const progress = run.named('onPlaybackProgress').map(([, textId]) => textId);
  assert.ok(progress.length >= 2);
  assert.deepStrictEqual(progress, run.frames().map(({ textId }) => textId));
  assert.deepStrictEqual([...new Set(progress)], ['t2', 't3']);
  for (const frame of run.frames()) {
    assert.deepStrictEqual([frame.sampleRate, frame.channelCount, frame.bitWidth], [48000, 1, 16]);
    assert.strictEqual(frame.pcmData.byteLength, frame.pcmDataSize);
  }
  assert.deepStrictEqual(requests().slice(before).flatMap(({ violations }) => violations), []);
  // An idle pipeline reports nothing on stop.
  assert.strictEqual(run.tts.stop(), 0);
  await settle();
  assert.strictEqual(run.named('onCompleted').length, 1);
  // The track that the completed run left registered goes with the
  // pipeline: the player's destructor takes it down.
  const seen = capture.lines.length;
  run.tts.destroy();
  await waitFor(() => capture.lines.slice(seen).some(({ line }) => /DoUninit success$/.test(line)),
      'the player\'s teardown');
  assert.ok(capture.find(/RealtimeTTSPlayer destroyed without Uninit, do it now/));
});

test('start results, text checks, speed range and stop', async () => {
  const run = newSynthesis();
  const kRefused = [
    { mode: 1 },
    { voiceName: 'v' },
    { mode: 2, voiceName: 'v', online: { appId: '1', userId: 'u' } },
  ];
  for (const options of kRefused) assert.strictEqual(run.tts.start(options), 2, JSON.stringify(options));
  assert.strictEqual(run.tts.appendText('t0', 'too early.', false), 1);

  assert.strictEqual(run.tts.start(online(0)), 0);
  assert.strictEqual(run.tts.start(online(0)), 1);
  // Called in a row, before the run can end by itself.
  const kCalls = [
    ['appendText', ['t1', '', false], 2],
    ['appendText', ['t1', 'plan:stall', false], 0],
    ['appendText', ['t1', '', true], 0],
    ['appendText', ['t2', 'More.', false], 1],
    ['clear', [], 0],
    ['appendText', ['t3', 'plan:stall', true], 0],
    ['setSpeed', [0.49], 2],
    ['setSpeed', [0.5], 0],
    ['setSpeed', [3.0], 0],
    ['setSpeed', [3.01], 2],
    ['setVolume', [50], 0],
    ['pause', [], 3],
    ['resume', [], 3],
    ['callExperimentalAPI', ['{"api":"setOfflineCommonResourcePath","params":{"path":"/r"}}'], ''],
    ['stop', [], 0],
  ];
  for (const [method, args, result] of kCalls) {
    assert.strictEqual(run.tts[method](...args), result, `${method}(${args.join(', ')})`);
  }
  await capture.waitForLine(/SetSpeed invalid speed=3\.010000, valid range is \[0\.500000, 3\.000000\]/);
  await run.until('onCompleted');
  await settle(200);
  assert.deepStrictEqual(run.named('onCompleted'), [['onCompleted', 0, 'stopped']]);
  assert.strictEqual(run.events[run.events.length - 1][0], 'onCompleted');
  assert.strictEqual(run.tts.appendText('t4', 'late.', false), 1);
  assert.strictEqual(run.tts.stop(), 0);
  await settle();
  assert.strictEqual(run.named('onCompleted').length, 1);
  assert.ok(!capture.lines.some(({ line }) => line.includes(kCredential.userSig)));

  // After the stop a new run starts.
  assert.strictEqual(run.tts.start(online(1)), 0);
  await run.until('onStarted', 2);
  run.tts.stop();
  await run.until('onCompleted', 2);
  run.tts.destroy();
});

test('a start that timed out does not start the run later', async () => {
  const { classes: hooks } = addon.testing;
  const run = newSynthesis();
  hooks.holdMainQueue();
  let result;
  try {
    // The pipeline waits 3 s for its start to be taken.
    result = run.tts.start(online(1));
  } finally {
    hooks.releaseMainQueue();
  }
  assert.strictEqual(result, 1);
  await capture.waitForLine(/Start wait DoStart timeout/);
  await capture.waitForLine(/DoStart came after Start stopped waiting, ignore/);
  await settle(200);
  assert.deepStrictEqual(run.events, []);
  assert.strictEqual(run.tts.appendText('t', 'Not started.', true), 1);
  assert.strictEqual(run.tts.start(online(1)), 0);
  await run.until('onStarted');
  run.tts.stop();
  await run.until('onCompleted');
  run.tts.destroy();
});

test('clear and stop during a stream: no stale audio afterwards', async () => {
  const run = newSynthesis();
  assert.strictEqual(run.tts.start(online(2)), 0);
  await run.until('onStarted');
  // The service sends half of a long tone, then holds the stream open.
  run.tts.appendText('old', 'plan:stall', false);
  run.tts.appendText('old', '', true);
  await run.until('onSynthesizedAudioFrame');
  assert.strictEqual(run.tts.clear(), 0);
  assert.strictEqual(run.tts.appendText('new', 'After the clear.', true), 0);
  await run.until('onCompleted');
  await settle(200);
  assert.deepStrictEqual(run.named('onCompleted'), [['onCompleted', 0, '']]);
  const ids = run.events.filter(([name]) => name !== 'onStarted' && name !== 'onCompleted')
    .map(([name, arg]) => (name === 'onPlaybackProgress' ? arg : arg.textId));
  const firstNew = ids.indexOf('new');
  assert.ok(firstNew > 0, ids.join());
  assert.deepStrictEqual(ids.slice(firstNew).filter((id) => id !== 'new'), []);

  // A stop mid-stream: one report, then silence.
  assert.strictEqual(run.tts.start(online(2)), 0);
  await run.until('onStarted', 2);
  run.tts.appendText('stopped', 'plan:stall', true);
  await waitFor(() => run.frames().some(({ textId }) => textId === 'stopped'), 'the stalled audio');
  run.tts.stop();
  await run.until('onCompleted', 2);
  const count = run.events.length;
  await settle(300);
  assert.strictEqual(run.events.length, count);
  assert.deepStrictEqual(run.named('onCompleted')[1], ['onCompleted', 0, 'stopped']);
  run.tts.destroy();
});

// Holds the JS thread, as a busy application would, until a whole request
// of the run went by meanwhile: the service got two more requests, and each
// goes out only after the one before it completed with all its audio, so
// every frame of the request between them waits behind the holder.
function holdForAWholeRequest() {
  const records = path.join(folder, 'service', 'records');
  const count = () => fs.readdirSync(records).filter((name) => name.endsWith('.json')).length;
  const until = count() + 2;
  const sleep = new Int32Array(new SharedArrayBuffer(4));
  const deadline = Date.now() + 30000;
  while (count() < until) {
    if (Date.now() > deadline) throw new Error('timed out waiting for two more requests');
    Atomics.wait(sleep, 0, 0, 2);
  }
}

test('after clear() or stop(), no frame of the text before it reaches the listener', async (t) => {
  // When the call comes, from the first frame of the old text on.
  const kWhen = [
    ['inside the frame callback', (call) => call()],
    ['from setImmediate', (call) => setImmediate(call)],
    ['20 ms later', (call) => setTimeout(call, 20)],
  ];
  // A 0.5 s tone at 48 kHz, 16-bit mono.
  const kToneBytes = 48000;
  for (const method of ['clear', 'stop']) {
    for (const [when, schedule] of kWhen) {
      await t.test(`${method}() ${when}`, async () => {
        let calledAt = -1;
        const results = [];
        const run = newSynthesis({
          onFrame: () => {
            if (calledAt !== -1) return;
            calledAt = -2;
            schedule(() => {
              // Frames of the old text wait behind this call.
              holdForAWholeRequest();
              calledAt = run.events.length;
              results.push(run.tts[method]());
              // The run goes on taking text after a clear.
              if (method === 'clear') results.push(run.tts.appendText('new', 'plan:tone', true));
            });
          },
        });
        assert.strictEqual(run.tts.start(online(1)), 0);
        await run.until('onStarted');
        // A request per sentence, one after the other: more than the holder
        // waits for wherever the run is when it starts.
        for (const sentence of ['One comes first. ', 'Two is next. ', 'Three follows. ',
          'Four is here. ', 'Five comes late. ']) {
          run.tts.appendText('old', sentence, false);
        }
        run.tts.appendText('old', 'Six ends it.', true);
        await run.until('onCompleted');
        assert.deepStrictEqual(results, method === 'clear' ? [0, 0] : [0]);
        assert.deepStrictEqual(run.named('onCompleted'),
            [['onCompleted', 0, method === 'clear' ? '' : 'stopped']]);
        const stale = run.events.slice(calledAt)
          .filter(([name, frame]) => name === 'onSynthesizedAudioFrame' && frame.textId !== 'new');
        assert.deepStrictEqual(stale.map(([, { textId, pcmDataSize }]) => [textId, pcmDataSize]), []);
        if (method === 'clear') {
          // The new text's audio, whole.
          const bytes = run.frames().filter(({ textId }) => textId === 'new')
            .reduce((sum, { pcmDataSize }) => sum + pcmDataSize, 0);
          assert.strictEqual(bytes, kToneBytes);
        }
        run.tts.destroy();
      });
    }
  }
});

// An application that interrupts a one-sentence text with the next one:
// clear() and appendText() inside the first frame callback. Whatever the
// cleared text had come to by then (its end may already be on its way to
// the JS thread), the new text is accepted and spoken whole, and ends the
// run, once, every run. |run| hears frames through |setOnFrame|'s function;
// |whole| tells whether the frames of the new text are all of it.
async function clearAtTheFirstFrame(run, setOnFrame, { start, oldText, newText, whole }) {
  const kRuns = 10;
  const completions = run.named('onCompleted').length;
  for (let i = 1; i <= kRuns; ++i) {
    const results = [];
    assert.strictEqual(start(), 0);
    await run.until('onStarted', run.named('onStarted').length + 1);
    setOnFrame(() => {
      setOnFrame(null);
      results.push(run.tts.clear(), run.tts.appendText('new', newText, true));
    });
    const from = run.events.length;
    assert.strictEqual(run.tts.appendText('old', oldText, true), 0);
    await run.until('onCompleted', completions + i);
    const events = run.events.slice(from);
    assert.deepStrictEqual(results, [0, 0], `run ${i}`);
    assert.deepStrictEqual(events[events.length - 1], ['onCompleted', 0, ''], `run ${i}`);
    const frames = events.filter(([name, frame]) => name === 'onSynthesizedAudioFrame' &&
      frame.textId === 'new').map(([, frame]) => frame);
    assert.ok(whole(frames), `run ${i}: ${frames.length} frames of the new text`);
  }
  await settle(200);
  assert.strictEqual(run.named('onCompleted').length, completions + kRuns);
}

test('clear() and appendText() in the first frame callback: the new text ends the run', async () => {
  let onFrame = null;
  const run = newSynthesis({ onFrame: (frame) => onFrame && onFrame(frame) });
  // A 0.5 s tone at 48 kHz, 16-bit mono.
  const kToneBytes = 48000;
  await clearAtTheFirstFrame(run, (f) => { onFrame = f; }, {
    start: () => run.tts.start(online(1)),
    oldText: 'plan:tone',
    newText: 'plan:tone',
    whole: (frames) => frames.reduce((sum, { pcmDataSize }) => sum + pcmDataSize, 0) === kToneBytes,
  });
  run.tts.destroy();
});

test('a server error event and then the connection closing: 202 with the server\'s code, every run',
  async () => {
    const kRuns = 40;
    const run = newSynthesis();
    for (let i = 1; i <= kRuns; ++i) {
      assert.strictEqual(run.tts.start(online(1)), 0);
      await run.until('onStarted', i);
      run.tts.appendText('t', 'plan:error_close', true);
      await run.until('onCompleted', i);
    }
    // How many runs ended with each code and message.
    const ends = {};
    for (const [, code, message] of run.named('onCompleted')) {
      ends[`${code} ${message}`] = (ends[`${code} ${message}`] || 0) + 1;
    }
    assert.deepStrictEqual(ends, { '202 InternalError.Synthesis: synthesis engine failed': kRuns });
    run.tts.destroy();
  });

test('failures end the run with their codes', async (t) => {
  // [what, start options, text, expected onCompleted, started first]
  const kCases = [
    ['application id 0', { ...online(1), online: { ...kCredential, appId: '0' } }, null,
      [2, 'online init failed'], false],
    ['a non-numeric application id', { ...online(1), online: { ...kCredential, appId: 'app' } },
      null, [2, 'online init failed'], false],
    ['HTTP 503', online(1), 'plan:http_503', [202, /503/], true],
    ['a rejected user signature', online(1), 'plan:business', [203, /UserSig expired/], true],
    ['a server error event', online(1), 'plan:error_event', [202, /synthesis engine failed/], true],
    ['offline synthesis without resource folders', { mode: 1, voiceName: 'velora',
      audioOutputMode: 1 }, null, [2, 'offline init failed'], false],
    // In mode 2 a failed backend waits for the other; the last failure ends
    // the run.
    ['both backends', { ...online(1), mode: 2, online: { ...kCredential, appId: '0' } }, null,
      [2, 'offline init failed'], false],
  ];
  for (const [what, options, text, [code, message], started] of kCases) {
    await t.test(what, async () => {
      const run = newSynthesis();
      assert.strictEqual(run.tts.start(options), 0);
      if (started) {
        await run.until('onStarted');
        run.tts.appendText('t', text, true);
      }
      await run.until('onCompleted');
      await settle(100);
      assert.strictEqual(run.named('onCompleted').length, 1);
      const [, actualCode, actualMessage] = run.named('onCompleted')[0];
      assert.strictEqual(actualCode, code);
      if (message instanceof RegExp) assert.match(actualMessage, message);
      else assert.strictEqual(actualMessage, message);
      assert.strictEqual(run.named('onStarted').length, started ? 1 : 0);
      run.tts.destroy();
    });
  }

  await t.test('no service listening', async () => {
    configure({ port: await unusedPort(), ca: service.ca });
    try {
      const run = newSynthesis();
      run.tts.start(online(1));
      await run.until('onStarted');
      run.tts.appendText('t', 'Nobody hears this.', true);
      await run.until('onCompleted');
      assert.strictEqual(run.named('onCompleted')[0][1], 201);
      run.tts.destroy();
    } finally {
      configure(service);
    }
  });

  await t.test('both backends: the online one speaks while offline is missing', async () => {
    const run = newSynthesis();
    const before = requests().length;
    assert.strictEqual(run.tts.start({ ...online(1), mode: 2 }), 0);
    await run.until('onStarted');
    run.tts.appendText('t', 'Spoken online.', true);
    await run.until('onCompleted');
    assert.deepStrictEqual(run.named('onCompleted'), [['onCompleted', 0, '']]);
    assert.deepStrictEqual(requests().slice(before).map(({ Text }) => Text), ['Spoken online.']);
    assert.ok(run.frames().length > 0);
    run.tts.destroy();
  });
});

// A TCP port on 127.0.0.1 with nothing listening a moment ago.
function unusedPort() {
  const net = require('node:net');
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

test('commands: extra delimiters, extra request fields, speed and volume', async () => {
  const run = newSynthesis();
  const command = (api, params) => run.tts.callExperimentalAPI(JSON.stringify({ api, params }));
  const before = requests().length;

  // Refused commands change nothing and answer "" like the others.
  for (const text of ['', '[1]', 'nope', '{"api":1,"params":{}}', '{"api":"setExtraSentenceDelimiters"}',
    '{"api":"setPrivateConfig","params":{}}']) {
    assert.strictEqual(run.tts.callExperimentalAPI(text), '', text);
  }
  await capture.waitForLine(/callExperimentalAPI unknown api: setPrivateConfig/);

  assert.strictEqual(command('setExtraSentenceDelimiters', { delimiters: ['，', '', 5, ','] }), '');
  assert.strictEqual(command('setOnlineTTSExtraParams',
      { Voice: { VoiceId: 'other', Speed: 9, Emotion: 'calm' }, Extra: 1 }), '');
  assert.strictEqual(run.tts.setSpeed(1.5), 0);
  assert.strictEqual(run.tts.setVolume(0), 0);
  assert.strictEqual(run.tts.start(online(1)), 0);
  await run.until('onStarted');
  // An append sends every sentence it completed, as one request.
  run.tts.appendText('a', 'One, two，three', false);
  assert.deepStrictEqual(await textsSent(before, 1), ['One, two，']);
  await capture.waitForLine(/setExtraSentenceDelimiters count=2$/);

  // Without extra delimiters: Chinese and mixed text cut at full stops only.
  assert.strictEqual(command('setExtraSentenceDelimiters', {}), '');
  run.tts.appendText('b', '。你好，世界。我很好！Mixed 中文 and English. And', false);
  assert.deepStrictEqual((await textsSent(before, 2))[1],
      'three。你好，世界。我很好！Mixed 中文 and English.');
  run.tts.appendText('c', '', true);
  assert.deepStrictEqual((await textsSent(before, 3))[2], ' And');
  await run.until('onCompleted');
  assert.deepStrictEqual(run.named('onCompleted'), [['onCompleted', 0, '']]);

  const sent = requests().slice(before);
  assert.deepStrictEqual(sent.flatMap(({ violations }) => violations), []);
  for (const request of sent) {
    assert.deepStrictEqual(request.Voice, { Emotion: 'calm', Speed: 1.5, VoiceId: 'voice-1' });
    assert.strictEqual(request.Extra, 1);
  }
  // Volume 0 silences the PCM handed to the listener.
  assert.ok(run.frames().length > 0);
  assert.ok(run.frames().every((frame) => new Int16Array(frame.pcmData).every((s) => s === 0)));
  run.tts.destroy();
});

test('long text in small pieces: audio starts after the first sentence, memory stays flat', async () => {
  const { memory } = addon.testing;
  const run = newSynthesis();
  // Frames are counted, not kept.
  let frames = 0;
  let lastFrameId = '';
  run.tts.setListener(keptListeners[keptListeners.push({
    onStarted: () => run.events.push(['onStarted']),
    onSynthesizedAudioFrame: (frame) => { frames += 1; lastFrameId = frame.textId; },
    onCompleted: (code, message) => run.events.push(['onCompleted', code, message]),
  }) - 1]);
  const kSentences = 48;
  const sentence = (n) => `Sentence ${n} of a long answer keeps the synthesis busy. `;
  const pieces = (text) => text.match(/.{1,7}/gs);
  assert.strictEqual(run.tts.start(online(1)), 0);
  await run.until('onStarted');

  // The first sentence alone brings audio.
  let piece = 0;
  for (const text of pieces(sentence(1))) run.tts.appendText(`p${piece++}`, text, false);
  await waitFor(() => frames > 0, 'the first sentence\'s audio');
  assert.strictEqual(lastFrameId, `p${piece - 1}`);

  let warmedUp = 0;
  for (let n = 2; n <= kSentences; ++n) {
    for (const text of pieces(sentence(n))) run.tts.appendText(`p${piece++}`, text, false);
    if (n === 12) {
      await waitFor(() => lastFrameId === `p${piece - 1}`, 'the audio of 12 sentences', 60000);
      global.gc();
      warmedUp = memory.allocatedBytes();
    }
    await settle(5);
  }
  run.tts.appendText(`p${piece++}`, '', true);
  await run.until('onCompleted', 1, 120000);
  assert.deepStrictEqual(run.named('onCompleted'), [['onCompleted', 0, '']]);
  global.gc();
  await settle(200);
  const growth = memory.allocatedBytes() - warmedUp;
  assert.ok(growth < 1024 * 1024, `the heap grew by ${(growth / 1048576).toFixed(2)} MiB`);
  run.tts.destroy();
});

// The speaker file's samples of channel 0, everything written so far: the
// header's sizes are brought up to date only when the speaker stops.
function speakerChannel() {
  const { rate, channels } = readWav(speakerPath);
  assert.strictEqual(rate, 48000);
  const bytes = fs.readFileSync(speakerPath);
  const data = bytes.indexOf('data') + 8;
  const samples = new Int16Array(bytes.buffer.slice(bytes.byteOffset + data,
    bytes.byteOffset + data + ((bytes.length - data) & ~1)));
  return samples.filter((_, i) => i % channels === 0);
}

// Where |played| (one chunk's PCM) sounds in |channel| after |from|: its
// samples in order, where the speaker may have played silence in between
// (an underrun: the machine was late, not the audio wrong). Answers { end }
// past its last sample, { missing } or { incomplete } when it is not there
// (yet), or { mismatch } with the index of the first sample heard wrong.
function matchChunk(channel, from, played) {
  const start = played.findIndex((sample) => sample !== 0);
  if (start < 0) return { end: from };
  const at = indexOfSamples(channel.subarray(from), played.subarray(start), 64);
  if (at < 0) return { missing: true };
  let j = from + at;
  for (let i = start; i < played.length;) {
    if (j >= channel.length) return { incomplete: true };
    if (channel[j] === played[i]) {
      ++i;
      ++j;
    } else if (channel[j] === 0) {
      ++j;
    } else {
      return { mismatch: i };
    }
  }
  return { end: j };
}

// The match of every frame, in order, until one is not (yet) matched.
function matchFrames(frames, channel) {
  const matches = [];
  let from = 0;
  for (const frame of frames) {
    const match = matchChunk(channel, from, new Int16Array(frame.pcmData));
    matches.push(match);
    if (match.end === undefined) break;
    from = match.end;
  }
  return matches;
}

test('the PCM handed to the listener is, sample for sample, what the speaker played', async () => {
  const run = newSynthesis();
  assert.strictEqual(run.tts.start(online(2)), 0);
  await run.until('onStarted');
  run.tts.appendText('first', 'The speaker plays exactly this. ', false);
  run.tts.appendText('second', 'And then this', true);
  await run.until('onCompleted');
  assert.deepStrictEqual(run.named('onCompleted'), [['onCompleted', 0, '']]);
  // The completion comes while the last few milliseconds still play; the
  // speaker keeps running (silence) until the object goes.
  const frames = run.frames();
  assert.ok(frames.length >= 2);
  const settled = () => {
    const matches = matchFrames(frames, speakerChannel());
    const last = matches[matches.length - 1];
    return matches.length === frames.length && last.end !== undefined ? matches : null;
  };
  await waitFor(() => settled() || matchFrames(frames, speakerChannel()).some((m) => m.mismatch),
    'every chunk in the speaker file');
  // Each chunk plays whole and in order, with nothing but silence between
  // its samples where the speaker ran ahead of the audio.
  const matches = matchFrames(frames, speakerChannel());
  assert.deepStrictEqual(matches.filter(({ end }) => end === undefined), [],
    `chunk ${matches.length - 1} of ${frames.length}: ${JSON.stringify(matches[matches.length - 1])}`);
  run.tts.destroy();
});

// The speaker file's size in bytes (0 before anything played), and the
// level of its samples between two sizes: the sum of their absolute values,
// to which silence adds nothing, so the speaker's underruns and idle time do
// not count. Read in place: the file grows by 1.5 MB a second.
const kSpeakerBytesPerSecond = 48000 * 2 * 2;  // 48 kHz, stereo, 16-bit
const speakerBytes = () => (fs.existsSync(speakerPath) ? fs.statSync(speakerPath).size & ~1 : 0);
function readSpeaker(from, length) {
  const bytes = Buffer.alloc(length);
  const file = fs.openSync(speakerPath, 'r');
  try {
    fs.readSync(file, bytes, 0, length, from);
  } finally {
    fs.closeSync(file);
  }
  return bytes;
}
function speakerLevel(from, to) {
  // A file made meanwhile: its samples begin after the header.
  const start = from > 0 ? from : readSpeaker(0, 256).indexOf('data') + 8;
  const bytes = readSpeaker(start, to - start);
  return level(new Int16Array(bytes.buffer, bytes.byteOffset, bytes.length >> 1));
}
function level(samples) {
  let sum = 0;
  for (const sample of samples) sum += Math.abs(sample);
  return sum;
}

test('setVolume holds volumes to 0..150 and cuts fractions, for the speaker and the frames', async () => {
  // One run of the 0.5 s tone, played and handed over, at |volume|: the
  // level of its frames and of what the speaker played.
  async function playedAt(volume) {
    const run = newSynthesis();
    assert.strictEqual(run.tts.setVolume(volume), 0);
    const from = speakerBytes();
    assert.strictEqual(run.tts.start(online(2)), 0);
    await run.until('onStarted');
    run.tts.appendText('t', 'plan:tone', true);
    await run.until('onCompleted');
    assert.deepStrictEqual(run.named('onCompleted'), [['onCompleted', 0, '']]);
    const frames = run.frames().reduce((sum, frame) => sum + level(new Int16Array(frame.pcmData)), 0);
    // The completion comes with the last few milliseconds still in the
    // track; the speaker plays them well within another 0.5 s of output.
    const to = speakerBytes() + kSpeakerBytesPerSecond / 2;
    await waitFor(() => speakerBytes() >= to, 'the speaker past the run');
    const speaker = speakerLevel(from, to);
    run.tts.destroy();
    return { frames, speaker };
  }
  // [volume given, the volume it acts as]
  const kCases = [[1e10, 150], [150.5, 150], [-5, 0], [-1e10, 0], [50.7, 50]];
  const references = new Map();
  for (const volume of [150, 100, 50, 0]) references.set(volume, await playedAt(volume));
  // The references differ where they should: boosted, unchanged, lowered,
  // silent.
  for (const what of ['frames', 'speaker']) {
    const levels = [...references.values()].map((played) => played[what]);
    assert.ok(levels[0] > levels[1] && levels[1] > levels[2] && levels[2] > 0 && levels[3] === 0,
      `${what}: ${levels}`);
  }
  // The same samples at the same volume come out the same.
  for (const [volume, actsAs] of kCases) {
    assert.deepStrictEqual(await playedAt(volume), references.get(actsAs), `${volume} acts as ${actsAs}`);
  }
});

// A speaker that refuses to start (once: the stand-in's next start fails):
// nothing pulls the run's audio, so the run ends with 300 once synthesis is
// done, and in mode 2 the listener still gets every chunk as a frame (as
// many bytes as a run without playback); the next run starts it again.
test('a speaker that does not start ends the run with 300; mode 2 still gets every frame',
  async () => {
    const { playbacks, failNextSpeakerStart } = addon.testing.denoisePlayer;
    const speak = async (mode, fail) => {
      // Only the first playout track starts the speaker.
      await waitFor(() => playbacks().inputTracks === 0, 'no playout track left');
      failNextSpeakerStart(fail);
      const run = newSynthesis();
      assert.strictEqual(run.tts.start(online(mode)), 0);
      await run.until('onStarted');
      run.tts.appendText('t1', 'The speaker stays silent. ', false);
      run.tts.appendText('t2', 'Yet every word is synthesized', true);
      await run.until('onCompleted');
      await settle(100);
      run.tts.destroy();
      return run;
    };
    try {
      const bytes = (run) => run.frames().reduce((sum, frame) => sum + frame.pcmDataSize, 0);
      const reference = await speak(1, false);
      assert.deepStrictEqual(reference.named('onCompleted'), [['onCompleted', 0, '']]);
      for (const mode of [0, 2]) {
        const run = await speak(mode, true);
        assert.deepStrictEqual(run.named('onCompleted'),
          [['onCompleted', 300, 'start play device failed']], `mode ${mode}`);
        assert.strictEqual(run.named('onPlaybackProgress').length, 0);
        assert.strictEqual(bytes(run), mode === 2 ? bytes(reference) : 0, `mode ${mode}`);
      }
      // The next run starts the speaker again and plays.
      const played = await speak(2, false);
      assert.deepStrictEqual(played.named('onCompleted'), [['onCompleted', 0, '']]);
      assert.strictEqual(bytes(played), bytes(reference));
      assert.ok(played.named('onPlaybackProgress').length > 0);
    } finally {
      failNextSpeakerStart(false);
    }
  });

// At real time, where the last 45-60 ms are still in the mixer's queue and
// the device when the track runs dry: the end is told once they played, so
// an application may release the object in onCompleted.
test('released in onCompleted, the run has played every sample', async () => {
  const { playbacks, useSpeaker, speakerSamples } = addon.testing.denoisePlayer;
  // A speaker of its own: the run's track must be the first.
  await waitFor(() => playbacks().inputTracks === 0, 'no playout track left');
  useSpeaker(1);
  try {
    const run = newSynthesis({ onEnd: () => run.tts.destroy() });
    assert.strictEqual(run.tts.start(online(2)), 0);
    await run.until('onStarted');
    run.tts.appendText('t', 'Every sample is heard before the end is told.', true);
    await run.until('onCompleted');
    assert.deepStrictEqual(run.named('onCompleted'), [['onCompleted', 0, '']]);
    // The track is gone, and the mixer's queue with it: what the speaker
    // has now is all it will play of the run.
    await waitFor(() => playbacks().inputTracks === 0, 'the teardown');
    const { channels, samples } = speakerSamples();
    const frames = run.frames();
    assert.ok(frames.length > 0);
    const matches = matchFrames(frames, samples.filter((_, i) => i % channels === 0));
    assert.deepStrictEqual(matches.filter(({ end }) => end === undefined), [],
      `chunk ${matches.length - 1} of ${frames.length}: ${JSON.stringify(matches[matches.length - 1])}`);
  } finally {
    useSpeaker();
  }
});

// Offline synthesis from script: the folders set by the two commands are
// bound to the offline models, verified against their sign.dat (signed with
// a key made here) and loaded; each way they can be wrong ends the run with
// its code and "offline init failed".
test('offline synthesis: resource folders that cannot start a run', async (t) => {
  const root = fs.mkdtempSync(path.join(folder, 'offline-'));
  const key = path.join(root, 'publisher.pem');
  addon.testing.models.setPublisherKey(runAssets('key', key).trim());
  const kVoiceFiles = ['config.json', 'encdp.vexa.miravaparams', 'encdp.vexa.miravabin',
    'flowdec.vexa.miravaparams', 'flowdec.vexa.miravabin'];
  // A signed folder holding |files| (name -> text).
  let made = 0;
  const signedFolder = (files) => {
    const dir = path.join(root, `folder-${made++}`);
    fs.mkdirSync(dir);
    for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), text);
    runAssets('sign', key, dir, '2.0');  // the version of models 38 to 40
    return dir;
  };
  const voice = (without = null) => Object.fromEntries(kVoiceFiles
    .filter((name) => name !== without).map((name) => [name, name === 'config.json' ? '{}' : 'x']));
  const common = signedFolder({ 'common_resources.bin': 'not a pack' });
  const tampered = signedFolder(voice());
  fs.writeFileSync(path.join(tampered, 'encdp.vexa.miravabin'), 'y');
  // [what, voice name, common folder, voice folder, code]
  const kCases = [
    ['no voice folder set', 'velora', common, '', 2],
    ['a voice the engine does not know', 'lumi', common, signedFolder(voice()), 2],
    ['no flowdec weights', 'velora', common, signedFolder(voice('flowdec.vexa.miravabin')), 102],
    ['a byte changed under sign.dat', 'kadmir', common, tampered, 102],
    ['no common resource file', 'velora', signedFolder({ 'other.bin': 'x' }),
      signedFolder(voice()), 102],
    ['config.json failing validation', 'velora', common, signedFolder(voice()), 103],
  ];
  try {
    for (const [what, voiceName, commonPath, voicePath, code] of kCases) {
      await t.test(what, async () => {
        const run = newSynthesis();
        const command = (api, params) =>
          run.tts.callExperimentalAPI(JSON.stringify({ api, params }));
        command('setOfflineCommonResourcePath', { path: commonPath });
        command('setOfflineVoiceResourcePath', { path: voicePath });
        assert.strictEqual(run.tts.start({ mode: 1, voiceName, audioOutputMode: 1 }), 0);
        await run.until('onCompleted');
        assert.deepStrictEqual(run.named('onCompleted'), [['onCompleted', code,
          'offline init failed']]);
        assert.strictEqual(run.named('onStarted').length, 0);
        run.tts.destroy();
      });
    }
  } finally {
    addon.testing.models.setPublisherKey('');
  }
});

// With model files off (the setting scripts/local-services gives for the
// local trial) the offline resources cannot be had: the run ends with the
// code of a missing model file, not in a wait for models that never come.
test('offline synthesis: model files off end the run with its code', async () => {
  const recognizer = new addon.KQRealtimeASRNapi();
  const setModelTable = (value) => recognizer.callExperimentalAPI(JSON.stringify({
    api: 'setPrivateConfig',
    params: { configs: [{ key: 'com.mirava.model.table.enabled', value }] },
  }));
  const root = fs.mkdtempSync(path.join(folder, 'offline-off-'));
  setModelTable(0);
  try {
    const run = newSynthesis();
    for (const api of ['setOfflineCommonResourcePath', 'setOfflineVoiceResourcePath']) {
      run.tts.callExperimentalAPI(JSON.stringify({ api, params: { path: root } }));
    }
    assert.strictEqual(run.tts.start({ mode: 1, voiceName: 'velora', audioOutputMode: 1 }), 0);
    await run.until('onCompleted');
    assert.deepStrictEqual(run.named('onCompleted'), [['onCompleted', 102,
      'offline init failed']]);
    assert.strictEqual(run.named('onStarted').length, 0);
    run.tts.destroy();
  } finally {
    setModelTable(1);
  }
});

// Mode-1 runs on the two test voices of the engine tests, made here by their
// scripts and served from folders bound and verified like real ones (signed
// with a key made here):
// - the plumbing voice (engine_voice.py: 16 kHz, every token 3 frames of 64
//   samples), whose frame sizes follow from the token counts;
// - the VITS-shaped voice with random weights (vits_voice.py), its graphs
//   enciphered by the openssl tool, whose audio PyTorch renders for the
//   tokens the frontend makes of each slice.
const kOfflineScripts = path.join(__dirname, '..', 'sdk', 'sonaric', 'tts', 'offline');
const kOfflinePython = process.env.MIRAVA_TEST_PYTHON || '/usr/bin/python3';
const offlineScript = (script, args, input = '') =>
  require('node:child_process').execFileSync(kOfflinePython, [path.join(kOfflineScripts, script),
    ...args], { input, env: toolEnvironment(), maxBuffer: 1 << 28 }).toString();
const kOfflineHop = 64;
const kOfflineVoices = [
  {
    name: 'the plumbing voice',
    text: '你好。Hello, world.',
    slices: ['你好。', 'Hello, world.'],
    // Writes the folders; the PCM each slice must have, or null.
    make(voicePath, commonPath) {
      offlineScript('engine_voice.py', ['voice', voicePath]);
      offlineScript('engine_voice.py', ['common', commonPath]);
      return null;
    },
    check(frames) {
      assert.deepStrictEqual(frames.map(({ textSlice }) => textSlice), this.slices);
      for (const { pcmDataSize } of frames) {
        assert.ok(pcmDataSize > 0 && pcmDataSize % (3 * kOfflineHop * 2) === 0);
      }
      // One request of two slices: progress by code points.
      assert.deepStrictEqual(frames.map(({ progress }) => progress), [3 / 16, 1]);
      // 你好。: BOS, the leading comma and its PAD, two syllables of four
      // tokens, the full stop and its PAD, EOS.
      assert.strictEqual(frames[0].pcmDataSize, 14 * 3 * kOfflineHop * 2);
    },
  },
  {
    name: 'the VITS-shaped voice',
    text: '今天天气很好。Hello, world.',
    slices: ['今天天气很好。', 'Hello, world.'],
    make(voicePath, commonPath) {
      offlineScript('vits_voice.py', ['common', commonPath]);
      // The phoneme table first: the frontend's tokens choose the weights.
      offlineScript('vits_voice.py', ['config', voicePath]);
      const requests = this.slices.map((slice) => {
        const groups = addon.testing.offline.frontendGroups(voicePath, commonPath, slice);
        assert.notStrictEqual(groups, '', slice);
        return JSON.parse(groups);
      });
      const plainPath = `${voicePath}-plain`;
      const rendered = JSON.parse(offlineScript('vits_voice.py', ['voice', voicePath, plainPath],
        JSON.stringify(requests)));
      // What the openssl tool wrote is what the runtime's cipher makes of the
      // same plain files: its key, IV and padding.
      for (const [plain, stored, keySet] of [
        ['encdp.param.txt', 'encdp.vexa.miravaparams', 0], ['encdp.bin', 'encdp.vexa.miravabin', 1],
        ['flowdec.param.txt', 'flowdec.vexa.miravaparams', 0],
        ['flowdec.bin', 'flowdec.vexa.miravabin', 1]]) {
        const out = path.join(plainPath, `${stored}.runtime`);
        assert.ok(addon.testing.models.encipherFile(path.join(plainPath, plain), out, keySet));
        const enciphered = fs.readFileSync(path.join(voicePath, stored));
        assert.ok(fs.readFileSync(out).equals(enciphered), stored);
      }
      return rendered.map(({ pcm }) => pcm);
    },
    check(frames, expected) {
      // Each slice's frames together hold the rendered PCM, within 4 LSB.
      this.slices.forEach((slice, i) => {
        const pcm = Buffer.concat(frames.filter(({ textSlice }) => textSlice === slice)
          .map(({ pcmData }) => Buffer.from(pcmData)));
        const samples = new Int16Array(pcm.buffer, pcm.byteOffset, pcm.byteLength / 2);
        assert.strictEqual(samples.length, expected[i].length, slice);
        const worst = samples.reduce((most, sample, k) =>
          Math.max(most, Math.abs(sample - expected[i][k])), 0);
        assert.ok(worst <= 4, `${slice}: ${worst} LSB off`);
      });
    },
  },
];

for (const voice of kOfflineVoices) {
  test(`offline synthesis: frames of ${voice.name}, the engine reused, clear()`, async () => {
    const root = fs.mkdtempSync(path.join(folder, 'offline-voice-'));
    const key = path.join(root, 'publisher.pem');
    addon.testing.models.setPublisherKey(runAssets('key', key).trim());
    const voicePath = path.join(root, 'voice');
    const commonPath = path.join(root, 'common');
    const expected = voice.make(voicePath, commonPath);
    runAssets('sign', key, voicePath, '2.0');
    runAssets('sign', key, commonPath, '2.0');
    const rate = JSON.parse(fs.readFileSync(path.join(voicePath, 'config.json'))).audio.sample_rate;
    let pending = null;
    const run = newSynthesis({ onFrame: (frame) => pending && pending(frame) });
    const command = (api, params) => run.tts.callExperimentalAPI(JSON.stringify({ api, params }));
    try {
      command('setOfflineCommonResourcePath', { path: commonPath });
      command('setOfflineVoiceResourcePath', { path: voicePath });
      const start = () => run.tts.start({ mode: 1, voiceName: 'velora', audioOutputMode: 1 });
      assert.strictEqual(start(), 0);
      await run.until('onStarted');
      assert.strictEqual(run.tts.appendText('t1', voice.text, true), 0);
      await run.until('onCompleted');
      assert.deepStrictEqual(run.named('onCompleted'), [['onCompleted', 0, '']]);
      const frames = run.frames();
      // The slices in order, each in one or more frames.
      assert.deepStrictEqual(frames.map(({ textSlice }) => textSlice)
        .filter((slice, i, all) => slice !== all[i - 1]), voice.slices);
      for (const frame of frames) {
        assert.deepStrictEqual([frame.textId, frame.sampleRate, frame.channelCount, frame.bitWidth],
          ['t1', rate, 1, 16]);
        assert.strictEqual(frame.pcmData.byteLength, frame.pcmDataSize);
      }
      assert.strictEqual(frames[frames.length - 1].progress, 1);
      voice.check(frames, expected);

      // The same folders and voice: the ready engine is reused.
      assert.strictEqual(start(), 0);
      await run.until('onStarted', 2);
      await capture.waitForLine(/DoStart reuse offline engine/);
      // clear() at the first frame of a long text: none of its frames follows,
      // and the run goes on with the next text.
      let cleared = false;
      pending = (frame) => {
        if (frame.textId !== 't2' || cleared) return;
        cleared = true;
        assert.strictEqual(run.tts.clear(), 0);
        assert.strictEqual(run.tts.appendText('t3', '你好。', true), 0);
      };
      const before = run.frames().length;
      assert.strictEqual(run.tts.appendText('t2', '你好。'.repeat(6), false), 0);
      await run.until('onCompleted', 2);
      assert.deepStrictEqual(run.named('onCompleted')[1], ['onCompleted', 0, '']);
      // Of t2 only its first slice: the one playing when clear() came.
      const after = run.frames().slice(before)
        .map(({ textId, progress }) => `${textId} ${progress}`)
        .filter((frame, i, all) => frame !== all[i - 1]);
      assert.deepStrictEqual(after, [`t2 ${3 / 18}`, 't3 1']);

      // The end of the cleared text on its way while the application clears.
      await clearAtTheFirstFrame(run, (f) => { pending = f; }, {
        start,
        oldText: voice.slices[0],
        newText: voice.slices[0],
        // The last frame of the request ends it.
        whole: (frames) => frames.length > 0 && frames[frames.length - 1].progress === 1,
      });
    } finally {
      run.tts.destroy();
      addon.testing.models.setPublisherKey('');
    }
  });
}
