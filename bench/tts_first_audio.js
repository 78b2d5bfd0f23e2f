#!/usr/bin/env node
'use strict';
// First audio of online synthesis as the application sees it: the time from
// appendText of a complete sentence (with isEnd) to its first
// onSynthesizedAudioFrame on the JS thread, against the local synthesis
// service answering at once (its "instant" plan: a stream made at start-up,
// the first event already holding decodable audio). The reference is the
// same request (the body the SDK sent, as the service recorded it) made by
// Node's https module over a fresh connection, timed to the end of its first
// event: TLS, HTTP and the service's answer without the SDK. Their ratio is
// what the SDK adds: its request set-up, event parsing, base64, Ogg and
// Opus decoding and the hop to the JS thread.
//
// Run it from a build without sanitizers; see bench/README.md.
const fs = require('node:fs');
const https = require('node:https');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const {
  makeTemporaryFolder, loadModule, loadApplication, startLocalSynthesisService,
  configureSynthesis,
} = require('../examples/application.js');

const kSentence = 'The first audio of this sentence is timed.';

const kUsage = `usage: node bench/tts_first_audio.js [options]

Times appendText of a sentence to its first onSynthesizedAudioFrame (online
synthesis, audio output mode 1) against the local synthesis service answering
at once, next to the same request made by Node's https module to its first
event. Prints the median and the 90th percentile of each and their ratio.

  --runs N         measured runs of each (default 50)
  --warmup N       runs of each before those, not counted (default 5)
  --log-level L    the SDK's log level (default 3, warnings: the SDK's default
                   2 writes several lines per event to standard error)
  --module FILE    the module (default $MIRAVA_ADDON, else
                   build/miravasdk_sonaric.node; use a build without
                   sanitizers)
  -h, --help       print this and exit
`;

function usageError(message) {
  process.stderr.write(`tts_first_audio: ${message}\n${kUsage}`);
  process.exit(2);
}

function parseArguments(argv) {
  const options = { runs: 50, warmup: 5, logLevel: 3, module: null };
  const numbers = { '--runs': 'runs', '--warmup': 'warmup', '--log-level': 'logLevel' };
  for (let i = 0; i < argv.length; ++i) {
    const argument = argv[i];
    if (argument === '--help' || argument === '-h') {
      process.stdout.write(kUsage);
      process.exit(0);
    }
    if (i + 1 >= argv.length && (numbers[argument] || argument === '--module')) {
      usageError(`${argument} needs a value`);
    }
    if (numbers[argument]) {
      const value = Number(argv[++i]);
      if (!Number.isInteger(value) || value < 0) usageError(`${argument} needs a whole number`);
      options[numbers[argument]] = value;
    } else if (argument === '--module') {
      options.module = argv[++i];
    } else {
      usageError(`unknown option ${argument}`);
    }
  }
  if (options.runs < 1) usageError('--runs needs at least 1');
  return options;
}

// One synthesis run on |tts|, whose listener calls |events|' handlers:
// answers the milliseconds from appendText to the first frame.
async function timeSdkRun(tts, events, runNumber) {
  const started = new Promise((resolve) => { events.onStarted = resolve; });
  const completed = new Promise((resolve) => {
    events.onCompleted = (code, message) => resolve({ code, message });
  });
  // Resolves with the time of the first frame with audio, or with null when
  // the run completes without one.
  const firstFrame = new Promise((resolve) => {
    events.onSynthesizedAudioFrame = (frame) => {
      if (frame.pcmDataSize > 0) {
        resolve(performance.now());
        events.onSynthesizedAudioFrame = () => {};
      }
    };
    completed.then(() => resolve(null));
  });
  const startResult = tts.start({ mode: 0, voiceName: 'bench-voice', audioOutputMode: 1,
    online: { appId: '1400000000', userId: 'bench-user', userSig: 'bench-signature' } });
  if (startResult !== 0) throw new Error(`start answered ${startResult}`);
  await started;
  const begin = performance.now();
  const appended = tts.appendText(`sentence-${runNumber}`, kSentence, true);
  if (appended !== 0) throw new Error(`appendText answered ${appended}`);
  const end = await firstFrame;
  const { code, message } = await completed;
  if (code !== 0 || message !== '') {
    throw new Error(`the run ended with ${code} ${JSON.stringify(message)}`);
  }
  if (end === null) throw new Error('the run brought no audio');
  return end - begin;
}

// The same request by the https module on a new connection: answers the
// milliseconds to the end of the first event (its blank line).
function timeReferenceRun({ port, ca }, body) {
  return new Promise((resolve, reject) => {
    const begin = performance.now();
    let firstEvent = 0;
    let text = '';
    const request = https.request({
      host: '127.0.0.1', port, path: '/tts?contenttype=json', method: 'POST', ca, agent: false,
      headers: { 'Content-Type': 'application/json', 'Accept': 'text/event-stream',
        'Content-Length': Buffer.byteLength(body) },
    }, (response) => {
      if (response.statusCode !== 200) reject(new Error(`HTTP ${response.statusCode}`));
      response.setEncoding('utf8');
      response.on('data', (chunk) => {
        if (firstEvent) return;
        text += chunk;
        if (/\r?\n\r?\n/.test(text)) firstEvent = performance.now();
      });
      response.on('end', () => {
        if (firstEvent) resolve(firstEvent - begin);
        else reject(new Error('the answer held no event'));
      });
    });
    request.on('error', reject);
    request.end(body);
  });
}

// The |fraction| quantile of sorted |values| (nearest rank).
function quantile(sorted, fraction) {
  return sorted[Math.min(sorted.length - 1, Math.ceil(fraction * sorted.length) - 1)];
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  // Removed on every way out, the service stopped before.
  const folder = makeTemporaryFolder('mirava-tts-bench-');
  const serviceFolder = path.join(folder, 'synthesis');
  const service = await startLocalSynthesisService(serviceFolder, { instant: true });
  const ca = fs.readFileSync(service.ca);

  const sdk = loadModule(options.module);
  loadApplication(sdk, path.join(folder, 'app'));
  const log = new sdk.KQSonaricLogNapi();
  log.setLogLevel(options.logLevel);
  const configurator = new sdk.KQRealtimeASRNapi();
  configureSynthesis(configurator, service);
  configurator.destroy();

  // The SDK's events do not keep Node.js running: this does, while waiting.
  const keepAlive = setInterval(() => {}, 60000);
  const tts = new sdk.VAVodeviruRAVOrud();
  // The listener forwards to handlers that each run replaces; kept here for
  // the whole program, as the module holds listeners weakly.
  const events = {};
  const listener = {
    onStarted: () => events.onStarted?.(),
    onSynthesizedAudioFrame: (frame) => events.onSynthesizedAudioFrame?.(frame),
    onCompleted: (code, message) => events.onCompleted?.(code, message),
  };
  tts.setListener(listener);

  // The first SDK run's request, as sent, is the reference's body.
  const sdkTimes = [];
  const referenceTimes = [];
  let body = null;
  for (let i = 0; i < options.warmup + options.runs; ++i) {
    const sdkTime = await timeSdkRun(tts, events, i);
    if (!body) {
      const record = path.join(serviceFolder, 'records', 'req-0001.json');
      body = JSON.parse(fs.readFileSync(record, 'utf8')).body;
    }
    const referenceTime = await timeReferenceRun({ port: service.port, ca }, body);
    if (i >= options.warmup) {
      sdkTimes.push(sdkTime);
      referenceTimes.push(referenceTime);
    }
  }
  tts.destroy();
  service.stop();
  clearInterval(keepAlive);

  const summary = (times) => {
    const sorted = [...times].sort((a, b) => a - b);
    return { median: quantile(sorted, 0.5), p90: quantile(sorted, 0.9), min: sorted[0] };
  };
  const sdkSummary = summary(sdkTimes);
  const referenceSummary = summary(referenceTimes);
  const row = (name, { median, p90, min }) => console.log(
    `${name.padEnd(44)} ${median.toFixed(2).padStart(8)} ${p90.toFixed(2).padStart(8)} ` +
    `${min.toFixed(2).padStart(8)}`);
  console.log(`${options.runs} runs each after ${options.warmup} warm-up runs; milliseconds`);
  console.log(`${''.padEnd(44)} ${'median'.padStart(8)} ${'p90'.padStart(8)} ` +
      `${'min'.padStart(8)}`);
  row('SDK: appendText to first audio frame', sdkSummary);
  row('https module: request to first event', referenceSummary);
  console.log(`ratio of medians (SDK / https): ${(sdkSummary.median /
      referenceSummary.median).toFixed(2)}`);
}

main().catch((error) => {
  console.error(`tts_first_audio: ${error.message}`);
  // Ends the keep-alive timer too; the clean-ups run on the way out.
  process.exit(1);
});
