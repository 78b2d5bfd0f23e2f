/*
 * Runs the flat network on a 257-bin frame and shapes its mask by the confidence-like use of v.
 * Process writes neutral outputs through ReadyToRun, builds the features, runs the model, and only
 * then moves the smoothed factors on, so a failed frame leaves both as they were. The factors
 * carry over from frame to frame until Reset clears them.
 */
#include "src/aiec/95m_mdf/aiec_filter_95m_mdf.h"

#include "src/aiec/aiec_filters.h"
#include "src/aiec/internal/aiec_gains.h"

namespace {

const aiec::Shape kInputs[] = {{257, 4, 1}};
const aiec::StateSpec kStates[] = {
    {1, 65, {65, 4, 4}},    {2, 64, {33, 4, 32}},   {3, 63, {17, 4, 64}},   {4, 62, {9, 4, 96}},
    {5, 89, {128, 1, 0}},   {6, 94, {128, 1, 0}},   {7, 99, {128, 1, 0}},   {8, 104, {128, 1, 0}},
    {9, 109, {128, 1, 0}},  {10, 114, {128, 1, 0}}, {11, 119, {128, 1, 0}}, {12, 124, {128, 1, 0}},
    {13, 129, {128, 1, 0}}, {14, 193, {9, 4, 192}}, {15, 192, {9, 4, 192}}, {16, 191, {17, 4, 128}},
    {17, 190, {33, 4, 64}},
};
// The mask (real parts, then imaginary parts) and v, the first value of 197.
const aiec::OutputSpec kOutputs[] = {{196, 514, false}, {197, 1, true}};
const aiec::FlatLayout kLayout = {kInputs, 1, kStates, 17, kOutputs, 2, false};

}  // namespace

// The base is built first and stores the runner, so the cast reads a pointer that is already
// owned. It may be null, but Process does not reach model_ then, since a load needs a runner.
AiecFilter95mMdf::AiecFilter95mMdf(InferenceFactory inference_factory)
    : FilterBase("Large-KTV", aiec::MakeModel<aiec::FlatModel>(inference_factory, &kLayout)),
      model_(static_cast<aiec::FlatModel*>(runner())) {}

void AiecFilter95mMdf::Reset() {
  FilterBase::Reset();
  smoothed_factor_ = 0.0f;
  upper_factor_ = 0.0f;
}

void AiecFilter95mMdf::SetVariantFlag(int flag) {
  mode_ = flag;
}

int AiecFilter95mMdf::Process(const ZelSpectrumView* capture,
                              const ZelSpectrumView* far,
                              const ZelSpectrumView* error,
                              const ZelSpectrumView* echo,
                              int count,
                              float* gains,
                              float* value) {
  // Not loaded covers a filter without a model object as well.
  constexpr aiec::NeutralOutputs kNeutral = {kBins, 0.0f, false};
  int status = kZelAiFilterOk;
  if (!ReadyToRun(kNeutral, count, gains, value, {capture, far, error, echo}, kBins, &status))
    return status;

  aiec::CompressedFeatures(capture, far, error, echo, kBins, kBins, features_);
  float v = 0.0f;
  const float* inputs[] = {features_};
  float* outputs[] = {mask_, &v};
  const aiec::FlatModel::Result result = model_->Run(inputs, outputs);
  if (result != aiec::FlatModel::Result::kFailed)
    *value = v;  // delivered before the states were refreshed
  if (result != aiec::FlatModel::Result::kOk) {
    LogInferenceError();
    return kZelAiFilterInferenceFailed;
  }

  // Updated in every mode, so a switch to mode 1 continues from a current factor, not a stale one.
  smoothed_factor_ = aiec::SmoothedFactor95m(v, smoothed_factor_);
  const float scale = mode_ == 1 ? smoothed_factor_ : 1.0f;
  for (int k = 0; k < kBins; ++k) {
    const aiec::BinPowers power =
        aiec::ComplexMaskedPowers(mask_[k], mask_[kBins + k], error->real[k], error->imag[k]);
    const float g = aiec::MaskedRatio(power.masked, power.error);
    // Up to v = 0.8 the ratio counts twice, once here and once in the masked power: g = 0.5 gives
    // a gain near 0.25. Above 0.8 the factor is 1 and the gain stays near 0.5, before the scale.
    const float factor = (v > 0.8f ? 1.0f : g) * scale;
    gains[k] = aiec::LimitedGain(factor, power.masked, power.error);
  }
  if (count > kBins) {
    // Halving the old value lets the factor settle at twice the step. With v above 0.9 it goes
    // 0.5, 0.75, 0.875 towards 1; with v = 0.7 the step is 0.25 and it settles at 0.5.
    upper_factor_ = 0.5f * upper_factor_ + aiec::UpperStep95m(v);
    const float upper = upper_factor_ * aiec::TopQuarterMean(gains);
    // Starts at bin 256, replacing the gain the loop above gave it; the mean stops at bin 255 and
    // does not depend on it.
    for (int k = kBins - 1; k < count; ++k)
      gains[k] = upper;
  }
  return kZelAiFilterOk;
}

AiecFilter* CreateAiecFilter95mMdf(InferenceFactory inference_factory) {
  return new (std::nothrow) AiecFilter95mMdf(inference_factory);
}
