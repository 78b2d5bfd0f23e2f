'use strict';
// The programs in examples/ run as the README says and keep command-line
// habits: each starts the local test services it needs itself, exits 0 when
// every expected event arrived and 1 when one did not, logs no error line
// on a clean run, prints its usage on --help, and leaves no temporary folder
// and no service behind, whether it ends by itself or by SIGTERM.
// stream_wav.js reads extensible WAV headers of 16-bit PCM and refuses other
// formats with advice that works; speak_to_wav.js writes the synthesized
// PCM as a WAV file, from the service or, with --offline, from the test voice
// it makes.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const { makeTempFolder } = require('./temp_folder.js');
const { readWav, toolEnvironment } = require('../support/recognition_service.js');

const kExamples = path.join(__dirname, '..', '..', 'examples');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Runs examples/|name| with its temporary folders in a fresh TMPDIR, in the
// folder |cwd| (default: this process's) with |env| added. Answers
// { child, tmpdir, waitForOutput(pattern), done }, |done| resolving with
// { code, signal, stdout, stderr } once it ended.
function startExample(name, args = [], { cwd, env = {} } = {}) {
  const tmpdir = makeTempFolder(`mirava-example-${path.basename(name, '.js')}-`);
  const child = spawn(process.execPath, [path.join(kExamples, name), ...args],
    { cwd, env: { ...process.env, ...env, TMPDIR: tmpdir }, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  const waiters = [];
  child.stdout.on('data', (chunk) => {
    stdout += chunk;
    for (const waiter of waiters) {
      const match = stdout.match(waiter.pattern);
      if (match) waiter.resolve(match);
    }
  });
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const done = new Promise((resolve) => {
    child.on('close', (code, signal) => resolve({ code, signal, stdout, stderr }));
  });
  // Rejects when the program ends without printing |pattern|.
  const waitForOutput = (pattern) => Promise.race([
    new Promise((resolve) => {
      const match = stdout.match(pattern);
      if (match) resolve(match);
      else waiters.push({ pattern, resolve });
    }),
    done.then((result) => {
      throw new Error(`${name} ended (${result.code}) without ${pattern}: ` +
          `${result.stdout}\n${result.stderr.slice(-3000)}`);
    }),
  ]);
  return { child, tmpdir, waitForOutput, done };
}

// What is left in |folder|, every level: a failure shows who left it.
const leftovers = (folder) => fs.readdirSync(folder, { recursive: true }).sort();

// The running processes whose command line mentions |text| (an example's
// services and programs work in its temporary folder), as "pid: command".
function processesMentioning(text) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    let commandLine = '';
    try {
      commandLine = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    } catch {
      continue;  // ended meanwhile
    }
    if (commandLine.includes(text)) found.push(`${pid}: ${commandLine.split('\0').join(' ')}`);
  }
  return found;
}

async function runExample(name, args = [], options = {}) {
  const example = startExample(name, args, options);
  const result = await example.done;
  return { ...result, leftovers: leftovers(example.tmpdir) };
}

// The SDK's error-level lines in an example's standard error.
const errorLines = (stderr) => stderr.split('\n').filter((line) => line.startsWith('[E]'));
// Its warnings about the platform's audio workgroup: the offline synthesis
// thread finds the stand-in beside the module, as it finds the platform's.
const workgroupWarnings = (stderr) => stderr.split('\n')
    .filter((line) => line.startsWith('[W]') && line.includes('[audio-workgroup]'));

const describe = (name, { code, stdout, stderr }) =>
  `${name} exited ${code}: ${stdout}\n${stderr.slice(-3000)}`;

// A WAV file with the WAVE_FORMAT_EXTENSIBLE header holding a 440 Hz tone at
// 16 kHz: 16-bit PCM samples, or 32-bit float ones when |float|.
function writeExtensibleWav(file, { channels, seconds, float = false }) {
  const kRate = 16000;
  const frames = Math.round(kRate * seconds);
  const bytes = float ? 4 : 2;
  const fmt = Buffer.alloc(40);
  fmt.writeUInt16LE(0xfffe, 0);
  fmt.writeUInt16LE(channels, 2);
  fmt.writeUInt32LE(kRate, 4);
  fmt.writeUInt32LE(kRate * channels * bytes, 8);
  fmt.writeUInt16LE(channels * bytes, 12);
  fmt.writeUInt16LE(bytes * 8, 14);
  fmt.writeUInt16LE(22, 16);  // size of the extension
  fmt.writeUInt16LE(bytes * 8, 18);  // valid bits
  fmt.writeUInt32LE((1 << channels) - 1, 20);  // channel mask
  fmt.writeUInt16LE(float ? 3 : 1, 24);  // sub-format: float or PCM
  Buffer.from('000000001000800000aa00389b71', 'hex').copy(fmt, 26);
  const data = Buffer.alloc(frames * channels * bytes);
  for (let i = 0; i < frames; ++i) {
    const value = 0.25 * Math.sin(2 * Math.PI * 440 * i / kRate);
    for (let c = 0; c < channels; ++c) {
      const at = (i * channels + c) * bytes;
      if (float) data.writeFloatLE(value, at);
      else data.writeInt16LE(Math.round(32767 * value), at);
    }
  }
  const header = Buffer.alloc(12);
  header.write('RIFF', 0, 'ascii');
  header.writeUInt32LE(4 + 8 + fmt.length + 8 + data.length, 4);
  header.write('WAVE', 8, 'ascii');
  const chunk = (id, body) => {
    const head = Buffer.alloc(8);
    head.write(id, 0, 'ascii');
    head.writeUInt32LE(body.length, 4);
    return Buffer.concat([head, body]);
  };
  fs.writeFileSync(file, Buffer.concat([header, chunk('fmt ', fmt), chunk('data', data)]));
}

// Resolves once no process mentions |text| any more: an example kills its
// programs and services as it ends, and they are gone once the kernel
// reaped them; a program left running would still be at work for seconds.
async function waitForProcessesGone(text, what, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const found = processesMentioning(text);
    if (found.length === 0) return;
    assert.ok(Date.now() < end, `${what} left processes: ${found.join('; ')}`);
    await sleep(50);
  }
}

// Resolves once nothing accepts connections on 127.0.0.1:|port| any more; a
// killed process's socket closes as the kernel reaps it.
async function waitForPortClosed(port, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => { socket.destroy(); resolve(true); });
      socket.once('error', () => resolve(false));
    });
    if (!open) return;
    assert.ok(Date.now() < end, `something still listens on port ${port}`);
    await sleep(50);
  }
}

test('the examples run to their end and leave nothing behind', async () => {
  const folder = makeTempFolder('mirava-examples-');
  const extensible = path.join(folder, 'three-channels.wav');
  writeExtensibleWav(extensible, { channels: 3, seconds: 0.5 });
  // speak_to_wav.js as the README runs it, writing speech.wav into the
  // current folder; and with --play, into the stand-in speaker's file too.
  const speakFolder = makeTempFolder('mirava-examples-speak-');
  const playFolder = makeTempFolder('mirava-examples-play-');
  const offlineFolder = makeTempFolder('mirava-examples-offline-');
  const played = path.join(folder, 'played.wav');
  const wrote = /^Wrote (\S+): (\d+) Hz, 1 channel\(s\), (\d+\.\d+) s$/m;
  const cases = [
    ['demo.js', [], [/asr\.onRealtimeASRStarted\("demo-voice"\)/,
      /asr\.onReceiveRealtimeASRMessage\(/, /asr\.onRealtimeASRStopped\(\)/,
      /^tts\.onSynthesizedAudioFrame\(\d+ bytes, 48000 Hz, 1 ch, "text-1"\)$/m,
      /^tts\.onCompleted\(0, ""\)$/m, /player\.onCompleted/, /^done$/m]],
    ['stream_wav.js', [], [/Started the test recognition service/, /^\[0\] \S/m]],
    // WAVE_FORMAT_EXTENSIBLE with PCM samples is read like plain PCM.
    ['stream_wav.js', [extensible], [/three-channels\.wav: 16000 Hz, 3 channel\(s\), 0\.5 s/]],
    ['speak_to_wav.js', [], [/Started the test synthesis service/,
      /^ {2}frame: \d+ bytes, 48000 Hz, 1 channel\(s\)/m, /^Completed: 0 ""$/m, wrote],
    { cwd: speakFolder }],
    ['speak_to_wav.js', ['--play', '--text', 'Played and written.', '--out', 'played-too.wav'],
      [/^ {2}playing text-1/m, /^Completed: 0 ""$/m, wrote],
      { cwd: playFolder, env: { MIRAVA_AUDIO_PLAYOUT: played } }],
    // Offline synthesis with the VITS-shaped test voice it makes and signs.
    ['speak_to_wav.js', ['--offline', '--out', 'offline.wav'],
      [/^The test voice has random weights: it speaks no words/m,
        /^ {2}frame: \d+ bytes, 22050 Hz, 1 channel\(s\)/m, /^Completed: 0 ""$/m, wrote],
      { cwd: offlineFolder }],
    // The first-audio benchmark, once, against the service's instant plan.
    ['../bench/tts_first_audio.js', ['--runs', '1', '--warmup', '0'],
      [/^SDK: appendText to first audio frame +\d+\.\d+/m, /^ratio of medians/m]],
  ];
  const results = await Promise.all(
    cases.map(([name, args, , options]) => runExample(name, args, options)));
  cases.forEach(([name, args, expected], i) => {
    const result = results[i];
    const what = `${name} ${args.join(' ')}`;
    assert.strictEqual(result.code, 0, describe(what, result));
    for (const pattern of expected) assert.match(result.stdout, pattern, what);
    assert.deepStrictEqual(errorLines(result.stderr), [], what);
    assert.deepStrictEqual(workgroupWarnings(result.stderr), [], what);
    // Standard output holds the program's own lines; the SDK's log, also
    // what a log callback prints, goes to standard error.
    assert.doesNotMatch(result.stdout, /\[sonaric-/, what);
    assert.deepStrictEqual(result.leftovers, [], `${what} left temporary folders`);
  });

  // The files hold what the programs said they wrote, and nothing else is
  // left: the service's 48 kHz mono speech, more than half a second of it;
  // the test voice's sound at its rate (vits_voice.py's 22,050 Hz), under
  // half a second for the three sentences, as the README says.
  for (const [folderOfRun, i, name, rate, [shortest, longest]] of [
    [speakFolder, 3, 'speech.wav', 48000, [0.5, Infinity]],
    [playFolder, 4, 'played-too.wav', 48000, [0.5, Infinity]],
    [offlineFolder, 5, 'offline.wav', 22050, [0.1, 0.5]]]) {
    assert.deepStrictEqual(fs.readdirSync(folderOfRun), [name]);
    const [, shownName, shownRate, seconds] = results[i].stdout.match(wrote);
    assert.deepStrictEqual([shownName, Number(shownRate)], [name, rate]);
    const wav = readWav(path.join(folderOfRun, name));
    assert.deepStrictEqual([wav.rate, wav.channels], [rate, 1], name);
    const duration = wav.samples.length / wav.rate;
    assert.ok(duration > shortest && duration < longest, `${name}: ${duration} s`);
    assert.ok(Math.abs(duration - Number(seconds)) < 0.01, `${name}: ${duration} s`);
    assert.ok(wav.samples.some((x) => Math.abs(x) > 1000), `${name} is silent`);
  }
  // With --play the speech also reached the speaker.
  assert.ok(readWav(played).samples.some((x) => Math.abs(x) > 1000), 'nothing audible played');
});

test('--help, wrong command lines and a demo without a transcript', async () => {
  const folder = makeTempFolder('mirava-examples-');
  // The service opens the connection and ends it on the stop, with no result.
  const silent = path.join(folder, 'silent.json');
  fs.writeFileSync(silent, JSON.stringify({ voices: { '*': [{ steps: [
    { after_end: true, send: { code: 0, message: 'success', final: 1 } }] }] } }));
  const cases = [
    { name: 'demo.js', args: ['--help'], code: 0,
      stdout: [/^usage: node examples\/demo\.js/, /MODULE/, /--scenario FILE/, /--help/] },
    { name: 'stream_wav.js', args: ['--help'], code: 0,
      stdout: [/^usage: node examples\/stream_wav\.js/, /--host NAME/, /--port N/, /--ca FILE/,
        /--app-id ID/, /--voice-id ID/, /--language L/, /--module FILE/, /--help/,
        /MIRAVA_USER_SIG/] },
    { name: 'speak_to_wav.js', args: ['--help'], code: 0,
      stdout: [/^usage: node examples\/speak_to_wav\.js/, /--text TEXT/, /--out FILE/, /--play/,
        /--voice NAME/, /--module FILE/, /--offline/, /--host NAME/, /--port N/, /--ca FILE/,
        /--app-id ID/, /--user-id ID/, /--help/, /MIRAVA_USER_SIG/, /espeak-ng/,
        /build\/miravasdk_sonaric_testing\.node/, /random weights/] },
    { name: 'demo.js', args: ['--bogus'], code: 2, stderr: [/unknown option --bogus/, /usage:/] },
    { name: 'speak_to_wav.js', args: ['--bogus'], code: 2,
      stderr: [/unknown option --bogus/, /usage:/] },
    { name: 'speak_to_wav.js', args: ['--out'], code: 2,
      stderr: [/--out needs a value/, /usage:/] },
    { name: 'speak_to_wav.js', args: ['--offline', '--host', 'tts.example.com'], code: 2,
      stderr: [/--offline uses no service/, /usage:/] },
    { name: 'stream_wav.js', args: ['--port', '8443'], code: 2,
      stderr: [/--port and --ca go with --host/, /usage:/] },
    { name: 'demo.js', args: ['--scenario', silent], code: 1,
      stdout: [/asr\.onRealtimeASRStopped\(\)/, /!! no transcript arrived/] },
  ];
  const results = await Promise.all(cases.map(({ name, args }) => runExample(name, args)));
  cases.forEach(({ name, args, code, stdout = [], stderr = [] }, i) => {
    const result = results[i];
    const what = `${name} ${args.join(' ')}`;
    assert.strictEqual(result.code, code, describe(what, result));
    for (const pattern of stdout) assert.match(result.stdout, pattern, what);
    for (const pattern of stderr) assert.match(result.stderr, pattern, what);
    if (code !== 1) assert.strictEqual(code === 0 ? result.stderr : result.stdout, '', what);
    assert.deepStrictEqual(result.leftovers, [], `${what} left temporary folders`);
  });
});

test('SIGTERM ends an example without leftovers', async () => {
  const folder = makeTempFolder('mirava-examples-');
  const long = path.join(folder, 'long.wav');
  writeExtensibleWav(long, { channels: 1, seconds: 30 });
  const cases = [
    // Once the service runs, the recognizer is connecting or streaming.
    ['demo.js', [], /recognition service \(scripted\) on 127\.0\.0\.1:(\d+)/],
    ['stream_wav.js', [long], /recognition service on 127\.0\.0\.1:(\d+)/],
    // Playing takes the audio's own time: the run is under way.
    ['speak_to_wav.js', ['--play'], /synthesis service on 127\.0\.0\.1:(\d+)/],
    // The voice programs have just started: they take seconds.
    ['speak_to_wav.js', ['--offline'], /^Making the VITS-shaped test voice/m],
  ];
  await Promise.all(cases.map(async ([name, args, started]) => {
    // No file is written when the run does not end.
    const cwd = makeTempFolder('mirava-examples-cwd-');
    const example = startExample(name, args, { cwd });
    const port = Number((await example.waitForOutput(started))[1]);
    example.child.kill('SIGTERM');
    const result = await example.done;
    const what = `${name} ${args.join(' ')}`;
    assert.strictEqual(result.signal, 'SIGTERM', describe(what, result));
    await waitForProcessesGone(example.tmpdir, what);
    assert.deepStrictEqual(leftovers(example.tmpdir), [], `${what} left temporary folders`);
    assert.deepStrictEqual(leftovers(cwd), [], `${what} left files`);
    if (port) await waitForPortClosed(port);
  }));
});

test('a WAV of another format is refused with advice that converts it', async () => {
  const folder = makeTempFolder('mirava-examples-');
  const float = path.join(folder, 'float.wav');
  writeExtensibleWav(float, { channels: 2, seconds: 0.2, float: true });
  const sox = (...args) => execFileSync('sox', args, { env: toolEnvironment() });
  const f32 = path.join(folder, 'f32.wav');
  sox('-n', '-r', '22050', '-c', '1', '-e', 'floating-point', '-b', '32', f32, 'synth', '0.2',
    'sine', '440');
  // More than two channels: an extensible header around 24-bit PCM.
  const s24 = path.join(folder, 's24.wav');
  sox('-n', '-r', '16000', '-c', '4', '-b', '24', s24, 'synth', '0.2', 'sine', '440');

  const refused = await runExample('stream_wav.js', [float]);
  assert.strictEqual(refused.code, 1, describe('stream_wav.js', refused));
  const advice = refused.stderr.match(/convert it: (sox in\.wav .* out\.wav)/);
  assert.ok(advice, refused.stderr);
  assert.deepStrictEqual(refused.leftovers, []);

  // The advice, as printed, turns each refused file into one that is read.
  for (const [file, channels] of [[float, 2], [f32, 1], [s24, 4]]) {
    assert.throws(() => readWav(file), /not 16-bit PCM.*convert it: sox/, file);
    const converted = path.join(folder, `converted-${path.basename(file)}`);
    const [tool, ...args] = advice[1].split(' ')
        .map((word) => (word === 'in.wav' ? file : (word === 'out.wav' ? converted : word)));
    assert.strictEqual(tool, 'sox');
    sox(...args);
    const wav = readWav(converted);
    assert.strictEqual(wav.channels, channels, file);
    assert.ok(wav.samples.length > 0, file);
  }
});

test('scripts/local-services serves a recognition and a synthesis, and stops cleanly', async (t) => {
  const services = startExample('../scripts/local-services');
  // A failed check must not leave the services running: the test file would
  // never end.
  t.after(() => services.child.kill('SIGINT'));
  const [command] = await services.waitForOutput(/^\{"api":"setPrivateConfig".*\}$/m);
  const ports = JSON.parse(command).params.configs
      .filter(({ key }) => key.endsWith('.port')).map(({ value }) => value);
  assert.strictEqual(ports.length, 2, command);

  // An application given nothing but the printed command.
  const application = `
    const sdk = require(process.env.MIRAVA_ADDON);
    const { loadApplication, makeTemporaryFolder } =
        require(${JSON.stringify(path.join(kExamples, 'application.js'))});
    loadApplication(sdk, makeTemporaryFolder('mirava-local-app-'));
    const fail = (what) => { console.log('failed: ' + what); process.exit(1); };
    const timer = setTimeout(() => fail('no end within 60 s'), 60000);
    const asr = new sdk.KQRealtimeASRNapi();
    const tts = new sdk.VAVodeviruRAVOrud();
    asr.callExperimentalAPI(process.argv[1]);
    const texts = [];
    let bytes = 0;
    const asrListener = {
      onRealtimeASRStarted() {
        // Two seconds of a tone: the scripted service answers a sentence.
        const samples = new Int16Array(32000).map((_, i) => 3000 * Math.sin(i / 5));
        asr.feedPcmData(samples.buffer, 16000, 1);
        asr.stopRealtimeASR();
      },
      onReceiveRealtimeASRMessage(message) { if (message.isCompleted) texts.push(message.sourceText); },
      onRealtimeASRError(code, message) { fail('recognition ' + code + ' ' + message); },
      onRealtimeASRStopped() {
        console.log('recognized: ' + texts.join(' | '));
        tts.setListener(ttsListener);
        const started = tts.start({ mode: 0, voiceName: 'v', audioOutputMode: 1,
          online: { appId: '1400000000', userId: 'u', userSig: 's' } });
        if (started !== 0) fail('synthesis start ' + started);
        tts.appendText('t', 'Hello.', true);
      },
    };
    const ttsListener = {
      onSynthesizedAudioFrame(frame) { bytes += frame.pcmDataSize; },
      onCompleted(code, message) {
        if (code !== 0) fail('synthesis ' + code + ' ' + message);
        console.log('synthesized bytes: ' + bytes);
        clearTimeout(timer);
        asr.destroy();
        tts.destroy();
      },
    };
    asr.setListener(asrListener);
    asr.startRealtimeASR({ sdkAppId: '1400000000', userSig: 'sig', voiceId: 'local-services',
      sourceLanguage: 'en', enableCustomCapture: true });
  `;
  const run = await new Promise((resolve) => {
    const child = spawn(process.execPath, ['-e', application, command],
      { env: { ...process.env, TMPDIR: services.tmpdir }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.on('close', (code, signal) => resolve({ code, signal, stdout, stderr }));
  });
  assert.strictEqual(run.code, 0, describe('the application', run));
  assert.match(run.stdout, /^recognized: \S.*$/m, describe('the application', run));
  assert.ok(Number(/^synthesized bytes: (\d+)$/m.exec(run.stdout)?.[1]) > 0,
      describe('the application', run));
  assert.deepStrictEqual(errorLines(run.stderr), []);

  services.child.kill('SIGINT');
  const result = await services.done;
  assert.strictEqual(result.signal, 'SIGINT', describe('local-services', result));
  assert.deepStrictEqual(leftovers(services.tmpdir), [], 'local-services left its folder');
  for (const port of ports) await waitForPortClosed(port);
});
