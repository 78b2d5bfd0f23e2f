#include "src/vad/zel_voice_probability.h"

#include <stdlib.h>
#include <string.h>

#include "src/common/zel_resampler.h"
#include "src/vad/zel_energy_vad.h"
#include "src/vad/zel_feature_extractor.h"
#include "src/vad/zel_gmm_voice_classifier.h"

namespace {

constexpr int32_t kRate = 16000;
constexpr int32_t kSubframe = 160;
constexpr int32_t kSubframes = 3;
constexpr int32_t kBlock = kSubframe * kSubframes;
// The resampler may give one sample more than the exact ratio: 10 ms of
// any rate becomes at most 161 samples at 16 kHz.
constexpr int32_t kScratch = kSubframe + 1;
constexpr float kSilence = 0.01f;
constexpr double kEnergySpeech = 0.5;
constexpr double kEnergyNoSpeech = static_cast<double>(0.01f);

// One call of at most 10 ms.
float ProcessTenMs(ZelVoiceProbability* d,
                   const int16_t* pcm,
                   int32_t sample_rate,
                   int32_t channels,
                   int32_t frames) {
  int16_t converted[kScratch];
  const int32_t n =
      ZelResampler_Process(d->resampler, pcm, sample_rate, channels, frames, kRate, 1, converted);
  if (n <= 0)
    return d->probability;
  // A full block here is a silent one left in place: start anew.
  if (d->filled >= d->block_samples)
    d->filled = 0;
  // Rates that do not give exactly 160 samples per 10 ms overshoot the
  // block now and then; the overshoot starts the next block.
  const int32_t taken = n < d->block_samples - d->filled ? n : d->block_samples - d->filled;
  memcpy(d->block + d->filled, converted, taken * sizeof(int16_t));
  d->filled += taken;
  if (d->filled < d->block_samples)
    return d->probability;

  ZelVoiceFeatures features;
  if (ZelFeatureExtractor_Extract(d->features, d->block, &features)) {
    // The block stays full: the next call's samples start a new one.
    d->probability = kSilence;
    return d->probability;
  }
  const int32_t speech = ZelEnergyVad_Process(d->energy_vad, d->block, kRate, kBlock);
  if (speech < 0)
    return -1.0f;
  double combined[kSubframes];
  for (double& c : combined)
    c = speech ? kEnergySpeech : kEnergyNoSpeech;
  memset(d->block, 0, kBlock * sizeof(int16_t));
  d->filled = n - taken;
  memcpy(d->block, converted + taken, d->filled * sizeof(int16_t));
  ZelGmmVoiceClassifier_Classify(d->classifier, features.log_pitch_gain, features.pitch_frequency,
                                 features.spectral_peak, kSubframes, combined);
  d->probability = static_cast<float>(combined[kSubframes - 1]);
  return d->probability;
}

}  // namespace

ZelVoiceProbability* ZelVoiceProbability_Create(int32_t mode) {
  ZelVoiceProbability* d =
      static_cast<ZelVoiceProbability*>(calloc(1, sizeof(ZelVoiceProbability)));
  if (!d)
    return nullptr;
  d->sample_rate = kRate;
  d->subframe_samples = kSubframe;
  d->subframe_count = kSubframes;
  d->probability = 1.0f;
  d->block_samples = kBlock;
  d->block = static_cast<int16_t*>(calloc(kBlock, sizeof(int16_t)));
  d->resampler = ZelResampler_Create();
  d->features = ZelFeatureExtractor_Create(kRate, kSubframe, kSubframes);
  d->energy_vad = ZelEnergyVad_Create(mode);
  d->classifier = ZelGmmVoiceClassifier_Create(kRate);
  if (!d->block || !d->resampler || !d->features || !d->energy_vad || !d->classifier) {
    ZelVoiceProbability_Free(d);
    return nullptr;
  }
  ZelFeatureExtractor_Reset(d->features);
  ZelEnergyVad_Reset(d->energy_vad);
  ZelGmmVoiceClassifier_Reset(d->classifier);
  return d;
}

void ZelVoiceProbability_Free(ZelVoiceProbability* d) {
  if (!d)
    return;
  free(d->block);
  ZelResampler_Free(d->resampler);
  ZelFeatureExtractor_Free(d->features);
  free(d->energy_vad);
  ZelGmmVoiceClassifier_Free(d->classifier);
  free(d);
}

void ZelVoiceProbability_Reset(ZelVoiceProbability* d) {
  if (!d)
    return;
  d->probability = 1.0f;
  memset(d->block, 0, kBlock * sizeof(int16_t));
  d->filled = 0;
  ZelFeatureExtractor_Reset(d->features);
  ZelEnergyVad_Reset(d->energy_vad);
  ZelGmmVoiceClassifier_Reset(d->classifier);
}

float ZelVoiceProbability_Process(ZelVoiceProbability* d,
                                  const int16_t* pcm,
                                  int32_t sample_rate,
                                  int32_t channels,
                                  int32_t frames) {
  if (!d)
    return -1.0f;
  // Below 100 Hz not even one frame fits a 10 ms pass.
  if (!pcm || sample_rate < 100 || channels <= 0 || frames <= 0)
    return d->probability;
  // At most 10 ms per pass keeps the converted samples within the scratch.
  const int32_t chunk = sample_rate / 100;
  float result = d->probability;
  for (int32_t done = 0; done < frames; done += chunk) {
    const int32_t count = frames - done < chunk ? frames - done : chunk;
    result =
        ProcessTenMs(d, pcm + static_cast<int64_t>(done) * channels, sample_rate, channels, count);
  }
  return result;
}
