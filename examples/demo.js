#!/usr/bin/env node
'use strict';
// A small application over the miravasdk_sonaric module: it loads the module,
// hands it its folders and contexts, listens to the SDK's log, and drives the
// recognizer, the synthesis pipeline and the denoise player once each,
// printing every event. It cleans up and ends by itself.
//
//   node examples/demo.js [path/to/miravasdk_sonaric.node]
//
// The module path defaults to $MIRAVA_ADDON, then <repo>/build/miravasdk_sonaric.node.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { loadModule, loadApplication, startLocalRecognitionService, configureRecognition } =
    require('./application.js');

const sdk = loadModule(process.argv[2]);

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

// A listener that prints each event and remembers its name.
function printingListener(who, names) {
  const seen = [];
  const listener = {};
  for (const name of names) {
    listener[name] = (...args) => {
      seen.push(name);
      const shown = args.map((arg) => (typeof arg === 'object' && arg !== null
        ? JSON.stringify(arg, (key, value) => (value instanceof ArrayBuffer
          ? `<${value.byteLength} bytes>` : value))
        : JSON.stringify(arg)));
      print(`${who}.${name}(${shown.join(', ')})`);
    };
  }
  return { seen, listener };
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

async function main() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'mirava-demo-'));
  print('napiOnLoad ->', loadApplication(sdk, path.join(root, 'app')).result);
  // The scripted local recognition service: it answers with fixed text.
  const service = await startLocalRecognitionService(root);
  print(`recognition service (scripted) on ${service.host}:${service.port}`);

  const log = new sdk.KQSonaricLogNapi();
  log.setLogLevel(2);
  log.setLogCallback({
    onLog(message, level) {
      // Only the SDK objects' own lines, to keep the output short.
      if (/\[sonaric-/.test(message)) print(`log[${level}] ${message.trimEnd()}`);
    },
  });

  // Recognition of one second of pushed audio.
  const asr = new sdk.KQRealtimeASRNapi();
  configureRecognition(asr, service);
  const asrEvents = printingListener('asr', ['onRealtimeASRStarted', 'onReceiveRealtimeASRMessage',
    'onRealtimeASRStopped', 'onRealtimeASRError', 'onRealtimeASRVolume']);
  asr.setListener(asrEvents.listener);
  asr.startRealtimeASR({ sdkAppId: '1400000000', userSig: 'demo-signature', voiceId: 'demo-voice',
    sourceLanguage: 'en', enableCustomCapture: true });
  await until(() => asrEvents.seen.includes('onRealtimeASRStarted'), 'recognition start');
  for (const buffer of toneBuffers()) {
    asr.feedPcmData(buffer, 16000, 1);
    await sleep(20);
  }
  asr.stopRealtimeASR();
  await until(() => asrEvents.seen.includes('onRealtimeASRStopped'), 'recognition stop');

  // Synthesis: start, text, stop.
  const tts = new sdk.VAVodeviruRAVOrud();
  const ttsEvents = printingListener('tts', ['onStarted', 'onPlaybackProgress',
    'onSynthesizedAudioFrame', 'onCompleted']);
  tts.setListener(ttsEvents.listener);
  print('tts.start ->', tts.start({ mode: 1, voiceName: 'demo-voice', audioOutputMode: 1 }));
  await until(() => ttsEvents.seen.includes('onStarted'), 'synthesis start');
  print('tts.appendText ->', tts.appendText('text-1', 'Hello from the demo. ', false));
  print('tts.appendText ->', tts.appendText('text-1', 'Goodbye.', true));
  print('tts.stop ->', tts.stop());
  await until(() => ttsEvents.seen.includes('onCompleted'), 'synthesis completion');

  // The denoise player on a file that is not there.
  const player = new sdk.KQAudioDenoisePlayerNapi();
  const playerEvents = printingListener('player', ['onStarted', 'onProgress', 'onCompleted']);
  player.setListener(playerEvents.listener);
  player.start({ source: path.join(root, 'missing.mp3'), denoiserType: 1 });
  await until(() => playerEvents.seen.includes('onCompleted'), 'player completion');
  print('player.getDuration ->', player.getDuration());

  for (const object of [asr, tts, player]) object.destroy();
  // Lets the last log lines through before the callback goes.
  await sleep(100);
  log.setLogCallback(null);
  service.stop();
  fs.rmSync(root, { recursive: true, force: true });
  print('done');
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
