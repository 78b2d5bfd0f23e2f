// Crop, SSE2 (the baseline): packing-4 windows copied as whole 16-byte
// elements.
#include "nn_runtime/layer/x86/crop_x86.h"

#include <cstring>

#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"

namespace mirava {
namespace vexa {
namespace sse2 {
namespace {

constexpr size_t kPacked = 16;  // one element of four 32-bit scalars

// Rows of `out_w` elements from `src` (rows `w` elements apart), starting at
// (row, column), into dense rows at `dst`.
void copy_packed_window(const unsigned char* src,
                        int w,
                        int row,
                        int column,
                        unsigned char* dst,
                        int out_w,
                        int out_h) {
  const size_t row_bytes = static_cast<size_t>(out_w) * kPacked;
  for (int y = 0; y < out_h; y++) {
    std::memcpy(dst + y * row_bytes, src + (static_cast<size_t>(row + y) * w + column) * kPacked,
                row_bytes);
  }
}

Mat unpacked_scratch(const Mat& blob, const NetOptions& opt) {
  if (blob.packing == 1)
    return blob;
  NetOptions scratch = opt;
  scratch.blob_alloc = opt.temp_alloc;
  Mat plain;
  repack_mat(blob, plain, 1, scratch);
  return plain;
}

}  // namespace

Crop_sse2::Crop_sse2() {
  supports_packing = true;
}

Crop_sse2::~Crop_sse2() = default;

int Crop_sse2::crop_packed(const Mat& bottom,
                           Mat& top,
                           const Region& r,
                           const NetOptions& opt) const {
  const unsigned char* in = static_cast<const unsigned char*>(bottom.data);
  if (bottom.dims == 1) {
    if (r.out_w % 4 != 0)
      return 1;
    if (r.out_w / 4 == bottom.w) {
      top = bottom;
      return 0;
    }
    if (r.offset_w % 4 != 0)
      return 1;
    top.create(r.out_w / 4, kPacked, 4, opt.blob_alloc);
    if (top.empty())
      return -100;
    std::memcpy(top.data, in + static_cast<size_t>(r.offset_w / 4) * kPacked,
                static_cast<size_t>(r.out_w / 4) * kPacked);
    return 0;
  }
  if (bottom.dims == 2) {
    if (r.out_h % 4 != 0)
      return 1;
    if (r.out_w == bottom.w && r.out_h / 4 == bottom.h) {
      top = bottom;
      return 0;
    }
    if (r.offset_h % 4 != 0)
      return 1;
    top.create(r.out_w, r.out_h / 4, kPacked, 4, opt.blob_alloc);
    if (top.empty())
      return -100;
    copy_packed_window(in, bottom.w, r.offset_h / 4, r.offset_w,
                       static_cast<unsigned char*>(top.data), r.out_w, r.out_h / 4);
    return 0;
  }
  const bool four = bottom.dims == 4;
  if (r.out_c % 4 != 0)
    return 1;
  const bool same_plane =
      r.out_w == bottom.w && r.out_h == bottom.h && (!four || r.out_d == bottom.d);
  if (same_plane && r.out_c / 4 == bottom.c) {
    top = bottom;
    return 0;
  }
  if (r.offset_c % 4 != 0)
    return 1;
  const int channels = r.out_c / 4;
  const int depth = four ? r.out_d : 1;
  if (four)
    top.create(r.out_w, r.out_h, r.out_d, channels, kPacked, 4, opt.blob_alloc);
  else
    top.create(r.out_w, r.out_h, channels, kPacked, 4, opt.blob_alloc);
  if (top.empty())
    return -100;
  const size_t in_plane = static_cast<size_t>(bottom.w) * bottom.h * kPacked;
  const size_t out_plane = static_cast<size_t>(r.out_w) * r.out_h * kPacked;
  for (int q = 0; q < channels; q++) {
    const unsigned char* in_channel = in + (r.offset_c / 4 + q) * bottom.cstep * kPacked;
    unsigned char* out_channel = static_cast<unsigned char*>(top.data) + q * top.cstep * kPacked;
    if (same_plane) {
      // Whole packed channels: one block each.
      std::memcpy(out_channel, in_channel, in_plane * bottom.d);
      continue;
    }
    for (int z = 0; z < depth; z++) {
      const int source_z = four ? r.offset_d + z : 0;
      copy_packed_window(in_channel + source_z * in_plane, bottom.w, r.offset_h, r.offset_w,
                         out_channel + z * out_plane, r.out_w, r.out_h);
    }
  }
  return 0;
}

int Crop_sse2::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  if (bottom_blob.packing != 4 || bottom_blob.elemsize != kPacked || bottom_blob.dims < 1 ||
      bottom_blob.dims > 4)
    return Crop::forward(bottom_blob, top_blob, opt);
  const Region r = single_region(bottom_blob);
  if (!region_inside(bottom_blob, r))
    return -1;
  const int code = crop_packed(bottom_blob, top_blob, r, opt);
  if (code != 1)
    return code;
  return Crop::forward(unpacked_scratch(bottom_blob, opt), top_blob, opt);
}

int Crop_sse2::forward(const std::vector<Mat>& bottom_blobs,
                       std::vector<Mat>& top_blobs,
                       const NetOptions& opt) const {
  if (bottom_blobs.size() < 2 || top_blobs.empty())
    return Crop::forward(bottom_blobs, top_blobs, opt);
  const Mat& bottom = bottom_blobs[0];
  if (bottom.packing == 4 && bottom.elemsize == kPacked && bottom.dims >= 1 && bottom.dims <= 4) {
    Region r;
    if (!pair_region(bottom, bottom_blobs[1], r) || !region_inside(bottom, r))
      return -1;
    const int code = crop_packed(bottom, top_blobs[0], r, opt);
    if (code != 1)
      return code;
  }
  const std::vector<Mat> plain = {unpacked_scratch(bottom, opt),
                                  unpacked_scratch(bottom_blobs[1], opt)};
  return Crop::forward(plain, top_blobs, opt);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
