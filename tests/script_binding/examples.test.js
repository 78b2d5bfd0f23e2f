'use strict';
// The programs in examples/ run as the README says and keep command-line
// habits: each starts the scripted recognition service itself, exits 0 when
// every expected event arrived and 1 when one did not, prints its usage on
// --help, and leaves no temporary folder and no service behind, whether it
// ends by itself or by SIGTERM. stream_wav.js reads extensible WAV headers
// of 16-bit PCM and refuses other formats with advice that works.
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

// Runs examples/|name| with its temporary folders in a fresh TMPDIR. Answers
// { child, tmpdir, waitForOutput(pattern), done }, |done| resolving with
// { code, signal, stdout, stderr } once it ended.
function startExample(name, args = []) {
  const tmpdir = makeTempFolder(`mirava-example-${path.basename(name, '.js')}-`);
  const child = spawn(process.execPath, [path.join(kExamples, name), ...args],
    { env: { ...process.env, TMPDIR: tmpdir }, stdio: ['ignore', 'pipe', 'pipe'] });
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

async function runExample(name, args = []) {
  const example = startExample(name, args);
  const result = await example.done;
  return { ...result, leftovers: fs.readdirSync(example.tmpdir) };
}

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
  const cases = [
    ['demo.js', [], [/asr\.onRealtimeASRStarted\("demo-voice"\)/,
      /asr\.onReceiveRealtimeASRMessage\(/, /asr\.onRealtimeASRStopped\(\)/,
      /player\.onCompleted/, /^done$/m]],
    ['stream_wav.js', [], [/Started the test recognition service/, /^\[0\] \S/m]],
    // WAVE_FORMAT_EXTENSIBLE with PCM samples is read like plain PCM.
    ['stream_wav.js', [extensible], [/three-channels\.wav: 16000 Hz, 3 channel\(s\), 0\.5 s/]],
  ];
  const results = await Promise.all(cases.map(([name, args]) => runExample(name, args)));
  cases.forEach(([name, , expected], i) => {
    const result = results[i];
    assert.strictEqual(result.code, 0, describe(name, result));
    for (const pattern of expected) assert.match(result.stdout, pattern, name);
    assert.deepStrictEqual(result.leftovers, [], `${name} left temporary folders`);
  });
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
    { name: 'demo.js', args: ['--bogus'], code: 2, stderr: [/unknown option --bogus/, /usage:/] },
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
  ];
  await Promise.all(cases.map(async ([name, args, started]) => {
    const example = startExample(name, args);
    const port = Number((await example.waitForOutput(started))[1]);
    example.child.kill('SIGTERM');
    const result = await example.done;
    assert.strictEqual(result.signal, 'SIGTERM', describe(name, result));
    assert.deepStrictEqual(fs.readdirSync(example.tmpdir), [], `${name} left temporary folders`);
    await waitForPortClosed(port);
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
