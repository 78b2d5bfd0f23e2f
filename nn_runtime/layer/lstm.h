// LSTM: one long short-term memory layer over a sequence of T rows of I
// values (bottom 0, 2-D, or 1-D for one step), forward in time, in reverse,
// or both ways side by side. Gates in the order input, forget, output, cell
// candidate; gate g of cell unit j uses row g·C + j of the weights and row
// g of the biases. With N (`output_units`) ≠ C (`cell_units`) a projection
// without bias maps the C gated cell outputs to the N hidden values.
//
//   ParamDict: 0 = output_units N, 1 = weight_count (= D·4C·I), 2 =
//   direction_mode (0 forward, 1 reverse, 2 both: D = 2), 3 = cell_units C
//   (default N).
//   Weights (type 0 each, channel d = direction d): input (I, 4C, D),
//   biases (C, 4, D), recurrent (N, 4C, D), projection (C, N, D) only when
//   N ≠ C.
//   Blobs: top 0 is (N·D, T). With exactly three bottoms, bottoms 1 and 2
//   are the initial hidden (N, D) and cell (C, D) states (never changed);
//   with exactly three tops, tops 1 and 2 receive the final states.
//
// Threads: forward reads the layer only; any number may run at once.
// Errors: load_param -1 for N or C below 1 or a mode other than 0, 1, 2;
// load_model -1 for a weight_count that is not D·4C·I with I ≥ 1 or weights
// that are not float32, -100 for a missing blob; forward -1 for a bottom
// whose width is not I or a state of the wrong shape, -100 for a failed
// allocation. Every -1 is logged but the forward's for an empty bottom or
// top list, which returns -1 with no log line.
//
// Departure from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"):
// - weight_count: documented, the input width I is weight_count / D / C / 4
//   with truncating divisions, and a count that is no multiple of D·4C
//   loads the truncated blob. Here load_model refuses a weight_count that is
//   not D·4C·I for an I of at least 1. Why: the truncated blob leaves the
//   rest of the count in the file, so the biases, recurrent and projection
//   weights were read from the wrong place.
// - output_units below 1: documented, only a cell_units of 0 is left open.
//   Here load_param refuses an N below 1 (-1, logged). Why: the top would
//   have no values and every forward would end in -100.
// - Scratch: documented, the gate sums (4, C) and the projection input are
//   the only scratch. Here every forward also takes the projection weights
//   transposed (N·C floats from temp_alloc, -100 when they cannot be made),
//   so that each hidden value reads its C weights in a row. Each sum keeps
//   its terms in order: the same values.
// - An empty bottom or top list: documented, the multi-blob forward takes
//   one or three of each and reads bottom 0 and writes top 0 whatever it is
//   given. Here an empty list returns -1 (not logged). Why: bottom 0 or
//   top 0 would be read or written past the end of the list.
// Choices of our own, stated by the errors above:
// an output_units or cell_units below 1 or another direction_mode refused
// at load_param, weights that are not float32 at load_model, a bottom or
// states of another shape at forward.
#ifndef NN_RUNTIME_LAYER_LSTM_H_
#define NN_RUNTIME_LAYER_LSTM_H_

#include <cstddef>
#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class LSTM : public Layer {
 public:
  LSTM();
  // Out of line (lstm.cc): the instruction-set classes derive from this one,
  // and an inline destructor would be compiled into their objects.
  ~LSTM() override;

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
  int cell_units;
  Mat recurrent_weights;
  Mat input_weights;
  Mat biases;
  Mat projection_weights;

 protected:
  // The buffers of one direction pass: the input rows, its output rows of
  // N floats (top 0, or in mode 2 the pass's own rows), its states and the
  // call's scratch.
  struct Pass {
    int direction;
    bool reverse;
    const float* x;
    int input;
    int steps;
    float* out;
    size_t out_stride;
    float* hidden;
    float* cell;
    // (4, C): the four gate sums of each cell unit side by side.
    float* gates;
    // C floats when N ≠ C.
    float* projection_input;
    // When N ≠ C: the direction's projection weights as C rows of N.
    const float* projection_t;
    // pass_scratch_floats(steps) floats of the class's own, or null.
    float* scratch;
  };
  // The recurrence over all steps of one direction; the x86 classes run
  // their level's pass on their packed weights (run_lstm_direction_sse2,
  // _avx, _fma, _avx512).
  virtual void run_lstm_direction(const Pass& pass) const;
  // Floats of scratch a direction pass of `steps` steps needs beside
  // gates (pass.scratch); the generic class needs none.
  virtual size_t pass_scratch_floats(int steps) const;
  // The projection of the gated cell outputs into hidden and the output row.
  void project(const Pass& pass, float* out_row) const;

  int direction_count() const { return direction_mode == 2 ? 2 : 1; }
  int input_width() const { return weight_count / direction_count() / cell_units / 4; }
  // The checks of a forward's bottoms: -1 (logged) or 0.
  int check_bottoms(const std::vector<Mat>& bottom_blobs) const;
  // Top 0 (N·D, T) from `x` and the states, every direction pass: row d of
  // `hidden` and `cell` for direction d, or (one pair for all passes)
  // filled with 0 again before the reverse pass of mode 2. 0 or -100.
  int run_directions(const Mat& x,
                     Mat& top,
                     Mat& hidden,
                     Mat& cell,
                     bool state_per_direction,
                     const NetOptions& opt) const;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_LSTM_H_
