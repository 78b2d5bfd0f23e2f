#include "src/aiec/95m_amdf/aiec_filter_95m_amdf.h"

#include "src/aiec/aiec_filters.h"
#include "src/aiec/internal/aiec_gains.h"

namespace {

const aiec::GroupedLayout kLayout = {
    257,
    {{1, 17, {65, 4, 4}}, {2, 25, {33, 4, 32}}, {3, 33, {17, 4, 64}}, {4, 42, {9, 4, 96}}},
    {21, 29, 37, 45, 58},
    61,
    62,
    63,
    64,
    {{6, 77, {9, 4, 192}}, {7, 85, {9, 4, 192}}, {8, 93, {17, 4, 128}}, {9, 101, {33, 4, 64}}},
    4,
    107,
    514,
    72,
};

}  // namespace

AiecFilter95mAmdf::AiecFilter95mAmdf(InferenceFactory inference_factory)
    : FilterBase("Large-HiFi", aiec::MakeModel<aiec::GroupedModel>(inference_factory, &kLayout)),
      model_(static_cast<aiec::GroupedModel*>(runner())) {}

int AiecFilter95mAmdf::Process(const ZelSpectrumView* capture,
                               const ZelSpectrumView* far,
                               const ZelSpectrumView* error,
                               const ZelSpectrumView* echo,
                               int count,
                               float* gains,
                               float* value) {
  if (const int checked = CheckOutputs(count, gains, value))
    return checked;
  const int written = count > kBins ? count : kBins;
  for (int k = 0; k < written; ++k)
    gains[k] = 1.0f;
  *value = 0.0f;
  // Not loaded covers a filter without a model object as well.
  if (enabled() == 0)
    return kZelAiFilterOk;
  if (!loaded())
    return kZelAiFilterModelNotLoaded;
  if (!SpectraHold({capture, far, error, echo}, kBins))
    return kZelAiFilterNotSupported;

  aiec::CompressedFeatures(capture, far, error, echo, kBins, kBins, features_);
  float v = 0.0f;
  if (!model_->Run(features_, mask_, &v)) {
    LogInferenceError();
    return kZelAiFilterInferenceFailed;
  }
  *value = v;
  for (int k = 0; k < kBins; ++k) {
    const float a = mask_[k], b = mask_[kBins + k];
    const float er = error->real[k], ei = error->imag[k];
    const float sr = a * er - b * ei, si = a * ei + b * er;
    const float masked_power = sr * sr + si * si;
    const float error_power = er * er + ei * ei;
    const float r = aiec::PowerLawRatio(aiec::MaskedRatio(masked_power, error_power));
    gains[k] = aiec::LimitedGain(r, masked_power, error_power);
  }
  if (count > kBins) {
    const float mean = aiec::TopQuarterMean(gains);
    for (int k = kBins; k < count; ++k)
      gains[k] = mean;
  }
  return kZelAiFilterOk;
}

AiecFilter* CreateAiecFilter95mAmdf(InferenceFactory inference_factory) {
  return new (std::nothrow) AiecFilter95mAmdf(inference_factory);
}
