// The vector scatter of Deconvolution1D with one group
// (x86/deconvolution1d_x86.h), written once over a level's lane type and
// instantiated in each ISA file:
//
//   deconv1d_kernels::deconvolve_rows<Level>(input, ..., full_w, full, temp_alloc);
//
// Level: V (the lane type), kOutBlock (output channels per register block)
// and kVectors (vectors of positions per register block); kOutBlock ×
// kVectors running sums stay in registers. V's multiply and add are used
// apart, never its fused form.
//
// The transposed convolution is cut into stride_w phases: the outputs
// x = r + stride_w·u of phase r take, from every kernel position k with
// k·dilation_w ≡ r (mod stride_w), the input at position u − e_k with
// e_k = (k·dilation_w − r) / stride_w. Each phase is thus a convolution of
// stride 1 whose taps walk the input rows, so a vector holds neighbouring u
// of one output channel: the input is read as whole vectors (no masked
// loads), in place where a block's reads stay inside the rows and from a
// copy of the first and last blocks' columns with zeros around them
// otherwise, and each weight is one broadcast. The phases' results go
// through a small scratch tile and are interleaved into the rows of the
// full-size result.
//
// Every output value is the scatter's own sum, in its order: the bias (or
// 0), then for each input position that reaches it, ascending (its phase's
// kernel positions descending), the products of the input channels in
// order, each product rounded and then added (no fused multiply-add). The
// blocks that read a zero-framed copy skip, lane by lane, the taps whose
// input position lies outside the input, so that no product of a frame zero
// is added (it would turn a -0 sum into +0, or an infinite weight into NaN):
// every processor and the stride-phase loop of deconvolution1d.cc give the same
// bits.
// Include only from ISA code.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_DECONVOLUTION1D_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_DECONVOLUTION1D_KERNELS_H_

#include <cstddef>
#include <cstring>
#include <limits>

#include "nn_runtime/allocator.h"
#include "nn_runtime/layer/x86/internal/isa_inline.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
namespace deconv1d_kernels {

// One phase's taps: kernel position, the offset of its input column in the
// zero-framed copy (frame − e_k) and e_k itself (output u reads input
// position u − e_k).
struct Tap {
  int k;
  int offset;
  int reach;
};

// kOut output channels × kVectors vectors of neighbouring u from u0 of one
// phase, over `taps` (kernel positions descending) and, for each tap, inh
// input channels in order: the sums into scratch (kOut rows of
// scratch_step floats, the phase at column u0 − block start), starting from
// the bias, or with `carry` from the sums already there. kMasked: lane u
// takes a tap only where its input position u − reach lies in [0, inw).
template <typename V, int kOut, int kVectors, bool kMasked>
VEXA_ISA_INLINE void phase_block(const float* framed,
                                 size_t framed_step,
                                 int inh,
                                 const float* weights,
                                 size_t weight_step,
                                 int kernel,
                                 const Tap* taps,
                                 int tap_count,
                                 const float* bias,
                                 bool carry,
                                 float* scratch,
                                 size_t scratch_step,
                                 int u0,
                                 int inw) {
  using Vec = typename V::Vec;
  constexpr int L = V::kLanes;
  Vec sums[kOut][kVectors];
#pragma GCC unroll 8
  for (int o = 0; o < kOut; o++) {
    const Vec start = bias ? V::Set1(bias[o]) : V::Zero();
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++)
      sums[o][v] = carry ? V::Load(scratch + o * scratch_step + v * L) : start;
  }
  [[maybe_unused]] Vec lane_index = V::Zero();
  if constexpr (kMasked) {
    alignas(64) float lanes[L];
    for (int l = 0; l < L; l++)
      lanes[l] = static_cast<float>(l);
    lane_index = V::Load(lanes);
  }
  for (int t = 0; t < tap_count; t++) {
    const int k = taps[t].k;
    const float* row = framed + taps[t].offset;
    const float* w = weights + k;
    [[maybe_unused]] typename V::Mask take[kVectors];
    if constexpr (kMasked) {
      // Lanes l of vector v with reach <= u0 + v·L + l < inw + reach; the
      // bounds clamped to [-1, L + 1] stay exact in floats.
#pragma GCC unroll 8
      for (int v = 0; v < kVectors; v++) {
        const long long first = 1LL * taps[t].reach - u0 - v * L;
        const long long end = first + inw;
        const float lo =
            static_cast<float>(isa_max<long long>(-1, isa_min<long long>(L + 1, first)));
        const float hi = static_cast<float>(isa_max<long long>(-1, isa_min<long long>(L + 1, end)));
        take[v] =
            V::MaskAnd(V::LessEqual(V::Set1(lo), lane_index), V::Less(lane_index, V::Set1(hi)));
      }
    }
    for (int i = 0; i < inh; i++) {
      const float* x = row + static_cast<size_t>(i) * framed_step;
      Vec xv[kVectors];
#pragma GCC unroll 8
      for (int v = 0; v < kVectors; v++)
        xv[v] = V::Load(x + v * L);
#pragma GCC unroll 8
      for (int o = 0; o < kOut; o++) {
        const Vec wv = V::Set1(w[o * weight_step + static_cast<size_t>(i) * kernel]);
#pragma GCC unroll 8
        for (int v = 0; v < kVectors; v++) {
          const Vec added = V::Add(sums[o][v], V::Mul(xv[v], wv));
          if constexpr (kMasked)
            sums[o][v] = V::Select(take[v], added, sums[o][v]);
          else
            sums[o][v] = added;
        }
      }
    }
  }
#pragma GCC unroll 8
  for (int o = 0; o < kOut; o++)
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++)
      V::Store(scratch + o * scratch_step + v * L, sums[o][v]);
}

template <typename V, int kOut, int kVectors, bool kMasked>
void phase_block_any(int out_count,
                     const float* framed,
                     size_t framed_step,
                     int inh,
                     const float* weights,
                     size_t weight_step,
                     int kernel,
                     const Tap* taps,
                     int tap_count,
                     const float* bias,
                     bool carry,
                     float* scratch,
                     size_t scratch_step,
                     int u0,
                     int inw) {
  if constexpr (kOut > 1) {
    if (out_count < kOut) {
      phase_block_any<V, kOut - 1, kVectors, kMasked>(out_count, framed, framed_step, inh, weights,
                                                      weight_step, kernel, taps, tap_count, bias,
                                                      carry, scratch, scratch_step, u0, inw);
      return;
    }
  }
  phase_block<V, kOut, kVectors, kMasked>(framed, framed_step, inh, weights, weight_step, kernel,
                                          taps, tap_count, bias, carry, scratch, scratch_step, u0,
                                          inw);
}

// The full-size result (full_w columns) of a one-group transposed
// convolution of `input` (inh rows of inw floats), bias included, before
// the activation: outh rows of full_w floats from `out`. `weights` in the
// layer's order (output channel, input channel, kernel position). kernel,
// stride and dilation at least 1. 0, or -100 when the scratch cannot be
// allocated.
template <typename Level>
int deconvolve_rows(const float* input,
                    int inw,
                    int inh,
                    const float* weights,
                    const float* bias,
                    int outh,
                    int kernel,
                    int stride,
                    int dilation,
                    int full_w,
                    float* out,
                    Allocator* temp_alloc) {
  using V = typename Level::V;
  constexpr int kOutBlock = Level::kOutBlock;
  constexpr int kBlock = Level::kVectors * V::kLanes;
  // The phases' taps, phase by phase, descending k within a phase (phase r's
  // from taps[first[r]] to taps[first[r + 1]]): the order in which an output
  // meets its input positions. Kept in a Mat: a standard container
  // instantiated here would be a shared function of this level. Only the
  // phases below full_w reach an output column.
  const int phases = isa_min(stride, full_w);
  constexpr int kTapInts = static_cast<int>(sizeof(Tap) / sizeof(int));
  if (kernel > (std::numeric_limits<int>::max() - phases - 1) / kTapInts)
    return -100;
  Mat tap_mat;
  tap_mat.create(kernel * kTapInts + phases + 1, 4u, temp_alloc);
  if (tap_mat.empty())
    return -100;
  Tap* taps = static_cast<Tap*>(tap_mat.data);
  int* first = static_cast<int*>(tap_mat.data) + kernel * kTapInts;
  const int frame = static_cast<int>(1LL * (kernel - 1) * dilation / stride);
  int tap_count = 0;
  int most_taps = 0;
  for (int r = 0; r < phases; r++) {
    first[r] = tap_count;
    for (int k = kernel - 1; k >= 0; k--) {
      const long long reach = 1LL * k * dilation;
      if (reach % stride == r) {
        const int e = static_cast<int>(reach / stride);
        taps[tap_count++] = {k, frame - e, e};
      }
    }
    most_taps = isa_max(most_taps, tap_count - first[r]);
  }
  first[phases] = tap_count;
  // u runs to ceil(full_w / stride) in phase 0, rounded up to whole blocks.
  const int u_count = (full_w + stride - 1) / stride;
  const int blocks = (u_count + kBlock - 1) / kBlock;
  if (static_cast<size_t>(blocks) * kBlock + frame >
      static_cast<size_t>(std::numeric_limits<int>::max()))
    return -100;
  // A block of u covers kBlock·stride columns.
  const long long span = 1LL * kBlock * stride;
  // Block b reads input positions b·kBlock − frame to b·kBlock + kBlock − 1.
  // The blocks whose reads stay inside the input read it in place; those
  // before and after them read zero-framed copies of their columns.
  int inner_first = (frame + kBlock - 1) / kBlock;
  int inner_end = isa_min(blocks, inw >= kBlock ? (inw - kBlock) / kBlock + 1 : 0);
  if (inner_first >= inner_end)
    inner_first = inner_end = blocks;
  // The copies: blocks 0 to inner_first − 1 and inner_end to blocks − 1,
  // each with the frame before it.
  const int head_w = inner_first * kBlock + frame;
  const int tail_w = (blocks - inner_end) * kBlock + frame;
  // (A copy of no columns still gets one, so that an empty Mat means a
  // failed allocation.)
  Mat head;
  head.create(isa_max(head_w, 1), inh, 4u, temp_alloc);
  Mat tail;
  tail.create(isa_max(tail_w, 1), inh, 4u, temp_alloc);
  // One block of u for every phase and output channel of a register block.
  Mat scratch;
  scratch.create(kBlock * phases, kOutBlock, 4u, temp_alloc);
  if (head.empty() || tail.empty() || scratch.empty())
    return -100;
  // Row i of a copy from input position `from` (negative before the input).
  auto frame_rows = [&](float* rows, int width, long long from) {
    for (int i = 0; i < inh; i++) {
      float* dst = rows + static_cast<size_t>(i) * width;
      const float* src = input + static_cast<size_t>(i) * inw;
      for (int j = 0; j < width; j++) {
        const long long x = from + j;
        dst[j] = x >= 0 && x < inw ? src[x] : 0.f;
      }
    }
  };
  float* head_rows = static_cast<float*>(head.data);
  float* tail_rows = static_cast<float*>(tail.data);
  frame_rows(head_rows, head_w, -frame);
  frame_rows(tail_rows, tail_w, 1LL * inner_end * kBlock - frame);
  float* tile = static_cast<float*>(scratch.data);
  const size_t tile_step = static_cast<size_t>(kBlock) * phases;
  const size_t weight_step = static_cast<size_t>(inh) * kernel;
  // Blocks of u per pass over the output channels: the input columns they
  // read stay in the second-level cache while every weight row streams by.
  const int blocks_per_pass =
      isa_max(1, static_cast<int>((256 * 1024 / 4) / (static_cast<size_t>(inh) * kBlock)));
  // Input channels per run through the phases: a run's input columns and
  // weight rows (about 24 KB) stay in the first-level cache while every
  // phase reads them, where a whole block's (a vocoder's 512 channels:
  // 330 KB) came from the second-level cache once per phase.
  const size_t bytes_per_channel =
      (static_cast<size_t>(kBlock) + frame + static_cast<size_t>(kOutBlock) * kernel) * 4;
  const int chunk =
      static_cast<int>(isa_max<size_t>(1, isa_min<size_t>(inh, (24 * 1024) / bytes_per_channel)));
  for (int b0 = 0; b0 < blocks; b0 += blocks_per_pass) {
    const int b1 = isa_min(blocks, b0 + blocks_per_pass);
    for (int o0 = 0; o0 < outh; o0 += kOutBlock) {
      const int out_count = isa_min(kOutBlock, outh - o0);
      const float* w = weights + static_cast<size_t>(o0) * weight_step;
      const float* b = bias ? bias + o0 : nullptr;
      for (int blk = b0; blk < b1; blk++) {
        const int u0 = blk * kBlock;
        // Where the block's framed columns start, and the row step there.
        const float* framed = nullptr;
        size_t framed_step = 0;
        if (blk < inner_first) {
          framed = head_rows + static_cast<size_t>(blk) * kBlock;
          framed_step = head_w;
        } else if (blk < inner_end) {
          framed = input + (u0 - frame);
          framed_step = inw;
        } else {
          framed = tail_rows + static_cast<size_t>(blk - inner_end) * kBlock;
          framed_step = tail_w;
        }
        const bool masked = blk < inner_first || blk >= inner_end;
        auto run_block = [&](const Tap* block_taps, int count, int i0, int run, bool carry, int r) {
          const float* at = framed + static_cast<size_t>(i0) * framed_step;
          const float* wi = w + static_cast<size_t>(i0) * kernel;
          float* sums = tile + static_cast<size_t>(r) * kBlock;
          if (masked)
            phase_block_any<V, kOutBlock, Level::kVectors, true>(
                out_count, at, framed_step, run, wi, weight_step, kernel, block_taps, count, b,
                carry, sums, tile_step, u0, inw);
          else
            phase_block_any<V, kOutBlock, Level::kVectors, false>(
                out_count, at, framed_step, run, wi, weight_step, kernel, block_taps, count, b,
                carry, sums, tile_step, u0, inw);
        };
        // A phase no kernel position reaches holds the bias.
        for (int r = 0; r < phases; r++) {
          if (first[r + 1] == first[r])
            run_block(taps, 0, 0, 0, false, r);
        }
        if (chunk >= inh) {
          for (int r = 0; r < phases; r++) {
            if (first[r + 1] > first[r])
              run_block(taps + first[r], first[r + 1] - first[r], 0, inh, false, r);
          }
        } else {
          // Tap by tap, each tap's input channels run by run, the sums carried
          // between them in the scratch tile: every output still meets its
          // taps in order and each tap's channels in order.
          for (int ti = 0; ti < most_taps; ti++) {
            for (int i0 = 0; i0 < inh; i0 += chunk) {
              const int run = isa_min(chunk, inh - i0);
              for (int r = 0; r < phases; r++) {
                if (first[r] + ti < first[r + 1])
                  run_block(taps + first[r] + ti, 1, i0, run, ti > 0 || i0 > 0, r);
              }
            }
          }
        }
        // Interleave the phases, column x = stride·u + r, over the block's
        // columns below full_w: 0 to hi, relative to its first column.
        const long long x0 = 1LL * u0 * stride;
        const int hi = static_cast<int>(isa_min(span, full_w - x0));
        for (int o = 0; o < out_count; o++) {
          const float* src = tile + o * tile_step;
          float* dst = out + static_cast<size_t>(o0 + o) * full_w + x0;
          if (stride == 1) {
            std::memcpy(dst, src, static_cast<size_t>(hi) * sizeof(float));
            continue;
          }
          // Whole groups of stride columns, then the last partial group.
          int u = 0;
          int x = 0;
          for (; x + stride <= hi; u++, x += stride, dst += stride)
            for (int r = 0; r < stride; r++)
              dst[r] = src[r * kBlock + u];
          for (int r = 0; x < hi; r++, x++)
            dst[r] = src[r * kBlock + u];
        }
      }
    }
  }
  return 0;
}

}  // namespace deconv1d_kernels
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_DECONVOLUTION1D_KERNELS_H_
