// ZelThreeBandFilterBank: the float analysis and synthesis filter bank of
// the band splitter's three-band split, and the sparse FIR filters it is
// made of.
//
// Analysis: the frame's three polyphase components go through twelve sparse
// low-pass filters (four per phase, delay offsets 0 to 3) whose outputs a
// 12 x 3 DCT table modulates into the three bands. Synthesis mirrors it.
// Every filter keeps its history between frames.
//
// Threads: none inside. Ownership: Create allocates everything, Free
// releases it (null accepted).
#ifndef SRC_COMMON_INTERNAL_THREE_BAND_FILTER_BANK_H_
#define SRC_COMMON_INTERNAL_THREE_BAND_FILTER_BANK_H_

#include <stdint.h>

constexpr int32_t kZelSparseFirTaps = 4;
constexpr int32_t kZelSparseFirSparsity = 4;
// History of the largest delay offset: sparsity × (taps − 1) + 3.
constexpr int32_t kZelSparseFirMaxHistory = kZelSparseFirSparsity * (kZelSparseFirTaps - 1) + 3;

// out[i] = sum_j coefficients[j] x[i - j sparsity - offset], samples before
// the frame taken from |history| (its last element is x[-1]).
struct ZelSparseFirFilter {
  int32_t sparsity;
  int32_t offset;  // 0 to 3
  float coefficients[kZelSparseFirTaps];
  int32_t history_length;  // sparsity × (taps − 1) + offset
  float history[kZelSparseFirMaxHistory];
};

void ZelSparseFirFilter_Init(ZelSparseFirFilter* filter, const float* coefficients, int32_t offset);
void ZelSparseFirFilter_Filter(ZelSparseFirFilter* filter,
                               const float* in,
                               int32_t length,
                               float* out);

struct ZelThreeBandFilterBank;

// |frame_length| a positive multiple of 3; null otherwise or when memory
// runs out.
ZelThreeBandFilterBank* ZelThreeBandFilterBank_Create(int32_t frame_length);
void ZelThreeBandFilterBank_Free(ZelThreeBandFilterBank* bank);
// |in| holds the frame; bands[0..2] receive frame_length / 3 floats each.
void ZelThreeBandFilterBank_Analysis(ZelThreeBandFilterBank* bank,
                                     const float* in,
                                     float* const* bands);
// bands[0..2] hold frame_length / 3 floats each; |out| receives the frame.
void ZelThreeBandFilterBank_Synthesis(ZelThreeBandFilterBank* bank,
                                      const float* const* bands,
                                      float* out);

#endif  // SRC_COMMON_INTERNAL_THREE_BAND_FILTER_BANK_H_
