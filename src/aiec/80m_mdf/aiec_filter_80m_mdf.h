// AiecFilter80mMdf ("Large-Speech-32K-ICCRN"): the speech member of the two
// PCEN AI echo filters (aiec::PcenFilter says how they work) for 32 kHz
// frames. Made by CreateAiecFilter80mMdf (src/aiec/aiec_filters.h), which
// also says what threads, ownership and errors are.
#ifndef SRC_AIEC_80M_MDF_AIEC_FILTER_80M_MDF_H_
#define SRC_AIEC_80M_MDF_AIEC_FILTER_80M_MDF_H_

#include "src/aiec/internal/aiec_pcen_filter.h"

class AiecFilter80mMdf : public aiec::PcenFilter {
 public:
  explicit AiecFilter80mMdf(InferenceFactory inference_factory);

  // The class's PCEN weights: aiec::kPcenEntries values in [0.000016,
  // 0.99973], echo-estimate entries first.
  // Beyond the first four entries of each half they are generated, so
  // models trained on the real table do not match (aiec::PcenFilter's
  // departures).
  static const float* Weights();
};

#endif  // SRC_AIEC_80M_MDF_AIEC_FILTER_80M_MDF_H_
