/*
 * Accumulates per-slice timings under one lock and derives real-time factors from them.
 * RecordSlice turns a sample count into audio time and adds that time both to the running sum and
 * to one histogram bucket; Take copies the counters and computes the average and the 99th
 * percentile from the two.
 */
#include "sdk/sonaric/tts/offline/internal/offline_tts_perf_stats.h"

#include <math.h>

#include <algorithm>

namespace sonaric {

// Each bound belongs to the slower level: exactly 0.9 gives 2 and exactly 1.3 gives 4.
int32_t RtfLevel(double rtf) {
  if (rtf < 0.9)
    return 1;
  if (rtf < 1.0)
    return 2;
  if (rtf < 1.3)
    return 3;
  return 4;
}

OfflineTTSPerfStats::OfflineTTSPerfStats() : rtf_histogram_(kRtfBuckets, 0) {}

void OfflineTTSPerfStats::CountRequest() {
  std::lock_guard<std::mutex> hold(lock_);
  ++counts_.requests;
}

void OfflineTTSPerfStats::CountFailedSlice() {
  std::lock_guard<std::mutex> hold(lock_);
  ++counts_.slices;
  ++counts_.failed;
}

OfflineTTSPerfStats::Slice OfflineTTSPerfStats::RecordSlice(const SynthesisPerf& perf,
                                                            int32_t sample_rate,
                                                            int32_t channels) {
  Slice slice;
  std::lock_guard<std::mutex> hold(lock_);
  ++counts_.slices;
  if (sample_rate <= 0 || channels <= 0 || perf.sample_count <= 0)
    return slice;
  // The sample count spans all channels, hence the product below. 24000 samples at 16000 Hz mono
  // give 1500000 us; with a total of 1207500 us the rtf is 0.805 and the audio time goes to bucket
  // 80.
  const double quotient = static_cast<double>(perf.sample_count) * 1000000.0 /
                          (static_cast<double>(sample_rate) * channels);
  // The bound is tested before rounding: llround of a value past the int64
  // range has no defined result (2^63 itself included).
  if (!std::isfinite(quotient) || quotient <= 0.0 || quotient >= 9223372036854775808.0)
    return slice;
  // At least 1, because a quotient below 0.5 rounds to 0 and would then be the divisor of the rtf.
  slice.audio_us = std::max<int64_t>(llround(quotient), 1);
  slice.rtf = static_cast<double>(std::max<int64_t>(perf.total_us, 0)) /
              static_cast<double>(slice.audio_us);
  slice.slow = slice.rtf > 1.0;
  counts_.audio_us += slice.audio_us;
  counts_.frontend_us += std::max<int64_t>(perf.frontend_us, 0);
  counts_.inference_us += std::max<int64_t>(perf.inference_us, 0);
  counts_.vexa_us += std::max<int64_t>(perf.vexa_us, 0);
  counts_.total_us += std::max<int64_t>(perf.total_us, 0);
  counts_.max_rtf = std::max(counts_.max_rtf, slice.rtf);
  if (slice.slow) {
    ++counts_.rtf_over_1;
    counts_.rtf_over_1_audio_us += slice.audio_us;
  }
  // The cap at the second-last bucket keeps an rtf just under 10 out of the open-ended last one if
  // the division rounds up to 1000.
  const size_t bucket =
      slice.rtf >= 10.0
          ? kRtfBuckets - 1
          : std::min<size_t>(static_cast<size_t>(floor(slice.rtf / 0.01)), kRtfBuckets - 2);
  rtf_histogram_[bucket] += slice.audio_us;
  return slice;
}

OfflineTTSPerfStats::Snapshot OfflineTTSPerfStats::Take() const {
  std::lock_guard<std::mutex> hold(lock_);
  Snapshot snapshot = counts_;
  snapshot.rtf = RtfStatistics();
  if (counts_.audio_us <= 0)
    return snapshot;
  snapshot.rtf.avg_rtf =
      static_cast<double>(counts_.total_us) / static_cast<double>(counts_.audio_us);
  // The bucket where 99 % of the audio time (rounded up) is reached.
  const int64_t target = counts_.audio_us - counts_.audio_us / 100;
  int64_t sum = 0;
  // The buckets add up to audio_us, so the target is reached within the loop.
  for (size_t i = 0; i < kRtfBuckets; ++i) {
    sum += rtf_histogram_[i];
    if (sum >= target) {
      // A bucket's midpoint stands for its slices, capped by the largest rtf seen: a lone slice of
      // 0.801 reports 0.801, not 0.805. The last bucket has no upper edge, so the maximum serves
      // instead.
      snapshot.rtf.p99_rtf =
          i == kRtfBuckets - 1 ? counts_.max_rtf : std::min((i + 0.5) * 0.01, counts_.max_rtf);
      break;
    }
  }
  snapshot.rtf.avg_level = RtfLevel(snapshot.rtf.avg_rtf);
  snapshot.rtf.p99_level = RtfLevel(snapshot.rtf.p99_rtf);
  return snapshot;
}

}  // namespace sonaric
