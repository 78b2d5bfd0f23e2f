/*
 * Pools each row of a plane on its own, by maximum or average, and never mixes rows. load_param
 * stores the settings, and forward tries the modes in a fixed order: the whole row to one value,
 * then a fixed number of proportional bins, then a sliding window. Only the window mode pads: it
 * works out the amounts before and after the row, borders a scratch copy when needed, and slides
 * over that copy.
 */
#include "nn_runtime/layer/pooling1d.h"

#include <cfloat>

#include "nn_runtime/layer/internal/checked_count.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

Pooling1D::Pooling1D()
    : pool_method(0),
      kernel_w(0),
      stride_w(1),
      pad_left(0),
      pad_right(0),
      pool_whole_input(0),
      padding_mode(0),
      average_includes_padding(0),
      adaptive_output(0),
      adaptive_w(0) {
  single_blob_io = true;
  supports_in_place = false;
}

Pooling1D::~Pooling1D() = default;

// All fields are stored before the checks, so they hold the new values even after -1. The right
// pad falls back on the left one.
int Pooling1D::load_param(const ParamDict& pd) {
  pool_method = pd.get_int(0, 0);
  kernel_w = pd.get_int(1, 0);
  stride_w = pd.get_int(2, 1);
  pad_left = pd.get_int(3, 0);
  pad_right = pd.get_int(14, pad_left);
  pool_whole_input = pd.get_int(4, 0);
  padding_mode = pd.get_int(5, 0);
  average_includes_padding = pd.get_int(6, 0);
  adaptive_output = pd.get_int(7, 0);
  adaptive_w = pd.get_int(8, 0);
  // An unknown method would leave the output unwritten.
  if (pool_method != 0 && pool_method != 1) {
    vexa_log(kLogError, "Pooling1D %s: pool_method %d is neither 0 nor 1", name.c_str(),
             pool_method);
    return -1;
  }
  // The sliding window divides by stride_w and reads kernel_w cells.
  const bool sliding = !pool_whole_input && !adaptive_output;
  if (sliding && (kernel_w < 1 || stride_w < 1)) {
    vexa_log(kLogError, "Pooling1D %s: kernel_w %d and stride_w %d must be at least 1",
             name.c_str(), kernel_w, stride_w);
    return -1;
  }
  return 0;
}

int Pooling1D::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  // The loops read cells as single floats and step from row to row by exactly w, which fits only
  // unpacked 4-byte data of at most two dims.
  if (bottom_blob.dims > 2 || bottom_blob.packing != 1 || bottom_blob.elemsize != 4u) {
    vexa_log(kLogError, "Pooling1D %s: the input must be a plain 2-D fp32 blob", name.c_str());
    return -1;
  }
  if (bottom_blob.empty())
    return -100;
  const int w = bottom_blob.w;
  const int h = bottom_blob.h;
  const float* in = static_cast<const float*>(bottom_blob.data);
  const bool average = pool_method == 1;

  if (pool_whole_input) {
    // One value per row, so the result is 1-D with h entries.
    top_blob.create(h, bottom_blob.elemsize, opt.blob_alloc);
    if (top_blob.empty())
      return -100;
    float* out = static_cast<float*>(top_blob.data);
    const float reciprocal = 1.f / w;
    for (int q = 0; q < h; q++) {
      const float* row = in + static_cast<size_t>(q) * w;
      if (average) {
        float sum = 0.f;
        for (int i = 0; i < w; i++)
          sum += row[i];
        out[q] = sum * reciprocal;
      } else {
        float value = row[0];
        for (int i = 1; i < w; i++)
          value = row[i] > value ? row[i] : value;
        out[q] = value;
      }
    }
    return 0;
  }

  if (adaptive_output) {
    // Guards the divisions by adaptive_w below. There is no keep-size value here: every size below
    // 1 fails.
    if (adaptive_w < 1)
      return -100;
    top_blob.create(adaptive_w, h, bottom_blob.elemsize, opt.blob_alloc);
    if (top_blob.empty())
      return -100;
    float* out = static_cast<float*>(top_blob.data);
    for (int q = 0; q < h; q++) {
      const float* row = in + static_cast<size_t>(q) * w;
      for (int i = 0; i < adaptive_w; i++) {
        // Floor of the start, ceiling of the end: 7 cells into 3 bins gives cells 0-2, 2-4 and
        // 4-6. Bins may share a cell and always hold at least one, so the average never divides by
        // 0. The products are in 64 bits because index times width can pass an int.
        const int start = static_cast<int>(1LL * i * w / adaptive_w);
        const int end = static_cast<int>((1LL * (i + 1) * w + adaptive_w - 1) / adaptive_w);
        float value;
        if (average) {
          float sum = 0.f;
          for (int p = start; p < end; p++)
            sum += row[p];
          value = sum / (end - start);
        } else {
          value = row[start];
          for (int p = start + 1; p < end; p++)
            value = row[p] > value ? row[p] : value;
        }
        out[static_cast<size_t>(q) * adaptive_w + i] = value;
      }
    }
    return 0;
  }

  long long before = 0;
  long long after = 0;
  bool pad = false;
  if (padding_mode == 0) {
    // What the last whole stride leaves over. Width 10, kernel 3, stride 2, no pads: 7 % 2 = 1, so
    // 2 - 1 = 1 cell is added after the row, and 11 cells give 5 windows instead of 4.
    const long long tail = (1LL * w + pad_left + pad_right - kernel_w) % stride_w;
    before = pad_left;
    after = pad_right + (tail != 0 ? stride_w - tail : 0);
    pad = true;
  } else if (padding_mode == 1) {
    before = pad_left;
    after = pad_right;
    pad = true;
  } else if (padding_mode == 2 || padding_mode == 3) {
    // Pads for ceil(w / stride_w) outputs. Width 5, kernel 4, stride 2 needs 3 - 0 = 3 cells: mode
    // 2 puts 1 before and 2 after, mode 3 puts 2 before and 1 after. A total of 0 or less leaves
    // the row unpadded.
    const int total = kernel_w - 1 - (w - 1) % stride_w;
    if (total > 0) {
      before = padding_mode == 2 ? total / 2 : total - total / 2;
      after = total - before;
      pad = true;
    }
  }
  // A negative amount goes to the border as it is: it refuses it.
  if (before >= 0 && after >= 0 && checked_extent({w, before, after}) < 0) {
    vexa_log(kLogError, "Pooling1D %s: %d positions with pads %d and %d pass an int", name.c_str(),
             w, pad_left, pad_right);
    return -1;
  }
  // Without padding the window reads the input itself, so nothing below may write through
  // `padded`.
  Mat padded = bottom_blob;
  if (pad) {
    NetOptions scratch = opt;
    scratch.blob_alloc = opt.temp_alloc;
    // Neutral for each method: 0 leaves a sum unchanged, and -FLT_MAX cannot beat a finite cell.
    const float value = average ? 0.f : -FLT_MAX;
    Mat bordered;
    // Top and bottom amounts are 0 because rows are pooled independently. For amounts that are not
    // negative, the extent check above also makes the casts to int lossless.
    copy_pad_border(bottom_blob, bordered, 0, 0, static_cast<int>(before), static_cast<int>(after),
                    0, value, scratch);
    if (bordered.empty())
      return -100;
    padded = bordered;
  }
  const int padded_w = padded.w;
  // The truncating division would make one window past the row's end.
  if (padded_w < kernel_w)
    return -100;
  const int outw = (padded_w - kernel_w) / stride_w + 1;
  top_blob.create(outw, h, bottom_blob.elemsize, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  const float* padded_in = static_cast<const float*>(padded.data);
  float* out = static_cast<float*>(top_blob.data);
  // The cells an average leaves out are those of the pad parameters, not of
  // the amounts padded.
  const int limit = padding_mode == 0 ? w + pad_left + pad_right : padded_w;
  const float reciprocal = 1.f / kernel_w;
  for (int q = 0; q < h; q++) {
    const float* row = padded_in + static_cast<size_t>(q) * padded_w;
    for (int i = 0; i < outw; i++) {
      const int first = i * stride_w;
      float value;
      if (!average) {
        value = row[first];
        for (int k = 1; k < kernel_w; k++)
          value = row[first + k] > value ? row[first + k] : value;
      } else if (average_includes_padding) {
        float sum = 0.f;
        for (int k = 0; k < kernel_w; k++)
          sum += row[first + k];
        // Divides by the full kernel width, so padded zeros pull the average down at the row's
        // ends.
        value = sum * reciprocal;
      } else {
        float sum = 0.f;
        int count = 0;
        for (int k = 0; k < kernel_w; k++) {
          const int p = first + k;
          if (p < pad_left)
            continue;
          if (p >= limit - pad_right)
            break;
          sum += row[p];
          count++;
        }
        // Divides by the cells really summed: a window of 3 over one left pad and the values 3 and
        // 5 gives 8 / 2 = 4, not 8 / 3.
        value = sum / count;
      }
      out[static_cast<size_t>(q) * outw + i] = value;
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
