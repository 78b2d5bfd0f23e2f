// The Pellan model reader over a downloaded model file, and the engine over
// whatever it accepts: a few frames of inputs of several sizes.
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "third_party/pellan/binary_reader.h"
#include "third_party/pellan/pellan_inference_engine.h"
#include "third_party/pellan/pellan_log.h"
#include "third_party/pellan/pellan_model_format.h"

namespace {

void QuietLog(const char*, int, const char*) {}

// The file's bytes as the engine's byte source; reads stop at the end of an
// exact-size buffer, so any read past it is a finding.
class MemoryStream : public pellan::ModelInputStream {
 public:
  MemoryStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t Read(void* buffer, size_t n) override {
    const size_t count = std::min(n, size_ - position_);
    if (count > 0)
      memcpy(buffer, data_ + position_, count);
    position_ += count;
    return count;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

}  // namespace

MIRAVA_FUZZ_TARGET(pellan_model) {
  pellan::SetPellanLogHook(&QuietLog);
  const std::vector<uint8_t> file(data, data + size);
  MemoryStream stream(file.data(), file.size());
  pellan::BinaryReader reader(&stream);
  pellan::PellanInferenceEngine engine;
  if (!pellan::LoadModelInternal(&engine, &reader)) {
    FUZZ_CHECK(!engine.loaded());
    return 0;
  }
  FUZZ_CHECK(engine.loaded());
  for (int size : {0, 1, 70, 1600}) {
    pellan::PellanTensor input(1, 1, size);
    for (int i = 0; i < size; ++i)
      input.data[i] = static_cast<float>(i % 7) - 3.0f;
    std::vector<std::unique_ptr<pellan::PellanTensor>> outputs;
    outputs.push_back(std::make_unique<pellan::PellanTensor>(1, 1, 2));
    const bool ran = engine.Inference(input, &outputs);
    // A failed run appends nothing; a run appends one tensor per output.
    FUZZ_CHECK(ran || outputs.size() == 1);
    for (const auto& output : outputs)
      FUZZ_CHECK(output != nullptr);
  }
  return 0;
}
