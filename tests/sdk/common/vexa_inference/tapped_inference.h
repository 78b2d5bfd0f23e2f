// What the filters' network tests share: the real inference adapter behind
// a tap that copies every input bound and every output extracted, and the
// model files of a network script enciphered as stored model files are.
// Test-only; a test sets g_tap (and g_packing) before the filter makes its
// inference object, on the test's thread.
#ifndef TESTS_SDK_COMMON_VEXA_INFERENCE_TAPPED_INFERENCE_H_
#define TESTS_SDK_COMMON_VEXA_INFERENCE_TAPPED_INFERENCE_H_

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "nn_runtime/net.h"
#include "nn_runtime/runtime_hooks.h"
#include "sdk/common/vexa_inference/inference_impl.h"

namespace tapped_inference {

// A tensor's values channel after channel, without channel padding.
inline std::vector<float> Values(VexaTensor* tensor) {
  std::vector<float> values;
  for (int q = 0; q < tensor->Channels(); ++q) {
    const float* channel = tensor->Channel(q);
    values.insert(values.end(), channel, channel + tensor->Width() * tensor->Height());
  }
  return values;
}

// What the network was fed and answered, run after run, by blob index.
struct Tap {
  std::map<int32_t, std::vector<std::vector<float>>> inputs;
  std::map<int32_t, std::vector<std::vector<float>>> outputs;
};
inline Tap* g_tap = nullptr;
inline bool g_packing = true;

// Passes every call to the real extractor and copies the inputs bound and
// the outputs computed into the tap.
class TapExtractor : public VexaExtractor {
 public:
  explicit TapExtractor(VexaExtractor* real) : real_(real) {}
  int32_t Extract(const char* name, VexaTensor* out) override { return real_->Extract(name, out); }
  int32_t Input(const char* name, VexaTensor* in) override { return real_->Input(name, in); }
  int32_t Input(int32_t index, VexaTensor* in) override {
    if (in != nullptr)
      g_tap->inputs[index].push_back(Values(in));
    return real_->Input(index, in);
  }
  int32_t Extract(int32_t blob, VexaTensor* out) override {
    const int32_t result = real_->Extract(blob, out);
    if (result == 0)
      g_tap->outputs[blob].push_back(Values(out));
    return result;
  }

 private:
  std::unique_ptr<VexaExtractor> real_;
};

class TapInference : public VexaInference {
 public:
  explicit TapInference(VexaInference* real) : real_(real) {}
  VexaTensor* CreateTensor() override { return real_->CreateTensor(); }
  VexaTensor* CreateTensor(int32_t w, int32_t h) override { return real_->CreateTensor(w, h); }
  VexaTensor* CreateTensor(int32_t w, int32_t h, int32_t c) override {
    return real_->CreateTensor(w, h, c);
  }
  int32_t LoadModel(const char* param_path, const char* weight_path) override {
    return real_->LoadModel(param_path, weight_path);
  }
  VexaExtractor* CreateExtractor() override { return new TapExtractor(real_->CreateExtractor()); }
  void CreateExtractor(VexaExtractor** out) override { *out = CreateExtractor(); }
  int32_t SetInputShapes(const std::vector<std::pair<int32_t, VexaTensor*>>& shapes) override {
    return real_->SetInputShapes(shapes);
  }
  int32_t SetInputShapes(const std::vector<std::pair<std::string, VexaTensor*>>& shapes) override {
    return real_->SetInputShapes(shapes);
  }
  size_t OutputCount() const override { return real_->OutputCount(); }
  void* OpenCLContext() const override { return real_->OpenCLContext(); }
  int32_t RegisterCustomLayer(const char* type_name, VexaLayerCreator creator) override {
    return real_->RegisterCustomLayer(type_name, creator);
  }
  std::vector<int32_t> InputIndexes() const override { return real_->InputIndexes(); }
  std::vector<int32_t> OutputIndexes() const override { return real_->OutputIndexes(); }

 private:
  std::unique_ptr<VexaInference> real_;
};

// The InferenceFactory handed to the filters: the real adapter, packing as
// g_packing says, behind the tap.
inline VexaInference* CreateTappedInference() {
  VexaInferenceOptions options;
  options.packing = g_packing;
  return new TapInference(CreateVexaInference(options));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteEnciphered(const std::string& path, const std::string& plain, int key_set) {
  std::string cipher;
  ASSERT_EQ(mirava::vexa::decrypt_model_buffer(1, plain, cipher, key_set), 1);
  std::ofstream(path, std::ios::binary) << cipher;
}

// The plain "net.param.txt" and "net.bin.raw" a network script wrote into
// |folder| as stored model files: "net.param" and "net.bin" (the weights
// after the stored files' prefix).
inline void EncipherModelFiles(const std::string& folder) {
  WriteEnciphered(folder + "/net.param", ReadFile(folder + "/net.param.txt"),
                  mirava::vexa::kParamKeySet);
  WriteEnciphered(
      folder + "/net.bin",
      std::string(mirava::vexa::kModelPrefixSize, 'P') + ReadFile(folder + "/net.bin.raw"),
      mirava::vexa::kModelKeySet);
}

// The little-endian float32 values of |path|, handed out in order.
class ReferenceFile {
 public:
  explicit ReferenceFile(const std::string& path) {
    const std::string bytes = ReadFile(path);
    values_.resize(bytes.size() / sizeof(float));
    if (!values_.empty())
      memcpy(values_.data(), bytes.data(), values_.size() * sizeof(float));
  }
  // The next |count| values, or null when the file ends early.
  const float* Take(size_t count) {
    if (next_ + count > values_.size())
      return nullptr;
    next_ += count;
    return values_.data() + next_ - count;
  }
  bool AllRead() const { return next_ == values_.size(); }

 private:
  std::vector<float> values_;
  size_t next_ = 0;
};

// |actual| against |expected| within 1e-4 of the expected values' largest
// magnitude.
inline void ExpectNearOnScale(const std::vector<float>& actual, const float* expected) {
  float scale = 0.0f;
  for (size_t i = 0; i < actual.size(); ++i)
    scale = fmaxf(scale, fabsf(expected[i]));
  for (size_t i = 0; i < actual.size(); ++i)
    ASSERT_NEAR(actual[i], expected[i], 1e-4 * scale) << "value " << i;
}

}  // namespace tapped_inference

#endif  // TESTS_SDK_COMMON_VEXA_INFERENCE_TAPPED_INFERENCE_H_
