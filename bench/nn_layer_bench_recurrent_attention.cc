// Softmax, the recurrent layers (RNN, LSTM, GRU), the normalisations
// (LayerNorm, GroupNorm), GELU, Softplus and MultiHeadAttention next to
// oneDNN's softmax, rnn, normalisation, eltwise and matmul primitives.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/internal/nn_layer_bench_support.h"
#include "nn_runtime/allocator.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"

namespace nn_layer_bench {

namespace {

// Softmax along the channels, in place, in the level's packing.
void run_dnnl_softmax(benchmark::State& state, const Shape& s) {
  // The packing picked here sets the memory layout and is passed on to time_dnnl, so both calls
  // must get the same value.
  const int packing = packing_for(s.c, true);
  const dnnl::memory::desc md = data_desc(s, packing);
  dnnl::softmax_forward::primitive_desc pd(
      dnnl::softmax_forward::desc(dnnl::prop_kind::forward_inference, md, 1), engine());
  dnnl::memory src(md, engine());
  DnnlRun run{dnnl::softmax_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, src}}};
  time_dnnl(state, run, s, packing);
}

}  // namespace

std::vector<Row> softmax_rows() {
  // An empty parameter setter, so our layer runs with its default parameters.
  auto none = [](ParamDict&, int) {};
  return {
      {"Softmax",
       {"Softmax", none, 0, true, false, 1},
       [](benchmark::State& st, const Shape& s) { run_dnnl_softmax(st, s); },
       "softmax (axis c)"},
  };
}

// ----------------------------------------------------- Softmax along w, RNN, LSTM
//
// Softmax of 8 rows of 1000 along w (rows packed as the extractor packs
// them; oneDNN gets plain rows). RNN (tanh, I = N = 128) and LSTM (I = C =
// 256, and with a projection to N = 128) over T = 100 steps of batch 1 next
// to vanilla_rnn and lstm with weights in the layout oneDNN prefers,
// reordered once.

namespace {

// Softmax of `rows` rows of `width` along w.
void run_dnnl_softmax_rows(benchmark::State& state, int rows, int width) {
  // With format ab a row's floats lie side by side, so the softmax over axis 1 walks contiguous
  // memory.
  const dnnl::memory::desc md({rows, width}, dnnl::memory::data_type::f32,
                              dnnl::memory::format_tag::ab);
  dnnl::softmax_forward::primitive_desc pd(
      dnnl::softmax_forward::desc(dnnl::prop_kind::forward_inference, md, 1), engine());
  dnnl::memory src(md, engine());
  // The rows stand in as channels of height 1: 8 rows of 1000 ask for 8 x 1 x 1000 values. The
  // blob of our Softmax_w row is filled from the same shape and seed.
  fill(src, values({"", rows, 1, width}, 11u, false));
  DnnlRun run{dnnl::softmax_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, src}}};
  time_dnnl(state, run, {"", rows, 1, width}, 1);
}

// A recurrent layer's shape: T steps of I inputs, N outputs, C cells (LSTM).
struct Recurrent {
  const char* name;
  bool lstm;
  // For a plain RNN cells must equal units: the weights are sized by cells but the outputs by
  // units, and our RNN layer is told only the units.
  int input, units, cells, steps;
};
const Recurrent kRecurrent[] = {{"RNN_tanh", false, 128, 128, 128, 100},
                                {"LSTM", true, 256, 256, 256, 100},
                                {"LSTM_projection", true, 256, 128, 256, 100}};

// One flat array of 4-byte elements. The count is narrowed to int for create, so it must fit in
// one.
Mat weight_array(size_t count, unsigned seed) {
  Mat m;
  m.create(static_cast<int>(count), 4u);
  const std::vector<float> v = small_values(count, seed, 0.05f, false);
  std::memcpy(m.data, v.data(), count * 4);
  return m;
}

// The returned closures capture with [=], which copies the Recurrent itself and not the reference,
// so they stay valid after r has gone out of scope.
BlobLayer recurrent_layer(const Recurrent& r) {
  const int gates = r.lstm ? 4 : 1;
  return {r.lstm ? "LSTM" : "RNN",
          [=](ParamDict& pd) {
            pd.set_int(0, r.units);
            // The number of input weights, which must agree with the length of the first array
            // below: 4 * 256 * 256 = 262144 for the LSTM, 1 * 128 * 128 = 16384 for the RNN.
            pd.set_int(1, gates * r.cells * r.input);
            if (r.lstm)
              pd.set_int(3, r.cells);
          },
          [=] {
            // Input, biases, recurrent, then the projection when N != C.
            std::vector<Mat> w{weight_array(static_cast<size_t>(gates) * r.cells * r.input, 21u),
                               weight_array(static_cast<size_t>(gates) * r.cells, 22u),
                               weight_array(static_cast<size_t>(gates) * r.cells * r.units, 23u)};
            // Of the three table entries just LSTM_projection (N 128, C 256) gets this fourth
            // array, of 256 * 128 = 32768 floats.
            if (r.lstm && r.units != r.cells)
              w.push_back(weight_array(static_cast<size_t>(r.cells) * r.units, 24u));
            return w;
          },
          [=] {
            // A 2-D blob with one step per row: w is the input size and h the number of steps.
            return std::vector<Mat>{
                plain_blob({2, r.input, r.steps, 1},
                           small_values(static_cast<size_t>(r.input) * r.steps, 11u, 1.f, false))};
          },
          false,
          1,
          static_cast<int64_t>(r.input) * r.steps * 4};
}

// A memory in oneDNN's preferred layout filled from plain ldigo-like values.
dnnl::memory dnnl_weights(const dnnl::memory::desc& want,
                          const dnnl::memory::dims& dims,
                          dnnl::memory::format_tag plain,
                          unsigned seed) {
  // The memory is first built in the plain layout so that it can be filled by a straight copy. The
  // format must have as many axes as dims: five for ldigo, four for ldio.
  dnnl::memory user({dims, dnnl::memory::data_type::f32, plain}, engine());
  // get_size() is in bytes, hence the division by 4 to get the number of floats.
  const std::vector<float> v = small_values(user.get_desc().get_size() / 4, seed, 0.05f, false);
  std::memcpy(user.get_data_handle(), v.data(), v.size() * 4);
  // The reorder happens here, while the arguments are being built, so its cost stays out of the
  // timed runs.
  dnnl::stream stream(engine());
  return reordered(user, want, stream);
}

// Builds the primitive for the layer's kind, loads input, bias and weights with the seeds our
// layer uses (11, 22, 21, 23 and 24), times it, then runs it once more to check that the output is
// reproducible.
void run_dnnl_recurrent(benchmark::State& state, const Recurrent& r) {
  using dt = dnnl::memory::data_type;
  using tag = dnnl::memory::format_tag;
  const int gates = r.lstm ? 4 : 1;
  const dnnl::memory::desc src({r.steps, 1, r.input}, dt::f32, tag::tnc);
  const dnnl::memory::desc dst({r.steps, 1, r.units}, dt::f32, tag::tnc);
  // The axes are layers, directions, inputs, gates and outputs per gate. The recurrent weights
  // below take r.units as their input size, because the state fed back is the projected one: {1,
  // 1, 128, 4, 256} for LSTM_projection.
  const dnnl::memory::dims wl{1, 1, r.input, gates, r.cells};
  const dnnl::memory::dims wi{1, 1, r.units, gates, r.cells};
  const dnnl::memory::dims wp{1, 1, r.cells, r.units};
  const dnnl::memory::dims bias{1, 1, gates, r.cells};
  // Format any lets oneDNN choose the weight layout. The chosen descriptors have to be read back
  // from the primitive descriptor and the weights reordered to them, or the primitive would
  // misread the buffers.
  const dnnl::memory::desc any_wl(wl, dt::f32, tag::any), any_wi(wi, dt::f32, tag::any);
  // The bias layout is fixed, so the bias can be copied in directly without a reorder.
  const dnnl::memory::desc bias_md(bias, dt::f32, tag::ldgo);
  const auto forward = dnnl::prop_kind::forward_inference;
  const auto direction = dnnl::rnn_direction::unidirectional_left2right;
  DnnlRun run;
  // Declared outside the branches because each branch has its own type of primitive descriptor,
  // while the weights are loaded in common code further down.
  dnnl::memory::desc layer_md, iter_md, projection_md;
  if (!r.lstm) {
    // The two empty descriptors stand for the initial and the final state: oneDNN then starts from
    // zeros and does not return the last state.
    dnnl::vanilla_rnn_forward::primitive_desc pd(
        dnnl::vanilla_rnn_forward::desc(forward, dnnl::algorithm::eltwise_tanh, direction, src,
                                        dnnl::memory::desc(), any_wl, any_wi, bias_md, dst,
                                        dnnl::memory::desc()),
        engine());
    run.primitive = dnnl::vanilla_rnn_forward(pd);
    layer_md = pd.weights_layer_desc();
    iter_md = pd.weights_iter_desc();
    run.args[DNNL_ARG_WORKSPACE] = dnnl::memory(pd.workspace_desc(), engine());
    run.args[DNNL_ARG_SCRATCHPAD] = dnnl::memory(pd.scratchpad_desc(), engine());
  } else {
    const bool projects = r.units != r.cells;
    // Unlike the other weights, the projection has a fixed layout, ldio. An empty descriptor tells
    // oneDNN that there is no projection, in which case the output size must equal the cell size.
    const dnnl::memory::desc any_wp =
        projects ? dnnl::memory::desc(wp, dt::f32, tag::ldio) : dnnl::memory::desc();
    // The empty descriptors are, in order, the initial hidden and cell states, the peephole
    // weights, and the final hidden and cell states.
    dnnl::lstm_forward::primitive_desc pd(
        dnnl::lstm_forward::desc(forward, direction, src, dnnl::memory::desc(),
                                 dnnl::memory::desc(), any_wl, any_wi, dnnl::memory::desc(), any_wp,
                                 bias_md, dst, dnnl::memory::desc(), dnnl::memory::desc()),
        engine());
    run.primitive = dnnl::lstm_forward(pd);
    layer_md = pd.weights_layer_desc();
    iter_md = pd.weights_iter_desc();
    // Stays empty for the RNN, and is used below only under the same condition as the projection
    // itself.
    projection_md = pd.weights_projection_desc();
    run.args[DNNL_ARG_WORKSPACE] = dnnl::memory(pd.workspace_desc(), engine());
    run.args[DNNL_ARG_SCRATCHPAD] = dnnl::memory(pd.scratchpad_desc(), engine());
  }
  dnnl::memory src_m(src, engine()), dst_m(dst, engine()), bias_m(bias_md, engine());
  // With batch 1 the tnc layout is simply one row of inputs per step, so 100 steps of 256 inputs
  // copy over as 25600 floats in a row.
  const std::vector<float> x =
      small_values(static_cast<size_t>(r.steps) * r.input, 11u, 1.f, false);
  std::memcpy(src_m.get_data_handle(), x.data(), x.size() * 4);
  const std::vector<float> b =
      small_values(static_cast<size_t>(gates) * r.cells, 22u, 0.05f, false);
  std::memcpy(bias_m.get_data_handle(), b.data(), b.size() * 4);
  run.args[DNNL_ARG_SRC_LAYER] = src_m;
  run.args[DNNL_ARG_DST_LAYER] = dst_m;
  run.args[DNNL_ARG_BIAS] = bias_m;
  run.args[DNNL_ARG_WEIGHTS_LAYER] = dnnl_weights(layer_md, wl, tag::ldigo, 21u);
  run.args[DNNL_ARG_WEIGHTS_ITER] = dnnl_weights(iter_md, wi, tag::ldigo, 23u);
  if (r.lstm && r.units != r.cells)
    run.args[DNNL_ARG_WEIGHTS_PROJECTION] = dnnl_weights(projection_md, wp, tag::ldio, 24u);
  // The shape describes the input as one channel of steps x input, which is the blob our layer
  // reads.
  time_dnnl_reading(state, run, {"", 1, r.steps, r.input}, 1);
  // The same input must give the same output, written anew: oneDNN 2.6.3's
  // LSTM with a projection at AVX512_CORE returns in about a microsecond
  // with values that change from run to run, and such a time is no
  // reference.
  const size_t count = static_cast<size_t>(r.steps) * r.units;
  // Copies the output of the last timed run, since the run below overwrites dst_m. This has to
  // come after the timing, which is what fills dst_m.
  const std::vector<float> first(static_cast<const float*>(dst_m.get_data_handle()),
                                 static_cast<const float*>(dst_m.get_data_handle()) + count);
  // Any element the next run leaves unwritten stays NaN and shows up as a difference, so a
  // primitive that returns without doing its work cannot pass on stale output.
  std::fill_n(static_cast<float*>(dst_m.get_data_handle()), count, std::nanf(""));
  dnnl::stream stream(engine());
  run.primitive.execute(stream, run.args);
  stream.wait();
  // The comparison is bit for bit, with no tolerance. On a mismatch the row is reported as an
  // error and not as a time.
  if (std::memcmp(first.data(), dst_m.get_data_handle(), count * 4) != 0)
    state.SkipWithError("oneDNN gave two outputs for one input");
}

}  // namespace

void register_softmax_recurrent_rows() {
  register_blob_row(
      "Softmax_w", "8x1000",
      {"Softmax",
       [](ParamDict& pd) {
         pd.set_int(0, 1);
         pd.set_int(1, 1);
       },
       nullptr,
       [] {
         // The two initialisers list their sizes in opposite order: the blob takes dims, w, h, c,
         // while the Shape takes name, c, h, w. Both describe 8 rows of 1000.
         return std::vector<Mat>{plain_blob({2, 1000, 8, 1}, values({"", 8, 1, 1000}, 11u, false))};
       },
       true, 1, 8 * 1000 * 4},
      [](benchmark::State& st) { run_dnnl_softmax_rows(st, 8, 1000); });
  for (const Recurrent& r : kRecurrent) {
    // Gives names such as I256_N128_T100. The cell count is not part of the name; the two LSTM
    // entries differ by N and by their row name.
    const std::string shape = "I" + std::to_string(r.input) + "_N" + std::to_string(r.units) +
                              "_T" + std::to_string(r.steps);
    register_blob_row(r.name, shape, recurrent_layer(r),
                      [r](benchmark::State& st) { run_dnnl_recurrent(st, r); });
  }
}

// ------------------------------ attention, normalisation, gated recurrent unit

// GELU (tanh and erfc forms) and Softplus on the element-wise shapes next to
// eltwise_gelu_tanh, eltwise_gelu_erf and eltwise_soft_relu; LayerNorm over
// the rows of (T, C) blobs next to layer_normalization_forward (scale and
// shift); GroupNorm of C×H×W in G groups next to layer_normalization_forward
// over {G, K·H·W} (ours without the per-channel affine, which oneDNN's form
// has no place for); MultiHeadAttention next to the same chain of oneDNN
// matmuls (three projections with bias, per-head scores scaled by
// 1/√head_dim through strided views, one softmax, per-head contexts written
// head-major, the output projection); GRU over T 100, I = H = 256 next to
// lbr_gru_forward (the linear-before-reset form ours computes), one and two
// directions. Our bottoms are packed as the extractor packs them.

namespace {

// The data goes in as one block, which relies on the rows of a 2-D blob following each other
// without gaps. The 3-D blob in run_group_norm_ours has to be copied channel by channel instead.
Mat attention_norm_blob(int w, int h, unsigned seed) {
  Mat m;
  m.create(w, h, 4u);
  const std::vector<float> v = values({"", h, 1, w}, seed, false);
  std::memcpy(m.data, v.data(), v.size() * 4);
  return m;
}

// A flat array of count values, each multiplied by scale. The count is narrowed to int twice, so
// it must fit in one.
Mat attention_norm_weights(size_t count, unsigned seed, float scale) {
  Mat m;
  m.create(static_cast<int>(count), 4u);
  const std::vector<float> v = values({"", static_cast<int>(count), 1, 1}, seed, false);
  for (size_t i = 0; i < count; i++)
    static_cast<float*>(m.data)[i] = v[i] * scale;
  return m;
}

// Times our layer of `type` from the level's table on `bottoms` (plain 2-D or
// 3-D blobs, packed here along their outer axis when the layer takes packed
// blobs); an in-place layer's bottom is restored before every iteration.
// Blobs and scratch come from pools, as in a net.
void time_attention_norm_ours(benchmark::State& state,
                              const char* type,
                              const ParamDict& pd,
                              std::vector<Mat> weights,
                              std::vector<Mat> bottoms) {
  // The pools are declared before the layer and the tops so that they are destroyed after them:
  // memory taken through opt must go back to a pool that still exists.
  mirava::vexa::PoolAllocator blob_pool;
  mirava::vexa::PoolAllocator temp_pool;
  std::unique_ptr<Layer> layer = new_level_layer(type);
  NetOptions opt;
  opt.num_threads = 1;
  opt.packing_layout = true;
  opt.blob_alloc = &blob_pool;
  opt.temp_alloc = &temp_pool;
  // Only a pointer to the weights is passed, without a count, so the caller must supply as many
  // arrays as the layer reads with these parameters. GroupNorm, run without its affine part,
  // passes none.
  if (!load_layer(state, *layer, pd, weights.data(), opt))
    return;
  int packing = 1;
  if (layer->supports_packing) {
    for (Mat& b : bottoms) {
      // Packing groups whole channels of a 3-D blob or whole rows of a 2-D one. At packing 8, for
      // example, 64 rows of 512 floats become 8 rows of 512 eight-float elements.
      const int outer = b.dims == 3 ? b.c : b.h;
      packing = packing_for(outer, true);
      if (packing != 1) {
        Mat packed;
        // Packs with default options and not with opt, so these blobs do not come from the local
        // pools; bottoms is a parameter and may outlive them.
        mirava::vexa::repack_mat(b, packed, packing, NetOptions());
        b = packed;
      }
    }
  }
  // Cloned after the packing, so that the copy has the same layout and byte size as the blob it
  // restores. At least one bottom is required.
  const Mat pristine = bottoms[0].clone();
  std::vector<Mat> tops(1);
  for (auto _ : state) {
    // Without this an in-place layer would work on its own previous output from the second
    // iteration on. The copy sits outside seconds_of and so is not timed.
    if (layer->supports_in_place)
      std::memcpy(bottoms[0].data, pristine.data, blob_bytes(pristine));
    int result = 0;
    // The test for several blobs comes first, so a layer that takes a vector of blobs gets the
    // vector call even if it also supports in-place work. The tops vector has a single slot.
    const double seconds = seconds_of([&] {
      if (!layer->single_blob_io)
        result = layer->forward(bottoms, tops, opt);
      else if (layer->supports_in_place)
        result = layer->forward_in_place(bottoms[0], opt);
      else
        result = layer->forward(bottoms[0], tops[0], opt);
    });
    if (result != 0) {
      // The loop is left with break and not return, so that destroy_pipeline still runs for the
      // loaded layer.
      state.SkipWithError("forward failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetLabel("packing " + std::to_string(packing));
  layer->destroy_pipeline(opt);
}

// Runs the primitives in the order of the vector, so each may read what an earlier one wrote.
// Nothing is restored between iterations.
void time_dnnl_sequence(benchmark::State& state, std::vector<DnnlRun>& runs) {
  dnnl::stream stream(engine());
  for (auto _ : state) {
    const double seconds = seconds_of([&] {
      for (DnnlRun& run : runs)
        run.primitive.execute(stream, run.args);
      // The wait belongs inside the timed part, because execute may return before the work has
      // finished.
      stream.wait();
    });
    state.SetIterationTime(seconds);
  }
}

// Takes the number of values from the byte size of md, so it suits f32 descriptors only: {64, 512}
// is 131072 bytes and gives 32768 values.
dnnl::memory attention_norm_memory(const dnnl::memory::desc& md, unsigned seed) {
  dnnl::memory m(md, engine());
  fill(m, values({"", static_cast<int>(md.get_size() / 4), 1, 1}, seed, false));
  return m;
}

struct LayerNormShape {
  const char* name;
  int rows, width;
};
const LayerNormShape kLayerNormShapes[] = {{"64x512", 64, 512},
                                           {"256x256", 256, 256},
                                           // The transformer encoder's norms (d 256, 64 positions).
                                           {"64x256", 64, 256}};

// Seeds 3, 4 and 5 for the scale, the shift and the input, and the epsilon of 1e-5, are those of
// run_layer_norm_dnnl; change them in both places.
void run_layer_norm_ours(benchmark::State& state, const LayerNormShape& s) {
  ParamDict pd;
  pd.set_int(0, s.width);
  pd.set_float(1, 1e-5f);
  time_attention_norm_ours(
      state, "LayerNorm", pd,
      {attention_norm_weights(s.width, 3u, 1.f), attention_norm_weights(s.width, 4u, 1.f)},
      {attention_norm_blob(s.width, s.rows, 5u)});
}

// Layer normalisation over the last axis of a rows × width matrix.
void run_layer_norm_dnnl(benchmark::State& state, int rows, int width, bool affine) {
  using dt = dnnl::memory::data_type;
  // oneDNN normalises over the last axis, so each row gets its own mean and variance.
  const dnnl::memory::desc md({rows, width}, dt::f32, dnnl::memory::format_tag::ab);
  // The flags must agree with the arguments bound below: the scale and shift memories are added
  // only when the primitive was created to use them.
  const auto flags =
      affine ? dnnl::normalization_flags::use_scale | dnnl::normalization_flags::use_shift
             : dnnl::normalization_flags::none;
  dnnl::layer_normalization_forward::primitive_desc pd(
      dnnl::layer_normalization_forward::desc(dnnl::prop_kind::forward_inference, md, 1e-5f, flags),
      engine());
  dnnl::memory src = attention_norm_memory(md, 5u);
  std::vector<DnnlRun> runs(1);
  runs[0].primitive = dnnl::layer_normalization_forward(pd);
  runs[0].args = {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, src}};
  if (affine) {
    const dnnl::memory::desc vec({width}, dt::f32, dnnl::memory::format_tag::a);
    runs[0].args[DNNL_ARG_SCALE] = attention_norm_memory(vec, 3u);
    runs[0].args[DNNL_ARG_SHIFT] = attention_norm_memory(vec, 4u);
  }
  // The statistics are bound only if the primitive descriptor has a place for them; otherwise the
  // descriptor is empty.
  if (pd.mean_desc().get_size() > 0) {
    runs[0].args[DNNL_ARG_MEAN] = dnnl::memory(pd.mean_desc(), engine());
    runs[0].args[DNNL_ARG_VARIANCE] = dnnl::memory(pd.variance_desc(), engine());
  }
  // In place on the same values every time: the statistics renormalise a
  // normalised blob, at the same cost.
  time_dnnl_sequence(state, runs);
}

struct GroupNormShape {
  const char* name;
  // c must be a multiple of groups, since the reference computes its row width from c / groups.
  int c, h, w, groups;
};
const GroupNormShape kGroupNormShapes[] = {{"64x56x56_g8", 64, 56, 56, 8},
                                           {"32x28x28_g4", 32, 28, 28, 4}};

void run_group_norm_ours(benchmark::State& state, const GroupNormShape& s) {
  ParamDict pd;
  pd.set_int(0, s.groups);
  pd.set_int(1, s.c);
  pd.set_float(2, 1e-5f);
  pd.set_int(3, 0);
  Mat blob;
  blob.create(s.w, s.h, s.c, 4u);
  const std::vector<float> v = values({"", s.c, s.h, s.w}, 5u, false);
  // Channels start cstep elements apart, which can be more than w * h, while the source is dense.
  // For 56 x 56 channel q is read from offset q * 3136 but written at q * cstep.
  for (int q = 0; q < s.c; q++)
    std::memcpy(static_cast<float*>(blob.data) + q * blob.cstep,
                v.data() + static_cast<size_t>(q) * s.h * s.w, static_cast<size_t>(s.h) * s.w * 4);
  time_attention_norm_ours(state, "GroupNorm", pd, {}, {blob});
}

struct AttentionShape {
  const char* name;
  // model_dim must be a multiple of heads, as the size of a head is their integer quotient.
  int length, model_dim, heads;
};
const AttentionShape kAttentionShapes[] = {
    {"L64_E256_h4", 64, 256, 4},   {"L64_E256_h8", 64, 256, 8},   {"L64_E512_h4", 64, 512, 4},
    {"L64_E512_h8", 64, 512, 8},   {"L256_E256_h4", 256, 256, 4}, {"L256_E256_h8", 256, 256, 8},
    {"L256_E512_h4", 256, 512, 4}, {"L256_E512_h8", 256, 512, 8},
};

void set_attention_counters(benchmark::State& state, const AttentionShape& a) {
  const double l = a.length, e = a.model_dim;
  // Four projections of 2·L·E² and two batched products of 2·L²·E; the softmax and the biases are
  // not counted. For L 64 and E 256 that is 33554432 + 4194304 = 37748736.
  state.counters["flop"] = 4 * 2 * l * e * e + 2 * 2 * l * l * e;
}

void run_attention_ours(benchmark::State& state, const AttentionShape& a) {
  const int e = a.model_dim;
  ParamDict pd;
  pd.set_int(0, e);
  pd.set_int(1, a.heads);
  pd.set_int(2, e * e);
  std::vector<Mat> weights;
  const float weight_scale = 1.f / std::sqrt(static_cast<float>(e));
  // The arrays go in as weight then bias for query, key, value and output, in that order. The
  // seeds 20 + i and 30 + i are also those of the reference.
  for (unsigned i = 0; i < 4; i++) {
    weights.push_back(attention_norm_weights(static_cast<size_t>(e) * e, 20u + i, weight_scale));
    weights.push_back(attention_norm_weights(e, 30u + i, 0.1f));
  }
  time_attention_norm_ours(
      state, "MultiHeadAttention", pd, weights,
      {attention_norm_blob(e, a.length, 5u), attention_norm_blob(e, a.length, 6u),
       attention_norm_blob(e, a.length, 7u)});
  set_attention_counters(state, a);
}

void run_attention_dnnl(benchmark::State& state, const AttentionShape& a) {
  using dt = dnnl::memory::data_type;
  using tag = dnnl::memory::format_tag;
  using dims = dnnl::memory::dims;
  const dnnl::memory::dim l = a.length, e = a.model_dim, h = a.heads, hd = a.model_dim / a.heads;
  const dnnl::memory::desc rows_md({l, e}, dt::f32, tag::ab);
  // Weights as ours are stored: row o holds the input features of output o.
  const dnnl::memory::desc weight_md({e, e}, dt::f32, tag::ba);
  const dnnl::memory::desc bias_md({1, e}, dt::f32, tag::ab);
  // One descriptor serves the three input projections and the output projection, because each maps
  // an L x E matrix to another.
  const dnnl::matmul::primitive_desc projection(
      dnnl::matmul::desc(rows_md, weight_md, bias_md, rows_md), engine());
  // Head views of the (L, E) projections: q (H, L, hd), kᵀ (H, hd, S), v
  // (H, S, hd); the context written the same way as q.
  const dnnl::memory::desc q_view({h, l, hd}, dt::f32, dims{hd, e, 1});
  // The same matrix with the last two axes swapped by strides alone: head 2, feature 5, row 3
  // again lands on 2 * 64 + 5 + 3 * 256 = 901.
  const dnnl::memory::desc k_view({h, hd, l}, dt::f32, dims{hd, 1, e});
  const dnnl::memory::desc v_view({h, l, hd}, dt::f32, dims{hd, e, 1});
  const dnnl::memory::desc scores_md({h, l, l}, dt::f32, tag::abc);
  dnnl::primitive_attr scaled;
  // Mask 0 means one factor for the whole output. The score matmul applies it itself, so no
  // separate scaling step is needed; a head of 64 gives 1/8.
  scaled.set_output_scales(0, {1.f / std::sqrt(static_cast<float>(hd))});
  const dnnl::matmul::primitive_desc scores_pd(dnnl::matmul::desc(q_view, k_view, scores_md),
                                               scaled, engine());
  // Axis 2 runs over the key positions, so each query's scores sum to one within its head.
  const dnnl::softmax_forward::primitive_desc softmax_pd(
      dnnl::softmax_forward::desc(dnnl::prop_kind::forward_inference, scores_md, 2), engine());
  // The result is written through q_view, which puts the heads of a position side by side in one
  // row. The output projection can therefore read the context as an ordinary L x E matrix.
  const dnnl::matmul::primitive_desc context_pd(dnnl::matmul::desc(scores_md, v_view, q_view),
                                                engine());
  std::vector<dnnl::memory> inputs, projected;
  for (unsigned i = 0; i < 3; i++) {
    inputs.push_back(attention_norm_memory(rows_md, 5u + i));
    projected.push_back(dnnl::memory(rows_md, engine()));
  }
  dnnl::memory context(rows_md, engine()), out(rows_md, engine());
  dnnl::memory scores(scores_md, engine());
  std::vector<DnnlRun> runs;
  for (unsigned i = 0; i < 4; i++) {
    // Copying a dnnl::memory copies a handle to the same buffer. The output projection thus sees
    // what the context step writes later, although it is bound here.
    const dnnl::memory src = i < 3 ? inputs[i] : context;
    const dnnl::memory dst = i < 3 ? projected[i] : out;
    runs.push_back({dnnl::matmul(projection),
                    {{DNNL_ARG_SRC, src},
                     {DNNL_ARG_WEIGHTS, attention_norm_memory(weight_md, 20u + i)},
                     {DNNL_ARG_BIAS, attention_norm_memory(bias_md, 30u + i)},
                     {DNNL_ARG_DST, dst}}});
  }
  // Order: the three projections, scores, softmax, contexts, output.
  DnnlRun output = runs[3];
  // The output projection was built in the loop with the other three but reads the context, so it
  // is taken out here and appended again once the steps that produce the context are in place.
  runs.pop_back();
  // These views wrap the buffers of projected without owning them, so projected must stay alive
  // until the timing is over.
  runs.push_back(
      {dnnl::matmul(scores_pd),
       {{DNNL_ARG_SRC, dnnl::memory(q_view, engine(), projected[0].get_data_handle())},
        {DNNL_ARG_WEIGHTS, dnnl::memory(k_view, engine(), projected[1].get_data_handle())},
        {DNNL_ARG_DST, scores}}});
  // Working in place is harmless across iterations, because the score matmul rewrites the buffer
  // before each softmax.
  runs.push_back(
      {dnnl::softmax_forward(softmax_pd), {{DNNL_ARG_SRC, scores}, {DNNL_ARG_DST, scores}}});
  runs.push_back(
      {dnnl::matmul(context_pd),
       {{DNNL_ARG_SRC, scores},
        {DNNL_ARG_WEIGHTS, dnnl::memory(v_view, engine(), projected[2].get_data_handle())},
        {DNNL_ARG_DST, dnnl::memory(q_view, engine(), context.get_data_handle())}}});
  runs.push_back(output);
  time_dnnl_sequence(state, runs);
  set_attention_counters(state, a);
}

struct GruShape {
  const char* name;
  // d is the number of directions, 1 or 2. It multiplies the weight sizes, while the code chooses
  // the bidirectional form only for exactly 2.
  int t, i, h, d;
};
// The last row is the CRNN's recurrent layer.
const GruShape kGruShapes[] = {{"T100_I256_H256_d1", 100, 256, 256, 1},
                               {"T100_I256_H256_d2", 100, 256, 256, 2},
                               {"T200_I640_H128_d2", 200, 640, 128, 2}};

void run_gru_ours(benchmark::State& state, const GruShape& g) {
  const int h = g.h, i = g.i, d = g.d;
  ParamDict pd;
  pd.set_int(0, h);
  // Three gates per direction: 2 * 3 * 128 * 640 = 491520 input weights for the last shape. It
  // must match the length of the first array below.
  pd.set_int(1, d * 3 * h * i);
  pd.set_int(2, d == 2 ? 2 : 0);
  const float scale = 1.f / std::sqrt(static_cast<float>(h));
  // The arrays are input weights, biases and recurrent weights. The biases come four to a unit,
  // not three, because the linear-before-reset form has an extra one.
  time_attention_norm_ours(state, "GRU", pd,
                           {attention_norm_weights(static_cast<size_t>(d) * 3 * h * i, 40u, scale),
                            attention_norm_weights(static_cast<size_t>(d) * 4 * h, 41u, 0.1f),
                            attention_norm_weights(static_cast<size_t>(d) * 3 * h * h, 42u, scale)},
                           {attention_norm_blob(i, g.t, 5u)});
}

void run_gru_dnnl(benchmark::State& state, const GruShape& g) {
  using dt = dnnl::memory::data_type;
  using tag = dnnl::memory::format_tag;
  const dnnl::memory::dim t = g.t, h = g.h, i = g.i, d = g.d;
  const dnnl::memory::desc src_md({t, 1, i}, dt::f32, tag::tnc);
  // The two directions are concatenated in the last axis, so T100_I256_H256_d2 gives 512 outputs
  // per step.
  const dnnl::memory::desc dst_md({t, 1, d * h}, dt::f32, tag::tnc);
  const dnnl::memory::desc layer_user({1, d, i, 3, h}, dt::f32, tag::ldigo);
  const dnnl::memory::desc iter_user({1, d, h, 3, h}, dt::f32, tag::ldigo);
  const dnnl::memory::desc bias_md({1, d, 4, h}, dt::f32, tag::ldgo);
  // As in run_dnnl_recurrent, the weights are left to oneDNN's choice of layout and the initial
  // and final states are empty.
  const dnnl::lbr_gru_forward::primitive_desc pd(
      dnnl::lbr_gru_forward::desc(dnnl::prop_kind::forward_inference,
                                  d == 2 ? dnnl::rnn_direction::bidirectional_concat
                                         : dnnl::rnn_direction::unidirectional_left2right,
                                  src_md, dnnl::memory::desc(),
                                  dnnl::memory::desc({1, d, i, 3, h}, dt::f32, tag::any),
                                  dnnl::memory::desc({1, d, h, 3, h}, dt::f32, tag::any), bias_md,
                                  dst_md, dnnl::memory::desc()),
      engine());
  dnnl::stream stream(engine());
  // Fills the weights in the plain ldigo layout, then reorders them to the layout the primitive
  // chose, before the timing starts.
  auto prepared = [&](const dnnl::memory::desc& user, const dnnl::memory::desc& wanted,
                      unsigned seed) {
    return reordered(attention_norm_memory(user, seed), wanted, stream);
  };
  std::vector<DnnlRun> runs(1);
  runs[0].primitive = dnnl::lbr_gru_forward(pd);
  runs[0].args = {{DNNL_ARG_SRC_LAYER, attention_norm_memory(src_md, 5u)},
                  {DNNL_ARG_WEIGHTS_LAYER, prepared(layer_user, pd.weights_layer_desc(), 40u)},
                  {DNNL_ARG_WEIGHTS_ITER, prepared(iter_user, pd.weights_iter_desc(), 42u)},
                  {DNNL_ARG_BIAS, attention_norm_memory(bias_md, 41u)},
                  {DNNL_ARG_DST_LAYER, dnnl::memory(dst_md, engine())}};
  if (pd.workspace_desc().get_size() > 0)
    runs[0].args[DNNL_ARG_WORKSPACE] = dnnl::memory(pd.workspace_desc(), engine());
  time_dnnl_sequence(state, runs);
}

}  // namespace

void register_attention_norm_rows() {
  using A = dnnl::algorithm;
  const std::string at = "/" + level().name + "/";
  // UseManualTime is required: the benchmark bodies report their own time with SetIterationTime,
  // which leaves the untimed restoring of inputs out of the result.
  auto add = [](const std::string& name, std::function<void(benchmark::State&)> run) {
    benchmark::RegisterBenchmark(name.c_str(), run)->UseManualTime();
  };
  struct Activation {
    const char* name;
    OurLayer ours;
    A algorithm;
  };
  const Activation activations[] = {
      {"GELU_tanh",
       {"GELU", [](ParamDict& pd, int) { pd.set_int(0, 1); }, 0, true, false, 1},
       A::eltwise_gelu_tanh},
      {"GELU_erf",
       {"GELU", [](ParamDict& pd, int) { pd.set_int(0, 0); }, 0, true, false, 1},
       A::eltwise_gelu_erf},
      {"Softplus", {"Softplus", [](ParamDict&, int) {}, 0, false, false, 1}, A::eltwise_soft_relu},
  };
  for (const Activation& row : activations) {
    for (const Shape& s : kShapes) {
      // Copied so that the closures can hold them by value: the activations array is local and is
      // gone by the time the registered benchmarks run.
      const OurLayer ours = row.ours;
      const A algorithm = row.algorithm;
      add("ours/" + std::string(row.name) + at + s.name,
          [ours, s](benchmark::State& st) { run_ours(st, ours, s); });
      add("reference/" + std::string(row.name) + at + s.name,
          [algorithm, s, ours](benchmark::State& st) {
            // The reference is given the layer's own packs setting, so the two sides follow the
            // same choice between packed and plain blobs.
            run_dnnl_eltwise(st, algorithm, 0, 0, s, false, ours.packs);
          });
    }
  }
  for (const LayerNormShape& s : kLayerNormShapes) {
    add("ours/LayerNorm" + at + s.name, [s](benchmark::State& st) { run_layer_norm_ours(st, s); });
    add("reference/LayerNorm" + at + s.name,
        [s](benchmark::State& st) { run_layer_norm_dnnl(st, s.rows, s.width, true); });
  }
  for (const GroupNormShape& s : kGroupNormShapes) {
    add("ours/GroupNorm" + at + s.name, [s](benchmark::State& st) { run_group_norm_ours(st, s); });
    add("reference/GroupNorm" + at + s.name, [s](benchmark::State& st) {
      // Each group becomes one row of K·H·W values: 64 / 8 * 56 * 56 = 25088 for the first shape,
      // normalised without scale and shift.
      run_layer_norm_dnnl(st, s.groups, s.c / s.groups * s.h * s.w, false);
    });
  }
  for (const AttentionShape& a : kAttentionShapes) {
    add("ours/MultiHeadAttention" + at + a.name,
        [a](benchmark::State& st) { run_attention_ours(st, a); });
    add("reference/MultiHeadAttention" + at + a.name,
        [a](benchmark::State& st) { run_attention_dnnl(st, a); });
  }
  for (const GruShape& g : kGruShapes) {
    add("ours/GRU" + at + g.name, [g](benchmark::State& st) { run_gru_ours(st, g); });
    add("reference/GRU" + at + g.name, [g](benchmark::State& st) { run_gru_dnnl(st, g); });
  }
}

}  // namespace nn_layer_bench
