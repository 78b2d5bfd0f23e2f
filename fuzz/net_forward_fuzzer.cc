// A downloaded model run once: the param text and weights as the net_param
// target reads them, then one extraction on a small input, so that the
// layers' load checks and their shape checks at forward time meet damaged
// models. Input: a big-endian 16-bit length, that many bytes of param text,
// five shape bytes (dims 1–4, then w, h, d, c, each 1–64 after folding), a
// byte whose lowest bit turns packing on, then the weights.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "fuzz/fuzz_net.h"
#include "fuzz/fuzz_target.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer/batch_norm.h"
#include "nn_runtime/layer/bias.h"
#include "nn_runtime/layer/convolution1d.h"
#include "nn_runtime/layer/convolution3d.h"
#include "nn_runtime/layer/convolution_depthwise.h"
#include "nn_runtime/layer/convolution_depthwise1d.h"
#include "nn_runtime/layer/deconvolution.h"
#include "nn_runtime/layer/deconvolution1d.h"
#include "nn_runtime/layer/deconvolution3d.h"
#include "nn_runtime/layer/deconvolution_depthwise.h"
#include "nn_runtime/layer/deformable_conv2d.h"
#include "nn_runtime/layer/dequantize.h"
#include "nn_runtime/layer/diag.h"
#include "nn_runtime/layer/einsum.h"
#include "nn_runtime/layer/embed.h"
#include "nn_runtime/layer/gemm.h"
#include "nn_runtime/layer/group_norm.h"
#include "nn_runtime/layer/gru.h"
#include "nn_runtime/layer/inner_product.h"
#include "nn_runtime/layer/interp.h"
#include "nn_runtime/layer/layer_norm.h"
#include "nn_runtime/layer/memory_data.h"
#include "nn_runtime/layer/multi_head_attention.h"
#include "nn_runtime/layer/padding.h"
#include "nn_runtime/layer/pooling.h"
#include "nn_runtime/layer/pooling1d.h"
#include "nn_runtime/layer/pooling3d.h"
#include "nn_runtime/layer/prelu.h"
#include "nn_runtime/layer/prior_box.h"
#include "nn_runtime/layer/psroi_pooling.h"
#include "nn_runtime/layer/quantize.h"
#include "nn_runtime/layer/roi_align.h"
#include "nn_runtime/layer/roi_pooling.h"
#include "nn_runtime/layer/scale.h"
#include "nn_runtime/layer/tile.h"
#include "nn_runtime/net.h"
#include "nn_runtime/runtime_hooks.h"

namespace {

void quiet_sink(int, const char*, va_list) {}

constexpr long long kMaxWeights = 65536;

// The runtime's blobs come from this allocation: beyond 1 GiB it answers as
// a machine out of memory would, so that a damaged model asking for a huge
// blob meets the layers' allocation-failure paths instead of the sanitizer's
// size limit.
constexpr size_t kMaxAllocation = size_t{1} << 30;

void* capped_malloc(size_t size) {
  return size > kMaxAllocation ? nullptr : std::malloc(size);
}

// The product of |factors|, or LLONG_MAX when it overflows (the model's
// values are any int, so a product of three or more can).
long long product(std::initializer_list<long long> factors) {
  long long result = 1;
  for (long long factor : factors) {
    if (__builtin_mul_overflow(result, factor, &result))
      return LLONG_MAX;
  }
  return result;
}

// Spans of the 1-D family (kernel extent, strides, pads, requested widths)
// up to 4 Ki positions: longer ones only cost memory.
constexpr long long kMaxSpan = 4096;

// Adaptive pooling sizes up to twice the floats one allocation holds: above
// every output the layers can allocate, so the filter hides no size they
// accept (their bins multiply an output index by the input's extent, which
// needs outputs far past the 64-position inputs to reach an int's limit).
constexpr long long kMaxAdaptiveOutputs =
    2 * static_cast<long long>(kMaxAllocation / sizeof(float));

bool small_span(long long kernel,
                long long dilation,
                long long stride,
                long long pad_left,
                long long pad_right) {
  return kernel * dilation <= kMaxSpan && stride <= kMaxSpan && pad_left <= kMaxSpan &&
         pad_right <= kMaxSpan;
}

// Weight arrays up to 64 Ki elements, Tile repeats up to 16 times: larger
// ones only cost memory.
bool small_weights(const mirava::vexa::Layer* layer) {
  using namespace mirava::vexa;
  switch (layer->typeindex) {
    case LayerType::MemoryData: {
      const auto* m = static_cast<const MemoryData*>(layer);
      const long long count = product({m->shape_w ? m->shape_w : 1, m->shape_h ? m->shape_h : 1,
                                       m->shape_d ? m->shape_d : 1, m->shape_c ? m->shape_c : 1});
      return count >= -kMaxWeights && count <= kMaxWeights;
    }
    case LayerType::Padding:
      return static_cast<const Padding*>(layer)->channel_value_count <= kMaxWeights;
    case LayerType::BatchNorm:
      return static_cast<const BatchNorm*>(layer)->channels <= kMaxWeights;
    case LayerType::Bias:
      return static_cast<const Bias*>(layer)->bias_count <= kMaxWeights;
    case LayerType::PReLU:
      return static_cast<const PReLU*>(layer)->slope_count <= kMaxWeights;
    case LayerType::Scale:
      return static_cast<const Scale*>(layer)->scale_data_size <= kMaxWeights;
    case LayerType::Quantize:
      return static_cast<const Quantize*>(layer)->scale_count <= kMaxWeights;
    case LayerType::Dequantize: {
      const auto* d = static_cast<const Dequantize*>(layer);
      return d->scale_count <= kMaxWeights && d->bias_count <= kMaxWeights;
    }
    case LayerType::Gemm: {
      const auto* g = static_cast<const Gemm*>(layer);
      return 1LL * g->constantM * g->constantK <= kMaxWeights &&
             1LL * g->constantN * g->constantK <= kMaxWeights &&
             1LL * g->constantM * g->constantN <= kMaxWeights;
    }
    case LayerType::Embed:
      return static_cast<const Embed*>(layer)->weight_count <= kMaxWeights;
    case LayerType::Convolution1D: {
      const auto* l = static_cast<const Convolution1D*>(layer);
      return l->weight_count <= kMaxWeights && l->out_channels <= kMaxWeights &&
             small_span(l->kernel_w, l->dilation_w, l->stride_w, l->pad_left, l->pad_right);
    }
    case LayerType::ConvolutionDepthWise1D: {
      const auto* l = static_cast<const ConvolutionDepthWise1D*>(layer);
      return l->weight_count <= kMaxWeights && l->out_channels <= kMaxWeights &&
             small_span(l->kernel_w, l->dilation_w, l->stride_w, l->pad_left, l->pad_right);
    }
    case LayerType::ConvolutionDepthWise: {
      const auto* l = static_cast<const ConvolutionDepthWise*>(layer);
      return l->weight_count <= kMaxWeights && l->output_channels <= kMaxWeights &&
             small_span(l->kernel_w, l->dilation_w, l->stride_w, l->pad_left, l->pad_right) &&
             small_span(l->kernel_h, l->dilation_h, l->stride_h, l->pad_top, l->pad_bottom);
    }
    case LayerType::Deconvolution1D:
    case LayerType::DeconvolutionDepthWise1D: {
      const auto* l = static_cast<const Deconvolution1D*>(layer);
      return l->weight_count <= kMaxWeights && l->out_channels <= kMaxWeights &&
             small_span(l->kernel_w, l->dilation_w, l->stride_w, l->output_pad_right, l->output_w);
    }
    case LayerType::DeformableConv2D: {
      const auto* l = static_cast<const DeformableConv2D*>(layer);
      return l->weight_count <= kMaxWeights && l->out_channels <= kMaxWeights &&
             small_span(l->kernel_w, l->dilation_w, l->stride_w, l->pad_left, l->pad_right) &&
             small_span(l->kernel_h, l->dilation_h, l->stride_h, l->pad_top, l->pad_bottom);
    }
    case LayerType::Convolution3D:
    case LayerType::ConvolutionDepthWise3D: {
      const auto* l = static_cast<const Convolution3D*>(layer);
      return l->weight_count <= kMaxWeights && l->out_channels <= kMaxWeights &&
             small_span(l->kernel_w, l->dilation_w, l->stride_w, l->pad_left, l->pad_right) &&
             small_span(l->kernel_h, l->dilation_h, l->stride_h, l->pad_top, l->pad_bottom) &&
             small_span(l->kernel_d, l->dilation_d, l->stride_d, l->pad_front, l->pad_behind);
    }
    case LayerType::Deconvolution: {
      // The full-size result: at most 64 input positions a stride apart, a
      // kernel (up to 64 from a weight blob) a dilation apart, and the
      // output_pad, on each axis; up to 64 Ki positions.
      const auto* l = static_cast<const Deconvolution*>(layer);
      const long long span_w = 64LL * l->stride_w + 64LL * l->dilation_w +
                               1LL * l->kernel_w * l->dilation_w + l->output_pad_right;
      const long long span_h = 64LL * l->stride_h + 64LL * l->dilation_h +
                               1LL * l->kernel_h * l->dilation_h + l->output_pad_bottom;
      return l->weight_count <= kMaxWeights && l->output_channels <= 64 && span_w <= 65536 &&
             span_h <= 65536 && product({span_w, span_h}) <= 65536;
    }
    case LayerType::DeconvolutionDepthWise: {
      // As Deconvolution: the full-size result up to 64 Ki positions.
      const auto* l = static_cast<const DeconvolutionDepthWise*>(layer);
      const long long span_w = 64LL * l->stride_x + 64LL * l->dilation_x +
                               1LL * l->kernel_width * l->dilation_x + l->extra_right;
      const long long span_h = 64LL * l->stride_y + 64LL * l->dilation_y +
                               1LL * l->kernel_height * l->dilation_y + l->extra_bottom;
      return l->weight_count <= kMaxWeights && l->output_channels <= 64 &&
             1LL * l->group_count * 64 <= 4096 && span_w <= 65536 && span_h <= 65536 &&
             product({span_w, span_h}) <= 65536;
    }
    case LayerType::Deconvolution3D:
    case LayerType::DeconvolutionDepthWise3D: {
      // The full-size result is the product of three spans.
      const auto* l = static_cast<const Deconvolution3D*>(layer);
      return l->weight_count <= kMaxWeights && l->out_channels <= 64 &&
             small_span(l->kernel_w, l->dilation_w, l->stride_w, l->output_pad_right, 0) &&
             small_span(l->kernel_h, l->dilation_h, l->stride_h, l->output_pad_bottom, 0) &&
             small_span(l->kernel_d, l->dilation_d, l->stride_d, l->output_pad_behind, 0) &&
             product({l->kernel_w, l->dilation_w, l->stride_w, l->kernel_h, l->dilation_h,
                      l->stride_h, l->kernel_d, l->dilation_d, l->stride_d}) <= kMaxSpan;
    }
    case LayerType::Pooling3D: {
      const auto* l = static_cast<const Pooling3D*>(layer);
      return small_span(l->kernel_w, 1, l->stride_w, l->pad_left, l->pad_right) &&
             small_span(l->kernel_h, 1, l->stride_h, l->pad_top, l->pad_bottom) &&
             small_span(l->kernel_d, 1, l->stride_d, l->pad_front, l->pad_behind) &&
             product({l->kernel_w, l->kernel_h, l->kernel_d}) <= kMaxSpan &&
             product({l->adaptive_w, l->adaptive_h, l->adaptive_d}) <= kMaxAdaptiveOutputs;
    }
    case LayerType::Einsum: {
      // Every output element walks every summed letter: few letters only.
      const auto* l = static_cast<const Einsum*>(layer);
      size_t letters = 0;
      for (const std::string& token : l->lhs_tokens)
        letters += token.size();
      return letters <= 8;
    }
    case LayerType::Pooling: {
      // An adaptive side that keeps the input's is at most 64.
      const auto adaptive_side = [](int side) {
        return side == Pooling::kKeepSize ? 64LL : static_cast<long long>(side);
      };
      // Each output reads a whole window: the padded plane (an input side
      // up to 64, pads at most a kernel when computed) times the window,
      // up to 4 Mi reads a plane.
      const auto padded_side = [](int kernel, int before, int after) {
        return 64LL + (before < 0 ? kernel : before) + (after < 0 ? kernel : after);
      };
      const auto* l = static_cast<const Pooling*>(layer);
      return small_span(l->kernel_w, 1, l->stride_w, l->pad_left, l->pad_right) &&
             small_span(l->kernel_h, 1, l->stride_h, l->pad_top, l->pad_bottom) &&
             product({padded_side(l->kernel_w, l->pad_left, l->pad_right),
                      padded_side(l->kernel_h, l->pad_top, l->pad_bottom), l->kernel_w,
                      l->kernel_h}) <= (1LL << 22) &&
             product({adaptive_side(l->adaptive_out_w), adaptive_side(l->adaptive_out_h)}) <=
                 kMaxAdaptiveOutputs;
    }
    case LayerType::Pooling1D: {
      const auto* l = static_cast<const Pooling1D*>(layer);
      return small_span(l->kernel_w, 1, l->stride_w, l->pad_left, l->pad_right) &&
             l->adaptive_w <= kMaxAdaptiveOutputs;
    }
    case LayerType::InnerProduct:
      return static_cast<const InnerProduct*>(layer)->weight_count <= kMaxWeights;
    case LayerType::Tile: {
      // The repeats multiply the input's size; more only cost memory.
      const auto* t = static_cast<const Tile*>(layer);
      long long product = t->tile_count;
      const int* list = static_cast<const int*>(t->repeat_list.data);
      for (int i = 0; list && i < t->repeat_list.w; i++)
        product *= list[i] < 0 ? 1 : list[i];
      return product <= 16;
    }
    // Attention, normalisation and the gated recurrent unit.
    case LayerType::LayerNorm:
      return static_cast<const LayerNorm*>(layer)->norm_size <= kMaxWeights;
    case LayerType::GroupNorm:
      return static_cast<const GroupNorm*>(layer)->channel_count <= kMaxWeights;
    case LayerType::GRU: {
      const auto* g = static_cast<const GRU*>(layer);
      return g->input_weight_size <= kMaxWeights &&
             6LL * g->hidden_size * g->hidden_size <= kMaxWeights;
    }
    case LayerType::MultiHeadAttention: {
      const auto* a = static_cast<const MultiHeadAttention*>(layer);
      return 1LL * a->model_dim * a->model_dim <= kMaxWeights &&
             1LL * a->model_dim * a->key_dim <= kMaxWeights &&
             1LL * a->model_dim * a->value_dim <= kMaxWeights;
    }
    // ROIAlign: bins times samples per bin make its output and its sample
    // table; at most 4096 bins of up to 16 × 16 samples, a region at most
    // four times the input's scale (the adaptive grid follows its size).
    case LayerType::ROIAlign: {
      const auto* r = static_cast<const ROIAlign*>(layer);
      return 1LL * r->output_width * r->output_height <= 4096 && r->bin_samples <= 16 &&
             std::fabs(r->coord_scale) <= 4.f;
    }
    // Diag: a vector of w values becomes a (w + |k|)-square matrix.
    case LayerType::Diag:
      return std::abs(static_cast<const Diag*>(layer)->diagonal) <= kMaxSpan;
    // ROIPooling and PSROIPooling: the pooled grid sizes the output.
    case LayerType::ROIPooling: {
      const auto* r = static_cast<const ROIPooling*>(layer);
      return 1LL * r->pooled_width * r->pooled_height <= 4096;
    }
    case LayerType::PSROIPooling: {
      const auto* r = static_cast<const PSROIPooling*>(layer);
      return product({r->output_width, r->output_height, r->output_channels}) <= kMaxWeights;
    }
    // PriorBox: boxes per position times up to 64 × 64 positions.
    case LayerType::PriorBox: {
      const auto* p = static_cast<const PriorBox*>(layer);
      const long long sizes = p->base_sizes.w, uppers = p->upper_sizes.w;
      return sizes * (2LL * p->aspect_ratios.w + 1) + uppers <= 1024;
    }
    // Interp: the target size multiplies the input's; up to 256 × 256.
    case LayerType::Interp: {
      const auto* r = static_cast<const Interp*>(layer);
      return r->output_width <= 256 && r->output_height <= 256 &&
             !(std::fabs(r->width_scale) > 4.f) && !(std::fabs(r->height_scale) > 4.f);
    }
    default:
      return true;
  }
}

// The input blob: values of both signs, zeros, tiny and large ones.
mirava::vexa::Mat make_input(int dims, int w, int h, int d, int c) {
  mirava::vexa::Mat m;
  switch (dims) {
    case 1:
      m.create(w, 4u);
      break;
    case 2:
      m.create(w, h, 4u);
      break;
    case 3:
      m.create(w, h, c, 4u);
      break;
    default:
      m.create(w, h, d, c, 4u);
      break;
  }
  const size_t n = static_cast<size_t>(m.w) * m.h * m.d;
  for (int q = 0; q < m.c; q++) {
    float* x = static_cast<float*>(m.data) + q * m.cstep;
    for (size_t i = 0; i < n; i++) {
      const int k = static_cast<int>((i * 7 + static_cast<size_t>(q) * 13) % 23);
      x[i] = k == 0   ? 0.f
             : k == 1 ? 1e30f
             : k == 2 ? -1e-30f
                      : std::sin(static_cast<float>(k)) * 4.f;
    }
  }
  return m;
}

}  // namespace

MIRAVA_FUZZ_TARGET(net_forward) {
  using namespace mirava::vexa;
  set_log_callback(&quiet_sink);
  static const bool capped = set_malloc_free_hook(&capped_malloc, &std::free) == 0;
  FUZZ_CHECK(capped);
  mirava_fuzz::InputReader input(data, size);
  const size_t param_size = input.Integer<uint16_t>();
  const std::string param_bytes = input.Bytes(param_size);
  const int dims = input.Integer<uint8_t>() % 4 + 1;
  const int w = input.Integer<uint8_t>() % 64 + 1;
  const int h = input.Integer<uint8_t>() % 64 + 1;
  const int d = input.Integer<uint8_t>() % 64 + 1;
  const int c = input.Integer<uint8_t>() % 64 + 1;
  const bool packing = (input.Integer<uint8_t>() & 1) != 0;
  const std::string weight_bytes = input.Rest();
  // Exact-size copies, so that any read past either is a finding.
  const std::vector<unsigned char> text(param_bytes.begin(), param_bytes.end());
  const std::vector<unsigned char> weights(weight_bytes.begin(), weight_bytes.end());
  // At most 64·64·64 values in all.
  if (1LL * w * h * (dims == 4 ? d : 1) * c > 64 * 64 * 64)
    return 0;

  Net net;
  net.opt.num_threads = 1;
  net.opt.packing_layout = packing;
  if (!mirava_fuzz::LoadNet(net, text, weights, &small_weights))
    return 0;
  mirava_fuzz::ExtractLast(net, make_input(dims, w, h, d, c));
  return 0;
}
