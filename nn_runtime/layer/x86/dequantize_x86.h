// The x86 classes of Dequantize, one per instruction-set registry. They take
// packed int32 bottoms and give fp32 tops of the same packing:
//
//   class    bottom packings          multiply and add
//   SSE2     8 (top packing 4), 4, 1  each rounded (the generic results)
//   AVX      8, 4, 1                  each rounded (the generic results)
//   FMA      8, 4, 1                  fused: one rounding with a bias
//   AVX-512  16 (through 8), 8, 4, 1  fused: one rounding with a bias
//
// so with biases the FMA and AVX-512 classes may differ from the generic
// class in the last bit. Any other bottom packing takes the class's own
// packing-1 path (in the class's arithmetic): its scalars are read as
// packing 1, as the generic class reads them, into a top of packing 1.
// Every scalar keeps the scale and bias of its unpacked index.
//
// Threads, ownership and errors: as Dequantize (nn_runtime/layer/
// dequantize.h); the AVX-512 class also returns -100 when a regrouping of a
// packing-16 bottom or top cannot be allocated (the top is then not written).
#ifndef NN_RUNTIME_LAYER_X86_DEQUANTIZE_X86_H_
#define NN_RUNTIME_LAYER_X86_DEQUANTIZE_X86_H_

#include "nn_runtime/layer/dequantize.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class Dequantize_sse2 : public Dequantize {
 public:
  Dequantize_sse2();
  ~Dequantize_sse2() override;
  using Dequantize::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class Dequantize_avx : public Dequantize {
 public:
  Dequantize_avx();
  ~Dequantize_avx() override;
  using Dequantize::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class Dequantize_fma : public Dequantize {
 public:
  Dequantize_fma();
  ~Dequantize_fma() override;
  using Dequantize::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class Dequantize_avx512 : public Dequantize {
 public:
  Dequantize_avx512();
  ~Dequantize_avx512() override;
  using Dequantize::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_DEQUANTIZE_X86_H_
