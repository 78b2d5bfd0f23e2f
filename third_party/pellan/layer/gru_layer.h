// GruLayer (layer type 6, "gru"): one step of a gated recurrent unit with
// gates in the order update, reset, candidate. With the recurrent bias flag
// the biases hold separate recurrent terms and the reset gate scales the
// recurrent product; without it the reset gate scales the hidden state
// before the product.
//
// Threads and ownership: as BaseLayer. The output tensor is the hidden state
// (H values, zero at first) and carries over from call to call.
#ifndef THIRD_PARTY_PELLAN_LAYER_GRU_LAYER_H_
#define THIRD_PARTY_PELLAN_LAYER_GRU_LAYER_H_

#include "third_party/pellan/layer/base_layer.h"

namespace pellan {

class GruLayer : public BaseLayer {
 public:
  bool Init() override;
  // False without an input, with fewer than N_in input values, or when an
  // activation fails (the hidden state then stays as it was).
  bool Forward(const PellanTensor* input) override;
  // Also refuses N_in below 1, H outside 1..kMaxGruHiddenSize, and arrays
  // that do not hold N_in x 3H, H x 3H and 3H (6H with the flag) values.
  bool ReadLayerData(BinaryReader* reader, int32_t tensor_type) override;

 private:
  int32_t input_size_ = 0;
  int32_t hidden_size_ = 0;
  int32_t recurrent_bias_ = 0;
  std::vector<float> input_weights_;      // element j x 3H + g
  std::vector<float> recurrent_weights_;  // element j x 3H + g
  std::vector<float> bias_;
};

}  // namespace pellan

#endif  // THIRD_PARTY_PELLAN_LAYER_GRU_LAYER_H_
