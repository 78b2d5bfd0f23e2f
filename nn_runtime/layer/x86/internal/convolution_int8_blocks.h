// The register blocks of the int8 tile products (the im2col gemm's tile
// kernel and the Winograd tile GEMM), for the level internal/
// convolution_int8_impl.h is compiled for (VEXA_INT8_LEVEL, VEXA_INT8_XOP,
// VEXA_INT8_AVX2 as there; included by that header only, once per level, so
// it has no include guard).
//
// Both operands come pair-interleaved (convolution_int8.h): per k pair, each
// line's two values side by side, so one 32-bit lane of a loaded vector holds
// one row's (or column's) pair and a 16-bit pair multiply-add forms
// a(k)·b(k) + a(k+1)·b(k+1) exactly. The gemm's operands are int8 (sign-
// extended to 16 bits as they are loaded), the Winograd's int16. A block of
// R rows by G columns keeps all R · G sums in registers for a whole K tile;
// where it can, one load of each operand feeds all of its multiply-adds,
// the lanes of the other products coming from lane rotations of the column
// vector and exchanges of the row vector instead of broadcasts:
//   256-bit (AVX2; 8 lanes, l = 4h + p, h the 128-bit half):
//     8 × 8  a (rows 0-7) and its halves exchanged, against b (columns 0-7)
//            rotated within each half by 0-3 lanes: eight accumulators,
//            lane l of accumulator s (4 + s) holds row l (row (l + 4) % 8) by
//            column 4h + (p + s) % 4
//     8 × 4  the 4 columns in both halves, rotated by 0 and 1 lane, against
//            a and a with its rows exchanged in pairs within each half
//     8 × 2  the 2 columns repeated, and exchanged
//     4 × 8  the 4 rows in both halves, and exchanged in pairs, against b
//            rotated by 0 and 1 lane
//     2 × 8  gemm: the 2 rows repeated against b rotated by 0 and 1 lane;
//            Winograd: each row's pair broadcast against b
//     1 × 8  the row's pair broadcast
//   128-bit (every level; 4 lanes):
//     4 × 8  a and a with its halves exchanged (lane l: row (l + 2) % 4),
//            against columns 0-3 and 4-7 rotated by 0 and 1 lane: eight
//            accumulators
//     4 × 4  the same against one column vector: four
//     4 × 2  the 2 columns repeated, and exchanged; 4 × 1 the column's pair
//            broadcast
//     2 × 8, 2 × 4  gemm: the 2 rows repeated against the columns rotated by
//            0 and 1 lane; Winograd: each row's pair broadcast
//     1 × 8, 1 × 4  the row's pair broadcast
//   at most 2 × 2: one plain 32-bit sum per (row, column).
// The odd last k of a tile is the same step on (value, 0) pairs. Between K
// tiles a block's sums are stored as its accumulators stand (R · G values);
// columns() turns them into column-major order (column c's R row sums
// together) once, after the last K tile. Every sum wraps modulo 2^32.
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace mirava {
namespace vexa {
namespace VEXA_INT8_LEVEL {
namespace conv_int8 {

// ------------------------------------------------------------- 128-bit loads

// 8 int16 values (4 pairs).
VEXA_ISA_INLINE __m128i lanes8(const int16_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
VEXA_ISA_INLINE __m128i lanes8(const int8_t* p) {
  return widen_lo8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
// 16 values as two vectors of 8.
VEXA_ISA_INLINE void lanes16(const int16_t* p, __m128i& lo, __m128i& hi) {
  lo = lanes8(p);
  hi = lanes8(p + 8);
}
VEXA_ISA_INLINE void lanes16(const int8_t* p, __m128i& lo, __m128i& hi) {
  // Two 8-byte loads, each widened (a load and one widening each, where one
  // load would take an extra move of its high half).
  lo = lanes8(p);
  hi = lanes8(p + 8);
}
// 4 values (2 pairs) in both 64-bit halves.
VEXA_ISA_INLINE __m128i lanes4_twice(const int16_t* p) {
  int64_t v;
  std::memcpy(&v, p, sizeof(v));
  return _mm_set1_epi64x(v);
}
VEXA_ISA_INLINE __m128i lanes4_twice(const int8_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof(v));
  const __m128i w = widen_lo8(_mm_cvtsi32_si128(v));
  return _mm_unpacklo_epi64(w, w);
}
// One pair as a 32-bit value.
VEXA_ISA_INLINE int32_t pair_of(const int16_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
VEXA_ISA_INLINE int32_t pair_of(const int8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(p[0])) |
                              (static_cast<uint32_t>(static_cast<uint16_t>(p[1])) << 16));
}
// One pair in every lane.
template <typename T>
VEXA_ISA_INLINE __m128i pair_everywhere(const T* p) {
  return _mm_set1_epi32(pair_of(p));
}

// Lane l takes lane (l + 1) % 4; lane l takes lane l ^ 2; lane l ^ 1.
VEXA_ISA_INLINE __m128i rotate1(__m128i v) {
  return _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 3, 2, 1));
}
VEXA_ISA_INLINE __m128i swap_halves(__m128i v) {
  return _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2));
}
VEXA_ISA_INLINE __m128i swap_neighbours(__m128i v) {
  return _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1));
}

VEXA_ISA_INLINE void mad(__m128i& acc, __m128i a, __m128i b) {
  acc = madd_acc(acc, a, b);
}

// ------------------------------------------------------------- accumulators

VEXA_ISA_INLINE void set_zero(__m128i& v) {
  v = _mm_setzero_si128();
}
VEXA_ISA_INLINE void set_zero(uint32_t& v) {
  v = 0;
}
VEXA_ISA_INLINE void load_from(__m128i& v, const int32_t* p) {
  v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
VEXA_ISA_INLINE void load_from(uint32_t& v, const int32_t* p) {
  std::memcpy(&v, p, sizeof(v));
}
VEXA_ISA_INLINE void store_to(int32_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
VEXA_ISA_INLINE void store_to(int32_t* p, uint32_t v) {
  std::memcpy(p, &v, sizeof(v));
}

#if VEXA_INT8_AVX2
VEXA_ISA_INLINE void set_zero(__m256i& v) {
  v = _mm256_setzero_si256();
}
VEXA_ISA_INLINE void load_from(__m256i& v, const int32_t* p) {
  v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
VEXA_ISA_INLINE void store_to(int32_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// ------------------------------------------------------------- 256-bit loads

VEXA_ISA_INLINE __m256i wide16(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
VEXA_ISA_INLINE __m256i wide16(const int8_t* p) {
  return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
// 8 values (4 pairs) in both halves.
template <typename T>
VEXA_ISA_INLINE __m256i wide8_twice(const T* p) {
  return _mm256_broadcastsi128_si256(lanes8(p));
}
// 4 values (2 pairs) in every 64-bit unit.
VEXA_ISA_INLINE __m256i wide4_four_times(const int16_t* p) {
  int64_t v;
  std::memcpy(&v, p, sizeof(v));
  return _mm256_set1_epi64x(v);
}
VEXA_ISA_INLINE __m256i wide4_four_times(const int8_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof(v));
  return _mm256_broadcastq_epi64(_mm_cvtepi8_epi16(_mm_cvtsi32_si128(v)));
}
template <typename T>
VEXA_ISA_INLINE __m256i wide_pair_everywhere(const T* p) {
  return _mm256_set1_epi32(pair_of(p));
}

// Within each half: lane p takes lane (p + 1) % 4, lane p ^ 2, lane p ^ 1.
VEXA_ISA_INLINE __m256i rotate1(__m256i v) {
  return _mm256_shuffle_epi32(v, _MM_SHUFFLE(0, 3, 2, 1));
}
VEXA_ISA_INLINE __m256i swap_halves(__m256i v) {
  return _mm256_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2));
}
VEXA_ISA_INLINE __m256i swap_neighbours(__m256i v) {
  return _mm256_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1));
}

VEXA_ISA_INLINE void mad(__m256i& acc, __m256i a, __m256i b) {
  acc = _mm256_add_epi32(acc, _mm256_madd_epi16(a, b));
}
#endif

// ------------------------------------------------------------- blocks

// Each block: R rows, G columns, kAcc accumulators of kLanes lanes (R · G
// sums in all); pair(a, b) adds one k pair (a: 2R values, b: 2G values);
// row(v, l) and column(v, l): the sum lane l of accumulator v holds.
// `RowBroadcast` chooses the Winograd form of the 2-row blocks.
template <int R, int G, bool RowBroadcast>
struct Block;

// 4 × 8: a, a' (rows exchanged by halves) × b0, b1 (columns 0-3, 4-7) and
// their one-lane rotations.
template <bool RowBroadcast>
struct Block<4, 8, RowBroadcast> {
  using V = __m128i;
  static constexpr int kAcc = 8, kLanes = 4;
  V acc[kAcc];
  template <typename TA, typename TB>
  VEXA_ISA_INLINE void pair(const TA* a, const TB* b) {
    const V av = lanes8(a);
    V b0, b1;
    lanes16(b, b0, b1);
    const V ax = swap_halves(av);
    mad(acc[0], av, b0);
    mad(acc[1], av, b1);
    mad(acc[4], ax, b0);
    mad(acc[5], ax, b1);
    const V r0 = rotate1(b0), r1 = rotate1(b1);
    mad(acc[2], av, r0);
    mad(acc[3], av, r1);
    mad(acc[6], ax, r0);
    mad(acc[7], ax, r1);
  }
  static constexpr int row(int v, int l) { return v < 4 ? l : (l + 2) % 4; }
  static constexpr int column(int v, int l) {
    return (v % 2) * 4 + ((v / 2) % 2 ? (l + 1) % 4 : l);
  }
};

template <bool RowBroadcast>
struct Block<4, 4, RowBroadcast> {
  using V = __m128i;
  static constexpr int kAcc = 4, kLanes = 4;
  V acc[kAcc];
  template <typename TA, typename TB>
  VEXA_ISA_INLINE void pair(const TA* a, const TB* b) {
    const V av = lanes8(a), bv = lanes8(b);
    const V ax = swap_halves(av), br = rotate1(bv);
    mad(acc[0], av, bv);
    mad(acc[1], av, br);
    mad(acc[2], ax, bv);
    mad(acc[3], ax, br);
  }
  static constexpr int row(int v, int l) { return v < 2 ? l : (l + 2) % 4; }
  static constexpr int column(int v, int l) { return v % 2 ? (l + 1) % 4 : l; }
};

template <bool RowBroadcast>
struct Block<4, 2, RowBroadcast> {
  using V = __m128i;
  static constexpr int kAcc = 2, kLanes = 4;
  V acc[kAcc];
  template <typename TA, typename TB>
  VEXA_ISA_INLINE void pair(const TA* a, const TB* b) {
    const V av = lanes8(a), bv = lanes4_twice(b);
    mad(acc[0], av, bv);
    mad(acc[1], av, swap_neighbours(bv));
  }
  static constexpr int row(int, int l) { return l; }
  static constexpr int column(int v, int l) { return v == 0 ? l % 2 : 1 - l % 2; }
};

template <bool RowBroadcast>
struct Block<4, 1, RowBroadcast> {
  using V = __m128i;
  static constexpr int kAcc = 1, kLanes = 4;
  V acc[kAcc];
  template <typename TA, typename TB>
  VEXA_ISA_INLINE void pair(const TA* a, const TB* b) {
    mad(acc[0], lanes8(a), pair_everywhere(b));
  }
  static constexpr int row(int, int l) { return l; }
  static constexpr int column(int, int) { return 0; }
};

// 2 × 8 and 2 × 4: the gemm's form (rows repeated, columns rotated) or the
// Winograd's (each row's pair broadcast).
template <int G, bool RowBroadcast>
struct Block2x {
  static_assert(G == 8 || G == 4, "2-row vector blocks of 8 or 4 columns");
  using V = __m128i;
  static constexpr int kAcc = G / 2, kLanes = 4;
  V acc[kAcc];
  template <typename TA, typename TB>
  VEXA_ISA_INLINE void pair(const TA* a, const TB* b) {
    V columns[G / 4];
    if constexpr (G == 8)
      lanes16(b, columns[0], columns[1]);
    else
      columns[0] = lanes8(b);
    if constexpr (RowBroadcast) {
      const V p0 = pair_everywhere(a), p1 = pair_everywhere(a + 2);
      for (int h = 0; h < G / 4; h++) {
        mad(acc[2 * h], p0, columns[h]);
        mad(acc[2 * h + 1], p1, columns[h]);
      }
    } else {
      const V av = lanes4_twice(a);
      for (int h = 0; h < G / 4; h++) {
        mad(acc[2 * h], av, columns[h]);
        mad(acc[2 * h + 1], av, rotate1(columns[h]));
      }
    }
  }
  static constexpr int row(int v, int l) { return RowBroadcast ? v % 2 : l % 2; }
  static constexpr int column(int v, int l) {
    return (v / 2) * 4 + (RowBroadcast || v % 2 == 0 ? l : (l + 1) % 4);
  }
};
template <bool RowBroadcast>
struct Block<2, 8, RowBroadcast> : Block2x<8, RowBroadcast> {};
template <bool RowBroadcast>
struct Block<2, 4, RowBroadcast> : Block2x<4, RowBroadcast> {};

// 1 × 8 and 1 × 4: the row's pair broadcast.
template <int G>
struct Block1x {
  using V = __m128i;
  static constexpr int kAcc = G / 4, kLanes = 4;
  V acc[kAcc];
  template <typename TA, typename TB>
  VEXA_ISA_INLINE void pair(const TA* a, const TB* b) {
    const V av = pair_everywhere(a);
    if constexpr (G == 8) {
      V b0, b1;
      lanes16(b, b0, b1);
      mad(acc[0], av, b0);
      mad(acc[1], av, b1);
    } else {
      mad(acc[0], av, lanes8(b));
    }
  }
  static constexpr int row(int, int) { return 0; }
  static constexpr int column(int v, int l) { return 4 * v + l; }
};
template <bool RowBroadcast>
struct Block<1, 8, RowBroadcast> : Block1x<8> {};
template <bool RowBroadcast>
struct Block<1, 4, RowBroadcast> : Block1x<4> {};

// At most 2 × 2: plain sums.
template <int R, int G>
struct ScalarBlock {
  using V = uint32_t;
  static constexpr int kAcc = R * G, kLanes = 1;
  V acc[kAcc];
  template <typename TA, typename TB>
  VEXA_ISA_INLINE void pair(const TA* a, const TB* b) {
    for (int r = 0; r < R; r++)
      for (int c = 0; c < G; c++)
        acc[r * G + c] += static_cast<uint32_t>(int32_t{a[2 * r]} * int32_t{b[2 * c]}) +
                          static_cast<uint32_t>(int32_t{a[2 * r + 1]} * int32_t{b[2 * c + 1]});
  }
  static constexpr int row(int v, int) { return v / G; }
  static constexpr int column(int v, int) { return v % G; }
};
template <bool RowBroadcast>
struct Block<2, 2, RowBroadcast> : ScalarBlock<2, 2> {};
template <bool RowBroadcast>
struct Block<2, 1, RowBroadcast> : ScalarBlock<2, 1> {};
template <bool RowBroadcast>
struct Block<1, 2, RowBroadcast> : ScalarBlock<1, 2> {};
template <bool RowBroadcast>
struct Block<1, 1, RowBroadcast> : ScalarBlock<1, 1> {};

#if VEXA_INT8_AVX2
// The 256-bit blocks of the AVX2 level (see above for the lanes).
template <int R, int G, bool RowBroadcast>
struct WideBlock;

// 8 × 8. The accumulators are named members, written out without loops, so
// that the compiler keeps them in registers from the block's start to its
// stores (an array of them was zeroed and copied through the stack).
template <bool RowBroadcast>
struct WideBlock<8, 8, RowBroadcast> {
  using V = __m256i;
  static constexpr int kAcc = 8, kLanes = 8;
  V s0, s1, s2, s3, s4, s5, s6, s7;
  template <typename TA, typename TB>
  VEXA_ISA_INLINE void pair(const TA* a, const TB* b) {
    const V av = wide16(a), bv = wide16(b);
    const V ax = _mm256_permute2x128_si256(av, av, 0x01);
    mad(s0, av, bv);
    mad(s4, ax, bv);
    const V b1 = rotate1(bv);
    mad(s1, av, b1);
    mad(s5, ax, b1);
    const V b2 = swap_halves(bv);
    mad(s2, av, b2);
    mad(s6, ax, b2);
    const V b3 = _mm256_shuffle_epi32(bv, _MM_SHUFFLE(2, 1, 0, 3));
    mad(s3, av, b3);
    mad(s7, ax, b3);
  }
  static constexpr int row(int v, int l) { return v < 4 ? l : (l + 4) % 8; }
  static constexpr int column(int v, int l) { return 4 * (l / 4) + (l % 4 + v % 4) % 4; }
};

template <bool RowBroadcast>
struct WideBlock<8, 4, RowBroadcast> {
  using V = __m256i;
  static constexpr int kAcc = 4, kLanes = 8;
  V acc[kAcc];
  template <typename TA, typename TB>
  VEXA_ISA_INLINE void pair(const TA* a, const TB* b) {
    // The rows exchanged in pairs within each half.
    const V av = wide16(a), bv = wide8_twice(b);
    const V ax = swap_halves(av), br = rotate1(bv);
    mad(acc[0], av, bv);
    mad(acc[1], av, br);
    mad(acc[2], ax, bv);
    mad(acc[3], ax, br);
  }
  static constexpr int row(int v, int l) { return v < 2 ? l : 4 * (l / 4) + ((l % 4) ^ 2); }
  static constexpr int column(int v, int l) { return v % 2 ? (l % 4 + 1) % 4 : l % 4; }
};

template <bool RowBroadcast>
struct WideBlock<8, 2, RowBroadcast> {
  using V = __m256i;
  static constexpr int kAcc = 2, kLanes = 8;
  V acc[kAcc];
  template <typename TA, typename TB>
  VEXA_ISA_INLINE void pair(const TA* a, const TB* b) {
    const V av = wide16(a), bv = wide4_four_times(b);
    mad(acc[0], av, bv);
    mad(acc[1], av, swap_neighbours(bv));
  }
  static constexpr int row(int, int l) { return l; }
  static constexpr int column(int v, int l) { return v == 0 ? l % 2 : 1 - l % 2; }
};

template <bool RowBroadcast>
struct WideBlock<8, 1, RowBroadcast> {
  using V = __m256i;
  static constexpr int kAcc = 1, kLanes = 8;
  V acc[kAcc];
  template <typename TA, typename TB>
  VEXA_ISA_INLINE void pair(const TA* a, const TB* b) {
    mad(acc[0], wide16(a), wide_pair_everywhere(b));
  }
  static constexpr int row(int, int l) { return l; }
  static constexpr int column(int, int) { return 0; }
};

template <bool RowBroadcast>
struct WideBlock<4, 8, RowBroadcast> {
  using V = __m256i;
  static constexpr int kAcc = 4, kLanes = 8;
  V acc[kAcc];
  template <typename TA, typename TB>
  VEXA_ISA_INLINE void pair(const TA* a, const TB* b) {
    const V av = wide8_twice(a), bv = wide16(b);
    const V ax = swap_halves(av), br = rotate1(bv);
    mad(acc[0], av, bv);
    mad(acc[1], av, br);
    mad(acc[2], ax, bv);
    mad(acc[3], ax, br);
  }
  static constexpr int row(int v, int l) { return v < 2 ? l % 4 : (l % 4) ^ 2; }
  static constexpr int column(int v, int l) { return v % 2 ? 4 * (l / 4) + (l % 4 + 1) % 4 : l; }
};

template <bool RowBroadcast>
struct WideBlock<2, 8, RowBroadcast> {
  using V = __m256i;
  static constexpr int kAcc = 2, kLanes = 8;
  V acc[kAcc];
  template <typename TA, typename TB>
  VEXA_ISA_INLINE void pair(const TA* a, const TB* b) {
    const V bv = wide16(b);
    if constexpr (RowBroadcast) {
      mad(acc[0], wide_pair_everywhere(a), bv);
      mad(acc[1], wide_pair_everywhere(a + 2), bv);
    } else {
      const V av = wide4_four_times(a);
      mad(acc[0], av, bv);
      mad(acc[1], av, rotate1(bv));
    }
  }
  static constexpr int row(int v, int l) { return RowBroadcast ? v : l % 2; }
  static constexpr int column(int v, int l) {
    return RowBroadcast || v == 0 ? l : 4 * (l / 4) + (l % 4 + 1) % 4;
  }
};

template <bool RowBroadcast>
struct WideBlock<1, 8, RowBroadcast> {
  using V = __m256i;
  static constexpr int kAcc = 1, kLanes = 8;
  V acc[kAcc];
  template <typename TA, typename TB>
  VEXA_ISA_INLINE void pair(const TA* a, const TB* b) {
    mad(acc[0], wide_pair_everywhere(a), wide16(b));
  }
  static constexpr int row(int, int) { return 0; }
  static constexpr int column(int, int l) { return l; }
};

// The AVX2 level takes the 256-bit blocks where it has one, the 128-bit ones
// elsewhere.
template <int R, int G, bool RowBroadcast>
struct BlockFor {
  using type = Block<R, G, RowBroadcast>;
};
template <int G, bool RowBroadcast>
struct BlockFor<8, G, RowBroadcast> {
  using type = WideBlock<8, G, RowBroadcast>;
};
template <bool RowBroadcast>
struct BlockFor<4, 8, RowBroadcast> {
  using type = WideBlock<4, 8, RowBroadcast>;
};
template <bool RowBroadcast>
struct BlockFor<2, 8, RowBroadcast> {
  using type = WideBlock<2, 8, RowBroadcast>;
};
template <bool RowBroadcast>
struct BlockFor<1, 8, RowBroadcast> {
  using type = WideBlock<1, 8, RowBroadcast>;
};
#else
template <int R, int G, bool RowBroadcast>
struct BlockFor {
  using type = Block<R, G, RowBroadcast>;
};
#endif

template <int R, int G, bool RowBroadcast>
using BlockOf = typename BlockFor<R, G, RowBroadcast>::type;

// ------------------------------------------------------------- block steps

// The 8 × 8 block's named accumulators, and every other block's array.
template <class B>
constexpr bool kNamedAccumulators = B::kAcc == 8 && B::kLanes == 8;

template <class B>
VEXA_ISA_INLINE void block_zero(B& block) {
  if constexpr (kNamedAccumulators<B>) {
    set_zero(block.s0), set_zero(block.s1), set_zero(block.s2), set_zero(block.s3);
    set_zero(block.s4), set_zero(block.s5), set_zero(block.s6), set_zero(block.s7);
  } else {
#pragma GCC unroll 8
    for (int v = 0; v < B::kAcc; v++)
      set_zero(block.acc[v]);
  }
}

// Between K tiles: the block's R · G sums as its accumulators stand.
template <class B>
VEXA_ISA_INLINE void block_load(B& block, const int32_t* p) {
  if constexpr (kNamedAccumulators<B>) {
    load_from(block.s0, p), load_from(block.s1, p + 8), load_from(block.s2, p + 16);
    load_from(block.s3, p + 24), load_from(block.s4, p + 32), load_from(block.s5, p + 40);
    load_from(block.s6, p + 48), load_from(block.s7, p + 56);
  } else {
#pragma GCC unroll 8
    for (int v = 0; v < B::kAcc; v++)
      load_from(block.acc[v], p + v * B::kLanes);
  }
}

template <class B>
VEXA_ISA_INLINE void block_store(const B& block, int32_t* p) {
  if constexpr (kNamedAccumulators<B>) {
    store_to(p, block.s0), store_to(p + 8, block.s1), store_to(p + 16, block.s2);
    store_to(p + 24, block.s3), store_to(p + 32, block.s4), store_to(p + 40, block.s5);
    store_to(p + 48, block.s6), store_to(p + 56, block.s7);
  } else {
#pragma GCC unroll 8
    for (int v = 0; v < B::kAcc; v++)
      store_to(p + v * B::kLanes, block.acc[v]);
  }
}

// Adds a K tile of k_count values (a: the row group's stream, b: the column
// group's) to the block's sums.
template <int R, int G, class B, typename TA, typename TB>
VEXA_ISA_INLINE void block_accumulate(B& block, const TA* a, const TB* b, int k_count) {
  // Sums in a local copy: the vectors may alias the tiles' values.
  B sums = block;
  const int pairs = k_count / 2;
  int p = 0;
  // The narrow blocks take two pairs per step.
  if constexpr (B::kAcc <= 2 && B::kLanes > 1) {
    for (; p + 2 <= pairs; p += 2) {
      sums.pair(a + p * 2 * R, b + p * 2 * G);
      sums.pair(a + (p + 1) * 2 * R, b + (p + 1) * 2 * G);
    }
  }
  for (; p < pairs; p++)
    sums.pair(a + p * 2 * R, b + p * 2 * G);
  if (k_count % 2 != 0) {
    // The lone last value: the same step on (value, 0) pairs.
    int16_t a2[2 * R], b2[2 * G];
    for (int r = 0; r < R; r++) {
      a2[2 * r] = a[pairs * 2 * R + r];
      a2[2 * r + 1] = 0;
    }
    for (int c = 0; c < G; c++) {
      b2[2 * c] = b[pairs * 2 * G + c];
      b2[2 * c + 1] = 0;
    }
    sums.pair(a2, b2);
  }
  block = sums;
}

// Column c's R row sums at out[c · R + r].
template <int R, int G, class B>
VEXA_ISA_INLINE void block_columns(const B& block, int32_t* out) {
  if constexpr (B::kLanes == 1) {
    for (int v = 0; v < B::kAcc; v++)
      out[B::column(v, 0) * R + B::row(v, 0)] = static_cast<int32_t>(block.acc[v]);
  } else if constexpr (R == 4 && G == 8 && B::kLanes == 4) {
    // Column c holds row c in acc 0 (2, 4, 6 for columns 4-7 in 1, 3, 5, 7),
    // row c - 1 in acc 2 lane c - 1, row c + 2 in acc 4 lane c, row c + 1 in
    // acc 6 lane c - 1: lane c of (acc 0, rot(acc 6), acc 4, rot(acc 2)) is
    // rows c, c + 1, c + 2, c + 3 of column c; a transpose, then each
    // column's rows turned into place.
    for (int half = 0; half < 2; half++) {
      __m128i t[4] = {
          block.acc[half], _mm_shuffle_epi32(block.acc[6 + half], _MM_SHUFFLE(2, 1, 0, 3)),
          block.acc[4 + half], _mm_shuffle_epi32(block.acc[2 + half], _MM_SHUFFLE(2, 1, 0, 3))};
      transpose4(t);
      // t[c] lane q: row (c + q) % 4; row r is lane (r - c) % 4.
      store_to(out + (4 * half + 0) * 4, t[0]);
      store_to(out + (4 * half + 1) * 4, _mm_shuffle_epi32(t[1], _MM_SHUFFLE(2, 1, 0, 3)));
      store_to(out + (4 * half + 2) * 4, _mm_shuffle_epi32(t[2], _MM_SHUFFLE(1, 0, 3, 2)));
      store_to(out + (4 * half + 3) * 4, _mm_shuffle_epi32(t[3], _MM_SHUFFLE(0, 3, 2, 1)));
    }
  }
#if VEXA_INT8_AVX2
  else if constexpr (R == 8 && G == 8) {
    // Lane i of each half of column u's sums comes from rotation (u - i) mod
    // 4: three blends gather them from the four rotations, for the rows in
    // place (s0 .. s3: rows 0-3 of column u, rows 4-7 of column 4 + u) and
    // for the exchanged rows (s4 .. s7: rows 4-7 of column u, rows 0-3 of
    // column 4 + u); the 128-bit halves then pair up.
    const __m256i in_place[4] = {block.s0, block.s1, block.s2, block.s3};
    const __m256i exchanged[4] = {block.s4, block.s5, block.s6, block.s7};
#pragma GCC unroll 4
    for (int u = 0; u < 4; u++) {
      auto gather = [u](const __m256i(&r)[4]) {
        __m256i v = r[u];
        v = _mm256_blend_epi32(v, r[(u + 3) % 4], 0x22);
        v = _mm256_blend_epi32(v, r[(u + 2) % 4], 0x44);
        return _mm256_blend_epi32(v, r[(u + 1) % 4], 0x88);
      };
      const __m256i x = gather(in_place), y = gather(exchanged);
      store_to(out + u * 8, _mm256_permute2x128_si256(x, y, 0x20));
      store_to(out + (4 + u) * 8, _mm256_permute2x128_si256(x, y, 0x13));
    }
  }
#endif
  else {
    int32_t lanes[B::kAcc * B::kLanes];
    block_store(block, lanes);
    for (int v = 0; v < B::kAcc; v++)
      for (int l = 0; l < B::kLanes; l++)
        out[B::column(v, l) * R + B::row(v, l)] = lanes[v * B::kLanes + l];
  }
}

}  // namespace conv_int8
}  // namespace VEXA_INT8_LEVEL
}  // namespace vexa
}  // namespace mirava
