// ZelAgcEbuR128: a loudness gain controller, gain-control mode 2 of the DSP
// instance.
//
// It measures loudness with the 48000 Hz K-weighting on blocks of 4800
// frames (short-term loudness over the last 30 blocks and a
// gated integrated loudness) and drives a smoothed gain toward a target of
// -14 LUFS while voiced content is present; otherwise it holds the gain.
// Music slows the gain changes about twentyfold. The gain is applied per
// frame and followed by a peak limiter per channel (peak_limiter.h).
//
// Usage: agc = ZelAgcEbuR128_Create(); per frame of audio
// ZelAgcEbuR128_SetVoiceProbability(agc, p); ZelAgcEbuR128_SetMusicResult(
// agc, m); ZelAgcEbuR128_Process(agc, pcm, 48000, 2, 960);
// ZelAgcEbuR128_Free(agc).
//
// Threads: none inside; a controller belongs to one owner thread.
// Ownership: ZelAgcEbuR128_Create allocates, ZelAgcEbuR128_Free releases.
// Errors: none reported. A null controller is ignored; a call with channels
// other than 1 and 2, a sample rate below 1 or more than
// kZelAgcEbuR128MaxSamples samples leaves the samples as they are. A move of
// the smoothed gain by more than 1 dB since the last such line is logged
// with kZelLogAgcGainChanged.
//
// The weighting and the block length do not follow the rate: at 16000 Hz
// the section acts as if every frequency were three times higher and a
// block lasts 300 ms.
#ifndef SRC_AGC_AGC_EBUR128_H_
#define SRC_AGC_AGC_EBUR128_H_

#include <stdint.h>

#include "src/agc/internal/k_weighting.h"
#include "src/agc/peak_limiter.h"
#include "src/common/audio_ring_buffer.h"

constexpr int32_t kZelAgcEbuR128MaxSamples = 1920;
// Frames per analysed block (100 ms at 48 kHz).
constexpr int32_t kZelLoudnessBlockFrames = 4800;
constexpr int32_t kZelLoudnessShortTermBlocks = 30;
constexpr int32_t kZelLoudnessHistogramBins = 1000;

// Read it only through the functions below; the layout is shown for
// debugging and tests.
struct ZelLoudnessMeter {
  float filter_state[2][4];                     // transposed direct form, per channel
  float channel_sums[2];                        // squared filter output of the current block
  int32_t block_frames;                         // frames summed in the current block
  int32_t missing_frames;                       // frames still missing in the current block
  float energies[kZelLoudnessShortTermBlocks];  // last block energies
  int32_t energy_index;                         // next entry to write
  int32_t energy_count;                         // entries stored
  uint64_t histogram[kZelLoudnessHistogramBins];
};

// Read it only through the functions below. Levels in dB (LUFS for
// loudness), peaks linear on the 16-bit scale.
struct ZelAgcEbuR128 {
  int32_t state;  // 0 holding, 1 adapting
  ZelLoudnessMeter meter;
  ZelPeakLimiter* limiters[2];
  ZelRingBuffer* ring;  // int16 samples of the block being collected
  int16_t* block;       // kZelLoudnessBlockFrames * 2 samples
  float target_lufs;
  float max_gain_db;
  float min_gain_db;
  float onset_margin_db;  // block peak over the floor that starts adapting
  int32_t voice_drop_limit;
  int32_t quiet_limit;
  float quiet_peak;
  float floor_rate_fast;
  float floor_rate_slow;
  int32_t floor_fast_blocks;
  float floor_min_db;
  float voice_threshold[2];  // without, with music
  float desired_gain_db;
  float smooth_gain_db;
  float held_gain_db;
  float last_gain_db;
  // Per frame: [2 * music + rising] (down, up without music; down, up with).
  float smoothing[4];
  int32_t music;
  float floor;
  int32_t block_count;
  int32_t update_count;
  int32_t voice_drop_count;
  int32_t quiet_count;
  float voice_probability;  // for the next block; -1 when not given
  float music_result;       // for the next block; -1 when not given
  float logged_gain_db;
};

// Null when memory runs out.
ZelAgcEbuR128* ZelAgcEbuR128_Create();
// Null accepted.
void ZelAgcEbuR128_Free(ZelAgcEbuR128* agc);
// Holding at 0 dB with an empty meter, as after creation.
void ZelAgcEbuR128_Reset(ZelAgcEbuR128* agc);
// Inputs of the next analysed block; negative values are ignored.
void ZelAgcEbuR128_SetVoiceProbability(ZelAgcEbuR128* agc, float probability);
void ZelAgcEbuR128_SetMusicResult(ZelAgcEbuR128* agc, float music);
// |frames| interleaved frames of |channels| channels, in place.
void ZelAgcEbuR128_Process(ZelAgcEbuR128* agc,
                           int16_t* pcm,
                           int32_t sample_rate,
                           int32_t channels,
                           int32_t frames);

#endif  // SRC_AGC_AGC_EBUR128_H_
