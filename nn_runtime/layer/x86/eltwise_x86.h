// The x86 classes of Eltwise, one per instruction-set registry: Eltwise on packed blobs: each
// channel one flat run of w·h·d·packing values. The kernel is written once
// (internal/elementwise_kernels.h) and compiled per level: eltwise_x86.cc (SSE2),
// eltwise_x86_avx.cc, eltwise_x86_fma.cc and eltwise_x86_avx512.cc. Results equal the generic
// class's up to the rounding differences the header of the kernels names.
//
// Threads, ownership and errors: as Eltwise (nn_runtime/layer/eltwise.h).
#ifndef NN_RUNTIME_LAYER_X86_ELTWISE_X86_H_
#define NN_RUNTIME_LAYER_X86_ELTWISE_X86_H_

#include <vector>

#include "nn_runtime/layer/eltwise.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class Eltwise_sse2 : public Eltwise {
 public:
  Eltwise_sse2();
  ~Eltwise_sse2() override;
  using Eltwise::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class Eltwise_avx : public Eltwise {
 public:
  Eltwise_avx();
  ~Eltwise_avx() override;
  using Eltwise::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class Eltwise_fma : public Eltwise {
 public:
  Eltwise_fma();
  ~Eltwise_fma() override;
  using Eltwise::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class Eltwise_avx512 : public Eltwise {
 public:
  Eltwise_avx512();
  ~Eltwise_avx512() override;
  using Eltwise::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_ELTWISE_X86_H_
