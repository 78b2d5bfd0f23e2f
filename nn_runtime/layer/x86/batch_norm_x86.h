// The x86 classes of BatchNorm, one per instruction-set registry: BatchNorm on packed blobs: lane l
// of line i uses the coefficients of line i·packing + l. The kernel is written once
// (internal/elementwise_kernels.h) and compiled per level: batch_norm_x86.cc (SSE2),
// batch_norm_x86_avx.cc, batch_norm_x86_fma.cc and batch_norm_x86_avx512.cc. Results equal the
// generic class's up to the rounding differences the header of the kernels names.
//
// Threads, ownership and errors: as BatchNorm (nn_runtime/layer/batch_norm.h).
#ifndef NN_RUNTIME_LAYER_X86_BATCH_NORM_X86_H_
#define NN_RUNTIME_LAYER_X86_BATCH_NORM_X86_H_

#include "nn_runtime/layer/batch_norm.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class BatchNorm_sse2 : public BatchNorm {
 public:
  BatchNorm_sse2();
  ~BatchNorm_sse2() override;
  using BatchNorm::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class BatchNorm_avx : public BatchNorm {
 public:
  BatchNorm_avx();
  ~BatchNorm_avx() override;
  using BatchNorm::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class BatchNorm_fma : public BatchNorm {
 public:
  BatchNorm_fma();
  ~BatchNorm_fma() override;
  using BatchNorm::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class BatchNorm_avx512 : public BatchNorm {
 public:
  BatchNorm_avx512();
  ~BatchNorm_avx512() override;
  using BatchNorm::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_BATCH_NORM_X86_H_
