/*
 * Loads the weights of a recurrent layer and runs it step by step in scalar loops. Both forward
 * overloads check the bottoms, prepare hidden and cell states and hand over to run_directions,
 * which allocates the scratch and calls the virtual run_lstm_direction once per direction. A pass
 * updates its states in place, so each step reads what the previous one left. load_param has to
 * succeed before load_model, and both before a forward, because the input width is not stored but
 * derived from weight_count, the mode and cell_units.
 */
#include "nn_runtime/layer/lstm.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "nn_runtime/layer/internal/direction_rows.h"
#include "nn_runtime/layer/internal/unit_sums.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

const float* lstm_channel(const Mat& m, int d) {
  // cstep counts elements, not bytes, so it is added after the cast to float.
  return static_cast<const float*>(m.data) + d * m.cstep;
}

// A state blob (bottom 1 or 2): `width` float32 values in each of D rows.
bool lstm_state_fits(const Mat& m, int width, int directions) {
  // A 1-D blob has no direction rows and passes for a single direction only; with direction_mode 2
  // the state must be 2-D with h = 2.
  return !m.empty() && m.elemsize == 4u && m.packing == 1 && m.w == width &&
         (m.dims == 2 ? m.h == directions : m.dims == 1 && directions == 1);
}

}  // namespace

LSTM::LSTM() : output_units(0), weight_count(0), direction_mode(0), cell_units(0) {
  single_blob_io = false;
  supports_in_place = false;
}

LSTM::~LSTM() = default;

int LSTM::load_param(const ParamDict& pd) {
  output_units = pd.get_int(0, 0);
  weight_count = pd.get_int(1, 0);
  direction_mode = pd.get_int(2, 0);
  // Equal sizes switch the projection off throughout the layer, so leaving cell_units out gives a
  // layer without one.
  cell_units = pd.get_int(3, output_units);
  // Zero cells would also make input_width divide by zero.
  if (output_units < 1 || cell_units < 1) {
    vexa_log(kLogError, "LSTM needs output_units and cell_units of at least 1, got %d and %d",
             output_units, cell_units);
    return -1;
  }
  if (direction_mode < 0 || direction_mode > 2) {
    vexa_log(kLogError, "LSTM direction_mode %d is not 0, 1 or 2", direction_mode);
    return -1;
  }
  return 0;
}

int LSTM::load_model(ModelBin& mb) {
  const int directions = direction_count();
  // The divisions truncate, so the product is compared with the count afterwards. With D = 2 and C
  // = 3, a count of 120 gives I = 5 and 2·4·3·5 = 120; a count of 125 gives I = 5 too and is
  // refused. A count below 4·D·C gives 0 and is refused as well.
  const int input = input_width();
  // weight_count = D·4C·I exactly, so that the blob sizes follow from it.
  if (input < 1 || 1LL * directions * 4 * cell_units * input != weight_count) {
    vexa_log(kLogError, "LSTM weight_count %d is not %d x 4 x %d x a width", weight_count,
             directions, cell_units);
    return -1;
  }
  struct Blob {
    Mat* mat;
    int w, h;
  };
  // The table order is the order in which the blobs are read from the model. The projection must
  // stay last: the loop stops at that entry when N = C and would skip anything placed after it.
  const Blob blobs[] = {{&input_weights, input, 4 * cell_units},
                        {&biases, cell_units, 4},
                        {&recurrent_weights, output_units, 4 * cell_units},
                        {&projection_weights, cell_units, output_units}};
  for (const Blob& blob : blobs) {
    if (blob.mat == &projection_weights && output_units == cell_units)
      break;
    *blob.mat = mb.load(blob.w, blob.h, directions, 0);
    if (blob.mat->empty())
      return -100;
    if (blob.mat->elemsize != 4u) {
      vexa_log(kLogError, "LSTM weights must be float32, got %zu-byte elements",
               blob.mat->elemsize);
      return -1;
    }
  }
  return 0;
}

// Call this only when all gate sums of the step are formed, since it overwrites pass.hidden, which
// they read as the previous output. All C values of pass.projection_input must be in place by
// then.
void LSTM::project(const Pass& pass, float* out_row) const {
  // Every output's sum from 0 over the C inputs in order, side by side.
  std::memset(pass.hidden, 0, sizeof(float) * output_units);
  accumulate_unit_sums(pass.projection_t, pass.projection_input, cell_units, output_units,
                       pass.hidden);
  std::memcpy(out_row, pass.hidden, sizeof(float) * output_units);
}

// Each step takes two loops. The first forms every gate sum from the input row and the previous
// hidden values; the second updates the cells and, when N = C, the hidden values. Merged into one,
// later units would read hidden values of the current step.
void LSTM::run_lstm_direction(const Pass& pass) const {
  const int units = output_units;
  const int cells = cell_units;
  const float* w_in = lstm_channel(input_weights, pass.direction);
  const float* bias = lstm_channel(biases, pass.direction);
  const float* w_rec = lstm_channel(recurrent_weights, pass.direction);
  for (int s = 0; s < pass.steps; s++) {
    // s counts steps in processing order, t is the row in time. Output goes to row t as well, so a
    // reverse pass over 3 steps handles rows 2, 1, 0 and still leaves its results in time order.
    const int t = pass.reverse ? pass.steps - 1 - s : s;
    const float* row = pass.x + static_cast<size_t>(t) * pass.input;
    for (int j = 0; j < cells; j++) {
      for (int g = 0; g < 4; g++) {
        // Weight rows are grouped by gate, the sums by cell unit. With C = 3, gate 2 of unit 1
        // reads row 2·3 + 1 = 7 and its sum lands in gates[1·4 + 2] = gates[6].
        const float* wi = w_in + static_cast<size_t>(g * cells + j) * pass.input;
        const float* wr = w_rec + static_cast<size_t>(g * cells + j) * units;
        float sum = bias[g * cells + j];
        for (int k = 0; k < pass.input; k++)
          sum += wi[k] * row[k];
        for (int k = 0; k < units; k++)
          sum += wr[k] * pass.hidden[k];
        pass.gates[j * 4 + g] = sum;
      }
    }
    float* out_row = pass.out + static_cast<size_t>(t) * pass.out_stride;
    for (int j = 0; j < cells; j++) {
      const float* p = pass.gates + j * 4;
      // Dividing by 1 + exp(−p) multiplies by the sigmoid of p. With all four sums 0 and an old
      // cell value of 2, c = 0 / 2 + 2 / 2 = 1 and h = tanh(1) / 2, about 0.38.
      const float c =
          std::tanh(p[3]) / (1.f + std::exp(-p[0])) + pass.cell[j] / (1.f + std::exp(-p[1]));
      pass.cell[j] = c;
      const float h = std::tanh(c) / (1.f + std::exp(-p[2]));
      // With a projection, hidden has N values rather than C, so the gated outputs are gathered
      // here and projected once the loop has produced them all.
      if (units == cells) {
        pass.hidden[j] = h;
        out_row[j] = h;
      } else {
        pass.projection_input[j] = h;
      }
    }
    if (units != cells)
      project(pass, out_row);
  }
}

size_t LSTM::pass_scratch_floats(int) const {
  return 0;
}

int LSTM::check_bottoms(const std::vector<Mat>& bottom_blobs) const {
  const Mat& x = bottom_blobs[0];
  if (x.empty() || x.elemsize != 4u || x.packing != 1 || x.dims > 2 || x.w != input_width()) {
    vexa_log(kLogError, "LSTM bottom must be float32 rows of %d values, got width %d",
             input_width(), x.w);
    return -1;
  }
  // Only a list of exactly three carries states; with any other length the further bottoms are
  // ignored and the states start at zero.
  if (bottom_blobs.size() == 3 &&
      (!lstm_state_fits(bottom_blobs[1], output_units, direction_count()) ||
       !lstm_state_fits(bottom_blobs[2], cell_units, direction_count()))) {
    vexa_log(kLogError, "LSTM initial states must be (%d, %d) and (%d, %d) float32", output_units,
             direction_count(), cell_units, direction_count());
    return -1;
  }
  return 0;
}

int LSTM::forward(const std::vector<Mat>& bottom_blobs,
                  std::vector<Mat>& top_blobs,
                  const NetOptions& opt) const {
  // The emptiness tests come first because check_bottoms reads element 0 of the list.
  if (bottom_blobs.empty() || top_blobs.empty() || check_bottoms(bottom_blobs) != 0)
    return -1;
  const int directions = direction_count();
  const bool hand_out = top_blobs.size() == 3;
  // States handed out as tops outlive the call and come from blob_alloc; otherwise they are
  // scratch.
  Allocator* state_alloc = hand_out ? opt.blob_alloc : opt.temp_alloc;

  Mat hidden, cell;
  if (bottom_blobs.size() == 3) {
    // The passes write into their states, so they work on clones and the caller's blobs keep their
    // values.
    hidden = bottom_blobs[1].clone(state_alloc);
    cell = bottom_blobs[2].clone(state_alloc);
    if (hidden.empty() || cell.empty())
      return -100;
  } else {
    hidden.create(output_units, directions, 4u, state_alloc);
    if (hidden.empty())
      return -100;
    cell.create(cell_units, directions, 4u, state_alloc);
    if (cell.empty())
      return -100;
    std::memset(hidden.data, 0, sizeof(float) * output_units * directions);
    std::memset(cell.data, 0, sizeof(float) * cell_units * directions);
  }
  const int code = run_directions(bottom_blobs[0], top_blobs[0], hidden, cell, true, opt);
  if (code != 0)
    return code;
  // The state tops are set only after every pass has succeeded. Row 1 of mode 2 then holds the
  // state after time step 0, the last one the reverse pass handles.
  if (hand_out) {
    top_blobs[1] = hidden;
    top_blobs[2] = cell;
  }
  return 0;
}

int LSTM::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  const std::vector<Mat> bottoms(1, bottom_blob);
  if (check_bottoms(bottoms) != 0)
    return -1;
  Mat hidden, cell;
  // Nothing hands the final states out here, so one row serves both directions; the false given to
  // run_directions has it cleared before the second pass.
  hidden.create(output_units, 4u, opt.temp_alloc);
  if (hidden.empty())
    return -100;
  cell.create(cell_units, 4u, opt.temp_alloc);
  if (cell.empty())
    return -100;
  std::memset(hidden.data, 0, sizeof(float) * output_units);
  std::memset(cell.data, 0, sizeof(float) * cell_units);
  return run_directions(bottom_blob, top_blob, hidden, cell, false, opt);
}

int LSTM::run_directions(const Mat& x,
                         Mat& top,
                         Mat& hidden,
                         Mat& cell,
                         bool state_per_direction,
                         const NetOptions& opt) const {
  const int steps = x.dims == 1 ? 1 : x.h;
  const int directions = direction_count();
  Mat pass_out[2];  // both ways: each pass's own rows
  const int made = create_direction_outputs(output_units, directions, steps, opt, top, pass_out);
  if (made != 0)
    return made;
  Mat gates;
  // One buffer is enough for all passes, as they run one after another and every step refills it.
  gates.create(4, cell_units, 4u, opt.temp_alloc);
  if (gates.empty())
    return -100;
  Mat scratch;
  const size_t scratch_floats = pass_scratch_floats(steps);
  if (scratch_floats > 0) {
    scratch.create(static_cast<int>(scratch_floats), 4u, opt.temp_alloc);
    if (scratch.empty())
      return -100;
  }
  Mat projection_input;
  Mat projection_t;
  if (output_units != cell_units) {
    projection_input.create(cell_units, 4u, opt.temp_alloc);
    if (projection_input.empty())
      return -100;
    projection_t.create(output_units, cell_units, 4u, opt.temp_alloc);
    if (projection_t.empty())
      return -100;
  }
  for (int d = 0; d < directions; d++) {
    // Transposed once per direction and call (N·C floats, against T times
    // as many products), so that a step projects all outputs side by side.
    if (output_units != cell_units)
      transpose_unit_rows(lstm_channel(projection_weights, d), output_units, cell_units,
                          static_cast<float*>(projection_t.data));
    // One pair of states for both passes starts the reverse one from zero
    // again.
    const int state_row = state_per_direction ? d : 0;
    if (!state_per_direction && d > 0) {
      std::memset(hidden.data, 0, sizeof(float) * output_units);
      std::memset(cell.data, 0, sizeof(float) * cell_units);
    }
    // A single direction writes straight into top. Two directions fill separate blobs, which are
    // joined side by side after the loop.
    float* out = static_cast<float*>(directions == 2 ? pass_out[d].data : top.data);
    // In mode 1 the only pass has d = 0: it runs in reverse but uses weight channel 0 and state
    // row 0. In mode 2 the reverse pass is d = 1.
    const Pass pass = {d,
                       direction_mode == 1 || d == 1,
                       static_cast<const float*>(x.data),
                       x.w,
                       steps,
                       out,
                       static_cast<size_t>(output_units),
                       static_cast<float*>(hidden.data) + state_row * output_units,
                       static_cast<float*>(cell.data) + state_row * cell_units,
                       static_cast<float*>(gates.data),
                       static_cast<float*>(projection_input.data),
                       static_cast<const float*>(projection_t.data),
                       static_cast<float*>(scratch.data)};
    run_lstm_direction(pass);
  }
  if (directions == 2)
    join_direction_rows(pass_out[0], pass_out[1], top);
  return 0;
}

}  // namespace vexa
}  // namespace mirava
