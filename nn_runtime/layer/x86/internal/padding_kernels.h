// The forward of the x86 Padding classes, written once and instantiated by
// each level's class:
//
//   int Padding_avx::forward(const Mat& b, Mat& t, const NetOptions& o) const {
//     return padding_x86::forward(*this, b, t, o, kRoutes);
//   }
//
// A packed blob is padded in its own layout when the pads along the packed
// axis (w of a 1-D blob, h of a 2-D blob, c of a 3-D blob) are whole packed
// elements; 4-D blobs pad depth, which is never packed. Each packed element
// is moved whole, so lanes never mix. Everything else (another packing or
// scalar width, channel padding with a non-constant mode, depth padding with
// one) is unpacked into scratch storage and padded by the generic class, and
// the top then comes out at packing 1. The 8-bit route keeps packing 8 and
// fills every lane with the truncated pad value: it does not use the
// per-channel values.
//
// Every function is a template over the calling class, so each instantiation
// carries the ISA namespace of that class. Include only from ISA files.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_PADDING_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_PADDING_KERNELS_H_

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nn_runtime/layer/padding.h"
#include "nn_runtime/layer/x86/internal/isa_inline.h"
#include "nn_runtime/layer/x86/internal/scratch_options.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace padding_x86 {

// The packings a class pads in place (a list ends at the first 0), and
// whether a packing-4 float blob whose padded axis is a multiple of 8 goes to
// the unpacking route (the levels that pack 8 would have packed it 8).
struct Routes {
  int fp32[4];
  bool unpack_fp32_p4_at_multiple_of_8;
};

// One packed element of `Bytes` bytes; copies compile to one vector move.
template <typename Self, size_t Bytes>
struct Element {
  unsigned char bytes[Bytes];
};

template <typename Self, size_t Bytes>
inline void fill_elements(Element<Self, Bytes>* out, size_t count, const Element<Self, Bytes>& v) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    out[i] = v;
    out[i + 1] = v;
    out[i + 2] = v;
    out[i + 3] = v;
    out[i + 4] = v;
    out[i + 5] = v;
    out[i + 6] = v;
    out[i + 7] = v;
  }
  for (; i < count; i++)
    out[i] = v;
}

// Writes outw × (top + h + bottom) elements: top full rows of `v`; per source
// row `left` fills, the row, `right` fills; bottom full rows of `v`.
template <typename Self, size_t Bytes>
void pad_plane_constant_packed(const Element<Self, Bytes>* src,
                               int w,
                               int h,
                               Element<Self, Bytes>* dst,
                               int outw,
                               int top,
                               int bottom,
                               int left,
                               int right,
                               const Element<Self, Bytes>& v) {
  fill_elements(dst, static_cast<size_t>(top) * outw, v);
  dst += static_cast<size_t>(top) * outw;
  for (int y = 0; y < h; y++) {
    fill_elements(dst, left, v);
    std::memcpy(dst + left, src, static_cast<size_t>(w) * Bytes);
    fill_elements(dst + left + w, right, v);
    src += w;
    dst += outw;
  }
  fill_elements(dst, static_cast<size_t>(bottom) * outw, v);
}

// One padded row of the replicate mode: edge elements repeated.
template <typename Self, size_t Bytes>
inline void replicate_row(const Element<Self, Bytes>* row,
                          int w,
                          Element<Self, Bytes>* out,
                          int left,
                          int right) {
  fill_elements(out, left, row[0]);
  std::memcpy(out + left, row, static_cast<size_t>(w) * Bytes);
  fill_elements(out + left + w, right, row[w - 1]);
}

template <typename Self, size_t Bytes>
void pad_plane_replicate_packed(const Element<Self, Bytes>* src,
                                int w,
                                int h,
                                Element<Self, Bytes>* dst,
                                int outw,
                                int top,
                                int bottom,
                                int left,
                                int right) {
  for (int y = 0; y < top; y++, dst += outw)
    replicate_row(src, w, dst, left, right);
  for (int y = 0; y < h; y++, dst += outw)
    replicate_row(src + static_cast<size_t>(y) * w, w, dst, left, right);
  for (int y = 0; y < bottom; y++, dst += outw)
    replicate_row(src + static_cast<size_t>(h - 1) * w, w, dst, left, right);
}

// One padded row of the reflect mode: the edge element is not repeated, so
// left and right must stay below w (forward has checked).
template <typename Self, size_t Bytes>
inline void reflect_row(const Element<Self, Bytes>* row,
                        int w,
                        Element<Self, Bytes>* out,
                        int left,
                        int right) {
  for (int x = 0; x < left; x++)
    out[x] = row[left - x];
  std::memcpy(out + left, row, static_cast<size_t>(w) * Bytes);
  for (int x = 0; x < right; x++)
    out[left + w + x] = row[w - 2 - x];
}

template <typename Self, size_t Bytes>
void pad_plane_reflect_packed(const Element<Self, Bytes>* src,
                              int w,
                              int h,
                              Element<Self, Bytes>* dst,
                              int outw,
                              int top,
                              int bottom,
                              int left,
                              int right) {
  for (int y = 0; y < top; y++, dst += outw)
    reflect_row(src + static_cast<size_t>(top - y) * w, w, dst, left, right);
  for (int y = 0; y < h; y++, dst += outw)
    reflect_row(src + static_cast<size_t>(y) * w, w, dst, left, right);
  for (int y = 0; y < bottom; y++, dst += outw)
    reflect_row(src + static_cast<size_t>(h - 2 - y) * w, w, dst, left, right);
}

// The shape of a packed top, in stored elements; `accepted` false sends the
// blob to the unpacking route.
struct PackedShape {
  bool accepted = false;
  int w = 0, h = 0, d = 0, c = 0;
  int top = 0, bottom = 0, left = 0, right = 0;  // plane pads, in elements
  int front = 0;                                 // leading channels or slices
};

// The packed route's acceptance for packing `p`; sums in 64 bits so that
// pads near the int limit are refused rather than wrapped.
inline bool fits_int(int64_t v) {
  return v >= 0 && v <= INT_MAX;
}

template <typename Self>
PackedShape packed_shape(const Self& self, const Mat& bottom, int p, bool p4_rule) {
  PackedShape s;
  const int64_t outw = static_cast<int64_t>(bottom.w) + self.pad_left + self.pad_right;
  const int64_t outh = static_cast<int64_t>(bottom.h) + self.pad_top + self.pad_bottom;
  if (self.pad_mode < Padding::kConstant || self.pad_mode > Padding::kReflect)
    return s;
  switch (bottom.dims) {
    case 1: {
      const int64_t length = static_cast<int64_t>(bottom.w) * p + self.pad_left + self.pad_right;
      if (self.pad_left % p != 0 || length % p != 0 || self.pad_mode != Padding::kConstant ||
          (p4_rule && p == 4 && length % 8 == 0) || !fits_int(length / p))
        return s;
      s.w = static_cast<int>(length / p);
      s.h = 1;
      s.left = self.pad_left / p;
      s.right = s.w - bottom.w - s.left;
      break;
    }
    case 2: {
      const int64_t length = static_cast<int64_t>(bottom.h) * p + self.pad_top + self.pad_bottom;
      if (self.pad_top % p != 0 || length % p != 0 || self.pad_mode != Padding::kConstant ||
          (p4_rule && p == 4 && length % 8 == 0) || !fits_int(length / p) || !fits_int(outw))
        return s;
      s.w = static_cast<int>(outw);
      s.h = static_cast<int>(length / p);
      s.top = self.pad_top / p;
      s.bottom = s.h - bottom.h - s.top;
      s.left = self.pad_left;
      s.right = self.pad_right;
      break;
    }
    case 3: {
      const int64_t length = static_cast<int64_t>(bottom.c) * p + self.pad_front + self.pad_behind;
      const bool channel_pads = self.pad_front != 0 || self.pad_behind != 0;
      if (self.pad_front % p != 0 || length % p != 0 ||
          (channel_pads && self.pad_mode != Padding::kConstant) ||
          (p4_rule && p == 4 && length % 8 == 0) || !fits_int(length / p) || !fits_int(outw) ||
          !fits_int(outh))
        return s;
      s.w = static_cast<int>(outw);
      s.h = static_cast<int>(outh);
      s.c = static_cast<int>(length / p);
      s.front = self.pad_front / p;
      break;
    }
    case 4: {
      const int64_t outd = static_cast<int64_t>(bottom.d) + self.pad_front + self.pad_behind;
      if (self.pad_mode != Padding::kConstant || !fits_int(outw) || !fits_int(outh) ||
          !fits_int(outd))
        return s;
      s.w = static_cast<int>(outw);
      s.h = static_cast<int>(outh);
      s.d = static_cast<int>(outd);
      s.c = bottom.c;
      s.front = self.pad_front;
      break;
    }
    default:
      return s;
  }
  if (bottom.dims >= 2) {
    s.top = bottom.dims == 2 ? s.top : self.pad_top;
    s.bottom = bottom.dims == 2 ? s.bottom : self.pad_bottom;
    s.left = self.pad_left;
    s.right = self.pad_right;
  }
  s.accepted = true;
  return s;
}

// Pads `bottom` (packing P, `Bytes`-byte elements) by the accepted shape.
// `lane_fill(q, lanes)` writes the P lanes of the fill element of packed
// channel q.
template <typename Self, size_t Bytes, typename LaneFill>
int pad_packed(const Self& self,
               const Mat& bottom,
               Mat& top_blob,
               const NetOptions& opt,
               const PackedShape& s,
               LaneFill lane_fill) {
  using E = Element<Self, Bytes>;
  const int p = bottom.packing;
  switch (bottom.dims) {
    case 1:
      top_blob.create(s.w, bottom.elemsize, p, opt.blob_alloc);
      break;
    case 2:
      top_blob.create(s.w, s.h, bottom.elemsize, p, opt.blob_alloc);
      break;
    case 3:
      top_blob.create(s.w, s.h, s.c, bottom.elemsize, p, opt.blob_alloc);
      break;
    default:
      top_blob.create(s.w, s.h, s.d, s.c, bottom.elemsize, p, opt.blob_alloc);
      break;
  }
  if (top_blob.empty() || top_blob.cstep * top_blob.c == 0)
    return -100;
  const E* in = static_cast<const E*>(bottom.data);
  E* out = static_cast<E*>(top_blob.data);
  if (bottom.dims <= 2) {
    E v;
    lane_fill(-1, v.bytes);
    pad_plane_constant_packed(in, bottom.w, bottom.dims == 1 ? 1 : bottom.h, out, s.w, s.top,
                              s.bottom, s.left, s.right, v);
    return 0;
  }
  if (bottom.dims == 3) {
    for (int q = 0; q < s.c; q++) {
      E v;
      lane_fill(q, v.bytes);
      E* channel = out + q * top_blob.cstep;
      const int source = q - s.front;
      if (source < 0 || source >= bottom.c) {
        fill_elements(channel, top_blob.cstep, v);
        continue;
      }
      const E* plane = in + source * bottom.cstep;
      if (self.pad_mode == Padding::kConstant)
        pad_plane_constant_packed(plane, bottom.w, bottom.h, channel, s.w, s.top, s.bottom, s.left,
                                  s.right, v);
      else if (self.pad_mode == Padding::kReplicate)
        pad_plane_replicate_packed(plane, bottom.w, bottom.h, channel, s.w, s.top, s.bottom, s.left,
                                   s.right);
      else
        pad_plane_reflect_packed(plane, bottom.w, bottom.h, channel, s.w, s.top, s.bottom, s.left,
                                 s.right);
    }
    return 0;
  }
  const size_t in_plane = static_cast<size_t>(bottom.w) * bottom.h;
  const size_t out_plane = static_cast<size_t>(s.w) * s.h;
  for (int q = 0; q < s.c; q++) {
    E v;
    lane_fill(q, v.bytes);
    for (int z = 0; z < s.d; z++) {
      E* slice = out + q * top_blob.cstep + z * out_plane;
      const int source = z - s.front;
      if (source < 0 || source >= bottom.d)
        fill_elements(slice, out_plane, v);
      else
        pad_plane_constant_packed(in + q * bottom.cstep + source * in_plane, bottom.w, bottom.h,
                                  slice, s.w, s.top, s.bottom, s.left, s.right, v);
    }
  }
  return 0;
}

// Unpacks into scratch storage (packing 1 used as is) and runs the generic
// class; -100 when the scratch copy cannot be made.
template <typename Self>
int forward_unpacked(const Self& self,
                     const Mat& bottom_blob,
                     Mat& top_blob,
                     const NetOptions& opt) {
  if (bottom_blob.packing == 1 || bottom_blob.packing == 0)
    return self.Padding::forward(bottom_blob, top_blob, opt);
  const NetOptions scratch = scratch_options(opt);
  Mat plain;
  repack_mat(bottom_blob, plain, 1, scratch);
  if (plain.empty())
    return -100;
  return self.Padding::forward(plain, top_blob, opt);
}

// The refusals the generic class makes, in the packed layout: reflection
// wider than the plane, or fewer per-channel values than scalar channels.
template <typename Self>
bool packed_route_valid(const Self& self,
                        const Mat& bottom,
                        const PackedShape& s,
                        bool per_channel) {
  if (bottom.dims == 3 && self.pad_mode == Padding::kReflect &&
      (s.left > bottom.w - 1 || s.right > bottom.w - 1 || s.top > bottom.h - 1 ||
       s.bottom > bottom.h - 1)) {
    vexa_log(kLogError, "Padding reflect amounts exceed the input");
    return false;
  }
  if (per_channel) {
    const int64_t needed = static_cast<int64_t>(s.c) * bottom.packing;
    if (self.channel_values.empty() || self.channel_values.w < needed) {
      vexa_log(kLogError, "Padding has %d channel values for %lld channels",
               self.channel_values.empty() ? 0 : self.channel_values.w,
               static_cast<long long>(needed));
      return false;
    }
  }
  return true;
}

template <typename Self, size_t Bytes>
int forward_fp32(const Self& self,
                 const Mat& bottom,
                 Mat& top_blob,
                 const NetOptions& opt,
                 const PackedShape& s) {
  const int p = bottom.packing;
  const bool per_channel = self.channel_value_count != 0 && bottom.dims >= 3;
  if (!packed_route_valid(self, bottom, s, per_channel))
    return -1;
  const float* values = per_channel ? static_cast<const float*>(self.channel_values.data) : nullptr;
  const float pad_value = self.pad_value;
  return pad_packed<Self, Bytes>(
      self, bottom, top_blob, opt, s, [p, values, pad_value](int q, unsigned char* lanes) {
        for (int r = 0; r < p; r++) {
          const float f = values && q >= 0 ? values[q * p + r] : pad_value;
          std::memcpy(lanes + r * sizeof(float), &f, sizeof(float));
        }
      });
}

template <typename Self>
int forward(const Self& self,
            const Mat& bottom_blob,
            Mat& top_blob,
            const NetOptions& opt,
            const Routes& routes) {
  if (self.pad_top == 0 && self.pad_bottom == 0 && self.pad_left == 0 && self.pad_right == 0 &&
      self.pad_front == 0 && self.pad_behind == 0) {
    top_blob = bottom_blob;
    return 0;
  }
  const int p = bottom_blob.packing;
  if (p <= 0 || bottom_blob.dims < 1 || bottom_blob.dims > 4)
    return forward_unpacked(self, bottom_blob, top_blob, opt);
  // An extent that passes an int with its pads is refused on every route,
  // before any scratch copy.
  if (self.check_padded_extents(bottom_blob) != 0)
    return -1;
  const size_t scalar_bits = bottom_blob.elemsize * 8 / p;
  if (scalar_bits == 8) {
    if (p != 8 || bottom_blob.elemsize != 8)
      return forward_unpacked(self, bottom_blob, top_blob, opt);
    const PackedShape s = packed_shape(self, bottom_blob, 8, false);
    if (!s.accepted)
      return forward_unpacked(self, bottom_blob, top_blob, opt);
    if (!packed_route_valid(self, bottom_blob, s, false))
      return -1;
    const uint8_t fill = Padding::int8_fill(self.pad_value);
    return pad_packed<Self, 8>(self, bottom_blob, top_blob, opt, s,
                               [fill](int, unsigned char* lanes) { std::memset(lanes, fill, 8); });
  }
  // 16-bit and other scalar widths are unpacked and padded generically.
  if (scalar_bits != 32 || bottom_blob.elemsize != static_cast<size_t>(p) * 4)
    return forward_unpacked(self, bottom_blob, top_blob, opt);
  bool listed = false;
  for (int i = 0; i < 4 && routes.fp32[i] != 0; i++)
    listed = listed || routes.fp32[i] == p;
  if (!listed)
    return forward_unpacked(self, bottom_blob, top_blob, opt);
  const PackedShape s = packed_shape(self, bottom_blob, p, routes.unpack_fp32_p4_at_multiple_of_8);
  if (!s.accepted)
    return forward_unpacked(self, bottom_blob, top_blob, opt);
  switch (p) {
    case 16:
      return forward_fp32<Self, 64>(self, bottom_blob, top_blob, opt, s);
    case 8:
      return forward_fp32<Self, 32>(self, bottom_blob, top_blob, opt, s);
    default:
      return forward_fp32<Self, 16>(self, bottom_blob, top_blob, opt, s);
  }
}

}  // namespace padding_x86
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_PADDING_KERNELS_H_
