// ZelIirFilter: a direct-form-I IIR filter from 16-bit input to float
// output, continuing seamlessly from call to call (the voice features'
// input high-pass).
//
// Usage: f = ZelIirFilter_Create(b, 2, a, 2);
// ZelIirFilter_Filter(f, pcm, count, out); free(f).
//
// Threads: none inside; one owner thread.
// Ownership: ZelIirFilter_Create allocates with calloc; the owner releases
// it with free().
// Errors: Create answers null for an order above 24, a null coefficient
// array, a first denominator coefficient of 0 or no memory; Filter answers
// -1 for a null filter, input or output, else 0.
#ifndef SRC_VAD_ZEL_IIR_FILTER_H_
#define SRC_VAD_ZEL_IIR_FILTER_H_

#include <stdint.h>

struct ZelIirFilter {
  int32_t numerator_order;
  int32_t denominator_order;
  int32_t highest_order;
  float numerator[25];
  float denominator[25];      // denominator[0] is 1 after create
  int16_t input_history[48];  // x(n-1), x(n-2), ... of the last call
  float output_history[48];   // y(n-1), y(n-2), ...
};

// Coefficients are divided by |denominator[0]| when that is not 1.
ZelIirFilter* ZelIirFilter_Create(const float* numerator,
                                  int32_t numerator_order,
                                  const float* denominator,
                                  int32_t denominator_order);
int32_t ZelIirFilter_Filter(ZelIirFilter* filter,
                            const int16_t* input,
                            int32_t count,
                            float* output);

#endif  // SRC_VAD_ZEL_IIR_FILTER_H_
