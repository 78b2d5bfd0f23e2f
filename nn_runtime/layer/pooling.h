// Pooling: reduces every channel plane of a blob by a sliding window (max or
// average) over an optionally padded plane, by the whole plane (global
// pooling), or to a fixed output size whose bins follow the proportions of
// input and output (adaptive pooling). This generic class pools unpacked
// float blobs; the x86 classes (x86/pooling_x86.h) derive from it, share its
// parameters and padding step, and fall back on its forward.
//
//   Pooling pooling;           // through the registry in practice
//   pooling.load_param(pd);    // 0: max 3x3 window, stride 1 (kernel_w 3)
//   pooling.forward(bottom, top, opt);
//
// Departures from the documented behaviour, on purpose (all of them are
// listed in docs/nn-runtime.md, "Deliberate departures"):
// - `global_pool` 2 or any other nonzero value: documented, the unpacked
//   2x2 stride-2 max path of the AVX, FMA and AVX-512 classes treats only 1
//   as global and pools by window, while every other path pools globally.
//   Here any nonzero value means global pooling in every class and path.
//   Why: one parameter should not mean two things by processor.
// - `pool_type` other than 0 and 1: documented, accepted, and forward leaves
//   the output unwritten. Here load_param refuses it (-1, logged). Why: an
//   unwritten output would be handed on as a result.
// - The tail of `pad_scheme` 0 when the input and its pads are narrower
//   than the window: documented, the remainder (w + pads - kernel) % stride taken as the
//   language's truncating remainder, so a negative amount gave a tail of
//   more than a stride. Here the remainder wraps to [0, stride): the tail
//   completes one window. Why: the longer tail added a second window made
//   of padding alone (the lowest float for max pooling), one output more
//   than a plane of that size has.
// - Pads: documented, used unchecked. Here a side whose padded extent (the
//   input's plus both pads and the scheme-0 tail) passes an int fails the
//   forward with -1 in every class. Why: the wrapped sum gave a tiny padded
//   plane, and a top of pad values that passed for a result.
// - 4-D blobs: documented, the forward reads w, h and c only. Here a 4-D
//   blob is refused (-1, logged) in every class. Why: its depth would be
//   ignored, so c planes would be pooled from each channel's first slice
//   and handed on as a success.
//
// Negative amounts (explicit pads in the full and explicit schemes, a
// negative same total beside a positive one) go to the border as they
// are; it refuses them, so the forward gives -100 in every class.
//
// Threads: forward reads only the parameters; any number may run at once.
// Ownership: the output is allocated from opt.blob_alloc, the padded copy of
// the input from opt.temp_alloc and released before forward returns.
// Errors: load_param -1 (logged) for a pool_type other than 0 and 1, a
// window size or stride below 1 for window pooling; forward -1 (logged) when
// the padded plane is smaller than the window or larger than an int counts
// along a side, or the blob has 4 dims, -100 when the output cannot be made
// (an adaptive size below 1 other than kKeepSize included) or the border
// gives no padded input.
#ifndef NN_RUNTIME_LAYER_POOLING_H_
#define NN_RUNTIME_LAYER_POOLING_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Pooling : public Layer {
 public:
  enum PoolType : int { kMax = 0, kAverage = 1 };
  enum PadScheme : int { kPadFull = 0, kPadExplicit = 1, kPadSameEnd = 2, kPadSameStart = 3 };
  // adaptive_out_w / adaptive_out_h: keep the input's extent.
  static constexpr int kKeepSize = -233;

  Pooling();
  ~Pooling() override;

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  // Borders `bottom` for the window by pad_scheme with the pool type's pad
  // value (the lowest finite float for max, 0 for average) through
  // copy_pad_border, always in the full and explicit schemes, in the same
  // schemes only for a positive total; `bordered` shares bottom's storage
  // when nothing is added. 0, or with `bordered` empty: -1 (logged) when a
  // padded side would pass an int, -100 when the border gives nothing (a
  // negative amount, which it refuses, or a copy that could not be
  // allocated). Packed blobs are bordered element by element, with the same
  // results.
  int pad_input(const Mat& bottom, Mat& bordered, const NetOptions& opt) const;

  // The rows and columns pad_input hands the border for a w x h plane (all
  // 0 when it adds nothing; negative ones from negative pads or a negative
  // same total): 0, or -1 (logged) when a padded side would pass an int.
  struct Border {
    int top, bottom, left, right;
    // No amount is negative: the border adds them (it refuses the others).
    bool addable() const { return top >= 0 && bottom >= 0 && left >= 0 && right >= 0; }
    bool adds() const { return top != 0 || bottom != 0 || left != 0 || right != 0; }
  };
  int border_amounts(int w, int h, Border& border) const;

  // pad_input of a packed blob in two steps, so that a caller can pool each
  // channel while its bordered plane is still in cache: begin_packed_border
  // gives pad_input's results and `bordered` (the input itself when nothing
  // is added, else the copy from opt.temp_alloc, created but unwritten);
  // border_packed_channel then writes channel q of the copy (nothing when
  // `bordered` is the input).
  struct PackedBorder {
    Border border;
    float value;  // the pool type's pad value
    bool copies;
  };
  int begin_packed_border(const Mat& bottom,
                          Mat& bordered,
                          const NetOptions& opt,
                          PackedBorder& plan) const;
  void border_packed_channel(const Mat& bottom,
                             Mat& bordered,
                             const PackedBorder& plan,
                             int q) const;

  int pool_type;
  int kernel_w;
  int kernel_h;
  int stride_w;
  int stride_h;
  int pad_left;
  int pad_right;
  int pad_top;
  int pad_bottom;
  int global_pool;
  int pad_scheme;
  int avg_include_pad;
  int adaptive_pool;
  int adaptive_out_w;
  int adaptive_out_h;

  // The part of the padded plane (Wp x Hp) whose elements are inside the
  // input: columns [left, right) and rows [top, bottom). Explicit pads count
  // as outside, and so does the tail that scheme 0 adds.
  struct InsideBounds {
    int left, right, top, bottom;
  };
  InsideBounds inside_bounds(int w, int h, int padded_w, int padded_h) const;
  // 0 when a window fits the padded plane; -1 (logged) when it does not.
  int check_window(int padded_w, int padded_h) const;

 private:
  // The lowest finite float for max pooling (-128 for 1-byte elements), 0
  // for average pooling.
  float pad_value(const Mat& bottom) const;
  // -1, logged: the pads of a w x h plane make a side pass an int.
  int refuse_padded_size(int w, int h) const;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_POOLING_H_
