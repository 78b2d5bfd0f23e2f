// The x86 classes of BinaryOp, one per instruction-set registry: the
// twelve operations on packed blobs (packing 1, 4, 8 and 16 where the level
// holds it), broadcasting as BinaryOp (nn_runtime/layer/binary_op.h). The
// kernel is written once (internal/binary_op_kernels.h) and compiled per
// level: binary_op_x86.cc (SSE2), binary_op_x86_avx.cc, binary_op_x86_fma.cc
// and binary_op_x86_avx512.cc. The FMA and AVX classes walk the output with
// binary_op_broadcast, one binary_op_vector a stretch (8 lanes, then 4,
// then single floats; vec_pow and vec_atan2 in the lanes), and their
// scalar form runs binary_op_vector once per channel; the SSE2 and AVX-512
// classes walk it in runs of their widths (16, 8, 4). Results differ from the generic class's by
// the vector math's bounds in DIV, RDIV, POW, RPOW, ATAN2 and RATAN2 (ADD,
// SUB, MUL, MAX, MIN and RSUB are the same bits); a zero divisor in a
// refined-quotient lane gives NaN where the generic class gives ±infinity.
//
// Departures from the documented behaviour:
// - Bottoms: documented, exactly two bottoms, their number and shapes not
//   checked. Here, as in BinaryOp, fewer than two bottoms, an empty
//   operand, widths that do not broadcast and operands of different scalar
//   sizes are refused (-1, logged), and so are a packing the level does not
//   hold or an element size other than 4 × packing. Why: the missing bottom
//   or the wider elements would be read past their ends.
// - Pairs no case meets: documented, the output is left as allocated and 0
//   returned (a packing-16 operand against a packing-4 one, a packed axis
//   clamped against a shorter one). Here both operands are unpacked into
//   temp_alloc copies and the top is computed at packing 1 (the packing of
//   the top then differs from the larger packing). Why: an unwritten output
//   would be handed on as a result.
// - Powers of a base not above 0 (FMA and AVX classes): documented, a
//   vector lane of POW or RPOW holds what vec_exp makes of the NaN logarithm
//   (2.4e38 from the clamp), powf running only for the single floats after
//   the last vector group. Here such lanes (and a NaN base's) take powf's
//   result, as the SSE2 and AVX-512 lanes do. Why: (−2)^2 would come out
//   4 or 2.4e38 by its place in a stretch.
//
// Threads, ownership and errors: as BinaryOp.
#ifndef NN_RUNTIME_LAYER_X86_BINARY_OP_X86_H_
#define NN_RUNTIME_LAYER_X86_BINARY_OP_X86_H_

#include <vector>

#include "nn_runtime/layer/binary_op.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class BinaryOp_sse2 : public BinaryOp {
 public:
  BinaryOp_sse2();
  ~BinaryOp_sse2() override;
  using BinaryOp::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  using BinaryOp::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class BinaryOp_avx : public BinaryOp {
 public:
  BinaryOp_avx();
  ~BinaryOp_avx() override;
  using BinaryOp::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  using BinaryOp::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class BinaryOp_fma : public BinaryOp {
 public:
  BinaryOp_fma();
  ~BinaryOp_fma() override;
  using BinaryOp::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  using BinaryOp::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class BinaryOp_avx512 : public BinaryOp {
 public:
  BinaryOp_avx512();
  ~BinaryOp_avx512() override;
  using BinaryOp::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  using BinaryOp::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_BINARY_OP_X86_H_
