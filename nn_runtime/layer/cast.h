// Cast: changes the storage type of a blob's scalars between float32 (1),
// float16 (2), int8 (3) and bfloat16 (4), keeping shape and packing. Equal
// codes share the input; pairs without a conversion allocate the output and
// leave it unwritten.
//
// Threads: forward reads only the two codes; any number may run at once.
// Errors: forward -100 when the output cannot be allocated (an input without
// scalars included).
#ifndef NN_RUNTIME_LAYER_CAST_H_
#define NN_RUNTIME_LAYER_CAST_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

enum CastElementType : int {
  kCastNone = 0,
  kCastFloat32 = 1,
  kCastFloat16 = 2,
  kCastInt8 = 3,
  kCastBFloat16 = 4,
};

class Cast : public Layer {
 public:
  Cast();

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  int input_type;
  int output_type;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_CAST_H_
