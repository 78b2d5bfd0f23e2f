#!/usr/bin/env node
'use strict';
// Denoises an audio file through the denoise player of the miravasdk_sonaric
// module into a WAV file, fully offline: no service, no network.
// `node examples/denoise_file.js --help` tells how.
const fs = require('node:fs');
const path = require('node:path');

const { makeTemporaryFolder, loadModule, loadApplication } = require('./application.js');
const { configureModels } = require('../tests/support/model_service.js');
const { makeNoisySpeech, kWavHeaderBytes, pcm16WavFile } = require('./audio_files.js');

const kSampleText = 'The quick brown fox jumps over the lazy dog.';

const kUsage = `usage: node examples/denoise_file.js [options] [input]

Plays an audio file (WAV, mp3, m4a, or anything else FFmpeg reads) through
the denoise player of the miravasdk_sonaric module and writes what the
player plays into a WAV file: the noise-suppressed rendition, 48000 Hz,
16-bit stereo, with the silence before and after it trimmed. Everything runs
on this machine; the audio engine's speaker is the stand-in one, which
writes into a file (see MIRAVA_AUDIO_PLAYOUT in docs/api.md).

Without an input it first makes a noisy sample, noisy-sample.wav beside the
output: a sentence spoken by espeak-ng with sox's pink noise added.

  --out FILE     the WAV file to write (default: denoised.wav in the current
                 folder)
  --raw          play the file unchanged (denoiserType 0), for comparison
  --pace N       how many times faster than real time the speaker runs
                 (default 1; the player decodes at about four times real time,
                 so above 4 the speaker outruns it and the file gets gaps)
  --module FILE  the module (default $MIRAVA_ADDON, else
                 build/miravasdk_sonaric.node)
  -h, --help     print this and exit

The SDK's own log goes to standard error.

Exit status: 0 when the file played to its end and the output was written,
1 when the player reported a failure (with its code and message), nothing
was played or the output could not be written, 2 for a wrong command line.
`;

// The longest the player may stay silent before the run is given up.
const kQuietLimitMs = 30000;
const kSpeakerRate = 48000;
const kSpeakerChannels = 2;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function usageError(message) {
  process.stderr.write(`denoise_file: ${message}\n${kUsage}`);
  process.exit(2);
}

function parseArguments(argv) {
  const options = { input: null, out: 'denoised.wav', raw: false, pace: 1, module: null };
  for (let i = 0; i < argv.length; ++i) {
    const argument = argv[i];
    if (argument === '--help' || argument === '-h') {
      process.stdout.write(kUsage);
      process.exit(0);
    }
    if (argument === '--raw') {
      options.raw = true;
    } else if (['--out', '--pace', '--module'].includes(argument)) {
      if (i + 1 >= argv.length) usageError(`${argument} needs a value`);
      options[argument.slice(2)] = argv[++i];
    } else if (argument.startsWith('-')) {
      usageError(`unknown option ${argument}`);
    } else if (options.input === null) {
      options.input = argument;
    } else {
      usageError(`unexpected argument ${argument}`);
    }
  }
  options.pace = Number(options.pace);
  if (!Number.isFinite(options.pace) || options.pace <= 0 || options.pace > 100) {
    usageError('--pace needs a number above 0, at most 100');
  }
  if (!options.out.trim()) usageError('the output must not be empty');
  return options;
}

// The speaker file's samples without the silence the speaker played before
// and after the audio (whole frames of zeros at either end).
function playedSamples(speakerPath) {
  const bytes = fs.readFileSync(speakerPath);
  const frameBytes = kSpeakerChannels * 2;
  const start = kWavHeaderBytes;
  const end = start + Math.floor((bytes.length - start) / frameBytes) * frameBytes;
  const samples = new Int16Array(bytes.buffer.slice(bytes.byteOffset + start,
    bytes.byteOffset + end));
  const frames = samples.length / kSpeakerChannels;
  const silent = (frame) => samples[frame * 2] === 0 && samples[frame * 2 + 1] === 0;
  let first = 0;
  while (first < frames && silent(first)) ++first;
  let last = frames;
  while (last > first && silent(last - 1)) --last;
  return samples.subarray(first * kSpeakerChannels, last * kSpeakerChannels);
}

// The speaker file's header holds the size of its data once the speaker
// stopped, which it does when the player's track leaves the mix.
function speakerStopped(speakerPath) {
  if (!fs.existsSync(speakerPath)) return false;
  const bytes = fs.readFileSync(speakerPath);
  return bytes.length >= kWavHeaderBytes &&
      bytes.readUInt32LE(40) === bytes.length - kWavHeaderBytes;
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  const out = path.resolve(options.out);
  const folder = makeTemporaryFolder('mirava-denoise-file-');

  let input = options.input && path.resolve(options.input);
  if (!input) {
    input = path.join(path.dirname(out), 'noisy-sample.wav');
    makeNoisySpeech(folder, kSampleText, input, { padSeconds: 0.3 });
    console.log(`Made ${path.relative(process.cwd(), input)}: "${kSampleText}" spoken by ` +
        'espeak-ng, with pink noise.');
  } else if (!fs.existsSync(input)) {
    console.log(`No such file: ${options.input}`);
    process.exitCode = 1;
    return;
  }

  // The stand-in speaker writes what it plays into this file; streams read
  // these settings when they are made, so before anything plays.
  const speakerPath = path.join(folder, 'speaker.wav');
  process.env.MIRAVA_AUDIO_PLAYOUT = speakerPath;
  process.env.MIRAVA_AUDIO_PACE = String(options.pace);

  const sdk = loadModule(options.module);
  // Playing needs the application's audio bridges.
  loadApplication(sdk, path.join(folder, 'app'), { audioBridges: true });
  // Fully offline: no model is downloaded, the denoiser runs its classic
  // suppression.
  configureModels(new sdk.KQRealtimeASRNapi());

  const player = new sdk.KQAudioDenoisePlayerNapi();
  let completed = null;
  let lastPercent = -1;
  let lastEventTime = Date.now();
  // Kept until the end: the module holds listeners weakly.
  const listener = {
    onStarted() {
      lastEventTime = Date.now();
      console.log(`Playing ${path.basename(input)}${options.raw ? ' unchanged' : ''}.`);
    },
    onProgress(positionMs, durationMs) {
      lastEventTime = Date.now();
      const percent = Math.floor(positionMs * 10 / durationMs) * 10;
      if (durationMs > 0 && percent > lastPercent) {
        lastPercent = percent;
        console.log(`  ${(positionMs / 1000).toFixed(1)} s of ${(durationMs / 1000).toFixed(1)} s`);
      }
    },
    onCompleted(code, message) {
      console.log(`Completed: ${code}${message ? ` ${JSON.stringify(message)}` : ''}`);
      completed = { code };
    },
  };
  player.setListener(listener);
  player.start({ source: input, denoiserType: options.raw ? 0 : 1 });

  // Progress comes several times a second while the file plays.
  while (!completed && Date.now() - lastEventTime < kQuietLimitMs) await sleep(10);
  player.destroy();
  if (!completed) {
    console.log(`The player reported nothing for ${kQuietLimitMs / 1000} s.`);
    process.exitCode = 1;
    return;
  }
  if (completed.code !== 0) {
    process.exitCode = 1;
    return;
  }
  const deadline = Date.now() + 5000;
  while (!speakerStopped(speakerPath) && Date.now() < deadline) await sleep(10);
  const samples = fs.existsSync(speakerPath) ? playedSamples(speakerPath) : new Int16Array();
  if (samples.length === 0) {
    console.log('Nothing was played.');
    process.exitCode = 1;
    return;
  }
  const data = Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength);
  fs.writeFileSync(out, pcm16WavFile(data, kSpeakerRate, kSpeakerChannels));
  console.log(`Wrote ${path.relative(process.cwd(), out)}: ` +
      `${(samples.length / kSpeakerChannels / kSpeakerRate).toFixed(2)} s, ${kSpeakerRate} Hz stereo`);
}

main().catch((error) => {
  console.error(`denoise_file: ${error.message}`);
  process.exitCode = 1;
});
