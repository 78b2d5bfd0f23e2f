'use strict';
// Loading the module and napiOnLoad: the exports, what napiOnLoad records
// and in which order it reads the application's objects, the application
// contexts it refuses, the start-up hooks "MiravaSystemInfo", "PathService"
// and "MiravaLog", the log files that appear below the application's files
// folder, and programs that end while a recognizer connects.
const test = require('node:test');
const assert = require('node:assert');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const addon = require(process.env.MIRAVA_TESTING_ADDON);
const bridge = addon.testing.bridge;

const kDirectoryNames = ['cacheDir', 'tempDir', 'filesDir', 'databaseDir', 'preferencesDir',
  'bundleCodeDir', 'distributedFilesDir'];

const { waitFor } = require('./wait_for');
const { makeTempFolder } = require('./temp_folder');

const turn = () => new Promise((resolve) => setTimeout(resolve, 20));

// The application's objects, recording every read and call in |trace|.
function application(trace) {
  const root = makeTempFolder('mirava-module-');
  const dirs = {};
  const applicationContext = {};
  for (const name of kDirectoryNames) {
    dirs[name] = path.join(root, name);
    fs.mkdirSync(dirs[name]);
    Object.defineProperty(applicationContext, name, {
      enumerable: true,
      configurable: true,  // tests take folders away
      get() { trace.push(name); return dirs[name]; },
    });
  }
  const ability = {
    filesDir: dirs.filesDir,
    getApplicationContext() {
      trace.push(this === ability ? 'getApplicationContext' : 'getApplicationContext: wrong this');
      return applicationContext;
    },
  };
  const systemInfo = {
    answers: { memory: 0, permission: 0 },
    asked: { listen: 0, memory: 0, permission: 0 },
    initializedWith: [],
    nativeInitialize(...args) {
      trace.push('nativeInitialize');
      this.initializedWith = args;
    },
    nativeListenAppBackgroundState() { ++this.asked.listen; },
    nativeGetAppMemoryUsage() { ++this.asked.memory; return this.answers.memory; },
    nativeGetMicPermission() { ++this.asked.permission; return this.answers.permission; },
  };
  const log = {};
  let writeLog;
  Object.defineProperty(log, 'nativeWriteLogToNative', {
    get() { return writeLog; },
    set(value) { trace.push('MiravaLog'); writeLog = value; },
  });
  const bridgeObject = { MiravaSystemInfo: systemInfo, MiravaLog: log };
  return { dirs, ability, applicationContext, systemInfo, bridgeObject };
}

let app;  // the application of the first napiOnLoad, used by later tests

test('the module exports napiOnLoad and the four classes', () => {
  const descriptor = Object.getOwnPropertyDescriptor(addon, 'napiOnLoad');
  assert.strictEqual(typeof descriptor.value, 'function');
  for (const name of ['KQRealtimeASRNapi', 'VAVodeviruRAVOrud', 'KQAudioDenoisePlayerNapi',
    'KQSonaricLogNapi']) {
    assert.strictEqual(typeof addon[name], 'function', name);
  }
  assert.strictEqual(bridge.hasEnv(), false);
  assert.strictEqual(bridge.directories().ready, false);
});

test('the shipped module defines its classes in a fixed order', () => {
  const shipped = require(process.env.MIRAVA_ADDON);
  assert.deepStrictEqual(Object.getOwnPropertyNames(shipped), ['KQSonaricLogNapi', 'VAVodeviruRAVOrud',
    'KQRealtimeASRNapi', 'KQAudioDenoisePlayerNapi', 'napiOnLoad']);
});

// The module opens the platform's audio library, "libohaudio.so", by name at
// run time, as on the device; here the library is built beside the module,
// whose RUNPATH names its own folder. Under AddressSanitizer the preloaded
// runtime's dlopen hides that RUNPATH from the loader (the script tests name
// the folder in LD_LIBRARY_PATH instead), so the module's file shows it here.
test('the modules find the platform library built beside them', (t) => {
  const env = { ...process.env, LD_PRELOAD: '' };
  if (spawnSync('readelf', ['--version'], { env }).error) {
    t.skip('no readelf');
    return;
  }
  for (const file of [process.env.MIRAVA_ADDON, process.env.MIRAVA_TESTING_ADDON]) {
    const dynamic = spawnSync('readelf', ['-d', file], { env, encoding: 'utf8' }).stdout;
    assert.match(dynamic, /\(RUNPATH\)\s+Library runpath: \[\$ORIGIN\]/, file);
    assert.ok(fs.existsSync(path.join(path.dirname(file), 'libohaudio.so')), file);
  }
});

test('napiOnLoad records the contexts and runs the hooks in order', () => {
  const trace = [];
  app = application(trace);
  assert.strictEqual(addon.napiOnLoad(app.ability, app.bridgeObject), 0);
  assert.deepStrictEqual(trace, [
    'getApplicationContext',
    ...kDirectoryNames,  // read and checked before anything is recorded
    'filesDir',  // for the log line of the application context
    'nativeInitialize',
    'MiravaLog',
  ]);
  assert.strictEqual(bridge.hasEnv(), true);
  assert.strictEqual(bridge.isOnJSThread(), true);
  assert.deepStrictEqual(bridge.directories(),
    { ready: true, cacheDir: app.dirs.cacheDir, filesDir: app.dirs.filesDir });
  assert.strictEqual(app.systemInfo.initializedWith.length, 1);
  assert.strictEqual(app.systemInfo.initializedWith[0], app.applicationContext);
  for (const name of ['nativeSetDeviceInfo', 'nativeSetApplicationInfo',
    'nativeSetAppBackgroundState', 'nativeSetNetworkType']) {
    assert.strictEqual(typeof app.systemInfo[name], 'function', name);
  }
  assert.strictEqual(typeof app.bridgeObject.MiravaLog.nativeWriteLogToNative, 'function');
});

test('the start-up writes log files below the files folder', async () => {
  bridge.captureLogs();
  bridge.initializeBase();
  // The start-up asks the application to report its background state.
  await waitFor(() => app.systemInfo.asked.listen === 1, 'nativeListenAppBackgroundState');
  app.bridgeObject.MiravaLog.nativeWriteLogToNative(1, 'module-test', 'into the file');
  bridge.takeLogs();
  const folder = path.join(app.dirs.filesDir, 'sonaric', 'mirava', 'log');
  const files = fs.readdirSync(folder).filter((name) => /^MiraVA_C_\d{8}-\d+\.clog$/.test(name));
  assert.strictEqual(files.length, 1, `log folder holds ${fs.readdirSync(folder)}`);
  assert.ok(fs.statSync(path.join(folder, files[0])).size > 0);
});

test('a second napiOnLoad logs the env and the contexts it keeps', () => {
  bridge.takeLogs();
  const trace = [];
  const again = application(trace);
  assert.strictEqual(addon.napiOnLoad(again.ability, again.bridgeObject), 0);
  const logs = bridge.takeLogs();
  const setEnv = logs.find((entry) => entry.line.includes('SetEnv New['));
  assert.ok(setEnv, 'no SetEnv line');
  assert.ok(setEnv.line.includes('napi_ohos:175]'), setEnv.line);
  const [, newEnv, oldEnv] = /SetEnv New\[(\w+)\] Old\[(\w+)\]/.exec(setEnv.line);
  assert.strictEqual(newEnv, oldEnv, 'the same env both times');
  const cases = [
    ['SetUIAbilityContext ', 'napi_ohos:195]', again.dirs.filesDir],
    ['SetApplicationContext ', 'napi_ohos:211]', again.dirs.filesDir],
  ];
  for (const [text, position, filesDir] of cases) {
    const entry = logs.find((line) => line.line.includes(text));
    assert.ok(entry, `no line ${text}`);
    assert.ok(entry.line.includes(position), entry.line);
    // text, handle, value type 6 (object), filesDir
    const escaped = filesDir.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    assert.match(entry.line, new RegExp(`${text}0x[0-9a-f]+ 6 ${escaped}`));
  }
  assert.deepStrictEqual(bridge.directories(),
    { ready: true, cacheDir: again.dirs.cacheDir, filesDir: again.dirs.filesDir });
  app = again;
});

test('nativeWriteLogToNative writes "[tag]message" by level', () => {
  const write = app.bridgeObject.MiravaLog.nativeWriteLogToNative;
  // [script level, LogLevel the log settings report, source line]
  const cases = [
    [1, 1, 27], [2, 1, 30], [3, 2, 33], [4, 3, 36],
    [5, 4, 39],  // fatal, and the process goes on
    [0, 1, 42], [9, 1, 42],
    // The level is read as a uint32: -4294967295 wraps to 1, 3.5 truncates to 3.
    [-4294967295, 1, 27], [3.5, 2, 33],
  ];
  bridge.takeLogs();
  for (const [level] of cases) {
    assert.strictEqual(write(level, `tag${level}`, `message ${level}`), undefined);
  }
  const logs = bridge.takeLogs();
  for (const [level, logLevel, line] of cases) {
    const entry = logs.find((e) => e.line.includes(`[tag${level}]message ${level}`));
    assert.ok(entry, `no line for level ${level}`);
    assert.strictEqual(entry.level, logLevel, `level ${level}: ${entry.line}`);
    assert.ok(entry.line.includes(`[napi_log:${line}]`), `level ${level}: ${entry.line}`);
  }
});

test('the system-information functions store what they get', async () => {
  const info = app.systemInfo;
  bridge.watchBackgroundEvents();
  info.nativeSetDeviceInfo('d0', 'd1', 'd2', 'd3', 17);
  info.nativeSetApplicationInfo('a0', 'a1', 'a2');
  info.nativeSetAppBackgroundState(1);
  info.nativeSetNetworkType(3);
  assert.deepStrictEqual(bridge.systemInfo(), {
    deviceInfo2: 'd2', deviceInfo3: 'd3', applicationInfo1: 'a1', apiLevel: 17,
    backgroundState: 1, networkType: 3,
  });
  // The background state is announced on the main queue.
  await waitFor(() => bridge.backgroundEvents().count === 1, 'the background event');
  assert.strictEqual(bridge.backgroundEvents().last, 1);

  info.nativeSetNetworkType(7);
  assert.strictEqual(bridge.systemInfo().networkType, 0);

  // Numbers that do not fit the argument's type are refused, never wrapped.
  const refused = [
    ['nativeSetNetworkType', [-1]], ['nativeSetNetworkType', [1.5]],
    ['nativeSetNetworkType', [2 ** 32 + 1]], ['nativeSetNetworkType', ['2']],
    ['nativeSetAppBackgroundState', [-1]], ['nativeSetAppBackgroundState', [NaN]],
    ['nativeSetDeviceInfo', ['x', 'x', 'x', 'x', 2 ** 31]],
    ['nativeSetDeviceInfo', ['x', 'x', 'x', 'x', 17.5]],
  ];
  for (const [name, args] of refused) {
    assert.throws(() => info[name](...args),
      { name: 'TypeError', message: `[${name}] invalid arguments` }, `${name}(${args})`);
  }
  assert.deepStrictEqual(bridge.systemInfo(), {
    deviceInfo2: 'd2', deviceInfo3: 'd3', applicationInfo1: 'a1', apiLevel: 17,
    backgroundState: 1, networkType: 0,
  });
  await turn();
  assert.strictEqual(bridge.backgroundEvents().count, 1);
});

test('the application memory is asked for at most once in 15 s', async () => {
  const info = app.systemInfo;
  info.answers.memory = 123456789;
  const first = bridge.getAppMemoryUsage();
  assert.strictEqual(first, 0, 'answered from the store, without waiting');
  await waitFor(() => info.asked.memory === 1, 'the memory question');
  await turn();
  info.answers.memory = 5;
  assert.strictEqual(bridge.getAppMemoryUsage(), 123456789);
  await turn();
  assert.strictEqual(info.asked.memory, 1);
});

test('the microphone permission is asked through a 20 ms synchronous call', async () => {
  const info = app.systemInfo;
  info.answers.permission = 1;
  // From a native thread the question waits for the JS thread; a loaded
  // machine may miss the 20 ms, so a few tries (1 s apart, the question's
  // own interval) are allowed.
  let value = 0;
  for (let attempt = 0; attempt < 3 && value !== 1; ++attempt) {
    if (attempt > 0) await new Promise((resolve) => setTimeout(resolve, 1100));
    bridge.micPermissionFromThread();
    await waitFor(() => bridge.micPermissionState().done, 'the permission question');
    value = bridge.micPermissionState().value;
  }
  assert.strictEqual(value, 1);

  // On the JS thread it runs inline.
  await new Promise((resolve) => setTimeout(resolve, 1100));
  info.answers.permission = 2;
  const asked = info.asked.permission;
  assert.strictEqual(bridge.getMicPermission(), 2);
  assert.strictEqual(info.asked.permission, asked + 1);
});

test('a context without filesDir is logged without leaving an exception', () => {
  const trace = [];
  const again = application(trace);
  delete again.ability.filesDir;
  assert.strictEqual(addon.napiOnLoad(again.ability, again.bridgeObject), 0);
  assert.deepStrictEqual(bridge.directories(),
    { ready: true, cacheDir: again.dirs.cacheDir, filesDir: again.dirs.filesDir });
  app = again;
});

test('a bridge object without a part the SDK needs is refused by name once the rest ran', () => {
  // [what is wrong, change to the application's objects, the part named]
  const kCases = [
    ['no bridge object', (again) => { again.bridgeObject = undefined; }, 'bridgeObject'],
    ['a bridge object that is a string', (again) => { again.bridgeObject = 'bridge'; },
      'bridgeObject'],
    ['no MiravaLog', (again) => { delete again.bridgeObject.MiravaLog; },
      'bridgeObject.MiravaLog'],
    ['no MiravaSystemInfo', (again) => { delete again.bridgeObject.MiravaSystemInfo; },
      'bridgeObject.MiravaSystemInfo'],
    ['no nativeInitialize', (again) => { delete again.systemInfo.nativeInitialize; },
      'bridgeObject.MiravaSystemInfo.nativeInitialize'],
    ['nativeInitialize a string', (again) => { again.systemInfo.nativeInitialize = 'init'; },
      'bridgeObject.MiravaSystemInfo.nativeInitialize'],
  ];
  for (const [what, change, part] of kCases) {
    const trace = [];
    const again = application(trace);
    change(again);
    const escaped = part.replace(/\./g, '\\.');
    assert.throws(() => addon.napiOnLoad(again.ability, again.bridgeObject),
      { name: 'TypeError', message: new RegExp(`^\\[napiOnLoad\\] ${escaped} must be `) }, what);
    // Every other step still ran: the contexts and their folders were read
    // and recorded, and the bridge parts that are there were served.
    assert.deepStrictEqual(trace.slice(0, 9),
      ['getApplicationContext', ...kDirectoryNames, 'filesDir'], what);
    assert.deepStrictEqual(bridge.directories(),
      { ready: true, cacheDir: again.dirs.cacheDir, filesDir: again.dirs.filesDir }, what);
    const log = typeof again.bridgeObject === 'object' ? again.bridgeObject.MiravaLog : undefined;
    if (log) assert.strictEqual(typeof log.nativeWriteLogToNative, 'function', what);
    const info = typeof again.bridgeObject === 'object' ?
      again.bridgeObject.MiravaSystemInfo : undefined;
    if (info) assert.strictEqual(typeof info.nativeSetNetworkType, 'function', what);
  }
  assert.strictEqual(bridge.hasEnv(), true);
  // The bridge object given in full is taken again, without a leftover
  // problem from the refusals.
  const again = application([]);
  assert.strictEqual(addon.napiOnLoad(again.ability, again.bridgeObject), 0);
  app = again;
});

test('an application context without a usable folder is refused whole', () => {
  // [what the application context does, the property the error names]; a
  // folder the path service answers from (cacheDir, filesDir) is required,
  // the others may be missing but must be strings when given.
  const kCases = [
    ['no getApplicationContext', (again) => { delete again.ability.getApplicationContext; },
      'cacheDir'],
    ['no cacheDir', (again) => { delete again.applicationContext.cacheDir; }, 'cacheDir'],
    ['filesDir a number', (again) => {
      Object.defineProperty(again.applicationContext, 'filesDir', { value: 7 });
    }, 'filesDir'],
    ['filesDir null', (again) => {
      Object.defineProperty(again.applicationContext, 'filesDir', { value: null });
    }, 'filesDir'],
    ['tempDir an object', (again) => {
      Object.defineProperty(again.applicationContext, 'tempDir', { value: {} });
    }, 'tempDir'],
  ];
  const before = bridge.directories();
  for (const [what, change, property] of kCases) {
    const trace = [];
    const again = application(trace);
    change(again);
    assert.throws(() => addon.napiOnLoad(again.ability, again.bridgeObject),
      { name: 'TypeError', message: new RegExp(`^\\[napiOnLoad\\] .*\\b${property}\\b`) }, what);
    // Nothing ran after the check: no hook, no recorded context.
    assert.ok(!trace.includes('nativeInitialize') && !trace.includes('MiravaLog'), `${what}: ${trace}`);
    assert.deepStrictEqual(bridge.directories(), before, what);
    assert.strictEqual(again.systemInfo.initializedWith.length, 0, what);
  }

  // Optional folders may be missing.
  const trace = [];
  const again = application(trace);
  for (const name of ['tempDir', 'databaseDir', 'preferencesDir', 'bundleCodeDir',
    'distributedFilesDir']) {
    delete again.applicationContext[name];
  }
  assert.strictEqual(addon.napiOnLoad(again.ability, again.bridgeObject), 0);
  assert.deepStrictEqual(bridge.directories(),
    { ready: true, cacheDir: again.dirs.cacheDir, filesDir: again.dirs.filesDir });
  app = again;
});

test('a program that ends while a recognizer connects exits cleanly', async () => {
  // A local port that refuses connections: the recognizer still makes its
  // TLS context for it, which is what must not race the process's exit.
  const port = await new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port: free } = server.address();
      server.close(() => resolve(free));
    });
  });
  const program = `
    const [mode, load, feed, port, exit] = process.argv.slice(1);
    const sdk = require(process.env.MIRAVA_ADDON);
    if (load === 'load') {
      const { loadApplication } = require(${JSON.stringify(require.resolve('../../examples/application.js'))});
      const root = require('node:fs').mkdtempSync(require('node:path').join(require('node:os').tmpdir(), 'mirava-exit-'));
      process.on('exit', () => require('node:fs').rmSync(root, { recursive: true, force: true }));
      loadApplication(sdk, root);
    }
    const asr = new sdk.KQRealtimeASRNapi();
    // No content server of models: the denoiser asks for one at the start.
    asr.callExperimentalAPI(JSON.stringify({ api: 'setPrivateConfig', params: { configs: [
      { key: 'com.mirava.model.table.enabled', value: 0 },
      { key: 'com.mirava.sonaric.asr.international.host', value: '127.0.0.1' },
      { key: 'com.mirava.sonaric.asr.port', value: Number(port) }] } }));
    asr.startRealtimeASR({ sdkAppId: '1', userSig: 's', voiceId: 'v', sourceLanguage: 'en',
      enableCustomCapture: true });
    if (feed === 'feed') {
      for (let i = 0; i < 10; ++i) asr.feedPcmData(new Int16Array(320).fill(99).buffer, 16000, 1);
    }
    if (mode === 'destroy') asr.destroy();
    if (exit === 'exit') process.exit(0);
  `;
  const run = (args) => new Promise((resolve) => {
    const child = spawn(process.execPath, ['-e', program, ...args, String(port)],
      { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr = (stderr + chunk).slice(-4000); });
    child.on('exit', (code, signal) => resolve({ args, code, signal, stderr }));
  });
  const kCases = [];
  for (const mode of ['destroy', 'running']) {
    for (const load of ['load', 'no-load']) {
      for (const feed of ['feed', 'no-feed']) kCases.push([mode, load, feed, 'end']);
    }
  }
  // process.exit() runs no env clean-up hook: only the exit handler.
  kCases.push(['running', 'load', 'feed', 'exit'], ['destroy', 'no-load', 'no-feed', 'exit']);
  // Two at a time: the machine may have two cores.
  const results = [];
  for (let i = 0; i < kCases.length; i += 2) {
    results.push(...await Promise.all(kCases.slice(i, i + 2).map(run)));
  }
  for (const { args, code, signal, stderr } of results) {
    assert.deepStrictEqual({ code, signal }, { code: 0, signal: null },
      `${args.join(' ')}:\n${stderr}`);
  }
});
