// The x86 classes of Quantize, one per instruction-set registry. They take
// packed fp32 bottoms and write int8 tops packed by 8 where the layout allows:
//
//   bottom packing   top packing                          rounding
//   16 (AVX-512)     8 (regrouped to 8 first)             lanes
//   8 (AVX up)       8, whatever the packing option       lanes
//   4, 1-D           8 with packing on and w even, else 1  exact
//   4, 2-D / 3-D     8 with packing on and h or c even    lanes
//                    else 1                               exact
//   1                1 (below AVX-512: the generic forward) exact
//
// exact is round_to_int8, the generic class's rounding (halves away from
// zero; the SSE2 class calls roundf, the others truncate the product plus
// 0.49999997 with its sign, which is the same for every float); lanes is
// round_to_int8_lanes: 0.5 added with the product's sign in fp32, then
// truncated, which differs only at ±0.49999997 (±1 instead of 0). Every
// scalar keeps the scale of its unpacked index. The AVX body serves the FMA
// class too (no FMA instruction in it).
//
// Threads, ownership and errors: as Quantize (nn_runtime/layer/quantize.h);
// the AVX-512 class also returns -100 when the regrouped bottom cannot be
// allocated.
//
// Departures from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"):
// - The lanes conversion. Described: the sum truncated to int32, then
//   narrowed with signed saturation to int16, clamped to [-127, 127] and
//   narrowed to int8. Here the sum is clamped to [-127, 127] in fp32 and
//   then truncated, on every path and level (the exact conversion alike).
//   Why: a sum outside the int32 range truncates to -2^31, so a product of
//   1e10 came out as -127, where every product above 127 must give 127.
#ifndef NN_RUNTIME_LAYER_X86_QUANTIZE_X86_H_
#define NN_RUNTIME_LAYER_X86_QUANTIZE_X86_H_

#include "nn_runtime/layer/quantize.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class Quantize_sse2 : public Quantize {
 public:
  Quantize_sse2();
  ~Quantize_sse2() override;
  using Quantize::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

// The body of the AVX and FMA classes.
int quantize_forward(const Quantize& layer,
                     const Mat& bottom_blob,
                     Mat& top_blob,
                     const NetOptions& opt);

class Quantize_avx : public Quantize {
 public:
  Quantize_avx();
  ~Quantize_avx() override;
  using Quantize::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class Quantize_fma : public Quantize {
 public:
  Quantize_fma();
  ~Quantize_fma() override;
  using Quantize::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class Quantize_avx512 : public Quantize {
 public:
  Quantize_avx512();
  ~Quantize_avx512() override;
  using Quantize::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_QUANTIZE_X86_H_
