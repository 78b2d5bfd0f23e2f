// AiecFilter95mMdf ("Large-KTV"): AI echo cancellation by a one-graph
// network made for 257 bins (a 512-point transform). It reads the
// compressed magnitudes of the four spectra and answers a complex mask for
// the error spectrum and a value v, which is the frame's value. v also
// drives a smoothed frame factor s (mode 1 scales every gain by it) and,
// for frames of more than 257 bins, an upper-band factor q that scales the
// mean gain of bins 192 to 255 into bins 256 and up.
//
// Made by CreateAiecFilter95mMdf (src/aiec/aiec_filters.h), which also says
// what threads, ownership and errors are. Disabled, failing or not loaded it
// answers gains of 1 and the value 0, except that a failure after the
// network delivered v (refreshing its states) answers v.
#ifndef SRC_AIEC_95M_MDF_AIEC_FILTER_95M_MDF_H_
#define SRC_AIEC_95M_MDF_AIEC_FILTER_95M_MDF_H_

#include "src/aiec/internal/aiec_filter_base.h"
#include "src/aiec/internal/aiec_models.h"

class AiecFilter95mMdf : public aiec::FilterBase {
 public:
  explicit AiecFilter95mMdf(InferenceFactory inference_factory);

  // Zeroes the network's tensors and the factors s and q.
  void Reset() override;
  // Reads bins 0 to 256 of each spectrum whatever |count| is (each must hold
  // 257); writes gains 0 .. max(count, 257)-1.
  int Process(const ZelSpectrumView* capture,
              const ZelSpectrumView* far,
              const ZelSpectrumView* error,
              const ZelSpectrumView* echo,
              int count,
              float* gains,
              float* value) override;
  // The mode: 1 scales the gains by s, any other value leaves them.
  void SetVariantFlag(int flag) override;

 private:
  static constexpr int kBins = 257;

  aiec::FlatModel* model_;        // owned by the base; null without a model object
  float smoothed_factor_ = 0.0f;  // s
  float upper_factor_ = 0.0f;     // q
  int mode_ = 1;
  float features_[4 * kBins] = {};
  float mask_[2 * kBins] = {};  // real parts, then imaginary parts
};

#endif  // SRC_AIEC_95M_MDF_AIEC_FILTER_95M_MDF_H_
