// Einsum: an index equation over the bottoms, e.g. "ik,kj->ij". Letters i to
// x name axes (outermost first: c, d, h, w of each operand); every output
// element is the sum, over the letters the output does not carry, of the
// product of one element per operand. The output's axes are always the first
// R letters i, j, k, l in that order, R being the length of the right side;
// the letters the right side spells do not reorder anything. The text "ii"
// alone is the trace of a square matrix.
//
//   bottoms: one operand per left-side token (fp32, packing 1). One top.
//
// Parameters: 0 equation (an int array, one character per element).
//
// Departures from the documented behaviour, on purpose (all of them are
// listed in docs/nn-runtime.md, "Deliberate departures"):
// - A right side of length 0 or above 4: documented, load_param succeeds
//   and forward returns 0 without creating or writing an output. Here
//   load_param refuses it ("invalid rhs_token %s", -1). Why: the net would
//   hand on a top that was never made.
// - Operands: documented, any operand is read as floats, and one of a rank
//   outside 1 to 4 contributes the factor 0. Here every operand must be
//   plain fp32 at packing 1 (-1, logged), an empty operand included; the
//   trace refuses rows shorter than their count. Why: other element sizes
//   would be read past their end, and so would a trace of a matrix with
//   fewer columns than rows.
//
// Threads: forward only reads the layer; any number may run at once.
// Errors: load_param -1 with a log line for a text without "->" (other than
// "ii"), a right side outside i to l or of length 0 or above 4 ("invalid
// rhs_token %s"), or a left-side letter outside i to x ("invalid lhs_token
// %s"); forward -1 for more bottoms than tokens, a token shorter than its
// operand's rank, an output rank above the letters in use, one letter with
// different extents, a trace of fewer columns than rows, or operands that are not plain fp32;
// -100 for an output that cannot be made.
#ifndef NN_RUNTIME_LAYER_EINSUM_H_
#define NN_RUNTIME_LAYER_EINSUM_H_

#include <string>
#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Einsum : public Layer {
 public:
  Einsum();
  ~Einsum() override;

  int load_param(const ParamDict& pd) override;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;

  std::vector<std::string> lhs_tokens;
  std::string rhs_token;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_EINSUM_H_
