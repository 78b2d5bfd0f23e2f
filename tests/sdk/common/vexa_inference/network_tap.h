// What a filter feeds its network and reads back, recorded on the real
// adapter and runtime: the inference object a filter's factory makes wraps
// the real one, and its extractors copy the values of the inputs bound
// (those the tap watches) and of every blob extracted. Also the enciphered
// model files the filters load, written from a plain param text and weight
// blob.
//
// Threads: one test thread; the tap and the packing choice are globals
// because a filter's inference factory is a plain function.
#ifndef TESTS_SDK_COMMON_VEXA_INFERENCE_NETWORK_TAP_H_
#define TESTS_SDK_COMMON_VEXA_INFERENCE_NETWORK_TAP_H_

#include <math.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "nn_runtime/net.h"
#include "nn_runtime/runtime_hooks.h"
#include "sdk/common/vexa_inference/inference_impl.h"
#include "tests/sdk/common/vexa_inference/forwarding_inference.h"

namespace network_tap {

using forwarding_inference::ReadFile;
using forwarding_inference::TensorValues;

// The model files of FOLDER/NAME.param.txt and FOLDER/NAME.bin.raw as they
// are stored: FOLDER/NAME.param and FOLDER/NAME.bin.
inline void WriteModelFiles(const std::string& folder, const std::string& name) {
  const std::string base = folder + "/" + name;
  ASSERT_TRUE(forwarding_inference::EncipherModelFile(base + ".param.txt", base + ".param",
                                                      mirava::vexa::kParamKeySet, 0));
  ASSERT_TRUE(forwarding_inference::EncipherModelFile(base + ".bin.raw", base + ".bin",
                                                      mirava::vexa::kModelKeySet,
                                                      mirava::vexa::kModelPrefixSize));
}

// Per blob, the values of each call in call order; inputs only of the
// watched indexes, or of every index while none is named.
struct Tap {
  std::set<int32_t> watched_inputs;
  std::map<int32_t, std::vector<std::vector<float>>> inputs;
  std::map<int32_t, std::vector<std::vector<float>>> outputs;
};
inline Tap* g_tap = nullptr;
inline bool g_packing = true;

// Passes every call to the real extractor and copies into the tap.
class TapExtractor : public forwarding_inference::ForwardingExtractor {
 public:
  using ForwardingExtractor::ForwardingExtractor;
  int32_t Extract(const char* name, VexaTensor* out) override { return real()->Extract(name, out); }
  int32_t Input(const char* name, VexaTensor* in) override { return real()->Input(name, in); }
  int32_t Input(int32_t index, VexaTensor* in) override {
    if (g_tap != nullptr && in != nullptr &&
        (g_tap->watched_inputs.empty() || g_tap->watched_inputs.count(index) != 0))
      g_tap->inputs[index].push_back(TensorValues(in));
    return real()->Input(index, in);
  }
  int32_t Extract(int32_t blob, VexaTensor* out) override {
    const int32_t result = real()->Extract(blob, out);
    if (result == 0 && g_tap != nullptr)
      g_tap->outputs[blob].push_back(TensorValues(out));
    return result;
  }
};

class TapInference : public forwarding_inference::ForwardingInference {
 public:
  using ForwardingInference::ForwardingInference;

 protected:
  VexaExtractor* Wrap(VexaExtractor* real) override { return new TapExtractor(real); }
};

// The real inference object, packing as g_packing says, wrapped.
inline VexaInference* CreateTappedInference() {
  VexaInferenceOptions options;
  options.packing = g_packing;
  return new TapInference(CreateVexaInference(options));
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

}  // namespace network_tap

#endif  // TESTS_SDK_COMMON_VEXA_INFERENCE_NETWORK_TAP_H_
