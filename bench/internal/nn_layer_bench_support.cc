// The helpers of internal/nn_layer_bench_support.h.
#include "bench/internal/nn_layer_bench_support.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

#include "nn_runtime/allocator.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"

namespace nn_layer_bench {

// One instance for the whole process. Registration puts its name into the benchmark names, while
// the packing limit and the layer table are read when a benchmark runs, so it must hold the same
// level at both times.
Level& level() {
  static Level l;
  return l;
}

int packing_for(int c, bool packs) {
  // Picks the widest packing that the level allows and that divides c exactly. With a limit of 16,
  // c = 32 gives 16, 24 gives 8, 20 gives 4 and 6 gives 1.
  const int p = level().max_packing;
  if (!packs)
    return 1;
  if (p >= 16 && c % 16 == 0)
    return 16;
  if (p >= 8 && c % 8 == 0)
    return 8;
  if (p >= 4 && c % 4 == 0)
    return 4;
  return 1;
}

std::vector<float> values(const Shape& s, unsigned seed, bool positive) {
  std::vector<float> v(static_cast<size_t>(s.c) * s.h * s.w);
  unsigned x = seed;
  for (float& f : v) {
    // A linear congruential step; unsigned overflow wraps, so a seed gives the same values on each
    // run. The top 24 bits are scaled to [0, 1) and then to [-3, 3). With |positive| the range
    // becomes 0.05 to 3.05, which keeps zero out for layers that cannot take it.
    x = x * 1664525u + 1013904223u;
    f = (static_cast<float>(x >> 8) / 16777216.f - 0.5f) * 6.f;
    if (positive)
      f = std::fabs(f) + 0.05f;
  }
  return v;
}

Mat make_blob(const Shape& s, const std::vector<float>& v, int packing) {
  Mat m;
  m.create(s.w, s.h, s.c, 4u);
  // Copied channel by channel because cstep, the distance between channels in the Mat, may be
  // larger than w * h, while |v| has no gaps.
  for (int q = 0; q < s.c; q++)
    std::memcpy(static_cast<float*>(m.data) + q * m.cstep,
                v.data() + static_cast<size_t>(q) * s.h * s.w, static_cast<size_t>(s.h) * s.w * 4);
  if (packing == 1)
    return m;
  Mat packed;
  mirava::vexa::repack_mat(m, packed, packing, NetOptions());
  return packed;
}

// Uses cstep, so any gap between channels is counted as well. This is the size to copy between two
// blobs of the same layout, not the size of the payload.
size_t blob_bytes(const Mat& m) {
  return m.cstep * m.c * m.elemsize;
}

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void time_execute(benchmark::State& state,
                  dnnl::stream& stream,
                  const dnnl::primitive& primitive,
                  const std::unordered_map<int, dnnl::memory>& args) {
  // The wait belongs inside the timed work, since execute() may return before the primitive has
  // finished. The time set here is used only by benchmarks registered with UseManualTime().
  for (auto _ : state) {
    const double seconds = seconds_of([&] {
      primitive.execute(stream, args);
      stream.wait();
    });
    state.SetIterationTime(seconds);
  }
}

std::unique_ptr<Layer> new_level_layer(const char* type) {
  const int index = mirava::vexa::layer_type_index(type);
  // The level's own creator comes first, and the general registry fills in where the level has
  // none. The index is used as it comes, so |type| must name a registered layer.
  mirava::vexa::LayerCreator creator = level().table[index].creator;
  if (!creator)
    creator = mirava::vexa::layer_registry[index].creator;
  return std::unique_ptr<Layer>(creator(nullptr));
}

bool load_layer(benchmark::State& state,
                Layer& layer,
                const ParamDict& pd,
                const Mat* weights,
                const NetOptions& opt) {
  mirava::vexa::MatArrayModelBin model_bin(weights);
  // The order matters: parameters, then weights, then the pipeline built from both. The first step
  // that fails stops the rest. On false the state is already marked as skipped, and the caller has
  // only to return.
  if (layer.load_param(pd) != 0 || layer.load_model(model_bin) != 0 ||
      layer.create_pipeline(opt) != 0) {
    state.SkipWithError("layer did not load");
    return false;
  }
  return true;
}

namespace {

// One body for both overloads below, which differ only in passing single blobs or vectors of blobs
// to Layer::forward.
template <typename Bottom, typename Top>
void time_forward_of(benchmark::State& state,
                     const Layer& layer,
                     const Bottom& bottom,
                     Top& top,
                     const NetOptions& opt) {
  for (auto _ : state) {
    int result = 0;
    const double seconds = seconds_of([&] { result = layer.forward(bottom, top, opt); });
    if (result != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

}  // namespace

void time_forward(benchmark::State& state,
                  const Layer& layer,
                  const Mat& bottom,
                  Mat& top,
                  const NetOptions& opt) {
  time_forward_of(state, layer, bottom, top, opt);
}

void time_forward(benchmark::State& state,
                  const Layer& layer,
                  const std::vector<Mat>& bottoms,
                  std::vector<Mat>& tops,
                  const NetOptions& opt) {
  time_forward_of(state, layer, bottoms, tops, opt);
}

// Builds the layer from |spec|, loads it, prepares inputs in the packing the level allows, and
// times forward alone. Restoring the input and checking the result stay outside the measured time.
void run_ours(benchmark::State& state, const OurLayer& spec, const Shape& s) {
  std::unique_ptr<Layer> layer = new_level_layer(spec.type);
  // Pool allocators, as the net gives its layers: outputs and scratch made
  // per call reuse their blocks instead of faulting in fresh pages.
  static mirava::vexa::PoolAllocator blob_pool;
  // Both pools are static, so blocks warmed by one benchmark are still there for the next.
  static mirava::vexa::PoolAllocator temp_pool;
  NetOptions opt;
  opt.num_threads = 1;
  opt.packing_layout = true;
  opt.blob_alloc = &blob_pool;
  opt.temp_alloc = &temp_pool;
  ParamDict pd;
  spec.params(pd, s.c);
  std::vector<Mat> weights;
  if (spec.make_weights)
    weights = spec.make_weights(s.c);
  // These follow whatever make_weights returned, and the layer is handed the arrays in this order.
  // Each holds one float per channel with a seed of its own; the array at index 2 is made
  // positive.
  for (int i = 0; i < spec.weight_arrays; i++) {
    Mat w;
    w.create(s.c, 4u);
    const std::vector<float> v = values({"", s.c, 1, 1}, 77u + i, i == 2);
    std::memcpy(w.data, v.data(), v.size() * 4);
    weights.push_back(w);
  }
  if (!load_layer(state, *layer, pd, weights.data(), opt))
    return;
  // supports_packing is read after loading, so a layer that settles it from its parameters is
  // judged by the final value.
  const int packing = packing_for(s.c, spec.packs && layer->supports_packing);
  std::vector<Mat> pristine;
  for (int b = 0; b < spec.bottoms; b++)
    pristine.push_back(make_blob(s, values(s, 11u + b, spec.positive), packing));
  if (spec.ids > 0) {
    // One id per position of one channel, spread over the table.
    Mat ids;
    ids.create(s.w, s.h, 4u);
    // The unsigned product steps through the table and the remainder keeps each id below spec.ids.
    // With 1000 ids, positions 0, 1 and 2 get 0, 919 and 838.
    for (int i = 0; i < s.w * s.h; i++)
      static_cast<int*>(ids.data)[i] = static_cast<int>((i * 7919u) % spec.ids);
    // Replaces the first input after packing was applied, so the ids stay an unpacked w x h blob
    // of ints whatever the other inputs use.
    pristine[0] = ids;
  }
  // Clones have storage of their own, so a layer working in place cannot damage the pristine copy.
  std::vector<Mat> work;
  for (const Mat& m : pristine)
    work.push_back(m.clone());
  std::vector<Mat> tops(spec.tops);
  for (auto _ : state) {
    // An in-place layer leaves its output in work[0]; without this copy the next iteration would
    // process that output. Only the first input is restored, so a layer taking several must leave
    // the others unchanged.
    std::memcpy(work[0].data, pristine[0].data, blob_bytes(pristine[0]));
    int result = 0;
    const double seconds = seconds_of([&] {
      if (spec.bottoms > 1 || !layer->single_blob_io)
        result = layer->forward(work, tops, opt);
      else if (layer->supports_in_place)
        result = layer->forward_in_place(work[0], opt);
      else
        result = layer->forward(work[0], tops[0], opt);
    });
    // The loop has to be left after SkipWithError, and no time is set for the failed iteration.
    if (result != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  // Counts the floats of one input, however many the layer takes and however they are packed. The
  // dnnl timings use the same formula, so both sides of a row report throughput on the same basis.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.c) * s.h * s.w * 4);
  state.SetLabel("packing " + std::to_string(packing));
  // Undoes the create_pipeline() made in load_layer, with the same options, while the layer still
  // exists.
  layer->destroy_pipeline(opt);
}

// Memories, primitives and streams must belong to the same engine to work together, so the helpers
// here all take this one.
dnnl::engine& engine() {
  static dnnl::engine e(dnnl::engine::kind::cpu, 0);
  return e;
}

dnnl::memory::format_tag tag_for(int packing) {
  switch (packing) {
    case 16:
      return dnnl::memory::format_tag::nChw16c;
    case 8:
      return dnnl::memory::format_tag::nChw8c;
    case 4:
      return dnnl::memory::format_tag::nChw4c;
    default:
      return dnnl::memory::format_tag::nchw;
  }
}

// Writes in storage order, not by logical position, so a blocked layout gets the same sequence at
// different coordinates. The element count comes from the descriptor and assumes 4-byte floats. A
// shorter |v| is repeated; an empty one would divide by zero.
void fill(dnnl::memory& m, const std::vector<float>& v) {
  float* p = static_cast<float*>(m.get_data_handle());
  const size_t n = m.get_desc().get_size() / 4;
  for (size_t i = 0; i < n; i++)
    p[i] = v[i % v.size()];
}

dnnl::memory reordered(dnnl::memory user, const dnnl::memory::desc& wanted, dnnl::stream& stream) {
  // With an equal layout the same memory is handed back, not a copy, so writes through the result
  // reach the caller's buffer. Otherwise the wait makes sure the reorder has finished before
  // |user| goes out of scope.
  if (user.get_desc() == wanted)
    return user;
  dnnl::memory m(wanted, engine());
  dnnl::reorder(user, m).execute(stream, user, m);
  stream.wait();
  return m;
}

void time_dnnl(benchmark::State& state, DnnlRun& run, const Shape& s, int packing) {
  dnnl::stream stream(engine());
  // count() is asked before indexing, because operator[] on an absent key would insert an empty
  // memory into the arguments.
  dnnl::memory& src =
      run.args.count(DNNL_ARG_SRC) ? run.args[DNNL_ARG_SRC] : run.args[DNNL_ARG_SRC_0];
  const size_t bytes = src.get_desc().get_size();
  std::vector<char> pristine(bytes);
  std::memcpy(pristine.data(), src.get_data_handle(), bytes);
  for (auto _ : state) {
    // Needed for runs whose source is also their destination, such as the eltwise and layer norm
    // ones below: otherwise each iteration would start from the previous result and the values
    // would drift. It is not timed.
    std::memcpy(src.get_data_handle(), pristine.data(), bytes);
    const double seconds = seconds_of([&] {
      run.primitive.execute(stream, run.args);
      stream.wait();
    });
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.c) * s.h * s.w * 4);
  state.SetLabel("packing " + std::to_string(packing));
}

dnnl::memory::desc data_desc(const Shape& s, int packing) {
  // The dimensions stay in plain channels with a batch of 1; only the tag expresses the packing.
  return dnnl::memory::desc({1, s.c, s.h, s.w}, dnnl::memory::data_type::f32, tag_for(packing));
}

void run_dnnl_eltwise(benchmark::State& state,
                      dnnl::algorithm algorithm,
                      float alpha,
                      float beta,
                      const Shape& s,
                      bool positive,
                      bool packs) {
  const int packing = packing_for(s.c, packs);
  const dnnl::memory::desc md = data_desc(s, packing);
  dnnl::eltwise_forward::primitive_desc pd(
      dnnl::eltwise_forward::desc(dnnl::prop_kind::forward_inference, algorithm, md, alpha, beta),
      engine());
  dnnl::memory src(md, engine());
  fill(src, values(s, 11u, positive));
  // The same memory is source and destination, so the primitive works in place and depends on
  // time_dnnl to restore the input.
  DnnlRun run{dnnl::eltwise_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, src}}};
  time_dnnl(state, run, s, packing);
}

// Like time_dnnl but without restoring the source, so it suits only primitives that leave their
// inputs untouched.
void time_dnnl_reading(benchmark::State& state, DnnlRun& run, const Shape& s, int packing) {
  dnnl::stream stream(engine());
  for (auto _ : state) {
    const double seconds = seconds_of([&] {
      run.primitive.execute(stream, run.args);
      stream.wait();
    });
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.c) * s.h * s.w * 4);
  state.SetLabel("packing " + std::to_string(packing));
}

void run_dnnl_layer_norm(benchmark::State& state, const Shape& s) {
  // Each channel becomes one row of h * w values, and normalisation runs along that last
  // dimension. Scale and shift therefore hold h * w values each, not one per channel.
  const dnnl::memory::desc md({s.c, s.h * s.w}, dnnl::memory::data_type::f32,
                              dnnl::memory::format_tag::ab);
  dnnl::layer_normalization_forward::primitive_desc pd(
      dnnl::layer_normalization_forward::desc(
          dnnl::prop_kind::forward_inference, md, 1e-3f,
          dnnl::normalization_flags::use_scale | dnnl::normalization_flags::use_shift),
      engine());
  dnnl::memory src(md, engine());
  fill(src, values(s, 11u, false));
  const dnnl::memory::desc vec({s.h * s.w}, dnnl::memory::data_type::f32,
                               dnnl::memory::format_tag::a);
  dnnl::memory scale(vec, engine()), shift(vec, engine());
  fill(scale, values({"", 1, 1, s.h * s.w}, 3u, true));
  fill(shift, values({"", 1, 1, s.h * s.w}, 4u, false));
  DnnlRun run{
      dnnl::layer_normalization_forward(pd),
      {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, src}, {DNNL_ARG_SCALE, scale}, {DNNL_ARG_SHIFT, shift}}};
  time_dnnl(state, run, s, 1);
}

void run_memcpy(benchmark::State& state, const Shape& s, int blobs) {
  const size_t bytes = static_cast<size_t>(s.c) * s.h * s.w * 4 * blobs;
  // Both buffers are written when constructed, so the timed copy is not the first to touch their
  // pages.
  std::vector<char> a(bytes, 1), b(bytes);
  for (auto _ : state) {
    const double seconds = seconds_of([&] { std::memcpy(b.data(), a.data(), bytes); });
    benchmark::DoNotOptimize(b.data());
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void register_row(const Row& row, const Shape& s, const std::string& shape_name) {
  const std::string suffix = "/" + level().name + "/" + shape_name;
  // |row| and |s| are captured by value because the lambdas run after this function has returned.
  // For a row "relu", level "avx2" and shape "small" the names would be ours/relu/avx2/small and
  // reference/relu/avx2/small.
  benchmark::RegisterBenchmark(("ours/" + std::string(row.name) + suffix).c_str(),
                               [row, s](benchmark::State& st) { run_ours(st, row.ours, s); })
      ->UseManualTime();
  benchmark::RegisterBenchmark(("reference/" + std::string(row.name) + suffix).c_str(),
                               [row, s](benchmark::State& st) { row.reference(st, s); })
      ->UseManualTime();
}

std::vector<float> gemm_values(size_t count, unsigned seed) {
  std::vector<float> v(count);
  unsigned x = seed;
  for (float& f : v) {
    x = x * 1664525u + 1013904223u;
    // The same generator as in values(), but scaled to [-1, 1).
    f = static_cast<float>(x >> 8) / static_cast<float>(1u << 24) * 2.f - 1.f;
  }
  return v;
}

Mat gemm_blob(int rows, int cols, const std::vector<float>& v, bool pack) {
  Mat m;
  m.create(cols, rows, 4u);
  // A single copy is enough, as a two-dimensional blob has no gaps between channels. |v| must hold
  // exactly rows * cols values, since its size decides how much is written.
  std::memcpy(m.data, v.data(), v.size() * 4);
  // A matrix is packed along its rows, so it is the row count that must divide evenly: with a
  // limit of 16, 24 rows give packing 8.
  const int packing = pack ? packing_for(rows, true) : 1;
  if (packing == 1)
    return m;
  Mat packed;
  mirava::vexa::repack_mat(m, packed, packing, NetOptions());
  return packed;
}

Mat plain_blob(const BlobShape& s, const std::vector<float>& v) {
  Mat m;
  if (s.dims == 1)
    m.create(s.w, 4u);
  else if (s.dims == 2)
    m.create(s.w, s.h, 4u);
  else
    m.create(s.w, s.h, s.c, 4u);
  // The plane is w * h for one-dimensional blobs too, so their h must be 1. |v| needs a full plane
  // for each channel.
  const size_t plane = static_cast<size_t>(s.w) * s.h;
  for (int q = 0; q < m.c; q++)
    std::memcpy(static_cast<float*>(m.data) + q * m.cstep, v.data() + q * plane, plane * 4);
  return m;
}

std::vector<float> small_values(size_t count, unsigned seed, float scale, bool positive) {
  // The scale is applied after the shift away from zero, so it shrinks that margin too: with a
  // scale of 0.1 and |positive| the values run from 0.005 to 0.305. The count must fit an int.
  std::vector<float> v = values({"", 1, 1, static_cast<int>(count)}, seed, positive);
  for (float& f : v)
    f *= scale;
  return v;
}

// The counterpart of run_ours for layers whose inputs differ in shape: |spec| supplies finished
// blobs, and each one is packed on its own.
void run_blob_layer(benchmark::State& state, const BlobLayer& spec) {
  std::unique_ptr<Layer> layer = new_level_layer(spec.type);
  static mirava::vexa::PoolAllocator blob_pool;
  static mirava::vexa::PoolAllocator temp_pool;
  NetOptions opt;
  opt.num_threads = 1;
  opt.packing_layout = true;
  opt.blob_alloc = &blob_pool;
  opt.temp_alloc = &temp_pool;
  ParamDict pd;
  spec.params(pd);
  std::vector<Mat> weights;
  if (spec.weights)
    weights = spec.weights();
  if (!load_layer(state, *layer, pd, weights.data(), opt))
    return;
  std::vector<Mat> pristine = spec.bottoms();
  int packing = 1;
  for (Mat& m : pristine) {
    // Packing goes along the outermost dimension: w for one dimension, h for two, c for three. A
    // 100 x 32 matrix is thus judged by its 32 rows.
    const int scalars = m.dims == 1 ? m.w : m.dims == 2 ? m.h : m.c;
    const int target = packing_for(scalars, spec.packs && layer->supports_packing);
    if (target != 1) {
      Mat packed;
      mirava::vexa::repack_mat(m, packed, target, NetOptions());
      m = packed;
    }
    // Inputs may end up packed differently; the label shows the largest, so packings of 16 and 1
    // are reported as 16.
    packing = std::max(packing, target);
  }
  std::vector<Mat> work;
  for (const Mat& m : pristine)
    work.push_back(m.clone());
  std::vector<Mat> tops(spec.tops);
  for (auto _ : state) {
    std::memcpy(work[0].data, pristine[0].data, blob_bytes(pristine[0]));
    int result = 0;
    const double seconds = seconds_of([&] {
      // The layer alone decides here: one with single_blob_io gets only work[0], even if |spec|
      // made more inputs.
      if (!layer->single_blob_io)
        result = layer->forward(work, tops, opt);
      else if (layer->supports_in_place)
        result = layer->forward_in_place(work[0], opt);
      else
        result = layer->forward(work[0], tops[0], opt);
    });
    if (result != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * spec.bytes);
  state.SetLabel("packing " + std::to_string(packing));
  layer->destroy_pipeline(opt);
}

void time_dnnl_sequence(benchmark::State& state, std::vector<DnnlRun>& runs, int64_t bytes) {
  dnnl::stream stream(engine());
  for (auto _ : state) {
    const double seconds = seconds_of([&] {
      // The primitives are submitted in vector order and waited for once, so a run may read what
      // an earlier one wrote. No input is restored between iterations, so the sequence must not
      // overwrite what its first steps read.
      for (DnnlRun& run : runs)
        run.primitive.execute(stream, run.args);
      stream.wait();
    });
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

void register_blob_row(const std::string& name,
                       const std::string& shape,
                       const BlobLayer& ours,
                       std::function<void(benchmark::State&)> reference) {
  const std::string suffix = "/" + level().name + "/" + shape;
  benchmark::RegisterBenchmark(("ours/" + name + suffix).c_str(), [ours](benchmark::State& st) {
    run_blob_layer(st, ours);
  })->UseManualTime();
  // An empty |reference| registers only our side, for rows with nothing to compare against.
  if (reference)
    benchmark::RegisterBenchmark(("reference/" + name + suffix).c_str(), reference)
        ->UseManualTime();
}

}  // namespace nn_layer_bench
