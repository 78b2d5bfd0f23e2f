// The forward of the x86 Flatten classes, written once and instantiated by
// each level's class:
//
//   int Flatten_avx::forward(const Mat& b, Mat& t, const NetOptions& o) const {
//     return flatten::forward(*this, b, t, o, kPackings);
//   }
//
// The top holds every scalar of the bottom in plain row-major order (plain
// row or channel = stored row or channel · packing + lane). Its packing is
// the first of the level's choices that divides the scalar count when
// packing is on, else 1; a 1-D bottom and a dense 2-D packing-1 bottom are
// shared, not copied.
//
// Every function is a template over the calling class, so each
// instantiation carries the ISA namespace of that class. Include only from
// ISA files.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_FLATTEN_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_FLATTEN_KERNELS_H_

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "nn_runtime/layer/flatten.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net_options.h"

namespace mirava {
namespace vexa {
namespace flatten {

// The output packings a class tries in order; a list ends at the first 0.
struct Packings {
  int fp32[4];
  int int8[4];
};

// True for a blob of 8-bit scalars, which goes to forward_int8.
template <typename Self>
bool is_int8(const Self&, const Mat& bottom) {
  return bottom.packing != 0 && static_cast<int>(bottom.elemsize * 8) / bottom.packing == 8;
}

// Lane l of element j of stored group g (rows or channels `stride` elements
// apart) goes to scalar (g · P + l) · positions + j.
template <typename Self, typename T, int P>
void deinterleave_fixed(const T* in, T* out, int groups, size_t positions, size_t stride) {
  for (int g = 0; g < groups; g++) {
    const T* src = in + g * stride * P;
    T* dst = out + static_cast<size_t>(g) * P * positions;
    size_t j = 0;
    if (sizeof(T) == 4) {
      // 4 positions × 4 lanes at a time, transposed in 128-bit registers.
      const float* s = reinterpret_cast<const float*>(src);
      float* o = reinterpret_cast<float*>(dst);
      for (; j + 4 <= positions; j += 4) {
        for (int k = 0; k < P; k += 4) {
          __m128 r0 = _mm_loadu_ps(s + j * P + k);
          __m128 r1 = _mm_loadu_ps(s + (j + 1) * P + k);
          __m128 r2 = _mm_loadu_ps(s + (j + 2) * P + k);
          __m128 r3 = _mm_loadu_ps(s + (j + 3) * P + k);
          _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
          _mm_storeu_ps(o + k * positions + j, r0);
          _mm_storeu_ps(o + (k + 1) * positions + j, r1);
          _mm_storeu_ps(o + (k + 2) * positions + j, r2);
          _mm_storeu_ps(o + (k + 3) * positions + j, r3);
        }
      }
    }
    for (; j < positions; j++) {
      for (int l = 0; l < P; l++)
        dst[l * positions + j] = src[j * P + l];
    }
  }
}

template <typename Self, typename T>
void deinterleave(const T* in, T* out, int p, int groups, size_t positions, size_t stride) {
  switch (p) {
    case 4:
      return deinterleave_fixed<Self, T, 4>(in, out, groups, positions, stride);
    case 8:
      return deinterleave_fixed<Self, T, 8>(in, out, groups, positions, stride);
    case 16:
      return deinterleave_fixed<Self, T, 16>(in, out, groups, positions, stride);
    default:
      break;
  }
  for (int g = 0; g < groups; g++) {
    const T* src = in + g * stride * p;
    T* dst = out + static_cast<size_t>(g) * p * positions;
    for (size_t j = 0; j < positions; j++) {
      for (int l = 0; l < p; l++)
        dst[l * positions + j] = src[j * p + l];
    }
  }
}

template <typename Self>
int forward(const Self& self,
            const Mat& bottom_blob,
            Mat& top_blob,
            const NetOptions& opt,
            const int* choices) {
  const int p = bottom_blob.packing;
  if (p <= 0)
    return self.Flatten::forward(bottom_blob, top_blob, opt);
  if (bottom_blob.dims == 1) {
    if (&top_blob != &bottom_blob)
      top_blob = bottom_blob;
    return 0;
  }
  const int64_t total64 =
      static_cast<int64_t>(bottom_blob.w) * bottom_blob.h * bottom_blob.d * bottom_blob.c * p;
  if (bottom_blob.dims > 4 || total64 > INT32_MAX)
    return -100;
  const int total = static_cast<int>(total64);
  const size_t scalar = bottom_blob.elemsize / p;
  int q = 1;
  if (opt.packing_layout) {
    for (int i = 0; i < 4 && choices[i] != 0; i++) {
      if (total % choices[i] == 0) {
        q = choices[i];
        break;
      }
    }
  }
  // A packed bottom is de-interleaved even into a packing-1 top.
  if (q == 1 && p == 1)
    return self.Flatten::forward(bottom_blob, top_blob, opt);
  if (bottom_blob.dims == 2 && p == 1) {
    // One dense channel, already in flattened order.
    if (&top_blob != &bottom_blob)
      top_blob = bottom_blob;
    top_blob.dims = 1;
    top_blob.w = total / q;
    top_blob.h = 1;
    top_blob.cstep = static_cast<size_t>(total / q);
    top_blob.elemsize = scalar * q;
    top_blob.packing = q;
    return 0;
  }
  if (scalar != 1 && scalar != 2 && scalar != 4)
    return -100;
  const Mat bottom = bottom_blob;  // keeps the data alive if the top is the bottom
  top_blob.create(total / q, scalar * q, q, opt.blob_alloc);
  if (top_blob.empty() || top_blob.c * top_blob.cstep == 0)
    return -100;
  const unsigned char* in = static_cast<const unsigned char*>(bottom.data);
  unsigned char* out = static_cast<unsigned char*>(top_blob.data);
  const bool rows = bottom.dims == 2;
  const int groups = rows ? bottom.h : bottom.c;
  const size_t positions =
      rows ? static_cast<size_t>(bottom.w) : static_cast<size_t>(bottom.w) * bottom.h * bottom.d;
  const size_t stride = rows ? static_cast<size_t>(bottom.w) : bottom.cstep;
  if (p == 1) {
    for (int g = 0; g < groups; g++)
      std::memcpy(out + g * positions * scalar, in + g * stride * scalar, positions * scalar);
    return 0;
  }
  if (scalar == 4)
    deinterleave<Self>(reinterpret_cast<const uint32_t*>(in), reinterpret_cast<uint32_t*>(out), p,
                       groups, positions, stride);
  else if (scalar == 2)
    deinterleave<Self>(reinterpret_cast<const uint16_t*>(in), reinterpret_cast<uint16_t*>(out), p,
                       groups, positions, stride);
  else
    deinterleave<Self>(in, out, p, groups, positions, stride);
  return 0;
}

}  // namespace flatten
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_FLATTEN_KERNELS_H_
