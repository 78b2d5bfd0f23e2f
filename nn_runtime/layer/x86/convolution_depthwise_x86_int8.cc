// The int8 path of the x86 ConvolutionDepthWise classes: one pipeline and
// forward for all four, each class handing in its level's kernels
// (convolution_depthwise_int8_x86.h).
//
// Depthwise layers keep their int8 weights at packing 8 (channels a
// multiple of 8 with `packing_layout`) or 1, and the forward brings the
// quantised input to that packing: packing 8 runs the packed loop, packing
// 1 the 3x3 kernels (stride 1 or 2, dilation 1, no activation or ReLU,
// which runs afterwards) or the plain loop. Grouped layers run their
// Convolution sub-layers on channel views of the quantised input.
#include <cstdint>
#include <cstring>
#include <vector>

#include "nn_runtime/layer/x86/convolution_depthwise_int8_x86.h"
#include "nn_runtime/layer/x86/convolution_depthwise_x86.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

namespace {

using DepthwiseInt8Kernel = void (*)(const Mat&, Mat&, const int8_t*, const float*, const float*);

// One level's kernels.
struct DepthwiseInt8Level {
  // The dequant kernels write floats and take one factor per channel; the requant kernels write
  // int8 and take two values per channel, the factor and the output scale. All four share one
  // signature, so the compiler cannot catch a mix-up.
  DepthwiseInt8Kernel k3s1_dequant;
  DepthwiseInt8Kernel k3s1_requant;
  DepthwiseInt8Kernel k3s2_dequant;
  DepthwiseInt8Kernel k3s2_requant;
  // Finishes the packed layer in one call, activation included; scales, bias and window geometry
  // travel in the DepthwiseInt8Loop record.
  void (*any_p8)(const Mat&, Mat&, const Mat&, const DepthwiseInt8Loop&);
  // Writes raw int32 sums for part of one output row; scaling, bias and activation are left to
  // depthwise_int8_any_p1.
  void (*row_sums_p1)(const int8_t*, int, int, const int*, int, const int8_t*, int32_t*);
};

// True only for one input and one output channel per group: group 8 with 8 inputs and 16 outputs
// counts as grouped. The pipeline asks with the weights' input channels and the forward with the
// blob's, and both must get the same answer for the prepared data to fit.
bool depthwise_int8_is_depthwise(const ConvolutionDepthWise& layer, int channels) {
  return channels == layer.group && layer.group == layer.output_channels;
}

// Prepares either the sub-layers of a grouped layer or the packed weights of a depthwise one, and
// records the choice in prepared_path and prepared_packing, which depthwise_int8_forward relies
// on. Returns the code of create_group_ops, or -100 when the repack fails.
int depthwise_int8_create_pipeline(ConvolutionDepthWise_x86& layer, const NetOptions& opt) {
  layer.prepared_path = ConvolutionDepthWise_x86::Path::kInt8;
  layer.prepared_packing = 1;
  if (!depthwise_int8_is_depthwise(layer, layer.weight_input_channels())) {
    // The code is held until after the release, so weight_data is dropped even when creating the
    // sub-layers failed.
    const int code = layer.create_group_ops(opt);
    layer.weight_data.release();
    return code;
  }
  const int maxk = layer.kernel_w * layer.kernel_h;
  if (layer.group % 8 == 0 && opt.packing_layout) {
    // Row r, element k: the bytes of channels 8r .. 8r + 7 at window
    // position k.
    const Mat rows = layer.weight_data.reshape(maxk, layer.group);
    // With a 3x3 window and 16 channels, the 9 x 16 bytes become 2 rows of 9 elements, each
    // element holding 8 channels.
    repack_mat(rows, layer.packed_weights, 8, opt);
    if (layer.packed_weights.empty() || layer.packed_weights.packing != 8)
      return -100;
    layer.prepared_packing = 8;
  } else {
    // At packing 1 the order stays as loaded: the weights of channel g start at maxk * g, which is
    // where depthwise_int8_any_p1 looks for them.
    layer.packed_weights = layer.weight_data;
  }
  layer.weight_data.release();
  return 0;
}

// A header over packed channels [first, first + count) of `m` (3-D),
// sharing its storage without holding it: `m` outlives the view.
Mat depthwise_int8_channels(const Mat& m, int first, int count) {
  Mat view;
  // cstep counts packed elements, so elemsize turns it into bytes: with cstep 64, elemsize 8 and
  // first 2 the view starts 1024 bytes in.
  view.data = static_cast<unsigned char*>(m.data) + m.cstep * m.elemsize * first;
  // A null count marks the storage as not owned, so destroying the view leaves the memory of `m`
  // alone.
  view.refcount = nullptr;
  view.elemsize = m.elemsize;
  view.packing = m.packing;
  view.allocator = m.allocator;
  view.dims = 3;
  view.w = m.w;
  view.h = m.h;
  view.d = 1;
  view.c = count;
  // Taken over from `m` and not computed as w * h, because channels may be padded apart.
  view.cstep = m.cstep;
  return view;
}

// Puts a sub-layer's output `got` into the view `want` when the sub-layer
// wrote elsewhere (another packing or storage of its own): -1 when the
// shapes differ, -100 when a repack fails.
int depthwise_int8_place(const Mat& got, const Mat& want, const NetOptions& opt) {
  // The sub-layer wrote straight into the view, so nothing has to move. The pointer alone would
  // not prove it: the same address with another packing or element size still holds a different
  // layout.
  if (got.data == want.data && got.packing == want.packing && got.elemsize == want.elemsize)
    return 0;
  Mat result = got;
  if (got.packing != want.packing) {
    NetOptions temp_opt = opt;
    // The repacked copy lives only until the memcpy below, so it comes from the scratch allocator.
    temp_opt.blob_alloc = opt.temp_alloc;
    repack_mat(got, result, want.packing, temp_opt);
    if (result.empty() || result.packing != want.packing)
      return -100;
  }
  // Compared only after the repack, since c counts packed channels: 16 channels are c 16 at
  // packing 1 but c 2 at packing 8.
  if (result.w != want.w || result.h != want.h || result.c != want.c ||
      result.elemsize != want.elemsize)
    return -1;
  // Only the w * h elements of each channel are copied, and each side steps by its own cstep, so
  // the two may be padded differently.
  const size_t plane = static_cast<size_t>(want.w) * want.h * want.elemsize;
  for (int q = 0; q < want.c; q++) {
    std::memcpy(static_cast<unsigned char*>(want.data) + want.cstep * want.elemsize * q,
                static_cast<const unsigned char*>(result.data) + result.cstep * result.elemsize * q,
                plane);
  }
  return 0;
}

// The plain loop at packing 1: every window, stride and dilation, the
// level's exact row sums finished one by one with the activation and (from
// mode 101) requantised as the generic class does.
void depthwise_int8_any_p1(const ConvolutionDepthWise_x86& layer,
                           const DepthwiseInt8Level& level,
                           const Mat& padded,
                           Mat& top,
                           const std::vector<int>& window_offsets) {
  // Bounds the stack buffer of sums; wider rows are handled in several pieces.
  constexpr int kChunk = 64;
  const int maxk = static_cast<int>(window_offsets.size());
  const bool requantize = layer.int8_scale_mode > 100;
  const int8_t* weights = static_cast<const int8_t*>(layer.packed_weights.data);
  const float* ws = static_cast<const float*>(layer.weight_int8_scales.data);
  const float* is = static_cast<const float*>(layer.input_int8_scales.data);
  const float* os = static_cast<const float*>(layer.output_int8_scales.data);
  const float* bias = layer.has_bias ? static_cast<const float*>(layer.bias_data.data) : nullptr;
  int32_t sums[kChunk];
  for (int g = 0; g < top.c; g++) {
    // One multiplier per channel, made from its weight and input scales, takes the integer sums
    // back to real values.
    const float factor = depthwise_int8_factor(ws[g], is[g]);
    const int8_t* k = weights + static_cast<size_t>(maxk) * g;
    const int8_t* channel = static_cast<const int8_t*>(padded.data) + padded.cstep * g;
    for (int i = 0; i < top.h; i++) {
      // Input bytes equal elements at packing 1, so the row start needs no elemsize: output row 2
      // at stride 2 over a width of 10 starts 40 bytes into the channel.
      const int8_t* row = channel + static_cast<size_t>(i) * layer.stride_h * padded.w;
      for (int j0 = 0; j0 < top.w; j0 += kChunk) {
        // The last piece may be short: a width of 150 runs as 64, 64 and 22.
        const int count = top.w - j0 < kChunk ? top.w - j0 : kChunk;
        level.row_sums_p1(row + static_cast<size_t>(j0) * layer.stride_w, count, layer.stride_w,
                          window_offsets.data(), maxk, k, sums);
        for (int u = 0; u < count; u++) {
          // The order matters: bias and activation work on real values, so they come after the
          // factor and before the output scale. Requantising first would add the bias in the wrong
          // units.
          float v = static_cast<float>(sums[u]) * factor;
          if (bias)
            v += bias[g];
          v = apply_activation_scalar(v, layer.activation_type, layer.activation_args);
          // An index in elements, not bytes, so it serves the int8 and the float output alike.
          const size_t at = top.cstep * g + static_cast<size_t>(i) * top.w + j0 + u;
          if (requantize)
            static_cast<int8_t*>(top.data)[at] = depthwise_int8_requantize(v * os[g]);
          else
            static_cast<float*>(top.data)[at] = v;
        }
      }
    }
  }
}

// Runs a depthwise layer on input already padded and in the prepared packing. It creates the
// output, then takes one of three routes: a 3x3 kernel, the plain loop at packing 1, or the packed
// loop. Returns -100 if the output cannot be allocated, otherwise 0 or the code of the ReLU layer.
int depthwise_int8_depthwise(const ConvolutionDepthWise_x86& layer,
                             const DepthwiseInt8Level& level,
                             const Mat& padded,
                             Mat& top_blob,
                             const NetOptions& opt) {
  const int packing = padded.packing;
  // Integer division drops positions where the window would overrun: width 10, kernel 3, dilation
  // 1 and stride 2 give (10 - 2 - 1) / 2 + 1 = 4 columns. With dilation 2 it is (10 - 4 - 1) / 2 +
  // 1 = 3.
  const int outw = (padded.w - layer.dilation_w * (layer.kernel_w - 1) - 1) / layer.stride_w + 1;
  const int outh = (padded.h - layer.dilation_h * (layer.kernel_h - 1) - 1) / layer.stride_h + 1;
  const bool requantize = layer.int8_scale_mode > 100;
  // An element spans all lanes: at packing 8 it takes 8 bytes for int8 output and 32 for float.
  const size_t elemsize = (requantize ? 1u : 4u) * static_cast<size_t>(packing);
  top_blob.create(outw, outh, layer.output_channels / packing, elemsize, packing, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  const float* ws = static_cast<const float*>(layer.weight_int8_scales.data);
  const float* is = static_cast<const float*>(layer.input_int8_scales.data);
  const float* os = static_cast<const float*>(layer.output_int8_scales.data);
  const float* bias = layer.has_bias ? static_cast<const float*>(layer.bias_data.data) : nullptr;

  // Unequal strides become 0, which matches neither 3x3 kernel and so sends the layer to the
  // general loops.
  const int stride = layer.stride_w == layer.stride_h ? layer.stride_w : 0;
  // The kernels leave a fused ReLU to activation_layer.
  const bool relu_after = layer.activation_type == 1 && layer.activation_layer != nullptr;
  // A ReLU without an activation_layer object fails the last test and goes to the plain loop,
  // which applies the activation itself.
  if (packing == 1 && layer.kernel_w == 3 && layer.kernel_h == 3 && layer.dilation_w == 1 &&
      layer.dilation_h == 1 && (stride == 1 || stride == 2) &&
      (layer.activation_type == 0 || relu_after)) {
    const int channels = layer.output_channels;
    // The layout follows the kernel kind: requantising interleaves pairs, so channel 3 has its
    // factor at 6 and its output scale at 7, while dequantising puts its factor at 3.
    std::vector<float> scales(static_cast<size_t>(channels) * (requantize ? 2 : 1));
    for (int g = 0; g < channels; g++) {
      const float factor = depthwise_int8_factor(ws[g], is[g]);
      if (requantize) {
        scales[2 * g] = factor;
        scales[2 * g + 1] = os[g];
      } else {
        scales[g] = factor;
      }
    }
    const DepthwiseInt8Kernel kernel = stride == 1
                                           ? (requantize ? level.k3s1_requant : level.k3s1_dequant)
                                           : (requantize ? level.k3s2_requant : level.k3s2_dequant);
    kernel(padded, top_blob, static_cast<const int8_t*>(layer.packed_weights.data), bias,
           scales.data());
    // ReLU may follow requantisation because zero stays zero under a positive scale: -0.3 at
    // output scale 10 becomes -3 and then 0, the same as clamping first.
    return relu_after ? layer.activation_layer->forward_in_place(top_blob, opt) : 0;
  }

  // Distances from the window's first element, counted in elements of padded. At width 10 and
  // dilation 2, row 1 and column 2 of a 3x3 window give 1 * 2 * 10 + 2 * 2 = 24.
  std::vector<int> window_offsets(static_cast<size_t>(layer.kernel_w) * layer.kernel_h);
  for (int i = 0; i < layer.kernel_h; i++)
    for (int j = 0; j < layer.kernel_w; j++)
      window_offsets[static_cast<size_t>(i) * layer.kernel_w + j] =
          i * layer.dilation_h * padded.w + j * layer.dilation_w;
  if (packing == 1) {
    depthwise_int8_any_p1(layer, level, padded, top_blob, window_offsets);
    return 0;
  }
  const float* args = static_cast<const float*>(layer.activation_args.data);
  const int arg_count = static_cast<int>(layer.activation_args.total());
  DepthwiseInt8Loop loop = {};
  // The record only borrows its pointers, this one from a local vector, so it must not be used
  // after the call below.
  loop.window_offsets = window_offsets.data();
  loop.maxk = static_cast<int>(window_offsets.size());
  loop.stride_w = layer.stride_w;
  loop.stride_h = layer.stride_h;
  loop.weight_scales = ws;
  loop.input_scales = is;
  // Null stands for float output here, matching the element size chosen for top_blob.
  loop.output_scales = requantize ? os : nullptr;
  loop.bias = bias;
  loop.activation_type = layer.activation_type;
  // Activations with fewer than two arguments get 0 for the rest, and args is not read past its
  // count.
  loop.activation_a0 = arg_count > 0 ? args[0] : 0.f;
  loop.activation_a1 = arg_count > 1 ? args[1] : 0.f;
  level.any_p8(padded, top_blob, layer.packed_weights, loop);
  return 0;
}

// Runs each group's Convolution on views of one shared padded input and one shared output, then
// repacks the output if the groups needed a narrower packing than top_blob. Sub-layer codes are
// passed on at the first failure, before top_blob is assigned.
int depthwise_int8_grouped(const ConvolutionDepthWise_x86& layer,
                           const Mat& bottom_blob,
                           Mat& top_blob,
                           const NetOptions& opt) {
  const int channels = bottom_blob.c * bottom_blob.packing;
  const int channels_g = channels / layer.group;
  const int num_output_g = layer.output_channels / layer.group;
  const bool requantize = layer.int8_scale_mode > 100;
  // A float output is packed by 4 at most, an int8 one by 8.
  const int widest_out = requantize ? 8 : 4;
  auto out_packing = [&](int count) {
    // Twelve channels pack by 4 as floats, but stay at packing 1 as int8 because 12 is no multiple
    // of 8.
    return opt.packing_layout && count % widest_out == 0 ? widest_out : 1;
  };
  // Decided by the channels of one group, because each view must start on a whole packed channel:
  // 16 channels in 4 groups of 4 need packing 1, although the blob as a whole would fit packing 8.
  const int group_packing = opt.packing_layout && channels_g % 8 == 0 ? 8 : 1;
  const int top_packing = out_packing(layer.output_channels);
  // May be narrower than top_packing: 8 float outputs in 4 groups give 4 for the whole blob, but 1
  // for each group of 2.
  const int group_out_packing = out_packing(num_output_g);
  // Guards the indexing in the loop below, which needs one sub-layer per group.
  if (static_cast<int>(layer.group_ops.size()) != layer.group) {
    vexa_log(kLogError, "ConvolutionDepthWise %s: the grouped int8 path was not prepared",
             layer.name.c_str());
    return -1;
  }

  Mat padded;
  if (int code = layer.int8_padded_input(bottom_blob, group_packing, opt, padded))
    return code;
  const int outw = (padded.w - layer.dilation_w * (layer.kernel_w - 1) - 1) / layer.stride_w + 1;
  const int outh = (padded.h - layer.dilation_h * (layer.kernel_h - 1) - 1) / layer.stride_h + 1;
  const size_t scalar = requantize ? 1u : 4u;
  Mat out;
  // Memory comes from the output allocator only when `out` itself becomes top_blob; otherwise it
  // is scratch for the final repack.
  out.create(outw, outh, layer.output_channels / group_out_packing,
             scalar * static_cast<size_t>(group_out_packing), group_out_packing,
             group_out_packing == top_packing ? opt.blob_alloc : opt.temp_alloc);
  if (out.empty())
    return -100;
  NetOptions group_opt = opt;
  // Gives the sub-layers the allocator that the output views carry. One that still writes
  // elsewhere is handled by depthwise_int8_place.
  group_opt.blob_alloc = out.allocator;
  for (int g = 0; g < layer.group; g++) {
    // Both divisions are exact because group_packing divides channels_g: with 16 channels per
    // group at packing 8, group 3 starts at packed channel 6 and spans 2.
    const Mat bottom_g =
        depthwise_int8_channels(padded, g * channels_g / group_packing, channels_g / group_packing);
    const Mat want = depthwise_int8_channels(out, g * num_output_g / group_out_packing,
                                             num_output_g / group_out_packing);
    // A second header, since the sub-layer may redirect top_g to other storage while `want` must
    // keep naming the destination.
    Mat top_g = want;
    int code = layer.group_ops[static_cast<size_t>(g)]->forward(bottom_g, top_g, group_opt);
    if (code == 0)
      code = depthwise_int8_place(top_g, want, opt);
    if (code != 0)
      return code;
  }
  if (group_out_packing == top_packing) {
    top_blob = out;
    return 0;
  }
  repack_mat(out, top_blob, top_packing, opt);
  return top_blob.empty() || top_blob.packing != top_packing ? -100 : 0;
}

// Checks that the pipeline and options fit int8 before touching data, then branches on the blob's
// real channel count. The checks return -1; later codes come from padding or from the chosen path.
int depthwise_int8_forward(const ConvolutionDepthWise_x86& layer,
                           const DepthwiseInt8Level& level,
                           const Mat& bottom_blob,
                           Mat& top_blob,
                           const NetOptions& opt) {
  if (layer.prepared_path != ConvolutionDepthWise_x86::Path::kInt8) {
    vexa_log(kLogError, "ConvolutionDepthWise %s: the int8 path was not prepared",
             layer.name.c_str());
    return -1;
  }
  if (!opt.int8_inference) {
    vexa_log(kLogError, "ConvolutionDepthWise %s: int8 weights need int8_inference",
             layer.name.c_str());
    return -1;
  }
  if (layer.check_int8_input(bottom_blob) != 0)
    return -1;
  // int8 blobs come at packing 1 or 8; no loop reads another.
  if (bottom_blob.elemsize == static_cast<size_t>(bottom_blob.packing) &&
      bottom_blob.packing != 1 && bottom_blob.packing != 8) {
    // Reached only by one-byte blobs, whose elemsize equals their packing. A float blob at packing
    // 4 has elemsize 16, so this test lets it through.
    vexa_log(kLogError, "ConvolutionDepthWise %s: an int8 input at packing %d", layer.name.c_str(),
             bottom_blob.packing);
    return -1;
  }
  // c counts packed channels, so c 2 at packing 8 is compared with the group count as 16.
  if (!depthwise_int8_is_depthwise(layer, bottom_blob.c * bottom_blob.packing))
    return depthwise_int8_grouped(layer, bottom_blob, top_blob, opt);
  // The input comes to the packing the weights were prepared for.
  Mat padded;
  if (int code = layer.int8_padded_input(bottom_blob, layer.prepared_packing, opt, padded))
    return code;
  return depthwise_int8_depthwise(layer, level, padded, top_blob, opt);
}

}  // namespace

// Defines both int8 members for one class, with the kernels of its own namespace. The table is
// filled by position, so its entries must keep the field order of DepthwiseInt8Level; being
// static, it is built once and shared by all layers of the class.
#define MIRAVA_VEXA_CONVOLUTION_DEPTHWISE_INT8(ns, Name)                                           \
  int ns::Name::create_pipeline_int8(const NetOptions& opt) {                                      \
    return depthwise_int8_create_pipeline(*this, opt);                                             \
  }                                                                                                \
  int ns::Name::forward_int8(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const { \
    static const DepthwiseInt8Level level = {                                                      \
        ns::depthwise_int8_k3s1_p1_dequant, ns::depthwise_int8_k3s1_p1_requant,                    \
        ns::depthwise_int8_k3s2_p1_dequant, ns::depthwise_int8_k3s2_p1_requant,                    \
        ns::depthwise_int8_any_p8,          ns::depthwise_int8_row_sums_p1};                       \
    return depthwise_int8_forward(*this, level, bottom_blob, top_blob, opt);                       \
  }

MIRAVA_VEXA_CONVOLUTION_DEPTHWISE_INT8(sse2, ConvolutionDepthWise_sse2)
MIRAVA_VEXA_CONVOLUTION_DEPTHWISE_INT8(avx, ConvolutionDepthWise_avx)
MIRAVA_VEXA_CONVOLUTION_DEPTHWISE_INT8(fma, ConvolutionDepthWise_fma)
MIRAVA_VEXA_CONVOLUTION_DEPTHWISE_INT8(avx512, ConvolutionDepthWise_avx512)

#undef MIRAVA_VEXA_CONVOLUTION_DEPTHWISE_INT8

}  // namespace vexa
}  // namespace mirava
