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

// The one-dimensional input matrices B (row index first).
const int kInputB43[6][6] = {{4, 0, -5, 0, 1, 0},  {0, -4, -4, 1, 1, 0}, {0, 4, -4, -1, 1, 0},
                             {0, -2, -1, 2, 1, 0}, {0, 2, -1, -2, 1, 0}, {0, 4, 0, -5, 0, 1}};
const int kInputB23[4][4] = {{1, 0, -1, 0}, {0, 1, 1, 0}, {0, -1, 1, 0}, {0, -1, 0, 1}};

template <int T>
struct InputMatrix;
template <>
struct InputMatrix<6> {
  static const int (&get())[6][6] { return kInputB43; }
};
template <>
struct InputMatrix<4> {
  static const int (&get())[4][4] { return kInputB23; }
};

// Scalar and 8-lane int16 arithmetic for the transforms; every component
// fits in 16 bits (|d| ≤ 128, row sums of |B| at most 10), so both agree.
struct ScalarOps {
  using V = int;
  static V zero() { return 0; }
  static V add_scaled(V acc, V x, int c) { return acc + c * x; }
};

struct VectorOps {
  using V = __m128i;
  static V zero() { return _mm_setzero_si128(); }
  static V add_scaled(V acc, V x, int c) {
    if (c == 1)
      return _mm_add_epi16(acc, x);
    if (c == -1)
      return _mm_sub_epi16(acc, x);
    return _mm_add_epi16(acc, _mm_mullo_epi16(x, _mm_set1_epi16(static_cast<int16_t>(c))));
  }
};

// V[T · h + v] = Σ B[v][y] · B[h][x] · d[y][x]: rows first, then columns.
template <typename Ops, int T>
void transform_window(const typename Ops::V (&d)[T][T], typename Ops::V (&out)[T * T]) {
  const int(&B)[T][T] = InputMatrix<T>::get();
  typename Ops::V rows[T][T];
  for (int y = 0; y < T; y++) {
    for (int h = 0; h < T; h++) {
      typename Ops::V acc = Ops::zero();
      for (int x = 0; x < T; x++)
        if (B[h][x] != 0)
          acc = Ops::add_scaled(acc, d[y][x], B[h][x]);
      rows[y][h] = acc;
    }
  }
  for (int h = 0; h < T; h++) {
    for (int v = 0; v < T; v++) {
      typename Ops::V acc = Ops::zero();
      for (int y = 0; y < T; y++)
        if (B[v][y] != 0)
          acc = Ops::add_scaled(acc, rows[y][h], B[v][y]);
      out[T * h + v] = acc;
    }
  }
}

// Scalar channel s at (y, x), 0 outside the blob.
int input_value(const Mat& bottom, int s, int y, int x) {
  if (y >= bottom.h || x >= bottom.w)
    return 0;
  const int e = bottom.packing;
  return static_cast<const int8_t*>(
      bottom.data)[((s / e) * bottom.cstep + static_cast<size_t>(y) * bottom.w + x) * e + s % e];
}

template <int m>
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
        transform_window<VectorOps, T>(d, V);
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
          transform_window<ScalarOps, T>(d, V);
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
    __m128i sums[R][(G + 3) / 4];
    for (int r = 0; r < R; r++) {
      for (int v = 0; v < (G + 3) / 4; v++) {
        if (first) {
          sums[r][v] = _mm_setzero_si128();
        } else {
          int32_t lanes[4] = {0, 0, 0, 0};
          for (int l = 0; l < 4 && 4 * v + l < G; l++)
            lanes[l] = acc[(4 * v + l) * R + r];
          sums[r][v] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes));
        }
      }
    }
    conv_int8::pair_block<int16_t, int16_t, R, G>(a, b, k_count, sums);
    for (int r = 0; r < R; r++) {
      for (int v = 0; v < (G + 3) / 4; v++) {
        int32_t lanes[4];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), sums[r][v]);
        for (int l = 0; l < 4 && 4 * v + l < G; l++)
          acc[(4 * v + l) * R + r] = lanes[l];
      }
    }
  }
};

// Output transforms: the value before the division, in 32-bit wrapping
// arithmetic (the components' sums wrapped; the result fits).
void output_f43(const uint32_t (&mv)[36], int32_t (&out)[4][4]) {
  uint32_t s[4][6];
  for (int u = 0; u < 6; u++) {
    const uint32_t* m = mv + 6 * u;
    const uint32_t a = m[1] + m[2], b = m[1] - m[2], c = m[3] + m[4], d = m[3] - m[4];
    uint32_t t[4] = {m[0] + a + c, b + 2 * d, a + 4 * c, b + 8 * d + 4 * m[5]};
    for (int r = 0; r < 4; r++)
      s[r][u] = u == 5 ? 4 * t[r] : t[r];
  }
  for (int r = 0; r < 4; r++) {
    const uint32_t* v = s[r];
    const uint32_t a = v[1] + v[2], b = v[1] - v[2], c = v[3] + v[4], d = v[3] - v[4];
    const uint32_t o[4] = {v[0] + a + c, b + 2 * d, a + 4 * c, b + 8 * d + v[5]};
    for (int c2 = 0; c2 < 4; c2++)
      out[r][c2] = static_cast<int32_t>(o[c2]) / 576;
  }
}

void output_f23(const uint32_t (&mv)[16], int32_t (&out)[2][2]) {
  uint32_t s[2][4];
  for (int u = 0; u < 4; u++) {
    const uint32_t* m = mv + 4 * u;
    s[0][u] = m[0] + m[1] + m[2];
    s[1][u] = m[1] - m[2] + m[3];
  }
  for (int r = 0; r < 2; r++) {
    const uint32_t* v = s[r];
    // Exact: the value is 4 times the sum.
    out[r][0] = static_cast<int32_t>(v[0] + v[1] + v[2]) >> 2;
    out[r][1] = static_cast<int32_t>(v[1] - v[2] + v[3]) >> 2;
  }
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
  if (K > (m == 4 ? kMaxInt8F43Channels : kMaxInt8F23Channels)) {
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
  int32_t* sums = static_cast<int32_t*>(int32_sums.data);
  const size_t cstep = int32_sums.cstep;
  for (int ib = 0; ib < blocks_m; ib++) {
    const int i = ib * m_tile;
    const int len_m = std::min(M - i, m_tile);
    for (int jb = 0; jb < blocks_n; jb++) {
      const int j = jb * n_tile;
      const int len_n = std::min(N - j, n_tile);
      for (int kb = 0; kb < blocks_k; kb++) {
        const int k = kb * k_tile;
        Mat a_view;
        a_view.data = static_cast<unsigned char*>(weights.data) +
                      (weights.cstep * ib + static_cast<size_t>(weights.w) * weights.h * kb) *
                          weights.elemsize;
        a_view.w = weights.w;
        a_view.h = P;
        a_view.elemsize = weights.elemsize;
        conv_int8_gemm_tile_sse2(a_view, packed_view(jb, kb), acc, P, len_m, len_n, k,
                                 std::min(K - k, k_tile), k + k_tile >= K);
      }
      // Output transform of rows i .. i + len_m - 1, tiles j .. j + len_n - 1.
      for (int r = 0; r < len_m; r++) {
        int r0 = 0, g = 1;
        if (r < len_m / 4 * 4) {
          r0 = r / 4 * 4;
          g = 4;
        } else if (len_m - len_m / 4 * 4 >= 2 && r < len_m / 4 * 4 + 2) {
          r0 = len_m / 4 * 4;
          g = 2;
        } else {
          r0 = r;
        }
        const int32_t* block = acc + static_cast<size_t>(r0) * P * len_n;
        const int ch = i + r;
        for (int t = 0; t < len_n; t++) {
          uint32_t mv[P];
          for (int b = 0; b < P; b++)
            mv[b] =
                static_cast<uint32_t>(block[(static_cast<size_t>(b) * len_n + t) * g + (r - r0)]);
          int32_t out[m][m];
          if constexpr (m == 4)
            output_f43(mv, out);
          else
            output_f23(mv, out);
          const int tile = j + t;
          const int oy = tile / w_tiles * m, ox = tile % w_tiles * m;
          for (int y = 0; y < m && oy + y < outh; y++) {
            for (int x = 0; x < m && ox + x < outw; x++) {
              const size_t pixel = static_cast<size_t>(oy + y) * outw + ox + x;
              if (out_pack == 4)
                sums[((ch / 4) * cstep + pixel) * 4 + ch % 4] = out[y][x];
              else
                sums[ch * cstep + pixel] = out[y][x];
            }
          }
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
  conv_int8_winograd::transform_input<4>(bottom, scratch, first_tile, tile_count, first_channel,
                                         channel_count);
}

void conv_int8_winograd_f23_input_sse2(const Mat& bottom,
                                       Mat& scratch,
                                       int first_tile,
                                       int tile_count,
                                       int first_channel,
                                       int channel_count) {
  conv_int8_winograd::transform_input<2>(bottom, scratch, first_tile, tile_count, first_channel,
                                         channel_count);
}

void conv_int8_pack_tile_sse2(const Mat& scratch,
                              Mat& packed_view,
                              int C,
                              int n_count,
                              int k_count) {
  if (C < 1 || n_count < 1 || k_count < 1)
    return;
  // Each channel's group base and width in the scratch.
  std::vector<int> group_start(static_cast<size_t>(k_count)), group_size(group_start.size());
  for (int c0 = 0; c0 < k_count;) {
    const int left = k_count - c0;
    const int g = left >= 8 ? 8 : (left >= 2 ? 2 : 1);
    for (int c = c0; c < c0 + g; c++) {
      group_start[c] = c0;
      group_size[c] = g;
    }
    c0 += g;
  }
  const int16_t* src = static_cast<const int16_t*>(scratch.data);
  auto value = [&](int c, int q, int t) {
    const int g = group_size[c];
    return src[static_cast<size_t>(group_start[c]) * C * n_count +
               static_cast<size_t>(q) * n_count * g + static_cast<size_t>(t) * g +
               (c - group_start[c])];
  };
  const int pairs = k_count / 2;
  for (int q = 0; q < C; q++) {
    int16_t* dst = conv_int8_winograd::view_row(packed_view, q);
    conv_int8::for_column_groups(n_count, [&](int t0, int g) {
      for (int p = 0; p < pairs; p++) {
        for (int t = t0; t < t0 + g; t++) {
          *dst++ = value(2 * p, q, t);
          *dst++ = value(2 * p + 1, q, t);
        }
      }
      if (k_count % 2 != 0)
        for (int t = t0; t < t0 + g; t++)
          *dst++ = value(k_count - 1, q, t);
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
  if (C < 1 || m_count < 1 || n_count < 1)
    return;
  k_count = std::max(k_count, 0);
  conv_int8::for_row_groups(m_count, [&](int r0, int R) {
    for (int q = 0; q < C; q++) {
      const int16_t* a =
          conv_int8_winograd::view_row(weights_view, q) + static_cast<size_t>(r0) * k_count;
      const int16_t* b = conv_int8_winograd::view_row(packed_view, q);
      int32_t* block = accumulator + static_cast<size_t>(r0) * C * n_count +
                       static_cast<size_t>(q) * n_count * R;
      conv_int8::for_column_groups(n_count, [&](int t0, int G) {
        conv_int8_winograd::WinogradBlock run;
        run.a = a;
        run.b = b + static_cast<size_t>(t0) * k_count;
        run.k_count = k_count;
        run.first = k_start == 0;
        run.acc = block + static_cast<size_t>(t0) * R;
        conv_int8::dispatch_block(R, G, run);
      });
    }
  });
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
