/*
 * Copies a blob into a larger one and fills the border around it. load_param rejects bad amounts
 * and modes, and load_model fetches optional fill values per channel. forward makes its checks
 * before it allocates, then works plane by plane: map_index picks the source channel, depth slice
 * or row for an output index, and pad_plane adds the columns. Fill values are turned into raw bits
 * of the element's width beforehand, so the kernels move plain unsigned integers and need not know
 * the element type.
 */
#include "nn_runtime/layer/padding.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "nn_runtime/layer/internal/checked_count.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// Maps an index that may lie outside 0..n-1 by the mode; -1 for the fill.
int map_index(int i, int n, int mode) {
  if (i >= 0 && i < n)
    return i;
  if (mode == Padding::kReplicate)
    return i < 0 ? 0 : n - 1;
  // Mirrors about the edge element without repeating it: for n = 4, index -1 maps to 1 and index 4
  // maps to 2. The result is in range only for indexes from -(n-1) to 2n-2, which forward ensures
  // by limiting the pads to n-1.
  if (mode == Padding::kReflect)
    return n - 1 - std::abs(std::abs(i) - (n - 1));
  return -1;
}

// Pads one plane of w x h elements into outw x outh at offsets (top, left).
// The callers have checked that reflect amounts stay inside the plane.
template <typename T>
void pad_plane(const T* src,
               int w,
               int h,
               T* dst,
               int outw,
               int outh,
               int top,
               int left,
               int mode,
               T value) {
  // The right pad is not passed in but follows from the widths, so outw must be at least w + left.
  const int right = outw - w - left;
  auto write_row = [&](const T* row, T* out) {
    // Reflection counts down towards the edge: for a row a b c and left = 2 it writes c b, then
    // the copied row starts with a.
    for (int x = 0; x < left; x++) {
      if (mode == Padding::kConstant)
        out[x] = value;
      else if (mode == Padding::kReplicate)
        out[x] = row[0];
      else
        out[x] = row[left - x];
    }
    std::memcpy(out + left, row, static_cast<size_t>(w) * sizeof(T));
    // The mirror starts one element inside the edge: for a row a b c and right = 2 it writes b a
    // after the c.
    for (int x = 0; x < right; x++) {
      if (mode == Padding::kConstant)
        out[left + w + x] = value;
      else if (mode == Padding::kReplicate)
        out[left + w + x] = row[w - 1];
      else
        out[left + w + x] = row[w - 2 - x];
    }
  };
  // An unknown mode leaves the plane unwritten. write_row would otherwise treat it as reflection.
  if (mode != Padding::kConstant && mode != Padding::kReplicate && mode != Padding::kReflect)
    return;
  for (int y = 0; y < outh; y++) {
    T* out = dst + static_cast<size_t>(y) * outw;
    const int source_y = y - top;
    // Rows above or below the source are pure fill in constant mode. Taking them here also keeps
    // the -1 of map_index from becoming a row offset below.
    if (mode == Padding::kConstant && (source_y < 0 || source_y >= h)) {
      for (int x = 0; x < outw; x++)
        out[x] = value;
      continue;
    }
    // Border rows in the other two modes are built from their mapped source row, with its columns
    // padded as usual. A replicated top-left corner therefore holds the first element of row 0.
    write_row(src + static_cast<size_t>(map_index(source_y, h, mode)) * w, out);
  }
}

template <typename T>
void fill(void* data, size_t count, T value) {
  T* out = static_cast<T*>(data);
  for (size_t i = 0; i < count; i++)
    out[i] = value;
}

// The fill value in the element's own width: the float, its bfloat16 bits,
// or its truncated integer's low byte (Padding::int8_fill).
// `half`: the 2-byte elements are IEEE halves (the layer's half-storage
// flag and the options' both set), else the upper half of the float.
uint32_t fill_bits(float value, size_t elemsize, bool half) {
  // The float is copied bit for bit, because the 4-byte kernel stores uint32_t values.
  if (elemsize == 4) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
  }
  if (elemsize == 2) {
    if (half)
      return fp32_to_fp16_bits(value);
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    // The low mantissa bits are cut off, not rounded: 1.0f is 0x3F800000 and gives 0x3F80.
    return bits >> 16;
  }
  return Padding::int8_fill(value);
}

// One plane in the element's width; false for a width without a kernel.
bool pad_plane_any(size_t elemsize,
                   const void* src,
                   int w,
                   int h,
                   void* dst,
                   int outw,
                   int outh,
                   int top,
                   int left,
                   int mode,
                   uint32_t bits) {
  // The kernel is chosen by width alone, and the fill bits are narrowed to that width. Signed,
  // float and half elements all take the same path, since values are moved and never computed
  // with.
  switch (elemsize) {
    case 4:
      pad_plane(static_cast<const uint32_t*>(src), w, h, static_cast<uint32_t*>(dst), outw, outh,
                top, left, mode, bits);
      return true;
    case 2:
      pad_plane(static_cast<const uint16_t*>(src), w, h, static_cast<uint16_t*>(dst), outw, outh,
                top, left, mode, static_cast<uint16_t>(bits));
      return true;
    case 1:
      pad_plane(static_cast<const uint8_t*>(src), w, h, static_cast<uint8_t*>(dst), outw, outh, top,
                left, mode, static_cast<uint8_t>(bits));
      return true;
    default:
      return false;
  }
}

// The counterpart of pad_plane_any for whole channels or slices that have no source; another width
// writes nothing.
void fill_any(size_t elemsize, void* data, size_t count, uint32_t bits) {
  if (elemsize == 4)
    fill(data, count, bits);
  else if (elemsize == 2)
    fill(data, count, static_cast<uint16_t>(bits));
  else if (elemsize == 1)
    fill(data, count, static_cast<uint8_t>(bits));
}

}  // namespace

Padding::Padding()
    : pad_top(0),
      pad_bottom(0),
      pad_left(0),
      pad_right(0),
      pad_mode(kConstant),
      pad_value(0.f),
      channel_value_count(0),
      pad_front(0),
      pad_behind(0) {
  single_blob_io = true;
}

Padding::~Padding() = default;

int Padding::load_param(const ParamDict& pd) {
  pad_top = pd.get_int(0, 0);
  pad_bottom = pd.get_int(1, 0);
  pad_left = pd.get_int(2, 0);
  pad_right = pd.get_int(3, 0);
  pad_mode = pd.get_int(4, 0);
  pad_value = pd.get_float(5, 0.f);
  channel_value_count = pd.get_int(6, 0);
  pad_front = pd.get_int(7, 0);
  pad_behind = pd.get_int(8, 0);
  // Negative amounts would shrink the output below the copied input.
  if (pad_top < 0 || pad_bottom < 0 || pad_left < 0 || pad_right < 0 || pad_front < 0 ||
      pad_behind < 0 || channel_value_count < 0) {
    vexa_log(kLogError, "Padding amounts must not be negative");
    return -1;
  }
  // Another mode would leave the padded top unwritten.
  if (pad_mode != kConstant && pad_mode != kReplicate && pad_mode != kReflect) {
    vexa_log(kLogError, "Padding mode %d is not 0, 1 or 2", pad_mode);
    return -1;
  }
  return 0;
}

int Padding::load_model(ModelBin& mb) {
  // The loaded size is not tested here. forward compares it with the output's channel count, which
  // depends on the blob.
  if (channel_value_count != 0)
    channel_values = mb.load(channel_value_count, 1);
  return 0;
}

uint8_t Padding::int8_fill(float value) {
  // The float bounds are exact: -2^31 and 2^31; every float in between
  // truncates to an int.
  if (std::isnan(value))
    return 0;
  if (value >= 2147483648.f)
    return 0xFF;
  if (value <= -2147483648.f)
    return 0;
  // Going through uint32_t gives a negative number its two's complement low byte: -1.5 truncates
  // to -1 and gives 0xFF.
  return static_cast<uint8_t>(static_cast<uint32_t>(static_cast<int32_t>(value)) & 0xFFu);
}

int Padding::check_padded_extents(const Mat& bottom_blob) const {
  // Extents in scalars: the packed axis (w, h or c by dims) counts its lanes.
  const long long p = bottom_blob.packing > 0 ? bottom_blob.packing : 1;
  const int dims = bottom_blob.dims;
  // Multiplying by p in 64 bits catches extents that fit only while packed: a 1-D blob with w =
  // 600000000 and packing 4 has 2400000000 scalars, more than an int holds.
  const long long w = dims == 1 ? bottom_blob.w * p : bottom_blob.w;
  const long long h = dims == 2 ? bottom_blob.h * p : bottom_blob.h;
  // Each blob is tested only on the axes its dims give it. The front and behind pads count towards
  // the channels in 3-D and towards the depth in 4-D.
  const bool fits =
      checked_extent({w, pad_left, pad_right}) >= 0 &&
      (dims < 2 || checked_extent({h, pad_top, pad_bottom}) >= 0) &&
      (dims != 3 || checked_extent({bottom_blob.c * p, pad_front, pad_behind}) >= 0) &&
      (dims != 4 || checked_extent({bottom_blob.d, pad_front, pad_behind}) >= 0);
  if (!fits) {
    vexa_log(kLogError, "Padding %s: pads %d %d %d %d %d %d make an extent beyond an int",
             name.c_str(), pad_top, pad_bottom, pad_left, pad_right, pad_front, pad_behind);
    return -1;
  }
  return 0;
}

int Padding::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  // The test looks at all six amounts whatever the dims, so a 1-D blob with only pad_top set goes
  // on and is copied at its old width.
  if (pad_top == 0 && pad_bottom == 0 && pad_left == 0 && pad_right == 0 && pad_front == 0 &&
      pad_behind == 0) {
    top_blob = bottom_blob;
    return 0;
  }
  const int dims = bottom_blob.dims;
  if (dims < 1 || dims > 4)
    return 0;
  // This has to precede the int sums below, which can then not overflow.
  if (check_padded_extents(bottom_blob) != 0)
    return -1;
  const int w = bottom_blob.w;
  const int h = dims >= 2 ? bottom_blob.h : 1;
  const int d = bottom_blob.d;
  const int c = bottom_blob.c;
  const size_t elemsize = bottom_blob.elemsize;
  // Amounts for axes the blob does not have count as 0 from here on, so they neither enlarge the
  // output nor fail the reflect check.
  const int top = dims >= 2 ? pad_top : 0;
  const int bottom = dims >= 2 ? pad_bottom : 0;
  const int front = dims >= 3 ? pad_front : 0;
  const int behind = dims >= 3 ? pad_behind : 0;
  const int outw = w + pad_left + pad_right;
  const int outh = h + top + bottom;

  // Reflection reads at most n-1 elements beyond the edge; a wider pad or
  // a missing fill value would read outside the input.
  if (pad_mode == kReflect) {
    // The third padded axis is the channels in 3-D and the depth in 4-D. An extent of 4 allows
    // reflect pads of at most 3.
    const int depth_extent = dims == 3 ? c : d;
    if (pad_left > w - 1 || pad_right > w - 1 || top > h - 1 || bottom > h - 1 ||
        (dims >= 3 && (front > depth_extent - 1 || behind > depth_extent - 1))) {
      vexa_log(kLogError, "Padding reflect amounts exceed the input");
      return -1;
    }
  }
  const bool half = supports_fp16_storage && opt.fp16_storage;
  // 1-D and 2-D blobs take pad_value even when per-channel values are loaded.
  const bool per_channel = channel_value_count != 0 && dims >= 3;
  // Fill values are indexed by output channel, so added channels need theirs too: c = 3 with one
  // channel in front and one behind asks for 5.
  const int out_channels = dims == 3 ? c + front + behind : c;
  if (per_channel && (channel_values.empty() || channel_values.w < out_channels)) {
    vexa_log(kLogError, "Padding has %d channel values for %d channels",
             channel_values.empty() ? 0 : channel_values.w, out_channels);
    return -1;
  }
  auto channel_fill = [&](int q) {
    const float value = per_channel ? static_cast<const float*>(channel_values.data)[q] : pad_value;
    return fill_bits(value, elemsize, half);
  };

  if (dims == 1) {
    top_blob.create(outw, elemsize, opt.blob_alloc);
    if (top_blob.empty())
      return -100;
    // A 1-D blob is padded as a plane of a single row with no rows above or below.
    pad_plane_any(elemsize, bottom_blob.data, w, 1, top_blob.data, outw, 1, 0, pad_left, pad_mode,
                  fill_bits(pad_value, elemsize, half));
    return 0;
  }
  if (dims == 2) {
    top_blob.create(outw, outh, elemsize, opt.blob_alloc);
    if (top_blob.empty())
      return -100;
    pad_plane_any(elemsize, bottom_blob.data, w, h, top_blob.data, outw, outh, top, pad_left,
                  pad_mode, fill_bits(pad_value, elemsize, half));
    return 0;
  }
  const unsigned char* in = static_cast<const unsigned char*>(bottom_blob.data);
  if (dims == 3) {
    top_blob.create(outw, outh, out_channels, elemsize, opt.blob_alloc);
    if (top_blob.empty())
      return -100;
    unsigned char* out = static_cast<unsigned char*>(top_blob.data);
    for (int q = 0; q < out_channels; q++) {
      const uint32_t bits = channel_fill(q);
      unsigned char* out_channel = out + q * top_blob.cstep * elemsize;
      // With c = 3 and front = 1, output channel 0 asks for index -1: constant mode gets -1 and
      // fills, replicate takes channel 0 and reflect channel 1.
      const int source = map_index(q - front, c, pad_mode);
      if (source < 0) {
        // The fill covers the whole channel step, including elements between the end of the plane
        // and the next channel.
        if (pad_mode == kConstant)
          fill_any(elemsize, out_channel, top_blob.cstep, bits);
        continue;
      }
      pad_plane_any(elemsize, in + source * bottom_blob.cstep * elemsize, w, h, out_channel, outw,
                    outh, top, pad_left, pad_mode, bits);
    }
    return 0;
  }
  const int outd = d + front + behind;
  top_blob.create(outw, outh, outd, c, elemsize, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  unsigned char* out = static_cast<unsigned char*>(top_blob.data);
  // Depth slices lie densely inside a channel, so they are stepped by plane size, while channels
  // are stepped by cstep.
  const size_t in_plane = static_cast<size_t>(w) * h * elemsize;
  const size_t out_plane = static_cast<size_t>(outw) * outh * elemsize;
  for (int q = 0; q < c; q++) {
    // In 4-D the pads add no channels, so one fill value serves every slice of channel q, the
    // added ones included.
    const uint32_t bits = channel_fill(q);
    for (int z = 0; z < outd; z++) {
      unsigned char* out_slice = out + q * top_blob.cstep * elemsize + z * out_plane;
      const int source = map_index(z - front, d, pad_mode);
      if (source < 0) {
        // The count is one slice, not cstep as in the 3-D case, because the next slice of the same
        // channel follows directly.
        if (pad_mode == kConstant)
          fill_any(elemsize, out_slice, static_cast<size_t>(outw) * outh, bits);
        continue;
      }
      pad_plane_any(elemsize, in + q * bottom_blob.cstep * elemsize + source * in_plane, w, h,
                    out_slice, outw, outh, top, pad_left, pad_mode, bits);
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
