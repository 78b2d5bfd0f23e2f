/*
 * Turns the error and echo-estimate spectra into six columns of 512 values, runs a flat network on
 * them and copies its answer to the caller's gains. The work arrays are members, and fast_ and
 * slow_ are handed to Pcen on each frame without being cleared here. When the network run fails,
 * the error is logged and the gains are not filled from the network.
 */
#include "src/aiec/internal/aiec_pcen_filter.h"

#include <math.h>

namespace aiec {

namespace {

constexpr Shape kColumn = {1, 512, 0};
const Shape kInputs[] = {kColumn, kColumn, kColumn, kColumn, kColumn, kColumn};
// The six inputs take blobs 0 to 5, so the states are bound from blob 6 on.
const StateSpec kStates[] = {
    {6, 554, {32, 64, 0}},
    {7, 553, {32, 64, 0}},
    {8, 552, {32, 64, 0}},
};
const OutputSpec kOutputs[] = {{551, 512, false}};
// The last field refreshes the states before the gains are read, so a run ends in kOk or kFailed,
// and Process need only test for kOk.
const FlatLayout kLayout = {kInputs, 6, kStates, 3, kOutputs, 1, true};

}  // namespace

PcenFilter::PcenFilter(const char* model_name,
                       const float* weights,
                       InferenceFactory inference_factory)
    : FilterBase(model_name, MakeModel<FlatModel>(inference_factory, &kLayout)),
      model_(static_cast<FlatModel*>(runner())),
      weights_(weights) {}

int PcenFilter::Process(const ZelSpectrumView* /*capture*/,
                        const ZelSpectrumView* /*far*/,
                        const ZelSpectrumView* error,
                        const ZelSpectrumView* echo,
                        int count,
                        float* gains,
                        float* value) {
  constexpr NeutralOutputs kNeutral = {0, 1.0f, true};
  int status = kZelAiFilterOk;
  // model_ may be null, so nothing below may run unless this succeeds.
  if (!ReadyToRun(kNeutral, count, gains, value, {error, echo}, kBins, &status))
    return status;

  for (int k = 0; k < kBins; ++k) {
    const float yr = echo->real[k], yi = echo->imag[k];
    const float er = error->real[k], ei = error->imag[k];
    // An echo bin of 3 + 4i gives 10. Echo fills entries 0 to 511 and error 512 to 1023, the split
    // that the kBins offsets below rely on.
    magnitudes_[k] = 2.0f * sqrtf(yr * yr + yi * yi);
    magnitudes_[kBins + k] = 2.0f * sqrtf(er * er + ei * ei);
  }
  Pcen(weights_, magnitudes_, fast_, slow_, pcen_, ratio_);
  for (int k = 0; k < kBins; ++k) {
    scaled_[0][k] = 2.0f * echo->imag[k] * ratio_[k];
    scaled_[1][k] = 2.0f * echo->real[k] * ratio_[k];
    scaled_[2][k] = 2.0f * error->imag[k] * ratio_[kBins + k];
    scaled_[3][k] = 2.0f * error->real[k] * ratio_[kBins + k];
  }
  // Error PCEN magnitudes, echo-estimate PCEN magnitudes, Ŷ' imaginary and
  // real, E' imaginary and real.
  const float* inputs[] = {pcen_ + kBins, pcen_, scaled_[0], scaled_[1], scaled_[2], scaled_[3]};
  float* outputs[] = {network_gains_};
  if (model_->Run(inputs, outputs) != FlatModel::Result::kOk) {
    LogInferenceError();
    return kZelAiFilterInferenceFailed;
  }
  // A count of 256 copies 256 gains and skips the second loop; a count of 1024 copies 512 and
  // fills the other 512 with the last one.
  const int modelled = count < kBins ? count : kBins;
  for (int k = 0; k < modelled; ++k)
    gains[k] = network_gains_[k];
  for (int k = kBins; k < count; ++k)
    gains[k] = network_gains_[kBins - 1];
  return kZelAiFilterOk;
}

}  // namespace aiec
