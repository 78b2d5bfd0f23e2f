/*
 * Converts between a vector and a matrix diagonal: a 1-D bottom is spread along diagonal k of a
 * zeroed square, and a 2-D bottom has its diagonal k read out into a vector. Both directions start
 * at the same cell, row0 and col0, and step one row and one column at a time. Values are moved as
 * raw 32-bit words, so their bits stay unchanged.
 */
#include "nn_runtime/layer/diag.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

Diag::Diag() : diagonal(0) {
  single_blob_io = true;
}

int Diag::load_param(const ParamDict& pd) {
  diagonal = pd.get_int(0, 0);
  return 0;
}

int Diag::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  // In 64 bits: |k| and the sizes derived from it must not wrap.
  // Values move as 4-byte words: other element sizes would be overrun.
  if (bottom_blob.elemsize != 4 && (bottom_blob.dims == 1 || bottom_blob.dims == 2)) {
    vexa_log(kLogError, "Diag takes 4-byte elements, not %zu-byte ones", bottom_blob.elemsize);
    return -1;
  }
  const long long k = diagonal;
  // Positive k starts to the right, negative k further down: 1 gives row 0, column 1, and -2 gives
  // row 2, column 0.
  const long long row0 = std::max(-k, 0LL);
  const long long col0 = std::max(k, 0LL);
  if (bottom_blob.dims == 1) {
    const long long w = bottom_blob.w;
    const long long n = w + (k < 0 ? -k : k);
    // The INT_MAX test comes first, so the product cannot wrap and the casts to int below keep
    // their value.
    if (n > INT_MAX || static_cast<unsigned long long>(n) * n > SIZE_MAX / 8)
      return -100;
    top_blob.create(static_cast<int>(n), static_cast<int>(n), bottom_blob.elemsize, opt.blob_alloc);
    if (top_blob.empty())
      return -100;
    std::memset(top_blob.data, 0, static_cast<size_t>(n) * n * top_blob.elemsize);
    const uint32_t* in = static_cast<const uint32_t*>(bottom_blob.data);
    uint32_t* out = static_cast<uint32_t*>(top_blob.data);
    // For w = 3 and k = -1, n is 4 and the values land at 4, 9 and 14.
    for (long long i = 0; i < w; i++)
      out[(i + row0) * n + i + col0] = in[i];
    return 0;
  }
  if (bottom_blob.dims == 2) {
    const long long w = bottom_blob.w;
    const long long h = bottom_blob.h;
    // Diagonals from lo to hi have the full length min(w, h). With w 5 and h 3, k from 0 to 2
    // gives 3, while k = 3 and k = -1 give 2.
    const long long lo = std::min(w - h, 0LL);
    const long long hi = std::max(w - h, 0LL);
    long long len = 0;
    if (lo <= k && k <= hi)
      len = std::min(w, h);
    else if (-h < k && k < lo)
      len = h + k;
    else if (k > hi)
      len = std::max(w - k, 0LL);
    top_blob.create(static_cast<int>(len), bottom_blob.elemsize, opt.blob_alloc);
    // A diagonal outside the matrix has length 0, and an empty top is then the correct result, not
    // a failed allocation.
    if (top_blob.empty())
      return len > 0 ? -100 : 0;
    const uint32_t* in = static_cast<const uint32_t*>(bottom_blob.data);
    uint32_t* out = static_cast<uint32_t*>(top_blob.data);
    for (long long i = 0; i < len; i++)
      out[i] = in[(i + row0) * w + i + col0];
    return 0;
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
