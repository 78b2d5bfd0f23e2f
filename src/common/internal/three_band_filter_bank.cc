/*
 * Splits each frame into three bands of a third of its length and rebuilds a frame from such
 * bands. Analysis takes the frame apart into three phases, runs each through four sparse filters
 * and adds every filter's output to all three bands with cosine weights; synthesis weights and
 * sums the bands first, filters the sum and interleaves the results. The filters remember past
 * input, so frames must be passed in stream order, and one bank's calls must not overlap because
 * both directions use the same scratch buffers.
 */
#include "src/common/internal/three_band_filter_bank.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "src/common/internal/vector_loops.h"
#if ZEL_DSP_AVX
#include "src/common/x86/vector_loops_avx.h"
#endif

namespace {

constexpr int32_t kBands = 3;
// Filters per band phase, one per delay offset.
constexpr int32_t kFiltersPerPhase = 4;
constexpr int32_t kFilters = kBands * kFiltersPerPhase;

// Row n = b + 3 s serves band phase b with delay offset s: a low-pass
// prototype split into its twelve polyphase components of four taps.
constexpr float kLowPass[kFilters][kZelSparseFirTaps] = {
    {-0.00047749f, -0.00496888f, 0.16547118f, 0.00425496f},
    {-0.00173287f, -0.01585778f, 0.14989004f, 0.00994113f},
    {-0.00304815f, -0.02536082f, 0.12154542f, 0.01157993f},
    {-0.00383509f, -0.02982767f, 0.08543175f, 0.00983212f},
    {-0.00346946f, -0.02587886f, 0.04760441f, 0.00607594f},
    {-0.00154717f, -0.01136076f, 0.01387458f, 0.00186353f},
    {0.00186353f, 0.01387458f, -0.01136076f, -0.00154717f},
    {0.00607594f, 0.04760441f, -0.02587886f, -0.00346946f},
    {0.00983212f, 0.08543175f, -0.02982767f, -0.00383509f},
    {0.01157993f, 0.12154542f, -0.02536082f, -0.00304815f},
    {0.00994113f, 0.14989004f, -0.01585778f, -0.00173287f},
    {0.00425496f, 0.16547118f, -0.00496888f, -0.00047749f},
};

// The per-sample loops on the processor's widest build.
void AddScaledBand(float* out, float scale, const float* in, int32_t n) {
#if ZEL_DSP_AVX
  // Compiling the AVX build in does not mean the processor has it, hence the check at run time.
  if (ZelCpuHasAvx()) {
    zel_vector_loops::avx::AddScaled(out, scale, in, n);
    return;
  }
#endif
  zel_vector_loops::AddScaled<zel_vector_loops::Baseline>(out, scale, in, n);
}

// The output must not overlap any of the three inputs, as the loops behind this are declared with
// restricted pointers.
void CombineBands(float* out,
                  float a,
                  const float* x,
                  float b,
                  const float* y,
                  float c,
                  const float* z,
                  int32_t n) {
#if ZEL_DSP_AVX
  if (ZelCpuHasAvx()) {
    zel_vector_loops::avx::Combine3(out, a, x, b, y, c, z, n);
    return;
  }
#endif
  zel_vector_loops::Combine3<zel_vector_loops::Baseline>(out, a, x, b, y, c, z, n);
}

}  // namespace

// The two buffers are scratch, overwritten within each call. What lasts from frame to frame is the
// filters' history.
struct ZelThreeBandFilterBank {
  int32_t band_length;  // frame length / 3
  // band_length floats each, 32-byte aligned.
  float* in_buffer;
  float* out_buffer;
  ZelSparseFirFilter analysis[kFilters];
  // Same coefficients as the analysis filters but separate histories, so the two directions can
  // alternate on one bank without mixing their streams.
  ZelSparseFirFilter synthesis[kFilters];
  // dct[n][k] = 2 cos(2 pi n (2k + 1) / 12).
  float dct[kFilters][kBands];
};

void ZelSparseFirFilter_Init(ZelSparseFirFilter* filter,
                             const float* coefficients,
                             int32_t offset) {
  // Zeroed history makes the first frame behave as if silence came before it.
  memset(filter, 0, sizeof(*filter));
  filter->sparsity = kZelSparseFirSparsity;
  filter->offset = offset;
  memcpy(filter->coefficients, coefficients, sizeof(filter->coefficients));
  // The furthest sample any output needs: with offset 2, the last tap reaches back 4 * 3 + 2 = 14
  // samples. An offset above 3 would overrun the history array.
  filter->history_length = kZelSparseFirSparsity * (kZelSparseFirTaps - 1) + offset;
}

// The input and output must be distinct, since the input is read again after the outputs are
// written, to refresh the history.
void ZelSparseFirFilter_Filter(ZelSparseFirFilter* filter,
                               const float* in,
                               int32_t length,
                               float* out) {
  const int32_t history = filter->history_length;
  const int32_t sparsity = filter->sparsity;
  const int32_t offset = filter->offset;
  const float* coefficients = filter->coefficients;
  // The first |history| outputs reach back into the history; the rest read
  // the input alone, in a loop without the choice, which vectorises. Both
  // sum the taps in the same order.
  const int32_t reaching_back = length < history ? length : history;
  for (int32_t i = 0; i < reaching_back; ++i) {
    float sum = 0.0f;
    for (int32_t j = 0; j < kZelSparseFirTaps; ++j) {
      // A negative source counts back from the end of the history. With offset 1 the history holds
      // 13 samples: at i = 0, tap 0 gives -1 and reads history[12], the newest, and tap 3 gives
      // -13 and reads history[0], the oldest.
      const int32_t source = i - j * sparsity - offset;
      sum += coefficients[j] * (source >= 0 ? in[source] : filter->history[history + source]);
    }
    out[i] = sum;
  }
  static_assert(kZelSparseFirTaps == 4, "the AVX build has four taps");
#if ZEL_DSP_AVX
  // This else takes the block below as its branch; where AVX is not compiled in, that block simply
  // runs unconditionally.
  if (ZelCpuHasAvx()) {
    zel_vector_loops::avx::SparseFir4(out, coefficients, in, reaching_back, length, sparsity,
                                      offset);
  } else
#endif
  {
    zel_vector_loops::SparseFir<zel_vector_loops::Baseline, kZelSparseFirTaps>(
        out, coefficients, in, reaching_back, length, sparsity, offset);
  }
  // The history may change only now, after the outputs that read the old one.
  if (length >= history) {
    memcpy(filter->history, in + length - history, sizeof(float) * history);
  } else if (length > 0) {
    // A frame shorter than the history pushes out just its own length. With 12 samples kept and 10
    // arriving, the newest 2 move to the front and the 10 go behind them; source and destination
    // may overlap, hence memmove.
    memmove(filter->history, filter->history + length, sizeof(float) * (history - length));
    memcpy(filter->history + history - length, in, sizeof(float) * length);
  }
}

ZelThreeBandFilterBank* ZelThreeBandFilterBank_Create(int32_t frame_length) {
  if (frame_length < kBands || frame_length % kBands != 0)
    return nullptr;
  ZelThreeBandFilterBank* bank =
      static_cast<ZelThreeBandFilterBank*>(calloc(1, sizeof(ZelThreeBandFilterBank)));
  if (!bank)
    return nullptr;
  bank->band_length = frame_length / kBands;
  // Rounded up to a multiple of the 32-byte alignment, as aligned_alloc may require: 10 floats
  // take 40 bytes and get 64.
  const size_t bytes = (sizeof(float) * bank->band_length + 31) & ~static_cast<size_t>(31);
  bank->in_buffer = static_cast<float*>(aligned_alloc(32, bytes));
  bank->out_buffer = static_cast<float*>(aligned_alloc(32, bytes));
  if (!bank->in_buffer || !bank->out_buffer) {
    // The record came zeroed from calloc, so a buffer that failed is null and freeing it does
    // nothing.
    ZelThreeBandFilterBank_Free(bank);
    return nullptr;
  }
  for (int32_t n = 0; n < kFilters; ++n) {
    const int32_t offset = n / kBands;
    ZelSparseFirFilter_Init(&bank->analysis[n], kLowPass[n], offset);
    ZelSparseFirFilter_Init(&bank->synthesis[n], kLowPass[n], offset);
    for (int32_t k = 0; k < kBands; ++k) {
      // Row 0 is 2 for every band; row 2 gives band 1 the value 2 cos(pi) = -2.
      bank->dct[n][k] =
          2.0f * cosf(2.0f * static_cast<float>(M_PI) * static_cast<float>(n) *
                      (2.0f * static_cast<float>(k) + 1.0f) / static_cast<float>(kFilters));
    }
  }
  return bank;
}

void ZelThreeBandFilterBank_Free(ZelThreeBandFilterBank* bank) {
  if (!bank)
    return;
  free(bank->in_buffer);
  free(bank->out_buffer);
  free(bank);
}

void ZelThreeBandFilterBank_Analysis(ZelThreeBandFilterBank* bank,
                                     const float* in,
                                     float* const* bands) {
  const int32_t length = bank->band_length;
  // The bands are accumulated over twelve filters, so they start at zero. This happens before the
  // input is read, so the bands must not overlap it.
  for (int32_t k = 0; k < kBands; ++k)
    memset(bands[k], 0, sizeof(float) * length);
  for (int32_t phase = 0; phase < kBands; ++phase) {
    // Phase 0 takes the last sample of each group of three: a frame of 6 gives samples 2 and 5 to
    // phase 0, and 0 and 3 to phase 2.
    for (int32_t i = 0; i < length; ++i)
      bank->in_buffer[i] = in[kBands * i + kBands - 1 - phase];
    for (int32_t s = 0; s < kFiltersPerPhase; ++s) {
      const int32_t n = phase + kBands * s;
      // Each filter runs once per frame, even for a silent one, or its history would fall out of
      // step with the others.
      ZelSparseFirFilter_Filter(&bank->analysis[n], bank->in_buffer, length, bank->out_buffer);
      for (int32_t k = 0; k < kBands; ++k)
        AddScaledBand(bands[k], bank->dct[n][k], bank->out_buffer, length);
    }
  }
}

void ZelThreeBandFilterBank_Synthesis(ZelThreeBandFilterBank* bank,
                                      const float* const* bands,
                                      float* out) {
  const int32_t length = bank->band_length;
  memset(out, 0, sizeof(float) * kBands * length);
  for (int32_t phase = 0; phase < kBands; ++phase) {
    for (int32_t s = 0; s < kFiltersPerPhase; ++s) {
      const int32_t n = phase + kBands * s;
      // Unlike in analysis, the filter input is rebuilt for each filter, because the band weights
      // depend on n.
      CombineBands(bank->in_buffer, bank->dct[n][0], bands[0], bank->dct[n][1], bands[1],
                   bank->dct[n][2], bands[2], length);
      ZelSparseFirFilter_Filter(&bank->synthesis[n], bank->in_buffer, length, bank->out_buffer);
      // Each phase fills one output sample in three, and the factor of 3 makes up for the level
      // lost by that spreading. The four filters of a phase add into the same samples.
      for (int32_t i = 0; i < length; ++i)
        out[kBands * i + phase] += kBands * bank->out_buffer[i];
    }
  }
}
