// The 1-D and 3-D convolution families, MatMul and Einsum next to oneDNN.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/internal/nn_layer_bench_support.h"
#include "nn_runtime/allocator.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"

namespace nn_layer_bench {

// ------------------------------- The 1-D convolution family and MatMul
//
// Convolution1D on ncw sequences (256 → 256, kernel 3, width 1000; 80 → 256,
// kernel 5, width 400) next to oneDNN's convolution_forward on ncw source
// and destination with the weights in the layout it prefers (reordered once,
// as a model's); our input packed as the extractor packs it. The generic-only
// types of the family (depthwise convolution, transposed convolution,
// pooling) on a 256-channel sequence of width 1000, next to the same oneDNN
// primitives; MatMul with a broadcast B next to oneDNN's matmul. The table
// prints the ratio (oneDNN time / ours); the "flop" counter gives GFLOP/s.
// The 3-D family (16 channels of 16 × 16 × 16, ncdhw) and Einsum's matrix
// product next to oneDNN likewise.

namespace {

// One benchmark case as data: how to build our layer and its inputs, and how to run the same work
// in oneDNN. The callbacks are std::function objects called inside a benchmark run, so building
// the table allocates no blobs; each run makes its own. A new row must keep the shapes in these
// callbacks, the reference descriptors and flop in step by hand, since nothing cross-checks them.
struct Conv1dFamilyRow {
  const char* name;
  // Layer type name handed to new_level_layer; it also becomes the first part of the benchmark
  // name after the side.
  const char* type;
  // Parameters, weight arrays (model order) and bottoms (plain) of ours.
  std::function<void(ParamDict&)> params;
  // Returns an empty vector for layers without weights, as in the pooling, MatMul and Einsum rows.
  std::function<std::vector<Mat>()> weights;
  // A row with one bottom may be repacked before timing; rows with two, MatMul and Einsum, run
  // plain.
  std::function<std::vector<Mat>()> bottoms;
  std::function<void(benchmark::State&)> reference;
  // Operation count of one forward pass. Convolutions and matrix products count a multiply and an
  // add, hence their factor 2.0; pooling counts one operation for each window element.
  double flop;
};

// Builds a float blob from extents listed outermost first, the reverse of the order Mat::create
// takes. For example {256, 1000} gives w = 1000 and h = 256, and {16, 8, 8, 8} ends with the
// channel count 16 as the last argument. The list must hold one to four extents, because the final
// branch reads dims[3] without a check.
Mat conv1d_family_blob(std::initializer_list<int> shape, unsigned seed) {
  std::vector<int> dims(shape);
  Mat m;
  if (dims.size() == 1)
    m.create(dims[0], 4u);
  else if (dims.size() == 2)
    m.create(dims[1], dims[0], 4u);
  else if (dims.size() == 3)
    m.create(dims[2], dims[1], dims[0], 4u);
  else
    m.create(dims[3], dims[2], dims[1], dims[0], 4u);
  // The value count comes from the blob after creation, not from the product of the extents, so
  // the copy below covers total() elements of 4 bytes each.
  const std::vector<float> v = gemm_values(m.total(), seed);
  std::memcpy(m.data, v.data(), v.size() * 4);
  return m;
}

// Times our layer on one row. Creation, weight loading, input building and repacking all happen
// before the loop, so the reported time is that of forward alone. The same input serves every
// iteration.
void run_conv1d_family_ours(benchmark::State& state, const Conv1dFamilyRow& row) {
  std::unique_ptr<Layer> layer = new_level_layer(row.type);
  // The pools are declared before the weight, bottom and top blobs, so those blobs are destroyed
  // first and can still return memory to a living allocator. Keep this order when adding blobs.
  // The layer is declared earlier still and outlives the pools, which is why its pipeline is torn
  // down explicitly at the end.
  mirava::vexa::PoolAllocator blob_pool;
  mirava::vexa::PoolAllocator temp_pool;
  NetOptions opt;
  opt.num_threads = 1;
  opt.packing_layout = true;
  opt.blob_alloc = &blob_pool;
  opt.temp_alloc = &temp_pool;
  ParamDict pd;
  row.params(pd);
  std::vector<Mat> weights = row.weights();
  // A false result leaves before any timing; weights.data() points at the arrays in the order the
  // row listed them.
  if (!load_layer(state, *layer, pd, weights.data(), opt))
    return;
  std::vector<Mat> bottoms = row.bottoms();
  int packing = 1;
  // For the two-dimensional sequence blobs h is the channel count, so this asks whether the
  // channels divide evenly into packs: 256 channels at packing 8 leave no remainder and are packed
  // into 32 rows. Otherwise, or when the layer does not support packing, the blob stays plain and
  // the label says packing 1.
  if (layer->supports_packing && bottoms.size() == 1 && bottoms[0].h % level().max_packing == 0) {
    Mat packed;
    mirava::vexa::repack_mat(bottoms[0], packed, level().max_packing, opt);
    // The packed blob replaces the plain one, so the loop needs no second code path.
    bottoms[0] = packed;
    packing = level().max_packing;
  }
  // The output vector lives outside the loop, so each forward after the first is handed the blob
  // left by the one before.
  std::vector<Mat> tops(1);
  for (auto _ : state) {
    int result = 0;
    // Only the forward call is inside the measured lambda. Its status leaves through result,
    // captured by reference, and is checked after the clock has stopped.
    const double seconds = seconds_of([&] {
      // Layers with single_blob_io take one Mat in and one out; the others take vectors. Calling
      // the form that matches the flag lets the two-input rows share this loop.
      result = layer->single_blob_io ? layer->forward(bottoms[0], tops[0], opt)
                                     : layer->forward(bottoms, tops, opt);
    });
    if (result != 0) {
      // SkipWithError does not leave the loop by itself, hence the break. Control then still
      // reaches destroy_pipeline below.
      state.SkipWithError("forward failed");
      break;
    }
    // Passes the measured time to the library; the benchmark must be registered with UseManualTime
    // for it to be used.
    state.SetIterationTime(seconds);
  }
  // A plain count for one iteration, not a rate; a reader of the results divides it by the time to
  // get GFLOP/s.
  state.counters["flop"] = row.flop;
  state.SetLabel("packing " + std::to_string(packing));
  // Must run while the pools behind opt are still alive.
  layer->destroy_pipeline(opt);
  tops.clear();
}

// oneDNN's primitive `pd` with its source, weights (reordered once from
// plain) and destination; bias and the other arguments as given.
template <typename Primitive, typename PrimitiveDesc>
void time_dnnl_primitive(benchmark::State& state,
                         const PrimitiveDesc& pd,
                         const dnnl::memory::desc& plain_weights,
                         double flop) {
  dnnl::stream stream(engine());
  dnnl::memory src(pd.src_desc(), engine());
  // The descriptor's size is in bytes, so dividing by 4 gives the number of floats. This holds
  // only for f32 sources, and every row uses them.
  fill(src, gemm_values(pd.src_desc().get_size() / 4, 11u));
  dnnl::memory dst(pd.dst_desc(), engine());
  std::unordered_map<int, dnnl::memory> args = {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}};
  // Pooling rows pass a default-constructed descriptor, whose size is zero, and so get no weights
  // argument.
  if (plain_weights.get_size() > 0) {
    dnnl::memory user(plain_weights, engine());
    fill(user, gemm_values(plain_weights.get_size() / 4, 12u));
    // Where a row described its weights with tag::any, pd.weights_desc() is the layout oneDNN
    // picked, which can differ from the plain one. The conversion happens here, ahead of
    // time_execute, so it does not count in the measured time.
    args[DNNL_ARG_WEIGHTS] = reordered(user, pd.weights_desc(), stream);
  }
  Primitive primitive(pd);
  time_execute(state, stream, primitive, args);
  state.counters["flop"] = flop;
}

// Builds the whole table. Lambdas made in the shape loops capture the shape by value, because the
// loop variable refers to a temporary list that is gone long before the benchmarks run.
std::vector<Conv1dFamilyRow> conv1d_family_rows() {
  using tag = dnnl::memory::format_tag;
  using dt = dnnl::memory::data_type;
  std::vector<Conv1dFamilyRow> rows;
  struct ConvShape {
    const char* name;
    int in, out, kernel, w;
    // Dilation and padding on each side (the decoder's and flows' "same"
    // convolutions: pad = dilation × (kernel − 1) / 2).
    int dilation = 1;
    // The first two shapes leave dilation and pad out and so take the defaults, 1 and 0; their
    // output is shorter than their input.
    int pad = 0;
  };
  for (const ConvShape& c : {
           ConvShape{"256to256_k3_w1000", 256, 256, 3, 1000},
           ConvShape{"80to256_k5_w400", 80, 256, 5, 400},
           // The synthesis decoder's residual blocks and the flows' layers.
           ConvShape{"256to256_k3_d3_w2000", 256, 256, 3, 2000, 3, 3},
           ConvShape{"128to128_k7_d3_w4000", 128, 128, 7, 4000, 3, 9},
           ConvShape{"64to64_k11_d5_w8000", 64, 64, 11, 8000, 5, 25},
           ConvShape{"32to32_k11_d1_w16000", 32, 32, 11, 16000, 1, 5},
           ConvShape{"192to192_k5_w900", 192, 192, 5, 900, 1, 2},
           // The decoder's widths for a paragraph of about 10 s.
           ConvShape{"128to128_k7_d3_w57600", 128, 128, 7, 57600, 3, 9},
           ConvShape{"32to32_k11_d5_w230400", 32, 32, 11, 230400, 5, 25},
       }) {
    // A dilated kernel spans dilation × (kernel − 1) + 1 inputs. For kernel 7, dilation 3, pad 9
    // and width 4000 this gives 4000 + 18 − 18 = 4000; for kernel 3 without padding, 1000 − 2 =
    // 998. oneDNN rejects a destination whose width does not agree with the other arguments.
    const int outw = c.w + 2 * c.pad - c.dilation * (c.kernel - 1);
    // Every output element sums in × kernel products. The first shape gives 2 × 256 × 256 × 3 ×
    // 998 = 392429568.
    const double flop = 2.0 * c.in * c.out * c.kernel * outw;
    rows.push_back(
        {c.name, "Convolution1D",
         [c](ParamDict& pd) {
           pd.set_int(0, c.out);
           pd.set_int(1, c.kernel);
           pd.set_int(2, c.dilation);
           // Left and right padding are separate parameters, 4 and 15; both are set to match the
           // two {c.pad} arguments of the reference.
           pd.set_int(4, c.pad);
           pd.set_int(15, c.pad);
           // Turns on the bias, which is why weights below returns a second array of c.out values.
           // Rows that leave this out return the kernel array alone.
           pd.set_int(5, 1);
           // Total number of kernel weights; it must equal the length of the first blob in
           // weights, 196608 for 256 to 256 with kernel 3.
           pd.set_int(6, c.out * c.in * c.kernel);
         },
         [c] {
           return std::vector<Mat>{conv1d_family_blob({c.out * c.in * c.kernel}, 3u),
                                   conv1d_family_blob({c.out}, 4u)};
         },
         [c] {
           return std::vector<Mat>{conv1d_family_blob({c.in, c.w}, 5u)};
         },
         [c, outw, flop](benchmark::State& st) {
           // oneDNN shapes carry a leading batch dimension of 1, which our blobs lack. Source and
           // destination are pinned to plain ncw, while tag::any leaves the weight layout to the
           // primitive.
           const dnnl::memory::desc src({1, c.in, c.w}, dt::f32, tag::ncw);
           const dnnl::memory::desc weights({c.out, c.in, c.kernel}, dt::f32, tag::any);
           const dnnl::memory::desc dst({1, c.out, outw}, dt::f32, tag::ncw);
           // oneDNN counts dilation as the gap between kernel taps, so a dense kernel is 0 where
           // our parameter is 1; hence c.dilation − 1.
           const dnnl::convolution_forward::primitive_desc pd(
               dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference,
                                               dnnl::algorithm::convolution_direct, src, weights,
                                               dst, {1}, {c.dilation - 1}, {c.pad}, {c.pad}),
               engine());
           time_dnnl_primitive<dnnl::convolution_forward>(
               st, pd, dnnl::memory::desc({c.out, c.in, c.kernel}, dt::f32, tag::oiw), flop);
         },
         flop});
  }
  // Being constexpr, these can be read in the captureless lambda of the next row.
  constexpr int C = 256, W = 1000, K = 3;
  rows.push_back({"256_k3_w1000", "ConvolutionDepthWise1D",
                  [](ParamDict& pd) {
                    pd.set_int(0, 256);
                    pd.set_int(1, 3);
                    // One kernel of 3 taps for each channel, 768 weights in all, against 196608
                    // for the full convolution of the same size.
                    pd.set_int(6, 256 * 3);
                    // As many groups as channels makes the convolution depthwise; the reference
                    // says the same with a leading group dimension of 256 in its weights.
                    pd.set_int(7, 256);
                  },
                  [] { return std::vector<Mat>{conv1d_family_blob({256 * 3}, 3u)}; },
                  [] {
                    return std::vector<Mat>{conv1d_family_blob({256, 1000}, 5u)};
                  },
                  [](benchmark::State& st) {
                    const dnnl::memory::desc src({1, C, W}, dt::f32, tag::ncw);
                    const dnnl::memory::desc weights({C, 1, 1, K}, dt::f32, tag::any);
                    const dnnl::memory::desc dst({1, C, W - K + 1}, dt::f32, tag::ncw);
                    const dnnl::convolution_forward::primitive_desc pd(
                        dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                        dnnl::algorithm::convolution_direct, src,
                                                        weights, dst, {1}, {0}, {0}),
                        engine());
                    time_dnnl_primitive<dnnl::convolution_forward>(
                        st, pd, dnnl::memory::desc({C, 1, 1, K}, dt::f32, tag::goiw),
                        2.0 * C * K * (W - K + 1));
                  },
                  2.0 * C * K * (W - K + 1)});
  rows.push_back({"256to256_k3_s2_w500", "Deconvolution1D",
                  [](ParamDict& pd) {
                    pd.set_int(0, 256);
                    pd.set_int(1, 3);
                    // Parameter 3 is the stride here; 2, the dilation in the convolution rows, is
                    // left unset.
                    pd.set_int(3, 2);
                    pd.set_int(6, 256 * 256 * 3);
                  },
                  [] { return std::vector<Mat>{conv1d_family_blob({256 * 256 * 3}, 3u)}; },
                  [] {
                    return std::vector<Mat>{conv1d_family_blob({256, 500}, 5u)};
                  },
                  [](benchmark::State& st) {
                    const dnnl::memory::desc src({1, 256, 500}, dt::f32, tag::ncw);
                    const dnnl::memory::desc weights({256, 256, 3}, dt::f32, tag::any);
                    // The width comes to 1001, which is (500 − 1) × 2 + 3: stride times the steps
                    // between inputs, plus one kernel.
                    const dnnl::memory::desc dst({1, 256, 999 + 2 + 1 - 1}, dt::f32, tag::ncw);
                    const dnnl::deconvolution_forward::primitive_desc pd(
                        dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                          dnnl::algorithm::deconvolution_direct,
                                                          src, weights, dst, {2}, {0}, {0}),
                        engine());
                    // A transposed convolution spreads each input element over a whole kernel, so
                    // the count uses the input width 500 and not the output width 1001.
                    time_dnnl_primitive<dnnl::deconvolution_forward>(
                        st, pd, dnnl::memory::desc({256, 256, 3}, dt::f32, tag::oiw),
                        2.0 * 256 * 256 * 3 * 500);
                  },
                  2.0 * 256 * 256 * 3 * 500});
  // The synthesis decoder's upsampling (100 frames: kernel 16 stride 8,
  // then kernel 4 stride 2, each padded by (kernel − stride) / 2).
  struct DeconvShape {
    const char* name;
    int in, out, kernel, stride, pad, w;
  };
  for (const DeconvShape& c : {
           DeconvShape{"512to256_k16_s8_p4_w100", 512, 256, 16, 8, 4, 100},
           DeconvShape{"256to128_k16_s8_p4_w800", 256, 128, 16, 8, 4, 800},
           DeconvShape{"128to64_k4_s2_p1_w6400", 128, 64, 4, 2, 1, 6400},
           DeconvShape{"64to32_k4_s2_p1_w12800", 64, 32, 4, 2, 1, 12800},
       }) {
    // Padding trims the output of a transposed convolution at both ends. The first shape gives 99
    // × 8 + 16 − 8 = 800, exactly eight times its input, and that is the next shape's width; the
    // chain goes on to 6400, 12800 and finally 25600. Changing one shape means changing those
    // after it.
    const int outw = (c.w - 1) * c.stride + c.kernel - 2 * c.pad;
    // Counted over the input width, as for the row above: 2 × 512 × 256 × 16 × 100 = 419430400.
    const double flop = 2.0 * c.in * c.out * c.kernel * c.w;
    rows.push_back(
        {c.name, "Deconvolution1D",
         [c](ParamDict& pd) {
           pd.set_int(0, c.out);
           pd.set_int(1, c.kernel);
           pd.set_int(3, c.stride);
           pd.set_int(4, c.pad);
           pd.set_int(15, c.pad);
           pd.set_int(5, 1);
           pd.set_int(6, c.out * c.in * c.kernel);
         },
         [c] {
           return std::vector<Mat>{conv1d_family_blob({c.out * c.in * c.kernel}, 3u),
                                   conv1d_family_blob({c.out}, 4u)};
         },
         [c] {
           return std::vector<Mat>{conv1d_family_blob({c.in, c.w}, 5u)};
         },
         [c, outw, flop](benchmark::State& st) {
           const dnnl::memory::desc src({1, c.in, c.w}, dt::f32, tag::ncw);
           const dnnl::memory::desc weights({c.out, c.in, c.kernel}, dt::f32, tag::any);
           const dnnl::memory::desc dst({1, c.out, outw}, dt::f32, tag::ncw);
           const dnnl::deconvolution_forward::primitive_desc pd(
               dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                 dnnl::algorithm::deconvolution_direct, src,
                                                 weights, dst, {c.stride}, {c.pad}, {c.pad}),
               engine());
           time_dnnl_primitive<dnnl::deconvolution_forward>(
               st, pd, dnnl::memory::desc({c.out, c.in, c.kernel}, dt::f32, tag::oiw), flop);
         },
         flop});
  }
  rows.push_back({"256_max_k3_s2_w1000", "Pooling1D",
                  [](ParamDict& pd) {
                    pd.set_int(1, 3);
                    // Parameter numbers belong to the layer type: for pooling 2 is the stride,
                    // while the convolution rows use it for dilation.
                    pd.set_int(2, 2);
                    pd.set_int(5, 1);
                  },
                  [] { return std::vector<Mat>{}; },
                  [] {
                    return std::vector<Mat>{conv1d_family_blob({256, 1000}, 5u)};
                  },
                  [](benchmark::State& st) {
                    const dnnl::memory::desc src({1, 256, 1000}, dt::f32, tag::ncw);
                    // (1000 − 3) / 2 + 1 = 499 with the division rounded down, so the last input
                    // element falls in no window.
                    const dnnl::memory::desc dst({1, 256, 499}, dt::f32, tag::ncw);
                    // The descriptor takes strides first and then the kernel, followed by dilation
                    // and the two paddings, so {2}, {3} is stride 2 with kernel 3.
                    const dnnl::pooling_v2_forward::primitive_desc pd(
                        dnnl::pooling_v2_forward::desc(dnnl::prop_kind::forward_inference,
                                                       dnnl::algorithm::pooling_max, src, dst, {2},
                                                       {3}, {0}, {0}, {0}),
                        engine());
                    time_dnnl_primitive<dnnl::pooling_v2_forward>(st, pd, dnnl::memory::desc(),
                                                                  256.0 * 499 * 3);
                  },
                  256.0 * 499 * 3});
  // MatMul: 8 × (128 × 256) times one 256 × 256 matrix broadcast over them.
  rows.push_back({"8x128x256_by_256x256", "MatMul", [](ParamDict&) {},
                  [] { return std::vector<Mat>{}; },
                  [] {
                    // Two bottoms keep this row plain at every level, matching the plain abc
                    // layout of the reference. B has an outer extent of 1, which is what makes it
                    // broadcast over the 8 matrices.
                    return std::vector<Mat>{conv1d_family_blob({8, 128, 256}, 5u),
                                            conv1d_family_blob({1, 256, 256}, 6u)};
                  },
                  [](benchmark::State& st) {
                    const dnnl::memory::desc a({8, 128, 256}, dt::f32, tag::abc);
                    const dnnl::memory::desc b({1, 256, 256}, dt::f32, tag::abc);
                    const dnnl::memory::desc c({8, 128, 256}, dt::f32, tag::abc);
                    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a, b, c), engine());
                    // B takes the place of the weights. Its descriptor names a fixed layout
                    // instead of tag::any, so the reorder leaves it plain and oneDNN cannot pick a
                    // packed form ahead of the timed run.
                    time_dnnl_primitive<dnnl::matmul>(st, pd, b, 2.0 * 8 * 128 * 256 * 256);
                  },
                  2.0 * 8 * 128 * 256 * 256});
  // The 3-D family on 16 channels of 16 × 16 × 16 (ncdhw), kernel 3.
  const double conv3d_flop = 2.0 * 16 * 16 * 27 * 14 * 14 * 14;
  rows.push_back({"16to16_k3_16x16x16", "Convolution3D",
                  [](ParamDict& pd) {
                    pd.set_int(0, 16);
                    // One kernel value stands for all three axes, so the weight count below has 27
                    // = 3 × 3 × 3 taps for each channel pair.
                    pd.set_int(1, 3);
                    pd.set_int(6, 16 * 16 * 27);
                  },
                  [] { return std::vector<Mat>{conv1d_family_blob({16 * 16 * 27}, 3u)}; },
                  [] {
                    return std::vector<Mat>{conv1d_family_blob({16, 16, 16, 16}, 5u)};
                  },
                  [conv3d_flop](benchmark::State& st) {
                    const dnnl::memory::desc src({1, 16, 16, 16, 16}, dt::f32, tag::ncdhw);
                    const dnnl::memory::desc weights({16, 16, 3, 3, 3}, dt::f32, tag::any);
                    // Without padding each axis shrinks from 16 to 16 − 3 + 1 = 14, the 14 used in
                    // the operation counts.
                    const dnnl::memory::desc dst({1, 16, 14, 14, 14}, dt::f32, tag::ncdhw);
                    const dnnl::convolution_forward::primitive_desc pd(
                        dnnl::convolution_forward::desc(
                            dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                            src, weights, dst, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}),
                        engine());
                    time_dnnl_primitive<dnnl::convolution_forward>(
                        st, pd, dnnl::memory::desc({16, 16, 3, 3, 3}, dt::f32, tag::oidhw),
                        conv3d_flop);
                  },
                  conv3d_flop});
  // Each output channel reads one input channel, so the count is a sixteenth of the full 3-D
  // convolution's: 2370816 against 37933056.
  const double dw3d_flop = 2.0 * 16 * 27 * 14 * 14 * 14;
  rows.push_back({"16_k3_16x16x16", "ConvolutionDepthWise3D",
                  [](ParamDict& pd) {
                    pd.set_int(0, 16);
                    pd.set_int(1, 3);
                    pd.set_int(6, 16 * 27);
                    pd.set_int(7, 16);
                  },
                  [] { return std::vector<Mat>{conv1d_family_blob({16 * 27}, 3u)}; },
                  [] {
                    return std::vector<Mat>{conv1d_family_blob({16, 16, 16, 16}, 5u)};
                  },
                  [dw3d_flop](benchmark::State& st) {
                    const dnnl::memory::desc src({1, 16, 16, 16, 16}, dt::f32, tag::ncdhw);
                    const dnnl::memory::desc weights({16, 1, 1, 3, 3, 3}, dt::f32, tag::any);
                    const dnnl::memory::desc dst({1, 16, 14, 14, 14}, dt::f32, tag::ncdhw);
                    const dnnl::convolution_forward::primitive_desc pd(
                        dnnl::convolution_forward::desc(
                            dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                            src, weights, dst, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}),
                        engine());
                    time_dnnl_primitive<dnnl::convolution_forward>(
                        st, pd, dnnl::memory::desc({16, 1, 1, 3, 3, 3}, dt::f32, tag::goidhw),
                        dw3d_flop);
                  },
                  dw3d_flop});
  // The first 8 is the 2 × 2 × 2 kernel, the other three are the input extents; as in one
  // dimension the work is counted over the input.
  const double deconv3d_flop = 2.0 * 16 * 16 * 8 * 8 * 8 * 8;
  rows.push_back(
      {"16to16_k2_s2_8x8x8", "Deconvolution3D",
       [](ParamDict& pd) {
         pd.set_int(0, 16);
         pd.set_int(1, 2);
         pd.set_int(3, 2);
         pd.set_int(6, 16 * 16 * 8);
       },
       [] { return std::vector<Mat>{conv1d_family_blob({16 * 16 * 8}, 3u)}; },
       [] {
         return std::vector<Mat>{conv1d_family_blob({16, 8, 8, 8}, 5u)};
       },
       [deconv3d_flop](benchmark::State& st) {
         const dnnl::memory::desc src({1, 16, 8, 8, 8}, dt::f32, tag::ncdhw);
         const dnnl::memory::desc weights({16, 16, 2, 2, 2}, dt::f32, tag::any);
         // Each axis doubles: (8 − 1) × 2 + 2 = 16.
         const dnnl::memory::desc dst({1, 16, 16, 16, 16}, dt::f32, tag::ncdhw);
         const dnnl::deconvolution_forward::primitive_desc pd(
             dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference,
                                               dnnl::algorithm::deconvolution_direct, src, weights,
                                               dst, {2, 2, 2}, {0, 0, 0}, {0, 0, 0}),
             engine());
         time_dnnl_primitive<dnnl::deconvolution_forward>(
             st, pd, dnnl::memory::desc({16, 16, 2, 2, 2}, dt::f32, tag::oidhw), deconv3d_flop);
       },
       deconv3d_flop});
  rows.push_back({"16_max_k2_s2_16x16x16", "Pooling3D",
                  [](ParamDict& pd) {
                    pd.set_int(1, 2);
                    pd.set_int(2, 2);
                    pd.set_int(5, 1);
                  },
                  [] { return std::vector<Mat>{}; },
                  [] {
                    return std::vector<Mat>{conv1d_family_blob({16, 16, 16, 16}, 5u)};
                  },
                  [](benchmark::State& st) {
                    const dnnl::memory::desc src({1, 16, 16, 16, 16}, dt::f32, tag::ncdhw);
                    const dnnl::memory::desc dst({1, 16, 8, 8, 8}, dt::f32, tag::ncdhw);
                    const dnnl::pooling_v2_forward::primitive_desc pd(
                        dnnl::pooling_v2_forward::desc(
                            dnnl::prop_kind::forward_inference, dnnl::algorithm::pooling_max, src,
                            dst, {2, 2, 2}, {2, 2, 2}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}),
                        engine());
                    // 512 is the 8 × 8 × 8 outputs of a channel and 8 the elements of a 2 × 2 × 2
                    // window.
                    time_dnnl_primitive<dnnl::pooling_v2_forward>(st, pd, dnnl::memory::desc(),
                                                                  16.0 * 512 * 8);
                  },
                  16.0 * 512 * 8});
  // Einsum's matrix product "ik,kj->ij" (64 × 128 by 128 × 64).
  rows.push_back({"ik_kj_64x128x64", "Einsum",
                  [](ParamDict& pd) {
                    Mat equation;
                    // The equation travels as an integer array with one 4-byte element for each
                    // character.
                    equation.create(9, 4u);
                    const char text[] = "ik,kj->ij";
                    // Copies the 9 characters and leaves out the terminating zero, so the array
                    // length is the length of the equation. A different equation needs both nines
                    // changed.
                    for (int i = 0; i < 9; i++)
                      static_cast<int*>(equation.data)[i] = text[i];
                    pd.set_array(0, equation);
                  },
                  [] { return std::vector<Mat>{}; },
                  [] {
                    // The shapes follow the subscripts: i = 64, k = 128, j = 64, with k summed
                    // away.
                    return std::vector<Mat>{conv1d_family_blob({64, 128}, 5u),
                                            conv1d_family_blob({128, 64}, 6u)};
                  },
                  [](benchmark::State& st) {
                    const dnnl::memory::desc a({64, 128}, dt::f32, tag::ab);
                    const dnnl::memory::desc b({128, 64}, dt::f32, tag::ab);
                    const dnnl::memory::desc c({64, 64}, dt::f32, tag::ab);
                    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a, b, c), engine());
                    time_dnnl_primitive<dnnl::matmul>(st, pd, b, 2.0 * 64 * 128 * 64);
                  },
                  2.0 * 64 * 128 * 64});
  return rows;
}

}  // namespace

// Registers two benchmarks for each row. It reads level(), so the level has to be selected first,
// as main does.
void register_conv1d_family_rows() {
  for (const Conv1dFamilyRow& row : conv1d_family_rows()) {
    // Both sides share this suffix, for example /Convolution1D/fma/256to256_k3_w1000, so a result
    // under ours can be paired with its reference.
    const std::string suffix = "/" + std::string(row.type) + "/" + level().name + "/" + row.name;
    // The row is captured by value: the vector behind the loop is a temporary that dies when this
    // function returns, while the benchmarks run later.
    benchmark::RegisterBenchmark(("ours" + suffix).c_str(), [row](benchmark::State& st) {
      run_conv1d_family_ours(st, row);
    })->UseManualTime();
    benchmark::RegisterBenchmark(("reference" + suffix).c_str(), [row](benchmark::State& st) {
      row.reference(st);
    })->UseManualTime();
  }
}

}  // namespace nn_layer_bench
