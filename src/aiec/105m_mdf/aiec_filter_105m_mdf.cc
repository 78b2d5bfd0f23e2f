/*
 * Turns one frame of four spectra into a gain per bin and one value for the frame. Process first
 * lets ReadyToRun settle whether the network may run, then runs it and converts its mask and raw
 * value. The network's shape comes from kLayout, which the constructor passes to the base by
 * address.
 */
#include "src/aiec/105m_mdf/aiec_filter_105m_mdf.h"

#include "src/aiec/aiec_filters.h"
#include "src/aiec/internal/aiec_gains.h"

namespace {

const aiec::GroupedLayout kLayout = {
    513,
    {{2, 18, {65, 4, 4}}, {3, 26, {33, 4, 32}}, {4, 34, {17, 4, 64}}, {5, 43, {9, 4, 96}}},
    {22, 30, 38, 46, 59},
    62,
    63,
    64,
    65,
    {{1, 77, {96, 1, 0}},
     {7, 86, {9, 4, 192}},
     {8, 94, {9, 4, 192}},
     {9, 102, {17, 4, 128}},
     {10, 110, {33, 4, 64}}},
    5,
    118,
    513,
    81,
};

}  // namespace

AiecFilter105mMdf::AiecFilter105mMdf(InferenceFactory inference_factory)
    : GroupedFilter("Large-KTV-32K", &kLayout, inference_factory) {}

int AiecFilter105mMdf::Process(const ZelSpectrumView* capture,
                               const ZelSpectrumView* far,
                               const ZelSpectrumView* error,
                               const ZelSpectrumView* echo,
                               int count,
                               float* gains,
                               float* value) {
  constexpr aiec::NeutralOutputs kNeutral = {kBins, 0.0f, true};
  int status = kZelAiFilterOk;
  if (!ReadyToRun(kNeutral, count, gains, value, {capture, far, error, echo}, count, &status))
    return status;

  // A local result, so a failed run returns without this method touching gains or *value.
  float v = 0.0f;
  if (!RunNetwork(capture, far, error, echo, count, &v))
    return kZelAiFilterInferenceFailed;
  *value = aiec::ScaledValue105m(v);
  const float* mask = this->mask();
  for (int k = 0; k < count; ++k) {
    const float error_power = error->real[k] * error->real[k] + error->imag[k] * error->imag[k];
    // The mask is applied without a residual, so the error power stands in both places, where the
    // 140m filter passes its masked power first.
    gains[k] = aiec::LimitedGain(mask[k], error_power, error_power);
  }
  return kZelAiFilterOk;
}

AiecFilter* CreateAiecFilter105mMdf(InferenceFactory inference_factory) {
  // Gives null instead of throwing when memory runs out.
  return new (std::nothrow) AiecFilter105mMdf(inference_factory);
}
