/*
 * Turns the linear filter's error signal into the echo- and noise-suppressed output, one 20 ms
 * frame at a time, by scaling overlapping spectra and overlap-adding them. Process transforms
 * capture, error, echo and far end, estimates noise and residual echo, derives gains, and applies
 * either the AI echo gains or the classic ones to E. State lives in one ZelPostProcessor; its
 * work, kth_scratch and time_work buffers are scratch shared by several functions, so nothing in
 * them outlives a call. ProcessMiddleBand, GetHighBandGain and GetDetectorFeed read what Process
 * left behind, so they belong after it in the same frame.
 */
#include "src/aecns/zel_post_processor.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "src/aecns/internal/linear_filter_blocks.h"
#include "src/aecns/noise_estimator.h"
#include "src/aecns/zel_comfort_noise.h"
#include "src/aecns/zel_residual_echo_estimator.h"
#include "src/aecns/zel_suppression_gain.h"
#include "src/aiec/aiec_processor.h"
#include "src/ains/ains_processor_dccrn.h"
#include "src/common/audio_utils.h"
#include "src/common/zel_ai_processor.h"
#include "src/common/zel_bark_bands.h"
#include "src/common/zel_fft.h"
#include "src/common/zel_spectral_activity.h"
#include "src/vad/zel_voice_probability.h"

namespace {

// Added to powers before a division or a square root, so that digital silence gives a finite ratio
// instead of 0 / 0.
constexpr float kTiny = 1e-10f;
// 32768^2 * 1e-6: the starting output power of both bands at nlp level 2.
constexpr float kLevelStart = 1073.74f;
// 32768^2 * 1e-4: above it the low band's level falls back ten times slower.
constexpr float kLoudLowBand = 107374.18f;
// Frames that echo_recent stays 1 after the echo meter last reached 0.5.
constexpr int32_t kEchoHangFrames = 50;

// The cast truncates, so adding 1.5 rounds to the nearest bin and then moves one bin up. For 4000
// with 257 bins at 16000: 64.25 + 1.5 = 65.75, giving 65; with 513 bins at 32000 it is 65 as well.
int32_t BandEdgeBin(int32_t frequency, int32_t bins, int32_t rate) {
  return static_cast<int32_t>(static_cast<float>(frequency) * bins / rate + 1.5f);
}

float Power(const ZelSpectrumView& s, int32_t i) {
  return s.real[i] * s.real[i] + s.imag[i] * s.imag[i];
}

// Gains reach the audio through these two, and the AI filters' gains come
// from downloaded models, so neither lets a NaN through (std::min and
// std::max pass a NaN first operand on). In a min a NaN gain drops out and
// the other gain decides. Clamped alone, a NaN becomes 1: a gain that was
// not computed leaves its bin as an AI filter's failed frame does (unit
// gains), and the classic gain it meets in MinGain still suppresses.
float MinGain(float a, float b) {
  return fminf(a, b);
}

float Clamp01(float v) {
  if (isnan(v))
    return 1.0f;
  return std::min(std::max(v, 0.0f), 1.0f);
}

float MeanOf(const float* values, int32_t from, int32_t to) {
  // An empty or reversed range gives 0, so callers need not check their band edges first.
  return to > from ? float_vector_mean(values + from, to - from) : 0.0f;
}

// Moves |history| (fft_size samples) left by |n| and appends |block|.
void AppendBlock(float* history, int32_t fft_size, const float* block, int32_t n) {
  // Source and destination overlap, hence memmove. With 512 samples of history and a frame of 320,
  // the newest 192 old samples survive at the front.
  memmove(history, history + n, sizeof(float) * (fft_size - n));
  memcpy(history + fft_size - n, block, sizeof(float) * n);
}

// Inverse windowed transform of |spectrum| overlap-added into |acc|; the
// first n samples are ready in acc[0, n) until ShiftAccumulator.
void OverlapAdd(ZelPostProcessor* p, const ZelSpectrumView& spectrum, float* acc) {
  // time_work is overwritten by each inverse transform, whichever accumulator is being fed. Follow
  // each call by exactly one ShiftAccumulator, or the next frame is added at the wrong offset.
  ZelFft_Inverse(p->fft, spectrum.real, spectrum.imag, p->time_work, p->fft_size);
  for (int32_t t = 0; t < p->fft_size; ++t)
    acc[t] += p->time_work[t];
}

// Drops the n finished samples and keeps the unfinished tail for the next frame to add to. The
// freed end has to be zeroed because OverlapAdd adds to what is there rather than overwriting it.
void ShiftAccumulator(float* acc, int32_t fft_size, int32_t n) {
  memmove(acc, acc + n, sizeof(float) * (fft_size - n));
  memset(acc + fft_size - n, 0, sizeof(float) * n);
}

// AI echo slot (0-based) and variant flag (-1: none) of an aiec_version.
struct AiecSlot {
  int32_t slot;
  int32_t variant;
};
AiecSlot SlotOfVersion(int32_t version) {
  // Indexed by version. Versions 2 and 4 share slot 2 and differ only in the variant flag, 1
  // against 0; versions 7 and 8 share slot 6 in the same way.
  static constexpr AiecSlot kSlots[] = {{1, -1}, {0, -1}, {2, 1}, {3, -1}, {2, 0},
                                        {4, -1}, {5, -1}, {6, 1}, {6, 0}};
  if (version < 0 || version >= static_cast<int32_t>(sizeof(kSlots) / sizeof(kSlots[0])))
    return {-1, -1};
  return kSlots[version];
}

int32_t NoiseType(const ZelNoiseEstimator* noise) {
  // The -1 stands if the estimator leaves the output untouched.
  int32_t type = -1;
  ZelNoiseEstimator_GetType(noise, &type);
  return type;
}

// Band limit: keeps only the band with energy while echo was recently present.
void ApplyBandLimit(ZelPostProcessor* p) {
  // Works on E after the gains were applied, so the counts below describe what is left in the
  // output. The lowest 256 bins are split into 16 groups of 16, and each group counts its bins
  // above band_threshold.
  p->bandlimit_on = 0;
  int32_t counts[16] = {};
  const int32_t limit = std::min(256, p->bins);
  for (int32_t i = 0; i < limit; ++i) {
    const float magnitude = sqrtf(Power(p->E, i) + kTiny);
    if (magnitude > p->band_threshold)
      ++counts[i / 16];
  }
  int32_t lo = -1;
  int32_t hi = -1;
  bool found = false;
  // Walks down from the top until a quiet group (fewer than 2 counted bins) lies below the highest
  // busy one. With groups 15 to 13 quiet, 12 and 11 busy and 10 quiet, hi becomes 16 * 11 = 176
  // and lo 16 * 9 = 144, so the cut starts at bin 144. Quiet groups above the busy one leave lo
  // above hi and do not end the search.
  for (int32_t g = 15; g >= 4; --g) {
    if (counts[g] < 2)
      lo = 16 * (g - 1);
    else if (hi < 0)
      hi = 16 * (g - 1);
    if (lo >= 0 && hi >= 0 && lo < hi) {
      found = true;
      break;
    }
  }
  // 256 means no cut: the test before the zeroing accepts edges up to 254 only. It is chosen when
  // no gap was found or when the gap is wider than 160 bins.
  p->band_edge = (!found || hi - lo > 160) ? 256 : lo;

  const int32_t* c = counts;
  // A well-filled lowest group cancels the limit and rearms the timer to 10. Nothing else in this
  // function raises the timer again.
  if (c[0] >= 12) {
    p->low_count_state = 0;
    p->low_count_timer = 10;
  } else {
    const int32_t s3 = c[0] + c[1] + c[2];
    const int32_t s4 = s3 + c[3];
    const int32_t s5 = s4 + c[4];
    // Too few counted bins in the low groups switch the limit on at once, without waiting for the
    // timer.
    if (s5 < 10 || s5 + c[5] < 12 || s4 < 8) {
      p->low_count_state = 1;
      p->low_count_timer = 0;
      p->bandlimit_on = 1;
    } else {
      // The doubtful case: the low groups are not empty, but the first three hold 5 bins or fewer.
      // Each such frame takes one off the timer, so from 10 the tenth one switches the limit on;
      // frames with a higher count leave the timer where it is.
      if (s3 <= 5) {
        p->low_count_timer = std::max(0, p->low_count_timer - 1);
        p->low_count_state = 1;
      }
      if (p->low_count_timer == 0 && p->low_count_state == 1)
        p->bandlimit_on = 1;
    }
  }
  if (p->bandlimit_on == 1 && p->band_edge <= 254 && p->band_edge < p->bins) {
    for (int32_t i = p->band_edge; i < p->bins; ++i) {
      p->E.real[i] = p->E.imag[i] = 0.0f;
      // The gains are cleared along with the spectrum because GetHighBandGain reads them, so the
      // cut also lowers the gain reported for the band above.
      p->gains[i] = 0.0f;
    }
  }
}

// High-frequency shaping: softens the top of the spectrum while the far end plays loud
// highs, and for ten frames after.
void ApplyHighFrequencyShape(ZelPostProcessor* p) {
  // A quiet far end ends the shaping at once, with no hold. Because hf_shape_on is now 0, the hold
  // counter below cannot bring it back; only a new loud frame can.
  if (p->far_active != 1) {
    p->hf_shape_on = 0;
    return;
  }
  bool shape = false;
  if (MeanOf(p->Pe, p->b15, p->bins) > 1000.0f) {
    p->hf_shape_count = 0;
    p->hf_shape_on = 1;
    shape = true;
  } else {
    // The value before the increment is tested, so 0 to 9 pass: ten more frames are shaped after
    // the last loud one, and the eleventh clears the flag.
    const int32_t before = p->hf_shape_count++;
    if (before <= 9 && p->hf_shape_on == 1)
      shape = true;
    else
      p->hf_shape_on = 0;
  }
  if (shape) {
    for (int32_t i = 0; i < p->bins; ++i) {
      p->E.real[i] *= p->hf_shape[i];
      p->E.imag[i] *= p->hf_shape[i];
    }
  }
}

// The speech-band clip of the gain G, and the further clips of nlp level 2.
void ClipGains(ZelPostProcessor* p, float q, float a_echo) {
  float* G = p->G;
  const int32_t n = p->bins;
  // Mean gain between b200 and b4000, which serves both as the test for strong suppression and as
  // the ceiling for the bins above. At nlp levels 1 and 2 a low q and a low mean are enough; at
  // other levels the echo must be active too.
  const float gm = MeanOf(G, p->b200, p->b4000);
  const bool clip = (p->nlp_level == 1 || p->nlp_level == 2)
                        ? (q < 0.5f && gm < 0.3f)
                        : (q < 0.5f && a_echo > 0.3f && gm < 0.3f);
  if (clip) {
    for (int32_t i = p->b4000; i < n; ++i)
      G[i] = std::min(G[i], gm);
  }
  if (p->nlp_level != 2)
    return;
  // Counts strongly suppressed bins in the band from b300 to b1000. At 16 kHz that band is bins 6
  // to 16, 11 in all, so at least 9 of them must be below 0.31 for the wider clip to be
  // considered.
  int32_t low_gains = 0;
  for (int32_t i = p->b300; i < p->b1000; ++i)
    low_gains += G[i] < 0.31f ? 1 : 0;
  if (low_gains >= p->b1000 - p->b300 - 2) {
    const int32_t count = p->b8000 - p->b6000;
    const float high = float_kth_smallest(p->kth_scratch, G + p->b2800, count, count / 2);
    if (high < 0.1f) {
      // The median of the band from b300 to b2800 becomes a ceiling for the bins below b8000, so
      // isolated high gains cannot stand out from a suppressed spectrum. Gains already lower are
      // kept.
      const int32_t span = p->b2800 - p->b300;
      const float median = float_kth_smallest(p->kth_scratch, G + p->b300, span, span / 2);
      for (int32_t i = 0; i < std::min(p->b8000, n); ++i)
        G[i] = std::min(G[i], median);
    }
  }
  // Turns weak gains above b1000 into near silence: 0.17 drops to 0.000316 while 0.18 stays as it
  // is.
  for (int32_t i = p->b1000; i < n; ++i) {
    if (G[i] < 0.1778f)
      G[i] = std::min(G[i], 0.000316f);
  }
  // Output power per bin after the clips above, so the two levels follow what will be heard. This
  // borrows work, which must not be holding anything else here.
  float* Po = p->work;
  for (int32_t i = 0; i < n; ++i)
    Po[i] = G[i] * G[i] * p->Pe[i];
  const float s1 = MeanOf(Po, p->b300, p->b1000);
  const float s2 = MeanOf(Po, p->b1000, std::min(p->b8000, n));
  // The low level jumps up to a louder frame at once and falls back gradually, by 20% of the
  // distance per frame or by 2% while s1 is still loud.
  if (s1 >= p->low_level)
    p->low_level = s1;
  else
    p->low_level += (s1 - p->low_level) * (s1 > kLoudLowBand ? 0.02f : 0.2f);
  p->high_level = 0.2f * s2 + 0.8f * p->high_level;
  // Reached when the smoothed power above b1000 is at least four times the low band's level. The
  // bins below b1000 are then held to the median gain of the b300 to b1000 band.
  if (p->high_level >= 4.0f * p->low_level) {
    const int32_t span = p->b1000 - p->b300;
    const float median = float_kth_smallest(p->kth_scratch, G + p->b300, span, span / 2);
    for (int32_t i = 0; i < std::min(p->b1000, n); ++i)
      G[i] = std::min(G[i], median);
  }
}

// The AI echo path: the AI gains, softened toward G by aiec_value and
// limited by the DCCRN and noise-only gains.
void ApplyAiEchoGains(ZelPostProcessor* p) {
  const int32_t n = p->bins;
  // Unit gains are what remains when aiec_version selects no slot, so the DCCRN and noise gains
  // then decide alone.
  float* A = p->work;
  for (int32_t i = 0; i < n; ++i)
    A[i] = 1.0f;
  float v = 0.0f;
  const AiecSlot slot = SlotOfVersion(p->aiec_version);
  if (slot.slot >= 0) {
    ZelAiProcessor* handle = p->aiec_slots[slot.slot];
    if (slot.variant >= 0)
      ZelAiecProcessor_SetVariantFlag(handle, slot.variant);
    const double start = now_ms();
    ZelAiecProcessor_Process(handle, &p->D, &p->X, &p->E, &p->Y, n, A, &v);
    p->aiec_time = static_cast<float>(now_ms() - start);
  }
  // A value that was not computed is that of a failed frame, 0.
  v = isnan(v) ? 0.0f : Clamp01(v);
  // Follows a rise at once and decays by a tenth per frame: from 1.0 with v at 0 it goes to 0.9,
  // then 0.81. A single low value therefore barely changes the blend below.
  p->aiec_value = v >= p->aiec_value ? v : 0.1f * v + 0.9f * p->aiec_value;
  // R is overwritten here, which is why Process has to fold it into status_echo_power before it
  // calls this function.
  float* zeros = p->R;  // the residual estimate is not used on this path
  memset(zeros, 0, sizeof(float) * n);
  // N2 is reused as the output buffer, so noise2's spectrum is gone from here on. With a zero
  // residual echo, gain2 answers for the noise in N1 alone.
  float* G2 = p->N2;
  ZelSuppressionGain_Process(p->gain2, p->Pe, zeros, p->N1, G2, nullptr);
  for (int32_t i = 0; i < n; ++i) {
    // With filter type 0 the AI gain can only be lowered toward G, never raised. For G = 0.2, A =
    // 0.8 and aiec_value = 0.5 the blend is 0.2 + 0.6 * 0.5 = 0.5; where A is already below G, the
    // outer minimum returns A unchanged.
    if (p->linear_filter_type == 0) {
      const float lo = MinGain(p->G[i], A[i]);
      const float hi = fmaxf(p->G[i], A[i]);
      A[i] = MinGain(lo + (hi - lo) * p->aiec_value, A[i]);
    }
    float g = MinGain(MinGain(p->dccrn_gains[i], A[i]), G2[i]);
    if (p->linear_filter_type == 1 && p->jitter == 1)
      g = MinGain(g, p->G[i]);
    // G was zeroed by Process for the mute, but it does not enter g for every filter type, so the
    // mute has to be applied again here.
    if (p->convergence_mute == 1)
      g = 0.0f;
    // The detector feed gets the echo gain only, without the noise gains or the mute. It must be
    // taken before E is scaled below, or both gains would act on it.
    const float a = Clamp01(A[i]);
    p->detector.real[i] = p->E.real[i] * a;
    p->detector.imag[i] = p->E.imag[i] * a;
    g = Clamp01(g);
    p->E.real[i] *= g;
    p->E.imag[i] *= g;
    p->gains[i] = g;
  }
}

}  // namespace

// Accepts 20 ms frames only: 320 samples at 16000 or 640 at 32000, giving 257 or 513 bins.
// Anything else, or a failed allocation, returns null. The new processor starts in the
// pass-through state, since nlp level, classic noise level and AI noise type are all set to -1.
ZelPostProcessor* ZelPostProcessor_Create(int32_t frame, int32_t rate, int32_t linear_filter_type) {
  if ((rate != 16000 && rate != 32000) || frame != rate / 50)
    return nullptr;
  // Zeroed memory leaves each handle null until it is created, so a half-built processor can be
  // handed to ZelPostProcessor_Free. It also leaves adaptive_ans at 0, the value that keeps the
  // DCCRN active.
  auto* p = static_cast<ZelPostProcessor*>(calloc(1, sizeof(ZelPostProcessor)));
  if (!p)
    return nullptr;
  p->rate = rate;
  p->frame = frame;
  p->fft_size = rate == 16000 ? 512 : 1024;
  p->bins = p->fft_size / 2 + 1;
  p->linear_filter_type = linear_filter_type;
  const int32_t bins = p->bins;
  p->b200 = BandEdgeBin(200, bins, rate);
  p->b300 = BandEdgeBin(300, bins, rate);
  p->b1000 = BandEdgeBin(1000, bins, rate);
  p->b2800 = BandEdgeBin(2800, bins, rate);
  p->b4000 = BandEdgeBin(4000, bins, rate);
  p->b6000 = BandEdgeBin(6000, bins, rate);
  p->b8000 = BandEdgeBin(8000, bins, rate);
  // Rounded to the nearest bin without the extra step up of BandEdgeBin: 241 at 16 kHz and 240 at
  // 32 kHz.
  p->b15 = std::min(static_cast<int32_t>(15000.0f * bins / rate + 0.5f), bins);
  p->band_edge = 256;

  p->kth_scratch = kth_smallest_scratch_alloc();
  p->fft = ZelFft_Create(p->fft_size, frame, true);
  p->residual = ZelResidualEchoEstimator_Create(frame, rate, p->fft_size, bins);
  p->gain1 = ZelSuppressionGain_Create(rate, bins, 1);
  p->gain2 = ZelSuppressionGain_Create(rate, bins, 1);
  p->noise1 = ZelNoiseEstimator_Create(rate, bins, frame);
  p->noise2 = ZelNoiseEstimator_Create(rate, bins, frame);
  p->vad = ZelVoiceProbability_Create(3);
  p->echo_meter = ZelSpectralActivity_Create(bins);
  p->far_meter = ZelSpectralActivity_Create(bins);
  p->near_meter = ZelSpectralActivity_Create(bins);
  bool handles = true;
  // The creation stands before the &&, so one failure does not skip the remaining slots; the
  // result is checked once for all handles further down. The spectra loop below relies on the same
  // order.
  for (ZelAiProcessor*& slot : p->aiec_slots)
    handles = (slot = ZelAiProcessor_Create()) != nullptr && handles;
  p->dccrn = ZelAiProcessor_Create();
  p->comfort = ZelComfortNoise_Create(bins);
  bool spectra = true;
  for (ZelSpectrumView* s : {&p->S, &p->D, &p->E, &p->Y, &p->X, &p->detector, &p->C1, &p->C2})
    spectra = ZelOwnedSpectrum_Allocate(s, kZelPostMaxBins) && spectra;
  ZelBarkBands* two_bands = ZelBarkBands_Create(2, rate, bins);
  const bool shaped = two_bands != nullptr;
  // Only the per-bin table in hf_shape is kept, so the band object can be freed right away.
  if (two_bands) {
    const float shape_bands[2] = {1.0f, 0.0f};
    ZelBarkBands_BandsToBins(two_bands, shape_bands, p->hf_shape);
    ZelBarkBands_Free(two_bands);
  }
  if (!p->kth_scratch || !p->fft || !p->residual || !p->gain1 || !p->gain2 || !p->noise1 ||
      !p->noise2 || !p->vad || !p->echo_meter || !p->far_meter || !p->near_meter || !handles ||
      !p->dccrn || !p->comfort || !spectra || !shaped) {
    ZelPostProcessor_Free(p);
    return nullptr;
  }
  // noise2 stays at type 2: SetClassicNsLevel changes noise1 only. GetNoiseLevel reads noise2 and
  // so does not depend on the user's noise setting.
  ZelNoiseEstimator_SetType(p->noise2, 2);
  ZelPostProcessor_SetNlpLevel(p, -1);
  ZelPostProcessor_SetClassicNsLevel(p, -1);
  p->ai_ns_type = -1;
  p->aiec_version = -1;
  p->aiec_time = -1.0f;
  ZelPostProcessor_Reset(p);
  return p;
}

void ZelPostProcessor_Free(ZelPostProcessor* p) {
  if (!p)
    return;
  free(p->kth_scratch);
  ZelFft_Free(p->fft);
  ZelResidualEchoEstimator_Free(p->residual);
  ZelSuppressionGain_Free(p->gain1);
  ZelSuppressionGain_Free(p->gain2);
  ZelNoiseEstimator_Free(p->noise1);
  ZelNoiseEstimator_Free(p->noise2);
  ZelVoiceProbability_Free(p->vad);
  ZelSpectralActivity_Free(p->echo_meter);
  ZelSpectralActivity_Free(p->far_meter);
  ZelSpectralActivity_Free(p->near_meter);
  for (ZelAiProcessor* slot : p->aiec_slots)
    ZelAiProcessor_Free(slot);
  ZelAiProcessor_Free(p->dccrn);
  ZelComfortNoise_Free(p->comfort);
  for (ZelSpectrumView* s : {&p->S, &p->D, &p->E, &p->Y, &p->X, &p->detector, &p->C1, &p->C2})
    ZelOwnedSpectrum_Release(s);
  free(p);
}

// Clears signal history, smoothed values and the state of the sub-modules, while settings such as
// nlp_level, ai_ns_type, aiec_version and post_option stay as they were.
void ZelPostProcessor_Reset(ZelPostProcessor* p) {
  if (!p)
    return;
  // Clears the full capacity rather than fft_size, so the result is the same at both rates.
  for (float* buffer : {p->near_buf, p->error_buf, p->echo_buf, p->far_buf, p->middle_buf,
                        p->middle_acc, p->output_acc, p->detector_acc})
    memset(buffer, 0, sizeof(float) * kZelPostMaxFft);
  memset(p->near_copy, 0, sizeof(p->near_copy));
  p->near_copy_count = 0;
  // Until the next Process, both counts at 0 make GetDetectorFeed return without writing anything.
  p->detector_count = 0;
  p->frame_count = 0;
  memset(p->status_near_power, 0, sizeof(p->status_near_power));
  memset(p->status_output_power, 0, sizeof(p->status_output_power));
  memset(p->status_ratio, 0, sizeof(p->status_ratio));
  memset(p->status_echo_power, 0, sizeof(p->status_echo_power));
  p->far_active = p->near_active = p->echo_active = 0;
  p->hf_shape_count = 0;
  p->hf_shape_on = 0;
  // With all ratios and gains at 1, GetHighBandGain answers 1 before the first frame.
  for (int32_t i = 0; i < kZelPostMaxBins; ++i)
    p->lf_ratio[i] = p->gains[i] = 1.0f;
  p->erle_smooth[0] = p->erle_smooth[1] = 0.0f;
  p->low_level = p->high_level = kLevelStart;
  // At 1 the AI echo gains are used without being softened toward G.
  p->aiec_value = 1.0f;
  p->echo_hang = 0;
  ZelSpectralActivity_Reset(p->echo_meter);
  ZelSpectralActivity_Reset(p->far_meter);
  ZelSpectralActivity_Reset(p->near_meter);
  p->band_threshold = 1.0f;
  p->low_count_state = 0;
  p->low_count_timer = 10;
  p->bandlimit_on = 0;
  ZelResidualEchoEstimator_Reset(p->residual);
  ZelSuppressionGain_Reset(p->gain1);
  ZelSuppressionGain_Reset(p->gain2);
  ZelNoiseEstimator_Reset(p->noise1);
  ZelNoiseEstimator_Reset(p->noise2);
  ZelVoiceProbability_Reset(p->vad);
  ZelAiProcessor_Reset(p->dccrn);
  for (ZelAiProcessor* slot : p->aiec_slots)
    ZelAiProcessor_Reset(slot);
  ZelComfortNoise_Reset(p->comfort);
}

void ZelPostProcessor_SetNlpLevel(ZelPostProcessor* p, int32_t level) {
  if (!p)
    return;
  p->nlp_level = level;
  // All slots are switched together, so the AI echo version can change later without another call
  // here.
  for (ZelAiProcessor* slot : p->aiec_slots)
    ZelAiProcessor_SetActive(slot, level == 3 ? 1 : 0);
  // The residual echo estimator is not given level 3; it runs as at level 1 then.
  ZelResidualEchoEstimator_SetLevel(p->residual, level == 3 ? 1 : level);
}

// noise1 carries the level that Process tests for the pass-through, so -1 here is one of its three
// conditions. Both gain objects get the same level because gain1 serves the classic path and gain2
// the AI echo path.
void ZelPostProcessor_SetClassicNsLevel(ZelPostProcessor* p, int32_t level) {
  if (!p)
    return;
  ZelNoiseEstimator_SetType(p->noise1, level);
  ZelSuppressionGain_SetType(p->gain1, level);
  ZelSuppressionGain_SetType(p->gain2, level);
}

// The DCCRN gains reach the audio only at type 5; Process sets them back to 1 for other types.
void ZelPostProcessor_SetAiNsType(ZelPostProcessor* p, int32_t type) {
  if (p)
    p->ai_ns_type = type;
}

void ZelPostProcessor_SetAdaptiveAnsMode(ZelPostProcessor* p, int32_t mode) {
  if (p)
    p->adaptive_ans = mode;
}

void ZelPostProcessor_SetMusicResult(ZelPostProcessor* p, float value) {
  if (!p)
    return;
  ZelNoiseEstimator_SetMusicResult(p->noise1, value);
  ZelNoiseEstimator_SetMusicResult(p->noise2, value);
}

// Goes to noise1 alone, whose spectrum feeds the gains.
void ZelPostProcessor_SetGainOffset(ZelPostProcessor* p, float value) {
  if (p)
    ZelNoiseEstimator_SetGainOffset(p->noise1, value);
}

void ZelPostProcessor_SetDccrnModelPaths(ZelPostProcessor* p,
                                         const char* model_file_path,
                                         const char* proto_file_path) {
  if (p)
    ZelAiProcessor_SetModelFilePath(p->dccrn, model_file_path, proto_file_path);
}

void ZelPostProcessor_SetFarFieldThreshold(ZelPostProcessor* p, float value) {
  if (p)
    ZelAinsProcessorDccrn_SetFarFieldThreshold(p->dccrn, value);
}

void ZelPostProcessor_GetFarFieldThreshold(ZelPostProcessor* p, float* out) {
  if (p)
    ZelAinsProcessorDccrn_GetFarFieldThreshold(p->dccrn, out);
}

void ZelPostProcessor_SetWeakSuppress(ZelPostProcessor* p, int32_t flag) {
  if (!p)
    return;
  p->weak_suppress = flag;
  ZelAinsProcessorDccrn_SetWeakSuppress(p->dccrn, flag);
}

void ZelPostProcessor_SetAiEchoModelPaths(ZelPostProcessor* p,
                                          const char* model_file_path,
                                          const char* proto_file_path,
                                          int32_t version) {
  if (!p)
    return;
  // The version is stored even when it selects no slot; the AI echo path then runs with unit
  // gains. Versions sharing a slot, such as 2 and 4, also share its model paths.
  p->aiec_version = version;
  const AiecSlot slot = SlotOfVersion(version);
  if (slot.slot >= 0)
    ZelAiProcessor_SetModelFilePath(p->aiec_slots[slot.slot], model_file_path, proto_file_path);
}

void ZelPostProcessor_SetPostOption(ZelPostProcessor* p, int32_t value) {
  if (p)
    p->post_option = value;
}

void ZelPostProcessor_GetPostOption(const ZelPostProcessor* p, int32_t* out) {
  if (p && out)
    *out = p->post_option;
}

// Any value but 0 skips both the DCCRN and the AI echo gains; nlp level 3 then takes the classic
// branch in Process.
void ZelPostProcessor_SetAiPathOff(ZelPostProcessor* p, int32_t value) {
  if (p)
    p->ai_path_off = value;
}

// |slot| counts from 1 here but from 0 in SlotOfVersion: slot 1 is the entry that version 1
// selects. Numbers out of range are ignored.
void ZelPostProcessor_InstallAiecFilter(ZelPostProcessor* p, int32_t slot, ZelAiFilter* filter) {
  if (p && slot >= 1 && slot <= kZelPostAiecSlots)
    ZelAiProcessor_SetFilter(p->aiec_slots[slot - 1], filter);
}

void ZelPostProcessor_InstallDccrnFilter(ZelPostProcessor* p, ZelAiFilter* filter) {
  if (p)
    ZelAiProcessor_SetFilter(p->dccrn, filter);
}

void ZelPostProcessor_SetConvergenceMute(ZelPostProcessor* p, int32_t flag) {
  if (p)
    p->convergence_mute = flag;
}

void ZelPostProcessor_SetEarlyPhase(ZelPostProcessor* p, int32_t flag) {
  if (!p)
    return;
  p->early_phase = flag;
  ZelResidualEchoEstimator_SetEarlyPhase(p->residual, flag);
}

void ZelPostProcessor_SetJitter(ZelPostProcessor* p, int32_t flag) {
  if (!p)
    return;
  p->jitter = flag;
  ZelResidualEchoEstimator_SetJitter(p->residual, flag);
}

// Takes exactly one frame of |n| samples; a null pointer or another length returns with |out| and
// all state untouched. The stages depend on their order: spectra, noise, activity, residual echo,
// gains, clips, and only then the scaling of E.
void ZelPostProcessor_Process(ZelPostProcessor* p,
                              const float* capture,
                              const float* error,
                              const float* far,
                              const float* echo,
                              float* out,
                              int32_t n) {
  if (!p || !capture || !error || !far || !echo || !out || n != p->frame)
    return;
  const int32_t bins = p->bins;
  const int32_t fft_size = p->fft_size;
  ++p->frame_count;
  memcpy(p->near_copy, capture, sizeof(float) * n);
  p->near_copy_count = n;
  p->detector_count = n;

  AppendBlock(p->near_buf, fft_size, capture, n);
  AppendBlock(p->error_buf, fft_size, error, n);
  AppendBlock(p->far_buf, fft_size, far, n);
  // The echo is limited to the 16-bit range before it enters the history. The pointer to its
  // newest samples is used again below, as input to the residual echo estimator.
  float* echo_tail = p->echo_buf + fft_size - n;
  memmove(p->echo_buf, p->echo_buf + n, sizeof(float) * (fft_size - n));
  for (int32_t t = 0; t < n; ++t)
    echo_tail[t] = std::min(std::max(echo[t], -32768.0f), 32767.0f);
  ZelFft_ForwardPair(p->fft, p->near_buf, p->D.real, p->D.imag, p->error_buf, p->E.real, p->E.imag);
  ZelFft_ForwardPair(p->fft, p->echo_buf, p->Y.real, p->Y.imag, p->far_buf, p->X.real, p->X.imag);

  // Even with everything off, the error signal still goes through the transform and the
  // overlap-add, so the accumulator stays continuous and the delay unchanged when a level is
  // switched on later.
  const bool pass_through = p->nlp_level == -1 && NoiseType(p->noise1) == -1 && p->ai_ns_type == -1;
  if (!pass_through) {
    float* Pd = p->Pd;
    float* Pe = p->Pe;
    float* Py = p->Py;
    float* G = p->G;
    for (int32_t i = 0; i < bins; ++i) {
      Pd[i] = Power(p->D, i);
      Pe[i] = Power(p->E, i);
      p->Px[i] = Power(p->X, i);
      Py[i] = Power(p->Y, i);
      // Amplitude ratio of the filter's error to the capture, held at 1 where the filter did not
      // lower the power. For Pe = 1 and Pd = 4 it is 0.5. GetHighBandGain multiplies it with the
      // final gains.
      p->lf_ratio[i] = Pd[i] <= Pe[i] ? 1.0f : sqrtf(Pe[i] / (Pd[i] + kTiny));
    }

    // Voice probability of the capture, in two 10 ms halves.
    int16_t pcm[kZelPostMaxFrame];
    float_to_int16_scaled(capture, pcm, n, 1.0f);
    const int32_t half = n / 2;
    const float voice = 0.5f * (ZelVoiceProbability_Process(p->vad, pcm, p->rate, 1, half) +
                                ZelVoiceProbability_Process(p->vad, pcm + half, p->rate, 1, half));
    ZelNoiseEstimator_SetVoiceProbability(p->noise1, voice);
    ZelNoiseEstimator_SetVoiceProbability(p->noise2, voice);
    const float* noise_input = p->linear_filter_type == 1 ? Pd : Pe;
    ZelNoiseEstimator_Process(p->noise1, noise_input, p->N1);
    ZelNoiseEstimator_Process(p->noise2, noise_input, p->N2);

    // DCCRN. An empty handle logs its failure on every frame that asks it.
    const int32_t dccrn_active = (p->ai_ns_type == 5 || p->adaptive_ans == 0) ? 1 : 0;
    ZelAiProcessor_SetActive(p->dccrn, dccrn_active);
    for (int32_t i = 0; i < bins; ++i)
      p->dccrn_gains[i] = 1.0f;
    if (p->ai_path_off == 0 && dccrn_active)
      ZelAinsProcessorDccrn_Process(p->dccrn, Pe, p->dccrn_gains, bins);
    // With adaptive_ans at 0 the network may have run although type 5 is not selected; its gains
    // must not reach the audio then.
    if (p->ai_ns_type != 5) {
      for (int32_t i = 0; i < bins; ++i)
        p->dccrn_gains[i] = 1.0f;
    }

    // Activity.
    const float a_echo = ZelSpectralActivity_ProcessPresence(p->echo_meter, Py, bins);
    // The counter is tested before it is incremented, so the first 50 frames below 0.5 keep
    // echo_recent at 1 and the 51st clears it.
    if (a_echo >= 0.5f) {
      p->echo_hang = 0;
      p->echo_recent = 1;
    } else if (p->echo_hang++ >= kEchoHangFrames) {
      p->echo_recent = 0;
    }
    const float a_far = ZelSpectralActivity_ProcessPresence(p->far_meter, p->Px, bins);
    const float a_near = ZelSpectralActivity_ProcessPresence(p->near_meter, Pd, bins);
    // Must be set before residual_in is built, which copies far_active; the high-frequency shaping
    // reads it later in this frame.
    p->far_active = a_far > 0.3f ? 1 : 0;
    p->near_active = a_near > 0.3f ? 1 : 0;
    p->echo_active = a_echo > 0.3f ? 1 : 0;

    // Residual echo.
    const ZelResidualEchoInput residual_in = {&p->X, &p->D, &p->E, &p->Y, p->Px,     a_far,
                                              Pd,    Pe,    Py,    p->N1, echo_tail, p->far_active};
    ZelResidualEchoEstimator_Process(p->residual, &residual_in, p->R);

    // What the linear filter achieved, for the high-band cap.
    p->erle_smooth[0] =
        0.7f * p->erle_smooth[0] + 0.3f * (float_dot_product(error, error, n) + kTiny);
    p->erle_smooth[1] =
        0.7f * p->erle_smooth[1] + 0.3f * (float_dot_product(capture, capture, n) + kTiny);
    // Ratio of the smoothed capture energy to the error energy in dB: 100 times gives 20 dB. It is
    // capped at 30 but may go negative when the error is the louder one. In silence both sums hold
    // only kTiny terms, so the ratio stays defined.
    const float erle = std::min(30.0f, 10.0f * log10f(p->erle_smooth[1] / p->erle_smooth[0]));
    ZelSuppressionGain_SetErleDb(p->gain1, erle);
    ZelSuppressionGain_SetHighBandCap(p->gain1, p->nlp_level == 2 ? 1 : 0);
    ZelSuppressionGain_Process(p->gain1, Pe, p->R, p->N1, G, p->Ge);
    float q = 0.0f;
    ZelResidualEchoEstimator_GetResidualValue(p->residual, &q);

    // Status values are taken before ClipGains and the convergence mute, so they describe the
    // gains as gain1 computed them, without the DCCRN.
    for (int32_t i = 0; i < bins; ++i) {
      const float output_power = G[i] * G[i] * Pe[i];
      const float ratio = Clamp01(output_power / (Pd[i] + kTiny));
      p->status_ratio[i] = 0.8f * ratio + 0.2f * p->status_ratio[i];
      // The echo estimate per bin is bounded by the capture power, since the sum of linear echo
      // and residual can exceed what was recorded.
      p->status_echo_power[i] =
          0.8f * std::min(Py[i] + p->R[i], Pd[i]) + 0.2f * p->status_echo_power[i];
      p->status_near_power[i] = Pd[i];
      p->status_output_power[i] = output_power;
    }
    // Echo amplitude over the bins below b6000, rising almost at once and falling by 1% of the
    // distance per frame: from 100 with m at 0 it goes to 99.
    const float m = sqrtf(MeanOf(Py, 0, p->b6000));
    p->echo_level =
        m >= p->echo_level ? 0.99f * m + 0.01f * p->echo_level : 0.01f * m + 0.99f * p->echo_level;

    ClipGains(p, q, a_echo);
    // Only G is muted. Ge is left alone, so the detector feed of the classic path keeps its signal
    // during the mute.
    if (p->convergence_mute == 1) {
      for (int32_t i = 0; i < bins; ++i)
        G[i] = 0.0f;
    }
    // Stays at -1 in frames where no AI echo slot is run, so a reader can tell them from a
    // measured time.
    p->aiec_time = -1.0f;

    if (p->nlp_level == 3 && p->ai_path_off == 0) {
      ApplyAiEchoGains(p);
    } else {
      for (int32_t i = 0; i < bins; ++i) {
        // As on the AI echo path, the detector spectrum is taken from E before the output gain is
        // applied to it.
        const float ge = Clamp01(p->Ge[i]);
        p->detector.real[i] = p->E.real[i] * ge;
        p->detector.imag[i] = p->E.imag[i] * ge;
        const float g = Clamp01(MinGain(p->dccrn_gains[i], G[i]));
        p->E.real[i] *= g;
        p->E.imag[i] *= g;
        p->gains[i] = g;
      }
      // The order matters: the limit and the shaping come first, so the comfort noise can then
      // fill the bins they emptied.
      if (p->echo_recent == 1)
        ApplyBandLimit(p);
      ApplyHighFrequencyShape(p);
      // Runs whatever post_option says, and also produces C2, which ProcessMiddleBand uses for its
      // own band.
      ZelComfortNoise_Process(p->comfort, Pd, bins, &p->C1, &p->C2);
      if (p->post_option == 1) {
        for (int32_t i = 0; i < bins; ++i) {
          if (Power(p->E, i) < Power(p->C1, i)) {
            p->E.real[i] = p->C1.real[i];
            p->E.imag[i] = p->C1.imag[i];
          }
        }
      }
    }
  } else {
    // GetHighBandGain reads the gains in pass-through frames too, and those of an earlier frame
    // must not linger.
    for (int32_t i = 0; i < bins; ++i)
      p->gains[i] = 1.0f;
  }

  // The newest frame is still incomplete at the end of the accumulator, so the output trails the
  // input by fft_size - n samples: 192 at 16 kHz, or 12 ms.
  OverlapAdd(p, p->E, p->output_acc);
  memcpy(out, p->output_acc, sizeof(float) * n);
  ShiftAccumulator(p->output_acc, fft_size, n);
}

// Applies one common |gain| to the band above, with its own history and accumulator. Call it after
// Process for the same frame: it uses that frame's hf_shape_on and C2, and Process would otherwise
// overwrite the status powers stored here.
void ZelPostProcessor_ProcessMiddleBand(ZelPostProcessor* p,
                                        const int16_t* in,
                                        int16_t* out,
                                        int32_t n,
                                        float gain) {
  if (!p || !in || !out || n != p->frame)
    return;
  const int32_t fft_size = p->fft_size;
  memmove(p->middle_buf, p->middle_buf + n, sizeof(float) * (fft_size - n));
  int16_to_float_scaled(in, p->middle_buf + fft_size - n, n, 1.0f);
  ZelFft_Forward(p->fft, p->middle_buf, p->S.real, p->S.imag, fft_size);
  for (int32_t k = 0; k < p->bins; ++k) {
    // Mirrored: bin k of the middle band lies at 16 kHz - k. The status
    // spectrum holds 513 entries so that this fits above the low band.
    const int32_t index = kZelPostMaxBins - 1 - k;
    // Stored before the gain is applied, so the status shows the incoming signal. With 513
    // entries, bin 0 goes to index 512 and bin 256 to index 256.
    if (index >= 0)
      p->status_near_power[index] = Power(p->S, k);
    p->S.real[k] *= gain;
    p->S.imag[k] *= gain;
    if (p->hf_shape_on == 1) {
      p->S.real[k] *= p->hf_shape[k];
      p->S.imag[k] *= p->hf_shape[k];
    }
    if (p->post_option == 1 && Power(p->S, k) < Power(p->C2, k)) {
      p->S.real[k] = p->C2.real[k];
      p->S.imag[k] = p->C2.imag[k];
    }
  }
  OverlapAdd(p, p->S, p->middle_acc);
  float_to_int16_scaled(p->middle_acc, out, n, 1.0f);
  ShiftAccumulator(p->middle_acc, fft_size, n);
}

// Condenses the top quarter of the low band into one gain, combining what the linear filter and
// the suppression did there. At 257 bins it covers bins 192 to 256, 65 products. The result lies
// between 0 and 1.
float ZelPostProcessor_GetHighBandGain(ZelPostProcessor* p) {
  if (!p)
    return 0.0f;
  const int32_t k0 = 6 * p->bins / 8;
  const int32_t count = p->bins - k0;
  float* products = p->work;
  float sum = 0.0f;
  for (int32_t i = 0; i < count; ++i) {
    products[i] = p->lf_ratio[k0 + i] * p->gains[k0 + i];
    sum += products[i];
  }
  // The sum takes every product, the divisor one less (as the selection).
  const float mean = std::min(std::max(sum / (count - 1), 1e-10f), 1.0f);
  // Takes a value about a third of the way up the sorted products, and the lower of it and the
  // mean counts, so a few bins with high gain cannot open the band above.
  const float t = float_kth_smallest(p->kth_scratch, products, count - 1, (count - 1) / 3);
  const float d = std::min(t, mean);
  // The power of 1.5 suppresses more the lower the gain already is: 1 stays 1, while 0.25 becomes
  // 0.125.
  return d * sqrtf(d);
}

int32_t ZelPostProcessor_GetFarActive(const ZelPostProcessor* p) {
  return p ? p->far_active : -1;
}

int32_t ZelPostProcessor_GetNearActive(const ZelPostProcessor* p) {
  return p ? p->near_active : -1;
}

int32_t ZelPostProcessor_GetEchoActive(const ZelPostProcessor* p) {
  return p ? p->echo_active : -1;
}

void ZelPostProcessor_GetAiecTime(const ZelPostProcessor* p, float* out) {
  if (p && out)
    *out = p->aiec_time;
}

void ZelPostProcessor_GetSuppressionRatio(const ZelPostProcessor* p, float* out) {
  if (p && out)
    *out = float_vector_mean(p->status_ratio, p->b6000);
}

void ZelPostProcessor_GetEchoPowerMean(const ZelPostProcessor* p, float* out) {
  if (p && out)
    *out = float_vector_mean(p->status_echo_power, p->b6000);
}

// Copies the whole array whatever the rate, so |out| needs room for all its entries, not just the
// bins in use.
void ZelPostProcessor_GetNearPowerSpectrum(const ZelPostProcessor* p, float* out) {
  if (p && out)
    memcpy(out, p->status_near_power, sizeof(p->status_near_power));
}

void ZelPostProcessor_GetOutputPowerSpectrum(const ZelPostProcessor* p, float* out) {
  if (p && out)
    memcpy(out, p->status_output_power, sizeof(p->status_output_power));
}

// Comes from the estimator with the fixed type, so it is comparable across classic noise levels.
void ZelPostProcessor_GetNoiseLevel(const ZelPostProcessor* p, float* out) {
  if (p && out)
    *out = ZelNoiseEstimator_GetNoiseLevel(p->noise2);
}

void ZelPostProcessor_GetDccrnNoiseLevel(const ZelPostProcessor* p, float* out) {
  if (p && out)
    *out = ZelAinsProcessorDccrn_GetNoiseLevel(p->dccrn);
}

void ZelPostProcessor_GetDccrnSpeechLevel(const ZelPostProcessor* p, float* out) {
  if (p && out)
    *out = ZelAinsProcessorDccrn_GetSpeechLevel(p->dccrn);
}

void ZelPostProcessor_GetEchoLevelDb(const ZelPostProcessor* p, float* out) {
  if (!p || !out || p->frame == 0)
    return;
  float sum = 0.0f;
  for (int32_t i = 0; i < p->bins; ++i)
    sum += p->status_echo_power[i];
  *out = int16_amplitude_to_dbfs(sqrtf(2048.0f * sum / p->frame));
}

// Finds the highest bin whose smoothed capture power exceeds 0.1 and converts its upper edge to
// Hz. |limit| is a sample rate: half of it caps the result, and 0 or less means no cap.
void ZelPostProcessor_GetBandwidth(const ZelPostProcessor* p, int32_t limit, int32_t* out) {
  if (!p || !out || p->fft_size == 0)
    return;
  float means[kZelPostMaxBins];
  for (int32_t i = 0; i < kZelPostMaxBins; ++i) {
    // Mean over five bins centred on i, shortened at both ends: bin 0 averages bins 0 to 2 and the
    // last bin the top three.
    const int32_t from = std::max(i - 2, 0);
    const int32_t to = std::min(i, kZelPostMaxBins - 3) + 2;
    float sum = 0.0f;
    for (int32_t k = from; k <= to; ++k)
      sum += p->status_near_power[k];
    means[i] = sum / static_cast<float>(to - from + 1);
  }
  int32_t edge = -1;
  // Steps down in groups of three, testing each from its top bin, so the first hit is the highest
  // one. 513 entries divide evenly into such groups, and the last group starts at 0.
  for (int32_t position = kZelPostMaxBins - 3; position >= 0 && edge < 0; position -= 3) {
    for (int32_t offset = 2; offset >= 0; --offset) {
      if (means[position + offset] > 0.1f) {
        edge = position + offset;
        break;
      }
    }
  }
  // For edge = 255 at 16 kHz this is 256 * 16000 / 512 = 8000 Hz; with no bin above the threshold
  // it is 0.
  int32_t bandwidth = edge < 0 ? 0 : (edge + 1) * p->rate / p->fft_size;
  if (limit > 0)
    bandwidth = std::min(bandwidth, limit / 2);
  *out = bandwidth;
}

// Delivers one frame for a detector: the plain capture at nlp level -1, otherwise the signal with
// the echo gains only. Call it once per Process, since the second form adds into detector_acc and
// shifts it each time. Before the first frame after a reset it returns with the outputs unwritten.
void ZelPostProcessor_GetDetectorFeed(ZelPostProcessor* p,
                                      int16_t* out,
                                      int32_t* count,
                                      int32_t* rate) {
  if (!p || !out || !count || !rate)
    return;
  if (p->nlp_level == -1) {
    if (p->near_copy_count < 1)
      return;
    float_to_int16_scaled(p->near_copy, out, p->near_copy_count, 1.0f);
    *count = p->near_copy_count;
  } else {
    if (p->detector_count < 1)
      return;
    OverlapAdd(p, p->detector, p->detector_acc);
    float_to_int16_scaled(p->detector_acc, out, p->frame, 1.0f);
    ShiftAccumulator(p->detector_acc, p->fft_size, p->frame);
    *count = p->detector_count;
  }
  *rate = p->rate;
}
