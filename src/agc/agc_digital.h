// ZelDigitalAgc: a fixed-point compressor for one channel of 16-bit audio,
// gain-control mode 1 of the DSP instance.
//
// A fast and a slow energy envelope are tracked per subframe of 16 samples;
// the gain for the envelope comes from a 32-entry table of a soft-knee
// compression curve (up to +25 dB for quiet input, -4 dB at full scale), is
// reduced near the signal's own floor by a gate, and is interpolated sample
// by sample. A high voice probability lets the slow envelope release.
//
// Usage: agc = ZelDigitalAgc_Create(); per frame of one channel
// ZelDigitalAgc_SetVoiceProbability(agc, p); ZelDigitalAgc_Process(agc,
// pcm, 960); ZelDigitalAgc_Free(agc).
//
// Threads: none inside; a controller belongs to one owner thread.
// Ownership: ZelDigitalAgc_Create allocates, ZelDigitalAgc_Free releases.
// Errors: none reported. A null controller is ignored; a block outside
// kZelDigitalAgcMinFrames to kZelDigitalAgcMaxFrames samples is left as it
// is. Every output sample saturates to the 16-bit range.
//
// Departure from the documented behaviour:
// - Saturation after the first subframe. Described: later subframes and
//   the samples after the last subframe are scaled and kept to 16 bits
//   without saturation. Here they saturate as the first subframe does.
//   Why: the gain can rise past the block's start level (at 44100 Hz a
//   full-scale onset in the two remainder samples after silence meets
//   +25 dB), and the wrapped sample flipped its sign: an audible click.
#ifndef SRC_AGC_AGC_DIGITAL_H_
#define SRC_AGC_AGC_DIGITAL_H_

#include <stdint.h>

constexpr int32_t kZelDigitalAgcSubframeLength = 16;
// Two subframes at least, 120 (20 ms of 96 kHz mono) at most.
constexpr int32_t kZelDigitalAgcMinFrames = 2 * kZelDigitalAgcSubframeLength;
constexpr int32_t kZelDigitalAgcMaxSubframes = 120;
constexpr int32_t kZelDigitalAgcMaxFrames =
    kZelDigitalAgcMaxSubframes * kZelDigitalAgcSubframeLength;
constexpr int32_t kZelDigitalAgcTableSize = 32;

// Read it only through the functions below; the layout is shown for
// debugging and tests. Gains are Q16 (65536 is 0 dB); energies are squared
// 16-bit samples.
struct ZelDigitalAgc {
  float max_gain_db;    // 25: gain for the quietest input
  float knee_gain_db;   // -4: gain at full-scale input
  float ratio;          // 8: compression ratio
  float knee_softness;  // 0.2
  // Entry i belongs to the input level 10 log10(2^(1 - i)) dB.
  int32_t gain_table[kZelDigitalAgcTableSize];
  int16_t subframe_length;
  int16_t subframe_count;  // subframes of the current block
  int32_t remainder;       // samples after the last whole subframe
  float voice_probability;
  int32_t slow_envelope;
  int32_t fast_envelope;
  int16_t gate_state;
  int32_t last_gain;  // gain at the end of the previous block
  int32_t envelope[kZelDigitalAgcMaxSubframes];
  int32_t gains[kZelDigitalAgcMaxSubframes + 1];
};

// Null when memory runs out; reset on return.
ZelDigitalAgc* ZelDigitalAgc_Create();
// Null accepted.
void ZelDigitalAgc_Free(ZelDigitalAgc* agc);
// Envelopes and gate to 0, last gain to 0 dB, voice probability 1, gain
// table rebuilt. Null accepted.
void ZelDigitalAgc_Reset(ZelDigitalAgc* agc);
// Voice probability of the next block, 0 to 1; values outside count as the
// nearer end.
void ZelDigitalAgc_SetVoiceProbability(ZelDigitalAgc* agc, float probability);
// Compresses |frames| samples of one channel in place.
void ZelDigitalAgc_Process(ZelDigitalAgc* agc, int16_t* pcm, int32_t frames);

#endif  // SRC_AGC_AGC_DIGITAL_H_
