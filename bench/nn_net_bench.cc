// The fixed costs every inference on the neural-network runtime pays:
//   BM_NetLoad/N        parse a param text of a chain of N small layers
//                       (scrambled parameter blocks) and load its weights;
//                       "per_layer" is the time per layer, which stays flat
//                       from 1k to 100k layers when loading is linear;
//   BM_ExtractOverhead  one extractor over a near-empty net (Input, a
//                       Packing pass-through, a Cast pass-through): feed a
//                       small blob, extract the output, destroy.
//
//   nn_net_bench [--benchmark_filter=...]
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "nn_runtime/byte_reader.h"
#include "nn_runtime/extractor.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net.h"
#include "tests/support/param_text.h"

namespace {

using mirava::vexa::Extractor;
using mirava::vexa::kParamScrambleSeed;
using mirava::vexa::Mat;
using mirava::vexa::MemoryByteReader;
using mirava::vexa::Net;
using mirava::vexa::test::ParamBlock;

// Input, then `layers` - 1 Cast pass-throughs with a parameter block each.
std::string chain(int layers) {
  unsigned char key = kParamScrambleSeed;
  std::string text = "7767517\n" + std::to_string(layers) + " " + std::to_string(layers) + "\n";
  text += "Input in 0 1 b0" + ParamBlock("0=16 1=16 2=8", &key) + "\n";
  for (int i = 1; i < layers; i++) {
    text += "Cast c" + std::to_string(i) + " 1 1 b" + std::to_string(i - 1) + " b" +
            std::to_string(i) + ParamBlock("0=1 1=1", &key) + "\n";
  }
  return text;
}

int load(Net& net, const std::string& text) {
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text.data());
  MemoryByteReader reader(cursor, text.size());
  if (net.load_param(reader) != 0)
    return -1;
  const unsigned char* nothing = nullptr;
  MemoryByteReader weights(nothing, 0);
  return net.load_model(weights);
}

void BM_NetLoad(benchmark::State& state) {
  const std::string text = chain(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Net net;
    if (load(net, text) != 0)
      state.SkipWithError("load failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // Seconds per layer: the inverse of the layer rate.
  state.counters["per_layer"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Long enough for several loads of the largest chain: a single one would
// also time the heap's first growth.
BENCHMARK(BM_NetLoad)
    ->Arg(8)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->MinTime(3)
    ->Unit(benchmark::kMillisecond);

void BM_ExtractOverhead(benchmark::State& state) {
  Net net;
  const std::string text =
      "7767517\n3 3\nInput in 0 1 data\nPacking p 1 1 data packed =0\n"
      "Cast c 1 1 packed out\n";
  if (load(net, text) != 0) {
    state.SkipWithError("load failed");
    return;
  }
  Mat in;
  in.create(16, 16, 3, 4u);
  for (auto _ : state) {
    Extractor ex = net.make_extractor();
    ex.input("data", in);
    Mat out;
    if (ex.extract("out", out) != 0)
      state.SkipWithError("extract failed");
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_ExtractOverhead);

}  // namespace

BENCHMARK_MAIN();
