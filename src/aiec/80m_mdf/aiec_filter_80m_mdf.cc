#include "src/aiec/80m_mdf/aiec_filter_80m_mdf.h"

#include "src/aiec/aiec_filters.h"

namespace {

// The weights that the speech models were trained with at the front of
// each half; the rest of the table spreads over the trained range.
constexpr float kEchoHead[] = {0.64747155f, 0.5074476f, 0.92709821f, 0.045583569f};
constexpr float kErrorHead[] = {0.99920684f, 0.063363530f, 0.00018212419f, 0.20518841f};

}  // namespace

const float* AiecFilter80mMdf::Weights() {
  static const aiec::PcenWeights table({kEchoHead, kErrorHead, 4, 0.000016f, 0.99973f, 0});
  return table.values;
}

AiecFilter80mMdf::AiecFilter80mMdf(InferenceFactory inference_factory)
    : PcenFilter("Large-Speech-32K-ICCRN", Weights(), inference_factory) {}

AiecFilter* CreateAiecFilter80mMdf(InferenceFactory inference_factory) {
  return new (std::nothrow) AiecFilter80mMdf(inference_factory);
}
