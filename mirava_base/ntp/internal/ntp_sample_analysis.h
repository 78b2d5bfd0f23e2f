// The statistics a burst's samples are judged by.
#ifndef MIRAVA_BASE_NTP_INTERNAL_NTP_SAMPLE_ANALYSIS_H_
#define MIRAVA_BASE_NTP_INTERNAL_NTP_SAMPLE_ANALYSIS_H_

#include <stdint.h>

#include <limits>
#include <vector>

#include "mirava_base/ntp/ntp_time_domain_info.h"

namespace mirava {

struct NtpSampleAnalysis {
  // Microseconds; the int64 maximum when there were no samples.
  int64_t mean_offset = std::numeric_limits<int64_t>::max();
  // Milliseconds.
  double mean_rtt_ms = 0;
  // Population standard deviation of the RTTs, milliseconds.
  double rtt_stdev_ms = 0;
  // Largest distance of an offset from the mean offset, microseconds.
  int64_t max_offset_deviation = 0;
  // The RTT deviation is below the threshold of its mean RTT (15 ms below
  // 100 ms, 20 ms below 200 ms, else 30 ms).
  bool rtt_reliable = false;
  // Every offset lies within 30 ms of the mean.
  bool reliable = false;
};

// Sorts |samples| by offset and drops the lowest and the highest quarter
// (n / 4 each, integer division: 3 keep all, 5 and 6 keep 3 and 4, 20 keep 10).
void TrimNtpSamples(std::vector<NtpSample>* samples);

// Pure; any thread. An empty list gives the defaults (no mean, unreliable).
NtpSampleAnalysis AnalyzeNtpSamples(const std::vector<NtpSample>& samples);

}  // namespace mirava

#endif  // MIRAVA_BASE_NTP_INTERNAL_NTP_SAMPLE_ANALYSIS_H_
