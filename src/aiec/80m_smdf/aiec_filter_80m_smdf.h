// AiecFilter80mSmdf ("Large-KTV-32K-ICCRN"): the karaoke member of the two
// PCEN AI echo filters (aiec::PcenFilter says how they work) for 32 kHz
// frames. Made by CreateAiecFilter80mSmdf (src/aiec/aiec_filters.h), which
// also says what threads, ownership and errors are.
#ifndef SRC_AIEC_80M_SMDF_AIEC_FILTER_80M_SMDF_H_
#define SRC_AIEC_80M_SMDF_AIEC_FILTER_80M_SMDF_H_

#include "src/aiec/internal/aiec_pcen_filter.h"

class AiecFilter80mSmdf : public aiec::PcenFilter {
 public:
  explicit AiecFilter80mSmdf(InferenceFactory inference_factory);

  // The class's PCEN weights: aiec::kPcenEntries values of four decimals in
  // [0.0016, 0.9711], echo-estimate entries first.
  // Beyond the first four entries of each half they are generated, so
  // models trained on the real table do not match (aiec::PcenFilter's
  // departures).
  static const float* Weights();
};

#endif  // SRC_AIEC_80M_SMDF_AIEC_FILTER_80M_SMDF_H_
