// Softmax and TanH against their PyTorch oracles
// (oracles/softmax_recurrent.py) at every instruction-set level this
// processor has, packing off and on (see layer_harness.h), and the column
// chunks of the x86 Softmax under several thread counts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nn_runtime/layer.h"
#include "nn_runtime/layer/softmax.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net_options.h"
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

// Along h of a 2-D blob the x86 classes take the columns in chunks of
// ceil(w / num_threads), one after another (w 10 and 4 threads: 3, 3, 3, 1):
// every column sums to 1 and matches the generic class whatever the count.
// A count below 1 is taken as 1. Empty blobs along a strided axis succeed.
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
      Mat empty;
      empty.create(0, 3, 4u, nullptr);
      EXPECT_EQ(layer->forward_in_place(empty, opt), 0);
    }
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
