/*
 * Reduces each channel plane to maxima or averages: over the whole plane, over proportional bins,
 * or over a sliding window on a padded plane. load_param fixes the mode, and forward tests for
 * global first, then adaptive, then falls through to the window. The window path asks
 * border_amounts how much to add, lets pad_input make the padded plane, checks that a window fits,
 * and uses inside_bounds to tell input cells from padding when averaging. A packed blob is
 * bordered in two steps, begin_packed_border first and then border_packed_channel with the same
 * plan. After loading, the methods only read the parameters.
 */
#include "nn_runtime/layer/pooling.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "nn_runtime/layer/internal/checked_count.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {}  // namespace

// The window starts at 0 x 0, which load_param refuses for window pooling, so the parameters must
// be loaded or set before a window forward.
Pooling::Pooling()
    : pool_type(kMax),
      kernel_w(0),
      kernel_h(0),
      stride_w(1),
      stride_h(1),
      pad_left(0),
      pad_right(0),
      pad_top(0),
      pad_bottom(0),
      global_pool(0),
      pad_scheme(kPadFull),
      avg_include_pad(0),
      adaptive_pool(0),
      adaptive_out_w(0),
      adaptive_out_h(0) {
  single_blob_io = true;
}

Pooling::~Pooling() = default;

// Stores every parameter before checking any, so a refused call still leaves the new values in the
// fields.
int Pooling::load_param(const ParamDict& pd) {
  pool_type = pd.get_int(0, 0);
  kernel_w = pd.get_int(1, 0);
  kernel_h = pd.get_int(11, kernel_w);
  stride_w = pd.get_int(2, 1);
  stride_h = pd.get_int(12, stride_w);
  pad_left = pd.get_int(3, 0);
  pad_right = pd.get_int(14, pad_left);
  // Missing pads fall back in a chain: right on left, top on left, bottom on top. Left 1 alone
  // gives 1 on all four sides; left 1 with top 2 gives 1 at the sides and 2 above and below. The
  // top must therefore be read before the bottom.
  pad_top = pd.get_int(13, pad_left);
  pad_bottom = pd.get_int(15, pad_top);
  global_pool = pd.get_int(4, 0);
  pad_scheme = pd.get_int(5, 0);
  avg_include_pad = pd.get_int(6, 0);
  adaptive_pool = pd.get_int(7, 0);
  adaptive_out_w = pd.get_int(8, 0);
  adaptive_out_h = pd.get_int(18, adaptive_out_w);

  // The pooling loops test only for kMax or take the other branch, so any other value would run as
  // an average if it got past this point.
  if (pool_type != kMax && pool_type != kAverage) {
    vexa_log(kLogError, "Pooling pool_type %d is neither max (0) nor average (1)", pool_type);
    return -1;
  }
  // Global and adaptive pooling use neither window nor strides, so a kernel left at 0 is valid for
  // them.
  if (global_pool != 0 || adaptive_pool != 0)
    return 0;
  // The size formulas divide by the strides, and a window must hold an element.
  if (kernel_w < 1 || kernel_h < 1 || stride_w < 1 || stride_h < 1) {
    vexa_log(kLogError, "Pooling window %dx%d stride %dx%d must be at least 1", kernel_w, kernel_h,
             stride_w, stride_h);
    return -1;
  }
  return 0;
}

// Turns the scheme into four amounts without touching any blob, so the packed and unpacked paths
// pad alike. An unknown scheme leaves all four at 0 and still returns 0.
int Pooling::border_amounts(int w, int h, Border& border) const {
  border = {0, 0, 0, 0};
  if (pad_scheme == kPadFull || pad_scheme == kPadExplicit) {
    if (pad_left < 0 || pad_right < 0 || pad_top < 0 || pad_bottom < 0) {
      // The border refuses a negative amount whatever the others are, so
      // the tail is left out.
      border = {pad_top, pad_bottom, pad_left, pad_right};
      return 0;
    }
    const int explicit_w = checked_extent({w, pad_left, pad_right});
    const int explicit_h = checked_extent({h, pad_top, pad_bottom});
    if (explicit_w < 0 || explicit_h < 0)
      return refuse_padded_size(w, h);
    int wtail = 0, htail = 0;
    // Extends the plane so that no trailing cell is missed. Width 6, kernel 3, stride 2, no pads:
    // the remainder is 3 % 2 = 1, the tail 1, the padded width 7, and there are 3 outputs instead
    // of 2.
    if (pad_scheme == kPadFull) {
      // The remainder past the last whole step. A plane narrower than the
      // window gets the tail that completes one window, not a second window
      // of padding alone (a truncated remainder would be negative).
      int rw = (explicit_w - kernel_w) % stride_w;
      int rh = (explicit_h - kernel_h) % stride_h;
      // Width 2, kernel 3, stride 2: the remainder -1 wraps to 1, the tail is 1 and the padded
      // width 3 holds exactly one window.
      if (rw < 0)
        rw += stride_w;
      if (rh < 0)
        rh += stride_h;
      wtail = rw == 0 ? 0 : stride_w - rw;
      htail = rh == 0 ? 0 : stride_h - rh;
      // The tail comes on top of extents that were checked without it, so the sums are checked
      // again.
      if (checked_extent({explicit_w, wtail}) < 0 || checked_extent({explicit_h, htail}) < 0)
        return refuse_padded_size(w, h);
    }
    // The tail goes only to the bottom and right, which keeps the first window at the same origin
    // whatever the tail is.
    border = {pad_top, pad_bottom + htail, pad_left, pad_right + wtail};
    return 0;
  }
  if (pad_scheme == kPadSameEnd || pad_scheme == kPadSameStart) {
    // A stride wider than the window makes a total negative; it is handed
    // on as it is when the other axis needs padding (and the border
    // refuses it).
    const int wpad = kernel_w - 1 - (w - 1) % stride_w;
    const int hpad = kernel_h - 1 - (h - 1) % stride_h;
    if (wpad <= 0 && hpad <= 0)
      return 0;
    if (checked_extent({w, std::max(wpad, 0)}) < 0 || checked_extent({h, std::max(hpad, 0)}) < 0)
      return refuse_padded_size(w, h);
    const bool odd_at_end = pad_scheme == kPadSameEnd;
    // Only an odd total tells the two schemes apart: a total of 1 becomes 0 above and 1 below for
    // kPadSameEnd, 1 above and 0 below for kPadSameStart.
    border.top = odd_at_end ? hpad / 2 : hpad - hpad / 2;
    border.bottom = hpad - border.top;
    border.left = odd_at_end ? wpad / 2 : wpad - wpad / 2;
    border.right = wpad - border.left;
  }
  return 0;
}

int Pooling::refuse_padded_size(int w, int h) const {
  vexa_log(kLogError,
           "Pooling %s: a %dx%d plane with pads %d %d %d %d (scheme %d) passes an int's size",
           name.c_str(), w, h, pad_top, pad_bottom, pad_left, pad_right, pad_scheme);
  return -1;
}

// The value is neutral for the reduction: the lowest value cannot beat a finite input cell in a
// maximum, and 0 adds nothing to a sum.
float Pooling::pad_value(const Mat& bottom) const {
  if (pool_type != kMax)
    return 0.f;
  return bottom.elemsize == 1 ? -128.f : std::numeric_limits<float>::lowest();
}

// May hand back the input's own storage, so callers must treat `bordered` as read-only. Packed
// blobs run both packed steps here, one channel after another; the others go through
// copy_pad_border.
int Pooling::pad_input(const Mat& bottom, Mat& bordered, const NetOptions& opt) const {
  if (bottom.packing != 1) {
    PackedBorder plan;
    if (int code = begin_packed_border(bottom, bordered, opt, plan))
      return code;
    for (int q = 0; q < bottom.c; q++)
      border_packed_channel(bottom, bordered, plan, q);
    return 0;
  }
  bordered = bottom;
  Border border;
  if (border_amounts(bottom.w, bottom.h, border) != 0) {
    bordered = Mat();
    return -1;
  }
  // Schemes 2 and 3 without a total and the other schemes add nothing: the
  // window reads the input itself. The full and explicit schemes always go
  // through the border, whose pass-through shares the input when nothing
  // is added.
  if (!border.adds() && pad_scheme != kPadFull && pad_scheme != kPadExplicit)
    return 0;
  // The padded plane is scratch for one forward, so its allocator is swapped in a copy of the
  // options and the caller's stay as they are.
  NetOptions temp_opt = opt;
  temp_opt.blob_alloc = opt.temp_alloc;
  Mat padded;
  copy_pad_border(bottom, padded, border.top, border.bottom, border.left, border.right, 0,
                  pad_value(bottom), temp_opt);
  bordered = padded;
  return bordered.empty() ? -100 : 0;
}

// Decides everything about the border but writes no cell. When plan.copies comes back true, each
// channel of `bordered` holds undefined data until border_packed_channel has run for it.
int Pooling::begin_packed_border(const Mat& bottom,
                                 Mat& bordered,
                                 const NetOptions& opt,
                                 PackedBorder& plan) const {
  bordered = bottom;
  plan.value = pad_value(bottom);
  // Stays false on every early return, which turns later border_packed_channel calls into no-ops.
  plan.copies = false;
  if (border_amounts(bottom.w, bottom.h, plan.border) != 0) {
    bordered = Mat();
    return -1;
  }
  // As the border would: shared when nothing is added, refused for a
  // negative amount.
  if (!plan.border.adds())
    return 0;
  if (!plan.border.addable()) {
    bordered = Mat();
    return -100;
  }
  Mat out;
  // These sums fit an int: border_amounts has checked them for amounts that are not negative, and
  // addable() has just ruled out the others.
  out.create(bottom.w + plan.border.left + plan.border.right,
             bottom.h + plan.border.top + plan.border.bottom, bottom.c, bottom.elemsize,
             bottom.packing, opt.temp_alloc);
  if (out.empty()) {
    bordered = Mat();
    return -100;
  }
  bordered = out;
  plan.copies = true;
  return 0;
}

// Needs the `bordered` and plan that begin_packed_border made for this same bottom. It writes
// channel q alone, so calls for different channels touch separate planes.
void Pooling::border_packed_channel(const Mat& bottom,
                                    Mat& bordered,
                                    const PackedBorder& plan,
                                    int q) const {
  if (!plan.copies)
    return;
  // Every cell is written once: the border with the pad value in every
  // lane, the rest copied.
  const int p = bottom.packing;
  // All lengths are in floats, p per cell. With packing 8, width 4 and a left pad of 1, a row
  // starts with 8 pad floats and goes on with 32 copied ones.
  const Border& b = plan.border;
  const size_t row_floats = static_cast<size_t>(bordered.w) * p;
  const size_t in_row_floats = static_cast<size_t>(bottom.w) * p;
  const size_t left_floats = static_cast<size_t>(b.left) * p;
  const float* in = static_cast<const float*>(bottom.data) + q * bottom.cstep * p;
  float* row = static_cast<float*>(bordered.data) + q * bordered.cstep * p;
  std::fill(row, row + static_cast<size_t>(b.top) * row_floats, plan.value);
  row += static_cast<size_t>(b.top) * row_floats;
  for (int y = 0; y < bottom.h; y++, row += row_floats, in += in_row_floats) {
    std::fill(row, row + left_floats, plan.value);
    std::memcpy(row + left_floats, in, in_row_floats * sizeof(float));
    std::fill(row + left_floats + in_row_floats, row + row_floats, plan.value);
  }
  std::fill(row, row + static_cast<size_t>(b.bottom) * row_floats, plan.value);
}

// Recovers the scheme 0 tail from the padded size. Width 6 with pads 1 and 1, padded to 9, has a
// tail of 1, so the inside is columns 1 to 6, the range [1, 7). The same schemes subtract the pad
// parameters too, not the amounts they added: with those at 0, their padding counts as inside.
Pooling::InsideBounds Pooling::inside_bounds(int w, int h, int padded_w, int padded_h) const {
  int wtail = 0, htail = 0;
  if (pad_scheme == kPadFull) {
    wtail = padded_w - w - pad_left - pad_right;
    htail = padded_h - h - pad_top - pad_bottom;
  }
  return {pad_left, padded_w - pad_right - wtail, pad_top, padded_h - pad_bottom - htail};
}

// Must run before the output size is computed: integer division truncates toward zero, so a padded
// width of 2 with kernel 3 and stride 2 would still give -1 / 2 + 1 = 1 output, read past the
// row's end.
int Pooling::check_window(int padded_w, int padded_h) const {
  if (padded_w < kernel_w || padded_h < kernel_h) {
    vexa_log(kLogError, "Pooling window %dx%d is larger than the padded plane %dx%d", kernel_w,
             kernel_h, padded_w, padded_h);
    return -1;
  }
  return 0;
}

int Pooling::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  if (bottom_blob.dims < 1 || bottom_blob.dims > 3) {
    vexa_log(kLogError, "Pooling takes 1-D to 3-D blobs, not %d-D", bottom_blob.dims);
    return -1;
  }
  const int w = bottom_blob.w;
  const int h = bottom_blob.dims >= 2 ? bottom_blob.h : 1;
  const int channels = bottom_blob.dims == 3 ? bottom_blob.c : 1;
  const size_t elemsize = bottom_blob.elemsize;
  // 1-D and 2-D blobs are one plane of h rows.
  const Mat bottom = bottom_blob.dims == 3 ? bottom_blob : bottom_blob.reshape(w, h, 1);
  if (bottom.empty())
    return -100;

  if (global_pool != 0) {
    // The result is 1-D with one value per channel, so a 1-D or 2-D input gives a single value.
    top_blob.create(channels, elemsize, opt.blob_alloc);
    if (top_blob.empty())
      return -100;
    const int size = w * h;
    float* out = static_cast<float*>(top_blob.data);
    for (int q = 0; q < channels; q++) {
      const float* plane = static_cast<const float*>(bottom.data) + q * bottom.cstep;
      if (pool_type == kMax) {
        // Starting from a cell of the plane rather than from 0 keeps the maximum right when all
        // values are negative.
        float m = plane[0];
        for (int i = 0; i < size; i++)
          m = std::max(m, plane[i]);
        out[q] = m;
      } else {
        float sum = 0.f;
        for (int i = 0; i < size; i++)
          sum += plane[i];
        out[q] = size < 1 ? 0.f : sum * (1.f / size);
      }
    }
    return 0;
  }

  if (adaptive_pool != 0) {
    const int outw = adaptive_out_w == kKeepSize ? w : adaptive_out_w;
    const int outh = adaptive_out_h == kKeepSize ? h : adaptive_out_h;
    // At equal sizes each bin would hold exactly one cell, so the input is passed on as it is, and
    // a 1-D or 2-D blob keeps its dims.
    if (outw == w && outh == h) {
      top_blob = bottom_blob;
      return 0;
    }
    top_blob.create(outw, outh, channels, elemsize, opt.blob_alloc);
    if (top_blob.empty())
      return -100;
    for (int q = 0; q < channels; q++) {
      const float* plane = static_cast<const float*>(bottom.data) + q * bottom.cstep;
      float* out = static_cast<float*>(top_blob.data) + q * top_blob.cstep;
      for (int i = 0; i < outh; i++) {
        // The bins in 64 bits: an index times an extent passes an int long
        // before either does.
        const int ih0 = static_cast<int>(1LL * i * h / outh);
        const int ih1 = static_cast<int>((1LL * (i + 1) * h + outh - 1) / outh);
        float* out_row = out + static_cast<size_t>(i) * outw;
        for (int j = 0; j < outw; j++) {
          const int iw0 = static_cast<int>(1LL * j * w / outw);
          const int iw1 = static_cast<int>((1LL * (j + 1) * w + outw - 1) / outw);
          if (pool_type == kMax) {
            float m = plane[static_cast<size_t>(ih0) * w + iw0];
            for (int y = ih0; y < ih1; y++)
              for (int x = iw0; x < iw1; x++)
                m = std::max(m, plane[static_cast<size_t>(y) * w + x]);
            out_row[j] = m;
          } else {
            float sum = 0.f;
            for (int y = ih0; y < ih1; y++)
              for (int x = iw0; x < iw1; x++)
                sum += plane[static_cast<size_t>(y) * w + x];
            // Bins differ in size, so each has its own divisor; the product is taken in floats,
            // where it cannot overflow an int.
            out_row[j] = sum / (static_cast<float>(iw1 - iw0) * static_cast<float>(ih1 - ih0));
          }
        }
      }
    }
    return 0;
  }

  Mat padded;
  const int code = pad_input(bottom, padded, opt);
  if (code != 0)
    return code;
  const int padded_w = padded.w;
  const int padded_h = padded.h;
  if (check_window(padded_w, padded_h) != 0)
    return -1;
  // Counts whole windows only. Width 8 with kernel 3 and stride 2 gives 5 / 2 + 1 = 3, and column
  // 7 is read by none; the scheme 0 tail exists to avoid that.
  const int outw = (padded_w - kernel_w) / stride_w + 1;
  const int outh = (padded_h - kernel_h) / stride_h + 1;
  top_blob.create(outw, outh, channels, elemsize, opt.blob_alloc);
  if (top_blob.empty())
    return -100;

  const int kernel_area = kernel_w * kernel_h;
  std::vector<int> window_offsets(kernel_area);
  // Flat offsets from a window's top-left cell, valid only for this padded width: a 2x2 window on
  // width 7 reads 0, 1, 7 and 8.
  for (int ki = 0; ki < kernel_h; ki++)
    for (int kj = 0; kj < kernel_w; kj++)
      window_offsets[ki * kernel_w + kj] = ki * padded_w + kj;
  const InsideBounds inside = inside_bounds(w, h, padded_w, padded_h);
  const float area_reciprocal = 1.f / kernel_area;

  for (int q = 0; q < channels; q++) {
    const float* plane = static_cast<const float*>(padded.data) + q * padded.cstep;
    float* out = static_cast<float*>(top_blob.data) + q * top_blob.cstep;
    for (int i = 0; i < outh; i++) {
      for (int j = 0; j < outw; j++) {
        const int sy0 = i * stride_h;
        const int sx0 = j * stride_w;
        const float* origin = plane + sy0 * padded_w + sx0;
        float value;
        if (pool_type == kMax) {
          // The first cell may be padding; it holds the lowest value, so a larger input cell in
          // the window replaces it.
          value = origin[0];
          for (int k = 0; k < kernel_area; k++)
            value = std::max(value, origin[window_offsets[k]]);
        } else if (avg_include_pad != 0) {
          // Padding and tail count in the divisor: a 3x3 window over four input cells of 1 gives 4
          // / 9, where the branch below gives 4 / 4 = 1.
          float sum = 0.f;
          for (int k = 0; k < kernel_area; k++)
            sum += origin[window_offsets[k]];
          value = sum * area_reciprocal;
        } else {
          float sum = 0.f;
          int count = 0;
          for (int ki = 0; ki < kernel_h; ki++) {
            const int sy = sy0 + ki;
            // Rows and columns rise, so cells before the inside range are skipped and the first
            // one past it ends the loop.
            if (sy < inside.top)
              continue;
            if (sy >= inside.bottom)
              break;
            for (int kj = 0; kj < kernel_w; kj++) {
              const int sx = sx0 + kj;
              if (sx < inside.left)
                continue;
              if (sx >= inside.right)
                break;
              sum += plane[sy * padded_w + sx];
              count++;
            }
          }
          // A window wholly in the padding has no element: 0 / 0.
          value = sum / static_cast<float>(count);
        }
        out[i * outw + j] = value;
      }
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
