#include "nn_runtime/layer/reshape.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"

namespace mirava {
namespace vexa {
namespace {

// The input moved to channel-last order (see forward); 4-byte scalars.
Mat reshape_channel_last(const Mat& in, const NetOptions& opt) {
  Mat p;
  const size_t e = in.elemsize;
  if (in.dims == 1)
    return in;
  if (in.dims == 2) {
    p.create(in.h, in.w, e, opt.temp_alloc);
    if (p.empty())
      return p;
    for (int y = 0; y < in.h; y++) {
      for (int x = 0; x < in.w; x++) {
        std::memcpy(
            static_cast<unsigned char*>(p.data) + (static_cast<size_t>(x) * in.h + y) * e,
            static_cast<const unsigned char*>(in.data) + (static_cast<size_t>(y) * in.w + x) * e,
            e);
      }
    }
    return p;
  }
  // 3-D (w, h, c) → (c, w, h channels); 4-D (w, h, d, c) → (c, w, h, d).
  if (in.dims == 3)
    p.create(in.c, in.w, in.h, e, opt.temp_alloc);
  else
    p.create(in.c, in.w, in.h, in.d, e, opt.temp_alloc);
  if (p.empty())
    return p;
  for (int q = 0; q < in.c; q++) {
    const unsigned char* channel = static_cast<const unsigned char*>(in.data) + q * in.cstep * e;
    for (int z = 0; z < in.d; z++) {
      for (int y = 0; y < in.h; y++) {
        for (int x = 0; x < in.w; x++) {
          // p(channel z, depth y, row x, column q); 3-D: p(channel y, row x, column q).
          const size_t to = in.dims == 3
                                ? y * p.cstep + static_cast<size_t>(x) * in.c + q
                                : z * p.cstep + (static_cast<size_t>(y) * in.w + x) * in.c + q;
          std::memcpy(static_cast<unsigned char*>(p.data) + to * e,
                      channel + ((static_cast<size_t>(z) * in.h + y) * in.w + x) * e, e);
        }
      }
    }
  }
  return p;
}

}  // namespace

Reshape::Reshape() : w(kAbsent), h(kAbsent), d(kAbsent), c(kAbsent), permute(0), ndim(0) {
  single_blob_io = true;
  supports_in_place = false;
}

Reshape::~Reshape() = default;

int Reshape::load_param(const ParamDict& pd) {
  w = pd.get_int(0, kAbsent);
  h = pd.get_int(1, kAbsent);
  d = pd.get_int(11, kAbsent);
  c = pd.get_int(2, kAbsent);
  permute = pd.get_int(3, 0);
  if (w == kAbsent)
    ndim = 0;
  else if (h == kAbsent)
    ndim = 1;
  else if (c == kAbsent)
    ndim = 2;
  else if (d == kAbsent)
    ndim = 3;
  else
    ndim = 4;
  return 0;
}

bool Reshape::resolve_shape(const Mat& bottom, OutShape& out) const {
  const int p = bottom.packing > 0 ? bottom.packing : 1;
  const int64_t total = static_cast<int64_t>(bottom.w) * bottom.h * bottom.d * bottom.c * p;
  // The input's extents in scalars, for parameters of 0.
  const int in_w = bottom.dims == 1 ? bottom.w * p : bottom.w;
  const int in_h = bottom.dims == 2 ? bottom.h * p : bottom.h;
  const int in_c = bottom.dims >= 3 ? bottom.c * p : bottom.c;
  const int params[4] = {w, h, d, c};
  const int defaults[4] = {in_w, in_h, bottom.d, in_c};
  // Which of w, h, d, c this ndim uses.
  const bool used[4] = {true, ndim >= 2, ndim == 4, ndim >= 3};
  int extents[4] = {1, 1, 1, 1};
  int inferred = -1;
  int64_t known = 1;
  for (int a = 0; a < 4; a++) {
    if (!used[a])
      continue;
    int v = params[a] == 0 ? defaults[a] : params[a];
    if (v == -1) {
      if (inferred >= 0)
        return false;
      inferred = a;
      continue;
    }
    if (v < 1)
      return false;
    extents[a] = v;
    known *= v;
  }
  if (inferred >= 0) {
    if (known == 0 || total % known != 0 || total / known < 1)
      return false;
    extents[inferred] = static_cast<int>(total / known);
    known = total;
  }
  if (known != total || total > INT_MAX)
    return false;
  out.w = extents[0];
  out.h = extents[1];
  out.d = extents[2];
  out.c = extents[3];
  return true;
}

int Reshape::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  if (ndim == 0) {
    if (permute == 1)
      return -100;
    return top_blob.empty() ? -100 : 0;
  }
  // Packed blobs are the x86 classes' (the net hands this class packing 1).
  if (bottom_blob.packing != 1)
    return -1;
  // A shape that is not one of the input's scalars has no output (the
  // reshape of its element count would come out empty).
  OutShape s;
  if (!resolve_shape(bottom_blob, s))
    return -100;
  const Mat bottom = bottom_blob;  // kept alive if the top is the bottom
  // The shared results: the extents agree where the storage layout depends
  // on them, and resolve_shape has checked the element count.
  if ((ndim == 1 && bottom.dims == 1) || (ndim == 2 && bottom.dims == 2 && bottom.h == s.h)) {
    top_blob = bottom;
    return 0;
  }
  if ((ndim == 3 && bottom.dims == 3 && bottom.c == s.c) ||
      (ndim == 4 && bottom.dims == 4 && bottom.c == s.c)) {
    top_blob = bottom;
    top_blob.w = s.w;
    top_blob.h = s.h;
    if (ndim == 4)
      top_blob.d = s.d;
    return 0;
  }
  if (permute != 1) {
    if (ndim == 1)
      top_blob = bottom.reshape(s.w, opt.blob_alloc);
    else if (ndim == 2)
      top_blob = bottom.reshape(s.w, s.h, opt.blob_alloc);
    else if (ndim == 3)
      top_blob = bottom.reshape(s.w, s.h, s.c, opt.blob_alloc);
    else
      top_blob = bottom.reshape(s.w, s.h, s.d, s.c, opt.blob_alloc);
    return top_blob.empty() ? -100 : 0;
  }
  const Mat p = reshape_channel_last(bottom, opt);
  if (p.empty())
    return -100;
  if (ndim == 1) {
    top_blob = p.reshape(s.w, opt.blob_alloc);
    return top_blob.empty() ? -100 : 0;
  }
  Mat t;
  if (ndim == 2)
    t = p.reshape(s.h, s.w, opt.temp_alloc);
  else if (ndim == 3)
    t = p.reshape(s.c, s.w, s.h, opt.temp_alloc);
  else
    t = p.reshape(s.c, s.w, s.h, s.d, opt.temp_alloc);
  if (t.empty())
    return -100;
  const size_t e = bottom.elemsize;
  Mat out;
  if (ndim == 2)
    out.create(s.w, s.h, e, opt.blob_alloc);
  else if (ndim == 3)
    out.create(s.w, s.h, s.c, e, opt.blob_alloc);
  else
    out.create(s.w, s.h, s.d, s.c, e, opt.blob_alloc);
  if (out.empty())
    return -100;
  const unsigned char* in = static_cast<const unsigned char*>(t.data);
  unsigned char* to = static_cast<unsigned char*>(out.data);
  if (ndim == 2) {
    // top(row i, column j) = t(row j, column i).
    for (int i = 0; i < s.h; i++) {
      for (int j = 0; j < s.w; j++)
        std::memcpy(to + (static_cast<size_t>(i) * s.w + j) * e,
                    in + (static_cast<size_t>(j) * s.h + i) * e, e);
    }
  } else {
    // top(channel q, depth z, row i, column j) = t(channel z, depth i, row j,
    // column q); 3-D: top(q, i, j) = t(channel i, row j, column q).
    for (int q = 0; q < s.c; q++) {
      for (int z = 0; z < s.d; z++) {
        for (int i = 0; i < s.h; i++) {
          for (int j = 0; j < s.w; j++) {
            const size_t from = ndim == 3
                                    ? i * t.cstep + static_cast<size_t>(j) * s.c + q
                                    : z * t.cstep + (static_cast<size_t>(i) * s.w + j) * s.c + q;
            const size_t into = q * out.cstep + ((static_cast<size_t>(z) * s.h + i) * s.w + j);
            std::memcpy(to + into * e, in + from * e, e);
          }
        }
      }
    }
  }
  top_blob = out;
  return 0;
}

}  // namespace vexa
}  // namespace mirava
