/*
 * Repeats a blob along its axes by copying ever larger finished pieces. load_param rejects
 * negative factors; forward turns the list, or the axis and count, into one factor per axis, and
 * hands the bottom on when nothing changes. Otherwise it sizes a new blob and fills it from the
 * inside out: rows along w, then rows along h, slices along d and channels along c. Each stage
 * copies what the one before completed, so their order matters.
 */
#include "nn_runtime/layer/tile.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

Tile::Tile() : tile_axis(0), tile_count(1) {
  single_blob_io = true;
  supports_in_place = false;
}

Tile::~Tile() = default;

int Tile::load_param(const ParamDict& pd) {
  tile_axis = pd.get_int(0, 0);
  tile_count = pd.get_int(1, 1);
  repeat_list = pd.get_array(2, Mat());
  if (tile_count < 0) {
    vexa_log(kLogError, "Tile count %d is negative", tile_count);
    return -1;
  }
  // Null data means there is no list, and the loop is skipped.
  const int* list = static_cast<const int*>(repeat_list.data);
  for (int i = 0; list && i < repeat_list.w; i++) {
    if (list[i] < 0) {
      vexa_log(kLogError, "Tile repeat %d of the list is negative: %d", i, list[i]);
      return -1;
    }
  }
  return 0;
}

int Tile::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  const Mat bottom = bottom_blob;  // kept alive if the top is the bottom
  const int dims = bottom.dims;
  int rep_w = 1, rep_h = 1, rep_d = 1, rep_c = 1;
  const int n = repeat_list.data ? repeat_list.w : 0;
  const int* list = static_cast<const int*>(repeat_list.data);
  if (n > 0) {
    switch (n) {
      case 1:
        rep_w = list[0];
        break;
      case 2:
        rep_h = list[0], rep_w = list[1];
        break;
      // Three entries start at d on a 4-D blob and at c otherwise: {2, 1, 3} doubles the slices or
      // the channels and triples the width.
      case 3:
        (dims == 4 ? rep_d : rep_c) = list[0];
        rep_h = list[1], rep_w = list[2];
        break;
      case 4:
        rep_c = list[0], rep_d = list[1], rep_h = list[2], rep_w = list[3];
        break;
      // A longer list leaves the factors at 1 and is turned away by the out_dims check below.
      default:
        break;
    }
  } else {
    // The factor each axis names, by the bottom's dims; null: nothing.
    int* by_axis[5][4] = {{nullptr, nullptr, nullptr, nullptr},
                          {&rep_w, &rep_w, &rep_w, &rep_w},
                          {&rep_h, &rep_w, nullptr, nullptr},
                          {&rep_c, &rep_h, &rep_w, nullptr},
                          {&rep_c, &rep_d, &rep_h, &rep_w}};
    if (dims >= 1 && dims <= 4) {
      // 1-D blobs repeat along w whatever the axis.
      int* target = dims == 1                         ? &rep_w
                    : tile_axis >= 0 && tile_axis < 4 ? by_axis[dims][tile_axis]
                                                      : nullptr;
      // An axis the blob lacks gives a null target, so the factors stay 1 and the bottom goes out
      // through the shortcut below.
      if (target)
        *target = tile_count;
    }
  }
  // The list's length has to match too: {1, 1, 1} on a 2-D blob must still produce a 3-D top of
  // one channel.
  if (rep_w == 1 && rep_h == 1 && rep_d == 1 && rep_c == 1 && (n == 0 || n == dims)) {
    if (&top_blob != &bottom_blob)
      top_blob = bottom;
    return 0;
  }
  const int out_dims = std::max(dims, n);
  // The products are formed in 64 bits so that the comparison with INT_MAX sees their true values.
  const int64_t out_w = static_cast<int64_t>(bottom.w) * rep_w;
  const int64_t out_h = static_cast<int64_t>(bottom.h) * rep_h;
  const int64_t out_d = static_cast<int64_t>(bottom.d) * rep_d;
  const int64_t out_c = static_cast<int64_t>(bottom.c) * rep_c;
  if (out_dims > 4 || out_w > INT_MAX || out_h > INT_MAX || out_d > INT_MAX || out_c > INT_MAX)
    return -100;
  const size_t e = bottom.elemsize;
  Mat out;
  if (out_dims == 1)
    out.create(static_cast<int>(out_w), e, opt.blob_alloc);
  else if (out_dims == 2)
    out.create(static_cast<int>(out_w), static_cast<int>(out_h), e, opt.blob_alloc);
  else if (out_dims == 3)
    out.create(static_cast<int>(out_w), static_cast<int>(out_h), static_cast<int>(out_c), e,
               opt.blob_alloc);
  else
    out.create(static_cast<int>(out_w), static_cast<int>(out_h), static_cast<int>(out_d),
               static_cast<int>(out_c), e, opt.blob_alloc);
  // This must come before the copying. The loops below write the first copy along h, d and c
  // without looking at the factor, so a factor of 0 has to end here.
  if (out.empty())
    return -100;
  const size_t row = static_cast<size_t>(bottom.w) * e;
  const size_t out_row = static_cast<size_t>(out_w) * e;
  const size_t slice = static_cast<size_t>(out_h) * out_row;
  for (int q = 0; q < bottom.c; q++) {
    const unsigned char* in = static_cast<const unsigned char*>(bottom.data) + q * bottom.cstep * e;
    unsigned char* channel = static_cast<unsigned char*>(out.data) + q * out.cstep * e;
    for (int z = 0; z < bottom.d; z++) {
      for (int y = 0; y < bottom.h; y++) {
        unsigned char* to = channel + z * slice + y * out_row;
        const unsigned char* from = in + (static_cast<size_t>(z) * bottom.h + y) * row;
        // A row "a b" with rep_w = 3 becomes "a b a b a b", filling out_row exactly.
        for (int r = 0; r < rep_w; r++)
          std::memcpy(to + r * row, from, row);
      }
      // The slice's first h rows, rep_h - 1 more times below them.
      unsigned char* first_rows = channel + z * slice;
      const size_t rows_bytes = static_cast<size_t>(bottom.h) * out_row;
      for (int r = 1; r < rep_h; r++)
        std::memcpy(first_rows + r * rows_bytes, first_rows, rows_bytes);
    }
    const size_t slices_bytes = static_cast<size_t>(bottom.d) * slice;
    for (int r = 1; r < rep_d; r++)
      std::memcpy(channel + r * slices_bytes, channel, slices_bytes);
  }
  // The block is measured with the top's cstep, so any gap after a channel is copied along and the
  // repeats stay aligned: with 3 bottom channels, channel 1 reappears as channel 4.
  const size_t block = static_cast<size_t>(bottom.c) * out.cstep * e;
  for (int r = 1; r < rep_c; r++)
    std::memcpy(static_cast<unsigned char*>(out.data) + r * block, out.data, block);
  // The top is replaced only now, so a failed creation leaves it as it was.
  top_blob = out;
  return 0;
}

}  // namespace vexa
}  // namespace mirava
