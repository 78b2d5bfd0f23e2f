'use strict';
// The denoise player from script, as an application uses it: a noisy speech
// file (espeak-ng speech with sox's pink noise, as WAV, mp3 and m4a) plays
// through the background-music service and the denoiser into the stand-in
// speaker (a WAV file here), which must hold the speech closer to the clean
// reference than the input was; events arrive in order and completion
// exactly once; every file reaches the speaker whole before its completion,
// whatever its rate and layout; volumes are held to their range; failures
// carry their codes; a player destroyed while playing leaves nothing
// behind.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { addon, LogCapture, waitFor, settle, recorder } = require('./classes_support.js');
const { makeTempFolder } = require('./temp_folder.js');
const { loadApplication } = require('../../examples/application.js');
const { pcm16WavFile } = require('../../examples/audio_files.js');
const { configureModels } = require('../support/model_service.js');

const folder = makeTempFolder('mirava-denoise-player-');
// The stand-in speaker plays into this file at the audio's own pace: the
// background-music service decodes at about four times real time, and a
// faster speaker would play silence wherever it outran the decoding, which
// the measure could not tell from silence made by the denoiser. Streams are
// made after this, so they see these settings.
const speakerPath = path.join(folder, 'speaker.wav');
process.env.MIRAVA_AUDIO_PLAYOUT = speakerPath;
process.env.MIRAVA_AUDIO_PACE = '1';
assert.strictEqual(loadApplication(addon, folder, { audioBridges: true }).result, 0);
// No content server of models: denoiser type 1 asks for its model.
configureModels(new addon.KQRealtimeASRNapi());

const hooks = addon.testing.denoisePlayer;
const capture = new LogCapture();
const python = process.env.MIRAVA_TEST_PYTHON || '/usr/bin/python3';
const audioTool = path.join(__dirname, 'denoise_player_audio.py');
const kPlayerEvents = ['onStarted', 'onProgress', 'onCompleted'];
// The least gain in segmental SNR that counts as denoised (the classic
// suppression that runs without an AI model gains about 3.5 dB on this
// input).
const kMinSnrGainDb = 2;
// Tones play through a speaker in memory that runs faster than real time;
// where it outran the decoding it played runs of silence, which a tone
// never has (nor the denoiser's output of one, but for its first 14 ms).
const kSpeakerPace = 4;
const kFrameAt48k = 960;  // one 20 ms frame of the speaker
const kSilenceRunFrames = 48;  // 1 ms

// The tools run without the sanitizer runtime that this process may have
// preloaded (some of them hang under it).
const toolEnvironment = { ...process.env };
delete toolEnvironment.LD_PRELOAD;
delete toolEnvironment.ASAN_OPTIONS;

// What the audio tool prints, parsed.
function runAudioTool(...args) {
  const run = spawnSync(python, [audioTool, ...args], { encoding: 'utf8', env: toolEnvironment });
  assert.strictEqual(run.status, 0, run.stderr);
  return JSON.parse(run.stdout);
}

const audio = { folder: path.join(folder, 'audio') };
let server = null;
let serverPort = 0;
test.before(async () => {
  fs.mkdirSync(audio.folder);
  Object.assign(audio, runAudioTool('make', audio.folder));
  // Sends text for /text.mp3 (a URL that is not audio) and 404 for
  // everything else (a URL that is not there).
  server = http.createServer((request, response) => {
    if (request.url === '/text.mp3') {
      response.writeHead(200, { 'Content-Type': 'audio/mpeg' });
      response.end('Not audio at all, only a line of text.\n');
      return;
    }
    response.writeHead(404);
    response.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  serverPort = server.address().port;
});
test.after(() => {
  capture.stop();
  server?.close();
});

// Bytes of PCM the speaker file holds so far (its header is 44 bytes).
function speakerBytes() {
  return fs.existsSync(speakerPath) ? fs.statSync(speakerPath).size - 44 : 0;
}

// Listeners are held weakly by the SDK, as an application's would be.
const keptListeners = [];

// A player with a recording listener.
function newPlayer() {
  const player = new addon.KQAudioDenoisePlayerNapi();
  const { events, listener } = recorder(kPlayerEvents);
  keptListeners.push(listener);
  player.setListener(listener);
  const named = (name) => events.filter(([event]) => event === name);
  return {
    player,
    events,
    named,
    until: (name, count = 1, timeoutMs = 30000) =>
      waitFor(() => named(name).length >= count, `${count} ${name}`, timeoutMs),
  };
}

// Checks the order of one playback's events: onStarted first, progress
// positions that never go back within |durationMs|, and one onCompleted,
// last, with |code|.
function assertPlayback(events, code, durationMs) {
  assert.deepStrictEqual(events[0], ['onStarted']);
  const completed = events.filter(([name]) => name === 'onCompleted');
  assert.strictEqual(completed.length, 1, JSON.stringify(completed));
  assert.strictEqual(events.at(-1)[0], 'onCompleted');
  assert.strictEqual(events.at(-1)[1], code);
  const progress = events.filter(([name]) => name === 'onProgress');
  assert.ok(progress.length > 0, 'progress reported');
  let last = -1;
  for (const [, position, duration] of progress) {
    assert.ok(position >= last, `position ${position} after ${last}`);
    assert.ok(Math.abs(duration - durationMs) <= 100, `duration ${duration}`);
    last = position;
  }
}

// The service and the speaker are done with every playback.
async function untilIdle() {
  await waitFor(() => {
    const { inputTracks, bgmSources } = hooks.playbacks();
    return inputTracks === 0 && bgmSources === 0;
  }, 'no playback left in the audio engine');
}

test('noisy speech plays denoised, in every format', async (t) => {
  for (const format of ['wav', 'mp3', 'm4a']) {
    await t.test(format, async () => {
      const { player, events, until } = newPlayer();
      const from = speakerBytes();
      player.start({ source: path.join(audio.folder, `noisy.${format}`), denoiserType: 1 });
      await until('onCompleted');
      assertPlayback(events, 0, audio.durationMs);
      assert.ok(Math.abs(player.getDuration() - audio.durationMs) <= 100);
      player.destroy();
      await untilIdle();
      const played = runAudioTool('measure', path.join(audio.folder, 'clean.wav'), speakerPath,
          String(from));
      t.diagnostic(`${format}: segmental SNR ${played.segSnr.toFixed(2)} dB, input ` +
          `${audio.inputSegSnr.toFixed(2)} dB`);
      assert.ok(played.segSnr >= audio.inputSegSnr + kMinSnrGainDb,
          `segmental SNR ${played.segSnr} dB against ${audio.inputSegSnr} dB of the input`);
    });
  }
});

test('denoiserType 0 plays the decoded file sample for sample', async () => {
  const { player, events, until } = newPlayer();
  const from = speakerBytes();
  player.start({ source: path.join(audio.folder, 'noisy.wav'), denoiserType: 0 });
  await until('onCompleted');
  assertPlayback(events, 0, audio.durationMs);
  player.destroy();
  await untilIdle();
  const played = runAudioTool('same', path.join(audio.folder, 'noisy.wav'), speakerPath,
      String(from));
  assert.ok(played.equal, JSON.stringify(played));
  // The whole file was heard.
  assert.ok(played.compared >= audio.durationMs * 48 - kFrameAt48k, JSON.stringify(played));
});


// A WAV file of |frames| at half scale: a 441 Hz tone (at 48 kHz no
// sample but the first is 0 within 8000 samples, so a run of zeros is
// silence the speaker played, never part of the tone), or with |sweep| a
// tone gliding from 300 Hz to 3 kHz over the file, which the denoiser
// keeps (it takes a steady tone for noise).
function toneFile(name, rate, channels, frames, { sweep = false } = {}) {
  const data = Buffer.alloc(frames * channels * 2);
  let phase = 0;
  for (let i = 0; i < frames; ++i) {
    const value = Math.round(16384 * Math.sin(phase));
    phase += 2 * Math.PI * (sweep ? 300 + 2700 * i / frames : 441) / rate;
    for (let c = 0; c < channels; ++c) data.writeInt16LE(value, (i * channels + c) * 2);
  }
  const file = path.join(audio.folder, name);
  fs.writeFileSync(file, pcm16WavFile(data, rate, channels));
  return file;
}

// The first channel of what the speaker played, without its runs of
// silence longer than kSilenceRunFrames.
function heard({ channels, samples }) {
  const out = [];
  let zeros = 0;
  for (let i = 0; i < samples.length; i += channels) {
    if (samples[i] === 0) {
      ++zeros;
      continue;
    }
    if (out.length > 0 && zeros <= kSilenceRunFrames) out.push(...new Array(zeros).fill(0));
    zeros = 0;
    out.push(samples[i]);
  }
  return out;
}

// Plays |source| into the memory speaker; resolves at onCompleted with its
// code and what the speaker had played by then. |completions| counts on.
function playToSpeaker(source, { denoiserType = 1, volume } = {}) {
  return new Promise((resolve) => {
    const player = new addon.KQAudioDenoisePlayerNapi();
    const from = hooks.speakerSamples().samples.length;
    const completions = [];
    const listener = {
      onCompleted(code) {
        completions.push(code);
        if (completions.length > 1) return;
        const { channels, samples } = hooks.speakerSamples();
        resolve({ player, completions, code, played: heard({ channels, samples: samples.subarray(from) }) });
      },
    };
    keptListeners.push(listener);
    player.setListener(listener);
    if (volume !== undefined) player.setVolume(volume);
    player.start({ source, denoiserType });
  });
}

async function finish(run) {
  run.player.destroy();
  await untilIdle();
  assert.deepStrictEqual(run.completions, [0]);
}

test('the whole file reaches the speaker before its completion', async (t) => {
  hooks.useSpeaker(kSpeakerPace);
  t.after(() => hooks.useSpeaker());
  // 313 ms: the file ends inside a 20 ms frame.
  const kSeconds = 0.313;
  for (const rate of [16000, 44100, 48000]) {
    for (const channels of [1, 2]) {
      const frames = Math.round(rate * kSeconds);
      const file = toneFile(`sweep-${rate}-${channels}.wav`, rate, channels, frames,
          { sweep: true });
      for (const denoiserType of [0, 1]) {
        await t.test(`${rate} Hz, ${channels} channel(s), denoiserType ${denoiserType}`, async (t) => {
          const run = await playToSpeaker(file, { denoiserType });
          const expected = frames * 48000 / rate;
          t.diagnostic(`heard ${run.played.length} frames of ${expected}`);
          assert.ok(Math.abs(run.played.length - expected) <= kFrameAt48k,
              `heard ${run.played.length} frames of ${expected}`);
          await finish(run);
        });
      }
    }
  }
});

test('volumes are held to 0..200', async (t) => {
  hooks.useSpeaker(kSpeakerPace);
  t.after(() => hooks.useSpeaker());
  const file = toneFile('tone-volume.wav', 48000, 2, 9600);
  const played = async (volume) => {
    const run = await playToSpeaker(file, { denoiserType: 0, volume });
    await finish(run);
    return run.played;
  };
  const kCases = [
    // [what, volume, plays as the volume]
    ['huge', 1e10, 200],
    ['above the range', 250, 200],
    ['fractional', 50.7, 50],
    ['negative', -1e10, 0],
    ['below one', 0.9, 0],
  ];
  const references = new Map();
  for (const [what, volume, as] of kCases) {
    await t.test(what, async () => {
      const heardAt = await played(volume);
      if (as === 0) {
        assert.strictEqual(heardAt.length, 0, 'silence');
        return;
      }
      if (!references.has(as)) references.set(as, await played(as));
      const reference = references.get(as);
      assert.ok(reference.length > 0);
      assert.deepStrictEqual(heardAt, reference);
    });
  }
});

test('pause, resume and seek: progress goes on and completion comes once', async () => {
  const { player, events, named, until } = newPlayer();
  player.start({ source: path.join(audio.folder, 'noisy.mp3') });
  await waitFor(() => named('onProgress').some(([, position]) => position >= 500),
      'half a second played');
  player.pause();
  await capture.waitForLine(/\[sonaric-player\] DoPause on main queue$/);
  // Paused: the position stays (a report already on its way may still come).
  await settle(300);
  const pausedAt = named('onProgress').length;
  await settle(300);
  const heldPositions = named('onProgress').slice(pausedAt).map(([, position]) => position);
  assert.ok(heldPositions.every((position) => position === named('onProgress')[pausedAt - 1][1]),
      JSON.stringify(heldPositions));
  player.resume();
  player.seekTo(audio.durationMs - 1500);
  await until('onCompleted');
  assertPlayback(events, 0, audio.durationMs);
  assert.ok(named('onProgress').some(([, position]) => position >= audio.durationMs - 1500));
  // Nothing more once the end was reported, not even after more calls.
  player.seekTo(0);
  player.resume();
  player.stop();
  await settle(300);
  assert.strictEqual(named('onCompleted').length, 1);
  player.destroy();
  await untilIdle();
});

test('stop and restart', async (t) => {
  await t.test('a stop while playing completes with 1, once', async () => {
    const { player, events, until } = newPlayer();
    player.stop();  // idle: nothing to report
    player.start({ source: path.join(audio.folder, 'noisy.wav') });
    await until('onStarted');
    player.stop();
    player.stop();
    await until('onCompleted');
    await untilIdle();
    await settle(200);
    assert.deepStrictEqual(events.filter(([name]) => name !== 'onProgress'),
        [['onStarted'], ['onCompleted', 1, '']]);
    player.destroy();
  });

  await t.test('a second start replaces the first without a report for it', async () => {
    const { player, events, until } = newPlayer();
    capture.lines.length = 0;
    player.start({ source: path.join(audio.folder, 'noisy.wav') });
    await until('onStarted');
    player.start({ source: path.join(audio.folder, 'noisy.m4a') });
    await until('onStarted', 2);
    player.stop();
    await until('onCompleted');
    await untilIdle();
    assert.deepStrictEqual(events.filter(([name]) => name !== 'onProgress'),
        [['onStarted'], ['onStarted'], ['onCompleted', 1, '']]);
    // Each playback had tracks of its own id. Log lines reach the script
    // apart from the events, so the second may still be on its way.
    const ids = () => new Set(capture.lines
        .map(({ line }) => /\[sonaric_denoise_player_denoised_(\d+)\]create track/.exec(line))
        .filter(Boolean).map((match) => match[1]));
    await waitFor(() => ids().size >= 2, 'the second playback\'s track');
    assert.strictEqual(ids().size, 2, JSON.stringify([...ids()]));
    player.destroy();
  });
});

test('each source completes with its code', async () => {
  const url = (name) => () => `http://127.0.0.1:${serverPort}/${name}`;
  fs.writeFileSync(path.join(audio.folder, 'text.wav'), 'Not audio at all, only a line of text.\n');
  fs.writeFileSync(path.join(audio.folder, 'empty.wav'), pcm16WavFile(Buffer.alloc(0), 48000, 1));
  // A 1x1 PNG: a stream, but no audio one.
  fs.writeFileSync(path.join(audio.folder, 'picture.png'), Buffer.from(
      'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==',
      'base64'));
  const tone = Buffer.alloc(4800 * 2);  // 100 ms at 48 kHz, mono
  for (let i = 0; i < 4800; ++i) tone.writeInt16LE(Math.round(8000 * Math.sin(i / 10)), i * 2);
  fs.writeFileSync(path.join(audio.folder, 'tone.wav'), pcm16WavFile(tone, 48000, 1));
  const kCases = [
    // [what, source, code, message (a pattern) or null]
    ['a valid WAV', path.join(audio.folder, 'tone.wav'), 0, null],
    ['a missing file', path.join(audio.folder, 'missing.mp3'), 4, /missing\.mp3/],
    ['a text file named .wav', path.join(audio.folder, 'text.wav'), 4, /^ffmpeg_error_code:-1\|/],
    ['an empty WAV', path.join(audio.folder, 'empty.wav'), 4,
      /^ffmpeg_error_code:-1\|File duration invalid\.$/],
    // The open code for "no audio stream".
    ['a file without an audio stream', path.join(audio.folder, 'picture.png'), 6,
      /^ffmpeg_error_code:1381258232\|/],
    ['a text file named .txt', path.join(audio.folder, 'notes.txt'), 6, /^ffmpeg_error_code:-1\|/],
    ['a URL that is not there', url('missing.mp3'), 4, null],
    ['a URL that sends text', url('text.mp3'), 5, null],
  ];
  for (const [what, source, code, message] of kCases) {
    const { player, events, until } = newPlayer();
    player.start({ source: typeof source === 'function' ? source() : source });
    await until('onCompleted');
    await untilIdle();
    const trace = `${what}: ${JSON.stringify(events.filter(([name]) => name !== 'onProgress'))}`;
    const completed = events.filter(([name]) => name === 'onCompleted');
    assert.strictEqual(completed.length, 1, trace);
    assert.strictEqual(completed[0][1], code, trace);
    assert.strictEqual(typeof completed[0][2], 'string');
    if (message) assert.match(completed[0][2], message, trace);
    // A failure is the only event; a playback starts first.
    assert.strictEqual(events[0][0], code === 0 ? 'onStarted' : 'onCompleted', trace);
    player.destroy();
  }
});

test('destroyed while playing: nothing left, no event after', async () => {
  const { player, events, until } = newPlayer();
  player.start({ source: path.join(audio.folder, 'noisy.mp3') });
  await until('onStarted');
  await until('onProgress');
  player.destroy();
  const heard = events.length;
  await untilIdle();
  await settle(300);
  assert.strictEqual(events.length, heard);
  assert.strictEqual(events.filter(([name]) => name === 'onCompleted').length, 0);
  // Everything the player made is gone: nothing unreachable is left over.
  if (global.gc) global.gc();
  const leaks = hooks.leakCheck();
  assert.notStrictEqual(leaks, 1, 'LeakSanitizer found unreachable memory (report above)');
});

test('examples/denoise_file.js denoises a file into a WAV file', async () => {
  const out = path.join(folder, 'denoised.wav');
  const example = path.join(__dirname, '..', '..', 'examples', 'denoise_file.js');
  // A process of its own: the speaker's file and pace are its own too. At
  // real pace the speaker does not outrun the decoding, which would leave
  // gaps of silence in the file (the whole file is played now, its tail
  // too, so the bound below has no room for them).
  const run = spawnSync(process.execPath,
      [example, path.join(audio.folder, 'noisy.mp3'), '--out', out, '--pace', '1'],
      { encoding: 'utf8', timeout: 60000 });
  assert.strictEqual(run.status, 0, run.stdout + run.stderr.slice(-3000));
  assert.match(run.stdout, /^Completed: 0$/m);
  const wav = fs.readFileSync(out);
  assert.strictEqual(wav.toString('ascii', 0, 4), 'RIFF');
  assert.strictEqual(wav.readUInt16LE(22), 2);  // channels
  assert.strictEqual(wav.readUInt32LE(24), 48000);
  assert.strictEqual(wav.readUInt32LE(40), wav.length - 44);
  // The speech is there: most of the file's length, silence trimmed.
  const seconds = (wav.length - 44) / 4 / 48000;
  assert.ok(seconds > audio.durationMs / 1000 * 0.5 && seconds <= audio.durationMs / 1000 + 0.1,
      `${seconds} s`);
});

test('bench/denoise_player_rtf.js runs', async () => {
  const bench = path.join(__dirname, '..', '..', 'bench', 'denoise_player_rtf.js');
  const run = spawnSync(process.execPath,
      [bench, path.join(audio.folder, 'noisy.wav'), '--paces', '8', '--runs', '1'],
      { encoding: 'utf8', timeout: 120000 });
  assert.strictEqual(run.status, 0, run.stdout + run.stderr.slice(-3000));
  assert.match(run.stdout, /^ +8 +on +\d+\.\d+ +\d+\.\d+ +\d+\.\d+ +\d+\.\d+/m);
  assert.match(run.stdout, /^ +8 +off /m);
});
