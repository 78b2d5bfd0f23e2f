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
  static constexpr bool kInterleavesHalves = true;

  // Two groups (see shuffle_channel_kernels.h): two two-source permutes of
  // a and B' per pixel.
  template <int P, bool kShifted>
  static void interleave(const float* a,
                         const float* b,
                         const float* b_next,
                         float* out0,
                         float* out1,
                         size_t pixels) {
    if constexpr (P == 16) {
      // Indices 0 to 15 pick lanes of va and 16 to 31 lanes of vb. So first yields a0 b0 a1 b1 up
      // to a7 b7, and last continues with a8 b8 up to a15 b15.
      const __m512i first =
          _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
      const __m512i last =
          _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
      for (size_t x = 0; x < pixels; x++) {
        const __m512 va = _mm512_loadu_ps(a + x * 16);
        __m512 vb = _mm512_loadu_ps(b + x * 16);
        // When shifted, the run from b starts half an element in: vb becomes lanes 8 to 15 of b
        // followed by lanes 0 to 7 of b_next. b_next is read only in this case.
        if constexpr (kShifted)
          vb = _mm512_shuffle_f32x4(vb, _mm512_loadu_ps(b_next + x * 16), _MM_SHUFFLE(1, 0, 3, 2));
        _mm512_storeu_ps(out0 + x * 16, _mm512_permutex2var_ps(va, first, vb));
        _mm512_storeu_ps(out1 + x * 16, _mm512_permutex2var_ps(va, last, vb));
      }
    } else if constexpr (P == 8) {
      // With 8 lanes the second source starts at index 8: the pair 2, 10 means a2 then b2.
      const __m256i first = _mm256_setr_epi32(0, 8, 1, 9, 2, 10, 3, 11);
      const __m256i last = _mm256_setr_epi32(4, 12, 5, 13, 6, 14, 7, 15);
      for (size_t x = 0; x < pixels; x++) {
        const __m256 va = _mm256_loadu_ps(a + x * 8);
        __m256 vb = _mm256_loadu_ps(b + x * 8);
        // 0x21 takes the upper half of b as the low half and the lower half of b_next as the high
        // half, giving b4 to b7, then lanes 0 to 3 of b_next.
        if constexpr (kShifted)
          vb = _mm256_permute2f128_ps(vb, _mm256_loadu_ps(b_next + x * 8), 0x21);
        _mm256_storeu_ps(out0 + x * 8, _mm256_permutex2var_ps(va, first, vb));
        _mm256_storeu_ps(out1 + x * 8, _mm256_permutex2var_ps(va, last, vb));
      }
    } else {
      // The start pixel 0 leaves the whole row to interleave4; the AVX class passes the pixel
      // where its own wider loop stopped.
      shuffle_channel_x86::interleave4<ShuffleChannel_avx512, kShifted>(a, b, b_next, out0, out1, 0,
                                                                        pixels);
    }
  }

  // Fills one output element across all pixels. offsets[r] is where lane r comes from, in floats
  // from in, at pixel 0; each further pixel lies P floats on in both input and output, so one set
  // of offsets serves the whole row.
  template <int P>
  static void run(const float* in, const int* offsets, float* out, size_t pixels) {
    int first;
    int second;
    alignas(64) int lanes[P];
    // On success lanes[r] indexes a and b laid end to end: at P 8, 3 is lane 3 of a and 11 is lane
    // 3 of b. first, second and lanes are used only on this path.
    if (shuffle_channel_x86::two_sources<ShuffleChannel_avx512, P>(offsets, first, second, lanes)) {
      const float* a = in + first;
      const float* b = in + second;
      if constexpr (P == 16) {
        // The aligned load relies on the alignas(64) of lanes; offsets, which comes from the
        // caller, is loaded unaligned further down.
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
    // Reached when two_sources returns false: the lanes are fetched one by one through their
    // offsets. The scale of 4 bytes makes the offsets count floats, so at P 16 and x 2 an offset
    // of 100 reads in[132].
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
  // ShuffleGather supplies the inner loops, while the shared forward is given the layer, the
  // blobs, the options and the packing list; its code is returned as it is.
  return shuffle_channel_x86::forward<ShuffleChannel_avx512, ShuffleGather>(
      *this, bottom_blob, top_blob, opt, kShufflePackings);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
