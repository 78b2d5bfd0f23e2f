#!/usr/bin/env node
'use strict';
// Speaks a sentence through the online synthesis of the miravasdk_sonaric
// module into a WAV file, from the PCM frames the module hands to the
// application. `node examples/speak_to_wav.js --help` tells how.
//
// The user signature comes from the environment variable MIRAVA_USER_SIG,
// never from the command line, where any user could read it in the process
// list.
const fs = require('node:fs');
const path = require('node:path');

const {
  makeTemporaryFolder, loadModule, loadApplication, startLocalSynthesisService,
  configureSynthesis,
} = require('./application.js');
const { pcm16WavFile } = require('./audio_files.js');

const kDefaultText = 'Realtime synthesis turns text into speech while the text is still coming.';

const kUsage = `usage: node examples/speak_to_wav.js [options]

Speaks a sentence through the online synthesis of the miravasdk_sonaric module
and writes the PCM frames it hands back into a WAV file (16-bit, at the
frames' sample rate and channel count), printing each frame and the
completion.

  --text TEXT      what to speak (default: "${kDefaultText}")
  --out FILE       the WAV file to write (default: speech.wav in the current
                   folder); written once all text was spoken
  --play           also play the audio through the audio engine (audio
                   output mode 2; on this machine the stand-in speaker, see
                   MIRAVA_AUDIO_PLAYOUT in the README); the run then ends once
                   playback drained
  --voice NAME     the voice (default en-demo)
  --module FILE    the module (default $MIRAVA_ADDON, else
                   build/miravasdk_sonaric.node)
  -h, --help       print this and exit

By default the synthesis service is tests/support/synthesis_service.py,
started on 127.0.0.1 with a throwaway certificate authority: it speaks every
text with espeak-ng's voice through opusenc, whatever the voice asked for.
It is no synthesis service. Real speech needs the real service and a real
credential:

  --host NAME      the service's host (com.mirava.sonaric.tts.host)
  --port N         its port (com.mirava.sonaric.tts.port; default 443; with
                   --host)
  --ca FILE        PEM file of the CAs to trust
                   (com.mirava.sonaric.tts.ca.bundle; default: the system's;
                   with --host)
  --app-id ID      the application id (default 1400000000)
  --user-id ID     the user id (default speak-to-wav)

Environment: MIRAVA_USER_SIG, the user signature for the service (needed with
--host). The SDK's own log goes to standard error.

Exit status: 0 when all text was spoken and the file written, 1 when the
synthesis failed, brought no audio or did not end within 60 s, or the file
could not be written, 2 for a wrong command line.
`;

// The longest a run may take: synthesis plus, with --play, playback at the
// audio's real pace. A default sentence takes a few seconds of either.
const kRunTimeoutMs = 60000;
const kBitsPerSample = 16;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function usageError(message) {
  process.stderr.write(`speak_to_wav: ${message}\n${kUsage}`);
  process.exit(2);
}

function parseArguments(argv) {
  const options = { text: kDefaultText, out: 'speech.wav', play: false, voice: 'en-demo',
    port: 443, appId: '1400000000', userId: 'speak-to-wav' };
  const names = { '--text': 'text', '--out': 'out', '--voice': 'voice', '--module': 'module',
    '--host': 'host', '--port': 'port', '--ca': 'ca', '--app-id': 'appId',
    '--user-id': 'userId' };
  let portGiven = false;
  for (let i = 0; i < argv.length; ++i) {
    const argument = argv[i];
    if (argument === '--help' || argument === '-h') {
      process.stdout.write(kUsage);
      process.exit(0);
    }
    if (argument === '--play') {
      options.play = true;
    } else if (names[argument]) {
      if (i + 1 >= argv.length) usageError(`${argument} needs a value`);
      options[names[argument]] = argv[++i];
      if (argument === '--port') portGiven = true;
    } else if (argument.startsWith('-')) {
      usageError(`unknown option ${argument}`);
    } else {
      usageError(`unexpected argument ${argument}`);
    }
  }
  for (const name of ['text', 'out', 'voice', 'appId', 'userId']) {
    if (!options[name].trim()) usageError(`the ${name} must not be empty`);
  }
  options.port = Number(options.port);
  if (!Number.isInteger(options.port) || options.port < 1 || options.port > 65535) {
    usageError('--port needs a number from 1 to 65535');
  }
  if ((portGiven || options.ca) && !options.host) usageError('--port and --ca go with --host');
  return options;
}

// Collects the frames and prints what arrives. The run's format is the
// first frame's; a frame in another format fails the run (a WAV file holds
// one format).
function frameCollector() {
  const state = { chunks: [], rate: 0, channels: 0, samples: 0, completed: null, problem: null };
  const listener = {
    onStarted() { console.log('Synthesis started.'); },
    onPlaybackProgress(textId, textSlice) {
      console.log(`  playing ${textId}${textSlice ? `: ${JSON.stringify(textSlice)}` : ''}`);
    },
    onSynthesizedAudioFrame(frame) {
      if (frame.pcmDataSize === 0) return;
      if (frame.bitWidth !== kBitsPerSample) {
        state.problem ??= `a frame of ${frame.bitWidth}-bit samples`;
        return;
      }
      if (state.rate === 0) {
        state.rate = frame.sampleRate;
        state.channels = frame.channelCount;
      } else if (frame.sampleRate !== state.rate || frame.channelCount !== state.channels) {
        state.problem ??= `a frame at ${frame.sampleRate} Hz, ${frame.channelCount} ` +
            `channel(s) after ${state.rate} Hz, ${state.channels} channel(s)`;
        return;
      }
      state.chunks.push(Buffer.from(frame.pcmData));
      state.samples += frame.pcmDataSize / 2 / frame.channelCount;
      console.log(`  frame: ${frame.pcmDataSize} bytes, ${frame.sampleRate} Hz, ` +
          `${frame.channelCount} channel(s); ${(state.samples / state.rate).toFixed(2)} s so far`);
    },
    onCompleted(code, message) {
      console.log(`Completed: ${code} ${JSON.stringify(message)}`);
      state.completed = { code, message };
    },
  };
  return { listener, state };
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  const userSig = process.env.MIRAVA_USER_SIG || (options.host ? '' : 'test-service-signature');
  if (!userSig) usageError('set MIRAVA_USER_SIG to the user signature for the service');
  const out = path.resolve(options.out);
  // Removed on every way out, the local service stopped before.
  const folder = makeTemporaryFolder('mirava-speak-to-wav-');

  let endpoint = options;
  if (!options.host) {
    endpoint = await startLocalSynthesisService(path.join(folder, 'synthesis'));
    console.log(`Started the test synthesis service on ${endpoint.host}:${endpoint.port}. ` +
        'It speaks with espeak-ng\'s voice, not a real synthesis service (--host, --port, --ca).');
  }

  const sdk = loadModule(options.module);
  // Playing needs the application's audio bridges.
  loadApplication(sdk, path.join(folder, 'app'), { audioBridges: options.play });
  // The service's settings are process-wide, set through a recognizer's
  // private configuration.
  const configurator = new sdk.KQRealtimeASRNapi();
  configureSynthesis(configurator, endpoint);
  configurator.destroy();

  const tts = new sdk.VAVodeviruRAVOrud();
  // Kept in this scope until the end: the module holds listeners weakly.
  const { listener, state } = frameCollector();
  tts.setListener(listener);
  const started = tts.start({ mode: 0, voiceName: options.voice,
    audioOutputMode: options.play ? 2 : 1,
    online: { appId: options.appId, userId: options.userId, userSig } });
  if (started !== 0) throw new Error(`start answered ${started}`);
  console.log(`Speaking ${JSON.stringify(options.text)}`);
  const appended = tts.appendText('text-1', options.text, true);
  if (appended !== 0) throw new Error(`appendText answered ${appended}`);

  const deadline = Date.now() + kRunTimeoutMs;
  while (!state.completed && Date.now() < deadline) await sleep(10);
  tts.destroy();
  if (!state.completed) {
    console.log(`The synthesis did not end within ${kRunTimeoutMs / 1000} s.`);
    process.exitCode = 1;
  } else if (state.completed.code !== 0) {
    process.exitCode = 1;
  } else if (state.problem) {
    console.log(`Not written: ${state.problem}.`);
    process.exitCode = 1;
  } else if (state.samples === 0) {
    console.log('No audio arrived.');
    process.exitCode = 1;
  } else {
    fs.writeFileSync(out, pcm16WavFile(Buffer.concat(state.chunks), state.rate, state.channels));
    console.log(`Wrote ${options.out}: ${state.rate} Hz, ${state.channels} channel(s), ` +
        `${(state.samples / state.rate).toFixed(2)} s`);
  }
}

main().catch((error) => {
  console.error(`speak_to_wav: ${error.message}`);
  process.exitCode = 1;
});
