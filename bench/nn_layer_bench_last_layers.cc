// The last small layer types: GLU, Erf, Unfold, Fold and GridSample.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/internal/nn_layer_bench_support.h"
#include "nn_runtime/allocator.h"

namespace nn_layer_bench {

// The last small layer types (GLU, Erf, Unfold, Fold: one class for every
// level; GridSample: the level's class on packed input), timed here and
// next to their PyTorch ops by bench/nn_last_layers_peers.py on the same
// shapes: GLU halves the channels of 64×56×56, Unfold takes 3×3 windows
// (pads 1) of it, Fold folds them back, GridSample samples it bilinearly
// on a 56×56 grid within −1 … 1.
namespace {

struct LastLayerRow {
  const char* name;
  const char* type;
  std::function<void(ParamDict&)> params;
  std::vector<Shape> bottoms;
  // Bottom 0 as a 2-D blob (w, h) instead of (w, h, c = 1).
  bool matrix;
  // Bottom 1 scaled to −1 … 1 (a sampling grid).
  bool grid;
};

void set_window_params(ParamDict& pd) {
  pd.set_int(1, 3);
  pd.set_int(4, 1);
}

const std::vector<LastLayerRow>& last_layer_rows() {
  static const std::vector<LastLayerRow> rows = {
      {"GLU/64x56x56_axis0",
       "GLU",
       [](ParamDict& pd) { pd.set_int(0, 0); },
       {{"", 64, 56, 56}},
       false,
       false},
      {"Erf/64x56x56", "Erf", [](ParamDict&) {}, {{"", 64, 56, 56}}, false, false},
      {"Unfold/64x56x56_k3_p1", "Unfold", set_window_params, {{"", 64, 56, 56}}, false, false},
      {"Fold/576x3136_k3_p1_56x56",
       "Fold",
       [](ParamDict& pd) {
         set_window_params(pd);
         pd.set_int(20, 56);
       },
       {{"", 1, 576, 3136}},
       true,
       false},
      {"GridSample/64x56x56_grid56x56",
       "GridSample",
       [](ParamDict&) {},
       {{"", 64, 56, 56}, {"", 56, 56, 2}},
       false,
       true},
  };
  return rows;
}

void run_last_layer(benchmark::State& state, const LastLayerRow& row) {
  std::unique_ptr<Layer> layer = new_level_layer(row.type);
  static mirava::vexa::PoolAllocator blob_pool;
  NetOptions opt;
  opt.num_threads = 1;
  opt.blob_alloc = &blob_pool;
  opt.temp_alloc = &blob_pool;
  ParamDict pd;
  row.params(pd);
  if (layer->load_param(pd) != 0 || layer->create_pipeline(opt) != 0) {
    state.SkipWithError("layer did not load");
    return;
  }
  std::vector<Mat> bottoms;
  for (size_t b = 0; b < row.bottoms.size(); b++) {
    std::vector<float> v = values(row.bottoms[b], 11u + b, false);
    if (b == 1 && row.grid) {
      for (float& f : v)
        f /= 3.f;
    }
    // The input in the level's packing where the class takes packed blobs.
    const int packing = b == 0 ? packing_for(row.bottoms[b].c, layer->supports_packing) : 1;
    Mat m = make_blob(row.bottoms[b], v, packing);
    if (b == 0 && row.matrix)
      m = m.reshape(row.bottoms[b].w, row.bottoms[b].h);
    bottoms.push_back(m);
  }
  std::vector<Mat> tops(1);
  for (auto _ : state) {
    int result = 0;
    if (layer->supports_in_place) {
      Mat work = bottoms[0].clone();
      state.SetIterationTime(seconds_of([&] { result = layer->forward_in_place(work, opt); }));
    } else if (layer->single_blob_io) {
      state.SetIterationTime(
          seconds_of([&] { result = layer->forward(bottoms[0], tops[0], opt); }));
    } else {
      state.SetIterationTime(seconds_of([&] { result = layer->forward(bottoms, tops, opt); }));
    }
    if (result != 0) {
      state.SkipWithError("forward failed");
      break;
    }
  }
  layer->destroy_pipeline(opt);
}

}  // namespace

void register_last_layer_rows() {
  for (const LastLayerRow& row : last_layer_rows()) {
    const std::string name(row.name);
    const std::string suffix =
        "/" + name.substr(0, name.find('/')) + "/" + level().name + name.substr(name.find('/'));
    benchmark::RegisterBenchmark(("ours" + suffix).c_str(), [&row](benchmark::State& st) {
      run_last_layer(st, row);
    })->UseManualTime();
  }
}

}  // namespace nn_layer_bench
