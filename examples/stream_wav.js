#!/usr/bin/env node
'use strict';
// Streams a WAV file through the recognizer of the miravasdk_sonaric module,
// in real time and 20 ms buffers as a capture would, and prints the
// transcripts as they come.
//
//   node examples/stream_wav.js [options] [file.wav]
//
// The file may have any sample rate and channel count (16-bit PCM); without
// one, a sentence is spoken into a file with espeak-ng.
//
// By default the recognition service is tests/support/recognition_service.py,
// started here on 127.0.0.1 with a throwaway certificate authority. That
// service returns scripted text whatever it hears: real transcripts need the
// real recognition service, reached with
//
//   --host NAME     the service's host (both the primary and the
//                   international host setting)
//   --port N        its port (default 443)
//   --ca FILE       PEM file of the CAs to trust (default: the system's)
//   --app-id ID     the application id (default 1400000000)
//   --voice-id ID   the recognition's voice id (default: made up)
//   --language L    the source language (default en)
//   --module FILE   the module (default $MIRAVA_ADDON, else
//                   build/miravasdk_sonaric.node)
//
// The user signature comes from the environment variable MIRAVA_USER_SIG,
// never from the command line, where any user could read it in the process
// list. The SDK's own log goes to standard error.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { loadModule, loadApplication, startLocalRecognitionService, configureRecognition } =
    require('./application.js');
const { runTool, readWav } = require('../tests/support/recognition_service.js');

const kSentence = 'Streaming recognition turns speech into text while the speaker is still talking.';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function usage(message) {
  if (message) console.error(`stream_wav: ${message}`);
  console.error('usage: node examples/stream_wav.js [--host NAME] [--port N] [--ca FILE] ' +
      '[--app-id ID] [--voice-id ID] [--language L] [--module FILE] [file.wav]');
  process.exit(2);
}

function parseArguments(argv) {
  const options = { port: 443, appId: '1400000000', voiceId: `stream-wav-${process.pid}`,
    language: 'en' };
  const names = { '--host': 'host', '--port': 'port', '--ca': 'ca', '--app-id': 'appId',
    '--voice-id': 'voiceId', '--language': 'language', '--module': 'module' };
  for (let i = 0; i < argv.length; ++i) {
    const argument = argv[i];
    if (argument === '--help' || argument === '-h') usage();
    if (names[argument]) {
      if (i + 1 >= argv.length) usage(`${argument} needs a value`);
      options[names[argument]] = argv[++i];
    } else if (argument.startsWith('--')) {
      usage(`unknown option ${argument}`);
    } else if (options.file) {
      usage('one file only');
    } else {
      options.file = argument;
    }
  }
  options.port = Number(options.port);
  if (!Number.isInteger(options.port) || options.port < 1 || options.port > 65535) {
    usage('--port needs a number from 1 to 65535');
  }
  if ((options.port !== 443 || options.ca) && !options.host) usage('--port and --ca go with --host');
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
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'mirava-stream-wav-'));
  let service = null;
  try {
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
      service = await startLocalRecognitionService(folder);
      endpoint = service;
      console.log(`Started the test recognition service on ${service.host}:${service.port}. ` +
          'It returns scripted text whatever it hears; real transcripts need the real ' +
          'recognition service (--host, --port, --ca).');
    }
    const userSig = process.env.MIRAVA_USER_SIG || (service ? 'scripted-service-signature' : '');
    if (!userSig) usage('set MIRAVA_USER_SIG to the user signature for the service');

    const sdk = loadModule(options.module);
    loadApplication(sdk, path.join(folder, 'app'));

    const asr = new sdk.KQRealtimeASRNapi();
    configureRecognition(asr, endpoint);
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
  } finally {
    if (service) service.stop();
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(`stream_wav: ${error.message}`);
  process.exitCode = 1;
});
