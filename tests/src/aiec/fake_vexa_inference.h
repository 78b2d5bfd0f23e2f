// A scripted stand-in for the neural-network runtime behind VexaInference,
// for the AI echo filters' tests and benchmark: the runtime has no recurrent
// or convolution layers for these networks, so each extracted blob gets the
// shape and values that the script names for its index. Test-only.
//
// Tensors are the padded ones of tests/src/support/fake_vexa_runtime.h:
// channels laid out with a stride rounded up to four floats, as the runtime
// does, the padding holding kPadding, so a reader that strays into it shows.
#ifndef TESTS_SRC_AIEC_FAKE_VEXA_INFERENCE_H_
#define TESTS_SRC_AIEC_FAKE_VEXA_INFERENCE_H_

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sdk/common/vexa_inference/inference_impl.h"
#include "tests/src/support/fake_vexa_runtime.h"

namespace aiec_test {

using fake_vexa_runtime::FakeTensor;

struct FakeBlob {
  int32_t w, h, c;
  std::vector<float> values;  // cycled over the blob
};

// What the fakes do and what they saw. The factory reads the script that
// is current when it is called (SetScript).
struct FakeScript {
  // LoadModel's answer, and the (param, weight) paths it was given.
  int32_t load_result = 0;
  std::vector<std::pair<std::string, std::string>> loads;
  // Per blob index: the shape and values an extract gives. A blob without
  // an entry keeps the shape of a non-empty target (a state) and gets
  // |state_value| (while |record| is set); into an empty target it gives
  // one 0.
  std::map<int32_t, FakeBlob> blobs;
  float state_value = 0.25f;
  // Called instead of the table when set; answers the extract's result.
  std::function<int32_t(int32_t blob, FakeTensor* out)> on_extract;
  // Extracts of these blobs answer -100; of |emptied| ones, an empty tensor.
  std::set<int32_t> failing;
  std::set<int32_t> emptied;
  // Records: every bound blob's logical values and shape, the latest
  // binding winning; the extract order; objects made and deleted. Bound
  // values and the extract order are kept only while |record| is set.
  bool record = true;
  std::map<int32_t, FakeTensor> bound;
  std::vector<int32_t> extracted;
  int32_t extractors = 0;
  int32_t inferences = 0;
  int32_t inferences_deleted = 0;
};

inline FakeScript*& CurrentScript() {
  static FakeScript* script = nullptr;
  return script;
}
inline void SetScript(FakeScript* script) {
  CurrentScript() = script;
}

class FakeExtractor : public fake_vexa_runtime::FakeExtractorBase {
 public:
  explicit FakeExtractor(FakeScript* script) : script_(script) {}
  int32_t Extract(const char*, VexaTensor*) override { return -1; }
  int32_t Extract(int32_t blob, VexaTensor* out) override {
    if (out == nullptr)
      return -1;
    if (script_->record)
      script_->extracted.push_back(blob);
    if (script_->failing.count(blob))
      return -100;
    auto* tensor = static_cast<FakeTensor*>(out);
    if (script_->emptied.count(blob)) {
      *tensor = FakeTensor(fake_vexa_runtime::Layout::kPadded);
      return 0;
    }
    if (script_->on_extract)
      return script_->on_extract(blob, tensor);
    auto found = script_->blobs.find(blob);
    if (found != script_->blobs.end()) {
      tensor->Resize(found->second.w, found->second.h, found->second.c);
      tensor->SetValues(found->second.values);
    } else if (!tensor->Empty()) {
      if (script_->record)  // a benchmark leaves states as they are
        tensor->SetValues({script_->state_value});
    } else {
      tensor->Resize(1, 1, 1);
    }
    return 0;
  }
  int32_t Input(const char*, VexaTensor*) override { return -1; }
  int32_t Input(int32_t blob, VexaTensor* in) override {
    if (in == nullptr)
      return -1;
    if (script_->record)
      script_->bound[blob] = *static_cast<FakeTensor*>(in);
    return 0;
  }

 private:
  FakeScript* script_;
};

class FakeInference : public fake_vexa_runtime::FakeInferenceBase {
 public:
  explicit FakeInference(FakeScript* script)
      : FakeInferenceBase(fake_vexa_runtime::Layout::kPadded), script_(script) {
    ++script_->inferences;
  }
  ~FakeInference() override { ++script_->inferences_deleted; }
  int32_t LoadModel(const char* param_path, const char* weight_path) override {
    script_->loads.emplace_back(param_path ? param_path : "", weight_path ? weight_path : "");
    return script_->load_result;
  }
  using FakeInferenceBase::CreateExtractor;
  VexaExtractor* CreateExtractor() override {
    ++script_->extractors;
    return new FakeExtractor(script_);
  }

 private:
  FakeScript* script_;
};

// The InferenceFactory the filters are given in tests.
inline VexaInference* MakeFakeInference() {
  return new FakeInference(CurrentScript());
}

}  // namespace aiec_test

#endif  // TESTS_SRC_AIEC_FAKE_VEXA_INFERENCE_H_
