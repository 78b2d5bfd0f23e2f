// ShuffleChannel, AVX-512: packings 16, 8 and 4 shuffled in place.
#include "nn_runtime/layer/x86/shuffle_channel_x86.h"

#include <immintrin.h>

#include "nn_runtime/layer/x86/internal/shuffle_channel_kernels.h"

namespace mirava {
namespace vexa {
namespace avx512 {
namespace {

constexpr int kShufflePackings[] = {16, 8, 4, 0};

// Each output element is one two-source permute of the input elements its
// lanes come from, or else one gather of its lanes.
struct ShuffleGather {
  template <int P>
  static void run(const float* in, const int* offsets, float* out, size_t pixels) {
    int first;
    int second;
    alignas(64) int lanes[P];
    if (shuffle_channel_x86::two_sources<P>(offsets, first, second, lanes)) {
      const float* a = in + first;
      const float* b = in + second;
      if constexpr (P == 16) {
        const __m512i index = _mm512_load_si512(lanes);
        for (size_t x = 0; x < pixels; x++)
          _mm512_storeu_ps(out + x * 16, _mm512_permutex2var_ps(_mm512_loadu_ps(a + x * 16), index,
                                                                _mm512_loadu_ps(b + x * 16)));
      } else if constexpr (P == 8) {
        const __m256i index = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
        for (size_t x = 0; x < pixels; x++)
          _mm256_storeu_ps(out + x * 8, _mm256_permutex2var_ps(_mm256_loadu_ps(a + x * 8), index,
                                                               _mm256_loadu_ps(b + x * 8)));
      } else {
        const __m128i index = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
        for (size_t x = 0; x < pixels; x++)
          _mm_storeu_ps(out + x * 4, _mm_permutex2var_ps(_mm_loadu_ps(a + x * 4), index,
                                                         _mm_loadu_ps(b + x * 4)));
      }
      return;
    }
    if constexpr (P == 16) {
      const __m512i index = _mm512_loadu_si512(offsets);
      for (size_t x = 0; x < pixels; x++)
        _mm512_storeu_ps(out + x * 16, _mm512_i32gather_ps(index, in + x * 16, 4));
    } else if constexpr (P == 8) {
      const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets));
      for (size_t x = 0; x < pixels; x++)
        _mm256_storeu_ps(out + x * 8, _mm256_i32gather_ps(in + x * 8, index, 4));
    } else {
      const __m128i index = _mm_loadu_si128(reinterpret_cast<const __m128i*>(offsets));
      for (size_t x = 0; x < pixels; x++)
        _mm_storeu_ps(out + x * 4, _mm_i32gather_ps(in + x * 4, index, 4));
    }
  }
};

}  // namespace

ShuffleChannel_avx512::ShuffleChannel_avx512() {
  supports_packing = true;
}

ShuffleChannel_avx512::~ShuffleChannel_avx512() = default;

int ShuffleChannel_avx512::forward(const Mat& bottom_blob,
                                   Mat& top_blob,
                                   const NetOptions& opt) const {
  return shuffle_channel_x86::forward<ShuffleChannel_avx512, ShuffleGather>(
      *this, bottom_blob, top_blob, opt, kShufflePackings);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
