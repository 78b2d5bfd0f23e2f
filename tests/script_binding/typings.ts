// An application's use of the miravasdk_sonaric module, written against its
// type declarations (index.d.ts) and type-checked by typings.test.js with
// `tsc --noEmit --strict`; it is never run. Each line after an expected
// error directive is a mistake that the declarations must refuse.
import {
  AbilityContext,
  ApplicationContext,
  JsBridgeObject,
  KQAudioDenoisePlayerNapi,
  KQRealtimeASRNapi,
  KQSonaricLogNapi,
  RealtimeASRListener,
  RealtimeASRMessage,
  TtsAudioFrame,
  VAVodeviruRAVOrud,
  napiOnLoad,
} from 'miravasdk_sonaric';

function folders(root: string): ApplicationContext {
  return {
    cacheDir: `${root}/cache`,
    tempDir: `${root}/temp`,
    filesDir: `${root}/files`,
    databaseDir: `${root}/database`,
    preferencesDir: `${root}/preferences`,
    bundleCodeDir: `${root}/bundle`,
    distributedFilesDir: `${root}/distributed`,
  };
}

const applicationContext = folders('/data/app');
const abilityContext: AbilityContext = {
  filesDir: applicationContext.filesDir,
  getApplicationContext: () => applicationContext,
};
const bridge: JsBridgeObject = {
  MiravaSystemInfo: {
    nativeInitialize(context: ApplicationContext | undefined): void {
      console.log('system info for', context?.filesDir);
    },
    nativeGetAppMemoryUsage: () => 0,
    nativeGetMicPermission: () => 0,
  },
  MiravaLog: {},
};
const loaded: number = napiOnLoad(abilityContext, bridge);

// The least an application gives: the two required folders, and the audio
// bridges, as an OpenHarmony application hands them over.
const minimalContext: AbilityContext = {
  getApplicationContext: () => ({ cacheDir: '/data/app/cache', filesDir: '/data/app/files' }),
};
class EventMonitor {
  nativeNotifyTelephoneStateChange?: (state: number) => void;
  nativeStartMonitoring(context: ApplicationContext | undefined): void {
    console.log('monitoring for', context?.filesDir);
  }
  nativeStopMonitoring(): void {}
}
class RoutingManager {
  nativeStartMonitoring(): void {}
  nativeStopMonitoring(): void {}
  nativeGetAudioScene(): number { return 0; }
  nativeGetCurrentOutputDevice(): number { return 2; }
  nativeCheckAudioSceneUpdate(): void {}
  nativeNotifyTrackedAudioUsageChange(): void {}
}
const withAudio: JsBridgeObject = {
  MiravaSystemInfo: { nativeInitialize: () => undefined },
  MiravaLog: {},
  MiravaAudioEventMonitor: EventMonitor,
  MiravaAudioRoutingManager: RoutingManager,
  MiravaAudioPermissionRequester: {
    nativeRequestMicPermission: (context: AbilityContext, granted: (granted: boolean) => void) =>
      granted(context.filesDir !== undefined),
  },
};
napiOnLoad(minimalContext, withAudio);
// @ts-expect-error: cacheDir is required
napiOnLoad({ getApplicationContext: () => ({ filesDir: '/data/app/files' }) }, withAudio);
// @ts-expect-error: MiravaLog is required
napiOnLoad(minimalContext, { MiravaSystemInfo: withAudio.MiravaSystemInfo });
// @ts-expect-error: the event monitor is a class the SDK builds, not an instance
napiOnLoad(minimalContext, { ...withAudio, MiravaAudioEventMonitor: new EventMonitor() });
bridge.MiravaLog.nativeWriteLogToNative?.(2, 'app', `napiOnLoad -> ${loaded}`);
bridge.MiravaSystemInfo.nativeSetNetworkType?.(1);

// The log: kept in a variable of the application, since the module holds the
// listener weakly.
const log = new KQSonaricLogNapi();
log.setLogLevel(3);
log.setLogPath(`${applicationContext.filesDir}/logs`);
const logListener = { onLog: (message: string, level: number) => console.log(level, message) };
log.setLogCallback(logListener);
// @ts-expect-error: a level is a number
log.setLogLevel('warning');
// @ts-expect-error: the listener must have onLog
log.setLogCallback({ onLine: (message: string) => console.log(message) });

// Recognition of pushed audio.
const transcript: string[] = [];
const asrListener: RealtimeASRListener = {
  onRealtimeASRStarted: (voiceId: string) => console.log('started', voiceId),
  onReceiveRealtimeASRMessage: (message: RealtimeASRMessage) => {
    if (message.isCompleted) transcript.push(message.sourceText);
  },
  onRealtimeASRStopped: () => console.log(transcript.join(' ')),
  onRealtimeASRError: (code: number, message: string) => console.log('error', code, message),
  onRealtimeASRVolume: (volume: number) => volume > 90 && console.log('loud'),
};
const asr = new KQRealtimeASRNapi();
asr.setListener(asrListener);
asr.startRealtimeASR({
  sdkAppId: '1400000000',
  userSig: 'signature',
  voiceId: 'voice-1',
  sourceLanguage: 'en',
  enableCustomCapture: true,
});
asr.feedPcmData(new Int16Array(320).buffer, 16000, 1);
const answer: string = asr.callExperimentalAPI(JSON.stringify({ api: 'setExtraParams', params: {} }));
asr.stopRealtimeASR();
asr.destroy();
// @ts-expect-error: the samples go in an ArrayBuffer, not a typed array
asr.feedPcmData(new Int16Array(320), 16000, 1);
// @ts-expect-error: enableCustomCapture is required
asr.startRealtimeASR({ sdkAppId: '1', userSig: 's', voiceId: 'v', sourceLanguage: 'en' });
// @ts-expect-error: a message is an object, not its text
asr.setListener({ onReceiveRealtimeASRMessage: (text: string) => console.log(text) });

// Synthesis with PCM frames.
const tts = new VAVodeviruRAVOrud();
tts.setListener({
  onStarted: () => console.log('synthesis started'),
  onSynthesizedAudioFrame: (frame: TtsAudioFrame) => console.log(frame.pcmData.byteLength),
  onCompleted: (code: number, message: string) => console.log('completed', code, message),
});
const started = tts.start({ mode: 1, voiceName: 'voice', audioOutputMode: 1 });
if (started !== 0) console.log('start refused', started);
tts.appendText('text-1', 'Hello.', true);
tts.setSpeed(1.5);
tts.setListener(null);
tts.destroy();
// @ts-expect-error: voiceName is required
tts.start({ mode: 1 });
// @ts-expect-error: isEnd is a boolean
tts.appendText('text-1', 'Hello.', 1);

// The denoise player.
const player = new KQAudioDenoisePlayerNapi();
player.setListener({
  onProgress: (positionMs: number, durationMs: number) => console.log(positionMs, durationMs),
  onCompleted: (code: number) => console.log('player completed', code),
});
player.start({ source: '/data/app/files/song.mp3', denoiserType: 1 });
player.setVolume(150);
player.seekTo(1000);
const duration: number = player.getDuration();
console.log(answer, duration);
player.destroy();
// @ts-expect-error: the player's listener cannot be cleared
player.setListener(null);
// @ts-expect-error: there is no such method
player.release();
