// StereoDownmixer: interleaved 16-bit stereo to mono for the playout
// reference of the delay aligner, without losing content whose channels are
// in anti-phase.
//
// Plain averaging cancels anti-phase content, so every call measures the
// channels' correlation and mid/side levels and picks a mix:
//   kMixAverage     (L + R) / 2
//   kMixDifference  (L - R) / 2, while anti-phase detections are held
//   kMixQuadrature  (R + j L) / 2 per bin of a 128-point transform with a
//                   hop of 64: in-phase and anti-phase content come out at
//                   the same level, at a delay of 96 samples for 480-sample
//                   calls (64 from the overlap-add, the rest queued).
// The fourth mode switch since the last reset moves the stream to
// kMixQuadrature for good (until the next reset): a signal whose phase
// relation keeps flipping would otherwise click at every switch. Switches
// are logged through the DSP log (kZelLogPlain), one line per change.
//
// Usage: d = StereoDownmixer_Create(); StereoDownmixer_Process(d, stereo,
// 2, 480, 1, mono) per call; StereoDownmixer_Free(d).
//
// Threads: none inside; a downmixer belongs to one owner thread.
// Ownership: StereoDownmixer_Create allocates every buffer;
// StereoDownmixer_Free releases them. Free and Reset accept null.
// Errors: none are reported; calls outside the contract (null buffers, a
// channel count other than 2, frames outside 1 to 1920) leave |dst| alone.
#ifndef SRC_COMMON_STEREO_DOWNMIXER_H_
#define SRC_COMMON_STEREO_DOWNMIXER_H_

#include <stdint.h>

struct ZelFft;
struct ZelRingBuffer;

enum StereoMixMode : int32_t {
  kMixAverage = 0,
  kMixDifference = 1,
  kMixQuadrature = 2,
};

// Read it only through the functions below; the layout is shown for
// debugging and tests.
struct StereoDownmixer {
  int32_t call_count;        // calls since reset; one call stands for 20 ms in logs
  int32_t anti_phase_count;  // 0 to 3 consecutive anti-phase detections
  int32_t hold;              // calls for which kMixDifference may still stay
  int32_t mix_mode;          // a StereoMixMode
  int32_t switch_count;      // mode switches since reset
  int32_t hop;               // 64 samples
  int32_t fft_size;          // 128 samples
  int32_t bin_count;         // 65
  // Analysis frames of fft_size floats, 32-byte aligned.
  float* left_time;
  float* right_time;
  // Spectra of bin_count bins.
  float* left_re;
  float* left_im;
  float* right_re;
  float* right_im;
  float* mixed_re;
  float* mixed_im;
  float* mixed_time;  // fft_size floats: the inverse transform of the mix
  float* overlap;     // fft_size floats: overlap-add accumulator
  // Queues of the quadrature mode, 48000 int16 samples each: the input
  // waiting for a full hop, and the output waiting for its call.
  ZelRingBuffer* left_ring;
  ZelRingBuffer* right_ring;
  ZelRingBuffer* output_ring;
  ZelFft* fft;  // 128 points, square-root Hann window on both directions
};

// Null when any buffer, ring or the transform cannot be made.
StereoDownmixer* StereoDownmixer_Create();
void StereoDownmixer_Free(StereoDownmixer* downmixer);
// Back to kMixAverage with all counts, buffers and rings cleared.
void StereoDownmixer_Reset(StereoDownmixer* downmixer);

// Mixes |frames| interleaved frames of |src| (|channels| must be 2, frames 1
// to 1920) into |frames| mono samples of |dst|. |output_channels| is
// accepted for the caller's symmetry and not used: the output is mono.
void StereoDownmixer_Process(StereoDownmixer* downmixer,
                             const int16_t* src,
                             int32_t channels,
                             int32_t frames,
                             int32_t output_channels,
                             int16_t* dst);

#endif  // SRC_COMMON_STEREO_DOWNMIXER_H_
