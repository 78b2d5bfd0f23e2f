'use strict';
// One life of offline_exit.test.js: an application that starts offline
// synthesis and ends by process.exit(0) while the voice may still be
// loading.
//
//   node offline_exit_program.js <root> <settings JSON>
//
// <settings>: { voice, common (the signed folders), key (the publisher key,
// hexadecimal), exitMs (when to end, in ms after start(); -1: once the
// voice is ready) }. The application's folders live under <root>, which the
// exit handler removes. With exitMs -1 the program prints the ms from
// start() to onStarted before it ends. Any other ending (an error event, a
// failed set-up) exits with code 2 and says why on standard error.
const { loadApplication } = require('../../examples/application.js');
const { removeFolder } = require('./temp_folder.js');

const [root, settingsText] = process.argv.slice(2);
const settings = JSON.parse(settingsText);
const sdk = require(process.env.MIRAVA_TESTING_ADDON);

function fail(why) {
  console.error(why);
  process.exit(2);
}

process.on('exit', () => removeFolder(root));
if (loadApplication(sdk, root).result !== 0) fail('napiOnLoad');
sdk.testing.models.setPublisherKey(settings.key);

const tts = new sdk.VAVodeviruRAVOrud();
let started = 0;
// Held here: the SDK holds listeners weakly.
const listener = {
  onStarted() {
    if (settings.exitMs >= 0) return;
    process.stdout.write(`${Date.now() - started}\n`);
    process.exit(0);
  },
  onCompleted(code, message) {
    if (code !== 0) fail(`onCompleted(${code}, ${message})`);
  },
};
tts.setListener(listener);
const command = (api, params) => tts.callExperimentalAPI(JSON.stringify({ api, params }));
command('setOfflineCommonResourcePath', { path: settings.common });
command('setOfflineVoiceResourcePath', { path: settings.voice });
started = Date.now();
if (tts.start({ mode: 1, voiceName: 'velora', audioOutputMode: 1 }) !== 0 ||
    tts.appendText('t1', '你好。Hello, world.', true) !== 0) {
  fail('synthesis did not start');
}
if (settings.exitMs >= 0) setTimeout(() => process.exit(0), settings.exitMs);
// Keeps the program alive until it ends itself.
setInterval(() => {}, 60000);
