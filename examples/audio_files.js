'use strict';
// Audio files for the examples and benches: running the command-line audio
// tools (espeak-ng, sox), a noisy spoken sample made with them, and 16-bit
// PCM WAV files written from samples.
const path = require('node:path');
const { spawnSync } = require('node:child_process');

// Runs |command| with |args| and answers its standard output; throws when
// it cannot run or fails. The tools run without a sanitizer runtime
// preloaded for the module (some of them hang under it).
function runTool(command, args) {
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  const run = spawnSync(command, args, { encoding: 'utf8', env });
  if (run.error) throw new Error(`${command} could not run: ${run.error.message}`);
  if (run.status !== 0) throw new Error(`${command} failed: ${run.stderr.trim()}`);
  return run.stdout;
}

// Writes into |file| |text| spoken by espeak-ng with pink noise added, as
// 48 kHz 16-bit stereo, the speech normalised to -6 dBFS and, with
// |padSeconds|, that much silence before and after it. The intermediate
// files go into |folder|. Answers |file|.
function makeNoisySpeech(folder, text, file, { padSeconds = 0 } = {}) {
  const speech = path.join(folder, 'speech.wav');
  const clean = path.join(folder, 'clean.wav');
  const noise = path.join(folder, 'noise.wav');
  runTool('espeak-ng', ['-w', speech, '--', text]);
  const pad = padSeconds > 0 ? ['pad', String(padSeconds), String(padSeconds)] : [];
  runTool('sox', [speech, '-r', '48000', '-c', '2', '-b', '16', clean, 'norm', '-6', ...pad]);
  const seconds = runTool('soxi', ['-D', clean]).trim();
  runTool('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', noise, 'synth', seconds,
    'pinknoise', 'vol', '0.08']);
  runTool('sox', ['-m', clean, noise, file]);
  return file;
}

const kWavHeaderBytes = 44;
const kBitsPerSample = 16;

// A 16-bit PCM WAV file of |data| (a Buffer of interleaved samples) at
// |rate| Hz with |channels| channels.
function pcm16WavFile(data, rate, channels) {
  const blockAlign = channels * kBitsPerSample / 8;
  const header = Buffer.alloc(kWavHeaderBytes);
  header.write('RIFF', 0, 'ascii');
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVE', 8, 'ascii');
  header.write('fmt ', 12, 'ascii');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);  // integer PCM
  header.writeUInt16LE(channels, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * blockAlign, 28);
  header.writeUInt16LE(blockAlign, 32);
  header.writeUInt16LE(kBitsPerSample, 34);
  header.write('data', 36, 'ascii');
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

module.exports = { runTool, makeNoisySpeech, kWavHeaderBytes, pcm16WavFile };
