/*
 * Steers a gain for 16-bit audio blocks so that their level settles just below a target. Each
 * update_gain call first applies the gain chosen by earlier calls, and only then measures the
 * block and decides the gain for the next one. Level measures feed a held-level tracker and
 * running evidence for raising or lowering; enough evidence yields a step, bounded by gain limits
 * and hold times. A strength from 0 to 2 must be set first, and the voice flag belongs before the
 * block it describes.
 */
#include "src/agc/agc_adaptive.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "src/common/audio_utils.h"
#include "src/common/zel_log.h"

namespace {

constexpr int32_t kDefaultTrackerWindow = 210;
constexpr float kTrackerResetDb = -90.0f;
constexpr float kMeterResetDb = -90.0f;
// Peak meter fall per sample, dB.
constexpr float kMeterDecayDb = 0.015f;
// Consecutive blocks with (without) voice needed before speech turns on
// (off): the run must already exceed this before the block.
constexpr int32_t kSpeechRun = 9;
// Raise evidence is forgotten after this many blocks without speech.
constexpr int32_t kEvidenceMemoryBlocks = 500;
constexpr float kLogStepDb = 4.0f;

struct Strength {
  float target_db;
  float low_db;
  float max_gain_db;
  float min_gain_db;
  float raise_threshold;
  float raise_hold;
  int32_t tracker_window;
};

// Indexed by level. Row 2 has a minimum gain of 0 dB, so it does not attenuate, and it raises
// sooner: 30 points of evidence at 5 per block take 6 blocks, against 20 blocks for 100 points.
constexpr Strength kStrengths[] = {
    {-9.0f, -12.0f, 4.0f, -6.0f, 100.0f, 60.0f, 210},
    {-5.5f, -9.0f, 16.0f, -8.0f, 100.0f, 60.0f, 210},
    {-4.0f, -8.0f, 10.0f, 0.0f, 30.0f, 20.0f, 50},
};

void ResetTracker(ZelLevelTracker* tracker) {
  tracker->count = 0;
  tracker->held_db = kTrackerResetDb;
}

// Sets the window length; a change empties the tracker. False when the
// storage could not grow (the old window stays).
bool SetTrackerWindow(ZelLevelTracker* tracker, int32_t size) {
  if (size == tracker->size)
    return true;
  if (size > tracker->capacity) {
    float* window = static_cast<float*>(realloc(tracker->window, size * sizeof(float)));
    if (!window)
      return false;
    tracker->window = window;
    tracker->capacity = size;
  }
  tracker->size = size;
  ResetTracker(tracker);
  return true;
}

// A new high is held at once and restarts the count. Other levels fill the window, and when it is
// full the held value drops to their maximum. With a window of 3 and -10 held, the levels -20,
// -15, -18 answer -10, -10, -15.
float UpdateTracker(ZelLevelTracker* tracker, float level_db) {
  if (level_db > tracker->held_db) {
    tracker->held_db = level_db;
    tracker->count = 0;
    return tracker->held_db;
  }
  tracker->window[tracker->count++] = level_db;
  if (tracker->count >= tracker->size) {
    float held = tracker->window[0];
    for (int32_t i = 1; i < tracker->count; ++i)
      held = float_max(held, tracker->window[i]);
    tracker->held_db = held;
    tracker->count = 0;
  }
  return tracker->held_db;
}

// Runs the meter over |count| magnitudes; answers the mean meter reading.
// |magnitudes| becomes their levels in dBFS.
float RunMeter(ZelAdaptiveAgc* agc, float* magnitudes, int32_t count) {
  int16_magnitudes_to_dbfs(magnitudes, count, magnitudes);
  float meter_db = agc->meter_db;
  float sum = 0.0f;
  for (int32_t i = 0; i < count; ++i) {
    // The meter jumps up with a louder sample and otherwise falls slowly, 2.4 dB over 160 samples.
    // Its reading carries over, so a quiet block after a loud one still reads high.
    meter_db = float_max(meter_db - kMeterDecayDb, magnitudes[i]);
    sum += meter_db;
  }
  agc->meter_db = meter_db;
  return sum / count;
}

// Applies previous_gain -> gain to the block through the limiters.
void ApplyGain(ZelAdaptiveAgc* agc,
               int16_t* pcm,
               int32_t sample_rate,
               int32_t channels,
               int32_t frames) {
  if (channels == 1) {
    ZelPeakLimiter_ApplyGain(agc->limiter1, pcm, sample_rate, frames, agc->previous_gain,
                             agc->gain);
  } else if (channels == 2) {
    int16_t planes[2 * kZelPlanarStride];
    int16_deinterleave(pcm, 2, frames, planes);
    ZelPeakLimiter_ApplyGain(agc->limiter1, planes, sample_rate, frames, agc->previous_gain,
                             agc->gain);
    ZelPeakLimiter_ApplyGain(agc->limiter2, planes + kZelPlanarStride, sample_rate, frames,
                             agc->previous_gain, agc->gain);
    int16_interleave(planes, 2, frames, pcm);
  }
  agc->previous_gain = agc->gain;
}

}  // namespace

ZelAdaptiveAgc* ZelAdaptiveAgc_Create() {
  ZelAdaptiveAgc* agc = static_cast<ZelAdaptiveAgc*>(calloc(1, sizeof(ZelAdaptiveAgc)));
  if (!agc)
    return nullptr;
  agc->limiter1 = ZelPeakLimiter_Create();
  agc->limiter2 = ZelPeakLimiter_Create();
  if (!agc->limiter1 || !agc->limiter2 ||
      !SetTrackerWindow(&agc->level_tracker, kDefaultTrackerWindow)) {
    ZelAdaptiveAgc_Free(agc);
    return nullptr;
  }
  agc->level = -1;
  agc->raise_factor = 0.53f;
  agc->lower_step = -0.45f;
  ZelAdaptiveAgc_Reset(agc);
  return agc;
}

void ZelAdaptiveAgc_Free(ZelAdaptiveAgc* agc) {
  if (!agc)
    return;
  free(agc->level_tracker.window);
  free(agc->limiter1);
  free(agc->limiter2);
  free(agc);
}

void ZelAdaptiveAgc_Reset(ZelAdaptiveAgc* agc) {
  if (!agc)
    return;
  agc->block_count = 0;
  agc->voice = false;
  agc->voiced_run = 0;
  agc->unvoiced_run = 0;
  agc->speech = false;
  agc->nonspeech_blocks = 0;
  agc->raise_evidence = 0.0f;
  agc->lower_evidence = 0.0f;
  agc->blocks_since_change = 0.0f;
  agc->raise_count = 0;
  agc->lower_count = 0;
  ResetTracker(&agc->level_tracker);
  ZelPeakLimiter_Reset(agc->limiter1);
  ZelPeakLimiter_Reset(agc->limiter2);
  agc->gain = 1.0f;
  agc->previous_gain = 1.0f;
  agc->logged_gain_db = 0.0f;
  agc->meter_db = kMeterResetDb;
}

void ZelAdaptiveAgc_SetLevel(ZelAdaptiveAgc* agc, int32_t level) {
  if (!agc)
    return;
  // Stored even when out of range, which makes update_gain return with the audio untouched. A
  // valid level swaps limits and thresholds but keeps gain and evidence; the tracker is emptied
  // only if the window length differs, as between levels 1 and 2.
  agc->level = level;
  if (level < 0 || level > 2)
    return;
  const Strength& strength = kStrengths[level];
  agc->target_db = strength.target_db;
  agc->low_db = strength.low_db;
  agc->max_gain = db_to_amplitude(strength.max_gain_db);
  agc->min_gain = db_to_amplitude(strength.min_gain_db);
  agc->raise_threshold = strength.raise_threshold;
  agc->raise_hold = strength.raise_hold;
  agc->lower_threshold = 8.0f;
  agc->lower_hold = 0.0f;
  SetTrackerWindow(&agc->level_tracker, strength.tracker_window);
}

void ZelAdaptiveAgc_SetGainDb(ZelAdaptiveAgc* agc, float gain_db) {
  if (!agc)
    return;
  agc->gain_db = gain_db;
  // After the first processed block the adaptation owns the gain, and later values are only
  // stored. An earlier one is reached during the first block, starting from previous_gain, which
  // is still 1.
  if (agc->block_count == 0)
    agc->gain = db_to_amplitude(gain_db);
}

void ZelAdaptiveAgc_SetVoiceProbability(ZelAdaptiveAgc* agc, float probability) {
  if (agc)
    agc->voice = probability - 0.7f > 1e-5f;
}

int32_t ZelAdaptiveAgc_GetLevel(const ZelAdaptiveAgc* agc, int32_t* level) {
  const int32_t value = agc ? agc->level : 0;
  if (level)
    *level = value;
  return value;
}

float ZelAdaptiveAgc_GetGainDb(const ZelAdaptiveAgc* agc, float* gain_db) {
  const float value = agc ? amplitude_to_db(agc->gain) : 0.0f;
  if (gain_db)
    *gain_db = value;
  return value;
}

void update_gain(ZelAdaptiveAgc* agc,
                 int16_t* pcm,
                 int32_t sample_rate,
                 int32_t channels,
                 int32_t frames) {
  // Without a strength there are no gain limits to work in.
  if (!agc || !pcm || agc->level < 0 || agc->level > 2 || frames < 1 || channels < 1 ||
      frames * channels > kZelAdaptiveAgcMaxSamples)
    return;
  const int32_t n = frames;
  int16_t input[kZelAdaptiveAgcMaxSamples];
  // Copied because ApplyGain works in place, while levels 0 and 1 judge the original input times
  // the gain, without the effect of the limiters.
  memcpy(input, pcm, sizeof(int16_t) * n * channels);
  ApplyGain(agc, pcm, sample_rate, channels, frames);

  // Peak, RMS and mean meter reading of the block, dBFS.
  float peak_db = kZelDbFloor;
  float rms_db = kZelDbFloor;
  float magnitudes[kZelAdaptiveAgcMaxSamples];
  if (agc->level == 2) {
    // The processed output, first n samples.
    int16_peak_and_rms_dbfs(pcm, n, &peak_db, &rms_db);
    for (int32_t i = 0; i < n; ++i)
      magnitudes[i] = fabsf(static_cast<float>(pcm[i]));
  } else {
    // What the gain makes of the input: per frame the largest channel value.
    int16_t projected[kZelAdaptiveAgcMaxSamples];
    // The gain in a local: the stores below cannot change it, and mono
    // input in a loop of its own, so that both loops vectorise.
    const float gain = agc->gain;
    const auto project = [&](int32_t i, int16_t largest) {
      const float value = largest * gain;
      magnitudes[i] = fabsf(value);
      projected[i] = static_cast<int16_t>(float_min(float_max(value, -32768.0f), 32767.0f));
    };
    if (channels == 1) {
      for (int32_t i = 0; i < n; ++i)
        project(i, input[i]);
    } else {
      for (int32_t i = 0; i < n; ++i) {
        int16_t largest = input[i * channels];
        for (int32_t c = 1; c < channels; ++c)
          if (input[i * channels + c] > largest)
            largest = input[i * channels + c];
        project(i, largest);
      }
    }
    int16_peak_and_rms_dbfs(projected, n, &peak_db, &rms_db);
  }
  const float level_db = fmaxf(rms_db, RunMeter(agc, magnitudes, n));

  if (agc->voice) {
    // The run is tested before it grows, so the 11th voiced block in a row turns speech on, and
    // the 11th unvoiced one turns it off. Shorter runs leave the state as it was.
    agc->speech = agc->speech || agc->voiced_run > kSpeechRun;
    agc->voiced_run += 1;
    agc->unvoiced_run = 0;
  } else {
    agc->speech = agc->speech && !(agc->unvoiced_run > kSpeechRun);
    agc->unvoiced_run += 1;
    agc->voiced_run = 0;
  }
  agc->nonspeech_blocks = agc->speech ? 0 : agc->nonspeech_blocks + 1;

  const float target = agc->target_db;
  // These defaults serve a peak above the target: loud, whatever the level. Otherwise, at strength
  // 1 (target -5.5, low -9), a level of -7 is in band and skips the tracker and evidence updates
  // below, -10 is too low, and -5, possible through the slow meter, is loud.
  bool in_band = false;
  bool too_low = false;
  bool loud = true;
  if (peak_db <= target) {
    in_band = agc->low_db < level_db && level_db < target;
    too_low = peak_db < target && (level_db < -26.0f || level_db < agc->low_db + 2.0f);
    loud = level_db > agc->low_db + 1.5f;
  }
  if (agc->nonspeech_blocks > kEvidenceMemoryBlocks)
    agc->raise_evidence = 0.0f;

  float step_db = 0.0f;
  if (!in_band) {
    const float held_db = UpdateTracker(&agc->level_tracker, level_db);
    // A block that is too low adds evidence only during speech, and more the lower the held level:
    // at -20 dBFS it adds 5. Without speech the sum waits unchanged, so a short pause neither
    // raises the gain nor loses what was gathered.
    float increment = -1.0f;
    if (too_low) {
      if (!agc->speech)
        increment = 0.0f;
      else if (held_db < -18.0f)
        increment = 5.0f;
      else if (held_db < -12.0f)
        increment = 4.0f;
      else if (held_db < -9.0f)
        increment = 3.0f;
      else
        increment = 1.0f;
    }
    agc->raise_evidence = loud ? 0.0f : fmaxf(0.0f, agc->raise_evidence + increment);
    // With the threshold of 8, loud blocks peaking above -2 dBFS trigger on the third (3, 6, 9)
    // and other loud ones on the eighth; a quiet block takes back 0.5.
    agc->lower_evidence =
        fmaxf(0.0f, agc->lower_evidence + (loud ? (peak_db > -2.0f ? 3.0f : 1.0f) : -0.5f));
    if (agc->lower_evidence >= agc->lower_threshold) {
      step_db = agc->lower_step * 1.6f;
      // The plain step is -0.45 * 1.6 = -0.72 dB. A larger overshoot replaces it, down to -2 dB:
      // with target -5.5, a level of -3 gives -1 dB, and -0.5 gives -2 instead of -3.5.
      const float overshoot = target + 1.5f - level_db;
      if (level_db > target + 1.5f && overshoot <= step_db)
        step_db = fmaxf(overshoot, -2.0f);
      agc->raise_evidence = 0.0f;
      agc->lower_evidence = 0.0f;
      agc->lower_count += 1;
    } else if (agc->raise_evidence >= agc->raise_threshold) {
      float raise = 1.6f;
      if (held_db > target)
        raise = 0.0f;
      else if (agc->speech)
        raise = held_db < -23.0f ? 6.4f : held_db < -18.0f ? 4.8f : held_db < -12.0f ? 3.2f : 1.6f;
      step_db = raise * agc->raise_factor;
      agc->raise_evidence = 0.0f;
      agc->lower_evidence = 0.0f;
      agc->raise_count += 1;
    }
  }

  agc->blocks_since_change += 1.0f;
  const float candidate = agc->gain * db_to_amplitude(step_db);
  bool apply = true;
  // The count already includes a raise decided in this block. A raise refused by the hold time is
  // lost, because its evidence was cleared above and must build up again. Lowering passes, as its
  // hold is 0 and blocks_since_change is at least 1 here.
  if (agc->raise_count >= 2) {
    // Once the gain has found its region, hold times pace the changes.
    apply = (candidate < agc->gain && agc->blocks_since_change > agc->lower_hold) ||
            (candidate > agc->gain && agc->blocks_since_change > agc->raise_hold);
  }
  if (apply) {
    agc->gain = fminf(fmaxf(candidate, agc->min_gain), agc->max_gain);
    agc->blocks_since_change = 0.0f;
  }

  const float gain_db = amplitude_to_db(agc->gain);
  // Compared with the last logged gain, so small steps are reported once they add up to more than
  // 4 dB.
  if (fabsf(gain_db - agc->logged_gain_db) > kLogStepDb) {
    ZEL_LOG(kZelLogAgcGainChanged, "agc: pts %d ms, gain changed to %d db", agc->block_count * 10,
            static_cast<int>(lrintf(gain_db)));
    agc->logged_gain_db = gain_db;
  }
  agc->block_count += 1;
}
