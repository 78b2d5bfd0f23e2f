// DenseLayer (layer type 3, "linear"): N_out = bias + W x over the first
// N_in values of the input.
//
// Threads and ownership: as BaseLayer.
#ifndef THIRD_PARTY_PELLAN_LAYER_DENSE_LAYER_H_
#define THIRD_PARTY_PELLAN_LAYER_DENSE_LAYER_H_

#include "third_party/pellan/layer/base_layer.h"

namespace pellan {

class DenseLayer : public BaseLayer {
 public:
  bool Init() override;
  // False without an input, with fewer than N_in input values, or when an
  // activation fails.
  bool Forward(const PellanTensor* input) override;
  // Also refuses N_in or N_out below 1 and weight and bias arrays that do
  // not hold N_in x N_out and N_out values: a block that ends before its
  // weights is refused rather than run past their end.
  bool ReadLayerData(BinaryReader* reader, int32_t tensor_type) override;

 private:
  int32_t input_size_ = 0;
  int32_t output_size_ = 0;
  std::vector<float> weights_;  // element j x N_out + i: output i, input j
  std::vector<float> bias_;
};

}  // namespace pellan

#endif  // THIRD_PARTY_PELLAN_LAYER_DENSE_LAYER_H_
