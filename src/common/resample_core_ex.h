// ResampleCoreEx: brings a playout reference of 1 to 8 interleaved 16-bit
// channels to the rate and channel count the delay aligner works in (48 kHz
// mono in the DSP instance).
//
// Surround layouts (3 to 8 channels) are first mixed to stereo with a fixed
// matrix, scaled so that no output can exceed the largest input; the rate
// conversion is a ZelResampler on one or two channels; stereo becomes mono
// through the StereoDownmixer, which keeps anti-phase content audible. The
// resampler and the downmixer keep their history between calls, so
// consecutive calls form one continuous stream.
//
// Usage: core = ResampleCoreEx_Create(); per call
// frames = ResampleCoreEx_Process(core, src, 44100, 6, 441, 48000, 1, dst);
// ResampleCoreEx_Free(core).
//
// Threads: none inside; a core belongs to one owner thread.
// Ownership: ResampleCoreEx_Create allocates the resampler, the downmixer
// and two buffers of 1920 samples, which grow (never shrink) for larger
// calls; ResampleCoreEx_Free releases them. Free and Reset accept null.
// Errors: none are returned. A buffer that cannot grow is logged
// (kZelLogPlain); that call, a rate converter that cannot be built, and
// calls outside the contract (input channels outside 1 to 8, output
// channels other than 1 or 2, stereo output from mono input, a rate of 0 or
// below) produce 0 frames and leave |dst| alone.
//
// Departure from the documented behaviour: the buffer of the rate
// conversion was described as frames * out_rate * k / in_rate + 1 samples
// for k channels, while the resampler is given room for, and may write,
// frames * out_rate / in_rate + 1 whole frames. Here it holds
// (frames * out_rate / in_rate + 1) * k samples. Why: with two channels a
// call that produced the extra frame wrote one sample past the buffer
// (1000 frames of 5.1 at 44.1 kHz to stereo at 48 kHz: 2177 samples of
// room, 1089 frames of output).
#ifndef SRC_COMMON_RESAMPLE_CORE_EX_H_
#define SRC_COMMON_RESAMPLE_CORE_EX_H_

#include <stdint.h>

struct ResampleCoreEx;

// Null when any part cannot be made.
ResampleCoreEx* ResampleCoreEx_Create();
void ResampleCoreEx_Free(ResampleCoreEx* core);
// Resets the downmixer only; the rate converter keeps its history.
void ResampleCoreEx_Reset(ResampleCoreEx* core);

// Converts |frames| frames of |in_channels| channels at |in_rate| into |dst|
// at |out_rate| with |out_channels|; answers the output frames. |dst| must
// hold frames * out_rate / in_rate + 1 frames of |out_channels| samples
// when the rates differ, |frames| frames otherwise.
int32_t ResampleCoreEx_Process(ResampleCoreEx* core,
                               const int16_t* src,
                               int32_t in_rate,
                               int32_t in_channels,
                               int32_t frames,
                               int32_t out_rate,
                               int32_t out_channels,
                               int16_t* dst);

#endif  // SRC_COMMON_RESAMPLE_CORE_EX_H_
