#!/usr/bin/env node
'use strict';
// A small application over the miravasdk_sonaric module: it loads the module,
// hands it its folders and contexts, listens to the SDK's log, and drives the
// recognizer, the synthesis pipeline and the denoise player once each,
// printing every event. It cleans up and ends by itself.
const fs = require('node:fs');
const path = require('node:path');

const {
  makeTemporaryFolder, loadModule, loadApplication, startLocalRecognitionService,
  configureRecognition, startLocalSynthesisService, configureSynthesis,
} = require('./application.js');

const kUsage = `usage: node examples/demo.js [options] [MODULE]

Drives the recognizer (one second of a tone, streamed to a scripted local
recognition service), the synthesis pipeline (two sentences, spoken by a
local test synthesis service with espeak-ng and handed back as PCM frames)
and the denoise player of the miravasdk_sonaric module once each and prints
every event. The SDK's own log goes to standard error.

  MODULE           the module file (default $MIRAVA_ADDON, else
                   build/miravasdk_sonaric.node)
  --scenario FILE  what the scripted recognition service answers (the format
                   is described in tests/support/recognition_service.py;
                   default: a fixed sentence)
  -h, --help       print this and exit

Exit status: 0 when every expected event arrived (a transcript and the
synthesis's audio among them), 1 when one did not or the run failed, 2 for a
wrong command line.
`;

function usageError(message) {
  process.stderr.write(`demo: ${message}\n${kUsage}`);
  process.exit(2);
}

function parseArguments(argv) {
  const options = { module: null, scenario: null };
  for (let i = 0; i < argv.length; ++i) {
    const argument = argv[i];
    if (argument === '--help' || argument === '-h') {
      process.stdout.write(kUsage);
      process.exit(0);
    } else if (argument === '--scenario') {
      if (i + 1 >= argv.length) usageError('--scenario needs a file');
      options.scenario = path.resolve(argv[++i]);
    } else if (argument.startsWith('-')) {
      usageError(`unknown option ${argument}`);
    } else if (options.module) {
      usageError('one module file only');
    } else {
      options.module = argument;
    }
  }
  return options;
}

const options = parseArguments(process.argv.slice(2));
const sdk = loadModule(options.module);

const print = (...parts) => console.log(...parts);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits for |predicate|; a missing event is reported, not waited for forever.
async function until(predicate, what, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > end) {
      print(`!! no ${what} within ${timeoutMs} ms`);
      process.exitCode = 1;
      return false;
    }
    await sleep(10);
  }
  return true;
}

// A listener that prints each event and remembers its name and arguments.
// A synthesized audio frame is shown by its size, format and text id.
function printingListener(who, names) {
  const seen = [];
  const calls = [];
  const listener = {};
  for (const name of names) {
    listener[name] = (...args) => {
      seen.push(name);
      calls.push([name, ...args]);
      if (name === 'onSynthesizedAudioFrame') {
        const [frame] = args;
        print(`${who}.${name}(${frame.pcmDataSize} bytes, ${frame.sampleRate} Hz, ` +
            `${frame.channelCount} ch, ${JSON.stringify(frame.textId)})`);
        return;
      }
      const shown = args.map((arg) => (typeof arg === 'object' && arg !== null
        ? JSON.stringify(arg, (key, value) => (value instanceof ArrayBuffer
          ? `<${value.byteLength} bytes>` : value))
        : JSON.stringify(arg)));
      print(`${who}.${name}(${shown.join(', ')})`);
    };
  }
  return { seen, calls, listener };
}

// One second of a 440 Hz tone, 16 kHz mono, in 20 ms buffers.
function* toneBuffers() {
  const kRate = 16000;
  const kFrame = kRate / 50;
  for (let start = 0; start < kRate; start += kFrame) {
    const samples = new Int16Array(kFrame);
    for (let i = 0; i < kFrame; ++i) {
      samples[i] = Math.round(12000 * Math.sin(2 * Math.PI * 440 * (start + i) / kRate));
    }
    yield samples.buffer;
  }
}

// One second of a 440 Hz tone as a 48 kHz stereo WAV file.
function toneWav() {
  const kRate = 48000;
  const data = Buffer.alloc(kRate * 4);
  for (let i = 0; i < kRate; ++i) {
    const sample = Math.round(8000 * Math.sin(2 * Math.PI * 440 * i / kRate));
    data.writeInt16LE(sample, i * 4);
    data.writeInt16LE(sample, i * 4 + 2);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'ascii');
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8, 'ascii');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);  // integer PCM
  header.writeUInt16LE(2, 22);
  header.writeUInt32LE(kRate, 24);
  header.writeUInt32LE(kRate * 4, 28);
  header.writeUInt16LE(4, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36, 'ascii');
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

async function main() {
  // Removed on every way out, the recognition service stopped before.
  const root = makeTemporaryFolder('mirava-demo-');
  // The denoise player plays through the audio engine, which needs the
  // application's audio bridges.
  print('napiOnLoad ->',
      loadApplication(sdk, path.join(root, 'app'), { audioBridges: true }).result);
  // The scripted local recognition service: it answers with fixed text.
  const service = await startLocalRecognitionService(root, { scenario: options.scenario });
  print(`recognition service (scripted) on ${service.host}:${service.port}`);
  // The local synthesis service: espeak-ng's voice through opusenc.
  const synthesisService = await startLocalSynthesisService(path.join(root, 'synthesis'));
  print(`synthesis service (test voice) on ${synthesisService.host}:${synthesisService.port}`);

  const log = new sdk.KQSonaricLogNapi();
  log.setLogLevel(2);
  log.setLogCallback({
    onLog(message, level) {
      // Only the SDK objects' own lines, to keep the output short. They go
      // to standard error with the rest of the log, so that standard output
      // holds the events alone.
      if (/\[sonaric-/.test(message)) process.stderr.write(`log[${level}] ${message.trimEnd()}\n`);
    },
  });

  // Recognition of one second of pushed audio.
  const asr = new sdk.KQRealtimeASRNapi();
  configureRecognition(asr, service);
  // Process-wide settings, here set through the recognizer's command.
  configureSynthesis(asr, synthesisService);
  const asrEvents = printingListener('asr', ['onRealtimeASRStarted', 'onReceiveRealtimeASRMessage',
    'onRealtimeASRStopped', 'onRealtimeASRError', 'onRealtimeASRVolume']);
  asr.setListener(asrEvents.listener);
  asr.startRealtimeASR({ sdkAppId: '1400000000', userSig: 'demo-signature', voiceId: 'demo-voice',
    sourceLanguage: 'en', enableCustomCapture: true });
  // A TLS connection to the service; generous for a loaded machine.
  await until(() => asrEvents.seen.includes('onRealtimeASRStarted'), 'recognition start', 15000);
  for (const buffer of toneBuffers()) {
    asr.feedPcmData(buffer, 16000, 1);
    await sleep(20);
  }
  asr.stopRealtimeASR();
  // The service's final result ends it; the recognizer itself gives up 5 s
  // after the stop.
  await until(() => asrEvents.seen.includes('onRealtimeASRStopped'), 'recognition stop', 8000);
  // Every result comes before the stop: a recognition without one failed.
  if (!asrEvents.seen.includes('onReceiveRealtimeASRMessage')) {
    print('!! no transcript arrived');
    process.exitCode = 1;
  }

  // Online synthesis of two sentences, handed back as PCM frames only
  // (audio output mode 1): the run completes once all text was spoken.
  const tts = new sdk.VAVodeviruRAVOrud();
  const ttsEvents = printingListener('tts', ['onStarted', 'onPlaybackProgress',
    'onSynthesizedAudioFrame', 'onCompleted']);
  tts.setListener(ttsEvents.listener);
  print('tts.start ->', tts.start({ mode: 0, voiceName: 'demo-voice', audioOutputMode: 1,
    online: { appId: '1400000000', userId: 'demo-user', userSig: 'demo-signature' } }));
  await until(() => ttsEvents.seen.includes('onStarted'), 'synthesis start');
  print('tts.appendText ->', tts.appendText('text-1', 'Hello from the demo. ', false));
  print('tts.appendText ->', tts.appendText('text-1', 'Goodbye.', true));
  // One request per sentence, each spoken with espeak-ng and encoded with
  // opusenc by the service; generous for a loaded machine.
  if (await until(() => ttsEvents.seen.includes('onCompleted'), 'synthesis completion', 30000)) {
    const [, code, message] = ttsEvents.calls.find(([name]) => name === 'onCompleted');
    if (code !== 0 || message !== '') {
      print(`!! synthesis ended with ${code} ${JSON.stringify(message)}`);
      process.exitCode = 1;
    } else if (!ttsEvents.seen.includes('onSynthesizedAudioFrame')) {
      print('!! no synthesized audio arrived');
      process.exitCode = 1;
    }
  }

  // The denoise player on a second of a tone, played at its own pace.
  const toneFile = path.join(root, 'tone.wav');
  fs.writeFileSync(toneFile, toneWav());
  const player = new sdk.KQAudioDenoisePlayerNapi();
  const playerEvents = printingListener('player', ['onStarted', 'onProgress', 'onCompleted']);
  player.setListener(playerEvents.listener);
  player.start({ source: toneFile, denoiserType: 1 });
  await until(() => playerEvents.seen.includes('onCompleted'), 'player completion', 15000);
  print('player.getDuration ->', player.getDuration());

  for (const object of [asr, tts, player]) object.destroy();
  // Lets the last log lines through before the callback goes.
  await sleep(100);
  log.setLogCallback(null);
  service.stop();
  synthesisService.stop();
  print('done');
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
