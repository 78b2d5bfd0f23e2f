#include "audio/engine2/bgm_service/internal/bgm_provider_util.h"

#include <algorithm>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/bgm_service/audio_bgm_types.h"
#include "audio/engine2/bgm_service/seekable_pcm_buffer.h"

namespace mirava {
namespace bgm_internal {

namespace {
// 20 ms: what counts as "nothing more to play".
constexpr int64_t kEndMarginBytes = 3840;
// One sample of each of the two channels.
constexpr int64_t kBgmBytesPerSampleFrame = kBgmChannels * sizeof(int16_t);
}  // namespace

PlayRange CheckPlayRange(int64_t duration_ms, int64_t start_ms, int64_t end_ms) {
  PlayRange range;
  range.start_ms = std::clamp<int64_t>(start_ms, 0, std::max<int64_t>(duration_ms, 0));
  range.end_ms =
      (end_ms <= 0 || end_ms >= duration_ms) ? duration_ms : std::max(end_ms, range.start_ms);
  range.valid = range.start_ms < range.end_ms;
  return range;
}

int64_t BgmBytesToMs(int64_t bytes) {
  return static_cast<int64_t>(static_cast<float>(bytes / 4) * 1000.0f / 48000.0f);
}

std::shared_ptr<AudioFrame> ReadPcmFrame(SeekablePcmBuffer* buffer,
                                         int32_t ms,
                                         bool backward,
                                         bool at_file_end) {
  if (ms <= 0)
    return nullptr;
  int64_t bytes = ms * kBgmBytesPerMs;
  const int64_t readable = backward ? buffer->GetReadableBackward() : buffer->GetReadableForward();
  if (readable < bytes) {
    const int64_t tail = readable / kBgmBytesPerSampleFrame * kBgmBytesPerSampleFrame;
    if (!at_file_end || backward || tail <= 0)
      return nullptr;
    bytes = tail;
  }
  std::shared_ptr<AudioFrame> frame =
      AudioFrame::AudioFramePcm(static_cast<size_t>(bytes), kBgmSampleRate, kBgmChannels);
  frame->SetSize(static_cast<size_t>(bytes));
  const bool read = backward ? buffer->ReadBytesBackward(frame->MutableData(), bytes)
                             : buffer->ReadBytes(frame->MutableData(), bytes);
  return read ? frame : nullptr;
}

bool IsPcmRangeEnd(SeekablePcmBuffer* buffer, int64_t end_ms, int64_t duration_ms) {
  if (end_ms < duration_ms)
    return buffer->GetRead() + kEndMarginBytes > end_ms * kBgmBytesPerMs;
  // The file's last milliseconds are read as a shorter frame (ReadPcmFrame
  // at the file's end): the end comes once no sample is left.
  return buffer->GetReadableForward() < kBgmBytesPerSampleFrame;
}

}  // namespace bgm_internal
}  // namespace mirava
