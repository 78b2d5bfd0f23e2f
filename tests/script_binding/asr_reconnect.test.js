'use strict';
// The recognizer's failure paths end to end against the scripted recognition
// service: retryable failures reconnect with a new nonce and replay the
// buffered audio while result times and segment ids run on; other errors, a
// spent reconnect budget and a refused handshake reach the listener; a
// recognition that never connects reports why at once; a stop while a
// reconnect or the first connection is under way waits for it and sends the
// audio held, or says how much went unrecognised. The cases of the
// first group run side by side, so the file takes about one receive timeout
// plus one reconnect delay.
const { after, before, describe, test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const { addon, loadApplication } = require('./classes_support.js');
const { waitFor } = require('./wait_for');
const {
  RecognitionService, configureRecognition, setExtraParams, RecordingListener, patternAudio, feed,
  indexOfSamples, firstDifference, withoutSilence, sleep,
} = require('./recognition_support.js');
const { makeCertificates, configureRecognition: configureEndpoint } =
    require('../support/recognition_service.js');

loadApplication();
let service;
// The SDK's log lines with their arrival times: when a reconnect attempt
// starts shows in the log only.
const logLines = [];
const logger = new addon.KQSonaricLogNapi();

// When the first reconnect attempt of |voice| started (ms since 1970).
function firstReconnectAt(voice) {
  const marker = `OnReconnectTimerFired, reconnecting with saved_params_ voice_id=${voice} ` +
      'reconnect_times=1';
  return logLines.find(({ line }) => line.includes(marker))?.at;
}

// The wall-clock time (ms since 1970) at which the SDK wrote the first log
// line containing |text|, read from the line itself
// ("[I][12-14/14:34:55.628+1.0][...]..."): unlike arrival times, such
// stamps of two lines are apart exactly as the work they log was.
async function loggedAt(text) {
  await waitFor(() => logLines.some(({ line }) => line.includes(text)), `a log line ${text}`);
  const { line } = logLines.find((entry) => entry.line.includes(text));
  const [, month, day, hour, minute, second, ms, offsetHours] =
      line.match(/^\[\w+\]\[(\d+)-(\d+)\/(\d+):(\d+):(\d+)\.(\d+)([+-][\d.]+)\]/).map(Number);
  return Date.UTC(new Date().getUTCFullYear(), month - 1, day, hour, minute, second, ms) -
      offsetHours * 3600000;
}

const kFinal = { code: 0, message: 'success', final: 1 };
const kConnectError = 3002;
const kAudioDropped = 3005;
const result = (index, sliceType, text, start, end) =>
  ({ code: 0, message: 'success', result: { index, slice_type: sliceType, voice_text_str: text,
    start_time: start, end_time: end } });

function startRecognizer(voiceId, settings = {}) {
  const asr = new addon.KQRealtimeASRNapi();
  setExtraParams(asr, { clientTypingStepIntervalMs: 0, clientDenoiseStrategy: 0, ...settings });
  const recording = new RecordingListener();
  asr.setListener(recording.listener);
  asr.startRealtimeASR({ sdkAppId: '1400000002', userSig: 'reconnect-signature', voiceId,
    sourceLanguage: 'en', enableCustomCapture: true });
  return { asr, recording };
}

// Feeds |audio| in 20 ms pieces at real pace until |done|() or the audio
// ends; |fed|, when given, gets the wall-clock time and the audio fed so far
// after each piece.
async function feedRealTime(asr, audio, done, fed = null) {
  for (let ms = 0; ms < audio.length / 16 && !done(); ms += 20) {
    feed(asr, audio, 16000, 1, { fromMs: ms, durationMs: 20 });
    if (fed) fed.push({ at: Date.now(), ms: ms + 20 });
    await sleep(20);
  }
}

// The audio fed by |at| (wall clock), from what feedRealTime recorded.
const fedBy = (fed, at) => fed.filter((entry) => entry.at <= at).pop()?.ms ?? 0;

const nonceOf = (record) => Object.fromEntries(record.query).nonce;

// The first connection sends a partial, then fails with |failure| (steps)
// after 1 s of audio; the second one sends a stable sentence and the final
// result after the end. Checks that the recognition goes on across the
// reconnect; answers the two connections' records.
async function reconnectCase(voice, [failure, ...laterSteps], { mayDropAudio = false } = {}) {
  service.setScenario(voice, [
    { steps: [{ at_ms: 600, send: result(0, 1, 'before', 100, 600) }, { at_ms: 1000, ...failure },
      ...laterSteps] },
    { steps: [{ at_ms: 200, send: result(0, 2, 'after', 0, 200) }, { after_end: true, send: kFinal }] },
  ]);
  const audio = patternAudio(20000);
  const { asr, recording } = startRecognizer(voice);
  await recording.waitFor('onRealtimeASRStarted');
  const fed = [];
  await feedRealTime(asr, audio, () => recording.messages().length >= 3, fed);
  asr.stopRealtimeASR();
  await recording.waitFor('onRealtimeASRStopped');
  const [first, second] = await service.waitForRecords(voice,
    (r) => r.length === 2 && r.every((c) => c.closed), 'two closed connections');
  asr.destroy();

  assert.strictEqual(recording.named('onRealtimeASRStarted').length, 2);
  // Audio beyond the 5 s held while not connected is dropped, and said so;
  // nothing else is an error.
  const errors = recording.named('onRealtimeASRError').map(({ args }) => args);
  if (mayDropAudio) {
    for (const [code, message] of errors) {
      assert.strictEqual(code, kAudioDropped);
      assert.match(message, /^\d+ ms of audio dropped while not connected: at most 5000 ms are held$/);
    }
  } else {
    assert.deepStrictEqual(errors, []);
  }
  assert.notStrictEqual(nonceOf(first), nonceOf(second));
  // The second connection carries on with the audio after the first one's:
  // nothing is sent twice, and it starts with what was buffered meanwhile.
  // Blocks of silence come when no audio was fed for a second (the start
  // before the open, or a stalled feeder on a loaded machine); they count on
  // the timeline but are no audio of the test.
  const received = service.pcm(first);
  const firstAudio = withoutSilence(received);
  const silenceBefore = received.length - firstAudio.length;
  const secondAudio = withoutSilence(service.pcm(second));
  const replayedFrom = indexOfSamples(audio, secondAudio);
  assert.strictEqual(firstDifference(firstAudio, audio.subarray(0, firstAudio.length)), -1,
    'first connection: as fed');
  assert.ok(replayedFrom >= firstAudio.length, 'nothing sent twice');
  assert.strictEqual(firstDifference(secondAudio, audio.subarray(replayedFrom)), secondAudio.length,
    'second connection: as fed');
  // The open partial is completed at the reconnect; the next sentence takes
  // the next id, its times moved by the audio before the second
  // connection's first sample.
  let offset = (silenceBefore + replayedFrom) / 16;
  const messages = recording.messages();
  if (mayDropAudio && messages.length === 3) {
    // A connection that stopped reading also swallows the silence ticks
    // (40 ms each) that the recognizer sends when the feeder stalls for a
    // second (a loaded machine): they count on its timeline unseen here.
    const unseen = messages[2][4] - offset;
    assert.ok(unseen >= 0 && unseen % 40 === 0, `${unseen} ms more than the audio seen`);
    offset += unseen;
  }
  assert.deepStrictEqual(messages, [
    ['0', 'before', false, -1, 100, 600],
    ['0', 'before', true, -1, 100, 600],
    ['1', 'after', true, -1, offset, offset + 200],
  ]);
  assert.deepStrictEqual([first.violations, second.violations], [[], []]);
  return { first, second, replayedFrom, firstAudio, fed };
}

before(async () => {
  logger.setLogCallback({ onLog: (line) => logLines.push({ line, at: Date.now() }) });
  service = await RecognitionService.start();
});
after(() => {
  logger.setLogCallback(null);
  service.stop();
});

describe('recognizer failures', { concurrency: true }, () => {
  before(() => configureRecognition(new addon.KQRealtimeASRNapi(), service));

  test('retryable errors reconnect after 2 s and replay the buffered audio', { concurrency: true },
    async (t) => {
      const kCases = [
        ['retry-4000', { code: 4000, message: 'engine busy' }],
        ['retry-4008', { code: 4008, message: 'client idle' }],
        ['retry-5000', { code: 5000, message: 'server error' }],
        ['retry-5001', { code: 5001, message: 'server error' }],
        ['retry-5002', { code: 5002, message: 'server error' }],
        ['retry-bad-json', '{"code": 0, "result": '],
      ];
      await Promise.all(kCases.map(([voice, message]) => t.test(voice, async () => {
        const { first, second, replayedFrom, firstAudio, fed } =
            await reconnectCase(voice, [{ send: message }]);
        // The service's messages on the first connection: the first frame,
        // the partial, the error. (The first attempt is timed: a connection
        // attempt can also fail for reasons of its own.)
        const delay = firstReconnectAt(voice) - first.sent[2].at_ms;
        // Timers never fire early; a loaded machine may run them late.
        assert.ok(delay >= 1800 && delay < 8000, `reconnecting ${delay} ms after the error`);
        // The service read the first connection to its end: no audio lost.
        assert.strictEqual(replayedFrom, firstAudio.length, 'nothing lost');
        // What was fed while not connected goes out on the second
        // connection (measured against the feeder, which a loaded machine
        // may slow below real pace, or stall for the whole delay).
        const heldMs = fedBy(fed, firstReconnectAt(voice)) - firstAudio.length / 16;
        assert.ok(heldMs >= 0, `${heldMs} ms fed while not connected`);
        assert.ok(second.audio_ms >= heldMs - 20,
          `${second.audio_ms} ms on the second connection, ${heldMs} ms held`);
      })));
    });

  test('a connection that goes quiet, closes or drops reconnects by the receive timeout at the latest',
    { concurrency: true }, async (t) => {
      const kCases = [
        // Reading stops, so pings go unanswered (dropped later to end it).
        ['quiet', [{ pause: true }, { delay_ms: 11000, drop: true }]],
        ['closed', [{ close: [1011, 'restarting'] }]],
        ['dropped', [{ drop: true }]],
      ];
      await Promise.all(kCases.map(([voice, failure]) => t.test(voice, async () => {
        // A server that stops reading leaves the audio sent meanwhile
        // unsent: more than 5 s of it may wait when the reconnect comes.
        const { first, second } =
            await reconnectCase(voice, failure, { mayDropAudio: voice === 'quiet' });
        // The last frame came with the partial: 10 s of nothing, then the
        // 2 s reconnect delay. A close may be noticed earlier.
        const delay = firstReconnectAt(voice) - first.sent[1].at_ms;
        const earliest = voice === 'quiet' ? 11500 : 1800;
        assert.ok(delay >= earliest && delay < 20000, `reconnecting ${delay} ms after the partial`);
        assert.ok(second.opened_ms > first.sent[1].at_ms);
      })));
    });

  test('errors reach the listener: not retryable, no budget, budget spent, refused handshake',
    { concurrency: true }, async (t) => {
      const failAt = (message) => ({ steps: [{ at_ms: 400, send: message }] });
      const failBeforeOpen = { first: null, steps: [{ drop: true }] };
      const kCases = [
        // [voice, settings, plans, expected [code, message] (a pattern for
        // the message), connections]. The code and message name the cause,
        // so the error's time is not checked beyond coming after the open:
        // the feeder's pace on a loaded machine sets when the service's
        // message falls due.
        ['error-4001', {}, [failAt({ code: 4001, message: 'bad parameter' })],
          [4001, 'bad parameter'], 1],
        ['error-no-code', {}, [failAt({ message: 'no code here' })], [-1, 'no code here'], 1],
        ['error-no-budget', { clientMaxReconnectTimes: 0 },
          [failAt({ code: 4008, message: 'client idle' })], [4008, 'client idle'], 1],
        // Connections that fail before they open spend the budget of a
        // recognition that was connected. Two reconnect delays (2 s each)
        // lie between the open and the error: timed from the SDK's own log
        // lines, as the open event may reach script late.
        ['error-budget-2', { clientMaxReconnectTimes: 2 },
          [failAt({ code: 5000, message: 'server error' }), failBeforeOpen],
          [3002, 'ASR reconnect exhausted: WebSocket connect error'], 3,
          ['NotifyRealtimeASRStarted voice_id:error-budget-2',
            'NotifyError error_code:3002 error_msg:ASR reconnect exhausted', 4000]],
        // Refused with 401 and a body: the same request would be refused
        // again, so it is reported at once.
        ['error-refused', {}, [{ refuse: [401, '{"code":4002,"message":"signature expired"}'] }],
          [3002, /401.*signature expired|signature expired.*401/], 1],
      ];
      await Promise.all(kCases.map(([voice, settings, plans, [code, message], connections,
        logged]) =>
        t.test(voice, async () => {
          service.setScenario(voice, plans);
          const startedAt = Date.now();
          const { asr, recording } = startRecognizer(voice, settings);
          const errorEvent = recording.waitFor('onRealtimeASRError', 1, 30000);
          await feedRealTime(asr, patternAudio(10000),
            () => recording.named('onRealtimeASRError').length > 0);
          const { args, at } = await errorEvent;
          assert.strictEqual(args[0], code);
          if (typeof message === 'string') assert.strictEqual(args[1], message);
          else assert.match(args[1], message);
          const opened = recording.named('onRealtimeASRStarted')[0];
          const delay = at - (opened ? opened.at : startedAt);
          assert.ok(delay >= 0, `error ${delay} ms after the ${opened ? 'open' : 'start'}`);
          if (logged) {
            const [from, to, atLeast] = logged;
            const apart = await loggedAt(to) - await loggedAt(from);
            assert.ok(apart >= atLeast, `logged ${apart} ms apart: ${from} | ${to}`);
          }
          // Nothing follows: no retry (2.5 s covers a reconnect delay), and
          // a stop now finds nothing running.
          await sleep(2500);
          asr.stopRealtimeASR();
          await sleep(200);
          assert.strictEqual(recording.named('onRealtimeASRError').length, 1);
          assert.deepStrictEqual(recording.named('onRealtimeASRStopped'), []);
          const records = service.records(voice);
          assert.strictEqual(records.length, connections);
          assert.deepStrictEqual(records.flatMap((c) => c.violations), []);
          asr.destroy();
        })));
    });
});

// A stop while a reconnect is under way: the audio held for the reconnect is
// the end of the speech. The reconnect finishes within the stop timeout and
// the stop completes on it; when it cannot, the listener hears how much
// audio went unrecognised instead of a plain stop. The stop comes once the
// service has the reconnect's handshake, and the service's answer to it
// waits until the stop is in: the stop certainly falls into the reconnect,
// and the stop timeout leaves no connection attempt to finish in time.
describe('a stop while reconnecting', { concurrency: true }, () => {
  before(() => configureRecognition(new addon.KQRealtimeASRNapi(), service));
  const kAudioNotRecognized = 3006;

  // The first connection fails retryably after 1 s of audio; once the
  // reconnect is scheduled (the open partial comes completed), 1 s more is
  // fed, and the recognition is stopped once the service has the second
  // connection's handshake. That connection follows |plan|, whose answers
  // may wait for the release named |voice|, which comes once the stop is in.
  async function stopWhileReconnecting(voice, plan) {
    service.setScenario(voice, [
      { steps: [{ at_ms: 600, send: result(0, 1, 'before', 100, 600) },
        { at_ms: 1000, send: { code: 4000, message: 'engine busy' } }] },
      plan,
    ]);
    const audio = patternAudio(8000);
    const { asr, recording } = startRecognizer(voice);
    await recording.waitFor('onRealtimeASRStarted');
    let fedMs = 0;
    for (; recording.messages().length < 2 && fedMs < 5000; fedMs += 20) {
      feed(asr, audio, 16000, 1, { fromMs: fedMs, durationMs: 20 });
      await sleep(20);
    }
    feed(asr, audio, 16000, 1, { fromMs: fedMs, durationMs: 1000 });
    fedMs += 1000;
    await service.waitForRecords(voice, (r) => r.length === 2, `${voice}: the reconnect's handshake`);
    const stopAt = Date.now();
    asr.stopRealtimeASR();
    await loggedAt(`stop while reconnecting, voice_id=${voice}: finishing the reconnect`);
    service.release(voice);
    const ends = () => recording.events.filter(({ name, args }) => name === 'onRealtimeASRStopped' ||
        (name === 'onRealtimeASRError' && args[0] !== kAudioDropped));
    await waitFor(() => ends().length > 0, `${voice}: the end of the recognition`, 20000);
    const end = ends()[0];
    const records = await service.waitForRecords(voice,
      (r) => r.length === 2 && r.every((c) => c.closed), `${voice}: two closed connections`);
    // The stop timer is gone with the recognition: nothing follows.
    await sleep(Math.max(0, stopAt + 5500 - Date.now()));
    assert.strictEqual(ends().length, 1, `${voice}: one end event`);
    asr.destroy();
    assert.deepStrictEqual(records.flatMap((c) => c.violations), []);
    const fed = audio.subarray(0, fedMs * 16);
    const firstAudio = withoutSilence(service.pcm(records[0]));
    assert.strictEqual(firstDifference(firstAudio, fed), firstAudio.length, 'first connection: as fed');
    return { recording, records, end, elapsed: end.at - stopAt, fed, firstAudio };
  }

  test('the reconnect opens: the held audio, the end frame, the final result', async () => {
    const voice = 'stop-reconnecting-opens';
    // The new connection opens once the stop is in.
    const { recording, records: [, second], end, fed, firstAudio } =
        await stopWhileReconnecting(voice, { first: null, steps: [
          { released: voice, send: { code: 0, message: 'success' } },
          { after_end: true, send: result(0, 2, 'after', 0, 200) }, { send: kFinal }] });
    assert.strictEqual(end.name, 'onRealtimeASRStopped');
    assert.deepStrictEqual(recording.named('onRealtimeASRError'), []);
    assert.strictEqual(recording.named('onRealtimeASRStarted').length, 2);
    assert.ok(second.end, 'the end frame came');
    // Everything fed reached the service, once, in order.
    const secondAudio = service.pcm(second);
    assert.strictEqual(firstDifference(secondAudio, fed.subarray(firstAudio.length)), -1,
      'second connection: the held audio, as fed');
    assert.deepStrictEqual(recording.messages().map(([id, text, completed]) => [id, text, completed]),
      [['0', 'before', false], ['0', 'before', true], ['1', 'after', true]]);
  });

  const kFailures = [
    // [voice, plan of the reconnect, ends within ms of the stop]
    // Connected, but it never answers: the stop timeout ends it.
    ['stop-reconnecting-silent', { first: null, steps: [] }, [4990, 15000]],
    // Refused (once the stop is in): the same request would be refused
    // again, so it ends at once.
    ['stop-reconnecting-refused', { refuse: [401, '{"code":4002,"message":"signature expired"}'],
      released: 'stop-reconnecting-refused' }, [0, 15000]],
  ];
  for (const [voice, plan, within] of kFailures) {
    test(`the reconnect fails (${voice}): an error names the audio not recognised`, async () => {
      const { recording, records: [, second], end, elapsed, fed, firstAudio } =
          await stopWhileReconnecting(voice, plan);
      const heldMs = Math.floor((fed.length - firstAudio.length) / 16);
      assert.ok(heldMs >= 1000, `${heldMs} ms held`);
      assert.deepStrictEqual(end.args, [kAudioNotRecognized,
        `stopped before the audio reached the service: ${heldMs} ms of audio not recognised`]);
      assert.deepStrictEqual(recording.named('onRealtimeASRStopped'), []);
      assert.ok(elapsed >= within[0] && elapsed <= within[1], `ended ${elapsed} ms after the stop`);
      assert.deepStrictEqual([second.frames.length, second.end], [0, null]);
    });
  }
});

// A stop while the first connection is still opening: an application that
// feeds a recording it already has and stops at once. The audio held until
// the open is the whole of the speech, so the stop waits for the open as it
// waits for a reconnect. Here the stop comes once the service has the
// handshake, and the service opens only once the stop is in, so that the
// stop timeout leaves no connection attempt to finish in time.
describe('a stop while the first connection opens', () => {
  before(() => configureRecognition(new addon.KQRealtimeASRNapi(), service));
  const kAudioNotRecognized = 3006;
  const kHeldMs = 5000;

  test('the audio fed before the open reaches the service, then the end and the final result',
    async () => {
      const kCases = [
        // [audio fed before the stop in ms, whether the service opens]
        [500, true], [2000, true], [4000, true],
        // 5 s are held, the rest is dropped and said so.
        [10000, true],
        // The stop timeout ends the wait: the error counts every
        // millisecond, held or dropped.
        [10000, false],
      ];
      const runs = await Promise.all(kCases.map(async ([fedMs, opens]) => {
        const voice = `stop-opening-${fedMs}${opens ? '' : '-never'}`;
        const heldMs = Math.min(fedMs, kHeldMs);
        service.setScenario(voice, [opens
          ? { first: null, steps: [{ released: voice, send: { code: 0, message: 'success' } },
            { after_end: true, send: result(0, 2, 'all of it', 0, heldMs) }, { send: kFinal }] }
          : { first: null, steps: [] }]);
        const audio = patternAudio(fedMs);
        const { asr, recording } = startRecognizer(voice);
        feed(asr, audio, 16000, 1);
        await service.waitForRecords(voice, (r) => r.length === 1, `${voice}: its handshake`);
        const stopAt = Date.now();
        asr.stopRealtimeASR();
        await loggedAt(`stop while connecting, voice_id=${voice}: finishing the connection`);
        service.release(voice);
        await waitFor(() => recording.events.some(({ name }) => name === 'onRealtimeASRStopped' ||
            name === 'onRealtimeASRError'), `${voice}: an event`, 20000);
        if (opens) {
          await service.waitForRecords(voice, (r) => r.length === 1 && r[0].closed,
            `${voice}: its closed connection`);
        }
        return { voice, fedMs, opens, heldMs, audio, asr, recording, stopAt };
      }));
      // Past the stop timeout (5 s) of the last stop nothing more comes.
      await sleep(Math.max(0, Math.max(...runs.map(({ stopAt }) => stopAt)) + 5500 - Date.now()));
      for (const { voice, fedMs, opens, heldMs, audio, asr, recording, stopAt } of runs) {
        asr.destroy();
        assert.ok(logLines.some(({ line }) => line.includes(
          `stop while connecting, voice_id=${voice}: finishing the connection, ${heldMs * 16} ` +
          'samples held')), `${voice}: stopped while connecting`);
        const events = recording.events.map(({ name, args }) => [name, ...args]);
        const records = service.records(voice);
        assert.strictEqual(records.length, 1, voice);
        const [record] = records;
        assert.deepStrictEqual(record.violations, [], voice);
        if (!opens) {
          assert.deepStrictEqual(events, [['onRealtimeASRError', kAudioNotRecognized,
            `stopped before the audio reached the service: ${fedMs} ms of audio not recognised`]],
          voice);
          const elapsed = recording.events[0].at - stopAt;
          assert.ok(elapsed >= 4990, `${voice}: ended ${elapsed} ms after the stop`);
          assert.deepStrictEqual([record.frames.length, record.end], [0, null], voice);
          continue;
        }
        const dropped = fedMs > kHeldMs ? [['onRealtimeASRError', kAudioDropped,
          `${fedMs - kHeldMs} ms of audio dropped while not connected: at most 5000 ms are held`]]
          : [];
        assert.deepStrictEqual(events.map(([name, ...args]) =>
          (name === 'onReceiveRealtimeASRMessage' ? [name] : [name, ...args])), [
          ['onRealtimeASRStarted', voice], ...dropped, ['onReceiveRealtimeASRMessage'],
          ['onRealtimeASRStopped']], voice);
        // Result times count from the first sample held.
        const from = fedMs - heldMs;
        assert.deepStrictEqual(recording.messages(), [['0', 'all of it', true, -1, from, fedMs]],
          voice);
        // Every byte held, in order, then the end frame.
        assert.strictEqual(firstDifference(service.pcm(record), audio.subarray(from * 16)), -1,
          `${voice}: the held audio as fed`);
        assert.deepStrictEqual([record.audio_ms, record.end?.audio_ms], [heldMs, heldMs], voice);
      }
    });
});

// A relay on 127.0.0.1 to the service's |port|: what a client sends passes
// at once, what the service answers is held until release(). A TLS handshake
// through it waits for the test after the client's first message.
async function startHoldingRelay(port) {
  const held = [];  // [socket to the client, chunks the service sent]
  const sockets = [];
  let released = false;
  let heldBytes = 0;
  const server = net.createServer((client) => {
    const upstream = net.connect(port, '127.0.0.1');
    const entry = [client, []];
    held.push(entry);
    sockets.push(client, upstream);
    client.on('data', (chunk) => upstream.write(chunk));
    upstream.on('data', (chunk) => {
      if (released) {
        client.write(chunk);
      } else {
        entry[1].push(chunk);
        heldBytes += chunk.length;
      }
    });
    for (const [from, to] of [[client, upstream], [upstream, client]]) {
      from.on('error', () => to.destroy());
      from.on('close', () => to.destroy());
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    heldBytes: () => heldBytes,
    release() {
      released = true;
      for (const [client, chunks] of held.splice(0)) {
        for (const chunk of chunks) client.write(chunk);
      }
    },
    close() {
      server.close();
      for (const socket of sockets) socket.destroy();
    },
  };
}

// Each case points every recognizer at another endpoint, so they run one
// after the other.
describe('a recognition that never connects reports why at once', () => {
  let folder;
  let closedPort;
  before(async () => {
    folder = fs.mkdtempSync(path.join(os.tmpdir(), 'mirava-unreachable-'));
    const server = net.createServer();
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    closedPort = server.address().port;
    await new Promise((resolve) => server.close(resolve));
  });
  after(() => fs.rmSync(folder, { recursive: true, force: true }));

  test('refused, host not resolved, certificate not verified', async () => {
    const kCases = [
      // [voice, endpoint, cause in the message]
      ['unreachable-refused', () => ({ host: '127.0.0.1', port: closedPort, ca: service.ca }),
        /Unable to connect/],
      ['unreachable-unresolved',
        () => ({ host: 'unresolvable.invalid', port: service.port, ca: service.ca }),
        /ConnectToServer error/],
      // The service's certificate checked against CAs that did not sign it.
      ['unreachable-untrusted',
        () => ({ host: '127.0.0.1', port: service.port, ca: makeCertificates(folder).ca }),
        /connect SSL err/],
    ];
    for (const [voice, endpoint, cause] of kCases) {
      const asr = new addon.KQRealtimeASRNapi();
      configureEndpoint(asr, endpoint());
      const recording = new RecordingListener();
      asr.setListener(recording.listener);
      asr.startRealtimeASR({ sdkAppId: '1400000002', userSig: 'reconnect-signature',
        voiceId: voice, sourceLanguage: 'en', enableCustomCapture: true });
      feed(asr, patternAudio(1000), 16000, 1);
      // Within the connect timeout (10 s), where a retry would come after
      // 2 s and go on for minutes.
      const { args: [code, message] } = await recording.waitFor('onRealtimeASRError', 1, 20000);
      assert.strictEqual(code, kConnectError);
      assert.match(message, /^WebSocket connect error: /);
      assert.match(message, cause);
      assert.ok(!logLines.some(({ line }) =>
        line.includes(`OnReconnectTimerFired, reconnecting with saved_params_ voice_id=${voice}`)),
      'no reconnect');
      // The recognition is over: a stop finds nothing to stop.
      asr.stopRealtimeASR();
      await sleep(200);
      assert.deepStrictEqual(recording.events.map(({ name }) => name), ['onRealtimeASRError']);
      asr.destroy();
    }
  });

  // A stop while the connection attempt is under way: the attempt's failure,
  // not the stop timeout, ends the recognition. A refused connection fails at
  // once, with no peer to wait for. The untrusted service's answer to the TLS
  // handshake passes a relay that holds it until the stop is in: the stop
  // certainly falls into the handshake, and the service's pace does not count
  // against the stop timeout.
  test('a stop while connecting hears the connect error with its cause, then nothing more',
    async () => {
      const relay = await startHoldingRelay(service.port);
      const kCases = [
        // [voice, endpoint, cause in the message, relay holding the answer]
        ['stop-unreachable-refused',
          () => ({ host: '127.0.0.1', port: closedPort, ca: service.ca }), /Unable to connect/, null],
        ['stop-unreachable-untrusted',
          () => ({ host: '127.0.0.1', port: relay.port, ca: makeCertificates(folder).ca }),
          /connect SSL err/, relay],
      ];
      const runs = [];
      for (const [voice, endpoint, cause, held] of kCases) {
        const asr = new addon.KQRealtimeASRNapi();
        configureEndpoint(asr, endpoint());
        const recording = new RecordingListener();
        asr.setListener(recording.listener);
        asr.startRealtimeASR({ sdkAppId: '1400000002', userSig: 'reconnect-signature',
          voiceId: voice, sourceLanguage: 'en', enableCustomCapture: true });
        // A recording the application has, pushed whole.
        asr.feedPcmData(patternAudio(2000).buffer, 16000, 1);
        if (held) {
          await waitFor(() => held.heldBytes() > 0, `${voice}: the service's answer`, 20000);
        }
        const stopAt = Date.now();
        asr.stopRealtimeASR();
        if (held) {
          await loggedAt(`stop while connecting, voice_id=${voice}: finishing the connection`);
          held.release();
        }
        // The endpoint is read as the connection starts: the next case
        // changes it once this one has failed.
        const { args: [code, message] } = await recording.waitFor('onRealtimeASRError', 1, 20000);
        assert.strictEqual(code, kConnectError, voice);
        assert.match(message, /^WebSocket connect error: /);
        assert.match(message, cause);
        runs.push({ voice, asr, recording, stopAt });
      }
      relay.close();
      // Past the stop timeout (5 s) of the first stop nothing more comes.
      await sleep(Math.max(0, runs[0].stopAt + 5500 - Date.now()));
      for (const { voice, asr, recording } of runs) {
        assert.deepStrictEqual(recording.events.map(({ name }) => name), ['onRealtimeASRError'],
          voice);
        asr.destroy();
      }
    });
});
