// Convolution1dLayer (layer type 1, "conv1d"): a causal convolution over
// time in which every Forward is one frame of C_in values. The window is the
// last K-1 frames (kept in the layer, zero at first) and the current one;
// the output is C_out values.
//
// Threads and ownership: as BaseLayer. The frame history only moves forward;
// a fresh history takes a fresh engine.
#ifndef THIRD_PARTY_PELLAN_LAYER_CONVOLUTION1D_LAYER_H_
#define THIRD_PARTY_PELLAN_LAYER_CONVOLUTION1D_LAYER_H_

#include "third_party/pellan/layer/base_layer.h"

namespace pellan {

class Convolution1dLayer : public BaseLayer {
 public:
  bool Init() override;
  // False without an input, with fewer than C_in input values, or when an
  // activation fails (the history then stays as it was).
  bool Forward(const PellanTensor* input) override;
  // Also refuses dimensions the layer cannot run: K or C_in or C_out below
  // 1, a window C_in x K above kMaxConv1dWindow, or weight and bias arrays
  // that do not hold C_out x C_in x K and C_out values.
  bool ReadLayerData(BinaryReader* reader, int32_t tensor_type) override;

 private:
  int32_t in_channels_ = 0;
  int32_t out_channels_ = 0;
  int32_t kernel_size_ = 0;
  int32_t fourth_parameter_ = 1;  // kept, unused by the arithmetic
  int32_t fifth_parameter_ = 0;   // kept, unused by the arithmetic
  // Element j x C_out + o: output o, window position j = k x C_in + c.
  std::vector<float> weights_;
  std::vector<float> bias_;
  // The K-1 previous frames, oldest first (C_in x K floats, the last frame's
  // worth unused).
  std::vector<float> history_;
};

}  // namespace pellan

#endif  // THIRD_PARTY_PELLAN_LAYER_CONVOLUTION1D_LAYER_H_
