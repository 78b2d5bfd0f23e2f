// The x86 classes of UnaryOp, one per instruction-set registry: the twenty
// operations on packed blobs (packing 1, 4, 8 and 16 where the level holds
// it), vector blocks through the vector math of the level and the values
// left at the end of a channel through the C library. The kernel is written
// once (internal/unary_op_kernels.h) and compiled per level:
// unary_op_x86.cc (SSE2), unary_op_x86_avx.cc, unary_op_x86_fma.cc and
// unary_op_x86_avx512.cc. Unlike the generic class they leave channel gaps
// alone. Results differ from the generic class's by the vector math's
// bounds; in vector lanes RSQRT is the bare estimate (about 12 bits), LOG
// and LOG10 of 0 give NaN (the C library, −infinity), and the SSE2 class's
// TRUNC and ROUND of a value that rounds to zero give +0 (its integer
// conversion has no −0; single values and the other classes' lanes give
// the C library's sign, −0 for a negative value).
//
// ROUND rounds ties to even whatever rounding mode the caller has set,
// except in the SSE2 class's vector lanes, which convert under that mode
// (under round-toward-zero, 2.5 and −3.5 give 2 and −3 there, 2 and −4
// elsewhere). Single values (the last ones after the vector blocks) are
// rounded as the generic class rounds each value: the thread's mode saved,
// round-to-nearest set, nearbyint, the mode restored.
//
// Threads, ownership and errors: as UnaryOp (nn_runtime/layer/unary_op.h).
#ifndef NN_RUNTIME_LAYER_X86_UNARY_OP_X86_H_
#define NN_RUNTIME_LAYER_X86_UNARY_OP_X86_H_

#include "nn_runtime/layer/unary_op.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class UnaryOp_sse2 : public UnaryOp {
 public:
  UnaryOp_sse2();
  ~UnaryOp_sse2() override;
  using UnaryOp::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class UnaryOp_avx : public UnaryOp {
 public:
  UnaryOp_avx();
  ~UnaryOp_avx() override;
  using UnaryOp::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class UnaryOp_fma : public UnaryOp {
 public:
  UnaryOp_fma();
  ~UnaryOp_fma() override;
  using UnaryOp::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class UnaryOp_avx512 : public UnaryOp {
 public:
  UnaryOp_avx512();
  ~UnaryOp_avx512() override;
  using UnaryOp::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_UNARY_OP_X86_H_
