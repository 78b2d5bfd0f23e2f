// Moving groups of lanes between blobs of different packings, for the x86
// layers that join, cut and reshape packed blobs without arithmetic. A
// "group" is a packed row (2-D) or packed channel (3-D, 4-D); every element
// of a group of packing P holds the P scalars of P consecutive plain rows or
// channels at one position.
//
//   // Each element of 3 groups at packing 8 becomes 2 elements at packing 4:
//   lanes::split<Self>(src, src_stride, 2, dst, dst_stride, 3, positions, 16);
//
// Strides are in bytes between consecutive groups; `positions` is the number
// of elements in a group. Every function is a template over the calling
// class, so each instantiation carries the ISA namespace of that class and
// its fixed-size copies become the level's vector moves; the transposes
// take 256-bit vectors where the object is built for AVX or above. Include
// only from ISA files.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_LANE_GROUPS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_LANE_GROUPS_H_

#include <emmintrin.h>
#include <xmmintrin.h>
#ifdef __AVX__
#include <immintrin.h>
#endif

#include <cstddef>
#include <cstring>

#include "nn_runtime/layer/x86/internal/lane_moves.h"

namespace mirava {
namespace vexa {
namespace lanes {

// Source group y, lanes j·part_bytes onward of each element, goes to
// destination group y·ratio + j.
template <typename Self, size_t kPartBytes>
void split_fixed(const unsigned char* src,
                 size_t src_stride,
                 int ratio,
                 unsigned char* dst,
                 size_t dst_stride,
                 int groups,
                 size_t positions) {
  const size_t src_element = kPartBytes * ratio;
  for (int y = 0; y < groups; y++) {
    for (int j = 0; j < ratio; j++) {
      const unsigned char* s = src + y * src_stride + j * kPartBytes;
      unsigned char* d = dst + (static_cast<size_t>(y) * ratio + j) * dst_stride;
      for (size_t x = 0; x < positions; x++)
        std::memcpy(d + x * kPartBytes, s + x * src_element, kPartBytes);
    }
  }
}

// The inverse: destination group t takes, in lanes m·part_bytes onward of
// each element, the elements of source group t·ratio + m.
template <typename Self, size_t kPartBytes>
void merge_fixed(const unsigned char* src,
                 size_t src_stride,
                 int ratio,
                 unsigned char* dst,
                 size_t dst_stride,
                 int groups,
                 size_t positions) {
  const size_t dst_element = kPartBytes * ratio;
  for (int t = 0; t < groups; t++) {
    for (int m = 0; m < ratio; m++) {
      const unsigned char* s = src + (static_cast<size_t>(t) * ratio + m) * src_stride;
      unsigned char* d = dst + t * dst_stride + m * kPartBytes;
      for (size_t x = 0; x < positions; x++)
        std::memcpy(d + x * dst_element, s + x * kPartBytes, kPartBytes);
    }
  }
}

// Four plain rows into four 32-bit lanes of a packed group: lane l of the
// element at dst + x·dst_element from rows[l] + 4·x; 4 × 4 transposes four
// positions at a time, eight in 256-bit vectors where the level has them.
template <typename Self>
void pack_transposed(const unsigned char* const* row_list,
                     unsigned char* dst,
                     size_t dst_element,
                     size_t positions) {
  const unsigned char* const rows[4] = {row_list[0], row_list[1], row_list[2], row_list[3]};
  size_t x = 0;
#ifdef __AVX__
  // Eight positions at a time: the 4 × 4 transposes within the halves
  // leave position i in the low half of p_i and i + 4 in its high half.
  for (; x + 8 <= positions; x += 8) {
    const __m256 r0 = _mm256_loadu_ps(reinterpret_cast<const float*>(rows[0] + x * 4));
    const __m256 r1 = _mm256_loadu_ps(reinterpret_cast<const float*>(rows[1] + x * 4));
    const __m256 r2 = _mm256_loadu_ps(reinterpret_cast<const float*>(rows[2] + x * 4));
    const __m256 r3 = _mm256_loadu_ps(reinterpret_cast<const float*>(rows[3] + x * 4));
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
    const __m256 t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3);
    const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
    const __m256 p0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 p1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 p2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 p3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    if (dst_element == 16) {
      float* d = reinterpret_cast<float*>(dst + x * 16);
      _mm256_storeu_ps(d, _mm256_permute2f128_ps(p0, p1, 0x20));
      _mm256_storeu_ps(d + 8, _mm256_permute2f128_ps(p2, p3, 0x20));
      _mm256_storeu_ps(d + 16, _mm256_permute2f128_ps(p0, p1, 0x31));
      _mm256_storeu_ps(d + 24, _mm256_permute2f128_ps(p2, p3, 0x31));
    } else {
      auto store = [&](size_t at, __m128 v) {
        _mm_storeu_ps(reinterpret_cast<float*>(dst + at * dst_element), v);
      };
      store(x, _mm256_castps256_ps128(p0));
      store(x + 1, _mm256_castps256_ps128(p1));
      store(x + 2, _mm256_castps256_ps128(p2));
      store(x + 3, _mm256_castps256_ps128(p3));
      store(x + 4, _mm256_extractf128_ps(p0, 1));
      store(x + 5, _mm256_extractf128_ps(p1, 1));
      store(x + 6, _mm256_extractf128_ps(p2, 1));
      store(x + 7, _mm256_extractf128_ps(p3, 1));
    }
  }
#endif
  for (; x + 4 <= positions; x += 4) {
    __m128 r0 = _mm_loadu_ps(reinterpret_cast<const float*>(rows[0] + x * 4));
    __m128 r1 = _mm_loadu_ps(reinterpret_cast<const float*>(rows[1] + x * 4));
    __m128 r2 = _mm_loadu_ps(reinterpret_cast<const float*>(rows[2] + x * 4));
    __m128 r3 = _mm_loadu_ps(reinterpret_cast<const float*>(rows[3] + x * 4));
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_storeu_ps(reinterpret_cast<float*>(dst + x * dst_element), r0);
    _mm_storeu_ps(reinterpret_cast<float*>(dst + (x + 1) * dst_element), r1);
    _mm_storeu_ps(reinterpret_cast<float*>(dst + (x + 2) * dst_element), r2);
    _mm_storeu_ps(reinterpret_cast<float*>(dst + (x + 3) * dst_element), r3);
  }
  for (; x < positions; x++) {
    for (int l = 0; l < 4; l++)
      std::memcpy(dst + x * dst_element + l * 4, rows[l] + x * 4, 4);
  }
}

// Merging single 32-bit lanes by 4 × 4 transposes: four source groups by
// four positions at a time (`ratio` a multiple of 4).
template <typename Self>
void merge_transposed(const unsigned char* src,
                      size_t src_stride,
                      int ratio,
                      unsigned char* dst,
                      size_t dst_stride,
                      int groups,
                      size_t positions) {
  const size_t dst_element = 4 * static_cast<size_t>(ratio);
  for (int t = 0; t < groups; t++) {
    for (int m = 0; m < ratio; m += 4) {
      const unsigned char* s = src + (static_cast<size_t>(t) * ratio + m) * src_stride;
      const unsigned char* const rows[4] = {s, s + src_stride, s + 2 * src_stride,
                                            s + 3 * src_stride};
      pack_transposed<Self>(rows, dst + t * dst_stride + m * 4, dst_element, positions);
    }
  }
}

// Plain copy of whole groups whose element sizes match (ratio 1).
template <typename Self>
void copy_groups(const unsigned char* src,
                 size_t src_stride,
                 unsigned char* dst,
                 size_t dst_stride,
                 int groups,
                 size_t group_bytes) {
  for (int y = 0; y < groups; y++)
    std::memcpy(dst + y * dst_stride, src + y * src_stride, group_bytes);
}

// `groups` source groups, each element split into `ratio` parts of
// `part_bytes` (4, 16, 32 or 64 take the fixed-size path).
template <typename Self>
void split(const unsigned char* src,
           size_t src_stride,
           int ratio,
           unsigned char* dst,
           size_t dst_stride,
           int groups,
           size_t positions,
           size_t part_bytes) {
  if (ratio == 1)
    return copy_groups<Self>(src, src_stride, dst, dst_stride, groups, positions * part_bytes);
  switch (part_bytes) {
    case 4:
      return split_fixed<Self, 4>(src, src_stride, ratio, dst, dst_stride, groups, positions);
    case 16:
      return split_fixed<Self, 16>(src, src_stride, ratio, dst, dst_stride, groups, positions);
    case 32:
      return split_fixed<Self, 32>(src, src_stride, ratio, dst, dst_stride, groups, positions);
    case 64:
      return split_fixed<Self, 64>(src, src_stride, ratio, dst, dst_stride, groups, positions);
    default:
      break;
  }
  for (int y = 0; y < groups; y++) {
    for (int j = 0; j < ratio; j++) {
      const unsigned char* s = src + y * src_stride + j * part_bytes;
      unsigned char* d = dst + (static_cast<size_t>(y) * ratio + j) * dst_stride;
      for (size_t x = 0; x < positions; x++)
        std::memcpy(d + x * part_bytes, s + x * part_bytes * ratio, part_bytes);
    }
  }
}

// `groups` destination groups, each element merged from `ratio` source
// groups of `part_bytes` elements.
template <typename Self>
void merge(const unsigned char* src,
           size_t src_stride,
           int ratio,
           unsigned char* dst,
           size_t dst_stride,
           int groups,
           size_t positions,
           size_t part_bytes) {
  if (ratio == 1)
    return copy_groups<Self>(src, src_stride, dst, dst_stride, groups, positions * part_bytes);
  if (part_bytes == 4 && ratio % 4 == 0)
    return merge_transposed<Self>(src, src_stride, ratio, dst, dst_stride, groups, positions);
  switch (part_bytes) {
    case 4:
      return merge_fixed<Self, 4>(src, src_stride, ratio, dst, dst_stride, groups, positions);
    case 16:
      return merge_fixed<Self, 16>(src, src_stride, ratio, dst, dst_stride, groups, positions);
    case 32:
      return merge_fixed<Self, 32>(src, src_stride, ratio, dst, dst_stride, groups, positions);
    case 64:
      return merge_fixed<Self, 64>(src, src_stride, ratio, dst, dst_stride, groups, positions);
    default:
      break;
  }
  for (int t = 0; t < groups; t++) {
    for (int m = 0; m < ratio; m++) {
      const unsigned char* s = src + (static_cast<size_t>(t) * ratio + m) * src_stride;
      unsigned char* d = dst + t * dst_stride + m * part_bytes;
      for (size_t x = 0; x < positions; x++)
        std::memcpy(d + x * part_bytes * ratio, s + x * part_bytes, part_bytes);
    }
  }
}

// The level's moves for the shared walks (lane_moves.h).
template <typename Self>
constexpr LaneMoves moves_of() {
  return LaneMoves{&split<Self>, &merge<Self>};
}

}  // namespace lanes
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_LANE_GROUPS_H_
