'use strict';
// One program of process_exit.test.js: an application that starts one piece
// of network work and ends while it is in flight.
//
//   node process_exit_program.js <work> <end> <root> <settings JSON>
//
// <work>: "synthesis" (online synthesis, the service trickles comments
// mid-stream),
// "player" (the denoise player on an https URL of this program's own server,
// which stalls mid-body) or "recognizer" (a recognition streaming pushed
// audio). <end>: "exit" ends by process.exit(0) once the work is in flight,
// "normal" lets the program run out of work then. The application's folders
// live under <root>, which the exit handler removes. <settings>: the
// services' { synthesis: {port, ca}, recognition: {port, ca}, tls: {ca,
// cert, key} }. Any other ending (an error event, a failed set-up) exits
// with code 2 and says why on standard error.
const fs = require('node:fs');
const https = require('node:https');

const { loadApplication } = require('../../examples/application.js');
const { removeFolder } = require('./temp_folder.js');
const { configureSynthesis } = require('../support/synthesis_service.js');
const { configureRecognition } = require('../support/recognition_service.js');

const [work, end, root, settingsText] = process.argv.slice(2);
const settings = JSON.parse(settingsText);
const sdk = require(process.env.MIRAVA_ADDON);

process.on('exit', () => removeFolder(root));
if (loadApplication(sdk, root, { audioBridges: true }).result !== 0) fail('napiOnLoad');

// Keeps the program alive until the work is in flight.
const alive = setInterval(() => {}, 60000);
// The SDK holds listeners weakly: the program keeps them.
const kept = [];
let ending = false;

function fail(why) {
  console.error(`${work}: ${why}`);
  process.exit(2);
}

function endNow() {
  if (ending) return;
  ending = true;
  if (end === 'exit') process.exit(0);
  // Nothing keeps the event loop any more: the program ends by itself, with
  // the SDK's objects still working.
  clearInterval(alive);
}

const configurer = new sdk.KQRealtimeASRNapi();
kept.push(configurer);

function startSynthesis() {
  configureSynthesis(configurer, { port: settings.synthesis.port, ca: settings.synthesis.ca });
  const tts = new sdk.VAVodeviruRAVOrud();
  const listener = {
    // The first half of the audio arrives, then comment lines without end.
    onSynthesizedAudioFrame: endNow,
    onCompleted: (code, message) => fail(`onCompleted(${code}, ${message})`),
  };
  kept.push(tts, listener);
  tts.setListener(listener);
  const credential = { appId: '1400000001', userId: 'user-1', userSig: 'exit-test-signature' };
  if (tts.start({ mode: 0, voiceName: 'voice-1', online: credential, audioOutputMode: 1 }) !== 0 ||
      tts.appendText('t1', 'plan:trickle', true) !== 0) {
    fail('synthesis did not start');
  }
}

function startPlayer() {
  const setting = { key: 'com.mirava.audio.bgm.ca.bundle', value: settings.tls.ca };
  configurer.callExperimentalAPI(
    JSON.stringify({ api: 'setPrivateConfig', params: { configs: [setting] } }));
  // Answers the first part of a long body, then nothing: the download is in
  // flight until the program ends.
  const server = https.createServer({
    cert: fs.readFileSync(settings.tls.cert), key: fs.readFileSync(settings.tls.key),
  }, (request, response) => {
    response.writeHead(200, { 'Content-Type': 'audio/mpeg', 'Content-Length': 1 << 20 });
    response.write(Buffer.alloc(16384), () => {
      server.close();
      // The connection stays open without keeping the program alive.
      request.socket.unref();
      endNow();
    });
  });
  server.listen(0, '127.0.0.1', () => {
    const player = new sdk.KQAudioDenoisePlayerNapi();
    const listener = { onCompleted: (code, message) => fail(`onCompleted(${code}, ${message})`) };
    kept.push(player, listener);
    player.setListener(listener);
    player.start({ source: `https://127.0.0.1:${server.address().port}/music.mp3` });
  });
}

function startRecognizer() {
  configureRecognition(configurer,
    { host: '127.0.0.1', port: settings.recognition.port, ca: settings.recognition.ca });
  const asr = new sdk.KQRealtimeASRNapi();
  const frame = new Int16Array(320).fill(99);
  const listener = {
    onRealtimeASRStarted: () => {
      for (let i = 0; i < 10; ++i) asr.feedPcmData(frame.slice().buffer, 16000, 1);
      endNow();
    },
    onRealtimeASRError: (code, message) => fail(`onRealtimeASRError(${code}, ${message})`),
  };
  kept.push(asr, listener);
  asr.setListener(listener);
  asr.startRealtimeASR({ sdkAppId: '1', userSig: 'exit-test-signature', voiceId: 'voice-1',
    sourceLanguage: 'en', enableCustomCapture: true });
}

const kWork = { synthesis: startSynthesis, player: startPlayer, recognizer: startRecognizer };
if (!kWork[work]) fail('unknown work');
kWork[work]();
