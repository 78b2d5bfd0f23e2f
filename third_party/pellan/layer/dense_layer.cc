/*
 * Loads a fully connected layer and runs it as a bias copy, a matrix-vector product added on top,
 * and the activations. It keeps no state between calls apart from the reused output tensor, and
 * Forward depends on the array sizes that ReadLayerData has checked.
 */
#include "third_party/pellan/layer/dense_layer.h"

#include <string.h>

#include "third_party/pellan/internal/layer_data_reader.h"
#include "third_party/pellan/layer/mat_vec.h"
#include "third_party/pellan/pellan_log.h"

namespace pellan {

bool DenseLayer::Init() {
  return true;
}

bool DenseLayer::ReadLayerData(BinaryReader* reader, int32_t tensor_type) {
  using Step = LayerDataReader::Step;
  LayerDataReader data(reader, layer_data_length(), tensor_type);
  Step step = data.Param(&input_size_);
  if (step == Step::kContinue)
    step = data.Param(&output_size_);
  if (step == Step::kContinue)
    step = data.Array(&weights_);
  if (step == Step::kContinue)
    step = data.Array(&bias_);
  if (!data.Finish(step))
    return false;

  // A block that ended early left its later fields at their defaults, so a missing array shows up
  // here as a size mismatch. Testing for values below 1 first keeps negative products out of the
  // size_t casts.
  if (input_size_ < 1 || output_size_ < 1 ||
      weights_.size() != static_cast<size_t>(static_cast<int64_t>(input_size_) * output_size_) ||
      bias_.size() != static_cast<size_t>(output_size_)) {
    PELLAN_LOG("linear layer is invalid, N_in[%d] N_out[%d] weights[%lu] bias[%lu]", input_size_,
               output_size_, static_cast<unsigned long>(weights_.size()),
               static_cast<unsigned long>(bias_.size()));
    return false;
  }
  return true;
}

bool DenseLayer::Forward(const PellanTensor* input) {
  if (!input || input->data.size() < static_cast<size_t>(input_size_))
    return false;
  float* out = EnsureOutput(output_size_)->data.data();
  memcpy(out, bias_.data(), sizeof(float) * output_size_);
  // With N_in 3 and N_out 2, out[0] is bias[0] + w[0] x[0] + w[2] x[1] + w[4] x[2]: each input's
  // weights lie together, N_out apart from the next input's.
  MatVecAccumulate(out, input->data.data(), weights_.data(), output_size_, input_size_,
                   output_size_);
  return ApplyActivations(out, output_size_);
}

}  // namespace pellan
