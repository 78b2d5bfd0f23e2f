#include "audio/engine2/io_service/audio_timestamp_correction_tool.h"

#include <memory>
#include <set>
#include <utility>

#include "audio/engine2/audio_device2/audio_config_keys.h"
#include "mirava_base/logger/log_stream.h"
#include "mirava_base/logger/value_range_changed_filter.h"
#include "mirava_base/presentation_timestamp.h"

namespace mirava {
namespace {

// How far a stamp that runs ahead of the clock is pulled back per chunk, ms.
constexpr uint32_t kSlowDownStepMs = 10;
// The slow-down line is written when the count crosses this value.
constexpr uint64_t kSlowDownLogBound = 30;
// The slow-down line is written at most once per this many ms.
constexpr int64_t kSlowDownLogIntervalMs = 5000;
// The slow-down line's level.
constexpr int kLogWarning = 1;

}  // namespace

AudioTimestampCorrectionTool::AudioTimestampCorrectionTool(int32_t mode,
                                                           Clock clock,
                                                           const base::TickClock* log_clock)
    : threshold_ms_(
          GetConfigInt(GetAudioCommonConfigKeys()[kTimestampCorrectionThresholdKey], 100)),
      log_limiter_(kSlowDownLogIntervalMs, log_clock),
      mode_(mode),
      clock_(clock ? std::move(clock) : Clock([] { return GetPresentationTimestamp(); })) {}

void AudioTimestampCorrectionTool::SetFormat(int32_t sample_rate,
                                             int32_t channels,
                                             int32_t chunk_bytes) {
  if (sample_rate == sample_rate_ && channels == channels_ && chunk_bytes == chunk_bytes_)
    return;
  sample_rate_ = sample_rate;
  channels_ = channels;
  chunk_bytes_ = chunk_bytes;
  Reset();
}

void AudioTimestampCorrectionTool::Reset() {
  counted_bytes_ = 0;
  slow_down_count_ = 0;
}

uint32_t AudioTimestampCorrectionTool::NextTimestamp(int32_t n_bytes) {
  const uint32_t now = clock_();
  if (mode_ == kPresentationTime)
    return now;
  uint32_t stamp;
  if (counted_bytes_ == 0 || sample_rate_ <= 0 || channels_ <= 0) {
    base_timestamp_ms_ = now;
    stamp = now;
  } else {
    // In single precision, as documented: long runs round to its spacing.
    const float offset_ms = static_cast<float>(counted_bytes_) * 1000.0f /
                            static_cast<float>(channels_) * 0.5f / static_cast<float>(sample_rate_);
    stamp = base_timestamp_ms_ + static_cast<uint32_t>(static_cast<int64_t>(offset_ms));
  }
  counted_bytes_ += n_bytes;
  if (mode_ == kDataLengthCorrectedByPts)
    stamp = CorrectTimestampkByPTS(stamp);
  return stamp;
}

int64_t AudioTimestampCorrectionTool::TenMsBytes() const {
  // Counted bytes only feed the offset in milliseconds, so at rates such as
  // 11025 Hz this need not be a whole frame.
  return static_cast<int64_t>(sample_rate_) * channels_ * 20 / 1000;
}

uint32_t AudioTimestampCorrectionTool::CorrectTimestampkByPTS(uint32_t stamp) {
  const uint32_t now = clock_();
  uint32_t result = stamp;
  if (now > stamp && now - stamp > static_cast<uint32_t>(threshold_ms_)) {
    slow_down_count_ = 0;
    base_timestamp_ms_ = now;
    counted_bytes_ = chunk_bytes_;
    result = now;
  } else if (now < stamp) {
    ++slow_down_count_;
    counted_bytes_ -= TenMsBytes();
    result = stamp - kSlowDownStepMs;
  }
  if (slow_down_count_ > 0 && log_limiter_.Check()) {
    LogStream(__FILE__, __LINE__, "CorrectTimestampkByPTS", kLogWarning)
            .SetTag({"audio_log", true})
            .SetTag({"audio-io", true})
            .SetChangeFilterEnabled(false)
            .AddFilter(std::make_shared<ValueRangeChangedFilterDescription<uint64_t>>(
                static_cast<uint64_t>(slow_down_count_), std::set<uint64_t>{kSlowDownLogBound}))
        << "timestamp by data length slow down count: " << slow_down_count_
        << ", max timestamp offset: " << threshold_ms_;
    slow_down_count_ = 0;
  }
  return result;
}

}  // namespace mirava
