/*
 * Finds how far the near signal lags the far one by comparing audio fingerprints, one 32-bit word
 * per hop. Process dithers the far end, resamples both signals, cuts them into hops through two
 * rings and appends the words to two histories. The newest near words are then slid over the far
 * history, and the place with the fewest differing bits gives a lag in hops. A lag becomes the
 * delay after it has repeated and its histogram bin has filled. Lags are measured from the ends of
 * both histories, so each call must bring the same stretch of time for both signals.
 */
#include "src/delay/delay_estimator_afp.h"

#include <stdlib.h>
#include <string.h>

#include "src/common/audio_ring_buffer.h"
#include "src/common/dither_noise.h"
#include "src/common/zel_log.h"
#include "src/delay/internal/audio_fingerprint.h"
#include "src/delay/internal/delay_histogram.h"
#include "src/delay/internal/moving_average.h"

namespace {

// Set bits of a word. Written out because the baseline x86-64 target has no
// population-count instruction and __builtin_popcount then becomes a call
// into the compiler's runtime, once per word compared.
inline int32_t BitCount(uint32_t word) {
  // Counts in parallel: first per pair of bits, then per group of four, then per byte. For 1011
  // the pairs become 01 and 10, which add up to 3.
  word = word - ((word >> 1) & 0x55555555u);
  word = (word & 0x33333333u) + ((word >> 2) & 0x33333333u);
  word = (word + (word >> 4)) & 0x0f0f0f0fu;
  // The multiplication adds the four byte counts into the top byte; the largest sum, 32, fits
  // there.
  return static_cast<int32_t>((word * 0x01010101u) >> 24);
}

constexpr int32_t kRate = 5536;
constexpr int32_t kRingElements = 2 * kRate;
// One hop is 64 samples at 5536 Hz, about 11.56 ms, and 173 of them make 2000 ms.
constexpr int32_t kMaxLag = 173;  // hops, 2000 ms
// Given to the histogram at creation and also the level a lag's bin must reach before the lag is
// adopted.
constexpr float kHistogramUpper = 1.2f;
// One hop: (int)(5536 * 0.012 / 64).
constexpr int32_t kLagTolerance = 1;
constexpr int32_t kInitialActivityWindow = 30;
constexpr float kActiveHopDbfs = -36.0f;
// Levels between the two limits are neither active nor quiet: a hop at -40 adds 0 to the activity
// and still counts as loud for the quiet state.
constexpr float kQuietHopDbfs = -45.0f;
constexpr float kSilentBlockDbfs = -75.0f;
// The single-precision value just below 0.405.
constexpr float kMinActivity = 0.40499997f;

// Keeps the newest |capacity| words with the oldest at index 0. Shifting instead of wrapping
// around lets the search read any run of words as one plain array.
void AppendPrint(int32_t* prints, int32_t* count, int32_t capacity, int32_t print) {
  if (*count == capacity) {
    memmove(prints, prints + 1, static_cast<size_t>(capacity - 1) * sizeof(int32_t));
    --*count;
  }
  prints[(*count)++] = print;
}

// A delay of -1, meaning none yet, comes out as 0. For example 13 hops give 832000 / 5536, about
// 150.3 ms.
float HopsToMs(int32_t hops) {
  return static_cast<float>(kZelFingerprintHop * (hops > 0 ? hops : 0)) * 1000.0f /
         static_cast<float>(kRate);
}

long long TimestampMs(const ZelDelayEstimatorAfp* estimator) {
  return static_cast<long long>(estimator->samples * 1000 / kRate);
}

int32_t Abs(int32_t value) {
  return value < 0 ? -value : value;
}

}  // namespace

ZelDelayEstimatorAfp* ZelDelayEstimatorAfp_Create() {
  ZelDelayEstimatorAfp* estimator =
      static_cast<ZelDelayEstimatorAfp*>(calloc(1, sizeof(ZelDelayEstimatorAfp)));
  if (!estimator)
    return nullptr;
  estimator->frame_size = kZelFingerprintFrameSize;
  estimator->hop = kZelFingerprintHop;
  estimator->rate = kRate;
  // The histogram is indexed by lag in hops.
  estimator->histogram = ZelDelayHistogram_Create(kZelAfpFarPrints, 0.0f, kHistogramUpper);
  estimator->dither = ZelDitherNoise_Create();
  estimator->far_ring = ZelRingBuffer_Create(kRingElements, sizeof(int16_t));
  estimator->near_ring = ZelRingBuffer_Create(kRingElements, sizeof(int16_t));
  estimator->far_print = ZelAudioFingerprint_Create();
  estimator->near_print = ZelAudioFingerprint_Create();
  estimator->activity = ZelMovingAverage_Create(kInitialActivityWindow);
  estimator->dither_values =
      static_cast<float*>(calloc(kZelDelayEstimatorAfpMaxBlock, sizeof(float)));
  estimator->dithered_far =
      static_cast<int16_t*>(calloc(kZelDelayEstimatorAfpMaxBlock, sizeof(int16_t)));
  estimator->near_copy =
      static_cast<int16_t*>(calloc(kZelDelayEstimatorAfpMaxBlock, sizeof(int16_t)));
  estimator->far_resampled =
      static_cast<int16_t*>(calloc(kZelDelayEstimatorAfpMaxBlock, sizeof(int16_t)));
  estimator->near_resampled =
      static_cast<int16_t*>(calloc(kZelDelayEstimatorAfpMaxBlock, sizeof(int16_t)));
  // A single check serves all parts: calloc left the pointers null until they were set, and Free
  // runs on whatever was made.
  if (!estimator->histogram || !estimator->dither || !estimator->far_ring ||
      !estimator->near_ring || !estimator->far_print || !estimator->near_print ||
      !estimator->activity || !estimator->dither_values || !estimator->dithered_far ||
      !estimator->near_copy || !estimator->far_resampled || !estimator->near_resampled) {
    ZelDelayEstimatorAfp_Free(estimator);
    return nullptr;
  }
  ZelLinearResampler_Init(&estimator->far_resampler);
  ZelLinearResampler_Init(&estimator->near_resampler);
  ZelPeakLevelMeter_Init(&estimator->far_level, kRate);
  // Needed after calloc: a zeroed delay would pass for an adopted one, while the full reset marks
  // it as -1.
  ZelDelayEstimatorAfp_Reset(estimator, true);
  return estimator;
}

void ZelDelayEstimatorAfp_Free(ZelDelayEstimatorAfp* estimator) {
  if (!estimator)
    return;
  ZelDelayHistogram_Free(estimator->histogram);
  ZelDitherNoise_Free(estimator->dither);
  ZelRingBuffer_Free(estimator->far_ring);
  ZelRingBuffer_Free(estimator->near_ring);
  ZelAudioFingerprint_Free(estimator->far_print);
  ZelAudioFingerprint_Free(estimator->near_print);
  ZelMovingAverage_Free(estimator->activity);
  free(estimator->dither_values);
  free(estimator->dithered_far);
  free(estimator->near_copy);
  free(estimator->far_resampled);
  free(estimator->near_resampled);
  free(estimator);
}

// Dropping the print counts keeps words from before the reset out of the search. A partial reset
// keeps delay and candidate, so the old delay is still reported while the evidence is collected
// again.
void ZelDelayEstimatorAfp_Reset(ZelDelayEstimatorAfp* estimator, bool full) {
  if (!estimator)
    return;
  estimator->samples = 0;
  estimator->quiet_count = 0;
  estimator->loud_count = 0;
  estimator->quiet_state = 0;
  estimator->candidate_count = 0;
  estimator->confidence = 0.0f;
  estimator->stable = 0;
  estimator->far_print_count = 0;
  estimator->near_print_count = 0;
  ZelDelayHistogram_Clear(estimator->histogram);
  ZelDitherNoise_Reset(estimator->dither);
  ZelRingBuffer_Reset(estimator->far_ring);
  ZelRingBuffer_Reset(estimator->near_ring);
  ZelAudioFingerprint_Reset(estimator->far_print);
  ZelAudioFingerprint_Reset(estimator->near_print);
  ZelPeakLevelMeter_Reset(&estimator->far_level);
  ZelMovingAverage_Clear(estimator->activity);
  if (full) {
    estimator->candidate = -1;
    estimator->delay = -1;
  }
}

// Answers 1 just when a new delay is adopted in this call; a skipped or undecided search answers
// 0.
int32_t ZelDelayEstimatorAfp_Process(ZelDelayEstimatorAfp* estimator,
                                     const int16_t* far,
                                     const int16_t* near,
                                     int32_t sample_rate,
                                     int32_t /*channels*/,
                                     int32_t count) {
  if (!estimator || !far || !near || count < 1 || count > kZelDelayEstimatorAfpMaxBlock)
    return 0;

  // Dither keeps the fingerprints of a digitally silent far end defined
  // (their bits would otherwise all compare zero with zero).
  ZelDitherNoise_Generate(estimator->dither, estimator->dither_values, count);
  // Limited before the cast, because converting a float outside the int16_t range is undefined;
  // dither on a sample of 32767 could go past it.
  for (int32_t i = 0; i < count; ++i) {
    float value = static_cast<float>(far[i]) + estimator->dither_values[i];
    if (value > 32767.0f)
      value = 32767.0f;
    if (value < -32768.0f)
      value = -32768.0f;
    estimator->dithered_far[i] = static_cast<int16_t>(value);
  }
  memcpy(estimator->near_copy, near, static_cast<size_t>(count) * sizeof(int16_t));

  const int32_t far_count = ZelLinearResampler_Process(
      &estimator->far_resampler, estimator->dithered_far, count, sample_rate, kRate,
      estimator->far_resampled, kZelDelayEstimatorAfpMaxBlock);
  const int32_t near_count = ZelLinearResampler_Process(
      &estimator->near_resampler, estimator->near_copy, count, sample_rate, kRate,
      estimator->near_resampled, kZelDelayEstimatorAfpMaxBlock);
  estimator->samples += far_count;
  ZelRingBuffer_WriteAudioData(estimator->far_ring, estimator->far_resampled,
                               static_cast<size_t>(far_count));
  ZelRingBuffer_WriteAudioData(estimator->near_ring, estimator->near_resampled,
                               static_cast<size_t>(near_count));

  const size_t stored_far = ZelRingBuffer_AvailableToRead(estimator->far_ring);
  const size_t stored_near = ZelRingBuffer_AvailableToRead(estimator->near_ring);
  // Whole hops alone are taken; the rest waits in the rings. From 20 ms, about 110 samples at this
  // rate, one hop of 64 is used and some 46 remain.
  const int32_t hops = static_cast<int32_t>((stored_far < stored_near ? stored_far : stored_near) /
                                            kZelFingerprintHop);
  // Starts below the silence limit, so a call that completes no hop ends before the search.
  float max_level = -90.0f;
  for (int32_t h = 0; h < hops; ++h) {
    int16_t far_hop[kZelFingerprintHop];
    int16_t near_hop[kZelFingerprintHop];
    // Both rings give one hop per turn, so words equally far from the ends of the two histories
    // belong to the same time.
    ZelRingBuffer_ReadAudioData(estimator->far_ring, far_hop, kZelFingerprintHop);
    ZelRingBuffer_ReadAudioData(estimator->near_ring, near_hop, kZelFingerprintHop);
    AppendPrint(estimator->far_prints, &estimator->far_print_count, kZelAfpFarPrints,
                static_cast<int32_t>(ZelAudioFingerprint_Process(estimator->far_print, far_hop)));
    AppendPrint(estimator->near_prints, &estimator->near_print_count, kZelAfpNearPrints,
                static_cast<int32_t>(ZelAudioFingerprint_Process(estimator->near_print, near_hop)));

    const float level =
        ZelPeakLevelMeter_Process(&estimator->far_level, far_hop, kZelFingerprintHop);
    // Pushing 1 or 0 makes the mean the share of active hops.
    ZelMovingAverage_Push(estimator->activity, level > kActiveHopDbfs ? 1.0f : 0.0f);
    // Quiet after 51 quiet hops in a row, loud again after 12 loud ones.
    if (level <= kQuietHopDbfs) {
      // Each counter is cleared when the other one reaches its limit, not by a single hop of the
      // other kind. So 40 quiet hops, 5 loud ones and 11 more quiet ones add up to 51 and set the
      // quiet state.
      if (estimator->quiet_count++ > 49) {
        estimator->quiet_state = 1;
        estimator->loud_count = 0;
      }
    } else if (estimator->loud_count++ >= 11) {
      estimator->quiet_state = 0;
      estimator->quiet_count = 0;
    }
    if (level > max_level)
      max_level = level;
  }

  // Read before the resize below, so the mean still rests on the window length chosen by the
  // previous call.
  const float activity_mean = ZelMovingAverage_Mean(estimator->activity);
  float threshold = 0.6f;
  int32_t query_length = 20;
  // Without a delay a short query of 20 hops gives a first answer sooner. Once one is held, 30
  // hops are compared, or 25 in the quiet state, where the match must also be better.
  if (estimator->delay >= 0) {
    threshold = estimator->quiet_state == 1 ? 0.67f : 0.6f;
    query_length = estimator->quiet_state == 1 ? 25 : 30;
  }
  ZelMovingAverage_Resize(estimator->activity, query_length);

  // Leaving here keeps the confidence, candidate and histogram of the last search. The two extra
  // far words leave at least two places to compare.
  if (max_level <= kSilentBlockDbfs || activity_mean <= kMinActivity ||
      estimator->near_print_count < query_length || estimator->far_print_count < query_length + 2)
    return 0;

  // The number of start places searched. The last one, offsets - 1, is a lag of one hop; a lag of
  // 0 is not tried. With 100 far words and a query of 20 there are 80 places, and a best match at
  // 67 means 80 - 67 = 13 hops.
  int32_t offsets = estimator->far_print_count - query_length;
  if (offsets > kZelAfpFarPrints)
    offsets = kZelAfpFarPrints;
  const int32_t* query = estimator->near_prints + estimator->near_print_count - query_length;
  int32_t best = 0;
  for (int32_t m = 0; m < offsets; ++m) {
    int32_t distance = 0;
    for (int32_t j = 0; j < query_length; ++j)
      distance += BitCount(static_cast<uint32_t>(estimator->far_prints[m + j] ^ query[j]));
    // Kept for all places, because the match at the adopted delay is looked up again below. On
    // equal distances the earlier place wins, which is the longer lag.
    estimator->distances[m] = distance;
    if (distance < estimator->distances[best])
      best = m;
  }
  const float bits = static_cast<float>(query_length * 32);
  // The share of equal bits: 20 hops have 640 bits, and 192 differing ones give 0.7. Random words
  // would agree in about half their bits.
  estimator->confidence = 1.0f - static_cast<float>(estimator->distances[best]) / bits;
  int32_t lag = offsets - best;
  if (lag > kMaxLag)
    lag = kMaxLag;
  // How well the adopted delay matches now; offsets - delay lies inside the
  // searched range because an adopted delay is at least one hop.
  float current = 0.0f;
  if (estimator->delay >= 0 && estimator->delay <= offsets && offsets - estimator->delay < offsets)
    current = 1.0f - static_cast<float>(estimator->distances[offsets - estimator->delay]) / bits;

  // A weak match adds nothing and also does not break the candidate's run.
  if (estimator->confidence <= threshold)
    return 0;

  // What the new lag offers over the adopted delay: 0.7 against 0.65 adds 0.05. When the adopted
  // delay is itself the best match the gain is 0. With no delay yet, the full confidence counts.
  const float gain = estimator->confidence - current;
  const int32_t from = lag - kLagTolerance > 0 ? lag - kLagTolerance : 0;
  const int32_t to = lag + kLagTolerance < kMaxLag ? lag + kLagTolerance : kMaxLag;
  // The upper end is excluded, so a lag of 13 adds to bins 12 and 13.
  for (int32_t i = from; i < to; ++i)
    ZelDelayHistogram_Add(estimator->histogram, i, gain > 0.0f ? gain : 0.0f);

  int32_t previous_count = estimator->candidate_count;
  // A lag within one hop counts as the same candidate and leaves its value alone, so jitter of one
  // hop does not restart the run.
  if (Abs(lag - estimator->candidate) > kLagTolerance) {
    estimator->candidate = lag;
    previous_count = 0;
  }
  estimator->candidate_count = previous_count + 1;

  // Reached at the eighth hit in a candidate's run, if the delay agrees with it. The flag then
  // stays set until a reset, which also limits the log to one message.
  if (Abs(estimator->delay - estimator->candidate) <= kLagTolerance && previous_count > 6 &&
      estimator->stable == 0) {
    ZEL_LOG(kZelLogPlain, "[addr=%p] delay estimate [afp]: pts %lld ms, delay stable %f",
            static_cast<void*>(estimator), TimestampMs(estimator),
            static_cast<double>(HopsToMs(estimator->delay)));
    estimator->stable = 1;
  }

  // No delay counts as 0 here, so a first lag of one hop lies within the tolerance and is not
  // adopted.
  const int32_t adopted = estimator->delay > 0 ? estimator->delay : 0;
  if (Abs(lag - adopted) > kLagTolerance && estimator->candidate_count > 1 &&
      ZelDelayHistogram_Get(estimator->histogram, lag) >= kHistogramUpper) {
    ZEL_LOG(
        kZelLogDelayEstimateChanged, "[addr=%p] delay estimate [afp]: pts %lld ms, delay %f -> %f",
        static_cast<void*>(estimator), TimestampMs(estimator),
        static_cast<double>(HopsToMs(estimator->delay)),
        static_cast<double>(static_cast<float>(kZelFingerprintHop * 1000 * estimator->candidate) /
                            static_cast<float>(kRate)));
    // Takes the candidate, which may be one hop away from this call's lag. The histogram is
    // emptied so that the next change has to earn its evidence against the new delay.
    estimator->delay = estimator->candidate;
    ZelDelayHistogram_Clear(estimator->histogram);
    return 1;
  }
  return 0;
}

void ZelDelayEstimatorAfp_GetDelayMs(const ZelDelayEstimatorAfp* estimator, float* delay_ms) {
  if (!estimator || !delay_ms)
    return;
  // With no delay yet the product is negative and is answered as 0, so a caller cannot tell that
  // case from a delay of 0.
  const float ms = static_cast<float>(kZelFingerprintHop * (estimator->delay * 1000)) /
                   static_cast<float>(kRate);
  *delay_ms = ms > 0.0f ? ms : 0.0f;
}

// Belongs to the last search that ran; calls that stop before the search leave it unchanged.
void ZelDelayEstimatorAfp_GetConfidence(const ZelDelayEstimatorAfp* estimator, float* confidence) {
  if (estimator && confidence)
    *confidence = estimator->confidence;
}

void ZelDelayEstimatorAfp_GetStableState(const ZelDelayEstimatorAfp* estimator, int32_t* stable) {
  if (estimator && stable)
    *stable = estimator->stable;
}
