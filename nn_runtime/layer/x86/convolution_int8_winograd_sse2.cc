// The int8 Winograd kinds of the baseline convolution (convolution_int8.h):
// the integer input transforms, the tile packing, the per-component tile
// gemm and the drivers with their output transforms.
#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "nn_runtime/layer/x86/convolution_int8.h"
#include "nn_runtime/layer/x86/internal/convolution_int8_kernels.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace sse2 {
namespace conv_int8_winograd {
namespace {

using conv_int8::dispatch_block;
using conv_int8::for_column_groups;
using conv_int8::for_row_groups;

// Scalar and 8-lane int16 arithmetic for the transforms; every component
// fits in 16 bits (|d| ≤ 128, row sums of |B| at most 10), so both agree.
struct ScalarOps {
  using V = int;
  static V add(V a, V b) { return a + b; }
  static V sub(V a, V b) { return a - b; }
  static V shl(V a, int n) { return a * (1 << n); }
};

struct VectorOps {
  using V = __m128i;
  static V add(V a, V b) { return _mm_add_epi16(a, b); }
  static V sub(V a, V b) { return _mm_sub_epi16(a, b); }
  static V shl(V a, int n) { return _mm_slli_epi16(a, n); }
};

// The one-dimensional input transforms: out[i] = Σ B[i][j] · x[j] with B of
// F(4,3):                     F(2,3):
//   4  0 -5  0  1  0            1  0 -1  0
//   0 -4 -4  1  1  0            0  1  1  0
//   0  4 -4 -1  1  0            0 -1  1  0
//   0 -2 -1  2  1  0            0 -1  0  1
//   0  2 -1 -2  1  0
//   0  4  0 -5  0  1
template <typename Ops>
struct Transform43 {
  static constexpr int T = 6;
  using V = typename Ops::V;
  static void run(const V* x, int step, V* out, int out_step) {
    const V x1 = x[step], x2 = x[2 * step], x3 = x[3 * step], x4 = x[4 * step];
    const V a = Ops::sub(x4, x2);               // x4 - x2
    const V b = Ops::sub(x3, x1);               // x3 - x1
    const V c = Ops::sub(x4, Ops::shl(x2, 2));  // x4 - 4 x2
    const V d = Ops::sub(x3, Ops::shl(x1, 2));  // x3 - 4 x1
    out[0] = Ops::add(Ops::sub(Ops::shl(x[0], 2), Ops::add(Ops::shl(x2, 2), x2)), x4);
    out[out_step] = Ops::add(c, d);
    out[2 * out_step] = Ops::sub(c, d);
    out[3 * out_step] = Ops::add(a, Ops::shl(b, 1));
    out[4 * out_step] = Ops::sub(a, Ops::shl(b, 1));
    out[5 * out_step] =
        Ops::add(Ops::sub(Ops::shl(x1, 2), Ops::add(Ops::shl(x3, 2), x3)), x[5 * step]);
  }
};

template <typename Ops>
struct Transform23 {
  static constexpr int T = 4;
  using V = typename Ops::V;
  static void run(const V* x, int step, V* out, int out_step) {
    const V x1 = x[step], x2 = x[2 * step];
    out[0] = Ops::sub(x[0], x2);
    out[out_step] = Ops::add(x1, x2);
    out[2 * out_step] = Ops::sub(x2, x1);
    out[3 * out_step] = Ops::sub(x[3 * step], x1);
  }
};

// V[T · h + v] = Σ B[v][y] · B[h][x] · d[y][x]: rows first, then columns.
template <template <typename> class Transform, typename Ops, int T>
void transform_window(const typename Ops::V (&d)[T][T], typename Ops::V (&out)[T * T]) {
  typename Ops::V rows[T][T];  // rows[y][h]
  for (int y = 0; y < T; y++)
    Transform<Ops>::run(&d[y][0], 1, &rows[y][0], 1);
  for (int h = 0; h < T; h++)
    Transform<Ops>::run(&rows[0][h], T, &out[T * h], 1);
}

// Scalar channel s at (y, x), 0 outside the blob.
int input_value(const Mat& bottom, int s, int y, int x) {
  if (y >= bottom.h || x >= bottom.w)
    return 0;
  const int e = bottom.packing;
  return static_cast<const int8_t*>(
      bottom.data)[((s / e) * bottom.cstep + static_cast<size_t>(y) * bottom.w + x) * e + s % e];
}

template <int m, template <typename> class Transform>
void transform_input(const Mat& bottom,
                     Mat& scratch,
                     int first_tile,
                     int tile_count,
                     int first_channel,
                     int channel_count) {
  constexpr int T = m + 2;
  constexpr int C = T * T;
  if (tile_count < 1 || channel_count < 1)
    return;
  const int tw = (bottom.w - 2 + m - 1) / m;
  int16_t* out = static_cast<int16_t*>(scratch.data);
  const int n = tile_count;
  int c0 = 0;
  while (c0 < channel_count) {
    const int left = channel_count - c0;
    const int g = left >= 8 ? 8 : (left >= 2 ? 2 : 1);
    int16_t* group = out + static_cast<size_t>(c0) * C * n;
    const int s0 = first_channel + c0;
    for (int t = 0; t < n; t++) {
      const int tile = first_tile + t;
      const int wy = tile / tw * m, wx = tile % tw * m;
      if (g == 8) {
        __m128i d[T][T];
        const bool whole_pack = bottom.packing == 8 && s0 % 8 == 0;
        for (int y = 0; y < T; y++) {
          for (int x = 0; x < T; x++) {
            const int yy = wy + y, xx = wx + x;
            if (yy >= bottom.h || xx >= bottom.w) {
              d[y][x] = _mm_setzero_si128();
            } else if (whole_pack) {
              const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(
                  static_cast<const int8_t*>(bottom.data) +
                  ((s0 / 8) * bottom.cstep + static_cast<size_t>(yy) * bottom.w + xx) * 8));
              d[y][x] = _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8);
            } else {
              int16_t lanes[8];
              for (int l = 0; l < 8; l++)
                lanes[l] = static_cast<int16_t>(input_value(bottom, s0 + l, yy, xx));
              d[y][x] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes));
            }
          }
        }
        __m128i V[C];
        transform_window<Transform, VectorOps, T>(d, V);
        for (int q = 0; q < C; q++)
          _mm_storeu_si128(
              reinterpret_cast<__m128i*>(group + static_cast<size_t>(q) * n * 8 + t * 8), V[q]);
      } else {
        for (int c = 0; c < g; c++) {
          int d[T][T];
          for (int y = 0; y < T; y++)
            for (int x = 0; x < T; x++)
              d[y][x] = input_value(bottom, s0 + c, wy + y, wx + x);
          int V[C];
          transform_window<Transform, ScalarOps, T>(d, V);
          for (int q = 0; q < C; q++)
            group[static_cast<size_t>(q) * n * g + t * g + c] = static_cast<int16_t>(V[q]);
        }
      }
    }
    c0 += g;
  }
}

int16_t* view_row(const Mat& view, int q) {
  return reinterpret_cast<int16_t*>(static_cast<unsigned char*>(view.data) +
                                    static_cast<size_t>(q) * view.w * view.elemsize);
}

// One (row group, column group) of one component over one K block; the
// accumulator block holds (r, t) at t · R + r.
struct WinogradBlock {
  const int16_t* a;
  const int16_t* b;
  int k_count;
  bool first;
  int32_t* acc;

  template <int R, int G>
  void run() {
    constexpr int kVectors = (G + 3) / 4;
    __m128i sums[R][kVectors];
    if (first) {
      for (auto& row : sums)
        for (__m128i& v : row)
          v = _mm_setzero_si128();
    } else if (R == 4 && G % 4 == 0) {
      // Tile t's 4 rows are one vector: transpose to rows by 4 tiles.
      for (int v = 0; v < kVectors; v++) {
        __m128i t[4];
        for (int l = 0; l < 4; l++)
          t[l] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + (4 * v + l) * 4));
        conv_int8::transpose4(t);
        for (int r = 0; r < 4; r++)
          sums[r % R][v] = t[r];
      }
    } else {
      for (int r = 0; r < R; r++) {
        for (int v = 0; v < kVectors; v++) {
          int32_t lanes[4] = {0, 0, 0, 0};
          for (int l = 0; l < 4 && 4 * v + l < G; l++)
            lanes[l] = acc[(4 * v + l) * R + r];
          sums[r][v] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes));
        }
      }
    }
    conv_int8::pair_block<int16_t, int16_t, R, G>(a, b, k_count, sums);
    if (R == 4 && G % 4 == 0) {
      for (int v = 0; v < kVectors; v++) {
        __m128i t[4];
        for (int r = 0; r < 4; r++)
          t[r] = sums[r % R][v];
        conv_int8::transpose4(t);
        for (int l = 0; l < 4; l++)
          _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + (4 * v + l) * 4), t[l]);
      }
      return;
    }
    for (int r = 0; r < R; r++) {
      for (int v = 0; v < kVectors; v++) {
        int32_t lanes[4];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), sums[r][v]);
        for (int l = 0; l < 4 && 4 * v + l < G; l++)
          acc[(4 * v + l) * R + r] = lanes[l];
      }
    }
  }
};

// 32-bit wrapping arithmetic for the output transforms, on one value or
// on 4 lanes (4 output channels): the components' sums wrapped modulo 2^32;
// the value before the division is exact once it fits in int32.
struct ScalarOps32 {
  using V = uint32_t;
  static V add(V a, V b) { return a + b; }
  static V sub(V a, V b) { return a - b; }
  static V shl(V a, int n) { return a << n; }
};

struct VectorOps32 {
  using V = __m128i;
  static V add(V a, V b) { return _mm_add_epi32(a, b); }
  static V sub(V a, V b) { return _mm_sub_epi32(a, b); }
  static V shl(V a, int n) { return _mm_slli_epi32(a, n); }
};

// Aᵀ · m · A of F(4,3), the terms of position row or column 5 taken 4
// times (the weights' last G row is a quarter of the others' scale); m(u, v)
// at mv[6 u + v]; out[r][c] is 576 times the sum.
template <typename Ops>
void output_f43(const typename Ops::V (&mv)[36], typename Ops::V (&out)[4][4]) {
  using V = typename Ops::V;
  V s[4][6];
  for (int u = 0; u < 6; u++) {
    const V* m = mv + 6 * u;
    const V a = Ops::add(m[1], m[2]), b = Ops::sub(m[1], m[2]);
    const V c = Ops::add(m[3], m[4]), d = Ops::sub(m[3], m[4]);
    V t[4] = {Ops::add(Ops::add(m[0], a), c), Ops::add(b, Ops::shl(d, 1)),
              Ops::add(a, Ops::shl(c, 2)),
              Ops::add(Ops::add(b, Ops::shl(d, 3)), Ops::shl(m[5], 2))};
    for (int r = 0; r < 4; r++)
      s[r][u] = u == 5 ? Ops::shl(t[r], 2) : t[r];
  }
  for (int r = 0; r < 4; r++) {
    const V* v = s[r];
    const V a = Ops::add(v[1], v[2]), b = Ops::sub(v[1], v[2]);
    const V c = Ops::add(v[3], v[4]), d = Ops::sub(v[3], v[4]);
    out[r][0] = Ops::add(Ops::add(v[0], a), c);
    out[r][1] = Ops::add(b, Ops::shl(d, 1));
    out[r][2] = Ops::add(a, Ops::shl(c, 2));
    out[r][3] = Ops::add(Ops::add(b, Ops::shl(d, 3)), v[5]);
  }
}

// Aᵀ · m · A of F(2,3); out[r][c] is 4 times the sum.
template <typename Ops>
void output_f23(const typename Ops::V (&mv)[16], typename Ops::V (&out)[2][2]) {
  using V = typename Ops::V;
  V s[2][4];
  for (int u = 0; u < 4; u++) {
    const V* m = mv + 4 * u;
    s[0][u] = Ops::add(Ops::add(m[0], m[1]), m[2]);
    s[1][u] = Ops::add(Ops::sub(m[1], m[2]), m[3]);
  }
  for (int r = 0; r < 2; r++) {
    out[r][0] = Ops::add(Ops::add(s[r][0], s[r][1]), s[r][2]);
    out[r][1] = Ops::add(Ops::sub(s[r][1], s[r][2]), s[r][3]);
  }
}

template <int m, typename Ops>
void output_transform(const typename Ops::V (&mv)[(m + 2) * (m + 2)],
                      typename Ops::V (&out)[m][m]) {
  if constexpr (m == 4)
    output_f43<Ops>(mv, out);
  else
    output_f23<Ops>(mv, out);
}

// The sum S from the value before the division, v = 576 S (F(4,3)) or 4 S
// (F(2,3)) taken modulo 2^32. F(2,3): v >> 2, exact while 4 |S| < 2^31.
// F(4,3): v >> 6 is 9 S modulo 2^26 (the shift divides the wrapped 2^32 by
// 64 too); times 9's inverse (9 · 0x38E38E39 = 1 modulo 2^32) it is S modulo
// 2^26, which sign-extended from bit 25 is S itself while |S| < 2^25. So
// F(4,3) stays exact for up to kMaxInt8F43Channels input channels even
// though 576 S passes int32 from 26 of them on.
constexpr uint32_t kInverseOf9 = 0x38E38E39u;

template <int m>
int32_t exact_quotient(uint32_t value) {
  const int32_t shifted = static_cast<int32_t>(value) >> (m == 4 ? 6 : 2);
  if constexpr (m == 4) {
    const uint32_t low26 = (static_cast<uint32_t>(shifted) * kInverseOf9) << 6;
    return static_cast<int32_t>(low26) >> 6;
  }
  return shifted;
}

template <int m>
__m128i exact_quotient(__m128i value) {
  const __m128i shifted = _mm_srai_epi32(value, m == 4 ? 6 : 2);
  if constexpr (m == 4) {
    // The low 32 bits of each lane's product (SSE2 has no 32-bit mullo).
    const __m128i inverse = _mm_set1_epi32(static_cast<int>(kInverseOf9));
    const __m128i even = _mm_mul_epu32(shifted, inverse);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(shifted, 32), inverse);
    const __m128i product = _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                                               _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
    return _mm_srai_epi32(_mm_slli_epi32(product, 6), 6);
  }
  return shifted;
}

// The tile gemm over channels chunk_first .. + chunk_count - 1 (chunk_first
// even) of a K block of k_count channels: the pairs from chunk_first / 2 on,
// and the lone last channel when the chunk ends the block with it.
void gemm_tile_range(const Mat& weights_view,
                     const Mat& packed_view,
                     int32_t* accumulator,
                     int C,
                     int m_count,
                     int n_count,
                     int k_count,
                     int chunk_first,
                     int chunk_count,
                     bool first) {
  if (C < 1 || m_count < 1 || n_count < 1)
    return;
  conv_int8::for_row_groups(m_count, [&](int r0, int R) {
    for (int q = 0; q < C; q++) {
      const int16_t* a = view_row(weights_view, q) + static_cast<size_t>(r0) * k_count +
                         static_cast<size_t>(chunk_first / 2) * 2 * R;
      const int16_t* b = view_row(packed_view, q);
      int32_t* block = accumulator + static_cast<size_t>(r0) * C * n_count +
                       static_cast<size_t>(q) * n_count * R;
      conv_int8::for_column_groups(n_count, [&](int t0, int G) {
        WinogradBlock run;
        run.a = a;
        run.b =
            b + static_cast<size_t>(t0) * k_count + static_cast<size_t>(chunk_first / 2) * 2 * G;
        run.k_count = chunk_count;
        run.first = first;
        run.acc = block + static_cast<size_t>(t0) * R;
        conv_int8::dispatch_block(R, G, run);
      });
    }
  });
}

template <int m>
int winograd_int8_forward(const GemmCpuShape& cpu,
                          const Mat& padded,
                          Mat& int32_sums,
                          const Mat& weights,
                          int thread_count,
                          const NetOptions& opt) {
  constexpr int T = m + 2;
  constexpr int P = T * T;
  const char* kind = m == 4 ? "F(4,3)" : "F(2,3)";
  const int outw = int32_sums.w, outh = int32_sums.h;
  const int out_pack = int32_sums.packing;
  const int pi = padded.packing;
  const int M = int32_sums.c * out_pack;
  const int K = padded.c * pi;
  const int w_tiles = (outw + m - 1) / m, h_tiles = (outh + m - 1) / m;
  const int N = w_tiles * h_tiles;
  if (N < 1 || M < 1 || K < 1)
    return 0;
  int m_tile = 0, n_tile = 0, k_tile = 0;
  conv_int8_winograd_choose_tiles_for(cpu, M, N, K, &m_tile, &n_tile, &k_tile, thread_count);
  const int blocks_m = (M + m_tile - 1) / m_tile;
  const int blocks_n = (N + n_tile - 1) / n_tile;
  const int blocks_k = (K + k_tile - 1) / k_tile;
  const size_t weight_elemsize = m == 4 ? 4u : 2u;
  if ((pi != 1 && pi != 8) || (out_pack != 1 && out_pack != 4) || padded.elemsize != 1u * pi ||
      int32_sums.elemsize != 4u * out_pack || padded.w < outw + 2 || padded.h < outh + 2 ||
      weights.elemsize != weight_elemsize || weights.w != m_tile * k_tile || weights.h != P ||
      weights.d != blocks_k || weights.c != blocks_m) {
    vexa_log(kLogError, "int8 winograd %s: blobs or weights do not fit together", kind);
    return -1;
  }
  if (m == 2 && K > kMaxInt8F23Channels) {
    vexa_log(kLogError, "int8 winograd %s: %d input channels are too many for exact sums", kind, K);
    return -1;
  }

  Mat b_tiles;
  b_tiles.create(n_tile * k_tile, P, blocks_k, blocks_n, 2u, opt.temp_alloc);
  if (b_tiles.empty())
    return -100;
  auto packed_view = [&](int jb, int kb) {
    Mat view;
    view.data = static_cast<int16_t*>(b_tiles.data) + b_tiles.cstep * jb +
                static_cast<size_t>(b_tiles.w) * b_tiles.h * kb;
    view.w = b_tiles.w;
    view.h = P;
    view.elemsize = 2u;
    return view;
  };
  {
    // The loops run on this thread: one slice of scratch serves.
    Mat b_scratch;
    b_scratch.create(n_tile * k_tile * P, 2u, opt.temp_alloc);
    if (b_scratch.empty())
      return -100;
    for (int q = 0; q < blocks_n * blocks_k; q++) {
      const int jb = q / blocks_k, kb = q % blocks_k;
      const int j = jb * n_tile, k = kb * k_tile;
      const int len_n = std::min(N - j, n_tile), len_k = std::min(K - k, k_tile);
      if (m == 4)
        conv_int8_winograd_f43_input_sse2(padded, b_scratch, j, len_n, k, len_k);
      else
        conv_int8_winograd_f23_input_sse2(padded, b_scratch, j, len_n, k, len_k);
      Mat view = packed_view(jb, kb);
      conv_int8_pack_tile_sse2(b_scratch, view, P, len_n, len_k);
    }
  }
  Mat c_tile;
  c_tile.create(n_tile * m_tile * P, 4u, opt.temp_alloc);
  if (c_tile.empty())
    return -100;
  int32_t* acc = static_cast<int32_t*>(c_tile.data);
  // F(4,3) sums of more channels than kMaxInt8F43Channels could pass what
  // exact_quotient recovers: they are summed in chunks of that many (even,
  // so that chunks start on a pair), each divided on its own.
  const int chunk = m == 4 && K > kMaxInt8F43Channels ? kMaxInt8F43Channels : 0;
  int32_t* sums = static_cast<int32_t*>(int32_sums.data);
  const size_t cstep = int32_sums.cstep;
  for (int ib = 0; ib < blocks_m; ib++) {
    const int i = ib * m_tile;
    const int len_m = std::min(M - i, m_tile);
    for (int jb = 0; jb < blocks_n; jb++) {
      const int j = jb * n_tile;
      const int len_n = std::min(N - j, n_tile);
      // Output transform of rows i .. i + len_m - 1, tiles j .. j + len_n - 1:
      // groups of 4 rows on 4 lanes, the others one row at a time.
      auto store = [&](int ch, int tile, int y, int x, int32_t value, bool accumulate) {
        const int oy = tile / w_tiles * m + y, ox = tile % w_tiles * m + x;
        const size_t pixel = static_cast<size_t>(oy) * outw + ox;
        int32_t& to = out_pack == 4 ? sums[((ch / 4) * cstep + pixel) * 4 + ch % 4]
                                    : sums[ch * cstep + pixel];
        to = accumulate ? to + value : value;
      };
      auto output_stage = [&](bool accumulate) {
        conv_int8::for_row_groups(len_m, [&](int r0, int g) {
          const int32_t* block = acc + static_cast<size_t>(r0) * P * len_n;
          const int ch0 = i + r0;
          for (int t = 0; t < len_n; t++) {
            const int tile = j + t;
            const int rows = std::min(m, outh - tile / w_tiles * m);
            const int columns = std::min(m, outw - tile % w_tiles * m);
            if (g == 4) {
              __m128i mv[P];
              for (int b = 0; b < P; b++)
                mv[b] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                    block + (static_cast<size_t>(b) * len_n + t) * 4));
              __m128i out[m][m];
              output_transform<m, VectorOps32>(mv, out);
              for (int y = 0; y < rows; y++) {
                for (int x = 0; x < columns; x++) {
                  const __m128i q = exact_quotient<m>(out[y][x]);
                  if (out_pack == 4) {
                    const int oy = tile / w_tiles * m + y, ox = tile % w_tiles * m + x;
                    const size_t pixel = static_cast<size_t>(oy) * outw + ox;
                    __m128i* to =
                        reinterpret_cast<__m128i*>(sums + ((ch0 / 4) * cstep + pixel) * 4);
                    _mm_storeu_si128(to, accumulate ? _mm_add_epi32(_mm_loadu_si128(to), q) : q);
                  } else {
                    int32_t lanes[4];
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), q);
                    for (int l = 0; l < 4; l++)
                      store(ch0 + l, tile, y, x, lanes[l], accumulate);
                  }
                }
              }
              continue;
            }
            for (int r = 0; r < g; r++) {
              uint32_t mv[P];
              for (int b = 0; b < P; b++)
                mv[b] = static_cast<uint32_t>(block[(static_cast<size_t>(b) * len_n + t) * g + r]);
              uint32_t out[m][m];
              output_transform<m, ScalarOps32>(mv, out);
              for (int y = 0; y < rows; y++)
                for (int x = 0; x < columns; x++)
                  store(ch0 + r, tile, y, x, exact_quotient<m>(out[y][x]), accumulate);
            }
          }
        });
      };
      auto a_view = [&](int kb) {
        Mat view;
        view.data = static_cast<unsigned char*>(weights.data) +
                    (weights.cstep * ib + static_cast<size_t>(weights.w) * weights.h * kb) *
                        weights.elemsize;
        view.w = weights.w;
        view.h = P;
        view.elemsize = weights.elemsize;
        return view;
      };
      if (chunk == 0) {
        for (int kb = 0; kb < blocks_k; kb++) {
          const int k = kb * k_tile;
          conv_int8_gemm_tile_sse2(a_view(kb), packed_view(jb, kb), acc, P, len_m, len_n, k,
                                   std::min(K - k, k_tile), k + k_tile >= K);
        }
        output_stage(false);
        continue;
      }
      // Chunks of channels whose sums stay exact, each transformed and
      // divided on its own; the quotients add up to the sums.
      bool accumulate = false;
      for (int kb = 0; kb < blocks_k; kb++) {
        const int len_k = std::min(K - kb * k_tile, k_tile);
        for (int c0 = 0; c0 < len_k; c0 += chunk) {
          gemm_tile_range(a_view(kb), packed_view(jb, kb), acc, P, len_m, len_n, len_k, c0,
                          std::min(chunk, len_k - c0), true);
          output_stage(accumulate);
          accumulate = true;
        }
      }
    }
  }
  return 0;
}

}  // namespace
}  // namespace conv_int8_winograd

void conv_int8_winograd_f43_input_sse2(const Mat& bottom,
                                       Mat& scratch,
                                       int first_tile,
                                       int tile_count,
                                       int first_channel,
                                       int channel_count) {
  conv_int8_winograd::transform_input<4, conv_int8_winograd::Transform43>(
      bottom, scratch, first_tile, tile_count, first_channel, channel_count);
}

void conv_int8_winograd_f23_input_sse2(const Mat& bottom,
                                       Mat& scratch,
                                       int first_tile,
                                       int tile_count,
                                       int first_channel,
                                       int channel_count) {
  conv_int8_winograd::transform_input<2, conv_int8_winograd::Transform23>(
      bottom, scratch, first_tile, tile_count, first_channel, channel_count);
}

void conv_int8_pack_tile_sse2(const Mat& scratch,
                              Mat& packed_view,
                              int C,
                              int n_count,
                              int k_count) {
  if (C < 1 || n_count < 1 || k_count < 1)
    return;
  // Pairs start at even channels, as the scratch's groups of 8 and 2 do, so
  // a pair is one 32-bit unit of its group (copied with memcpy).
  const int16_t* src = static_cast<const int16_t*>(scratch.data);
  const size_t n = static_cast<size_t>(n_count);
  const int eights = k_count / 8 * 8;
  for (int q = 0; q < C; q++) {
    int16_t* row = conv_int8_winograd::view_row(packed_view, q);
    conv_int8::for_column_groups(n_count, [&](int t0, int group) {
      // Offsets are size_t and both loops over h get fixed bounds: with an int
      // h carried from one loop into the next, GCC could not rule out h * 8
      // overflowing and reasoned from that undefined behaviour (g is at most
      // 8, so nothing overflowed in fact).
      const size_t g = static_cast<size_t>(group);
      const size_t tile0 = static_cast<size_t>(t0);
      int16_t* block = row + tile0 * k_count;
      int c0 = 0;
      for (; c0 < eights; c0 += 8) {
        // Tile t's 8 channels (4 pairs) lie together: transpose tiles and
        // pairs, 4 × 4 units at a time.
        const int16_t* tiles = src + static_cast<size_t>(c0) * C * n + q * n * 8 + tile0 * 8;
        int16_t* pairs = block + static_cast<size_t>(c0 / 2) * 2 * g;
        const size_t quads = g / 4 * 4;
        for (size_t h = 0; h < quads; h += 4) {
          __m128i v[4];
          for (size_t l = 0; l < 4; l++)
            v[l] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tiles + (h + l) * 8));
          conv_int8::transpose4(v);
          for (size_t p = 0; p < 4; p++)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pairs + p * 2 * g + 2 * h), v[p]);
        }
        for (size_t h = quads; h < g; h++)
          for (size_t p = 0; p < 4; p++)
            std::memcpy(pairs + p * 2 * g + 2 * h, tiles + h * 8 + 2 * p, 4);
      }
      // A pair group holds the column group's pairs side by side already.
      for (; c0 + 2 <= k_count; c0 += 2)
        std::memcpy(block + static_cast<size_t>(c0 / 2) * 2 * g,
                    src + static_cast<size_t>(c0) * C * n + q * n * 2 + tile0 * 2,
                    sizeof(int16_t) * 2 * g);
      if (c0 < k_count)
        std::memcpy(block + static_cast<size_t>(k_count / 2) * 2 * g,
                    src + static_cast<size_t>(c0) * C * n + q * n + tile0, sizeof(int16_t) * g);
    });
  }
}

void conv_int8_gemm_tile_sse2(const Mat& weights_view,
                              const Mat& packed_view,
                              int32_t* accumulator,
                              int C,
                              int m_count,
                              int n_count,
                              int k_start,
                              int k_count,
                              bool last_block) {
  // Partial and final sums share one arrangement here, so the last block
  // needs no rearranging.
  (void)last_block;
  k_count = std::max(k_count, 0);
  conv_int8_winograd::gemm_tile_range(weights_view, packed_view, accumulator, C, m_count, n_count,
                                      k_count, 0, k_count, k_start == 0);
}

int conv3x3s1_winograd_int8_for(const GemmCpuShape& cpu,
                                bool f43,
                                const Mat& padded,
                                Mat& int32_sums,
                                const Mat& weights,
                                int thread_count,
                                const NetOptions& opt) {
  if (f43)
    return conv_int8_winograd::winograd_int8_forward<4>(cpu, padded, int32_sums, weights,
                                                        thread_count, opt);
  return conv_int8_winograd::winograd_int8_forward<2>(cpu, padded, int32_sums, weights,
                                                      thread_count, opt);
}

int conv3x3s1_winograd43_int8_sse2(const Mat& padded,
                                   Mat& int32_sums,
                                   const Mat& weights,
                                   int thread_count,
                                   const NetOptions& opt) {
  return conv_int8_winograd::winograd_int8_forward<4>(gemm_cpu_shape(), padded, int32_sums, weights,
                                                      thread_count, opt);
}

int conv3x3s1_winograd23_int8_sse2(const Mat& padded,
                                   Mat& int32_sums,
                                   const Mat& weights,
                                   int thread_count,
                                   const NetOptions& opt) {
  return conv_int8_winograd::winograd_int8_forward<2>(gemm_cpu_shape(), padded, int32_sums, weights,
                                                      thread_count, opt);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
