// Deconvolution, SSE2 (the baseline): the frame every level shares
// (Deconvolution_simd: the pipeline, the forward around the kernels, dynamic
// weights) and the SSE2 class with its kernels at packings 4 and 1.
#include "nn_runtime/layer/x86/deconvolution_x86.h"

#include <cstring>

#include "nn_runtime/layer/x86/internal/deconvolution_kernels.h"
#include "nn_runtime/layer/x86/internal/level_sse2.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

namespace {

// Prepares a deconvolution once and then runs it on packed blobs, with the SSE2 kernels at the end
// plugged into the shared frame. create_pipeline_at picks the input and output packings, lays the
// weights out for the gemm or the direct path and records which one it prepared. forward_at reads
// that record, describes blobs and shape in a DeconvolutionGeometry, and lets the level's kernels
// fill an uncropped output that is then cut to size. Preparation must therefore succeed before the
// single-input forward. The forward with several blobs uses none of this prepared state and runs a
// one-shot layer instead.
void deconvolution_delete_layer(Layer*& layer, const NetOptions& opt) {
  if (!layer)
    return;
  // The sub-layer releases its own pipeline while it still exists and the options are at hand; the
  // pointer is then nulled through the reference so that the destructor cannot delete it twice.
  layer->destroy_pipeline(opt);
  delete layer;
  layer = nullptr;
}

// The widest of 16, 8 and 4 (up to `max_packing`) that divides `channels`.
int deconvolution_packing(int channels, int max_packing) {
  // Tried from wide to narrow, so the first match wins: 12 channels at max_packing 8 skip 16, fail
  // on 8 (remainder 4) and take 4, while 6 channels fall through to 1.
  for (int p : {16, 8, 4})
    if (p <= max_packing && channels % p == 0)
      return p;
  return 1;
}

}  // namespace

Deconvolution_simd::Deconvolution_simd()
    : activation_layer(nullptr),
      gemm_layer(nullptr),
      prepared_path_(Path::kNone),
      prepared_in_pack_(1),
      prepared_out_pack_(1) {
  supports_packing = true;
}

Deconvolution_simd::~Deconvolution_simd() {
  // The net calls destroy_pipeline first; this covers a layer deleted
  // without it.
  delete activation_layer;
  delete gemm_layer;
}

Deconvolution_simd::Path Deconvolution_simd::prepared_path() const {
  return prepared_path_;
}

int Deconvolution_simd::prepared_in_pack() const {
  return prepared_in_pack_;
}

int Deconvolution_simd::prepared_out_pack() const {
  return prepared_out_pack_;
}

// Leaves both pointers null, so calling it again, or destroying the layer afterwards, does nothing
// more to the sub-layers.
int Deconvolution_simd::destroy_pipeline(const NetOptions& opt) {
  deconvolution_delete_layer(activation_layer, opt);
  deconvolution_delete_layer(gemm_layer, opt);
  return 0;
}

// Returns 0 without preparing anything for dynamic weights, so their path stays kNone and
// forward_at refuses to run. Otherwise the path is recorded last, once every step has succeeded.
int Deconvolution_simd::create_pipeline_at(int max_packing, const NetOptions& opt) {
  if (dynamic_weight)
    return 0;
  // A second call finds the weights gone and keeps the prepared path.
  if (weight_data.empty()) {
    vexa_log(kLogError, "Deconvolution %s: no weights to prepare (create_pipeline runs once)",
             name.c_str());
    return -1;
  }
  // Sub-layers left from an earlier preparation go first; overwriting their pointers below would
  // leak them.
  destroy_pipeline(opt);
  weight_data_packed.release();
  prepared_path_ = Path::kNone;
  if (activation_type >= kActivationReLU && activation_type <= kActivationHardSwish) {
    activation_layer = new_activation_layer(activation_type, activation_args, opt);
    if (!activation_layer) {
      vexa_log(kLogError, "Deconvolution %s: no layer for activation %d", name.c_str(),
               activation_type);
      return -1;
    }
  }
  // Both packings must be settled before the weights are laid out, because create_gemm_layer and
  // pack_direct_weights read them from the members.
  prepared_in_pack_ = opt.packing_layout ? deconvolution_packing(input_channels(), max_packing) : 1;
  prepared_out_pack_ = opt.packing_layout ? deconvolution_packing(output_channels, max_packing) : 1;
  const int code = opt.gemm_conv ? create_gemm_layer(opt) : pack_direct_weights();
  if (code != 0) {
    // prepared_path_ is still kNone here, so a forward after a failed preparation is refused
    // rather than run on half-made state.
    destroy_pipeline(opt);
    return code;
  }
  prepared_path_ = opt.gemm_conv ? Path::kGemm : Path::kDirect;
  // Emptying weight_data is also what makes the check at the top catch a second call.
  weight_data.release();
  return 0;
}

int Deconvolution_simd::create_gemm_layer(const NetOptions& opt) {
  const int C_in = input_channels();
  const int area = kernel_area();
  const int out_pack = prepared_out_pack_;
  // A, stored transposed: row q holds, for each output group, each kernel
  // position and each lane, the weight from input q, so that the product's
  // row g·area + k is output group g at kernel position k.
  const int M = area * output_channels;
  // One row of M floats per input channel: a 3x3 kernel with 8 outputs gives M = 72.
  Mat A;
  A.create(M, C_in, 4u);
  if (A.empty())
    return -100;
  const float* W = static_cast<const float*>(weight_data.data);
  for (int q = 0; q < C_in; q++) {
    float* row = static_cast<float*>(A.data) + static_cast<size_t>(q) * M;
    // out_pack divides output_channels, so the groups cover every output and each row is filled
    // exactly. With 8 outputs, out_pack 4 and area 9, g takes 0 and 4, and each step writes 36
    // floats.
    for (int g = 0; g + out_pack - 1 < output_channels; g += out_pack)
      for (int k = 0; k < area; k++)
        for (int m = 0; m < out_pack; m++)
          *row++ = W[(static_cast<size_t>(g + m) * C_in + q) * area + k];
  }
  gemm_layer = new_cpu_layer(LayerType::Gemm);
  if (!gemm_layer)
    return -100;
  ParamDict pd;
  pd.set_int(2, 1);
  pd.set_int(3, 0);
  pd.set_int(4, 1);
  pd.set_int(5, 0);
  pd.set_int(6, 1);
  pd.set_int(7, M);
  pd.set_int(8, 0);
  pd.set_int(9, C_in);
  pd.set_int(10, -1);
  pd.set_int(11, 0);
  // Asks for the product at out_pack; forward_at rejects a product of any other packing.
  pd.set_int(12, out_pack);
  const Mat weights[1] = {A};
  MatArrayModelBin mb(weights);
  int code = gemm_layer->load_param(pd);
  if (code == 0)
    code = gemm_layer->load_model(mb);
  if (code == 0)
    code = gemm_layer->create_pipeline(opt);
  return code;
}

int Deconvolution_simd::pack_direct_weights() {
  const int C_in = input_channels();
  const int area = kernel_area();
  const int in_pack = prepared_in_pack_;
  const int out_pack = prepared_out_pack_;
  const int packing = in_pack * out_pack;
  // One element holds a whole in_pack by out_pack block: packings 8 and 4 make it 32 floats, or
  // 128 bytes.
  weight_data_packed.create(area, C_in / in_pack, output_channels / out_pack, 4u * packing, packing,
                            nullptr);
  if (weight_data_packed.empty())
    return -100;
  const float* W = static_cast<const float*>(weight_data.data);
  for (int g = 0; g < output_channels / out_pack; g++) {
    // cstep counts packed elements, so it is multiplied by the packing to step in floats. Each
    // output group starts from its own channel because padding may separate channels.
    float* dst =
        static_cast<float*>(weight_data_packed.data) + weight_data_packed.cstep * g * packing;
    // The nesting fixes the memory order the direct kernels read: input group, kernel position,
    // input lane, output lane. For a 3x3 kernel, position 0 takes source weight 8 and position 8
    // takes source weight 0.
    for (int r = 0; r < C_in / in_pack; r++)
      for (int k = 0; k < area; k++)
        for (int l = 0; l < in_pack; l++)
          for (int m = 0; m < out_pack; m++)
            // Element k holds the kernel turned by 180 degrees: the gather
            // walks the kernel in the order the scatter would run it back.
            *dst++ = W[(static_cast<size_t>(g * out_pack + m) * C_in + r * in_pack + l) * area +
                       (area - 1 - k)];
  }
  return 0;
}

// Runs the path and packings recorded by create_pipeline_at, so the kernels passed in must belong
// to the same level as the max_packing used there.
int Deconvolution_simd::forward_at(const DeconvolutionKernels& kernels,
                                   const Mat& bottom_blob,
                                   Mat& top_blob,
                                   const NetOptions& opt) const {
  if (prepared_path_ == Path::kNone) {
    vexa_log(kLogError, "Deconvolution %s: forward before create_pipeline", name.c_str());
    return -1;
  }
  if (check_input(bottom_blob, input_channels()) != 0)
    return -1;
  Mat input = bottom_blob;
  if (input.packing != prepared_in_pack_) {
    NetOptions temp_opt = opt;
    // The repacked input is needed for this call alone, so it comes from the temporary allocator.
    temp_opt.blob_alloc = opt.temp_alloc;
    Mat repacked;
    repack_mat(bottom_blob, repacked, prepared_in_pack_, temp_opt);
    if (repacked.empty() || repacked.packing != prepared_in_pack_)
      return -100;
    input = repacked;
  }
  const int w = input.w;
  const int h = input.h;
  int outw = 0, outh = 0;
  if (!full_output_size(w, h, kernel_w, kernel_h, outw, outh))
    return -1;
  const int in_pack = prepared_in_pack_;
  const int out_pack = prepared_out_pack_;
  const bool crop = crops_output();
  Mat local;
  // Without a crop the kernels write straight into top_blob; with one they fill a temporary that
  // the last step cuts.
  Mat& uncropped_top = crop ? local : top_blob;
  uncropped_top.create(outw, outh, output_channels / out_pack, 4u * out_pack, out_pack,
                       crop ? opt.temp_alloc : opt.blob_alloc);
  if (uncropped_top.empty())
    return -100;

  DeconvolutionGeometry g;
  // Zeroing leaves the fields of the path not taken null: col for direct, weights for gemm.
  std::memset(&g, 0, sizeof(g));
  g.input = static_cast<const float*>(input.data);
  // Steps in the geometry are in floats, hence the factor in_pack on a cstep counted in elements.
  g.input_cstep = input.cstep * in_pack;
  g.w = w;
  g.h = h;
  g.in_groups = input.dims == 3 ? input.c : 1;
  g.in_pack = in_pack;
  g.output = static_cast<float*>(uncropped_top.data);
  g.output_cstep = uncropped_top.cstep * out_pack;
  g.outw = outw;
  g.outh = outh;
  g.out_groups = uncropped_top.c;
  g.out_pack = out_pack;
  g.kernel_w = kernel_w;
  g.kernel_h = kernel_h;
  g.dilation_w = dilation_w;
  g.dilation_h = dilation_h;
  g.stride_w = stride_w;
  g.stride_h = stride_h;
  g.bias = bias_data.empty() ? nullptr : static_cast<const float*>(bias_data.data);
  g.activation_type = activation_type;
  const float* args =
      activation_args.empty() ? nullptr : static_cast<const float*>(activation_args.data);
  const long long arg_count =
      activation_args.empty() ? 0 : static_cast<long long>(activation_args.total());
  // Missing activation arguments read as 0, so a short or empty array is never indexed past its
  // end.
  g.activation_a0 = arg_count > 0 ? args[0] : 0.f;
  g.activation_a1 = arg_count > 1 ? args[1] : 0.f;
  g.activation_args = &activation_args;

  if (prepared_path_ == Path::kGemm) {
    // The input as K = C_in rows of w·h columns, sharing its storage.
    Mat view = input;
    // Only the shape is flattened and the channel stride stays, so padding between channels does
    // no harm: a 10x6 input becomes 60 columns per channel.
    view.w = w * h;
    view.h = 1;
    NetOptions gemm_opt = opt;
    gemm_opt.blob_alloc = uncropped_top.allocator;
    Mat col;
    const int code = gemm_layer->forward(view, col, gemm_opt);
    if (code != 0)
      return code;
    // Counted in packed rows: 16 outputs at out_pack 4 with a 3x3 kernel give 4 * 9 = 36.
    const int rows = output_channels / out_pack * kernel_area();
    const int col_rows = col.dims == 2 ? col.h : col.dims == 3 ? col.c : 0;
    if (col.empty() || col.packing != out_pack || col.w != w * h || col_rows != rows) {
      vexa_log(kLogError, "Deconvolution %s: the gemm product is %dx%d at packing %d", name.c_str(),
               col.w, col_rows, col.packing);
      return -1;
    }
    g.col = static_cast<const float*>(col.data);
    // Rows of a 2-D product lie back to back, while those of a 3-D one are channels and may be
    // padded, so the step differs.
    g.col_row_step = (col.dims == 2 ? static_cast<size_t>(col.w) : col.cstep) * out_pack;
    kernels.scatter(g);
    // Activation has to wait until scatter has finished, because several kernel positions can add
    // into the same output and a nonlinear function of partial sums would differ. The direct
    // kernels apply it themselves.
    if (activation_layer) {
      const int activation_code = activation_layer->forward_in_place(uncropped_top, opt);
      if (activation_code != 0)
        return activation_code;
    }
  } else {
    g.weights = static_cast<const float*>(weight_data_packed.data);
    g.weights_cstep = weight_data_packed.cstep * in_pack * out_pack;
    kernels.direct(g);
  }
  // Without a crop both arguments name the same Mat.
  return cut_top_blob_padding(uncropped_top, top_blob, opt);
}

// Weights arrive as blobs, so kernel size and output count are taken from them on each call and
// the remaining parameters are copied from this layer.
int Deconvolution_simd::forward(const std::vector<Mat>& bottom_blobs,
                                std::vector<Mat>& top_blobs,
                                const NetOptions& opt) const {
  if (top_blobs.empty() || bottom_blobs.empty()) {
    vexa_log(kLogError, "Deconvolution %s: no input or output blob", name.c_str());
    return -1;
  }
  const Mat& bottom_blob = bottom_blobs[0];
  // The expected channel count comes from the blob itself, for example 8 groups at packing 4 give
  // 32, since no stored weights can supply it.
  if (check_input(bottom_blob, (bottom_blob.dims == 3 ? bottom_blob.c : 1) * bottom_blob.packing) !=
      0)
    return -1;
  Mat weights, bias;
  int out_channels = 0, kw = 0, kh = 0;
  int code = reorder_dynamic_weights(bottom_blobs, weights, bias, out_channels, kw, kh, opt);
  if (code != 0)
    return code;
  ParamDict pd;
  pd.set_int(0, out_channels);
  pd.set_int(1, kw);
  pd.set_int(11, kh);
  pd.set_int(2, dilation_w);
  pd.set_int(12, dilation_h);
  pd.set_int(3, stride_w);
  pd.set_int(13, stride_h);
  pd.set_int(4, pad_left);
  pd.set_int(15, pad_right);
  pd.set_int(14, pad_top);
  pd.set_int(16, pad_bottom);
  pd.set_int(18, output_pad_right);
  pd.set_int(19, output_pad_bottom);
  pd.set_int(20, output_w);
  pd.set_int(21, output_h);
  pd.set_int(5, has_bias);
  pd.set_int(6, weights.w);
  pd.set_int(9, activation_type);
  pd.set_array(10, activation_args);
  const Mat arrays[2] = {weights, bias};
  return run_layer_once(LayerType::Deconvolution, pd, arrays, bottom_blob, top_blobs[0], opt);
}

namespace sse2 {

namespace {

struct DeconvolutionLevelSse2 {
  using V4 = sse2::V4;
  using V8 = sse2::V4;
  using V16 = sse2::V4;
  // Equals the limit in the kernel record below, which caps the packings create_pipeline_at may
  // choose; the wider type names therefore alias the narrowest one.
  static constexpr int kMaxPacking = 4;
  static constexpr bool kFused = false;
  static constexpr bool kPairedFour = true;
};

void deconvolution_direct_sse2(const DeconvolutionGeometry& g) {
  deconvolution_kernels::direct<DeconvolutionLevelSse2>(g);
}

void deconvolution_scatter_sse2(const DeconvolutionGeometry& g) {
  deconvolution_kernels::scatter<DeconvolutionLevelSse2>(g);
}

// create_pipeline and forward both use this record, which keeps the prepared layout within what
// these kernels handle.
const DeconvolutionKernels kDeconvolutionKernelsSse2 = {4, &deconvolution_direct_sse2,
                                                        &deconvolution_scatter_sse2};

}  // namespace

Deconvolution_sse2::Deconvolution_sse2() = default;

Deconvolution_sse2::~Deconvolution_sse2() = default;

int Deconvolution_sse2::create_pipeline(const NetOptions& opt) {
  return create_pipeline_at(kDeconvolutionKernelsSse2.max_packing, opt);
}

int Deconvolution_sse2::forward(const Mat& bottom_blob,
                                Mat& top_blob,
                                const NetOptions& opt) const {
  return forward_at(kDeconvolutionKernelsSse2, bottom_blob, top_blob, opt);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
