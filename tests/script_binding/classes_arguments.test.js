'use strict';
// The script classes' argument checks and their after-destroy answers, as
// an application meets them.
const test = require('node:test');
const assert = require('node:assert');

const { addon, hooks, loadApplication, LogCapture } = require('./classes_support.js');

loadApplication();

const count = (name, n) => `[${name}] invalid arguments: the number of arguments must be ${n}`;
const type = (name, i) => `[${name}] napi_typeof args[${i}] error`;

const kClasses = ['KQRealtimeASRNapi', 'VAVodeviruRAVOrud', 'KQAudioDenoisePlayerNapi',
  'KQSonaricLogNapi'];

const pcm = new ArrayBuffer(640);

// [class, method, arguments, message]
const kTypeErrors = [
  ['KQRealtimeASRNapi', 'setListener', [], count('SetListener', 1)],
  ['KQRealtimeASRNapi', 'setListener', [{}, {}], count('SetListener', 1)],
  ['KQRealtimeASRNapi', 'setListener', [null], type('SetListener', 0)],
  ['KQRealtimeASRNapi', 'setListener', [undefined], type('SetListener', 0)],
  ['KQRealtimeASRNapi', 'setListener', [5], type('SetListener', 0)],
  ['KQRealtimeASRNapi', 'startRealtimeASR', [], count('StartRealtimeASR', 1)],
  ['KQRealtimeASRNapi', 'startRealtimeASR', ['params'], type('StartRealtimeASR', 0)],
  ['KQRealtimeASRNapi', 'feedPcmData', [pcm, 16000], count('FeedPcmData', 3)],
  ['KQRealtimeASRNapi', 'feedPcmData', [pcm, 16000, 1, 0], count('FeedPcmData', 3)],
  ['KQRealtimeASRNapi', 'feedPcmData', [new Int16Array(320), 16000, 1], type('FeedPcmData', 0)],
  ['KQRealtimeASRNapi', 'feedPcmData', ['pcm', 16000, 1], type('FeedPcmData', 0)],
  ['KQRealtimeASRNapi', 'feedPcmData', [pcm, '16000', 1], type('FeedPcmData', 1)],
  ['KQRealtimeASRNapi', 'feedPcmData', [pcm, 16000, '1'], type('FeedPcmData', 2)],
  ['KQRealtimeASRNapi', 'callExperimentalAPI', [], count('CallExperimentalAPI', 1)],
  ['KQRealtimeASRNapi', 'callExperimentalAPI', [{}], type('CallExperimentalAPI', 0)],

  ['VAVodeviruRAVOrud', 'setListener', [], count('SetListener', 1)],
  ['VAVodeviruRAVOrud', 'setListener', [null, {}], count('SetListener', 1)],
  ['VAVodeviruRAVOrud', 'setListener', [undefined], type('SetListener', 0)],
  ['VAVodeviruRAVOrud', 'setListener', ['listener'], type('SetListener', 0)],
  ['VAVodeviruRAVOrud', 'start', [], count('Start', 1)],
  ['VAVodeviruRAVOrud', 'start', [null], type('Start', 0)],
  ['VAVodeviruRAVOrud', 'appendText', ['t', 'text'], count('AppendText', 3)],
  ['VAVodeviruRAVOrud', 'appendText', [1, 'text', false], type('AppendText', 0)],
  ['VAVodeviruRAVOrud', 'appendText', ['t', null, false], type('AppendText', 1)],
  ['VAVodeviruRAVOrud', 'appendText', ['t', 'text', 0], type('AppendText', 2)],
  ['VAVodeviruRAVOrud', 'setVolume', [], count('SetVolume', 1)],
  ['VAVodeviruRAVOrud', 'setVolume', ['50'], type('SetVolume', 0)],
  ['VAVodeviruRAVOrud', 'setSpeed', [1, 2], count('SetSpeed', 1)],
  ['VAVodeviruRAVOrud', 'setSpeed', [true], type('SetSpeed', 0)],
  ['VAVodeviruRAVOrud', 'callExperimentalAPI', [], count('CallExperimentalAPI', 1)],
  ['VAVodeviruRAVOrud', 'callExperimentalAPI', [null], type('CallExperimentalAPI', 0)],

  ['KQAudioDenoisePlayerNapi', 'setListener', [], count('SetListener', 1)],
  ['KQAudioDenoisePlayerNapi', 'setListener', [null], type('SetListener', 0)],
  ['KQAudioDenoisePlayerNapi', 'setListener', [undefined], type('SetListener', 0)],
  ['KQAudioDenoisePlayerNapi', 'start', [{}, {}], count('Start', 1)],
  ['KQAudioDenoisePlayerNapi', 'start', ['/tmp/a.mp3'], type('Start', 0)],
  ['KQAudioDenoisePlayerNapi', 'setVolume', [], count('SetVolume', 1)],
  ['KQAudioDenoisePlayerNapi', 'setVolume', ['100'], type('SetVolume', 0)],
  ['KQAudioDenoisePlayerNapi', 'seekTo', [], count('SeekTo', 1)],
  ['KQAudioDenoisePlayerNapi', 'seekTo', [undefined], type('SeekTo', 0)],
  ['KQAudioDenoisePlayerNapi', 'callExperimentalAPI', ['a', 'b'], count('CallExperimentalAPI', 1)],
  ['KQAudioDenoisePlayerNapi', 'callExperimentalAPI', [7], type('CallExperimentalAPI', 0)],

  ['KQSonaricLogNapi', 'setLogLevel', [], count('SetLogLevel', 1)],
  ['KQSonaricLogNapi', 'setLogLevel', ['2'], type('SetLogLevel', 0)],
  ['KQSonaricLogNapi', 'setLogPath', ['/tmp', '/tmp'], count('SetLogPath', 1)],
  ['KQSonaricLogNapi', 'setLogPath', [null], type('SetLogPath', 0)],
  ['KQSonaricLogNapi', 'setLogCallback', [], count('SetLogCallback', 1)],
  ['KQSonaricLogNapi', 'setLogCallback', [5], type('SetLogCallback', 0)],
  ['KQSonaricLogNapi', 'setLogCallback', ['onLog'], type('SetLogCallback', 0)],
];

// Numbers that are refused: a negative rate or channel count, which the
// recognizer would take as billions: [class, method, arguments, message].
const kRangeErrors = [
  ...[-1, 2 ** 31, -0.5 - 2 ** 31].flatMap((bad) => [
    ['KQRealtimeASRNapi', 'feedPcmData', [pcm, bad, 1], type('FeedPcmData', 1)],
    ['KQRealtimeASRNapi', 'feedPcmData', [pcm, 16000, bad], type('FeedPcmData', 2)],
  ]),
];

test('argument errors throw the fixed TypeErrors', async (t) => {
  const instances = Object.fromEntries(kClasses.map((name) => [name, new addon[name]()]));
  t.after(() => {
    for (const name of kClasses) instances[name].destroy?.();
  });

  await t.test('every class needs new', () => {
    for (const name of kClasses) {
      assert.throws(() => addon[name](), {
        name: 'TypeError',
        message: "Class constructors cannot be invoked without 'new'",
      }, name);
    }
  });

  for (const [table, cases] of [['count and type', kTypeErrors], ['range', kRangeErrors]]) {
    await t.test(table, () => {
      for (const [name, method, args, message] of cases) {
        assert.throws(() => instances[name][method](...args), { name: 'TypeError', message },
            `${name}.${method}(${args.map(String).join(', ')})`);
      }
    });
  }

  await t.test('other numbers pass, converted as the engine does', () => {
    const { KQRealtimeASRNapi: asr, VAVodeviruRAVOrud: tts, KQAudioDenoisePlayerNapi: player,
      KQSonaricLogNapi: log } = instances;
    // 2^32 + 16000 wraps to 16000; 0, NaN and 1.5 (to 1) reach the
    // recognizer, which drops what it cannot use.
    for (const [rate, channels] of [[2 ** 31 - 1, 1], [2 ** 32 + 16000, 1], [16000.7, 1.5],
      [0, 1], [NaN, Infinity]]) {
      assert.strictEqual(asr.feedPcmData(pcm, rate, channels), undefined, `${rate}, ${channels}`);
    }
    assert.strictEqual(asr.feedPcmData(new ArrayBuffer(0), 8000, 2), undefined);
    for (const volume of [3.4e38, 1e39, NaN, -Infinity]) {
      assert.strictEqual(tts.setVolume(volume), 0, `setVolume(${volume})`);
    }
    // The pipeline refuses a speed outside its range with code 2.
    for (const speed of [NaN, Infinity, 1e39]) {
      assert.strictEqual(tts.setSpeed(speed), 2, `setSpeed(${speed})`);
    }
    for (const number of [2 ** 32 + 100, NaN, Infinity, 1e300, 12.7]) {
      assert.strictEqual(player.setVolume(number), undefined, `setVolume(${number})`);
      assert.strictEqual(player.seekTo(number), undefined, `seekTo(${number})`);
    }
    for (const level of [2 ** 32 + 2, 1.5, -0.5, NaN, Infinity]) {
      assert.strictEqual(log.setLogLevel(level), undefined, `setLogLevel(${level})`);
    }
    log.setLogLevel(2);
  });

  await t.test('a receiver that is not an instance runs nothing', () => {
    assert.throws(() => instances.KQAudioDenoisePlayerNapi.getDuration.call({}));
  });
});

// A field of an options object that is missing (when required) or of the
// wrong type: [class, method, options, message]. Nothing starts.
const option = (name, field, kind) => `[${name}] ${field} must be ${kind}`;
const kParams = { sdkAppId: '1400000000', userSig: 'sig', voiceId: 'v', sourceLanguage: 'en',
  enableCustomCapture: true };
const without = (object, field) => Object.fromEntries(
    Object.entries(object).filter(([name]) => name !== field));
const kOptionErrors = [
  ...['sdkAppId', 'userSig', 'voiceId', 'sourceLanguage'].flatMap((field) => [
    ['KQRealtimeASRNapi', 'startRealtimeASR', without(kParams, field),
      option('StartRealtimeASR', field, 'a string')],
    ['KQRealtimeASRNapi', 'startRealtimeASR', { ...kParams, [field]: 1400000000 },
      option('StartRealtimeASR', field, 'a string')],
  ]),
  ['KQRealtimeASRNapi', 'startRealtimeASR', without(kParams, 'enableCustomCapture'),
    option('StartRealtimeASR', 'enableCustomCapture', 'a boolean')],
  ['KQRealtimeASRNapi', 'startRealtimeASR', { ...kParams, enableCustomCapture: 'true' },
    option('StartRealtimeASR', 'enableCustomCapture', 'a boolean')],
  ['KQRealtimeASRNapi', 'startRealtimeASR', {}, option('StartRealtimeASR', 'sdkAppId', 'a string')],

  ['VAVodeviruRAVOrud', 'start', { mode: '1', voiceName: 'v' }, option('Start', 'mode', 'a number')],
  ['VAVodeviruRAVOrud', 'start', { mode: 1, voiceName: 'v', audioOutputMode: null },
    option('Start', 'audioOutputMode', 'a number')],
  ['VAVodeviruRAVOrud', 'start', { mode: 1, voiceName: 5 }, option('Start', 'voiceName', 'a string')],
  ['VAVodeviruRAVOrud', 'start', { voiceName: 'v', online: 'credential' },
    option('Start', 'online', 'an object')],
  ['VAVodeviruRAVOrud', 'start', { voiceName: 'v', online: { appId: 1400000000 } },
    option('Start', 'online.appId', 'a string')],
  ['VAVodeviruRAVOrud', 'start', { voiceName: 'v', online: { appId: '1', userId: null } },
    option('Start', 'online.userId', 'a string')],
  ['VAVodeviruRAVOrud', 'start', { voiceName: 'v', online: { appId: '1', userId: 'u', userSig: 5 } },
    option('Start', 'online.userSig', 'a string')],

  ['KQAudioDenoisePlayerNapi', 'start', {}, option('Start', 'source', 'a string')],
  ['KQAudioDenoisePlayerNapi', 'start', { source: 5 }, option('Start', 'source', 'a string')],
  ['KQAudioDenoisePlayerNapi', 'start', { source: '/a.mp3', denoiserType: '0' },
    option('Start', 'denoiserType', 'a number')],
];

test('option fields of the wrong type throw TypeErrors naming them, and start nothing', async () => {
  const capture = new LogCapture();
  const instances = Object.fromEntries(kClasses.map((name) => [name, new addon[name]()]));
  try {
    for (const [name, method, options, message] of kOptionErrors) {
      assert.throws(() => instances[name][method](options), { name: 'TypeError', message },
          `${name}.${method}(${JSON.stringify(options)})`);
    }
    // A getter that throws: its own exception is the one the script sees.
    const throwing = { ...kParams, get voiceId() { throw new RangeError('no voice'); } };
    assert.throws(() => instances.KQRealtimeASRNapi.startRealtimeASR(throwing),
        { name: 'RangeError', message: 'no voice' });

    hooks.log(0, 'classes-marker-options-done');
    await capture.waitForLine(/classes-marker-options-done/);
    const starts = capture.lines.filter(({ line }) =>
      /\[sonaric-asr\]Start |\[sonaric-tts-api\]Start |\[sonaric-player\] Start:/.test(line));
    assert.deepStrictEqual(starts, []);
  } finally {
    for (const name of kClasses) instances[name].destroy?.();
    capture.stop();
  }
});

test('after destroy() every method answers without native calls', async () => {
  const capture = new LogCapture();
  try {
    const asr = new addon.KQRealtimeASRNapi();
    const tts = new addon.VAVodeviruRAVOrud();
    const player = new addon.KQAudioDenoisePlayerNapi();
    for (const object of [asr, tts, player]) assert.strictEqual(object.destroy(), undefined);
    hooks.log(0, 'classes-marker-destroyed');
    await capture.waitForLine(/classes-marker-destroyed/);
    const from = capture.lines.length;

    const kAnswers = [
      [asr, 'setListener', [{}], undefined],
      [asr, 'startRealtimeASR', [{}], undefined],
      [asr, 'stopRealtimeASR', [], undefined],
      [asr, 'feedPcmData', ['any', null, {}], undefined],
      [asr, 'callExperimentalAPI', ['{"api":"setPrivateConfig","params":{}}'], ''],
      [asr, 'destroy', [], undefined],
      [tts, 'setListener', [{}], undefined],
      [tts, 'setListener', [null], undefined],
      [tts, 'start', [{ mode: 1, voiceName: 'v' }], undefined],
      [tts, 'stop', [], undefined],
      [tts, 'pause', [], undefined],
      [tts, 'resume', [], undefined],
      [tts, 'clear', [], undefined],
      [tts, 'appendText', ['t', 'text', true], undefined],
      [tts, 'setVolume', [50], undefined],
      [tts, 'setSpeed', [1], undefined],
      [tts, 'callExperimentalAPI', ['{}'], undefined],
      [tts, 'destroy', [], undefined],
      [player, 'setListener', [{}], undefined],
      [player, 'start', [{ source: '/missing.mp3' }], undefined],
      [player, 'stop', [], undefined],
      [player, 'pause', [], undefined],
      [player, 'resume', [], undefined],
      [player, 'setVolume', [10], undefined],
      [player, 'seekTo', [10], undefined],
      [player, 'getDuration', [], -1],
      [player, 'callExperimentalAPI', ['{}'], ''],
      [player, 'destroy', [], undefined],
    ];
    for (const [object, method, args, answer] of kAnswers) {
      assert.strictEqual(object[method](...args), answer, `${object.constructor.name}.${method}`);
    }
    // The checks that come first still run.
    assert.throws(() => asr.feedPcmData(1, 2), { message: count('FeedPcmData', 3) });
    assert.throws(() => asr.setListener(null), { message: type('SetListener', 0) });
    assert.throws(() => tts.setListener(undefined), { message: type('SetListener', 0) });
    assert.throws(() => tts.setSpeed('1'), { message: type('SetSpeed', 0) });
    assert.throws(() => player.callExperimentalAPI(1), { message: type('CallExperimentalAPI', 0) });

    hooks.log(0, 'classes-marker-calls-done');
    await capture.waitForLine(/classes-marker-calls-done/);
    const nativeCalls = capture.lines.slice(from).filter(({ line }) =>
      /\[sonaric-asr\](Start|Stop|SetListener|FeedPcmData|callExperimentalAPI)|\[sonaric-tts-api\]|\[sonaric-player\] (Start|Stop|Do)/
          .test(line));
    assert.deepStrictEqual(nativeCalls, []);
  } finally {
    capture.stop();
  }
});
