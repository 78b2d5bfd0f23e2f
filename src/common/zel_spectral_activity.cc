/*
 * Follows bin powers frame by frame and scores how far they stand above their own recent minimum.
 * Both processing calls first run UpdateMinimum on the shared arrays, then differ in how they turn
 * the result into a value. Create leaves the numbers zeroed, so Reset must run before the first
 * frame. An object should stay with one processing call, since the two use different window
 * lengths and store different things in ratio.
 */
#include "src/common/zel_spectral_activity.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "src/common/audio_utils.h"

namespace {

constexpr int32_t kActivityWindow = 200;  // frames per minimum window of Process
constexpr int32_t kPresenceWindow = 50;   // frames per minimum window of ProcessPresence
constexpr float kReset = 100.0f;
constexpr float kMinimumFloor = 0.1f;  // smallest divisor for M and the floor

// Limits n by the array size, not by bin_count, because the loops index the fixed arrays with it.
bool ValidCount(const ZelSpectralActivity* activity, int32_t n) {
  return activity && n >= 1 && n <= kZelSpectralActivityMaxBins;
}

// Steps shared by both forms: smooth the power, then track the minimum in
// windows of |window| frames (M covers the last one to two windows).
void UpdateMinimum(ZelSpectralActivity* a, const float* power, int32_t n, int32_t window) {
  for (int32_t i = 0; i < n; ++i)
    a->smoothed[i] = (a->smoothed[i] + power[i]) * 0.5f;
  ++a->frame_count;
  if (a->frame_count % window != 0) {
    for (int32_t i = 0; i < n; ++i) {
      a->minimum[i] = std::min(a->minimum[i], a->smoothed[i]);
      a->candidate[i] = std::min(a->candidate[i], a->smoothed[i]);
    }
  } else {
    // Window end: M takes the finished window's minimum and C restarts at this frame. With a
    // window of 50, frame 100 sets M to the lowest A of frames 50 to 100.
    for (int32_t i = 0; i < n; ++i) {
      a->minimum[i] = std::min(a->candidate[i], a->smoothed[i]);
      a->candidate[i] = a->smoothed[i];
    }
  }
}

}  // namespace

ZelSpectralActivity* ZelSpectralActivity_Create(int32_t bin_count) {
  if (bin_count < 1 || bin_count > kZelSpectralActivityMaxBins)
    return nullptr;
  ZelSpectralActivity* activity =
      static_cast<ZelSpectralActivity*>(calloc(1, sizeof(ZelSpectralActivity)));
  if (!activity)
    return nullptr;
  activity->scratch = kth_smallest_scratch_alloc();
  if (!activity->scratch) {
    free(activity);
    return nullptr;
  }
  activity->bin_count = bin_count;
  return activity;
}

void ZelSpectralActivity_Free(ZelSpectralActivity* activity) {
  if (!activity)
    return;
  free(activity->scratch);
  free(activity);
}

void ZelSpectralActivity_Reset(ZelSpectralActivity* activity) {
  if (!activity)
    return;
  activity->frame_count = 0;
  activity->floor = kReset;
  for (int32_t i = 0; i < kZelSpectralActivityMaxBins; ++i) {
    activity->smoothed[i] = kReset;
    activity->minimum[i] = kReset;
    activity->candidate[i] = kReset;
    activity->ratio[i] = 0.0f;
  }
}

float ZelSpectralActivity_Process(ZelSpectralActivity* activity, const float* power, int32_t n) {
  if (!ValidCount(activity, n) || !power)
    return 0.0f;
  ZelSpectralActivity* a = activity;
  UpdateMinimum(a, power, n, kActivityWindow);
  const float median = float_kth_smallest(a->scratch, a->minimum, n, n / 2);
  // Moves a tenth of the way to the median per frame: from 100 with a median of 0 it goes 90, 81,
  // 72.9.
  a->floor = 0.1f * median + 0.9f * a->floor;
  const float floor = std::max(a->floor, kMinimumFloor);
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    // Reaches 1 when A is 100 times M. It feeds ratio alone; the returned value uses the common
    // floor instead.
    const float ratio =
        std::min(0.01f * a->smoothed[i] / std::max(a->minimum[i], kMinimumFloor), 1.0f);
    a->ratio[i] = (ratio + a->ratio[i]) * 0.5f;
    sum += a->smoothed[i] / floor;
  }
  return std::min(0.01f * sum / static_cast<float>(n), 1.0f);
}

float ZelSpectralActivity_ProcessPresence(ZelSpectralActivity* activity,
                                          const float* power,
                                          int32_t n) {
  // With n of 1, speech_bins would be 0 and the final division would have a zero divisor.
  if (!ValidCount(activity, n) || n < 2 || !power)
    return 0.0f;
  ZelSpectralActivity* a = activity;
  UpdateMinimum(a, power, n, kPresenceWindow);
  // Scales the test by loudness: a mean of 5120 gives 10, so a bin needs A above twice M to count
  // as present.
  const float level = float_vector_mean(power, n) / 512.0f;
  const int32_t speech_bins = n * 6000 / 8000;  // bins below 6 kHz of an 8 kHz band
  float sum = 0.0f;
  for (int32_t i = 0; i < std::max(speech_bins, 1); ++i) {
    const bool present = level * a->smoothed[i] / std::max(a->minimum[i], kMinimumFloor) > 20.0f;
    // Three present frames in a row lift R from 0 to 0.5, 0.75 and 0.875. Bins from speech_bins up
    // keep their old R.
    a->ratio[i] = 0.5f * a->ratio[i] + (present ? 0.5f : 0.0f);
    sum += a->ratio[i];
  }
  return sum / static_cast<float>(speech_bins);
}

void ZelSpectralActivity_GetRatios(const ZelSpectralActivity* activity, float* out, int32_t n) {
  if (!ValidCount(activity, n) || !out)
    return;
  memcpy(out, activity->ratio, static_cast<size_t>(n) * sizeof(float));
}
