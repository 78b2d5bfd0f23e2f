#include "src/ains/df2/meeting/ains_filter_df2_meeting.h"

#include <math.h>
#include <string.h>

#include <new>

#include "src/ains/df2/df2_features.h"
#include "src/ains/df2/internal/df2_model_io.h"
#include "src/ains/internal/ains_model_paths.h"
#include "src/common/audio_ring_buffer.h"
#include "src/common/audio_utils.h"
#include "src/common/zel_fft.h"
#include "src/common/zel_log.h"

namespace {

constexpr const char kLogFile[] = "src/ains/df2/meeting/ains_filter_df2_meeting";
constexpr int kHop = 640;
constexpr int kFftSize = 1280;
constexpr int kBins = 641;
constexpr int kErbBands = 32;
constexpr int kDfBins = 200;
constexpr int kDfTaps = 3;
constexpr int kCoefficients = kDfBins * kDfTaps * 2;  // real, imaginary
constexpr int kCacheSize = 12800;                     // 200 x 2 x 32
constexpr int kHistoryHops = 3;
constexpr int kStateSize = 192;
// The unprocessed path's ring: the 1920-sample latency of the processed
// path plus the frame being written.
constexpr int kDelayCapacity = 2560;
constexpr int kLatency = 1920;

// Blob indexes of the df2 meeting network.
constexpr int kInputErb = 0;
constexpr int kInputSpectrum = 1;
constexpr int kInputStateA = 2;
constexpr int kInputStateB = 3;
constexpr int kInputStateC = 4;
constexpr int kInputCache = 5;
constexpr int kOutputGains = 79;
constexpr int kOutputCoefficients = 99;
constexpr int kOutputCache = 92;
constexpr int kOutputStateA = 45;
constexpr int kOutputStateB = 56;
constexpr int kOutputStateC = 85;

// Latch: the caller's level must lie in (-40, 0) dBFS for 25 frames.
constexpr float kLatchLowDbfs = -40.0f;
constexpr int kLatchFrames = 24;  // frames counted before the latching one
// Weak suppress.
constexpr float kSilenceDb = -90.3f;
constexpr float kMusicBypass = 0.7f;
constexpr float kSpeechRatio = 0.5f;
constexpr float kNoiseRatio = 0.2f;
constexpr int kRecentRecords = 10;
constexpr int kLongRecords = 100;
constexpr int kRecordAge = 1501;  // frames, 30 s
constexpr int kRunLength = 99;    // runs counted before the switching one
constexpr float kLowSnrDb = 25.0f;
constexpr float kHighSnrDb = 30.0f;
// 10^(-17/20): suppression is floored at 17 dB.
constexpr float kFloor = 0.14125375f;

// Copies the first |count| values of |tensor| channel by channel (skipping
// channel padding); false when it holds fewer or any is not finite. Model
// files are downloads: their shapes are checked before use.
bool CopyValues(VexaTensor* tensor, float* out, int count) {
  if (tensor == nullptr || tensor->Empty())
    return false;
  const long long per_channel = static_cast<long long>(tensor->Width()) * tensor->Height();
  if (per_channel <= 0 || per_channel * tensor->Channels() < count)
    return false;
  int copied = 0;
  for (int q = 0; copied < count; ++q) {
    const int take = static_cast<int>(per_channel < count - copied ? per_channel : count - copied);
    memcpy(out + copied, tensor->Channel(q), take * sizeof(float));
    copied += take;
  }
  return df2_internal::AllFinite(out, count);
}

}  // namespace

// The df2 network with its inputs, outputs and recurrent states.
class AinsFilterDf2Meeting::ModelRunner {
 public:
  explicit ModelRunner(VexaInference* inference) : inference_(inference) {}
  ~ModelRunner() {
    delete extractor_;
    DeleteTensors();
    delete inference_;
  }
  ModelRunner(const ModelRunner&) = delete;
  ModelRunner& operator=(const ModelRunner&) = delete;

  bool Load(const char* proto_file_path, const char* model_file_path) {
    delete extractor_;
    extractor_ = nullptr;
    if (inference_->LoadModel(proto_file_path, model_file_path) != 0)
      return false;
    if (!HasTensors()) {
      DeleteTensors();
      erb_history_ = inference_->CreateTensor(kErbBands, kHistoryHops);
      spectrum_history_ = inference_->CreateTensor(2 * kDfBins, kHistoryHops);
      for (VexaTensor*& state : states_)
        state = inference_->CreateTensor(kStateSize, 1);
      cache_ = inference_->CreateTensor(kDfBins, 2, kErbBands);
      for (VexaTensor*& output : outputs_)
        output = inference_->CreateTensor();
    }
    if (!HasTensors() || !Contiguous(erb_history_, kErbBands * kHistoryHops) ||
        !Contiguous(spectrum_history_, 2 * kDfBins * kHistoryHops) ||
        !Contiguous(cache_, kCacheSize))
      return false;
    Reset();
    return true;
  }

  void Reset() {
    memset(interleaved_, 0, sizeof(interleaved_));
    if (!HasTensors())
      return;
    erb_history_->Fill(0.0f);
    spectrum_history_->Fill(0.0f);
    cache_->Fill(0.0f);
    // A run replaces the states by the network's; restore their shape.
    for (VexaTensor*& state : states_) {
      if (state->Empty() || state->Width() != kStateSize || state->Height() != 1) {
        delete state;
        state = inference_->CreateTensor(kStateSize, 1);
        if (state == nullptr)
          return;
      }
      state->Fill(0.0f);
    }
    for (VexaTensor* output : outputs_)
      output->Fill(0.0f);
  }

  // One hop. |cache| (12800 values) is the network's cache, replaced by the
  // new one as soon as that came out sound (also when a state after it
  // fails); the band gains (32) and deep-filter coefficients (1200) come
  // out on success.
  bool Run(const float* erb,
           const ZelSpectrumView* df,
           float* cache,
           float* band_gains,
           float* coefficients) {
    if (!HasTensors())
      return false;
    delete extractor_;
    extractor_ = inference_->CreateExtractor();
    if (extractor_ == nullptr)
      return false;
    df2_internal::PushHop(erb_history_->Data(), erb, kErbBands, kHistoryHops);
    ZelFft_InterleaveSpectrum(interleaved_, df, 0, kDfBins);
    df2_internal::PushHop(spectrum_history_->Data(), interleaved_, 2 * kDfBins, kHistoryHops);
    memcpy(cache_->Data(), cache, kCacheSize * sizeof(float));
    if (extractor_->Input(kInputErb, erb_history_) != 0 ||
        extractor_->Input(kInputSpectrum, spectrum_history_) != 0 ||
        extractor_->Input(kInputStateA, states_[0]) != 0 ||
        extractor_->Input(kInputStateB, states_[1]) != 0 ||
        extractor_->Input(kInputStateC, states_[2]) != 0 ||
        extractor_->Input(kInputCache, cache_) != 0)
      return false;
    if (extractor_->Extract(kOutputGains, outputs_[0]) != 0 ||
        !CopyValues(outputs_[0], band_gains_, kErbBands) ||
        extractor_->Extract(kOutputCoefficients, outputs_[1]) != 0 ||
        !CopyValues(outputs_[1], coefficients_, kCoefficients) ||
        extractor_->Extract(kOutputCache, outputs_[2]) != 0 ||
        !CopyValues(outputs_[2], new_cache_, kCacheSize))
      return false;
    memcpy(cache, new_cache_, sizeof(new_cache_));
    const int kStateBlobs[] = {kOutputStateA, kOutputStateB, kOutputStateC};
    for (int i = 0; i < 3; ++i) {
      if (extractor_->Extract(kStateBlobs[i], states_[i]) != 0 || states_[i]->Empty())
        return false;
    }
    memcpy(band_gains, band_gains_, sizeof(band_gains_));
    memcpy(coefficients, coefficients_, sizeof(coefficients_));
    return true;
  }

 private:
  bool HasTensors() const {
    for (VexaTensor* tensor : {erb_history_, spectrum_history_, states_[0], states_[1], states_[2],
                               cache_, outputs_[0], outputs_[1], outputs_[2]}) {
      if (tensor == nullptr)
        return false;
    }
    return true;
  }
  void DeleteTensors() {
    for (VexaTensor** tensor : {&erb_history_, &spectrum_history_, &states_[0], &states_[1],
                                &states_[2], &cache_, &outputs_[0], &outputs_[1], &outputs_[2]}) {
      delete *tensor;
      *tensor = nullptr;
    }
  }
  // Our inputs are written as one flat array.
  static bool Contiguous(VexaTensor* tensor, int count) {
    return !tensor->Empty() && tensor->Total() == static_cast<size_t>(count);
  }

  VexaInference* const inference_;
  VexaTensor* erb_history_ = nullptr;                     // 32 x 3, oldest hop first
  VexaTensor* spectrum_history_ = nullptr;                // 400 x 3, oldest hop first
  VexaTensor* states_[3] = {nullptr, nullptr, nullptr};   // A, B, C: 192 x 1
  VexaTensor* cache_ = nullptr;                           // 200 x 2 x 32
  VexaTensor* outputs_[3] = {nullptr, nullptr, nullptr};  // gains, coefficients, cache
  VexaExtractor* extractor_ = nullptr;                    // of the last run
  float interleaved_[2 * kDfBins];
  // A run's results, handed out only once every output checked out.
  float band_gains_[kErbBands];
  float coefficients_[kCoefficients];
  float new_cache_[kCacheSize];
};

namespace {

struct Record {
  float energy;
  float ratio;
  int frame;
};

// A first-in first-out list of at most N records: appending to a full one
// drops the oldest first.
template <int N>
class RecordQueue {
 public:
  int size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const Record& at(int i) const { return records_[(first_ + i) % N]; }
  const Record& oldest() const { return at(0); }
  void push(const Record& record) {
    if (count_ == N)
      pop();
    records_[(first_ + count_) % N] = record;
    count_++;
  }
  void pop() {
    if (count_ == 0)
      return;
    first_ = (first_ + 1) % N;
    count_--;
  }
  void clear() { first_ = count_ = 0; }

 private:
  Record records_[N];
  int first_ = 0;
  int count_ = 0;
};

}  // namespace

// Spectra, model results and statistics, 32-byte aligned.
struct alignas(32) AinsFilterDf2Meeting::State {
  alignas(32) float analysis[kFftSize];
  alignas(32) float transform_in[kFftSize];
  alignas(32) float inverse[kFftSize];
  alignas(32) float accumulator[kFftSize];
  // X: the spectrum output; C: its copy before gains; A, B: the unprocessed
  // spectra one and two hops back; H0..H2: gained history, oldest first.
  alignas(32) float x_real[kBins];
  alignas(32) float x_imag[kBins];
  alignas(32) float c_real[kBins];
  alignas(32) float c_imag[kBins];
  alignas(32) float a_real[kBins];
  alignas(32) float a_imag[kBins];
  alignas(32) float b_real[kBins];
  alignas(32) float b_imag[kBins];
  alignas(32) float h_real[3][kBins];
  alignas(32) float h_imag[3][kBins];
  alignas(32) float bin_gains[kBins];
  alignas(32) float band_gains[kErbBands];
  alignas(32) float coefficients[kCoefficients];
  alignas(32) float new_coefficients[kCoefficients];
  alignas(32) float cache[kCacheSize];
  float music_probability;
  float level_dbfs;
  bool latched;
  int latch_count;
  // Weak-suppress statistics.
  int frame_number;
  bool speechy;
  int ratio_high_run;
  int ratio_low_run;
  RecordQueue<kRecentRecords> recent;
  RecordQueue<kLongRecords> speech_records;
  RecordQueue<kLongRecords> noise_records;
  float snr_db;
  int low_snr_run;
  int high_snr_run;
  bool low_snr;
};

AinsFilterDf2Meeting::AinsFilterDf2Meeting(InferenceFactory inference_factory) {
  runner_ = df2_internal::CreateRunner<ModelRunner>(inference_factory);
  fft_ = ZelFft_Create(kFftSize, kHop, true);
  state_ = new (std::nothrow) State;
  features_ = ZelDf2Features_Create(&kZelDf2Meeting32kParams);
  if (fft_ == nullptr || state_ == nullptr || features_ == nullptr) {
    FreeParts();
    return;
  }
  Reset();
}

AinsFilterDf2Meeting::~AinsFilterDf2Meeting() {
  FreeParts();
}

// Nulls what it frees: a part-made filter holds nothing.
void AinsFilterDf2Meeting::FreeParts() {
  delete runner_;
  runner_ = nullptr;
  ZelFft_Free(fft_);
  fft_ = nullptr;
  ZelRingBuffer_Free(delay_);
  delay_ = nullptr;
  delete state_;
  state_ = nullptr;
  ZelDf2Features_Free(features_);
  features_ = nullptr;
}

void AinsFilterDf2Meeting::Reset() {
  if (state_ == nullptr)
    return;
  if (runner_ != nullptr)
    runner_->Reset();
  ZelDf2Features_Reset(features_);
  State& s = *state_;
  for (float* buffer : {s.analysis, s.transform_in, s.inverse, s.accumulator})
    memset(buffer, 0, kFftSize * sizeof(float));
  for (float* spectrum :
       {s.x_real, s.x_imag, s.c_real, s.c_imag, s.a_real, s.a_imag, s.b_real, s.b_imag, s.h_real[0],
        s.h_imag[0], s.h_real[1], s.h_imag[1], s.h_real[2], s.h_imag[2]})
    memset(spectrum, 0, kBins * sizeof(float));
  for (float& gain : s.bin_gains)
    gain = 1.0f;
  memset(s.band_gains, 0, sizeof(s.band_gains));
  memset(s.coefficients, 0, sizeof(s.coefficients));
  memset(s.cache, 0, sizeof(s.cache));
  s.music_probability = 0.0f;
  s.level_dbfs = 0.0f;
  s.latched = false;
  s.latch_count = 0;
  s.frame_number = 0;
  s.speechy = true;
  s.ratio_high_run = 0;
  s.ratio_low_run = 0;
  s.recent.clear();
  s.speech_records.clear();
  s.noise_records.clear();
  s.snr_db = kSilenceDb;
  s.low_snr_run = 0;
  s.high_snr_run = 0;
  s.low_snr = false;
  if (delay_ != nullptr)
    ZelRingBuffer_Reset(delay_);
}

void AinsFilterDf2Meeting::Process(int16_t* /*low_band*/,
                                   int /*frame_length*/,
                                   int /*band_length*/) {}

void AinsFilterDf2Meeting::Process32khz(int16_t* samples, int /*frame_length*/) {
  if (state_ == nullptr || samples == nullptr)
    return;
  if (ShouldProcess())
    ProcessFrame(samples);
  else
    PassThrough(samples);
}

// Latch, delay ring and frame count; true when this frame is processed.
bool AinsFilterDf2Meeting::ShouldProcess() {
  State& s = *state_;
  if (enabled_ != 0 && !s.latched) {
    if (s.level_dbfs > kLatchLowDbfs && s.level_dbfs < 0.0f) {
      if (s.latch_count++ >= kLatchFrames)
        s.latched = true;
    } else {
      s.latch_count = 0;
    }
  }
  s.frame_number++;
  if (weak_suppress_ == 0) {
    // Only weak-suppress mode keeps the ring; what it still holds is stale
    // once the processed path runs on its own, and pending frames would
    // replay it after the filter is switched off.
    if (enabled_ != 0 && ZelRingBuffer_AvailableToRead(delay_) > 0)
      ZelRingBuffer_Reset(delay_);
    return enabled_ != 0;
  }
  if (delay_ == nullptr)
    delay_ = ZelRingBuffer_Create(kDelayCapacity, sizeof(int16_t));
  return enabled_ != 0 && s.latched;
}

// Without processing. An enabled filter in weak-suppress mode (not latched
// yet) outputs the input delayed like the processed path, silence until the
// ring has filled. A disabled one only drains what the ring still holds and
// then passes frames through, so that output resumes after the caller
// switches away.
void AinsFilterDf2Meeting::PassThrough(int16_t* samples) {
  if (enabled_ != 0 && weak_suppress_ != 0 && delay_ != nullptr) {
    if (ZelRingBuffer_AvailableToWrite(delay_) < static_cast<size_t>(kHop))
      ZelRingBuffer_MoveReadPosition(delay_, kHop);
    ZelRingBuffer_WriteAudioData(delay_, samples, kHop);
    if (ZelRingBuffer_AvailableToRead(delay_) >= static_cast<size_t>(kDelayCapacity))
      ZelRingBuffer_ReadAudioData(delay_, samples, kHop);
    else
      memset(samples, 0, kHop * sizeof(int16_t));
    return;
  }
  if (delay_ == nullptr || ZelRingBuffer_AvailableToRead(delay_) == 0)
    return;
  // A full ring still holds the frame the processed path has already put
  // out; the rest is the 1920 samples not yet heard.
  while (ZelRingBuffer_AvailableToRead(delay_) > static_cast<size_t>(kLatency))
    ZelRingBuffer_MoveReadPosition(delay_, kHop);
  int16_t held[kHop];
  const size_t read = ZelRingBuffer_ReadAudioData(delay_, held, kHop);
  memcpy(samples, held, read * sizeof(int16_t));
}

void AinsFilterDf2Meeting::ProcessFrame(int16_t* samples) {
  State& s = *state_;
  if (weak_suppress_ != 0 && delay_ != nullptr) {
    // Kept full so that the unprocessed path stays aligned with this one.
    if (ZelRingBuffer_AvailableToWrite(delay_) < static_cast<size_t>(kHop))
      ZelRingBuffer_MoveReadPosition(delay_, kHop);
    ZelRingBuffer_WriteAudioData(delay_, samples, kHop);
  }
  memmove(s.analysis, s.analysis + kHop, (kFftSize - kHop) * sizeof(float));
  int16_to_float_scaled(samples, s.analysis + kFftSize - kHop, kHop, 1.0f / 32768.0f);
  memcpy(s.transform_in, s.analysis, sizeof(s.transform_in));
  ZelFft_Forward(fft_, s.transform_in, s.x_real, s.x_imag, kFftSize);
  memcpy(s.c_real, s.x_real, sizeof(s.c_real));
  memcpy(s.c_imag, s.x_imag, sizeof(s.c_imag));

  if (model_loaded_) {
    ZelDf2Features_Compute(features_, s.x_real, s.x_imag);
    const ZelSpectrumView df = {features_->df_real, features_->df_imag, kDfBins, false};
    if (runner_->Run(features_->erb_features, &df, s.cache, s.band_gains, s.new_coefficients)) {
      memcpy(s.h_real[0], s.h_real[1], sizeof(s.h_real[0]));
      memcpy(s.h_imag[0], s.h_imag[1], sizeof(s.h_imag[0]));
      memcpy(s.h_real[1], s.h_real[2], sizeof(s.h_real[1]));
      memcpy(s.h_imag[1], s.h_imag[2], sizeof(s.h_imag[1]));
      ZelDf2Features_ExpandGains(features_, s.band_gains, s.bin_gains);
      for (int k = 0; k < kBins; ++k) {
        s.h_real[2][k] = s.bin_gains[k] * s.a_real[k];
        s.h_imag[2][k] = s.bin_gains[k] * s.a_imag[k];
      }
      memcpy(s.x_real, s.h_real[1], sizeof(s.x_real));
      memcpy(s.x_imag, s.h_imag[1], sizeof(s.x_imag));
      // Deep filter over the gained history with the previous hop's
      // coefficients: w0 (oldest) .. w2, each real then imaginary.
      for (int k = 0; k < kDfBins; ++k) {
        const float* w = s.coefficients + 6 * k;
        float re = 0.0f;
        float im = 0.0f;
        for (int tap = 0; tap < kDfTaps; ++tap) {
          const float hr = s.h_real[tap][k];
          const float hi = s.h_imag[tap][k];
          re += w[2 * tap] * hr - w[2 * tap + 1] * hi;
          im += w[2 * tap] * hi + w[2 * tap + 1] * hr;
        }
        s.x_real[k] = re;
        s.x_imag[k] = im;
      }
      memcpy(s.coefficients, s.new_coefficients, sizeof(s.coefficients));
      if (weak_suppress_ != 0)
        WeakSuppressStage();
    } else {
      zel_log_write(kLogFile, __LINE__, "Process32khz", kZelLogAiInferenceFailed,
                    "ains model MeetingNS inference error");
    }
  }
  memcpy(s.b_real, s.a_real, sizeof(s.b_real));
  memcpy(s.b_imag, s.a_imag, sizeof(s.b_imag));
  memcpy(s.a_real, s.c_real, sizeof(s.a_real));
  memcpy(s.a_imag, s.c_imag, sizeof(s.a_imag));

  ZelFft_Inverse(fft_, s.x_real, s.x_imag, s.inverse, kFftSize);
  for (int i = 0; i < kFftSize; ++i)
    s.accumulator[i] += s.inverse[i];
  float_to_int16_scaled(s.accumulator, samples, kHop, 32768.0f);
  memmove(s.accumulator, s.accumulator + kHop, (kFftSize - kHop) * sizeof(float));
  memset(s.accumulator + kFftSize - kHop, 0, kHop * sizeof(float));
}

// B is the unprocessed spectrum of the hop that X now holds.
void AinsFilterDf2Meeting::WeakSuppressStage() {
  State& s = *state_;
  double processed = 0.0;
  double unprocessed = 0.0;
  for (int k = 5; k < kBins; ++k) {
    processed += s.x_real[k] * s.x_real[k] + s.x_imag[k] * s.x_imag[k];
    unprocessed += s.b_real[k] * s.b_real[k] + s.b_imag[k] * s.b_imag[k];
  }
  const float ratio = unprocessed > 0.0 ? static_cast<float>(sqrt(processed / unprocessed)) : 0.0f;
  if (ratio > kSpeechRatio) {
    const int high = s.ratio_high_run++;
    s.ratio_low_run = 0;
    if (!s.speechy && high >= 9)
      s.speechy = true;
  } else {
    const int low = s.ratio_low_run++;
    s.ratio_high_run = 0;
    if (s.speechy && low >= kRunLength)
      s.speechy = false;
  }
  UpdateStatistics(ratio);

  if ((s.speechy && !s.low_snr) || s.music_probability >= kMusicBypass) {
    memcpy(s.x_real, s.b_real, sizeof(s.x_real));
    memcpy(s.x_imag, s.b_imag, sizeof(s.x_imag));
    return;
  }
  const float floor_squared = kFloor * kFloor;
  for (int k = 0; k < kBins; ++k) {
    const float px = s.x_real[k] * s.x_real[k] + s.x_imag[k] * s.x_imag[k];
    const float pb = s.b_real[k] * s.b_real[k] + s.b_imag[k] * s.b_imag[k];
    if (px > 0.0f && px < floor_squared * pb) {
      const float scale = sqrtf(floor_squared * pb / px);
      s.x_real[k] *= scale;
      s.x_imag[k] *= scale;
    }
  }
}

// Long-term SNR from records of clearly speech and clearly noise hops.
void AinsFilterDf2Meeting::UpdateStatistics(float ratio) {
  State& s = *state_;
  if (s.music_probability > kMusicBypass) {
    s.snr_db = kSilenceDb;
    s.low_snr_run = 0;
    s.high_snr_run = 0;
    s.low_snr = false;
    s.recent.clear();
    s.speech_records.clear();
    s.noise_records.clear();
    return;
  }
  float energy = 0.0f;
  for (int k = 0; k < kBins; ++k)
    energy += s.b_real[k] * s.b_real[k] + s.b_imag[k] * s.b_imag[k];
  s.recent.push({energy, ratio, s.frame_number});
  if (s.recent.size() == kRecentRecords) {
    bool all_speech = true;
    bool all_noise = true;
    for (int i = 0; i < kRecentRecords; ++i) {
      all_speech = all_speech && s.recent.at(i).ratio > kSpeechRatio;
      all_noise = all_noise && s.recent.at(i).ratio < kNoiseRatio;
    }
    if (all_speech)
      s.speech_records.push(s.recent.oldest());
    else if (all_noise)
      s.noise_records.push(s.recent.oldest());
  }
  while (!s.speech_records.empty() &&
         s.frame_number - s.speech_records.oldest().frame >= kRecordAge)
    s.speech_records.pop();
  while (!s.noise_records.empty() && s.frame_number - s.noise_records.oldest().frame >= kRecordAge)
    s.noise_records.pop();
  if (s.noise_records.empty()) {
    s.snr_db = kSilenceDb;
    return;
  }
  if (s.speech_records.size() < kLongRecords || s.noise_records.size() < kLongRecords) {
    s.snr_db = kSilenceDb;
    return;
  }
  float speech_level = 0.0f;
  float noise_level = 0.0f;
  for (int i = 0; i < kLongRecords; ++i) {
    speech_level += 10.0f * log10f(s.speech_records.at(i).energy + 1e-10f);
    noise_level += 10.0f * log10f(s.noise_records.at(i).energy + 1e-10f);
  }
  const float speech_power = db_to_power(speech_level / kLongRecords);
  const float noise_power = db_to_power(noise_level / kLongRecords);
  if (!(speech_power - noise_power > 0.0f && noise_power > 0.0f)) {
    s.snr_db = kSilenceDb;
    return;
  }
  s.snr_db = 10.0f * log10f((speech_power - noise_power) / noise_power);
  if (s.snr_db > kSilenceDb && s.snr_db < kLowSnrDb) {
    const int low = s.low_snr_run++;
    s.high_snr_run = 0;
    if (!s.low_snr && low >= kRunLength)
      s.low_snr = true;
  } else if (s.snr_db > kHighSnrDb) {
    const int high = s.high_snr_run++;
    s.low_snr_run = 0;
    if (s.low_snr && high >= kRunLength)
      s.low_snr = false;
  }
}

int AinsFilterDf2Meeting::SetModelFilePath(const char* model_file_path,
                                           const char* proto_file_path) {
  if (runner_ == nullptr)
    return kZelAiFilterNoModelObject;
  const char* model = AinsModelPaths::OrEmpty(model_file_path);
  const char* proto = AinsModelPaths::OrEmpty(proto_file_path);
  if (model_paths_.Replace(model, proto)) {
    model_loaded_ = runner_->Load(proto, model);
    if (model_loaded_) {
      zel_log_write(kLogFile, __LINE__, "SetModelFilePath", kZelLogPlain,
                    "ains MeetingNS load model successful");
    } else {
      zel_log_write(kLogFile, __LINE__, "SetModelFilePath", kZelLogAiModelLoadFailed,
                    "ains MeetingNS load model failed");
    }
  }
  return model_loaded_ ? kZelAiFilterOk : kZelAiFilterModelNotLoaded;
}

void AinsFilterDf2Meeting::SetMusicProbability(float probability) {
  if (state_ != nullptr)
    state_->music_probability = probability;
}

void AinsFilterDf2Meeting::SetLevelDbfs(float level) {
  if (state_ != nullptr)
    state_->level_dbfs = level;
}

int AinsFilterDf2Meeting::SetWeakSuppress(int weak) {
  weak_suppress_ = weak;
  return kZelAiFilterOk;
}

int AinsFilterDf2Meeting::GetWeakSuppress(int* out) {
  if (out == nullptr)
    return kZelAiFilterNoModelObject;
  *out = weak_suppress_;
  return kZelAiFilterOk;
}

int AinsFilterDf2Meeting::GetPendingFrames() {
  return delay_ != nullptr ? static_cast<int>(ZelRingBuffer_AvailableToRead(delay_) / kHop) : 0;
}

AinsFilter* CreateAinsFilterDf2Meeting(InferenceFactory inference_factory) {
  return new (std::nothrow) AinsFilterDf2Meeting(inference_factory);
}
