// AudioTimestampCorrectionTool: stamps consecutive chunks of one audio stream
// with millisecond timestamps of the presentation clock.
//
// Modes: kPresentationTime stamps each chunk with the clock's current time;
// kDataLength stamps by the amount of audio since a base time;
// kDataLengthCorrectedByPts does the same but keeps the stamps near the
// clock: a stream whose stamps run ahead of the clock is pulled back by 10 ms
// per chunk, one that lags by more than the configured threshold
// ("Mirava.Audio.common.timestamp.correction.threshold.ms", default 100) is
// re-based on the clock at once. Timestamps are unsigned 32-bit ms and wrap.
//
// Threads: no lock; its owner serialises the calls. Errors: none.
#ifndef AUDIO_ENGINE2_IO_SERVICE_AUDIO_TIMESTAMP_CORRECTION_TOOL_H_
#define AUDIO_ENGINE2_IO_SERVICE_AUDIO_TIMESTAMP_CORRECTION_TOOL_H_

#include <stdint.h>

#include <functional>

#include "mirava_base/core/interval_limiter.h"

namespace mirava {

class AudioTimestampCorrectionTool {
 public:
  enum Mode : int32_t {
    kPresentationTime = 0,
    kDataLengthCorrectedByPts = 1,
    kDataLength = 2,
  };
  // The presentation clock, ms.
  using Clock = std::function<uint32_t()>;

  // |clock| defaults to GetPresentationTimestamp. |log_clock| (not owned,
  // must outlive the tool) paces the slow-down line; null uses the monotonic
  // clock. Reads the threshold from the config centre.
  explicit AudioTimestampCorrectionTool(int32_t mode,
                                        Clock clock = Clock(),
                                        const base::TickClock* log_clock = nullptr);
  AudioTimestampCorrectionTool(const AudioTimestampCorrectionTool&) = delete;
  AudioTimestampCorrectionTool& operator=(const AudioTimestampCorrectionTool&) = delete;

  // The stream's format; a change restarts the data-length count.
  void SetFormat(int32_t sample_rate, int32_t channels, int32_t chunk_bytes);
  // The stamp of the next chunk, of |n_bytes|.
  uint32_t NextTimestamp(int32_t n_bytes);
  // Restarts the data-length count (the next stamp is the clock's time).
  void Reset();

  int32_t threshold_ms() const { return threshold_ms_; }

 private:
  uint32_t CorrectTimestampkByPTS(uint32_t stamp);
  // Bytes of 10 ms of whole sample frames.
  int64_t TenMsBytes() const;

  int32_t sample_rate_ = 0;
  int32_t channels_ = 0;
  int32_t chunk_bytes_ = 0;
  const int32_t threshold_ms_;
  // Bytes stamped since |base_timestamp_ms_|.
  int64_t counted_bytes_ = 0;
  uint32_t base_timestamp_ms_ = 0;
  int32_t slow_down_count_ = 0;
  IntervalLimiter log_limiter_;
  const int32_t mode_;
  const Clock clock_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_IO_SERVICE_AUDIO_TIMESTAMP_CORRECTION_TOOL_H_
