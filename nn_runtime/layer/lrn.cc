/*
 * Divides each value by a power of the scaled sum of squares around it, in place. The window runs
 * either across neighbouring channels or over a square inside one plane. In both cases the squares
 * are first copied to temporary blobs, so that overwriting values cannot disturb later sums. The
 * within-channel path pads those squares with zeros, builds a table of window offsets for the
 * padded width and runs a kernel chosen by the table's integer type. Allocation failures come back
 * as -100, before a value has been changed.
 */
#include "nn_runtime/layer/lrn.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

LRN::LRN() : region_kind(kAcrossChannels), window_size(5), alpha(1.f), beta(0.75f), bias(1.f) {
  single_blob_io = true;
  supports_in_place = true;
}

LRN::~LRN() = default;

int LRN::load_param(const ParamDict& pd) {
  region_kind = pd.get_int(0, 0);
  window_size = pd.get_int(1, 5);
  alpha = pd.get_float(2, 1.f);
  beta = pd.get_float(3, 0.75f);
  bias = pd.get_float(4, 1.f);
  // The scale divides by the window, and a window must hold the value.
  if (window_size < 1) {
    vexa_log(kLogError, "LRN window_size %d must be at least 1", window_size);
    return -1;
  }
  return 0;
}

// d counts only for 4-D blobs. The result excludes padding between channels, so callers step
// through the blob by cstep but through their own sums by this count.
size_t LRN::values_per_channel(const Mat& blob) {
  if (blob.dims == 1)
    return blob.w;
  const size_t d = blob.dims == 4 ? blob.d : 1;
  return static_cast<size_t>(blob.w) * blob.h * d;
}

// Blobs of one or two dims are treated as a single channel, so their across-channel window holds
// just the value itself.
int LRN::channels_of(const Mat& blob) {
  return blob.dims >= 3 ? blob.c : 1;
}

int LRN::across_channel_sums(const Mat& blob, Mat& sums, const NetOptions& opt) const {
  const size_t n = values_per_channel(blob);
  const int c = channels_of(blob);
  Mat squares;
  // Made as 2-D blobs with one row per channel, which is why row q starts at q * n and no cstep is
  // involved.
  squares.create(static_cast<int>(n), c, 4u, opt.temp_alloc);
  sums.create(static_cast<int>(n), c, 4u, opt.temp_alloc);
  if (squares.empty() || sums.empty())
    return -100;
  for (int q = 0; q < c; q++) {
    const float* x = static_cast<const float*>(blob.data) + q * blob.cstep;
    float* sq = static_cast<float*>(squares.data) + q * n;
    for (size_t i = 0; i < n; i++)
      sq[i] = x[i] * x[i];
  }
  // The loop below only adds, so the sums have to start at zero.
  std::memset(sums.data, 0, n * c * sizeof(float));
  // The window is symmetric, so an even size reaches one channel more than it says: 4 gives a half
  // of 2 and up to 5 channels.
  const int half = window_size / 2;
  for (int q = 0; q < c; q++) {
    float* ss = static_cast<float*>(sums.data) + q * n;
    // The window's channels that exist, in increasing order.
    const int first = q - std::min(half, q);
    // Clamping the distance rather than the index keeps q + half from overflowing for a huge
    // window. With window 5, 8 channels and q = 1, the range is 0 to 3.
    const int last = q + std::min(half, c - 1 - q);
    for (int p = first; p <= last; p++) {
      const float* sq = static_cast<const float*>(squares.data) + p * n;
      for (size_t i = 0; i < n; i++)
        ss[i] += sq[i];
    }
  }
  return 0;
}

int LRN::other_region(const Mat& blob, const NetOptions& opt) {
  Mat squares;
  squares.create(blob.w, blob.h, blob.c, blob.elemsize, opt.temp_alloc);
  return squares.empty() ? -100 : 0;
}

// Writes the squares of all planes, each bordered with zeros, so that a window at the edge reads
// zeros instead of needing a bounds test. The slices of a 4-D blob become separate channels of the
// result.
int LRN::padded_squares(const Mat& blob, Mat& padded, const NetOptions& opt) const {
  const int w = blob.w;
  const int h = blob.dims >= 2 ? blob.h : 1;
  // Counted in 64 bits because channels times slices may exceed an int, which is what the Mat
  // takes.
  const long long planes = 1LL * channels_of(blob) * (blob.dims == 4 ? blob.d : 1);
  if (planes > INT_MAX)
    return -100;
  const size_t plane = static_cast<size_t>(w) * h;
  Mat squares;
  squares.create(w, h, static_cast<int>(planes), 4u, opt.temp_alloc);
  if (squares.empty())
    return -100;
  // A channel's slices lie one after another: plane k of the blob is slice
  // k mod d of channel k / d.
  const int slices = blob.dims == 4 ? blob.d : 1;
  for (long long k = 0; k < planes; k++) {
    const float* x =
        static_cast<const float*>(blob.data) + (k / slices) * blob.cstep + (k % slices) * plane;
    float* sq = static_cast<float*>(squares.data) + k * squares.cstep;
    for (size_t i = 0; i < plane; i++)
      sq[i] = x[i] * x[i];
  }
  // A window of one value reaches no neighbour, so the squares serve without a border.
  const int n = window_size;
  if (n < 2) {
    padded = squares;
    return 0;
  }
  // The padded copy is scratch too, so it is taken from the temporary allocator, and the layout
  // must stay unpacked for the offsets to hold.
  NetOptions pad_opt = opt;
  pad_opt.blob_alloc = opt.temp_alloc;
  pad_opt.packing_layout = false;
  // The borders add up to n - 1, so each value has a full window: n = 5 pads 2 and 2, n = 4 pads 2
  // and 1.
  const int before = n / 2;
  const int after = n - n / 2 - 1;
  padded.release();
  if (copy_pad_border(squares, padded, before, after, before, after, 0, 0.f, pad_opt) != 0 ||
      padded.empty())
    return -100;
  return 0;
}

// Tests the last and largest offset, (n - 1) * wp + (n - 1). For n = 5 and a padded width of 12
// that is 52.
bool LRNWindowOffsets::fits_int(int n, int wp) {
  return n < 1 || 1LL * (n - 1) * wp + (n - 1) <= INT_MAX;
}

namespace {

template <typename Offset>
Offset* make_window_offsets(int n, int wp) {
  // The byte size of the table is checked before allocating, since n * n entries can exceed size_t
  // where that is 32 bits wide.
  const unsigned long long count = 1ULL * n * n;
  if (count > SIZE_MAX / sizeof(Offset))
    return nullptr;
  Offset* table = new (std::nothrow) Offset[count]();
  if (!table)
    return nullptr;
  // Offsets run row by row from the window's top left corner: n = 3 and wp = 12 give 0, 1, 2, 12,
  // 13, 14, 24, 25, 26. The multiplication is done in Offset, so fits_int must have allowed the
  // narrow type.
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < n; j++)
      table[static_cast<size_t>(i) * n + j] = static_cast<Offset>(i) * wp + j;
  }
  return table;
}

}  // namespace

// At most one of the two tables is built. If n is below 1 or the allocation fails there is none,
// which callers detect with made().
LRNWindowOffsets::LRNWindowOffsets(int n, int wp) {
  if (n < 1)
    return;
  if (fits_int(n, wp))
    narrow_ = make_window_offsets<int32_t>(n, wp);
  else
    wide_ = make_window_offsets<int64_t>(n, wp);
}

// The object owns its tables; deleting the null one does nothing.
LRNWindowOffsets::~LRNWindowOffsets() {
  delete[] narrow_;
  delete[] wide_;
}

bool LRNWindowOffsets::made() const {
  return narrow_ || wide_;
}

const int32_t* LRNWindowOffsets::narrow() const {
  return narrow_;
}

const int64_t* LRNWindowOffsets::wide() const {
  return wide_;
}

float LRN::window_area_reciprocal(int n) {
  // The product is formed in 64 bits because n * n passes the int range from n = 46341 on.
  return 1.f / static_cast<float>(1LL * n * n);
}

LRN::WithinPlanes LRN::within_planes(const Mat& blob, const Mat& padded) const {
  WithinPlanes p;
  // padded has one channel per plane, so this is channels times slices for a 4-D blob.
  p.count = padded.c;
  p.w = blob.w;
  p.h = blob.dims >= 2 ? blob.h : 1;
  p.padded_w = padded.w;
  p.window_values = static_cast<size_t>(window_size) * window_size;
  p.area_reciprocal = window_area_reciprocal(window_size);
  return p;
}

// Uses the same plane numbering as padded_squares, and the two must stay in step: with 3 slices
// per channel, plane 7 is slice 1 of channel 2.
float* LRN::plane_values(const Mat& blob, int k) {
  const int slices = blob.dims == 4 ? blob.d : 1;
  const size_t plane = static_cast<size_t>(blob.w) * (blob.dims >= 2 ? blob.h : 1);
  return static_cast<float*>(blob.data) + (k / slices) * blob.cstep + (k % slices) * plane;
}

const float* LRN::plane_squares(const Mat& padded, int k) {
  return static_cast<const float*>(padded.data) + static_cast<size_t>(k) * padded.cstep;
}

namespace {

// The within-channel normalisation over `padded` (LRN::padded_squares) with
// the table's window sums, added one by one in table order.
template <typename Offset>
void normalise_within(const LRN& layer,
                      Mat& blob,
                      const Mat& padded,
                      const Offset* offsets,
                      bool fused) {
  const LRN::WithinPlanes p = layer.within_planes(blob, padded);
  for (int k = 0; k < p.count; k++) {
    float* x = LRN::plane_values(blob, k);
    const float* sq = LRN::plane_squares(padded, k);
    for (int y = 0; y < p.h; y++) {
      for (int x0 = 0; x0 < p.w; x0++) {
        // Position (x0, y) of the padded plane is the window's top left corner, not its centre:
        // the border in front has already shifted the value itself by window_size / 2 both ways.
        const float* corner = sq + static_cast<size_t>(y) * p.padded_w + x0;
        float sum = 0.f;
        for (size_t i = 0; i < p.window_values; i++)
          sum += corner[offsets[i]];
        // The fused form rounds once where the other rounds the product and the sum, so results
        // may differ in the last bits.
        const float base = fused ? std::fma(p.area_reciprocal, sum * layer.alpha, layer.bias)
                                 : sum * layer.alpha * p.area_reciprocal + layer.bias;
        x[y * p.w + x0] *= std::pow(base, -layer.beta);
      }
    }
  }
}

}  // namespace

// Callers may supply their own pair of kernels, one per offset type; with null the one-by-one
// loops above are used.
int LRN::within_channel(Mat& blob,
                        const NetOptions& opt,
                        bool fused,
                        const WithinKernels* kernels) const {
  static constexpr WithinKernels kOneByOne = {&normalise_within<int32_t>,
                                              &normalise_within<int64_t>};
  const WithinKernels& run = kernels ? *kernels : kOneByOne;
  Mat padded;
  if (padded_squares(blob, padded, opt) != 0)
    return -100;
  // The table depends on the padded width, so it can only be built after the padding.
  const LRNWindowOffsets offsets(window_size, padded.w);
  if (!offsets.made())
    return -100;
  if (offsets.narrow())
    run.narrow(*this, blob, padded, offsets.narrow(), fused);
  else
    run.wide(*this, blob, padded, offsets.wide(), fused);
  return 0;
}

int LRN::forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const {
  if (bottom_top_blob.empty() || bottom_top_blob.dims < 1 || bottom_top_blob.dims > 4)
    return -100;
  if (region_kind == kWithinChannel)
    return within_channel(bottom_top_blob, opt, false);
  // For other region kinds the values stay as they are; the result tells only whether a temporary
  // blob of the input's size could be made.
  if (region_kind != kAcrossChannels)
    return other_region(bottom_top_blob, opt);
  Mat sums;
  if (across_channel_sums(bottom_top_blob, sums, opt) != 0)
    return -100;
  const size_t n = values_per_channel(bottom_top_blob);
  // The divisor is the full window size even at the first and last channels, where fewer channels
  // are summed. With window 5, alpha 1 and bias 1, a sum of 10 gives a base of 3, and the value is
  // multiplied by 3 to the power -beta.
  const float scale_reciprocal = 1.f / static_cast<float>(window_size);
  for (int q = 0; q < channels_of(bottom_top_blob); q++) {
    float* x = static_cast<float*>(bottom_top_blob.data) + q * bottom_top_blob.cstep;
    const float* ss = static_cast<const float*>(sums.data) + q * n;
    for (size_t i = 0; i < n; i++)
      x[i] *= std::pow(ss[i] * alpha * scale_reciprocal + bias, -beta);
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
