#!/usr/bin/env node
'use strict';
// Speaks a sentence through the online synthesis of the miravasdk_sonaric
// module into a WAV file, from the PCM frames the module hands to the
// application; with --offline, through the offline synthesis with a test
// voice made on the spot. `node examples/speak_to_wav.js --help` tells how.
//
// The user signature comes from the environment variable MIRAVA_USER_SIG,
// never from the command line, where any user could read it in the process
// list.
const fs = require('node:fs');
const path = require('node:path');

const {
  makeTemporaryFolder, moduleFile, loadModule, loadApplication, runProgram,
  startLocalSynthesisService, configureSynthesis,
} = require('./application.js');
const { pcm16WavFile } = require('./audio_files.js');

const kDefaultText = 'Realtime synthesis turns text into speech while the text is still coming.';
// Three sentences in words and characters that the test voice's common
// resources know.
const kOfflineText = '你好。今天天气很好。Hello, world.';
const kOfflineVoice = 'velora';
const kRoot = path.join(__dirname, '..');
const kPython = process.env.MIRAVA_TEST_PYTHON || '/usr/bin/python3';
const kVitsVoice = path.join(kRoot, 'tests', 'sdk', 'sonaric', 'tts', 'offline', 'vits_voice.py');
const kModelAssets = path.join(kRoot, 'tests', 'support', 'model_assets.py');

const kUsage = `usage: node examples/speak_to_wav.js [options]

Speaks a sentence through the online synthesis of the miravasdk_sonaric module
(with --offline, its offline synthesis) and writes the PCM frames it hands
back into a WAV file (16-bit, at the frames' sample rate and channel count),
printing each frame and the completion.

  --text TEXT      what to speak (default: "${kDefaultText}";
                   with --offline "${kOfflineText}")
  --out FILE       the WAV file to write (default: speech.wav in the current
                   folder); written once all text was spoken
  --play           also play the audio through the audio engine (audio
                   output mode 2; on this machine the stand-in speaker, see
                   MIRAVA_AUDIO_PLAYOUT in docs/api.md); the run then ends once
                   playback drained
  --voice NAME     the voice (default en-demo; with --offline ${kOfflineVoice})
  --module FILE    the module (default $MIRAVA_ADDON, else
                   build/miravasdk_sonaric.node)
  --offline        speak through the offline synthesis (mode 1) instead of a
                   service, with the VITS-shaped test voice (see below)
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

With --offline no service is used. The program first makes the VITS-shaped
test voice and its common resources in its temporary folder
(tests/sdk/sonaric/tts/offline/vits_voice.py, run with /usr/bin/python3;
it needs torch), makes a publisher key and signs both folders with it
(tests/support/model_assets.py), and sets that key through the testing
module, miravasdk_sonaric_testing.node beside the module (by default
build/miravasdk_sonaric_testing.node), which it then uses in place of the
module. The test voice has random weights: it speaks no words, only a short
steady sound, and knows the voice name ${kOfflineVoice} alone.

Environment: MIRAVA_USER_SIG, the user signature for the service (needed with
--host). The SDK's own log goes to standard error.

Exit status: 0 when all text was spoken and the file written, 1 when the
synthesis failed, brought no audio or did not end within 60 s, the file
could not be written or the test voice not made, 2 for a wrong command line.
`;

// The longest a run may take: synthesis plus, with --play, playback at the
// audio's real pace. A default sentence takes a few seconds of either. The
// test voice is made before.
const kRunTimeoutMs = 60000;
const kBitsPerSample = 16;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function usageError(message) {
  process.stderr.write(`speak_to_wav: ${message}\n${kUsage}`);
  process.exit(2);
}

function parseArguments(argv) {
  const options = { out: 'speech.wav', play: false, offline: false,
    port: 443, appId: '1400000000', userId: 'speak-to-wav' };
  const names = { '--text': 'text', '--out': 'out', '--voice': 'voice', '--module': 'module',
    '--host': 'host', '--port': 'port', '--ca': 'ca', '--app-id': 'appId',
    '--user-id': 'userId' };
  const given = new Set();
  for (let i = 0; i < argv.length; ++i) {
    const argument = argv[i];
    if (argument === '--help' || argument === '-h') {
      process.stdout.write(kUsage);
      process.exit(0);
    }
    if (argument === '--play' || argument === '--offline') {
      options[argument.slice(2)] = true;
    } else if (names[argument]) {
      if (i + 1 >= argv.length) usageError(`${argument} needs a value`);
      options[names[argument]] = argv[++i];
      given.add(argument);
    } else if (argument.startsWith('-')) {
      usageError(`unknown option ${argument}`);
    } else {
      usageError(`unexpected argument ${argument}`);
    }
  }
  options.text ??= options.offline ? kOfflineText : kDefaultText;
  options.voice ??= options.offline ? kOfflineVoice : 'en-demo';
  for (const name of ['text', 'out', 'voice', 'appId', 'userId']) {
    if (!options[name].trim()) usageError(`the ${name} must not be empty`);
  }
  const serviceOptions = ['--host', '--port', '--ca', '--app-id', '--user-id'];
  if (options.offline && serviceOptions.some((name) => given.has(name))) {
    usageError(`--offline uses no service: it takes none of ${serviceOptions.join(', ')}`);
  }
  options.port = Number(options.port);
  if (!Number.isInteger(options.port) || options.port < 1 || options.port > 65535) {
    usageError('--port needs a number from 1 to 65535');
  }
  if ((given.has('--port') || given.has('--ca')) && !options.host) {
    usageError('--port and --ca go with --host');
  }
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

// Makes the VITS-shaped test voice and its common resources in |folder|,
// and a publisher key that signs both as a voice's publisher signs its
// folders; answers { voice, common, publicKey } (the key's public half in
// hexadecimal, as testing.models.setPublisherKey takes it). No requests go
// to vits_voice.py: it draws the weights once (the tests hand it the
// frontend's tokens to check the audio against PyTorch's).
async function makeTestVoice(folder) {
  const voice = path.join(folder, 'voice');
  const common = path.join(folder, 'common');
  const key = path.join(folder, 'publisher.pem');
  const [publicKey] = await Promise.all([
    runProgram(kPython, [kModelAssets, 'key', key]),
    runProgram(kPython, [kVitsVoice, 'voice', voice, path.join(folder, 'voice-plain')],
      { input: '[]' }),
    runProgram(kPython, [kVitsVoice, 'common', common]),
  ]);
  // 2.0: the version the SDK expects of the offline voices and common
  // resources.
  await Promise.all([voice, common].map((dir) =>
    runProgram(kPython, [kModelAssets, 'sign', key, dir, '2.0'])));
  return { voice, common, publicKey: publicKey.trim() };
}

// Loads the module and points the synthesis at the service, or makes the
// test voice; answers { sdk, offline } (offline: what makeTestVoice
// answered, or null).
async function prepare(options, folder) {
  if (options.offline) {
    // The testing module is the whole module with test hooks: it speaks too.
    const file = moduleFile(options.module, { testing: true });
    if (!fs.existsSync(file)) {
      throw new Error(`no testing module ${file} (the build target miravasdk_sonaric_testing)`);
    }
    console.log('Making the VITS-shaped test voice and its common resources ' +
        '(tests/sdk/sonaric/tts/offline/vits_voice.py), signed with a publisher key made here.');
    const made = await makeTestVoice(folder);
    const sdk = require(file);
    loadApplication(sdk, path.join(folder, 'app'), { audioBridges: options.play });
    sdk.testing.models.setPublisherKey(made.publicKey);
    console.log(`Set the publisher key through the testing module ${file}.`);
    console.log('The test voice has random weights: it speaks no words, only a short steady ' +
        'sound (under half a second for three sentences).');
    return { sdk, offline: made };
  }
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
  return { sdk, offline: null };
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  const userSig = process.env.MIRAVA_USER_SIG || (options.host ? '' : 'test-service-signature');
  if (!userSig) usageError('set MIRAVA_USER_SIG to the user signature for the service');
  const out = path.resolve(options.out);
  // Removed on every way out, the local service and the voice programs
  // stopped before.
  const folder = makeTemporaryFolder('mirava-speak-to-wav-');
  const { sdk, offline } = await prepare(options, folder);

  const tts = new sdk.VAVodeviruRAVOrud();
  // Kept in this scope until the end: the module holds listeners weakly.
  const { listener, state } = frameCollector();
  tts.setListener(listener);
  const audioOutputMode = options.play ? 2 : 1;
  let started;
  if (offline) {
    // The folders, each verified against its sign.dat when the run starts.
    const command = (api, params) => tts.callExperimentalAPI(JSON.stringify({ api, params }));
    command('setOfflineCommonResourcePath', { path: offline.common });
    command('setOfflineVoiceResourcePath', { path: offline.voice });
    started = tts.start({ mode: 1, voiceName: options.voice, audioOutputMode });
  } else {
    started = tts.start({ mode: 0, voiceName: options.voice, audioOutputMode,
      online: { appId: options.appId, userId: options.userId, userSig } });
  }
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
