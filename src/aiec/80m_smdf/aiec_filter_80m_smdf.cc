#include "src/aiec/80m_smdf/aiec_filter_80m_smdf.h"

#include "src/aiec/aiec_filters.h"

namespace {

// The weights that the karaoke models were trained with at the front of
// each half, to four decimals; the rest of the table spreads over the
// trained range at the same precision.
constexpr float kEchoHead[] = {0.005f, 0.8821f, 0.6785f, 0.5994f};
constexpr float kErrorHead[] = {0.9711f, 0.0016f, 0.0663f, 0.6608f};

}  // namespace

const float* AiecFilter80mSmdf::Weights() {
  static const aiec::PcenWeights table({kEchoHead, kErrorHead, 4, 0.0016f, 0.9711f, 4});
  return table.values;
}

AiecFilter80mSmdf::AiecFilter80mSmdf(InferenceFactory inference_factory)
    : PcenFilter("Large-KTV-32K-ICCRN", Weights(), inference_factory) {}

AiecFilter* CreateAiecFilter80mSmdf(InferenceFactory inference_factory) {
  return new (std::nothrow) AiecFilter80mSmdf(inference_factory);
}
