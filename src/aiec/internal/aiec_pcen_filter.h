// PcenFilter: the two 80m AI echo filters, which differ only in their PCEN
// weight table and their name. From the error and echo-estimate spectra of
// bins 0 to 511 it forms per-channel energy normalised (PCEN) magnitudes
// over a fast and a slow energy average and the spectra scaled by them; the
// network answers the 512 gains directly, and bins 512 and up repeat the
// gain of bin 511. The frame's value is always 1.0.
//
// The energy averages run for the filter's whole life: Reset and model
// loads leave them, so a reset filter sees other features than a new one.
//
// Departures from the described behaviour:
// - Each class's weight table is described as the 1024 weights its models
//   were trained with, of which only the first four entries of each half
//   are given (w[0..3] and w[512..515]). We use those eight and generate
//   the other 1016 (aiec::BuildPcenWeights): the golden-ratio sequence
//   frac(0.618034 j) over the entry index j, spread linearly onto the
//   table's given range, [0.000016, 0.99973] for AiecFilter80mMdf and
//   [0.0016, 0.9711] rounded to four decimals for AiecFilter80mSmdf. The
//   rest of the real tables is given nowhere, and the model files' blobs
//   carry no table. So a model trained on the real tables sees other PCEN
//   features than it learnt on, and its gains will not match; nothing
//   reports it.
#ifndef SRC_AIEC_INTERNAL_AIEC_PCEN_FILTER_H_
#define SRC_AIEC_INTERNAL_AIEC_PCEN_FILTER_H_

#include "src/aiec/internal/aiec_filter_base.h"
#include "src/aiec/internal/aiec_gains.h"
#include "src/aiec/internal/aiec_models.h"

namespace aiec {

class PcenFilter : public FilterBase {
 public:
  // Reads bins 0 to 511 of the error and echo-estimate spectra (each must
  // hold 512); writes gains 0 .. count-1.
  int Process(const ZelSpectrumView* capture,
              const ZelSpectrumView* far,
              const ZelSpectrumView* error,
              const ZelSpectrumView* echo,
              int count,
              float* gains,
              float* value) override;

 protected:
  // |weights|: kPcenEntries values that outlive the filter.
  PcenFilter(const char* model_name, const float* weights, InferenceFactory inference_factory);

 private:
  static constexpr int kBins = 512;

  FlatModel* model_;  // owned by the base; null without a model object
  const float* weights_;
  // Magnitudes V: echo-estimate bins, then error bins (2 |Ŷ|, 2 |E|).
  float magnitudes_[kPcenEntries] = {};
  float fast_[kPcenEntries] = {};
  float slow_[kPcenEntries] = {};
  float pcen_[kPcenEntries] = {};
  float ratio_[kPcenEntries] = {};
  // Ŷ' and E' (imaginary, real) as the network takes them.
  float scaled_[4][kBins] = {};
  float network_gains_[kBins] = {};
};

}  // namespace aiec

#endif  // SRC_AIEC_INTERNAL_AIEC_PCEN_FILTER_H_
