// ZelResampler: the DSP library's general converter of signed 16-bit
// interleaved PCM between any two sample rates and between mono and stereo.
//
// The rate conversion is libspeexdsp's resampler (quality 3 when
// downsampling, 0 otherwise). It is built on the first call with different
// rates and rebuilt only when the input rate, the output rate or its channel
// count (2 when both sides are stereo, else 1) change; otherwise it keeps its
// filter history, so consecutive calls form one continuous stream. Every
// call converts all of its input.
//
// Threads: none inside; a resampler belongs to one owner thread.
// Ownership: ZelResampler_Create allocates, ZelResampler_Free releases (null
// accepted).
// Errors: none are reported. Calls the resampler cannot serve (a rate or a
// frame count of 0 or below, at different rates a channel count other than
// 1 or 2, exhausted memory) produce 0 frames and leave |dst| alone.
//
// Departure from the documented behaviour:
// - More than two channels at different rates. Described: the converter
//   has 2 channels when both sides are stereo, else 1, and the input is
//   converted straight into |dst| otherwise. Here a channel count other
//   than 1 or 2 on either side produces 0 frames. Why: a mono converter run
//   over 3- to 8-channel interleaved samples reads them with the wrong
//   stride and turns the audio into noise; the format converter passes such
//   counts on.
#ifndef SRC_COMMON_ZEL_RESAMPLER_H_
#define SRC_COMMON_ZEL_RESAMPLER_H_

#include <stdint.h>

struct ZelResampler;

// Null only when the object cannot be allocated. No rate converter exists
// yet.
ZelResampler* ZelResampler_Create();
void ZelResampler_Free(ZelResampler* resampler);

// Converts |frames| frames of |in_channels| interleaved samples at |in_rate|
// into |dst| at |out_rate| with |out_channels|; answers the output frames.
// |dst| must hold frames * out_rate / in_rate + 1 frames of |out_channels|
// samples when the rates differ, |frames| frames otherwise.
//
// Equal rates: equal channel counts copy; stereo to mono averages each pair
// (truncating toward zero); mono to stereo writes each sample twice; any
// other pair leaves |dst| alone. Each answers |frames|.
int32_t ZelResampler_Process(ZelResampler* resampler,
                             const int16_t* src,
                             int32_t in_rate,
                             int32_t in_channels,
                             int32_t frames,
                             int32_t out_rate,
                             int32_t out_channels,
                             int16_t* dst);

#endif  // SRC_COMMON_ZEL_RESAMPLER_H_
