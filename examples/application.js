'use strict';
// What every example does first, as an application would: load the module
// and call napiOnLoad with its context and bridge objects over application
// folders; and, for recognition, start the scripted local recognition
// service and point the recognizer at it.
const fs = require('node:fs');
const path = require('node:path');

const { startRecognitionService, configureRecognition } =
    require('../tests/support/recognition_service.js');

const kRoot = path.join(__dirname, '..');

// The module at |modulePath|, else $MIRAVA_ADDON, else the build's.
function loadModule(modulePath) {
  return require(path.resolve(modulePath || process.env.MIRAVA_ADDON ||
      path.join(kRoot, 'build', 'miravasdk_sonaric.node')));
}

// napiOnLoad with the platform's folders made under |root|; answers
// { result (of napiOnLoad), folders (by context property name) }.
function loadApplication(sdk, root) {
  const folders = {};
  for (const name of ['cacheDir', 'tempDir', 'filesDir', 'databaseDir', 'preferencesDir',
    'bundleCodeDir', 'distributedFilesDir']) {
    folders[name] = path.join(root, name);
    fs.mkdirSync(folders[name], { recursive: true });
  }
  const applicationContext = { ...folders };
  const abilityContext = { ...folders, getApplicationContext: () => applicationContext };
  const result = sdk.napiOnLoad(abilityContext, {
    MiravaSystemInfo: {
      nativeInitialize() {},
      nativeListenAppBackgroundState() {},
      nativeGetAppMemoryUsage() { return 0; },
      nativeGetMicPermission() { return 0; },
    },
    MiravaLog: {},
  });
  return { result, folders };
}

// Starts tests/support/recognition_service.py on 127.0.0.1 with a throwaway
// CA made in |folder|; answers { host, port, ca, stop() }. It answers with
// scripted text whatever it hears.
async function startLocalRecognitionService(folder) {
  const { child, port, ca } = await startRecognitionService(folder);
  return { host: '127.0.0.1', port, ca, stop: () => child.kill('SIGKILL') };
}

module.exports = { loadModule, loadApplication, startLocalRecognitionService, configureRecognition };
