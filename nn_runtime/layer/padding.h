// Padding: enlarges a blob by border columns, rows and, for 3-D blobs,
// channels (depth slices for 4-D blobs), filled with a constant, the nearest
// edge element or the reflection about the edge.
//
// Threads: forward reads only the parameters; any number may run at once.
// Errors: load_param -1 for a negative pad amount or a mode other than 0, 1
// and 2; forward -100 when the output cannot be allocated and -1 when the
// parameters would address elements that do not exist (a reflection wider
// than the axis allows, fewer per-channel fill values than output channels)
// or an extent plus its pads would pass an int, which only a damaged param
// or weight file gives.
//
// Fill of 2-byte blobs: IEEE half bits (fp32_to_fp16_bits) when the layer's
// supports_fp16_storage and the options' fp16_storage are both set, else
// the upper 16 bits of the float.
//
// Departure from the documented behaviour: the layer is described as
// trusting its pad amounts. Here an extent plus its two pads that passes an
// int (checked_extent) fails the forward with -1: the wrapped sum would make
// a small or negative output that the copy then overruns, or a top that
// passes for a result.
//
// Departure from the documented behaviour: the fill of 8-bit blobs is
// described as the value truncated to a 32-bit integer, of which the low byte
// is stored. A value past the int range (3e9, an infinity) or NaN has no
// such integer. Here it saturates first (int8_fill): 3e9 and +infinity give
// 0xFF, the low byte of INT_MAX, -3e9 and -infinity 0x00, that of INT_MIN,
// and NaN 0x00, in every class and on every route, the per-channel values
// included; values inside the range keep the described bytes (300 gives 44).
// Why: the conversion is undefined there, and the generic and the packed x86
// routes gave different border bytes for the same value.
#ifndef NN_RUNTIME_LAYER_PADDING_H_
#define NN_RUNTIME_LAYER_PADDING_H_

#include <cstdint>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Padding : public Layer {
 public:
  enum Mode : int { kConstant = 0, kReplicate = 1, kReflect = 2 };

  Padding();
  ~Padding() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  // The byte an 8-bit blob's border holds for `value`: the low byte of the
  // value truncated to an int, saturated to the int range first (NaN gives
  // 0). Every class and route fills 8-bit borders with it.
  static uint8_t int8_fill(float value);

  // 0 when every extent of `bottom_blob` plus its pads fits an int (the
  // packed axis counted in scalars); -1 (logged) when one passes it. The x86
  // classes check with it before they choose a route.
  int check_padded_extents(const Mat& bottom_blob) const;

  int pad_top;
  int pad_bottom;
  int pad_left;
  int pad_right;
  int pad_mode;
  float pad_value;
  // Per-channel fill values in the weights; 0 means none.
  int channel_value_count;
  int pad_front;
  int pad_behind;
  Mat channel_values;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_PADDING_H_
