// ZelSpectrumView: a spectrum as the DSP library exchanges it, separate
// arrays of real and imaginary parts for bins 0 to n/2 of an n-point real
// transform.
#ifndef SRC_COMMON_SPECTRUM_VIEW_H_
#define SRC_COMMON_SPECTRUM_VIEW_H_

#include <stdint.h>

struct ZelSpectrumView {
  float* real;
  float* imag;
  int32_t bins;  // capacity of both arrays
  // The arrays belong to the view and are released with it; a view over
  // someone else's arrays leaves this false.
  bool owns_arrays;
};

#endif  // SRC_COMMON_SPECTRUM_VIEW_H_
