// The band steps shared by the AI noise-suppression filters that work on the
// 0-8 kHz band in 160-sample hops (percepnet, df2 ASR-friendly): a 32 kHz
// frame split into two 320-sample bands and merged back around the low-band
// processing, and the upper bands delayed like the low band and scaled by
// the mean gain of its top bins.
//
// Threads: no state of their own; the splitter and rings belong to the
// calling filter, on its thread.
#ifndef SRC_AINS_INTERNAL_AINS_BAND_STEPS_H_
#define SRC_AINS_INTERNAL_AINS_BAND_STEPS_H_

#include <stdint.h>

#include "src/common/band_splitter.h"

struct ZelRingBuffer;

namespace ains_internal {

// The samples of one band, and of one hop of it.
constexpr int kSplitBandLength = 320;
constexpr int kBandHop = 160;

// Splits a 32 kHz frame (|frame_length| == 2 * kSplitBandLength, checked by
// the caller) into its two bands, runs |lowband_process|(bands,
// frame_length, kSplitBandLength) on them in place and merges them back
// into |samples|.
template <typename LowbandProcess>
void SplitProcessMerge(ZelBandSplitter* splitter,
                       int16_t* samples,
                       int frame_length,
                       LowbandProcess lowband_process) {
  int16_t bands[2 * kSplitBandLength];
  ZelBandSplitter_Analyze(splitter, samples, frame_length, bands);
  lowband_process(bands, frame_length, kSplitBandLength);
  ZelBandSplitter_Synthesize(splitter, bands, frame_length, samples);
}

// One hop of the upper bands: the kBandHop samples at |offset| of each band
// 1 .. |bands| - 1 following |low_band| (bands of |band_length|) pass
// through that band's ring in |upper_delay| (band 1 the first) and come out
// scaled by the mean of |bin_gains| 120..159 (6-8 kHz of the 161 low-band
// bins). Nothing for a single band.
void DelayAndScaleUpperBands(const float* bin_gains,
                             ZelRingBuffer* const* upper_delay,
                             int16_t* low_band,
                             int offset,
                             int bands,
                             int band_length);

}  // namespace ains_internal

#endif  // SRC_AINS_INTERNAL_AINS_BAND_STEPS_H_
