'use strict';
// What every example does first, as an application would: load the module
// and call napiOnLoad with its context and bridge objects over application
// folders; and, for recognition, start the scripted local recognition
// service and point the recognizer at it. Also what every command-line
// program owes its user: what it leaves behind (temporary folders, the
// service process) goes on every way out.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { startRecognitionService, configureRecognition } =
    require('../tests/support/recognition_service.js');

const kRoot = path.join(__dirname, '..');

// Clean-ups, newest first, run once on whatever ends the process: its normal
// end, process.exit(), an uncaught exception (all of which emit 'exit'), or
// SIGINT or SIGTERM, after which the signal is raised again so that the
// parent sees how the program ended.
const cleanups = [];

function runCleanups() {
  while (cleanups.length > 0) {
    try {
      cleanups.pop()();
    } catch (error) {
      console.error(`clean-up failed: ${error.message}`);
    }
  }
}

process.on('exit', runCleanups);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    runCleanups();
    // The handler is gone: this time the signal ends the process.
    process.kill(process.pid, signal);
  });
}

// A new folder under the system's temporary folder (honouring TMPDIR),
// removed on every way out. The SDK's threads may still be writing into it
// then: the removal retries.
function makeTemporaryFolder(prefix) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  cleanups.push(() => fs.rmSync(folder, { recursive: true, force: true, maxRetries: 5 }));
  return folder;
}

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
// scripted text whatever it hears, or as the optional |scenario| file says
// (recognition_service.py describes the format). It is stopped on every way
// out of the process, before the folders go (it writes its records there).
async function startLocalRecognitionService(folder, { scenario = null } = {}) {
  const { child, port, ca } = await startRecognitionService(folder, { scenario });
  const stop = () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  };
  cleanups.push(stop);
  return { host: '127.0.0.1', port, ca, stop };
}

module.exports = {
  makeTemporaryFolder, loadModule, loadApplication, startLocalRecognitionService,
  configureRecognition,
};
