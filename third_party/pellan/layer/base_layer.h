// BaseLayer: one layer of a Pellan model, read from its record in the model
// file (pellan_model_format.h) and run once per inference on one frame.
// Convolution1dLayer, DenseLayer and GruLayer derive from it.
//
// Threads: the engine's thread only. Ownership: the engine owns its layers;
// a layer owns its output tensor, made on its first Forward and kept, which
// later layers and the engine read.
#ifndef THIRD_PARTY_PELLAN_LAYER_BASE_LAYER_H_
#define THIRD_PARTY_PELLAN_LAYER_BASE_LAYER_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "third_party/pellan/pellan_tensor.h"

namespace pellan {

class BinaryReader;

class BaseLayer {
 public:
  BaseLayer();
  BaseLayer(const BaseLayer&) = delete;
  BaseLayer& operator=(const BaseLayer&) = delete;
  virtual ~BaseLayer();

  // Readiness before reading: true for the layer kinds, false here.
  virtual bool Init();
  // Runs the layer once on |input| (null fails). False here.
  virtual bool Forward(const PellanTensor* input);
  // Reads the kind's data block with elements of |tensor_type|. False here.
  virtual bool ReadLayerData(BinaryReader* reader, int32_t tensor_type);

  // The common layer header, then the kind's data block.
  bool Read(BinaryReader* reader, int32_t tensor_type);

  const std::vector<int32_t>& input_indices() const { return input_indices_; }
  // In file order; 0 where the file held an invalid code.
  const std::vector<int32_t>& activations() const { return activations_; }
  const std::vector<uint8_t>& reserve_data() const { return reserve_data_; }
  int32_t layer_data_length() const { return layer_data_length_; }
  // Null until the first Forward.
  const PellanTensor* output() const { return output_.get(); }

 protected:
  // Applies the layer's activations in order to |values| in place; false at
  // the first that fails.
  bool ApplyActivations(float* values, int count) const;
  // Makes the (1, 1, |size|) output tensor when there is none yet.
  PellanTensor* EnsureOutput(int32_t size);

 private:
  bool ReadLayerHeader(BinaryReader* reader);

  std::vector<int32_t> input_indices_;
  std::vector<int32_t> activations_;
  std::vector<uint8_t> reserve_data_;
  int32_t layer_data_length_ = 0;
  std::unique_ptr<PellanTensor> output_;
};

}  // namespace pellan

#endif  // THIRD_PARTY_PELLAN_LAYER_BASE_LAYER_H_
