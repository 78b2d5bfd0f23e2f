#include "src/ains/dccrn/ains_filter_dccrn.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "nn_runtime/vexa_inference.h"
#include "src/common/dither_noise.h"
#include "src/common/zel_fft.h"
#include "src/common/zel_log.h"

namespace {

constexpr int kBins = AinsFilterDccrn::kBins;
constexpr int kBands = AinsFilterDccrn::kBands;
// The transform that shapes the far-field noise: flat over 320 samples.
constexpr int kFftFlatLength = 320;

// Band b's triangle rises from edge b-1, peaks at edge b and falls to edge
// b+1; the last edge lies one past the last bin.
constexpr int kBandEdges[kBands] = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  17,
    18,  19,  20,  21,  22,  24,  26,  28,  30,  32,  34,  36,  38,  40,  42,  44,  46,  49,
    52,  55,  58,  61,  64,  67,  70,  73,  76,  79,  82,  86,  90,  94,  98,  102, 106, 110,
    114, 118, 122, 126, 130, 134, 138, 142, 146, 152, 160, 170, 182, 195, 209, 224, 240, 257};

// A magnitude of the 512-point spectrum back on the 16-bit time scale.
constexpr float kMagnitudeScale = 512.0f / 32768.0f;
// -17 dB, the weak-suppress floor.
constexpr float kWeakSuppressFloor = 0.14125374f;
// 512 * 16 * 0.5: sixteen bins of a half-scale 512-point magnitude.
constexpr float kFarFieldNormaliser = 4096.0f;
constexpr float kFarFieldScale = 66.66667f;
// Speech levels are counted over bins 3..128 (about 94 Hz to 4 kHz).
constexpr int kRatioFirstBin = 3;
constexpr int kRatioLastBin = 128;
// Bins 257.. (the upper half of a 1024-point spectrum) take the mean gain of
// bins 192..255.
constexpr int kUpperMeanFirstBin = 192;
constexpr int kUpperMeanCount = 64;

float GainExponent(int bin) {
  if (bin <= 128)
    return 1.2f;
  if (bin <= 143)
    return 1.25f + 0.05f * static_cast<float>(bin - 129);
  return 2.0f;
}

// 20 log10 of an amplitude from a power sum on the 512-point scale; -90.3
// for a zero (or negative) sum.
float LevelDbfs(float power_sum) {
  const float amplitude = sqrtf(6.4f * power_sum) / 32768.0f;
  if (!(amplitude > 0.0f))
    return -90.3f;
  return 20.0f * log10f(amplitude);
}

void FillUnitGains(float* gains) {
  for (int k = 0; k < kBins; ++k)
    gains[k] = 1.0f;
}

const char* OrEmpty(const char* path) {
  return path != nullptr ? path : "";
}

// The network's tensors, as the model files' blob indices fix them.
struct TensorShape {
  int32_t w, h, c;
  int32_t source_blob;  // output fed back into this input; -1 for none
};
constexpr int kInputCount = 10;
constexpr TensorShape kInputShapes[kInputCount] = {
    {72, 1, 1, -1},  {72, 2, 1, -1},  {72, 1, 24, 15}, {36, 1, 24, 22}, {18, 1, 48, 29},
    {144, 2, 1, 44}, {18, 1, 96, 50}, {18, 1, 96, 58}, {36, 1, 48, 67}, {72, 2, 24, 77}};
constexpr int32_t kGainsBlob = 78;
constexpr int kFeaturesInput = 0;
constexpr int kHistoryInput = 1;
constexpr int kFirstStateInput = 2;

bool HasShape(const VexaTensor& tensor, const TensorShape& shape) {
  return !tensor.Empty() && tensor.Width() == shape.w && tensor.Height() == shape.h &&
         tensor.Channels() == shape.c;
}

VexaTensor* MakeTensor(VexaInference* inference, const TensorShape& shape) {
  // Two-dimensional where the network has no channels.
  if (shape.c == 1 && shape.h > 1)
    return inference->CreateTensor(shape.w, shape.h);
  return inference->CreateTensor(shape.w, shape.h, shape.c);
}

}  // namespace

// The network with its bound tensors. Invariant while loaded: every input
// tensor has its table shape, so the network is always fed what it expects
// and the filter writes features and history within their tensors.
struct AinsFilterDccrn::ModelRunner {
  explicit ModelRunner(VexaInference* net) : inference(net) {}
  ~ModelRunner() { FreeTensors(); }

  void FreeTensors() {
    delete extractor;
    extractor = nullptr;
    for (VexaTensor*& tensor : inputs) {
      delete tensor;
      tensor = nullptr;
    }
    delete gains;
    gains = nullptr;
  }

  bool Load(const char* proto_file_path, const char* model_file_path) {
    FreeTensors();
    if (inference->LoadModel(proto_file_path, model_file_path) != 0)
      return false;
    for (int i = 0; i < kInputCount; ++i) {
      inputs[i] = MakeTensor(inference.get(), kInputShapes[i]);
      if (inputs[i] == nullptr || !HasShape(*inputs[i], kInputShapes[i])) {
        FreeTensors();
        return false;
      }
    }
    gains = inference->CreateTensor();
    if (gains == nullptr) {
      FreeTensors();
      return false;
    }
    Reset();
    return true;
  }

  void Reset() {
    for (VexaTensor* tensor : inputs) {
      if (tensor != nullptr)
        tensor->Fill(0.0f);
    }
    if (gains != nullptr)
      gains->Fill(0.0f);
  }

  // 72 features in, 72 band gains out; false when any step fails, which
  // skips the remaining steps: the history advances only with a complete
  // run, and states extracted before a failing step keep their new values.
  bool Run(const float* features, float* band_gains) {
    if (gains == nullptr)
      return false;
    memcpy(inputs[kFeaturesInput]->Data(), features, kBands * sizeof(float));
    delete extractor;
    extractor = inference->CreateExtractor();
    if (extractor == nullptr)
      return false;
    for (int32_t i = 0; i < kInputCount; ++i) {
      if (extractor->Input(i, inputs[i]) != 0)
        return false;
    }
    if (extractor->Extract(kGainsBlob, gains) != 0 || !CopyGains(band_gains))
      return false;
    for (int i = kFirstStateInput; i < kInputCount; ++i) {
      const TensorShape& shape = kInputShapes[i];
      if (extractor->Extract(shape.source_blob, inputs[i]) != 0)
        return false;
      if (!HasShape(*inputs[i], shape)) {
        // A model that does not fit this filter: give the input its shape
        // back so that the next run binds what the network is meant to get.
        delete inputs[i];
        inputs[i] = MakeTensor(inference.get(), shape);
        if (inputs[i] != nullptr)
          inputs[i]->Fill(0.0f);
        return false;
      }
    }
    VexaTensor* history = inputs[kHistoryInput];
    memcpy(history->Row(0), history->Row(1), kBands * sizeof(float));
    memcpy(history->Row(1), features, kBands * sizeof(float));
    return true;
  }

  // The gains blob holds exactly 72 values, in whatever layout, all finite:
  // a model file is a download, and a NaN let through would reach the audio
  // and, fed back in the states, every frame after it.
  bool CopyGains(float* band_gains) {
    if (gains->Empty())
      return false;
    const int64_t per_channel = static_cast<int64_t>(gains->Width()) * gains->Height();
    if (per_channel < 1 || gains->Channels() < 1 || per_channel * gains->Channels() != kBands)
      return false;
    for (int32_t c = 0; c < gains->Channels(); ++c)
      memcpy(band_gains + c * per_channel, gains->Channel(c), per_channel * sizeof(float));
    for (int i = 0; i < kBands; ++i) {
      if (!isfinite(band_gains[i]))
        return false;
    }
    return true;
  }

  bool IsComplete() const {
    for (const VexaTensor* tensor : inputs) {
      if (tensor == nullptr)
        return false;
    }
    return gains != nullptr;
  }

  std::unique_ptr<VexaInference> inference;
  VexaTensor* inputs[kInputCount] = {};
  VexaTensor* gains = nullptr;
  VexaExtractor* extractor = nullptr;
};

AinsFilterDccrn::AinsFilterDccrn(InferenceFactory inference_factory) {
  VexaInference* inference = inference_factory != nullptr ? inference_factory() : nullptr;
  if (inference != nullptr) {
    runner_.reset(new (std::nothrow) ModelRunner(inference));
    if (runner_ == nullptr)
      delete inference;
  }
  noise_generator_ = ZelDitherNoise_Create();
  if (noise_generator_ != nullptr)
    fft_ = ZelFft_Create(kFftSize, kFftFlatLength, true);
  Reset();
}

AinsFilterDccrn::~AinsFilterDccrn() {
  ZelFft_Free(fft_);
  ZelDitherNoise_Free(noise_generator_);
}

void AinsFilterDccrn::Reset() {
  if (runner_ != nullptr)
    runner_->Reset();
  far_field_smoothing_ = 0.0f;
  far_field_level_ = 0.0f;
}

int AinsFilterDccrn::Process(const float* power_spectrum, float* gains, int gain_count) {
  if (gains == nullptr)
    return kZelAiFilterNoModelObject;
  if (power_spectrum == nullptr) {
    FillUnitGains(gains);
    return kZelAiFilterNoModelObject;
  }
  if (active_ == 0) {
    FillUnitGains(gains);
    return kZelAiFilterOk;
  }
  if (!model_loaded_ || runner_ == nullptr || !runner_->IsComplete()) {
    FillUnitGains(gains);
    return kZelAiFilterModelNotLoaded;
  }

  const bool far_field = far_field_enabled_ != 0;
  float magnitudes[kBins];
  for (int k = 0; k < kBins; ++k) {
    const float far_noise = far_field ? far_field_noise_power_[k] : 0.0f;
    magnitudes[k] = kMagnitudeScale * sqrtf(power_spectrum[k] + 1e-10f + far_noise);
  }

  float features[kBands] = {0};
  for (int i = 0; i + 1 < kBands; ++i) {
    const int width = kBandEdges[i + 1] - kBandEdges[i];
    for (int j = 0; j < width; ++j) {
      const float position = static_cast<float>(j) / static_cast<float>(width);
      const float magnitude = magnitudes[kBandEdges[i] + j];
      features[i] += (1.0f - position) * magnitude;
      features[i + 1] += position * magnitude;
    }
  }

  float band_gains[kBands];
  if (!runner_->Run(features, band_gains)) {
    zel_log_write("src/ains/dccrn/ains_filter_dccrn", __LINE__, "Process", kZelLogAiInferenceFailed,
                  "ains model inference error");
    FillUnitGains(gains);
    return kZelAiFilterInferenceFailed;
  }

  for (int i = 0; i + 1 < kBands; ++i) {
    const int width = kBandEdges[i + 1] - kBandEdges[i];
    for (int j = 0; j < width && kBandEdges[i] + j < kBins; ++j) {
      const float position = static_cast<float>(j) / static_cast<float>(width);
      gains[kBandEdges[i] + j] = band_gains[i] + (band_gains[i + 1] - band_gains[i]) * position;
    }
  }

  UpdateRecords(power_spectrum, gains);

  // The shaping expects gains in [0, 1]. A downloaded model may answer
  // others; a negative one would turn into NaN under the power law.
  bool out_of_range = false;
  for (int k = 0; k < kBins; ++k) {
    if (gains[k] < 0.0f || gains[k] > 1.0f) {
      gains[k] = gains[k] < 0.0f ? 0.0f : 1.0f;
      out_of_range = true;
    }
  }
  if (out_of_range && !clamp_logged_) {
    clamp_logged_ = true;
    zel_log_write("src/ains/dccrn/ains_filter_dccrn", __LINE__, "Process", kZelLogPlain,
                  "ains dccrn model gains out of [0, 1], clamped");
  }

  if (weak_suppress_ != 0) {
    for (int k = 0; k < kBins; ++k)
      gains[k] = gains[k] > kWeakSuppressFloor ? gains[k] : kWeakSuppressFloor;
  } else {
    for (int k = 0; k < kBins; ++k)
      gains[k] = powf(gains[k], GainExponent(k));
  }

  if (far_field) {
    // Distant talkers reach the low bins weakly: the smoothed low-band level
    // below the threshold damps the whole frame by its cube.
    float weighted = 0.0f;
    float gain_sum = 0.0f;
    for (int k = 0; k < 16; ++k) {
      weighted += gains[k] * magnitudes[k];
      gain_sum += gains[k];
    }
    const float mean_gain = gain_sum / 16.0f;
    const float denominator = 1.0f - mean_gain > 1e-5f ? 1.0f - mean_gain : 1e-5f;
    far_field_smoothing_ = 0.5f * mean_gain / denominator + 0.5f * far_field_smoothing_;
    float level = weighted * kFarFieldScale * far_field_smoothing_ / kFarFieldNormaliser;
    if (level > 1.0f)
      level = 1.0f;
    const float rate = level > far_field_level_ ? 0.99f : 0.04f;
    far_field_level_ += (level - far_field_level_) * rate;
    float damping = 1.0f;
    if (!(far_field_level_ > far_field_threshold_)) {
      const float relative = far_field_level_ / far_field_threshold_;
      damping = relative * relative * relative;
    }
    for (int k = 0; k < kBins; ++k)
      gains[k] *= damping;
  }

  if (gain_count > kBins) {
    float sum = 0.0f;
    for (int k = kUpperMeanFirstBin; k < kUpperMeanFirstBin + kUpperMeanCount; ++k)
      sum += gains[k];
    const float upper = sum / static_cast<float>(kUpperMeanCount);
    for (int k = kBins; k < gain_count; ++k)
      gains[k] = upper;
  }
  return kZelAiFilterOk;
}

void AinsFilterDccrn::UpdateRecords(const float* power_spectrum, const float* gains) {
  float speech = 0.0f;
  float noise = 0.0f;
  for (int k = 0; k < kBins; ++k) {
    speech += power_spectrum[k] * gains[k];
    noise += power_spectrum[k] * (1.0f - gains[k]);
  }
  float band_speech = 0.0f;
  float band_power = 0.0f;
  for (int k = kRatioFirstBin; k <= kRatioLastBin; ++k) {
    band_speech += power_spectrum[k] * gains[k];
    band_power += power_spectrum[k];
  }

  if (record_count_ == kRecordCount) {
    memmove(records_, records_ + 1, (kRecordCount - 1) * sizeof(FrameRecord));
    --record_count_;
  }
  FrameRecord& record = records_[record_count_++];
  record.noise = false;
  record.speech = false;
  record.speech_ratio = band_power > 0.0f ? band_speech / band_power : 0.0f;
  record.speech_level_dbfs = LevelDbfs(speech);
  record.noise_level_dbfs = LevelDbfs(noise);

  if (record_count_ < kRecordCount)
    return;
  bool all_speech = true;
  for (FrameRecord& r : records_) {
    if (r.speech_ratio < 0.2f)
      r.noise = true;
    if (!(r.speech_ratio >= 0.5f && r.speech_level_dbfs >= -40.0f))
      all_speech = false;
  }
  if (all_speech) {
    for (FrameRecord& r : records_)
      r.speech = true;
  }
}

int AinsFilterDccrn::SetActive(int active) {
  active_ = active;
  return kZelAiFilterOk;
}

int AinsFilterDccrn::IsActive() {
  return active_;
}

int AinsFilterDccrn::SetModelFilePath(const char* model_file_path, const char* proto_file_path) {
  if (runner_ == nullptr)
    return kZelAiFilterNoModelObject;
  model_file_path = OrEmpty(model_file_path);
  proto_file_path = OrEmpty(proto_file_path);
  // A path longer than its buffer is kept cut and so never equals the next
  // one: such a pair reloads every time rather than risk a missed change.
  if (strcmp(model_file_path, model_file_path_) != 0 ||
      strcmp(proto_file_path, proto_file_path_) != 0) {
    model_loaded_ = runner_->Load(proto_file_path, model_file_path);
    clamp_logged_ = false;
    if (model_loaded_)
      ZEL_LOG(kZelLogPlain, "ains dccrn load model successful");
    else
      ZEL_LOG(kZelLogAiModelLoadFailed, "ains dccrn load model failed");
    snprintf(model_file_path_, sizeof(model_file_path_), "%s", model_file_path);
    snprintf(proto_file_path_, sizeof(proto_file_path_), "%s", proto_file_path);
  }
  return model_loaded_ ? kZelAiFilterOk : kZelAiFilterModelNotLoaded;
}

int AinsFilterDccrn::SetFarFieldThreshold(float threshold) {
  far_field_enabled_ = (threshold >= 0.01f && threshold <= 1.0f) ? 1 : 0;
  if (far_field_enabled_ == 0) {
    far_field_threshold_ = -1.0f;
    return kZelAiFilterOk;
  }
  if (threshold == far_field_threshold_)
    return kZelAiFilterOk;
  far_field_threshold_ = threshold;
  // Without the generator or the transform (construction ran out of
  // memory) far-field mode damps on the input alone.
  if (noise_generator_ == nullptr || fft_ == nullptr)
    return kZelAiFilterOk;
  float noise[kFftSize];
  noise_generator_->amplitude = threshold * 1024.0f;
  ZelDitherNoise_Generate(noise_generator_, noise, kFftSize);
  float real[kBins];
  float imag[kBins];
  ZelFft_Forward(fft_, noise, real, imag, kFftSize);
  for (int k = 0; k < kBins; ++k)
    far_field_noise_power_[k] = real[k] * real[k] + imag[k] * imag[k];
  return kZelAiFilterOk;
}

int AinsFilterDccrn::GetFarFieldThreshold(float* out) {
  if (out == nullptr)
    return kZelAiFilterNoModelObject;
  *out = far_field_threshold_;
  return kZelAiFilterOk;
}

int AinsFilterDccrn::SetWeakSuppress(int weak) {
  weak_suppress_ = weak;
  return kZelAiFilterOk;
}

int AinsFilterDccrn::GetWeakSuppress(int* out) {
  if (out == nullptr)
    return kZelAiFilterNoModelObject;
  *out = weak_suppress_;
  return kZelAiFilterOk;
}

float AinsFilterDccrn::GetNoiseLevel() {
  if (record_count_ == kRecordCount && records_[0].noise)
    return records_[0].noise_level_dbfs;
  return 0.0f;
}

float AinsFilterDccrn::GetSpeechLevel() {
  if (record_count_ == kRecordCount && records_[0].speech)
    return records_[0].speech_level_dbfs;
  return 0.0f;
}

AinsDccrnFilter* CreateAinsFilterDccrn(InferenceFactory inference_factory) {
  return new (std::nothrow) AinsFilterDccrn(inference_factory);
}
