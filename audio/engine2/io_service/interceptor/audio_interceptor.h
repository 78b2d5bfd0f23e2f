// Interceptors: code outside the engine that sees, and may change, the
// audio at fixed points of the capture and playout paths.
//
//   class Tap : public AudioInterceptorListener { ... };
//   filter->AddInterceptor(FROM_HERE, {{16000, 1, 0}, InterceptorId::kInterceptor_After3A, true},
//                          tap);
//
// A listener registers for one point with the format it wants (0 in a field:
// as the frame has it). A read-only listener receives a copy; an in-place
// listener may change the frame and reports through |handled| that it did.
//
// Threads: listeners are called on the audio thread of the point (capture,
// render or the stream's thread) under the point's filter lock: they must
// not register or remove interceptors of the same point from the call.
// Ownership: listeners are held weakly and skipped once gone.
#ifndef AUDIO_ENGINE2_IO_SERVICE_INTERCEPTOR_AUDIO_INTERCEPTOR_H_
#define AUDIO_ENGINE2_IO_SERVICE_INTERCEPTOR_AUDIO_INTERCEPTOR_H_

#include <stdint.h>

#include <string>

namespace mirava {

class AudioFrame;

enum class InterceptorId : int32_t {
  kInterceptor_RawCapture = 0,
  kInterceptor_After3A = 1,
  kInterceptor_AfterEffect = 2,
  kInterceptor_BeforeEncoded = 3,  // no frames pass here
  // Per-stream points of RemoteAudioJitterBuffer tracks, which the track
  // factory never makes.
  kInterceptor_RemoteSingleStreamBeforeVolumeAdjust = 4,
  kInterceptor_RemoteSingleStreamAfterVolumeAdjust = 5,
  kInterceptor_SingleBgmPlayout = 6,
  kInterceptor_PlayoutMixAll = 7,
  kInterceptor_EarMonitoring = 8,
};

// "kInterceptor_RawCapture", ...; "InterceptorId::UN_DEF(<n>)" otherwise.
std::string InterceptorIdToString(InterceptorId id);

struct InterceptorFormat {
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t samples_per_channel = 0;

  bool operator==(const InterceptorFormat& other) const {
    return sample_rate == other.sample_rate && channels == other.channels &&
           samples_per_channel == other.samples_per_channel;
  }
  bool operator!=(const InterceptorFormat& other) const { return !(*this == other); }
  // "[sample_rate:R channels:C num_samples:N]"
  std::string ToString() const;
};

struct InterceptorRegistration {
  InterceptorFormat format;
  InterceptorId id = InterceptorId::kInterceptor_RawCapture;
  bool read_only = true;
};

class AudioInterceptorListener {
 public:
  virtual ~AudioInterceptorListener() = default;
  // |text| is the stream id at the per-stream points, else the text the
  // point passes. An in-place listener sets |*handled| when it handled the
  // frame; a read-only listener's frame is a copy.
  virtual void OnInterceptAudioFrame(InterceptorId id,
                                     const std::string& text,
                                     bool read_only,
                                     AudioFrame* frame,
                                     bool* handled) = 0;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_IO_SERVICE_INTERCEPTOR_AUDIO_INTERCEPTOR_H_
