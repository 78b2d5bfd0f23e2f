/*
 * Judges a burst of NTP samples in two steps: trimming cuts off the extreme offsets in place, and
 * the analysis derives means, spreads and two separate verdicts from the list it is given. Neither
 * function calls the other, so trimming first is up to the caller.
 */
#include "mirava_base/ntp/internal/ntp_sample_analysis.h"

#include <math.h>

#include <algorithm>

namespace mirava {

namespace {

constexpr int64_t kMaxReliableOffsetDeviationUs = 30000;

double RttThresholdMs(double mean_rtt_ms) {
  // The bounds are exclusive: a mean of exactly 100 ms already gets the 20 ms threshold.
  if (mean_rtt_ms < 100)
    return 15;
  if (mean_rtt_ms < 200)
    return 20;
  return 30;
}

}  // namespace

void TrimNtpSamples(std::vector<NtpSample>* samples) {
  std::sort(samples->begin(), samples->end(),
            [](const NtpSample& a, const NtpSample& b) { return a.offset < b.offset; });
  // Fixed before the first erase, which shrinks the list: 8 samples give 2 for both ends, while 6
  // remaining would give 1.
  const size_t quarter = samples->size() / 4;
  samples->erase(samples->begin(), samples->begin() + quarter);
  samples->erase(samples->end() - quarter, samples->end());
}

NtpSampleAnalysis AnalyzeNtpSamples(const std::vector<NtpSample>& samples) {
  NtpSampleAnalysis analysis;
  if (samples.empty())
    return analysis;
  // Signed, since a negative sum divided by a 64-bit size_t would be converted to unsigned.
  const int64_t count = static_cast<int64_t>(samples.size());

  int64_t offset_sum = 0;
  double rtt_sum_ms = 0;
  for (const NtpSample& sample : samples) {
    offset_sum += sample.offset;
    rtt_sum_ms += static_cast<double>(sample.rtt) / 1000.0;
  }
  // Integer division truncates toward zero: offsets -3 and -4 give -3.
  analysis.mean_offset = offset_sum / count;
  analysis.mean_rtt_ms = rtt_sum_ms / static_cast<double>(count);

  double square_sum = 0;
  for (const NtpSample& sample : samples) {
    const int64_t offset_distance = sample.offset - analysis.mean_offset;
    analysis.max_offset_deviation = std::max(
        analysis.max_offset_deviation, offset_distance < 0 ? -offset_distance : offset_distance);
    const double distance = static_cast<double>(sample.rtt) / 1000.0 - analysis.mean_rtt_ms;
    square_sum += distance * distance;
  }
  // Population deviation: the root of the mean square distance.
  analysis.rtt_stdev_ms = sqrt(square_sum / static_cast<double>(count));

  // Both comparisons are strict; a single sample has no spread and passes both.
  analysis.rtt_reliable = RttThresholdMs(analysis.mean_rtt_ms) > analysis.rtt_stdev_ms;
  analysis.reliable = analysis.max_offset_deviation < kMaxReliableOffsetDeviationUs;
  return analysis;
}

}  // namespace mirava
