// MatMul, fma: the shared body of matmul_x86.cc; the products run in the
// Gemm class of this processor.
#include "nn_runtime/layer/x86/matmul_x86.h"

namespace mirava {
namespace vexa {
namespace fma {

MatMul_fma::MatMul_fma() = default;
MatMul_fma::~MatMul_fma() = default;

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
