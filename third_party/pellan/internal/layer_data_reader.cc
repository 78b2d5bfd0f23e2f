/*
 * Walks a layer's data block field by field, with consumed_ as the running total that decides when
 * the block is over. Param and Array report what they read through Consumed, and the Step they
 * return tells the caller whether to go on to the next field. Finish turns the last Step into the
 * verdict on the block.
 */
#include "third_party/pellan/internal/layer_data_reader.h"

#include "third_party/pellan/binary_reader.h"
#include "third_party/pellan/pellan_log.h"
#include "third_party/pellan/pellan_model_format.h"

namespace pellan {

LayerDataReader::LayerDataReader(BinaryReader* reader,
                                 int32_t layer_data_length,
                                 int32_t tensor_type)
    : reader_(reader),
      layer_data_length_(layer_data_length),
      tensor_type_(tensor_type),
      element_size_(TensorElementSize(tensor_type)) {}

LayerDataReader::Step LayerDataReader::Consumed(int64_t bytes) {
  // With a length of 8, the first Param gives 4 and kContinue, the second 8 and kComplete. A total
  // past the length can never match again, as it only grows.
  consumed_ += bytes;
  return consumed_ == layer_data_length_ ? Step::kComplete : Step::kContinue;
}

void LayerDataReader::LogSizeMismatch() const {
  PELLAN_LOG("check layer data size failed, expect_size[%d] total_read_size[%d]",
             layer_data_length_, static_cast<int>(consumed_));
}

LayerDataReader::Step LayerDataReader::Param(int32_t* value) {
  if (element_size_ == 0 || !reader_->ReadInt32(value))
    return Step::kFailed;
  return Consumed(4);
}

LayerDataReader::Step LayerDataReader::Array(std::vector<float>* values) {
  int32_t byte_count = 0;
  // Refusing an element size of 0 here also protects the division below.
  if (element_size_ == 0 || !reader_->ReadInt32(&byte_count))
    return Step::kFailed;
  values->clear();
  if (Consumed(4) == Step::kComplete)
    return Step::kComplete;
  // The division truncates: 10 bytes of 4-byte elements give count 2, and only 8 bytes are read
  // and counted.
  const int32_t count = byte_count / element_size_;
  if (count <= 0)
    return Step::kContinue;
  const int64_t bytes = static_cast<int64_t>(count) * element_size_;
  // Bytes consumed only grow, so an array that overruns the block would fail
  // the final size check anyway: fail before reading it, naming the bytes
  // read so far (the header's departures block).
  if (consumed_ + bytes > layer_data_length_) {
    LogSizeMismatch();
    return Step::kFailed;
  }
  if (!ReadWeight(reader_, count, values, tensor_type_))
    return Step::kFailed;
  return Consumed(bytes);
}

bool LayerDataReader::Finish(Step step) const {
  if (step == Step::kFailed)
    return false;
  // No size check is needed: Consumed returns kComplete only on an exact match.
  if (step == Step::kComplete)
    return true;
  if (consumed_ != layer_data_length_) {
    LogSizeMismatch();
    return false;
  }
  return true;
}

}  // namespace pellan
