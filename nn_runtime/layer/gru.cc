#include "nn_runtime/layer/gru.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>

#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// kCount (1, 2 or 4) rows' results for one vector, from their eight running
// sums (low, high) and tail sums, one row per lane: tail + (p0 + p4 +
// p1 + p5) + (p2 + p6 + p3 + p7) as in the scalar form; lanes past kCount
// are zero and not stored. The rows' results are adjacent in out.
template <int kCount>
__attribute__((always_inline)) inline void gru_finish_rows(const __m128* low,
                                                           const __m128* high,
                                                           const float* tail,
                                                           float* out) {
  static_assert(kCount == 1 || kCount == 2 || kCount == 4, "stores one, two or four results");
  __m128 pairs[4];
#pragma GCC unroll 4
  for (int j = 0; j < 4; j++)
    pairs[j] = j < kCount ? _mm_add_ps(low[j], high[j]) : _mm_setzero_ps();
  // After the transpose pairs[k] holds lane k of every row.
  _MM_TRANSPOSE4_PS(pairs[0], pairs[1], pairs[2], pairs[3]);
  const __m128 sums = _mm_add_ps(_mm_add_ps(_mm_loadu_ps(tail), _mm_add_ps(pairs[0], pairs[1])),
                                 _mm_add_ps(pairs[2], pairs[3]));
  if (kCount == 4)
    _mm_storeu_ps(out, sums);
  else if (kCount == 2)
    _mm_storel_pi(reinterpret_cast<__m64*>(out), sums);
  else
    _mm_store_ss(out, sums);
}

// The end of a block's dot products, from column i on: the terms past the
// last eight in order, then the eight running sums of each product folded
// as (p0 + p4, p1 + p5, p2 + p6, p3 + p7) and paired. Row r's result for
// vector v lands in out[r + v * out_vector_stride].
template <int kRows, int kVectors>
__attribute__((always_inline)) inline void gru_finish_block(const __m128 (&low)[kRows][kVectors],
                                                            const __m128 (&high)[kRows][kVectors],
                                                            const float* a,
                                                            size_t a_stride,
                                                            const float* b,
                                                            size_t b_stride,
                                                            int i,
                                                            int n,
                                                            float* out,
                                                            size_t out_vector_stride) {
  constexpr int kGroups = (kRows + 3) / 4;
  alignas(16) float tail[kVectors][4 * kGroups] = {};
  if (i < n) {
    for (int v = 0; v < kVectors; v++) {
      for (int r = 0; r < kRows; r++) {
        const float* ar = a + r * a_stride;
        const float* bv = b + v * b_stride;
        float sum = 0.f;
        for (int k = i; k < n; k++)
          sum += ar[k] * bv[k];
        tail[v][r] = sum;
      }
    }
  }
#pragma GCC unroll 4
  for (int v = 0; v < kVectors; v++) {
    __m128 low_column[4 * kGroups], high_column[4 * kGroups];
#pragma GCC unroll 8
    for (int r = 0; r < kRows; r++) {
      low_column[r] = low[r][v];
      high_column[r] = high[r][v];
    }
#pragma GCC unroll 2
    for (int g = 0; g < kGroups - 1; g++)
      gru_finish_rows<4>(low_column + 4 * g, high_column + 4 * g, tail[v] + 4 * g,
                         out + 4 * g + v * out_vector_stride);
    constexpr int kLast = 4 * (kGroups - 1);
    gru_finish_rows<kRows - kLast>(low_column + kLast, high_column + kLast, tail[v] + kLast,
                                   out + kLast + v * out_vector_stride);
  }
}

// Keeps a loaded value in its register: without it the compiler loads an
// operand again for each product rather than copy it, and loads, not
// multiplies, bound these loops (two vector loads a cycle).
inline __m128 gru_keep(__m128 v) {
  __asm__("" : "+x"(v));
  return v;
}

// Dot products of kRows rows of a (a_stride apart) with kVectors vectors of
// b (b_stride apart), all pairs at once. Each pair runs eight running sums
// over the first multiple of eight values (the order within a dot product is
// free), a plain sum over the tail, then tail + (p0 + p4 + p1 + p5) +
// (p2 + p6 + p3 + p7). The pairs' sums are independent, which keeps the adder
// busy, and each row and vector is loaded once for all pairs. Inlined into
// its row loops: a recurrent block is sixteen trips of its loop, and the
// call and the register setup around it took about 5 % of the recurrent side.
template <int kRows, int kVectors>
__attribute__((always_inline)) inline void gru_dot_block(const float* a,
                                                         size_t a_stride,
                                                         const float* b,
                                                         size_t b_stride,
                                                         int n,
                                                         float* out,
                                                         size_t out_vector_stride) {
  __m128 low[kRows][kVectors];
  __m128 high[kRows][kVectors];
#pragma GCC unroll 8
  for (int r = 0; r < kRows; r++) {
#pragma GCC unroll 4
    for (int v = 0; v < kVectors; v++) {
      low[r][v] = _mm_setzero_ps();
      high[r][v] = _mm_setzero_ps();
    }
  }
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    // The low four values of every pair, then the high four: the vectors'
    // values of one half stay in registers beside the 2 · kRows · kVectors
    // sums while the rows pass.
    __m128 b_half[kVectors];
#pragma GCC unroll 4
    for (int v = 0; v < kVectors; v++)
      b_half[v] = gru_keep(_mm_loadu_ps(b + v * b_stride + i));
#pragma GCC unroll 8
    for (int r = 0; r < kRows; r++) {
      const __m128 a_low = gru_keep(_mm_loadu_ps(a + r * a_stride + i));
#pragma GCC unroll 4
      for (int v = 0; v < kVectors; v++)
        low[r][v] = _mm_add_ps(low[r][v], _mm_mul_ps(a_low, b_half[v]));
    }
#pragma GCC unroll 4
    for (int v = 0; v < kVectors; v++)
      b_half[v] = gru_keep(_mm_loadu_ps(b + v * b_stride + i + 4));
#pragma GCC unroll 8
    for (int r = 0; r < kRows; r++) {
      const __m128 a_high = gru_keep(_mm_loadu_ps(a + r * a_stride + i + 4));
#pragma GCC unroll 4
      for (int v = 0; v < kVectors; v++)
        high[r][v] = _mm_add_ps(high[r][v], _mm_mul_ps(a_high, b_half[v]));
    }
  }
  gru_finish_block<kRows, kVectors>(low, high, a, a_stride, b, b_stride, i, n, out,
                                    out_vector_stride);
}

// Two rows of a against two vectors of b: the dot products of
// gru_dot_block<2, 2>, the same eight running sums each and the same final
// sum, with every row and vector value loaded once per eight values for the
// four products that use it (8 loads for 16 multiplies, against 10 for 16 in
// the one-row, four-vector block).
void gru_dot_square(const float* a,
                    size_t a_stride,
                    const float* b,
                    size_t b_stride,
                    int n,
                    float* out,
                    size_t out_vector_stride) {
  __m128 low[2][2], high[2][2];
  for (int r = 0; r < 2; r++) {
    for (int v = 0; v < 2; v++) {
      low[r][v] = _mm_setzero_ps();
      high[r][v] = _mm_setzero_ps();
    }
  }
  const float* a1 = a + a_stride;
  const float* b1 = b + b_stride;
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128 a0_low = gru_keep(_mm_loadu_ps(a + i));
    const __m128 a1_low = gru_keep(_mm_loadu_ps(a1 + i));
    const __m128 b0_low = gru_keep(_mm_loadu_ps(b + i));
    const __m128 b1_low = gru_keep(_mm_loadu_ps(b1 + i));
    low[0][0] = _mm_add_ps(low[0][0], _mm_mul_ps(a0_low, b0_low));
    low[0][1] = _mm_add_ps(low[0][1], _mm_mul_ps(a0_low, b1_low));
    low[1][0] = _mm_add_ps(low[1][0], _mm_mul_ps(a1_low, b0_low));
    low[1][1] = _mm_add_ps(low[1][1], _mm_mul_ps(a1_low, b1_low));
    const __m128 a0_high = gru_keep(_mm_loadu_ps(a + i + 4));
    const __m128 a1_high = gru_keep(_mm_loadu_ps(a1 + i + 4));
    const __m128 b0_high = gru_keep(_mm_loadu_ps(b + i + 4));
    const __m128 b1_high = gru_keep(_mm_loadu_ps(b1 + i + 4));
    high[0][0] = _mm_add_ps(high[0][0], _mm_mul_ps(a0_high, b0_high));
    high[0][1] = _mm_add_ps(high[0][1], _mm_mul_ps(a0_high, b1_high));
    high[1][0] = _mm_add_ps(high[1][0], _mm_mul_ps(a1_high, b0_high));
    high[1][1] = _mm_add_ps(high[1][1], _mm_mul_ps(a1_high, b1_high));
  }
  gru_finish_block<2, 2>(low, high, a, a_stride, b, b_stride, i, n, out, out_vector_stride);
}

// Rows [0, rows) of a (stride a_stride) against vectors [0, vectors) of b
// (stride b_stride); the result of row r and vector v lands in
// out[r + v * out_vector_stride].
void gru_dot_rows(const float* a,
                  size_t a_stride,
                  int rows,
                  const float* b,
                  size_t b_stride,
                  int vectors,
                  int n,
                  float* out,
                  size_t out_vector_stride) {
  // Rows in blocks that stay in the second-level cache while two vectors at
  // a time (in the first-level cache) pass over them, two rows at a time.
  const int row_block = 64;
  const int paired_vectors = vectors - vectors % 2;
  for (int first = 0; first < rows; first += row_block) {
    const int last = first + row_block < rows ? first + row_block : rows;
    for (int v = 0; v < paired_vectors; v += 2) {
      const float* bv = b + v * b_stride;
      float* ov = out + v * out_vector_stride;
      int r = first;
      for (; r + 2 <= last; r += 2)
        gru_dot_square(a + r * a_stride, a_stride, bv, b_stride, n, ov + r, out_vector_stride);
      for (; r < last; r++)
        gru_dot_block<1, 2>(a + r * a_stride, a_stride, bv, b_stride, n, ov + r, out_vector_stride);
    }
  }
  // A last single vector (the recurrent step's state) against all rows, six
  // at a time: twelve running sums in flight cover the adder's latency, and
  // the vector stays in the first-level cache.
  if (paired_vectors == vectors)
    return;
  const float* bv = b + paired_vectors * b_stride;
  float* ov = out + paired_vectors * out_vector_stride;
  int r = 0;
  for (; r + 6 <= rows; r += 6)
    gru_dot_block<6, 1>(a + r * a_stride, a_stride, bv, b_stride, n, ov + r, out_vector_stride);
  for (; r < rows; r++)
    gru_dot_block<1, 1>(a + r * a_stride, a_stride, bv, b_stride, n, ov + r, out_vector_stride);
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
// dot products' 16-byte loads then split a cache line one time in four.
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
