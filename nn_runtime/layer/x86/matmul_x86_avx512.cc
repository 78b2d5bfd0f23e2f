// MatMul, avx512: the shared body of matmul_x86.cc; the products run in the
// Gemm class of this processor.
#include "nn_runtime/layer/x86/matmul_x86.h"

namespace mirava {
namespace vexa {
namespace avx512 {

MatMul_avx512::MatMul_avx512() = default;
MatMul_avx512::~MatMul_avx512() = default;

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
