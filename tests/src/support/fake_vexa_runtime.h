// The parts of the neural-network runtime that the test doubles of the
// inference adapter share (the AI echo filters' scripted runtime, the df2
// networks, the DCCRN network): a tensor and the inference object's and the
// extractor's calls that no filter makes. Each double adds its own extractor
// and loading.
// Test-only.
//
// A tensor is dense (channels follow each other) or padded: each channel's
// stride rounded up to four floats, as the runtime lays them out, with the
// padding holding kPadding, so a reader that strays into it shows.
#ifndef TESTS_SRC_SUPPORT_FAKE_VEXA_RUNTIME_H_
#define TESTS_SRC_SUPPORT_FAKE_VEXA_RUNTIME_H_

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "sdk/common/vexa_inference/inference_impl.h"

namespace fake_vexa_runtime {

constexpr float kPadding = -12345.0f;

enum class Layout { kDense, kPadded };

class FakeTensor : public VexaTensor {
 public:
  explicit FakeTensor(Layout layout = Layout::kDense) : layout_(layout) {}
  FakeTensor(int32_t w, int32_t h, int32_t c, Layout layout = Layout::kDense) : layout_(layout) {
    Resize(w, h, c);
  }

  // Zeroes the values; the padding, if any, holds kPadding.
  void Resize(int32_t w, int32_t h, int32_t c) {
    w_ = w;
    h_ = h;
    c_ = c;
    const size_t plane = static_cast<size_t>(w) * h;
    step_ = layout_ == Layout::kPadded ? (plane + 3) / 4 * 4 : plane;
    data_.assign(step_ * c, kPadding);
    for (int32_t i = 0; i < c; ++i)
      std::fill(data_.begin() + i * step_, data_.begin() + i * step_ + plane, 0.0f);
  }
  // Logical values, channel after channel; cycled when |values| is shorter.
  void SetValues(const std::vector<float>& values) {
    size_t n = 0;
    for (int32_t i = 0; i < c_; ++i)
      for (int32_t j = 0; j < w_ * h_; ++j, ++n)
        data_[i * step_ + j] = values.empty() ? 0.0f : values[n % values.size()];
  }
  std::vector<float> Values() const {
    std::vector<float> out;
    for (int32_t i = 0; i < c_; ++i)
      out.insert(out.end(), data_.begin() + i * step_, data_.begin() + i * step_ + w_ * h_);
    return out;
  }
  // All the storage, padding included (for a dense tensor: the values).
  std::vector<float>& values() { return data_; }
  const std::vector<float>& values() const { return data_; }

  void Fill(float value) override { std::fill(data_.begin(), data_.end(), value); }
  float* Data() override { return data_.empty() ? nullptr : data_.data(); }
  float* Channel(int32_t i) override { return data_.empty() ? nullptr : data_.data() + i * step_; }
  float* Row(int32_t y) override {
    return data_.empty() ? nullptr : data_.data() + static_cast<size_t>(y) * w_;
  }
  int32_t Width() const override { return w_; }
  int32_t Height() const override { return h_; }
  int32_t Channels() const override { return c_; }
  size_t Total() const override { return data_.size(); }
  bool Empty() const override { return data_.empty(); }
  // To |w| x 1 x 1, zeroed (no filter reshapes).
  void Reshape(int32_t w) override { Resize(w, 1, 1); }

 private:
  Layout layout_;
  int32_t w_ = 0;
  int32_t h_ = 0;
  int32_t c_ = 0;
  size_t step_ = 0;
  std::vector<float> data_;
};

// An extractor without the GPU forms (they answer "not supported"); a double
// adds the host forms.
class FakeExtractorBase : public VexaExtractor {
 public:
  int32_t GpuInput(const char*, VexaGpuTensor*, const InferenceParams*) override { return -1; }
  int32_t GpuInput(int32_t, VexaGpuTensor*, const InferenceParams*) override { return -1; }
  int32_t GpuExtract(const char*, VexaGpuTensor*, const InferenceParams*) override { return -1; }
  int32_t GpuExtract(int32_t, VexaGpuTensor*, const InferenceParams*) override { return -1; }
};

// An inference object whose tensors are FakeTensors of one layout; the
// calls no filter makes answer "not supported". A double adds LoadModel and
// CreateExtractor.
class FakeInferenceBase : public VexaInference {
 public:
  explicit FakeInferenceBase(Layout layout = Layout::kDense) : layout_(layout) {}
  VexaTensor* CreateTensor() override { return new FakeTensor(layout_); }
  VexaTensor* CreateTensor(int32_t w, int32_t h) override {
    return new FakeTensor(w, h, 1, layout_);
  }
  VexaTensor* CreateTensor(int32_t w, int32_t h, int32_t c) override {
    return new FakeTensor(w, h, c, layout_);
  }
  using VexaInference::CreateExtractor;
  void CreateExtractor(VexaExtractor** out) override { *out = CreateExtractor(); }
  int32_t SetInputShapes(const std::vector<std::pair<int32_t, VexaTensor*>>&) override {
    return -1;
  }
  int32_t SetInputShapes(const std::vector<std::pair<std::string, VexaTensor*>>&) override {
    return -1;
  }
  size_t OutputCount() const override { return 0; }
  void* OpenCLContext() const override { return nullptr; }
  int32_t RegisterCustomLayer(const char*, VexaLayerCreator) override { return -1; }
  std::vector<int32_t> InputIndexes() const override { return {}; }
  std::vector<int32_t> OutputIndexes() const override { return {}; }

 private:
  Layout layout_;
};

}  // namespace fake_vexa_runtime

#endif  // TESTS_SRC_SUPPORT_FAKE_VEXA_RUNTIME_H_
