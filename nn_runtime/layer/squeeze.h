// Squeeze: drops axes of size 1 from a blob, by flag (`squeeze_w`,
// `squeeze_h`, `squeeze_d`, `squeeze_c`) or by the `axes` list (positions
// counted from the outermost axis, negative ones from the end; when the list
// is present the flags are not used). An axis whose size is not 1 is never
// dropped, entries outside the blob's axes are ignored. The top is the
// bottom itself or a reshape of it: it shares the buffer wherever the layout
// allows. Dropping every axis leaves a 1-D blob of one element.
//
// Parameters: 0 `squeeze_w`, 1 `squeeze_h`, 11 `squeeze_d`, 2 `squeeze_c`
// (0 each), 3 `axes` (int array, empty).
//
// Threads: forward reads only the parameters; any number may run at once.
// Errors: forward -100 when the top is empty (an empty bottom, or a reshape
// that cannot be allocated).
#ifndef NN_RUNTIME_LAYER_SQUEEZE_H_
#define NN_RUNTIME_LAYER_SQUEEZE_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Squeeze : public Layer {
 public:
  Squeeze();
  ~Squeeze() override;

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  int squeeze_w;
  int squeeze_h;
  int squeeze_d;
  int squeeze_c;
  // 32-bit integers, w of them.
  Mat axes;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_SQUEEZE_H_
