/*
 * Offers single layer runs as plain functions on tensors, plus half-float conversion of single
 * values by bit arithmetic. The tensor functions put their arguments into a ParamDict under the
 * layer's numeric keys and pass it to run_once, which creates, loads, runs and tears down a layer
 * within the call. Weights go along as a local array of Mat headers. Results come back through dst
 * and an int code, except in mat_from_float16, which returns the Mat itself.
 */
#include "nn_runtime/mat_routines.h"

#include <cstring>
#include <memory>

#include "nn_runtime/layer.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// The Crop value that keeps a whole extent.
constexpr int kCropWholeExtent = -233;

// Copying the bytes avoids reading a float through an integer pointer, which the aliasing rules
// forbid.
uint32_t float_bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

float bits_float(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// Runs the layer of `type_index` once from src into dst. `weights` (null for
// none) feeds load_model. Returns the code of the first step that fails, 0
// when every step succeeds. A refused load_param or load_model, or a failed
// create_pipeline, ends the run before the forward (a layer never runs with
// parameters its own load refused) and releases dst, which the caller may
// have set beforehand. A failed forward leaves dst as the layer left it: an
// empty blob's shape header is all some callers read. A type without a
// class leaves dst untouched (-100).
int run_once(int type_index,
             const ParamDict& pd,
             const Mat* weights,
             const Mat& src,
             Mat& dst,
             const NetOptions& opt) {
  std::unique_ptr<LayerWrapper> layer(new_layer_wrapped(type_index));
  if (!layer)
    return -100;
  int code = layer->load_param(pd);
  // Only a pointer is passed, without a length, so the array must hold as many Mats as the layer
  // loads, in its loading order.
  if (code == 0 && weights) {
    MatArrayModelBin model_bin(weights);
    code = layer->load_model(model_bin);
  }
  if (code == 0)
    code = layer->create_pipeline(opt);
  if (code != 0) {
    dst.release();
  } else {
    code = layer->forward(src, dst, opt);
  }
  // A failed create_pipeline may have left part of the pipeline built.
  layer->destroy_pipeline(opt);
  // The teardown does not change the code, and it runs before the unique_ptr deletes the layer.
  return code;
}

// The callers use 1 for fp32, 2 for fp16, 3 for int8 and 4 for bf16.
int run_cast(int from, int to, const Mat& src, Mat& dst, const NetOptions& opt) {
  ParamDict pd;
  pd.set_int(0, from);
  pd.set_int(1, to);
  return run_once(LayerType::Cast, pd, nullptr, src, dst, opt);
}

}  // namespace

int copy_pad_border(const Mat& src,
                    Mat& dst,
                    int top,
                    int bottom,
                    int left,
                    int right,
                    int type,
                    float value,
                    const NetOptions& opt) {
  // Padding takes top, bottom, left, right under keys 0 to 3, whereas Crop below starts with left,
  // then top; the keys cannot be carried over.
  ParamDict pd;
  pd.set_int(0, top);
  pd.set_int(1, bottom);
  pd.set_int(2, left);
  pd.set_int(3, right);
  pd.set_int(4, type);
  pd.set_float(5, value);
  return run_once(LayerType::Padding, pd, nullptr, src, dst, opt);
}

int copy_pad_border_3d(const Mat& src,
                       Mat& dst,
                       int top,
                       int bottom,
                       int left,
                       int right,
                       int front,
                       int behind,
                       int type,
                       float value,
                       const NetOptions& opt) {
  ParamDict pd;
  pd.set_int(0, top);
  pd.set_int(1, bottom);
  pd.set_int(2, left);
  pd.set_int(3, right);
  pd.set_int(4, type);
  pd.set_float(5, value);
  // The depth borders use keys 7 and 8; key 6 is not set here.
  pd.set_int(7, front);
  pd.set_int(8, behind);
  return run_once(LayerType::Padding, pd, nullptr, src, dst, opt);
}

int copy_cut_border(const Mat& src,
                    Mat& dst,
                    int top,
                    int bottom,
                    int left,
                    int right,
                    const NetOptions& opt) {
  // The long long sum cannot overflow as two ints could. A refusal returns before dst is touched,
  // unlike a failed load in run_once, which releases it.
  if (src.w < 1LL * left + right || src.h < 1LL * top + bottom) {
    vexa_log(kLogError,
             "copy_cut_border parameter error, top: %d, bottom: %d, left: %d, right: %d, "
             "src.w: %d, src.h: %d",
             top, bottom, left, right, src.w, src.h);
    return -1;
  }
  ParamDict pd;
  // Keys 0 to 2 are offsets and 3 to 5 extents. Width 10 with left 2 and right 3 gives offset 2
  // and extent 5; the channels start at 0 and are kept whole.
  pd.set_int(0, left);
  pd.set_int(1, top);
  pd.set_int(2, 0);
  pd.set_int(3, src.w - left - right);
  pd.set_int(4, src.h - top - bottom);
  pd.set_int(5, kCropWholeExtent);
  return run_once(LayerType::Crop, pd, nullptr, src, dst, opt);
}

int copy_cut_border_3d(const Mat& src,
                       Mat& dst,
                       int top,
                       int bottom,
                       int left,
                       int right,
                       int front,
                       int behind,
                       const NetOptions& opt) {
  if (src.w < 1LL * left + right || src.h < 1LL * top + bottom || src.d < 1LL * front + behind) {
    vexa_log(kLogError,
             "copy_cut_border_3d parameter error, top: %d, bottom: %d, left: %d, right: %d, "
             "front: %d, behind: %d, src.w: %d, src.h: %d, src.d: %d",
             top, bottom, left, right, front, behind, src.w, src.h, src.d);
    return -1;
  }
  ParamDict pd;
  pd.set_int(0, left);
  pd.set_int(1, top);
  // Depth has its own pair of keys, 13 for the offset and 14 for the extent: depth 8 with front 1
  // and behind 2 gives 1 and 5.
  pd.set_int(13, front);
  pd.set_int(2, 0);
  pd.set_int(3, src.w - left - right);
  pd.set_int(4, src.h - top - bottom);
  pd.set_int(14, src.d - front - behind);
  pd.set_int(5, kCropWholeExtent);
  return run_once(LayerType::Crop, pd, nullptr, src, dst, opt);
}

int repack_mat(const Mat& src, Mat& dst, int packing, const NetOptions& opt) {
  ParamDict pd;
  pd.set_int(0, packing);
  return run_once(LayerType::Packing, pd, nullptr, src, dst, opt);
}

int flatten_mat(const Mat& src, Mat& dst, const NetOptions& opt) {
  ParamDict pd;
  return run_once(LayerType::Flatten, pd, nullptr, src, dst, opt);
}

int cast_mat_fp32_to_fp16(const Mat& src, Mat& dst, const NetOptions& opt) {
  return run_cast(1, 2, src, dst, opt);
}

int cast_mat_int8_to_fp32(const Mat& src, Mat& dst, const NetOptions& opt) {
  return run_cast(3, 1, src, dst, opt);
}

int cast_mat_fp32_to_bf16(const Mat& src, Mat& dst, const NetOptions& opt) {
  return run_cast(1, 4, src, dst, opt);
}

int cast_mat_bf16_to_fp32(const Mat& src, Mat& dst, const NetOptions& opt) {
  return run_cast(4, 1, src, dst, opt);
}

int quantize_mat(const Mat& src, Mat& dst, const Mat& scale_data, const NetOptions& opt) {
  ParamDict pd;
  // The scale count is read from w, so scale_data has to be one-dimensional. The array below
  // copies the header, not the elements.
  pd.set_int(0, scale_data.w);
  const Mat weights[1] = {scale_data};
  return run_once(LayerType::Quantize, pd, weights, src, dst, opt);
}

int dequantize_mat(const Mat& src,
                   Mat& dst,
                   const Mat& scale_data,
                   const Mat& bias_data,
                   const NetOptions& opt) {
  ParamDict pd;
  pd.set_int(0, scale_data.w);
  // An empty bias_data has w 0, so key 1 carries 0 while the array keeps its second entry.
  pd.set_int(1, bias_data.w);
  const Mat weights[2] = {scale_data, bias_data};
  return run_once(LayerType::Dequantize, pd, weights, src, dst, opt);
}

int requantize_mat(const Mat& src,
                   Mat& dst,
                   const Mat& scale_in,
                   const Mat& scale_out,
                   const Mat& bias,
                   int activation_type,
                   const Mat& activation_params,
                   const NetOptions& opt) {
  ParamDict pd;
  pd.set_int(0, scale_in.w);
  pd.set_int(1, scale_out.w);
  pd.set_int(2, bias.w);
  pd.set_int(3, activation_type);
  pd.set_array(4, activation_params);
  // The weights stand in the same order as their counts under keys 0 to 2; the activation
  // parameters travel in the dictionary instead.
  const Mat weights[3] = {scale_in, scale_out, bias};
  return run_once(LayerType::Requantize, pd, weights, src, dst, opt);
}

// Extra fraction bits are cut off, not rounded. 1.0f has exponent 127, which becomes 15 and gives
// 0x3C00.
uint16_t fp32_to_fp16_bits(float value) {
  const uint32_t bits = float_bits(value);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  const uint32_t exponent = (bits >> 23) & 0xFFu;
  const uint32_t fraction = bits & 0x7FFFFFu;
  // Infinity stays infinity; a NaN keeps its sign but loses its payload.
  if (exponent == 255)
    return static_cast<uint16_t>(sign | (fraction ? 0x7E00u : 0x7C00u));
  // Exponent 143 means 65536 and up, beyond the largest half, 65504. 65535 still has exponent 142
  // and is cut down to 65504.
  if (exponent >= 143)
    return static_cast<uint16_t>(sign | 0x7C00u);
  // Exponent 113 is 2^-14, the smallest normal half; subtracting 112 changes the bias from 127 to
  // 15.
  if (exponent >= 113)
    return static_cast<uint16_t>(sign | (exponent - 112) << 10 | fraction >> 13);
  // Smaller values become a signed zero, so subnormal halves that fp16_bits_to_fp32 can read do
  // not survive a round trip.
  return static_cast<uint16_t>(sign);
}

float fp16_bits_to_fp32(uint16_t bits) {
  const uint32_t sign = static_cast<uint32_t>(bits >> 15) << 31;
  const uint32_t exponent = (bits >> 10) & 31u;
  uint32_t fraction = bits & 1023u;
  if (exponent == 31)
    return bits_float(sign | 0x7F800000u | fraction << 13);
  // The shift moves exponent and fraction into place together, and the constant adds 112 to the
  // exponent: 0x3C00 becomes 0x07800000, then 0x3F800000, which is 1.0f.
  if (exponent != 0)
    return bits_float(sign | ((static_cast<uint32_t>(bits & 0x7FFFu) << 13) + 0x38000000u));
  // Zero must leave here, since the loop below would never find a leading one.
  if (fraction == 0)
    return bits_float(sign);
  // Subnormal: fraction x 2^-24, normalised by shifting the leading one up
  // to the hidden bit.
  uint32_t float_exponent = 113;
  // At most ten rounds: fraction 1 shifts ten times, giving exponent 103, which is 2^-24.
  while (!(fraction & 0x400u)) {
    fraction <<= 1;
    float_exponent--;
  }
  return bits_float(sign | float_exponent << 23 | (fraction & 0x3FFu) << 13);
}

// The result has storage of its own, so the halves need to live only during the call. A failed
// cast shows only as an empty Mat, its code dropped.
Mat mat_from_float16(const void* halves, int count) {
  if (count < 1)
    return Mat();
  // A header over the caller's halves: no reference count, nothing freed.
  const Mat source(count, const_cast<void*>(halves), 2u);
  NetOptions opt;
  opt.num_threads = 1;
  Mat result;
  if (run_cast(2, 1, source, result, opt) != 0)
    return Mat();
  return result;
}

}  // namespace vexa
}  // namespace mirava
