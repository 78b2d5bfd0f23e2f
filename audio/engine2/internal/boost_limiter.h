// BoostLimiter: the soft-knee peak limiter behind VolumeAdjuster's boost.
//
// Static curve (input dBFS -> output dBFS): unity up to -2 dBFS, then a
// slope of 0.4 that brings 0 dBFS to -1.2 dBFS. A peak follower (instant
// rise, 80 dB fall in 250 ms) drives the curve per sample frame, and the
// resulting gain is smoothed with a 1 ms attack and a 130 ms release. Mono
// and stereo blocks are limited (stereo on the larger of the two channels);
// other channel counts pass unchanged.
//
// Threads: none inside; one owner at a time. The process-wide level table
// (dBFS of every magnitude) is built by the first reset in the process and
// then only read; until it is ready levels are computed directly.
#ifndef AUDIO_ENGINE2_INTERNAL_BOOST_LIMITER_H_
#define AUDIO_ENGINE2_INTERNAL_BOOST_LIMITER_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "audio/engine2/audio_format.h"

namespace mirava {

class BoostLimiter {
 public:
  BoostLimiter() = default;
  BoostLimiter(const BoostLimiter&) = delete;
  BoostLimiter& operator=(const BoostLimiter&) = delete;

  // Limits |count| interleaved samples of |format| in place. A format other
  // than the last block's resets the limiter first.
  void Process(int16_t* samples, size_t count, const AudioFormat& format);

  // dBFS of a magnitude 0..32768 as the limiter sees it: whole decibels
  // truncated toward zero once the table is ready, -infinity for 0.
  static float LevelDbfs(int32_t magnitude);

 private:
  // A piece of the static curve: inputs up to |upper_input_db| get
  // |gain_slope| * level + |gain_offset| dB.
  struct Segment {
    float upper_input_db;
    float gain_slope;
    float gain_offset;
  };
  static constexpr int kKneePoints = 2;

  void Reset();
  float GainDb(float level_db) const;

  AudioFormat format_{0, 0, kAudioCodecPcm};
  float smoothed_gain_ = 1.0f;
  float last_target_gain_ = 1.0f;
  Segment segments_[kKneePoints + 1] = {};
  // Input level at which the top segment reaches 0 dBFS; -1 when it does
  // not rise.
  float hard_limit_level_db_ = -1.0f;
  bool hard_limit_mode_ = true;
  float attack_coefficient_ = 0.0f;   // A
  float release_coefficient_ = 0.0f;  // R
  float peak_level_db_ = -150.0f;     // follower output of the last frame
  float fall_per_frame_db_ = 0.0f;
  // Per block: one entry per sample (|samples_|) or per sample frame.
  std::vector<int32_t> samples_;
  std::vector<float> peak_db_;
  std::vector<float> gain_db_;
  std::vector<float> gain_linear_;
  std::vector<float> smoothed_gain_per_frame_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_INTERNAL_BOOST_LIMITER_H_
