/*
 * Runs a tanh recurrence over the rows of a sequence and loads the weights for it. load_param has
 * to succeed before load_model, because the input width is found by dividing by output_units. Both
 * forwards check their bottoms, set up a state blob and hand it to run_directions, which
 * transposes one direction's weights at a time and calls run_rnn_direction for the time loop. That
 * loop overwrites the state at every step, so a finished pass leaves its final state there.
 */
#include "nn_runtime/layer/rnn.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "nn_runtime/layer/internal/checked_count.h"
#include "nn_runtime/layer/internal/direction_rows.h"
#include "nn_runtime/layer/internal/unit_sums.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// The cast comes before the offset, so d * cstep moves in floats; load_model has refused weights
// of another element size.
const float* rnn_channel(const Mat& m, int d) {
  return static_cast<const float*>(m.data) + d * m.cstep;
}

// One direction over all T steps into `out` (T rows of N floats). Every
// unit of a step sees the previous step's state: the new values go to
// `step_output` (from `alloc`) first. The weights come transposed (`w_in_t`
// I rows of N, `w_rec_t` N rows of N). 0, or -100 when `step_output` cannot
// be made.
int run_rnn_direction(const float* x,
                      int input,
                      int steps,
                      float* out,
                      bool reverse,
                      const float* w_in_t,
                      const float* bias,
                      const float* w_rec_t,
                      int units,
                      float* hidden,
                      Allocator* alloc) {
  Mat step_output;
  step_output.create(units, 4u, alloc);
  if (step_output.empty())
    return -100;
  float* step = static_cast<float*>(step_output.data);
  for (int s = 0; s < steps; s++) {
    // With 3 steps the reverse pass reads rows 2, 1, 0. Each result goes to the row its input came
    // from, so both directions line up in time.
    const int t = reverse ? steps - 1 - s : s;
    const float* row = x + static_cast<size_t>(t) * input;
    // Starting from the bias also drops the last step's values; the two calls below add onto it.
    std::memcpy(step, bias, sizeof(float) * units);
    accumulate_unit_sums(w_in_t, row, input, units, step);
    accumulate_unit_sums(w_rec_t, hidden, units, units, step);
    for (int q = 0; q < units; q++)
      step[q] = std::tanh(step[q]);
    // The state may change only now, after the recurrent sums have read all of it.
    std::memcpy(hidden, step, sizeof(float) * units);
    std::memcpy(out + static_cast<size_t>(t) * units, step, sizeof(float) * units);
  }
  return 0;
}

}  // namespace

RNN::RNN() : output_units(0), weight_count(0), direction_mode(0) {
  single_blob_io = false;
  supports_in_place = false;
}

int RNN::load_param(const ParamDict& pd) {
  output_units = pd.get_int(0, 0);
  weight_count = pd.get_int(1, 0);
  direction_mode = pd.get_int(2, 0);
  if (output_units < 1) {
    vexa_log(kLogError, "RNN needs output_units of at least 1, got %d", output_units);
    return -1;
  }
  if (direction_mode < 0 || direction_mode > 2) {
    vexa_log(kLogError, "RNN direction_mode %d is not 0, 1 or 2", direction_mode);
    return -1;
  }
  return 0;
}

int RNN::load_model(ModelBin& mb) {
  const int directions = direction_count();
  // With 2 directions and 4 units, a count of 25 gives a width of 25 / 2 / 4 = 3, whose product 24
  // is not 25, so the model is refused; 24 passes.
  const int input = input_width();
  // weight_count = D·N·I exactly, so that the blob sizes follow from it.
  if (input < 1 || checked_count({directions, output_units, input}) != weight_count) {
    vexa_log(kLogError, "RNN weight_count %d is not %d x %d x a width", weight_count, directions,
             output_units);
    return -1;
  }
  struct Blob {
    Mat* mat;
    int w, h;
  };
  // The array order is the order in which the blobs are taken from the model, so it must match the
  // order they are stored in.
  const Blob blobs[] = {{&input_weights, input, output_units},
                        {&biases, output_units, 1},
                        {&recurrent_weights, output_units, output_units}};
  for (const Blob& blob : blobs) {
    *blob.mat = mb.load(blob.w, blob.h, directions, 0);
    if (blob.mat->empty())
      return -100;
    if (blob.mat->elemsize != 4u) {
      vexa_log(kLogError, "RNN weights must be float32, got %zu-byte elements", blob.mat->elemsize);
      return -1;
    }
  }
  return 0;
}

// Bottom 0 is read without a size test, so callers must pass at least one blob. A state is looked
// at only when there are exactly two blobs.
int RNN::check_bottoms(const std::vector<Mat>& bottom_blobs) const {
  const Mat& x = bottom_blobs[0];
  const int directions = direction_count();
  if (x.empty() || x.elemsize != 4u || x.packing != 1 || x.dims > 2 || x.w != input_width()) {
    vexa_log(kLogError, "RNN bottom must be float32 rows of %d values, got width %d", input_width(),
             x.w);
    return -1;
  }
  if (bottom_blobs.size() == 2) {
    const Mat& s = bottom_blobs[1];
    // A 2-D state needs one row per direction; a 1-D one is taken only when a single direction
    // runs.
    if (s.empty() || s.elemsize != 4u || s.packing != 1 || s.w != output_units ||
        !(s.dims == 2 ? s.h == directions : s.dims == 1 && directions == 1)) {
      vexa_log(kLogError, "RNN initial state must be (%d, %d) float32", output_units, directions);
      return -1;
    }
  }
  return 0;
}

int RNN::forward(const std::vector<Mat>& bottom_blobs,
                 std::vector<Mat>& top_blobs,
                 const NetOptions& opt) const {
  if (bottom_blobs.empty() || top_blobs.empty() || check_bottoms(bottom_blobs) != 0)
    return -1;
  const int directions = direction_count();
  const bool hand_out = top_blobs.size() == 2;
  // A state handed out as top 1 outlives this call, so it comes from the blob allocator; otherwise
  // it is scratch.
  Allocator* state_alloc = hand_out ? opt.blob_alloc : opt.temp_alloc;

  Mat hidden;
  if (bottom_blobs.size() == 2) {
    // The passes overwrite the state in place, so they work on a copy.
    hidden = bottom_blobs[1].clone(state_alloc);
    if (hidden.empty())
      return -100;
  } else {
    hidden.create(output_units, directions, 4u, state_alloc);
    if (hidden.empty())
      return -100;
    std::memset(hidden.data, 0, sizeof(float) * output_units * directions);
  }
  const int code = run_directions(bottom_blobs[0], top_blobs[0], hidden, true, opt);
  if (code != 0)
    return code;
  if (hand_out)
    top_blobs[1] = hidden;
  return 0;
}

int RNN::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  const std::vector<Mat> bottoms(1, bottom_blob);
  if (check_bottoms(bottoms) != 0)
    return -1;
  Mat hidden;
  hidden.create(output_units, 4u, opt.temp_alloc);
  if (hidden.empty())
    return -100;
  std::memset(hidden.data, 0, sizeof(float) * output_units);
  return run_directions(bottom_blob, top_blob, hidden, false, opt);
}

int RNN::run_directions(const Mat& x,
                        Mat& top,
                        Mat& hidden,
                        bool state_per_direction,
                        const NetOptions& opt) const {
  const int steps = x.dims == 1 ? 1 : x.h;
  const int directions = direction_count();
  Mat pass_out[2];  // both ways: each pass's own rows
  const int made = create_direction_outputs(output_units, directions, steps, opt, top, pass_out);
  if (made != 0)
    return made;
  // The weights transposed once per call (N·(I + N) floats, against T
  // times as many products), so that a step runs its units side by side.
  const int input = x.w;
  Mat transposed;
  // One scratch blob holds both matrices and is refilled for each direction. With N = 4 and I = 3
  // it has 7 rows of 4, the recurrent weights starting at float 12.
  transposed.create(output_units, input + output_units, 4u, opt.temp_alloc);
  if (transposed.empty())
    return -100;
  float* w_in_t = static_cast<float*>(transposed.data);
  float* w_rec_t = w_in_t + static_cast<size_t>(input) * output_units;
  for (int d = 0; d < directions; d++) {
    // One state for both passes starts the reverse one from zero again.
    if (!state_per_direction && d > 0)
      std::memset(hidden.data, 0, sizeof(float) * output_units);
    transpose_unit_rows(rnn_channel(input_weights, d), output_units, input, w_in_t);
    transpose_unit_rows(rnn_channel(recurrent_weights, d), output_units, output_units, w_rec_t);
    // A single direction writes straight into top; two directions fill their own blobs, joined
    // after both passes.
    float* out = static_cast<float*>(directions == 2 ? pass_out[d].data : top.data);
    float* state = static_cast<float*>(hidden.data) + (state_per_direction ? d * output_units : 0);
    // Mode 1 has one direction, so it runs weight channel 0 backwards; in mode 2 only channel 1
    // runs backwards.
    const int code = run_rnn_direction(
        static_cast<const float*>(x.data), input, steps, out, direction_mode == 1 || d == 1, w_in_t,
        rnn_channel(biases, d), w_rec_t, output_units, state, opt.temp_alloc);
    if (code != 0)
      return code;
  }
  if (directions == 2)
    join_direction_rows(pass_out[0], pass_out[1], top);
  return 0;
}

}  // namespace vexa
}  // namespace mirava
