// ZelAdaptiveAgc: a slow adaptive gain controller, gain-control mode 0 of
// the DSP instance.
//
// It brings captured speech toward a target level by steps of about a
// decibel: evidence for raising and for lowering the gain accumulates per
// 10 ms block, raising needs a speech state (ten voiced blocks in a row),
// and hold times separate changes. The gain is applied with a ramp and a
// peak limiter per channel (peak_limiter.h) before the block is measured.
// Strength (level) 0, 1 or 2 selects target, comfort band and gain limits.
//
// Usage: agc = ZelAdaptiveAgc_Create(); ZelAdaptiveAgc_SetLevel(agc, 1);
// per 10 ms block ZelAdaptiveAgc_SetVoiceProbability(agc, p);
// update_gain(agc, pcm, 16000, 1, 160); ZelAdaptiveAgc_Free(agc).
//
// Threads: none inside; a controller belongs to one owner thread.
// Ownership: ZelAdaptiveAgc_Create allocates, ZelAdaptiveAgc_Free releases.
// Errors: none reported. A null controller is ignored; a controller without
// a strength (level outside 0 to 2) and a block of more than
// kZelAdaptiveAgcMaxSamples samples (all channels) leave the block as it
// is; channels other than 1 and 2 are measured but not changed. A gain
// move of more than 4 dB since the last such line is logged with
// kZelLogAgcGainChanged.
//
// Departure from the documented behaviour:
// - No strength. Described: SetLevel applies the strength table for 0 to
//   2 and only stores other levels, and update_gain runs whatever the
//   level. Here a controller whose level is outside 0 to 2 leaves the
//   block untouched. Why: with such a level right after creation the gain
//   limits are both 0, so the first block's gain of 0 muted the capture;
//   after a valid level it ran on that level's table instead.
#ifndef SRC_AGC_AGC_ADAPTIVE_H_
#define SRC_AGC_AGC_ADAPTIVE_H_

#include <stdint.h>

#include "src/agc/peak_limiter.h"

constexpr int32_t kZelAdaptiveAgcMaxSamples = 1920;

// Holds the largest level seen; releases to the largest level of the last
// window of updates once that window is full.
struct ZelLevelTracker {
  float* window;     // |capacity| entries
  int32_t capacity;  // entries allocated
  int32_t size;      // window length in updates
  int32_t count;     // entries stored
  float held_db;     // -90 after reset
};

// Read it only through the functions below; the layout is shown for
// debugging and tests. Levels in dBFS, gains linear unless named _db.
struct ZelAdaptiveAgc {
  int32_t level;        // strength 0, 1 or 2; -1 until set
  int32_t block_count;  // blocks since reset
  bool voice;           // voice flag of the next block
  int32_t voiced_run;
  int32_t unvoiced_run;
  bool speech;
  int32_t nonspeech_blocks;  // blocks since speech was last on
  float raise_evidence;
  float lower_evidence;
  float blocks_since_change;
  ZelLevelTracker level_tracker;
  ZelPeakLimiter* limiter1;
  ZelPeakLimiter* limiter2;
  int32_t raise_count;
  int32_t lower_count;
  float gain;
  float previous_gain;  // gain at the start of the current block
  float meter_db;       // decaying peak meter, -90 after reset
  float gain_db;        // starting gain
  float max_gain;
  float min_gain;
  float logged_gain_db;  // gain at the last log line
  float target_db;
  float low_db;  // lower edge of the comfort band
  float raise_factor;
  float raise_threshold;
  float lower_step;  // dB, applied times 1.6
  float lower_threshold;
  float raise_hold;  // blocks between raises once two raises happened
  float lower_hold;
};

// Null when memory runs out.
ZelAdaptiveAgc* ZelAdaptiveAgc_Create();
// Null accepted.
void ZelAdaptiveAgc_Free(ZelAdaptiveAgc* agc);
// Back to the state after creation; strength and starting gain stay.
void ZelAdaptiveAgc_Reset(ZelAdaptiveAgc* agc);
// Strength 0, 1 or 2 applies its table; other values are only stored.
void ZelAdaptiveAgc_SetLevel(ZelAdaptiveAgc* agc, int32_t level);
// Starting gain in dB; takes effect only before the first block after
// creation or reset.
void ZelAdaptiveAgc_SetGainDb(ZelAdaptiveAgc* agc, float gain_db);
// Voice flag of the next block: probability above 0.7.
void ZelAdaptiveAgc_SetVoiceProbability(ZelAdaptiveAgc* agc, float probability);
// Answer the level and the current gain in dB; 0 for a null controller.
int32_t ZelAdaptiveAgc_GetLevel(const ZelAdaptiveAgc* agc, int32_t* level);
float ZelAdaptiveAgc_GetGainDb(const ZelAdaptiveAgc* agc, float* gain_db);
// One 10 ms block of |frames| interleaved frames, in place.
void update_gain(ZelAdaptiveAgc* agc,
                 int16_t* pcm,
                 int32_t sample_rate,
                 int32_t channels,
                 int32_t frames);

#endif  // SRC_AGC_AGC_ADAPTIVE_H_
