// The LSTM kernels of the x86 classes, written once over a level's gate-sum
// vector G (4 lanes: one cell unit per packed row; 8 lanes: two) and its
// 4-lane vector V4, and instantiated in each level's file.
//
// Packed weights: (width, ceil(C / U), D) elements of G lanes (packing G
// lanes); row p holds units p·U .. p·U + U − 1 (U = G lanes / 4); element k
// of a row is the U units' four gate weights (input, forget, output,
// candidate) for input element k. An odd last unit of the 8-lane layout
// lies alone in the first half of the last row, its elements of four floats
// 16 bytes apart, and is summed in 4-lane vectors. One broadcast of x[k]
// then feeds all gates of U units in one multiply-add. Biases: (C, 1, D)
// elements of four floats, unit j's four gate biases in element j.
//
// Activations four units at a time (eight at the 8-lane levels) with the
// vector tanh and sigmoid_product; the last C mod 4 units in scalar code
// with the C library, as the generic class.
// Include only from ISA code (see simd.h).
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_LSTM_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_LSTM_KERNELS_H_

#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "nn_runtime/layer/x86/internal/isa_inline.h"
#include "nn_runtime/layer/x86/internal/layer_math.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
namespace lstm_x86 {

// Channel d of a packed Mat as floats.
VEXA_ISA_INLINE float* packed_channel(const Mat& packed, int d) {
  return static_cast<float*>(packed.data) + d * packed.cstep * packed.packing;
}

// True when the last of `cells` units lies alone in its row of G lanes.
template <typename G>
constexpr bool lone_last_unit(int cells) {
  return G::kLanes / 4 > 1 && cells % (G::kLanes / 4) != 0;
}

// Repacks `source` (rows g·C + j of `width` values, D channels) into the
// packed layout above. Returns false when the packed Mat cannot be
// allocated.
template <typename G>
bool pack_gate_rows(const Mat& source, int width, int cells, int directions, Mat& packed) {
  constexpr int kUnits = G::kLanes / 4;
  const int rows = (cells + kUnits - 1) / kUnits;
  packed.create(width, rows, directions, 4u * G::kLanes, G::kLanes, nullptr);
  if (packed.empty())
    return false;
  for (int d = 0; d < directions; d++) {
    const float* src = static_cast<const float*>(source.data) + d * source.cstep;
    float* dst = packed_channel(packed, d);
    std::memset(dst, 0, sizeof(float) * width * G::kLanes * rows);
    for (int j = 0; j < cells; j++) {
      const bool alone = lone_last_unit<G>(cells) && j == cells - 1;
      const size_t element = alone ? 4 : G::kLanes;
      float* row = dst + static_cast<size_t>(j / kUnits) * width * G::kLanes +
                   (alone ? 0 : (j % kUnits) * 4);
      for (int g = 0; g < 4; g++)
        for (int k = 0; k < width; k++)
          row[k * element + g] = src[static_cast<size_t>(g * cells + j) * width + k];
    }
  }
  return true;
}

// Biases as (C, 1, D) elements of four floats: unit j's four gate biases.
VEXA_ISA_INLINE bool pack_biases(const Mat& source, int cells, int directions, Mat& packed) {
  packed.create(cells, 1, directions, 16u, 4, nullptr);
  if (packed.empty())
    return false;
  for (int d = 0; d < directions; d++) {
    const float* src = static_cast<const float*>(source.data) + d * source.cstep;
    float* dst = packed_channel(packed, d);
    for (int j = 0; j < cells; j++)
      for (int g = 0; g < 4; g++)
        dst[j * 4 + g] = src[g * cells + j];
  }
  return true;
}

// Steps per block of the input terms. The input weights are read once per
// block, so a block spans a whole typical sequence: with short blocks each
// block's pass over the input weights (1 MB for I = C = 256) pushed the
// recurrent weights out of the second-level cache. The block's
// accumulators (16 KB a step for C = 256) are read back one step at a time.
constexpr int kBlockSteps = 128;

// Floats of the pass scratch for `steps` steps: the four accumulators of
// every packed row for each step of a block.
template <typename G>
size_t input_terms_floats(int cells, int steps) {
  constexpr int kUnits = G::kLanes / 4;
  const int rows = (cells + kUnits - 1) / kUnits;
  const int block = steps < kBlockSteps ? steps : kBlockSteps;
  return static_cast<size_t>(block > 0 ? block : 1) * rows * 4 * G::kLanes;
}

// The bias and input terms of one packed row for S steps at once, sharing
// each weight load: steps[s] receives the row's four accumulators. Each
// accumulator takes the same terms in the same order as in a lone step.
template <typename G, int S>
inline void lstm_input_row(const float* const* x,
                           int input,
                           const float* weights,
                           typename G::Vec bias,
                           float* const* steps) {
  typename G::Vec acc[S][4];
#pragma GCC unroll 16
  for (int s = 0; s < S; s++) {
    acc[s][0] = bias;
    acc[s][1] = acc[s][2] = acc[s][3] = G::Zero();
  }
  int k = 0;
  for (; k + 4 <= input; k += 4)
#pragma GCC unroll 16
    for (int m = 0; m < 4; m++) {
      const typename G::Vec w = G::Load(weights + (k + m) * G::kLanes);
#pragma GCC unroll 16
      for (int s = 0; s < S; s++)
        acc[s][m] = G::MulAdd(G::Set1(x[s][k + m]), w, acc[s][m]);
    }
  for (; k < input; k++) {
    const typename G::Vec w = G::Load(weights + k * G::kLanes);
#pragma GCC unroll 16
    for (int s = 0; s < S; s++)
      acc[s][0] = G::MulAdd(G::Set1(x[s][k]), w, acc[s][0]);
  }
#pragma GCC unroll 16
  for (int s = 0; s < S; s++)
#pragma GCC unroll 16
    for (int m = 0; m < 4; m++)
      G::Store(steps[s] + m * G::kLanes, acc[s][m]);
}

// The bias and input terms of `count` steps (input rows x[0 .. count − 1])
// for every packed row: terms + (s · rows + p) · 4 · lanes holds step s's
// four accumulators of row p (of V4 for a lone last unit). Each row's input
// weights are read once for the whole block, kSteps steps and
// Kernels::kInputRows rows at a time.
template <typename G, typename V4, int kSteps, typename Kernels>
void lstm_input_terms(const float* const* x,
                      int count,
                      int input,
                      int cells,
                      const float* w_in,
                      const float* bias,
                      float* terms) {
  constexpr int kUnits = G::kLanes / 4;
  constexpr size_t kRowFloats = 4 * G::kLanes;
  const int rows = (cells + kUnits - 1) / kUnits;
  const auto run_rows = [&](auto rows_here, int p) {
    constexpr int kRows = decltype(rows_here)::value;
    const float* weights = w_in + static_cast<size_t>(p) * input * G::kLanes;
    const float* b = bias + p * G::kLanes;
    float* dst[kSteps];
    int s = 0;
    for (; s + kSteps <= count; s += kSteps) {
      for (int q = 0; q < kSteps; q++)
        dst[q] = terms + (static_cast<size_t>(s + q) * rows + p) * kRowFloats;
      Kernels::template input<kSteps, kRows>(x + s, input, weights, b, dst);
    }
    for (; s < count; s++) {
      dst[0] = terms + (static_cast<size_t>(s) * rows + p) * kRowFloats;
      Kernels::template input<1, kRows>(x + s, input, weights, b, dst);
    }
  };
  constexpr int kRows = Kernels::kInputRows;
  const int whole = cells / kUnits;
  int p = 0;
  for (; p + kRows <= whole; p += kRows)
    run_rows(std::integral_constant<int, kRows>(), p);
  for (; p < whole; p++)
    run_rows(std::integral_constant<int, 1>(), p);
  if (lone_last_unit<G>(cells)) {
    // The lone unit's four 4-lane accumulators, as one unit of the 4-lane
    // layout.
    const float* weights = w_in + static_cast<size_t>(p) * input * G::kLanes;
    const typename V4::Vec b = V4::Load(bias + p * G::kLanes);
    for (int s = 0; s < count; s++) {
      float* dst = terms + (static_cast<size_t>(s) * rows + p) * kRowFloats;
      lstm_input_row<V4, 1>(x + s, input, weights, b, &dst);
    }
  }
}

// The recurrent terms of P packed rows from p on, continuing each row's four
// accumulators from `terms`; one broadcast of a hidden value feeds all P
// rows. The four accumulators are then added and stored in gates.
template <typename G, int P>
inline void lstm_recurrent_rows(const float* terms,
                                const float* hidden,
                                int units,
                                const float* weights,
                                float* gates) {
  const size_t stride = static_cast<size_t>(units) * G::kLanes;
  typename G::Vec acc[P][4];
#pragma GCC unroll 16
  for (int q = 0; q < P; q++)
#pragma GCC unroll 16
    for (int m = 0; m < 4; m++)
      acc[q][m] = G::Load(terms + (q * 4 + m) * G::kLanes);
  int k = 0;
  for (; k + 4 <= units; k += 4)
#pragma GCC unroll 16
    for (int m = 0; m < 4; m++) {
      const typename G::Vec h = G::Set1(hidden[k + m]);
#pragma GCC unroll 16
      for (int q = 0; q < P; q++)
        acc[q][m] = G::MulAdd(h, G::Load(weights + q * stride + (k + m) * G::kLanes), acc[q][m]);
    }
  for (; k < units; k++) {
    const typename G::Vec h = G::Set1(hidden[k]);
#pragma GCC unroll 16
    for (int q = 0; q < P; q++)
      acc[q][0] = G::MulAdd(h, G::Load(weights + q * stride + k * G::kLanes), acc[q][0]);
  }
#pragma GCC unroll 16
  for (int q = 0; q < P; q++)
    G::Store(gates + q * G::kLanes,
             G::Add(G::Add(acc[q][0], acc[q][1]), G::Add(acc[q][2], acc[q][3])));
}

// The inner kernels a level runs: the input terms of R packed rows for S
// steps, and the recurrent terms of P packed rows. These are the plain
// G-lane loops; a level with wider vectors may give its own, summing the
// same terms in the same order.
template <typename G>
struct PackedRowKernels {
  // Packed rows per call of input: R rows from `weights` on (rows of
  // input · lanes floats), their biases from `bias` on, and step s's
  // accumulators of row r at steps[s] + r · 4 · lanes.
  static constexpr int kInputRows = 1;
  template <int S, int R>
  static void input(const float* const* x,
                    int input,
                    const float* weights,
                    const float* bias,
                    float* const* steps) {
    static_assert(R == 1, "one row at a time");
    lstm_input_row<G, S>(x, input, weights, G::Load(bias), steps);
  }
  template <int P>
  static void recurrent(const float* terms,
                        const float* hidden,
                        int units,
                        const float* weights,
                        float* gates) {
    lstm_recurrent_rows<G, P>(terms, hidden, units, weights, gates);
  }
};

// The gate sums of all units of one step into gates (four floats per unit),
// from the step's bias and input accumulators in `terms`, kPairs packed
// rows at a time (a lone last unit in 4-lane vectors after them). With
// `backward` the row groups run from the last to the first: alternate steps
// take opposite orders, so a step starts on the recurrent weights the step
// before read last, which are still in cache (the weights of C = N = 256
// fill the whole second-level cache). Each row's sums are the same either way.
template <typename G, typename V4, int kPairs, typename Kernels>
void lstm_gate_sums(const float* terms,
                    const float* hidden,
                    int units,
                    int cells,
                    const float* w_rec,
                    float* gates,
                    bool backward) {
  constexpr int kUnits = G::kLanes / 4;
  constexpr size_t kRowFloats = 4 * G::kLanes;
  const int rows = cells / kUnits;  // whole rows; a lone last unit apart
  const size_t stride = static_cast<size_t>(units) * G::kLanes;
  const int grouped = rows / kPairs * kPairs;
  const auto lone = [&] {
    if (lone_last_unit<G>(cells))
      lstm_recurrent_rows<V4, 1>(terms + rows * kRowFloats, hidden, units, w_rec + rows * stride,
                                 gates + rows * G::kLanes);
  };
  const auto group = [&](int p) {
    Kernels::template recurrent<kPairs>(terms + p * kRowFloats, hidden, units, w_rec + p * stride,
                                        gates + p * G::kLanes);
  };
  const auto single = [&](int p) {
    Kernels::template recurrent<1>(terms + p * kRowFloats, hidden, units, w_rec + p * stride,
                                   gates + p * G::kLanes);
  };
  if (backward) {
    lone();
    for (int p = rows - 1; p >= grouped; p--)
      single(p);
    for (int p = grouped - kPairs; p >= 0; p -= kPairs)
      group(p);
  } else {
    for (int p = 0; p < grouped; p += kPairs)
      group(p);
    for (int p = grouped; p < rows; p++)
      single(p);
    lone();
  }
}

// The cell update and the gated outputs of the V::kLanes units from j on,
// their gate sums transposed into vectors of one gate each. The tanh takes
// the 4-lane steps at every width, so a wider V gives each unit the bits
// of the 4-lane blocks.
template <typename V, typename V4>
inline void lstm_activate_units(const float* gates, int j, float* cell, float* outputs) {
  constexpr int kLanes = V::kLanes;
  constexpr vector_math::TanhSteps kTanh = vector_math::tanh_layer_steps<V4>();
  float lanes[4][kLanes];  // gate, unit
#pragma GCC unroll 16
  for (int u = 0; u < kLanes; u++)
#pragma GCC unroll 4
    for (int g = 0; g < 4; g++)
      lanes[g][u] = gates[(j + u) * 4 + g];
  const typename V::Vec i = V::Load(lanes[0]);
  const typename V::Vec f = V::Load(lanes[1]);
  const typename V::Vec o = V::Load(lanes[2]);
  const typename V::Vec g = V::Load(lanes[3]);
  const typename V::Vec c =
      V::Add(layer_math::sigmoid_product<V>(V::Load(cell + j), f),
             layer_math::sigmoid_product<V>(layer_math::approx_tanh<V, kTanh>(g), i));
  V::Store(cell + j, c);
  V::Store(outputs + j, layer_math::sigmoid_product<V>(layer_math::approx_tanh<V, kTanh>(c), o));
}

// The cell update and the gated outputs of every unit; `outputs` receives
// the C output values (the hidden state, or the projection's input). Units
// in blocks of four, two blocks at once when G has 8 lanes; the last C mod
// 4 with the C library.
template <typename V4, typename G>
void lstm_activations(const float* gates, int cells, float* cell, float* outputs) {
  int j = 0;
  if constexpr (G::kLanes == 8)
    for (; j + 8 <= cells; j += 8)
      lstm_activate_units<G, V4>(gates, j, cell, outputs);
  for (; j + 4 <= cells; j += 4)
    lstm_activate_units<V4, V4>(gates, j, cell, outputs);
  for (; j < cells; j++) {
    const float* p = gates + j * 4;
    const float c = std::tanh(p[3]) / (1.f + std::exp(-p[0])) + cell[j] / (1.f + std::exp(-p[1]));
    cell[j] = c;
    outputs[j] = std::tanh(c) / (1.f + std::exp(-p[2]));
  }
}

// create_pipeline of the x86 classes: packs the input weights, biases and
// recurrent weights of `layer` once and releases the unpacked copies, so
// the layer holds one copy of its weights. 0, or -100 when a packed Mat
// cannot be allocated (the unpacked weights are then kept).
template <typename G, typename Layer>
int lstm_pack_weights(Layer& layer) {
  if (layer.input_weights.empty())
    return layer.packed_input_weights.empty() ? -1 : 0;  // packed already
  const int directions = layer.direction_mode == 2 ? 2 : 1;
  const int input = layer.weight_count / directions / layer.cell_units / 4;
  if (!pack_gate_rows<G>(layer.input_weights, input, layer.cell_units, directions,
                         layer.packed_input_weights) ||
      !pack_biases(layer.biases, layer.cell_units, directions, layer.packed_biases) ||
      !pack_gate_rows<G>(layer.recurrent_weights, layer.output_units, layer.cell_units, directions,
                         layer.packed_recurrent_weights))
    return -100;
  layer.input_weights.release();
  layer.biases.release();
  layer.recurrent_weights.release();
  return 0;
}

// The recurrence of one direction on the packed weights; `project(out_row)`
// maps the gated cell outputs (in pass.projection_input) when N ≠ C.
// pass.scratch holds input_terms_floats<G>(C, T) floats. The steps run in
// blocks: the bias and input terms of a block's steps first (they do not
// depend on the state), kSteps steps at a time, then per step the
// recurrent terms, kPairs packed rows at a time (Kernels gives the inner
// loops of both), and the activations. Every gate sum takes the same terms
// in the same order as one step at a time.
template <typename G,
          typename V4,
          int kSteps,
          int kPairs,
          typename Kernels = PackedRowKernels<G>,
          typename Pass,
          typename Layer,
          typename Project>
void lstm_run_direction(const Pass& pass, const Layer& layer, Project project) {
  constexpr int kUnits = G::kLanes / 4;
  const int units = layer.output_units;
  const int cells = layer.cell_units;
  const int rows = (cells + kUnits - 1) / kUnits;
  const int d = pass.direction;
  const float* w_in = packed_channel(layer.packed_input_weights, d);
  const float* bias = packed_channel(layer.packed_biases, d);
  const float* w_rec = packed_channel(layer.packed_recurrent_weights, d);
  const size_t step_floats = static_cast<size_t>(rows) * 4 * G::kLanes;
  const float* x[kBlockSteps];
  for (int first = 0; first < pass.steps; first += kBlockSteps) {
    const int count = pass.steps - first < kBlockSteps ? pass.steps - first : kBlockSteps;
    for (int s = 0; s < count; s++) {
      const int t = pass.reverse ? pass.steps - 1 - (first + s) : first + s;
      x[s] = pass.x + static_cast<size_t>(t) * pass.input;
    }
    lstm_input_terms<G, V4, kSteps, Kernels>(x, count, pass.input, cells, w_in, bias, pass.scratch);
    for (int s = 0; s < count; s++) {
      const int t = pass.reverse ? pass.steps - 1 - (first + s) : first + s;
      lstm_gate_sums<G, V4, kPairs, Kernels>(pass.scratch + s * step_floats, pass.hidden, units,
                                             cells, w_rec, pass.gates, ((first + s) & 1) != 0);
      float* out_row = pass.out + static_cast<size_t>(t) * pass.out_stride;
      if (units == cells) {
        lstm_activations<V4, G>(pass.gates, cells, pass.cell, pass.hidden);
        std::memcpy(out_row, pass.hidden, sizeof(float) * units);
      } else {
        lstm_activations<V4, G>(pass.gates, cells, pass.cell, pass.projection_input);
        project(out_row);
      }
    }
  }
}

}  // namespace lstm_x86
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_LSTM_KERNELS_H_
