/*
 * Turns a hop's complex spectrum into two network inputs, and the network's band gains back into
 * one gain per bin. Create checks the parameters, allocates zeroed buffers, builds the band matrix
 * and resets the running state. Compute scales the spectrum, then derives band features from dB
 * levels and low-bin features from magnitudes. Both use averages carried from hop to hop, so hops
 * must be fed once each and in time order. ExpandGains reads only the parameters and the band
 * matrix and leaves that state alone.
 */
#include "src/ains/df2/df2_features.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "src/common/numeric_routines.h"

namespace {

// Twelve bands of 2 bins cover bins 0 to 23 and the last band covers 137 to 160. A changed width
// must be balanced elsewhere, or the sum misses 161 and Create answers null.
const int32_t kAsrFriendlyWidths[24] = {2, 2, 2, 2, 2, 2,  2,  2,  2,  2,  2,  2,
                                        3, 5, 6, 7, 8, 10, 10, 13, 15, 17, 19, 24};
const int32_t kMeetingWidths[32] = {2,  2,  2,  2,  2,  2,  2,  3,  4,  5,  4,  6,  7,  7,  8,  10,
                                    11, 12, 15, 16, 19, 21, 25, 28, 31, 37, 41, 48, 54, 62, 71, 82};

// Power floor inside the band log: a silent band reads -100 dB.
constexpr float kPowerFloor = 1e-10f;
// Keeps the deep-filter normalisation finite for a state that decayed to 0.
constexpr float kUnitNormFloor = 1e-10f;
// Scale of the ERB feature: dB above the mean level to network units.
constexpr float kErbFeatureScale = 0.025f;

// Zero-filled and released with free(). For 161 floats, 644 bytes are rounded up to 672.
float* AlignedFloats(size_t count) {
  // aligned_alloc wants a size that is a multiple of the alignment.
  const size_t bytes = ((count * sizeof(float) + 31) / 32) * 32;
  void* memory = aligned_alloc(32, bytes);
  if (memory != nullptr)
    memset(memory, 0, bytes);
  return static_cast<float*>(memory);
}

// At least two bands and two deep-filter bins are required because Reset divides by each count
// minus one. The exact width sum keeps the band loops of Compute inside the spectrum.
bool ValidParams(const ZelDf2FeatureParams* params) {
  if (params == nullptr || params->erb_widths == nullptr || params->bins <= 0 ||
      params->erb_bands <= 1 || params->df_bins <= 1 || params->df_bins > params->bins)
    return false;
  int32_t covered = 0;
  for (int32_t b = 0; b < params->erb_bands; ++b) {
    if (params->erb_widths[b] <= 0)
      return false;
    covered += params->erb_widths[b];
  }
  return covered == params->bins;
}

}  // namespace

const ZelDf2FeatureParams kZelDf2AsrFriendlyParams = {
    320, 161, 17.888544f, 24, kAsrFriendlyWidths, 64, 0.99f, 1.0f - 0.99f, 0.996f, 1.0f - 0.996f,
};

const ZelDf2FeatureParams kZelDf2Meeting32kParams = {
    1280, 641, 35.777088f, 32, kMeetingWidths, 200, 0.99f, 1.0f - 0.99f, 0.98f, 1.0f - 0.98f,
};

ZelDf2Features* ZelDf2Features_Create(const ZelDf2FeatureParams* params) {
  if (!ValidParams(params))
    return nullptr;
  // Zeroed so that every buffer pointer starts null and Free can release a partly allocated
  // object.
  ZelDf2Features* features = static_cast<ZelDf2Features*>(calloc(1, sizeof(ZelDf2Features)));
  if (features == nullptr)
    return nullptr;
  features->params = params;
  const size_t bands = static_cast<size_t>(params->erb_bands);
  const size_t bins = static_cast<size_t>(params->bins);
  const size_t df_bins = static_cast<size_t>(params->df_bins);
  features->erb_mean = AlignedFloats(bands);
  features->unit_norm = AlignedFloats(df_bins);
  features->band_matrix = AlignedFloats(bands * bins);
  features->scaled_real = AlignedFloats(bins);
  features->scaled_imag = AlignedFloats(bins);
  features->erb_features = AlignedFloats(bands);
  features->df_real = AlignedFloats(df_bins);
  features->df_imag = AlignedFloats(df_bins);
  if (features->erb_mean == nullptr || features->unit_norm == nullptr ||
      features->band_matrix == nullptr || features->scaled_real == nullptr ||
      features->scaled_imag == nullptr || features->erb_features == nullptr ||
      features->df_real == nullptr || features->df_imag == nullptr) {
    ZelDf2Features_Free(features);
    return nullptr;
  }
  // The matrix is already zero, so only the ones are written. In the ASR table band 12 starts at
  // bin 24 with width 3, so its row gets ones at 24 to 26.
  int32_t first_bin = 0;
  for (int32_t b = 0; b < params->erb_bands; ++b) {
    float* row = features->band_matrix + static_cast<size_t>(b) * bins;
    for (int32_t k = first_bin; k < first_bin + params->erb_widths[b] && k < params->bins; ++k)
      row[k] = 1.0f;
    first_bin += params->erb_widths[b];
  }
  ZelDf2Features_Reset(features);
  return features;
}

void ZelDf2Features_Free(ZelDf2Features* features) {
  if (features == nullptr)
    return;
  free(features->erb_mean);
  free(features->unit_norm);
  free(features->band_matrix);
  free(features->scaled_real);
  free(features->scaled_imag);
  free(features->erb_features);
  free(features->df_real);
  free(features->df_imag);
  free(features);
}

// Only the two running averages are restored. The other work buffers keep old values, which the
// next Compute overwrites before reading them.
void ZelDf2Features_Reset(ZelDf2Features* features) {
  if (features == nullptr)
    return;
  const ZelDf2FeatureParams* params = features->params;
  // Initial means fall linearly from -60 dB (lowest band) to -90 dB.
  for (int32_t b = 0; b < params->erb_bands; ++b)
    features->erb_mean[b] =
        -60.0f - static_cast<float>(b) * 30.0f / static_cast<float>(params->erb_bands - 1);
  for (int32_t k = 0; k < params->df_bins; ++k)
    features->unit_norm[k] =
        0.001f - static_cast<float>(k) * 0.0009f / static_cast<float>(params->df_bins - 1);
}

void ZelDf2Features_Compute(ZelDf2Features* features, const float* real, const float* imag) {
  if (features == nullptr || real == nullptr || imag == nullptr)
    return;
  const ZelDf2FeatureParams* params = features->params;
  const int32_t bins = params->bins;
  const float scale = params->spectrum_scale;
  float* scaled_real = features->scaled_real;
  float* scaled_imag = features->scaled_imag;
  for (int32_t k = 0; k < bins; ++k) {
    scaled_real[k] = scale * real[k];
    scaled_imag[k] = scale * imag[k];
  }

  float* levels = features->erb_features;  // band levels first, features after
  int32_t first_bin = 0;
  float mean_sum = 0.0f;
  // Each level is the mean power per bin in dB, so wide bands don't read higher for their width
  // alone. The running mean takes in this hop before it is used below.
  for (int32_t b = 0; b < params->erb_bands; ++b) {
    const int32_t width = params->erb_widths[b];
    float power = 0.0f;
    for (int32_t k = first_bin; k < first_bin + width; ++k)
      power += scaled_real[k] * scaled_real[k] + scaled_imag[k] * scaled_imag[k];
    power *= 1.0f / static_cast<float>(width);
    levels[b] = 10.0f * fast_log10f(power + kPowerFloor);
    features->erb_mean[b] =
        params->erb_alpha * features->erb_mean[b] + params->erb_complement * levels[b];
    mean_sum += features->erb_mean[b];
    first_bin += width;
  }
  // One mean over all bands is subtracted, which keeps the level differences between bands. With a
  // mean of -70 dB, a band at -50 dB becomes 20 * 0.025 = 0.5.
  const float mean_level = mean_sum / static_cast<float>(params->erb_bands);
  for (int32_t b = 0; b < params->erb_bands; ++b)
    levels[b] = (levels[b] - mean_level) * kErbFeatureScale;

  const double alpha = params->unit_norm_alpha;
  for (int32_t k = 0; k < params->df_bins; ++k) {
    const float magnitude =
        sqrtf(scaled_real[k] * scaled_real[k] + scaled_imag[k] * scaled_imag[k]);
    // The state smooths the magnitude, not the power, and the bin is divided by its square root. A
    // steady magnitude of 4 therefore settles at an output magnitude of 2, with the phase
    // unchanged.
    features->unit_norm[k] = static_cast<float>(alpha * features->unit_norm[k] +
                                                params->unit_norm_complement * magnitude);
    const float inverse = 1.0f / sqrtf(features->unit_norm[k] + kUnitNormFloor);
    features->df_real[k] = scaled_real[k] * inverse;
    features->df_imag[k] = scaled_imag[k] * inverse;
  }
}

// Each bin lies in exactly one band, so its sum has a single nonzero term. Gains must be finite:
// NaN or infinity times a zero entry is NaN and would spread to every bin. The output is cleared
// first, so it must not overlap the band gains.
void ZelDf2Features_ExpandGains(const ZelDf2Features* features,
                                const float* band_gains,
                                float* bin_gains) {
  if (features == nullptr || band_gains == nullptr || bin_gains == nullptr)
    return;
  const ZelDf2FeatureParams* params = features->params;
  const size_t bins = static_cast<size_t>(params->bins);
  for (size_t k = 0; k < bins; ++k)
    bin_gains[k] = 0.0f;
  for (int32_t b = 0; b < params->erb_bands; ++b) {
    const float* row = features->band_matrix + static_cast<size_t>(b) * bins;
    const float gain = band_gains[b];
    for (size_t k = 0; k < bins; ++k)
      bin_gains[k] += gain * row[k];
  }
}
