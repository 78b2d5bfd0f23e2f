// Weights numbered so that a packed layout's floats name their source, for
// the weight-layout tests of the convolution classes. Test-only.
#ifndef TESTS_NN_RUNTIME_WEIGHT_LAYOUT_UTIL_H_
#define TESTS_NN_RUNTIME_WEIGHT_LAYOUT_UTIL_H_

#include <cstddef>
#include <vector>

#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
namespace test {

// The weight of output o, input i and kernel position k: 1000·o + 10·i + k.
inline float numbered_weight(int o, int i, int k) {
  return static_cast<float>(1000 * o + 10 * i + k);
}

// n_out × n_in × npos weights in the model's order, each numbered_weight.
inline Mat numbered_weights(int n_out, int n_in, int npos) {
  Mat w;
  w.create(n_out * n_in * npos, 4u);
  float* p = static_cast<float*>(w.data);
  for (int o = 0; o < n_out; o++)
    for (int i = 0; i < n_in; i++)
      for (int k = 0; k < npos; k++)
        *p++ = numbered_weight(o, i, k);
  return w;
}

// The first |count| floats of channel |channel| of |m|.
inline std::vector<float> floats_of(const Mat& m, int channel, size_t count) {
  const float* p = static_cast<const float*>(m.data) + m.cstep * channel * m.packing;
  return std::vector<float>(p, p + count);
}

}  // namespace test
}  // namespace vexa
}  // namespace mirava

#endif  // TESTS_NN_RUNTIME_WEIGHT_LAYOUT_UTIL_H_
