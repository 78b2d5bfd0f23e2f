'use strict';
// What every example does first, as an application would: load the module
// and call napiOnLoad with its context and bridge objects over application
// folders; start the local recognition and synthesis services for tests
// and point the SDK at them; and run the programs that make test voices.
// Also what every command-line program owes its user: what it leaves
// behind (temporary folders, the service and program processes) goes on
// every way out.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { startRecognitionService, configureRecognition } =
    require('../tests/support/recognition_service.js');
const { startSynthesisService, configureSynthesis } =
    require('../tests/support/synthesis_service.js');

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

// The module's file: |modulePath|, else $MIRAVA_ADDON, else the build's;
// with |testing|, the testing module beside it instead
// (miravasdk_sonaric_testing.node: the same module with test hooks under
// `testing`).
function moduleFile(modulePath, { testing = false } = {}) {
  const file = path.resolve(modulePath || process.env.MIRAVA_ADDON ||
      path.join(kRoot, 'build', 'miravasdk_sonaric.node'));
  return testing ? path.join(path.dirname(file), 'miravasdk_sonaric_testing.node') : file;
}

// The module (see moduleFile).
function loadModule(modulePath, options) {
  return require(moduleFile(modulePath, options));
}

// The application's audio bridges, as an OpenHarmony application hands them
// to napiOnLoad: playing through the audio engine (synthesis with audio
// output mode 0 or 2) needs them. Here the device is always the speaker and
// nothing is monitored.
class AudioEventMonitor {
  nativeStartMonitoring() {}
  nativeStopMonitoring() {}
}
class AudioRoutingManager {
  nativeStartMonitoring() {}
  nativeStopMonitoring() {}
  nativeGetAudioScene() { return 0; }
  nativeGetCurrentOutputDevice() { return 2; }
  nativeCheckAudioSceneUpdate() {}
  nativeNotifyTrackedAudioUsageChange() {}
}

// napiOnLoad with the platform's folders made under |root|, and the audio
// bridges when |audioBridges|; answers { result (of napiOnLoad), folders (by
// context property name) }.
function loadApplication(sdk, root, { audioBridges = false } = {}) {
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
    ...(audioBridges ? {
      MiravaAudioEventMonitor: AudioEventMonitor,
      MiravaAudioRoutingManager: AudioRoutingManager,
    } : {}),
  });
  return { result, folders };
}

// A service's or a program's stop(), registered as a clean-up before the
// process exists: stop.child(child) hands it the process as soon as it is
// spawned, so that a signal arriving while the service starts ends it too
// (it would make its records folder again after the temporary folders
// went).
function stopOnEveryWayOut() {
  let service = null;
  const stop = () => {
    if (service && service.exitCode === null && service.signalCode === null) {
      service.kill('SIGKILL');
    }
  };
  stop.child = (child) => { service = child; };
  cleanups.push(stop);
  return stop;
}

// Runs |command| with |args| (and |input| on its standard input); resolves
// with its standard output, rejects when it cannot run or fails. It runs
// without the sanitizer runtime preloaded for the module, and is killed on
// every way out of the process, before the folders it writes into go (it
// would make them again).
function runProgram(command, args, { input = '' } = {}) {
  const stop = stopOnEveryWayOut();
  const { LD_PRELOAD, ASAN_OPTIONS, ...env } = process.env;
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    stop.child(child);
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.on('error', (error) => reject(new Error(`${command} could not run: ${error.message}`)));
    // A program that ends without reading its input fails by its exit status.
    child.stdin.on('error', () => {});
    child.on('close', (code, signal) => {
      if (code === 0) {
        resolve(stdout);
      } else {
        reject(new Error(`${[command, ...args].join(' ')} failed (${signal || code}): ` +
            stderr.trim()));
      }
    });
    child.stdin.end(input);
  });
}

// Starts tests/support/recognition_service.py on 127.0.0.1 with a throwaway
// CA made in |folder| (or the |certificates| of makeCertificates given);
// answers { host, port, ca, stop() }. It answers with
// scripted text whatever it hears, or as the optional |scenario| file says
// (recognition_service.py describes the format). It is stopped on every way
// out of the process, before the folders go (it writes its records there).
async function startLocalRecognitionService(folder, { scenario = null, certificates = null } = {}) {
  const stop = stopOnEveryWayOut();
  const { port, ca } =
      await startRecognitionService(folder, { scenario, certificates, onSpawn: stop.child });
  return { host: '127.0.0.1', port, ca, stop };
}

// Starts tests/support/synthesis_service.py on 127.0.0.1 with a throwaway
// CA made in |folder| (created; not the recognition service's folder, the
// certificates' names are the same), or the |certificates| given; answers
// { host, port, ca, stop() }.
// It speaks the text with espeak-ng through opusenc, whatever the voice: no
// real synthesis; with |instant|, every text gets one stream made at
// start-up, answered at once. Stopped on every way out, as the recognition
// service is.
async function startLocalSynthesisService(folder, { instant = false, certificates = null } = {}) {
  fs.mkdirSync(folder, { recursive: true });
  const stop = stopOnEveryWayOut();
  const { port, ca } =
      await startSynthesisService(folder, { instant, certificates, onSpawn: stop.child });
  return { host: '127.0.0.1', port, ca, stop };
}

module.exports = {
  makeTemporaryFolder, moduleFile, loadModule, loadApplication, runProgram,
  startLocalRecognitionService, configureRecognition, startLocalSynthesisService, configureSynthesis,
};
