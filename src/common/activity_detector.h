// ZelActivityDetector: answers whether a stream of float frames (16-bit
// scale) has shown sustained, strong, non-stationary activity since the
// last reset.
//
// The echo and noise suppression core feeds it far-end blocks and uses the
// answer to decide when the echo canceller may have converged. A fast peak
// envelope is compared with a floor that follows a slow envelope down at
// once and up only slowly; a frame is active when more than two thirds of
// its samples stand above the floor (entry at 2 × floor + offset, hold down
// to 1.414 × floor + offset). Active frames with a large peak and a mean
// magnitude of at least 200 count as loud; more than five loud frames (at
// most two other frames in between) latch the answer to 1 until reset.
// Before the first strong frame (largest sample ≥ 1000 and mean magnitude ≥
// 200) nothing is tracked.
//
// Usage: d = ZelActivityDetector_Create(); per frame
// active = ZelActivityDetector_Process(d, samples, count); free(d).
//
// Threads: none inside; a detector belongs to one owner thread.
// Ownership: ZelActivityDetector_Create allocates with malloc; the owner
// releases it with free().
// Errors: none; Process on a null detector or samples answers 0.
//
// Departure from the documented behaviour: the frame's largest sample and
// magnitude sum are described as the samples converted to integers. Here a
// sample that is not finite or lies past the int range counts as 0 there.
// Why: such a conversion is undefined (a NaN, an infinity or a huge value
// from a float source stopped the sanitizers and wrapped elsewhere).
#ifndef SRC_COMMON_ACTIVITY_DETECTOR_H_
#define SRC_COMMON_ACTIVITY_DETECTOR_H_

#include <stdint.h>

// Read it only through the functions below; the layout is shown for
// debugging and tests.
struct ZelActivityDetector {
  float peak_decay;   // per sample, of the peak envelope
  float slow_fall;    // per sample, of the slow envelope
  float floor_rise;   // per sample, of the floor towards the slow envelope
  float upper_ratio;  // entry threshold factor
  float lower_ratio;  // hold threshold factor
  float offset;       // threshold offset, 16-bit scale
  float peak_envelope;
  float slow_envelope;
  float floor;
  float frame_peak;      // largest peak envelope of the last frame
  int32_t above;         // hysteresis state of the threshold comparison
  int32_t frame_active;  // decision of the last frame
  int32_t started;       // 1 once a strong frame has been seen
  int32_t latched;       // the answer, 1 once set
  int32_t loud_frames;
  int32_t other_frames;
};

// Null when memory runs out.
ZelActivityDetector* ZelActivityDetector_Create();
// Every field back to its creation value, except the hysteresis state.
// Null accepted.
void ZelActivityDetector_Reset(ZelActivityDetector* detector);
// Processes one frame of |count| samples; answers the latched answer, 0 or
// 1.
int32_t ZelActivityDetector_Process(ZelActivityDetector* detector,
                                    const float* samples,
                                    int32_t count);

#endif  // SRC_COMMON_ACTIVITY_DETECTOR_H_
