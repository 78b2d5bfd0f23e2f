// ZelCaptureCacheBuffer: capture frames waiting for the DSP and frames the
// DSP has processed, so that the engine DSP filter can run a waiting capture
// frame right after a playout frame was fed as echo reference. It watches
// how far processing lags behind and empties itself when the lag persists
// (101 pushes that each find the capture side 4 or more frames ahead).
//
//   if (!cache.IsEmpty()) {
//     std::unique_ptr<AudioFrame> frame = cache.PopPending();
//     ... run the DSP on it ...
//     cache.PushProcessed(std::move(frame));
//   }
//
// Threads: one thread (the engine filter's, purpose 101). Ownership: owns
// the frames it holds. Errors: none reported.
#ifndef SDK_EXTENSIONS_AUDIO_ZEL_DSP_IMPL_ZEL_CAPTURE_CACHE_BUFFER_H_
#define SDK_EXTENSIONS_AUDIO_ZEL_DSP_IMPL_ZEL_CAPTURE_CACHE_BUFFER_H_

#include <stdint.h>

#include <list>
#include <memory>

namespace mirava {

class AudioFrame;

class ZelCaptureCacheBuffer {
 public:
  ZelCaptureCacheBuffer();
  ~ZelCaptureCacheBuffer();
  ZelCaptureCacheBuffer(const ZelCaptureCacheBuffer&) = delete;
  ZelCaptureCacheBuffer& operator=(const ZelCaptureCacheBuffer&) = delete;

  // No capture frame is waiting.
  bool IsEmpty() const { return pending_.empty(); }
  // The oldest waiting frame; check IsEmpty first (null when empty).
  std::unique_ptr<AudioFrame> PopPending();
  void PushProcessed(std::unique_ptr<AudioFrame> frame);
  // Drops every frame and returns to the initial state.
  void Clear();

  int32_t processed_count() const { return processed_; }
  size_t processed_size() const { return done_.size(); }

 private:
  int32_t captured_ = 0;
  int32_t processed_ = 0;
  int32_t overrun_count_ = 0;
  bool announced_ = false;
  std::list<std::unique_ptr<AudioFrame>> pending_;
  std::list<std::unique_ptr<AudioFrame>> done_;
};

}  // namespace mirava

#endif  // SDK_EXTENSIONS_AUDIO_ZEL_DSP_IMPL_ZEL_CAPTURE_CACHE_BUFFER_H_
