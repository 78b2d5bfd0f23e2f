// UnaryOp: one element-wise function of one float, chosen by `op_type`
// (parameter 0, default 0 = ABS), applied in place to every value of a
// blob. The generic class walks the blob's whole storage as one run of
// c·cstep floats (the channel gaps too, which has no visible effect) and
// takes packing 1; the x86 classes (x86/unary_op_x86.h) take packed blobs
// and leave the gaps alone.
//
//   op_type: 0 ABS, 1 NEG, 2 FLOOR, 3 CEIL, 4 SQUARE, 5 SQRT, 6 RSQRT,
//            7 EXP, 8 LOG, 9 SIN, 10 COSINE, 11 TAN, 12 ASIN, 13 ACOS,
//            14 ATAN, 15 RECIPROCAL, 16 TANH, 17 LOG10, 18 ROUND (ties to
//            even whatever the caller's rounding mode), 19 TRUNC
//
// The generic class takes SQRT and RECIPROCAL of whole groups of four
// values from the processor's estimates refined by one Newton–Raphson step
// (the last count mod 4 values exactly), and RSQRT of every value so; the
// other operations are exact or the C library's.
//
// Departures from the documented behaviour, on purpose (all of them are
// listed in docs/nn-runtime.md, "Deliberate departures"):
// - `op_type` outside 0..19: documented, load_param accepts it and forward
//   then leaves the blob unchanged. Here load_param refuses it (-1, logged).
//   Why: such a value only comes from a damaged or mistaken model, which
//   should fail at load rather than run with the layer silently skipped.
//
// Threads: forward reads only `op_type`; any number may run at once. ROUND
// sets the calling thread's rounding mode around each value and restores
// it. Errors: load_param refuses an op_type outside 0..19 (-1, logged);
// forward never fails (domain errors give the IEEE results).
#ifndef NN_RUNTIME_LAYER_UNARY_OP_H_
#define NN_RUNTIME_LAYER_UNARY_OP_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

// nearbyint of `v` under round-to-nearest, the thread's rounding mode saved
// before and restored after: ROUND of one value, in every class.
float unary_op_round_to_even(float v);

class UnaryOp : public Layer {
 public:
  enum Operation {
    kAbs = 0,
    kNeg = 1,
    kFloor = 2,
    kCeil = 3,
    kSquare = 4,
    kSqrt = 5,
    kRsqrt = 6,
    kExp = 7,
    kLog = 8,
    kSin = 9,
    kCosine = 10,
    kTan = 11,
    kAsin = 12,
    kAcos = 13,
    kAtan = 14,
    kReciprocal = 15,
    kTanh = 16,
    kLog10 = 17,
    kRound = 18,
    kTrunc = 19,
  };

  UnaryOp();

  int load_param(const ParamDict& pd) override;
  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  // One of Operation; any other value (set by hand, past load_param) makes
  // forward leave the blob as it is.
  int op_type;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_UNARY_OP_H_
