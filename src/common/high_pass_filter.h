// ZelHighPassFilter: the DC-removal and low-cut filter in front of the linear
// echo filter and inside the df2 ASR-friendly filter.
//
// A two-state recursive section whose pole depends on the sample rate. When
// its output keeps clipping while the input does not (ten such samples since
// the last reset), it lowers its input gain to 0.95 and moves the pole once,
// and counts no further until reset. Samples are floats on the 16-bit scale.
//
// Threads: none inside; a filter belongs to one owner thread.
// Ownership: ZelHighPassFilter_Create allocates, ZelHighPassFilter_Free
// releases. Every function accepts null and then does nothing.
#ifndef SRC_COMMON_HIGH_PASS_FILTER_H_
#define SRC_COMMON_HIGH_PASS_FILTER_H_

#include <stdint.h>

// Read it only through the functions below; the layout is shown for
// debugging and tests.
struct ZelHighPassFilter {
  int32_t sample_rate;
  float pole;         // p
  float coefficient;  // q = (1 - p)^2 * 0.7 + p^2
  float state1;       // s1
  float state2;       // s2
  float input_gain;   // g: 1.0, or 0.95 after ten clip events
  int32_t clip_events;
};

// Pole 0.91, 0.982 or 0.992 at 8000, 16000 or 32000 Hz; 0 at other rates,
// which makes the output 0: the callers filter at those three rates only.
// Null when memory runs out.
ZelHighPassFilter* ZelHighPassFilter_Create(int32_t sample_rate);
void ZelHighPassFilter_Free(ZelHighPassFilter* filter);
// Input gain 1.0, no clip events, the rate's pole (other rates keep the
// current one); the two states keep their values.
void ZelHighPassFilter_Reset(ZelHighPassFilter* filter);
// Filters |count| samples from |input| to |output| (which may be |input|);
// nothing for count <= 0.
void ZelHighPassFilter_Process(ZelHighPassFilter* filter,
                               const float* input,
                               int count,
                               float* output);

#endif  // SRC_COMMON_HIGH_PASS_FILTER_H_
