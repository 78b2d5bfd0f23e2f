// Test double of the inference adapter for the df2 filters' tests that need
// answers a real network does not give (chosen per hop, counted, or
// misbehaving): an inference object whose extractor answers each requested
// blob index with a shaped output computed by the test from the fed
// inputs. Test-only.
#ifndef TESTS_SRC_AINS_FAKE_VEXA_INFERENCE_H_
#define TESTS_SRC_AINS_FAKE_VEXA_INFERENCE_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sdk/common/vexa_inference/inference_impl.h"
#include "tests/src/support/fake_vexa_runtime.h"

namespace fake_vexa {

// Dense tensors: channels follow each other without padding.
using fake_vexa_runtime::FakeTensor;

// The values fed by blob index in one run.
using Inputs = std::map<int, std::vector<float>>;
// Fills |out| for blob |index|; a non-zero answer fails the extraction.
using Producer = std::function<int(int index, const Inputs& inputs, FakeTensor* out)>;

// What the next inference objects do, and what they saw.
struct Script {
  int load_result = 0;
  Producer producer;
  int loads = 0;
  int runs = 0;  // extractors made
  std::vector<std::string> loaded_paths;
  std::vector<Inputs> fed;   // inputs of every run, in order
  bool keep_history = true;  // false: |fed| holds the last run only
};

// The script the factory's objects follow; set by the test before making a
// filter, and it must outlive the filter.
inline Script*& CurrentScript() {
  static Script* script = nullptr;
  return script;
}

class FakeExtractor : public fake_vexa_runtime::FakeExtractorBase {
 public:
  explicit FakeExtractor(Script* script) : script_(script) {
    if (!script_->keep_history)
      script_->fed.clear();
    script_->fed.emplace_back();
  }
  int32_t Extract(const char* /*blob_name*/, VexaTensor* /*out*/) override { return -1; }
  int32_t Extract(int32_t blob_index, VexaTensor* out) override {
    if (out == nullptr || !script_->producer)
      return -1;
    return script_->producer(blob_index, script_->fed.back(), static_cast<FakeTensor*>(out));
  }
  int32_t Input(const char* /*blob_name*/, VexaTensor* /*in*/) override { return -1; }
  int32_t Input(int32_t blob_index, VexaTensor* in) override {
    if (in == nullptr)
      return -1;
    FakeTensor* tensor = static_cast<FakeTensor*>(in);
    script_->fed.back()[blob_index] = tensor->values();
    return 0;
  }

 private:
  Script* script_;
};

class FakeInference : public fake_vexa_runtime::FakeInferenceBase {
 public:
  explicit FakeInference(Script* script) : script_(script) {}
  int32_t LoadModel(const char* param_path, const char* weight_path) override {
    script_->loads++;
    script_->loaded_paths.push_back(std::string(param_path) + "|" + weight_path);
    return script_->load_result;
  }
  using FakeInferenceBase::CreateExtractor;
  VexaExtractor* CreateExtractor() override {
    script_->runs++;
    return new FakeExtractor(script_);
  }

 private:
  Script* script_;
};

// The InferenceFactory handed to the filters.
inline VexaInference* CreateFakeInference() {
  return CurrentScript() != nullptr ? new FakeInference(CurrentScript()) : nullptr;
}

// |count| values of |value| as a w x 1 output.
inline int Constant(FakeTensor* out, int count, float value) {
  out->Resize(count, 1, 1);
  out->Fill(value);
  return 0;
}

}  // namespace fake_vexa

#endif  // TESTS_SRC_AINS_FAKE_VEXA_INFERENCE_H_
