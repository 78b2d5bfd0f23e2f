// Crop: copies a window out of a blob of one to four dimensions. One bottom:
// the window comes from offsets, end trims and size caps (parameter mode) or
// from per-axis start and end lists (list mode). Two bottoms: offsets from
// the parameters and sizes from the second blob's shape (reference-shape
// mode), or both read as integers from its data when offset_w is the auto
// marker -233 (reference-data mode). A window as large as the bottom shares
// the bottom's storage.
//
// Threads: forward reads only the parameters; any number may run at once.
// Errors: forward -100 when the output cannot be allocated or the window
// keeps nothing along an axis (an extent of 0), -1 for a window that does
// not lie inside the bottom (or a reference blob too small to hold its
// record), which only a damaged param file or input gives.
//
// Departures from the documented behaviour, on purpose:
// - Region sums. Described: a window's size is worked out in int (extent −
//   offset − end trim, end − start). Here in 64 bits and held to the int
//   range, so that the region check refuses it. Why: offsets, trims and
//   list starts of the model at the ends of the int range overflowed, which
//   is undefined, before the check could refuse the window.
// - A window as large as the bottom. Described: the bottom itself whatever
//   its offsets (the sizes alone are compared). Here it is the bottom only
//   at offset 0; at any other offset it lies partly outside the bottom and
//   is refused (-1, logged) like every such window. Why: the window's
//   elements are the bottom's from the offsets on, which the bottom itself
//   does not hold; handing it on would be success with other values than
//   the window's (a reference blob of the bottom's own shape with offsets 2
//   would give the bottom unshifted).
#ifndef NN_RUNTIME_LAYER_CROP_H_
#define NN_RUNTIME_LAYER_CROP_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Crop : public Layer {
 public:
  // "Whole extent" in sizes and lists; "read from the reference" in offset_w.
  static constexpr int kAuto = -233;

  Crop();
  ~Crop() override;

  int load_param(const ParamDict& pd) override;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  int offset_w;
  int offset_h;
  int offset_d;
  int offset_c;
  int size_w;
  int size_h;
  int size_d;
  int size_c;
  int end_trim_w;
  int end_trim_h;
  int end_trim_d;
  int end_trim_c;
  Mat start_list;
  Mat end_list;
  Mat axis_list;

 protected:
  // The window, counted in scalars along every axis (also the packed one);
  // axes the blob lacks have offset 0 and size 1.
  struct Region {
    int offset_w = 0;
    int offset_h = 0;
    int offset_d = 0;
    int offset_c = 0;
    int out_w = 1;
    int out_h = 1;
    int out_d = 1;
    int out_c = 1;
  };
  // One bottom: parameter or list mode, on the bottom's unpacked shape.
  Region single_region(const Mat& bottom) const;
  // Two bottoms: reference-shape or reference-data mode; false (logged) when
  // the reference holds too few values for its record.
  bool pair_region(const Mat& bottom, const Mat& reference, Region& r) const;
  // The window against the bottom: 0 when it lies inside, -100 when it has
  // an extent of 0 on an axis of the blob (no top can be made), else -1
  // (logged), also for a window as large as the bottom at an offset.
  static int check_region(const Mat& bottom, const Region& r);

  // The forwards of the x86 classes (defined with them, x86/crop_x86.cc):
  // a bottom of 32-bit scalars packed by 4, 8 or 16 (up to `widest`) is
  // cropped in its packed layout when the window's offset and extent along
  // the packed axis are multiples of its packing; any other packed bottom
  // of 32-bit scalars is cropped straight into a top of packing 1, and
  // other blobs run the generic rule on unpacked copies (-100 when they
  // cannot be made).
  int forward_packed(const Mat& bottom_blob,
                     Mat& top_blob,
                     const NetOptions& opt,
                     int widest) const;
  int forward_packed(const std::vector<Mat>& bottom_blobs,
                     std::vector<Mat>& top_blobs,
                     const NetOptions& opt,
                     int widest) const;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_CROP_H_
