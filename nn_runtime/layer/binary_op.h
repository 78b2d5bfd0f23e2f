// BinaryOp: one of twelve element-wise operations between two blobs, the
// smaller broadcast over the larger, or (scalar mode) between one blob and
// a constant, in place.
//
// Parameters: 0 `op_type` (0), 1 `use_scalar` (0; non-zero: scalar mode,
// one bottom, in place), 2 `scalar_value` (0.0).
//
//   op_type: 0 ADD x+y, 1 SUB x−y, 2 MUL x·y, 3 DIV x/y, 4 MAX, 5 MIN,
//            6 POW powf(x, y), 7 RSUB y−x, 8 RDIV y/x, 9 RPOW powf(y, x),
//            10 ATAN2 atan2f(x, y), 11 RATAN2 atan2f(y, x)
//   x is the first bottom's value (scalar mode: the blob's), y the
//   second's (scalar mode: `scalar_value`). MAX and MIN keep x when either
//   is NaN (scalar mode: the constant).
//
// Rank alignment: the operand of lower rank R' is lifted to the other's
// rank R before broadcasting. A 1-D operand of n values is one value per
// channel (per row when R is 2) when n equals the other's channel (row)
// count in values, else a row along w; a 2-D operand's rows go over
// channels and its columns over rows (R 3) or depths (R 4); a 3-D operand
// against a 4-D one keeps its axes as the outer three. The output takes the
// larger extent of every axis; along h, d and c an operand's extent between
// 1 and the output's is read clamped (its last row, plane or channel serves
// every later index), along w it must be 1 or the output's.
//
// The generic class takes packing 1 and computes DIV in scalar mode as
// x · (1/s), RDIV in scalar mode in groups of four from a refined
// reciprocal estimate (the last count mod 4 values exactly); the rest is
// exact or the C library's. The x86 classes (x86/binary_op_x86.h) take
// packed blobs.
//
// Departures from the documented behaviour, on purpose (all of them are
// listed in docs/nn-runtime.md, "Deliberate departures"):
// - `op_type` outside 0..11: documented, accepted, and forward leaves its
//   output unwritten (scalar mode: the blob unchanged). Here load_param
//   refuses it (-1, logged). Why: an unwritten output would be handed on as
//   a result.
// - Bottoms: documented, two bottoms of 4-byte elements at packing 1,
//   neither their number nor their shape checked. Here forward refuses (-1,
//   logged) fewer than two bottoms, an empty operand or one of other than 1
//   to 4 dims, and, in the generic class, a packed or non-4-byte operand.
//   Why: a second bottom that is not there would be read, and the generic
//   loops would read packed or narrower elements as single floats.
//
// Threads: forward only reads the layer; any number may run at once.
// Errors: load_param -1 (logged) for an op_type outside 0..11; forward -1
// (logged) for fewer than two bottoms, widths neither 1 nor the output's or
// operands of different scalar sizes, -100 when the top (or an unpacked
// copy) cannot be made.
#ifndef NN_RUNTIME_LAYER_BINARY_OP_H_
#define NN_RUNTIME_LAYER_BINARY_OP_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class BinaryOp : public Layer {
 public:
  enum Operation {
    kAdd = 0,
    kSub = 1,
    kMul = 2,
    kDiv = 3,
    kMax = 4,
    kMin = 5,
    kPow = 6,
    kRSub = 7,
    kRDiv = 8,
    kRPow = 9,
    kAtan2 = 10,
    kRAtan2 = 11,
  };

  BinaryOp();
  ~BinaryOp() override;

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  // The two-operand forward's common part, for every class: a and b become
  // the bottoms lifted to one rank (views; a copy from `lift_alloc` only
  // where a reshape must move channels), checked to broadcast along w (-1,
  // logged, also for fewer than two bottoms), and tops[0] is created with
  // the larger extents, element size and packing (-100 when that fails).
  // Packed operands stay packed where the packed axis meets equal packings
  // of equal extent, or one value of an unpacked operand; otherwise both
  // are unpacked first (copies from opt.temp_alloc) and the top is unpacked.
  // `lift_alloc`: the generic class passes none (the default heap), the x86
  // classes their temp_alloc.
  int prepare(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt,
              Mat& a,
              Mat& b,
              Allocator* lift_alloc) const;

  // The operation with its operands exchanged (SUB ↔ RSUB, DIV ↔ RDIV,
  // POW ↔ RPOW, ATAN2 ↔ RATAN2; the others are their own).
  static int reversed(int op);

  int op_type;
  int use_scalar;
  float scalar_value;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_BINARY_OP_H_
