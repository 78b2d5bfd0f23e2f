/*
 * Uses a df2 network to steer the level of the low band. Each 160-sample hop is transformed,
 * turned into features and run through ModelRunner for 24 band gains, which are spread over 161
 * bins, put on an earlier spectrum and resynthesised. LevelGuard takes only the loudness of that
 * result and writes the delayed raw hop in its place, whole in speech and scaled down otherwise.
 * The same bin gains go to the upper bands. Rings, overlap-add buffers and recurrent states carry
 * over between hops, so hops must come in order; Reset sets these back together.
 */
#include "src/ains/df2/asr_friendly/ains_filter_df2_asr_friendly.h"

#include <math.h>
#include <string.h>

#include <new>

#include "src/ains/df2/df2_features.h"
#include "src/ains/df2/internal/df2_model_io.h"
#include "src/ains/internal/ains_band_steps.h"
#include "src/ains/internal/ains_model_paths.h"
#include "src/common/audio_ring_buffer.h"
#include "src/common/audio_utils.h"
#include "src/common/band_splitter.h"
#include "src/common/high_pass_filter.h"
#include "src/common/zel_fft.h"
#include "src/common/zel_log.h"

namespace {

constexpr const char kLogFile[] = "src/ains/df2/asr_friendly/ains_filter_df2_asr_friendly";
constexpr int kHop = 160;
constexpr int kFftSize = 320;
constexpr int kBins = 161;
constexpr int kErbBands = 24;
constexpr int kDfBins = 64;
constexpr int kHistoryHops = 3;
constexpr int kBandLength = 320;
// The shared band steps work in these units.
static_assert(kBandLength == ains_internal::kSplitBandLength, "band length");
static_assert(kHop == ains_internal::kBandHop, "hop");
constexpr int kUpperDelayCapacity = 1600;
// One hop of overlap-add plus the two hops between the analysed spectrum and
// the one that is gained.
constexpr int kDelay = 3 * kHop;
// The raw low band waits here for the level guard: the 480-sample prefill
// plus a whole band written before its two hops are read. (640 would drop
// 160 samples of the first frame after Reset and leave the raw path 20 ms
// late instead of 30.)
constexpr int kLowDelayCapacity = kDelay + kBandLength;

// Blob indexes of the df2 ASR-friendly network.
constexpr int kInputErb = 0;
constexpr int kInputSpectrum = 1;
constexpr int kInputStateA = 2;
constexpr int kInputStateB = 3;
constexpr int kOutputGains = 73;
// After each run the states read from these two outputs become inputs 2 and 3 of the next run.
constexpr int kOutputStateA = 41;
constexpr int kOutputStateB = 50;
constexpr int kStateSize = 64;

// Level guard: hops louder than this count towards the mean speech level.
constexpr float kGuardLevelDb = -50.0f;
constexpr int kGuardCountCap = 200;
constexpr int kGuardHangover = 20;
// Used for a hop of zeros, whose logarithm would be minus infinity; it lies well below
// kGuardLevelDb, so silence never trains the mean.
constexpr float kSilenceDb = -90.3f;

// Answers 0 for silence and 1.0 for a hop of -32768 throughout. The sum is a double because 160
// full-scale squares reach about 1.7e11, far past the 2^24 up to which a float holds whole numbers
// exactly.
float HopRms(const int16_t* hop) {
  double sum = 0.0;
  for (int i = 0; i < kHop; ++i)
    sum += static_cast<double>(hop[i]) * hop[i];
  return static_cast<float>(sqrt(sum / kHop)) / 32768.0f;
}

// The first |count| values of |tensor|'s first channel, or null when the
// network gave fewer (a model file is a download: never trust its shapes).
const float* Leading(VexaTensor* tensor, int count) {
  if (tensor == nullptr || tensor->Empty())
    return nullptr;
  // Only width times height counts, not further channels: 24 x 1 is enough for 24 gains, while two
  // channels of 12 are refused. The wide product keeps large dimensions from overflowing.
  const long long first_channel = static_cast<long long>(tensor->Width()) * tensor->Height();
  return first_channel >= count ? tensor->Data() : nullptr;
}

}  // namespace

// The df2 network with its inputs, outputs and recurrent states.
class AinsFilterDf2AsrFriendly::ModelRunner {
 public:
  // Takes ownership of the inference object, which the destructor deletes last, after the
  // extractor and tensors made from it.
  explicit ModelRunner(VexaInference* inference) : inference_(inference) {}
  ~ModelRunner() {
    delete extractor_;
    for (VexaTensor* tensor : {erb_history_, spectrum_history_, state_a_, state_b_, gains_})
      delete tensor;
    delete inference_;
  }
  ModelRunner(const ModelRunner&) = delete;
  ModelRunner& operator=(const ModelRunner&) = delete;

  bool Load(const char* proto_file_path, const char* model_file_path) {
    // The extractor was made from the network about to be replaced, so it goes before LoadModel
    // runs.
    delete extractor_;
    extractor_ = nullptr;
    if (inference_->LoadModel(proto_file_path, model_file_path) != 0)
      return false;
    // A complete set of tensors is kept across reloads. If one is missing, the whole set is freed
    // and made anew, so nothing from an earlier failed attempt leaks or is mixed in.
    if (erb_history_ == nullptr || spectrum_history_ == nullptr || state_a_ == nullptr ||
        state_b_ == nullptr || gains_ == nullptr) {
      for (VexaTensor** tensor :
           {&erb_history_, &spectrum_history_, &state_a_, &state_b_, &gains_}) {
        delete *tensor;
        *tensor = nullptr;
      }
      erb_history_ = inference_->CreateTensor(kErbBands, kHistoryHops);
      spectrum_history_ = inference_->CreateTensor(2 * kDfBins, kHistoryHops);
      state_a_ = inference_->CreateTensor(kStateSize, 1);
      state_b_ = inference_->CreateTensor(kStateSize, 1);
      gains_ = inference_->CreateTensor();
    }
    // Run works directly on the data of these two histories, 72 floats (24 x 3) and 384 floats
    // (128 x 3), so their size is checked here once. The states need only exist, since Reset gives
    // them their shape.
    if (Leading(erb_history_, kErbBands * kHistoryHops) == nullptr ||
        Leading(spectrum_history_, 2 * kDfBins * kHistoryHops) == nullptr || state_a_ == nullptr ||
        state_b_ == nullptr || gains_ == nullptr)
      return false;
    Reset();
    return true;
  }

  // The states of a loaded model back to zero (restoring their shape, which
  // a run replaces by the network's).
  void Reset() {
    memset(interleaved_, 0, sizeof(interleaved_));
    // Nothing is there to clear before the first Load; the filter's constructor comes through here
    // that way.
    if (erb_history_ == nullptr)
      return;
    erb_history_->Fill(0.0f);
    spectrum_history_->Fill(0.0f);
    for (VexaTensor** state : {&state_a_, &state_b_}) {
      if ((*state)->Empty() || (*state)->Width() != kStateSize || (*state)->Height() != 1) {
        delete *state;
        *state = inference_->CreateTensor(kStateSize, 1);
      }
      if (*state != nullptr)
        (*state)->Fill(0.0f);
    }
    if (gains_ != nullptr)
      gains_->Fill(0.0f);
  }

  // One hop: 24 ERB features and 64 deep-filter bins in, 24 band gains out.
  bool Run(const float* erb, const ZelSpectrumView* df, float* band_gains) {
    // A state can be null even after a successful Load, when Reset could not make a new one.
    if (erb_history_ == nullptr || state_a_ == nullptr || state_b_ == nullptr)
      return false;
    // The 64 complex bins become 128 floats, one row of the spectrum history.
    ZelFft_InterleaveSpectrum(interleaved_, df, 0, kDfBins);
    delete extractor_;
    extractor_ = inference_->CreateExtractor();
    if (extractor_ == nullptr)
      return false;
    // The histories move only once an extractor exists. A run that fails after this point keeps
    // the hop in them, so the next run still sees consecutive hops.
    df2_internal::PushHop(erb_history_->Data(), erb, kErbBands, kHistoryHops);
    df2_internal::PushHop(spectrum_history_->Data(), interleaved_, 2 * kDfBins, kHistoryHops);
    if (extractor_->Input(kInputErb, erb_history_) != 0 ||
        extractor_->Input(kInputSpectrum, spectrum_history_) != 0 ||
        extractor_->Input(kInputStateA, state_a_) != 0 ||
        extractor_->Input(kInputStateB, state_b_) != 0)
      return false;
    // Gains are checked before any state is taken back: too few values or a NaN fail the run while
    // both states still hold what the previous run left.
    if (extractor_->Extract(kOutputGains, gains_) != 0)
      return false;
    const float* gains = Leading(gains_, kErbBands);
    if (gains == nullptr || !df2_internal::AllFinite(gains, kErbBands))
      return false;
    // Each output replaces the tensor that the next run binds as input. If the second extraction
    // fails, the first state keeps its new value.
    if (extractor_->Extract(kOutputStateA, state_a_) != 0 || state_a_->Empty() ||
        extractor_->Extract(kOutputStateB, state_b_) != 0 || state_b_->Empty())
      return false;
    // Reached only when every step has passed, so a failed run leaves the caller's gains as they
    // were.
    memcpy(band_gains, gains, kErbBands * sizeof(float));
    return true;
  }

 private:
  VexaInference* const inference_;
  VexaTensor* erb_history_ = nullptr;       // 24 x 3, oldest hop first
  VexaTensor* spectrum_history_ = nullptr;  // 128 x 3, oldest hop first
  VexaTensor* state_a_ = nullptr;           // 64 x 1
  VexaTensor* state_b_ = nullptr;           // 64 x 1
  VexaTensor* gains_ = nullptr;
  VexaExtractor* extractor_ = nullptr;  // of the last run
  float interleaved_[2 * kDfBins];
};

// Spectra and signal state, 32-byte aligned.
struct alignas(32) AinsFilterDf2AsrFriendly::State {
  // The last two hops of input, older first, scaled to -1..1. Reset clears the whole struct with
  // memset, so its members must stay plain data.
  alignas(32) float analysis[kFftSize];
  alignas(32) float inverse[kFftSize];
  // Overlap-add sum: the first 160 samples are complete once the current inverse is added, the
  // rest wait for the next hop.
  alignas(32) float accumulator[kFftSize];
  alignas(32) float current_real[kBins];
  alignas(32) float current_imag[kBins];
  alignas(32) float one_back_real[kBins];
  alignas(32) float one_back_imag[kBins];
  alignas(32) float two_back_real[kBins];
  alignas(32) float two_back_imag[kBins];
  alignas(32) float bin_gains[kBins];
  alignas(32) float band_gains[kErbBands];
  // Level guard.
  int speech_frames;
  // A decayed sum of hop levels, with a decayed count of those hops beside it; their quotient is a
  // proper mean from the first hop on.
  float weighted_level;  // s0
  float weighted_count;  // s1
  float mean_level;      // s0 / s1, linear
  // Hops still passed unchanged after the last one taken for speech.
  int hangover;
};

AinsFilterDf2AsrFriendly::AinsFilterDf2AsrFriendly(InferenceFactory inference_factory) {
  runner_ = df2_internal::CreateRunner<ModelRunner>(inference_factory);
  fft_ = ZelFft_Create(kFftSize, kHop, true);
  for (ZelRingBuffer*& ring : upper_delay_)
    ring = ZelRingBuffer_Create(kUpperDelayCapacity, sizeof(int16_t));
  low_delay_ = ZelRingBuffer_Create(kLowDelayCapacity, sizeof(int16_t));
  splitter_ = ZelBandSplitter_Create(kBandLength);
  state_ = new (std::nothrow) State;
  features_ = ZelDf2Features_Create(&kZelDf2AsrFriendlyParams);
  high_pass_ = ZelHighPassFilter_Create(16000);
  // The runner is left out of this test: without a network the filter still processes frames, with
  // unit gains, and only loading a model is refused.
  if (fft_ == nullptr || upper_delay_[0] == nullptr || upper_delay_[1] == nullptr ||
      low_delay_ == nullptr || splitter_ == nullptr || state_ == nullptr || features_ == nullptr ||
      high_pass_ == nullptr) {
    // A part-made filter holds nothing: SetModelFilePath answers -13 and
    // Process leaves frames alone.
    FreeParts();
    return;
  }
  Reset();
}

AinsFilterDf2AsrFriendly::~AinsFilterDf2AsrFriendly() {
  FreeParts();
}

// Nulls what it frees: a part-made filter holds nothing.
void AinsFilterDf2AsrFriendly::FreeParts() {
  // The destructor comes here again after a failed construction, so a pointer left set would be
  // freed twice.
  delete runner_;
  runner_ = nullptr;
  ZelFft_Free(fft_);
  fft_ = nullptr;
  for (ZelRingBuffer*& ring : upper_delay_) {
    ZelRingBuffer_Free(ring);
    ring = nullptr;
  }
  ZelRingBuffer_Free(low_delay_);
  low_delay_ = nullptr;
  ZelBandSplitter_Free(splitter_);
  splitter_ = nullptr;
  delete state_;
  state_ = nullptr;
  ZelDf2Features_Free(features_);
  features_ = nullptr;
  ZelHighPassFilter_Free(high_pass_);
  high_pass_ = nullptr;
}

void AinsFilterDf2AsrFriendly::Reset() {
  if (state_ == nullptr)
    return;
  static const int16_t kZeros[kDelay] = {0};
  for (ZelRingBuffer* ring : {upper_delay_[0], upper_delay_[1], low_delay_}) {
    // The zeros are what creates the delay; without them the first reads from low_delay_ would
    // return the raw band undelayed.
    ZelRingBuffer_Reset(ring);
    ZelRingBuffer_WriteAudioData(ring, kZeros, kDelay);
  }
  ZelDf2Features_Reset(features_);
  ZelHighPassFilter_Reset(high_pass_);
  // This also forgets the level guard's mean and hangover, so no hop counts as speech until one
  // louder than -50 dB arrives.
  memset(state_, 0, sizeof(*state_));
  for (float& gain : state_->bin_gains)
    gain = 1.0f;
  if (runner_ != nullptr)
    runner_->Reset();
}

void AinsFilterDf2AsrFriendly::Process(int16_t* low_band, int frame_length, int band_length) {
  LowbandProcess(low_band, frame_length, band_length);
}

void AinsFilterDf2AsrFriendly::Process32khz(int16_t* samples, int frame_length) {
  // Tested here as well as in LowbandProcess so that a frame which is to be left alone does not go
  // through the split and merge. Only 640 samples fit, two bands of 320.
  if (enabled_ == 0 || state_ == nullptr || samples == nullptr || frame_length != 2 * kBandLength)
    return;
  ains_internal::SplitProcessMerge(splitter_, samples, frame_length,
                                   [this](int16_t* bands, int length, int band_length) {
                                     LowbandProcess(bands, length, band_length);
                                   });
}

int AinsFilterDf2AsrFriendly::SetModelFilePath(const char* model_file_path,
                                               const char* proto_file_path) {
  if (runner_ == nullptr)
    return kZelAiFilterNoModelObject;
  const char* model = AinsModelPaths::OrEmpty(model_file_path);
  const char* proto = AinsModelPaths::OrEmpty(proto_file_path);
  // When Replace answers false nothing is loaded and the outcome of the last load, a failure
  // included, is answered again. Load takes the proto path first, the reverse of this method's
  // order.
  if (model_paths_.Replace(model, proto)) {
    model_loaded_ = runner_->Load(proto, model);
    if (model_loaded_) {
      zel_log_write(kLogFile, __LINE__, "SetModelFilePath", kZelLogPlain,
                    "ains df2 load model successful");
    } else {
      zel_log_write(kLogFile, __LINE__, "SetModelFilePath", kZelLogAiModelLoadFailed,
                    "ains df2 load model failed");
    }
  }
  return model_loaded_ ? kZelAiFilterOk : kZelAiFilterModelNotLoaded;
}

void AinsFilterDf2AsrFriendly::SetMusicProbability(float /*probability*/) {}

void AinsFilterDf2AsrFriendly::SetLevelDbfs(float /*level*/) {}

int AinsFilterDf2AsrFriendly::SetWeakSuppress(int /*weak*/) {
  return kZelAiFilterNotSupported;
}

// The output is not written, so a caller must look at the result code before reading it.
int AinsFilterDf2AsrFriendly::GetWeakSuppress(int* /*out*/) {
  return kZelAiFilterNotSupported;
}

int AinsFilterDf2AsrFriendly::GetPendingFrames() {
  return 0;
}

void AinsFilterDf2AsrFriendly::LowbandProcess(int16_t* low_band,
                                              int frame_length,
                                              int band_length) {
  if (enabled_ == 0 || state_ == nullptr || low_band == nullptr)
    return;
  // The layout the callers use: 320-sample bands, one to three of them (one
  // delay ring per upper band).
  if (band_length != kBandLength || frame_length < band_length || frame_length / band_length > 3)
    return;
  const int bands = frame_length / band_length;
  // The raw band must be stored before the loop, which overwrites it in place. A frame puts in 320
  // samples and its two hops take out 160 each, so the ring returns to 480 between frames.
  ZelRingBuffer_WriteAudioData(low_delay_, low_band, band_length);
  for (int offset = 0; offset < band_length; offset += kHop)
    ProcessHop(low_band, offset, bands, band_length);
}

void AinsFilterDf2AsrFriendly::ProcessHop(int16_t* low_band,
                                          int offset,
                                          int bands,
                                          int band_length) {
  State& s = *state_;
  int16_t* hop = low_band + offset;
  // Slides the window by one hop: the newer 160 samples move to the front and the new hop fills
  // the tail, so neighbouring spectra share half their input.
  memmove(s.analysis, s.analysis + kHop, (kFftSize - kHop) * sizeof(float));
  int16_to_float_scaled(hop, s.analysis + kFftSize - kHop, kHop, 1.0f / 32768.0f);
  ZelFft_Forward(fft_, s.analysis, s.current_real, s.current_imag, kFftSize);
  memcpy(s.two_back_real, s.one_back_real, sizeof(s.two_back_real));
  memcpy(s.two_back_imag, s.one_back_imag, sizeof(s.two_back_imag));
  memcpy(s.one_back_real, s.current_real, sizeof(s.one_back_real));
  memcpy(s.one_back_imag, s.current_imag, sizeof(s.one_back_imag));

  bool gained = false;
  if (model_loaded_) {
    // Features come from the newest spectrum while the gains are put on an older one, which gives
    // the network some look-ahead.
    ZelDf2Features_Compute(features_, s.current_real, s.current_imag);
    const ZelSpectrumView df = {features_->df_real, features_->df_imag, kDfBins, false};
    if (runner_->Run(features_->erb_features, &df, s.band_gains)) {
      ZelDf2Features_ExpandGains(features_, s.band_gains, s.bin_gains);
      gained = true;
    } else {
      zel_log_write(kLogFile, __LINE__, "lowband_process", kZelLogAiInferenceFailed,
                    "ains model asr friendly inference error");
    }
  }
  // Without a model, or after a failed inference, the hop still takes the same path with gains of
  // 1, so the timing of the output does not jump when a model comes or goes.
  if (!gained) {
    for (float& gain : s.bin_gains)
      gain = 1.0f;
  }

  // The current spectrum serves as scratch space here; one_back already keeps the unscaled copy
  // that later hops need.
  for (int k = 0; k < kBins; ++k) {
    s.current_real[k] = s.two_back_real[k] * s.bin_gains[k];
    s.current_imag[k] = s.two_back_imag[k] * s.bin_gains[k];
  }
  ZelFft_Inverse(fft_, s.current_real, s.current_imag, s.inverse, kFftSize);
  for (int i = 0; i < kFftSize; ++i)
    s.accumulator[i] += s.inverse[i];
  float result[kHop];
  for (int i = 0; i < kHop; ++i)
    result[i] = s.accumulator[i] * 32768.0f;
  memmove(s.accumulator, s.accumulator + kHop, (kFftSize - kHop) * sizeof(float));
  // The vacated tail must be zero, or the next inverse would be added to samples already counted.
  memset(s.accumulator + kFftSize - kHop, 0, kHop * sizeof(float));
  // The filter shapes only the processed sound, and so the level that LevelGuard measures; the raw
  // hop written out in its place does not pass through it.
  ZelHighPassFilter_Process(high_pass_, result, kHop, result);
  float_to_int16_scaled(result, hop, kHop, 1.0f);

  LevelGuard(hop);

  // The upper bands follow the bin gains even when the guard has let the low band through
  // unchanged.
  ains_internal::DelayAndScaleUpperBands(s.bin_gains, upper_delay_, low_band, offset, bands,
                                         band_length);
}

// Replaces the processed hop by the raw low band of the same time: unchanged
// in speech (and for 20 hops after it), else scaled down to the processed
// level.
void AinsFilterDf2AsrFriendly::LevelGuard(int16_t* hop) {
  State& s = *state_;
  int16_t raw[kHop];
  // Each hop takes its 160 samples out, in speech or not, which keeps the raw delay constant. On a
  // short read the hop keeps the processed sound.
  if (ZelRingBuffer_ReadAudioData(low_delay_, raw, kHop) < static_cast<size_t>(kHop)) {
    zel_log_write(kLogFile, __LINE__, "lowband_process", kZelLogPlain,
                  "read post process history buffer failed");
    return;
  }
  const float r = HopRms(hop);
  const float level = r > 0.0f ? 20.0f * log10f(r) : kSilenceDb;
  bool speech = false;
  bool tested_at_cap = false;
  if (level > kGuardLevelDb) {
    // Loud hops train the mean: levels 0.02 and then 0.04 give sums of 0.0599 and 1.995, a mean of
    // about 0.030. The first 199 such hops use 0.995, a memory of some 200 hops; later ones use
    // 0.9995, some 2000, so a settled mean moves slowly.
    const int before = s.speech_frames++;
    const float alpha = before < kGuardCountCap - 1 ? 0.995f : 0.9995f;
    s.weighted_level = alpha * s.weighted_level + r;
    s.weighted_count = alpha * s.weighted_count + 1.0f;
    s.mean_level = s.weighted_level / s.weighted_count;
    // Holding the count at the cap keeps the slow factor in force and stops the counter from
    // growing without end.
    if (s.speech_frames > kGuardCountCap) {
      s.speech_frames = kGuardCountCap;
      speech = r >= 0.1f * s.mean_level;
      tested_at_cap = true;
    }
  }
  // Quiet hops are tested too once a mean exists: with a mean of 0.02, a hop at 0.0025 (about -52
  // dB) still counts as speech and one at 0.0015 does not. Without the count test, a mean of 0
  // would let every hop pass.
  if (!tested_at_cap && s.speech_frames > 0 && r >= 0.1f * s.mean_level)
    speech = true;
  if (speech) {
    // Every speech hop restarts the full 20 hops, 200 ms at 16 kHz, so short pauses and word
    // endings are not scaled down.
    s.hangover = kGuardHangover;
  } else if (s.hangover > 0) {
    s.hangover--;
  } else {
    // Brings the raw hop down to the processed level: 0.001 against a raw 0.01 gives a scale of
    // about 0.1. The small addend avoids dividing by zero on a silent raw hop, and the limit of 1
    // means the hop is never raised and its samples stay within 16 bits.
    const float raw_rms = HopRms(raw);
    const float ratio = r / (raw_rms + 1e-10f);
    const float scale = ratio < 1.0f ? ratio : 1.0f;
    for (int i = 0; i < kHop; ++i)
      raw[i] = static_cast<int16_t>(static_cast<float>(raw[i]) * scale);
  }
  memcpy(hop, raw, sizeof(raw));
}

// Answers null when the object itself cannot be allocated; a filter whose parts could not all be
// made is still returned.
AinsFilter* CreateAinsFilterDf2AsrFriendly(InferenceFactory inference_factory) {
  return new (std::nothrow) AinsFilterDf2AsrFriendly(inference_factory);
}
