// MultiHeadAttention, AVX: the scale unfused.
#include <immintrin.h>

#include "nn_runtime/layer/x86/multi_head_attention_x86.h"

namespace mirava {
namespace vexa {
namespace avx {

MultiHeadAttention_avx::MultiHeadAttention_avx() = default;

MultiHeadAttention_avx::~MultiHeadAttention_avx() = default;

int MultiHeadAttention_avx::create_pipeline(const NetOptions& opt) {
  const float dim = static_cast<float>(model_dim / head_count);
  // One Newton step refines the coarse estimate r of 1/√dim as r·(3 − dim·r²)/2. With dim 64 and r
  // 0.125 it gives −0.0625·(1 − 3) = 0.125.
  const float r = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(dim)));
  return build_chain((-0.5f * r) * ((dim * r) * r - 3.f), opt);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
