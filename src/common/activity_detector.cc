#include "src/common/activity_detector.h"

#include <math.h>
#include <stdlib.h>

namespace {

// A frame starts the detector when its largest sample and its mean
// magnitude reach these.
constexpr int32_t kStartPeak = 1000;
constexpr int32_t kQuietMean = 200;
// An active frame whose largest sample stays below this is not loud.
constexpr int32_t kLoudPeak = 450;
// More loud frames than this latch the answer.
constexpr int32_t kLatchLoudFrames = 5;
// Other frames in a row that a run of loud frames survives.
constexpr int32_t kGapFrames = 2;
// A frame is active when more than 2 × count × this of its samples are.
constexpr double kThirdOfSamples = 0.333333333333;
// Blocks whose magnitude sum may skip the step-by-step truncation: at most
// 1920 magnitudes below 2^17 keep the integer sum below 2^28 (see
// ZelActivityDetector_Process).
constexpr int32_t kFastSumMaxCount = 1920;
constexpr float kFastSumMaxMagnitude = 131072.0f;
// 2^31: every float of smaller magnitude converts to an int32.
constexpr float kIntRangeLimit = 2147483648.0f;

void SetCreationValues(ZelActivityDetector* d) {
  d->peak_decay = 0.999f;
  d->slow_fall = 0.996101f;
  d->floor_rise = 0.999908f;
  d->upper_ratio = 2.0f;
  d->lower_ratio = 1.414f;
  d->offset = 104.8544f;  // 0.0032 of full scale
  d->peak_envelope = 0.0f;
  d->slow_envelope = 3276.7f;  // -20 dBFS
  d->floor = 3276.7f;
  d->frame_peak = 0.0f;
  d->frame_active = 0;
  d->started = 0;
  d->latched = 0;
  d->loud_frames = 0;
  d->other_frames = 0;
}

}  // namespace

ZelActivityDetector* ZelActivityDetector_Create() {
  ZelActivityDetector* d = static_cast<ZelActivityDetector*>(malloc(sizeof(ZelActivityDetector)));
  if (!d)
    return nullptr;
  SetCreationValues(d);
  d->above = 0;
  return d;
}

void ZelActivityDetector_Reset(ZelActivityDetector* d) {
  if (d)
    SetCreationValues(d);
}

int32_t ZelActivityDetector_Process(ZelActivityDetector* d, const float* samples, int32_t count) {
  if (!d || !samples)
    return 0;
  d->frame_peak = 0.0f;

  // The magnitude sum truncates after every addition, as an integer
  // accumulator would. With every magnitude a number below 2^17 and at most
  // 1920 of them, each sum of the integer so far (below 2^28) and a
  // magnitude is exact in double precision, or rounds without reaching the
  // next integer, so truncating it adds exactly the magnitude's integer part:
  // the sum of those, in any order, without the truncation waiting on the
  // addition before it. Other blocks take the step-by-step sum.
  int64_t magnitude_sum = 0;
  int32_t largest = 0;
  bool in_range = count <= kFastSumMaxCount;
  if (in_range) {
    int32_t integer_parts = 0;
    int32_t outside = 0;
    for (int32_t i = 0; i < count; ++i) {
      const float sample = samples[i];
      const float magnitude = fabsf(sample);
      const bool inside = magnitude < kFastSumMaxMagnitude;
      outside |= !inside;
      // Zero outside only so that the conversions are defined; such a
      // block is summed again below.
      integer_parts += static_cast<int32_t>(inside ? magnitude : 0.0f);
      const int32_t value = static_cast<int32_t>(inside ? sample : 0.0f);
      largest = value > largest ? value : largest;
    }
    magnitude_sum = integer_parts;
    in_range = outside == 0;
  }
  if (!in_range) {
    magnitude_sum = 0;
    largest = 0;
    for (int32_t i = 0; i < count; ++i) {
      // A sample that is not finite or lies past the int range has no
      // integer value: it counts as 0.
      const float sample = fabsf(samples[i]) < kIntRangeLimit ? samples[i] : 0.0f;
      magnitude_sum = static_cast<int64_t>(static_cast<double>(magnitude_sum) + fabsf(sample));
      const int32_t value = static_cast<int32_t>(sample);
      if (value > largest)
        largest = value;
    }
  }
  const int64_t mean = count > 0 ? magnitude_sum / count : 0;
  const bool quiet = mean < kQuietMean;
  if (largest >= kStartPeak && !quiet)
    d->started = 1;
  else if (!d->started)
    return 0;

  const int32_t threshold = static_cast<int32_t>(2.0 * count * kThirdOfSamples);
  int32_t active_samples = 0;
  // The envelopes in locals over the block: stores to the detector might
  // otherwise be taken to change the samples.
  float peak_envelope = d->peak_envelope;
  float slow_envelope = d->slow_envelope;
  float floor_level = d->floor;
  float frame_peak = d->frame_peak;
  int32_t above = d->above;
  const float peak_decay = d->peak_decay, slow_fall = d->slow_fall, floor_rise = d->floor_rise;
  const float upper_ratio = d->upper_ratio, lower_ratio = d->lower_ratio, offset = d->offset;
  for (int32_t i = 0; i < count; ++i) {
    const float a = fabsf(samples[i]);
    peak_envelope = a >= peak_envelope ? a : (peak_envelope - a) * peak_decay + a;
    slow_envelope = a >= slow_envelope ? a : a + (slow_envelope - a) * slow_fall;
    const float slow = slow_envelope;
    floor_level = slow >= floor_level ? slow + (floor_level - slow) * floor_rise : slow;
    if (peak_envelope > upper_ratio * floor_level + offset) {
      above = 1;
      ++active_samples;
    } else if (peak_envelope >= lower_ratio * floor_level + offset) {
      if (above == 1)
        ++active_samples;
    } else {
      above = 0;
    }
    if (peak_envelope > frame_peak)
      frame_peak = peak_envelope;
  }
  d->peak_envelope = peak_envelope;
  d->slow_envelope = slow_envelope;
  d->floor = floor_level;
  d->frame_peak = frame_peak;
  d->above = above;

  if (active_samples > threshold) {
    d->frame_active = 1;
    if (largest < kLoudPeak || quiet) {
      ++d->other_frames;
    } else {
      ++d->loud_frames;
      d->other_frames = 0;
    }
  } else {
    d->frame_active = 0;
    if (d->other_frames >= kGapFrames)
      d->loud_frames = 0;
    ++d->other_frames;
  }
  if (d->loud_frames > kLatchLoudFrames)
    d->latched = 1;
  return d->latched;
}
