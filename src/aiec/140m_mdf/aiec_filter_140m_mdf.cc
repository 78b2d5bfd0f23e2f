/*
 * Computes echo-suppression gains by feeding the error and echo-estimate spectra to a network and
 * comparing its enhanced bin with the error bin. Process fills inputs_, runs model_ into outputs_,
 * then reads both arrays again to form the gains, so inputs_ must stay unchanged until the last
 * loop ends. SetVariantFlag picks the gain formula for the Process calls that follow.
 */
#include "src/aiec/140m_mdf/aiec_filter_140m_mdf.h"

#include <math.h>

#include "src/aiec/aiec_filters.h"
#include "src/aiec/internal/aiec_gains.h"

namespace {

constexpr aiec::Shape kColumn = {1, 512, 0};
const aiec::Shape kInputs[] = {kColumn, kColumn, kColumn, kColumn, kColumn, kColumn};
const aiec::StateSpec kStates[] = {
    {6, 1387, {20, 64, 0}},  {7, 202, {2, 512, 5}},    {8, 308, {2, 512, 5}},
    {9, 1213, {2, 512, 5}},  {10, 1317, {2, 512, 5}},  {11, 345, {256, 2, 5}},
    {12, 360, {256, 16, 5}}, {13, 443, {128, 2, 5}},   {14, 458, {128, 16, 5}},
    {15, 541, {64, 2, 10}},  {16, 556, {64, 16, 10}},  {17, 639, {64, 2, 10}},
    {18, 654, {64, 16, 10}}, {19, 391, {256, 2, 5}},   {20, 406, {256, 16, 5}},
    {21, 489, {128, 2, 5}},  {22, 504, {128, 16, 5}},  {23, 587, {64, 2, 10}},
    {24, 602, {64, 16, 10}}, {25, 685, {64, 2, 10}},   {26, 700, {64, 16, 10}},
    {27, 730, {64, 2, 20}},  {28, 747, {64, 16, 20}},  {29, 816, {64, 2, 10}},
    {30, 831, {64, 16, 10}}, {31, 926, {128, 2, 5}},   {32, 941, {128, 16, 5}},
    {33, 1034, {256, 2, 5}}, {34, 1049, {256, 16, 5}}, {35, 854, {64, 2, 10}},
    {36, 869, {64, 16, 10}}, {37, 974, {128, 2, 5}},   {38, 989, {128, 16, 5}},
    {39, 1082, {256, 2, 5}}, {40, 1097, {256, 16, 5}},
};
// M, the imaginary part of R, the real part of R.
const aiec::OutputSpec kOutputs[] = {{1386, 512, false}, {1388, 512, false}, {1389, 512, false}};
// The counts 6, 35 and 3 must match the lengths of the arrays above. The order of kOutputs fixes
// which row of outputs_ holds M, the imaginary and the real part of R.
const aiec::FlatLayout kLayout = {kInputs, 6, kStates, 35, kOutputs, 3, false};

}  // namespace

AiecFilter140mMdf::AiecFilter140mMdf(InferenceFactory inference_factory)
    : FilterBase("Large-Speech-32K-ICCRN-CF",
                 aiec::MakeModel<aiec::FlatModel>(inference_factory, &kLayout)),
      model_(static_cast<aiec::FlatModel*>(runner())) {}

void AiecFilter140mMdf::SetVariantFlag(int flag) {
  mode_ = flag;
}

int AiecFilter140mMdf::Process(const ZelSpectrumView* /*capture*/,
                               const ZelSpectrumView* /*far*/,
                               const ZelSpectrumView* error,
                               const ZelSpectrumView* echo,
                               int count,
                               float* gains,
                               float* value) {
  // Nothing below assigns *value, so the constant 1.0 reaches the caller through these neutral
  // outputs.
  constexpr aiec::NeutralOutputs kNeutral = {0, 1.0f, true};
  int status = kZelAiFilterOk;
  // Asks for kBins rather than count, because the next loop reads all 512 bins even when fewer
  // gains are wanted.
  if (!ReadyToRun(kNeutral, count, gains, value, {error, echo}, kBins, &status))
    return status;

  for (int k = 0; k < kBins; ++k) {
    const float er = error->real[k], ei = error->imag[k];
    const float yr = echo->real[k], yi = echo->imag[k];
    inputs_[0][k] = 2.0f * er;
    inputs_[1][k] = 2.0f * ei;
    inputs_[2][k] = 2.0f * yr;
    inputs_[3][k] = 2.0f * yi;
    inputs_[4][k] = 2.0f * sqrtf(er * er + ei * ei);
    inputs_[5][k] = 2.0f * sqrtf(yr * yr + yi * yi);
  }
  const float* inputs[] = {inputs_[0], inputs_[1], inputs_[2], inputs_[3], inputs_[4], inputs_[5]};
  float* outputs[] = {outputs_[0], outputs_[1], outputs_[2]};
  if (model_->Run(inputs, outputs) != aiec::FlatModel::Result::kOk) {
    LogInferenceError();
    return kZelAiFilterInferenceFailed;
  }

  const float* mask = outputs_[0];
  const float* residual_imag = outputs_[1];
  const float* residual_real = outputs_[2];
  const int modelled = count < kBins ? count : kBins;
  for (int k = 0; k < modelled; ++k) {
    // Taken from the doubled inputs, not from error, so that the residual is added on the scale
    // the network worked in. The factor 2 cancels in the power ratio.
    const float er = inputs_[0][k], ei = inputs_[1][k];
    const float sr = mask[k] * er + residual_real[k];
    const float si = mask[k] * ei + residual_imag[k];
    const float masked_power = sr * sr + si * si;
    const float error_power = er * er + ei * ei;
    if (mode_ == 1) {
      const float r = aiec::PowerLawRatio(aiec::MaskedRatio(masked_power, error_power));
      gains[k] = aiec::LimitedGain(r, masked_power, error_power);
    } else {
      // With E = (3, 4) on the doubled scale, M = 0.5 and R = 0, the powers are 6.25 and 25 and
      // the gain is 0.5; R = (0, 6) raises it to about 1.63. The small term avoids 0 / 0 in a
      // silent bin.
      gains[k] = sqrtf(masked_power / (error_power + 1e-10f));
    }
  }
  // The network has no output for these bins. With count = 513, gains[512] is mask[511] as it is,
  // without residual or limit in either mode.
  for (int k = kBins; k < count; ++k)
    gains[k] = mask[kBins - 1];
  return kZelAiFilterOk;
}

AiecFilter* CreateAiecFilter140mMdf(InferenceFactory inference_factory) {
  return new (std::nothrow) AiecFilter140mMdf(inference_factory);
}
