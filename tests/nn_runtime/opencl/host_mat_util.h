// Host Mats with a deterministic pattern of values, for the OpenCL backend's
// tests that compare a device run with the CPU. Test-only.
#ifndef TESTS_NN_RUNTIME_OPENCL_HOST_MAT_UTIL_H_
#define TESTS_NN_RUNTIME_OPENCL_HOST_MAT_UTIL_H_

#include <string>

#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
namespace test {

// A `dims`-D fp32 Mat of w (× h (× c)) values between -6 and 6.
inline Mat HostMat(int dims, int w, int h, int c) {
  Mat m;
  if (dims == 1)
    m.create(w, 4u);
  else if (dims == 2)
    m.create(w, h, 4u);
  else
    m.create(w, h, c, 4u);
  for (int q = 0; q < m.c; ++q) {
    float* plane = static_cast<float*>(m.data) + q * m.cstep;
    for (int i = 0; i < m.w * m.h; ++i)
      plane[i] = static_cast<float>((q * 131 + i * 17) % 97) / 8.f - 6.f;
  }
  return m;
}

// A blob's rank and extents, as the tests' case tables give them.
struct MatShape {
  int dims, w, h, c;
};

// "3-D 29x7x5", for a case's trace.
inline std::string Describe(const MatShape& s) {
  return std::to_string(s.dims) + "-D " + std::to_string(s.w) + "x" + std::to_string(s.h) + "x" +
         std::to_string(s.c);
}

}  // namespace test
}  // namespace vexa
}  // namespace mirava

#endif  // TESTS_NN_RUNTIME_OPENCL_HOST_MAT_UTIL_H_
