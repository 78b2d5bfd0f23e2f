/*
 * Pools each channel of a 4-D float blob on its own, writing one result per window. load_param
 * reads and checks the settings that forward relies on, and forward takes the first mode that
 * applies: whole volume, adaptive, then sliding window. The sliding path works out the pads of
 * each axis in 64 bits, copies the input into a bordered scratch blob, and walks that copy with a
 * table of cell offsets. An average that leaves out padding goes by coordinates instead, because
 * its divisor changes near the borders.
 */
#include "nn_runtime/layer/pooling3d.h"

#include <algorithm>
#include <cfloat>
#include <vector>

#include "nn_runtime/layer/internal/checked_count.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

Pooling3D::Pooling3D()
    : pool_method(0),
      kernel_w(0),
      kernel_h(0),
      kernel_d(0),
      stride_w(1),
      stride_h(1),
      stride_d(1),
      pad_left(0),
      pad_right(0),
      pad_top(0),
      pad_bottom(0),
      pad_front(0),
      pad_behind(0),
      pool_whole_input(0),
      padding_mode(0),
      average_includes_padding(0),
      adaptive_output(0),
      adaptive_w(0),
      adaptive_h(0),
      adaptive_d(0) {
  single_blob_io = true;
  supports_in_place = false;
}

Pooling3D::~Pooling3D() = default;

int Pooling3D::load_param(const ParamDict& pd) {
  pool_method = pd.get_int(0, 0);
  // Absent values fall back on ones already read, so the order of these reads matters. Height and
  // depth follow the width, while pad_bottom follows pad_top and pad_behind follows pad_front.
  // With only pad_left 1 and pad_top 2 given, the pads are 1 and 1 on w, 2 and 2 on h, 1 and 1 on
  // d.
  kernel_w = pd.get_int(1, 0);
  kernel_h = pd.get_int(11, kernel_w);
  kernel_d = pd.get_int(21, kernel_w);
  stride_w = pd.get_int(2, 1);
  stride_h = pd.get_int(12, stride_w);
  stride_d = pd.get_int(22, stride_w);
  pad_left = pd.get_int(3, 0);
  pad_right = pd.get_int(14, pad_left);
  pad_top = pd.get_int(13, pad_left);
  pad_bottom = pd.get_int(15, pad_top);
  pad_front = pd.get_int(23, pad_left);
  pad_behind = pd.get_int(16, pad_front);
  pool_whole_input = pd.get_int(4, 0);
  padding_mode = pd.get_int(5, 0);
  average_includes_padding = pd.get_int(6, 0);
  adaptive_output = pd.get_int(7, 0);
  adaptive_w = pd.get_int(8, 0);
  adaptive_h = pd.get_int(18, adaptive_w);
  adaptive_d = pd.get_int(28, adaptive_w);
  if (pool_method != 0 && pool_method != 1) {
    vexa_log(kLogError, "Pooling3D %s: pool_method %d is neither 0 nor 1", name.c_str(),
             pool_method);
    return -1;
  }
  // The other two modes never read kernels, strides or pads, so the default kernel of 0 is
  // accepted there. The sliding path divides by the strides and needs at least one cell per
  // window.
  const bool sliding = !pool_whole_input && !adaptive_output;
  if (sliding &&
      (std::min({kernel_w, kernel_h, kernel_d, stride_w, stride_h, stride_d}) < 1 ||
       std::min({pad_left, pad_right, pad_top, pad_bottom, pad_front, pad_behind}) < 0)) {
    vexa_log(kLogError, "Pooling3D %s: a kernel or stride below 1 or a negative pad", name.c_str());
    return -1;
  }
  return 0;
}

int Pooling3D::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  if (bottom_blob.dims != 4 || bottom_blob.packing != 1 || bottom_blob.elemsize != 4u) {
    vexa_log(kLogError, "Pooling3D %s: the input must be a plain 4-D fp32 blob", name.c_str());
    return -1;
  }
  if (bottom_blob.empty())
    return -100;
  const int w = bottom_blob.w;
  const int h = bottom_blob.h;
  const int d = bottom_blob.d;
  const int channels = bottom_blob.c;
  const bool average = pool_method == 1;
  // cstep counts floats here, and channels must be reached through it because it may exceed w · h
  // · d.
  auto channel_of = [](const Mat& m, int q) {
    return static_cast<const float*>(m.data) + m.cstep * q;
  };

  if (pool_whole_input) {
    top_blob.create(channels, 4u, opt.blob_alloc);
    if (top_blob.empty())
      return -100;
    const int size = w * h * d;
    const float reciprocal = 1.f / size;
    for (int q = 0; q < channels; q++) {
      const float* in = channel_of(bottom_blob, q);
      // Starting from the first cell lets the maximum loop begin at 1 without a lowest-value
      // constant; the empty check above makes that cell exist.
      float value = in[0];
      if (average) {
        float sum = 0.f;
        for (int i = 0; i < size; i++)
          sum += in[i];
        value = sum * reciprocal;
      } else {
        for (int i = 1; i < size; i++)
          value = in[i] > value ? in[i] : value;
      }
      static_cast<float*>(top_blob.data)[q] = value;
    }
    return 0;
  }

  if (adaptive_output) {
    const int ow = adaptive_w == -233 ? w : adaptive_w;
    const int oh = adaptive_h == -233 ? h : adaptive_h;
    const int od = adaptive_d == -233 ? d : adaptive_d;
    if (ow < 1 || oh < 1 || od < 1)
      return -100;
    // With equal sizes each window would be exactly one cell, so pooling would change nothing in
    // either method.
    if (ow == w && oh == h && od == d) {
      top_blob = bottom_blob;
      return 0;
    }
    top_blob.create(ow, oh, od, channels, 4u, opt.blob_alloc);
    if (top_blob.empty())
      return -100;
    // The start rounds down and the exclusive end rounds up, so windows are never empty and may
    // overlap. For 5 cells and 3 outputs they are [0, 2), [1, 4) and [3, 5). The products are made
    // in 64 bits because index times size can pass an int.
    auto start = [](int i, int size, int out) { return static_cast<int>(1LL * i * size / out); };
    auto end = [](int i, int size, int out) {
      return static_cast<int>((1LL * (i + 1) * size + out - 1) / out);
    };
    for (int q = 0; q < channels; q++) {
      const float* in = channel_of(bottom_blob, q);
      float* out = static_cast<float*>(top_blob.data) + top_blob.cstep * q;
      for (int z = 0; z < od; z++) {
        const int d0 = start(z, d, od), d1 = end(z, d, od);
        for (int i = 0; i < oh; i++) {
          const int h0 = start(i, h, oh), h1 = end(i, h, oh);
          for (int j = 0; j < ow; j++) {
            const int w0 = start(j, w, ow), w1 = end(j, w, ow);
            // The loop gathers the maximum and the sum together; an average then replaces the
            // maximum.
            float value = in[(static_cast<size_t>(d0) * h + h0) * w + w0];
            float sum = 0.f;
            for (int zz = d0; zz < d1; zz++)
              for (int y = h0; y < h1; y++)
                for (int x = w0; x < w1; x++) {
                  const float v = in[(static_cast<size_t>(zz) * h + y) * w + x];
                  sum += v;
                  value = v > value ? v : value;
                }
            if (average)
              value = sum / (static_cast<float>(w1 - w0) *
                             (static_cast<float>(h1 - h0) * static_cast<float>(d1 - d0)));
            *out++ = value;
          }
        }
      }
    }
    return 0;
  }

  // Padding amounts per axis: before and after for w, h, d.
  long long before[3] = {0, 0, 0};
  long long after[3] = {0, 0, 0};
  const int sizes[3] = {w, h, d};
  const int kernels[3] = {kernel_w, kernel_h, kernel_d};
  const int strides[3] = {stride_w, stride_h, stride_d};
  const int pad_before[3] = {pad_left, pad_top, pad_front};
  const int pad_after[3] = {pad_right, pad_bottom, pad_behind};
  bool pad = false;
  if (padding_mode == 0 || padding_mode == 1) {
    for (int a = 0; a < 3; a++) {
      before[a] = pad_before[a];
      after[a] = pad_after[a];
      if (padding_mode == 0) {
        // The pad after grows until the last stride fits exactly. Size 6, no pads, kernel 3 and
        // stride 2 leave a tail of 1, so one cell is added: 7 cells give 3 windows instead of 2.
        const long long tail =
            (1LL * sizes[a] + pad_before[a] + pad_after[a] - kernels[a]) % strides[a];
        after[a] += tail != 0 ? strides[a] - tail : 0;
      }
    }
    // Set even when the amounts are all 0, so modes 0 and 1 go through the border copy each time.
    pad = true;
  } else if (padding_mode == 2 || padding_mode == 3) {
    // These totals give ceil(size / stride) outputs. Size 7 with kernel 3 and stride 2 needs 2
    // cells, and (9 - 3) / 2 + 1 = 4; size 6 needs 1 and gives 3.
    int totals[3];
    for (int a = 0; a < 3; a++)
      totals[a] = std::max(0, kernels[a] - 1 - (sizes[a] - 1) % strides[a]);
    if (totals[0] > 0 || totals[1] > 0 || totals[2] > 0) {
      pad = true;
      // A total of 3 splits into 1 before and 2 after in mode 2, and into 2 before and 1 after on
      // w and h in mode 3.
      for (int a = 0; a < 3; a++) {
        // Mode 3 puts the odd cell before on w and h only.
        before[a] = padding_mode == 3 && a < 2 ? totals[a] - totals[a] / 2 : totals[a] / 2;
        after[a] = totals[a] - before[a];
      }
    }
  }
  // This has to come before the casts to int below. The log shows the pad parameters, which can
  // differ from the amounts computed above.
  for (int a = 0; a < 3; a++) {
    if (checked_extent({sizes[a], before[a], after[a]}) < 0) {
      vexa_log(
          kLogError, "Pooling3D %s: a %d x %d x %d input with pads %d %d %d %d %d %d passes an int",
          name.c_str(), w, h, d, pad_left, pad_right, pad_top, pad_bottom, pad_front, pad_behind);
      return -1;
    }
  }
  // A padding_mode outside 0 to 3 pads nothing and pools the input as it is.
  Mat padded = bottom_blob;
  if (pad) {
    // The border is needed only during this call, so it comes from temp_alloc and not from the
    // allocator of the outputs.
    NetOptions scratch = opt;
    scratch.packing_layout = false;
    scratch.blob_alloc = opt.temp_alloc;
    // Each amount fits an int: it is at most its padded extent.
    Mat bordered;
    // The amounts go in as h, w, d, not in the w, h, d order of the arrays. The fill is 0 for an
    // average, adding nothing to a sum, and the lowest float for a maximum.
    copy_pad_border_3d(bottom_blob, bordered, static_cast<int>(before[1]),
                       static_cast<int>(after[1]), static_cast<int>(before[0]),
                       static_cast<int>(after[0]), static_cast<int>(before[2]),
                       static_cast<int>(after[2]), 0, average ? 0.f : -FLT_MAX, scratch);
    if (bordered.empty())
      return -100;
    padded = bordered;
  }
  const int W = padded.w, H = padded.h, D = padded.d;
  if (W < kernel_w || H < kernel_h || D < kernel_d)
    return -100;
  // Cells short of a full stride at the end are dropped: 8 padded cells, kernel 3 and stride 2
  // give windows at 0, 2 and 4, and the last cell is not read.
  const int outw = (W - kernel_w) / stride_w + 1;
  const int outh = (H - kernel_h) / stride_h + 1;
  const int outd = (D - kernel_d) / stride_d + 1;
  top_blob.create(outw, outh, outd, channels, 4u, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  const int maxk = kernel_w * kernel_h * kernel_d;
  // Offsets run from the first cell of a window and must use the padded extents. With W 5, H 4 and
  // a 2 x 2 x 2 kernel they are 0, 1, 5, 6, 20, 21, 25, 26.
  std::vector<int> offsets(maxk);
  for (int kz = 0, k = 0; kz < kernel_d; kz++)
    for (int ky = 0; ky < kernel_h; ky++)
      for (int kx = 0; kx < kernel_w; kx++)
        offsets[k++] = (kz * H + ky) * W + kx;
  // The cells an average leaves out follow the pad parameters.
  int limit[3];
  // Mode 0 measures from the parameters, so the cells added for the last stride are left out too.
  // Size 6 with pads 1 and 1 gives a limit of 8, and cells 1 to 6 count. In modes 2 and 3 with pad
  // parameters of 0, the border cells count in the divisor.
  for (int a = 0; a < 3; a++)
    limit[a] = padding_mode == 0 ? sizes[a] + pad_before[a] + pad_after[a]
                                 : (a == 0   ? W
                                    : a == 1 ? H
                                             : D);
  const float reciprocal = 1.f / maxk;
  for (int q = 0; q < channels; q++) {
    const float* in = channel_of(padded, q);
    float* out = static_cast<float*>(top_blob.data) + top_blob.cstep * q;
    for (int z = 0; z < outd; z++) {
      for (int i = 0; i < outh; i++) {
        for (int j = 0; j < outw; j++) {
          const int z0 = z * stride_d, y0 = i * stride_h, x0 = j * stride_w;
          const float* window = in + (static_cast<size_t>(z0) * H + y0) * W + x0;
          float value;
          if (!average) {
            value = window[0];
            for (int k = 1; k < maxk; k++)
              value = window[offsets[k]] > value ? window[offsets[k]] : value;
          } else if (average_includes_padding) {
            // Border cells add 0 but still count, since the divisor is the full kernel volume.
            float sum = 0.f;
            for (int k = 0; k < maxk; k++)
              sum += window[offsets[k]];
            value = sum * reciprocal;
          } else {
            float sum = 0.f;
            int count = 0;
            for (int kz = 0; kz < kernel_d; kz++) {
              // Coordinates are those of the padded blob and grow with the loop, so cells before
              // the limit are skipped one by one and the first one past it ends the loop.
              const int pz = z0 + kz;
              if (pz < pad_front)
                continue;
              if (pz >= limit[2] - pad_behind)
                break;
              for (int ky = 0; ky < kernel_h; ky++) {
                const int py = y0 + ky;
                if (py < pad_top)
                  continue;
                if (py >= limit[1] - pad_bottom)
                  break;
                for (int kx = 0; kx < kernel_w; kx++) {
                  const int px = x0 + kx;
                  if (px < pad_left)
                    continue;
                  if (px >= limit[0] - pad_right)
                    break;
                  sum += in[(static_cast<size_t>(pz) * H + py) * W + px];
                  count++;
                }
              }
            }
            value = sum / count;
          }
          *out++ = value;
        }
      }
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
