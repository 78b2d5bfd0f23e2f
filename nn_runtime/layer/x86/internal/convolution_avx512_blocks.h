// The small integer rules that the AVX-512 convolution objects
// (x86/convolution_*_avx512.cc) and their baseline layout and tile objects
// (x86/convolution_avx512_layouts.cc, x86/convolution_avx512_tiles.cc) cut
// their work by, written once so that a layout and the kernel that reads it
// cannot drift apart:
//
//   for (int o = 0; o < M; o += B) { const int B = avx512_next_block(M - o); ... }
//   for (int q = 0; q < C; q += S) { const int S = avx512_next_step(q, C); ... }
//
// Block cut: blocks of 16 while 16 remain, then at most one each of 8, 4, 2
// and 1. Channel steps (the packed int8 layout and the int8 Winograd input
// transform): steps of 16 while 16 remain, one step of 8 (only right after
// the 16s), steps of 2, one step of 1.
//
// Every routine is static inline: each object that includes this header
// keeps its own copy, built with its own flags, so that no copy compiled for
// AVX-512 can serve a baseline caller (and an ISA object defines no function
// for other objects). None of them holds vector code.
//
// Threads: plain functions of their arguments.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_AVX512_BLOCKS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_AVX512_BLOCKS_H_

#include <cstddef>
#include <vector>

#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
namespace avx512 {

// The next block of the block cut for `remaining` items (at least 1).
static inline int avx512_next_block(int remaining) {
  if (remaining >= 16)
    return 16;
  if (remaining >= 8)
    return 8;
  if (remaining >= 4)
    return 4;
  return remaining >= 2 ? 2 : 1;
}

// The blocks of the block cut of n, in order. `Block` is an aggregate
// {start, size} of the caller's own file, so that the list's code (the
// vector's) is that object's own.
template <typename Block>
static inline std::vector<Block> avx512_block_list(int n) {
  std::vector<Block> blocks;
  for (int s = 0; s < n;) {
    const int b = avx512_next_block(n - s);
    blocks.push_back({s, b});
    s += b;
  }
  return blocks;
}

// The largest of 16, 8, 4, 2, 1 not above n (1 for n below 1): the first
// block of the block cut of n.
static inline int avx512_widest_block(int n) {
  int b = 16;
  while (b > 1 && b > n)
    b /= 2;
  return b;
}

// The channel step that starts at channel q of C.
static inline int avx512_next_step(int q, int C) {
  if (q + 16 <= C)
    return 16;
  // One step of 8 at most: it only follows the 16s.
  if (q + 8 <= C && q % 16 == 0)
    return 8;
  return q + 2 <= C ? 2 : 1;
}

static inline int avx512_ceil_div(int a, int b) {
  return (a + b - 1) / b;
}

// The 2-D tile (channel c, depth d) of a 4-D tile Mat: a header over the
// parent's storage that owns nothing (w and element size kept; rows
// w × elemsize bytes apart).
static inline Mat avx512_tile_view(const Mat& parent, int c, int d) {
  unsigned char* base =
      static_cast<unsigned char*>(parent.data) +
      (c * parent.cstep + static_cast<size_t>(d) * parent.w * parent.h) * parent.elemsize;
  return Mat(parent.w, base, parent.elemsize);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_AVX512_BLOCKS_H_
