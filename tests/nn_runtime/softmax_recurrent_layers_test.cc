// Softmax and TanH against their PyTorch oracles
// (oracles/softmax_recurrent.py) at every instruction-set level this
// processor has, packing off and on (see layer_harness.h), and the column
// chunks of the x86 Softmax under several thread counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer/softmax.h"
#include "nn_runtime/layer/x86/lstm_x86.h"
#include "nn_runtime/layer/x86/vector_math_x86.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "tests/nn_runtime/isa_parts.h"
#include "tests/nn_runtime/layer_harness.h"

namespace mirava {
namespace vexa {
namespace {

using test::run_layer_fixture;

TEST(SoftmaxRecurrentLayerTest, Softmax) {
  run_layer_fixture("softmax");
}

TEST(SoftmaxRecurrentLayerTest, TanH) {
  run_layer_fixture("tanh");
}

TEST(SoftmaxRecurrentLayerTest, RNN) {
  run_layer_fixture("rnn");
}

TEST(SoftmaxRecurrentLayerTest, LSTM) {
  run_layer_fixture("lstm");
}

// n floats in -0.3 .. 0.3 from `seed`, as a 1-D blob.
Mat recurrent_values(size_t n, unsigned seed) {
  Mat m;
  m.create(static_cast<int>(n), 4u);
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1664525u + 1013904223u;
    static_cast<float*>(m.data)[i] = (static_cast<float>(seed >> 8) / 16777216.f - 0.5f) * 0.6f;
  }
  return m;
}

float value_at(const Mat& m, size_t i) {
  return static_cast<const float*>(m.data)[i];
}

// The recurrent layer `type` of `level` with the parameters `pd`, loaded
// from `weights` and prepared; null after a failure noted.
std::unique_ptr<Layer> prepared_recurrent(const test::LayerLevel& level,
                                          int type,
                                          const ParamDict& pd,
                                          const Mat* weights) {
  std::unique_ptr<Layer> layer(test::new_layer_at(level, type));
  MatArrayModelBin model_bin(weights);
  if (layer->load_param(pd) != 0 || layer->load_model(model_bin) != 0 ||
      layer->create_pipeline(NetOptions()) != 0) {
    ADD_FAILURE() << "recurrent layer of type " << type << " not prepared";
    return nullptr;
  }
  return layer;
}

// An LSTM of `level` over `input` values, N `units`, C `cells` and
// direction `mode`, from `weights` (input, biases, recurrent, projection).
std::unique_ptr<Layer> prepared_lstm(const test::LayerLevel& level,
                                     int input,
                                     int units,
                                     int cells,
                                     int mode,
                                     const Mat* weights) {
  ParamDict pd;
  pd.set_int(0, units);
  pd.set_int(1, 4 * cells * input * (mode == 2 ? 2 : 1));
  pd.set_int(2, mode);
  pd.set_int(3, cells);
  return prepared_recurrent(level, LayerType::LSTM, pd, weights);
}

// Each RNN unit's sum is its own dot product in order: bias, then the
// input terms, then the recurrent ones, a product then an addition each,
// whatever the units' count (21: a block of 16, one of 4 and one alone).
TEST(SoftmaxRecurrentLayerTest, RNNSumsInUnitOrder) {
  const int kInput = 13, kUnits = 21, kSteps = 6, kDirections = 2;
  const Mat weights[] = {recurrent_values(static_cast<size_t>(kInput) * kUnits * kDirections, 1u),
                         recurrent_values(static_cast<size_t>(kUnits) * kDirections, 2u),
                         recurrent_values(static_cast<size_t>(kUnits) * kUnits * kDirections, 3u)};
  const Mat x = recurrent_values(static_cast<size_t>(kInput) * kSteps, 4u).reshape(kInput, kSteps);
  const auto at = value_at;
  std::vector<float> want(static_cast<size_t>(kUnits) * kDirections * kSteps);
  for (int d = 0; d < kDirections; d++) {
    std::vector<float> hidden(kUnits, 0.f), next(kUnits);
    for (int s = 0; s < kSteps; s++) {
      const int t = d == 1 ? kSteps - 1 - s : s;
      for (int q = 0; q < kUnits; q++) {
        float sum = at(weights[1], static_cast<size_t>(d) * kUnits + q);
        for (int k = 0; k < kInput; k++)
          sum += at(weights[0], (static_cast<size_t>(d) * kUnits + q) * kInput + k) *
                 at(x, static_cast<size_t>(t) * kInput + k);
        for (int k = 0; k < kUnits; k++)
          sum += at(weights[2], (static_cast<size_t>(d) * kUnits + q) * kUnits + k) * hidden[k];
        next[q] = std::tanh(sum);
      }
      hidden = next;
      std::copy(next.begin(), next.end(),
                want.begin() + (static_cast<size_t>(t) * kDirections + d) * kUnits);
    }
  }
  for (const test::LayerLevel& level : test::layer_levels()) {
    SCOPED_TRACE(level.name);
    std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::RNN));
    ParamDict pd;
    pd.set_int(0, kUnits);
    pd.set_int(1, kInput * kUnits * kDirections);
    pd.set_int(2, 2);
    MatArrayModelBin model_bin(weights);
    ASSERT_EQ(layer->load_param(pd), 0);
    ASSERT_EQ(layer->load_model(model_bin), 0);
    NetOptions opt;
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    std::vector<Mat> bottoms(1, x), tops(1);
    ASSERT_EQ(layer->forward(bottoms, tops, opt), 0);
    ASSERT_EQ(tops[0].w, kUnits * kDirections);
    ASSERT_EQ(tops[0].h, kSteps);
    for (size_t i = 0; i < want.size(); i++)
      ASSERT_EQ(at(tops[0], i), want[i]) << "value " << i;
    layer->destroy_pipeline(opt);
  }
}

// The generic LSTM's projection: each output's sum from 0 over the C gated
// cell outputs in order, a product then an addition each, for 21 outputs
// (a block of 16, one of 4 and one alone).
TEST(SoftmaxRecurrentLayerTest, LSTMProjectionSumsInOutputOrder) {
  const int kInput = 6, kCells = 13, kUnits = 21, kSteps = 4;
  const Mat weights[] = {recurrent_values(static_cast<size_t>(kInput) * 4 * kCells, 5u),
                         recurrent_values(static_cast<size_t>(4) * kCells, 6u),
                         recurrent_values(static_cast<size_t>(kUnits) * 4 * kCells, 7u),
                         recurrent_values(static_cast<size_t>(kCells) * kUnits, 8u)};
  const Mat x = recurrent_values(static_cast<size_t>(kInput) * kSteps, 9u).reshape(kInput, kSteps);
  const auto at = value_at;
  std::vector<float> want, hidden(kUnits, 0.f), cell(kCells, 0.f), gated(kCells);
  for (int t = 0; t < kSteps; t++) {
    for (int j = 0; j < kCells; j++) {
      float p[4];
      for (int g = 0; g < 4; g++) {
        const size_t row = static_cast<size_t>(g) * kCells + j;
        float sum = at(weights[1], row);
        for (int k = 0; k < kInput; k++)
          sum += at(weights[0], row * kInput + k) * at(x, static_cast<size_t>(t) * kInput + k);
        for (int k = 0; k < kUnits; k++)
          sum += at(weights[2], row * kUnits + k) * hidden[k];
        p[g] = sum;
      }
      const float c = std::tanh(p[3]) / (1.f + std::exp(-p[0])) + cell[j] / (1.f + std::exp(-p[1]));
      cell[j] = c;
      gated[j] = std::tanh(c) / (1.f + std::exp(-p[2]));
    }
    for (int m = 0; m < kUnits; m++) {
      float sum = 0.f;
      for (int k = 0; k < kCells; k++)
        sum += at(weights[3], static_cast<size_t>(m) * kCells + k) * gated[k];
      hidden[m] = sum;
    }
    want.insert(want.end(), hidden.begin(), hidden.end());
  }
  std::unique_ptr<Layer> layer(test::new_layer_at(test::layer_levels()[0], LayerType::LSTM));
  ParamDict pd;
  pd.set_int(0, kUnits);
  pd.set_int(1, 4 * kCells * kInput);
  pd.set_int(3, kCells);
  MatArrayModelBin model_bin(weights);
  ASSERT_EQ(layer->load_param(pd), 0);
  ASSERT_EQ(layer->load_model(model_bin), 0);
  NetOptions opt;
  ASSERT_EQ(layer->create_pipeline(opt), 0);
  std::vector<Mat> bottoms(1, x), tops(1);
  ASSERT_EQ(layer->forward(bottoms, tops, opt), 0);
  ASSERT_EQ(tops[0].w, kUnits);
  ASSERT_EQ(tops[0].h, kSteps);
  for (size_t i = 0; i < want.size(); i++)
    ASSERT_EQ(at(tops[0], i), want[i]) << "value " << i;
  layer->destroy_pipeline(opt);
}

// A sequence run whole gives, bit for bit, the outputs and final states of
// the same sequence run one step at a time with the states carried over
// (three bottoms, three tops): however a class batches the steps, each step
// sums the same terms in the same order. Steps enough to span several
// batches with a remainder, odd units and inputs, reverse time, and a
// projection.
TEST(SoftmaxRecurrentLayerTest, LSTMWholeSequenceMatchesSingleSteps) {
  struct Shape {
    int input, units, cells, steps, mode;
  };
  for (const Shape& s : {Shape{13, 13, 13, 21, 0}, Shape{6, 5, 9, 19, 1}, Shape{80, 32, 32, 9, 0},
                         Shape{7, 6, 6, 131, 1}}) {
    const size_t gates = static_cast<size_t>(4) * s.cells;
    const Mat weights[] = {recurrent_values(gates * s.input, 11u), recurrent_values(gates, 12u),
                           recurrent_values(gates * s.units, 13u),
                           recurrent_values(static_cast<size_t>(s.cells) * s.units, 14u)};
    const Mat x =
        recurrent_values(static_cast<size_t>(s.input) * s.steps, 15u).reshape(s.input, s.steps);
    for (const test::LayerLevel& level : test::layer_levels()) {
      SCOPED_TRACE(std::string(level.name) + ", cells " + std::to_string(s.cells));
      std::unique_ptr<Layer> layer =
          prepared_lstm(level, s.input, s.units, s.cells, s.mode, weights);
      ASSERT_NE(layer, nullptr);
      NetOptions opt;
      std::vector<Mat> whole(3);
      ASSERT_EQ(layer->forward(std::vector<Mat>(1, x), whole, opt), 0);
      const std::vector<float> zeros(static_cast<size_t>(std::max(s.units, s.cells)), 0.f);
      Mat hidden = test::make_blob(2, s.units, 1, 1, 1, zeros.data());
      Mat cell = test::make_blob(2, s.cells, 1, 1, 1, zeros.data());
      for (int i = 0; i < s.steps; i++) {
        const int t = s.mode == 1 ? s.steps - 1 - i : i;
        const Mat row =
            test::make_blob(2, s.input, 1, 1, 1,
                            static_cast<const float*>(x.data) + static_cast<size_t>(t) * s.input);
        std::vector<Mat> bottoms = {row, hidden, cell}, tops(3);
        ASSERT_EQ(layer->forward(bottoms, tops, opt), 0);
        for (int k = 0; k < s.units; k++)
          ASSERT_EQ(value_at(tops[0], k), value_at(whole[0], static_cast<size_t>(t) * s.units + k))
              << "row " << t << " value " << k;
        hidden = tops[1];
        cell = tops[2];
      }
      EXPECT_EQ(test::blob_values(hidden), test::blob_values(whole[1]));
      EXPECT_EQ(test::blob_values(cell), test::blob_values(whole[2]));
      layer->destroy_pipeline(opt);
    }
  }
}

// Outputs and final states of the LSTM classes of `levels` (two) for the
// same shapes; both must agree bit for bit. Inputs and hidden widths with a
// remainder after groups of four, an odd cell count, unit pairs left over
// after the groups of packed rows, both directions, and a sequence longer
// than one block of input terms.
void expect_lstm_levels_agree(const test::LayerLevel (&levels)[2]) {
  struct Shape {
    int input, units, cells, steps, mode;
  };
  for (const Shape& s : {Shape{13, 13, 13, 21, 0}, Shape{6, 5, 9, 19, 2}, Shape{80, 24, 24, 9, 1},
                         Shape{10, 22, 19, 133, 0}, Shape{7, 12, 12, 5, 2}}) {
    SCOPED_TRACE("cells " + std::to_string(s.cells) + ", steps " + std::to_string(s.steps));
    const size_t gates = static_cast<size_t>(4) * s.cells;
    const int directions = s.mode == 2 ? 2 : 1;
    const Mat weights[] = {
        recurrent_values(gates * s.input * directions, 21u),
        recurrent_values(gates * directions, 22u),
        recurrent_values(gates * s.units * directions, 23u),
        recurrent_values(static_cast<size_t>(s.cells) * s.units * directions, 24u)};
    const Mat x =
        recurrent_values(static_cast<size_t>(s.input) * s.steps, 25u).reshape(s.input, s.steps);
    std::vector<std::vector<float>> results[2];
    for (int l = 0; l < 2; l++) {
      std::unique_ptr<Layer> layer =
          prepared_lstm(levels[l], s.input, s.units, s.cells, s.mode, weights);
      ASSERT_NE(layer, nullptr);
      NetOptions opt;
      std::vector<Mat> tops(3);
      ASSERT_EQ(layer->forward(std::vector<Mat>(1, x), tops, opt), 0);
      for (const Mat& top : tops)
        results[l].push_back(test::blob_values(top));
      layer->destroy_pipeline(opt);
    }
    EXPECT_EQ(results[0], results[1]);
  }
}

// The FMA and AVX-512 classes do the same fused arithmetic, the AVX-512 one
// with two 8-lane accumulators side by side in 16 lanes.
TEST(SoftmaxRecurrentLayerTest, LSTMFusedLevelsAgreeBitForBit) {
  // Part of the AVX-512 entry's run, which takes the FMA class directly.
  if (!test::runs_level(IsaLevel::kAvx512) || !cpu_has_fma())
    return;
  expect_lstm_levels_agree({{"fma", layer_registry_fma, 8}, {"avx512", layer_registry_avx512, 16}});
}

// The SSE2 and AVX classes do the same unfused arithmetic, the AVX one on
// unit pairs in 8 lanes and with the activations of eight units at once in
// 8-lane vectors of the 4-lane steps.
TEST(SoftmaxRecurrentLayerTest, LSTMUnfusedLevelsAgreeBitForBit) {
  if (!test::runs_level(IsaLevel::kAvx))
    return;
  expect_lstm_levels_agree({{"sse2", layer_registry_sse2, 4}, {"avx", layer_registry_avx, 8}});
}

// The packed weights as laid out after create_pipeline: (width, rows, D)
// elements of 4 floats (SSE2: one unit a row) or 8 (the other levels: unit
// pairs, an odd last unit alone in the first half of its row, elements 16
// bytes apart); element j of the biases' (C, 1, D) elements of 4 floats
// holds unit j's four gate biases; the unpacked blobs released.
template <typename Class>
void expect_lstm_packing(const test::LayerLevel& level, int lanes) {
  const int kInput = 3, kUnits = 2, kDirections = 2;
  for (int cells : {4, 5, 1}) {
    SCOPED_TRACE(std::string(level.name) + ", cells " + std::to_string(cells));
    const size_t gates = static_cast<size_t>(4) * cells;
    const Mat weights[] = {
        recurrent_values(gates * kInput * kDirections, 51u),
        recurrent_values(gates * kDirections, 52u),
        recurrent_values(gates * kUnits * kDirections, 53u),
        recurrent_values(static_cast<size_t>(cells) * kUnits * kDirections, 54u)};
    std::unique_ptr<Layer> layer = prepared_lstm(level, kInput, kUnits, cells, 2, weights);
    Class* lstm = dynamic_cast<Class*>(layer.get());
    ASSERT_NE(lstm, nullptr);
    EXPECT_TRUE(lstm->input_weights.empty());
    EXPECT_TRUE(lstm->biases.empty());
    EXPECT_TRUE(lstm->recurrent_weights.empty());
    const int per_row = lanes / 4;
    const int rows = (cells + per_row - 1) / per_row;
    const Mat* packed[] = {&lstm->packed_input_weights, &lstm->packed_recurrent_weights};
    const int widths[] = {kInput, kUnits};
    for (int b = 0; b < 2; b++) {
      const Mat& m = *packed[b];
      ASSERT_EQ(m.w, widths[b]);
      ASSERT_EQ(m.h, rows);
      ASSERT_EQ(m.c, kDirections);
      ASSERT_EQ(m.elemsize, 4u * lanes);
      ASSERT_EQ(m.packing, lanes);
      const Mat& source = weights[b == 0 ? 0 : 2];
      for (int d = 0; d < kDirections; d++) {
        const float* channel = static_cast<const float*>(m.data) + d * m.cstep * m.packing;
        for (int j = 0; j < cells; j++) {
          const bool alone = per_row == 2 && cells % 2 == 1 && j == cells - 1;
          const float* row = channel + static_cast<size_t>(j / per_row) * widths[b] * lanes;
          for (int k = 0; k < widths[b]; k++)
            for (int g = 0; g < 4; g++)
              ASSERT_EQ(row[alone ? k * 4 + g : k * lanes + (j % per_row) * 4 + g],
                        value_at(source,
                                 (static_cast<size_t>(d) * gates + g * cells + j) * widths[b] + k))
                  << "blob " << b << " direction " << d << " unit " << j << " element " << k;
        }
      }
    }
    const Mat& biases = lstm->packed_biases;
    ASSERT_EQ(biases.w, cells);
    ASSERT_EQ(biases.h, 1);
    ASSERT_EQ(biases.c, kDirections);
    ASSERT_EQ(biases.elemsize, 16u);
    ASSERT_EQ(biases.packing, 4);
    for (int d = 0; d < kDirections; d++)
      for (int j = 0; j < cells; j++)
        for (int g = 0; g < 4; g++)
          ASSERT_EQ(static_cast<const float*>(biases.data)[d * biases.cstep * 4 + j * 4 + g],
                    value_at(weights[1], static_cast<size_t>(d) * gates + g * cells + j));
  }
}

TEST(SoftmaxRecurrentLayerTest, LSTMPackedWeightsAsLaidOut) {
  for (const test::LayerLevel& level : test::layer_levels()) {
    const std::string name = level.name;
    if (name == "sse2")
      expect_lstm_packing<sse2::LSTM_sse2>(level, 4);
    else if (name == "avx")
      expect_lstm_packing<avx::LSTM_avx>(level, 8);
    else if (name == "fma")
      expect_lstm_packing<fma::LSTM_fma>(level, 8);
    else if (name == "avx512")
      expect_lstm_packing<avx512::LSTM_avx512>(level, 8);
  }
}

// Units with the same weights give the same outputs wherever they sit: 12
// units in three groups of four copies, so a class that takes eight units
// at once in its activations gives units 0-7 and 8-11 the same bits.
TEST(SoftmaxRecurrentLayerTest, LSTMCopiedUnitsAgreeAcrossBlocks) {
  const int kInput = 5, kCells = 12, kSteps = 40;
  const Mat source[] = {recurrent_values(static_cast<size_t>(kInput) * 4 * 4, 31u),
                        recurrent_values(static_cast<size_t>(4) * 4, 32u),
                        recurrent_values(static_cast<size_t>(kCells) * 4 * 4, 33u)};
  // Row g·C + j of each blob is row g·4 + j mod 4 of its source.
  const int widths[] = {kInput, 1, kCells};
  Mat weights[3];
  for (int b = 0; b < 3; b++) {
    weights[b].create(widths[b] * 4 * kCells, 4u);
    for (int g = 0; g < 4; g++)
      for (int j = 0; j < kCells; j++)
        for (int k = 0; k < widths[b]; k++)
          static_cast<float*>(weights[b].data)[(g * kCells + j) * widths[b] + k] =
              value_at(source[b], static_cast<size_t>(g * 4 + j % 4) * widths[b] + k);
  }
  // Inputs in -3 .. 3, so that the gate sums spread over the activations'
  // curves.
  Mat x = recurrent_values(static_cast<size_t>(kInput) * kSteps, 34u).reshape(kInput, kSteps);
  for (int i = 0; i < kInput * kSteps; i++)
    static_cast<float*>(x.data)[i] *= 10.f;
  for (const test::LayerLevel& level : test::layer_levels()) {
    SCOPED_TRACE(level.name);
    std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::LSTM));
    ParamDict pd;
    pd.set_int(0, kCells);
    pd.set_int(1, 4 * kCells * kInput);
    MatArrayModelBin model_bin(weights);
    ASSERT_EQ(layer->load_param(pd), 0);
    ASSERT_EQ(layer->load_model(model_bin), 0);
    NetOptions opt;
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    Mat top;
    ASSERT_EQ(layer->forward(x, top, opt), 0);
    for (int t = 0; t < kSteps; t++)
      for (int j = 4; j < kCells; j++)
        ASSERT_EQ(value_at(top, static_cast<size_t>(t) * kCells + j),
                  value_at(top, static_cast<size_t>(t) * kCells + j % 4))
            << "step " << t << " unit " << j;
    layer->destroy_pipeline(opt);
  }
}

// The one-blob forward gives the multi-blob forward's top 0 (zero states),
// and a second run gives the same: no state carries over between calls.
TEST(SoftmaxRecurrentLayerTest, RecurrentOneBlobForwardMatchesMultiBlob) {
  for (const char* name : {"rnn", "lstm"}) {
    for (const test::FixtureCase& c : test::fixture_cases(name)) {
      if (c.expect != "ok" || c.bottoms.size() != 1)
        continue;
      for (const test::LayerLevel& level : test::layer_levels()) {
        SCOPED_TRACE(std::string(name) + " " + c.name + ", " + level.name);
        std::unique_ptr<Layer> layer(test::new_layer_at(
            level, std::string(name) == "rnn" ? LayerType::RNN : LayerType::LSTM));
        ASSERT_EQ(test::load_case(*layer, c), 0);
        NetOptions opt;
        ASSERT_EQ(layer->create_pipeline(opt), 0);
        const test::Shape& s = c.bottom_shapes[0];
        const Mat bottom = test::make_blob(s.dims, s.w, s.h, s.d, s.c, c.bottoms[0].data());
        std::vector<Mat> bottoms(1, bottom), tops(1);
        ASSERT_EQ(layer->forward(bottoms, tops, opt), 0);
        Mat single, again;
        ASSERT_EQ(layer->forward(bottom, single, opt), 0);
        ASSERT_EQ(layer->forward(bottom, again, opt), 0);
        EXPECT_EQ(test::blob_values(single), test::blob_values(tops[0]));
        EXPECT_EQ(test::blob_values(again), test::blob_values(tops[0]));
        layer->destroy_pipeline(opt);
      }
    }
  }
}

// Both ways with scratch from a temporary allocator that runs out after
// each count of blocks in turn: every forward form of `layer` ends in -100
// until the allocator lets it finish, and then gives the values of an
// unlimited run (no pass left unwritten under a 0).
void expect_scratch_failures_end_in_minus_100(const Layer& layer, const Mat& x) {
  NetOptions opt;
  std::vector<Mat> unlimited(1);
  ASSERT_EQ(layer.forward(std::vector<Mat>(1, x), unlimited, opt), 0);
  for (bool one_blob : {false, true}) {
    SCOPED_TRACE(one_blob ? "one blob" : "blob vectors");
    int failures = 0;
    for (int allowed = 0;; allowed++) {
      ASSERT_LT(allowed, 16) << "the forward never finished";
      test::LimitedAllocator temp(allowed);
      NetOptions limited = opt;
      limited.temp_alloc = &temp;
      std::vector<Mat> tops(1);
      const int code = one_blob ? layer.forward(x, tops[0], limited)
                                : layer.forward(std::vector<Mat>(1, x), tops, limited);
      if (code == 0) {
        EXPECT_EQ(test::blob_values(tops[0]), test::blob_values(unlimited[0]));
        break;
      }
      EXPECT_EQ(code, -100) << allowed << " blocks allowed";
      failures++;
    }
    EXPECT_GT(failures, 0);
  }
}

TEST(SoftmaxRecurrentLayerTest, LSTMBothWaysScratchFailures) {
  struct Shape {
    int input, units, cells, steps;
  };
  for (const Shape& s : {Shape{3, 4, 4, 5}, Shape{5, 3, 6, 4}}) {
    const size_t gates = static_cast<size_t>(4) * s.cells;
    const Mat weights[] = {recurrent_values(gates * s.input * 2, 41u),
                           recurrent_values(gates * 2, 42u),
                           recurrent_values(gates * s.units * 2, 43u),
                           recurrent_values(static_cast<size_t>(s.cells) * s.units * 2, 44u)};
    const Mat x =
        recurrent_values(static_cast<size_t>(s.input) * s.steps, 45u).reshape(s.input, s.steps);
    for (const test::LayerLevel& level : test::layer_levels()) {
      SCOPED_TRACE(testing::Message() << level.name << " cells " << s.cells);
      std::unique_ptr<Layer> layer = prepared_lstm(level, s.input, s.units, s.cells, 2, weights);
      ASSERT_NE(layer, nullptr);
      expect_scratch_failures_end_in_minus_100(*layer, x);
      layer->destroy_pipeline(NetOptions());
    }
  }
}

// The same for the RNN: its per-direction outputs, weights and step
// outputs come from the temporary allocator too.
TEST(SoftmaxRecurrentLayerTest, RNNBothWaysScratchFailures) {
  const int kInput = 5, kUnits = 6, kSteps = 4;
  const Mat weights[] = {recurrent_values(static_cast<size_t>(kInput) * kUnits * 2, 51u),
                         recurrent_values(static_cast<size_t>(kUnits) * 2, 52u),
                         recurrent_values(static_cast<size_t>(kUnits) * kUnits * 2, 53u)};
  const Mat x = recurrent_values(static_cast<size_t>(kInput) * kSteps, 54u).reshape(kInput, kSteps);
  for (const test::LayerLevel& level : test::layer_levels()) {
    SCOPED_TRACE(level.name);
    ParamDict pd;
    pd.set_int(0, kUnits);
    pd.set_int(1, kInput * kUnits * 2);
    pd.set_int(2, 2);
    std::unique_ptr<Layer> layer = prepared_recurrent(level, LayerType::RNN, pd, weights);
    ASSERT_NE(layer, nullptr);
    expect_scratch_failures_end_in_minus_100(*layer, x);
  }
}

// The multi-blob forwards of both recurrent layers refuse an empty bottom
// or top list (-1) at every level, where one bottom and one top run.
TEST(SoftmaxRecurrentLayerTest, RecurrentForwardsRefuseEmptyBlobLists) {
  const int kInput = 3, kUnits = 4, kSteps = 2;
  const Mat rnn_weights[] = {recurrent_values(static_cast<size_t>(kInput) * kUnits, 61u),
                             recurrent_values(kUnits, 62u),
                             recurrent_values(static_cast<size_t>(kUnits) * kUnits, 63u)};
  const Mat lstm_weights[] = {recurrent_values(static_cast<size_t>(4) * kUnits * kInput, 64u),
                              recurrent_values(static_cast<size_t>(4) * kUnits, 65u),
                              recurrent_values(static_cast<size_t>(4) * kUnits * kUnits, 66u)};
  const Mat x = recurrent_values(static_cast<size_t>(kInput) * kSteps, 67u).reshape(kInput, kSteps);
  for (const test::LayerLevel& level : test::layer_levels()) {
    SCOPED_TRACE(level.name);
    ParamDict pd;
    pd.set_int(0, kUnits);
    pd.set_int(1, kInput * kUnits);
    std::unique_ptr<Layer> rnn = prepared_recurrent(level, LayerType::RNN, pd, rnn_weights);
    ASSERT_NE(rnn, nullptr);
    std::unique_ptr<Layer> lstm = prepared_lstm(level, kInput, kUnits, kUnits, 0, lstm_weights);
    ASSERT_NE(lstm, nullptr);
    for (Layer* layer : {rnn.get(), lstm.get()}) {
      SCOPED_TRACE(layer == rnn.get() ? "RNN" : "LSTM");
      std::vector<Mat> no_blobs, one_top(1);
      EXPECT_EQ(layer->forward(no_blobs, one_top, NetOptions()), -1);
      EXPECT_TRUE(one_top[0].empty());
      EXPECT_EQ(layer->forward(std::vector<Mat>{x}, no_blobs, NetOptions()), -1);
      EXPECT_EQ(layer->forward(std::vector<Mat>{x}, one_top, NetOptions()), 0);
      EXPECT_EQ(one_top[0].w, kUnits);
      EXPECT_EQ(one_top[0].h, kSteps);
    }
    lstm->destroy_pipeline(NetOptions());
  }
}

// Along h of a 2-D blob the x86 classes take the columns in chunks of
// ceil(w / num_threads), one after another (w 10 and 4 threads: 3, 3, 3, 1):
// every column sums to 1 and matches the generic class whatever the count.
// A count below 1 is taken as 1.
TEST(SoftmaxRecurrentLayerTest, SoftmaxColumnChunks) {
  const int kW = 10, kH = 7;
  std::vector<float> values(kW * kH);
  for (int i = 0; i < kW * kH; i++)
    values[i] = static_cast<float>((i * 37) % 23) * 0.5f - 5.f;
  const test::LayerLevel generic_level = test::layer_levels().front();
  std::unique_ptr<Layer> generic(test::new_layer_at(generic_level, LayerType::Softmax));
  Mat want = test::make_blob(2, kW, kH, 1, 1, values.data());
  ASSERT_EQ(generic->forward_in_place(want, NetOptions()), 0);
  const std::vector<float> expected = test::blob_values(want);
  for (const test::LayerLevel& level : test::layer_levels()) {
    for (int threads : {1, 3, 4, 10, 16, 0, -2}) {
      SCOPED_TRACE(std::string(level.name) + ", num_threads " + std::to_string(threads));
      std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::Softmax));
      NetOptions opt;
      opt.num_threads = threads;
      Mat blob = test::make_blob(2, kW, kH, 1, 1, values.data());
      ASSERT_EQ(layer->forward_in_place(blob, opt), 0);
      const std::vector<float> got = test::blob_values(blob);
      for (int x = 0; x < kW; x++) {
        double sum = 0;
        for (int y = 0; y < kH; y++) {
          sum += got[y * kW + x];
          EXPECT_NEAR(got[y * kW + x], expected[y * kW + x], 2e-6 * expected[y * kW + x] + 1e-9)
              << "column " << x << " row " << y;
        }
        EXPECT_NEAR(sum, 1.0, 1e-5) << "column " << x;
      }
    }
  }
}

// A strided pass over no columns makes an empty scratch: the x86 classes
// return -100 (the generic class, which needs none, 0); along w nothing is
// strided and every class succeeds.
TEST(SoftmaxRecurrentLayerTest, SoftmaxEmptyStridedPassFails) {
  struct Case {
    const char* name;
    int dims, w, h, c;
    int axis;
    int x86;
  };
  const Case kCases[] = {
      {"2-D along h, w 0", 2, 0, 3, 1, 0, -100}, {"3-D along c, w 0", 3, 0, 2, 4, 0, -100},
      {"3-D along h, w 0", 3, 0, 2, 4, 1, -100}, {"4-D along d, h 0", 4, 3, 0, 4, 1, -100},
      {"2-D along w, w 0", 2, 0, 3, 1, 1, 0},
  };
  for (const test::LayerLevel& level : test::layer_levels()) {
    const bool generic = std::string(level.name) == "generic";
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(level.name) + " " + c.name);
      std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::Softmax));
      ParamDict pd;
      pd.set_int(0, c.axis);
      pd.set_int(1, 1);
      ASSERT_EQ(layer->load_param(pd), 0);
      Mat empty;
      if (c.dims == 2)
        empty.create(c.w, c.h, 4u, nullptr);
      else if (c.dims == 3)
        empty.create(c.w, c.h, c.c, 4u, nullptr);
      else
        empty.create(c.w, c.h, 2, c.c, 4u, nullptr);
      ASSERT_EQ(empty.dims, c.dims);
      EXPECT_EQ(layer->forward_in_place(empty, NetOptions()), generic ? 0 : c.x86);
    }
  }
}

// Lines of equal values make every exponential 1 and every sum an exact
// integer s, so each value comes out as the reciprocal the class takes of
// s: the refined estimate where the sums are held per lane, of the width
// that holds them (packed runs and columns at the packing's width; columns
// of packing 1 in their row's blocks, widest while they fit, then one of
// each narrower width), and an exact division only for the last columns of
// packing 1.
// (With several threads the columns go in chunks, each a row of its own.)
TEST(SoftmaxRecurrentLayerTest, SoftmaxSumsTakeTheRefinedReciprocal) {
  struct Level {
    const char* name;
    IsaLevel isa;
    std::vector<int> widths;
  };
  const Level kLevels[] = {{"sse2", IsaLevel::kSse2, {4}},
                           {"avx", IsaLevel::kAvx, {8, 4}},
                           {"fma", IsaLevel::kFma, {8, 4}},
                           {"avx512", IsaLevel::kAvx512, {16, 8, 4}}};
  for (const test::LayerLevel& layer_level : test::layer_levels()) {
    const Level* level = nullptr;
    for (const Level& l : kLevels)
      if (std::string(l.name) == layer_level.name)
        level = &l;
    if (level == nullptr)
      continue;
    const VectorMathRoutine routine = vector_math_routine(level->isa);
    // The refined reciprocal of s at `lanes`, or the exact 1/s at 1.
    auto reciprocal = [&](float s, int lanes) {
      if (lanes == 1)
        return 1.f / s;
      std::vector<float> v(16, s);
      EXPECT_TRUE(routine(VectorFunction::kReciprocal, lanes, 0, 0.f, 0.f, v.data(), nullptr, 16));
      return v[0];
    };
    // The width that takes position i of a row of n floats.
    auto width_at = [&](int i, int n) {
      int start = 0;
      const int widest = level->widths[0];
      if (i < n / widest * widest)
        return widest;
      start = n / widest * widest;
      for (size_t k = 1; k < level->widths.size(); k++) {
        const int width = level->widths[k];
        if (start + width <= n) {
          if (i < start + width)
            return width;
          start += width;
        }
      }
      return 1;
    };
    auto run = [&](int dims, int w, int h, int c, int axis, int packing) {
      std::unique_ptr<Layer> layer(test::new_layer_at(layer_level, LayerType::Softmax));
      ParamDict pd;
      pd.set_int(0, axis);
      pd.set_int(1, 1);
      EXPECT_EQ(layer->load_param(pd), 0);
      const std::vector<float> ones(static_cast<size_t>(w) * h * c, 0.75f);
      Mat blob = test::make_blob(dims, w, h, 1, c, ones.data());
      if (packing > 1) {
        Mat packed;
        repack_mat(blob, packed, packing, NetOptions());
        EXPECT_EQ(packed.packing, packing);
        blob = packed;
      }
      // One thread: the columns in one chunk.
      NetOptions opt;
      opt.num_threads = 1;
      EXPECT_EQ(layer->forward_in_place(blob, opt), 0);
      return test::blob_values(blob);
    };
    for (int packing : level->widths) {
      // Rows of n along w, packing P: each lane a line of n ones.
      for (int n = 1; n <= 24; n++) {
        SCOPED_TRACE(std::string(level->name) + " run, packing " + std::to_string(packing) +
                     ", n " + std::to_string(n));
        const float want = reciprocal(static_cast<float>(n), packing);
        for (float got : run(2, n, packing, 1, 1, packing))
          ASSERT_EQ(got, want);
      }
    }
    for (int packing : {1, level->widths[0], level->widths.back()}) {
      // Along c: columns of `channels` packed channels, each a line of
      // channels · P ones.
      for (int channels : {3, 5, 7}) {
        const int w = 31, h = 1;
        SCOPED_TRACE(std::string(level->name) + " columns, packing " + std::to_string(packing) +
                     ", channels " + std::to_string(channels));
        const std::vector<float> got = run(3, w, h, channels * packing, 0, packing);
        const float s = static_cast<float>(channels * packing);
        const int n = w * h;  // the row of sums at packing 1
        for (size_t i = 0; i < got.size(); i++) {
          const int column = static_cast<int>(i % (w * h));
          const int width = packing > 1 ? packing : width_at(column, n);
          ASSERT_EQ(got[i], reciprocal(s, width)) << "column " << column;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
