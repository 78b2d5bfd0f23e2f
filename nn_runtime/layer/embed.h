// Embed: a lookup table. Every id of the bottom (32-bit integers in its
// 4-byte elements, the w·h·d values of each channel in turn) selects a row
// of `output_width` floats from the table, plus the bias when `has_bias`;
// the top is 2-D (output_width, number of ids). Ids are clamped into
// 0 … vocabulary_size − 1. One class serves every CPU registry.
//
//   layer->load_param(pd);   // 0=output_width 1=vocabulary_size 2=has_bias
//   layer->load_model(mb);   // 3=weight_count: the table, then the bias
//
// Threads: forward only reads the layer; any number may run at once.
// Errors: load_model -1 (logged) unless output_width and vocabulary_size
// are at least 1 and the table holds output_width × vocabulary_size fp32
// values (a table stored as int8 is refused), -100 when the table or bias
// cannot be read; forward -100 when the top cannot be made (no ids), -1
// (logged) for a bottom of other than 4-byte unpacked elements.
//
// Departure from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"):
// - The ids of a 3-D or 4-D bottom: documented, all c · cstep elements,
//   the channel padding included, taken as one flat sequence (which is
//   exact for 1-D and 2-D blobs, whose cstep is their size). Here the
//   w·h·d values of each channel in turn, the gaps between channels
//   skipped. Why: a gap holds no id (its bytes are whatever the allocator
//   left), so the top got rows for garbage ids between the real ones.
#ifndef NN_RUNTIME_LAYER_EMBED_H_
#define NN_RUNTIME_LAYER_EMBED_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Embed : public Layer {
 public:
  Embed();
  ~Embed() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  int output_width;
  int vocabulary_size;
  int has_bias;
  int weight_count;
  Mat weight_data;
  Mat bias_data;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_EMBED_H_
