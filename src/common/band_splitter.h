// ZelBandSplitter: splits a 20 ms frame of 16-bit mono audio at 32 kHz or
// 48 kHz into bands of 16 kHz sample rate and merges them back.
//
// The echo and noise suppression core and the AI noise-suppression filters
// process the lowest band and carry the upper bands along. A frame of
// 2 × band length samples gives two bands through a fixed-point
// quadrature-mirror pair (three cascaded first-order all-pass sections per
// polyphase branch, Q10 signals and Q16 coefficients, saturating to 16
// bits); a frame of 3 × band length samples gives three bands through a
// float filter bank of twelve sparse low-pass filters with a DCT
// modulation. The upper band of the two-band split is spectrally inverted.
// Analysis followed by synthesis gives back the input, all-pass filtered
// (two bands) or delayed by the filter bank (three bands).
//
// Band buffers: the bands of one frame lie one after another at offsets 0,
// band length and 2 × band length of one int16 buffer, lowest band first.
//
// Usage: s = ZelBandSplitter_Create(320); per 20 ms frame
// ZelBandSplitter_Analyze(s, frame, 960, bands); ...process bands...;
// ZelBandSplitter_Synthesize(s, bands, 960, frame); ZelBandSplitter_Free(s).
//
// Threads: none inside; a splitter belongs to one owner thread.
// Ownership: the splitter owns its filter, rebuilt (history dropped)
// whenever an analysis sees a new frame length. Free accepts null.
// Errors: none are reported; calls the splitter cannot serve leave |dst|
// alone (see each function).
//
// Departure from the documented behaviour:
// - Frames that are not whole bands. Described: bands = count / band
//   length (integer division), two bands through the QMF pair and three
//   through the three-band bank. Here a count that is not exactly one, two
//   or three band lengths writes nothing. Why: 650 or 700 samples ran the
//   two-band split over 325 or 350 samples per branch, past its 320-entry
//   branch arrays, and wrote the high band over the end of the low one.
#ifndef SRC_COMMON_BAND_SPLITTER_H_
#define SRC_COMMON_BAND_SPLITTER_H_

#include <stdint.h>

struct ZelBandSplitter;

// The most samples per band of the two-band split.
constexpr int32_t kZelQmfMaxBandLength = 320;

// |band_length| 1 to 320 (every caller uses 320); null otherwise or when
// memory runs out. No filter exists until the first analysis.
ZelBandSplitter* ZelBandSplitter_Create(int32_t band_length);
void ZelBandSplitter_Free(ZelBandSplitter* splitter);

// Splits |count| samples of |src| into count / band length bands in |dst|.
// Fewer than two bands: |src| is copied. Two or three bands: the bands are
// written. Any other band count, or a count that is not a whole number of
// bands, writes nothing.
void ZelBandSplitter_Analyze(ZelBandSplitter* splitter,
                             const int16_t* src,
                             int32_t count,
                             int16_t* dst);
// Merges the bands of |src| into |count| samples of |dst|, with the filter
// of the last analysis; |count| must equal that analysis' count (else
// nothing is written). Fewer than two bands: |src| is copied.
void ZelBandSplitter_Synthesize(ZelBandSplitter* splitter,
                                const int16_t* src,
                                int32_t count,
                                int16_t* dst);

// The two-band primitives. States are six int32 each, zero at the start of
// a stream. |frame_length| is even and at most 2 × kZelQmfMaxBandLength,
// |band_length| at most kZelQmfMaxBandLength; other lengths do nothing.
void ZelQmf_Analysis(const int16_t* in,
                     int32_t frame_length,
                     int16_t* low,
                     int16_t* high,
                     int32_t* state1,
                     int32_t* state2);
void ZelQmf_Synthesis(const int16_t* low,
                      const int16_t* high,
                      int32_t band_length,
                      int16_t* out,
                      int32_t* state1,
                      int32_t* state2);
// Three cascaded sections y[n] = x[n-1] + a (x[n] - y[n-1]) over |length|
// Q10 samples with the three Q16 |coefficients|; |state| keeps x[-1], y[-1]
// of each section in turn.
void ZelQmf_AllPass(const int32_t* data,
                    int32_t length,
                    int32_t* out,
                    const uint16_t* coefficients,
                    int32_t* state);

#endif  // SRC_COMMON_BAND_SPLITTER_H_
