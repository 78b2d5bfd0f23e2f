'use strict';
// Running the synthesis service for tests (synthesis_service.py beside this
// file; its plans are described there) from JavaScript, and pointing the
// module's synthesis at it. Used by the synthesis tests, the benchmark and
// the examples.
const path = require('node:path');

const { startPythonService } = require('./recognition_service.js');

const kServiceProgram = path.join(__dirname, 'synthesis_service.py');

// Starts the service with certificates and records in |folder|; resolves
// with { child, port, ca, stderr() } (see startPythonService). |instant|
// answers every text that names no plan with the "instant" plan, a stream
// made at start-up. |onSpawn| and |certificates| as startPythonService says.
function startSynthesisService(folder,
  { instant = false, onSpawn = null, certificates = null } = {}) {
  return startPythonService(kServiceProgram, folder, instant ? ['--instant'] : [],
    { onSpawn, certificates });
}

// Points online synthesis of the process at { host, port, ca } (host
// 127.0.0.1 and ca '', the system's CAs, unless given) through the
// process-wide private configuration, set with |recognizer|'s
// "setPrivateConfig" command (a KQRealtimeASRNapi).
function configureSynthesis(recognizer, { host = '127.0.0.1', port, ca = '' }) {
  const configs = [
    { key: 'com.mirava.sonaric.tts.host', value: host },
    { key: 'com.mirava.sonaric.tts.port', value: Number(port) },
    { key: 'com.mirava.sonaric.tts.ca.bundle', value: ca },
  ];
  return recognizer.callExperimentalAPI(
    JSON.stringify({ api: 'setPrivateConfig', params: { configs } }));
}

module.exports = { startSynthesisService, configureSynthesis };
