/*
 * Splits 16-bit frames into two or three equal bands and joins them again. The analysis call picks
 * the path from the frame length: below two bands the samples are copied, two bands go through a
 * pair of all-pass chains, and three through the float filter bank. It also builds the filter
 * object whose histories carry over from frame to frame, and synthesis uses that same object. So a
 * frame length must be analysed before it can be synthesised, and a change of length starts the
 * histories afresh.
 */
#include "src/common/band_splitter.h"

#include <stdlib.h>
#include <string.h>

#include "src/common/audio_utils.h"
#include "src/common/internal/three_band_filter_bank.h"

namespace {

// Three all-pass sections with two values each, the last input and the last output.
constexpr int32_t kQmfStateSize = 6;
// Unsigned Q16 all-pass coefficients of the two polyphase branches.
constexpr uint16_t kAllPassFilter1[3] = {6418, 36982, 57261};
// Unsigned because several values exceed 32767; 21333 stands for 21333 / 65536, about 0.326.
constexpr uint16_t kAllPassFilter2[3] = {21333, 49062, 63010};

int16_t SaturateToInt16(int64_t value) {
  return static_cast<int16_t>(value > 32767 ? 32767 : (value < -32768 ? -32768 : value));
}

int32_t SaturateToInt32(int64_t value) {
  return static_cast<int32_t>(value > INT32_MAX ? INT32_MAX
                                                : (value < INT32_MIN ? INT32_MIN : value));
}

// One section y[n] = x[n-1] + a (x[n] - y[n-1]) in Q16 with the product
// split into its high and (unsigned) low halves; |state| holds x[-1], y[-1].
// The sum wraps in 32 bits like the fixed-point arithmetic it models.
void AllPassSection(const int32_t* in, int32_t length, int32_t* out, uint16_t a, int32_t* state) {
  int32_t previous_in = state[0];
  int32_t previous_out = state[1];
  for (int32_t n = 0; n < length; ++n) {
    // Taken in 64 bits and saturated, since the difference of two int32 values can need 33 bits.
    const int32_t difference = SaturateToInt32(static_cast<int64_t>(in[n]) - previous_out);
    // The two halves add up to the product shifted right by 16, rounded down. For a difference of
    // -1024 and a = 6418 the high half is -1 * 6418 and the low half 64512 * 6418 >> 16 = 6317,
    // together -101; the exact value is about -100.3.
    const int64_t high = static_cast<int64_t>(difference >> 16) * a;
    const int64_t low =
        (static_cast<uint32_t>(difference & 0xFFFF) * static_cast<uint32_t>(a)) >> 16;
    out[n] =
        static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(previous_in) + high + low));
    // in[n] is read again after out[n] is written, so |in| and |out| must be different arrays.
    previous_in = in[n];
    previous_out = out[n];
  }
  // Kept for the next frame, which continues the recursion without a break at the frame border.
  state[0] = previous_in;
  state[1] = previous_out;
}

}  // namespace

struct ZelSplittingFilter {
  int32_t band_count;  // 2 or 3; any other count has no filters
  int32_t frame_length;
  int32_t band_length;
  int32_t channel_count;  // 1
  // Two-band states of the one channel, six int32 each.
  int32_t analysis_state1[kQmfStateSize];
  // Each direction and each branch has its own history; sharing one would mix unrelated signals
  // into the recursion.
  int32_t analysis_state2[kQmfStateSize];
  int32_t synthesis_state1[kQmfStateSize];
  int32_t synthesis_state2[kQmfStateSize];
  ZelThreeBandFilterBank* three_band;  // three bands only
};

// |filter| is built by the first analysis of two or more bands, because the frame length is
// unknown at creation. It stays null while frames are shorter than that.
struct ZelBandSplitter {
  int32_t band_length;
  int32_t frame_length;  // of the last analysis; 0 before
  ZelSplittingFilter* filter;
};

namespace {

void FreeSplittingFilter(ZelSplittingFilter* filter) {
  if (!filter)
    return;
  ZelThreeBandFilterBank_Free(filter->three_band);
  free(filter);
}

// Null when memory runs out. A frame that is not exactly two or three bands
// gets an object without filters.
ZelSplittingFilter* CreateSplittingFilter(int32_t bands,
                                          int32_t frame_length,
                                          int32_t band_length) {
  ZelSplittingFilter* filter =
      static_cast<ZelSplittingFilter*>(calloc(1, sizeof(ZelSplittingFilter)));
  if (!filter)
    return nullptr;
  // The band count was rounded down, so this catches leftovers: 500 samples with bands of 160 give
  // 3, but 3 * 160 = 480, and the count becomes 0.
  filter->band_count = frame_length == bands * band_length ? bands : 0;
  filter->frame_length = frame_length;
  filter->band_length = band_length;
  filter->channel_count = 1;
  if (filter->band_count == 3) {
    filter->three_band = ZelThreeBandFilterBank_Create(frame_length);
    if (!filter->three_band) {
      free(filter);
      return nullptr;
    }
  }
  return filter;
}

void AnalyzeThreeBands(ZelThreeBandFilterBank* bank,
                       const int16_t* src,
                       int32_t count,
                       int16_t* dst) {
  // |count| is exactly three bands here and the band length was limited at creation, so the stack
  // arrays suffice. |dst| receives the bands one after the other, lowest index first.
  const int32_t band_length = count / 3;
  float frame[3 * kZelQmfMaxBandLength];
  float band_samples[3][kZelQmfMaxBandLength];
  float* bands[3] = {band_samples[0], band_samples[1], band_samples[2]};
  int16_to_float_scaled(src, frame, count, 1.0f);
  ZelThreeBandFilterBank_Analysis(bank, frame, bands);
  for (int32_t k = 0; k < 3; ++k)
    float_to_int16_scaled(bands[k], dst + k * band_length, band_length, 1.0f);
}

// Takes the bands in the layout AnalyzeThreeBands writes. All of |src| is converted before |dst|
// is written, so the two may overlap.
void SynthesizeThreeBands(ZelThreeBandFilterBank* bank,
                          const int16_t* src,
                          int32_t count,
                          int16_t* dst) {
  const int32_t band_length = count / 3;
  float frame[3 * kZelQmfMaxBandLength];
  float band_samples[3][kZelQmfMaxBandLength];
  const float* bands[3] = {band_samples[0], band_samples[1], band_samples[2]};
  for (int32_t k = 0; k < 3; ++k)
    int16_to_float_scaled(src + k * band_length, band_samples[k], band_length, 1.0f);
  ZelThreeBandFilterBank_Synthesis(bank, bands, frame);
  float_to_int16_scaled(frame, dst, count, 1.0f);
}

}  // namespace

// Runs three sections in a row, each with its own pair in |state|. The intermediate arrays keep
// every section's input apart from its output. An unsupported length leaves |out| and |state|
// unchanged.
void ZelQmf_AllPass(const int32_t* data,
                    int32_t length,
                    int32_t* out,
                    const uint16_t* coefficients,
                    int32_t* state) {
  if (length < 1 || length > kZelQmfMaxBandLength)
    return;
  int32_t first[kZelQmfMaxBandLength];
  int32_t second[kZelQmfMaxBandLength];
  AllPassSection(data, length, first, coefficients[0], state);
  AllPassSection(first, length, second, coefficients[1], state + 2);
  AllPassSection(second, length, out, coefficients[2], state + 4);
}

void ZelQmf_Analysis(const int16_t* in,
                     int32_t frame_length,
                     int16_t* low,
                     int16_t* high,
                     int32_t* state1,
                     int32_t* state2) {
  const int32_t band_length = frame_length / 2;
  if (frame_length % 2 != 0 || band_length < 1 || band_length > kZelQmfMaxBandLength)
    return;
  // Zero-filled only to quiet GCC's -O3 uninitialised-use guesses: the loop
  // below writes every entry the filters read.
  int32_t odd[kZelQmfMaxBandLength] = {};
  int32_t even[kZelQmfMaxBandLength] = {};
  for (int32_t k = 0; k < band_length; ++k) {
    // Ten fraction bits for the filters' rounding. The multiplication replaces a left shift, which
    // is undefined for negative values before C++20; the largest magnitude, 32768 * 1024, fits
    // easily.
    even[k] = static_cast<int32_t>(in[2 * k]) * (1 << 10);
    odd[k] = static_cast<int32_t>(in[2 * k + 1]) * (1 << 10);
  }
  int32_t filtered1[kZelQmfMaxBandLength];
  int32_t filtered2[kZelQmfMaxBandLength];
  ZelQmf_AllPass(odd, band_length, filtered1, kAllPassFilter1, state1);
  ZelQmf_AllPass(even, band_length, filtered2, kAllPassFilter2, state2);
  for (int32_t k = 0; k < band_length; ++k) {
    const int64_t f1 = filtered1[k];
    const int64_t f2 = filtered2[k];
    // Shifting by 11 removes the ten fraction bits and halves the sum; 1024 rounds to nearest. A
    // constant input of 100 settles at 102400 in both branches: low is (204800 + 1024) >> 11 = 100
    // and high is 0.
    low[k] = SaturateToInt16((f1 + f2 + 1024) >> 11);
    high[k] = SaturateToInt16((f1 - f2 + 1024) >> 11);
  }
}

void ZelQmf_Synthesis(const int16_t* low,
                      const int16_t* high,
                      int32_t band_length,
                      int16_t* out,
                      int32_t* state1,
                      int32_t* state2) {
  if (band_length < 1 || band_length > kZelQmfMaxBandLength)
    return;
  // Zero-filled only to quiet GCC's -O3 uninitialised-use guess, as above.
  int32_t sum[kZelQmfMaxBandLength] = {};
  int32_t difference[kZelQmfMaxBandLength] = {};
  for (int32_t k = 0; k < band_length; ++k) {
    // Low plus high undoes the halving and gives back the filtered odd samples, and low minus high
    // the filtered even ones, apart from rounding and saturation.
    sum[k] = (static_cast<int32_t>(low[k]) + high[k]) * (1 << 10);
    difference[k] = (static_cast<int32_t>(low[k]) - high[k]) * (1 << 10);
  }
  int32_t filtered_sum[kZelQmfMaxBandLength];
  int32_t filtered_difference[kZelQmfMaxBandLength];
  // The coefficient sets are swapped against the analysis: the odd samples had set 1 and now get
  // set 2, the even ones the reverse. Both thus pass the same two chains and stay aligned; using
  // the same set twice would give them different phase.
  ZelQmf_AllPass(sum, band_length, filtered_sum, kAllPassFilter2, state1);
  ZelQmf_AllPass(difference, band_length, filtered_difference, kAllPassFilter1, state2);
  for (int32_t k = 0; k < band_length; ++k) {
    // Only the ten fraction bits are removed here, since the sum and difference already restored
    // the level. The even samples come from the difference.
    out[2 * k] = SaturateToInt16((static_cast<int64_t>(filtered_difference[k]) + 512) >> 10);
    out[2 * k + 1] = SaturateToInt16((static_cast<int64_t>(filtered_sum[k]) + 512) >> 10);
  }
}

ZelBandSplitter* ZelBandSplitter_Create(int32_t band_length) {
  // A length of at least 1 also keeps the later divisions by band_length valid.
  if (band_length < 1 || band_length > kZelQmfMaxBandLength)
    return nullptr;
  ZelBandSplitter* splitter = static_cast<ZelBandSplitter*>(calloc(1, sizeof(ZelBandSplitter)));
  if (splitter)
    splitter->band_length = band_length;
  return splitter;
}

void ZelBandSplitter_Free(ZelBandSplitter* splitter) {
  if (!splitter)
    return;
  FreeSplittingFilter(splitter->filter);
  free(splitter);
}

void ZelBandSplitter_Analyze(ZelBandSplitter* splitter,
                             const int16_t* src,
                             int32_t count,
                             int16_t* dst) {
  if (!splitter || !src || !dst || count < 1)
    return;
  const int32_t bands = count / splitter->band_length;
  // The old filter goes even when the new length needs none, so its history never meets frames of
  // another length.
  if (count != splitter->frame_length) {
    splitter->frame_length = count;
    FreeSplittingFilter(splitter->filter);
    splitter->filter = nullptr;
    if (bands >= 2)
      splitter->filter = CreateSplittingFilter(bands, count, splitter->band_length);
  }
  if (bands < 2) {
    // memmove, because |src| and |dst| may be the same buffer.
    memmove(dst, src, sizeof(int16_t) * count);
    return;
  }
  ZelSplittingFilter* filter = splitter->filter;
  if (!filter)
    return;
  if (filter->band_count == 2) {
    ZelQmf_Analysis(src, count, dst, dst + filter->band_length, filter->analysis_state1,
                    filter->analysis_state2);
  } else if (filter->band_count == 3) {
    AnalyzeThreeBands(filter->three_band, src, count, dst);
  }
}

void ZelBandSplitter_Synthesize(ZelBandSplitter* splitter,
                                const int16_t* src,
                                int32_t count,
                                int16_t* dst) {
  if (!splitter || !src || !dst || count < 1)
    return;
  // The same test as in the analysis, so frames that were copied there are copied back here
  // without a filter.
  if (count / splitter->band_length < 2) {
    memmove(dst, src, sizeof(int16_t) * count);
    return;
  }
  ZelSplittingFilter* filter = splitter->filter;
  // No analysis of this frame length: no filter whose history fits.
  if (!filter || filter->frame_length != count)
    return;
  if (filter->band_count == 2) {
    ZelQmf_Synthesis(src, src + filter->band_length, filter->band_length, dst,
                     filter->synthesis_state1, filter->synthesis_state2);
  } else if (filter->band_count == 3) {
    SynthesizeThreeBands(filter->three_band, src, count, dst);
  }
}
