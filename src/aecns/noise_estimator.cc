#include "src/aecns/noise_estimator.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>

#include "src/common/audio_utils.h"
#include "src/common/internal/vector_loops.h"
#include "src/common/zel_log.h"
#if ZEL_DSP_AVX
#include "src/common/x86/vector_loops_avx.h"
#endif

namespace {

constexpr float kEmptyColumn = 1e32f;
// Floor of the smoothed-power sums and of the minimum in the ratio: 2^30 / 10^6
// on the FFT-length-squared scale.
constexpr float kPowerFloor = 1073.7418f;
// Learning steps of the refined estimate.
constexpr float kNoiseStep = 0.14999998f;
// Frames of the start-up phase (frame_count 0 to 48) and the loud start-up
// frames that end it early (more than 4).
constexpr int32_t kStartupFrames = 48;
constexpr int32_t kStartupLoudFrames = 4;
constexpr float kStartupLoudEnergy = 100.0f;
// Gated types learn after more than this many quiet frames.
constexpr int32_t kQuietFramesBeforeLearning = 10;
// Frames in a row with the level after gain inside (gate_level, 0) before
// type 1 hands out its estimate: the 250th frame passes.
constexpr int32_t kBigNoiseFrames = 249;

struct TypeConstants {
  int32_t gate_mode;
  float absent_high;
  float over_estimate;
  float gate_level;
  int32_t schedule[5];  // 0 ends the list
};

// Types 0 to 4; every other type but 5 and 6 takes kOtherType.
constexpr TypeConstants kTypes[] = {
    {0, 1.6f, 0.8f, kZelDbFloor, {30, 35, 50}}, {1, 2.0f, 1.0f, -40.0f, {15}},
    {1, 2.0f, 1.0f, kZelDbFloor, {15}},         {0, 2.4f, 1.4f, kZelDbFloor, {10, 12, 15, 20, 25}},
    {0, 2.4f, 1.4f, kZelDbFloor, {10}},
};
constexpr TypeConstants kOtherType = {0, 1.6f, 0.0f, kZelDbFloor, {50}};

void ClearLearningState(ZelNoiseEstimator* e) {
  e->frame_count = 0;
  e->voice_probability = 0.0f;
  e->music_result = 0.0f;
  e->alpha_c = 0.98f;
  e->subwindow_frame = 0;
  e->subwindow_length = e->length_schedule[0];
  e->column = 0;
  for (int32_t c = 0; c < kZelNoiseColumns; ++c)
    std::fill_n(e->columns[c], kZelNoiseMaxBins, kEmptyColumn);
  std::fill_n(e->smoothed, kZelNoiseMaxBins, 0.0f);
  std::fill_n(e->new_min, kZelNoiseMaxBins, 0);
  std::fill_n(e->noise_min, kZelNoiseMaxBins, 0.0f);
  std::fill_n(e->ratio, kZelNoiseMaxBins, 1.0f);
  std::fill_n(e->smoothed_noise, kZelNoiseMaxBins, 0.0f);
  std::fill_n(e->output, kZelNoiseMaxBins, 0.0f);
  e->noise_level_db = 0.0f;
  e->gain_offset = 0.0f;
  e->big_noise_count = 0;
  e->big_noise_detected = 0;
}

// The next sub-window length of the schedule after |current|, when larger.
int32_t NextSubwindowLength(const ZelNoiseEstimator* e, int32_t current) {
  for (int32_t i = 0; i + 1 < kZelNoiseScheduleLength; ++i) {
    if (e->length_schedule[i] == current) {
      const int32_t next = e->length_schedule[i + 1];
      return next > current ? next : current;
    }
  }
  return current;
}

// Frequency and time smoothing of P into S (step 5).
void SmoothPower(ZelNoiseEstimator* e, const float* p) {
  const int32_t n = e->bins;
  float t[kZelNoiseMaxBins];
  t[0] = 0.5f * p[0] + 0.25f * p[1];
  for (int32_t k = 1; k < n - 1; ++k)
    t[k] = 0.25f * p[k - 1] + 0.5f * p[k] + 0.25f * p[k + 1];
  t[n - 1] = 0.5f * p[n - 1] + 0.25f * p[n - 2];

  float sum_t = 0.0f;
  float sum_s = 0.0f;
  for (int32_t k = e->low_bin; k < n; ++k) {
    sum_t += t[k];
    sum_s += e->smoothed[k];
  }
  const float deviation = sum_s / std::max(sum_t, kPowerFloor) - 1.0f;
  const float c = 1.0f / (1.0f + deviation * deviation);
  e->alpha_c = 0.7f * e->alpha_c + 0.3f * std::max(c, 0.7f);
  const float alpha = 0.98f * e->alpha_c;
  constexpr float kLeastStep = 0.3f;
  const bool avx = ZelCpuHasAvx();
#if ZEL_DSP_AVX
  if (avx)
    zel_vector_loops::avx::NoiseSmoothing(e->smoothed, e->ratio, t, alpha, kLeastStep, n);
#endif
  if (!avx) {
    zel_vector_loops::NoiseSmoothing<zel_vector_loops::Baseline>(e->smoothed, e->ratio, t, alpha,
                                                                 kLeastStep, n);
  }
}

// What the end of the bin loop of TrackMinimum does with the minimum: at a
// sub-window's end, inside one, or nothing on its first frame.
enum class MinimumUpdate { kSubwindowEnd, kWithin, kNone };

// The bin loop of TrackMinimum for one kind of update, written without
// branches on the data (selections only) so that it vectorises; the values
// are those of the step-by-step form.
template <MinimumUpdate kUpdate>
void TrackMinimumBins(ZelNoiseEstimator* e) {
  const int32_t n = e->bins;
  float* current = e->columns[e->column];
  for (int32_t k = 0; k < n; ++k) {
    float f = e->columns[0][k];
    for (int32_t c = 1; c < kZelNoiseColumns; ++c)
      f = std::min(f, e->columns[c][k]);
    const float h = 2.0f * e->smoothed[k];
    const float g = current[k];
    const bool lower = g > h;
    const float i = lower ? h : g;
    const int32_t new_min = lower ? 1 : e->new_min[k];
    current[k] = i;
    e->new_min[k] = new_min;
    if (kUpdate == MinimumUpdate::kSubwindowEnd) {
      f = std::min(f, i);
      const bool keep_new = new_min == 1 && h >= g && i < 1.2f * f && i > f;
      e->noise_min[k] = keep_new ? i : f;
    } else if (kUpdate == MinimumUpdate::kWithin) {
      e->noise_min[k] = std::min(i, e->noise_min[k]);
    }
  }
}

// Minimum over the eight sub-window columns (step 6).
void TrackMinimum(ZelNoiseEstimator* e) {
  const int32_t w = e->subwindow_frame;
  const int32_t length = e->subwindow_length;
  if (w >= length)
    TrackMinimumBins<MinimumUpdate::kSubwindowEnd>(e);
  else if (w > 0)
    TrackMinimumBins<MinimumUpdate::kWithin>(e);
  else
    TrackMinimumBins<MinimumUpdate::kNone>(e);
  if (w < length) {
    e->subwindow_frame = w + 1;
    return;
  }
  e->subwindow_frame = 0;
  std::fill_n(e->new_min, kZelNoiseMaxBins, 0);
  e->column = (e->column + 1) % kZelNoiseColumns;
  std::fill_n(e->columns[e->column], kZelNoiseMaxBins, kEmptyColumn);
  if (e->column == 0)
    e->subwindow_length = NextSubwindowLength(e, e->subwindow_length);
}

// should_clear_noise_f: true when the estimate is to be withheld this frame.
bool ShouldClearNoise(ZelNoiseEstimator* e) {
  if (e->gate_level <= kZelDbFloor)
    return false;
  if (e->gain_offset < 0.0f && e->gate_level < e->gain_offset) {
    const int32_t before = e->big_noise_count++;
    if (e->big_noise_detected == 1)
      return false;
    if (before >= kBigNoiseFrames) {
      e->big_noise_detected = 1;
      ZEL_LOG(kZelLogBigStableNoise, "big stable noise detected. enbale denoise.");
      return false;
    }
    return true;
  }
  e->big_noise_count = 0;
  return e->big_noise_detected != 1;
}

}  // namespace

ZelNoiseEstimator* ZelNoiseEstimator_Create(int32_t rate, int32_t bins, int32_t hop) {
  if (rate < 1 || hop < 1 || bins < 2 || bins > kZelNoiseMaxBins)
    return nullptr;
  auto* e = static_cast<ZelNoiseEstimator*>(calloc(1, sizeof(ZelNoiseEstimator)));
  if (!e)
    return nullptr;
  e->bins = bins;
  e->hop = hop;
  e->low_bin = static_cast<int32_t>(static_cast<float>(bins) * 200.0f / rate + 0.5f);
  e->high_bin = static_cast<int32_t>(static_cast<float>(bins) * 600.0f / rate + 0.5f);
  e->type = -1;
  e->gate_level = kZelDbFloor;
  e->length_schedule[0] = kOtherType.schedule[0];
  e->subwindow_length = kOtherType.schedule[0];
  e->absent_low = 0.8f;
  e->absent_high = kOtherType.absent_high;
  e->alpha_c = 0.98f;
  for (int32_t c = 0; c < kZelNoiseColumns; ++c)
    std::fill_n(e->columns[c], kZelNoiseMaxBins, kEmptyColumn);
  std::fill_n(e->ratio, kZelNoiseMaxBins, 1.0f);
  return e;
}

void ZelNoiseEstimator_Free(ZelNoiseEstimator* estimator) {
  free(estimator);
}

void ZelNoiseEstimator_SetType(ZelNoiseEstimator* e, int32_t type) {
  if (!e || type == e->type)
    return;
  e->type = type;
  e->absent_low = 0.8f;
  e->gate_level = kZelDbFloor;
  std::fill_n(e->length_schedule, kZelNoiseScheduleLength, 0);
  if (type == 5 || type == 6) {
    e->subwindow_length = 0;
    return;
  }
  const TypeConstants& constants = (type >= 0 && type <= 4) ? kTypes[type] : kOtherType;
  e->gate_mode = constants.gate_mode;
  e->absent_high = constants.absent_high;
  e->over_estimate = constants.over_estimate;
  e->gate_level = constants.gate_level;
  for (int32_t i = 0; i < 5; ++i)
    e->length_schedule[i] = constants.schedule[i];
  e->subwindow_length = e->length_schedule[0];
}

void ZelNoiseEstimator_Reset(ZelNoiseEstimator* e) {
  if (e)
    ClearLearningState(e);
}

void ZelNoiseEstimator_Process(ZelNoiseEstimator* e, const float* power, float* out) {
  if (!e || !power || !out)
    return;
  const int32_t n = e->bins;
  if (float_less_by_epsilon(e->voice_probability, 0.02f) &&
      float_less_by_epsilon(e->music_result, 1.0f)) {
    ++e->quiet_count;
  } else {
    e->quiet_count = 0;
  }

  const bool learn = !(e->gate_mode == 1 && e->quiet_count <= kQuietFramesBeforeLearning);
  if (learn) {
    // The squared FFT length: power arrives scaled by its inverse.
    const float b = 4.0f * static_cast<float>(n - 1) * static_cast<float>(n - 1);
    float p[kZelNoiseMaxBins];
    for (int32_t k = 0; k < n; ++k)
      p[k] = power[k] * b;
    const int32_t f = e->frame_count++;

    bool in_startup = false;
    if (f <= kStartupFrames && e->startup_count <= kStartupLoudFrames) {
      if (e->high_bin < n) {
        float high_energy = 0.0f;
        for (int32_t k = e->high_bin; k < n; ++k)
          high_energy += p[k];
        if (high_energy > kStartupLoudEnergy)
          ++e->startup_count;
      }
      in_startup = e->startup_count <= kStartupLoudFrames;
    }

    if (in_startup) {
      // Until the minimum tracking has material, hand out the running
      // maximum, brought back to the input's scale.
      const bool hand_out = e->gate_mode == 0 && e->over_estimate > 0.0f;
      for (int32_t k = 0; k < n; ++k) {
        e->ratio[k] = 1.0f;
        e->smoothed[k] = std::max(e->smoothed[k], p[k]);
        e->noise_min[k] = std::max(e->noise_min[k], p[k]);
        e->output[k] = hand_out ? e->noise_min[k] / b : 0.0f;
      }
    } else {
      SmoothPower(e, p);
      TrackMinimum(e);
      const float absent_span = e->absent_high - e->absent_low;
      const bool avx = ZelCpuHasAvx();
#if ZEL_DSP_AVX
      if (avx) {
        zel_vector_loops::avx::NoiseUpdate(e->noise_min, e->ratio, e->smoothed_noise, e->output,
                                           e->smoothed, kPowerFloor, e->absent_high, absent_span,
                                           kNoiseStep, e->over_estimate, b, n);
      }
#endif
      if (!avx) {
        zel_vector_loops::NoiseUpdate<zel_vector_loops::Baseline>(
            e->noise_min, e->ratio, e->smoothed_noise, e->output, e->smoothed, kPowerFloor,
            e->absent_high, absent_span, kNoiseStep, e->over_estimate, b, n);
      }
    }
  }

  float sum = 0.0f;
  for (int32_t k = 0; k < n; ++k) {
    out[k] = e->output[k];
    sum += e->output[k];
  }
  e->noise_level_db =
      sum > 0.0f ? int16_amplitude_to_dbfs(sqrtf(2048.0f * sum / e->hop)) : kZelDbFloor;

  if (ShouldClearNoise(e))
    std::fill_n(out, n, 0.0f);
}

void ZelNoiseEstimator_SetVoiceProbability(ZelNoiseEstimator* e, float probability) {
  if (e)
    e->voice_probability = probability;
}

void ZelNoiseEstimator_SetMusicResult(ZelNoiseEstimator* e, float result) {
  if (e)
    e->music_result = result;
}

void ZelNoiseEstimator_SetGainOffset(ZelNoiseEstimator* e, float level_db) {
  if (e)
    e->gain_offset = level_db;
}

void ZelNoiseEstimator_GetType(const ZelNoiseEstimator* e, int32_t* type) {
  if (e && type)
    *type = e->type;
}

float ZelNoiseEstimator_GetNoiseLevel(const ZelNoiseEstimator* e) {
  return e ? e->noise_level_db : kZelDbFloor;
}
