#!/usr/bin/env node
'use strict';
// Streams a WAV file through the recognizer of the miravasdk_sonaric module,
// in real time and 20 ms buffers as a capture would, and prints the
// transcripts as they come. `node examples/stream_wav.js --help` tells how.
//
// The user signature comes from the environment variable MIRAVA_USER_SIG,
// never from the command line, where any user could read it in the process
// list.
const path = require('node:path');

const {
  makeTemporaryFolder, loadModule, loadApplication, startLocalRecognitionService,
  configureRecognition,
} = require('./application.js');
const { runTool, readWav } = require('../tests/support/recognition_service.js');

const kSentence = 'Streaming recognition turns speech into text while the speaker is still talking.';

const kUsage = `usage: node examples/stream_wav.js [options] [FILE.wav]

Streams FILE.wav (16-bit PCM, any sample rate and channel count) through the
recognizer of the miravasdk_sonaric module in 20 ms buffers at the pace of the
audio, and prints the transcripts as they arrive. Without a file, a sentence
is spoken into one with espeak-ng.

By default the recognition service is tests/support/recognition_service.py,
started on 127.0.0.1 with a throwaway certificate authority: it answers with
scripted text whatever it hears. Real transcripts need the real service:

  --host NAME      the service's host (both the primary and the international
                   host setting)
  --port N         its port (default 443; with --host)
  --ca FILE        PEM file of the CAs to trust (default: the system's; with
                   --host)
  --app-id ID      the application id (default 1400000000)
  --voice-id ID    the recognition's voice id (default: made up)
  --language L     the source language (default en)
  --module FILE    the module (default $MIRAVA_ADDON, else
                   build/miravasdk_sonaric.node)
  -h, --help       print this and exit

Environment: MIRAVA_USER_SIG, the user signature for the service (needed with
--host). The SDK's own log goes to standard error.

Exit status: 0 when the recognition ended well, 1 when the file cannot be read,
the service cannot be reached within 15 s or the recognition ends with an
error, 2 for a wrong command line.
`;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function usageError(message) {
  process.stderr.write(`stream_wav: ${message}\n${kUsage}`);
  process.exit(2);
}

function parseArguments(argv) {
  const options = { port: 443, appId: '1400000000', voiceId: `stream-wav-${process.pid}`,
    language: 'en' };
  const names = { '--host': 'host', '--port': 'port', '--ca': 'ca', '--app-id': 'appId',
    '--voice-id': 'voiceId', '--language': 'language', '--module': 'module' };
  let portGiven = false;
  for (let i = 0; i < argv.length; ++i) {
    const argument = argv[i];
    if (argument === '--help' || argument === '-h') {
      process.stdout.write(kUsage);
      process.exit(0);
    }
    if (names[argument]) {
      if (i + 1 >= argv.length) usageError(`${argument} needs a value`);
      options[names[argument]] = argv[++i];
      if (argument === '--port') portGiven = true;
    } else if (argument.startsWith('-')) {
      usageError(`unknown option ${argument}`);
    } else if (options.file) {
      usageError('one file only');
    } else {
      options.file = argument;
    }
  }
  options.port = Number(options.port);
  if (!Number.isInteger(options.port) || options.port < 1 || options.port > 65535) {
    usageError('--port needs a number from 1 to 65535');
  }
  if ((portGiven || options.ca) && !options.host) usageError('--port and --ca go with --host');
  return options;
}

// Prints what arrives: a segment's text growing on one line while it is
// typed (on a terminal), and each completed segment on a line of its own.
function transcriptPrinter() {
  const live = process.stdout.isTTY;
  let open = false;
  const state = { ended: false, error: null, started: 0 };
  const listener = {
    onRealtimeASRStarted() {
      if (++state.started > 1) console.log('(reconnected)');
    },
    onReceiveRealtimeASRMessage(message) {
      const line = `[${message.segmentId}] ${message.sourceText}`;
      if (message.isCompleted) {
        process.stdout.write(live ? `\r\x1b[K${line}\n` : `${line}\n`);
        open = false;
      } else if (live) {
        process.stdout.write(`\r\x1b[K${line} …`);
        open = true;
      }
    },
    onRealtimeASRStopped() {
      if (open) process.stdout.write('\n');
      state.ended = true;
    },
    onRealtimeASRError(code, message) {
      if (open) process.stdout.write('\n');
      state.error = `${code} ${message}`;
      state.ended = true;
    },
    onRealtimeASRVolume() {},
  };
  return { listener, state };
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  const userSig = process.env.MIRAVA_USER_SIG || (options.host ? '' : 'scripted-service-signature');
  if (!userSig) usageError('set MIRAVA_USER_SIG to the user signature for the service');
  // Removed on every way out, the local service stopped before.
  const folder = makeTemporaryFolder('mirava-stream-wav-');
  let file = options.file;
  if (!file) {
    file = path.join(folder, 'spoken.wav');
    runTool('espeak-ng', ['-w', file, '--', kSentence]);
    console.log(`Spoken with espeak-ng: "${kSentence}"`);
  }
  const wav = readWav(file);
  const seconds = wav.samples.length / wav.channels / wav.rate;
  console.log(`${path.basename(file)}: ${wav.rate} Hz, ${wav.channels} channel(s), ` +
      `${seconds.toFixed(1)} s`);

  let endpoint = options;
  if (!options.host) {
    endpoint = await startLocalRecognitionService(folder);
    console.log(`Started the test recognition service on ${endpoint.host}:${endpoint.port}. ` +
        'It returns scripted text whatever it hears; real transcripts need the real ' +
        'recognition service (--host, --port, --ca).');
  }

  const sdk = loadModule(options.module);
  loadApplication(sdk, path.join(folder, 'app'));

  const asr = new sdk.KQRealtimeASRNapi();
  configureRecognition(asr, endpoint);
  // Kept in this scope until the end: the module holds listeners weakly.
  const { listener, state } = transcriptPrinter();
  asr.setListener(listener);
  asr.startRealtimeASR({ sdkAppId: options.appId, userSig, voiceId: options.voiceId,
    sourceLanguage: options.language, enableCustomCapture: true });

  // 20 ms buffers at the pace of the audio; the first waits for the
  // connection, so that nothing is held back (at most 5 s would be).
  const deadline = Date.now() + 15000;
  while (state.started === 0 && !state.ended && Date.now() < deadline) await sleep(10);
  if (state.started === 0 && !state.ended) {
    console.log(`No connection to ${endpoint.host}:${endpoint.port} within 15 s.`);
    asr.stopRealtimeASR();
    asr.destroy();
    process.exitCode = 1;
    return;
  }
  const chunk = (wav.rate / 50) * wav.channels;
  const began = Date.now();
  for (let i = 0; !state.ended && i * chunk < wav.samples.length; ++i) {
    const piece = wav.samples.slice(i * chunk, (i + 1) * chunk);
    asr.feedPcmData(piece.buffer, wav.rate, wav.channels);
    const due = began + (i + 1) * 20 - Date.now();
    if (due > 0) await sleep(due);
  }
  asr.stopRealtimeASR();
  // The service's final result ends it; the recognizer gives up after 5 s.
  const stopDeadline = Date.now() + 8000;
  while (!state.ended && Date.now() < stopDeadline) await sleep(10);
  asr.destroy();
  if (state.error) {
    console.log(`Recognition error ${state.error}`);
    process.exitCode = 1;
  } else if (!state.ended) {
    console.log('The recognition did not end.');
    process.exitCode = 1;
  }
}

main().catch((error) => {
  console.error(`stream_wav: ${error.message}`);
  process.exitCode = 1;
});
