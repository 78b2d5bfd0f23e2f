// The LSTM kernels of the x86 classes, written once over a level's gate-sum
// vector G (4 lanes: one cell unit per packed row; 8 lanes: two) and its
// 4-lane vector V4, and instantiated in each level's file.
//
// Packed weights: row p holds units p·U .. p·U + U − 1 (U = G lanes / 4);
// element k of a row is the U units' four gate weights (input, forget,
// output, candidate) for input element k. An odd last unit of the 8-lane
// layout has its row zero-padded, so every row is read whole. One
// broadcast of x[k] then feeds all gates of U units in one multiply-add.
//
// Activations four units at a time with the vector tanh and
// sigmoid_product; the last C mod 4 units in scalar code with the C
// library, as the generic class.
// Include only from ISA code (see simd.h).
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_LSTM_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_LSTM_KERNELS_H_

#include <cmath>
#include <cstddef>
#include <cstring>

#include "nn_runtime/layer/x86/internal/vector_math.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
namespace lstm_x86 {

// Repacks `source` (rows g·C + j of `width` values, D channels) into
// (width · G lanes, ceil(C / U), D) floats. Returns false when the packed
// Mat cannot be allocated.
template <typename G>
bool pack_gate_rows(const Mat& source, int width, int cells, int directions, Mat& packed) {
  constexpr int kUnits = G::kLanes / 4;
  const int rows = (cells + kUnits - 1) / kUnits;
  packed.create(width * G::kLanes, rows, directions, 4u);
  if (packed.empty())
    return false;
  for (int d = 0; d < directions; d++) {
    const float* src = static_cast<const float*>(source.data) + d * source.cstep;
    float* dst = static_cast<float*>(packed.data) + d * packed.cstep;
    std::memset(dst, 0, sizeof(float) * width * G::kLanes * rows);
    for (int j = 0; j < cells; j++) {
      float* row = dst + static_cast<size_t>(j / kUnits) * width * G::kLanes + (j % kUnits) * 4;
      for (int g = 0; g < 4; g++)
        for (int k = 0; k < width; k++)
          row[static_cast<size_t>(k) * G::kLanes + g] =
              src[static_cast<size_t>(g * cells + j) * width + k];
    }
  }
  return true;
}

// Biases as (G lanes, ceil(C / U), D): unit j's four gate biases side by side.
template <typename G>
bool pack_biases(const Mat& source, int cells, int directions, Mat& packed) {
  constexpr int kUnits = G::kLanes / 4;
  const int rows = (cells + kUnits - 1) / kUnits;
  packed.create(G::kLanes, rows, directions, 4u);
  if (packed.empty())
    return false;
  for (int d = 0; d < directions; d++) {
    const float* src = static_cast<const float*>(source.data) + d * source.cstep;
    float* dst = static_cast<float*>(packed.data) + d * packed.cstep;
    std::memset(dst, 0, sizeof(float) * G::kLanes * rows);
    for (int j = 0; j < cells; j++)
      for (int g = 0; g < 4; g++)
        dst[j * 4 + g] = src[g * cells + j];
  }
  return true;
}

// acc[m] += broadcast(values[k + m]) · weights[k + m], four accumulators.
template <typename G>
inline void lstm_accumulate(typename G::Vec* acc,
                            const float* values,
                            const float* weights,
                            int count) {
  int k = 0;
  for (; k + 4 <= count; k += 4)
    for (int m = 0; m < 4; m++)
      acc[m] = G::MulAdd(G::Set1(values[k + m]), G::Load(weights + (k + m) * G::kLanes), acc[m]);
  for (; k < count; k++)
    acc[0] = G::MulAdd(G::Set1(values[k]), G::Load(weights + k * G::kLanes), acc[0]);
}

// The gate sums of all units of one step into gates (four floats per unit;
// `gates` has room for a whole last row of U units).
template <typename G>
void lstm_gate_sums(const float* x,
                    int input,
                    const float* hidden,
                    int units,
                    int cells,
                    const float* w_in,
                    const float* bias,
                    const float* w_rec,
                    float* gates) {
  constexpr int kUnits = G::kLanes / 4;
  const int rows = (cells + kUnits - 1) / kUnits;
  for (int p = 0; p < rows; p++) {
    typename G::Vec acc[4] = {G::Load(bias + p * G::kLanes), G::Zero(), G::Zero(), G::Zero()};
    lstm_accumulate<G>(acc, x, w_in + static_cast<size_t>(p) * input * G::kLanes, input);
    lstm_accumulate<G>(acc, hidden, w_rec + static_cast<size_t>(p) * units * G::kLanes, units);
    G::Store(gates + p * G::kLanes, G::Add(G::Add(acc[0], acc[1]), G::Add(acc[2], acc[3])));
  }
}

// The cell update and the gated outputs of every unit; `outputs` receives
// the C output values (the hidden state, or the projection's input).
template <typename V4>
void lstm_activations(const float* gates, int cells, float* cell, float* outputs) {
  int j = 0;
  for (; j + 4 <= cells; j += 4) {
    float lanes[4][4];  // gate, unit
    for (int u = 0; u < 4; u++)
      for (int g = 0; g < 4; g++)
        lanes[g][u] = gates[(j + u) * 4 + g];
    const typename V4::Vec i = V4::Load(lanes[0]);
    const typename V4::Vec f = V4::Load(lanes[1]);
    const typename V4::Vec o = V4::Load(lanes[2]);
    const typename V4::Vec g = V4::Load(lanes[3]);
    const typename V4::Vec c =
        V4::Add(vector_math::sigmoid_product<V4>(V4::Load(cell + j), f),
                vector_math::sigmoid_product<V4>(vector_math::vector_tanh<V4>(g), i));
    V4::Store(cell + j, c);
    V4::Store(outputs + j, vector_math::sigmoid_product<V4>(vector_math::vector_tanh<V4>(c), o));
  }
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
      !pack_biases<G>(layer.biases, layer.cell_units, directions, layer.packed_biases) ||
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
template <typename G, typename V4, typename Pass, typename Layer, typename Project>
void lstm_run_direction(const Pass& pass, const Layer& layer, Project project) {
  const int units = layer.output_units;
  const int cells = layer.cell_units;
  const int d = pass.direction;
  const float* w_in = static_cast<const float*>(layer.packed_input_weights.data) +
                      d * layer.packed_input_weights.cstep;
  const float* bias =
      static_cast<const float*>(layer.packed_biases.data) + d * layer.packed_biases.cstep;
  const float* w_rec = static_cast<const float*>(layer.packed_recurrent_weights.data) +
                       d * layer.packed_recurrent_weights.cstep;
  for (int s = 0; s < pass.steps; s++) {
    const int t = pass.reverse ? pass.steps - 1 - s : s;
    const float* row = pass.x + static_cast<size_t>(t) * pass.input;
    lstm_gate_sums<G>(row, pass.input, pass.hidden, units, cells, w_in, bias, w_rec, pass.gates);
    float* out_row = pass.out + static_cast<size_t>(t) * pass.out_stride;
    if (units == cells) {
      lstm_activations<V4>(pass.gates, cells, pass.cell, pass.hidden);
      std::memcpy(out_row, pass.hidden, sizeof(float) * units);
    } else {
      lstm_activations<V4>(pass.gates, cells, pass.cell, pass.projection_input);
      project(out_row);
    }
  }
}

}  // namespace lstm_x86
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_LSTM_KERNELS_H_
