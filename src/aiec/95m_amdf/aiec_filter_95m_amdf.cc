/*
 * Turns one 257-bin frame into bounded gains with the grouped network. Process lets ReadyToRun
 * write the neutral outputs and settle the early answers, then RunNetwork fills the mask and v.
 * Each bin's powers then pass through MaskedRatio, PowerLawRatio and LimitedGain. The bins above
 * 256 come last, because their gain is a mean of gains just computed.
 */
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
    : GroupedFilter("Large-HiFi", &kLayout, inference_factory) {}

int AiecFilter95mAmdf::Process(const ZelSpectrumView* capture,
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

  // v stays local until the run succeeds, so a failed run leaves the neutral value 0 in place.
  float v = 0.0f;
  if (!RunNetwork(capture, far, error, echo, kBins, &v))
    return kZelAiFilterInferenceFailed;
  *value = v;
  const float* mask = this->mask();
  for (int k = 0; k < kBins; ++k) {
    const aiec::BinPowers power =
        aiec::ComplexMaskedPowers(mask[k], mask[kBins + k], error->real[k], error->imag[k]);
    // LimitedGain applies r on top of the masked power, so a ratio of 0.5 gives r of about 0.84
    // and a gain near 0.42.
    const float r = aiec::PowerLawRatio(aiec::MaskedRatio(power.masked, power.error));
    gains[k] = aiec::LimitedGain(r, power.masked, power.error);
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
