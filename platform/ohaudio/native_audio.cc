// The OHAudio calls: stream builder, renderer and capturer.

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "internal/audio_stream.h"
#include "internal/endpoints.h"
#include "ohaudio/native_audiocapturer.h"
#include "ohaudio/native_audiorenderer.h"
#include "ohaudio/native_audiostreambuilder.h"

using ohaudio::StreamKind;
using ohaudio::internal::AudioStream;

// Settings pile up here through the setters, and a generate call copies them into the stream it
// makes. Later changes to the builder, or its destruction, therefore do not reach streams that
// already exist. The type is fixed at creation and decides which of the setters and generate calls
// below accept the builder.
struct OH_AudioStreamBuilderStruct {
  OH_AudioStream_Type type = AUDIOSTREAM_TYPE_RENDERER;
  int32_t rate = 48000;
  int32_t channels = 2;
  int32_t frames_per_callback = 0;  // 0: 20 ms at the stream's rate
  OH_AudioStream_Usage usage = AUDIOSTREAM_USAGE_MUSIC;
  OH_AudioStream_LatencyMode latency_mode = AUDIOSTREAM_LATENCY_MODE_NORMAL;
  OH_AudioStream_SourceType source_type = AUDIOSTREAM_SOURCE_TYPE_MIC;
  OH_AudioRenderer_Callbacks renderer_callbacks = {};
  OH_AudioCapturer_Callbacks capturer_callbacks = {};
  // Shared by both callback tables; the type check in the callback setters lets just one of them
  // fill it for a given builder.
  void* user_data = nullptr;
};

namespace {

// What renderer buffers hold before each data callback.
std::atomic<int16_t> g_renderer_buffer_fill{0};

// Resolved when a stream is generated, not when a setter runs, so rate and frame size may be set
// in either order. The division truncates: 48000 gives 960 frames, 11025 gives 220. The lowest
// rate the setter takes, 8000, still gives 160, so the default is never zero.
int32_t FramesPerCallback(const OH_AudioStreamBuilder& builder) {
  return builder.frames_per_callback > 0 ? builder.frames_per_callback : builder.rate / 50;
}

// Takes a plain integer because a C caller can pass a number that is no enumerator. The value 9 is
// refused even inside the range, and video communication is tested on its own beside the range.
bool IsKnownUsage(int32_t usage) {
  return (usage >= AUDIOSTREAM_USAGE_UNKNOWN && usage <= AUDIOSTREAM_USAGE_NAVIGATION &&
          usage != 9) ||
         usage == AUDIOSTREAM_USAGE_VIDEO_COMMUNICATION;
}

bool IsKnownSourceType(int32_t source_type) {
  return source_type == AUDIOSTREAM_SOURCE_TYPE_MIC ||
         source_type == AUDIOSTREAM_SOURCE_TYPE_VOICE_RECOGNITION ||
         source_type == AUDIOSTREAM_SOURCE_TYPE_PLAYBACK_CAPTURE ||
         source_type == AUDIOSTREAM_SOURCE_TYPE_VOICE_COMMUNICATION;
}

// The data callbacks take their length in bytes, not samples or frames: 960 stereo frames are 1920
// samples, so 3840 bytes. The cast cannot overflow for one period, since generated streams hold at
// most 192000 frames of 16 channels, or 6144000 bytes.
int32_t ByteLength(size_t sample_count) {
  return static_cast<int32_t>(sample_count * sizeof(int16_t));
}

}  // namespace

// The playing side of a stream. AudioStream owns the thread, pace and state and calls the
// overrides here, which pass samples to the sink and events to the application's C callbacks. The
// members are const and set before the thread can start, so the overrides read them without a
// lock.
struct OH_AudioRendererStruct final : AudioStream {
  OH_AudioRendererStruct(const OH_AudioStreamBuilder& builder,
                         std::shared_ptr<ohaudio::PlayoutSink> sink)
      : AudioStream(StreamKind::kRenderer,
                    builder.rate,
                    builder.channels,
                    FramesPerCallback(builder)),
        usage(builder.usage),
        latency_mode(builder.latency_mode),
        callbacks(builder.renderer_callbacks),
        user_data(builder.user_data),
        sink(std::move(sink)) {}

  // The order matters: the buffer is filled first, the application then overwrites it, and the
  // sink gets the result. Without a data callback, or where the callback leaves samples untouched,
  // the sink receives the fill value.
  void RunPeriod(int16_t* samples, size_t count) override {
    // Loaded anew each period, so a changed fill value reaches running streams at their next
    // callback. Skipping the fill would send the sink whatever the buffer held before.
    std::fill_n(samples, count, g_renderer_buffer_fill.load());
    if (callbacks.OH_AudioRenderer_OnWriteData != nullptr)
      callbacks.OH_AudioRenderer_OnWriteData(this, user_data, samples, ByteLength(count));
    // The sink counts frames while |count| is in samples: 1920 samples of a stereo stream are 960
    // frames.
    if (sink)
      sink->Write(rate(), channels(), samples, count / channels());
  }

  // Runs once the stream thread has ended, so no Write from this stream can overlap the flush or
  // follow it before the next Start.
  void OnStopped() override {
    if (sink)
      sink->Flush();
  }

  // Each entry is checked by itself, here and in the other overrides, because the table starts out
  // zeroed and an application may fill in only the callbacks it wants.
  void CallInterrupt(OH_AudioInterrupt_ForceType type, OH_AudioInterrupt_Hint hint) override {
    if (callbacks.OH_AudioRenderer_OnInterruptEvent != nullptr)
      callbacks.OH_AudioRenderer_OnInterruptEvent(this, user_data, type, hint);
  }

  // Only forwards the error to the application; the stream's state is not touched here.
  void CallError(OH_AudioStream_Result error) override {
    if (callbacks.OH_AudioRenderer_OnError != nullptr)
      callbacks.OH_AudioRenderer_OnError(this, user_data, error);
  }

  void CallStreamEvent(OH_AudioStream_Event event) override {
    if (callbacks.OH_AudioRenderer_OnStreamEvent != nullptr)
      callbacks.OH_AudioRenderer_OnStreamEvent(this, user_data, event);
  }

  ohaudio::StreamSettings Settings() const override {
    return {rate(), channels(), latency_mode, usage};
  }

  const OH_AudioStream_Usage usage;
  const OH_AudioStream_LatencyMode latency_mode;
  const OH_AudioRenderer_Callbacks callbacks;
  void* const user_data;
  const std::shared_ptr<ohaudio::PlayoutSink> sink;  // null: dropped
};

// The recording side, the mirror of the renderer: samples flow from the source to the application.
// It keeps OnStopped's empty default, as nothing has to be flushed on this side.
struct OH_AudioCapturerStruct final : AudioStream {
  OH_AudioCapturerStruct(const OH_AudioStreamBuilder& builder,
                         std::shared_ptr<ohaudio::CaptureSource> source)
      : AudioStream(StreamKind::kCapturer,
                    builder.rate,
                    builder.channels,
                    FramesPerCallback(builder)),
        latency_mode(builder.latency_mode),
        callbacks(builder.capturer_callbacks),
        user_data(builder.user_data),
        source(std::move(source)) {}

  ohaudio::StreamSettings Settings() const override {
    // A capturer has no usage, so the field that holds a renderer's usage is 0.
    return {rate(), channels(), latency_mode, 0};
  }

  // Reads before calling the application, so the callback sees this period's samples. The read
  // happens even without a data callback, so the source is still consumed at the stream's pace.
  void RunPeriod(int16_t* samples, size_t count) override {
    source->Read(rate(), channels(), samples, count / channels());
    if (callbacks.OH_AudioCapturer_OnReadData != nullptr)
      callbacks.OH_AudioCapturer_OnReadData(this, user_data, samples, ByteLength(count));
  }

  void CallInterrupt(OH_AudioInterrupt_ForceType type, OH_AudioInterrupt_Hint hint) override {
    if (callbacks.OH_AudioCapturer_OnInterruptEvent != nullptr)
      callbacks.OH_AudioCapturer_OnInterruptEvent(this, user_data, type, hint);
  }

  void CallError(OH_AudioStream_Result error) override {
    if (callbacks.OH_AudioCapturer_OnError != nullptr)
      callbacks.OH_AudioCapturer_OnError(this, user_data, error);
  }

  void CallStreamEvent(OH_AudioStream_Event event) override {
    if (callbacks.OH_AudioCapturer_OnStreamEvent != nullptr)
      callbacks.OH_AudioCapturer_OnStreamEvent(this, user_data, event);
  }

  const OH_AudioStream_LatencyMode latency_mode;
  const OH_AudioCapturer_Callbacks callbacks;
  void* const user_data;
  // Used without a null check in RunPeriod. This relies on the generate call building a capturer
  // only after SelectCaptureSource succeeded, which promises a source.
  const std::shared_ptr<ohaudio::CaptureSource> source;
};

extern "C" {

// On failure |*builder| is left unwritten. On success the caller owns the builder and gives it
// back through OH_AudioStreamBuilder_Destroy.
OH_AudioStream_Result OH_AudioStreamBuilder_Create(OH_AudioStreamBuilder** builder,
                                                   OH_AudioStream_Type type) {
  if (builder == nullptr ||
      (type != AUDIOSTREAM_TYPE_RENDERER && type != AUDIOSTREAM_TYPE_CAPTURER)) {
    return AUDIOSTREAM_ERROR_INVALID_PARAM;
  }
  *builder = new OH_AudioStreamBuilder();
  (*builder)->type = type;
  return AUDIOSTREAM_SUCCESS;
}

// Streams generated from the builder live on, since they hold their own copies of its settings.
OH_AudioStream_Result OH_AudioStreamBuilder_Destroy(OH_AudioStreamBuilder* builder) {
  if (builder == nullptr)
    return AUDIOSTREAM_ERROR_INVALID_PARAM;
  delete builder;
  return AUDIOSTREAM_SUCCESS;
}

// Both bounds are inclusive, and a refused rate leaves the earlier one in place. Whether a capture
// source can serve the rate is found out only when the capturer is generated.
OH_AudioStream_Result OH_AudioStreamBuilder_SetSamplingRate(OH_AudioStreamBuilder* builder,
                                                            int32_t rate) {
  if (builder == nullptr || rate < 8000 || rate > 192000)
    return AUDIOSTREAM_ERROR_INVALID_PARAM;
  builder->rate = rate;
  return AUDIOSTREAM_SUCCESS;
}

OH_AudioStream_Result OH_AudioStreamBuilder_SetChannelCount(OH_AudioStreamBuilder* builder,
                                                            int32_t channelCount) {
  // The lower bound also protects RunPeriod, which divides by the channel count.
  if (builder == nullptr || channelCount < 1 || channelCount > 16)
    return AUDIOSTREAM_ERROR_INVALID_PARAM;
  builder->channels = channelCount;
  return AUDIOSTREAM_SUCCESS;
}

// Nothing is stored, because the whole layer works on 16-bit samples; the answer only tells the
// caller whether the requested format is that one.
OH_AudioStream_Result OH_AudioStreamBuilder_SetSampleFormat(OH_AudioStreamBuilder* builder,
                                                            OH_AudioStream_SampleFormat format) {
  if (builder == nullptr)
    return AUDIOSTREAM_ERROR_INVALID_PARAM;
  return format == AUDIOSTREAM_SAMPLE_S16LE ? AUDIOSTREAM_SUCCESS
                                            : AUDIOSTREAM_ERROR_UNSUPPORTED_FORMAT;
}

OH_AudioStream_Result OH_AudioStreamBuilder_SetEncodingType(
    OH_AudioStreamBuilder* builder,
    OH_AudioStream_EncodingType encodingType) {
  if (builder == nullptr)
    return AUDIOSTREAM_ERROR_INVALID_PARAM;
  // As with the sample format, there is one supported value and so nothing to remember.
  return encodingType == AUDIOSTREAM_ENCODING_TYPE_RAW ? AUDIOSTREAM_SUCCESS
                                                       : AUDIOSTREAM_ERROR_UNSUPPORTED_FORMAT;
}

OH_AudioStream_Result OH_AudioStreamBuilder_SetLatencyMode(OH_AudioStreamBuilder* builder,
                                                           OH_AudioStream_LatencyMode latencyMode) {
  if (builder == nullptr || (latencyMode != AUDIOSTREAM_LATENCY_MODE_NORMAL &&
                             latencyMode != AUDIOSTREAM_LATENCY_MODE_FAST)) {
    return AUDIOSTREAM_ERROR_INVALID_PARAM;
  }
  // Both modes run at the same pace here; the mode is kept for test control.
  builder->latency_mode = latencyMode;
  return AUDIOSTREAM_SUCCESS;
}

OH_AudioStream_Result OH_AudioStreamBuilder_SetRendererInfo(OH_AudioStreamBuilder* builder,
                                                            OH_AudioStream_Usage usage) {
  if (builder == nullptr || builder->type != AUDIOSTREAM_TYPE_RENDERER || !IsKnownUsage(usage))
    return AUDIOSTREAM_ERROR_INVALID_PARAM;
  builder->usage = usage;
  return AUDIOSTREAM_SUCCESS;
}

OH_AudioStream_Result OH_AudioStreamBuilder_SetCapturerInfo(OH_AudioStreamBuilder* builder,
                                                            OH_AudioStream_SourceType sourceType) {
  if (builder == nullptr || builder->type != AUDIOSTREAM_TYPE_CAPTURER ||
      !IsKnownSourceType(sourceType)) {
    return AUDIOSTREAM_ERROR_INVALID_PARAM;
  }
  builder->source_type = sourceType;
  return AUDIOSTREAM_SUCCESS;
}

// Zero is refused, so once a size is set the builder cannot go back to the 20 ms default. The
// limit here is fixed because the rate may still change; the generate calls compare the two. For
// example, 48000 frames pass here but fail to generate at a rate of 44100.
OH_AudioStream_Result OH_AudioStreamBuilder_SetFrameSizeInCallback(OH_AudioStreamBuilder* builder,
                                                                   int32_t frameSize) {
  if (builder == nullptr || frameSize < 1 || frameSize > 192000)
    return AUDIOSTREAM_ERROR_INVALID_PARAM;
  builder->frames_per_callback = frameSize;
  return AUDIOSTREAM_SUCCESS;
}

// The table is copied whole, so a second call replaces every callback and the user data, including
// entries that are null in the new table.
OH_AudioStream_Result OH_AudioStreamBuilder_SetRendererCallback(
    OH_AudioStreamBuilder* builder,
    OH_AudioRenderer_Callbacks callbacks,
    void* userData) {
  if (builder == nullptr || builder->type != AUDIOSTREAM_TYPE_RENDERER)
    return AUDIOSTREAM_ERROR_INVALID_PARAM;
  builder->renderer_callbacks = callbacks;
  builder->user_data = userData;
  return AUDIOSTREAM_SUCCESS;
}

OH_AudioStream_Result OH_AudioStreamBuilder_SetCapturerCallback(
    OH_AudioStreamBuilder* builder,
    OH_AudioCapturer_Callbacks callbacks,
    void* userData) {
  if (builder == nullptr || builder->type != AUDIOSTREAM_TYPE_CAPTURER)
    return AUDIOSTREAM_ERROR_INVALID_PARAM;
  builder->capturer_callbacks = callbacks;
  builder->user_data = userData;
  return AUDIOSTREAM_SUCCESS;
}

// Refuses periods longer than one second: 9600 frames at a rate of 8000 would last 1.2 s. The
// builder is only read, so it can generate further streams. The caller owns the renderer and ends
// it with OH_AudioRenderer_Release.
OH_AudioStream_Result OH_AudioStreamBuilder_GenerateRenderer(OH_AudioStreamBuilder* builder,
                                                             OH_AudioRenderer** audioRenderer) {
  if (builder == nullptr || audioRenderer == nullptr ||
      builder->type != AUDIOSTREAM_TYPE_RENDERER || FramesPerCallback(*builder) > builder->rate) {
    return AUDIOSTREAM_ERROR_INVALID_PARAM;
  }
  // A null sink is a valid choice here, unlike a null source for a capturer; the renderer then
  // runs its callbacks and drops the audio.
  auto* renderer = new OH_AudioRenderer(*builder, ohaudio::internal::SelectPlayoutSink());
  // Kept out of the base constructor because the registry lets other threads call the virtual
  // methods, which need the complete object.
  renderer->Register();
  *audioRenderer = renderer;
  return AUDIOSTREAM_SUCCESS;
}

OH_AudioStream_Result OH_AudioStreamBuilder_GenerateCapturer(OH_AudioStreamBuilder* builder,
                                                             OH_AudioCapturer** audioCapturer) {
  if (builder == nullptr || audioCapturer == nullptr ||
      builder->type != AUDIOSTREAM_TYPE_CAPTURER || FramesPerCallback(*builder) > builder->rate) {
    return AUDIOSTREAM_ERROR_INVALID_PARAM;
  }
  std::shared_ptr<ohaudio::CaptureSource> source;
  // Chosen before the capturer is created, so a failure, such as a source of another rate, returns
  // with nothing to free and |*audioCapturer| unwritten.
  const OH_AudioStream_Result result =
      ohaudio::internal::SelectCaptureSource(builder->rate, &source);
  if (result != AUDIOSTREAM_SUCCESS)
    return result;
  auto* capturer = new OH_AudioCapturer(*builder, std::move(source));
  capturer->Register();
  *audioCapturer = capturer;
  return AUDIOSTREAM_SUCCESS;
}

// These wrappers only reject null; whether the call fits the current state is decided by
// AudioStream.
OH_AudioStream_Result OH_AudioRenderer_Start(OH_AudioRenderer* renderer) {
  return renderer != nullptr ? renderer->Start() : AUDIOSTREAM_ERROR_INVALID_PARAM;
}

OH_AudioStream_Result OH_AudioRenderer_Stop(OH_AudioRenderer* renderer) {
  return renderer != nullptr ? renderer->Stop() : AUDIOSTREAM_ERROR_INVALID_PARAM;
}

// Release ends the thread, leaves the registry and waits for event callbacks in progress, so
// nothing else in the layer uses the object when it is deleted. Deleting without it could let the
// thread call overrides of an object already partly destroyed.
OH_AudioStream_Result OH_AudioRenderer_Release(OH_AudioRenderer* renderer) {
  if (renderer == nullptr)
    return AUDIOSTREAM_ERROR_INVALID_PARAM;
  const OH_AudioStream_Result result = renderer->Release();
  // After a failed release the handle stays valid and still belongs to the caller.
  if (result == AUDIOSTREAM_SUCCESS)
    delete renderer;
  return result;
}

// The answer is a snapshot: a forced pause or stop can change the state right after it is read.
OH_AudioStream_Result OH_AudioRenderer_GetCurrentState(OH_AudioRenderer* renderer,
                                                       OH_AudioStream_State* state) {
  if (renderer == nullptr || state == nullptr)
    return AUDIOSTREAM_ERROR_INVALID_PARAM;
  *state = renderer->state();
  return AUDIOSTREAM_SUCCESS;
}

OH_AudioStream_Result OH_AudioRenderer_GetSamplingRate(OH_AudioRenderer* renderer, int32_t* rate) {
  if (renderer == nullptr || rate == nullptr)
    return AUDIOSTREAM_ERROR_INVALID_PARAM;
  *rate = renderer->rate();
  return AUDIOSTREAM_SUCCESS;
}

OH_AudioStream_Result OH_AudioRenderer_GetChannelCount(OH_AudioRenderer* renderer,
                                                       int32_t* channelCount) {
  if (renderer == nullptr || channelCount == nullptr)
    return AUDIOSTREAM_ERROR_INVALID_PARAM;
  *channelCount = renderer->channels();
  return AUDIOSTREAM_SUCCESS;
}

// Answers the resolved size, so a stream built without a frame size at 48000 reports 960 and not
// 0.
OH_AudioStream_Result OH_AudioRenderer_GetFrameSizeInCallback(OH_AudioRenderer* renderer,
                                                              int32_t* frameSize) {
  if (renderer == nullptr || frameSize == nullptr)
    return AUDIOSTREAM_ERROR_INVALID_PARAM;
  *frameSize = renderer->frames_per_callback();
  return AUDIOSTREAM_SUCCESS;
}

OH_AudioStream_Result OH_AudioRenderer_GetRendererInfo(OH_AudioRenderer* renderer,
                                                       OH_AudioStream_Usage* usage) {
  if (renderer == nullptr || usage == nullptr)
    return AUDIOSTREAM_ERROR_INVALID_PARAM;
  *usage = renderer->usage;
  return AUDIOSTREAM_SUCCESS;
}

OH_AudioStream_Result OH_AudioCapturer_Start(OH_AudioCapturer* capturer) {
  return capturer != nullptr ? capturer->Start() : AUDIOSTREAM_ERROR_INVALID_PARAM;
}

OH_AudioStream_Result OH_AudioCapturer_Stop(OH_AudioCapturer* capturer) {
  return capturer != nullptr ? capturer->Stop() : AUDIOSTREAM_ERROR_INVALID_PARAM;
}

// Follows the renderer's rule: the handle is gone after success and still owned by the caller
// after failure. Deleting the capturer also drops its reference to the source.
OH_AudioStream_Result OH_AudioCapturer_Release(OH_AudioCapturer* capturer) {
  if (capturer == nullptr)
    return AUDIOSTREAM_ERROR_INVALID_PARAM;
  const OH_AudioStream_Result result = capturer->Release();
  if (result == AUDIOSTREAM_SUCCESS)
    delete capturer;
  return result;
}

OH_AudioStream_Result OH_AudioCapturer_GetCurrentState(OH_AudioCapturer* capturer,
                                                       OH_AudioStream_State* state) {
  if (capturer == nullptr || state == nullptr)
    return AUDIOSTREAM_ERROR_INVALID_PARAM;
  *state = capturer->state();
  return AUDIOSTREAM_SUCCESS;
}

OH_AudioStream_Result OH_AudioCapturer_GetSamplingRate(OH_AudioCapturer* capturer, int32_t* rate) {
  if (capturer == nullptr || rate == nullptr)
    return AUDIOSTREAM_ERROR_INVALID_PARAM;
  *rate = capturer->rate();
  return AUDIOSTREAM_SUCCESS;
}

OH_AudioStream_Result OH_AudioCapturer_GetChannelCount(OH_AudioCapturer* capturer,
                                                       int32_t* channelCount) {
  if (capturer == nullptr || channelCount == nullptr)
    return AUDIOSTREAM_ERROR_INVALID_PARAM;
  *channelCount = capturer->channels();
  return AUDIOSTREAM_SUCCESS;
}

}  // extern "C"

namespace ohaudio {

// One value for the whole process, shared by all renderers. It is atomic because stream threads
// read it while a test may be setting it.
void SetRendererBufferFill(int16_t value) {
  g_renderer_buffer_fill.store(value);
}

}  // namespace ohaudio
