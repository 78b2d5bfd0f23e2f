// MultiHeadAttention, AVX-512: the scale's (head_dim·r)·r − 3 fused.
#include <immintrin.h>

#include "nn_runtime/layer/x86/multi_head_attention_x86.h"

namespace mirava {
namespace vexa {
namespace avx512 {

MultiHeadAttention_avx512::MultiHeadAttention_avx512() = default;

MultiHeadAttention_avx512::~MultiHeadAttention_avx512() = default;

int MultiHeadAttention_avx512::create_pipeline(const NetOptions& opt) {
  const float dim = static_cast<float>(model_dim / head_count);
  const float r = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(dim)));
  // The fused form rounds once after both the multiply by r and the −3; dim * r is already rounded
  // before it. Near an exact r, t is about −2, so −0.5·r·t returns about r.
  const float t = _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(dim * r), _mm_set_ss(r), _mm_set_ss(-3.f)));
  return build_chain((-0.5f * r) * t, opt);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
