// The Convolution routines that the FMA class and the AVX class share, written
// once over the ISA file's Tag and instantiated in each of their objects
// (x86/convolution_packed_fma.cc, x86/convolution_packed_avx.cc), so that the
// AVX class never runs an instruction compiled for FMA:
//
//   conv_shared::pack_weights_per_packing<Tag>(weight_data, packed, ...);
//   conv_shared::pack_weights_grouped<Tag>(weight_data, packed, ...);
//   conv_shared::dilation_phases_forward<Tag>(phases, padded, top, opt);
//
// The weight routines only move floats; the phase forward gathers and
// scatters floats and runs sub-layers. None of them holds vector code, so
// the compiler's choice of instructions is the only thing that differs
// between the two objects.
//
// Weights: W(o, i, k) is `weight_data` float (o × N_in + i) × npos + k, npos =
// kernel_w × kernel_h, k = ky × kernel_w + kx.
//
// Per-packing layout (the dedicated kernels): a (npos, N_in / P_in, N_out /
// P_out) Mat of packing P_in × P_out; float i × P_out + j of element (k, r) in
// channel g is W(g × P_out + j, r × P_in + i, k).
//
// Grouped layout (the general kernel): channel counts are cut from 0 into
// groups of 8 while 8 remain, then at most one group each of 4, 2 and 1; the
// output group starting at q owns channel groups(q) of the Mat, which holds
// gap-free, per input group (G_in channels from p) and kernel position k, the
// G_in × G_out floats
//   G_out 8 or 4        entry i × G_out + j = W(q + j, p + i, k)
//   G_out 2, G_in ≥ 4   entry j × G_in + i
//   G_out 2, G_in ≤ 2   entry i × 2 + j
//   G_out 1             entry i
// The Mat is (npos × Gmax(N_in) × Gmax(N_out), groups(N_in), groups(N_out)),
// elemsize 4, Gmax(n) the largest group size not above n.
//
// Threads: every routine runs on the calling thread and keeps no state.
// Ownership: the weight routines (re)create their output on the default heap
// and leave it empty when it cannot be allocated (the caller checks).
// Include only from ISA code, from the baseline frame of
// x86/convolution_x86_packed8.cc, which fills a DilationPhases record only,
// and from the baseline weight layouts of Convolution_avx512
// (x86/convolution_avx512_layouts.cc), which take the per-packing layout
// with a Tag of their own.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_DIRECT_SHARED_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_DIRECT_SHARED_H_

#include <cstddef>
#include <cstring>

#include "nn_runtime/layer.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net_options.h"

namespace mirava {
namespace vexa {
namespace conv_shared {

// The size of the channel group that starts at `first` of `count`.
static inline int group_size(int first, int count) {
  const int left = count - first;
  return left >= 8 ? 8 : left >= 4 ? 4 : left >= 2 ? 2 : 1;
}

// The number of groups before channel `first` (also the group count of
// `first` channels).
static inline int groups_before(int first) {
  return first / 8 + (first % 8) / 4 + (first % 4) / 2 + first % 2;
}

static inline int largest_group(int count) {
  return count >= 8 ? 8 : count >= 4 ? 4 : count >= 2 ? 2 : 1;
}

// Where W(q + j, p + i, k) sits within one kernel position's block of a
// G_out × G_in group pair of the grouped layout.
static inline int grouped_entry(int g_out, int g_in, int i, int j) {
  if (g_out >= 4)
    return i * g_out + j;
  if (g_out == 2)
    return g_in >= 4 ? j * g_in + i : i * 2 + j;
  return i;
}

template <typename Tag>
void pack_weights_per_packing(const Mat& weight_data,
                              Mat& packed,
                              int n_in,
                              int n_out,
                              int kernel_w,
                              int kernel_h,
                              int p_in,
                              int p_out) {
  const int npos = kernel_w * kernel_h;
  packed.create(npos, n_in / p_in, n_out / p_out, 4u * p_in * p_out, p_in * p_out, nullptr);
  if (packed.empty())
    return;
  const float* w = static_cast<const float*>(weight_data.data);
  for (int g = 0; (g + 1) * p_out <= n_out; g++) {
    float* out = static_cast<float*>(packed.data) + packed.cstep * g * p_in * p_out;
    for (int r = 0; (r + 1) * p_in <= n_in; r++)
      for (int k = 0; k < npos; k++)
        for (int i = 0; i < p_in; i++)
          for (int j = 0; j < p_out; j++)
            *out++ = w[(static_cast<size_t>(g * p_out + j) * n_in + r * p_in + i) * npos + k];
  }
}

template <typename Tag>
void pack_weights_grouped(const Mat& weight_data,
                          Mat& packed,
                          int n_in,
                          int n_out,
                          int kernel_w,
                          int kernel_h) {
  const int npos = kernel_w * kernel_h;
  packed.create(npos * largest_group(n_in) * largest_group(n_out), groups_before(n_in),
                groups_before(n_out), 4u, nullptr);
  if (packed.empty())
    return;
  // The smaller groups leave the end of their channel unused: zeros there,
  // so that the layout is the same from one build to the next.
  std::memset(packed.data, 0, packed.total() * packed.elemsize);
  const float* w = static_cast<const float*>(weight_data.data);
  for (int q = 0; q < n_out;) {
    const int g_out = group_size(q, n_out);
    float* out = static_cast<float*>(packed.data) + packed.cstep * groups_before(q);
    for (int p = 0; p < n_in;) {
      const int g_in = group_size(p, n_in);
      for (int k = 0; k < npos; k++, out += g_in * g_out)
        for (int i = 0; i < g_in; i++)
          for (int j = 0; j < g_out; j++)
            out[grouped_entry(g_out, g_in, i, j)] =
                w[(static_cast<size_t>(q + j) * n_in + p + i) * npos + k];
      p += g_in;
    }
    q += g_out;
  }
}

// What the phase forward needs of its layer.
struct DilationPhases {
  // The dilation-1 Convolution holding the weights and the bias.
  Layer* undilated;
  // Run in place on the assembled output; null for none.
  const Layer* activation;
  int kernel;  // square
  int dilation;
  int out_channels;
};

// A stride-1 convolution with dilation d on the packing-1 `padded`: the d × d
// sub-grids of pixels with equal (row mod d, column mod d), each convolved by
// the undilated sub-layer and interleaved back into `top`. Every output of at
// least 1 × 1 is served: a phase with no output pixel (outw or outh below d)
// is skipped. 0, -1 (a sub-layer result of the wrong shape, or the
// activation's code), -100 (a blob that cannot be made) or the sub-layer's
// code; phases done before a failure have written their part.
template <typename Tag>
int dilation_phases_forward(const DilationPhases& layer,
                            const Mat& padded,
                            Mat& top,
                            const NetOptions& opt) {
  const int d = layer.dilation;
  const int k = layer.kernel;
  const int w = padded.w;
  const int h = padded.h;
  const int extent = (k - 1) * d + 1;
  const int outw = w - extent + 1;
  const int outh = h - extent + 1;
  if (outw < 1 || outh < 1)
    return -1;
  const size_t elemsize = padded.elemsize;
  top.create(outw, outh, layer.out_channels, elemsize, opt.blob_alloc);
  if (top.empty())
    return -100;
  NetOptions phase_opt = opt;
  phase_opt.blob_alloc = opt.temp_alloc;
  Mat phase_in, phase_out;
  for (int dy = 0; dy < d; dy++) {
    for (int dx = 0; dx < d; dx++) {
      const int iw = (w + d - 1 - dx) / d;
      const int ih = (h + d - 1 - dy) / d;
      const int iow = iw - k + 1;
      const int ioh = ih - k + 1;
      if (iow < 1 || ioh < 1)
        continue;  // no output pixel falls in this phase
      phase_in.create(iw, ih, padded.c, elemsize, opt.temp_alloc);
      if (phase_in.empty())
        return -100;
      for (int c = 0; c < padded.c; c++) {
        const float* src = static_cast<const float*>(padded.data) + padded.cstep * c;
        float* dst = static_cast<float*>(phase_in.data) + phase_in.cstep * c;
        for (int i = 0; i < ih; i++) {
          const float* row = src + static_cast<size_t>(dy + i * d) * w + dx;
          for (int j = 0; j < iw; j++)
            *dst++ = row[static_cast<size_t>(j) * d];
        }
      }
      phase_opt.blob_alloc = opt.temp_alloc;
      const int code = layer.undilated->forward(phase_in, phase_out, phase_opt);
      if (code != 0)
        return code;
      if (phase_out.empty() || phase_out.w != iow || phase_out.h != ioh ||
          phase_out.c != layer.out_channels || phase_out.packing != 1)
        return -1;
      for (int q = 0; q < layer.out_channels; q++) {
        const float* src = static_cast<const float*>(phase_out.data) + phase_out.cstep * q;
        float* dst = static_cast<float*>(top.data) + top.cstep * q;
        for (int i = 0; i < ioh; i++) {
          float* row = dst + static_cast<size_t>(dy + i * d) * outw + dx;
          for (int j = 0; j < iow; j++)
            row[static_cast<size_t>(j) * d] = *src++;
        }
      }
    }
  }
  if (layer.activation)
    return layer.activation->forward_in_place(top, opt);
  return 0;
}

}  // namespace conv_shared
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_DIRECT_SHARED_H_
