// GRU: a gated recurrent unit over a sequence of T rows of I values (bottom
// 0, 2-D), forward in time, in reverse or both ways side by side; top 0 is
// (H·D, T), with D = 2 the forward direction's H values first in each row.
// Per step and unit q, from the previous state h only:
//   R = b0 + W_r·x + U_r·h,  U = σ(b1 + W_u·x + U_u·h),
//   C = tanh((b3 + U_c·h)·σ(R) + b2 + W_c·x),  h' = (h − C)·U + C.
// So the reset gate scales the recurrent candidate sum and its bias (row 3)
// only.
//
//   ParamDict: 0 `hidden_size` H, 1 `input_weight_size` (D·3H·I), 2
//   `direction` (0 forward, 1 reverse, 2 both), 8 `int8_weights`.
//   Weights (type 0, channel d = direction d): `input_weight` (I, 3H, D),
//   `gate_bias` (H, 4, D), `recurrent_weight` (H, 3H, D); rows 0…H−1 reset,
//   H…2H−1 update, 2H…3H−1 candidate. With `int8_weights` both matrices are
//   int8 and two raw-float scale vectors (3H, D) follow, `input_weight_scales`
//   and `recurrent_weight_scales`: weight = value ÷ its row's scale, converted
//   once at load.
//   Blobs: with exactly two bottoms, bottom 1 is the initial state (H, D)
//   (copied, never changed); with exactly two tops, top 1 receives the final
//   state (H, D).
//
// One class for every CPU table; plain fp32 blobs of packing 1. The gates'
// functions are the C library's expf and tanhf, one unit at a time; the
// weight sums (internal/gru_dot_rows.h) run at the widest level the
// processor has.
//
// Departures from the documented behaviour:
// - Gate sums ahead of the steps. Described: each step forms its unit's
//   sums, and only the gate buffer is taken from the allocator (-100 when it
//   cannot be made). Here gru_run_direction forms the input side of every
//   step (bias + W·x) before the first step, in a scratch of 3H × (T + 1)
//   floats from the same allocator (row T holds the current step's
//   recurrent sums), and a scratch that cannot be made fails with -100 too.
//   Each value is the sum the step would form, in the same order: the same
//   bits. Why: each input weight row is then read once for several steps,
//   not once a step.
// - Weight sums per level. Described: one class for every table and no
//   instruction-set variants. Here it is still one class, but its dot
//   products are built for SSE2, AVX (also taken at FMA and AVX2) and
//   AVX-512, and the widest the processor runs (after the ISA cap) is
//   used. Every product is rounded and then added, as at the baseline; only
//   the order of the additions within a dot product follows the vector
//   width, which the layer leaves free. Why: the networks figure this
//   runtime is held to. At the baseline the weight sums of a bidirectional
//   GRU of 128 units over 640 inputs took 2.6 times as long as at AVX-512,
//   and the audio network around it 1.6 times.
// - Aligned weights. Described: the loaded float weights are kept as the
//   model hands them. Here weights read in place from a model buffer at an
//   address off a 16-byte boundary are copied once, at load, into aligned
//   storage (the same values in the same layout). Why: the dot products
//   read them in whole vectors, and unaligned rows split a cache line on
//   every fourth 16-byte load (at the baseline the input side measured 14 %
//   slower, the recurrent side 20 %); it costs one more copy of those
//   weights.
// - Unit count. Described: `hidden_size` taken as it is. Here one past
//   INT_MAX / 8 is refused at load_param (-1, logged). Why: 3H and 4H
//   overflowed an int. A negative one fails the first weight's load (-100).
// - Weight storage. Described: the tagged weights taken as they load. Here
//   weights whose storage is not float32 (or int8 with `int8_weights`) are
//   refused at load_model (-1, logged). Why: int8 values were read as floats
//   past their end.
// - Sequence shape. Described: no shape is validated. Here a sequence whose
//   width is not I, or that is not plain fp32, is refused at forward (-1,
//   logged). Why: the input weights' rows were read past their end.
//
// Threads: forward reads the layer only; any number may run at once.
// Errors: load_param -1 for a `direction` other than 0, 1, 2 or an
// impossibly large `hidden_size`; load_model -100
// for a weight that does not load or an fp32 copy that cannot be allocated,
// -1 for weights of the wrong storage or scale vectors shorter than 3H·D;
// forward -1 for a sequence whose width is not I or an initial state that
// is not (H, D), -100 for a failed allocation (a sequence of no rows too).
// Every -1 is logged.
#ifndef NN_RUNTIME_LAYER_GRU_H_
#define NN_RUNTIME_LAYER_GRU_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Allocator;

class GRU : public Layer {
 public:
  GRU();
  ~GRU() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  int hidden_size;
  int input_weight_size;
  int direction;
  int int8_weights;
  Mat recurrent_weight;
  Mat input_weight;
  Mat gate_bias;
  Mat recurrent_weight_scales;
  Mat input_weight_scales;

 private:
  int direction_count() const { return direction == 2 ? 2 : 1; }
  int input_size() const;
  // Runs the directions into `top` (created here) from `hidden` (H·D floats,
  // left holding the final states): 0, or -100.
  int run(const Mat& sequence, Mat& top, float* hidden, const NetOptions& opt) const;
};

// The recurrence of one direction over the rows of `sequence` into the rows
// of `output` (whose w is H), with channel d's weights as 2-D matrices;
// `hidden` holds H floats: the starting state, then the final one. 0, or
// -100 when its gate buffer (also for H = 0) or its buffer of gate sums
// cannot be allocated from `allocator`. Each matrix's rows are its own w
// apart; the sums run over the sequence's w inputs and the output's w units.
int gru_run_direction(const Mat& sequence,
                      Mat& output,
                      int reverse,
                      const Mat& input_weight,
                      const Mat& gate_bias,
                      const Mat& recurrent_weight,
                      float* hidden,
                      Allocator* allocator);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_GRU_H_
