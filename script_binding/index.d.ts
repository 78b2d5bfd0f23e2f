// Type declarations of the native module miravasdk_sonaric for TypeScript
// and ArkTS callers. The build copies this file next to the module
// (miravasdk_sonaric.node); an application maps the module's name to it, as
// an OpenHarmony package does with the "types" entry of its oh-package.json5.
//
// Every class and every method the module exports is declared here, and
// nothing else: tests/script_binding/typings.test.js compares the two, so
// keep one class per `export declare class` block, one member per line.
//
// Threads: everything runs on the JS thread, events included. Listener
// objects are held weakly, and an SDK object that nothing references is
// collected and stops: keep both for as long as their events matter, in a
// field of a long-lived object (in a script, on globalThis; a top-level
// const of a program file is not enough), or they stop once the engine
// collects them. The log listener's onLog function is kept until the log
// callback is replaced or removed.
// Methods throw a TypeError ("[Name] invalid arguments: the number of
// arguments must be N", "[Name] napi_typeof args[i] error") for a wrong
// argument count or type, and ("[Name] field must be a string", e.g.
// "[StartRealtimeASR] sdkAppId must be a string") for a field of an options
// object that is missing when required or of the wrong type, before
// anything runs.

// ---- napiOnLoad ------------------------------------------------------------

/** The application's folders, read once by napiOnLoad: cacheDir and filesDir
 * are required, the others must be strings when given (else napiOnLoad
 * throws a TypeError naming the folder). */
export interface ApplicationContext {
  cacheDir: string;
  tempDir?: string;
  filesDir: string;
  databaseDir?: string;
  preferencesDir?: string;
  bundleCodeDir?: string;
  distributedFilesDir?: string;
}

/** The UI ability's context (UIAbilityContext on OpenHarmony). */
export interface AbilityContext {
  filesDir?: string;
  /** Called once, with this = the context; the folders come from its answer. */
  getApplicationContext(): ApplicationContext;
}

/** The system-information bridge. The module adds its nativeSet* functions
 * to this object and then calls nativeInitialize. */
export interface MiravaSystemInfoBridge {
  nativeInitialize(applicationContext: ApplicationContext | undefined): void;
  /** Asked to report background changes through nativeSetAppBackgroundState. */
  nativeListenAppBackgroundState?(): void;
  /** The application's memory use; a number, else the question goes unanswered. */
  nativeGetAppMemoryUsage?(): number;
  /** The microphone permission state. */
  nativeGetMicPermission?(): number;
  /** Set by napiOnLoad. apiLevel: a whole number. */
  nativeSetDeviceInfo?: (info0: string, info1: string, info2: string, info3: string,
                         apiLevel: number) => void;
  /** Set by napiOnLoad. */
  nativeSetApplicationInfo?: (info0: string, info1: string, info2: string) => void;
  /** Set by napiOnLoad. state: a whole number from 0 to 2^32 - 1. */
  nativeSetAppBackgroundState?: (state: number) => void;
  /** Set by napiOnLoad. type: a whole number from 0 to 2^32 - 1. */
  nativeSetNetworkType?: (type: number) => void;
}

/** The script log bridge. */
export interface MiravaLogBridge {
  /**
   * Set by napiOnLoad: writes "[tag]message" to the SDK's log. level 1 and 2
   * information, 3 warning, 4 error, 5 fatal (logged; the process goes on),
   * anything else information.
   */
  nativeWriteLogToNative?: (level: number, tag: string, message: string) => void;
}

/** An instance of the application's MiravaAudioEventMonitor class, made by
 * the SDK with no arguments when the audio engine starts. */
export interface MiravaAudioEventMonitorInstance {
  /** Starts watching telephone calls and the application's background
   * state; context is the application context. */
  nativeStartMonitoring(context: ApplicationContext | undefined): void;
  nativeStopMonitoring(context: ApplicationContext | undefined): void;
  /** Set by the SDK before nativeStartMonitoring; states are numbers. */
  nativeNotifyBackgroundStateChange?: (state: number) => void;
  nativeNotifyTelephoneStateChange?: (state: number) => void;
}

/** An instance of the application's MiravaAudioRoutingManager class, made by
 * the SDK with no arguments when the audio engine starts. */
export interface MiravaAudioRoutingManagerInstance {
  nativeStartMonitoring(): void;
  nativeStopMonitoring(): void;
  /** The audio scene, a number. */
  nativeGetAudioScene(): number;
  /** The current output device type, a number. */
  nativeGetCurrentOutputDevice(): number;
  nativeCheckAudioSceneUpdate(): void;
  nativeNotifyTrackedAudioUsageChange(): void;
  /** Set by the SDK before nativeStartMonitoring. */
  nativeNotifyAudioSceneChange?: () => void;
  nativeNotifyPreferredOutputDeviceChange?: () => void;
  nativeGetTrackedAudioUsage?: () => number;
}

/** Asks the user for the microphone permission. */
export interface MiravaAudioPermissionRequesterBridge {
  /** Called once per request with the UI ability's context; must call
   * granted(true) or granted(false) exactly once. */
  nativeRequestMicPermission(abilityContext: AbilityContext,
                             granted: (granted: boolean) => void): void;
}

/** The bridge object the application hands to napiOnLoad. MiravaSystemInfo
 * and MiravaLog are required (napiOnLoad throws a TypeError naming a missing
 * one). The audio bridges are optional: without one, the SDK logs one
 * warning saying what will not work (calls and background state, audio
 * routes, the microphone permission). */
export interface JsBridgeObject {
  MiravaSystemInfo: MiravaSystemInfoBridge;
  MiravaLog: MiravaLogBridge;
  MiravaAudioEventMonitor?: new () => MiravaAudioEventMonitorInstance;
  MiravaAudioRoutingManager?: new () => MiravaAudioRoutingManagerInstance;
  MiravaAudioPermissionRequester?: MiravaAudioPermissionRequesterBridge;
}

/**
 * Call once, before the classes are used, with the ability's context and the
 * bridge object. Records the JS thread, keeps both objects and the
 * application context, reads the application's folders, and adds the
 * native functions to the bridge objects. Returns 0.
 */
export declare function napiOnLoad(abilityContext: AbilityContext,
                                   bridgeObject: JsBridgeObject): number;

// ---- KQRealtimeASRNapi: streaming recognition ------------------------------

/** What startRealtimeASR takes; every property is required (a missing or
 * mistyped one throws a TypeError naming it). */
export interface RealtimeASRParams {
  sdkAppId: string;
  /** A credential: never logged. */
  userSig: string;
  voiceId: string;
  sourceLanguage: string;
  /** true: the application feeds the audio (feedPcmData); false: the microphone. */
  enableCustomCapture: boolean;
}

/** One recognition result. Times are milliseconds on the recognition's
 * timeline, -1 when unknown. */
export interface RealtimeASRMessage {
  segmentId: string;
  sourceText: string;
  /** false while the segment is still being typed; true once it is final. */
  isCompleted: boolean;
  speakerId: number;
  startTime: number;
  endTime: number;
  extraInfo: string;
}

/** The recognizer's events; a missing function drops its event. */
export interface RealtimeASRListener {
  /** The connection is open; again after every successful reconnect. */
  onRealtimeASRStarted?: (voiceId: string) => void;
  onReceiveRealtimeASRMessage?: (message: RealtimeASRMessage) => void;
  /** The recognition ended after stopRealtimeASR. */
  onRealtimeASRStopped?: () => void;
  /** The recognition ended with an error (after the reconnects ran out, for a
   * retryable one). */
  onRealtimeASRError?: (code: number, message: string) => void;
  /** 0 (silence) to 100 (full scale), per 20 ms of audio. */
  onRealtimeASRVolume?: (volume: number) => void;
}

export declare class KQRealtimeASRNapi {
  constructor();
  /** Replaces the listener (held weakly); it cannot be cleared. */
  setListener(listener: RealtimeASRListener): void;
  startRealtimeASR(params: RealtimeASRParams): void;
  stopRealtimeASR(): void;
  /** 16-bit PCM, channels interleaved; sampleRate and channels whole numbers >= 1. */
  feedPcmData(buffer: ArrayBuffer, sampleRate: number, channels: number): void;
  /** A JSON command {"api": ..., "params": {...}}; answers "". */
  callExperimentalAPI(json: string): string;
  /** Releases the recognizer; later calls do nothing. */
  destroy(): void;
}

// ---- VAVodeviruRAVOrud: realtime synthesis ---------------------------------

/** The online service's credential. */
export interface TtsOnlineCredential {
  appId?: string;
  userId?: string;
  /** A credential: never logged. */
  userSig?: string;
}

/** What start takes. A field that is given must have its type (else a
 * TypeError names it); a missing voiceName or credential is answered 2. */
export interface TtsStartOptions {
  /** 0 online (default), 1 offline, 2 both (the backend that starts first
   * speaks the run); other values read as 0. Offline synthesis needs its
   * voice and common resource folders, set before start with
   * callExperimentalAPI ("setOfflineVoiceResourcePath",
   * "setOfflineCommonResourcePath"); without them the run ends with
   * onCompleted(2, "offline init failed"). */
  mode?: number;
  /** Required in modes 0 and 2. */
  online?: TtsOnlineCredential;
  voiceName: string;
  /** 0 play only (default), 1 PCM frames only, 2 both; other values read as 0. */
  audioOutputMode?: number;
}

/** One piece of synthesized audio. */
export interface TtsAudioFrame {
  /** A copy of the PCM (signed 16-bit little-endian, interleaved); may be empty. */
  pcmData: ArrayBuffer;
  pcmDataSize: number;
  sampleRate: number;
  channelCount: number;
  bitWidth: number;
  textId: string;
  textSlice: string;
  /** Fraction of the text spoken up to the end of this frame. */
  progress: number;
}

/** The synthesis events; a missing function drops its event. */
export interface TtsListener {
  onStarted?: () => void;
  onPlaybackProgress?: (textId: string, textSlice: string) => void;
  onSynthesizedAudioFrame?: (frame: TtsAudioFrame) => void;
  /** Once per run: 0 when all text was spoken ("") or the run was stopped
   * ("stopped"); 2 invalid parameters, 1 refused by the service, 200 online
   * failure, 201 network, 202 HTTP or service error, 203 user signature
   * rejected, 100-103 offline failures, 300 no player for the audio. */
  onCompleted?: (code: number, message: string) => void;
}

/** Result codes are numbers, 0 for success; every method answers undefined
 * after destroy(). */
export declare class VAVodeviruRAVOrud {
  constructor();
  /** null clears the listener. */
  setListener(listener: TtsListener | null): void;
  /** 0 accepted, 1 not idle, 2 empty voiceName or missing online credential. */
  start(options: TtsStartOptions): number | undefined;
  /** Ends the run with onCompleted(0, "stopped"); no frame or progress of
   * it reaches the listener after this call. */
  stop(): number | undefined;
  /** 3: not supported. */
  pause(): number | undefined;
  /** 3: not supported. */
  resume(): number | undefined;
  /** Drops the queued text and audio, and every frame or progress of that
   * text not yet reported; the run goes on and takes new text. */
  clear(): number | undefined;
  /** Every sentence completed so far is synthesized; the rest waits for more
   * text or isEnd. 0 accepted, 1 not started or input already ended, 2 empty
   * text without isEnd. */
  appendText(textId: string, text: string, isEnd: boolean): number | undefined;
  /** Any finite number, held to 0..150 (100 unchanged) and cut to a whole
   * number. */
  setVolume(volume: number): number | undefined;
  /** 0.5 to 3.0 (1 normal); 2 outside. */
  setSpeed(speed: number): number | undefined;
  callExperimentalAPI(json: string): string | undefined;
  destroy(): void;
}

// ---- KQAudioDenoisePlayerNapi: the denoise player --------------------------

/** What start takes: a missing or mistyped source, or a denoiserType that
 * is not a number, throws a TypeError naming it. */
export interface DenoisePlayerOptions {
  /** A local file or an http(s) URL. */
  source: string;
  /** 0 plays the audio unchanged; anything else (default) denoises it. */
  denoiserType?: number;
}

/** The player's events; a missing function drops its event. */
export interface DenoisePlayerListener {
  onStarted?: () => void;
  /** Milliseconds. */
  onProgress?: (positionMs: number, durationMs: number) => void;
  /** 0 played to the end, 1 stopped, 3 engine unavailable, 4 source not
   * there, unreachable, or a local file that is not audio, 5 a URL whose
   * content is not audio, 6 any other failure (docs/api.md lists them). */
  onCompleted?: (code: number, message: string) => void;
}

export declare class KQAudioDenoisePlayerNapi {
  constructor();
  /** Replaces the listener (held weakly); it cannot be cleared. */
  setListener(listener: DenoisePlayerListener): void;
  /** Replaces any current playback. */
  start(options: DenoisePlayerOptions): void;
  stop(): void;
  pause(): void;
  resume(): void;
  /** 0 to 200 (100: the source's own level); other values are held to the range. */
  setVolume(volume: number): void;
  /** Milliseconds from the start of the source. */
  seekTo(positionMs: number): void;
  /** Milliseconds; -1 while unknown and after destroy(). */
  getDuration(): number;
  callExperimentalAPI(json: string): string;
  /** Stops and releases the player; later calls do nothing. */
  destroy(): void;
}

// ---- KQSonaricLogNapi: the SDK's log ---------------------------------------

/** Receives the SDK's log lines on the JS thread. */
export interface LogListener {
  /** level: 0 all, 2 information, 3 warning, 4 error, 5 fatal, 6 none. */
  onLog: (message: string, level: number) => void;
}

/** Process-wide log settings; any instance sets them. */
export declare class KQSonaricLogNapi {
  constructor();
  /**
   * The lowest level logged: 0 and 1 everything, 2 information, 3 warning,
   * 4 error, 5 fatal; 6 and any other whole number act as 5, since fatal
   * lines are always logged (to standard error too).
   */
  setLogLevel(level: number): void;
  /** The folder of the SDK's log files. */
  setLogPath(path: string): void;
  /** Replaces the log listener (its onLog is kept); null or undefined removes it. */
  setLogCallback(listener: LogListener | null | undefined): void;
}
