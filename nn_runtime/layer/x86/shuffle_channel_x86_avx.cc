// ShuffleChannel, AVX: packings 8 and 4 shuffled in place. Its routine is
// ShuffleChannel_fma's too (a shuffle only moves values: nothing to fuse).
#include "nn_runtime/layer/x86/shuffle_channel_x86.h"

#include <immintrin.h>

#include <cstddef>
#include <utility>

#include "nn_runtime/layer/x86/internal/isa_inline.h"
#include "nn_runtime/layer/x86/internal/shuffle_channel_kernels.h"

namespace mirava {
namespace vexa {
namespace avx {
namespace {

constexpr int kShufflePackings[] = {8, 4, 0};

// Packing 8 from two elements: bit 0 (1) of kHalves is the half of a the
// low (high) output half reads, bits 2 and 3 the same for b.
template <int kHalves>
void halves_loop(const float* a,
                 const float* b,
                 const int* within,
                 const int* from_b,
                 float* out,
                 size_t pixels) {
  const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(within));
  const __m256 pick_b =
      _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from_b)));
  constexpr int kSelectA = (kHalves & 1) | (kHalves >> 1 & 1) << 4;
  constexpr int kSelectB = (kHalves >> 2 & 1) | (kHalves >> 3 & 1) << 4;
  for (size_t x = 0; x < pixels; x++) {
    const __m256 va = _mm256_loadu_ps(a + x * 8);
    const __m256 vb = _mm256_loadu_ps(b + x * 8);
    const __m256 pa = _mm256_permutevar_ps(_mm256_permute2f128_ps(va, va, kSelectA), index);
    const __m256 pb = _mm256_permutevar_ps(_mm256_permute2f128_ps(vb, vb, kSelectB), index);
    _mm256_storeu_ps(out + x * 8, _mm256_blendv_ps(pa, pb, pick_b));
  }
}

using HalvesLoop = void (*)(const float*, const float*, const int*, const int*, float*, size_t);

template <size_t... I>
constexpr KernelTable<HalvesLoop, sizeof...(I)> halves_loops(std::index_sequence<I...>) {
  return {{&halves_loop<static_cast<int>(I)>...}};
}

constexpr KernelTable<HalvesLoop, 16> kHalvesLoops = halves_loops(std::make_index_sequence<16>());

// An output element whose lanes come from two input elements a and b,
// each half of the output reading one half of a and one half of b (two
// groups whose runs line up with the halves, the usual case): the halves of
// a and of b moved into place, permuted within their halves and blended.
// Other elements go lane by lane.
struct ShuffleGather {
  static constexpr bool kInterleavesHalves = true;

  // Two groups (see shuffle_channel_kernels.h): unpacks of a and B' make
  // the interleaved pairs, within 128-bit halves at packing 8, which the
  // half moves then put in order.
  template <int P, bool kShifted>
  static void interleave(const float* a,
                         const float* b,
                         const float* b_next,
                         float* out0,
                         float* out1,
                         size_t pixels) {
    if constexpr (P == 4) {
      // Two pixels to a 256-bit vector: the shuffle and the unpacks stay
      // within 128-bit halves, one pixel's element each, so their results
      // are out0's and out1's two elements as they lie.
      size_t x = 0;
      for (; x + 2 <= pixels; x += 2) {
        const __m256 va = _mm256_loadu_ps(a + x * 4);
        __m256 vb = _mm256_loadu_ps(b + x * 4);
        if constexpr (kShifted)
          vb = _mm256_shuffle_ps(vb, _mm256_loadu_ps(b_next + x * 4), _MM_SHUFFLE(1, 0, 3, 2));
        _mm256_storeu_ps(out0 + x * 4, _mm256_unpacklo_ps(va, vb));
        _mm256_storeu_ps(out1 + x * 4, _mm256_unpackhi_ps(va, vb));
      }
      shuffle_channel_x86::interleave4<ShuffleChannel_avx, kShifted>(a, b, b_next, out0, out1, x,
                                                                     pixels);
    } else {
      for (size_t x = 0; x < pixels; x++) {
        const __m256 va = _mm256_loadu_ps(a + x * 8);
        __m256 vb = _mm256_loadu_ps(b + x * 8);
        if constexpr (kShifted)
          vb = _mm256_permute2f128_ps(vb, _mm256_loadu_ps(b_next + x * 8), 0x21);
        const __m256 lo = _mm256_unpacklo_ps(va, vb);
        const __m256 hi = _mm256_unpackhi_ps(va, vb);
        _mm256_storeu_ps(out0 + x * 8, _mm256_permute2f128_ps(lo, hi, 0x20));
        _mm256_storeu_ps(out1 + x * 8, _mm256_permute2f128_ps(lo, hi, 0x31));
      }
    }
  }

  template <int P>
  static void run(const float* in, const int* offsets, float* out, size_t pixels) {
    int first;
    int second;
    alignas(32) int lanes[P];
    int half_of[2][2] = {{0, 0}, {1, 1}};  // [source][output half]
    bool fits =
        shuffle_channel_x86::two_sources<ShuffleChannel_avx, P>(offsets, first, second, lanes);
    if constexpr (P == 8) {
      bool seen[2][2] = {};
      for (int r = 0; fits && r < 8; r++) {
        const int source = lanes[r] >= 8 ? 1 : 0;
        const int half = (lanes[r] & 4) ? 1 : 0;
        if (seen[source][r / 4] && half_of[source][r / 4] != half)
          fits = false;
        seen[source][r / 4] = true;
        half_of[source][r / 4] = half;
      }
    }
    if (!fits)
      return shuffle_channel_x86::ScalarLaneGather<ShuffleChannel_avx>::run<P>(in, offsets, out,
                                                                               pixels);
    const float* a = in + first;
    const float* b = in + second;
    alignas(32) int within[P];
    alignas(32) int from_b[P];
    for (int r = 0; r < P; r++) {
      within[r] = lanes[r] & 3;
      from_b[r] = lanes[r] >= P ? -1 : 0;
    }
    if constexpr (P == 4) {
      const __m128i index = _mm_load_si128(reinterpret_cast<const __m128i*>(within));
      const __m128 pick_b =
          _mm_castsi128_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(from_b)));
      for (size_t x = 0; x < pixels; x++) {
        const __m128 va = _mm_permutevar_ps(_mm_loadu_ps(a + x * 4), index);
        const __m128 vb = _mm_permutevar_ps(_mm_loadu_ps(b + x * 4), index);
        _mm_storeu_ps(out + x * 4, _mm_blendv_ps(va, vb, pick_b));
      }
    } else {
      kHalvesLoops
          .entries[half_of[0][0] | half_of[0][1] << 1 | half_of[1][0] << 2 | half_of[1][1] << 3](
              a, b, within, from_b, out, pixels);
    }
  }
};

}  // namespace

ShuffleChannel_avx::ShuffleChannel_avx() {
  supports_packing = true;
}

ShuffleChannel_avx::~ShuffleChannel_avx() = default;

int ShuffleChannel_avx::forward(const Mat& bottom_blob,
                                Mat& top_blob,
                                const NetOptions& opt) const {
  return forward_with(*this, bottom_blob, top_blob, opt);
}

int ShuffleChannel_avx::forward_with(const ShuffleChannel& layer,
                                     const Mat& bottom_blob,
                                     Mat& top_blob,
                                     const NetOptions& opt) {
  return shuffle_channel_x86::forward<ShuffleChannel_avx, ShuffleGather>(
      layer, bottom_blob, top_blob, opt, kShufflePackings);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
