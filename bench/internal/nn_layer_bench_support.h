// What the families of nn_layer_bench share (main in nn_layer_bench.cc, one
// file of rows per layer family beside it, bench/nn_layer_bench_*.cc): the
// instruction-set level of the run, the values and blobs the rows start
// from, the timing loops of our layers and of oneDNN's primitives, the rows
// of the common shapes, and each family's entry points, which main calls in
// turn. Benchmark-only: rows are registered on the main thread and run one
// at a time.
#ifndef BENCH_INTERNAL_NN_LAYER_BENCH_SUPPORT_H_
#define BENCH_INTERNAL_NN_LAYER_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "nn_runtime/layer.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "oneapi/dnnl/dnnl.hpp"

namespace nn_layer_bench {

using mirava::vexa::Layer;
using mirava::vexa::LayerRegistryEntry;
using mirava::vexa::Mat;
using mirava::vexa::NetOptions;
using mirava::vexa::ParamDict;

struct Level {
  std::string name;
  const LayerRegistryEntry* table;
  int max_packing;
  dnnl::cpu_isa dnnl_isa;
};

// The level of this run (main's select_level sets it).
Level& level();

struct Shape {
  const char* name;
  int c, h, w;
};
const Shape kShapes[] = {{"64x56x56", 64, 56, 56}, {"29x13x7", 29, 13, 7}};

// The packing the extractor gives `c` channels at the level (1 unless the
// layer `packs`).
int packing_for(int c, bool packs);

// `s`'s values in c, h, w order, within ±3 (or positive).
std::vector<float> values(const Shape& s, unsigned seed, bool positive);

// A blob of the shape in the level's packing (values in c, h, w order).
Mat make_blob(const Shape& s, const std::vector<float>& v, int packing);

size_t blob_bytes(const Mat& m);

double seconds_of(const std::function<void()>& work);

// Times one oneDNN primitive on its arguments, each iteration to completion.
void time_execute(benchmark::State& state,
                  dnnl::stream& stream,
                  const dnnl::primitive& primitive,
                  const std::unordered_map<int, dnnl::memory>& args);

// --------------------------------------------------------------- ours

// The level's class of `type` (the generic one where the level has none).
std::unique_ptr<Layer> new_level_layer(const char* type);

// load_param, load_model from `weights` (as many as the layer reads; null
// for none) and create_pipeline; false, with the row skipped ("layer did not
// load"), when one fails.
bool load_layer(benchmark::State& state,
                Layer& layer,
                const ParamDict& pd,
                const Mat* weights,
                const NetOptions& opt);

// Times layer.forward from `bottom` into `top` every iteration; a failed
// forward ends the row ("forward failed").
void time_forward(benchmark::State& state,
                  const Layer& layer,
                  const Mat& bottom,
                  Mat& top,
                  const NetOptions& opt);
void time_forward(benchmark::State& state,
                  const Layer& layer,
                  const std::vector<Mat>& bottoms,
                  std::vector<Mat>& tops,
                  const NetOptions& opt);

struct OurLayer {
  const char* type;
  // Sets the parameters for a blob of `channels` channels.
  std::function<void(ParamDict&, int channels)> params;
  // Weight arrays of one float per channel.
  int weight_arrays;
  bool packs;
  bool positive;
  int bottoms;
  // The shape and data-movement rows: tops the layer gives, weight arrays
  // made for `channels` (instead of one float per channel per array), and
  // bottoms holding integer ids below `ids` (Embed) instead of floats.
  int tops = 1;
  std::function<std::vector<Mat>(int channels)> make_weights = nullptr;
  int ids = 0;
};

// Times the level's class of `spec.type` (the generic one where the level
// has none) on blobs of `s`.
void run_ours(benchmark::State& state, const OurLayer& spec, const Shape& s);

// --------------------------------------------------------------- oneDNN

dnnl::engine& engine();

dnnl::memory::format_tag tag_for(int packing);

void fill(dnnl::memory& m, const std::vector<float>& v);

// `user` in the layout `wanted` (`user` itself when it has it already), the
// reorder run once on `stream`: operands in the layout oneDNN prefers.
dnnl::memory reordered(dnnl::memory user, const dnnl::memory::desc& wanted, dnnl::stream& stream);

struct DnnlRun {
  dnnl::primitive primitive;
  std::unordered_map<int, dnnl::memory> args;
};

// Times `run` in place on its DNNL_ARG_SRC (restored from `pristine` first).
void time_dnnl(benchmark::State& state, DnnlRun& run, const Shape& s, int packing);

dnnl::memory::desc data_desc(const Shape& s, int packing);

void run_dnnl_eltwise(benchmark::State& state,
                      dnnl::algorithm algorithm,
                      float alpha,
                      float beta,
                      const Shape& s,
                      bool positive,
                      bool packs);

// Times a primitive that leaves its inputs alone (no restoring).
void time_dnnl_reading(benchmark::State& state, DnnlRun& run, const Shape& s, int packing);

// Layer normalisation over {C, H·W} (scale and shift), in place.
void run_dnnl_layer_norm(benchmark::State& state, const Shape& s);

void run_memcpy(benchmark::State& state, const Shape& s, int blobs = 1);

// --------------------------------------------------------------- table

// A row of the common shapes' table (kShapes): ours next to `reference`.
struct Row {
  const char* name;
  OurLayer ours;
  // Registers the reference benchmark of one shape.
  std::function<void(benchmark::State&, const Shape&)> reference;
  const char* reference_name;
};

// Registers "ours/<row>/<level>/<shape_name>" and "reference/…" on `s`.
void register_row(const Row& row, const Shape& s, const std::string& shape_name);

// --------------------------------------------------------------- matrices

// Values in [-1, 1).
std::vector<float> gemm_values(size_t count, unsigned seed);

// A rows × cols matrix as a 2-D blob, packed along its rows as the extractor
// packs it at this level.
Mat gemm_blob(int rows, int cols, const std::vector<float>& v, bool pack);

// --------------------------------------------------------------- blob layers
//
// Layers whose blobs are not one c×h×w shape, each with its own bottoms
// (MVN and the region layers, BinaryOp, Softmax along w, RNN, LSTM).

// A blob of the layer's own shape: dims 1 to 3, values in logical order.
struct BlobShape {
  int dims, w, h, c;
  size_t count() const { return static_cast<size_t>(w) * h * c; }
};

Mat plain_blob(const BlobShape& s, const std::vector<float>& v);

// Small values of both signs (or positive), `count` of them.
std::vector<float> small_values(size_t count, unsigned seed, float scale, bool positive);

struct BlobLayer {
  const char* type;
  std::function<void(ParamDict&)> params;
  std::function<std::vector<Mat>()> weights;  // null: none
  std::function<std::vector<Mat>()> bottoms;  // plain blobs
  bool packs;                                 // packed as the extractor packs them
  int tops;
  int64_t bytes;  // per iteration, for the rate
};

void run_blob_layer(benchmark::State& state, const BlobLayer& spec);

// Runs `primitives` one after the other on their arguments, none in place.
void time_dnnl_sequence(benchmark::State& state, std::vector<DnnlRun>& runs, int64_t bytes);

// Registers "ours/<name>/<level>/<shape>" and, unless null, its reference.
void register_blob_row(const std::string& name,
                       const std::string& shape,
                       const BlobLayer& ours,
                       std::function<void(benchmark::State&)> reference);

const Shape kRegionShape = {"64x56x56", 64, 56, 56};

// The shapes of the activations of type 5, 6 and of Requantize and Cast.
const Shape kRequantizeCastShapes[] = {{"64x56x56", 64, 56, 56}, {"256x14x14", 256, 14, 14}};

// --------------------------------------------------------------- families
//
// Each family's rows, in its file bench/nn_layer_bench_<family>.cc. main
// (register_rows in nn_layer_bench.cc) registers the *_rows() tables on
// kShapes, then calls the register_* functions in the order the rows have
// always run in.

// nn_layer_bench_elementwise.cc: element-wise, per-channel and activation
// layers, UnaryOp and BinaryOp.
std::vector<Row> elementwise_rows();
void register_activation_rows();
void register_binary_op_rows();

// nn_layer_bench_shape.cc: the shape and data-movement layers, Padding and
// its neighbours, Interp.
std::vector<Row> shape_rows();
void register_half_shape_rows();
void register_shape_layer_rows();
void register_interp_rows();

// nn_layer_bench_pooling_reduction.cc: LRN, Pooling, Reduction, MVN, SPP,
// ROIPooling and Proposal.
std::vector<Row> pooling_reduction_rows();
void register_column_pooling_rows();
void register_mvn_region_rows();

// nn_layer_bench_conversion.cc: Packing, Quantize, Dequantize, Requantize
// and Cast.
void register_conversion_rows();
void register_requantize_cast_rows();

// nn_layer_bench_inner_product_gemm.cc: InnerProduct and Gemm.
void register_inner_product_rows();
void register_gemm_rows();

// nn_layer_bench_recurrent_attention.cc: Softmax, RNN, LSTM, GRU, the
// normalisations, GELU, Softplus and MultiHeadAttention.
std::vector<Row> softmax_rows();
void register_softmax_recurrent_rows();
void register_attention_norm_rows();

// nn_layer_bench_detection.cc: PixelShuffle, StatisticsPooling, the region
// pooling and the detection heads.
void register_detection_rows();

// nn_layer_bench_convolution.cc: Convolution (fp32 and int8, every class's
// paths), the Winograd drivers and DeformableConv2D.
void register_winograd_rows();
void register_convolution_rows();
void register_small_channel_convolution_rows();
void register_pointwise_convolution_rows();
void register_fma_convolution_rows();
void register_convolution_int8_rows();
void register_avx512_int8_convolution_rows();
void register_deformable_rows();

// nn_layer_bench_depthwise.cc: ConvolutionDepthWise, fp32 and int8.
void register_depthwise_rows();
void register_depthwise_int8_rows();

// nn_layer_bench_deconvolution.cc: Deconvolution and DeconvolutionDepthWise.
void register_deconvolution_rows();

// nn_layer_bench_conv1d_family.cc: the 1-D and 3-D convolution families,
// MatMul and Einsum.
void register_conv1d_family_rows();

// nn_layer_bench_last_layers.cc: GLU, Erf, Unfold, Fold and GridSample.
void register_last_layer_rows();

// nn_layer_bench_vector_math.cc: the x86 kernels' vector math.
void register_vector_math_rows();

}  // namespace nn_layer_bench

#endif  // BENCH_INTERNAL_NN_LAYER_BENCH_SUPPORT_H_