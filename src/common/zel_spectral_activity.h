// ZelSpectralActivity: per-bin smoothed power and its minimum-statistics
// floor, turned into one activity value in [0, 1] (whether a far end is
// active enough to adapt to) or a per-bin speech presence. Shared by the
// linear echo filters, the post-processor and the residual echo estimator.
//
//   ZelSpectralActivity* activity = ZelSpectralActivity_Create(257);
//   ZelSpectralActivity_Reset(activity);
//   float a = ZelSpectralActivity_Process(activity, power, 257);  // per frame
//
// Process keeps the minimum over windows of 200 frames, ProcessPresence over
// 50 frames; the minimum a bin reports covers the last one to two windows, so
// a quiet period is forgotten one to two windows after it ended.
//
// Threads: an object belongs to one thread at a time.
// Ownership: Create allocates, Free releases (null accepted).
// Errors: none reported. Create answers null when memory runs out or the bin
// count is outside 1 to kZelSpectralActivityMaxBins. Operations on a null
// object, or with a bin count outside that range (below 2 for
// ProcessPresence), do nothing and answer 0.
#ifndef SRC_COMMON_ZEL_SPECTRAL_ACTIVITY_H_
#define SRC_COMMON_ZEL_SPECTRAL_ACTIVITY_H_

#include <stdint.h>

constexpr int32_t kZelSpectralActivityMaxBins = 513;

struct ZelSpectralActivity {
  int32_t bin_count;
  int32_t frame_count;  // frames since reset
  float floor;          // smoothed median of the minimum track; 100 after reset
  float smoothed[kZelSpectralActivityMaxBins];   // A: per-bin smoothed power
  float minimum[kZelSpectralActivityMaxBins];    // M: minimum over the current window
  float candidate[kZelSpectralActivityMaxBins];  // C: minimum of the window in progress
  float ratio[kZelSpectralActivityMaxBins];      // R: smoothed ratio or presence
  float* scratch;                                // kZelKthSmallestScratchSize floats for the median
};

ZelSpectralActivity* ZelSpectralActivity_Create(int32_t bin_count);
void ZelSpectralActivity_Free(ZelSpectralActivity* activity);
// frame_count 0, A, M and C 100, R 0, floor 100.
void ZelSpectralActivity_Reset(ZelSpectralActivity* activity);

// One frame of |n| bin powers; the activity: the mean of A over the floor,
// times 0.01, capped at 1.
float ZelSpectralActivity_Process(ZelSpectralActivity* activity, const float* power, int32_t n);
// One frame of |n| bin powers; the mean presence R over the bins below 6 kHz
// of an 8 kHz band (the first n * 3/4).
float ZelSpectralActivity_ProcessPresence(ZelSpectralActivity* activity,
                                          const float* power,
                                          int32_t n);
// Copies the first |n| values of R into |out|.
void ZelSpectralActivity_GetRatios(const ZelSpectralActivity* activity, float* out, int32_t n);

#endif  // SRC_COMMON_ZEL_SPECTRAL_ACTIVITY_H_
