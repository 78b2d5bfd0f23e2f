// What the reference transposed convolutions (Deconvolution and
// DeconvolutionDepthWise) share around their scatter: the input brought to
// packing 1, the full-size result made and cropped, and the bias bottom of
// weights given as inputs. For the generic (baseline) layer files only.
#ifndef NN_RUNTIME_LAYER_INTERNAL_DECONVOLUTION_FRAME_H_
#define NN_RUNTIME_LAYER_INTERNAL_DECONVOLUTION_FRAME_H_

#include <vector>

#include "nn_runtime/layer.h"
#include "nn_runtime/layer/convolution1d.h"
#include "nn_runtime/layer/deconvolution.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

// One forward of a reference transposed convolution on `bottom_blob`: the
// input at packing 1 (repacked into temp_alloc when it is packed), the
// full-size result of `out_channels` channels for a kw × kh kernel (as
// `layer.full_output_size` gives it; scratch from temp_alloc when `crop`
// cuts it, else the output itself), filled by scatter(input, result), then
// cropped into `top_blob`. 0, -1 (a size past an int or a negative crop,
// with a log line naming `layer_kind`) or -100.
template <typename TransposedConvolution, typename Scatter>
int deconvolution_reference_forward(const TransposedConvolution& layer,
                                    const char* layer_kind,
                                    const DeconvolutionCrop& crop,
                                    const Mat& bottom_blob,
                                    Mat& top_blob,
                                    int out_channels,
                                    int kw,
                                    int kh,
                                    const NetOptions& opt,
                                    Scatter scatter) {
  Mat input = bottom_blob;
  if (bottom_blob.packing != 1) {
    NetOptions temp_opt = opt;
    temp_opt.blob_alloc = opt.temp_alloc;
    repack_mat(bottom_blob, input, 1, temp_opt);
    if (input.empty() || input.packing != 1)
      return -100;
  }
  int outw = 0, outh = 0;
  if (!layer.full_output_size(input.w, input.h, kw, kh, outw, outh))
    return -1;
  const bool crops = crop.crops();
  Mat local;
  Mat& uncropped_top = crops ? local : top_blob;
  uncropped_top.create(outw, outh, out_channels, 4u, crops ? opt.temp_alloc : opt.blob_alloc);
  if (uncropped_top.empty())
    return -100;
  scatter(input, uncropped_top);
  return cut_top_blob_padding(uncropped_top, top_blob, crop, layer_kind, layer, opt);
}

// The bias bottom (bottoms[2]) of weights given as inputs, flattened into
// plain floats with `temp_opt` (empty without `has_bias`). 0, -1 with a log
// line naming `layer_kind` when it holds fewer than `out_channels` single-
// precision values, or -100.
inline int deconvolution_bias_from_input(const std::vector<Mat>& bottom_blobs,
                                         int has_bias,
                                         int out_channels,
                                         const char* layer_kind,
                                         const Layer& layer,
                                         const NetOptions& temp_opt,
                                         Mat& bias) {
  bias = Mat();
  if (!has_bias)
    return 0;
  bias = conv_family::flatten_scalars(bottom_blobs[2], temp_opt);
  if (bias.empty())
    return -100;
  if (bias.elemsize != 4u || conv_family::scalar_count(bias) < out_channels) {
    vexa_log(kLogError, "%s %s: a bias blob of %lld values for %d outputs", layer_kind,
             layer.name.c_str(), conv_family::scalar_count(bias), out_channels);
    return -1;
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_INTERNAL_DECONVOLUTION_FRAME_H_
