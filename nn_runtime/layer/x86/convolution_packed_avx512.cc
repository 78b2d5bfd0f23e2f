// Convolution, AVX-512: the direct kernels (see
// internal/convolution_packed_avx512.h); their per-packing and blocked
// weight layouts are baseline code (convolution_avx512_layouts.cc).
#include "nn_runtime/layer/x86/internal/convolution_packed_avx512.h"

#include <immintrin.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "nn_runtime/layer.h"
#include "nn_runtime/layer/x86/internal/convolution_avx512_blocks.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"
#include "nn_runtime/layer/x86/internal/vector_activation.h"

namespace mirava {
namespace vexa {
namespace avx512 {

namespace {

// One kernel position's offset from a window's first float (a type of this
// file, so that its vector's code stays in this object's namespace).
struct Conv512Offset {
  int floats;
};

// Where an input channel's values start (its lane of its packed channel).
struct Conv512Lane {
  const float* first;
};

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

// What every pixel of the general kernel shares.
struct Conv512Frame {
  const float* input;            // the padded input's first float
  size_t in_cstep;               // floats from one packed input channel to the next
  int Cin;                       // scalar input channels
  const Conv512Offset* offsets;  // kernel_offsets
  int area;
  int Pi;
  const float* bias;
  int activation_type;
  const Mat* activation_params;
  float p0, p1;
};

// Where the input channels start .. start + size - 1 (size 16 at most) start:
// lanes[l].first for channel start + l, in its lane of its packed channel.
inline void conv512_block_lanes(const Conv512Frame& f, int start, int size, Conv512Lane* lanes) {
  for (int l = 0; l < size; l++) {
    const int c = start + l;
    lanes[l].first = f.input + f.in_cstep * (c / f.Pi) + c % f.Pi;
  }
}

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
  for (int start = 0, size = 0; start < f.Cin; start += size) {
    size = avx512_next_block(f.Cin - start);
    Conv512Lane lanes[16];
    conv512_block_lanes(f, start, size, lanes);
    const bool contiguous = f.Pi >= size;
    switch (size) {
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
          sum = vector_math::apply_activation_vector<V, vector_math::ConvolutionAvx512Steps>(
              sum, f.activation_type, a0, a1);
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
      int start = 0;
      Conv512Lane lanes[16];
      for (int IB; start < f.Cin && (IB = avx512_next_block(f.Cin - start)) >= 4; start += IB) {
        conv512_block_lanes(f, start, IB, lanes);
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
      for (int IB; start < f.Cin; start += IB) {
        IB = avx512_next_block(f.Cin - start);
        conv512_block_lanes(f, start, IB, lanes);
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

// Broadcast style, one input channel (Pi 1, 3x3, stride S), NG output groups
// (1 or 2) side by side and NP neighbouring pixels of row y from column x:
// each input value of the window rows is broadcast once and feeds every
// pixel and group that reads it. Each pixel's chain starts from the stored
// output and takes the kernel positions in row-major order.
template <typename V, int S, int NG, int NP>
inline void conv512_in1_pixels(const float* const* rows,
                               int x,
                               float* const* out,
                               const typename V::Vec (*w)[9]) {
  using Vec = typename V::Vec;
  constexpr int Po = V::kLanes;
  constexpr int kColumns = (NP - 1) * S + 3;
  Vec acc[NG][NP];
#pragma GCC unroll 2
  for (int g = 0; g < NG; g++)
#pragma GCC unroll 8
    for (int j = 0; j < NP; j++)
      acc[g][j] = V::Load(out[g] + static_cast<size_t>(x + j) * Po);
#pragma GCC unroll 3
  for (int ky = 0; ky < 3; ky++) {
    const float* r = rows[ky] + static_cast<size_t>(x) * S;
    Vec column[kColumns];
#pragma GCC unroll 17
    for (int c = 0; c < kColumns; c++)
      column[c] = V::Set1(r[c]);
#pragma GCC unroll 3
    for (int kx = 0; kx < 3; kx++)
#pragma GCC unroll 8
      for (int j = 0; j < NP; j++)
#pragma GCC unroll 2
        for (int g = 0; g < NG; g++)
          acc[g][j] = V::MulAdd(column[j * S + kx], w[g][ky * 3 + kx], acc[g][j]);
  }
#pragma GCC unroll 2
  for (int g = 0; g < NG; g++)
#pragma GCC unroll 8
    for (int j = 0; j < NP; j++)
      V::Store(out[g] + static_cast<size_t>(x + j) * Po, acc[g][j]);
}

// One input channel's contribution to NG output groups (Pi 1, 3x3, stride
// S): the groups' 9 weight vectors held for the whole plane, each row in
// blocks of kWidest pixels, then halves down to one.
template <typename V, int S, int NG, int kWidest>
void conv512_in1_groups(const float* in,
                        size_t Win,
                        float* const* out,
                        int outw,
                        int outh,
                        const float* const* weights) {
  using Vec = typename V::Vec;
  constexpr int Po = V::kLanes;
  Vec w[NG][9];
  for (int g = 0; g < NG; g++)
    for (int k = 0; k < 9; k++)
      w[g][k] = V::Load(weights[g] + k * Po);
  for (int y = 0; y < outh; y++) {
    const float* rows[3];
    for (int ky = 0; ky < 3; ky++)
      rows[ky] = in + (static_cast<size_t>(y) * S + ky) * Win;
    float* row_out[NG];
    for (int g = 0; g < NG; g++)
      row_out[g] = out[g] + static_cast<size_t>(y) * outw * Po;
    int x = 0;
    if constexpr (kWidest >= 8)
      for (; x + 8 <= outw; x += 8)
        conv512_in1_pixels<V, S, NG, 8>(rows, x, row_out, w);
    for (; x + 4 <= outw; x += 4)
      conv512_in1_pixels<V, S, NG, 4>(rows, x, row_out, w);
    for (; x + 2 <= outw; x += 2)
      conv512_in1_pixels<V, S, NG, 2>(rows, x, row_out, w);
    for (; x < outw; x++)
      conv512_in1_pixels<V, S, NG, 1>(rows, x, row_out, w);
  }
}

// Broadcast style, eight input lanes to eight outputs (stride 1), NP
// neighbouring pixels from the same weight loads: one chain from the stored
// output through the kernel positions and lanes in order, or (kTwoChains)
// the even lanes on the stored output and the odd lanes in a chain of their
// own that starts with the plain product of position 0, lane 1, the two
// added at the end.
template <int KW, int KH, bool kTwoChains, int NP>
inline void conv512_in8_pixels(const float* window, size_t Win, float* out, const float* w) {
  using V = V8;
  using Vec = V::Vec;
  Vec even[NP];
  Vec odd[NP];
#pragma GCC unroll 2
  for (int j = 0; j < NP; j++) {
    even[j] = V::Load(out + j * 8);
    odd[j] = V::Zero();
  }
#pragma GCC unroll 3
  for (int ky = 0; ky < KH; ky++) {
#pragma GCC unroll 3
    for (int kx = 0; kx < KW; kx++) {
      const int k = ky * KW + kx;
      const float* at = window + (static_cast<size_t>(ky) * Win + kx) * 8;
#pragma GCC unroll 8
      for (int l = 0; l < 8; l++) {
        const Vec wv = V::Load(w + (k * 8 + l) * 8);
#pragma GCC unroll 2
        for (int j = 0; j < NP; j++) {
          const Vec b = V::Set1(at[j * 8 + l]);
          if (kTwoChains && (l & 1))
            odd[j] = k == 0 && l == 1 ? V::Mul(b, wv) : V::MulAdd(b, wv, odd[j]);
          else
            even[j] = V::MulAdd(b, wv, even[j]);
        }
      }
    }
  }
#pragma GCC unroll 2
  for (int j = 0; j < NP; j++)
    V::Store(out + j * 8, kTwoChains ? V::Add(odd[j], even[j]) : even[j]);
}

// One input group's contribution to one output group (8 to 8, stride 1),
// each row in pairs of pixels and a last one alone.
template <int KW, int KH, bool kTwoChains>
void conv512_in8_out8_group(const float* in,
                            size_t Win,
                            float* out,
                            int outw,
                            int outh,
                            const float* w) {
  for (int y = 0; y < outh; y++) {
    const float* row = in + static_cast<size_t>(y) * Win * 8;
    float* row_out = out + static_cast<size_t>(y) * outw * 8;
    int x = 0;
    for (; x + 2 <= outw; x += 2)
      conv512_in8_pixels<KW, KH, kTwoChains, 2>(row + x * 8, Win, row_out + x * 8, w);
    for (; x < outw; x++)
      conv512_in8_pixels<KW, KH, kTwoChains, 1>(row + x * 8, Win, row_out + x * 8, w);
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

// The frame of the dedicated kernels: every output channel set to its bias,
// then per output group (in pairs at Pi 1, the last alone when their count
// is odd) the input groups in ascending order, the output blob being the
// accumulator.
template <int Pi, int Po, int KW, int KH, int S>
void conv512_dedicated(const Mat& bottom, Mat& top, const Mat& weights, const float* bias) {
  conv512_fill_bias(top, bias);
  const size_t Win = static_cast<size_t>(bottom.w);
  const int outw = top.w;
  const int outh = top.h;
  const size_t block = static_cast<size_t>(KW) * KH * Pi * Po;
  auto output = [&](int p) { return static_cast<float*>(top.data) + top.cstep * p * Po; };
  auto group_weights = [&](int p) {
    return static_cast<const float*>(weights.data) + weights.cstep * p * Pi * Po;
  };
  auto input = [&](int q) {
    return static_cast<const float*>(bottom.data) + bottom.cstep * q * Pi;
  };
  if constexpr (Pi == 1) {
    using V = typename std::conditional<Po == 8, V8, V4>::type;
    // Pixel blocks up to 8 at stride 2 (for an out-4 pair up to 4), else 4.
    constexpr int kPairWidest = S == 2 && Po == 8 ? 8 : 4;
    constexpr int kAloneWidest = S == 2 ? 8 : 4;
    int p = 0;
    for (; p + 2 <= top.c; p += 2) {
      float* out[2] = {output(p), output(p + 1)};
      for (int q = 0; q < bottom.c; q++) {
        const float* w[2] = {group_weights(p) + block * q, group_weights(p + 1) + block * q};
        conv512_in1_groups<V, S, 2, kPairWidest>(input(q), Win, out, outw, outh, w);
      }
    }
    if (p < top.c) {
      float* out[1] = {output(p)};
      for (int q = 0; q < bottom.c; q++) {
        const float* w[1] = {group_weights(p) + block * q};
        conv512_in1_groups<V, S, 1, kAloneWidest>(input(q), Win, out, outw, outh, w);
      }
    }
  } else {
    for (int p = 0; p < top.c; p++) {
      for (int q = 0; q < bottom.c; q++) {
        const float* w = group_weights(p) + block * q;
        if constexpr (Po == 1)
          conv512_reduce_group<Pi>(input(q), Win, output(p), outw, outh, w);
        else
          conv512_in8_out8_group<KW, KH, KW == 3>(input(q), Win, output(p), outw, outh, w);
      }
    }
  }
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
  const float* params = static_cast<const float*>(activation_params.data);
  const int param_count = activation_params.empty() ? 0 : activation_params.w;
  Conv512Frame f;
  f.input = static_cast<const float*>(bottom.data);
  f.in_cstep = bottom.cstep * Pi;
  f.Cin = Cin;
  f.offsets = kernel_offsets.data();
  f.area = K;
  f.Pi = Pi;
  f.bias = bias;
  f.activation_type = activation_type;
  f.activation_params = &activation_params;
  f.p0 = param_count > 0 ? params[0] : 0.f;
  f.p1 = param_count > 1 ? params[1] : 0.f;
  for (int o0 = 0, j = 0, size = 0; o0 < Cout; o0 += size, j++) {
    size = avx512_next_block(Cout - o0);
    const float* w = static_cast<const float*>(weights.data) + weights.cstep * j;
    switch (size) {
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
