// Convolution, AVX-512: the direct kernels and the row-vector and
// few-inputs weight layouts (see internal/convolution_packed_avx512.h); the
// per-packing and blocked layouts are baseline code
// (convolution_avx512_layouts.cc).
#include "nn_runtime/layer/x86/internal/convolution_packed_avx512.h"

#include <immintrin.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "nn_runtime/layer.h"
#include "nn_runtime/layer/x86/internal/convolution_few_inputs.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"
#include "nn_runtime/layer/x86/internal/vector_activation.h"

namespace mirava {
namespace vexa {
namespace avx512 {

namespace {

struct Conv512Block {
  int start;
  int size;
};

// One kernel position's offset from a window's first float (a type of this
// file, so that its vector's code stays in this object's namespace).
struct Conv512Offset {
  int floats;
};

// Where an input channel's values start (its lane of its packed channel).
struct Conv512Lane {
  const float* first;
};

// Blocks of 16 while 16 remain, then at most one each of 8, 4, 2 and 1.
std::vector<Conv512Block> conv512_blocks(int n) {
  std::vector<Conv512Block> blocks;
  for (int s = 0; s < n;) {
    int b = 16;
    while (s + b > n)
      b /= 2;
    blocks.push_back({s, b});
    s += b;
  }
  return blocks;
}

float conv512_hsum(__m128 v) {
  v = _mm_add_ps(v, _mm_movehl_ps(v, v));
  v = _mm_add_ss(v, _mm_shuffle_ps(v, v, 1));
  return _mm_cvtss_f32(v);
}
float conv512_hsum(__m256 v) {
  return conv512_hsum(_mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1)));
}
float conv512_hsum(__m512 v) {
  return conv512_hsum(_mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1)));
}

// The largest output block of the row-vector kernel: 8 channels by two
// vectors keep 16 of the 32 registers as sums.
constexpr int kConvRowsMaxBlock = 8;

// What every pixel of the general kernel shares.
struct Conv512Frame {
  const Conv512Lane* lanes;      // input channel c starts at lanes[c].first
  const Conv512Offset* offsets;  // kernel_offsets
  int area;
  int Pi;
  const std::vector<Conv512Block>* in_blocks;
  const float* bias;
  int activation_type;
  const Mat* activation_params;
  float p0, p1;
};

// One input block over every kernel position for NP pixels at once (the
// `pixels` offsets): each lane's weight row is loaded once and multiplied by
// every pixel's broadcast input, lane l adding into acc[pixel][l % 4]. Each
// pixel's terms and their order are those of a pixel alone.
template <typename V, int OB, int IB, bool kContiguous, int NP>
inline const float* conv512_accumulate_wide(const Conv512Lane* lanes,
                                            const size_t* pixels,
                                            const Conv512Offset* offsets,
                                            int area,
                                            const float* w,
                                            typename V::Vec (*acc)[4]) {
  for (int k = 0; k < area; k++) {
    size_t at[NP];
    for (int p = 0; p < NP; p++)
      at[p] = pixels[p] + offsets[k].floats;
    for (int l = 0; l < IB; l++, w += OB) {
      const typename V::Vec row = V::Load(w);
      for (int p = 0; p < NP; p++) {
        const float x = kContiguous ? lanes[0].first[at[p] + l] : lanes[l].first[at[p]];
        acc[p][l & 3] = V::MulAdd(V::Set1(x), row, acc[p][l & 3]);
      }
    }
  }
  return w;
}

// The block through the instantiation for its layout: its IB lanes side by
// side in one packed channel (contiguous), or spread over channels.
template <typename V, int OB, int IB, int NP>
inline const float* conv512_accumulate_block(bool contiguous,
                                             const Conv512Lane* lanes,
                                             const size_t* pixels,
                                             const Conv512Offset* offsets,
                                             int area,
                                             const float* w,
                                             typename V::Vec (*acc)[4]) {
  return contiguous
             ? conv512_accumulate_wide<V, OB, IB, true, NP>(lanes, pixels, offsets, area, w, acc)
             : conv512_accumulate_wide<V, OB, IB, false, NP>(lanes, pixels, offsets, area, w, acc);
}

template <typename V, int OB, int NP>
inline void conv512_wide_tile(const Conv512Frame& f,
                              const float* weights,
                              int o0,
                              const size_t* pixels,
                              typename V::Vec* sums) {
  using Vec = typename V::Vec;
  Vec acc[NP][4];
  for (int p = 0; p < NP; p++) {
    acc[p][0] = f.bias ? V::Load(f.bias + o0) : V::Zero();
    acc[p][1] = acc[p][2] = acc[p][3] = V::Zero();
  }
  const float* w = weights;
  for (const Conv512Block& ib : *f.in_blocks) {
    const Conv512Lane* lanes = f.lanes + ib.start;
    const bool contiguous = f.Pi >= ib.size;
    switch (ib.size) {
      case 16:
        w = conv512_accumulate_block<V, OB, 16, NP>(contiguous, lanes, pixels, f.offsets, f.area, w,
                                                    acc);
        break;
      case 8:
        w = conv512_accumulate_block<V, OB, 8, NP>(contiguous, lanes, pixels, f.offsets, f.area, w,
                                                   acc);
        break;
      case 4:
        w = conv512_accumulate_block<V, OB, 4, NP>(contiguous, lanes, pixels, f.offsets, f.area, w,
                                                   acc);
        break;
      case 2:
        w = conv512_accumulate_wide<V, OB, 2, false, NP>(lanes, pixels, f.offsets, f.area, w, acc);
        break;
      default:
        w = conv512_accumulate_wide<V, OB, 1, false, NP>(lanes, pixels, f.offsets, f.area, w, acc);
        break;
    }
  }
  for (int p = 0; p < NP; p++)
    sums[p] = V::Add(V::Add(V::Add(acc[p][2], acc[p][3]), acc[p][1]), acc[p][0]);
}

template <typename V, int OB>
void conv512_wide_block(const Conv512Frame& f,
                        const float* weights,
                        int o0,
                        Mat& top,
                        int stride_w,
                        int stride_h,
                        int Win) {
  using Vec = typename V::Vec;
  // Four pixels of a row share each weight load: 16 accumulators.
  constexpr int kTile = 4;
  const int outw = top.w;
  const int outh = top.h;
  const int Po = top.packing;
  const size_t out_cstep = top.cstep * Po;
  const Vec a0 = V::Set1(f.p0);
  const Vec a1 = V::Set1(f.p1);
  const bool activate = f.activation_type >= 1 && f.activation_type <= 6;
  float* out_base = static_cast<float*>(top.data);
  for (int i = 0; i < outh; i++) {
    for (int j = 0; j < outw;) {
      // A row's last pixels fill the tile by repeating the last one (one
      // instantiation of the tile; the repeats are computed and dropped).
      const int count = outw - j < kTile ? outw - j : kTile;
      size_t pixels[kTile];
      for (int p = 0; p < kTile; p++)
        pixels[p] = static_cast<size_t>(f.Pi) *
                    (static_cast<size_t>(i) * stride_h * Win +
                     static_cast<size_t>(j + (p < count ? p : count - 1)) * stride_w);
      Vec sums[kTile];
      conv512_wide_tile<V, OB, kTile>(f, weights, o0, pixels, sums);
      for (int p = 0; p < count; p++, j++) {
        Vec sum = sums[p];
        if (activate)
          sum = vector_math::vector_activation<V>(f.activation_type, a0, a1, sum);
        const size_t at = static_cast<size_t>(i) * outw + j;
        if (Po == OB) {
          V::Store(out_base + static_cast<size_t>(o0 / Po) * out_cstep + at * Po, sum);
        } else {
          float lanes_out[16];
          V::Store(lanes_out, sum);
          for (int g = 0; g < OB; g += Po)
            std::memcpy(out_base + static_cast<size_t>((o0 + g) / Po) * out_cstep + at * Po,
                        lanes_out + g, Po * sizeof(float));
        }
      }
    }
  }
}

// The IB (4, 8 or 16) input values of one kernel position as a vector.
template <typename V>
inline typename V::Vec conv512_load_lanes(const Conv512Lane* lanes,
                                          size_t at,
                                          int Pi,
                                          float* scratch) {
  constexpr int IB = V::kLanes;
  if (Pi >= IB)
    return V::Load(lanes[0].first + at);
  for (int l = 0; l < IB; l += Pi)
    std::memcpy(scratch + l, lanes[l].first + at, Pi * sizeof(float));
  return V::Load(scratch);
}

// Output blocks of 2 or 1 channels: vectors across the input lanes, summed
// across at the end.
template <int OB>
void conv512_narrow_block(const Conv512Frame& f,
                          const float* weights,
                          int o0,
                          Mat& top,
                          int stride_w,
                          int stride_h,
                          int Win) {
  const int outw = top.w;
  const int outh = top.h;
  const size_t out_cstep = top.cstep;  // Po is 1 here
  float* out_base = static_cast<float*>(top.data);
  float scratch[16];
  for (int i = 0; i < outh; i++) {
    for (int j = 0; j < outw; j++) {
      const size_t pixel = static_cast<size_t>(f.Pi) * (static_cast<size_t>(i) * stride_h * Win +
                                                        static_cast<size_t>(j) * stride_w);
      __m512 acc16[OB];
      __m256 acc8[OB];
      __m128 acc4[OB];
      for (int o = 0; o < OB; o++) {
        acc16[o] = _mm512_setzero_ps();
        acc8[o] = _mm256_setzero_ps();
        acc4[o] = _mm_setzero_ps();
      }
      const float* w = weights;
      size_t b = 0;
      const std::vector<Conv512Block>& blocks = *f.in_blocks;
      for (; b < blocks.size() && blocks[b].size >= 4; b++) {
        const Conv512Lane* lanes = f.lanes + blocks[b].start;
        const int IB = blocks[b].size;
        for (int k = 0; k < f.area; k++, w += IB * OB) {
          const size_t at = pixel + f.offsets[k].floats;
          if (IB == 16) {
            const __m512 x = conv512_load_lanes<V16>(lanes, at, f.Pi, scratch);
            for (int o = 0; o < OB; o++)
              acc16[o] = _mm512_fmadd_ps(x, _mm512_loadu_ps(w + o * 16), acc16[o]);
          } else if (IB == 8) {
            const __m256 x = conv512_load_lanes<V8>(lanes, at, f.Pi, scratch);
            for (int o = 0; o < OB; o++)
              acc8[o] = _mm256_fmadd_ps(x, _mm256_loadu_ps(w + o * 8), acc8[o]);
          } else {
            const __m128 x = conv512_load_lanes<V4>(lanes, at, f.Pi, scratch);
            for (int o = 0; o < OB; o++)
              acc4[o] = _mm_fmadd_ps(x, _mm_loadu_ps(w + o * 4), acc4[o]);
          }
        }
      }
      float sum[OB];
      for (int o = 0; o < OB; o++) {
        sum[o] = f.bias ? f.bias[o0 + o] : 0.f;
        sum[o] += conv512_hsum(acc16[o]);
        sum[o] += conv512_hsum(acc8[o]);
        sum[o] += conv512_hsum(acc4[o]);
      }
      // The 2- and 1-channel input blocks (input packing 1): input lane
      // outer, output lane inner.
      for (; b < blocks.size(); b++) {
        const Conv512Lane* lanes = f.lanes + blocks[b].start;
        const int IB = blocks[b].size;
        for (int k = 0; k < f.area; k++) {
          const size_t at = pixel + f.offsets[k].floats;
          for (int l = 0; l < IB; l++)
            for (int o = 0; o < OB; o++)
              sum[o] += lanes[l].first[at] * *w++;
        }
      }
      const size_t at = static_cast<size_t>(i) * outw + j;
      for (int o = 0; o < OB; o++)
        out_base[static_cast<size_t>(o0 + o) * out_cstep + at] =
            apply_activation_scalar(sum[o], f.activation_type, *f.activation_params);
    }
  }
}

// ------------------------------------------------------ dedicated kernels

// Every element of each output channel (the whole channel stride) set to
// its bias, or zero.
void conv512_fill_bias(Mat& top, const float* bias) {
  const int Po = top.packing;
  const size_t count = top.cstep;
  for (int p = 0; p < top.c; p++) {
    float* out = static_cast<float*>(top.data) + top.cstep * p * Po;
    for (size_t e = 0; e < count; e++)
      for (int o = 0; o < Po; o++)
        out[e * Po + o] = bias ? bias[p * Po + o] : 0.f;
  }
}

// One input group's contribution to every output of one output group, the
// output blob being the accumulator. Broadcast style (Po 4 or 8): one chain
// from the stored output through the kernel positions and input lanes in
// order, or (kTwoChains) even lanes on the stored output and odd lanes in a
// chain of their own, added at the end.
template <typename V, int Pi, int KW, int KH, int S, bool kTwoChains>
void conv512_broadcast_group(const float* in,
                             size_t Win,
                             float* out,
                             int outw,
                             int outh,
                             const float* w) {
  using Vec = typename V::Vec;
  constexpr int Po = V::kLanes;
  for (int y = 0; y < outh; y++) {
    for (int x = 0; x < outw; x++, out += Po) {
      const float* window =
          in + (static_cast<size_t>(y) * S * Win + static_cast<size_t>(x) * S) * Pi;
      Vec even = V::Load(out);
      Vec odd = V::Zero();
      for (int ky = 0; ky < KH; ky++) {
        for (int kx = 0; kx < KW; kx++) {
          const int k = ky * KW + kx;
          const float* at = window + (static_cast<size_t>(ky) * Win + kx) * Pi;
          for (int l = 0; l < Pi; l++) {
            const Vec product_w = V::Load(w + (k * Pi + l) * Po);
            if (kTwoChains && (l & 1)) {
              odd = k == 0 && l == 1 ? V::Mul(V::Set1(at[l]), product_w)
                                     : V::MulAdd(V::Set1(at[l]), product_w, odd);
            } else {
              even = V::MulAdd(V::Set1(at[l]), product_w, even);
            }
          }
        }
      }
      V::Store(out, kTwoChains ? V::Add(odd, even) : even);
    }
  }
}

// Reduction style (Po 1, Pi 16 or 8, 3x3 stride 1): per kernel column the
// products of its three rows, lane by lane, then reduced across lanes.
template <int Pi>
void conv512_reduce_group(const float* in,
                          size_t Win,
                          float* out,
                          int outw,
                          int outh,
                          const float* w) {
  using V = typename std::conditional<Pi == 16, V16, V8>::type;
  using Vec = typename V::Vec;
  Vec weight[9];
  for (int k = 0; k < 9; k++)
    weight[k] = V::Load(w + k * Pi);
  for (int y = 0; y < outh; y++) {
    for (int x = 0; x < outw; x++, out++) {
      const float* window = in + (static_cast<size_t>(y) * Win + x) * Pi;
      Vec c[3];
      for (int kx = 0; kx < 3; kx++) {
        c[kx] = V::Mul(V::Load(window + kx * Pi), weight[kx]);
        c[kx] = V::MulAdd(V::Load(window + (Win + kx) * Pi), weight[3 + kx], c[kx]);
        c[kx] = V::MulAdd(V::Load(window + (2 * Win + kx) * Pi), weight[6 + kx], c[kx]);
      }
      if constexpr (Pi == 16) {
        const __m512 v = _mm512_add_ps(_mm512_add_ps(c[1], c[0]), c[2]);
        const __m256 v8 = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
        const __m128 v4 = _mm_add_ps(_mm256_castps256_ps128(v8), _mm256_extractf128_ps(v8, 1));
        float l[4];
        _mm_storeu_ps(l, v4);
        const float a = l[0] + l[2];
        const float b = l[1] + l[3];
        *out = (a + *out) + b;
      } else {
        float s[3];
        for (int kx = 0; kx < 3; kx++) {
          float l[8];
          _mm256_storeu_ps(l, c[kx]);
          s[kx] = ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
        }
        *out = ((s[0] + s[2]) + *out) + s[1];
      }
    }
  }
}

template <int Pi, int Po, int KW, int KH, int S>
void conv512_dedicated(const Mat& bottom, Mat& top, const Mat& weights, const float* bias) {
  conv512_fill_bias(top, bias);
  const size_t Win = static_cast<size_t>(bottom.w);
  const int outw = top.w;
  const int outh = top.h;
  const size_t block = static_cast<size_t>(KW) * KH * Pi * Po;
  for (int p = 0; p < top.c; p++) {
    float* out = static_cast<float*>(top.data) + top.cstep * p * Po;
    const float* wp = static_cast<const float*>(weights.data) + weights.cstep * p * Pi * Po;
    for (int q = 0; q < bottom.c; q++) {
      const float* in = static_cast<const float*>(bottom.data) + bottom.cstep * q * Pi;
      const float* w = wp + block * q;
      if constexpr (Po == 1) {
        conv512_reduce_group<Pi>(in, Win, out, outw, outh, w);
      } else if constexpr (Po == 8) {
        conv512_broadcast_group<V8, Pi, KW, KH, S, Pi == 8 && KW == 3>(in, Win, out, outw, outh, w);
      } else {
        conv512_broadcast_group<V4, Pi, KW, KH, S, false>(in, Win, out, outw, outh, w);
      }
    }
  }
}

// ------------------------------------------------------ row-vector kernel

// What every output row of the row-vector kernel shares. Input and output
// are packed by 1: a vector holds 16 neighbouring outputs of one channel.
struct Conv512RowsFrame {
  const float* in;
  size_t in_cstep;
  int Cin;
  int Win;
  int stride_h;
  const Conv512Offset* offsets;  // kernel positions, in floats of a row
  int area;
  const float* bias;
  int activation_type;
  float p0, p1;
};

// Lanes of vector n of a run of `count` outputs (0 to 16).
inline __mmask16 conv512_rows_mask(int count) {
  return count >= 16  ? static_cast<__mmask16>(0xFFFF)
         : count <= 0 ? static_cast<__mmask16>(0)
                      : static_cast<__mmask16>((1u << count) - 1u);
}

// OB output channels from o0, NW vectors of 16 outputs of a row at a time:
// every input vector loaded once serves the OB channels, each weight a
// broadcast. The masks keep the last run of a row inside it (and inside
// the padded input, whose rows are the output's width plus the kernel's).
// Weights: per input channel and kernel position, the OB weights. The
// channel and vector loops are unrolled so that the sums stay in registers.
template <int OB, int NW>
void conv512_rows_block(const Conv512RowsFrame& f, const float* weights, int o0, Mat& top) {
  const int outw = top.w;
  const int outh = top.h;
  const __m512 a0 = _mm512_set1_ps(f.p0);
  const __m512 a1 = _mm512_set1_ps(f.p1);
  const bool activate = f.activation_type >= 1 && f.activation_type <= 6;
  float* out_base = static_cast<float*>(top.data) + top.cstep * o0;
  for (int y = 0; y < outh; y++) {
    const float* row = f.in + static_cast<size_t>(y) * f.stride_h * f.Win;
    for (int x0 = 0; x0 < outw; x0 += 16 * NW) {
      __mmask16 mask[NW];
#pragma GCC unroll 8
      for (int n = 0; n < NW; n++)
        mask[n] = conv512_rows_mask(outw - x0 - 16 * n);
      __m512 acc[OB][NW];
#pragma GCC unroll 8
      for (int o = 0; o < OB; o++)
#pragma GCC unroll 8
        for (int n = 0; n < NW; n++)
          acc[o][n] = f.bias ? _mm512_set1_ps(f.bias[o0 + o]) : _mm512_setzero_ps();
      const float* w = weights;
      for (int i = 0; i < f.Cin; i++) {
        const float* src = row + f.in_cstep * i + x0;
        for (int k = 0; k < f.area; k++, w += OB) {
          const float* at = src + f.offsets[k].floats;
          __m512 v[NW];
#pragma GCC unroll 8
          for (int n = 0; n < NW; n++)
            v[n] = _mm512_maskz_loadu_ps(mask[n], at + 16 * n);
#pragma GCC unroll 8
          for (int o = 0; o < OB; o++) {
            const __m512 weight = _mm512_set1_ps(w[o]);
#pragma GCC unroll 8
            for (int n = 0; n < NW; n++)
              acc[o][n] = _mm512_fmadd_ps(weight, v[n], acc[o][n]);
          }
        }
      }
#pragma GCC unroll 8
      for (int o = 0; o < OB; o++) {
        float* out = out_base + top.cstep * o + static_cast<size_t>(y) * outw + x0;
#pragma GCC unroll 8
        for (int n = 0; n < NW; n++) {
          __m512 sum = acc[o][n];
          if (activate)
            sum = vector_math::vector_activation<V16>(f.activation_type, a0, a1, sum);
          _mm512_mask_storeu_ps(out + 16 * n, mask[n], sum);
        }
      }
    }
  }
}

// dst's planes (dst.w = src.h, dst.h = src.w, as many channels, packing 1)
// from src's, transposed, 16 values a step along the longer of the two
// contiguous directions: read in rows and scattered down dst's columns, or
// gathered down src's columns and written in rows.
void conv512_transpose_planes(const Mat& src, Mat& dst) {
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const bool scatter = src.w >= dst.w;
  // Index steps of one lane: down dst's columns, or down src's.
  const __m512i step = _mm512_mullo_epi32(lane, _mm512_set1_epi32(scatter ? dst.w : src.w));
  for (int q = 0; q < src.c; q++) {
    const float* from = static_cast<const float*>(src.data) + src.cstep * q;
    float* to = static_cast<float*>(dst.data) + dst.cstep * q;
    if (scatter) {
      for (int y = 0; y < src.h; y++) {
        const float* row = from + static_cast<size_t>(y) * src.w;
        for (int x = 0; x < src.w; x += 16) {
          const __mmask16 m = conv512_rows_mask(src.w - x);
          _mm512_mask_i32scatter_ps(to + static_cast<size_t>(x) * dst.w + y, m, step,
                                    _mm512_maskz_loadu_ps(m, row + x), 4);
        }
      }
    } else {
      for (int y = 0; y < dst.h; y++) {
        float* row = to + static_cast<size_t>(y) * dst.w;
        for (int x = 0; x < dst.w; x += 16) {
          const __mmask16 m = conv512_rows_mask(dst.w - x);
          const __m512 v = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), m, step,
                                                    from + static_cast<size_t>(x) * src.w + y, 4);
          _mm512_mask_storeu_ps(row + x, m, v);
        }
      }
    }
  }
}

using Conv512RowsBlockFn = void (*)(const Conv512RowsFrame&, const float*, int, Mat&);

// Two vectors a step for rows wider than one vector, else one; by block size.
template <int NW>
Conv512RowsBlockFn conv512_rows_block_for(int OB) {
  switch (OB) {
    case 1:
      return conv512_rows_block<1, NW>;
    case 2:
      return conv512_rows_block<2, NW>;
    case 3:
      return conv512_rows_block<3, NW>;
    case 4:
      return conv512_rows_block<4, NW>;
    case 5:
      return conv512_rows_block<5, NW>;
    case 6:
      return conv512_rows_block<6, NW>;
    case 7:
      return conv512_rows_block<7, NW>;
    default:
      return conv512_rows_block<8, NW>;
  }
}

// The output blocks of the row-vector layout: ceil(Cout / 8) blocks, the
// channels spread evenly (the first ones one larger), so that 10 runs as
// 5 + 5 rather than 8 + 2.
std::vector<Conv512Block> conv512_rows_blocks(int Cout) {
  std::vector<Conv512Block> blocks;
  const int count = (Cout + kConvRowsMaxBlock - 1) / kConvRowsMaxBlock;
  for (int b = 0, start = 0; b < count; b++) {
    const int size = Cout / count + (b < Cout % count ? 1 : 0);
    blocks.push_back({start, size});
    start += size;
  }
  return blocks;
}

}  // namespace

void conv_direct_blocked_avx512(const Mat& bottom,
                                Mat& top,
                                const Mat& weights,
                                const float* bias,
                                int kernel_w,
                                int kernel_h,
                                int dilation_w,
                                int dilation_h,
                                int stride_w,
                                int stride_h,
                                int activation_type,
                                const Mat& activation_params) {
  const int Pi = bottom.packing;
  const int Win = bottom.w;
  const int Cin = bottom.c * Pi;
  const int Cout = top.c * top.packing;
  const int K = kernel_w * kernel_h;
  std::vector<Conv512Offset> kernel_offsets(K);
  for (int y = 0; y < kernel_h; y++)
    for (int x = 0; x < kernel_w; x++)
      kernel_offsets[y * kernel_w + x].floats = Pi * (y * dilation_h * Win + x * dilation_w);
  std::vector<Conv512Lane> lanes(Cin);
  for (int c = 0; c < Cin; c++)
    lanes[c].first = static_cast<const float*>(bottom.data) + bottom.cstep * Pi * (c / Pi) + c % Pi;
  const std::vector<Conv512Block> in_blocks = conv512_blocks(Cin);
  const float* params = static_cast<const float*>(activation_params.data);
  const int param_count = activation_params.empty() ? 0 : activation_params.w;
  Conv512Frame f;
  f.lanes = lanes.data();
  f.offsets = kernel_offsets.data();
  f.area = K;
  f.Pi = Pi;
  f.in_blocks = &in_blocks;
  f.bias = bias;
  f.activation_type = activation_type;
  f.activation_params = &activation_params;
  f.p0 = param_count > 0 ? params[0] : 0.f;
  f.p1 = param_count > 1 ? params[1] : 0.f;
  const std::vector<Conv512Block> out_blocks = conv512_blocks(Cout);
  for (size_t j = 0; j < out_blocks.size(); j++) {
    const float* w = static_cast<const float*>(weights.data) + weights.cstep * j;
    const int o0 = out_blocks[j].start;
    switch (out_blocks[j].size) {
      case 16:
        conv512_wide_block<V16, 16>(f, w, o0, top, stride_w, stride_h, Win);
        break;
      case 8:
        conv512_wide_block<V8, 8>(f, w, o0, top, stride_w, stride_h, Win);
        break;
      case 4:
        conv512_wide_block<V4, 4>(f, w, o0, top, stride_w, stride_h, Win);
        break;
      case 2:
        conv512_narrow_block<2>(f, w, o0, top, stride_w, stride_h, Win);
        break;
      default:
        conv512_narrow_block<1>(f, w, o0, top, stride_w, stride_h, Win);
        break;
    }
  }
}

void transform_weights_rows(const Mat& weight_data,
                            Mat& weight_data_packed,
                            int Cin,
                            int Cout,
                            int kernel_w,
                            int kernel_h) {
  const int K = kernel_w * kernel_h;
  weight_data_packed.create(K * Cin * Cout, 4u, nullptr);
  if (weight_data_packed.empty())
    return;
  const float* w = static_cast<const float*>(weight_data.data);
  float* out = static_cast<float*>(weight_data_packed.data);
  for (const Conv512Block& ob : conv512_rows_blocks(Cout))
    for (int i = 0; i < Cin; i++)
      for (int k = 0; k < K; k++)
        for (int o = 0; o < ob.size; o++)
          *out++ = w[(static_cast<size_t>(ob.start + o) * Cin + i) * K + k];
}

int conv_direct_rows_avx512(const Mat& bottom,
                            Mat& top,
                            const Mat& weights,
                            const float* bias,
                            int kernel_w,
                            int kernel_h,
                            int dilation_w,
                            int dilation_h,
                            int stride_h,
                            int activation_type,
                            const Mat& activation_params,
                            Allocator* scratch) {
  // A narrow, tall output (a few columns) would fill a vector's lanes only
  // that few: it runs on the transposed images instead, its columns as rows
  // (both strides 1 then), the two transposes far cheaper than the idle
  // lanes.
  const bool transposed = top.w < 16 && top.h > top.w && stride_h == 1;
  Mat in = bottom;
  Mat out = top;
  if (transposed) {
    in = Mat();
    out = Mat();
    in.create(bottom.h, bottom.w, bottom.c, 4u, scratch);
    out.create(top.h, top.w, top.c, 4u, scratch);
    if (in.empty() || out.empty())
      return -100;
    conv512_transpose_planes(bottom, in);
  }
  const int K = kernel_w * kernel_h;
  std::vector<Conv512Offset> kernel_offsets(K);
  for (int y = 0; y < kernel_h; y++)
    for (int x = 0; x < kernel_w; x++)
      kernel_offsets[y * kernel_w + x].floats = transposed ? x * dilation_w * in.w + y * dilation_h
                                                           : y * dilation_h * in.w + x * dilation_w;
  const float* params = static_cast<const float*>(activation_params.data);
  const int param_count = activation_params.empty() ? 0 : activation_params.w;
  Conv512RowsFrame f;
  f.in = static_cast<const float*>(in.data);
  f.in_cstep = in.cstep;
  f.Cin = in.c;
  f.Win = in.w;
  f.stride_h = transposed ? 1 : stride_h;
  f.offsets = kernel_offsets.data();
  f.area = K;
  f.bias = bias;
  f.activation_type = activation_type;
  f.p0 = param_count > 0 ? params[0] : 0.f;
  f.p1 = param_count > 1 ? params[1] : 0.f;
  const float* w = static_cast<const float*>(weights.data);
  for (const Conv512Block& ob : conv512_rows_blocks(out.c)) {
    const Conv512RowsBlockFn run =
        out.w > 16 ? conv512_rows_block_for<2>(ob.size) : conv512_rows_block_for<1>(ob.size);
    run(f, w, ob.start, out);
    w += static_cast<size_t>(ob.size) * f.Cin * K;
  }
  if (transposed)
    conv512_transpose_planes(out, top);
  return 0;
}

void transform_weights_few_inputs(const Mat& weight_data,
                                  Mat& weight_data_packed,
                                  int Cin,
                                  int Cout,
                                  int kernel_w,
                                  int kernel_h) {
  conv_few::pack_weights<V16>(weight_data, weight_data_packed, Cin, Cout, kernel_w, kernel_h);
}

void conv_direct_few_inputs_avx512(const Mat& bottom,
                                   Mat& top,
                                   const Mat& weights,
                                   const float* bias,
                                   int kernel_w,
                                   int kernel_h,
                                   int dilation_w,
                                   int dilation_h,
                                   int stride_w,
                                   int stride_h,
                                   int activation_type,
                                   const Mat& activation_params) {
  conv_few::forward<V16, 4, 6>(bottom, top, weights, bias, kernel_w, kernel_h, dilation_w,
                               dilation_h, stride_w, stride_h, activation_type, activation_params);
}

void conv_direct_3x3_s1_in16_out1_avx512(const Mat& bottom,
                                         Mat& top,
                                         const Mat& weights,
                                         const float* bias) {
  conv512_dedicated<16, 1, 3, 3, 1>(bottom, top, weights, bias);
}
void conv_direct_3x3_s1_in8_out8_avx512(const Mat& bottom,
                                        Mat& top,
                                        const Mat& weights,
                                        const float* bias) {
  conv512_dedicated<8, 8, 3, 3, 1>(bottom, top, weights, bias);
}
void conv_direct_2x2_s1_in8_out8_avx512(const Mat& bottom,
                                        Mat& top,
                                        const Mat& weights,
                                        const float* bias) {
  conv512_dedicated<8, 8, 2, 2, 1>(bottom, top, weights, bias);
}
void conv_direct_3x3_s1_in1_out8_avx512(const Mat& bottom,
                                        Mat& top,
                                        const Mat& weights,
                                        const float* bias) {
  conv512_dedicated<1, 8, 3, 3, 1>(bottom, top, weights, bias);
}
void conv_direct_3x3_s2_in1_out8_avx512(const Mat& bottom,
                                        Mat& top,
                                        const Mat& weights,
                                        const float* bias) {
  conv512_dedicated<1, 8, 3, 3, 2>(bottom, top, weights, bias);
}
void conv_direct_3x3_s1_in8_out1_avx512(const Mat& bottom,
                                        Mat& top,
                                        const Mat& weights,
                                        const float* bias) {
  conv512_dedicated<8, 1, 3, 3, 1>(bottom, top, weights, bias);
}
void conv_direct_3x3_s1_in1_out4_avx512(const Mat& bottom,
                                        Mat& top,
                                        const Mat& weights,
                                        const float* bias) {
  conv512_dedicated<1, 4, 3, 3, 1>(bottom, top, weights, bias);
}
void conv_direct_3x3_s2_in1_out4_avx512(const Mat& bottom,
                                        Mat& top,
                                        const Mat& weights,
                                        const float* bias) {
  conv512_dedicated<1, 4, 3, 3, 2>(bottom, top, weights, bias);
}

bool conv_has_dedicated_kernel_avx512(int Pi,
                                      int Po,
                                      int kernel_w,
                                      int kernel_h,
                                      int stride_w,
                                      int stride_h,
                                      int dilation_w,
                                      int dilation_h) {
  if (dilation_w != 1 || dilation_h != 1 || stride_w != stride_h)
    return false;
  const int s = stride_w;
  if (kernel_w == 2 && kernel_h == 2)
    return Pi == 8 && Po == 8 && s == 1;
  if (kernel_w != 3 || kernel_h != 3)
    return false;
  if (s == 1)
    return (Pi == 16 && Po == 1) || (Pi == 8 && Po == 8) || (Pi == 1 && Po == 8) ||
           (Pi == 8 && Po == 1) || (Pi == 1 && Po == 4);
  return s == 2 && Pi == 1 && (Po == 8 || Po == 4);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
