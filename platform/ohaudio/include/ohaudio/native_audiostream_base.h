// Audio stream types of the OHAudio stand-in: handles, results, formats,
// states, interruption events and the renderer and capturer callback sets,
// under the names the platform gives them. Only what the audio engine's
// device layer uses is here.
//
//   OH_AudioRenderer_Callbacks callbacks = {OnWriteData, OnStreamEvent, OnInterrupt, OnError};
//   OH_AudioStreamBuilder_SetRendererCallback(builder, callbacks, player);
//
// Threads: a stream's data callback runs on that stream's own thread, only
// between a successful Start and the return of Stop (or Release). Stream
// event, interruption and error callbacks may arrive on any thread in any
// state until Release returns; in this stand-in they arrive on the thread
// that injected them (ohaudio_test_control.h). No callback may Stop or
// Release its own stream.
//
// Ownership: handles are owned by the caller from Create/Generate until
// Destroy/Release; the user data is the caller's and must outlive the stream.
//
// Errors: every call answers an OH_AudioStream_Result.
#ifndef PLATFORM_OHAUDIO_INCLUDE_OHAUDIO_NATIVE_AUDIOSTREAM_BASE_H_
#define PLATFORM_OHAUDIO_INCLUDE_OHAUDIO_NATIVE_AUDIOSTREAM_BASE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  AUDIOSTREAM_SUCCESS = 0,
  AUDIOSTREAM_ERROR_INVALID_PARAM = 1,
  // The call does not fit the stream's state (e.g. Start while running).
  AUDIOSTREAM_ERROR_ILLEGAL_STATE = 2,
  AUDIOSTREAM_ERROR_SYSTEM = 3,
  AUDIOSTREAM_ERROR_UNSUPPORTED_FORMAT = 4,
} OH_AudioStream_Result;

typedef enum {
  AUDIOSTREAM_TYPE_RENDERER = 1,
  AUDIOSTREAM_TYPE_CAPTURER = 2,
} OH_AudioStream_Type;

// Only AUDIOSTREAM_SAMPLE_S16LE is played and captured here.
typedef enum {
  AUDIOSTREAM_SAMPLE_U8 = 0,
  AUDIOSTREAM_SAMPLE_S16LE = 1,
  AUDIOSTREAM_SAMPLE_S24LE = 2,
  AUDIOSTREAM_SAMPLE_S32LE = 3,
} OH_AudioStream_SampleFormat;

typedef enum {
  AUDIOSTREAM_ENCODING_TYPE_RAW = 0,
} OH_AudioStream_EncodingType;

typedef enum {
  AUDIOSTREAM_USAGE_UNKNOWN = 0,
  AUDIOSTREAM_USAGE_MUSIC = 1,
  AUDIOSTREAM_USAGE_VOICE_COMMUNICATION = 2,
  AUDIOSTREAM_USAGE_VOICE_ASSISTANT = 3,
  AUDIOSTREAM_USAGE_ALARM = 4,
  AUDIOSTREAM_USAGE_VOICE_MESSAGE = 5,
  AUDIOSTREAM_USAGE_RINGTONE = 6,
  AUDIOSTREAM_USAGE_NOTIFICATION = 7,
  AUDIOSTREAM_USAGE_ACCESSIBILITY = 8,
  AUDIOSTREAM_USAGE_MOVIE = 10,
  AUDIOSTREAM_USAGE_GAME = 11,
  AUDIOSTREAM_USAGE_AUDIOBOOK = 12,
  AUDIOSTREAM_USAGE_NAVIGATION = 13,
  AUDIOSTREAM_USAGE_VIDEO_COMMUNICATION = 17,
} OH_AudioStream_Usage;

typedef enum {
  AUDIOSTREAM_LATENCY_MODE_NORMAL = 0,
  AUDIOSTREAM_LATENCY_MODE_FAST = 1,
} OH_AudioStream_LatencyMode;

// A generated stream is prepared; Start makes it running, Stop stopped. A
// forced pause interruption pauses it, a forced stop interruption stops it.
// Release ends it (the handle is gone afterwards).
typedef enum {
  AUDIOSTREAM_STATE_INVALID = -1,
  AUDIOSTREAM_STATE_NEW = 0,
  AUDIOSTREAM_STATE_PREPARED = 1,
  AUDIOSTREAM_STATE_RUNNING = 2,
  AUDIOSTREAM_STATE_STOPPED = 3,
  AUDIOSTREAM_STATE_RELEASED = 4,
  AUDIOSTREAM_STATE_PAUSED = 5,
} OH_AudioStream_State;

typedef enum {
  AUDIOSTREAM_SOURCE_TYPE_INVALID = -1,
  AUDIOSTREAM_SOURCE_TYPE_MIC = 0,
  AUDIOSTREAM_SOURCE_TYPE_VOICE_RECOGNITION = 1,
  AUDIOSTREAM_SOURCE_TYPE_PLAYBACK_CAPTURE = 2,
  AUDIOSTREAM_SOURCE_TYPE_VOICE_COMMUNICATION = 7,
} OH_AudioStream_SourceType;

typedef enum {
  // The stream's output or input device changed.
  AUDIOSTREAM_EVENT_ROUTING_CHANGED = 0,
} OH_AudioStream_Event;

typedef enum {
  // The system already acted on the stream (paused or stopped it).
  AUDIOSTREAM_INTERRUPT_FORCE = 0,
  // The application decides what to do.
  AUDIOSTREAM_INTERRUPT_SHARE = 1,
} OH_AudioInterrupt_ForceType;

typedef enum {
  AUDIOSTREAM_INTERRUPT_HINT_NONE = 0,
  AUDIOSTREAM_INTERRUPT_HINT_RESUME = 1,
  AUDIOSTREAM_INTERRUPT_HINT_PAUSE = 2,
  AUDIOSTREAM_INTERRUPT_HINT_STOP = 3,
  AUDIOSTREAM_INTERRUPT_HINT_DUCK = 4,
  AUDIOSTREAM_INTERRUPT_HINT_UNDUCK = 5,
} OH_AudioInterrupt_Hint;

typedef struct OH_AudioStreamBuilderStruct OH_AudioStreamBuilder;
typedef struct OH_AudioRendererStruct OH_AudioRenderer;
typedef struct OH_AudioCapturerStruct OH_AudioCapturer;

// A null member is not called. Results of the callbacks are not read.
typedef struct OH_AudioRenderer_Callbacks_Struct {
  // Fill |buffer| (|length| bytes of interleaved samples, zeroed beforehand
  // unless the test control fills it otherwise).
  int32_t (*OH_AudioRenderer_OnWriteData)(OH_AudioRenderer* renderer,
                                          void* userData,
                                          void* buffer,
                                          int32_t length);
  int32_t (*OH_AudioRenderer_OnStreamEvent)(OH_AudioRenderer* renderer,
                                            void* userData,
                                            OH_AudioStream_Event event);
  int32_t (*OH_AudioRenderer_OnInterruptEvent)(OH_AudioRenderer* renderer,
                                               void* userData,
                                               OH_AudioInterrupt_ForceType type,
                                               OH_AudioInterrupt_Hint hint);
  int32_t (*OH_AudioRenderer_OnError)(OH_AudioRenderer* renderer,
                                      void* userData,
                                      OH_AudioStream_Result error);
} OH_AudioRenderer_Callbacks;

typedef struct OH_AudioCapturer_Callbacks_Struct {
  // |buffer| holds |length| bytes of captured interleaved samples.
  int32_t (*OH_AudioCapturer_OnReadData)(OH_AudioCapturer* capturer,
                                         void* userData,
                                         void* buffer,
                                         int32_t length);
  int32_t (*OH_AudioCapturer_OnStreamEvent)(OH_AudioCapturer* capturer,
                                            void* userData,
                                            OH_AudioStream_Event event);
  int32_t (*OH_AudioCapturer_OnInterruptEvent)(OH_AudioCapturer* capturer,
                                               void* userData,
                                               OH_AudioInterrupt_ForceType type,
                                               OH_AudioInterrupt_Hint hint);
  int32_t (*OH_AudioCapturer_OnError)(OH_AudioCapturer* capturer,
                                      void* userData,
                                      OH_AudioStream_Result error);
} OH_AudioCapturer_Callbacks;

#ifdef __cplusplus
}
#endif

#endif  // PLATFORM_OHAUDIO_INCLUDE_OHAUDIO_NATIVE_AUDIOSTREAM_BASE_H_
