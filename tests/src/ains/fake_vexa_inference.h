// Test double of the inference adapter for the df2 filters, whose networks
// need layers (GRU, convolution, linear) that the runtime does not have yet:
// an inference object whose extractor answers each requested blob index
// with a shaped output computed by the test from the fed inputs. Test-only.
#ifndef TESTS_SRC_AINS_FAKE_VEXA_INFERENCE_H_
#define TESTS_SRC_AINS_FAKE_VEXA_INFERENCE_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sdk/common/vexa_inference/inference_impl.h"

namespace fake_vexa {

// A dense tensor: channels follow each other without padding.
class FakeTensor : public VexaTensor {
 public:
  FakeTensor() = default;
  FakeTensor(int w, int h, int c) { Resize(w, h, c); }
  void Resize(int w, int h, int c) {
    w_ = w;
    h_ = h;
    c_ = c;
    values_.assign(static_cast<size_t>(w) * h * c, 0.0f);
  }
  void Fill(float value) override { values_.assign(values_.size(), value); }
  float* Data() override { return values_.empty() ? nullptr : values_.data(); }
  float* Channel(int32_t i) override { return values_.data() + static_cast<size_t>(i) * w_ * h_; }
  float* Row(int32_t y) override { return values_.data() + static_cast<size_t>(y) * w_; }
  int32_t Width() const override { return w_; }
  int32_t Height() const override { return h_; }
  int32_t Channels() const override { return c_; }
  size_t Total() const override { return values_.size(); }
  bool Empty() const override { return values_.empty(); }
  void Reshape(int32_t w) override {
    if (static_cast<size_t>(w) != values_.size()) {
      values_.clear();
      w_ = h_ = c_ = 0;
      return;
    }
    w_ = w;
    h_ = c_ = 1;
  }
  std::vector<float>& values() { return values_; }

 private:
  int w_ = 0;
  int h_ = 0;
  int c_ = 0;
  std::vector<float> values_;
};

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

class FakeExtractor : public VexaExtractor {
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

class FakeInference : public VexaInference {
 public:
  explicit FakeInference(Script* script) : script_(script) {}
  VexaTensor* CreateTensor() override { return new FakeTensor(); }
  VexaTensor* CreateTensor(int32_t w, int32_t h) override { return new FakeTensor(w, h, 1); }
  VexaTensor* CreateTensor(int32_t w, int32_t h, int32_t c) override {
    return new FakeTensor(w, h, c);
  }
  int32_t LoadModel(const char* param_path, const char* weight_path) override {
    script_->loads++;
    script_->loaded_paths.push_back(std::string(param_path) + "|" + weight_path);
    return script_->load_result;
  }
  VexaExtractor* CreateExtractor() override {
    script_->runs++;
    return new FakeExtractor(script_);
  }
  void CreateExtractor(VexaExtractor** out) override { *out = CreateExtractor(); }
  int32_t SetInputShapes(const std::vector<std::pair<int32_t, VexaTensor*>>&) override {
    return -1;
  }
  int32_t SetInputShapes(const std::vector<std::pair<std::string, VexaTensor*>>&) override {
    return -1;
  }
  size_t OutputCount() const override { return 0; }
  void* OpenCLContext() const override { return nullptr; }
  int32_t RegisterCustomLayer(const char*, VexaLayerCreator) override { return 0; }
  std::vector<int32_t> InputIndexes() const override { return {}; }
  std::vector<int32_t> OutputIndexes() const override { return {}; }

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
