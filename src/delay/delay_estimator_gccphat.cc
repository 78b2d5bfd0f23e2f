/*
 * Estimates the lag of the near end behind the far end from a smoothed, phase-weighted
 * cross-correlation at 16 kHz. Each Process call slides a block into two long windows, correlates
 * them, and turns the strongest peak into a candidate lag. The candidate gathers evidence and
 * histogram weight over several calls before it replaces the adopted delay or confirms it as
 * stable. The getters read only what earlier calls left in the estimator. Reset and
 * SetInitialDelay both restart this evidence, and differ in what they do to the candidate and the
 * delay.
 */
#include "src/delay/delay_estimator_gccphat.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "src/common/audio_utils.h"
#include "src/common/internal/vector_loops.h"
#include "src/common/numeric_routines.h"
#include "src/common/zel_fft.h"
#include "src/common/zel_log.h"
#include "src/common/zel_resampler.h"
#include "src/delay/internal/delay_histogram.h"
#if ZEL_DSP_AVX
#include "src/common/x86/vector_loops_avx.h"
#endif

namespace {

constexpr int32_t kRate = 16000;
constexpr float kAlpha = 0.3f;
// Serves as both the histogram's upper clamp and the "bin is full" threshold in Process. The two
// must agree: a clamp below the threshold would let no bin ever count as full.
constexpr float kHistogramUpper = 1.2f;
// Peaks are searched between 5 and 650 ms.
constexpr int32_t kMinLag = static_cast<int32_t>(kRate * 5 * 0.001);
// The limits come to 80 and 10400 samples.
constexpr int32_t kMaxLag = static_cast<int32_t>(kRate * 650 * 0.001);
// Peaks closer than this (5 ms) count as the same lag.
constexpr int32_t kLagTolerance = 80;
// Magnitudes below this are not whitened further, so that empty bins do not
// turn into full-weight noise.
constexpr float kPhatFloor = 0.1f;
// One more than the window, because Convert's bound adds one for rounding and a resampled block
// that exactly fills the window must still pass.
constexpr int32_t kConvertedCapacity = kZelGccPhatLength + 1;
// The windows' storage: twice their length (see the header).
constexpr int32_t kStorageLength = 2 * kZelGccPhatLength;
// An initial delay far beyond anything the correlation can confirm (an
// hour) is still a valid int32 sample count.
constexpr double kMaxInitialDelaySamples = 3600.0 * kRate;

// aligned_alloc wants a size that is a multiple of the alignment, so the byte count is rounded up
// to the next 32: 10 floats are 40 bytes and become 64. The memory comes back zeroed, or null on
// failure, and is released with free.
float* AllocateAligned(int32_t count) {
  const size_t bytes = (static_cast<size_t>(count) * sizeof(float) + 31) & ~static_cast<size_t>(31);
  void* memory = aligned_alloc(32, bytes);
  if (memory)
    memset(memory, 0, bytes);
  return static_cast<float*>(memory);
}

// The "no delay" value -1 comes out as 0 ms; 800 samples give 50 ms.
float SamplesToMs(int32_t samples) {
  return static_cast<float>(samples > 0 ? samples : 0) * 1000.0f / static_cast<float>(kRate);
}

// Counts the audio processed since the last clear, not wall time. Multiplying before dividing
// keeps whole milliseconds: 320 samples give 20.
long long TimestampMs(const ZelDelayEstimatorGccPhat* estimator) {
  return static_cast<long long>(estimator->samples * 1000 / kRate);
}

// Leaves the candidate, the adopted delay, the AI echo mode and the converters alone; callers
// decide about the first two. As stable drops to 0, a delay that survives has to be confirmed
// again.
void ClearState(ZelDelayEstimatorGccPhat* estimator) {
  estimator->samples = 0;
  estimator->alpha = kAlpha;
  memset(estimator->far_storage, 0, kStorageLength * sizeof(float));
  memset(estimator->near_storage, 0, kStorageLength * sizeof(float));
  estimator->window_start = 0;
  estimator->far_time = estimator->far_storage;
  estimator->near_time = estimator->near_storage;
  memset(estimator->smoothed_real, 0, kZelGccPhatBins * sizeof(float));
  memset(estimator->smoothed_imag, 0, kZelGccPhatBins * sizeof(float));
  estimator->confidence = 0.0f;
  estimator->jitter = 0;
  ZelDelayHistogram_Clear(estimator->histogram);
  estimator->evidence = 0.0f;
  estimator->max_peak = 0.0f;
  estimator->stable = 0;
  estimator->unstable_count = 0;
  estimator->prominence_m2 = 0.0f;
  estimator->prominence_mean = 0.0f;
}

// Converts a block to 16 kHz mono in |out|; answers the samples, or -1 when
// the block could not fit the scratch (it is then too large to use anyway).
int32_t Convert(ZelResampler* converter,
                const int16_t* block,
                int32_t sample_rate,
                int32_t channels,
                int32_t frames,
                int16_t* out) {
  // Worked out before converting, so an oversized block never reaches the output buffer. The
  // product needs 64 bits: 200000 frames times 16000 is already beyond int32. For 441 frames at
  // 44100 Hz the bound is 160 + 1 = 161.
  const int64_t bound =
      sample_rate == kRate ? frames : static_cast<int64_t>(frames) * kRate / sample_rate + 1;
  if (bound > kConvertedCapacity)
    return -1;
  return ZelResampler_Process(converter, block, sample_rate, channels, frames, kRate, 1, out);
}

// Both callers check first that the range is not empty.
float LargestIn(const float* values, int32_t from, int32_t to) {
  return values[ZelArgMax(values, from, to)];
}

}  // namespace

ZelDelayEstimatorGccPhat* ZelDelayEstimatorGccPhat_Create() {
  // Zeroed memory also gives the AI echo mode its starting value, 0, which nothing else in Create
  // sets.
  ZelDelayEstimatorGccPhat* estimator =
      static_cast<ZelDelayEstimatorGccPhat*>(calloc(1, sizeof(ZelDelayEstimatorGccPhat)));
  if (!estimator)
    return nullptr;
  estimator->rate = kRate;
  estimator->length = kZelGccPhatLength;
  estimator->bins = kZelGccPhatBins;
  // Takes 15000/16000 of the bins, rounded, plus one, because the limit itself is excluded: 1000
  // bins would give 937.5 + 1.5 = 939.
  estimator->max_bin = static_cast<int32_t>(kZelGccPhatBins * 15000.0 / kRate + 1.5);
  estimator->near_converter = ZelResampler_Create();
  estimator->far_converter = ZelResampler_Create();
  estimator->far_storage = AllocateAligned(kStorageLength);
  estimator->near_storage = AllocateAligned(kStorageLength);
  estimator->smoothed_real = AllocateAligned(kZelGccPhatBins);
  estimator->smoothed_imag = AllocateAligned(kZelGccPhatBins);
  estimator->histogram = ZelDelayHistogram_Create(kZelGccPhatLength, 0.0f, kHistogramUpper);
  estimator->fft = ZelFft_Create(kZelGccPhatLength, kZelGccPhatLength / 2, false);
  estimator->far_packed = AllocateAligned(kZelGccPhatLength + 2);
  estimator->near_packed = AllocateAligned(kZelGccPhatLength + 2);
  estimator->phat_packed = AllocateAligned(kZelGccPhatLength);
  estimator->correlation = AllocateAligned(kZelGccPhatLength);
  estimator->far_converted = static_cast<int16_t*>(calloc(kConvertedCapacity, sizeof(int16_t)));
  estimator->near_converted = static_cast<int16_t*>(calloc(kConvertedCapacity, sizeof(int16_t)));
  // Every allocation is tried before this single check, so Free may be handed an estimator in
  // which some parts are null.
  if (!estimator->near_converter || !estimator->far_converter || !estimator->far_storage ||
      !estimator->near_storage || !estimator->smoothed_real || !estimator->smoothed_imag ||
      !estimator->histogram || !estimator->fft || !estimator->far_packed ||
      !estimator->near_packed || !estimator->phat_packed || !estimator->correlation ||
      !estimator->far_converted || !estimator->near_converted) {
    ZelDelayEstimatorGccPhat_Free(estimator);
    return nullptr;
  }
  ClearState(estimator);
  estimator->candidate = 0.0f;
  estimator->delay = -1;
  return estimator;
}

void ZelDelayEstimatorGccPhat_Free(ZelDelayEstimatorGccPhat* estimator) {
  if (!estimator)
    return;
  ZelResampler_Free(estimator->near_converter);
  ZelResampler_Free(estimator->far_converter);
  ZelDelayHistogram_Free(estimator->histogram);
  ZelFft_Free(estimator->fft);
  // far_time and near_time are missing here on purpose: they point into the storage arrays and own
  // nothing.
  float* arrays[] = {estimator->far_storage,   estimator->near_storage, estimator->smoothed_real,
                     estimator->smoothed_imag, estimator->far_packed,   estimator->near_packed,
                     estimator->phat_packed,   estimator->correlation};
  for (float* array : arrays)
    free(array);
  free(estimator->far_converted);
  free(estimator->near_converted);
  free(estimator);
}

// Without |full| the old delay is still reported while the evidence for it is rebuilt.
void ZelDelayEstimatorGccPhat_Reset(ZelDelayEstimatorGccPhat* estimator, bool full) {
  if (!estimator)
    return;
  ClearState(estimator);
  if (full) {
    estimator->candidate = 0.0f;
    estimator->delay = -1;
  }
}

// The delay is reported at once but starts unconfirmed: the search must still find a peak near it,
// or it will move away. For 100 ms the stored value is 1600 samples; anything at or below -1
// sample becomes -1, no delay.
void ZelDelayEstimatorGccPhat_SetInitialDelay(ZelDelayEstimatorGccPhat* estimator, float delay_ms) {
  if (!estimator)
    return;
  ClearState(estimator);
  estimator->candidate = 0.0f;
  // Out-of-range values are clamped before the conversion to an integer,
  // which would otherwise be undefined; NaN means no delay.
  double samples = static_cast<double>(delay_ms) * 0.001 * kRate;
  if (!(samples > -1.0))
    samples = -1.0;
  if (samples > kMaxInitialDelaySamples)
    samples = kMaxInitialDelaySamples;
  estimator->delay = static_cast<int32_t>(samples);
}

int32_t ZelDelayEstimatorGccPhat_Process(ZelDelayEstimatorGccPhat* estimator,
                                         const int16_t* far,
                                         const int16_t* near,
                                         int32_t sample_rate,
                                         int32_t channels,
                                         int32_t count) {
  if (!estimator || !far || !near || sample_rate <= 0 || channels < 1 || channels > 2 ||
      count < channels)
    return 0;
  // |count| covers all channels together, so 640 stereo samples are 320 frames. The check above
  // guarantees at least one frame.
  const int32_t frames = count / channels;
  const int32_t far_count = Convert(estimator->far_converter, far, sample_rate, channels, frames,
                                    estimator->far_converted);
  const int32_t n = Convert(estimator->near_converter, near, sample_rate, channels, frames,
                            estimator->near_converted);
  // Covers the -1 from Convert as well. Leaving here keeps the windows and statistics untouched,
  // and the upper limit keeps |kept| from going negative below.
  if (n < 1 || n > kZelGccPhatLength)
    return 0;
  // Both converters see the same block sizes, so they give the same counts;
  // should the far one fall short, the gap is silence.
  if (far_count < n)
    memset(estimator->far_converted + (far_count > 0 ? far_count : 0), 0,
           static_cast<size_t>(n - (far_count > 0 ? far_count : 0)) * sizeof(int16_t));

  estimator->samples += n;
  // Slide both windows by n: appended in place while the storage lasts,
  // else the kept part moves back to the start first. 320 samples a frame
  // keep the windows 32-byte aligned, as the FFT reads them best.
  const int32_t kept = kZelGccPhatLength - n;
  int32_t start = estimator->window_start + n;
  // With n = 320 the window start advances by 320 a call, and the move is needed only once it
  // would pass the window length. The copies read through the old far_time and near_time, so those
  // pointers may be updated only afterwards.
  if (start + kZelGccPhatLength > kStorageLength) {
    memmove(estimator->far_storage, estimator->far_time + n,
            static_cast<size_t>(kept) * sizeof(float));
    memmove(estimator->near_storage, estimator->near_time + n,
            static_cast<size_t>(kept) * sizeof(float));
    start = 0;
  }
  estimator->window_start = start;
  estimator->far_time = estimator->far_storage + start;
  estimator->near_time = estimator->near_storage + start;
  for (int32_t i = 0; i < n; ++i) {
    estimator->far_time[kept + i] = static_cast<float>(estimator->far_converted[i]);
    estimator->near_time[kept + i] = static_cast<float>(estimator->near_converted[i]);
  }

  // The whole window is transformed on each call, however short the new block is. The smoothed
  // spectra carry over between calls, so the correlation reflects more than the current window.
  ZelFft_ForwardPairPacked(estimator->fft, estimator->far_time, estimator->far_packed,
                           estimator->near_time, estimator->near_packed);
  // The cross spectrum of the bins below max_bin, smoothed, phase-weighted
  // and packed for the inverse in one pass.
  const bool avx = ZelCpuHasAvx();
#if ZEL_DSP_AVX
  if (avx) {
    zel_vector_loops::avx::WeightedCrossSpectrum(
        estimator->phat_packed, estimator->smoothed_real, estimator->smoothed_imag,
        estimator->near_packed, estimator->far_packed, static_cast<float>(kZelGccPhatLength),
        estimator->max_bin, kZelGccPhatBins, 1.0f - estimator->alpha, kPhatFloor);
  }
#endif
  if (!avx) {
    zel_vector_loops::WeightedCrossSpectrum<zel_vector_loops::Baseline>(
        estimator->phat_packed, estimator->smoothed_real, estimator->smoothed_imag,
        estimator->near_packed, estimator->far_packed, static_cast<float>(kZelGccPhatLength),
        estimator->max_bin, kZelGccPhatBins, 1.0f - estimator->alpha, kPhatFloor);
  }
  ZelFft_InversePacked(estimator->fft, estimator->phat_packed, estimator->correlation);
  float* correlation = estimator->correlation;
  const float length = static_cast<float>(kZelGccPhatLength);
#if ZEL_DSP_AVX
  if (avx)
    zel_vector_loops::avx::MagnitudesOver(correlation, kZelGccPhatLength, length);
#endif
  if (!avx)
    zel_vector_loops::MagnitudesOver<zel_vector_loops::Baseline>(correlation, kZelGccPhatLength,
                                                                 length);

  int32_t floor_index = kMinLag;
  int32_t peak = kMinLag;
  ZelArgMinMax(&floor_index, &peak, correlation, kMinLag, kMaxLag);
  const float peak_value = correlation[peak];
  const float floor_value = correlation[floor_index];
  // Once stable, lags are measured against the correlation at the adopted delay, so only lags
  // stronger than it gain histogram weight. With 0.30 there, a lag at 0.25 adds nothing and one at
  // 0.42 adds 0.12. Before that, the floor is the reference.
  const float reference =
      estimator->stable == 1 && estimator->delay >= 0 && estimator->delay < kZelGccPhatLength
          ? correlation[estimator->delay]
          : floor_value;
  // The strongest competitor outside the peak's own neighbourhood.
  float second = 0.0f;
  // For a peak at 1600 the rivals are sought from 1680 up to 10400 and from 80 up to 1520. A side
  // too short to search is skipped, and |second| stays 0 if both are.
  if (peak + kLagTolerance < kMaxLag)
    second = LargestIn(correlation, peak + kLagTolerance, kMaxLag);
  if (kLagTolerance < peak - kLagTolerance) {
    const float below = LargestIn(correlation, kLagTolerance, peak - kLagTolerance);
    if (below > second)
      second = below;
  }

  // Set before the early return, so a flat correlation lowers the reported confidence too, while
  // candidate, evidence, jitter and histogram keep their earlier values.
  estimator->confidence = peak_value - floor_value;
  if (peak <= 0 || peak_value <= 0.0f || peak_value - floor_value < 0.01f)
    return 0;
  const float prominence = peak_value - floor_value;

  // The candidate keeps the lag it was first seen at and does not follow small moves: from 1600, a
  // peak at 1670 still supports it, while one at 1690 replaces it and restarts the evidence. The
  // histogram is not cleared here.
  if (fabsf(static_cast<float>(peak) - estimator->candidate) > kLagTolerance) {
    estimator->candidate = static_cast<float>(peak);
    estimator->evidence = 0.0f;
    estimator->max_peak = 0.0f;
  }
  // Full weight from a near-end RMS of 50 on.
  const float weight = sqrtf(int16_mean_square(estimator->near_converted, n) * 0.0004f);
  // A block adds at most 1, so evidence of 8 takes at least eight blocks on one candidate. At a
  // near-end RMS of 25 each adds 0.5 and it takes sixteen; a silent near end adds nothing.
  estimator->evidence += weight < 1.0f ? weight : 1.0f;
  if (peak_value > estimator->max_peak)
    estimator->max_peak = peak_value;

  const int32_t candidate_index = static_cast<int32_t>(estimator->candidate);
  // Having no delay (-1) needs no special case: a candidate at 1600 is then 1601 away and takes
  // the adoption path below.
  const float distance = fabsf(estimator->candidate - static_cast<float>(estimator->delay));
  const float competitor = second - floor_value;
  // Raised only after confirmation, either when a clear peak lies away from the adopted delay or
  // when a rival is at least half as prominent as the peak at it. With prominence 0.20, a
  // competitor of 0.12 raises it and one of 0.08 does not.
  estimator->jitter =
      estimator->stable == 1 && ((distance > kLagTolerance && prominence >= 0.07f) ||
                                 (distance <= kLagTolerance && competitor >= 0.5f * prominence &&
                                  competitor >= 0.07f))
          ? 1
          : 0;

  // Confirms the adopted delay. The bin is read before this call's weight is added further down,
  // so a bin that fills now counts from the next call. Once set, stable survives a later change of
  // delay; only ClearState lowers it.
  if (distance <= kLagTolerance && estimator->evidence >= 8.0f &&
      ZelDelayHistogram_Get(estimator->histogram, candidate_index) >= kHistogramUpper) {
    if (estimator->stable == 0) {
      ZEL_LOG(kZelLogPlain, "[addr=%p] delay estimate: pts %lld ms, delay stable %f",
              static_cast<void*>(estimator), TimestampMs(estimator),
              static_cast<double>(SamplesToMs(estimator->delay)));
      estimator->stable = 1;
    }
  } else if (estimator->stable == 0) {
    // The prominence statistics grow only while unconfirmed. The count goes up first, and the
    // stored mean is replaced last, because the spread update needs both the old and the new mean.
    estimator->unstable_count += 1;
    const float old_mean = estimator->prominence_mean;
    const float new_mean = running_mean_update(estimator->unstable_count, old_mean, prominence);
    estimator->prominence_m2 = running_variance_update(
        estimator->unstable_count, estimator->prominence_m2, old_mean, new_mean, prominence);
    estimator->prominence_mean = new_mean;
  }

  const int32_t from = peak - kLagTolerance > 0 ? peak - kLagTolerance : 0;
  const int32_t to =
      peak + kLagTolerance < kZelGccPhatLength ? peak + kLagTolerance : kZelGccPhatLength;
  // The whole neighbourhood of the peak gains weight, not just the peak, so the candidate's bin
  // can still fill when the peak wanders by a few samples.
  for (int32_t i = from; i < to; ++i) {
    const float gain = correlation[i] - reference;
    ZelDelayHistogram_Add(estimator->histogram, i, gain > 0.0f ? gain : 0.0f);
  }

  if (distance > kLagTolerance) {
    const float histogram_value = ZelDelayHistogram_Get(estimator->histogram, candidate_index);
    // The statistics use the square root of the sum of squares itself, not
    // of a variance: the bar rises with every unconfirmed observation.
    const float prominence_bar =
        0.2f * sqrtf(estimator->prominence_m2) + estimator->prominence_mean;
    // The quick way to a delay, open only until the first confirmation: one block's worth of
    // evidence is enough if the peak stands out. With a mean of 0.10 and a sum of squares of 0.04
    // the bar is 0.2 * 0.2 + 0.10 = 0.14; a lower result is raised to 0.12.
    const bool prominent = estimator->stable == 0 &&
                           static_cast<double>(prominence) >=
                               (prominence_bar > 0.12f ? static_cast<double>(prominence_bar)
                                                       : static_cast<double>(0.12f)) &&
                           estimator->evidence >= 1.0f;
    // The slow way, which also works after confirmation and is then the only one outside AI echo
    // mode.
    const bool proven = histogram_value >= kHistogramUpper && estimator->evidence >= 15.0f;
    // In AI echo mode a lag more than 80 samples shorter than the adopted one passes with less
    // proof: from a delay of 3200, a candidate at 1600 qualifies but one at 3150 does not. With no
    // delay adopted this cannot be true.
    const bool earlier_path =
        estimator->ai_echo_mode == 1 && candidate_index > kLagTolerance &&
        estimator->candidate < static_cast<float>(estimator->delay - kLagTolerance) &&
        estimator->evidence >= 5.0f && histogram_value >= 0.5f && estimator->max_peak >= 0.1f;
    if (prominent || proven || earlier_path) {
      ZEL_LOG(kZelLogDelayEstimateChanged, "[addr=%p] delay estimate: pts %lld ms, delay %f -> %f",
              static_cast<void*>(estimator), TimestampMs(estimator),
              static_cast<double>(SamplesToMs(estimator->delay)),
              static_cast<double>(estimator->candidate * 1000.0f / static_cast<float>(kRate)));
      // Must follow the log line, which prints the old delay. Emptying the histogram makes the
      // next confirmation or slow change earn its weight afresh; the evidence is kept.
      estimator->delay = candidate_index;
      ZelDelayHistogram_Clear(estimator->histogram);
      return 1;
    }
  }
  // Also the answer when this call only confirmed the delay, so callers must ask for the stable
  // state separately.
  return 0;
}

// An output of 0 can mean no delay or a delay of zero.
void ZelDelayEstimatorGccPhat_GetDelayMs(const ZelDelayEstimatorGccPhat* estimator,
                                         float* delay_ms) {
  if (estimator && delay_ms)
    *delay_ms = SamplesToMs(estimator->delay);
}

void ZelDelayEstimatorGccPhat_GetConfidence(const ZelDelayEstimatorGccPhat* estimator,
                                            float* confidence) {
  if (estimator && confidence)
    *confidence = estimator->confidence;
}

void ZelDelayEstimatorGccPhat_GetStableState(const ZelDelayEstimatorGccPhat* estimator,
                                             int32_t* stable) {
  if (estimator && stable)
    *stable = estimator->stable;
}

// Answers -13 for a null estimator, which keeps it apart from the real states 0 and 1.
int32_t ZelDelayEstimatorGccPhat_GetJitterState(const ZelDelayEstimatorGccPhat* estimator) {
  return estimator ? estimator->jitter : -13;
}

// Only the value 1 switches the mode on; others are stored but act as off. The setting outlasts
// Reset.
void ZelDelayEstimatorGccPhat_SetAiEchoMode(ZelDelayEstimatorGccPhat* estimator, int32_t on) {
  if (estimator)
    estimator->ai_echo_mode = on;
}
