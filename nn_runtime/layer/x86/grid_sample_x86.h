// The x86 classes of GridSample, one per instruction-set registry. Each
// builds a sampling table once per forward (the element offsets and
// fractions of every output point, x86/internal/grid_sample_table.h) and
// walks it for every channel, one whole packed element per neighbour
// (packings 1 and 4, 8 from AVX, 16 on AVX-512; fused on FMA and AVX-512).
// Values equal the generic class's up to the rounding of fused products.
//
// Departures from the documented behaviour, on purpose (all of them are
// listed in docs/nn-runtime.md, "Deliberate departures"):
// - A packing the class does not serve: documented, the table is built, no
//   kernel runs and 0 is returned with the top unfilled. Here forward
//   refuses it (-1, logged) before the top is made. Why: an unfilled top
//   would be handed on as the result.
// - Offsets past 32 bits: the table's records hold 32-bit element offsets
//   and word counts. A channel of more than INT32_MAX floats, or a table of
//   more than INT_MAX words, gives -100 before anything is made. Why: the
//   offsets would wrap and sample other elements.
//
// Threads, ownership and errors: as GridSample (nn_runtime/layer/grid_sample.h),
// but bicubic on a volume gives -100 (logged, the top made and unwritten);
// -1 (logged) also for a packing the class does not serve, -100 when the
// table cannot be allocated.
#ifndef NN_RUNTIME_LAYER_X86_GRID_SAMPLE_X86_H_
#define NN_RUNTIME_LAYER_X86_GRID_SAMPLE_X86_H_

#include <vector>

#include "nn_runtime/layer/grid_sample.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class GridSample_sse2 : public GridSample {
 public:
  GridSample_sse2();
  ~GridSample_sse2() override;
  using GridSample::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class GridSample_avx : public GridSample {
 public:
  GridSample_avx();
  ~GridSample_avx() override;
  using GridSample::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class GridSample_fma : public GridSample {
 public:
  GridSample_fma();
  ~GridSample_fma() override;
  using GridSample::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class GridSample_avx512 : public GridSample {
 public:
  GridSample_avx512();
  ~GridSample_avx512() override;
  using GridSample::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_GRID_SAMPLE_X86_H_
