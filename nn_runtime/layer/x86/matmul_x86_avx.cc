// MatMul, avx: the shared body of matmul_x86.cc; the products run in the
// Gemm class of this processor.
#include "nn_runtime/layer/x86/matmul_x86.h"

namespace mirava {
namespace vexa {
namespace avx {

MatMul_avx::MatMul_avx() = default;
MatMul_avx::~MatMul_avx() = default;

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
