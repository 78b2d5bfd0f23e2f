// The x86 classes of GroupNorm, one per instruction-set registry: the same
// statistics as the generic class with the sums and the transform in vectors,
// on plain blobs only (supports_packing stays off). The kernel is written
// once (internal/group_norm_kernels.h) and compiled per level:
// group_norm_x86.cc (SSE2), group_norm_x86_avx.cc, group_norm_x86_fma.cc and
// group_norm_x86_avx512.cc. Results equal the generic class's up to float
// rounding.
//
// Threads, ownership and errors: as GroupNorm (nn_runtime/layer/group_norm.h).
#ifndef NN_RUNTIME_LAYER_X86_GROUP_NORM_X86_H_
#define NN_RUNTIME_LAYER_X86_GROUP_NORM_X86_H_

#include "nn_runtime/layer/group_norm.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class GroupNorm_sse2 : public GroupNorm {
 public:
  GroupNorm_sse2();
  ~GroupNorm_sse2() override;
  using GroupNorm::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class GroupNorm_avx : public GroupNorm {
 public:
  GroupNorm_avx();
  ~GroupNorm_avx() override;
  using GroupNorm::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class GroupNorm_fma : public GroupNorm {
 public:
  GroupNorm_fma();
  ~GroupNorm_fma() override;
  using GroupNorm::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class GroupNorm_avx512 : public GroupNorm {
 public:
  GroupNorm_avx512();
  ~GroupNorm_avx512() override;
  using GroupNorm::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_GROUP_NORM_X86_H_
