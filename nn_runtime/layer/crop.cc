/*
 * Cuts a window out of a blob. Both forwards unpack the bottom, work out a Region in scalars from
 * the parameters, the lists or a reference blob, pass it through check_region and only then copy.
 * crop_unpacked depends on that order, as it tests no bounds itself. A window equal to the bottom
 * shares its storage, a range of whole channels is cloned, and other windows are copied row by
 * row.
 */
#include "nn_runtime/layer/crop.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// Extents counted in scalars; 1 for the axes a blob lacks.
struct Extents {
  int w = 1;
  int h = 1;
  int d = 1;
  int c = 1;
};

// Packing multiplies only the outermost axis: a 3-D blob with c 2 and packing 4 has 8 channels in
// scalars. Dims outside 1 to 4 give zeros, and no window lies inside those.
Extents extents_of(const Mat& m) {
  Extents e;
  const int p = m.packing > 0 ? m.packing : 1;
  switch (m.dims) {
    case 1:
      e.w = m.w * p;
      break;
    case 2:
      e.w = m.w;
      e.h = m.h * p;
      break;
    case 3:
      e.w = m.w;
      e.h = m.h;
      e.c = m.c * p;
      break;
    case 4:
      e.w = m.w;
      e.h = m.h;
      e.d = m.d;
      e.c = m.c * p;
      break;
    default:
      e.w = e.h = e.d = e.c = 0;
      break;
  }
  return e;
}

// The sum is taken in 64 bits because an offset near the top of the int range plus a size would
// overflow an int.
bool inside(int offset, int size, int extent) {
  return offset >= 0 && size >= 1 && static_cast<long long>(offset) + size <= extent;
}

// A size worked out in 64 bits from values of the model, held to the int
// range: one outside it is refused by the region check all the same.
int held_to_int(long long size) {
  return static_cast<int>(std::min<long long>(
      std::max<long long>(size, std::numeric_limits<int>::min()), std::numeric_limits<int>::max()));
}

// size is an upper cap, not a demand: extent 10, offset 2 and trim 1 leave 7, so a size of 5 gives
// 5 and a size of 9 gives 7. kAuto lifts the cap, while 0 is a real cap that leaves nothing. The
// result may be zero or negative; check_region deals with both.
int capped(int extent, int offset, int end_trim, int size) {
  long long out = static_cast<long long>(extent) - offset - end_trim;
  if (size != Crop::kAuto)
    out = std::min<long long>(out, size);
  return held_to_int(out);
}

// Copies rows of out_w elements from src (rows w elements apart), starting at
// (row, column) into dense dst rows.
void copy_window(const unsigned char* src,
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

// Crops an unpacked bottom by a region already checked against it.
template <typename Region>
int crop_unpacked(const Mat& bottom, Mat& top, const Region& r, const NetOptions& opt) {
  const int dims = bottom.dims;
  const size_t elemsize = bottom.elemsize;
  const unsigned char* in = static_cast<const unsigned char*>(bottom.data);
  if (dims == 1) {
    // Comparing sizes is enough here and below: a full extent passes check_region only at offset
    // 0.
    if (r.out_w == bottom.w) {
      top = bottom;
      return 0;
    }
    top.create(r.out_w, elemsize, opt.blob_alloc);
    if (top.empty())
      return -100;
    copy_window(in, bottom.w, 0, r.offset_w, elemsize, static_cast<unsigned char*>(top.data),
                r.out_w, 1);
    return 0;
  }
  if (dims == 2) {
    if (r.out_w == bottom.w && r.out_h == bottom.h) {
      top = bottom;
      return 0;
    }
    top.create(r.out_w, r.out_h, elemsize, opt.blob_alloc);
    if (top.empty())
      return -100;
    copy_window(in, bottom.w, r.offset_h, r.offset_w, elemsize,
                static_cast<unsigned char*>(top.data), r.out_w, r.out_h);
    return 0;
  }
  const bool same_plane =
      r.out_w == bottom.w && r.out_h == bottom.h && (dims == 3 || r.out_d == bottom.d);
  if (same_plane && r.out_c == bottom.c) {
    top = bottom;
    return 0;
  }
  if (same_plane) {
    // Whole channels: a deep copy of the channel range.
    Mat range = bottom;
    // range is a second header on the bottom's storage, moved to the first kept channel. The clone
    // only reads through it, so the const_cast leads to no write into the bottom.
    range.data = const_cast<unsigned char*>(in) + r.offset_c * bottom.cstep * elemsize;
    range.c = r.out_c;
    top = range.clone(nullptr);
    return top.empty() ? -100 : 0;
  }
  if (dims == 3)
    top.create(r.out_w, r.out_h, r.out_c, elemsize, opt.blob_alloc);
  else
    top.create(r.out_w, r.out_h, r.out_d, r.out_c, elemsize, opt.blob_alloc);
  if (top.empty())
    return -100;
  // A 3-D channel counts as a single slice, so one loop serves both layouts.
  const int depth = dims == 3 ? 1 : r.out_d;
  const size_t in_plane = static_cast<size_t>(bottom.w) * bottom.h * elemsize;
  const size_t out_plane = static_cast<size_t>(r.out_w) * r.out_h * elemsize;
  for (int q = 0; q < r.out_c; q++) {
    // Input and output channels each advance by their own blob's cstep, which may differ even for
    // equal planes; slices within a channel are a dense w × h apart.
    const unsigned char* in_channel = in + (r.offset_c + q) * bottom.cstep * elemsize;
    unsigned char* out_channel = static_cast<unsigned char*>(top.data) + q * top.cstep * elemsize;
    for (int z = 0; z < depth; z++) {
      const int source_z = dims == 3 ? 0 : r.offset_d + z;
      copy_window(in_channel + source_z * in_plane, bottom.w, r.offset_h, r.offset_w, elemsize,
                  out_channel + z * out_plane, r.out_w, r.out_h);
    }
  }
  return 0;
}

// The generic rules work on scalars of unpacked blobs: a packed bottom is
// unpacked first, into scratch storage.
Mat unpacked(const Mat& blob, const NetOptions& opt) {
  // A plain blob is returned as it is, sharing its storage. For a packed one the result of the
  // repack is not looked at here, because both forwards turn an empty or still packed Mat into
  // -100.
  if (blob.packing == 1)
    return blob;
  NetOptions scratch = opt;
  scratch.blob_alloc = opt.temp_alloc;
  Mat plain;
  repack_mat(blob, plain, 1, scratch);
  return plain;
}

// Reads the storage as 32-bit integers and knows no length, so callers compare the number of
// values first.
const int* ints(const Mat& m) {
  return static_cast<const int*>(m.data);
}

}  // namespace

Crop::Crop()
    : offset_w(0),
      offset_h(0),
      offset_d(0),
      offset_c(0),
      size_w(0),
      size_h(0),
      size_d(0),
      size_c(0),
      end_trim_w(0),
      end_trim_h(0),
      end_trim_d(0),
      end_trim_c(0) {
  single_blob_io = true;
}

Crop::~Crop() = default;

int Crop::load_param(const ParamDict& pd) {
  offset_w = pd.get_int(0, 0);
  offset_h = pd.get_int(1, 0);
  offset_d = pd.get_int(13, 0);
  offset_c = pd.get_int(2, 0);
  size_w = pd.get_int(3, 0);
  size_h = pd.get_int(4, 0);
  size_d = pd.get_int(14, 0);
  size_c = pd.get_int(5, 0);
  end_trim_w = pd.get_int(6, 0);
  end_trim_h = pd.get_int(7, 0);
  end_trim_d = pd.get_int(15, 0);
  end_trim_c = pd.get_int(8, 0);
  start_list = pd.get_array(9, Mat());
  end_list = pd.get_array(10, Mat());
  axis_list = pd.get_array(11, Mat());
  // Without sizes, end trims and a full pair of lists, the window has to come from a second blob.
  // Offsets do not count, since the reference-shape mode uses them too: offset_w 2 with all else 0
  // still means two bottoms.
  const bool no_window = size_w == 0 && size_h == 0 && size_d == 0 && size_c == 0 &&
                         end_trim_w == 0 && end_trim_h == 0 && end_trim_d == 0 && end_trim_c == 0;
  const bool lists = !start_list.empty() && !end_list.empty();
  if (no_window && !lists)
    single_blob_io = false;
  return 0;
}

// Starts from the whole blob and narrows it, so in list mode an axis that no entry names keeps its
// full extent at offset 0. Nothing is validated here; the result must go through check_region
// before it is used.
Crop::Region Crop::single_region(const Mat& bottom) const {
  const Extents e = extents_of(bottom);
  const int dims = bottom.dims;
  Region r;
  r.out_w = e.w;
  r.out_h = e.h;
  r.out_d = e.d;
  r.out_c = e.c;
  if (!start_list.empty() && !end_list.empty()) {
    const int count = !axis_list.empty() ? axis_list.w : dims;
    // Entries beyond a shorter list have no start or end to read.
    const int usable = std::min(count, std::min(start_list.w, end_list.w));
    for (int i = 0; i < usable; i++) {
      int axis = !axis_list.empty() ? ints(axis_list)[i] : i;
      if (axis < 0)
        axis += dims;
      int* offset = nullptr;
      int* size = nullptr;
      int extent = 0;
      // Points offset, size and extent at one axis, so that the start and end rules below are
      // written only once.
      auto pick = [&](char which) {
        switch (which) {
          case 'w':
            offset = &r.offset_w, size = &r.out_w, extent = e.w;
            break;
          case 'h':
            offset = &r.offset_h, size = &r.out_h, extent = e.h;
            break;
          case 'd':
            offset = &r.offset_d, size = &r.out_d, extent = e.d;
            break;
          default:
            offset = &r.offset_c, size = &r.out_c, extent = e.c;
            break;
        }
      };
      // Indexed by dims, then by axis from the outermost: dims 3, axis 0 is c, and dims 4, axis 1
      // is d. Forward admits only dims 1 to 4, which keeps the row index in range. A 1-D blob
      // bypasses the table and takes any axis as w.
      static const char kAxes[5][5] = {"", "w", "hw", "chw", "cdhw"};
      if (dims == 1)
        pick('w');
      else if (axis >= 0 && axis < dims)
        pick(kAxes[dims][axis]);
      else
        continue;
      // With an extent of 10, a start of -3 and an end of -1 become 7 and 9, a window of 2
      // elements.
      int start = ints(start_list)[i];
      int end = ints(end_list)[i];
      if (start == kAuto)
        start = 0;
      else if (start < 0)
        start += extent;
      // Unlike a start, an end of 0 counts from the end of the axis and so means the whole extent.
      if (end == kAuto)
        end = extent;
      else if (end <= 0)
        end += extent;
      // Only the end is cut back to the extent. A start equal to the extent gives a size of 0, and
      // one beyond it a negative size, which check_region refuses.
      end = std::min(end, extent);
      *offset = start;
      *size = held_to_int(static_cast<long long>(end) - start);
    }
  } else {
    r.offset_w = offset_w;
    r.out_w = capped(e.w, offset_w, end_trim_w, size_w);
    if (dims >= 2) {
      r.offset_h = offset_h;
      r.out_h = capped(e.h, offset_h, end_trim_h, size_h);
    }
    if (dims == 4) {
      r.offset_d = offset_d;
      r.out_d = capped(e.d, offset_d, end_trim_d, size_d);
    }
    if (dims >= 3) {
      r.offset_c = offset_c;
      r.out_c = capped(e.c, offset_c, end_trim_c, size_c);
    }
  }
  return r;
}

int Crop::check_region(const Mat& bottom, const Region& r) {
  const Extents e = extents_of(bottom);
  const int dims = bottom.dims;
  // The extents of the axes the blob has (the others are 1).
  const int extents[4] = {r.out_w, dims >= 2 ? r.out_h : 1, dims == 4 ? r.out_d : 1,
                          dims >= 3 ? r.out_c : 1};
  // Only a smallest extent of exactly 0 takes the quiet exit below; a negative one goes on to fail
  // inside() and is logged.
  const int smallest = *std::min_element(extents, extents + 4);
  // Nothing to copy: no top can be made.
  if (smallest == 0)
    return -100;
  // A full size at a shifted offset fails here: 10 elements from offset 2 end at 12, past an
  // extent of 10.
  bool ok = inside(r.offset_w, r.out_w, e.w);
  if (dims >= 2)
    ok = ok && inside(r.offset_h, r.out_h, e.h);
  if (dims == 4)
    ok = ok && inside(r.offset_d, r.out_d, e.d);
  if (dims >= 3)
    ok = ok && inside(r.offset_c, r.out_c, e.c);
  if (!ok) {
    vexa_log(kLogError, "Crop region outside the input, offsets %d %d %d %d sizes %d %d %d %d",
             r.offset_w, r.offset_h, r.offset_d, r.offset_c, r.out_w, r.out_h, r.out_d, r.out_c);
    return -1;
  }
  return 0;
}

int Crop::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  if (bottom_blob.dims < 1 || bottom_blob.dims > 4)
    return 0;
  // Regions count scalars along every axis, so the packing has to go before the window is worked
  // out.
  const Mat bottom = unpacked(bottom_blob, opt);
  if (bottom.empty() || bottom.packing != 1)
    return -100;
  const Region r = single_region(bottom);
  if (const int code = check_region(bottom, r))
    return code;
  return crop_unpacked(bottom, top_blob, r, opt);
}

int Crop::forward(const std::vector<Mat>& bottom_blobs,
                  std::vector<Mat>& top_blobs,
                  const NetOptions& opt) const {
  if (bottom_blobs.size() < 2 || top_blobs.empty()) {
    vexa_log(kLogError, "Crop with a reference needs two bottoms and a top");
    return -1;
  }
  if (bottom_blobs[0].dims < 1 || bottom_blobs[0].dims > 4)
    return 0;
  const Mat bottom = unpacked(bottom_blobs[0], opt);
  if (bottom.empty() || bottom.packing != 1)
    return -100;
  Region r;
  if (!pair_region(bottom, bottom_blobs[1], r))
    return -1;
  // In reference-data mode the offsets and sizes are values out of a blob, so this check is what
  // keeps the copy within the bottom.
  if (const int code = check_region(bottom, r))
    return code;
  return crop_unpacked(bottom, top_blobs[0], r, opt);
}

bool Crop::pair_region(const Mat& bottom, const Mat& reference, Region& r) const {
  const int dims = bottom.dims;
  const Extents e = extents_of(bottom);
  if (offset_w == kAuto) {
    // The record is read as it lies in the reference's storage.
    const int needed = dims == 4 ? 8 : 6;
    // Counts bytes, not elements, so two elements of 16 bytes hold 8 values.
    const size_t available = reference.data ? reference.total() * reference.elemsize / 4 : 0;
    if (available < static_cast<size_t>(needed)) {
      vexa_log(kLogError, "Crop reference holds %zu values, %d needed", available, needed);
      return false;
    }
    const int* v = ints(reference);
    if (dims == 4) {
      // Relies on the order in which Region declares its fields; reordering them there would
      // silently mix up offsets and sizes.
      r = Region{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
    } else {
      r.offset_w = v[0];
      r.out_w = v[3];
      if (dims >= 2) {
        r.offset_h = v[1];
        r.out_h = v[4];
      }
      if (dims == 3) {
        r.offset_c = v[2];
        r.out_c = v[5];
      }
    }
  } else {
    // Only the reference's shape matters in this mode, and its extents are already in scalars, so
    // a packed reference needs no unpacking.
    const Extents re = extents_of(reference);
    const int rdims = reference.dims;
    r.offset_w = offset_w;
    r.out_w = re.w;
    if (dims >= 2) {
      r.offset_h = offset_h;
      r.out_h = re.h;
    }
    if (dims == 4) {
      r.offset_d = offset_d;
      r.out_d = re.d;
    }
    if (dims >= 3) {
      r.offset_c = offset_c;
      // A reference with other dims gives no channel count, so the bottom's is kept, which passes
      // check_region only with offset_c 0.
      r.out_c = rdims == dims ? re.c : e.c;
    }
  }
  return true;
}

}  // namespace vexa
}  // namespace mirava
