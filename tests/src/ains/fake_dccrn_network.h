// A stand-in for the DCCRN network behind VexaInference, for the filter's
// tests of its own arithmetic and of networks that misbehave, and for the
// benchmark of the filter's own work (the filter on the real runtime with a
// network checked against PyTorch: tests/sdk/common/vexa_inference/
// dccrn_network_test.cc). It answers every blob the filter binds with a
// tensor of the model files' shapes. Band gains are f / (f + knee) of the
// 72 features (or one constant, which may lie outside [0, 1]); each
// recurrent state comes back as the state fed in plus one, so a test can
// count runs and see the feedback. Every failure and shape the filter must
// survive can be switched on. Test-only.
#ifndef TESTS_SRC_AINS_FAKE_DCCRN_NETWORK_H_
#define TESTS_SRC_AINS_FAKE_DCCRN_NETWORK_H_

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/common/vexa_inference/inference_impl.h"
#include "tests/src/support/fake_vexa_runtime.h"

namespace dccrn_test {

struct Shape {
  int32_t w, h, c;
};

constexpr int kInputCount = 10;
constexpr int32_t kGainsBlob = 78;
// Inputs 0..9 as the model files fix them, and the output each state input
// is fed from (-1: the features and their history).
constexpr Shape kInputShapes[kInputCount] = {{72, 1, 1},  {72, 2, 1},  {72, 1, 24}, {36, 1, 24},
                                             {18, 1, 48}, {144, 2, 1}, {18, 1, 96}, {18, 1, 96},
                                             {36, 1, 48}, {72, 2, 24}};
constexpr int32_t kStateSources[kInputCount] = {-1, -1, 15, 22, 29, 44, 50, 58, 67, 77};

// Dense tensors: channels follow each other without padding.
using fake_vexa_runtime::FakeTensor;

// What the network does and what it saw, shared by a test and the objects
// that CreateFakeInference makes while it is installed.
struct FakeNetwork {
  // Behaviour.
  int32_t load_result = 0;
  float gain_knee = 5.0f;
  std::optional<float> constant_gain;  // used instead of the knee when set
  bool extractor_fails = false;
  int32_t failing_input = -1;            // Input of this index answers -1
  int32_t failing_blob = -1;             // Extract of this blob answers -1
  std::map<int32_t, Shape> blob_shapes;  // outputs answered in another shape
  // The benchmark's mode: no inputs recorded, no shape checks, and states
  // answered as they are (the filter's own work is what it measures).
  bool lean = false;
  // Record.
  std::vector<std::pair<std::string, std::string>> loads;  // (param, weights)
  int inferences_made = 0;
  int inferences_deleted = 0;
  int runs = 0;  // gains extracted
  std::vector<float> last_inputs[kInputCount];
  std::vector<float> scratch;  // a state while its output is made
};

// The network a new inference object is made for; set by the test.
inline FakeNetwork*& InstalledNetwork() {
  static FakeNetwork* network = nullptr;
  return network;
}

class FakeExtractor : public fake_vexa_runtime::FakeExtractorBase {
 public:
  explicit FakeExtractor(FakeNetwork* network) : network_(network) {}
  int32_t Extract(const char*, VexaTensor*) override { return -1; }
  int32_t Input(const char*, VexaTensor*) override { return -1; }

  int32_t Input(int32_t index, VexaTensor* in) override {
    if (in == nullptr || index < 0 || index >= kInputCount || index == network_->failing_input)
      return -1;
    inputs_[index] = in;
    return 0;
  }

  int32_t Extract(int32_t blob, VexaTensor* out) override {
    FakeTensor* tensor = dynamic_cast<FakeTensor*>(out);
    if (tensor == nullptr || blob == network_->failing_blob)
      return -1;
    if (!network_->lean && !InputsAsBound())
      return -1;
    if (blob == kGainsBlob) {
      ++network_->runs;
      for (int i = 0; !network_->lean && i < kInputCount; ++i) {
        const float* data = inputs_[i]->Data();
        network_->last_inputs[i].assign(data, data + inputs_[i]->Total());
      }
      Answer(blob, {72, 1, 1}, out);
      const float* features = inputs_[0]->Data();
      float* values = tensor->Data();
      const size_t count = std::min<size_t>(tensor->Total(), 72);
      for (size_t i = 0; i < count; ++i) {
        values[i] = network_->constant_gain.has_value()
                        ? *network_->constant_gain
                        : features[i] / (features[i] + network_->gain_knee);
      }
      return 0;
    }
    for (int i = 0; i < kInputCount; ++i) {
      if (kStateSources[i] != blob)
        continue;
      if (network_->lean && out == inputs_[i])
        return 0;
      // Copy the state first: |out| may be the bound input itself.
      std::vector<float>& state = network_->scratch;
      state.assign(inputs_[i]->Data(), inputs_[i]->Data() + inputs_[i]->Total());
      Answer(blob, kInputShapes[i], out);
      float* next = tensor->Data();
      for (size_t k = 0; k < tensor->Total(); ++k)
        next[k] = k < state.size() ? state[k] + 1.0f : 1.0f;
      return 0;
    }
    return -1;
  }

 private:
  // A network is fed tensors of its input shapes; anything else fails here.
  bool InputsAsBound() const {
    for (int i = 0; i < kInputCount; ++i) {
      const FakeTensor* in = dynamic_cast<const FakeTensor*>(inputs_[i]);
      if (in == nullptr || in->Width() != kInputShapes[i].w || in->Height() != kInputShapes[i].h ||
          in->Channels() != kInputShapes[i].c)
        return false;
    }
    return true;
  }

  void Answer(int32_t blob, Shape shape, VexaTensor* out) const {
    const auto forced = network_->blob_shapes.find(blob);
    const Shape answered = forced != network_->blob_shapes.end() ? forced->second : shape;
    static_cast<FakeTensor*>(out)->Resize(answered.w, answered.h, answered.c);
  }

  FakeNetwork* network_;
  VexaTensor* inputs_[kInputCount] = {};
};

class FakeInference : public fake_vexa_runtime::FakeInferenceBase {
 public:
  explicit FakeInference(FakeNetwork* network) : network_(network) { ++network_->inferences_made; }
  ~FakeInference() override { ++network_->inferences_deleted; }
  int32_t LoadModel(const char* param_path, const char* weight_path) override {
    network_->loads.emplace_back(param_path, weight_path);
    return network_->load_result;
  }
  using FakeInferenceBase::CreateExtractor;
  VexaExtractor* CreateExtractor() override {
    return network_->extractor_fails ? nullptr : new FakeExtractor(network_);
  }
  // The model files' inputs and outputs.
  size_t OutputCount() const override { return 9; }
  std::vector<int32_t> InputIndexes() const override { return {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}; }
  std::vector<int32_t> OutputIndexes() const override {
    return {15, 22, 29, 44, 50, 58, 67, 77, 78};
  }

 private:
  FakeNetwork* network_;
};

// The InferenceFactory of the tests: an object over the installed network,
// or null when none is installed.
inline VexaInference* CreateFakeInference() {
  FakeNetwork* network = InstalledNetwork();
  return network != nullptr ? new FakeInference(network) : nullptr;
}

}  // namespace dccrn_test

#endif  // TESTS_SRC_AINS_FAKE_DCCRN_NETWORK_H_
