#!/usr/bin/env node
'use strict';
// The denoise player's real-time factor: seconds of audio played through
// the player (decoded by the background-music service, denoised, mixed into
// the stand-in speaker) per second of the process's CPU time, from start()
// to onCompleted on the JS thread. Each pace of the stand-in speaker runs in
// a process of its own (the speaker reads its pace once per process), with
// the denoiser on and off.
//
// Run it from a build without sanitizers; see bench/README.md.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { makeTemporaryFolder, loadModule, loadApplication } = require('../examples/application.js');
const { makeNoisySpeech } = require('../examples/audio_files.js');
const { configureModels } = require('../tests/support/model_service.js');

const kText = 'The quick brown fox jumps over the lazy dog. ' +
    'Noise suppression keeps the voice and drops the hiss. ';

const kUsage = `usage: node bench/denoise_player_rtf.js [options] [input]

Plays a noisy speech file (made with espeak-ng and sox, about 20 s; or
INPUT) through the denoise player with the stand-in speaker at each pace,
with the denoiser on (denoiserType 1) and off (0), and prints per run the
wall time, the CPU time of the process and the real-time factor: seconds of
audio per second of CPU. When the player cannot keep up with the speaker,
the speaker plays silence while it waits (the speed column then stays below
the pace) and the CPU of that waiting counts too.

  --paces LIST   comma-separated speaker paces (default 1,16,100; the
                 speed column tells whether the player kept up)
  --runs N       runs of each pace and setting (default 3; the median is
                 printed)
  --module FILE  the module (default $MIRAVA_ADDON, else
                 build/miravasdk_sonaric.node; use a build without
                 sanitizers)
  -h, --help     print this and exit
`;

function usageError(message) {
  process.stderr.write(`denoise_player_rtf: ${message}\n${kUsage}`);
  process.exit(2);
}

function parseArguments(argv) {
  const options = { paces: [1, 16, 100], runs: 3, module: null, input: null, child: null };
  for (let i = 0; i < argv.length; ++i) {
    const argument = argv[i];
    if (argument === '--help' || argument === '-h') {
      process.stdout.write(kUsage);
      process.exit(0);
    }
    if (['--paces', '--runs', '--module', '--child'].includes(argument)) {
      if (i + 1 >= argv.length) usageError(`${argument} needs a value`);
      const value = argv[++i];
      if (argument === '--paces') options.paces = value.split(',').map(Number);
      else if (argument === '--runs') options.runs = Number(value);
      else options[argument.slice(2)] = value;
    } else if (argument.startsWith('-')) {
      usageError(`unknown option ${argument}`);
    } else if (options.input === null) {
      options.input = argument;
    } else {
      usageError(`unexpected argument ${argument}`);
    }
  }
  if (!options.paces.every((pace) => Number.isFinite(pace) && pace > 0)) {
    usageError('--paces needs numbers above 0');
  }
  if (!Number.isInteger(options.runs) || options.runs < 1) usageError('--runs needs a number from 1');
  return options;
}

// One process, one pace: plays |input| |runs| times with each denoiser
// setting and prints the measurements as JSON.
async function child(options) {
  const { input, pace, folder } = JSON.parse(options.child);
  delete process.env.MIRAVA_AUDIO_PLAYOUT;  // played audio is dropped
  process.env.MIRAVA_AUDIO_PACE = String(pace);
  const sdk = loadModule(options.module);
  loadApplication(sdk, folder, { audioBridges: true });
  // No model is downloaded: the denoiser runs its classic suppression.
  configureModels(new sdk.KQRealtimeASRNapi());
  new sdk.KQSonaricLogNapi().setLogLevel(3);
  const results = [];
  // The module holds listeners weakly: they are kept here until the end.
  const listeners = [];
  for (const denoiserType of [1, 0]) {
    for (let run = 0; run < options.runs; ++run) {
      const player = new sdk.KQAudioDenoisePlayerNapi();
      let completed = null;
      let durationMs = 0;
      const listener = {
        onProgress(positionMs, totalMs) { durationMs = totalMs; },
        onCompleted(code) { completed = code; },
      };
      listeners.push(listener);
      player.setListener(listener);
      const cpuBefore = process.cpuUsage();
      const wallBefore = process.hrtime.bigint();
      player.start({ source: input, denoiserType });
      while (completed === null) await new Promise((resolve) => setTimeout(resolve, 5));
      const wallMs = Number(process.hrtime.bigint() - wallBefore) / 1e6;
      const cpu = process.cpuUsage(cpuBefore);
      const cpuMs = (cpu.user + cpu.system) / 1000;
      player.destroy();
      if (completed !== 0) throw new Error(`the player completed with ${completed}`);
      results.push({ denoiserType, durationMs, wallMs, cpuMs });
    }
  }
  process.stdout.write(JSON.stringify(results));
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function main() {
  const options = parseArguments(process.argv.slice(2));
  if (options.child) return child(options);

  const folder = makeTemporaryFolder('mirava-denoise-rtf-');
  const input = options.input ? path.resolve(options.input)
      : makeNoisySpeech(folder, kText.repeat(3), path.join(folder, 'noisy.wav'));
  if (!fs.existsSync(input)) usageError(`no such file: ${options.input}`);
  console.log(`input: ${input}`);
  console.log('pace  denoiser  audio s  wall s  CPU s  RTF (audio s per CPU s)  speed (audio s per wall s)');
  for (const pace of options.paces) {
    const appFolder = path.join(folder, `app-${pace}`);
    fs.mkdirSync(appFolder);
    const args = [__filename, '--child', JSON.stringify({ input, pace, folder: appFolder }),
      '--runs', String(options.runs)];
    if (options.module) args.push('--module', options.module);
    const run = spawnSync(process.execPath, args, { encoding: 'utf8' });
    if (run.status !== 0) throw new Error(`pace ${pace} failed: ${run.stderr.slice(-2000)}`);
    const results = JSON.parse(run.stdout);
    for (const denoiserType of [1, 0]) {
      const mine = results.filter((result) => result.denoiserType === denoiserType);
      const audioS = median(mine.map((result) => result.durationMs)) / 1000;
      const wallS = median(mine.map((result) => result.wallMs)) / 1000;
      const cpuS = median(mine.map((result) => result.cpuMs)) / 1000;
      console.log(`${String(pace).padStart(4)}  ${denoiserType ? 'on ' : 'off'}       ` +
          `${audioS.toFixed(2).padStart(6)}  ${wallS.toFixed(2).padStart(6)}  ` +
          `${cpuS.toFixed(2).padStart(5)}  ${(audioS / cpuS).toFixed(1).padStart(8)}` +
          `                 ${(audioS / wallS).toFixed(2).padStart(6)}`);
    }
  }
}

Promise.resolve(main()).catch((error) => {
  console.error(`denoise_player_rtf: ${error.message}`);
  process.exitCode = 1;
});
