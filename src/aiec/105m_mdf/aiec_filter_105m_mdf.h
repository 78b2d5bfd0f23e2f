// AiecFilter105mMdf ("Large-KTV-32K"): AI echo cancellation for 32 kHz
// frames (513 bins). A three-stage network with nine frequency groups reads
// the compressed magnitudes of the capture, far-end, error and echo-estimate
// spectra and answers a real mask per bin and a value v; the gains are the
// mask's magnitude limited to 1, the frame's value min(10 v, 1).
//
// Made by CreateAiecFilter105mMdf (src/aiec/aiec_filters.h), which also
// says what threads, ownership and errors are. Disabled, failing or not
// loaded it answers gains of 1 and the value 0.
#ifndef SRC_AIEC_105M_MDF_AIEC_FILTER_105M_MDF_H_
#define SRC_AIEC_105M_MDF_AIEC_FILTER_105M_MDF_H_

#include "src/aiec/internal/aiec_grouped_filter.h"

// 513 bins; a real mask value per bin.
class AiecFilter105mMdf : public aiec::GroupedFilter<513, 513> {
 public:
  explicit AiecFilter105mMdf(InferenceFactory inference_factory);

  // Gains for bins 0 .. count-1 (count at most 513; gains[0..512] are
  // written).
  int Process(const ZelSpectrumView* capture,
              const ZelSpectrumView* far,
              const ZelSpectrumView* error,
              const ZelSpectrumView* echo,
              int count,
              float* gains,
              float* value) override;
};

#endif  // SRC_AIEC_105M_MDF_AIEC_FILTER_105M_MDF_H_
