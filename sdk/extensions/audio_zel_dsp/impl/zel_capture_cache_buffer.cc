/*
 * Two lists own the frames: PopPending moves the oldest waiting one out to the caller, and
 * PushProcessed appends the frame it is given to the processed list, where it stays until Clear or
 * destruction. Nothing here locks, so calls must not overlap.
 */
#include "sdk/extensions/audio_zel_dsp/impl/zel_capture_cache_buffer.h"

#include "audio/engine2/audio_device2/audio_frame.h"
#include "mirava_base/logger/log_printf.h"
#include "sdk/extensions/audio_zel_dsp/impl/zel_dsp_log_tag.h"

namespace mirava {

namespace {

constexpr int kLogInfo = 0;
// Capture frames ahead of the processed ones that count as an overrun.
constexpr int32_t kOverrunLead = 4;
// Overruns after which the buffer is emptied (more than 100).
constexpr int32_t kOverrunLimit = 101;

}  // namespace

ZelCaptureCacheBuffer::ZelCaptureCacheBuffer() = default;
ZelCaptureCacheBuffer::~ZelCaptureCacheBuffer() = default;

std::unique_ptr<AudioFrame> ZelCaptureCacheBuffer::PopPending() {
  // Calling front() on an empty list is undefined, so emptiness is tested first.
  if (pending_.empty())
    return nullptr;
  // The move leaves a null pointer at the front, which pop_front then removes.
  std::unique_ptr<AudioFrame> frame = std::move(pending_.front());
  pending_.pop_front();
  return frame;
}

void ZelCaptureCacheBuffer::PushProcessed(std::unique_ptr<AudioFrame> frame) {
  done_.push_back(std::move(frame));
  ++processed_;
  if (captured_ - processed_ >= kOverrunLead && ++overrun_count_ >= kOverrunLimit) {
    LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kZelDspLogTag,
                         "clean buffer because capture frame is too much than processed frame");
    Clear();
  }
  // Logged on the first push and not again until Clear resets the flag.
  if (!announced_) {
    announced_ = true;
    LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kZelDspLogTag,
                         "use cache buffer to queue dsp feeding.");
  }
}

void ZelCaptureCacheBuffer::Clear() {
  pending_.clear();
  done_.clear();
  captured_ = 0;
  processed_ = 0;
  overrun_count_ = 0;
  announced_ = false;
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kZelDspLogTag, "clean buffer.");
}

}  // namespace mirava
