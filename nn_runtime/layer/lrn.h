// LRN: local response normalisation. Every value x becomes
// x · (bias + s · S)^(−beta), S the sum of the squares in a window around x:
// across window_size neighbouring channels at the same position
// (region_kind 0, s = alpha / n) or over an n × n patch of its own plane
// (region_kind 1, s = alpha / n², zeros beyond the edges). An even n takes
// n + 1 channels across, and rows and columns from n / 2 before the value to
// n / 2 − 1 after it within. A 4-D blob is normalised over every depth
// slice (within a channel, each slice is a plane of its own).
//
// Threads: forward_in_place reads only the parameters; any number may run
// at once.
// Ownership: scratch from opt.temp_alloc, released before returning.
// Errors: load_param -1 (logged) for a window_size below 1 (its result is
// left open); forward_in_place -100 when scratch cannot be allocated or the
// blob is empty.
//
// Departure from the documented behaviour: the within-channel window offset
// table is described as n² 32-bit ints, and n² as an int. Here n² is counted
// in 64 bits, and the table holds 64-bit offsets when its largest entry,
// (n − 1) · (w + n) with the padded width w + n − 1, passes an int. Why: the
// int products overflowed (undefined) from n = 46341, or for a padded plane
// past 2^31 values, and the wrapped offsets read outside the padded blob.
#ifndef NN_RUNTIME_LAYER_LRN_H_
#define NN_RUNTIME_LAYER_LRN_H_

#include <cstdint>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class LRN : public Layer {
 public:
  enum RegionKind : int { kAcrossChannels = 0, kWithinChannel = 1 };

  LRN();
  ~LRN() override;

  int load_param(const ParamDict& pd) override;
  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  int region_kind;
  int window_size;
  float alpha;
  float beta;
  float bias;

  // For the x86 classes. Values per channel (w · h · d) and channel count of
  // a blob as this layer sees it.
  static size_t values_per_channel(const Mat& blob);
  static int channels_of(const Mat& blob);
  // The across-channel sums of squares of every value into `sums` (dense,
  // channel after channel); -100 when it cannot be allocated.
  int across_channel_sums(const Mat& blob, Mat& sums, const NetOptions& opt) const;
  // The window sums and normalisation of the within-channel planes over the
  // bordered squares, for an offset table of int or of 64-bit entries.
  struct WithinKernels {
    void (*narrow)(const LRN& layer,
                   Mat& blob,
                   const Mat& padded,
                   const int32_t* offsets,
                   bool fused);
    void (
        *wide)(const LRN& layer, Mat& blob, const Mat& padded, const int64_t* offsets, bool fused);
  };
  // The within-channel region; `fused` forms the base with one fused
  // multiply-add (1 / n²) · (S · alpha) + bias. Without `kernels` the
  // window sums are added one by one in table order.
  int within_channel(Mat& blob,
                     const NetOptions& opt,
                     bool fused,
                     const WithinKernels* kernels = nullptr) const;
  // The within-channel squares bordered with zeros (top and left n / 2,
  // bottom and right n − n / 2 − 1; the squares themselves when n < 2),
  // each depth slice of a 4-D blob a channel of its own: 0, or -100 when a
  // scratch blob cannot be made.
  int padded_squares(const Mat& blob, Mat& padded, const NetOptions& opt) const;
  // 1 / n² of the within-channel base, n² counted exactly first.
  static float window_area_reciprocal(int n);
  // The planes of the within-channel region (each depth slice of a 4-D
  // blob a plane of its own) and of their bordered squares (padded_squares).
  struct WithinPlanes {
    int count;              // c · d
    int w, h;               // of a plane
    int padded_w;           // row length of the bordered squares
    size_t window_values;   // n²
    float area_reciprocal;  // 1 / n²
  };
  WithinPlanes within_planes(const Mat& blob, const Mat& padded) const;
  // Plane k of the blob, and its bordered squares.
  static float* plane_values(const Mat& blob, int k);
  static const float* plane_squares(const Mat& padded, int k);
  // Any other region_kind: the square blob (w, h, c of the blob) is made
  // and nothing else is done; -100 when it cannot be allocated, else 0.
  static int other_region(const Mat& blob, const NetOptions& opt);
};

// The within-channel window offset table of an n × n window in a padded
// plane `wp` wide: entry i · n + j is i · wp + j, n² entries in table
// order. The entries are ints while the largest, (n − 1) · wp + n − 1, fits
// one, and 64-bit past that. Every member is defined in lrn.cc, so that the
// instruction-set objects that read a table instantiate nothing of it.
class LRNWindowOffsets {
 public:
  LRNWindowOffsets(int n, int wp);
  ~LRNWindowOffsets();
  LRNWindowOffsets(const LRNWindowOffsets&) = delete;
  LRNWindowOffsets& operator=(const LRNWindowOffsets&) = delete;

  static bool fits_int(int n, int wp);
  // False when the table could not be allocated (n < 1 included).
  bool made() const;
  // The entries: one of the two is null.
  const int32_t* narrow() const;
  const int64_t* wide() const;

 private:
  int32_t* narrow_ = nullptr;
  int64_t* wide_ = nullptr;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_LRN_H_
