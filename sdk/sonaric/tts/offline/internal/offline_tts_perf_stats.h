// OfflineTTSPerfStats: the offline pipeline's performance over its life:
// requests, slices and failures, summed durations, and the real-time factor
// (rtf, synthesis time over audio time) of every slice in a histogram of
// audio time, from which the average and the 99th percentile come.
//
//   OfflineTTSPerfStats stats;
//   OfflineTTSPerfStats::Slice slice = stats.RecordSlice(result.perf, 16000, 1);
//   if (slice.slow) ...;  // rtf above 1.0
//   RtfStatistics rtf = stats.Take().rtf;
//
// Threads: every method may be called from any thread (one lock); the
// pipeline records on its worker and GetRtfStatistics reads on the caller's
// thread.
// Ownership: a value owned by the pipeline.
// Errors: none; a slice without audio (no samples, rate or channels) counts
// as a slice and adds nothing else.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_OFFLINE_TTS_PERF_STATS_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_OFFLINE_TTS_PERF_STATS_H_

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <vector>

#include "sdk/sonaric/tts/offline/offline_tts_pipeline.h"
#include "sdk/sonaric/tts/realtime_tts_listener.h"

namespace sonaric {

// 0 unknown is for "no audio yet"; 1 below 0.9, 2 below 1.0, 3 below 1.3,
// else 4.
int32_t RtfLevel(double rtf);

class OfflineTTSPerfStats {
 public:
  // 0.01 of rtf wide; the last for 10.0 and more.
  static constexpr size_t kRtfBuckets = 1001;

  // The counters and sums, durations in microseconds (each slice's clamped
  // at 0), and the rtf values they give.
  struct Snapshot {
    uint64_t requests = 0;
    uint64_t slices = 0;
    uint64_t failed = 0;
    uint64_t rtf_over_1 = 0;
    int64_t rtf_over_1_audio_us = 0;
    double max_rtf = 0.0;
    int64_t audio_us = 0;
    int64_t frontend_us = 0;
    int64_t inference_us = 0;
    int64_t vexa_us = 0;
    int64_t total_us = 0;
    RtfStatistics rtf;  // zeros while there is no audio
  };

  // What RecordSlice made of one slice; zeros and not slow without audio.
  struct Slice {
    int64_t audio_us = 0;
    double rtf = 0.0;
    bool slow = false;  // rtf above 1.0
  };

  OfflineTTSPerfStats();

  void CountRequest();
  // A slice whose synthesis failed: one slice, one failure.
  void CountFailedSlice();
  // A synthesized slice of |perf| at |sample_rate| and |channels|.
  Slice RecordSlice(const SynthesisPerf& perf, int32_t sample_rate, int32_t channels);
  Snapshot Take() const;

 private:
  mutable std::mutex lock_;
  Snapshot counts_;                     // guarded by |lock_|; its rtf unused
  std::vector<int64_t> rtf_histogram_;  // guarded by |lock_|; audio us per bucket
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_OFFLINE_TTS_PERF_STATS_H_
