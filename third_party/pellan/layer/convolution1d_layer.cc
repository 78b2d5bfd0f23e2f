/*
 * Loads a one-dimensional convolution and runs it a frame at a time as one matrix-vector product
 * over a sliding window. ReadLayerData fills the fields in file order, checks them against each
 * other and zeroes history_. Forward relies on those checks: it joins history_ and the new frame
 * in a stack buffer, computes the output, and shifts history_ by one frame at the end.
 */
#include "third_party/pellan/layer/convolution1d_layer.h"

#include <string.h>

#include "third_party/pellan/internal/layer_data_reader.h"
#include "third_party/pellan/layer/mat_vec.h"
#include "third_party/pellan/pellan_log.h"
#include "third_party/pellan/pellan_model_format.h"

namespace pellan {

bool Convolution1dLayer::Init() {
  return true;
}

bool Convolution1dLayer::ReadLayerData(BinaryReader* reader, int32_t tensor_type) {
  using Step = LayerDataReader::Step;
  LayerDataReader data(reader, layer_data_length(), tensor_type);
  Step step = data.Param(&in_channels_);
  if (step == Step::kContinue)
    step = data.Param(&out_channels_);
  if (step == Step::kContinue)
    step = data.Param(&kernel_size_);
  if (step == Step::kContinue)
    step = data.Param(&fourth_parameter_);
  if (step == Step::kContinue)
    step = data.Param(&fifth_parameter_);
  if (step == Step::kContinue)
    step = data.Array(&weights_);
  if (step == Step::kContinue)
    step = data.Array(&bias_);
  if (!data.Finish(step))
    return false;

  // The 64-bit product cannot overflow. Its limit is tested before it is multiplied by C_out, and
  // also keeps the window within the stack buffer in Forward.
  const int64_t window = static_cast<int64_t>(in_channels_) * kernel_size_;
  if (in_channels_ < 1 || out_channels_ < 1 || kernel_size_ < 1 || window > kMaxConv1dWindow ||
      weights_.size() != static_cast<size_t>(window * out_channels_) ||
      bias_.size() != static_cast<size_t>(out_channels_)) {
    PELLAN_LOG("conv1d layer is invalid, C_in[%d] C_out[%d] K[%d] weights[%lu] bias[%lu]",
               in_channels_, out_channels_, kernel_size_,
               static_cast<unsigned long>(weights_.size()),
               static_cast<unsigned long>(bias_.size()));
    return false;
  }
  history_.assign(static_cast<size_t>(window), 0.0f);
  return true;
}

bool Convolution1dLayer::Forward(const PellanTensor* input) {
  if (!input || input->data.size() < static_cast<size_t>(in_channels_))
    return false;
  PellanTensor* output = EnsureOutput(out_channels_);
  const int window_size = in_channels_ * kernel_size_;
  // With C_in 2 and K 3, window_size is 6 and history_size 4: slots 0 to 3 take the two earlier
  // frames, slots 4 and 5 the new one.
  const int history_size = window_size - in_channels_;
  float window[kMaxConv1dWindow];
  memcpy(window, history_.data(), sizeof(float) * history_size);
  memcpy(window + history_size, input->data.data(), sizeof(float) * in_channels_);

  float* out = output->data.data();
  // The bias goes in first because the product is added to what out holds.
  memcpy(out, bias_.data(), sizeof(float) * out_channels_);
  MatVecAccumulate(out, window, weights_.data(), out_channels_, window_size, out_channels_);
  if (!ApplyActivations(out, out_channels_))
    return false;
  // Starting at in_channels_ drops the oldest frame: in a window of 6 with C_in 2, slots 2 to 5
  // become the history. With K 1 nothing is copied.
  memcpy(history_.data(), window + in_channels_, sizeof(float) * history_size);
  return true;
}

}  // namespace pellan
