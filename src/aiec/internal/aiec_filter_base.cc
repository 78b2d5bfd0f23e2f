/*
 * Keeps the load state shared by the echo filters and gates each run on it. SetModelFilePath is
 * what sets loaded_, and ReadyToRun reads it together with the enable value before a class touches
 * its network. The runner is owned here, and its absence makes loading answer an error while the
 * other operations still work.
 */
#include "src/aiec/internal/aiec_filter_base.h"

#include <string.h>

#include "src/common/zel_log.h"

namespace aiec {

namespace {

// strcmp and strlen need a real string, so a null path is replaced before either sees it.
const char* OrEmpty(const char* path) {
  return path != nullptr ? path : "";
}

}  // namespace

VexaInference* MakeInference(InferenceFactory factory) {
  return factory != nullptr ? factory() : nullptr;
}

FilterBase::FilterBase(const char* model_name, ModelRunner* runner)
    : model_name_(model_name), runner_(runner) {}

FilterBase::~FilterBase() = default;

void FilterBase::Reset() {
  if (runner_ != nullptr)
    runner_->Reset();
}

void FilterBase::SetEnabled(int enabled) {
  enabled_ = enabled;
}

int FilterBase::IsEnabled() {
  return enabled_;
}

void FilterBase::SetVariantFlag(int /*flag*/) {}

int FilterBase::SetModelFilePath(const char* model_file_path, const char* proto_file_path) {
  if (runner_ == nullptr || !runner_->has_inference())
    return kZelAiFilterNoModelObject;
  model_file_path = OrEmpty(model_file_path);
  proto_file_path = OrEmpty(proto_file_path);
  // An unchanged pair is not loaded again, even after a failed load: the earlier outcome is
  // repeated until one of the paths differs.
  if (strcmp(model_file_path, model_file_path_) == 0 &&
      strcmp(proto_file_path, proto_file_path_) == 0)
    return loaded_ ? kZelAiFilterOk : kZelAiFilterModelNotLoaded;

  // The comparison is strict to leave room for the terminator: 2047 characters fit, 2048 do not.
  const bool fits = strlen(model_file_path) < sizeof(model_file_path_) &&
                    strlen(proto_file_path) < sizeof(proto_file_path_);
  if (fits) {
    loaded_ = runner_->Load(model_file_path, proto_file_path);
    // Stored whether or not the load succeeded, which is what lets the comparison above recognise
    // a failed pair. The extra byte copies the terminator.
    memcpy(model_file_path_, model_file_path, strlen(model_file_path) + 1);
    memcpy(proto_file_path_, proto_file_path, strlen(proto_file_path) + 1);
  } else {
    // Not loaded, and nothing remembered: any later path, the previous
    // ones included, loads again.
    loaded_ = false;
    model_file_path_[0] = '\0';
    proto_file_path_[0] = '\0';
  }
  if (loaded_)
    ZEL_LOG(kZelLogPlain, "Load AIEC %s Model Successful", model_name_);
  else
    ZEL_LOG(kZelLogAiModelLoadFailed, "Load AIEC %s Model Failed", model_name_);
  return loaded_ ? kZelAiFilterOk : kZelAiFilterModelNotLoaded;
}

int FilterBase::CheckOutputs(int count, const float* gains, const float* value) {
  if (gains == nullptr || value == nullptr)
    return kZelAiFilterNoModelObject;
  if (count < 1 || count > kMaxBins)
    return kZelAiFilterNotSupported;
  return kZelAiFilterOk;
}

// The pointer tests come before the bin count is read, and one unusable spectrum refuses the whole
// set.
bool FilterBase::SpectraHold(std::initializer_list<const ZelSpectrumView*> spectra, int bins) {
  for (const ZelSpectrumView* spectrum : spectra) {
    if (spectrum == nullptr || spectrum->real == nullptr || spectrum->imag == nullptr ||
        spectrum->bins < bins)
      return false;
  }
  return true;
}

bool FilterBase::ReadyToRun(const NeutralOutputs& neutral,
                            int count,
                            float* gains,
                            float* value,
                            std::initializer_list<const ZelSpectrumView*> spectra,
                            int bins,
                            int* result) const {
  *result = CheckOutputs(count, gains, value);
  if (*result != kZelAiFilterOk)
    return false;
  // A fixed neutral size wins over count: with 257 and a count of 100, 257 gains are written, so
  // the array must be larger than count suggests.
  const int written = neutral.gains > 0 ? neutral.gains : count;
  for (int k = 0; k < written; ++k)
    gains[k] = 1.0f;
  *value = neutral.value;
  // The order decides which answer wins. A disabled filter answers 0 even when it is not loaded,
  // and its spectra are not looked at, so they may be null.
  if (neutral.reports_no_model_object && runner_ == nullptr)
    *result = kZelAiFilterNoModelObject;
  else if (enabled_ == 0)
    *result = kZelAiFilterOk;
  else if (!loaded_)
    *result = kZelAiFilterModelNotLoaded;
  else if (!SpectraHold(spectra, bins))
    *result = kZelAiFilterNotSupported;
  else
    return true;
  return false;
}

void FilterBase::LogInferenceError() {
  ZEL_LOG(kZelLogAiInferenceFailed, "aiec model inference error");
}

}  // namespace aiec
