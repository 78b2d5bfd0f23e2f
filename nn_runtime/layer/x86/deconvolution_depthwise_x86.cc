// DeconvolutionDepthWise, SSE2 (the baseline): the frame every level shares
// (DeconvolutionDepthWise_simd: the pipeline, the depthwise and grouped
// forwards, weights as inputs) and the SSE2 class with its gather at
// packings 4 and 1.
#include "nn_runtime/layer/x86/deconvolution_depthwise_x86.h"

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

// The widest of 16, 8 and 4 (up to `max_packing`) that divides `channels`,
// else 1; 1 without packing.
int choose_packing(int channels, int max_packing, bool packing) {
  if (!packing)
    return 1;
  // Widths are tried from the widest down, so the first that fits is the widest: 24 channels at
  // max_packing 16 skip 16 (remainder 8) and give 8, 12 channels give 4, and 6 channels fall
  // through to 1.
  for (int p : {16, 8, 4})
    if (p <= max_packing && channels % p == 0)
      return p;
  return 1;
}

// Channels [start, start + count) of a 3-D blob, sharing its storage
// without a reference (the blob outlives the view).
Mat deconvolution_depthwise_channels(const Mat& blob, int start, int count) {
  Mat view;
  // cstep and start both count packed channels' elements, so the byte offset needs elemsize, which
  // covers all lanes of one element; a scalar channel index must be divided by the packing before
  // it gets here.
  view.data = static_cast<unsigned char*>(blob.data) + blob.cstep * start * blob.elemsize;
  view.elemsize = blob.elemsize;
  view.packing = blob.packing;
  view.allocator = blob.allocator;
  view.dims = 3;
  view.w = blob.w;
  view.h = blob.h;
  view.d = 1;
  view.c = count;
  view.cstep = blob.cstep;
  return view;
}

}  // namespace

DeconvolutionDepthWise_simd::DeconvolutionDepthWise_simd()
    : prepared_(false),
      prepared_depthwise_(false),
      prepared_in_pack_(1),
      prepared_out_pack_(1),
      prepared_group_in_pack_(1),
      prepared_group_out_pack_(1) {
  supports_packing = true;
}

DeconvolutionDepthWise_simd::~DeconvolutionDepthWise_simd() {
  // The net calls destroy_pipeline first; this covers a layer deleted
  // without it.
  for (Layer* layer : group_layers)
    delete layer;
}

bool DeconvolutionDepthWise_simd::prepared_depthwise() const {
  return prepared_depthwise_;
}

int DeconvolutionDepthWise_simd::destroy_pipeline(const NetOptions& opt) {
  for (Layer* layer : group_layers) {
    layer->destroy_pipeline(opt);
    delete layer;
  }
  // Emptying the list keeps the destructor, or a second call, from deleting the same layers again.
  group_layers.clear();
  return 0;
}

// Builds whichever path the channel counts call for. prepared_ is set only after every step has
// succeeded, and the loaded weights are released just before it, so a failure leaves forward_at
// refusing to run while the weights are still there for another attempt.
int DeconvolutionDepthWise_simd::create_pipeline_at(int max_packing, const NetOptions& opt) {
  // The gather finds the input pixel of an output element by dividing by
  // the stride; the generic class computes a stride of 0.
  if (stride_x < 1 || stride_y < 1) {
    vexa_log(kLogError, "DeconvolutionDepthWise %s: stride %dx%d below 1", name.c_str(), stride_x,
             stride_y);
    return -1;
  }
  // Nothing is loaded to prepare in this mode; the vector forward builds a layer from the weight
  // blobs of each call.
  if (weights_as_inputs)
    return 0;
  // A second call finds the weights gone and keeps the prepared path (a
  // layer never loaded keeps none, and its forward refuses).
  if (weights.empty())
    return 0;
  destroy_pipeline(opt);
  packed_weights.release();
  prepared_ = false;
  const int cin = input_channels();
  const int cout_g = output_channels / group_count;
  const int cin_g = cin / group_count;
  const bool packing = opt.packing_layout;
  // One input and one output channel per group. The two channel counts are then equal, so the in
  // and out packings chosen below are equal too, which the depthwise branch of forward_at relies
  // on.
  prepared_depthwise_ = cin == group_count && output_channels == group_count;
  prepared_in_pack_ = choose_packing(cin, max_packing, packing);
  prepared_out_pack_ = choose_packing(output_channels, max_packing, packing);
  // A group may only allow a narrower packing than the whole blob: 32 channels in 4 groups at
  // max_packing 16 give a blob packing of 16 but a group packing of 8.
  prepared_group_in_pack_ = choose_packing(cin_g, max_packing, packing);
  prepared_group_out_pack_ = choose_packing(cout_g, max_packing, packing);
  if (prepared_depthwise_) {
    const int area = kernel_area();
    const int P = prepared_out_pack_;
    // Each kernel turned by 180 degrees (the gather walks it in the order
    // the scatter would run it back), one after another: at packing 1 the
    // packed kernels themselves, else packed per channel block, lane l of
    // block b's element t from channel b·P + l.
    Mat turned;
    turned.create(area * group_count, 4u, nullptr);
    if (turned.empty())
      return -100;
    const float* W = static_cast<const float*>(weights.data);
    float* R = static_cast<float*>(turned.data);
    // Reversing the flat index turns both axes at once: in a 3x3 kernel, t = 0 (top left) lands at
    // 8 (bottom right) and t = 4 stays in the centre.
    for (int k = 0; k < group_count; k++)
      for (int t = 0; t < area; t++)
        R[static_cast<size_t>(k) * area + (area - 1 - t)] = W[static_cast<size_t>(k) * area + t];
    if (P == 1) {
      packed_weights = turned;
    } else {
      // With one kernel per row, packing the rows interleaves P kernels: at P = 4, block 1 holds
      // position 0 of kernels 4 to 7, then position 1 of the same four, and so on.
      repack_mat(turned.reshape(area, group_count), packed_weights, P, opt);
      if (packed_weights.empty() || packed_weights.packing != P)
        return -100;
    }
  } else {
    const int code = create_group_layers(opt);
    if (code != 0) {
      // Layers made before the failing group are dropped, so the list holds either no layer or one
      // for each group; forward_grouped indexes it by group without checking.
      destroy_pipeline(opt);
      return code;
    }
  }
  // Both paths now hold their own copy of the weights. The biases must stay: the depthwise gather
  // reads them at each forward, and the group layers were given views into them.
  weights.release();
  prepared_ = true;
  return 0;
}

int DeconvolutionDepthWise_simd::create_group_layers(const NetOptions& opt) {
  const int area = kernel_area();
  const int cout_g = output_channels / group_count;
  const int cin_g = input_channels() / group_count;
  // Weights per group: 8 inputs and 4 outputs in 2 groups with a 3x3 kernel give 2 * 4 * 9 = 72
  // floats, so group 1 starts at float 72.
  const int block = cout_g * cin_g * area;
  float* all_weights = static_cast<float*>(weights.data);
  float* all_biases = static_cast<float*>(biases.data);
  for (int g = 0; g < group_count; g++) {
    // The group's weights copied; its biases a view into `biases`, which
    // outlives the group layers (destroy_pipeline and the destructor delete
    // them before the base releases it).
    const Mat weight_slice = Mat(block, all_weights + static_cast<size_t>(g) * block, 4u).clone();
    if (weight_slice.empty())
      return -100;
    const Mat bias_slice = has_bias ? Mat(cout_g, all_biases + g * cout_g, 4u) : Mat();
    Layer* layer = new_cpu_layer(LayerType::Deconvolution);
    if (!layer)
      return -100;
    // Listed before anything can fail, so that the caller's destroy_pipeline also frees a layer
    // whose loading or pipeline goes wrong.
    group_layers.push_back(layer);
    ParamDict pd;
    pd.set_int(0, cout_g);
    pd.set_int(1, kernel_width);
    pd.set_int(11, kernel_height);
    pd.set_int(2, dilation_x);
    pd.set_int(12, dilation_y);
    pd.set_int(3, stride_x);
    pd.set_int(13, stride_y);
    // The group layers get no crop and no target size, because forward_at cuts the assembled
    // output once for all groups; cropping here as well would give results that fail
    // forward_grouped's shape check.
    pd.set_int(4, 0);
    pd.set_int(14, 0);
    pd.set_int(18, extra_right);
    pd.set_int(19, extra_bottom);
    pd.set_int(5, has_bias);
    pd.set_int(6, block);
    // Bias and activation are done inside each group layer; forward_grouped applies neither.
    pd.set_int(9, activation);
    pd.set_array(10, activation_args);
    const Mat arrays[2] = {weight_slice, bias_slice};
    MatArrayModelBin mb(arrays);
    int code = layer->load_param(pd);
    if (code == 0)
      code = layer->load_model(mb);
    if (code == 0)
      code = layer->create_pipeline(opt);
    if (code != 0)
      return code;
  }
  return 0;
}

// Runs each group's layer on views of a shared input and output, changing the packing first where
// a group would otherwise begin inside a packed channel.
int DeconvolutionDepthWise_simd::forward_grouped(const Mat& input,
                                                 Mat& uncropped_top,
                                                 const NetOptions& opt) const {
  const int channels = input.c * input.packing;
  const int cin_g = channels / group_count;
  const int cout_g = output_channels / group_count;
  const int group_in = prepared_group_in_pack_;
  const int group_out = prepared_group_out_pack_;
  NetOptions temp_opt = opt;
  temp_opt.blob_alloc = opt.temp_alloc;
  Mat B = input;
  // With 16 channels at packing 16 and 2 groups, group 1 would start at lane 8 of the only packed
  // channel. Repacked to 8 there are two channels, and group 1 is channel 1 alone.
  if (group_in != input.packing) {
    repack_mat(input, B, group_in, temp_opt);
    if (B.empty() || B.packing != group_in)
      return -100;
  }
  // When the packings agree, V shares uncropped_top's storage and the groups write straight into
  // the final place; otherwise V becomes a scratch blob that is repacked after the loop.
  Mat V = uncropped_top;
  if (group_out != uncropped_top.packing) {
    V = Mat();
    V.create(uncropped_top.w, uncropped_top.h, output_channels / group_out, 4u * group_out,
             group_out, opt.temp_alloc);
    if (V.empty())
      return -100;
  }
  NetOptions group_opt = opt;
  // The group layers allocate from the allocator that the output views carry, so the blob they are
  // handed and the options agree and a layer can keep writing into its view.
  group_opt.blob_alloc = V.allocator;
  for (int g = 0; g < group_count; g++) {
    // The divisions are exact, since group_in divides cin_g and group_out divides cout_g.
    const Mat in = deconvolution_depthwise_channels(B, cin_g * g / group_in, cin_g / group_in);
    const Mat place =
        deconvolution_depthwise_channels(V, cout_g * g / group_out, cout_g / group_out);
    Mat out = place;
    const int code = group_layers[g]->forward(in, out, group_opt);
    if (code != 0)
      return code;
    // An unchanged data pointer means the layer wrote into the view, so its channels are already
    // in place.
    if (out.data == place.data)
      continue;
    // The group layer of another level chose another packing: bring its
    // result into the group's channels.
    Mat repacked = out;
    if (out.packing != group_out) {
      repack_mat(out, repacked, group_out, temp_opt);
      if (repacked.empty())
        return -100;
    }
    if (repacked.packing != group_out || repacked.c != place.c || repacked.w != place.w ||
        repacked.h != place.h) {
      vexa_log(kLogError, "DeconvolutionDepthWise %s: group %d gave a %dx%dx%d result",
               name.c_str(), g, repacked.w, repacked.h, repacked.c);
      return -1;
    }
    // Copied one channel at a time because the two blobs may have different channel steps; only
    // the w * h elements of each plane are moved.
    const size_t bytes = static_cast<size_t>(place.w) * place.h * place.elemsize;
    for (int q = 0; q < place.c; q++)
      std::memcpy(
          static_cast<unsigned char*>(place.data) + place.cstep * q * place.elemsize,
          static_cast<const unsigned char*>(repacked.data) + repacked.cstep * q * repacked.elemsize,
          bytes);
  }
  if (V.data != uncropped_top.data) {
    Mat repacked;
    repack_mat(V, repacked, uncropped_top.packing, opt);
    if (repacked.empty() || repacked.packing != uncropped_top.packing)
      return -100;
    // The parameter refers to either the caller's top blob or forward_at's local one, so this
    // assignment is what passes the repacked result back.
    uncropped_top = repacked;
  }
  return 0;
}

// Brings the input to the prepared packing, computes the uncropped output on the prepared path,
// then crops it. The kernels must come from the level whose max_packing was given to
// create_pipeline_at, since the packed weights have that layout.
int DeconvolutionDepthWise_simd::forward_at(const DeconvolutionDepthWiseKernels& kernels,
                                            const Mat& bottom_blob,
                                            Mat& top_blob,
                                            const NetOptions& opt) const {
  if (!prepared_) {
    vexa_log(kLogError, "DeconvolutionDepthWise %s: forward before create_pipeline", name.c_str());
    return -1;
  }
  if (check_input(bottom_blob, input_channels()) != 0)
    return -1;
  Mat input = bottom_blob;
  if (input.packing != prepared_in_pack_ || input.dims != 3) {
    NetOptions temp_opt = opt;
    temp_opt.blob_alloc = opt.temp_alloc;
    Mat repacked;
    repack_mat(bottom_blob.dims == 3
                   ? bottom_blob
                   : bottom_blob.reshape(bottom_blob.w, bottom_blob.h, 1, opt.temp_alloc),
               repacked, prepared_in_pack_, temp_opt);
    if (repacked.empty() || repacked.packing != prepared_in_pack_ || repacked.dims != 3)
      return -100;
    input = repacked;
  }
  int outw = 0, outh = 0;
  if (!full_output_size(input.w, input.h, kernel_width, kernel_height, outw, outh))
    return -1;
  const int out_pack = prepared_out_pack_;
  const DeconvolutionCrop amounts = crop();
  Mat local;
  // Without a crop the result is computed directly in top_blob; with one, it goes to a temporary
  // that cut_top_blob_padding reads from.
  Mat& uncropped_top = amounts.crops() ? local : top_blob;
  uncropped_top.create(outw, outh, output_channels / out_pack, 4u * out_pack, out_pack,
                       amounts.crops() ? opt.temp_alloc : opt.blob_alloc);
  if (uncropped_top.empty())
    return -100;
  if (prepared_depthwise_) {
    DeconvolutionGeometry g;
    std::memset(&g, 0, sizeof(g));
    g.input = static_cast<const float*>(input.data);
    // The geometry counts floats where Mat counts packed elements: a cstep of 100 at packing 8
    // becomes 800.
    g.input_cstep = input.cstep * out_pack;
    g.w = input.w;
    g.h = input.h;
    g.in_groups = input.c;
    g.in_pack = out_pack;
    g.output = static_cast<float*>(uncropped_top.data);
    g.output_cstep = uncropped_top.cstep * out_pack;
    g.outw = outw;
    g.outh = outh;
    g.out_groups = uncropped_top.c;
    g.out_pack = out_pack;
    g.kernel_w = kernel_width;
    g.kernel_h = kernel_height;
    g.dilation_w = dilation_x;
    g.dilation_h = dilation_y;
    g.stride_w = stride_x;
    g.stride_h = stride_y;
    g.weights = static_cast<const float*>(packed_weights.data);
    // One block is a whole kernel for out_pack channels, so a 3x3 kernel at packing 8 steps 72
    // floats.
    g.weights_cstep = static_cast<size_t>(kernel_area()) * out_pack;
    g.bias = biases.empty() ? nullptr : static_cast<const float*>(biases.data);
    g.activation_type = activation;
    const float* args =
        activation_args.empty() ? nullptr : static_cast<const float*>(activation_args.data);
    const size_t arg_count = activation_args.empty() ? 0u : activation_args.total();
    // Parameters the model does not supply are read as 0, without touching the null args pointer.
    g.activation_a0 = arg_count > 0 ? args[0] : 0.f;
    g.activation_a1 = arg_count > 1 ? args[1] : 0.f;
    g.activation_args = &activation_args;
    kernels.depthwise(g);
  } else {
    const int code = forward_grouped(input, uncropped_top, opt);
    if (code != 0)
      return code;
  }
  return cut_top_blob_padding(uncropped_top, top_blob, amounts, "DeconvolutionDepthWise", *this,
                              opt);
}

// Puts the weight blobs into the loaded layout, then runs a temporary layer that has this one's
// settings and the kernel size and output count found in the blobs.
int DeconvolutionDepthWise_simd::forward(const std::vector<Mat>& bottom_blobs,
                                         std::vector<Mat>& top_blobs,
                                         const NetOptions& opt) const {
  if (top_blobs.empty() || bottom_blobs.empty()) {
    vexa_log(kLogError, "DeconvolutionDepthWise %s: no input or output blob", name.c_str());
    return -1;
  }
  const Mat& bottom_blob = bottom_blobs[0];
  if (check_input(bottom_blob, (bottom_blob.dims == 3 ? bottom_blob.c : 1) * bottom_blob.packing) !=
      0)
    return -1;
  Mat reordered, bias;
  int outc = 0, kw = 0, kh = 0;
  int code = reorder_input_weights(bottom_blobs, reordered, bias, outc, kw, kh, opt);
  if (code != 0)
    return code;
  ParamDict pd;
  pd.set_int(0, outc);
  pd.set_int(1, kw);
  pd.set_int(11, kh);
  pd.set_int(2, dilation_x);
  pd.set_int(12, dilation_y);
  pd.set_int(3, stride_x);
  pd.set_int(13, stride_y);
  // Unlike the group layers, the one-shot layer gets the borders and target size, because it does
  // the whole job, cropping included.
  pd.set_int(4, border_left);
  pd.set_int(15, border_right);
  pd.set_int(14, border_top);
  pd.set_int(16, border_bottom);
  pd.set_int(18, extra_right);
  pd.set_int(19, extra_bottom);
  pd.set_int(20, target_width);
  pd.set_int(21, target_height);
  pd.set_int(5, has_bias);
  pd.set_int(6, reordered.w);
  pd.set_int(7, group_count);
  pd.set_int(9, activation);
  pd.set_array(10, activation_args);
  const Mat arrays[2] = {reordered, bias};
  return run_layer_once(LayerType::DeconvolutionDepthWise, pd, arrays, bottom_blob, top_blobs[0],
                        opt);
}

namespace sse2 {

namespace {

// Compile-time choices for the shared gather template. The wider vector names alias V4, as packing
// never exceeds 4 here, and SSE2 has no fused multiply-add.
struct DeconvolutionDepthWiseLevelSse2 {
  using V4 = sse2::V4;
  using V8 = sse2::V4;
  using V16 = sse2::V4;
  static constexpr int kMaxPacking = 4;
  static constexpr bool kFused = false;
  // The packed activation.
  using ActivationSteps = vector_math::LayerSteps;
};

void deconvolution_depthwise_gather_sse2(const DeconvolutionGeometry& g) {
  deconvolution_kernels::depthwise<DeconvolutionDepthWiseLevelSse2>(g);
}

// The packing limit must match kMaxPacking: create_pipeline packs by this number, and the gather
// is built for the other.
const DeconvolutionDepthWiseKernels kDeconvolutionDepthWiseKernelsSse2 = {
    4, &deconvolution_depthwise_gather_sse2};

}  // namespace

DeconvolutionDepthWise_sse2::DeconvolutionDepthWise_sse2() = default;

DeconvolutionDepthWise_sse2::~DeconvolutionDepthWise_sse2() = default;

int DeconvolutionDepthWise_sse2::create_pipeline(const NetOptions& opt) {
  return create_pipeline_at(kDeconvolutionDepthWiseKernelsSse2.max_packing, opt);
}

int DeconvolutionDepthWise_sse2::forward(const Mat& bottom_blob,
                                         Mat& top_blob,
                                         const NetOptions& opt) const {
  return forward_at(kDeconvolutionDepthWiseKernelsSse2, bottom_blob, top_blob, opt);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
