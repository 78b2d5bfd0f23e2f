// Convolution1D, SSE2 (4 lanes, unfused), and what every level shares: the
// weight packer, the steps before the kernel and the blob-list forward.
#include "nn_runtime/layer/x86/convolution1d_x86.h"

#include "nn_runtime/layer/internal/checked_count.h"
#include "nn_runtime/layer/x86/internal/convolution1d_kernels.h"
#include "nn_runtime/layer/x86/internal/level_sse2.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

// Runs 1-D convolutions on packed fp32 blobs with weights rearranged beforehand into tiles.
// create_pipeline has the packer turn the loaded weights into weight_packed and record the input
// channel count; forward then has the prepare step check the blob against both, settle the padding
// and make the top, which the kernel fills. A layer whose weights arrive as a blob skips the
// packing, and its blob-list forward runs a one-off layer built from the blobs. Tiles are counted
// and filled by the same walk, so the packed blob has a place for each one.
int convolution1d_tile_count(int channels, int max_tile) {
  int count = 0;
  for (int q = 0; q < channels; count++)
    q += convolution1d_tile_at(q, channels, max_tile);
  return count;
}

// Halves the largest tile until it fits the channels left: with max_tile 4, seven channels split
// into 4, 2 and 1, starting at 0, 4 and 6. Needs channel < channels; with none left the size would
// drop to 0 and a caller's walk would not advance.
int convolution1d_tile_at(int channel, int channels, int max_tile) {
  int size = max_tile;
  while (size > channels - channel)
    size /= 2;
  return size;
}

int convolution1d_pack_weights(Convolution1D& layer,
                               int max_tile,
                               Mat& weight_packed,
                               int& packed_input_channels) {
  if (layer.weight_data.empty()) {
    // A second create_pipeline after the weights were packed keeps them.
    return 0;
  }
  if (conv_family::scalar_count(layer.weight_data) < layer.weight_count) {
    vexa_log(kLogError, "Convolution1D %s: fewer weights loaded than weight_count %d",
             layer.name.c_str(), layer.weight_count);
    return -1;
  }
  const int outch = layer.out_channels;
  const int kernel = layer.kernel_w;
  // The division rounds down, so a weight_count that is no exact product still packs here; the
  // prepare step multiplies back and refuses it.
  const int inch = layer.weight_count / kernel / outch;
  packed_input_channels = inch;
  // The tile at 0 is the widest, so it bounds the room for every pair of tiles. With 6 output and
  // 3 input channels, kernel 3 and max_tile 4, out_max is 4 and in_max 2: the blob is 24 wide, 2
  // high and has 2 channels.
  const int out_max = convolution1d_tile_at(0, outch, max_tile);
  const int in_max = inch > 0 ? convolution1d_tile_at(0, inch, max_tile) : 1;
  weight_packed.create(kernel * out_max * in_max, convolution1d_tile_count(inch, max_tile),
                       convolution1d_tile_count(outch, max_tile), 4u, nullptr);
  if (inch == 0) {
    // Nothing to lay out; every forward refuses the layer's weights.
    layer.weight_data.release();
    return 0;
  }
  if (weight_packed.empty())
    return -100;
  const float* source = static_cast<const float*>(layer.weight_data.data);
  // w(o, i, k) as loaded: output channel, input channel, kernel position.
  auto weight = [&](int o, int i, int k) {
    return source[(static_cast<size_t>(o) * inch + i) * kernel + k];
  };
  int channel = 0;
  for (int q = 0; q < outch; channel++) {
    const int to = convolution1d_tile_at(q, outch, max_tile);
    // Each output tile starts its own channel. Within it the input tiles follow one another
    // without regard to rows, so smaller tiles leave their slack at the channel's end.
    float* dst = static_cast<float*>(weight_packed.data) + weight_packed.cstep * channel;
    for (int p = 0; p < inch;) {
      const int ti = convolution1d_tile_at(p, inch, max_tile);
      for (int k = 0; k < kernel; k++) {
        if (to == 2 && ti >= 4) {
          // Dot products: each output channel's input weights together.
          for (int o = 0; o < to; o++)
            for (int i = 0; i < ti; i++)
              *dst++ = weight(q + o, p + i, k);
        } else {
          // Otherwise the output channel varies fastest: for each kernel position, a tile of 4
          // outputs and 2 inputs holds the 4 weights of the first input, then the 4 of the second.
          for (int i = 0; i < ti; i++)
            for (int o = 0; o < to; o++)
              *dst++ = weight(q + o, p + i, k);
        }
      }
      p += ti;
    }
    q += to;
  }
  // Released only after the last read through `source`; the empty blob is also what makes a
  // repeated call return early.
  layer.weight_data.release();
  return 0;
}

// Checks come first, then padding, then the top's creation, so a refused input leaves the top
// untouched. A nonzero result means the kernel must not run.
int convolution1d_x86_prepare(const Convolution1D& layer,
                              const Mat& weight_packed,
                              int packed_input_channels,
                              int max_packing,
                              const Mat& bottom_blob,
                              Mat& padded,
                              int& pad_left,
                              Mat& top_blob,
                              const NetOptions& opt) {
  const int in_pack = bottom_blob.packing;
  const bool packing_known = in_pack == 1 || in_pack == 4 || in_pack == 8 || in_pack == 16;
  if (bottom_blob.dims > 2 || !packing_known || in_pack > max_packing ||
      bottom_blob.elemsize != 4u * in_pack) {
    vexa_log(kLogError, "Convolution1D %s: the input must be a 2-D fp32 blob at packing <= %d",
             layer.name.c_str(), max_packing);
    return -1;
  }
  // Rows count packed channels: 2 rows at packing 4 are 8 input channels.
  const int inh = bottom_blob.h * in_pack;
  // The leading 1LL makes the product 64-bit, so one that passes an int cannot wrap round to
  // weight_count.
  if (weight_packed.empty() || packed_input_channels != inh ||
      1LL * layer.out_channels * inh * layer.kernel_w != layer.weight_count ||
      (layer.has_bias && conv_family::scalar_count(layer.bias_data) < layer.out_channels)) {
    vexa_log(kLogError, "Convolution1D %s: %d weights do not fit %d x %d x %d", layer.name.c_str(),
             layer.weight_count, layer.out_channels, inh, layer.kernel_w);
    return -1;
  }
  int padded_w = 0;
  if (layer.pad_left >= 0 && layer.pad_right >= 0) {
    // The kernels read the border where it falls: no copy, the width alone.
    padded_w = checked_extent({bottom_blob.w, layer.pad_left, layer.pad_right});
    if (padded_w < 0) {
      vexa_log(kLogError, "Convolution1D %s: %d positions with pads %d and %d pass an int",
               layer.name.c_str(), bottom_blob.w, layer.pad_left, layer.pad_right);
      return -1;
    }
    padded = bottom_blob;
    pad_left = layer.pad_left;
  } else {
    // Negative pads are left to the layer's own padding. Its result already contains any border,
    // hence the left pad of 0 and the width taken from the blob.
    if (int code = layer.pad_bottom_blob_own_kernel(bottom_blob, padded, opt))
      return code;
    pad_left = 0;
    padded_w = padded.w;
  }
  const int outw = layer.output_width(padded_w, layer.kernel_w);
  if (outw < 1)
    return -100;
  int out_pack = 1;
  if (opt.packing_layout) {
    // Widest packing first: with max_packing 8, 12 output channels fail at 8 and take 4, which
    // gives a top of 3 rows.
    for (int pack = max_packing; pack >= 4; pack /= 2) {
      if (layer.out_channels % pack == 0) {
        out_pack = pack;
        break;
      }
    }
  }
  // The padding may hand the blob back unpacked.
  const int padded_pack = padded.packing;
  if (padded_pack > max_packing || padded.dims > 2 || padded.elemsize != 4u * padded_pack)
    return -1;
  // The element size is rebuilt from the scalar size because input and output packings may differ:
  // 16 / 4 * 1 = 4 bytes when packing 4 goes in and 1 comes out.
  top_blob.create(outw, layer.out_channels / out_pack, padded.elemsize / padded_pack * out_pack,
                  out_pack, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  return 0;
}

// Takes the output channel count and kernel width from the weight blob, not from the layer, and
// the remaining parameters from the layer. bottom_blobs holds the input, the weights and, with
// has_bias, the bias, in that order.
int convolution1d_x86_forward_weights_from_input(const Convolution1D& layer,
                                                 const std::vector<Mat>& bottom_blobs,
                                                 std::vector<Mat>& top_blobs,
                                                 const NetOptions& opt) {
  if (bottom_blobs.size() < (layer.has_bias ? 3u : 2u) || top_blobs.empty()) {
    vexa_log(kLogError, "Convolution1D %s: the weight or bias blob is missing", layer.name.c_str());
    return -1;
  }
  const Mat& weight_blob = bottom_blobs[1];
  const int outch = weight_blob.c * weight_blob.packing;
  const int kernel = weight_blob.w;
  Mat weights = conv_family::flatten_scalars(weight_blob, opt);
  if (weights.empty())
    return -100;
  Mat bias;
  if (layer.has_bias) {
    bias = conv_family::flatten_scalars(bottom_blobs[2], opt);
    if (bias.empty())
      return -100;
    // Only a shortage is refused; surplus bias values pass.
    if (bias.w < outch) {
      vexa_log(kLogError, "Convolution1D %s: %d bias values for %d output channels",
               layer.name.c_str(), bias.w, outch);
      return -1;
    }
  }
  ParamDict pd;
  pd.set_int(0, outch);
  pd.set_int(1, kernel);
  pd.set_int(2, layer.dilation_w);
  pd.set_int(3, layer.stride_w);
  pd.set_int(4, layer.pad_left);
  pd.set_int(15, layer.pad_right);
  pd.set_float(18, layer.pad_value);
  pd.set_int(5, layer.has_bias);
  // After flattening, w is the number of weight scalars, which is the count the one-off layer
  // checks its shape against.
  pd.set_int(6, weights.w);
  pd.set_int(9, layer.activation_type);
  pd.set_array(10, layer.activation_params);
  // Without has_bias the second entry is a default-made, empty blob.
  const Mat model[2] = {weights, bias};
  return run_layer_once(LayerType::Convolution1D, pd, model, bottom_blobs[0], top_blobs[0], opt);
}

namespace sse2 {

namespace {

// Compile-time settings for the shared kernel. kMaxTile is the same 4 that create_pipeline gives
// the packer and forward gives the prepare step, so the three must change together.
struct Conv1dLevel {
  static constexpr int kMaxTile = 4;
  static constexpr bool kFused = false;
  static constexpr int kGroupTiles = 1;
  using V4 = sse2::V4;
};

}  // namespace

Convolution1D_sse2::Convolution1D_sse2() : packed_input_channels(0) {
  supports_packing = true;
}

Convolution1D_sse2::~Convolution1D_sse2() = default;

// With weights taken from the input there is nothing to pack; the blob-list forward does not read
// weight_packed.
int Convolution1D_sse2::create_pipeline(const NetOptions&) {
  if (weights_from_input)
    return 0;
  return convolution1d_pack_weights(*this, 4, weight_packed, packed_input_channels);
}

int Convolution1D_sse2::forward(const Mat& bottom_blob,
                                Mat& top_blob,
                                const NetOptions& opt) const {
  Mat padded;
  int padding_left = 0;
  const int code = convolution1d_x86_prepare(*this, weight_packed, packed_input_channels, 4,
                                             bottom_blob, padded, padding_left, top_blob, opt);
  if (code != 0)
    return code;
  // The kernel gets the blob with the left pad still to be applied, or 0 if the border is already
  // in it. The prepare step has made sure that a declared bias holds at least out_channels values.
  return conv1d_kernels::packed_conv1d_kernel<Conv1dLevel>(
      padded, padding_left, pad_value, top_blob, weight_packed,
      bias_data.empty() ? nullptr : static_cast<const float*>(bias_data.data), kernel_w, dilation_w,
      stride_w, activation_type, activation_params, opt.temp_alloc);
}

int Convolution1D_sse2::forward(const std::vector<Mat>& bottom_blobs,
                                std::vector<Mat>& top_blobs,
                                const NetOptions& opt) const {
  return convolution1d_x86_forward_weights_from_input(*this, bottom_blobs, top_blobs, opt);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
