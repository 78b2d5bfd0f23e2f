/*
 * Suppresses noise in 16-bit frames in place, hop by hop. Process and Process32khz both end in
 * LowbandProcess, which checks the layout and runs ProcessHop twice. Each hop is shifted into a
 * shared history and turned into spectra and pitch features; RunNetwork answers these with band
 * values, and the scaled spectrum is overlap-added back. State and the delay rings carry signal
 * from one hop to the next, so hops must arrive in order and Reset must have run before the first.
 * SetModelFilePath swaps the engine without touching that signal.
 */
#include "src/ains/percepnet/ains_filter_percepnet.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <vector>

#include "src/ains/internal/ains_band_steps.h"
#include "src/ains/internal/ains_model_paths.h"
#include "src/ains/percepnet/internal/percepnet_dsp.h"
#include "src/common/audio_ring_buffer.h"
#include "src/common/audio_utils.h"
#include "src/common/band_splitter.h"
#include "src/common/zel_fft.h"
#include "src/common/zel_log.h"
#include "third_party/pellan/pellan_inference_engine.h"

using namespace percepnet;

namespace {

constexpr int kBandLength = 320;
// The shared band steps work in these units.
static_assert(kBandLength == ains_internal::kSplitBandLength, "band length");
static_assert(kHop == ains_internal::kBandHop, "hop");
constexpr int kUpperDelayCapacity = 1600;
// One hop of look-ahead and one of overlap-add.
constexpr int kUpperDelayPrefill = 320;
// 34 band magnitudes, 34 pitch coherences, the period and the correlation: 34 + 34 + 2 = 70.
constexpr int kFeatureCount = 70;

}  // namespace

// Spectra and signal state, 32-byte aligned.
struct alignas(32) AinsFilterPercepnet::State {
  // Oldest sample first: 0..575 feed the pitch analysis, 256..575 are the analysis frame, 416..735
  // the newest frame, and 576..735 the look-ahead hop.
  alignas(32) float history[kHistory];
  alignas(32) float accumulator[kFftSize];
  alignas(32) float work_in[kFftSize];
  alignas(32) float work_out[kFftSize];
  alignas(32) float x_real[kBins];
  alignas(32) float x_imag[kBins];
  alignas(32) float p_real[kBins];
  alignas(32) float p_imag[kBins];
  alignas(32) float y_real[kBins];
  alignas(32) float y_imag[kBins];
  alignas(32) float bin_gains[kBins];
  int previous_period;
  float previous_gain;
  float speech_ratio;
};

AinsFilterPercepnet::AinsFilterPercepnet() {
  engine_.reset(new (std::nothrow) pellan::PellanInferenceEngine());
  fft_ = ZelFft_Create(kFftSize, kHop, true);
  splitter_ = ZelBandSplitter_Create(kBandLength);
  for (ZelRingBuffer*& ring : upper_delay_)
    ring = ZelRingBuffer_Create(kUpperDelayCapacity, sizeof(int16_t));
  // The members start indeterminate. Reset fills those that carry over between hops; the others
  // are written in each hop before they are read.
  state_ = new (std::nothrow) State;
  if (engine_ == nullptr || fft_ == nullptr || splitter_ == nullptr || upper_delay_[0] == nullptr ||
      upper_delay_[1] == nullptr || state_ == nullptr) {
    // A part-made filter holds nothing: SetModelFilePath answers -13 and
    // Process leaves frames alone.
    FreeParts();
    return;
  }
  Reset();
}

AinsFilterPercepnet::~AinsFilterPercepnet() {
  FreeParts();
}

// Nulls what it frees: a part-made filter holds nothing.
void AinsFilterPercepnet::FreeParts() {
  engine_.reset();
  ZelFft_Free(fft_);
  fft_ = nullptr;
  ZelBandSplitter_Free(splitter_);
  splitter_ = nullptr;
  for (ZelRingBuffer*& ring : upper_delay_) {
    ZelRingBuffer_Free(ring);
    ring = nullptr;
  }
  delete state_;
  state_ = nullptr;
}

// Clears the signal only: the model, its paths and the enabled flag stay. Refilling the rings with
// 320 zeros restores the delay that keeps the upper bands level with the low band.
void AinsFilterPercepnet::Reset() {
  if (state_ == nullptr)
    return;
  static const int16_t kZeros[kUpperDelayPrefill] = {0};
  for (ZelRingBuffer* ring : upper_delay_) {
    ZelRingBuffer_Reset(ring);
    ZelRingBuffer_WriteAudioData(ring, kZeros, kUpperDelayPrefill);
  }
  memset(state_->history, 0, sizeof(state_->history));
  memset(state_->accumulator, 0, sizeof(state_->accumulator));
  state_->previous_period = 0;
  state_->previous_gain = 0.0f;
  state_->speech_ratio = 0.0f;
  for (float& gain : state_->bin_gains)
    gain = 1.0f;
}

void AinsFilterPercepnet::Process(int16_t* low_band, int frame_length, int band_length) {
  LowbandProcess(low_band, frame_length, band_length);
}

void AinsFilterPercepnet::Process32khz(int16_t* samples, int frame_length) {
  if (enabled_ == 0 || state_ == nullptr || samples == nullptr || frame_length != 2 * kBandLength)
    return;
  ains_internal::SplitProcessMerge(splitter_, samples, frame_length,
                                   [this](int16_t* bands, int length, int band_length) {
                                     LowbandProcess(bands, length, band_length);
                                   });
}

int AinsFilterPercepnet::SetModelFilePath(const char* model_file_path,
                                          const char* /*proto_file_path*/) {
  if (engine_ == nullptr)
    return kZelAiFilterNoModelObject;
  const char* path = AinsModelPaths::OrEmpty(model_file_path);
  // The path is remembered before the load is tried, so repeating one that failed answers
  // not-loaded without another attempt. The constant second argument keeps the unused proto path
  // from causing a reload.
  if (model_paths_.Replace(path, "")) {
    // The engine loads once: a new model takes a new engine.
    engine_.reset(new (std::nothrow) pellan::PellanInferenceEngine());
    model_loaded_ = engine_ != nullptr && engine_->LoadModel(path);
    if (model_loaded_)
      ZEL_LOG(kZelLogPlain, "ains percepnet load model successful");
    else
      ZEL_LOG(kZelLogAiModelLoadFailed, "ains percepnet load model failed");
    if (engine_ == nullptr)
      return kZelAiFilterNoModelObject;
  }
  return model_loaded_ ? kZelAiFilterOk : kZelAiFilterModelNotLoaded;
}

void AinsFilterPercepnet::SetMusicProbability(float /*probability*/) {}

void AinsFilterPercepnet::SetLevelDbfs(float /*level*/) {}

int AinsFilterPercepnet::SetWeakSuppress(int /*weak*/) {
  return kZelAiFilterNotSupported;
}

int AinsFilterPercepnet::GetWeakSuppress(int* /*out*/) {
  return kZelAiFilterNotSupported;
}

int AinsFilterPercepnet::GetPendingFrames() {
  return 0;
}

void AinsFilterPercepnet::LowbandProcess(int16_t* low_band, int frame_length, int band_length) {
  if (enabled_ == 0 || state_ == nullptr || low_band == nullptr)
    return;
  // The layout the callers use: 320-sample bands, one to three of them.
  if (band_length != kBandLength || frame_length < band_length || frame_length % band_length != 0 ||
      frame_length / band_length > 3)
    return;
  const int bands = frame_length / band_length;
  for (int offset = 0; offset < band_length; offset += kHop)
    ProcessHop(low_band, offset, bands, band_length);
}

bool AinsFilterPercepnet::RunNetwork(const float* features, float* g, float* r) {
  // The engine can be gone although construction succeeded, when SetModelFilePath failed to
  // allocate its replacement; hops then go on with unit gains.
  if (engine_ == nullptr)
    return false;
  pellan::PellanTensor input(1, 1, kFeatureCount);
  memcpy(input.data.data(), features, kFeatureCount * sizeof(float));
  std::vector<std::unique_ptr<pellan::PellanTensor>> outputs;
  if (!engine_->Inference(input, &outputs))
    return false;
  // A model whose outputs are too small cannot drive the filter.
  if (outputs.size() < 2 || outputs[0]->data.size() < static_cast<size_t>(kBands) ||
      outputs[1]->data.size() < static_cast<size_t>(kBands))
    return false;
  memcpy(g, outputs[0]->data.data(), kBands * sizeof(float));
  memcpy(r, outputs[1]->data.data(), kBands * sizeof(float));
  return true;
}

void AinsFilterPercepnet::ProcessHop(int16_t* low_band, int offset, int bands, int band_length) {
  State& s = *state_;
  // The ranges overlap (576 samples move down by 160), hence memmove. The hop must be stored
  // before the output overwrites the same samples of low_band.
  memmove(s.history, s.history + kHop, (kHistory - kHop) * sizeof(float));
  for (int i = 0; i < kHop; ++i)
    s.history[kHistory - kHop + i] = low_band[offset + i];

  // Analysis frame: one hop behind the newest, which is the look-ahead.
  ZelFft_Forward(fft_, s.history + 256, s.x_real, s.x_imag, kFftSize);

  float correlation = 0.0f;
  const int period = PitchAnalysis(s.history, &s.previous_period, &s.previous_gain, &correlation);

  // Pitch comb around the analysis frame; m = -1 reaches into the look-ahead.
  for (int n = 0; n < kFftSize; ++n) {
    float sum = 0.0f;
    for (int m = -1; m <= 1; ++m) {
      // m = 0 lands on the analysis frame, history[256 + n]. The clamp holds reads within
      // history[96..735]: with period 200 and n = 300, m = -1 gives 660, cut to 639, the newest
      // sample.
      int index = kHop + n - m * period;
      index = index < 0 ? 0 : (index > 639 ? 639 : index);
      sum += s.history[96 + index];
    }
    s.work_in[n] = sum;
  }
  ZelFft_Forward(fft_, s.work_in, s.p_real, s.p_imag, kFftSize);

  float per_bin[kBins];
  float ex[kBands], ep[kBands], exp_[kBands];
  // per_bin serves in turn for the frame's power, the comb's power and the real part of their
  // cross-spectrum. ex is needed again below as the band energy for the gains.
  for (int k = 0; k < kBins; ++k)
    per_bin[k] = s.x_real[k] * s.x_real[k] + s.x_imag[k] * s.x_imag[k];
  BandSums(per_bin, ex);
  for (int k = 0; k < kBins; ++k)
    per_bin[k] = s.p_real[k] * s.p_real[k] + s.p_imag[k] * s.p_imag[k];
  BandSums(per_bin, ep);
  for (int k = 0; k < kBins; ++k)
    per_bin[k] = s.x_real[k] * s.p_real[k] + s.x_imag[k] * s.p_imag[k];
  BandSums(per_bin, exp_);

  // The newest 320 samples, look-ahead included: the network sees magnitudes one hop ahead of the
  // spectrum that its gains scale.
  ZelFft_Forward(fft_, s.history + 416, s.y_real, s.y_imag, kFftSize);
  for (int k = 0; k < kBins; ++k)
    per_bin[k] = sqrtf(s.y_real[k] * s.y_real[k] + s.y_imag[k] * s.y_imag[k]);
  float magnitudes[kBands];
  BandSums(per_bin, magnitudes);

  float features[kFeatureCount];
  for (int b = 0; b < kBands; ++b) {
    // Near 1 where the comb resembles the frame, that is where the band is periodic. The small
    // constant keeps silence from dividing 0 by 0, and opposite phase counts as 0.
    float coherence = exp_[b] / sqrtf(ex[b] * ep[b] + 1e-15f);
    coherence = coherence < 0.0f ? 0.0f : (coherence > 1.0f ? 1.0f : coherence);
    features[b] = magnitudes[b];
    features[kBands + b] = 10.0f * coherence;
  }
  // These indices fix the network's input order: 68 holds the period (98 gives 5.0), 69 the
  // correlation.
  features[2 * kBands] = 10.0f * static_cast<float>(period) / 196.0f;
  features[2 * kBands + 1] = 10.0f * correlation;

  float g[kBands], r[kBands];
  if (RunNetwork(features, g, r)) {
    const GainInputs in = {s.x_real, s.x_imag, s.p_real, s.p_imag, ex, g, r, period};
    ComputeBinGains(in, &s.speech_ratio, s.bin_gains);
  } else {
    zel_log_write("src/ains/percepnet/ains_filter_percepnet", __LINE__, "lowband_process",
                  kZelLogAiInferenceFailed, "ains model inference error");
    for (float& gain : s.bin_gains)
      gain = 1.0f;
    s.speech_ratio = 0.0f;
  }

  // A real gain scales both parts alike and so keeps the phase. The comb spectrum is not mixed
  // into the output; it acts only through the features and the gains.
  for (int k = 0; k < kBins; ++k) {
    s.x_real[k] *= s.bin_gains[k];
    s.x_imag[k] *= s.bin_gains[k];
  }
  ZelFft_Inverse(fft_, s.x_real, s.x_imag, s.work_out, kFftSize);
  // Each output sample is the sum of two frames. After this addition the first 160 are complete
  // and leave; the rest move down to meet the next frame, and the zeroed half takes that frame's
  // tail.
  for (int i = 0; i < kFftSize; ++i)
    s.accumulator[i] += s.work_out[i];
  float_to_int16_scaled(s.accumulator, low_band + offset, kHop, 1.0f);
  memmove(s.accumulator, s.accumulator + kHop, kHop * sizeof(float));
  memset(s.accumulator + kHop, 0, kHop * sizeof(float));

  ains_internal::DelayAndScaleUpperBands(s.bin_gains, upper_delay_, low_band, offset, bands,
                                         band_length);
}

AinsFilter* CreateAinsFilterPercepnet(InferenceFactory /*inference_factory*/) {
  return new (std::nothrow) AinsFilterPercepnet();
}
