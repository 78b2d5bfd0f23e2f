/*
 * Rebuilds an image by adding every window's values back to the cells they cover. load_param sets
 * the geometry and refuses values that the window arithmetic cannot take. forward derives the
 * window counts from the padded size, holds the input's shape against them, accumulates into a
 * zeroed padded image and cuts the pads last. The input is read strictly front to back, so the
 * order of the loops is tied to the layout of the input rows.
 */
#include "nn_runtime/layer/fold.h"

#include <cstring>

#include "nn_runtime/layer/internal/checked_count.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

Fold::Fold()
    : kernel_w(0),
      kernel_h(0),
      dilation_w(1),
      dilation_h(1),
      stride_w(1),
      stride_h(1),
      pad_left(0),
      pad_right(0),
      pad_top(0),
      pad_bottom(0),
      output_w(0),
      output_h(0) {
  single_blob_io = true;
}

int Fold::load_param(const ParamDict& pd) {
  kernel_w = pd.get_int(1, 0);
  kernel_h = pd.get_int(11, kernel_w);
  dilation_w = pd.get_int(2, 1);
  dilation_h = pd.get_int(12, dilation_w);
  stride_w = pd.get_int(3, 1);
  stride_h = pd.get_int(13, stride_w);
  pad_left = pd.get_int(4, 0);
  pad_right = pd.get_int(15, pad_left);
  pad_top = pd.get_int(14, pad_left);
  pad_bottom = pd.get_int(16, pad_top);
  output_w = pd.get_int(20, 0);
  output_h = pd.get_int(21, output_w);
  // The channel count divides by the kernel size and the window counts by
  // the strides; a negative dilation would address cells before the image.
  if (kernel_w < 1 || kernel_h < 1 || stride_w < 1 || stride_h < 1 || dilation_w < 1 ||
      dilation_h < 1) {
    vexa_log(kLogError, "Fold kernel %dx%d, stride %dx%d, dilation %dx%d: all must be 1 or more",
             kernel_w, kernel_h, stride_w, stride_h, dilation_w, dilation_h);
    return -1;
  }
  return 0;
}

int Fold::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  if (bottom_blob.elemsize != 4u || bottom_blob.packing != 1) {
    vexa_log(kLogError, "Fold takes fp32 columns at packing 1, not %zu-byte elements at packing %d",
             bottom_blob.elemsize, bottom_blob.packing);
    return -1;
  }
  // The image before the pads are cut off.
  const long long wp = checked_extent({output_w, pad_left, pad_right});
  const long long hp = checked_extent({output_h, pad_top, pad_bottom});
  if (wp < 0 || hp < 0) {
    vexa_log(kLogError, "Fold output %dx%d with pads %d %d %d %d is negative or passes an int",
             output_w, output_h, pad_top, pad_bottom, pad_left, pad_right);
    return -1;
  }
  if (wp < 1 || hp < 1)
    return -100;
  // A dilated kernel wider than the padded image has no window (the division
  // alone would round a small negative span up to one).
  const long long span_w = wp - static_cast<long long>(dilation_w) * (kernel_w - 1) - 1;
  const long long span_h = hp - static_cast<long long>(dilation_h) * (kernel_h - 1) - 1;
  // A padded width of 5 with kernel 3, dilation 1 and stride 2 gives a span of 2 and so 2/2 + 1 =
  // 2 windows, starting at cells 0 and 2.
  const long long npw = span_w < 0 ? 0 : span_w / stride_w + 1;
  const long long nph = span_h < 0 ? 0 : span_h / stride_h + 1;
  const long long maxk = static_cast<long long>(kernel_w) * kernel_h;
  const long long windows = npw > 0 && nph > 0 ? npw * nph : 0;
  // The width is compared only when there are windows; without one, a non-empty image is still
  // returned, filled with zeros.
  if (bottom_blob.dims != 2 || bottom_blob.h % maxk != 0 ||
      (windows > 0 && bottom_blob.w != windows)) {
    vexa_log(kLogError, "Fold input %dx%d does not hold %lld windows of %lld kernel elements",
             bottom_blob.w, bottom_blob.h, windows, maxk);
    return -1;
  }
  const int channels = static_cast<int>(bottom_blob.h / maxk);
  const bool padded = pad_left > 0 || pad_right > 0 || pad_top > 0 || pad_bottom > 0;

  Mat image;
  // An image still to be cut is scratch and comes from the temporary allocator; otherwise it
  // becomes the top and needs the blob allocator.
  image.create(static_cast<int>(wp), static_cast<int>(hp), channels, bottom_blob.elemsize,
               padded ? opt.temp_alloc : opt.blob_alloc);
  if (image.empty())
    return -100;

  const int iw = image.w;
  const int sw = stride_w;
  for (int c = 0; c < channels; c++) {
    float* chan = static_cast<float*>(image.data) + c * image.cstep;
    // Clearing must come before the sums, since every write below is an addition.
    std::memset(chan, 0, image.cstep * sizeof(float));
    if (windows == 0)
      continue;
    // One pass over maxk rows of npw·nph values: the pointer is never reset inside a channel, so
    // ky, kx, py and px must nest in this order.
    const float* in =
        static_cast<const float*>(bottom_blob.data) + static_cast<size_t>(c) * maxk * bottom_blob.w;
    for (int ky = 0; ky < kernel_h; ky++) {
      for (int kx = 0; kx < kernel_w; kx++) {
        for (long long py = 0; py < nph; py++) {
          // First target cell of this row of windows. With iw 5, both dilations 2 and stride 1, ky
          // 1, py 1 and kx 1 give (2 + 1)·5 + 2 = 17.
          float* row = chan + (ky * static_cast<long long>(dilation_h) + py * stride_h) * iw +
                       static_cast<long long>(kx) * dilation_w;
          int px = 0;
          for (; px + 4 <= npw; px += 4) {
            row[px * sw] += in[0];
            row[(px + 1) * sw] += in[1];
            row[(px + 2) * sw] += in[2];
            row[(px + 3) * sw] += in[3];
            in += 4;
          }
          for (; px < npw; px++)
            row[px * sw] += *in++;
        }
      }
    }
  }

  if (padded) {
    NetOptions cut_opt = opt;
    // The top has to stay at packing 1, so packed layouts are switched off in a copy of the
    // options.
    cut_opt.packing_layout = false;
    Mat cut;
    copy_cut_border(image, cut, pad_top, pad_bottom, pad_left, pad_right, cut_opt);
    if (cut.empty())
      return -100;
    top_blob = cut;
  } else {
    top_blob = image;
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
