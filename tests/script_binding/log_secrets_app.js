'use strict';
// An application that hands a marker value to every path by which its
// private settings and extra request parameters could reach the SDK's log,
// and runs a recognition and a synthesis with them. classes_log.test.js runs
// it in a process of its own, which then exits, to read all three log
// outputs: standard error, the log callback (written to a file here) and the
// log files (in the application's folder |root|). MIRAVA_LOG_SECRETS holds
// { root, linesFile, markers, recognition: {port, ca}, synthesis: {port, ca} }.
const fs = require('node:fs');

const { waitFor } = require('./wait_for');
const { loadApplication } = require('../../examples/application.js');
const { configureRecognition } = require('../support/recognition_service.js');
const { configureSynthesis } = require('../support/synthesis_service.js');

const addon = require(process.env.MIRAVA_TESTING_ADDON);
const settings = JSON.parse(process.env.MIRAVA_LOG_SECRETS);
const { markers } = settings;

async function main() {
  loadApplication(addon, settings.root);
  const log = new addon.KQSonaricLogNapi();
  log.setLogLevel(0);
  const lines = [];
  log.setLogCallback({ onLog: (line) => lines.push(line) });

  const asr = new addon.KQRealtimeASRNapi();
  const command = (object, api, params) =>
    object.callExperimentalAPI(JSON.stringify({ api, params }));
  configureRecognition(asr, { host: '127.0.0.1', ...settings.recognition });
  configureSynthesis(asr, settings.synthesis);
  command(asr, 'setPrivateConfig', { configs: [
    { key: 'com.example.app.token', value: markers.privateConfig },
    { key: 'com.example.app.secret', value: markers.privateConfig, default: 'nil' },
  ] });
  // Commands the recognizer cannot take still hold the values.
  const privateValue = `{"key":"com.example.app.token","value":"${markers.privateConfig}"}`;
  asr.callExperimentalAPI(`{"api":"setPrivateConfig","params":{"configs":[${privateValue}]}`);
  asr.callExperimentalAPI(`{"api":"setPrivateConfig","configs":[${privateValue}]}`);
  asr.callExperimentalAPI(`{"params":{"configs":[${privateValue}]}}`);
  command(asr, 'setExtraParams', { extraRequestParams: `app_token=${markers.extraRequest}` });

  const events = [];
  const listener = {
    onRealtimeASRStarted: () => events.push('started'),
    onRealtimeASRStopped: () => events.push('stopped'),
    onRealtimeASRError: (code, message) => events.push(`error ${code} ${message}`),
  };
  asr.setListener(listener);
  asr.startRealtimeASR({ sdkAppId: '1400000001', userSig: 'log-secrets-signature',
    voiceId: 'log-secrets', sourceLanguage: 'en', enableCustomCapture: true });
  await waitFor(() => events.includes('started'), 'the recognition to start', 30000);
  asr.feedPcmData(new Int16Array(3200).fill(100).buffer, 16000, 1);
  asr.stopRealtimeASR();
  await waitFor(() => events.length > 1, 'the recognition to end', 30000);

  const tts = new addon.VAVodeviruRAVOrud();
  command(tts, 'setOnlineTTSExtraParams',
    { ProjectToken: markers.ttsExtra, Voice: { VoiceSecret: markers.ttsVoice } });
  tts.callExperimentalAPI(
    `{"api":"setOnlineTTSExtraParams","params":{"ProjectToken":"${markers.ttsExtra}"}`);
  const completions = [];
  const ttsListener = { onCompleted: (code, message) => completions.push([code, message]) };
  tts.setListener(ttsListener);
  tts.start({ mode: 0, voiceName: 'voice-1', audioOutputMode: 1,
    online: { appId: '1400000001', userId: 'user-1', userSig: 'log-secrets-signature' } });
  tts.appendText('t1', 'plan:tone', true);
  await waitFor(() => completions.length > 0, 'the synthesis to complete', 30000);

  // Lines reach the callback in order: the last one says all came.
  addon.testing.classes.log(0, 'log-secrets done');
  await waitFor(() => lines.some((line) => line.includes('log-secrets done')), 'the last line');
  fs.writeFileSync(settings.linesFile, JSON.stringify({ lines, events, completions }));
  tts.destroy();
  asr.destroy();
  // The log files are flushed and closed as the process exits.
  process.exit(0);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
