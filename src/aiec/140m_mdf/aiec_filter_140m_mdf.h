// AiecFilter140mMdf ("Large-Speech-32K-ICCRN-CF"): AI echo cancellation for
// 32 kHz frames from the error and echo-estimate spectra alone. The network
// reads the doubled spectra of bins 0 to 511 and their magnitudes and
// answers a real mask M and a complex residual R; the enhanced bin is
// M E + R. Mode 1 (the default) bounds its gain through a power law, any
// other mode takes its plain magnitude ratio (which may exceed 1). Bins 512
// and up get the mask of bin 511. The frame's value is always 1.0.
//
// Made by CreateAiecFilter140mMdf (src/aiec/aiec_filters.h), which also
// says what threads, ownership and errors are. Disabled, failing or not
// loaded it answers gains of 1.
#ifndef SRC_AIEC_140M_MDF_AIEC_FILTER_140M_MDF_H_
#define SRC_AIEC_140M_MDF_AIEC_FILTER_140M_MDF_H_

#include "src/aiec/internal/aiec_filter_base.h"
#include "src/aiec/internal/aiec_models.h"

class AiecFilter140mMdf : public aiec::FilterBase {
 public:
  explicit AiecFilter140mMdf(InferenceFactory inference_factory);

  // Reads bins 0 to 511 of the error and echo-estimate spectra (each must
  // hold 512); writes gains 0 .. count-1.
  int Process(const ZelSpectrumView* capture,
              const ZelSpectrumView* far,
              const ZelSpectrumView* error,
              const ZelSpectrumView* echo,
              int count,
              float* gains,
              float* value) override;
  void SetVariantFlag(int flag) override;

 private:
  static constexpr int kBins = 512;

  aiec::FlatModel* model_;  // owned by the base; null without a model object
  int mode_ = 1;
  // Network inputs: 2 E (real, imaginary), 2 Ŷ (real, imaginary), |2 E|, |2 Ŷ|.
  float inputs_[6][kBins] = {};
  // Network outputs: M, then the imaginary and the real part of R.
  float outputs_[3][kBins] = {};
};

#endif  // SRC_AIEC_140M_MDF_AIEC_FILTER_140M_MDF_H_
