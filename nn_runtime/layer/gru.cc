#include "nn_runtime/layer/gru.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/internal/gru_dot_rows.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace sse2 {
namespace {

struct GruDotTraits {
  using Vec = __m128;
  static constexpr int kLanes = 4;
  // Nine running sums, the three vectors' values, a row and a product in 16
  // registers.
  static constexpr int kTileRows = 3;
  static constexpr int kTileVectors = 3;
  static constexpr int kSingleRows = 8;
  static Vec Zero() { return _mm_setzero_ps(); }
  static Vec Load(const float* p) { return _mm_loadu_ps(p); }
  static Vec Keep(Vec v) {
    __asm__("" : "+x"(v));
    return v;
  }
  static Vec Add(Vec a, Vec b) { return _mm_add_ps(a, b); }
  static Vec Mul(Vec a, Vec b) { return _mm_mul_ps(a, b); }
  static float Sum(Vec v) {
    const __m128 s = _mm_add_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_add_ss(s, _mm_shuffle_ps(s, s, 1)));
  }
};

}  // namespace

void gru_dot_rows(const float* a, size_t a_stride, int rows, const float* b, size_t b_stride,
                  int vectors, int n, float* out, size_t out_vector_stride) {
  gru_dot_rows_kernel<GruDotTraits>(a, a_stride, rows, b, b_stride, vectors, n, out,
                                    out_vector_stride);
}

}  // namespace sse2

namespace {

// The weight sums of the widest level the processor runs (after the ISA
// cap); the FMA and AVX2 levels take the AVX sums, which round each product
// before adding it.
GruDotRowsFunction gru_dot_rows_function() {
  const IsaLevel level = cpu_isa_level();
  if (level >= IsaLevel::kAvx512)
    return &avx512::gru_dot_rows;
  if (level >= IsaLevel::kAvx)
    return &avx::gru_dot_rows;
  return &sse2::gru_dot_rows;
}

// The rows one step reads, each indexed by unit.
struct GruStepRows {
  const float* input_reset;               // reset bias + W_r·x
  const float* input_update;              // update bias + W_u·x
  const float* input_candidate;           // W_c·x
  const float* recurrent_reset;           // U_r·h
  const float* recurrent_update;          // U_u·h
  const float* recurrent_candidate;       // U_c·h
  const float* input_candidate_bias;      // b2
  const float* recurrent_candidate_bias;  // b3
};

// One step's gates into `gates` (U, C per unit), all from the previous
// state's sums, one rounding per operation in the order of the layer's
// formula; the C library's expf and tanhf are the gates' functions.
void gru_step_gates(const GruStepRows& rows, int units, float* gates) {
  for (int q = 0; q < units; q++) {
    const float reset = rows.input_reset[q] + rows.recurrent_reset[q];
    float update = rows.input_update[q] + rows.recurrent_update[q];
    update = 1.f / (1.f + expf(-update));
    float candidate = rows.recurrent_candidate_bias[q] + rows.recurrent_candidate[q];
    candidate = candidate / (1.f + expf(-reset)) + rows.input_candidate_bias[q];
    candidate = candidate + rows.input_candidate[q];
    gates[2 * q] = update;
    gates[2 * q + 1] = tanhf(candidate);
  }
}

// The int8 weights (w, 3H, D) divided by their rows' scales into float32.
Mat gru_dequantise(const Mat& stored, const Mat& scales) {
  Mat converted;
  converted.create(stored.w, stored.h, stored.c, 4u);
  if (converted.empty())
    return converted;
  const float* scale = static_cast<const float*>(scales.data);
  for (int d = 0; d < stored.c; d++) {
    for (int r = 0; r < stored.h; r++) {
      const int8_t* in = static_cast<const int8_t*>(stored.data) + d * stored.cstep +
                         static_cast<size_t>(r) * stored.w;
      float* out = static_cast<float*>(converted.data) + d * converted.cstep +
                   static_cast<size_t>(r) * stored.w;
      const float divisor = scale[d * stored.h + r];
      for (int i = 0; i < stored.w; i++)
        out[i] = static_cast<float>(in[i]) / divisor;
    }
  }
  return converted;
}

// `weights` itself when its channels start on 16-byte boundaries, else an
// aligned copy of the same values (empty when it cannot be allocated).
// Weights read in place from a model buffer are only float-aligned, and the
// dot products' vector loads then split cache lines (16-byte loads one time
// in four).
Mat gru_aligned(const Mat& weights) {
  const size_t channel_bytes = weights.cstep * weights.elemsize;
  if (reinterpret_cast<uintptr_t>(weights.data) % 16 == 0 && channel_bytes % 16 == 0)
    return weights;
  return weights.clone();
}

// Channel d of a (w, h, D) weight as a 2-D header without a reference count.
Mat gru_channel(const Mat& m, int d) {
  Mat view(m.w * m.h, static_cast<float*>(m.data) + d * m.cstep, m.elemsize);
  view.dims = 2;
  view.w = m.w;
  view.h = m.h;
  view.cstep = static_cast<size_t>(m.w) * m.h;
  return view;
}

}  // namespace

GRU::GRU() : hidden_size(0), input_weight_size(0), direction(0), int8_weights(0) {
  single_blob_io = false;
  supports_in_place = false;
}

GRU::~GRU() = default;

int GRU::load_param(const ParamDict& pd) {
  hidden_size = pd.get_int(0, 0);
  input_weight_size = pd.get_int(1, 0);
  direction = pd.get_int(2, 0);
  int8_weights = pd.get_int(8, 0);
  if (direction < 0 || direction > 2) {
    vexa_log(kLogError, "GRU direction %d is not 0, 1 or 2", direction);
    return -1;
  }
  // Four bias rows of H per direction must stay countable in an int.
  if (hidden_size > INT_MAX / 8) {
    vexa_log(kLogError, "GRU hidden_size %d is out of range", hidden_size);
    return -1;
  }
  return 0;
}

int GRU::input_size() const {
  if (hidden_size < 1)
    return 0;
  return input_weight_size / direction_count() / hidden_size / 3;
}

int GRU::load_model(ModelBin& mb) {
  const int directions = direction_count();
  const int units = hidden_size;
  input_weight = mb.load(input_size(), 3 * units, directions, 0);
  if (input_weight.empty())
    return -100;
  gate_bias = mb.load(units, 4, directions, 0);
  if (gate_bias.empty())
    return -100;
  recurrent_weight = mb.load(units, 3 * units, directions, 0);
  if (recurrent_weight.empty())
    return -100;
  const size_t matrix_storage = int8_weights ? 1u : 4u;
  if (gate_bias.elemsize != 4u || input_weight.elemsize != matrix_storage ||
      recurrent_weight.elemsize != matrix_storage) {
    vexa_log(kLogError, "GRU weights must be %s with float32 biases",
             int8_weights ? "int8" : "float32");
    return -1;
  }
  if (!int8_weights) {
    input_weight = gru_aligned(input_weight);
    recurrent_weight = gru_aligned(recurrent_weight);
    return input_weight.empty() || recurrent_weight.empty() ? -100 : 0;
  }
  input_weight_scales = mb.load(3 * units, directions, 1);
  recurrent_weight_scales = mb.load(3 * units, directions, 1);
  const size_t rows = static_cast<size_t>(3) * units * directions;
  if (input_weight_scales.empty() || recurrent_weight_scales.empty() ||
      input_weight_scales.total() < rows || recurrent_weight_scales.total() < rows) {
    vexa_log(kLogError, "GRU int8 weights need two scale vectors of %zu values", rows);
    return -1;
  }
  Mat input_fp32 = gru_dequantise(input_weight, input_weight_scales);
  Mat recurrent_fp32 = gru_dequantise(recurrent_weight, recurrent_weight_scales);
  if (input_fp32.empty() || recurrent_fp32.empty())
    return -100;
  input_weight = input_fp32;
  recurrent_weight = recurrent_fp32;
  return 0;
}

int gru_run_direction(const Mat& sequence,
                      Mat& output,
                      int reverse,
                      const Mat& input_weight,
                      const Mat& gate_bias,
                      const Mat& recurrent_weight,
                      float* hidden,
                      Allocator* allocator) {
  const int inputs = sequence.w;
  const int steps = sequence.h;
  const int units = output.w;
  // Per unit the update gate and the candidate of the current step, so
  // that the whole step reads the previous state before any unit changes.
  Mat gate_buffer;
  gate_buffer.create(2, units, 4u, allocator);
  if (gate_buffer.empty())
    return -100;
  if (steps < 1 || units < 1)
    return 0;
  // Rows 0 .. T-1: the input side of every step (reset bias + W·x, update
  // bias + W·x, candidate W·x); row T: the recurrent sums of the current step.
  const int gate_rows = 3 * units;
  Mat sums;
  sums.create(gate_rows, steps + 1, 4u, allocator);
  if (sums.empty())
    return -100;
  // Rows of each matrix are its own w apart.
  const size_t input_stride = static_cast<size_t>(input_weight.w);
  const size_t recurrent_stride = static_cast<size_t>(recurrent_weight.w);
  const size_t bias_stride = static_cast<size_t>(gate_bias.w);
  const float* w_in = static_cast<const float*>(input_weight.data);
  const float* w_rec = static_cast<const float*>(recurrent_weight.data);
  const float* bias = static_cast<const float*>(gate_bias.data);
  float* input_side = static_cast<float*>(sums.data);
  float* recurrent = input_side + static_cast<size_t>(steps) * gate_rows;
  float* gates = static_cast<float*>(gate_buffer.data);

  // The input side does not depend on the state: all steps at once, each
  // weight row read once per four steps. The biases go first, as in the
  // per-step sums, so every value is the one the step would have formed.
  const GruDotRowsFunction gru_dot_rows = gru_dot_rows_function();
  gru_dot_rows(w_in, input_stride, gate_rows, static_cast<const float*>(sequence.data), inputs,
               steps, inputs, input_side, gate_rows);
  for (int t = 0; t < steps; t++) {
    float* row = input_side + static_cast<size_t>(t) * gate_rows;
    for (int gate = 0; gate < 2; gate++) {
      const float* gate_bias_row = bias + gate * bias_stride;
      float* gate_row = row + gate * units;
      for (int q = 0; q < units; q++)
        gate_row[q] = gate_bias_row[q] + gate_row[q];
    }
  }

  for (int s = 0; s < steps; s++) {
    const int t = reverse ? steps - 1 - s : s;
    const float* x_side = input_side + static_cast<size_t>(t) * gate_rows;
    gru_dot_rows(w_rec, recurrent_stride, gate_rows, hidden, 0, 1, units, recurrent, 0);
    const GruStepRows rows = {x_side,
                              x_side + units,
                              x_side + 2 * units,
                              recurrent,
                              recurrent + units,
                              recurrent + 2 * units,
                              bias + 2 * bias_stride,
                              bias + 3 * bias_stride};
    gru_step_gates(rows, units, gates);
    float* out = static_cast<float*>(output.data) + static_cast<size_t>(t) * output.w;
    for (int q = 0; q < units; q++) {
      const float update = gates[2 * q];
      const float candidate = gates[2 * q + 1];
      hidden[q] = (hidden[q] - candidate) * update + candidate;
      out[q] = hidden[q];
    }
  }
  return 0;
}

int GRU::run(const Mat& sequence, Mat& top, float* hidden, const NetOptions& opt) const {
  const int units = hidden_size;
  const int steps = sequence.h;
  top.create(units * direction_count(), steps, 4u, opt.blob_alloc);
  if (top.empty())
    return -100;
  if (direction != 2) {
    return gru_run_direction(sequence, top, direction, gru_channel(input_weight, 0),
                             gru_channel(gate_bias, 0), gru_channel(recurrent_weight, 0), hidden,
                             opt.temp_alloc);
  }
  Mat forward_output, reverse_output;
  forward_output.create(units, steps, 4u, opt.temp_alloc);
  if (forward_output.empty())
    return -100;
  reverse_output.create(units, steps, 4u, opt.temp_alloc);
  if (reverse_output.empty())
    return -100;
  int code = gru_run_direction(sequence, forward_output, 0, gru_channel(input_weight, 0),
                               gru_channel(gate_bias, 0), gru_channel(recurrent_weight, 0), hidden,
                               opt.temp_alloc);
  if (code != 0)
    return code;
  code = gru_run_direction(sequence, reverse_output, 1, gru_channel(input_weight, 1),
                           gru_channel(gate_bias, 1), gru_channel(recurrent_weight, 1),
                           hidden + units, opt.temp_alloc);
  if (code != 0)
    return code;
  for (int t = 0; t < steps; t++) {
    float* row = static_cast<float*>(top.data) + static_cast<size_t>(t) * top.w;
    std::memcpy(row,
                static_cast<const float*>(forward_output.data) + static_cast<size_t>(t) * units,
                sizeof(float) * units);
    std::memcpy(row + units,
                static_cast<const float*>(reverse_output.data) + static_cast<size_t>(t) * units,
                sizeof(float) * units);
  }
  return 0;
}

int GRU::forward(const std::vector<Mat>& bottom_blobs,
                 std::vector<Mat>& top_blobs,
                 const NetOptions& opt) const {
  if (bottom_blobs.empty() || top_blobs.empty())
    return -1;
  const Mat& sequence = bottom_blobs[0];
  if (sequence.dims > 2 || sequence.elemsize != 4u || sequence.packing != 1 ||
      sequence.w != input_size()) {
    vexa_log(kLogError, "GRU sequence must be float32 rows of %d values, got width %d",
             input_size(), sequence.w);
    return -1;
  }
  const int directions = direction_count();
  Allocator* state_alloc = top_blobs.size() == 2 ? opt.blob_alloc : opt.temp_alloc;
  Mat hidden;
  if (bottom_blobs.size() == 2) {
    const Mat& initial = bottom_blobs[1];
    if (initial.empty() || initial.dims > 2 || initial.elemsize != 4u || initial.packing != 1 ||
        initial.w != hidden_size || initial.h != directions) {
      vexa_log(kLogError, "GRU initial state must be float32 (%d, %d), got (%d, %d)", hidden_size,
               directions, initial.w, initial.h);
      return -1;
    }
    hidden = initial.clone(state_alloc);
  } else {
    hidden.create(hidden_size, directions, 4u, state_alloc);
    if (!hidden.empty())
      std::memset(hidden.data, 0, sizeof(float) * hidden_size * directions);
  }
  if (hidden.empty())
    return -100;
  const int code = run(sequence, top_blobs[0], static_cast<float*>(hidden.data), opt);
  if (code != 0)
    return code;
  if (top_blobs.size() == 2)
    top_blobs[1] = hidden;
  return 0;
}

int GRU::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  std::vector<Mat> bottoms(1, bottom_blob);
  std::vector<Mat> tops(1);
  const int code = forward(bottoms, tops, opt);
  if (code == 0)
    top_blob = tops[0];
  return code;
}

}  // namespace vexa
}  // namespace mirava
