// RNN: one recurrent layer with tanh over a sequence of T rows of I values
// (bottom 0, 2-D, or 1-D for one step): h_t = tanh(b + W·x_t + R·h_{t−1}),
// forward in time, in reverse, or both ways side by side. One class serves
// every processor.
//
//   ParamDict: 0 = output_units N, 1 = weight_count (= D·N·I), 2 =
//   direction_mode (0 forward, 1 reverse, 2 both: D = 2).
//   Weights (type 0 each, channel d = direction d): input (I, N, D),
//   biases (N, 1, D), recurrent (N, N, D).
//   Blobs: top 0 is (N·D, T). With exactly two bottoms, bottom 1 is the
//   initial state (N, D) (never changed); with exactly two tops, top 1
//   receives the final state.
//
// Threads: forward reads the layer only; any number may run at once.
// Errors: load_param -1 for N below 1 or a mode other than 0, 1, 2;
// load_model -1 for a weight_count that is not D·N·I with I ≥ 1 or weights
// that are not float32, -100 for a missing blob; forward -1 for a bottom
// whose width is not I or a state of the wrong shape, -100 for a failed
// allocation. Every -1 is logged but the forward's for an empty bottom or
// top list, which returns -1 with no log line.
//
// Departure from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"):
// - weight_count: documented, the input width I is weight_count / D / N
//   with truncating divisions, and a count that is no multiple of D·N loads
//   the truncated blob. Here load_model refuses a weight_count that is not
//   D·N·I for an I of at least 1. Why: the truncated blob leaves the rest of
//   the count in the file, so the biases and recurrent weights were read
//   from the wrong place.
// - Scratch: documented, the step output of each pass and, both ways, the
//   two passes' outputs. Here every forward also takes each direction's
//   input and recurrent weights transposed (N·(I + N) floats from
//   temp_alloc, -100 when they cannot be made), so that each unit reads its
//   weights in a row. The sums keep their order: the same values.
// - An empty bottom or top list: documented, the multi-blob forward takes
//   one or two of each and reads bottom 0 and writes top 0 whatever it is
//   given. Here an empty list returns -1 (not logged). Why: bottom 0 or
//   top 0 would be read or written past the end of the list.
// Choices of our own, stated by the errors above:
// an output_units below 1 or another direction_mode refused at load_param,
// weights that are not float32 at load_model, a bottom or state of another
// shape at forward.
#ifndef NN_RUNTIME_LAYER_RNN_H_
#define NN_RUNTIME_LAYER_RNN_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class RNN : public Layer {
 public:
  RNN();

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;

  using Layer::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  int output_units;
  int weight_count;
  int direction_mode;
  Mat recurrent_weights;
  Mat input_weights;
  Mat biases;

 private:
  int direction_count() const { return direction_mode == 2 ? 2 : 1; }
  int input_width() const { return weight_count / direction_count() / output_units; }
  // The checks of a forward's bottoms: -1 (logged) or 0.
  int check_bottoms(const std::vector<Mat>& bottom_blobs) const;
  // Top 0 (N·D, T) from `x` and the state, every direction pass: row d of
  // `hidden` for direction d, or (one state for all passes) filled with 0
  // again before the reverse pass of mode 2. 0 or -100.
  int run_directions(const Mat& x,
                     Mat& top,
                     Mat& hidden,
                     bool state_per_direction,
                     const NetOptions& opt) const;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_RNN_H_
