// The Winograd kernels of the baseline level: the three input transforms,
// the re-laying of a transformed block for the gemm and the blocked gemm
// (layouts: convolution_winograd.h). Four channels, rows or tiles share one
// SSE register; products are rounded before they are added (no FMA here).
#include <emmintrin.h>

#include "nn_runtime/layer/x86/convolution_winograd.h"
#include "nn_runtime/layer/x86/internal/convolution_winograd_transforms.h"

namespace mirava {
namespace vexa {
namespace sse2 {

namespace {

using winograd::WgVec;

// Calls block(start, size) for the groups of `count`: each of `sizes`
// (largest first) as often as it fits, so every size after the first fits
// at most once.
template <typename Block>
inline void wg_for_groups(int count, const int* sizes, int size_count, Block block) {
  // The cursor start carries over from one size to the next, so the groups are contiguous and
  // ascending. With kWgColumnGroups a count of 27 gives (0, 12), (12, 12), (24, 2) and (26, 1). A
  // size list has to end in 1, or a remainder would be left out; a count of 0 or less makes no
  // call at all.
  int start = 0;
  for (int i = 0; i < size_count; i++) {
    for (; start + sizes[i] <= count; start += sizes[i])
      block(start, sizes[i]);
  }
}

// Group sizes for channels and for output rows. The transform and the re-laying must both walk the
// channels with this list, because the lanes of a group are stored interleaved and a different
// split would read them in the wrong order.
constexpr int kWgRowGroups[] = {4, 2, 1};
// Tile group sizes, shared by conv_pack_tile_sse2 and conv_gemm_tile_sse2, which have to agree on
// them. A width of 12 by 4 rows holds 12 sums, 3 tile loads and 1 weight broadcast, which makes
// 16, the number of SSE registers in 64-bit mode.
constexpr int kWgColumnGroups[] = {12, 8, 4, 2, 1};

// --------------------------------------------------------------- input

// Scalar channel s of the padded input at (y, x), 0 outside it.
struct WgInput {
  const float* data;
  int w, h, packing;
  size_t channel_floats;  // cstep x packing

  const float* element(int s, int y, int x) const {
    // With packing 4, w = 10 and s = 6 at (1, 3), the float is in packed channel 1 at offset (1 *
    // 10 + 3) * 4 + 2 = 54. There is no bounds test here; value and vector make it before they
    // call.
    return data + static_cast<size_t>(s / packing) * channel_floats +
           (static_cast<size_t>(y) * w + x) * packing + s % packing;
  }
  float value(int s, int y, int x) const { return (y < h && x < w) ? *element(s, y, x) : 0.f; }
  // Channels s .. s + 3 at (y, x), one per lane.
  WgVec vector(int s, int y, int x) const {
    // Testing the upper bounds is enough, since the coordinates are tile origins plus offsets from
    // 0 up. The zeros fill the part of a last tile that hangs over the right or bottom edge.
    if (y >= h || x >= w)
      return {_mm_setzero_ps()};
    // A packed element is loaded whole, so s has to be a multiple of 4 here; otherwise the lanes
    // would start at the wrong channel.
    if (packing == 4)
      return {_mm_loadu_ps(element(s, y, x))};
    // This branch reads four separate planes and so expects packing 1, where channel_floats is the
    // distance from one channel to the next.
    const size_t at = static_cast<size_t>(y) * w + x;
    const float* c0 = data + static_cast<size_t>(s) * channel_floats;
    return {_mm_setr_ps(c0[at], c0[channel_floats + at], c0[2 * channel_floats + at],
                        c0[3 * channel_floats + at])};
  }
};

// Transforms tiles first_tile onwards for a block of channels into scratch. The order there is
// channel group, component q, tile, then the g channels of the group side by side, and
// conv_pack_tile_sse2 reads it back with the same counts. Neighbouring windows start m apart and
// are m + 2 wide, so they overlap by 2. With packed input first_channel must be a multiple of 4.
template <typename Kind>
void wg_transform_input(const Mat& bottom,
                        Mat& scratch,
                        int first_tile,
                        int tile_count,
                        int first_channel,
                        int channel_count) {
  // m is the side of a tile's output, T that of the input window it needs under a 3 x 3 kernel.
  // For m = 6, T is 8 and there are C = 64 components.
  constexpr int m = Kind::kM;
  constexpr int T = m + 2;
  constexpr int C = T * T;
  const int packing = bottom.packing > 0 ? bottom.packing : 1;
  const WgInput in{static_cast<const float*>(bottom.data), bottom.w, bottom.h, packing,
                   bottom.cstep * packing};
  // The output is w - 2 wide, and this is (w - 2) / m rounded up. For m = 6, w = 50 gives 53 / 6 =
  // 8 tiles for 48 outputs, while w = 51 gives 9 tiles for 49.
  int tiles_w = (bottom.w + m - 3) / m;
  // A very narrow input can come out as 0 (w = 2, m = 2 gives 1 / 2), and tiles_w is a divisor
  // below.
  if (tiles_w < 1)
    tiles_w = 1;
  float* out = static_cast<float*>(scratch.data);

  wg_for_groups(channel_count, kWgRowGroups, 3, [&](int c0, int g) {
    // The groups before this one hold c0 channels in total, each of C * tile_count floats, so the
    // offset does not depend on how those channels were grouped.
    float* group = out + static_cast<size_t>(c0) * C * tile_count;
    const int s0 = first_channel + c0;
    for (int t = 0; t < tile_count; t++) {
      // Tiles are numbered row by row. With 8 tiles in a row and m = 6, tile 19 is in tile row 2,
      // column 3, and its window starts at y = 12, x = 18.
      const int tile = first_tile + t;
      const int wy = tile / tiles_w * m;
      const int wx = tile % tiles_w * m;
      if (g == 4) {
        WgVec d[T * T], rows[T * T], v[C];
        for (int y = 0; y < T; y++) {
          for (int x = 0; x < T; x++)
            d[y * T + x] = in.vector(s0, wy + y, wx + x);
        }
        // Horizontal: rows[y * T + h]; then vertical into v[h * T + v].
        for (int y = 0; y < T; y++)
          Kind::input_1d(d + y * T, 1, rows + y * T, 1);
        // The second pass reads column hq of rows with stride T but writes its result
        // contiguously. The horizontal index is therefore the major one in q, and row q of the
        // gemm's weights has to mean the same component.
        for (int hq = 0; hq < T; hq++)
          Kind::input_1d(rows + hq, T, v + hq * T, 1);
        // The components of one tile are scattered tile_count elements apart, so that all tiles of
        // a component lie together for the gemm.
        for (int q = 0; q < C; q++)
          _mm_storeu_ps(group + (static_cast<size_t>(q) * tile_count + t) * 4, v[q].v);
        continue;
      }
      // Groups of 2 or 1 are transformed one channel at a time with the scalar form of the same
      // passes, but stored interleaved g wide, as the group layout asks.
      for (int l = 0; l < g; l++) {
        float d[T * T], rows[T * T], v[C];
        for (int y = 0; y < T; y++) {
          for (int x = 0; x < T; x++)
            d[y * T + x] = in.value(s0 + l, wy + y, wx + x);
        }
        for (int y = 0; y < T; y++)
          Kind::input_1d(d + y * T, 1, rows + y * T, 1);
        for (int hq = 0; hq < T; hq++)
          Kind::input_1d(rows + hq, T, v + hq * T, 1);
        for (int q = 0; q < C; q++)
          group[(static_cast<size_t>(q) * tile_count + t) * g + l] = v[q];
      }
    }
  });
}

// --------------------------------------------------------------- gemm

// The loops over G tiles and V vectors are unrolled so that the sums stay
// in registers for the whole kk loop.

// 4 rows x 2 or 1 tiles: one register per tile, lanes = the rows.
template <int G>
void wg_gemm_rows4(const float* a, const float* p, float* acc, int k_count, bool first) {
  __m128 s[G];
#pragma GCC unroll 12
  // On the first block the accumulator is not read, so it may hold anything beforehand. Later
  // blocks resume from the sums stored there.
  for (int t = 0; t < G; t++)
    s[t] = first ? _mm_setzero_ps() : _mm_loadu_ps(acc + t * 4);
  for (int kk = 0; kk < k_count; kk++) {
    const __m128 wv = _mm_loadu_ps(a + kk * 4);
    const float* pk = p + kk * G;
#pragma GCC unroll 12
    for (int t = 0; t < G; t++)
      s[t] = _mm_add_ps(s[t], _mm_mul_ps(wv, _mm_set1_ps(pk[t])));
  }
#pragma GCC unroll 12
  for (int t = 0; t < G; t++)
    _mm_storeu_ps(acc + t * 4, s[t]);
}

// 4 rows x G tiles (G a multiple of 4), lanes = 4 tiles: per step over kk
// four weight broadcasts serve G / 4 packed loads, where one register per
// tile would need G broadcasts. The sums are transposed to the
// accumulator's rows-in-lanes order at the ends.
template <int G>
void wg_gemm_rows4_wide(const float* a, const float* p, float* acc, int k_count, bool first) {
  constexpr int V = G / 4;
  __m128 s0[V], s1[V], s2[V], s3[V];
#pragma GCC unroll 12
  // After the transpose, s0[i] to s3[i] hold rows 0 to 3 for tiles 4i to 4i + 3, which lets a
  // whole register of tiles be multiplied by one broadcast weight.
  for (int i = 0; i < V; i++) {
    if (first) {
      s0[i] = s1[i] = s2[i] = s3[i] = _mm_setzero_ps();
    } else {
      s0[i] = _mm_loadu_ps(acc + i * 16);
      s1[i] = _mm_loadu_ps(acc + i * 16 + 4);
      s2[i] = _mm_loadu_ps(acc + i * 16 + 8);
      s3[i] = _mm_loadu_ps(acc + i * 16 + 12);
      _MM_TRANSPOSE4_PS(s0[i], s1[i], s2[i], s3[i]);
    }
  }
  for (int kk = 0; kk < k_count; kk++) {
    const float* pk = p + kk * G;
    const float* ak = a + kk * 4;
    __m128 pv[V];
#pragma GCC unroll 12
    for (int i = 0; i < V; i++)
      pv[i] = _mm_loadu_ps(pk + i * 4);
    const __m128 w0 = _mm_set1_ps(ak[0]);
#pragma GCC unroll 12
    for (int i = 0; i < V; i++)
      s0[i] = _mm_add_ps(s0[i], _mm_mul_ps(pv[i], w0));
    const __m128 w1 = _mm_set1_ps(ak[1]);
#pragma GCC unroll 12
    for (int i = 0; i < V; i++)
      s1[i] = _mm_add_ps(s1[i], _mm_mul_ps(pv[i], w1));
    const __m128 w2 = _mm_set1_ps(ak[2]);
#pragma GCC unroll 12
    for (int i = 0; i < V; i++)
      s2[i] = _mm_add_ps(s2[i], _mm_mul_ps(pv[i], w2));
    const __m128 w3 = _mm_set1_ps(ak[3]);
#pragma GCC unroll 12
    for (int i = 0; i < V; i++)
      s3[i] = _mm_add_ps(s3[i], _mm_mul_ps(pv[i], w3));
  }
#pragma GCC unroll 12
  for (int i = 0; i < V; i++) {
    // The transpose is its own inverse, so the same macro restores four rows per tile, the order
    // in which the next block reloads the sums.
    _MM_TRANSPOSE4_PS(s0[i], s1[i], s2[i], s3[i]);
    _mm_storeu_ps(acc + i * 16, s0[i]);
    _mm_storeu_ps(acc + i * 16 + 4, s1[i]);
    _mm_storeu_ps(acc + i * 16 + 8, s2[i]);
    _mm_storeu_ps(acc + i * 16 + 12, s3[i]);
  }
}

// 2 rows x G tiles (G a multiple of 4): per row, lanes = 4 tiles; the
// accumulator interleaves the two rows per tile.
template <int G>
void wg_gemm_rows2(const float* a, const float* p, float* acc, int k_count, bool first) {
  constexpr int V = G / 4;
  __m128 s0[V], s1[V];
#pragma GCC unroll 12
  for (int i = 0; i < V; i++) {
    if (first) {
      s0[i] = s1[i] = _mm_setzero_ps();
    } else {
      const __m128 lo = _mm_loadu_ps(acc + i * 8);
      const __m128 hi = _mm_loadu_ps(acc + i * 8 + 4);
      // lo and hi hold row 0 and row 1 in turn for four tiles. The even lanes collect row 0 and
      // the odd lanes row 1; the unpacks at the end interleave them again.
      s0[i] = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
      s1[i] = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    }
  }
  for (int kk = 0; kk < k_count; kk++) {
    const __m128 w0 = _mm_set1_ps(a[kk * 2]);
    const __m128 w1 = _mm_set1_ps(a[kk * 2 + 1]);
    const float* pk = p + kk * G;
#pragma GCC unroll 12
    for (int i = 0; i < V; i++) {
      const __m128 pv = _mm_loadu_ps(pk + i * 4);
      s0[i] = _mm_add_ps(s0[i], _mm_mul_ps(pv, w0));
      s1[i] = _mm_add_ps(s1[i], _mm_mul_ps(pv, w1));
    }
  }
#pragma GCC unroll 12
  for (int i = 0; i < V; i++) {
    _mm_storeu_ps(acc + i * 8, _mm_unpacklo_ps(s0[i], s1[i]));
    _mm_storeu_ps(acc + i * 8 + 4, _mm_unpackhi_ps(s0[i], s1[i]));
  }
}

// 1 row x G tiles (G a multiple of 4): lanes = tiles.
template <int G>
void wg_gemm_rows1(const float* a, const float* p, float* acc, int k_count, bool first) {
  constexpr int V = G / 4;
  __m128 s[V];
#pragma GCC unroll 12
  for (int i = 0; i < V; i++)
    s[i] = first ? _mm_setzero_ps() : _mm_loadu_ps(acc + i * 4);
  for (int kk = 0; kk < k_count; kk++) {
    const __m128 wv = _mm_set1_ps(a[kk]);
    const float* pk = p + kk * G;
#pragma GCC unroll 12
    for (int i = 0; i < V; i++)
      s[i] = _mm_add_ps(s[i], _mm_mul_ps(_mm_loadu_ps(pk + i * 4), wv));
  }
#pragma GCC unroll 12
  for (int i = 0; i < V; i++)
    _mm_storeu_ps(acc + i * 4, s[i]);
}

// The narrow corners (2 or 1 rows by 2 or 1 tiles): plain dot products.
void wg_gemm_small(const float* a,
                   const float* p,
                   float* acc,
                   int rows,
                   int tiles,
                   int k_count,
                   bool first) {
  for (int t = 0; t < tiles; t++) {
    for (int r = 0; r < rows; r++) {
      // The sum is indexed by tile first and row second, as in the vector kernels. With k_count 0
      // and first set, this stores plain zeros.
      float sum = first ? 0.f : acc[t * rows + r];
      for (int kk = 0; kk < k_count; kk++)
        sum += a[kk * rows + r] * p[kk * tiles + t];
      acc[t * rows + r] = sum;
    }
  }
}

// Chooses the kernel for one block. rows is 4, 2 or 1 and tiles comes from kWgColumnGroups; the
// default cases rely on that, so a new size in either list needs its own case here.
void wg_gemm_group(const float* a,
                   const float* p,
                   float* acc,
                   int rows,
                   int tiles,
                   int k_count,
                   bool first) {
  if (rows == 4) {
    switch (tiles) {
      case 12:
        return wg_gemm_rows4_wide<12>(a, p, acc, k_count, first);
      case 8:
        return wg_gemm_rows4_wide<8>(a, p, acc, k_count, first);
      case 4:
        return wg_gemm_rows4_wide<4>(a, p, acc, k_count, first);
      case 2:
        return wg_gemm_rows4<2>(a, p, acc, k_count, first);
      default:
        return wg_gemm_rows4<1>(a, p, acc, k_count, first);
    }
  }
  // Below four tiles a register of tiles cannot be filled, so widths 2 and 1 go to the scalar
  // kernel.
  if (rows == 2) {
    switch (tiles) {
      case 12:
        return wg_gemm_rows2<12>(a, p, acc, k_count, first);
      case 8:
        return wg_gemm_rows2<8>(a, p, acc, k_count, first);
      case 4:
        return wg_gemm_rows2<4>(a, p, acc, k_count, first);
      default:
        return wg_gemm_small(a, p, acc, rows, tiles, k_count, first);
    }
  }
  switch (tiles) {
    case 12:
      return wg_gemm_rows1<12>(a, p, acc, k_count, first);
    case 8:
      return wg_gemm_rows1<8>(a, p, acc, k_count, first);
    case 4:
      return wg_gemm_rows1<4>(a, p, acc, k_count, first);
    default:
      return wg_gemm_small(a, p, acc, rows, tiles, k_count, first);
  }
}

}  // namespace

void conv_winograd_f23_input_sse2(const Mat& bottom,
                                  Mat& scratch,
                                  int first_tile,
                                  int tile_count,
                                  int first_channel,
                                  int channel_count) {
  wg_transform_input<winograd::F23>(bottom, scratch, first_tile, tile_count, first_channel,
                                    channel_count);
}

void conv_winograd_f43_input_sse2(const Mat& bottom,
                                  Mat& scratch,
                                  int first_tile,
                                  int tile_count,
                                  int first_channel,
                                  int channel_count) {
  wg_transform_input<winograd::F43>(bottom, scratch, first_tile, tile_count, first_channel,
                                    channel_count);
}

void conv_winograd_f63_input_sse2(const Mat& bottom,
                                  Mat& scratch,
                                  int first_tile,
                                  int tile_count,
                                  int first_channel,
                                  int channel_count) {
  wg_transform_input<winograd::F63>(bottom, scratch, first_tile, tile_count, first_channel,
                                    channel_count);
}

// Turns the transform's output into one row per component. A row is split into runs of g tiles,
// and a run holds g floats for channel 0, then g for channel 1, and so on, which is the order the
// kernels step through over kk. n_count and k_count must be the tile and channel counts the
// transform was given.
void conv_pack_tile_sse2(const Mat& scratch, Mat& packed_view, int C, int n_count, int k_count) {
  if (C < 1 || n_count < 1 || k_count < 1)
    return;
  const float* src = static_cast<const float*>(scratch.data);
  float* dst = static_cast<float*>(packed_view.data);
  const size_t row_floats = static_cast<size_t>(packed_view.w);
  for (int q = 0; q < C; q++) {
    float* row = dst + q * row_floats;
    wg_for_groups(n_count, kWgColumnGroups, 5, [&](int t0, int g) {
      // The runs before this one cover t0 tiles of k_count floats each. conv_gemm_tile_sse2
      // computes the same offset to find the run.
      float* run = row + static_cast<size_t>(t0) * k_count;
      wg_for_groups(k_count, kWgRowGroups, 3, [&](int c0, int gs) {
        // Tile t of this channel group and component q: gs channels together.
        const float* from =
            src + static_cast<size_t>(c0) * C * n_count + (static_cast<size_t>(q) * n_count) * gs;
        int t = 0;
        if (gs == 4) {
          for (; t + 4 <= g; t += 4) {
            // Each load is one tile with four channels; transposed, each register is one channel
            // with four tiles. With g = 12 and t = 4, channel c0 + 1 lands at run + (c0 + 1) * 12
            // + 4.
            __m128 r0 = _mm_loadu_ps(from + (t0 + t) * 4);
            __m128 r1 = _mm_loadu_ps(from + (t0 + t + 1) * 4);
            __m128 r2 = _mm_loadu_ps(from + (t0 + t + 2) * 4);
            __m128 r3 = _mm_loadu_ps(from + (t0 + t + 3) * 4);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(run + (c0 + 0) * g + t, r0);
            _mm_storeu_ps(run + (c0 + 1) * g + t, r1);
            _mm_storeu_ps(run + (c0 + 2) * g + t, r2);
            _mm_storeu_ps(run + (c0 + 3) * g + t, r3);
          }
        }
        // Takes the tiles left over in runs of 2 or 1, and the whole run when the channel group is
        // narrower than 4.
        for (; t < g; t++) {
          for (int l = 0; l < gs; l++)
            run[(c0 + l) * g + t] = from[(t0 + t) * gs + l];
        }
      });
    });
  }
}

// Multiplies the weights by the packed tiles for each component separately and adds the products
// into the accumulator, laid out as row group, component, tile, then the rows of the group.
// Channels may come in several blocks: the one with k_start 0 has to run first, because it
// overwrites and the others add.
void conv_gemm_tile_sse2(const Mat& weights_view,
                         const Mat& packed_view,
                         float* accumulator,
                         int C,
                         int m_count,
                         int n_count,
                         int k_start,
                         int k_count) {
  if (C < 1 || m_count < 1 || n_count < 1)
    return;
  // A count of 0 is not an early exit: with k_start 0 the kernels still run and set the
  // accumulator to zero.
  if (k_count < 0)
    k_count = 0;
  const bool first = k_start == 0;
  const float* weights = static_cast<const float*>(weights_view.data);
  const float* packed = static_cast<const float*>(packed_view.data);
  const size_t weight_row = static_cast<size_t>(weights_view.w);
  const size_t packed_row = static_cast<size_t>(packed_view.w);
  wg_for_groups(m_count, kWgRowGroups, 3, [&](int r0, int gr) {
    // For r0 = 4, C = 64 and 27 tiles the group starts at 4 * 64 * 27 = 6912 floats.
    float* acc_rows = accumulator + static_cast<size_t>(r0) * C * n_count;
    for (int q = 0; q < C; q++) {
      // Within row q the weights lie in row groups too: k_count steps of gr floats, so r0 earlier
      // rows take r0 * k_count floats.
      const float* a = weights + q * weight_row + static_cast<size_t>(r0) * k_count;
      const float* p_row = packed + q * packed_row;
      float* acc = acc_rows + static_cast<size_t>(q) * n_count * gr;
      wg_for_groups(n_count, kWgColumnGroups, 5, [&](int t0, int gt) {
        wg_gemm_group(a, p_row + static_cast<size_t>(t0) * k_count, acc + t0 * gr, gr, gt, k_count,
                      first);
      });
    }
  });
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
