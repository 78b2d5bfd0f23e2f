// The x86 classes of ShuffleChannel, one per instruction-set registry:
// the shuffle of packed float blobs in their own packing (SSE2: 4; AVX and
// FMA: 8, 4; AVX-512: 16, 8, 4). Two groups over an odd count of packed
// channels (the odd split) and 2, 3 or 4 groups dividing them (the lane
// rule) are shuffled in place, each output lane gathered from the input
// lane it comes from; other group counts take the repack route (unpacked
// into temp_alloc, the generic channel copy, packed again). Packing 1 goes
// to the generic copy, other packings are unpacked first. Only 32-bit
// scalars are taken: a blob of other scalars (int8 included, which the
// generic class shuffles) is refused with the log line
// "Elembits = %d is not implemented yet." and -100. A group count of 1
// shares the bottom. The code is written once
// (internal/shuffle_channel_kernels.h) and compiled per level:
// shuffle_channel_x86.cc (SSE2), shuffle_channel_x86_avx.cc (AVX, and
// ShuffleChannel_fma, which runs the AVX class's routine: one body for both)
// and shuffle_channel_x86_avx512.cc.
//
// Departure from the documented behaviour, on purpose: a group that does
// not divide the channels is described as refused only where the generic
// copy runs; in the shared and packed cases the classes would go on with
// ⌊C / group⌋ groups (8 channels with `group` 3 and `reverse` give the
// two-group shuffle, with `group` 5 a top that shares the bottom). Here
// every case refuses it as the generic class does (-100, logged). Why:
// those results are no shuffle that the parameters describe, handed on as
// success, and they would differ from the generic class's answer.
//
// Departures from the documented routes:
// - A packing the class does not serve, described as the generic byte copy
//   of whole packed elements, is unpacked, shuffled channel by channel and
//   packed again. Why: moving whole P-lane elements is not the channel
//   shuffle for P above 1.
// - The repack route is described as returning the generic copy's code
//   whatever the final repack into the top gives. Here a top that cannot be
//   made gives -100. Why: the top would be handed on unwritten as success.
// - 1-D and 2-D blobs, and blobs whose lane offsets pass 32 bits, take the
//   unpacked route. Why: the gather's offsets are 32-bit and would wrap.
//
// Threads, ownership and errors: as ShuffleChannel
// (nn_runtime/layer/shuffle_channel.h); forward also gives -100 when an
// unpacked scratch copy cannot be made.
#ifndef NN_RUNTIME_LAYER_X86_SHUFFLE_CHANNEL_X86_H_
#define NN_RUNTIME_LAYER_X86_SHUFFLE_CHANNEL_X86_H_

#include "nn_runtime/layer/shuffle_channel.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class ShuffleChannel_sse2 : public ShuffleChannel {
 public:
  ShuffleChannel_sse2();
  ~ShuffleChannel_sse2() override;
  using ShuffleChannel::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class ShuffleChannel_avx : public ShuffleChannel {
 public:
  ShuffleChannel_avx();
  ~ShuffleChannel_avx() override;
  using ShuffleChannel::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
  // The forward of `layer` with this class's routine; ShuffleChannel_fma's
  // too.
  static int forward_with(const ShuffleChannel& layer,
                          const Mat& bottom_blob,
                          Mat& top_blob,
                          const NetOptions& opt);
};

}  // namespace avx

namespace fma {

class ShuffleChannel_fma : public ShuffleChannel {
 public:
  ShuffleChannel_fma();
  ~ShuffleChannel_fma() override;
  using ShuffleChannel::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class ShuffleChannel_avx512 : public ShuffleChannel {
 public:
  ShuffleChannel_avx512();
  ~ShuffleChannel_avx512() override;
  using ShuffleChannel::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_SHUFFLE_CHANNEL_X86_H_
