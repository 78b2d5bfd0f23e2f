// The packed Convolution1D kernel (x86/convolution1d_x86.h), written once
// over a level's lane types and instantiated in each ISA file:
//
//   packed_conv1d_kernel<Conv1dLevel>(bottom, pad_left, pad_value, top, weight_packed,
//                                     bias, ...);
//
// Level: kMaxTile (4, 8 or 16), kFused (scalar products fused too), V4, V8,
// V16 (the lane types up to kMaxTile; the others are never named), and
// kGroupTiles (1, 2 or 4: how many full widest tiles run together), Wide
// (the widest lane type) and kRegisters (vector registers, 16 or 32) when
// kGroupTiles is 2 or more.
// The caller has made `top` at its packing and checked that the input's
// channels and packing match weight_packed. Include only from ISA code.
//
// The sums. An output tile of 4, 8 or 16 channels keeps four partial sums
// per position, s0 from the bias and s1-s3 from 0; channel i of every input
// tile (kernel position by kernel position, input tiles in order) feeds
// s(i mod 4); they are added as (s0 + s1) + (s2 + s3) before the
// activation. A tile of 2 or 1 output channels keeps, per output channel,
// one sum from 0 for each input-tile width of 4 or more, each kernel
// position's tile vector times its weights added lane by lane; the total
// starts at the bias and adds those sums' lanes (each sum's lanes in order,
// from 0) widest first, then the input tiles of 2 and 1 channels product by
// product. Every product is fused into its sum where Level::kFused is set,
// rounded and then added otherwise.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION1D_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION1D_KERNELS_H_

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "nn_runtime/layer.h"
#include "nn_runtime/layer/x86/internal/isa_inline.h"
#include "nn_runtime/layer/x86/internal/vector_activation.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
namespace conv1d_kernels {

// The helpers below are templates over the Level although some use none of
// it: each level's copy then has a name of its own, never one another
// level's caller could be linked to.

// The largest tile size up to Level::kMaxTile that fits in the rest.
template <typename Level>
inline int tile_at(int channel, int channels) {
  int size = Level::kMaxTile;
  while (size > channels - channel)
    size /= 2;
  return size;
}

template <typename Level>
inline float mul_add(float a, float b, float c) {
  if constexpr (Level::kFused)
    return std::fma(a, b, c);
  else
    return a * b + c;
}

// Where the input channels of one tile sit, relative to position 0 of the
// padded input: channel i of the tile at offset[i] (+ position × in_pack).
struct InputTile {
  int first;
  int size;
  // 0: contiguous scalars; 1: one scalar per row, row_step apart; 2: the
  // offsets below.
  int form;
  int row_step;
  int offset[16];
};

template <typename Level>
inline InputTile input_tile(int q, int size, int in_pack, int row_step) {
  InputTile t;
  t.first = q;
  t.size = size;
  t.row_step = row_step;
  t.form = in_pack >= size ? 0 : in_pack == 1 ? 1 : 2;
  for (int i = 0; i < size; i++)
    t.offset[i] = (q + i) / in_pack * row_step + (q + i) % in_pack;
  return t;
}

VEXA_ISA_INLINE float input_at(const InputTile& t, const float* base, int i) {
  switch (t.form) {
    case 0:
      return base[t.offset[0] + i];
    case 1:
      return base[t.offset[0] + static_cast<size_t>(i) * t.row_step];
    default:
      return base[t.offset[i]];
  }
}

// One output position of a vector tile whose first channel sits in out_row
// (the row of that channel at out_pack; M floats per row).
template <typename V>
inline void store_tile_position(typename V::Vec sum,
                                float* out_row,
                                int j,
                                int out_pack,
                                size_t M) {
  constexpr int P = V::kLanes;
  float* dst = out_row + static_cast<size_t>(j) * out_pack;
  if (out_pack == P) {
    V::Store(dst, sum);
  } else {
    float lanes[P];
    V::Store(lanes, sum);
    for (int l = 0; l < P; l++)
      dst[static_cast<size_t>(l / out_pack) * M + l % out_pack] = lanes[l];
  }
}

// Neighbouring positions one group of kTiles output tiles keeps in
// registers: all but the tiles' weight vectors and a broadcast input hold
// running sums (32 registers: 4 × 6 or 2 × 12; 16 registers: 2 × 6).
template <int kTiles, int kRegisters>
constexpr int group_positions() {
  return (kRegisters - kTiles - 2) / kTiles < 12 ? (kRegisters - kTiles - 2) / kTiles : 12;
}

// Pairs of (input tile, kernel position) a block's whole-tile loop takes.
constexpr int kMaxWholeTilePairs = 1024;

// The input offsets in floats (from a position's first column) of every
// (input tile, kernel position) pair in order, when every input tile holds
// kT contiguous channels: their count, else 0 (the tiles are then read
// through their forms). Templated over V so that each level has its own.
template <typename V, int kT>
inline int whole_tile_pairs(const InputTile* tiles,
                            int tile_count,
                            int in_pack,
                            int kernel_w,
                            int dilation_w,
                            int64_t* offsets) {
  if (tile_count < 1 || kernel_w < 1 || 1LL * tile_count * kernel_w > kMaxWholeTilePairs)
    return 0;
  for (int t = 0; t < tile_count; t++) {
    if (tiles[t].form != 0 || tiles[t].size != kT)
      return 0;
  }
  int pairs = 0;
  for (int t = 0; t < tile_count; t++)
    for (int k = 0; k < kernel_w; k++)
      offsets[pairs++] = tiles[t].offset[0] + static_cast<int64_t>(k) * dilation_w * in_pack;
  return pairs;
}

#if defined(__AVX512F__)
// The parts of the two assembly loops below that are the same: the 24
// sums in zmm0-zmm23 loaded from `sums`; at each pair's start, rax at its
// input (x0 + the pair's offset); at its end, the weights 16 channels on,
// the next pair, and after the last one the sums stored back.
#define MIRAVA_CONV1D_SUMS_IN_AND_PAIR_START                                 \
  ".irp t,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23\n\t" \
  "vmovups \\t*64(%[sums]), %%zmm\\t\n\t"                                    \
  ".endr\n\t"                                                                \
  "1:\n\t"                                                                   \
  "movq (%[offsets]), %%rax\n\t"                                             \
  "leaq (%[x0],%%rax,4), %%rax\n\t"                                          \
  "addq $8, %[offsets]\n\t"
#define MIRAVA_CONV1D_PAIR_END_AND_SUMS_OUT                                  \
  "addq $1024, %[w]\n\t"                                                     \
  "decq %[count]\n\t"                                                        \
  "jnz 1b\n\t"                                                               \
  ".irp t,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23\n\t" \
  "vmovups %%zmm\\t, \\t*64(%[sums])\n\t"                                    \
  ".endr\n\t"
#define MIRAVA_CONV1D_VECTOR_REGISTERS                                                          \
  "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",      \
      "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", \
      "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", \
      "xmm31"

// One of the four partial sums of vector_group_positions<16 lanes, 4 tiles,
// 6 positions> (kTiles 4) or <16 lanes, 2 tiles, 12 positions> (kTiles 2)
// where every input tile is 16 whole channels of a 16-packed input: for
// each (input tile, kernel position) pair n, in order, the channels m,
// m + 4, m + 8 and m + 12 of the input (x0 already at channel m, plus
// offsets[n] floats, positions step_bytes apart), times the pair's weight
// vectors of those channels for each output tile (w already at channel m's,
// tile c at c·cstep_bytes). `sums` holds the 24 sums (tile-major, 16 floats
// each) in and out. Written out in assembly: around the 24 sums, the
// weight vectors and the broadcasts that fill the 32 vector registers the
// compiler keeps the loop's pointers, strides and counters on the stack and
// steps the pair's channels in an inner loop; this form runs each pair's
// channels straight through. Each sum takes the same fused multiply-adds in
// the same order as the C++ loop (vector_group_positions), so the results
// are the same bits. Only the AVX-512 build sees it (the other levels have
// 16 vector registers).
template <int kTiles>
inline __attribute__((always_inline)) void group_whole_tile_products(float* sums,
                                                                     const float* w,
                                                                     const int64_t* offsets,
                                                                     int64_t count,
                                                                     const float* x0,
                                                                     int64_t cstep_bytes,
                                                                     int64_t step_bytes) {
  static_assert(kTiles == 4 || kTiles == 2, "a 4 x 6 or a 2 x 12 block");
  const int64_t step3 = 3 * step_bytes;
  const int64_t step5 = 5 * step_bytes;
  if constexpr (kTiles == 4) {
    const int64_t cstep3 = 3 * cstep_bytes;
    asm volatile(MIRAVA_CONV1D_SUMS_IN_AND_PAIR_START
                 ".irp i,0,4,8,12\n\t"
                 "vmovups \\i*64(%[w]), %%zmm24\n\t"
                 "vmovups \\i*64(%[w],%[cstep]), %%zmm25\n\t"
                 "vmovups \\i*64(%[w],%[cstep],2), %%zmm26\n\t"
                 "vmovups \\i*64(%[w],%[cstep3]), %%zmm27\n\t"
                 "vbroadcastss \\i*4(%%rax), %%zmm28\n\t"
                 "vfmadd231ps %%zmm28, %%zmm24, %%zmm0\n\t"
                 "vfmadd231ps %%zmm28, %%zmm25, %%zmm6\n\t"
                 "vfmadd231ps %%zmm28, %%zmm26, %%zmm12\n\t"
                 "vfmadd231ps %%zmm28, %%zmm27, %%zmm18\n\t"
                 "vbroadcastss \\i*4(%%rax,%[step]), %%zmm29\n\t"
                 "vfmadd231ps %%zmm29, %%zmm24, %%zmm1\n\t"
                 "vfmadd231ps %%zmm29, %%zmm25, %%zmm7\n\t"
                 "vfmadd231ps %%zmm29, %%zmm26, %%zmm13\n\t"
                 "vfmadd231ps %%zmm29, %%zmm27, %%zmm19\n\t"
                 "vbroadcastss \\i*4(%%rax,%[step],2), %%zmm30\n\t"
                 "vfmadd231ps %%zmm30, %%zmm24, %%zmm2\n\t"
                 "vfmadd231ps %%zmm30, %%zmm25, %%zmm8\n\t"
                 "vfmadd231ps %%zmm30, %%zmm26, %%zmm14\n\t"
                 "vfmadd231ps %%zmm30, %%zmm27, %%zmm20\n\t"
                 "vbroadcastss \\i*4(%%rax,%[step3]), %%zmm31\n\t"
                 "vfmadd231ps %%zmm31, %%zmm24, %%zmm3\n\t"
                 "vfmadd231ps %%zmm31, %%zmm25, %%zmm9\n\t"
                 "vfmadd231ps %%zmm31, %%zmm26, %%zmm15\n\t"
                 "vfmadd231ps %%zmm31, %%zmm27, %%zmm21\n\t"
                 "vbroadcastss \\i*4(%%rax,%[step],4), %%zmm28\n\t"
                 "vfmadd231ps %%zmm28, %%zmm24, %%zmm4\n\t"
                 "vfmadd231ps %%zmm28, %%zmm25, %%zmm10\n\t"
                 "vfmadd231ps %%zmm28, %%zmm26, %%zmm16\n\t"
                 "vfmadd231ps %%zmm28, %%zmm27, %%zmm22\n\t"
                 "vbroadcastss \\i*4(%%rax,%[step5]), %%zmm29\n\t"
                 "vfmadd231ps %%zmm29, %%zmm24, %%zmm5\n\t"
                 "vfmadd231ps %%zmm29, %%zmm25, %%zmm11\n\t"
                 "vfmadd231ps %%zmm29, %%zmm26, %%zmm17\n\t"
                 "vfmadd231ps %%zmm29, %%zmm27, %%zmm23\n\t"
                 ".endr\n\t" MIRAVA_CONV1D_PAIR_END_AND_SUMS_OUT
                 : [w] "+r"(w), [offsets] "+r"(offsets), [count] "+r"(count)
                 : [sums] "r"(sums), [x0] "r"(x0), [cstep] "r"(cstep_bytes), [cstep3] "r"(cstep3),
                   [step] "r"(step_bytes), [step3] "r"(step3), [step5] "r"(step5)
                 : "rax", "memory", "cc", MIRAVA_CONV1D_VECTOR_REGISTERS);
  } else {
    // 2 tiles (the 32-channel layers): 2 weight vectors and 12 broadcasts per
    // channel, the last six positions read from x + 6 steps.
    asm volatile(MIRAVA_CONV1D_SUMS_IN_AND_PAIR_START
                 "leaq (%%rax,%[step3],2), %%rdx\n\t"
                 ".irp i,0,4,8,12\n\t"
                 "vmovups \\i*64(%[w]), %%zmm24\n\t"
                 "vmovups \\i*64(%[w],%[cstep]), %%zmm25\n\t"
                 "vbroadcastss \\i*4(%%rax), %%zmm26\n\t"
                 "vfmadd231ps %%zmm26, %%zmm24, %%zmm0\n\t"
                 "vfmadd231ps %%zmm26, %%zmm25, %%zmm12\n\t"
                 "vbroadcastss \\i*4(%%rax,%[step]), %%zmm27\n\t"
                 "vfmadd231ps %%zmm27, %%zmm24, %%zmm1\n\t"
                 "vfmadd231ps %%zmm27, %%zmm25, %%zmm13\n\t"
                 "vbroadcastss \\i*4(%%rax,%[step],2), %%zmm28\n\t"
                 "vfmadd231ps %%zmm28, %%zmm24, %%zmm2\n\t"
                 "vfmadd231ps %%zmm28, %%zmm25, %%zmm14\n\t"
                 "vbroadcastss \\i*4(%%rax,%[step3]), %%zmm29\n\t"
                 "vfmadd231ps %%zmm29, %%zmm24, %%zmm3\n\t"
                 "vfmadd231ps %%zmm29, %%zmm25, %%zmm15\n\t"
                 "vbroadcastss \\i*4(%%rax,%[step],4), %%zmm30\n\t"
                 "vfmadd231ps %%zmm30, %%zmm24, %%zmm4\n\t"
                 "vfmadd231ps %%zmm30, %%zmm25, %%zmm16\n\t"
                 "vbroadcastss \\i*4(%%rax,%[step5]), %%zmm31\n\t"
                 "vfmadd231ps %%zmm31, %%zmm24, %%zmm5\n\t"
                 "vfmadd231ps %%zmm31, %%zmm25, %%zmm17\n\t"
                 "vbroadcastss \\i*4(%%rdx), %%zmm26\n\t"
                 "vfmadd231ps %%zmm26, %%zmm24, %%zmm6\n\t"
                 "vfmadd231ps %%zmm26, %%zmm25, %%zmm18\n\t"
                 "vbroadcastss \\i*4(%%rdx,%[step]), %%zmm27\n\t"
                 "vfmadd231ps %%zmm27, %%zmm24, %%zmm7\n\t"
                 "vfmadd231ps %%zmm27, %%zmm25, %%zmm19\n\t"
                 "vbroadcastss \\i*4(%%rdx,%[step],2), %%zmm28\n\t"
                 "vfmadd231ps %%zmm28, %%zmm24, %%zmm8\n\t"
                 "vfmadd231ps %%zmm28, %%zmm25, %%zmm20\n\t"
                 "vbroadcastss \\i*4(%%rdx,%[step3]), %%zmm29\n\t"
                 "vfmadd231ps %%zmm29, %%zmm24, %%zmm9\n\t"
                 "vfmadd231ps %%zmm29, %%zmm25, %%zmm21\n\t"
                 "vbroadcastss \\i*4(%%rdx,%[step],4), %%zmm30\n\t"
                 "vfmadd231ps %%zmm30, %%zmm24, %%zmm10\n\t"
                 "vfmadd231ps %%zmm30, %%zmm25, %%zmm22\n\t"
                 "vbroadcastss \\i*4(%%rdx,%[step5]), %%zmm31\n\t"
                 "vfmadd231ps %%zmm31, %%zmm24, %%zmm11\n\t"
                 "vfmadd231ps %%zmm31, %%zmm25, %%zmm23\n\t"
                 ".endr\n\t" MIRAVA_CONV1D_PAIR_END_AND_SUMS_OUT
                 : [w] "+r"(w), [offsets] "+r"(offsets), [count] "+r"(count)
                 : [sums] "r"(sums), [x0] "r"(x0), [cstep] "r"(cstep_bytes), [step] "r"(step_bytes),
                   [step3] "r"(step3), [step5] "r"(step5)
                 : "rax", "rdx", "memory", "cc", MIRAVA_CONV1D_VECTOR_REGISTERS);
  }
}

#undef MIRAVA_CONV1D_SUMS_IN_AND_PAIR_START
#undef MIRAVA_CONV1D_PAIR_END_AND_SUMS_OUT
#undef MIRAVA_CONV1D_VECTOR_REGISTERS
#endif

// A block's kTiles × kPositions sums (sum(c, t): tile c, position t)
// through the fused activation into the output at positions j0 on. The
// activation's kind is chosen once per block, so that each vector takes it
// inline rather than through a call that tests the kind again (a call
// around which the compiler also saves every sum held in a register).
template <typename V, int kTiles, int kPositions, typename Sum>
inline void store_group_block(Sum sum,
                              int activation_type,
                              typename V::Vec va0,
                              typename V::Vec va1,
                              float* out,
                              int p,
                              int out_pack,
                              size_t M,
                              int j0) {
  using Vec = typename V::Vec;
  auto store_all = [&](auto activate) {
    for (int c = 0; c < kTiles; c++) {
      float* out_row = out + static_cast<size_t>((p + c * V::kLanes) / out_pack) * M;
      for (int t = 0; t < kPositions; t++)
        store_tile_position<V>(activate(sum(c, t)), out_row, j0 + t, out_pack, M);
    }
  };
  switch (activation_type) {
    case 0:
      store_all([](Vec v) { return v; });
      break;
    case 1:
      store_all([](Vec v) { return V::Max(v, V::Zero()); });
      break;
    case 2:
      store_all([&](Vec v) {
        return vector_math::vector_leaky<V, vector_math::Convolution1DSteps::kLeaky>(v, va0);
      });
      break;
    default:
      store_all([&](Vec v) {
        return vector_math::apply_activation_vector<V, vector_math::Convolution1DSteps>(
            v, activation_type, va0, va1);
      });
  }
}

// kTiles neighbouring output tiles of V::kLanes channels from output channel
// p, at kPositions neighbouring positions from j0. Their weight blocks share
// one layout, tile c's `cstep` floats after tile c - 1's, so one offset
// walks them all: each input scalar broadcast feeds kTiles products and each
// weight vector kPositions, which halves the loads per product against one
// tile at a time and lets the sums hide the multiply-add latency.
// Each position keeps each tile's four partial sums (channel i of an input
// tile feeding sum i mod 4); the registers hold one of them at a time, so
// the products run in four passes, pass m over the channels i ≡ m (mod 4)
// of every (input tile, kernel position) in order, and the sums meet at the
// end as (s0 + s1) + (s2 + s3). The channel loops run two channels per turn:
// a core with two 512-bit multiply-add ports finishes a turn's products in
// half the cycles of one port, and the loop's own steps and branch cost less.
// A group's weights (229 KB at 128 channels and kernel 7) stream from the
// second-level cache once per block of positions. With them held in the
// first-level cache the block ran no faster (AVX-512 on a Sapphire Rapids
// class core): its own loads and loop turns keep it near 78 % of the
// multiply-add peak, so the weights are not blocked by input tile. Where
// every input tile is kT whole channels, a pass is one loop over the
// (input tile, kernel position) pairs with its kT / 4 channels of each
// straight through; there the AVX-512 build runs its groups of 16-channel
// tiles through group_whole_tile_products instead.
template <typename V, int kT, int kTiles, int kPositions>
void vector_group_positions(const float* in,
                            int in_pack,
                            const InputTile* tiles,
                            int tile_count,
                            const int64_t* pair_offsets,
                            int pairs,
                            const float* weights,
                            size_t cstep,
                            const float* bias,
                            int p,
                            float* out,
                            int out_pack,
                            size_t M,
                            int j0,
                            int kernel_w,
                            int dilation_w,
                            int stride_w,
                            int activation_type,
                            typename V::Vec va0,
                            typename V::Vec va1) {
  using Vec = typename V::Vec;
  constexpr int P = V::kLanes;
  Vec partial[4][kTiles][kPositions];
  const size_t step = static_cast<size_t>(stride_w) * in_pack;
  for (int m = 0; m < 4; m++) {
    Vec sums[kTiles][kPositions];
#pragma GCC unroll 4
    for (int c = 0; c < kTiles; c++) {
      const Vec start = m == 0 && bias ? V::Load(bias + p + c * P) : V::Zero();
#pragma GCC unroll 16
      for (int t = 0; t < kPositions; t++)
        sums[c][t] = start;
    }
    const float* w = weights;
    if (pairs > 0) {
      // Whole tiles of kT channels: one loop over the pairs, the pass's
      // kT / 4 channels of each straight through.
      const float* x0 = in + static_cast<size_t>(j0) * stride_w * in_pack;
      for (int n = 0; n < pairs; n++, w += static_cast<size_t>(kT) * P) {
        const float* x = x0 + pair_offsets[n];
#pragma GCC unroll 4
        for (int q = 0; q < kT / 4; q++) {
          const int i = m + 4 * q;
          Vec weight[kTiles];
#pragma GCC unroll 4
          for (int c = 0; c < kTiles; c++)
            weight[c] = V::Load(w + static_cast<size_t>(i) * P + c * cstep);
#pragma GCC unroll 16
          for (int t = 0; t < kPositions; t++) {
            const Vec xv = V::Set1(x[t * step + i]);
#pragma GCC unroll 4
            for (int c = 0; c < kTiles; c++)
              sums[c][t] = V::MulAdd(xv, weight[c], sums[c][t]);
          }
        }
      }
    }
    for (int tile_index = 0; pairs == 0 && tile_index < tile_count; tile_index++) {
      const InputTile& tile = tiles[tile_index];
      for (int k = 0; k < kernel_w; k++, w += static_cast<size_t>(tile.size) * P) {
        const float* base = in + static_cast<size_t>(j0 * stride_w + k * dilation_w) * in_pack;
        if (tile.form == 0) {
          const float* x = base + tile.offset[0];
#pragma GCC unroll 2
          for (int i = m; i < tile.size; i += 4) {
            Vec weight[kTiles];
#pragma GCC unroll 4
            for (int c = 0; c < kTiles; c++)
              weight[c] = V::Load(w + static_cast<size_t>(i) * P + c * cstep);
#pragma GCC unroll 16
            for (int t = 0; t < kPositions; t++) {
              const Vec xv = V::Set1(x[t * step + i]);
#pragma GCC unroll 4
              for (int c = 0; c < kTiles; c++)
                sums[c][t] = V::MulAdd(xv, weight[c], sums[c][t]);
            }
          }
        } else {
#pragma GCC unroll 2
          for (int i = m; i < tile.size; i += 4) {
            Vec weight[kTiles];
#pragma GCC unroll 4
            for (int c = 0; c < kTiles; c++)
              weight[c] = V::Load(w + static_cast<size_t>(i) * P + c * cstep);
#pragma GCC unroll 16
            for (int t = 0; t < kPositions; t++) {
              const Vec xv = V::Set1(input_at(tile, base + t * step, i));
#pragma GCC unroll 4
              for (int c = 0; c < kTiles; c++)
                sums[c][t] = V::MulAdd(xv, weight[c], sums[c][t]);
            }
          }
        }
      }
    }
#pragma GCC unroll 4
    for (int c = 0; c < kTiles; c++)
#pragma GCC unroll 16
      for (int t = 0; t < kPositions; t++)
        partial[m][c][t] = sums[c][t];
  }
  store_group_block<V, kTiles, kPositions>(
      [&](int c, int t) {
        return V::Add(V::Add(partial[0][c][t], partial[1][c][t]),
                      V::Add(partial[2][c][t], partial[3][c][t]));
      },
      activation_type, va0, va1, out, p, out_pack, M, j0);
}

// An output tile of V::kLanes channels from output channel p: four partial
// sums, channel i of an input tile feeding sum i mod 4.
template <typename V, int kT>
void vector_tile(const float* in,
                 int in_pack,
                 const InputTile* tiles,
                 int tile_count,
                 const int64_t* pair_offsets,
                 int pairs,
                 const float* weights,
                 const float* bias,
                 int p,
                 float* out,
                 int out_pack,
                 int outw,
                 size_t M,
                 int kernel_w,
                 int dilation_w,
                 int stride_w,
                 int activation_type,
                 float a0,
                 float a1,
                 int j_begin = 0) {
  using Vec = typename V::Vec;
  constexpr int P = V::kLanes;
  const Vec va0 = V::Set1(a0);
  const Vec va1 = V::Set1(a1);
  float* out_row = out + static_cast<size_t>(p / out_pack) * M;
  constexpr int kBlock = 8;
  int j = j_begin;
  for (; j + kBlock <= outw; j += kBlock)
    vector_group_positions<V, kT, 1, kBlock>(in, in_pack, tiles, tile_count, pair_offsets, pairs,
                                             weights, 0, bias, p, out, out_pack, M, j, kernel_w,
                                             dilation_w, stride_w, activation_type, va0, va1);
  // The last positions one at a time, with four partial sums.
  for (; j < outw; j++) {
    const float* w = weights;
    Vec s0 = bias ? V::Load(bias + p) : V::Zero();
    Vec s1 = V::Zero();
    Vec s2 = V::Zero();
    Vec s3 = V::Zero();
    for (int t = 0; t < tile_count; t++) {
      const InputTile& tile = tiles[t];
      for (int k = 0; k < kernel_w; k++) {
        const float* base = in + static_cast<size_t>(j * stride_w + k * dilation_w) * in_pack;
        int i = 0;
        if (tile.form == 0) {
          const float* x = base + tile.offset[0];
          for (; i + 4 <= tile.size; i += 4, w += 4 * P) {
            s0 = V::MulAdd(V::Set1(x[i]), V::Load(w), s0);
            s1 = V::MulAdd(V::Set1(x[i + 1]), V::Load(w + P), s1);
            s2 = V::MulAdd(V::Set1(x[i + 2]), V::Load(w + 2 * P), s2);
            s3 = V::MulAdd(V::Set1(x[i + 3]), V::Load(w + 3 * P), s3);
          }
        } else {
          for (; i + 4 <= tile.size; i += 4, w += 4 * P) {
            s0 = V::MulAdd(V::Set1(input_at(tile, base, i)), V::Load(w), s0);
            s1 = V::MulAdd(V::Set1(input_at(tile, base, i + 1)), V::Load(w + P), s1);
            s2 = V::MulAdd(V::Set1(input_at(tile, base, i + 2)), V::Load(w + 2 * P), s2);
            s3 = V::MulAdd(V::Set1(input_at(tile, base, i + 3)), V::Load(w + 3 * P), s3);
          }
        }
        if (i < tile.size) {
          s0 = V::MulAdd(V::Set1(input_at(tile, base, i)), V::Load(w), s0);
          w += P;
          i++;
        }
        if (i < tile.size) {
          s1 = V::MulAdd(V::Set1(input_at(tile, base, i)), V::Load(w), s1);
          w += P;
        }
      }
    }
    Vec sum = V::Add(V::Add(s0, s1), V::Add(s2, s3));
    sum = vector_math::apply_activation_vector<V, vector_math::Convolution1DSteps>(
        sum, activation_type, va0, va1);
    store_tile_position<V>(sum, out_row, j, out_pack, M);
  }
}

// kTiles output tiles of V::kLanes channels from output channel p, in
// groups of positions, the last positions tile by tile.
template <typename V, int kTiles, int kRegisters>
void vector_group(const float* in,
                  int in_pack,
                  const InputTile* tiles,
                  int tile_count,
                  const int64_t* pair_offsets,
                  int pairs,
                  const float* weights,
                  size_t cstep,
                  const float* bias,
                  int p,
                  float* out,
                  int out_pack,
                  int outw,
                  size_t M,
                  int kernel_w,
                  int dilation_w,
                  int stride_w,
                  int activation_type,
                  float a0,
                  float a1) {
  constexpr int kPositions = group_positions<kTiles, kRegisters>();
  const typename V::Vec va0 = V::Set1(a0);
  const typename V::Vec va1 = V::Set1(a1);
  int j = 0;
#if defined(__AVX512F__)
  if constexpr (V::kLanes == 16 &&
                ((kTiles == 4 && kPositions == 6) || (kTiles == 2 && kPositions == 12))) {
    // Every input tile 16 whole channels of a 16-packed input: the block's
    // products in one assembly loop over (input tile, kernel position) pairs.
    if (pairs > 0) {
      const int64_t step_bytes = static_cast<int64_t>(stride_w) * in_pack * 4;
      // The four partial sums of the block, each kTiles × kPositions vectors.
      constexpr int kBlockFloats = kTiles * kPositions * 16;
      alignas(64) float sums[4 * kBlockFloats];
      for (; j + kPositions <= outw; j += kPositions) {
        const float* x0 = in + static_cast<size_t>(j) * stride_w * in_pack;
        for (int m = 0; m < 4; m++) {
          float* part = sums + m * kBlockFloats;
          for (int c = 0; c < kTiles; c++) {
            const typename V::Vec start = m == 0 && bias ? V::Load(bias + p + c * 16) : V::Zero();
            for (int t = 0; t < kPositions; t++)
              V::Store(part + (c * kPositions + t) * 16, start);
          }
          group_whole_tile_products<kTiles>(part, weights + m * 16, pair_offsets, pairs, x0 + m,
                                            static_cast<int64_t>(cstep) * 4, step_bytes);
        }
        store_group_block<V, kTiles, kPositions>(
            [&](int c, int t) {
              const float* at = sums + (c * kPositions + t) * 16;
              return V::Add(V::Add(V::Load(at), V::Load(at + kBlockFloats)),
                            V::Add(V::Load(at + 2 * kBlockFloats), V::Load(at + 3 * kBlockFloats)));
            },
            activation_type, va0, va1, out, p, out_pack, M, j);
      }
    }
  }
#endif
  for (; j + kPositions <= outw; j += kPositions)
    vector_group_positions<V, V::kLanes, kTiles, kPositions>(
        in, in_pack, tiles, tile_count, pair_offsets, pairs, weights, cstep, bias, p, out, out_pack,
        M, j, kernel_w, dilation_w, stride_w, activation_type, va0, va1);
  if (j == outw)
    return;
  for (int c = 0; c < kTiles; c++)
    vector_tile<V, V::kLanes>(in, in_pack, tiles, tile_count, pair_offsets, pairs,
                              weights + c * cstep, bias, p + c * V::kLanes, out, out_pack, outw, M,
                              kernel_w, dilation_w, stride_w, activation_type, a0, a1, j);
}

// Dot products of the input tiles of V::kLanes channels against kTo output
// channels, added lane by lane into `sums`; `w` advances past their blocks.
template <typename V, int kTo>
void dot_tiles(const float* base_in,
               int in_pack,
               const InputTile& tile,
               const float*& w,
               int kernel_w,
               int dilation_w,
               int position,
               typename V::Vec* sums) {
  constexpr int T = V::kLanes;
  for (int k = 0; k < kernel_w; k++) {
    const float* base = base_in + static_cast<size_t>(position + k * dilation_w) * in_pack;
    typename V::Vec x;
    if (tile.form == 0) {
      x = V::Load(base + tile.offset[0]);
    } else {
      float gathered[T];
      for (int i = 0; i < T; i++)
        gathered[i] = input_at(tile, base, i);
      x = V::Load(gathered);
    }
    for (int o = 0; o < kTo; o++)
      sums[o] = V::MulAdd(x, V::Load(w + o * T), sums[o]);
    w += kTo * T;
  }
}

template <typename V>
inline float lane_sum(typename V::Vec v) {
  float lanes[V::kLanes];
  V::Store(lanes, v);
  float sum = 0.f;
  for (int l = 0; l < V::kLanes; l++)
    sum += lanes[l];
  return sum;
}

// An output tile of kTo (2 or 1) channels from output channel p, stored at
// packing 1.
template <typename Level, int kTo>
void narrow_tile(const float* in,
                 int in_pack,
                 const InputTile* tiles,
                 int tile_count,
                 const float* weights,
                 const float* bias,
                 int p,
                 float* out,
                 int outw,
                 size_t M,
                 int kernel_w,
                 int dilation_w,
                 int stride_w,
                 int activation_type,
                 const Mat& activation_params) {
  for (int j = 0; j < outw; j++) {
    const float* w = weights;
    const int position = j * stride_w;
    float total[kTo];
    for (int o = 0; o < kTo; o++)
      total[o] = bias ? bias[p + o] : 0.f;
    int t = 0;
    // The wide input tiles, widest first (their order in the tile list).
    if constexpr (Level::kMaxTile >= 16) {
      using V = typename Level::V16;
      typename V::Vec sums[kTo];
      for (int o = 0; o < kTo; o++)
        sums[o] = V::Zero();
      for (; t < tile_count && tiles[t].size == 16; t++)
        dot_tiles<V, kTo>(in, in_pack, tiles[t], w, kernel_w, dilation_w, position, sums);
      for (int o = 0; o < kTo; o++)
        total[o] += lane_sum<V>(sums[o]);
    }
    if constexpr (Level::kMaxTile >= 8) {
      using V = typename Level::V8;
      typename V::Vec sums[kTo];
      for (int o = 0; o < kTo; o++)
        sums[o] = V::Zero();
      for (; t < tile_count && tiles[t].size == 8; t++)
        dot_tiles<V, kTo>(in, in_pack, tiles[t], w, kernel_w, dilation_w, position, sums);
      for (int o = 0; o < kTo; o++)
        total[o] += lane_sum<V>(sums[o]);
    }
    {
      using V = typename Level::V4;
      typename V::Vec sums[kTo];
      for (int o = 0; o < kTo; o++)
        sums[o] = V::Zero();
      for (; t < tile_count && tiles[t].size == 4; t++)
        dot_tiles<V, kTo>(in, in_pack, tiles[t], w, kernel_w, dilation_w, position, sums);
      for (int o = 0; o < kTo; o++)
        total[o] += lane_sum<V>(sums[o]);
    }
    // Input tiles of 2 and 1 channels (the input is at packing 1 then).
    for (; t < tile_count; t++) {
      const InputTile& tile = tiles[t];
      for (int k = 0; k < kernel_w; k++) {
        const float* base = in + static_cast<size_t>(position + k * dilation_w) * in_pack;
        for (int i = 0; i < tile.size; i++) {
          const float x = input_at(tile, base, i);
          for (int o = 0; o < kTo; o++)
            total[o] = mul_add<Level>(x, w[o], total[o]);
          w += kTo;
        }
      }
    }
    for (int o = 0; o < kTo; o++) {
      out[static_cast<size_t>(p + o) * M + j] =
          apply_activation_scalar(total[o], activation_type, activation_params);
    }
  }
}

// The output columns [0, outw) of `out` (rows of M floats at out_pack, outh
// channels) from input columns starting at `in` (rows of row_step floats at
// in_pack, inh channels): output column j reads input columns j × stride_w +
// k × dilation_w, all of which the caller guarantees are there.
template <typename Level>
void conv1d_columns(const float* in,
                    int in_pack,
                    int inh,
                    int row_step,
                    float* out,
                    int out_pack,
                    int outh,
                    size_t M,
                    int outw,
                    const Mat& weight_packed,
                    const float* bias,
                    int kernel_w,
                    int dilation_w,
                    int stride_w,
                    int activation_type,
                    const Mat& activation_params) {
  constexpr int kMaxTile = Level::kMaxTile;
  const float* params = static_cast<const float*>(activation_params.data);
  // load_param has checked that the type's parameters are there.
  const int param_count = activation_params.empty() ? 0 : activation_params.w;
  const float a0 = param_count >= 1 ? params[0] : 0.f;
  const float a1 = param_count >= 2 ? params[1] : 0.f;

  // At most 16 + 2 · 4 tiles per 16 channels; kept per call, not per tile.
  InputTile stack_tiles[64];
  const int input_tiles = (inh / kMaxTile) + 4;
  InputTile* tiles = stack_tiles;
  InputTile* heap_tiles = nullptr;
  if (input_tiles > 64)
    tiles = heap_tiles = new InputTile[input_tiles];
  int tile_count = 0;
  for (int q = 0; q < inh;) {
    const int size = tile_at<Level>(q, inh);
    tiles[tile_count++] = input_tile<Level>(q, size, in_pack, row_step);
    q += size;
  }

  // Where every input tile is kMaxTile contiguous channels, the blocks run
  // one loop over the (input tile, kernel position) pairs.
  int64_t pair_offsets[kMaxWholeTilePairs];
  const int pairs = whole_tile_pairs<typename Level::V4, kMaxTile>(
      tiles, tile_count, in_pack, kernel_w, dilation_w, pair_offsets);

  int channel = 0;
  for (int p = 0; p < outh;) {
    const int size = tile_at<Level>(p, outh);
    const float* weights =
        static_cast<const float*>(weight_packed.data) + weight_packed.cstep * channel;
    if constexpr (Level::kGroupTiles >= 2) {
      // Full tiles of the widest size together, as many as the registers
      // take (they are the first tiles, all of one weight layout).
      using V = typename Level::Wide;
      const int full_tiles = size == kMaxTile ? (outh - p) / kMaxTile : 0;
      int group = 0;
      if (Level::kGroupTiles >= 4 && full_tiles >= 4)
        group = 4;
      else if (full_tiles >= 2)
        group = 2;
      if (group == 4)
        vector_group<V, Level::kGroupTiles >= 4 ? 4 : 2, Level::kRegisters>(
            in, in_pack, tiles, tile_count, pair_offsets, pairs, weights, weight_packed.cstep, bias,
            p, out, out_pack, outw, M, kernel_w, dilation_w, stride_w, activation_type, a0, a1);
      if (group == 2)
        vector_group<V, 2, Level::kRegisters>(
            in, in_pack, tiles, tile_count, pair_offsets, pairs, weights, weight_packed.cstep, bias,
            p, out, out_pack, outw, M, kernel_w, dilation_w, stride_w, activation_type, a0, a1);
      if (group > 0) {
        p += group * kMaxTile;
        channel += group;
        continue;
      }
    }
    if constexpr (kMaxTile >= 16) {
      if (size == 16)
        vector_tile<typename Level::V16, kMaxTile>(
            in, in_pack, tiles, tile_count, pair_offsets, pairs, weights, bias, p, out, out_pack,
            outw, M, kernel_w, dilation_w, stride_w, activation_type, a0, a1);
    }
    if constexpr (kMaxTile >= 8) {
      if (size == 8)
        vector_tile<typename Level::V8, kMaxTile>(
            in, in_pack, tiles, tile_count, pair_offsets, pairs, weights, bias, p, out, out_pack,
            outw, M, kernel_w, dilation_w, stride_w, activation_type, a0, a1);
    }
    if (size == 4)
      vector_tile<typename Level::V4, kMaxTile>(in, in_pack, tiles, tile_count, pair_offsets, pairs,
                                                weights, bias, p, out, out_pack, outw, M, kernel_w,
                                                dilation_w, stride_w, activation_type, a0, a1);
    if (size == 2)
      narrow_tile<Level, 2>(in, in_pack, tiles, tile_count, weights, bias, p, out, outw, M,
                            kernel_w, dilation_w, stride_w, activation_type, activation_params);
    if (size == 1)
      narrow_tile<Level, 1>(in, in_pack, tiles, tile_count, weights, bias, p, out, outw, M,
                            kernel_w, dilation_w, stride_w, activation_type, activation_params);
    p += size;
    channel++;
  }
  delete[] heap_tiles;
}

// Output columns [j0, j1) through a copy of just the input columns they read
// (padded columns j0 × stride_w to (j1 − 1) × stride_w + the kernel's span),
// the padding filled in: for the few columns at each border whose taps
// reach past the input. 0, or -100 when the copy cannot be allocated.
template <typename Level>
int conv1d_border_columns(const Mat& bottom,
                          int pad_left,
                          float pad_value,
                          int j0,
                          int j1,
                          Mat& top,
                          const Mat& weight_packed,
                          const float* bias,
                          int kernel_w,
                          int dilation_w,
                          int stride_w,
                          int activation_type,
                          const Mat& activation_params,
                          Allocator* temp_alloc) {
  const int in_pack = bottom.packing;
  const int first_column = j0 * stride_w;
  const int width = (j1 - 1) * stride_w + dilation_w * (kernel_w - 1) + 1 - first_column;
  Mat copy;
  copy.create(width, bottom.h, bottom.elemsize, in_pack, temp_alloc);
  if (copy.empty())
    return -100;
  for (int row = 0; row < bottom.h; row++) {
    const float* src =
        static_cast<const float*>(bottom.data) + static_cast<size_t>(row) * bottom.w * in_pack;
    float* dst = static_cast<float*>(copy.data) + static_cast<size_t>(row) * width * in_pack;
    for (int c = 0; c < width; c++) {
      const int source_column = first_column + c - pad_left;
      for (int l = 0; l < in_pack; l++) {
        dst[static_cast<size_t>(c) * in_pack + l] =
            source_column >= 0 && source_column < bottom.w
                ? src[static_cast<size_t>(source_column) * in_pack + l]
                : pad_value;
      }
    }
  }
  const int out_pack = top.packing;
  conv1d_columns<Level>(
      static_cast<const float*>(copy.data), in_pack, bottom.h * in_pack, width * in_pack,
      static_cast<float*>(top.data) + static_cast<size_t>(j0) * out_pack, out_pack,
      top.h * out_pack, static_cast<size_t>(top.w) * out_pack, j1 - j0, weight_packed, bias,
      kernel_w, dilation_w, stride_w, activation_type, activation_params);
  return 0;
}

// The convolution of `bottom` padded by pad_left columns of pad_value on the
// left and as many on the right as `top` (made for the padded width) needs,
// without a padded copy:
// the columns whose taps all fall inside the input read it in place, the
// columns at each border go through conv1d_border_columns. 0, or -100.
template <typename Level>
int packed_conv1d_kernel(const Mat& bottom,
                         int pad_left,
                         float pad_value,
                         Mat& top,
                         const Mat& weight_packed,
                         const float* bias,
                         int kernel_w,
                         int dilation_w,
                         int stride_w,
                         int activation_type,
                         const Mat& activation_params,
                         Allocator* temp_alloc) {
  const int outw = top.w;
  const int span = dilation_w * (kernel_w - 1);
  // Columns [inside_begin, inside_end) read only input columns.
  const int inside_begin =
      static_cast<int>(isa_min<long long>(outw, (1LL * pad_left + stride_w - 1) / stride_w));
  const long long last_start = 1LL * bottom.w - 1 + pad_left - span;
  int inside_end =
      last_start < 0 ? 0 : static_cast<int>(isa_min<long long>(outw, last_start / stride_w + 1));
  inside_end = isa_max(inside_end, inside_begin);
  if (inside_begin > 0) {
    const int code = conv1d_border_columns<Level>(
        bottom, pad_left, pad_value, 0, inside_begin, top, weight_packed, bias, kernel_w,
        dilation_w, stride_w, activation_type, activation_params, temp_alloc);
    if (code != 0)
      return code;
  }
  if (inside_end > inside_begin) {
    const int in_pack = bottom.packing;
    const int out_pack = top.packing;
    conv1d_columns<Level>(
        static_cast<const float*>(bottom.data) +
            static_cast<size_t>(inside_begin * stride_w - pad_left) * in_pack,
        in_pack, bottom.h * in_pack, bottom.w * in_pack,
        static_cast<float*>(top.data) + static_cast<size_t>(inside_begin) * out_pack, out_pack,
        top.h * out_pack, static_cast<size_t>(outw) * out_pack, inside_end - inside_begin,
        weight_packed, bias, kernel_w, dilation_w, stride_w, activation_type, activation_params);
  }
  if (outw > inside_end) {
    return conv1d_border_columns<Level>(bottom, pad_left, pad_value, inside_end, outw, top,
                                        weight_packed, bias, kernel_w, dilation_w, stride_w,
                                        activation_type, activation_params, temp_alloc);
  }
  return 0;
}

}  // namespace conv1d_kernels
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION1D_KERNELS_H_
