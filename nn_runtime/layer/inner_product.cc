/*
 * Loads, checks and runs a fully connected layer in plain scalar code, with one path for
 * single-precision weights and one for int8 weights. load_param must succeed before load_model,
 * which sizes its arrays from the parameters and settles the storage of weight_data; from then on
 * the element size of weight_data picks the path in forward. Both paths start with check_input and
 * then branch: a batch gives one output row per input row, any other blob is summed channel by
 * channel as a single vector. The int8 path keeps its sums in integers and returns to floats just
 * before bias and activation.
 */
#include "nn_runtime/layer/inner_product.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

namespace {

// The floats of `activation_args` each activation type reads.
int inner_product_activation_arg_count(int activation_type) {
  // An unknown type falls to the default and needs no arguments, so load_param does not refuse it.
  switch (activation_type) {
    case kActivationLeakyReLU:
      return 1;
    case kActivationClip:
    case kActivationHardSwish:
      return 2;
    default:
      return 0;
  }
}

// Counts packed lanes as separate scalars, so w = 4 with packing 4 is 16. The leading 1LL makes
// the whole product 64-bit, so large extents cannot wrap an int and match K by accident. A null
// blob counts 0, which check_input refuses because K is at least 1.
long long inner_product_scalar_count(const Mat& m) {
  if (m.data == nullptr)
    return 0;
  const long long per_channel = 1LL * m.w * m.h * m.d * m.packing;
  return m.dims >= 3 ? per_channel * m.c : per_channel;
}

}  // namespace

InnerProduct::InnerProduct()
    : output_size(0), has_bias(0), weight_count(0), int8_scale_mode(0), activation_type(0) {
  single_blob_io = true;
  supports_in_place = false;
}

InnerProduct::~InnerProduct() = default;

// Divides exactly only after load_param has accepted the parameters: 12 weights and 3 outputs give
// 4 inputs. Before that output_size is 0.
int InnerProduct::input_size() const {
  return weight_count / output_size;
}

// With K = 4, a 2-D blob of width 4 is a batch even when it has one row, while a 2 by 2 blob is a
// single vector of 4 scalars.
bool InnerProduct::is_batch(const Mat& blob) const {
  return blob.dims == 2 && blob.w == input_size();
}

int InnerProduct::load_param(const ParamDict& pd) {
  output_size = pd.get_int(0, 0);
  has_bias = pd.get_int(1, 0);
  weight_count = pd.get_int(2, 0);
  int8_scale_mode = pd.get_int(8, 0);
  activation_type = pd.get_int(9, 0);
  activation_args = pd.get_array(10, Mat());
  supports_int8_storage = int8_scale_mode != 0;
  // The range tests come first, so the remainder is never taken by zero. The parameters default to
  // 0, so a model that omits either count is refused here as well.
  if (output_size < 1 || weight_count < 1 || weight_count % output_size != 0) {
    // Every forward divides by output_size and reads N whole weight rows.
    vexa_log(kLogError, "InnerProduct %s: weight_count %d is not a positive multiple of %d",
             name.c_str(), weight_count, output_size);
    return -1;
  }
  const int needed = inner_product_activation_arg_count(activation_type);
  if (needed > 0 && (activation_args.empty() || activation_args.elemsize != 4u ||
                     static_cast<long long>(activation_args.total()) < needed)) {
    vexa_log(kLogError, "InnerProduct %s: activation %d needs %d arguments", name.c_str(),
             activation_type, needed);
    return -1;
  }
  return 0;
}

int InnerProduct::load_model(ModelBin& mb) {
  // Type 0 lets the stored data decide the element size, which is why it is inspected below; the
  // bias and scales use type 1, raw floats.
  weight_data = mb.load(weight_count, 0);
  if (weight_data.empty())
    return -100;
  if (weight_data.elemsize == 1u && int8_scale_mode == 0) {
    // Without the scales the weights would be read as single precision.
    vexa_log(kLogError, "InnerProduct %s: int8 weights without int8_scale_mode", name.c_str());
    return -1;
  }
  if (has_bias) {
    bias_data = mb.load(output_size, 1);
    if (bias_data.empty())
      return -100;
  }
  if (int8_scale_mode == 0)
    return 0;

  weight_int8_scales = mb.load(output_size, 1);
  input_int8_scale = mb.load(1, 1);
  // A scale record that fails to load gives -1 here, unlike an empty weight or bias array, which
  // gives -100.
  if (weight_int8_scales.empty() || input_int8_scale.empty() ||
      static_cast<int>(weight_int8_scales.total()) != output_size ||
      input_int8_scale.total() != 1u) {
    vexa_log(kLogError,
             "InnerProduct %s: int8 scales missing (%d weight scales and 1 input "
             "scale needed)",
             name.c_str(), output_size);
    return -1;
  }
  // At the limit, 131072 · 128 · 128 is 2^31, one more than an int32 holds; with 131071 inputs the
  // largest sum is 2147467264, which fits.
  if (input_size() >= kMaxInt8Inputs) {
    vexa_log(kLogError, "InnerProduct %s: %d inputs are too many for exact int8 sums", name.c_str(),
             input_size());
    return -1;
  }
  // Weights already stored as int8 skip this step. The others are viewed as N rows of K so that
  // row p is quantised with scale p, the same scale the forward divides out again. Packing stays
  // off because forward_int8 finds row p at offset p · K.
  if (weight_data.elemsize == 4u) {
    NetOptions opt;
    opt.num_threads = 1;
    opt.packing_layout = false;
    Mat quantized;
    quantize_mat(weight_data.reshape(input_size(), output_size), quantized, weight_int8_scales,
                 opt);
    if (quantized.empty())
      return -100;
    weight_data = quantized.reshape(weight_count);
    if (weight_data.empty())
      return -100;
  }
  return 0;
}

// With scales 50 and 20 the factor is 0.001, so a sum of 2500 becomes 2.5. Without the early
// return a zero weight scale would give an infinite factor, and a zero sum times that is NaN;
// returning 0 leaves such an output with its bias alone.
float InnerProduct::dequant_factor(float weight_scale, float input_scale) {
  if (weight_scale == 0.f || std::isnan(weight_scale))
    return 0.f;
  return 1.f / (weight_scale * input_scale);
}

// Looks at the loaded element size, not at int8_scale_mode, so it means something only after
// load_model.
int InnerProduct::check_int8_options(const NetOptions& opt) const {
  if (weight_data.elemsize == 1u && !opt.int8_inference) {
    // The weights were quantised at load; they are not turned back.
    vexa_log(kLogError, "InnerProduct %s: int8 weights need int8_inference", name.c_str());
    return -1;
  }
  return 0;
}

int InnerProduct::create_pipeline(const NetOptions& opt) {
  return check_int8_options(opt);
}

// A batch passes on its width alone, with the number of rows left free. For any other blob only
// the total matters: K = 12 accepts 12 values in a row as well as 2 by 2 by 3.
int InnerProduct::check_input(const Mat& blob) const {
  if (is_batch(blob))
    return 0;
  const long long count = inner_product_scalar_count(blob);
  if (count != input_size()) {
    vexa_log(kLogError, "InnerProduct %s: an input of %lld scalars, %d expected", name.c_str(),
             count, input_size());
    return -1;
  }
  return 0;
}

int InnerProduct::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  // The weights' type decides the path: int8 weights exist only when
  // create_pipeline accepted int8 computing.
  if (weight_data.elemsize == 1u)
    return forward_int8(bottom_blob, top_blob, opt);
  if (check_input(bottom_blob) != 0)
    return -1;
  // elemsize covers a whole packed element, so single precision with packing 4 means 16 bytes.
  if (bottom_blob.elemsize != 4u * static_cast<size_t>(bottom_blob.packing)) {
    vexa_log(kLogError, "InnerProduct %s: the input is not single precision", name.c_str());
    return -1;
  }
  const int N = output_size;
  const int K = input_size();
  const float* W = static_cast<const float*>(weight_data.data);
  const float* bias = has_bias ? static_cast<const float*>(bias_data.data) : nullptr;

  if (is_batch(bottom_blob)) {
    const int rows = bottom_blob.h;
    top_blob.create(N, rows, 4u, opt.blob_alloc);
    if (top_blob.empty())
      return -100;
    for (int j = 0; j < rows; j++) {
      const float* x = static_cast<const float*>(bottom_blob.data) + static_cast<size_t>(j) * K;
      float* out = static_cast<float*>(top_blob.data) + static_cast<size_t>(j) * N;
      for (int p = 0; p < N; p++) {
        const float* w = W + static_cast<size_t>(p) * K;
        float sum = bias ? bias[p] : 0.f;
        for (int i = 0; i < K; i++)
          sum += x[i] * w[i];
        out[p] = apply_activation_scalar(sum, activation_type, activation_args);
      }
    }
    return 0;
  }

  top_blob.create(N, 4u, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  const int channels = bottom_blob.dims >= 3 ? bottom_blob.c : 1;
  const size_t per_channel =
      static_cast<size_t>(bottom_blob.w) * bottom_blob.h * bottom_blob.d * bottom_blob.packing;
  // cstep counts packed elements, hence the factor. Input channels may have padding between them
  // but weight rows do not, so the two advance differently: with 3 values per channel and a cstep
  // of 4, channel 1 starts at input float 4 and at weight 3.
  const size_t channel_step = bottom_blob.cstep * bottom_blob.packing;
  float* out = static_cast<float*>(top_blob.data);
  for (int p = 0; p < N; p++) {
    const float* w = W + static_cast<size_t>(p) * K;
    float sum = bias ? bias[p] : 0.f;
    for (int q = 0; q < channels; q++) {
      const float* x = static_cast<const float*>(bottom_blob.data) + q * channel_step;
      const float* wq = w + q * per_channel;
      for (size_t i = 0; i < per_channel; i++)
        sum += x[i] * wq[i];
    }
    out[p] = apply_activation_scalar(sum, activation_type, activation_args);
  }
  return 0;
}

int InnerProduct::forward_int8(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  if (check_input(bottom_blob) != 0)
    return -1;
  NetOptions temp_opt = opt;
  // Only the intermediate blobs come from the temporary allocator; the output is still created
  // from opt.blob_alloc.
  temp_opt.blob_alloc = opt.temp_alloc;
  temp_opt.packing_layout = false;
  // A 3-D input is quantised in its shape and read channel by channel; a
  // 4-D one is flattened first, since the quantisation converts blobs of 1
  // to 3 dims (the same int8 values, each step element-wise).
  Mat input = bottom_blob;
  if (bottom_blob.dims == 4) {
    Mat flat;
    flatten_mat(bottom_blob, flat, temp_opt);
    if (flat.empty())
      return -100;
    input = flat;
  }
  Mat x8 = input;
  // One byte per lane means the input is already int8 and is used as it stands, without a second
  // scaling.
  if (input.elemsize != static_cast<size_t>(input.packing)) {
    Mat quantized;
    quantize_mat(input, quantized, input_int8_scale, temp_opt);
    if (quantized.empty())
      return -100;
    x8 = quantized;
  }
  const int N = output_size;
  const int K = input_size();
  const int8_t* W = static_cast<const int8_t*>(weight_data.data);
  const float* ws = static_cast<const float*>(weight_int8_scales.data);
  const float is = static_cast<const float*>(input_int8_scale.data)[0];
  const float* bias = has_bias ? static_cast<const float*>(bias_data.data) : nullptr;
  // The sum is exact up to this conversion, which rounds magnitudes above 2^24. The bias is in
  // output units, so it is added after the scaling and not to the integer sum.
  auto finish = [&](int32_t sum, int p) {
    float v = static_cast<float>(sum) * dequant_factor(ws[p], is);
    if (bias)
      v += bias[p];
    return apply_activation_scalar(v, activation_type, activation_args);
  };

  if (is_batch(x8)) {
    const int rows = x8.h;
    top_blob.create(N, rows, 4u, opt.blob_alloc);
    if (top_blob.empty())
      return -100;
    for (int j = 0; j < rows; j++) {
      const int8_t* x = static_cast<const int8_t*>(x8.data) + static_cast<size_t>(j) * K;
      float* out = static_cast<float*>(top_blob.data) + static_cast<size_t>(j) * N;
      for (int p = 0; p < N; p++) {
        const int8_t* w = W + static_cast<size_t>(p) * K;
        int32_t sum = 0;
        for (int i = 0; i < K; i++)
          sum += static_cast<int32_t>(x[i]) * w[i];
        out[p] = finish(sum, p);
      }
    }
    return 0;
  }

  top_blob.create(N, 4u, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  const int channels = x8.dims >= 3 ? x8.c : 1;
  const size_t per_channel = static_cast<size_t>(x8.w) * x8.h * x8.d * x8.packing;
  const size_t channel_step = x8.cstep * x8.packing;
  float* out = static_cast<float*>(top_blob.data);
  for (int p = 0; p < N; p++) {
    const int8_t* w = W + static_cast<size_t>(p) * K;
    // One accumulator runs across all channels, so the limit on K in load_model bounds the whole
    // sum, not a channel's share.
    int32_t sum = 0;
    for (int q = 0; q < channels; q++) {
      const int8_t* x = static_cast<const int8_t*>(x8.data) + q * channel_step;
      const int8_t* wq = w + q * per_channel;
      for (size_t i = 0; i < per_channel; i++)
        sum += static_cast<int32_t>(x[i]) * wq[i];
    }
    out[p] = finish(sum, p);
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
