/*
 * Reads one layer's record and gives the derived layers their shared tools for running. Read takes
 * the common header first, because its last field, the data length, is what a derived
 * ReadLayerData hands to LayerDataReader as the size of the block. At run time a derived Forward
 * gets its tensor from EnsureOutput and passes its computed values through ApplyActivations.
 */
#include "third_party/pellan/layer/base_layer.h"

#include "third_party/pellan/binary_reader.h"
#include "third_party/pellan/layer/activation/activation.h"
#include "third_party/pellan/pellan_log.h"
#include "third_party/pellan/pellan_model_format.h"

namespace pellan {

BaseLayer::BaseLayer() = default;
BaseLayer::~BaseLayer() = default;

bool BaseLayer::Init() {
  return false;
}

bool BaseLayer::Forward(const PellanTensor* /*input*/) {
  return false;
}

bool BaseLayer::ReadLayerData(BinaryReader* /*reader*/, int32_t /*tensor_type*/) {
  return false;
}

bool BaseLayer::Read(BinaryReader* reader, int32_t tensor_type) {
  if (!ReadLayerHeader(reader)) {
    PELLAN_LOG("BaseLayer read layer header failed");
    return false;
  }
  if (!ReadLayerData(reader, tensor_type)) {
    PELLAN_LOG("BaseLayer read layer data failed");
    return false;
  }
  return true;
}

bool BaseLayer::ReadLayerHeader(BinaryReader* reader) {
  // Lists grow one read element at a time: a forged count ends at the end of
  // the file, never in a huge allocation.
  int32_t input_count = 0;
  if (!reader->ReadInt32(&input_count))
    return false;
  // A zero or negative count skips the loop and leaves the list empty. Elements are appended, so a
  // second Read on the same layer would add to the first one's lists.
  for (int32_t i = 0; i < input_count; ++i) {
    int32_t index = 0;
    if (!reader->ReadInt32(&index))
      return false;
    input_indices_.push_back(index);
  }
  int32_t activation_count = 0;
  if (!reader->ReadInt32(&activation_count))
    return false;
  for (int32_t i = 0; i < activation_count; ++i) {
    int32_t code = 0;
    if (!reader->ReadInt32(&code))
      return false;
    const int32_t activation = ConvertToActivationType(code);
    activations_.push_back(activation);
    PELLAN_LOG("activatino: %s", ActivationTypeName(activation));
  }
  int32_t reserve_length = 0;
  if (!reader->ReadInt32(&reserve_length))
    return false;
  if (reserve_length > kMaxReserveDataLength) {
    PELLAN_LOG("reserve data length is invalid, length[%d] > kMaxReserveDataLength[%d]",
               reserve_length, kMaxReserveDataLength);
    return false;
  }
  // The upper limit was checked above, so this one-step resize is bounded; a zero or negative
  // length reads no bytes.
  if (reserve_length > 0) {
    reserve_data_.resize(static_cast<size_t>(reserve_length));
    if (!reader->ReadBytes(reserve_data_.data(), reserve_data_.size()))
      return false;
  }
  return reader->ReadInt32(&layer_data_length_);
}

bool BaseLayer::ApplyActivations(float* values, int count) const {
  // Each activation works on the result of the one before. An empty list leaves the values alone
  // and succeeds.
  for (int32_t activation : activations_) {
    if (!DoActivationFunction(values, values, count, activation))
      return false;
  }
  return true;
}

PellanTensor* BaseLayer::EnsureOutput(int32_t size) {
  // The size counts only on the first call. Later calls return the same tensor with its contents,
  // which GruLayer relies on for its hidden state.
  if (!output_)
    output_ = std::make_unique<PellanTensor>(1, 1, size);
  return output_.get();
}

}  // namespace pellan
