// PixelShuffle, StatisticsPooling, the region pooling and the detection
// heads.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/internal/nn_layer_bench_support.h"

namespace nn_layer_bench {

// ---------------------------------------------------------------- detection
// PixelShuffle (factor 2, CRD order) next to oneDNN's reorder of the same
// depth-to-space move, written as a permutation of strides over the 5-D view
// (outc, i, j, h, w); StatisticsPooling (means) next to reduction_mean over
// h and w. The detection heads and region pooling have no oneDNN primitive:
// their rows ("ours" the level's class, "generic" the generic class) stand
// next to torchvision's nms and roi_align on the same candidate counts,
// timed by bench/nn_detection_peers.py: ROIAlign pools 7×7 whole bins with
// two samples per axis over 256 channels of 38×50; YoloDetectionOutput takes
// one 13×13 grid of 5 anchors and 20 classes, Yolov3DetectionOutput three
// heads (13, 26, 52) of 3 boxes and 80 classes; a score threshold of 0 makes
// every box a candidate (counter "candidates").

namespace {

void run_dnnl_depth_to_space(benchmark::State& state, const Shape& s) {
  const dnnl::memory::dim r = 2, c = s.c / 4, h = s.h, w = s.w;
  const dnnl::memory::dims dims = {c, r, r, h, w};
  // Input channel (p·r + i)·r + j; output row y·r + i, column x·r + j.
  const dnnl::memory::desc src_md(dims, dnnl::memory::data_type::f32,
                                  dnnl::memory::dims{r * r * h * w, r * h * w, h * w, w, 1});
  const dnnl::memory::desc dst_md(dims, dnnl::memory::data_type::f32,
                                  dnnl::memory::dims{h * r * w * r, w * r, 1, r * w * r, r});
  dnnl::memory src(src_md, engine()), dst(dst_md, engine());
  fill(src, values(s, 11u, false));
  DnnlRun run{dnnl::reorder(src, dst), {{DNNL_ARG_FROM, src}, {DNNL_ARG_TO, dst}}};
  dnnl::stream stream(engine());
  for (auto _ : state) {
    const double seconds = seconds_of([&] {
      run.primitive.execute(stream, run.args);
      stream.wait();
    });
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.c) * s.h * s.w * 4);
}

void run_dnnl_channel_means(benchmark::State& state, const Shape& s) {
  const dnnl::memory::desc md = data_desc(s, 1);
  const dnnl::memory::desc out({1, s.c, 1, 1}, dnnl::memory::data_type::f32,
                               dnnl::memory::format_tag::nchw);
  dnnl::reduction::primitive_desc pd(
      dnnl::reduction::desc(dnnl::algorithm::reduction_mean, md, out, 0.f, 0.f), engine());
  dnnl::memory src(md, engine()), dst(out, engine());
  fill(src, values(s, 11u, false));
  DnnlRun run{dnnl::reduction(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}}};
  time_dnnl(state, run, s, 1);
}

struct DetectionRow {
  const char* name;
  const char* type;
  std::function<void(ParamDict&)> params;
  // The bottoms (c, h, w each), filled with values(); a 1-D region for
  // ROIAlign is its own.
  std::vector<Shape> bottoms;
  int candidates;
};

const float kYoloAnchors[] = {1.08f,  1.19f, 3.42f, 4.41f,  6.63f,
                              11.38f, 9.42f, 5.11f, 16.62f, 10.52f};
const float kYolov3Anchors[] = {10.f, 13.f, 16.f,  30.f,  33.f, 23.f,  30.f,  61.f,  62.f,
                                45.f, 59.f, 119.f, 116.f, 90.f, 156.f, 198.f, 373.f, 326.f};

Mat float_array(const float* v, int n) {
  Mat m;
  m.create(n, 4u);
  std::memcpy(m.data, v, static_cast<size_t>(n) * 4);
  return m;
}

const std::vector<DetectionRow>& detection_rows() {
  static const std::vector<DetectionRow> rows = {
      {"ROIAlign/256x38x50_7x7",
       "ROIAlign",
       [](ParamDict& pd) {
         pd.set_int(0, 7);
         pd.set_int(1, 7);
         pd.set_int(3, 2);
         pd.set_int(4, 1);
         pd.set_int(5, 1);
       },
       {{"", 256, 38, 50}},
       0},
      {"YoloDetectionOutput/13x13x5x20",
       "YoloDetectionOutput",
       [](ParamDict& pd) {
         pd.set_int(0, 20);
         pd.set_int(1, 5);
         pd.set_float(2, 0.f);
         pd.set_array(4, float_array(kYoloAnchors, 10));
       },
       {{"", 125, 13, 13}},
       13 * 13 * 5},
      {"Yolov3DetectionOutput/3heads_x3x80",
       "Yolov3DetectionOutput",
       [](ParamDict& pd) {
         const float indexes[] = {6.f, 7.f, 8.f, 3.f, 4.f, 5.f, 0.f, 1.f, 2.f};
         const float scales[] = {32.f, 16.f, 8.f};
         pd.set_int(0, 80);
         pd.set_int(1, 3);
         pd.set_float(2, 0.f);
         pd.set_array(4, float_array(kYolov3Anchors, 18));
         pd.set_array(5, float_array(indexes, 9));
         pd.set_array(6, float_array(scales, 3));
       },
       {{"", 255, 13, 13}, {"", 255, 26, 26}, {"", 255, 52, 52}},
       3 * (13 * 13 + 26 * 26 + 52 * 52)},
  };
  return rows;
}

void run_detection(benchmark::State& state, const DetectionRow& row, bool generic) {
  const int type = mirava::vexa::layer_type_index(row.type);
  mirava::vexa::LayerCreator creator = generic ? nullptr : level().table[type].creator;
  if (!creator)
    creator = mirava::vexa::layer_registry[type].creator;
  std::unique_ptr<Layer> layer(creator(nullptr));
  NetOptions opt;
  opt.num_threads = 1;
  ParamDict pd;
  row.params(pd);
  if (layer->load_param(pd) != 0 || layer->create_pipeline(opt) != 0) {
    state.SkipWithError("layer did not load");
    return;
  }
  std::vector<Mat> pristine;
  for (size_t b = 0; b < row.bottoms.size(); b++)
    pristine.push_back(make_blob(row.bottoms[b], values(row.bottoms[b], 11u + b, false), 1));
  if (row.candidates == 0) {
    const float region[] = {4.f, 6.f, 44.f, 30.f};
    pristine.push_back(float_array(region, 4));
  }
  std::vector<Mat> work = pristine;
  std::vector<Mat> tops(1);
  for (auto _ : state) {
    int result = 0;
    if (layer->supports_in_place) {
      // The layer rewrites its bottoms: a fresh copy each time, untimed.
      for (size_t b = 0; b < pristine.size(); b++)
        work[b] = pristine[b].clone();
      const double seconds = seconds_of([&] { result = layer->forward_in_place(work, opt); });
      state.SetIterationTime(seconds);
    } else {
      const double seconds = seconds_of([&] { result = layer->forward(work, tops, opt); });
      state.SetIterationTime(seconds);
    }
    if (result != 0) {
      state.SkipWithError("forward failed");
      break;
    }
  }
  state.counters["candidates"] = row.candidates;
  layer->destroy_pipeline(opt);
}

}  // namespace

void register_detection_rows() {
  const Shape kShuffleShapes[] = {{"64x56x56", 64, 56, 56}, {"36x13x29", 36, 13, 29}};
  for (const Shape& s : kShuffleShapes) {
    const std::string suffix = "/" + level().name + "/" + s.name;
    const OurLayer shuffle{
        "PixelShuffle", [](ParamDict& pd, int) { pd.set_int(0, 2); }, 0, false, false, 1};
    benchmark::RegisterBenchmark(("ours/PixelShuffle" + suffix).c_str(), [shuffle,
                                                                          s](benchmark::State& st) {
      run_ours(st, shuffle, s);
    })->UseManualTime();
    benchmark::RegisterBenchmark(("reference/PixelShuffle" + suffix).c_str(),
                                 [s](benchmark::State& st) { run_dnnl_depth_to_space(st, s); })
        ->UseManualTime();
  }
  for (const Shape& s : kShapes) {
    const std::string suffix = "/" + level().name + "/" + s.name;
    const OurLayer stats{"StatisticsPooling", [](ParamDict&, int) {}, 0, false, false, 1};
    benchmark::RegisterBenchmark(("ours/StatisticsPooling" + suffix).c_str(),
                                 [stats, s](benchmark::State& st) { run_ours(st, stats, s); })
        ->UseManualTime();
    benchmark::RegisterBenchmark(("reference/StatisticsPooling" + suffix).c_str(),
                                 [s](benchmark::State& st) { run_dnnl_channel_means(st, s); })
        ->UseManualTime();
  }
  for (const DetectionRow& row : detection_rows()) {
    const std::string name(row.name);
    const std::string layer = name.substr(0, name.find('/'));
    const std::string suffix = "/" + layer + "/" + level().name + name.substr(name.find('/'));
    benchmark::RegisterBenchmark(("ours" + suffix).c_str(), [&row](benchmark::State& st) {
      run_detection(st, row, false);
    })->UseManualTime();
    benchmark::RegisterBenchmark(("generic" + suffix).c_str(), [&row](benchmark::State& st) {
      run_detection(st, row, true);
    })->UseManualTime();
  }
}

}  // namespace nn_layer_bench
