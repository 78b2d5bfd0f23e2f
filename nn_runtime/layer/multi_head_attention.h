// MultiHeadAttention: scaled dot-product attention over 2-D blobs whose rows
// are sequence positions. Query, key and value are projected (each with a
// bias) to `model_dim` features, head h owning features h·head_dim …
// (h + 1)·head_dim − 1 (head_dim = model_dim / head_count); per head the
// scores q·kᵀ·(1/√head_dim), plus an optional additive mask, go through a
// softmax over the key positions and weight the values; the heads' results,
// head-major, pass the output projection (with a bias).
//
//   ParamDict: 0 `model_dim`, 1 `head_count` (1), 2 `proj_weight_size`
//   (at least model_dim²; the projections read the first model_dim²
//   values), 3 `key_dim` (model_dim), 4 `value_dim` (model_dim), 5
//   `has_mask`.
//   Weights, in order: query_weight (model_dim rows of model_dim, type 0),
//   query_bias (type 1), key_weight (model_dim rows of key_dim), key_bias,
//   value_weight (model_dim rows of value_dim), value_bias, output_weight
//   (model_dim rows of model_dim), output_bias; biases model_dim raw floats.
//   Bottoms: query; key (bottom 1 unless there is only one bottom, or two
//   with a mask); value (the query in those cases, bottom 1 with two bottoms
//   and no mask or three with a mask, else bottom 2); the mask, when
//   `has_mask` is set, is the last bottom (a single bottom is all four): 2-D for all heads or 3-D
//   with channel h for head h, at least query_len rows of key_len values. Top: (model_dim,
//   query_len).
//
// The generic class loops head by head on plain blobs; each softmax row is
// scaled by 1/sum from the processor's 12-bit reciprocal estimate refined
// by one Newton–Raphson step (within a few ulp of the quotient). The x86 classes
// (x86/multi_head_attention_x86.h) run a chain of Gemm and Softmax layers.
//
// Threads: forward reads the layer only; any number may run at once.
// Ownership: the layer owns its weights (shared Mats).
// Errors: load_param -1 (logged) for a head_count below 1, a model_dim that
// is not a positive multiple of it, key or value weights of more than
// INT_MAX values, or a proj_weight_size below model_dim²; load_model -100
// for a weight that does not load (a key_dim or value_dim below 1 makes a
// count that does not), -1 for weights that are not float32; forward -1
// (logged) for a query, key, value or mask narrower or shorter than the
// parameters say (a query of no rows too), -1 when the output cannot be
// allocated, -100 when a scratch blob cannot.
//
// Departures from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"):
// - Parameter limits: documented, load_param checks nothing and the caller
//   keeps head_count ≥ 1, model_dim a positive multiple of it, and
//   proj_weight_size ≥ model_dim²; key_dim × model_dim and value_dim ×
//   model_dim are 32-bit counts. Here load_param refuses a parameter set
//   outside those limits, or whose counts pass an int (-1, logged), in
//   every class. Why: head_count 0 divides by zero (the x86 classes' scale
//   at create_pipeline too), a model_dim the heads do not divide has the
//   output projection read past the context, a shorter projection weight
//   is read past, and a wrapped count reads the wrong values from the file.
// - Weights in the tagged form that are not float32 (int8 values):
//   documented, loaded as they come. Here load_model refuses them (-1,
//   logged). Why: the products read four-byte floats, past the one-byte
//   values' end.
#ifndef NN_RUNTIME_LAYER_MULTI_HEAD_ATTENTION_H_
#define NN_RUNTIME_LAYER_MULTI_HEAD_ATTENTION_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class MultiHeadAttention : public Layer {
 public:
  MultiHeadAttention();
  ~MultiHeadAttention() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  using Layer::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;

  int model_dim;
  int head_count;
  int proj_weight_size;
  int key_dim;
  int value_dim;
  int has_mask;
  Mat query_weight;
  Mat query_bias;
  Mat key_weight;
  Mat key_bias;
  Mat value_weight;
  Mat value_bias;
  Mat output_weight;
  Mat output_bias;

 protected:
  struct Inputs {
    const Mat* query;
    const Mat* key;
    const Mat* value;
    const Mat* mask;  // null without has_mask
    int query_len;    // rows, counted through the packing
    int key_len;
  };
  // Picks query, key, value and mask from the bottoms and checks them
  // against the parameters: 0, or -1 (logged).
  int select_inputs(const std::vector<Mat>& bottom_blobs, Inputs& in) const;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_MULTI_HEAD_ATTENTION_H_
