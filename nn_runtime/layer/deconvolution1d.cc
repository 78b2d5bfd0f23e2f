#include "nn_runtime/layer/deconvolution1d.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/convolution1d.h"
#include "nn_runtime/layer/internal/checked_count.h"
#include "nn_runtime/layer/x86/deconvolution1d_x86.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// Outputs per tile of one stride phase: the tile's sums (512 bytes) and the
// input rows they read stay in the first-level cache while the taps and
// input channels go by.
constexpr int kDeconv1dPositionTile = 128;
// Input channels per run (a multiple of 4): their columns of one tile,
// about 17 KB, stay in the first-level cache while every phase reads them.
constexpr int kDeconv1dChannelRun = 32;

// sums[u] += w·x[u] for u in [0, kCount): each product rounded, then added
// (every u is its own sum). The fixed count lets the compiler vectorise it
// without a remainder loop.
template <int kCount>
void deconv1d_add_products(float* __restrict sums, const float* __restrict x, float w) {
  for (int u = 0; u < kCount; u++)
    sums[u] = sums[u] + w * x[u];
}

// The same for four input channels in order (rows x0..x3): each sum takes
// the four products one after another, with a quarter of the loads and
// stores of the sums.
template <int kCount>
void deconv1d_add_products4(float* __restrict sums,
                            const float* __restrict x0,
                            const float* __restrict x1,
                            const float* __restrict x2,
                            const float* __restrict x3,
                            const float* w) {
  const float w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
  for (int u = 0; u < kCount; u++)
    sums[u] = sums[u] + w0 * x0[u] + w1 * x1[u] + w2 * x2[u] + w3 * x3[u];
}

// Both over n sums: whole tiles at once, else steps of 8 and single sums.
void deconv1d_add_products_n(float* sums, const float* x, float w, int n) {
  if (n == kDeconv1dPositionTile)
    return deconv1d_add_products<kDeconv1dPositionTile>(sums, x, w);
  int u = 0;
  for (; u + 8 <= n; u += 8)
    deconv1d_add_products<8>(sums + u, x + u, w);
  for (; u < n; u++)
    deconv1d_add_products<1>(sums + u, x + u, w);
}

void deconv1d_add_products4_n(float* sums,
                              const float* x0,
                              const float* x1,
                              const float* x2,
                              const float* x3,
                              const float* w,
                              int n) {
  if (n == kDeconv1dPositionTile)
    return deconv1d_add_products4<kDeconv1dPositionTile>(sums, x0, x1, x2, x3, w);
  int u = 0;
  for (; u + 8 <= n; u += 8)
    deconv1d_add_products4<8>(sums + u, x0 + u, x1 + u, x2 + u, x3 + u, w);
  for (; u < n; u++)
    deconv1d_add_products4<1>(sums + u, x0 + u, x1 + u, x2 + u, x3 + u, w);
}

}  // namespace

Deconvolution1D::Deconvolution1D()
    : out_channels(0),
      kernel_w(0),
      dilation_w(1),
      stride_w(1),
      pad_left(0),
      pad_right(0),
      output_pad_right(0),
      output_w(0),
      has_bias(0),
      weight_count(0),
      activation_type(0),
      weights_from_input(0) {
  single_blob_io = true;
  supports_in_place = false;
}

Deconvolution1D::~Deconvolution1D() = default;

int Deconvolution1D::load_common_param(const ParamDict& pd, const char* layer) {
  out_channels = pd.get_int(0, 0);
  kernel_w = pd.get_int(1, 0);
  dilation_w = pd.get_int(2, 1);
  stride_w = pd.get_int(3, 1);
  pad_left = pd.get_int(4, 0);
  pad_right = pd.get_int(15, pad_left);
  output_pad_right = pd.get_int(18, 0);
  output_w = pd.get_int(20, 0);
  has_bias = pd.get_int(5, 0);
  weight_count = pd.get_int(6, 0);
  activation_type = pd.get_int(9, 0);
  activation_params = pd.get_array(10, Mat());
  weights_from_input = pd.get_int(28, 0);
  if (weights_from_input)
    single_blob_io = false;
  // A negative step, dilation or extension would scatter outside the
  // full-size row; a negative kernel's dilated extent passes an int.
  if (dilation_w < 0 || stride_w < 0 || output_pad_right < 0 ||
      (!weights_from_input && kernel_w < 0)) {
    vexa_log(kLogError,
             "%s %s: kernel_w %d, dilation_w %d, stride_w %d, output_pad_right %d out of range",
             layer, name.c_str(), kernel_w, dilation_w, stride_w, output_pad_right);
    return -1;
  }
  if (!conv_family::activation_params_ok(layer, activation_type, activation_params))
    return -1;
  return 0;
}

int Deconvolution1D::load_param(const ParamDict& pd) {
  return load_common_param(pd, "Deconvolution1D");
}

int Deconvolution1D::load_model(ModelBin& mb) {
  if (weights_from_input)
    return 0;
  return conv_family::load_weights(mb, *this, weight_count, has_bias, out_channels, weight_data,
                                   bias_data);
}

bool Deconvolution1D::cuts() const {
  return pad_left > 0 || pad_right > 0 || output_w > 0;
}

int Deconvolution1D::cut_top_blob_padding(const Mat& full,
                                          Mat& top_blob,
                                          const NetOptions& opt) const {
  int left = 0;
  int right = 0;
  if (pad_left > 0 || pad_right > 0) {
    left = pad_left;
    right = pad_right;
  } else if (output_w > 0) {
    const int cut = full.w - output_w;
    if (pad_left == -233 || pad_right == -233) {
      left = cut / 2;
      right = cut - left;
    } else if (pad_left == -234 || pad_right == -234) {
      right = cut / 2;
      left = cut - right;
    } else {
      // No rule places the cut: nothing is written.
      return -100;
    }
  } else {
    top_blob = full;
    return top_blob.empty() ? -100 : 0;
  }
  // A negative margin (a requested width above the full one, a negative pad
  // beside a positive one) has no columns to take off; the cut would keep
  // the whole width there instead.
  if (left < 0 || right < 0) {
    vexa_log(kLogError, "%s %s: cut %d, %d from a result of width %d", type.c_str(), name.c_str(),
             left, right, full.w);
    return -1;
  }
  // Margins past the result's width are refused by the cut, with its log
  // line: the top comes back empty.
  Mat cut;
  copy_cut_border(full, cut, 0, 0, left, right, opt);
  top_blob = cut;
  return top_blob.empty() ? -100 : 0;
}

int Deconvolution1D::deconvolve(const Mat& bottom_blob,
                                Mat& top_blob,
                                const float* weights,
                                long long weight_scalars,
                                const Mat& bias,
                                int kernel,
                                int outh,
                                int group,
                                const NetOptions& opt) const {
  if (bottom_blob.dims > 2 || bottom_blob.packing != 1 || bottom_blob.elemsize != 4u) {
    vexa_log(kLogError, "%s %s: the input must be a plain 2-D fp32 blob", type.c_str(),
             name.c_str());
    return -1;
  }
  const int inw = bottom_blob.w;
  const int inh = bottom_blob.h;
  // No output channel (out_channels below 1): no full-size result.
  if (outh < 1)
    return -100;
  if (inh % group != 0 || outh % group != 0 || outh < group) {
    vexa_log(kLogError, "%s %s: %d inputs and %d outputs in %d groups", type.c_str(), name.c_str(),
             inh, outh, group);
    return -1;
  }
  const int inh_g = inh / group;
  const int outh_g = outh / group;
  // Weights of another count than N·C_g·K were made for another input; a
  // kernel of no position reads none, so no count misses it.
  if ((kernel > 0 && weight_scalars != checked_count({outh, inh_g, kernel})) ||
      (!bias.empty() && conv_family::scalar_count(bias) < outh)) {
    vexa_log(kLogError, "%s %s: weights or bias do not fit %d x %d x %d", type.c_str(),
             name.c_str(), outh, inh_g, kernel);
    return -1;
  }
  // The input's span, the dilated kernel and the output pad; a width below
  // 1 (a kernel of no position on a short input) makes no result.
  const long long full_extent =
      1LL * (inw - 1) * stride_w + 1LL * dilation_w * (kernel - 1) + 1 + output_pad_right;
  if (full_extent > std::numeric_limits<int>::max()) {
    vexa_log(kLogError, "%s %s: %d positions give a full width beyond an int", type.c_str(),
             name.c_str(), inw);
    return -1;
  }
  if (full_extent < 1)
    return -100;
  const int full_w = static_cast<int>(full_extent);
  // The full-size result, then the cut: a cut result is built in scratch.
  Mat full;
  full.create(full_w, outh, 4u, cuts() ? opt.temp_alloc : opt.blob_alloc);
  if (full.empty())
    return -100;
  const float* bias_values = bias.empty() ? nullptr : static_cast<const float*>(bias.data);
  const float* source = static_cast<const float*>(bottom_blob.data);
  if (group == 1 && kernel >= 1 && stride_w >= 1 && dilation_w >= 1 &&
      (cpu_has_avx512() || cpu_has_fma())) {
    // One group on a vector processor: the scatter cut into its stride
    // phases, positions along the vector lanes, each sum in the same order
    // as scatter_rows.
    auto rows = cpu_has_avx512() ? avx512::deconvolution1d_rows : fma::deconvolution1d_rows;
    if (const int code = rows(source, inw, inh, weights, bias_values, outh, kernel, stride_w,
                              dilation_w, full_w, static_cast<float*>(full.data), opt.temp_alloc))
      return code;
  } else if (const int code = scatter_rows(source, inw, inh_g, weights, bias_values, outh_g, kernel,
                                           group, full, opt)) {
    return code;
  }
  apply_activation_rows(full, outh, full_w);
  return cut_top_blob_padding(full, top_blob, opt);
}

int Deconvolution1D::scatter_rows(const float* source,
                                  int inw,
                                  int inh_g,
                                  const float* weights,
                                  const float* bias_values,
                                  int outh_g,
                                  int kernel,
                                  int group,
                                  Mat& full,
                                  const NetOptions& opt) const {
  const int full_w = full.w;
  // The scatter as it is: with a step or dilation of 0 several input or
  // kernel positions land on one column, which the stride phases would take
  // in another order.
  if (stride_w == 0 || dilation_w == 0) {
    for (int g = 0; g < group; g++) {
      for (int p = 0; p < outh_g; p++) {
        const int o = g * outh_g + p;
        float* row = static_cast<float*>(full.data) + static_cast<size_t>(o) * full_w;
        std::fill(row, row + full_w, bias_values ? bias_values[o] : 0.f);
        const float* kernel_row = weights + static_cast<size_t>(o) * inh_g * kernel;
        for (int j = 0; j < inw; j++) {
          for (int m = 0; m < inh_g; m++) {
            const float x = source[static_cast<size_t>(g * inh_g + m) * inw + j];
            const float* k_weights = kernel_row + static_cast<size_t>(m) * kernel;
            for (int k = 0; k < kernel; k++)
              row[static_cast<size_t>(j) * stride_w + static_cast<size_t>(k) * dilation_w] +=
                  k_weights[k] * x;
          }
        }
      }
    }
    return 0;
  }
  // The scatter gathered by stride phases: output x = r + stride_w·u takes,
  // from each kernel position k with k·dilation_w ≡ r (mod stride_w), input
  // position u − e_k, e_k = (k·dilation_w − r) / stride_w. Taken with k
  // descending, those input positions ascend, and for each the input
  // channels go in order: the scatter's own order of sums, product by
  // product, without the full row being written once per input channel.
  // A tap is summed only over the u whose input position exists.
  const int phases = std::min(stride_w, full_w);
  std::vector<int> phase_first(static_cast<size_t>(phases) + 1);
  std::vector<std::pair<int, int>> taps;  // (k, e_k), phase by phase
  int most_taps = 0;
  for (int r = 0; r < phases; r++) {
    phase_first[r] = static_cast<int>(taps.size());
    for (int k = kernel - 1; k >= 0; k--) {
      const long long reach = 1LL * k * dilation_w;
      if (reach % stride_w == r)
        taps.emplace_back(k, static_cast<int>(reach / stride_w));
    }
    most_taps = std::max(most_taps, static_cast<int>(taps.size()) - phase_first[r]);
  }
  phase_first[phases] = static_cast<int>(taps.size());
  // One tile of sums per phase.
  Mat sums_mat;
  sums_mat.create(kDeconv1dPositionTile, phases, 4u, opt.temp_alloc);
  if (sums_mat.empty())
    return -100;
  float* sums = static_cast<float*>(sums_mat.data);
  // Phase 0 has the most positions: ceil(full_w / stride_w).
  const int u_count = static_cast<int>((1LL * full_w + stride_w - 1) / stride_w);
  // Tile by tile of positions, so that the input columns a tile reads stay
  // in the cache while every output channel of the group goes by; for each
  // output channel the taps in turn (the i-th tap of every phase together)
  // and each tap's input channels run by run, a run's input columns staying
  // in the first-level cache while every phase reads them. Each sum still
  // takes its taps in order and each tap's input channels in order.
  for (int g = 0; g < group; g++) {
    const float* group_input = source + static_cast<size_t>(g) * inh_g * inw;
    for (int u0 = 0; u0 < u_count; u0 += kDeconv1dPositionTile) {
      // The tile's positions in each phase (x = r + stride_w·u below full_w).
      auto phase_positions = [&](int r) {
        const int count = static_cast<int>((1LL * full_w - r + stride_w - 1) / stride_w);
        return std::min(kDeconv1dPositionTile, count - u0);
      };
      for (int p = 0; p < outh_g; p++) {
        const int o = g * outh_g + p;
        const float* kernel_row = weights + static_cast<size_t>(o) * inh_g * kernel;
        float* row = static_cast<float*>(full.data) + static_cast<size_t>(o) * full_w;
        const float start = bias_values ? bias_values[o] : 0.f;
        for (int r = 0; r < phases; r++) {
          const int n = phase_positions(r);
          if (n > 0)
            std::fill(sums + static_cast<size_t>(r) * kDeconv1dPositionTile,
                      sums + static_cast<size_t>(r) * kDeconv1dPositionTile + n, start);
        }
        for (int ti = 0; ti < most_taps; ti++) {
          for (int m0 = 0; m0 < inh_g; m0 += kDeconv1dChannelRun) {
            const int m1 = std::min(inh_g, m0 + kDeconv1dChannelRun);
            for (int r = 0; r < phases; r++) {
              const int n = phase_positions(r);
              if (n <= 0 || phase_first[r] + ti >= phase_first[r + 1])
                continue;
              const int k = taps[phase_first[r] + ti].first;
              const int reach = taps[phase_first[r] + ti].second;
              // u with 0 <= u − reach < inw.
              const int lo = std::max(u0, reach);
              const int hi = static_cast<int>(std::min<long long>(u0 + n, 1LL * inw + reach));
              if (lo >= hi)
                continue;
              float* s = sums + static_cast<size_t>(r) * kDeconv1dPositionTile + (lo - u0);
              const int count = hi - lo;
              const float* x = group_input + (lo - reach);
              int m = m0;
              float four[4];
              for (; m + 4 <= m1; m += 4) {
                for (int i = 0; i < 4; i++)
                  four[i] = kernel_row[static_cast<size_t>(m + i) * kernel + k];
                const float* x0 = x + static_cast<size_t>(m) * inw;
                deconv1d_add_products4_n(s, x0, x0 + inw, x0 + 2 * static_cast<size_t>(inw),
                                         x0 + 3 * static_cast<size_t>(inw), four, count);
              }
              for (; m < m1; m++)
                deconv1d_add_products_n(s, x + static_cast<size_t>(m) * inw,
                                        kernel_row[static_cast<size_t>(m) * kernel + k], count);
            }
          }
        }
        for (int r = 0; r < phases; r++) {
          const float* phase_sums = sums + static_cast<size_t>(r) * kDeconv1dPositionTile;
          float* out = row + r + static_cast<size_t>(u0) * stride_w;
          const int n = phase_positions(r);
          for (int u = 0; u < n; u++)
            out[static_cast<size_t>(u) * stride_w] = phase_sums[u];
        }
      }
    }
  }
  return 0;
}

void Deconvolution1D::apply_activation_rows(Mat& full, int outh, int full_w) const {
  if (activation_type == 0)
    return;
  float* values = static_cast<float*>(full.data);
  for (size_t i = 0; i < static_cast<size_t>(outh) * full_w; i++)
    values[i] = apply_activation_scalar(values[i], activation_type, activation_params);
}

int Deconvolution1D::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  if (weight_data.empty()) {
    vexa_log(kLogError, "%s %s: no weights loaded", type.c_str(), name.c_str());
    return -1;
  }
  return deconvolve(bottom_blob, top_blob, static_cast<const float*>(weight_data.data),
                    std::min<long long>(weight_count, conv_family::scalar_count(weight_data)),
                    bias_data, kernel_w, out_channels, 1, opt);
}

int Deconvolution1D::forward_from_input(const std::vector<Mat>& bottom_blobs,
                                        std::vector<Mat>& top_blobs,
                                        int group,
                                        const NetOptions& opt) const {
  if (bottom_blobs.size() < (has_bias ? 3u : 2u) || top_blobs.empty()) {
    vexa_log(kLogError, "%s %s: the weight or bias blob is missing", type.c_str(), name.c_str());
    return -1;
  }
  const Mat& bottom_blob = bottom_blobs[0];
  const Mat& weight_blob = bottom_blobs[1];
  const int kernel = weight_blob.w;
  const int outh_g = weight_blob.h;
  const int outh = group * outh_g;
  const int inh = bottom_blob.h;
  Mat flat = conv_family::flatten_scalars(weight_blob, opt);
  if (flat.empty())
    return -100;
  const long long count = conv_family::scalar_count(flat);
  if (kernel < 1 || outh_g < 1 || inh % group != 0 ||
      count != checked_count({kernel, outh_g, inh})) {
    vexa_log(kLogError, "%s %s: a weight blob of %lld values for %d inputs", type.c_str(),
             name.c_str(), count, inh);
    return -1;
  }
  Mat weights;
  weights.create(static_cast<int>(count), 4u, opt.temp_alloc);
  if (weights.empty())
    return -100;
  // The blob holds input channel, output channel, kernel position per group;
  // the scatter reads output channel, input channel, kernel position.
  const int inh_g = inh / group;
  const int block = kernel * outh_g * inh_g;
  const float* src = static_cast<const float*>(flat.data);
  float* dst = static_cast<float*>(weights.data);
  for (int g = 0; g < group; g++)
    for (int j = 0; j < outh_g; j++)
      for (int m = 0; m < inh_g; m++)
        for (int k = 0; k < kernel; k++)
          dst[g * block + (j * inh_g + m) * kernel + k] =
              src[g * block + (m * outh_g + j) * kernel + k];
  Mat bias;
  if (has_bias) {
    bias = conv_family::flatten_scalars(bottom_blobs[2], opt);
    if (bias.empty())
      return -100;
  }
  return deconvolve(bottom_blob, top_blobs[0], dst, count, bias, kernel, outh, group, opt);
}

int Deconvolution1D::forward(const std::vector<Mat>& bottom_blobs,
                             std::vector<Mat>& top_blobs,
                             const NetOptions& opt) const {
  return forward_from_input(bottom_blobs, top_blobs, 1, opt);
}

}  // namespace vexa
}  // namespace mirava
