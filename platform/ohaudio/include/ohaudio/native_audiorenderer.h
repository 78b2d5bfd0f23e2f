// OH_AudioRenderer: a playout stream. While running, its thread asks the
// write-data callback for one buffer every (frames per callback / rate)
// seconds and plays the buffer into the process's playout sink (a WAV file,
// a memory buffer or nothing; see ohaudio_test_control.h).
//
//   OH_AudioRenderer_Start(renderer);    // callbacks begin
//   OH_AudioRenderer_Stop(renderer);     // no data callback after this returns
//   OH_AudioRenderer_Release(renderer);  // the handle is gone
//
// Threads: any thread, never from inside a callback of the same stream
// (Stop and Release answer AUDIOSTREAM_ERROR_ILLEGAL_STATE there). Calls on
// one stream are serialized; Stop and Release wait for a running callback.
// Ownership: the caller owns the handle until Release, which frees it.
// Errors: AUDIOSTREAM_ERROR_INVALID_PARAM for null arguments;
// AUDIOSTREAM_ERROR_ILLEGAL_STATE for Start while running, or Stop while
// neither running nor paused.
#ifndef PLATFORM_OHAUDIO_INCLUDE_OHAUDIO_NATIVE_AUDIORENDERER_H_
#define PLATFORM_OHAUDIO_INCLUDE_OHAUDIO_NATIVE_AUDIORENDERER_H_

#include "ohaudio/native_audiostream_base.h"

#ifdef __cplusplus
extern "C" {
#endif

// Prepared, stopped or paused -> running.
OH_AudioStream_Result OH_AudioRenderer_Start(OH_AudioRenderer* renderer);
// Running or paused -> stopped; a WAV file sink's header is brought up to date.
OH_AudioStream_Result OH_AudioRenderer_Stop(OH_AudioRenderer* renderer);
// Stops when needed, waits for running callbacks and frees the stream.
OH_AudioStream_Result OH_AudioRenderer_Release(OH_AudioRenderer* renderer);
OH_AudioStream_Result OH_AudioRenderer_GetCurrentState(OH_AudioRenderer* renderer,
                                                       OH_AudioStream_State* state);
OH_AudioStream_Result OH_AudioRenderer_GetSamplingRate(OH_AudioRenderer* renderer, int32_t* rate);
OH_AudioStream_Result OH_AudioRenderer_GetChannelCount(OH_AudioRenderer* renderer,
                                                       int32_t* channelCount);
OH_AudioStream_Result OH_AudioRenderer_GetFrameSizeInCallback(OH_AudioRenderer* renderer,
                                                              int32_t* frameSize);
// The usage granted: the one asked for.
OH_AudioStream_Result OH_AudioRenderer_GetRendererInfo(OH_AudioRenderer* renderer,
                                                       OH_AudioStream_Usage* usage);

#ifdef __cplusplus
}
#endif

#endif  // PLATFORM_OHAUDIO_INCLUDE_OHAUDIO_NATIVE_AUDIORENDERER_H_
