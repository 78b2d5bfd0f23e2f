// AiecFilter95mAmdf ("Large-HiFi"): AI echo cancellation by a network made
// for 257 bins (a 512-point transform). A three-stage network with nine
// frequency groups reads the compressed magnitudes of the four spectra and
// answers a complex mask for the error spectrum and a value v, which is the
// frame's value. The masked error becomes a bounded gain through a power
// law; bins above 256 of a larger frame take the mean gain of bins 192 to
// 255.
//
// Made by CreateAiecFilter95mAmdf (src/aiec/aiec_filters.h), which also
// says what threads, ownership and errors are. Disabled, failing or not
// loaded it answers gains of 1 and the value 0.
#ifndef SRC_AIEC_95M_AMDF_AIEC_FILTER_95M_AMDF_H_
#define SRC_AIEC_95M_AMDF_AIEC_FILTER_95M_AMDF_H_

#include "src/aiec/internal/aiec_grouped_filter.h"

// 257 bins; the mask's real parts, then its imaginary parts.
class AiecFilter95mAmdf : public aiec::GroupedFilter<257, 2 * 257> {
 public:
  explicit AiecFilter95mAmdf(InferenceFactory inference_factory);

  // Reads bins 0 to 256 of each spectrum whatever |count| is (each must hold
  // 257); writes gains 0 .. max(count, 257)-1.
  int Process(const ZelSpectrumView* capture,
              const ZelSpectrumView* far,
              const ZelSpectrumView* error,
              const ZelSpectrumView* echo,
              int count,
              float* gains,
              float* value) override;
};

#endif  // SRC_AIEC_95M_AMDF_AIEC_FILTER_95M_AMDF_H_
