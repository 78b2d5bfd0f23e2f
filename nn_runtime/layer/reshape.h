// Reshape: gives one blob a new shape of one to four dimensions with the same
// scalars: in the same order, or with `permute` 1 reshaped in channel-last
// order. Extents (w 0, h 1, d 11, c 2): a positive number, 0 for the input's
// extent on that axis, -1 for the one extent inferred from the element
// count, or absent (-233); the first absent of w, h, c, d ends the output's
// dims (no w: no output). The generic class works on unpacked blobs; the x86
// classes (x86/reshape_x86.h) on packed ones.
//
//   layer->load_param(pd);                // 0=-1 1=8 2=0 → (total/8/c, 8, c)
//   layer->forward(bottom, top, opt);
//
// Threads: forward only reads the parameters; any number may run at once.
// Errors: forward -100 when the resolved shape is not a whole shape of the
// input's scalars: two -1 extents, an extent below 1 (an empty input, or 0
// on an axis the input lacks), or an element count that differs from the
// input's; -100 when an output or scratch blob cannot be made, and for no
// output shape (w absent) with permute or an empty top; -1 for a packed
// input, which only the x86 classes take. Forward logs nothing.
//
// Departure from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"): a 2-D input whose h equals
// the output's h is described as shared unchanged as the output, whatever
// its w. Here the element count is checked first, so a w that does not make
// the input's count is refused (-100) there too. Why: a 3 × 2 blob would be
// handed on as the 5 × 2 blob the model asks for.
#ifndef NN_RUNTIME_LAYER_RESHAPE_H_
#define NN_RUNTIME_LAYER_RESHAPE_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Reshape : public Layer {
 public:
  static constexpr int kAbsent = -233;

  // A resolved output shape; axes beyond `ndim` are 1.
  struct OutShape {
    int w = 1;
    int h = 1;
    int d = 1;
    int c = 1;
  };

  Reshape();
  ~Reshape() override;

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  // The output shape for `bottom`, every extent counted in scalars (a 0
  // takes the input's extent on that axis, unpacked). False when it is not
  // a whole shape of the input's scalars. Needs ndim ≥ 1.
  bool resolve_shape(const Mat& bottom, OutShape& out) const;

  int w;
  int h;
  int d;
  int c;
  int permute;
  int ndim;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_RESHAPE_H_
