/*
 * Loads a gated recurrent unit and advances it one step per Forward. The output tensor doubles as
 * the hidden state, so the gates and the candidate are computed in stack buffers from the old
 * state, and the state is overwritten only in the last loop. Both weight matrices store the three
 * gates' rows together in each column, and Forward picks a gate by offsetting the weight pointer.
 * ReadLayerData checks the sizes that these offsets and buffers depend on.
 */
#include "third_party/pellan/layer/gru_layer.h"

#include <string.h>

#include "third_party/pellan/internal/layer_data_reader.h"
#include "third_party/pellan/layer/activation/activation.h"
#include "third_party/pellan/layer/mat_vec.h"
#include "third_party/pellan/pellan_log.h"
#include "third_party/pellan/pellan_model_format.h"

namespace pellan {

bool GruLayer::Init() {
  return true;
}

bool GruLayer::ReadLayerData(BinaryReader* reader, int32_t tensor_type) {
  using Step = LayerDataReader::Step;
  LayerDataReader data(reader, layer_data_length(), tensor_type);
  Step step = data.Param(&input_size_);
  if (step == Step::kContinue)
    step = data.Param(&hidden_size_);
  if (step == Step::kContinue)
    step = data.Param(&recurrent_bias_);
  if (step == Step::kContinue)
    step = data.Array(&input_weights_);
  if (step == Step::kContinue)
    step = data.Array(&recurrent_weights_);
  if (step == Step::kContinue)
    step = data.Array(&bias_);
  if (!data.Finish(step))
    return false;

  const int64_t gate_rows = 3 * static_cast<int64_t>(hidden_size_);
  // Any nonzero flag doubles the biases: with H 2, 6 values become 12, the input terms first and
  // then the recurrent terms.
  const int64_t bias_count = recurrent_bias_ ? 2 * gate_rows : gate_rows;
  // The upper limit on H keeps the four stack arrays in Forward large enough, and it is tested
  // before the 64-bit products below it.
  if (input_size_ < 1 || hidden_size_ < 1 || hidden_size_ > kMaxGruHiddenSize ||
      input_weights_.size() != static_cast<size_t>(input_size_ * gate_rows) ||
      recurrent_weights_.size() != static_cast<size_t>(hidden_size_ * gate_rows) ||
      bias_.size() != static_cast<size_t>(bias_count)) {
    PELLAN_LOG("gru layer is invalid, N_in[%d] H[%d] W[%lu] R[%lu] bias[%lu]", input_size_,
               hidden_size_, static_cast<unsigned long>(input_weights_.size()),
               static_cast<unsigned long>(recurrent_weights_.size()),
               static_cast<unsigned long>(bias_.size()));
    return false;
  }
  return true;
}

bool GruLayer::Forward(const PellanTensor* input) {
  if (!input || input->data.size() < static_cast<size_t>(input_size_))
    return false;
  const int h_size = hidden_size_;
  // The distance between columns. With H 2 it is 6, and each column holds update in rows 0 and 1,
  // reset in 2 and 3, candidate in 4 and 5.
  const int ld = 3 * h_size;
  float* h = EnsureOutput(h_size)->data.data();
  const float* x = input->data.data();
  const float* w = input_weights_.data();
  const float* r_weights = recurrent_weights_.data();
  const float* b = bias_.data();

  float update[kMaxGruHiddenSize];
  float reset[kMaxGruHiddenSize];
  float candidate[kMaxGruHiddenSize];
  float scratch[kMaxGruHiddenSize];  // the recurrent product, or r x h

  for (int i = 0; i < h_size; ++i) {
    update[i] = recurrent_bias_ ? b[i] + b[3 * h_size + i] : b[i];
    reset[i] = recurrent_bias_ ? b[h_size + i] + b[4 * h_size + i] : b[h_size + i];
    // The candidate's recurrent bias is not added here, because the reset gate must scale it
    // together with the recurrent product.
    candidate[i] = b[2 * h_size + i];
  }
  MatVecAccumulate(update, x, w, h_size, input_size_, ld);
  MatVecAccumulate(update, h, r_weights, h_size, h_size, ld);
  // The gates always use the sigmoid, whatever activations the file lists. This code is one
  // DoActivationFunction handles, so the result needs no check.
  DoActivationFunction(update, update, h_size, kActivationSigmoid);
  MatVecAccumulate(reset, x, w + h_size, h_size, input_size_, ld);
  MatVecAccumulate(reset, h, r_weights + h_size, h_size, h_size, ld);
  DoActivationFunction(reset, reset, h_size, kActivationSigmoid);

  if (recurrent_bias_) {
    // Starts from the last H biases, the candidate's recurrent terms, so that scratch becomes bias
    // plus product before the reset gate scales it.
    memcpy(scratch, b + 5 * h_size, sizeof(float) * h_size);
    MatVecAccumulate(scratch, h, r_weights + 2 * h_size, h_size, h_size, ld);
    for (int i = 0; i < h_size; ++i)
      candidate[i] = candidate[i] + scratch[i] * reset[i];
    MatVecAccumulate(candidate, x, w + 2 * h_size, h_size, input_size_, ld);
  } else {
    MatVecAccumulate(candidate, x, w + 2 * h_size, h_size, input_size_, ld);
    // Here the reset gate acts on the state itself; scratch holds the scaled copy because h must
    // stay intact for the final blend.
    for (int i = 0; i < h_size; ++i)
      scratch[i] = reset[i] * h[i];
    MatVecAccumulate(candidate, scratch, r_weights + 2 * h_size, h_size, h_size, ld);
  }
  // The file's activations shape the candidate only. This is the last step that can fail, and h
  // has not been written yet.
  if (!ApplyActivations(candidate, h_size))
    return false;
  // An update gate near 1 keeps the old state, near 0 takes the candidate: with update 0.25, state
  // 0.8 and candidate 0.4, the new state is 0.2 + 0.3 = 0.5.
  for (int i = 0; i < h_size; ++i)
    h[i] = update[i] * h[i] + (1.0f - update[i]) * candidate[i];
  return true;
}

}  // namespace pellan
