// Reads the fields of one layer's data block in order while counting the
// bytes they take. A block may end after any parameter, any array byte
// count or any array: the moment the bytes consumed equal the layer data
// length, the block is complete and later fields keep their defaults.
//
//   LayerDataReader data(reader, layer_data_length(), tensor_type);
//   LayerDataReader::Step step = data.Param(&n_in_);
//   if (step == Step::kContinue) step = data.Array(&weights_);
//   ...
//   if (!data.Finish(step)) return false;
//
// An array's elements are appended as they are read, after checking that the
// array fits in the block, so a forged byte count cannot make the reader
// reserve memory the file does not hold.
//
// Departure from the documented behaviour: the fields of a block were
// described as read in full, the bytes consumed compared with the layer data
// length after each, and a block that does not come out even failing only
// after its last field, with "check layer data size failed, expect_size[%d]
// total_read_size[%d]" (layer data length, bytes consumed). Here an array
// whose bytes would take the block past its length fails before any of its
// elements is read, with that line and the bytes consumed up to it (the
// fields before the array and its byte count). Why: the described reader went
// on into the next layer's record, taking its bytes as weights and as the
// fields after the array, with a destination sized for a byte count that
// came from the file; such a block can only fail, so nothing it read was of
// use.
#ifndef THIRD_PARTY_PELLAN_INTERNAL_LAYER_DATA_READER_H_
#define THIRD_PARTY_PELLAN_INTERNAL_LAYER_DATA_READER_H_

#include <stdint.h>

#include <vector>

namespace pellan {

class BinaryReader;

class LayerDataReader {
 public:
  enum class Step { kFailed, kContinue, kComplete };

  LayerDataReader(BinaryReader* reader, int32_t layer_data_length, int32_t tensor_type);

  Step Param(int32_t* value);
  // An int32 byte count B, then B / element size elements into |values|
  // (left empty when that is zero or negative).
  Step Array(std::vector<float>* values);
  // True when |step| completed the block, or when the last field was read
  // and the bytes consumed equal the layer data length (else logged).
  bool Finish(Step step) const;

 private:
  Step Consumed(int64_t bytes);
  // The size line, with the bytes consumed so far.
  void LogSizeMismatch() const;

  BinaryReader* reader_;
  int32_t layer_data_length_;
  int32_t tensor_type_;
  int element_size_;
  int64_t consumed_ = 0;
};

}  // namespace pellan

#endif  // THIRD_PARTY_PELLAN_INTERNAL_LAYER_DATA_READER_H_
