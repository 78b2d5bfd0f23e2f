// AudioInterceptorFilter: the listeners of one interceptor point, run on
// every frame that passes it.
//
//   AudioInterceptorFilter filter(InterceptorId::kInterceptor_PlayoutMixAll);
//   filter.AddInterceptor(FROM_HERE, registration, listener);
//   bool handled = filter.ProcessFrame(&frame, "");  // audio thread
//
// Listeners are grouped by wanted format and mode: a frame is adapted once
// per group (AudioCallbackDataProcessing), not once per listener. In-place
// groups run before read-only ones, so read-only listeners see the audio as
// the in-place ones left it. At the per-stream points (4 and 6) every
// listener gets the frame as it is, with the stream id as text.
//
// Threads: any; registration, removal and processing are serialised by the
// filter lock, and listeners are called under it (see audio_interceptor.h).
// Ownership: listeners are held weakly.
// Errors: a registration with an unsupported format is refused with a
// warning ("Invalid data callback format: ...").
//
// Departures from the documented behaviour:
// - The handled flag. Described: an entry records the listener's out flag
//   after the 500 ms test. Here the served entries' flags are cleared before
//   each unit runs (at the per-stream points before each call), and a slow
//   call still records its flag. Why: a unit
//   whose adapter is still filling handed no frame, yet reported the last
//   frame's flag as this frame's.
// - Unit order. Described: a map keyed by the unit object, so the order of
//   the units' addresses. Here the order of registration. Why: the address
//   order is the allocator's and cannot be relied on.
#ifndef AUDIO_ENGINE2_IO_SERVICE_INTERCEPTOR_AUDIO_INTERCEPTOR_FILTER_H_
#define AUDIO_ENGINE2_IO_SERVICE_INTERCEPTOR_AUDIO_INTERCEPTOR_FILTER_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/engine2/io_service/interceptor/audio_callback_data_processing.h"
#include "audio/engine2/io_service/interceptor/audio_interceptor.h"
#include "base/location.h"
#include "base/synchronization/lock.h"

namespace mirava {

class AudioInterceptorFilter : public AudioCallbackDataProcessing::Owner {
 public:
  struct InPlaceFormat {
    int32_t sample_rate;
    int32_t channels;
    bool read_only;
  };

  explicit AudioInterceptorFilter(InterceptorId id);
  AudioInterceptorFilter(const AudioInterceptorFilter&) = delete;
  AudioInterceptorFilter& operator=(const AudioInterceptorFilter&) = delete;
  ~AudioInterceptorFilter() override;

  // Replaces any earlier registration of |listener| at this point.
  void AddInterceptor(const base::Location& location,
                      const InterceptorRegistration& registration,
                      const std::weak_ptr<AudioInterceptorListener>& listener);
  void RemoveInterceptor(const std::weak_ptr<AudioInterceptorListener>& listener);
  // True when an in-place listener reported the frame handled.
  bool ProcessFrame(AudioFrame* frame, const std::string& text);
  // One record per in-place group, in order.
  std::vector<InPlaceFormat> GetInPlaceFormats();

  InterceptorId id() const { return id_; }

  // AudioCallbackDataProcessing::Owner: runs the served listeners.
  void OnAdaptedFrame(AudioFrame* frame) override;

 private:
  struct Entry {
    std::weak_ptr<AudioInterceptorListener> listener;
    InterceptorId id;
    std::string location;
    bool handled = false;
    int32_t slow_calls = 0;
  };
  using Unit = std::pair<std::unique_ptr<AudioCallbackDataProcessing>, std::vector<Entry>>;
  using UnitList = std::vector<Unit>;

  void RemoveLocked(const std::weak_ptr<AudioInterceptorListener>& listener);
  void CallEntry(Entry* entry, const std::string& text, bool read_only, AudioFrame* frame);
  bool HasRegistrationsLocked() const { return !read_only_.empty() || !in_place_.empty(); }

  base::Lock lock_;
  // Guarded by |lock_|; groups in registration order.
  UnitList read_only_;
  UnitList in_place_;
  std::vector<Entry*> served_;
  const InterceptorId id_;
  bool current_read_only_ = true;
  std::string current_text_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_IO_SERVICE_INTERCEPTOR_AUDIO_INTERCEPTOR_FILTER_H_
