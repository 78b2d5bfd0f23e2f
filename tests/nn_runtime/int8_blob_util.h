// Int8 inputs and int32 sums in and out of packed blobs, and the processor
// facts of the int8 tile rules, for the tests of the int8 convolution
// kernels. Test-only.
#ifndef TESTS_NN_RUNTIME_INT8_BLOB_UTIL_H_
#define TESTS_NN_RUNTIME_INT8_BLOB_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nn_runtime/layer/x86/convolution_int8.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
namespace test {

// An int8 blob of c channels of h × w from values (channel-major), packed by
// `pack`.
inline Mat int8_blob(const std::vector<float>& values, int w, int h, int c, int pack) {
  Mat blob;
  blob.create(w, h, c / pack, static_cast<size_t>(pack), pack, nullptr);
  const size_t plane = static_cast<size_t>(w) * h;
  for (int q = 0; q < c; q++) {
    int8_t* to = static_cast<int8_t*>(blob.data) + (q / pack) * blob.cstep * pack + q % pack;
    for (size_t i = 0; i < plane; i++)
      to[i * pack] = static_cast<int8_t>(values[q * plane + i]);
  }
  return blob;
}

// A 1-D int8 Mat of the values.
inline Mat int8_vector(const std::vector<float>& values) {
  Mat m;
  m.create(static_cast<int>(values.size()), 1u, nullptr);
  for (size_t i = 0; i < values.size(); i++)
    static_cast<int8_t*>(m.data)[i] = static_cast<int8_t>(values[i]);
  return m;
}

// int32 sums channel-major at packing 1.
inline std::vector<int32_t> sums_of(const Mat& sums) {
  const int pack = sums.packing;
  const size_t plane = static_cast<size_t>(sums.w) * sums.h;
  std::vector<int32_t> out;
  for (int q = 0; q < sums.c * pack; q++) {
    const int32_t* from =
        static_cast<const int32_t*>(sums.data) + (q / pack) * sums.cstep * pack + q % pack;
    for (size_t i = 0; i < plane; i++)
      out.push_back(from[i * pack]);
  }
  return out;
}

// The processor facts the int8 tile rules (the families' and the AVX-512
// level's, sse2::conv_int8_cpu_shape) read while a test runs.
class CpuShapeSet {
 public:
  explicit CpuShapeSet(const GemmCpuShape& shape) : shape_(shape) {
    sse2::set_conv_int8_cpu_shape(&shape_);
  }
  ~CpuShapeSet() { sse2::set_conv_int8_cpu_shape(nullptr); }
  CpuShapeSet(const CpuShapeSet&) = delete;
  CpuShapeSet& operator=(const CpuShapeSet&) = delete;

 private:
  GemmCpuShape shape_;
};

}  // namespace test
}  // namespace vexa
}  // namespace mirava

#endif  // TESTS_NN_RUNTIME_INT8_BLOB_UTIL_H_
