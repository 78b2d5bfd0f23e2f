// Crop, SSE2 (the baseline): packing-4 windows copied as whole elements;
// also the packed forwards the wider classes share.
#include "nn_runtime/layer/x86/crop_x86.h"

#include <cstring>

#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"

namespace mirava {
namespace vexa {
namespace {

// Rows of `out_w` elements from `src` (rows `w` elements apart), starting at
// (row, column), into dense rows at `dst`.
void copy_packed_window(const unsigned char* src,
                        int w,
                        int row,
                        int column,
                        size_t elemsize,
                        unsigned char* dst,
                        int out_w,
                        int out_h) {
  const size_t row_bytes = static_cast<size_t>(out_w) * elemsize;
  for (int y = 0; y < out_h; y++) {
    std::memcpy(dst + y * row_bytes, src + (static_cast<size_t>(row + y) * w + column) * elemsize,
                row_bytes);
  }
}

// The generic rule works on scalars: a packed blob is unpacked into scratch
// storage first; an empty result means the unpacking failed.
Mat crop_unpacked_scratch(const Mat& blob, const NetOptions& opt) {
  if (blob.packing == 1)
    return blob;
  NetOptions scratch = opt;
  scratch.blob_alloc = opt.temp_alloc;
  Mat plain;
  repack_mat(blob, plain, 1, scratch);
  return plain.packing == 1 ? plain : Mat();
}

// A packed bottom of 32-bit scalars this class crops in its layout.
bool crop_in_layout(const Mat& bottom, int widest) {
  const int p = bottom.packing;
  return (p == 4 || p == 8 || p == 16) && p <= widest &&
         bottom.elemsize == static_cast<size_t>(p) * 4 && bottom.dims >= 1 && bottom.dims <= 4;
}

// Crops a packed bottom by a window inside it; 1 when the window does not
// fall on whole packed elements (the caller then falls back).
template <typename Region>
int crop_packed_window(const Mat& bottom, Mat& top, const Region& r, const NetOptions& opt) {
  const int p = bottom.packing;
  const size_t e = bottom.elemsize;
  const unsigned char* in = static_cast<const unsigned char*>(bottom.data);
  if (bottom.dims == 1) {
    if (r.out_w == bottom.w * p) {
      top = bottom;
      return 0;
    }
    if (r.out_w % p != 0 || r.offset_w % p != 0)
      return 1;
    top.create(r.out_w / p, e, p, opt.blob_alloc);
    if (top.empty())
      return -100;
    std::memcpy(top.data, in + static_cast<size_t>(r.offset_w / p) * e,
                static_cast<size_t>(r.out_w / p) * e);
    return 0;
  }
  if (bottom.dims == 2) {
    if (r.out_w == bottom.w && r.out_h == bottom.h * p) {
      top = bottom;
      return 0;
    }
    if (r.out_h % p != 0 || r.offset_h % p != 0)
      return 1;
    top.create(r.out_w, r.out_h / p, e, p, opt.blob_alloc);
    if (top.empty())
      return -100;
    copy_packed_window(in, bottom.w, r.offset_h / p, r.offset_w, e,
                       static_cast<unsigned char*>(top.data), r.out_w, r.out_h / p);
    return 0;
  }
  const bool four = bottom.dims == 4;
  const bool same_plane =
      r.out_w == bottom.w && r.out_h == bottom.h && (!four || r.out_d == bottom.d);
  if (same_plane && r.out_c == bottom.c * p) {
    top = bottom;
    return 0;
  }
  if (r.out_c % p != 0 || r.offset_c % p != 0)
    return 1;
  const int channels = r.out_c / p;
  const int depth = four ? r.out_d : 1;
  if (four)
    top.create(r.out_w, r.out_h, r.out_d, channels, e, p, opt.blob_alloc);
  else
    top.create(r.out_w, r.out_h, channels, e, p, opt.blob_alloc);
  if (top.empty())
    return -100;
  const size_t in_plane = static_cast<size_t>(bottom.w) * bottom.h * e;
  const size_t out_plane = static_cast<size_t>(r.out_w) * r.out_h * e;
  for (int q = 0; q < channels; q++) {
    const unsigned char* in_channel = in + (r.offset_c / p + q) * bottom.cstep * e;
    unsigned char* out_channel = static_cast<unsigned char*>(top.data) + q * top.cstep * e;
    if (same_plane) {
      // Whole packed channels: one block each.
      std::memcpy(out_channel, in_channel, in_plane * bottom.d);
      continue;
    }
    for (int z = 0; z < depth; z++) {
      const int source_z = four ? r.offset_d + z : 0;
      copy_packed_window(in_channel + source_z * in_plane, bottom.w, r.offset_h, r.offset_w, e,
                         out_channel + z * out_plane, r.out_w, r.out_h);
    }
  }
  return 0;
}

}  // namespace

// Step by step: a bottom of a packing the class crops in layout gets its
// window on the unpacked shape, and a window on whole packed elements is
// cropped packed; anything else is unpacked into scratch and cropped by the
// generic rule, whose result is returned.
int Crop::forward_packed(const Mat& bottom_blob,
                         Mat& top_blob,
                         const NetOptions& opt,
                         int widest) const {
  const Mat bottom = bottom_blob;  // kept alive if the top is the bottom
  if (crop_in_layout(bottom, widest)) {
    const Region r = single_region(bottom);
    if (const int code = check_region(bottom, r))
      return code;
    const int code = crop_packed_window(bottom, top_blob, r, opt);
    if (code != 1)
      return code;
  }
  const Mat plain = crop_unpacked_scratch(bottom, opt);
  if (plain.empty() && !bottom.empty())
    return -100;
  return Crop::forward(plain, top_blob, opt);
}

int Crop::forward_packed(const std::vector<Mat>& bottom_blobs,
                         std::vector<Mat>& top_blobs,
                         const NetOptions& opt,
                         int widest) const {
  if (bottom_blobs.size() < 2 || top_blobs.empty())
    return Crop::forward(bottom_blobs, top_blobs, opt);
  const Mat bottom = bottom_blobs[0];
  if (crop_in_layout(bottom, widest)) {
    // The window of the reference as the model hands it over (a record read
    // where it lies, or a shape counted with the reference's own packing).
    Region r;
    if (!pair_region(bottom, bottom_blobs[1], r))
      return -1;
    if (const int code = check_region(bottom, r))
      return code;
    const int code = crop_packed_window(bottom, top_blobs[0], r, opt);
    if (code != 1)
      return code;
  }
  const std::vector<Mat> plain = {crop_unpacked_scratch(bottom, opt),
                                  crop_unpacked_scratch(bottom_blobs[1], opt)};
  if ((plain[0].empty() && !bottom.empty()) || (plain[1].empty() && !bottom_blobs[1].empty()))
    return -100;
  return Crop::forward(plain, top_blobs, opt);
}

namespace sse2 {

Crop_sse2::Crop_sse2() {
  supports_packing = true;
}

Crop_sse2::~Crop_sse2() = default;

int Crop_sse2::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return forward_packed(bottom_blob, top_blob, opt, 4);
}

int Crop_sse2::forward(const std::vector<Mat>& bottom_blobs,
                       std::vector<Mat>& top_blobs,
                       const NetOptions& opt) const {
  return forward_packed(bottom_blobs, top_blobs, opt, 4);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
