// What the network tests and benchmarks put between a filter and the real
// inference adapter: an inference object that passes every call on and lets
// a subclass wrap the extractors it makes, an extractor that passes every
// call on, the values of a tensor, and a
// network script's plain file enciphered as stored model files are.
//
//   class Tapped : public forwarding_inference::ForwardingInference {
//     VexaExtractor* Wrap(VexaExtractor* real) override { return new Tap(real); }
//   };
//
// Threads: as the adapter it wraps.
#ifndef TESTS_SDK_COMMON_VEXA_INFERENCE_FORWARDING_INFERENCE_H_
#define TESTS_SDK_COMMON_VEXA_INFERENCE_FORWARDING_INFERENCE_H_

#include <stddef.h>
#include <stdint.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "nn_runtime/runtime_hooks.h"
#include "sdk/common/vexa_inference/inference_impl.h"

namespace forwarding_inference {

// A tensor's values channel after channel, without channel padding.
inline std::vector<float> TensorValues(VexaTensor* tensor) {
  std::vector<float> values;
  for (int q = 0; q < tensor->Channels(); ++q) {
    const float* channel = tensor->Channel(q);
    values.insert(values.end(), channel, channel + tensor->Width() * tensor->Height());
  }
  return values;
}

inline std::string ReadFile(const std::string& path) {
  std::string bytes;
  base::ReadFileToString(base::FilePath(path), &bytes);
  return bytes;
}

// The file |plain| after |prefix_size| filler bytes, enciphered with key set
// |key_set| into |enciphered|; false when the cipher fails.
inline bool EncipherModelFile(const std::string& plain,
                              const std::string& enciphered,
                              int key_set,
                              size_t prefix_size) {
  const std::string text = std::string(prefix_size, 'P') + ReadFile(plain);
  std::string cipher;
  if (mirava::vexa::decrypt_model_buffer(1, text, cipher, key_set) != 1)
    return false;
  std::ofstream(enciphered, std::ios::binary) << cipher;
  return true;
}

// Owns |real| and passes every call to it; a subclass overrides the calls
// it watches (all forms of a name, so that none is hidden).
class ForwardingExtractor : public VexaExtractor {
 public:
  explicit ForwardingExtractor(VexaExtractor* real) : real_(real) {}
  int32_t Extract(const char* name, VexaTensor* out) override { return real_->Extract(name, out); }
  int32_t Extract(int32_t blob, VexaTensor* out) override { return real_->Extract(blob, out); }
  int32_t Input(const char* name, VexaTensor* in) override { return real_->Input(name, in); }
  int32_t Input(int32_t index, VexaTensor* in) override { return real_->Input(index, in); }
  int32_t GpuInput(const char* name, VexaGpuTensor* in, const InferenceParams* params) override {
    return real_->GpuInput(name, in, params);
  }
  int32_t GpuInput(int32_t index, VexaGpuTensor* in, const InferenceParams* params) override {
    return real_->GpuInput(index, in, params);
  }
  int32_t GpuExtract(const char* name, VexaGpuTensor* out, const InferenceParams* params) override {
    return real_->GpuExtract(name, out, params);
  }
  int32_t GpuExtract(int32_t blob, VexaGpuTensor* out, const InferenceParams* params) override {
    return real_->GpuExtract(blob, out, params);
  }

 protected:
  VexaExtractor* real() { return real_.get(); }

 private:
  std::unique_ptr<VexaExtractor> real_;
};

// Owns |real| and passes every call to it; the extractors it makes go
// through Wrap.
class ForwardingInference : public VexaInference {
 public:
  explicit ForwardingInference(VexaInference* real) : real_(real) {}
  VexaTensor* CreateTensor() override { return real_->CreateTensor(); }
  VexaTensor* CreateTensor(int32_t w, int32_t h) override { return real_->CreateTensor(w, h); }
  VexaTensor* CreateTensor(int32_t w, int32_t h, int32_t c) override {
    return real_->CreateTensor(w, h, c);
  }
  int32_t LoadModel(const char* param_path, const char* weight_path) override {
    return real_->LoadModel(param_path, weight_path);
  }
  VexaExtractor* CreateExtractor() override {
    VexaExtractor* real = real_->CreateExtractor();
    return real != nullptr ? Wrap(real) : nullptr;
  }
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

 protected:
  // Takes ownership of |real|, an extractor of the wrapped adapter.
  virtual VexaExtractor* Wrap(VexaExtractor* real) = 0;

 private:
  std::unique_ptr<VexaInference> real_;
};

}  // namespace forwarding_inference

#endif  // TESTS_SDK_COMMON_VEXA_INFERENCE_FORWARDING_INFERENCE_H_
