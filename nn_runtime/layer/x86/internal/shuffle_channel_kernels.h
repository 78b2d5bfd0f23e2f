// The forward of the x86 ShuffleChannel classes, written once and
// instantiated by each level's class:
//
//   int ShuffleChannel_sse2::forward(const Mat& b, Mat& t, const NetOptions& o) const {
//     return shuffle_channel_x86::forward<ShuffleChannel_sse2>(*this, b, t, o,
//                                                              kShufflePackings);
//   }
//
// Unpacked channel k = packed channel · P + lane. Output channel k takes
// input channel (k mod d) · (C / d) + k / d, so each lane of an output packed
// channel reads one fixed lane of one fixed input packed channel: the kernel
// resolves those P sources once per output channel and then streams over the
// pixels. The packed routes are the odd split (two groups over an odd count
// of packed channels) and the lane rule (two to four groups dividing the
// packed channels); both are that gather. Other group counts take the repack
// route: unpacked into temp_alloc, the generic copy, packed again.
//
// Every function is a template over a class of the level that compiles it
// (Self), so each instantiation carries that level's ISA namespace; the layer
// itself is passed as a ShuffleChannel, so that one level's routine may serve
// another level's class. Include only from ISA files.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_SHUFFLE_CHANNEL_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_SHUFFLE_CHANNEL_KERNELS_H_

#include <xmmintrin.h>

#include <cstddef>
#include <cstdint>

#include "nn_runtime/layer/shuffle_channel.h"
#include "nn_runtime/layer/x86/internal/scratch_options.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace shuffle_channel_x86 {

// Lane r of every output element at pixel x is in[offsets[r] + x · P]: the
// portable form; a level with gathers brings its own (same interface). A
// level whose gather also sets kInterleavesHalves provides
//
//   template <int P, bool kShifted>
//   static void interleave(const float* a, const float* b, const float* b_next,
//                          float* out0, float* out1, size_t pixels);
//
// for two groups (see shuffle_lanes): out0 and out1 at pixel x are the lanes
// of a interleaved with those of B', lane by lane (a's first), out0 taking
// the first P / 2 of each and out1 the last P / 2; B' is b's element, or
// with kShifted the last P / 2 lanes of b's element followed by the first
// P / 2 of b_next's.
template <typename Self>
struct ScalarLaneGather {
  static constexpr bool kInterleavesHalves = false;
  template <int P>
  static void run(const float* in, const int* offsets, float* out, size_t pixels) {
    for (size_t x = 0; x < pixels; x++) {
      for (int r = 0; r < P; r++)
        out[x * P + r] = in[offsets[r] + x * P];
    }
  }
};

// Two groups at packing 4 (see interleave above), pixels x to pixels − 1 one
// 128-bit element at a time: for the levels' interleave, whole or at a
// row's end.
template <typename Self, bool kShifted>
void interleave4(const float* a,
                 const float* b,
                 const float* b_next,
                 float* out0,
                 float* out1,
                 size_t x,
                 size_t pixels) {
  for (; x < pixels; x++) {
    const __m128 va = _mm_loadu_ps(a + x * 4);
    __m128 vb = _mm_loadu_ps(b + x * 4);
    if constexpr (kShifted)
      vb = _mm_shuffle_ps(vb, _mm_loadu_ps(b_next + x * 4), _MM_SHUFFLE(1, 0, 3, 2));
    _mm_storeu_ps(out0 + x * 4, _mm_unpacklo_ps(va, vb));
    _mm_storeu_ps(out1 + x * 4, _mm_unpackhi_ps(va, vb));
  }
}

// When the P lanes of an output element come from at most two input
// elements (two groups whose runs line up with the packing, the usual
// case): their offsets in `first` and `second` (equal when one), and per
// lane the source lane with P added for the second. False otherwise. Self
// (the level's class, as for ScalarLaneGather) gives each level's copy a
// name of its own.
template <typename Self, int P>
bool two_sources(const int* offsets, int& first, int& second, int* lanes) {
  first = offsets[0] - offsets[0] % P;
  second = -1;
  for (int r = 0; r < P; r++) {
    const int lane = offsets[r] % P;
    const int base = offsets[r] - lane;
    if (base == first) {
      lanes[r] = lane;
    } else if (second < 0 || base == second) {
      second = base;
      lanes[r] = lane + P;
    } else {
      return false;
    }
  }
  if (second < 0)
    second = first;
  return true;
}

template <typename Self, int P, typename Gather>
void shuffle_lanes(const Mat& bottom, Mat& top, int d) {
  const int channels = bottom.c * P;
  const int per_group = channels / d;
  const size_t pixels = static_cast<size_t>(bottom.w) * bottom.h * bottom.d;
  const float* in = static_cast<const float*>(bottom.data);
  float* out = static_cast<float*>(top.data);
  const int64_t in_step = static_cast<int64_t>(bottom.cstep) * P;
  const int64_t out_step = static_cast<int64_t>(top.cstep) * P;
  int q = 0;
  if constexpr (Gather::kInterleavesHalves) {
    if (d == 2) {
      // Output elements 2m and 2m + 1 take, lane by lane, the P channels
      // of input element m and the P channels from channel C / 2 + m·P:
      // element e + m when C / 2 is whole elements, else (C / 2 is then
      // half an element past e·P, C being whole elements) the upper half of
      // e + m and the lower half of e + m + 1, which exists because only
      // whole pairs go this way. One pass per pair, each input element read
      // once; an odd last output element takes the gather below.
      const int e = per_group / P;
      const float* second = in + e * in_step;
      for (; q + 2 <= top.c; q += 2) {
        const int m = q / 2;
        const float* a = in + m * in_step;
        const float* b = second + m * in_step;
        float* out0 = out + q * out_step;
        if (per_group % P == 0)
          Gather::template interleave<P, false>(a, b, nullptr, out0, out0 + out_step, pixels);
        else
          Gather::template interleave<P, true>(a, b, b + in_step, out0, out0 + out_step, pixels);
      }
    }
  }
  for (; q < top.c; q++) {
    int offsets[P];
    for (int r = 0; r < P; r++) {
      const int k = q * P + r;
      const int from = (k % d) * per_group + k / d;
      offsets[r] = static_cast<int>((from / P) * bottom.cstep * P + from % P);
    }
    Gather::template run<P>(in, offsets, out + q * out_step, pixels);
  }
}

// The generic copy on the unpacked blob, repacked to the bottom's packing:
// the unpacked copy and the shuffled one from temp_alloc, the top from
// blob_alloc. -100 when a copy or the top cannot be made.
template <typename Self>
int forward_unpacked(const ShuffleChannel& self,
                     const Mat& bottom_blob,
                     Mat& top_blob,
                     const NetOptions& opt) {
  if (bottom_blob.packing == 1)
    return self.ShuffleChannel::forward(bottom_blob, top_blob, opt);
  const NetOptions scratch = scratch_options(opt);
  Mat plain;
  repack_mat(bottom_blob, plain, 1, scratch);
  if (plain.empty())
    return -100;
  Mat shuffled;
  const int code = self.ShuffleChannel::forward(plain, shuffled, scratch);
  if (code != 0)
    return code;
  repack_mat(shuffled, top_blob, bottom_blob.packing, opt);
  return top_blob.empty() ? -100 : 0;
}

template <typename Self, typename Gather = ScalarLaneGather<Self>, size_t N>
int forward(const ShuffleChannel& self,
            const Mat& bottom_blob,
            Mat& top_blob,
            const NetOptions& opt,
            const int (&packings)[N]) {
  const int p = bottom_blob.packing;
  const int elembits = p > 0 ? static_cast<int>(bottom_blob.elemsize * 8 / p) : 0;
  if (elembits != 32) {
    vexa_log(kLogError, "Elembits = %d is not implemented yet.", elembits);
    return -100;
  }
  if (bottom_blob.empty())
    return self.ShuffleChannel::forward(bottom_blob, top_blob, opt);
  // Only 3-D and 4-D blobs are packed along their channels.
  const int channels = bottom_blob.dims >= 3 ? bottom_blob.c * p : bottom_blob.c;
  const int d = self.group_count(channels);
  if (d == 0) {
    vexa_log(kLogError, "ShuffleChannel group %d does not divide %d channels", self.group,
             channels);
    return -100;
  }
  if (d == 1) {
    top_blob = bottom_blob;
    return 0;
  }
  bool native = false;
  for (size_t i = 0; i < N && packings[i] != 0; i++)
    native = native || packings[i] == p;
  // Lane offsets are 32-bit; a blob too large for them is unpacked.
  const bool offsets_fit = bottom_blob.cstep * bottom_blob.c * p < 0x7FFFFFFFu;
  if (!native || bottom_blob.dims < 3 || bottom_blob.elemsize != static_cast<size_t>(p) * 4 ||
      !offsets_fit)
    return forward_unpacked<Self>(self, bottom_blob, top_blob, opt);
  // Two groups over an odd count of packed channels: the odd split. Other
  // group counts above 4, or that do not divide the packed channels: the
  // repack route. What is left (2, 3 or 4 groups dividing them) takes the
  // lane rule. The odd split and the lane rule both name, for every output
  // lane, the input lane it comes from: the gather below.
  const bool odd_split = d == 2 && bottom_blob.c % 2 == 1;
  if (!odd_split && (d > 4 || bottom_blob.c % d != 0))
    return forward_unpacked<Self>(self, bottom_blob, top_blob, opt);
  top_blob.create_same_shape(bottom_blob, opt.blob_alloc);
  if (top_blob.empty() || top_blob.c * top_blob.cstep == 0)
    return -100;
  switch (p) {
    case 16:
      shuffle_lanes<Self, 16, Gather>(bottom_blob, top_blob, d);
      break;
    case 8:
      shuffle_lanes<Self, 8, Gather>(bottom_blob, top_blob, d);
      break;
    default:
      shuffle_lanes<Self, 4, Gather>(bottom_blob, top_blob, d);
      break;
  }
  return 0;
}

}  // namespace shuffle_channel_x86
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_SHUFFLE_CHANNEL_KERNELS_H_
