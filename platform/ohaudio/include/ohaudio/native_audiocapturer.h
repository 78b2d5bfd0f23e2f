// OH_AudioCapturer: a capture stream. While running, its thread reads one
// buffer every (frames per callback / rate) seconds from the process's
// capture source (a WAV file, a memory buffer or a generator; see
// ohaudio_test_control.h) and hands it to the read-data callback.
//
//   OH_AudioCapturer_Start(capturer);    // callbacks begin
//   OH_AudioCapturer_Stop(capturer);     // no data callback after this returns
//   OH_AudioCapturer_Release(capturer);  // the handle is gone
//
// Threads, ownership and errors: as for OH_AudioRenderer.
#ifndef PLATFORM_OHAUDIO_INCLUDE_OHAUDIO_NATIVE_AUDIOCAPTURER_H_
#define PLATFORM_OHAUDIO_INCLUDE_OHAUDIO_NATIVE_AUDIOCAPTURER_H_

#include "ohaudio/native_audiostream_base.h"

#ifdef __cplusplus
extern "C" {
#endif

// Prepared, stopped or paused -> running.
OH_AudioStream_Result OH_AudioCapturer_Start(OH_AudioCapturer* capturer);
// Running or paused -> stopped.
OH_AudioStream_Result OH_AudioCapturer_Stop(OH_AudioCapturer* capturer);
// Stops when needed, waits for running callbacks and frees the stream.
OH_AudioStream_Result OH_AudioCapturer_Release(OH_AudioCapturer* capturer);
OH_AudioStream_Result OH_AudioCapturer_GetCurrentState(OH_AudioCapturer* capturer,
                                                       OH_AudioStream_State* state);
OH_AudioStream_Result OH_AudioCapturer_GetSamplingRate(OH_AudioCapturer* capturer, int32_t* rate);
OH_AudioStream_Result OH_AudioCapturer_GetChannelCount(OH_AudioCapturer* capturer,
                                                       int32_t* channelCount);

#ifdef __cplusplus
}
#endif

#endif  // PLATFORM_OHAUDIO_INCLUDE_OHAUDIO_NATIVE_AUDIOCAPTURER_H_
