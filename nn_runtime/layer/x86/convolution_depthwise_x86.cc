// ConvolutionDepthWise: the pipeline, grouped path and vector forward the
// x86 classes share, and the SSE2 class (4 lanes, a product then a sum).
#include "nn_runtime/layer/x86/convolution_depthwise_x86.h"

#include <cstdint>
#include <cstring>

#include "nn_runtime/layer/convolution.h"
#include "nn_runtime/layer/convolution1d.h"
#include "nn_runtime/layer/internal/checked_count.h"
#include "nn_runtime/layer/x86/internal/convolution_depthwise_kernels.h"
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

// A header over `count` packed channels of `m` from packed channel `first`,
// sharing its storage without holding it (no reference count): it lives
// only while `m` does.
Mat depthwise_channel_view(const Mat& m, int first, int count) {
  Mat view;
  // cstep counts packed elements, so the byte offset also multiplies by elemsize. With packing 4
  // (16 bytes per element), cstep 100 and `first` 2, the view starts 3200 bytes in.
  view.data = static_cast<unsigned char*>(m.data) + m.cstep * m.elemsize * first;
  view.refcount = nullptr;
  view.elemsize = m.elemsize;
  view.packing = m.packing;
  view.allocator = m.allocator;
  view.dims = 3;
  view.w = m.w;
  view.h = m.h;
  view.d = 1;
  view.c = count;
  // The parent's channel step is kept rather than recomputed from w and h, because any padding
  // between the parent's channels has to be stepped over in the view too.
  view.cstep = m.cstep;
  return view;
}

// Copies the float channels of `src` (any packing) into `dst` (any
// packing) from scalar channel `first` on; the plane sizes match.
void depthwise_scatter_channels(const Mat& src, Mat& dst, int first) {
  const size_t plane = static_cast<size_t>(src.w) * src.h;
  const int channels = src.c * src.packing;
  for (int ch = 0; ch < channels; ch++) {
    // Scalar channel ch sits in packed channel ch / packing at lane ch % packing. With packing 4,
    // channel 6 starts at float cstep · 4 + 2, and its next pixel is 4 floats further on.
    const float* from = static_cast<const float*>(src.data) +
                        src.cstep * src.packing * (ch / src.packing) + ch % src.packing;
    // `first` need not be a multiple of dst's packing. A group starting at channel 4 of a
    // packing-8 blob fills lanes 4 and up of packed channel 0 and leaves the other lanes as they
    // are.
    const int to_ch = first + ch;
    float* to = static_cast<float*>(dst.data) + dst.cstep * dst.packing * (to_ch / dst.packing) +
                to_ch % dst.packing;
    for (size_t i = 0; i < plane; i++)
      to[i * dst.packing] = from[i * src.packing];
  }
}

}  // namespace

// The path starts as kNone, so a forward before create_pipeline is refused instead of reading
// unprepared weights. The packings of 1 are placeholders that create_pipeline replaces on the
// float path.
ConvolutionDepthWise_x86::ConvolutionDepthWise_x86(int max_packing)
    : activation_layer(nullptr),
      prepared_path(Path::kNone),
      prepared_packing(1),
      prepared_out_packing(1),
      max_packing_(max_packing) {
  supports_packing = true;
}

ConvolutionDepthWise_x86::~ConvolutionDepthWise_x86() {
  // destroy_pipeline deletes the sub-layers; a layer torn down without it
  // must not leak them.
  NetOptions opt;
  // Called from a destructor, this runs this class's own destroy_pipeline, because the derived
  // part is already gone. The level classes declare no override, so nothing of theirs is skipped.
  destroy_pipeline(opt);
}

// Tries the widest packing first and halves it down to 4. With a maximum of 16, 24 channels give
// 8, 20 give 4 and 6 give 1.
int ConvolutionDepthWise_x86::packing_for(int channels, const NetOptions& opt) const {
  if (!opt.packing_layout)
    return 1;
  // Packings of 16, 8 and 4 lanes; no class packs by 2.
  for (int p = max_packing_; p >= 4; p /= 2)
    if (channels % p == 0)
      return p;
  return 1;
}

ConvolutionDepthWise_x86::Window ConvolutionDepthWise_x86::window() const {
  // Ruling out unequal sides, unequal strides and dilation first lets the tests below look at the
  // width and the horizontal stride alone. A 3x3 window at stride 3 passes here and still ends as
  // kOther.
  if (kernel_w != kernel_h || dilation_w != 1 || dilation_h != 1 || stride_w != stride_h)
    return Window::kOther;
  if (kernel_w == 3 && stride_w == 1)
    return Window::kK3S1;
  if (kernel_w == 3 && stride_w == 2)
    return Window::kK3S2;
  if (kernel_w == 5 && stride_w == 1)
    return Window::kK5S1;
  if (kernel_w == 5 && stride_w == 2)
    return Window::kK5S2;
  return Window::kOther;
}

// The offsets depend on the bordered row width, which is known only once an input arrives, so they
// are built during a forward and not in create_pipeline.
Mat ConvolutionDepthWise_x86::window_offsets(int w) const {
  Mat offsets;
  offsets.create(kernel_w * kernel_h, sizeof(int));
  if (offsets.empty())
    return offsets;
  int* offset = static_cast<int*>(offsets.data);
  // Entries follow the weights' row-major window order. For a 3-wide window with dilation 2 both
  // ways on rows of 10, row 1, column 2 gives 1 · 2 · 10 + 2 · 2 = 24.
  for (int i = 0; i < kernel_h; i++)
    for (int j = 0; j < kernel_w; j++)
      offset[static_cast<size_t>(i) * kernel_w + j] = i * dilation_h * w + j * dilation_w;
  return offsets;
}

float ConvolutionDepthWise_x86::activation_arg(int i) const {
  // An absent array, entries that are not 4 bytes wide, or too few of them all read as 0. With one
  // stored float, argument 1 gives 0.
  if (activation_args.empty() || activation_args.elemsize != 4u ||
      static_cast<int>(activation_args.total()) <= i)
    return 0.f;
  return static_cast<const float*>(activation_args.data)[i];
}

const float* ConvolutionDepthWise_x86::bias_pointer() const {
  return bias_data.empty() ? nullptr : static_cast<const float*>(bias_data.data);
}

int ConvolutionDepthWise_x86::run_activation(Mat& top_blob, const NetOptions& opt) const {
  return activation_layer ? activation_layer->forward_in_place(top_blob, opt) : 0;
}

int ConvolutionDepthWise_x86::create_pipeline(const NetOptions& options) {
  // What the pipeline makes lives as long as the layer, longer than the
  // pools a net hands its forwards: it comes from the heap.
  NetOptions opt = options;
  opt.blob_alloc = nullptr;
  opt.temp_alloc = nullptr;
  // Nothing is prepared and the path stays as it was. Such a layer runs through the vector
  // forward, which builds a layer from the weight blob on each call.
  if (weights_from_input)
    return 0;
  // The float pipeline releases weight_data: a second one needs a new
  // load_model.
  if (weight_data.empty()) {
    vexa_log(kLogError, "ConvolutionDepthWise %s: no weights to prepare", name.c_str());
    return -1;
  }
  if (weight_data.elemsize == 1u && !opt.int8_inference)
    return check_int8_weights(opt);
  // Types outside this range leave activation_layer null, which run_activation treats as nothing
  // to do and reports as 0.
  if (activation_type >= kActivationReLU && activation_type <= kActivationHardSwish) {
    activation_layer = new_activation_layer(activation_type, activation_args, opt);
    if (!activation_layer) {
      vexa_log(kLogError, "ConvolutionDepthWise %s: no layer for activation type %d", name.c_str(),
               activation_type);
      return -1;
    }
  }
  if (weight_data.elemsize == 1u) {
    prepared_path = Path::kInt8;
    return create_pipeline_int8(opt);
  }

  const int maxk = kernel_w * kernel_h;
  // Recovers the input channels from the weight count, which is maxk · inputs per group · outputs
  // per group · group. With 576 weights, group 4, a 3x3 window and 16 outputs: 576 / 4 / 9 / 4 = 4
  // inputs per group, so 16 channels. The group must not exceed the output channels, or the last
  // divisor is 0.
  const int channels = group * (weight_count / group / maxk / (output_channels / group));
  prepared_out_packing = packing_for(output_channels, opt);
  if (channels != group || group != output_channels) {
    prepared_packing = packing_for(channels, opt);
    const int code = create_group_ops(opt);
    if (code != 0)
      return code;
    prepared_path = Path::kGroupOps;
  } else {
    // Input and output channel counts are equal in this branch, so this packing equals
    // prepared_out_packing, and the kernels can read and write the same lanes.
    prepared_packing = packing_for(channels, opt);
    const Window shape = window();
    if (prepared_packing > 1) {
      // One row per channel makes the repack join whole channels lane by lane. For 8 channels, a
      // 3x3 window and packing 4, the result is 2 rows of 9 elements with 4 lanes each.
      const Mat flat = weight_data.reshape(maxk, group);
      repack_mat(flat, packed_weights, prepared_packing, opt);
      if (packed_weights.empty() || packed_weights.packing != prepared_packing)
        return -100;
      prepared_path = Path::kDepthwise;
    } else if (shape == Window::kK3S1 || shape == Window::kK3S2) {
      // At packing 1 the loaded order, one window after another, is already what the kernels read,
      // so no repack is needed.
      packed_weights = weight_data;
      prepared_path = Path::kDepthwise;
    } else {
      // At packing 1 there are kernels for just the two 3x3 windows. A 5x5 window over 7 channels
      // therefore becomes 7 Convolutions of one input and one output each.
      const int code = create_group_ops(opt);
      if (code != 0)
        return code;
      prepared_path = Path::kGroupOps;
    }
  }
  // Reached only when a float path is fully prepared. A failure above returns earlier and keeps
  // the weights, while the int8 branch has already returned with weight_data still in place.
  weight_data.release();
  return 0;
}

int ConvolutionDepthWise_x86::create_group_ops(const NetOptions& opt) {
  const int maxk = kernel_w * kernel_h;
  const int channels = group * (weight_count / group / maxk / (output_channels / group));
  const int channels_g = channels / group;
  const int num_output_g = output_channels / group;
  // Weights per group, counted in values and not bytes. A 3x3 window with 4 inputs and 4 outputs
  // per group gives 144.
  const int n = maxk * channels_g * num_output_g;
  // Sub-layers left by an earlier call are torn down first, so the list ends with one entry per
  // group and none of the old ones leak.
  for (Layer* op : group_ops) {
    op->destroy_pipeline(opt);
    delete op;
  }
  group_ops.clear();
  group_ops.reserve(static_cast<size_t>(group));
  for (int g = 0; g < group; g++) {
    Mat weight_g;
    weight_g.create(n, weight_data.elemsize);
    if (weight_g.empty())
      return -100;
    // Groups lie one after another in weight_data, so group g starts at value g · n. Scaling by
    // elemsize lets the same copy serve 4-byte floats and 1-byte int8 weights.
    std::memcpy(weight_g.data,
                static_cast<const unsigned char*>(weight_data.data) +
                    weight_data.elemsize * static_cast<size_t>(g) * n,
                weight_data.elemsize * static_cast<size_t>(n));
    Mat bias_g;
    // Bias values are floats in group order. With 4 outputs per group, group 2 takes floats 8 to
    // 11.
    if (has_bias)
      bias_g = Mat(num_output_g, static_cast<float*>(bias_data.data) + g * num_output_g, 4u);

    Layer* op = new_cpu_layer(LayerType::Convolution);
    if (!op) {
      vexa_log(kLogError, "ConvolutionDepthWise %s: no Convolution layer for the groups",
               name.c_str());
      return -1;
    }
    // The list takes ownership before anything can fail, so a sub-layer that does not load or
    // prepare is still deleted by destroy_pipeline.
    group_ops.push_back(op);
    op->name = name;
    ParamDict pd;
    // The keys of a vertical setting are those of the horizontal one plus 10: 1 and 11 for the
    // kernel, 2 and 12 for dilation, 3 and 13 for stride, 4 and 14 for padding.
    pd.set_int(0, num_output_g);
    pd.set_int(1, kernel_w);
    pd.set_int(11, kernel_h);
    pd.set_int(2, dilation_w);
    pd.set_int(12, dilation_h);
    pd.set_int(3, stride_w);
    pd.set_int(13, stride_h);
    // This layer borders the input before the sub-layers see it.
    pd.set_int(4, 0);
    pd.set_int(14, 0);
    pd.set_int(5, has_bias);
    pd.set_int(6, n);
    pd.set_int(8, int8_scale_mode);
    // The activation is fused into each sub-layer, which is why forward_group_ops does not call
    // run_activation afterwards.
    pd.set_int(9, activation_type);
    pd.set_array(10, activation_args);
    // Each later step runs only while `code` is 0, so the first failure skips the rest and reaches
    // the single log line below.
    int code = op->load_param(pd);

    // Five slots cover the fullest case: weights, bias, weight scales, input scale and output
    // scale. The records are loaded by position, so an absent one is left out and not stored as an
    // empty blob.
    Mat records[5];
    int count = 0;
    records[count++] = weight_g;
    if (has_bias)
      records[count++] = bias_g;
    if (code == 0 && int8_scale_mode != 0) {
      Mat weight_scales;
      weight_scales.create(num_output_g, 4u);
      if (weight_scales.empty())
        return -100;
      // This layer keeps one weight scale per group, while the sub-layer is given one per output,
      // so the group's value is repeated num_output_g times.
      const float scale = static_cast<const float*>(weight_int8_scales.data)[g];
      for (int i = 0; i < num_output_g; i++)
        static_cast<float*>(weight_scales.data)[i] = scale;
      records[count++] = weight_scales;
      records[count++] = Mat(1, static_cast<float*>(input_int8_scales.data) + g, 4u);
      // Modes above 100 requantise the result, so the sub-layer also needs the group's output
      // scale.
      if (int8_scale_mode > 100)
        records[count++] = Mat(1, static_cast<float*>(output_int8_scales.data) + g, 4u);
    }
    if (code == 0) {
      MatArrayModelBin mb(records);
      code = op->load_model(mb);
    }
    if (code == 0)
      code = op->create_pipeline(opt);
    if (code != 0) {
      vexa_log(kLogError, "ConvolutionDepthWise %s: the Convolution of group %d failed (%d)",
               name.c_str(), g, code);
      return code;
    }
  }
  return 0;
}

// Safe to repeat: the activation pointer is nulled and the list cleared, so the destructor's call
// after an explicit one finds nothing to delete.
int ConvolutionDepthWise_x86::destroy_pipeline(const NetOptions& opt) {
  if (activation_layer) {
    activation_layer->destroy_pipeline(opt);
    delete activation_layer;
    activation_layer = nullptr;
  }
  for (Layer* op : group_ops) {
    op->destroy_pipeline(opt);
    delete op;
  }
  group_ops.clear();
  // Without its sub-layers and activation the prepared path cannot run.
  prepared_path = Path::kNone;
  return 0;
}

int ConvolutionDepthWise_x86::forward(const Mat& bottom_blob,
                                      Mat& top_blob,
                                      const NetOptions& opt) const {
  switch (prepared_path) {
    case Path::kNone:
      vexa_log(kLogError, "ConvolutionDepthWise %s: forward before create_pipeline", name.c_str());
      return -1;
    case Path::kInt8:
      return forward_int8(bottom_blob, top_blob, opt);
    case Path::kDepthwise:
    case Path::kGroupOps:
      break;
  }
  // A float blob has 4 bytes per lane, for example 32 at packing 8. Int8 or half-precision
  // elements fail this size test.
  if (bottom_blob.empty() || bottom_blob.dims != 3 || bottom_blob.packing < 1 ||
      bottom_blob.elemsize != 4u * static_cast<size_t>(bottom_blob.packing)) {
    vexa_log(kLogError, "ConvolutionDepthWise %s: the input must be a 3-D single-precision blob",
             name.c_str());
    return -1;
  }
  const int maxk = kernel_w * kernel_h;
  // Uses the stored weight_count, because weight_data itself has been released by now.
  const int channels = group * (weight_count / group / maxk / (output_channels / group));
  if (bottom_blob.c * bottom_blob.packing != channels) {
    vexa_log(kLogError, "ConvolutionDepthWise %s: %d input channels for weights of %d",
             name.c_str(), bottom_blob.c * bottom_blob.packing, channels);
    return -1;
  }

  // Intermediate repacks draw from the temporary allocator; the top blob alone takes
  // opt.blob_alloc.
  NetOptions temp_opt = opt;
  temp_opt.blob_alloc = opt.temp_alloc;
  // The weights were laid out for prepared_packing; an input at another
  // packing is brought to it.
  Mat input = bottom_blob;
  if (bottom_blob.packing != prepared_packing) {
    repack_mat(bottom_blob, input, prepared_packing, temp_opt);
    if (input.empty() || input.packing != prepared_packing)
      return -100;
  }
  const int out_pack = prepared_out_packing;
  Convolution border;
  set_border_geometry(border);
  Mat padded;
  if (int code = border.pad_bottom_blob_own_kernel(input, padded, opt))
    return code;
  // The border layer may hand back another packing (it unpacks what it
  // cannot pad in place).
  if (padded.packing != prepared_packing) {
    Mat repacked;
    repack_mat(padded, repacked, prepared_packing, temp_opt);
    if (repacked.empty() || repacked.packing != prepared_packing)
      return -100;
    padded = repacked;
  }
  // The span of the dilated window: 3 taps at dilation 2 cover 5 pixels. The 1LL keeps the product
  // from overflowing an int.
  const long long dkw = 1LL * dilation_w * (kernel_w - 1) + 1;
  const long long dkh = 1LL * dilation_h * (kernel_h - 1) + 1;
  // Must come before the size formula, since integer division truncates toward zero: width 4 with
  // span 5 at stride 2 would give -1 / 2 + 1 = 1 output read past the row.
  if (padded.w < dkw || padded.h < dkh)
    return -100;
  // Counts the window positions that fit completely. Width 10, span 5 and stride 2 give 5 / 2 + 1
  // = 3, and the last pixel is unused.
  const int outw = static_cast<int>((padded.w - dkw) / stride_w + 1);
  const int outh = static_cast<int>((padded.h - dkh) / stride_h + 1);
  top_blob.create(outw, outh, output_channels / out_pack, 4u * out_pack, out_pack, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  if (prepared_path == Path::kDepthwise)
    return forward_depthwise(padded, top_blob, opt);
  return forward_group_ops(padded, top_blob, opt);
}

int ConvolutionDepthWise_x86::forward_group_ops(const Mat& padded,
                                                Mat& top_blob,
                                                const NetOptions& opt) const {
  const int elempack = padded.packing;
  const int out_elempack = top_blob.packing;
  const int channels = padded.c * elempack;
  const int channels_g = channels / group;
  const int num_output_g = output_channels / group;
  // The sub-layers take views at the packing a group's channel count
  // allows (1 for a Convolution class without packed blobs).
  const bool sub_packs = !group_ops.empty() && group_ops[0]->supports_packing;
  NetOptions rule_opt = opt;
  // The packing rule follows what create_pipeline prepared, not the options of this call. If 4
  // divides a group's channels it also divides the total, so two prepared packings of 1 mean no
  // group could be packed either.
  rule_opt.packing_layout = prepared_packing > 1 || prepared_out_packing > 1;
  const int g_elempack = sub_packs ? packing_for(channels_g, rule_opt) : 1;
  const int out_g_elempack = sub_packs ? packing_for(num_output_g, rule_opt) : 1;

  NetOptions temp_opt = opt;
  temp_opt.blob_alloc = opt.temp_alloc;
  Mat input = padded;
  // A group must start on a packed-channel boundary to be viewed. With 8 channels at packing 8 in
  // 2 groups of 4, the second group would begin at lane 4, so the input goes down to packing 4.
  if (elempack > g_elempack) {
    repack_mat(padded, input, g_elempack, temp_opt);
    if (input.empty() || input.packing != g_elempack)
      return -100;
  }
  // When the packings agree, the sub-layers write straight into the top; otherwise a temporary
  // blob at the group packing takes its place.
  Mat output = top_blob;
  if (out_g_elempack < out_elempack) {
    output.create(top_blob.w, top_blob.h, output_channels / out_g_elempack, 4u * out_g_elempack,
                  out_g_elempack, opt.temp_alloc);
    if (output.empty())
      return -100;
  }
  NetOptions sub_opt = opt;
  // The views carry this same allocator, so a sub-layer that creates its top requests storage from
  // the allocator the view already names.
  sub_opt.blob_alloc = output.allocator;
  for (int g = 0; g < group; g++) {
    // The packing divides channels_g, so both quotients are exact. With 8 channels per group at
    // packing 4, group 3 starts at packed channel 6 and spans 2.
    const Mat bottom_g =
        depthwise_channel_view(input, channels_g * g / g_elempack, channels_g / g_elempack);
    Mat top_g = depthwise_channel_view(output, num_output_g * g / out_g_elempack,
                                       num_output_g / out_g_elempack);
    const void* in_place = top_g.data;
    const int code = group_ops[static_cast<size_t>(g)]->forward(bottom_g, top_g, sub_opt);
    if (code != 0)
      return code;
    // A sub-layer that chose another output packing wrote a blob of its
    // own; its channels are copied into place.
    if (top_g.data != in_place) {
      // The shape is checked before the copy, because depthwise_scatter_channels trusts its
      // arguments and would otherwise read or write out of range.
      if (top_g.empty() || top_g.w != output.w || top_g.h != output.h ||
          top_g.c * top_g.packing != num_output_g || top_g.elemsize != 4u * top_g.packing)
        return -1;
      depthwise_scatter_channels(top_g, output, num_output_g * g);
    }
  }
  if (output.data != top_blob.data) {
    Mat repacked;
    // Passes opt and not temp_opt, so the blob that becomes the top comes from the caller's blob
    // allocator.
    repack_mat(output, repacked, out_elempack, opt);
    if (repacked.empty() || repacked.packing != out_elempack)
      return -100;
    top_blob = repacked;
  }
  return 0;
}

// Takes the input, the weights and, with has_bias, the bias as blobs 0, 1 and 2. Kernel size and
// output count come from the weight blob's shape; stride, dilation, padding and group come from
// this layer.
int ConvolutionDepthWise_x86::forward(const std::vector<Mat>& bottom_blobs,
                                      std::vector<Mat>& top_blobs,
                                      const NetOptions& opt) const {
  if (bottom_blobs.size() < (has_bias ? 3u : 2u) || top_blobs.empty()) {
    vexa_log(kLogError, "ConvolutionDepthWise %s: the weight or bias blob is missing",
             name.c_str());
    return -1;
  }
  const Mat& weight_blob = bottom_blobs[1];
  if (weight_blob.empty() || weight_blob.packing < 1 ||
      weight_blob.elemsize != 4u * static_cast<size_t>(weight_blob.packing)) {
    vexa_log(kLogError, "ConvolutionDepthWise %s: the weight blob is not single precision",
             name.c_str());
    return -1;
  }
  const int kw = weight_blob.w;
  const int kh = weight_blob.dims >= 2 ? weight_blob.h : 1;
  // Packed channels times lanes gives the scalar output count: 2 channels at packing 4 are 8
  // outputs. A weight blob of fewer than 3 dimensions counts as one output.
  const int num_output = weight_blob.dims >= 3 ? weight_blob.c * weight_blob.packing : 1;
  // Plain floats, whatever the blobs' packing.
  const Mat weights = conv_family::flatten_scalars(weight_blob, opt);
  if (weights.empty())
    return -100;
  Mat bias;
  if (has_bias) {
    const Mat& bias_blob = bottom_blobs[2];
    if (bias_blob.empty() || bias_blob.packing < 1 ||
        bias_blob.elemsize != 4u * static_cast<size_t>(bias_blob.packing)) {
      vexa_log(kLogError, "ConvolutionDepthWise %s: the bias blob is not single precision",
               name.c_str());
      return -1;
    }
    bias = conv_family::flatten_scalars(bias_blob, opt);
    if (bias.empty())
      return -100;
  }

  ParamDict pd;
  pd.set_int(0, num_output);
  pd.set_int(1, kw);
  pd.set_int(11, kh);
  pd.set_int(2, dilation_w);
  pd.set_int(12, dilation_h);
  pd.set_int(3, stride_w);
  pd.set_int(13, stride_h);
  // Padding is passed on unchanged, unlike in create_group_ops, because the one-shot layer
  // receives the unbordered input.
  pd.set_int(4, pad_left);
  pd.set_int(15, pad_right);
  pd.set_int(14, pad_top);
  pd.set_int(16, pad_bottom);
  pd.set_float(18, pad_value);
  pd.set_int(5, has_bias);
  pd.set_int(6, static_cast<int>(conv_family::scalar_count(weights)));
  pd.set_int(7, group);
  pd.set_int(8, int8_scale_mode);
  pd.set_int(9, activation_type);
  pd.set_array(10, activation_args);
  // Without a bias the second record is an empty Mat, and key 5 tells the layer not to expect one.
  const Mat records[] = {weights, bias};
  return run_layer_once(LayerType::ConvolutionDepthWise, pd, records, bottom_blobs[0], top_blobs[0],
                        opt, name);
}

namespace sse2 {

namespace {

// The dedicated kernels of this level under their names: the written-once
// templates (internal/convolution_depthwise_kernels.h) at this level's widths.
constexpr auto depthwise_any_p4 = depthwise_kernels::depthwise_any<V4, true>;
constexpr auto depthwise_k3s1_p1 = depthwise_kernels::depthwise_k3_p1<V4, 1>;
// After the lane type, the arguments are window side, stride, output rows per step and the widest
// column block: here 3x3, stride 1, one row, up to 8 columns.
constexpr auto depthwise_k3s1_p4 = depthwise_kernels::depthwise_window<V4, 3, 1, 1, 8>;
constexpr auto depthwise_k3s2_p1 = depthwise_kernels::depthwise_k3_p1<V4, 2>;
constexpr auto depthwise_k3s2_p4 = depthwise_kernels::depthwise_window<V4, 3, 2, 2, 4>;
constexpr auto depthwise_k5s1_p4 = depthwise_kernels::depthwise_window<V4, 5, 1, 2, 4>;
constexpr auto depthwise_k5s2_p4 = depthwise_kernels::depthwise_window<V4, 5, 2, 2, 4>;

}  // namespace

ConvolutionDepthWise_sse2::ConvolutionDepthWise_sse2() : ConvolutionDepthWise_x86(kMaxPacking) {}

ConvolutionDepthWise_sse2::~ConvolutionDepthWise_sse2() = default;

int ConvolutionDepthWise_sse2::forward_depthwise(const Mat& padded,
                                                 Mat& top_blob,
                                                 const NetOptions& opt) const {
  const float* bias = bias_pointer();
  if (prepared_packing == 1) {
    // Only the two 3x3 windows reach packing 1 on this path, since create_pipeline sends the
    // others to group ops, so the else branch can assume stride 2.
    if (window() == Window::kK3S1)
      depthwise_k3s1_p1(padded, top_blob, static_cast<const float*>(packed_weights.data), bias);
    else
      depthwise_k3s2_p1(padded, top_blob, static_cast<const float*>(packed_weights.data), bias);
    return run_activation(top_blob, opt);
  }
  switch (window()) {
    case Window::kK3S1:
      depthwise_k3s1_p4(padded, top_blob, packed_weights, bias);
      break;
    case Window::kK3S2:
      depthwise_k3s2_p4(padded, top_blob, packed_weights, bias);
      break;
    case Window::kK5S1:
      depthwise_k5s1_p4(padded, top_blob, packed_weights, bias);
      break;
    case Window::kK5S2:
      depthwise_k5s2_p4(padded, top_blob, packed_weights, bias);
      break;
    case Window::kOther: {
      const Mat offsets = window_offsets(padded.w);
      if (offsets.empty())
        return -100;
      depthwise_any_p4(padded, top_blob, packed_weights, has_bias ? bias : nullptr,
                       static_cast<const int*>(offsets.data), kernel_w * kernel_h, stride_w,
                       stride_h, activation_type, activation_arg(0), activation_arg(1));
      // Returns without run_activation because the loop was given the activation and has applied
      // it. A second pass would change results: a leaky slope of 0.1 would take -1 to -0.01
      // instead of -0.1.
      return 0;
    }
  }
  return run_activation(top_blob, opt);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
