// The x86 classes of MatMul, one per instruction-set registry: the generic
// class's rank rules and broadcast walk (matmul.h), with every 2-D product
// handed to a Gemm sub-layer of the best class for this processor, which
// writes it straight into a view of the output. No operand is copied.
//
// Threads: as MatMul; the sub-layer keeps the thread count of
// create_pipeline. Ownership: the layer owns `gemm` from create_pipeline to
// destroy_pipeline (or the destructor).
// Errors: as MatMul; the sub-layer's codes are passed on (-100 when it
// cannot be created).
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
