// DeformableConv2D, the x86 classes' shared body (weights, sub-layers, the
// forward's head and paths), and the SSE2 class.
#include "nn_runtime/layer/x86/deformable_conv2d_x86.h"

#include "nn_runtime/layer/internal/checked_count.h"
#include "nn_runtime/layer/x86/internal/deformable_conv2d_kernels.h"
#include "nn_runtime/layer/x86/internal/level_sse2.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

DeformableConv2D_x86::DeformableConv2D_x86(int max_packing, const DeformableConv2DKernels& kernels)
    : activation_layer(nullptr),
      gemm_layer(nullptr),
      input_channels(0),
      in_pack(1),
      out_pack(1),
      max_packing_(max_packing),
      kernels_(kernels) {
  supports_packing = true;
}

DeformableConv2D_x86::~DeformableConv2D_x86() {
  delete activation_layer;
  delete gemm_layer;
}

int DeformableConv2D_x86::packing_for(int channels) const {
  for (int p = max_packing_; p >= 4; p /= 2) {
    if (channels % p == 0)
      return p;
  }
  return 1;
}

int DeformableConv2D_x86::create_pipeline(const NetOptions& opt) {
  // The first call moved the weights into their layout and released
  // weight_data: a second one keeps that layout.
  if (weight_data.empty() && (gemm_layer || !packed_weight_data.empty()))
    return 0;
  if (weight_data.empty()) {
    vexa_log(kLogError, "DeformableConv2D %s: no weights to lay out", name.c_str());
    return -1;
  }
  destroy_pipeline(opt);
  if (activation_type >= kActivationReLU && activation_type <= kActivationHardSwish) {
    activation_layer = new_activation_layer(activation_type, activation_params, opt);
    if (!activation_layer)
      return -100;
  }
  const int maxk = kernel_elements();
  // No kernel element reads a weight, and an output without channels fails
  // every forward: nothing to lay out.
  if (maxk == 0 || out_channels < 1) {
    out_pack = opt.packing_layout && out_channels > 0 ? packing_for(out_channels) : 1;
    return 0;
  }
  input_channels = weight_count / maxk / out_channels;
  // Weights that fit no whole input channel count are refused by every
  // forward (check_bottoms); there is nothing to lay out.
  if (input_channels < 1 || checked_count({input_channels, maxk, out_channels}) != weight_count)
    return 0;
  in_pack = opt.packing_layout ? packing_for(input_channels) : 1;
  out_pack = opt.packing_layout ? packing_for(out_channels) : 1;
  const int C = input_channels;

  if (opt.gemm_conv) {
    gemm_layer = new_cpu_layer(LayerType::Gemm);
    if (!gemm_layer)
      return -100;
    ParamDict pd;
    pd.set_int(2, 0);
    pd.set_int(3, 0);
    pd.set_int(4, 1);
    pd.set_int(5, 0);
    pd.set_int(6, 1);
    pd.set_int(7, out_channels);
    pd.set_int(8, 0);
    pd.set_int(9, C * maxk);
    pd.set_int(10, has_bias ? 1 : -1);
    pd.set_int(11, 1);
    // The product lands in the output at exactly the packing the forward
    // made it with, whatever the widest packing of the Gemm class.
    pd.set_int(12, out_pack);
    int code = gemm_layer->load_param(pd);
    if (code != 0)
      return code;

    // A's columns: input group, kernel element, lane (the row order of
    // sampled_columns).
    Mat a;
    a.create(C * maxk, out_channels, 4u, nullptr);
    if (a.empty())
      return -100;
    const float* w = static_cast<const float*>(weight_data.data);
    for (int o = 0; o < out_channels; o++) {
      float* row = static_cast<float*>(a.data) + static_cast<size_t>(o) * C * maxk;
      for (int c = 0; c < C; c++) {
        for (int t = 0; t < maxk; t++) {
          row[(c / in_pack * maxk + t) * in_pack + c % in_pack] =
              w[(static_cast<size_t>(o) * C + c) * maxk + t];
        }
      }
    }
    const Mat operands[2] = {a, has_bias ? bias_data : Mat()};
    MatArrayModelBin mb(operands);
    code = gemm_layer->load_model(mb);
    if (code == 0)
      code = gemm_layer->create_pipeline(opt);
    if (code != 0)
      return code;
  } else if (in_pack == 1 && out_pack == 1) {
    packed_weight_data = weight_data;
  } else {
    const int groups_in = C / in_pack;
    const int groups_out = out_channels / out_pack;
    packed_weight_data.create(groups_in, maxk, groups_out, 4u * in_pack * out_pack,
                              in_pack * out_pack, nullptr);
    if (packed_weight_data.empty())
      return -100;
    const size_t channel_floats = packed_weight_data.cstep * in_pack * out_pack;
    const float* w = static_cast<const float*>(weight_data.data);
    for (int o = 0; o < out_channels; o++) {
      float* dst = static_cast<float*>(packed_weight_data.data) + o / out_pack * channel_floats;
      for (int t = 0; t < maxk; t++) {
        for (int c = 0; c < C; c++) {
          dst[(static_cast<size_t>(t) * C + c) * out_pack + o % out_pack] =
              w[(static_cast<size_t>(o) * C + c) * maxk + t];
        }
      }
    }
  }
  weight_data.release();
  return 0;
}

int DeformableConv2D_x86::destroy_pipeline(const NetOptions& opt) {
  if (activation_layer) {
    activation_layer->destroy_pipeline(opt);
    delete activation_layer;
    activation_layer = nullptr;
  }
  if (gemm_layer) {
    gemm_layer->destroy_pipeline(opt);
    delete gemm_layer;
    gemm_layer = nullptr;
  }
  return 0;
}

int DeformableConv2D_x86::forward(const std::vector<Mat>& bottom_blobs,
                                  std::vector<Mat>& top_blobs,
                                  const NetOptions& opt) const {
  if (bottom_blobs.empty() || top_blobs.empty()) {
    vexa_log(kLogError, "DeformableConv2D %s: needs an input and a top", name.c_str());
    return -1;
  }
  const Mat& bottom = bottom_blobs[0];
  if (bottom.dims != 3 || bottom.packing < 1 || bottom.elemsize != 4u * bottom.packing) {
    vexa_log(kLogError, "DeformableConv2D %s takes a 3-D fp32 input", name.c_str());
    return -1;
  }
  const int channels = bottom.c * bottom.packing;
  int outw = 0;
  int outh = 0;
  if (int code = output_size(bottom.w, bottom.h, outw, outh))
    return code;
  if (int code = check_bottoms(bottom_blobs, channels, outw, outh))
    return code;
  const bool gemm_path = opt.gemm_conv;
  const int maxk = kernel_elements();
  if (maxk > 0 && (gemm_path ? gemm_layer == nullptr : packed_weight_data.empty())) {
    vexa_log(kLogError, "DeformableConv2D %s: the %s path was not prepared", name.c_str(),
             gemm_path ? "gemm" : "direct");
    return -1;
  }

  // The weights were laid out for in_pack; an input that comes otherwise
  // (a net run with other options) is brought to it.
  std::vector<Mat> bottoms = bottom_blobs;
  if (maxk > 0 && bottom.packing != in_pack) {
    NetOptions scratch = opt;
    scratch.blob_alloc = opt.temp_alloc;
    repack_mat(bottom, bottoms[0], in_pack, scratch);
    if (bottoms[0].empty() || bottoms[0].packing != in_pack)
      return -100;
  }
  const size_t in_element = bottoms[0].elemsize / bottoms[0].packing;

  Mat& top = top_blobs[0];
  top.create(outw, outh, out_channels / out_pack, in_element * out_pack, out_pack, opt.blob_alloc);
  if (top.empty())
    return -100;

  if (!gemm_path) {
    // Without kernel elements the kernel reads no sample: each output is
    // the activation of its bias.
    Mat samples;
    if (maxk > 0) {
      samples.create(2 * maxk * (input_channels + 1), 4u, opt.temp_alloc);
      if (samples.empty())
        return -100;
    }
    kernels_.direct(*this, bottoms, static_cast<float*>(samples.data), top);
    return 0;
  }
  if (maxk == 0) {
    // The product of no kernel element: the bias (or 0) in every position.
    const float* bias = has_bias ? static_cast<const float*>(bias_data.data) : nullptr;
    const size_t positions = static_cast<size_t>(outw) * outh;
    for (int q = 0; q < top.c; q++) {
      float* group = static_cast<float*>(top.data) + q * top.cstep * out_pack;
      for (size_t e = 0; e < positions; e++) {
        for (int l = 0; l < out_pack; l++)
          group[e * out_pack + l] = bias ? bias[q * out_pack + l] : 0.f;
      }
    }
    return activation_layer ? activation_layer->forward_in_place(top, opt) : 0;
  }

  Mat columns;
  columns.create(outw * outh, bottoms[0].c * maxk, in_element * in_pack, in_pack, opt.temp_alloc);
  if (columns.empty())
    return -100;
  kernels_.fill_columns(*this, bottoms, outw, outh, columns);

  // The product fills the output seen as one row of outw·outh positions per
  // channel group: same shape, allocator and packing, so Gemm keeps it.
  Mat product = top;
  product.w = outw * outh;
  product.h = 1;
  const void* storage = top.data;
  int code = gemm_layer->forward(columns, product, opt);
  if (code != 0)
    return code;
  if (product.data != storage) {
    vexa_log(kLogError, "DeformableConv2D %s: the product did not land in the output",
             name.c_str());
    return -1;
  }
  if (activation_layer)
    return activation_layer->forward_in_place(top, opt);
  return 0;
}

namespace sse2 {

namespace {

struct DeformLevel {
  static constexpr int kMaxPacking = 4;
  using V4 = sse2::V4;
  using V8 = sse2::V4;
  using V16 = sse2::V4;
};

const DeformableConv2DKernels kDeformableKernels = {
    &deformable_kernels::deformable_fill_columns<DeformLevel>,
    &deformable_kernels::deformable_direct<DeformLevel>};

}  // namespace

DeformableConv2D_sse2::DeformableConv2D_sse2() : DeformableConv2D_x86(4, kDeformableKernels) {}
DeformableConv2D_sse2::~DeformableConv2D_sse2() = default;

}  // namespace sse2

}  // namespace vexa
}  // namespace mirava
