/*
 * Gathers the sliding windows of a 3-D float image into a 2-D blob, one column per window
 * position. load_param sets the geometry and refuses values the later arithmetic cannot take.
 * forward checks the input, has make_padding put the bordered image in temporary memory, counts
 * the windows on that image and then copies. The output is written front to back through one
 * moving pointer, so the nesting of the loops (channel, kernel row, kernel column, window row,
 * window column) is itself the output layout and cannot be reordered alone.
 */
#include "nn_runtime/layer/unfold.h"

#include <algorithm>
#include <climits>

#include "nn_runtime/layer/internal/checked_count.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

Unfold::Unfold()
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
      pad_value(0.f) {
  single_blob_io = true;
}

int Unfold::load_param(const ParamDict& pd) {
  kernel_w = pd.get_int(1, 0);
  kernel_h = pd.get_int(11, kernel_w);
  dilation_w = pd.get_int(2, 1);
  dilation_h = pd.get_int(12, dilation_w);
  stride_w = pd.get_int(3, 1);
  stride_h = pd.get_int(13, stride_w);
  // Each default is a value read earlier, so the order of these reads matters. With parameter 4
  // alone set to 1, all four pads become 1; with it alone set to -233, all four become -233, which
  // selects the automatic padding.
  pad_left = pd.get_int(4, 0);
  pad_right = pd.get_int(15, pad_left);
  pad_top = pd.get_int(14, pad_left);
  pad_bottom = pd.get_int(16, pad_top);
  pad_value = pd.get_float(18, 0.f);
  // The window counts divide by the strides; a negative dilation would
  // read before the image; a kernel below 1 has no element to write. A
  // dilation of 0 reads every kernel element at the window's origin.
  if (kernel_w < 1 || kernel_h < 1 || stride_w < 1 || stride_h < 1 || dilation_w < 0 ||
      dilation_h < 0) {
    vexa_log(kLogError,
             "Unfold kernel %dx%d, stride %dx%d (1 or more), dilation %dx%d (0 or more) out of "
             "range",
             kernel_w, kernel_h, stride_w, stride_h, dilation_w, dilation_h);
    return -1;
  }
  return 0;
}

int Unfold::make_padding(const Mat& bottom_blob, Mat& padded, const NetOptions& opt) const {
  // The early returns of 0 below leave this in place, so an input that needs no border goes on as
  // it is.
  padded = bottom_blob;
  long long top = 0, bottom = 0, left = 0, right = 0;
  // One positive pad makes all four explicit amounts; a -233 beside it then counts as an amount,
  // not as the automatic mode.
  if (pad_left > 0 || pad_right > 0 || pad_top > 0 || pad_bottom > 0) {
    top = pad_top;
    bottom = pad_bottom;
    left = pad_left;
    right = pad_right;
  } else {
    const bool same_upper =
        pad_left == -233 && pad_right == -233 && pad_top == -233 && pad_bottom == -233;
    const bool same_lower =
        pad_left == -234 && pad_right == -234 && pad_top == -234 && pad_bottom == -234;
    if (!same_upper && !same_lower)
      return 0;
    // A negative total (a kernel narrower than the stride leaves) adds nothing.
    const long long wpad = std::max(
        0LL, static_cast<long long>(dilation_w) * (kernel_w - 1) - (bottom_blob.w - 1) % stride_w);
    // When not clamped to 0, the total gives ceil(side / stride) windows. For kernel 3, dilation
    // 1, stride 2: a side of 5 gets 2 - 4 % 2 = 2, a side of 6 gets 2 - 5 % 2 = 1; both become 7
    // and hold 3 windows.
    const long long hpad = std::max(
        0LL, static_cast<long long>(dilation_h) * (kernel_h - 1) - (bottom_blob.h - 1) % stride_h);
    if (wpad < 1 && hpad < 1)
      return 0;
    // The odd row and column go after (same_upper) or before.
    left = same_upper ? wpad / 2 : wpad - wpad / 2;
    // A total of 3 splits into 1 and 2 for same_upper, 2 and 1 for same_lower.
    right = wpad - left;
    top = same_upper ? hpad / 2 : hpad - hpad / 2;
    bottom = hpad - top;
  }
  if (checked_extent({bottom_blob.w, left, right}) < 0 ||
      checked_extent({bottom_blob.h, top, bottom}) < 0) {
    vexa_log(kLogError, "Unfold: a %dx%d input with pads %lld %lld %lld %lld passes an int",
             bottom_blob.w, bottom_blob.h, top, bottom, left, right);
    padded = Mat();
    return -1;
  }
  // Padding into a fresh blob: a failed one must leave it empty, not the
  // input. Each amount fits an int: it is at most its padded extent.
  Mat out;
  const int code =
      copy_pad_border(bottom_blob, out, static_cast<int>(top), static_cast<int>(bottom),
                      static_cast<int>(left), static_cast<int>(right), 0, pad_value, opt);
  padded = out;
  return code != 0 ? code : padded.empty() ? -100 : 0;
}

int Unfold::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  if (bottom_blob.dims != 3 || bottom_blob.elemsize != 4u || bottom_blob.packing != 1) {
    vexa_log(kLogError,
             "Unfold takes a plain 3-D fp32 input, not %d-D of %zu-byte elements at packing %d",
             bottom_blob.dims, bottom_blob.elemsize, bottom_blob.packing);
    return -1;
  }
  NetOptions pad_opt = opt;
  // The bordered image is needed only during this call, so it comes from the temporary allocator;
  // the top below uses the caller's blob allocator.
  pad_opt.blob_alloc = opt.temp_alloc;
  pad_opt.packing_layout = false;
  Mat padded;
  if (int code = make_padding(bottom_blob, padded, pad_opt))
    return code;

  const int wp = padded.w;
  const int hp = padded.h;
  const int channels = padded.c;
  // The farthest column a window's origin can reach: width 7, kernel 3 and dilation 2 give 7 - 4 -
  // 1 = 2, so stride 1 has 3 positions and stride 2 has 2.
  const long long span_w = wp - static_cast<long long>(dilation_w) * (kernel_w - 1) - 1;
  const long long span_h = hp - static_cast<long long>(dilation_h) * (kernel_h - 1) - 1;
  // The division alone would round a small negative span up to one window
  // and read past the image.
  if (span_w < 0 || span_h < 0) {
    vexa_log(kLogError, "Unfold kernel %dx%d (dilation %dx%d) does not fit the padded input %dx%d",
             kernel_w, kernel_h, dilation_w, dilation_h, wp, hp);
    return -1;
  }
  const long long npw = span_w / stride_w + 1;
  const long long nph = span_h / stride_h + 1;
  const long long maxk = static_cast<long long>(kernel_w) * kernel_h;
  const long long outw = npw * nph;
  const long long outh = maxk * channels;
  // Both sides must fit the int that create takes; once they do, their product stays below 2^62
  // and can be compared with the limit without overflow.
  if (outw < 1 || outh < 1 || outw > INT_MAX || outh > INT_MAX ||
      static_cast<unsigned long long>(outw) * outh > (1ULL << 40))
    return -100;
  top_blob.create(static_cast<int>(outw), static_cast<int>(outh), padded.elemsize, opt.blob_alloc);
  if (top_blob.empty())
    return -100;

  float* out = static_cast<float*>(top_blob.data);
  const int sw = stride_w;
  for (int c = 0; c < channels; c++) {
    const float* chan = static_cast<const float*>(padded.data) + c * padded.cstep;
    for (int ky = 0; ky < kernel_h; ky++) {
      for (int kx = 0; kx < kernel_w; kx++) {
        for (long long py = 0; py < nph; py++) {
          // Rows of a channel lie wp floats apart, channels cstep apart. With dilation 1 and
          // stride 2, kernel row 1 of window row 2 reads image row 1 + 4 = 5.
          const float* row = chan + (ky * static_cast<long long>(dilation_h) + py * stride_h) * wp +
                             static_cast<long long>(kx) * dilation_w;
          int px = 0;
          // Same copy as the loop after it, eight at a time: 19 positions take two rounds here and
          // three single steps there.
          for (; px + 8 <= npw; px += 8) {
            out[0] = row[px * sw];
            out[1] = row[(px + 1) * sw];
            out[2] = row[(px + 2) * sw];
            out[3] = row[(px + 3) * sw];
            out[4] = row[(px + 4) * sw];
            out[5] = row[(px + 5) * sw];
            out[6] = row[(px + 6) * sw];
            out[7] = row[(px + 7) * sw];
            out += 8;
          }
          for (; px < npw; px++)
            *out++ = row[px * sw];
        }
      }
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
