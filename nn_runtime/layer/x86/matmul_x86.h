// The x86 classes of MatMul, one per instruction-set registry: the generic
// class's rank rules and broadcast walk (matmul.h), with every 2-D product
// handed to a Gemm sub-layer of the best class for this processor, which
// writes it straight into a view of the output. No operand is copied.
//
// Threads: as MatMul; the sub-layer keeps the thread count of
// create_pipeline. Ownership: the layer owns `gemm` from create_pipeline to
// destroy_pipeline (or the destructor).
// Errors: as MatMul; create_pipeline -100 when the sub-layer cannot be
// created; forward -1 without it, and the sub-layer's forward codes.
//
// Departures from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"):
// - The sub-layer's forward result: documented as not passed on (the
//   forward returns 0). Here a failed product fails the forward with the
//   sub-layer's code. Why: its part of the output stays unwritten and
//   would be handed on as a result.
// - No sub-layer (new_cpu_layer gives none, or the forward runs before
//   create_pipeline): documented, used as it is. Here create_pipeline gives
//   -100 and the forward -1. Why: a null layer would be called.
#ifndef NN_RUNTIME_LAYER_X86_MATMUL_X86_H_
#define NN_RUNTIME_LAYER_X86_MATMUL_X86_H_

#include "nn_runtime/layer/matmul.h"

namespace mirava {
namespace vexa {

class MatMul_x86 : public MatMul {
 public:
  MatMul_x86();
  ~MatMul_x86() override;

  int create_pipeline(const NetOptions& opt) override;
  int destroy_pipeline(const NetOptions& opt) override;
  int product(const Mat& a,
              const Mat& b,
              Mat& out,
              MatMulProducts& products,
              const NetOptions& opt) const override;

  // The Gemm sub-layer; null outside create_pipeline … destroy_pipeline.
  Layer* gemm;
};

#define MIRAVA_VEXA_MATMUL_CLASS(Name) \
  class Name : public MatMul_x86 {     \
   public:                             \
    Name();                            \
    ~Name() override;                  \
  };

namespace sse2 {
MIRAVA_VEXA_MATMUL_CLASS(MatMul_sse2)
}  // namespace sse2
namespace avx {
MIRAVA_VEXA_MATMUL_CLASS(MatMul_avx)
}  // namespace avx
namespace fma {
MIRAVA_VEXA_MATMUL_CLASS(MatMul_fma)
}  // namespace fma
namespace avx512 {
MIRAVA_VEXA_MATMUL_CLASS(MatMul_avx512)
}  // namespace avx512

#undef MIRAVA_VEXA_MATMUL_CLASS

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_MATMUL_X86_H_
