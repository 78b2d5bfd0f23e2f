// OH_AudioStreamBuilder: collects the parameters of one renderer or capturer
// stream and generates it.
//
//   OH_AudioStreamBuilder* builder = nullptr;
//   OH_AudioStreamBuilder_Create(&builder, AUDIOSTREAM_TYPE_RENDERER);
//   OH_AudioStreamBuilder_SetSamplingRate(builder, 48000);
//   ... OH_AudioStreamBuilder_SetRendererCallback(builder, callbacks, user_data);
//   OH_AudioStreamBuilder_GenerateRenderer(builder, &renderer);
//   OH_AudioStreamBuilder_Destroy(builder);   // the renderer lives on
//
// Defaults: 48000 Hz, 2 channels, S16LE, raw, normal latency, usage music or
// source microphone, 20 ms of frames per callback, no callbacks.
//
// Threads: one thread at a time per builder.
// Ownership: Create hands the builder to the caller until Destroy; each
// Generate call makes a new stream owned by the caller (see
// native_audiorenderer.h, native_audiocapturer.h).
// Errors: AUDIOSTREAM_ERROR_INVALID_PARAM for a null argument, a value out
// of range, or a call that does not fit the builder's type;
// AUDIOSTREAM_ERROR_UNSUPPORTED_FORMAT for sample formats other than S16LE;
// Generate answers the selection's failure (see ohaudio_test_control.h).
#ifndef PLATFORM_OHAUDIO_INCLUDE_OHAUDIO_NATIVE_AUDIOSTREAMBUILDER_H_
#define PLATFORM_OHAUDIO_INCLUDE_OHAUDIO_NATIVE_AUDIOSTREAMBUILDER_H_

#include "ohaudio/native_audiostream_base.h"

#ifdef __cplusplus
extern "C" {
#endif

OH_AudioStream_Result OH_AudioStreamBuilder_Create(OH_AudioStreamBuilder** builder,
                                                   OH_AudioStream_Type type);
OH_AudioStream_Result OH_AudioStreamBuilder_Destroy(OH_AudioStreamBuilder* builder);

// 8000 to 192000 Hz.
OH_AudioStream_Result OH_AudioStreamBuilder_SetSamplingRate(OH_AudioStreamBuilder* builder,
                                                            int32_t rate);
// 1 to 16 channels.
OH_AudioStream_Result OH_AudioStreamBuilder_SetChannelCount(OH_AudioStreamBuilder* builder,
                                                            int32_t channelCount);
OH_AudioStream_Result OH_AudioStreamBuilder_SetSampleFormat(OH_AudioStreamBuilder* builder,
                                                            OH_AudioStream_SampleFormat format);
OH_AudioStream_Result OH_AudioStreamBuilder_SetEncodingType(
    OH_AudioStreamBuilder* builder,
    OH_AudioStream_EncodingType encodingType);
OH_AudioStream_Result OH_AudioStreamBuilder_SetLatencyMode(OH_AudioStreamBuilder* builder,
                                                           OH_AudioStream_LatencyMode latencyMode);
// Renderer builders only.
OH_AudioStream_Result OH_AudioStreamBuilder_SetRendererInfo(OH_AudioStreamBuilder* builder,
                                                            OH_AudioStream_Usage usage);
// Capturer builders only.
OH_AudioStream_Result OH_AudioStreamBuilder_SetCapturerInfo(OH_AudioStreamBuilder* builder,
                                                            OH_AudioStream_SourceType sourceType);
// Frames per data callback, 1 to 192000; Generate refuses more than one
// second of frames.
OH_AudioStream_Result OH_AudioStreamBuilder_SetFrameSizeInCallback(OH_AudioStreamBuilder* builder,
                                                                   int32_t frameSize);
// Renderer builders only; |userData| is handed to every callback.
OH_AudioStream_Result OH_AudioStreamBuilder_SetRendererCallback(
    OH_AudioStreamBuilder* builder,
    OH_AudioRenderer_Callbacks callbacks,
    void* userData);
// Capturer builders only.
OH_AudioStream_Result OH_AudioStreamBuilder_SetCapturerCallback(
    OH_AudioStreamBuilder* builder,
    OH_AudioCapturer_Callbacks callbacks,
    void* userData);

// A new prepared stream in |audioRenderer| / |audioCapturer|.
OH_AudioStream_Result OH_AudioStreamBuilder_GenerateRenderer(OH_AudioStreamBuilder* builder,
                                                             OH_AudioRenderer** audioRenderer);
OH_AudioStream_Result OH_AudioStreamBuilder_GenerateCapturer(OH_AudioStreamBuilder* builder,
                                                             OH_AudioCapturer** audioCapturer);

#ifdef __cplusplus
}
#endif

#endif  // PLATFORM_OHAUDIO_INCLUDE_OHAUDIO_NATIVE_AUDIOSTREAMBUILDER_H_
