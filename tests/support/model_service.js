'use strict';
// Model downloads in tests: the content server of model archives
// (model_content_server.py beside this file) with signed archives made by
// model_assets.py, and the settings that point the module at that server or
// at none. No test may let the module reach the content server of a real
// environment (every test runs with the loopback-only guard preloaded,
// loopback_only.c beside this file, which stops the process on such a
// request).
const path = require('node:path');

const { startPythonService, runTool } = require('./recognition_service.js');

const kServerProgram = path.join(__dirname, 'model_content_server.py');
const kAssetsProgram = path.join(__dirname, 'model_assets.py');
const kPython = process.env.MIRAVA_TEST_PYTHON || '/usr/bin/python3';

// Runs model_assets.py (see there) with |args|; its standard output.
const runAssets = (...args) => runTool(kPython, [kAssetsProgram, ...args]).toString();

// Starts the content server with certificates and records (records/
// requests.log) in |folder|, serving the files below |servedRoot|; resolves
// with { child, port, ca, stderr() } as startPythonService does.
function startModelServer(folder, servedRoot, { onSpawn = null } = {}) {
  return startPythonService(kServerProgram, folder, ['--root', servedRoot], { onSpawn });
}

// Points the model downloads of the process at |server| ({ port, ca }):
// the models base address https://127.0.0.1:PORT/sdkres/models/; without a
// server, empties the model table, so that no model is ever asked for.
// Through the private configuration, set with |recognizer|'s
// "setPrivateConfig" command (a KQRealtimeASRNapi).
function configureModels(recognizer, server = null) {
  const configs = server ? [
    { key: 'com.mirava.model.table.enabled', value: 1 },
    { key: 'com.mirava.model.base.url', value: `https://127.0.0.1:${server.port}/sdkres/models/` },
    { key: 'com.mirava.model.ca.bundle', value: server.ca },
  ] : [{ key: 'com.mirava.model.table.enabled', value: 0 }];
  return recognizer.callExperimentalAPI(
    JSON.stringify({ api: 'setPrivateConfig', params: { configs } }));
}

module.exports = { runAssets, startModelServer, configureModels };
