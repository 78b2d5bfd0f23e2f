/*
 * Converts int32 blobs to int8 through float, with scales and biases chosen by position.
 * load_param must run before load_model, because the counts it stores decide how many values are
 * read. forward hands over to forward_scalar, which has check_bottom compare the blob with the
 * loaded arrays before it creates the top, then passes each value through input scale, bias,
 * activation and output scale to float_to_int8.
 */
#include "nn_runtime/layer/requantize.h"

#include <cmath>

#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// The floats an array Mat holds from its start.
long long requantize_array_floats(const Mat& m) {
  if (m.data == nullptr || m.dims < 1 || m.dims > 4)
    return 0;
  // One channel is counted by its extents; several are counted by cstep, the distance between
  // channels, which may include padding. A 1-D array of w = 2 at packing 4 counts as 8.
  return static_cast<long long>(m.c == 1 ? 1LL * m.w * m.h * m.d : m.c * m.cstep) * m.packing;
}

// The floats each activation type reads from its parameters.
int requantize_activation_floats(int activation_type) {
  // Any other type, unknown ones included, needs nothing, so load_param accepts it with an empty
  // array.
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

}  // namespace

Requantize::Requantize()
    : scale_in_count(1), scale_out_count(1), bias_count(0), activation_type(0) {
  single_blob_io = true;
}

Requantize::~Requantize() = default;

int Requantize::load_param(const ParamDict& pd) {
  scale_in_count = pd.get_int(0, 1);
  scale_out_count = pd.get_int(1, 1);
  bias_count = pd.get_int(2, 0);
  activation_type = pd.get_int(3, 0);
  activation_params = pd.get_array(4, Mat());
  const int needed = requantize_activation_floats(activation_type);
  const long long held = requantize_array_floats(activation_params);
  // Checked here because forward_scalar passes the array on without looking at its length: a clip
  // with one value (1 < 2) is refused at load.
  if (held < needed) {
    vexa_log(kLogError, "Requantize %s: activation %d needs %d parameters, %lld given",
             name.c_str(), activation_type, needed, held);
    return -1;
  }
  return 0;
}

int Requantize::load_model(ModelBin& mb) {
  // The three loads must keep this order, which is the order of the arrays in the weights.
  scale_in_data = mb.load(scale_in_count, 1);
  if (scale_in_data.empty())
    return -100;
  scale_out_data = mb.load(scale_out_count, 1);
  if (scale_out_data.empty())
    return -100;
  // Without biases bias_data stays empty, and forward_scalar tests bias_count before it reads the
  // array.
  if (bias_count != 0) {
    bias_data = mb.load(bias_count, 1);
    if (bias_data.empty())
      return -100;
  }
  return 0;
}

int Requantize::check_bottom(const Mat& bottom_blob, long long unpacked_positions) const {
  if (bottom_blob.dims < 1 || bottom_blob.dims > 3) {
    vexa_log(kLogError, "Requantize %s: a bottom of %d dims (1 to 3 are converted)", name.c_str(),
             bottom_blob.dims);
    return -1;
  }
  // int32 scalars: anything narrower would be read past its end.
  if (bottom_blob.packing < 1 || bottom_blob.elemsize != 4u * bottom_blob.packing) {
    vexa_log(kLogError, "Requantize %s: a bottom of %zu-byte elements at packing %d (int32 taken)",
             name.c_str(), bottom_blob.elemsize, bottom_blob.packing);
    return -1;
  }
  struct Array {
    const char* what;
    int count;
    const Mat* data;
  };
  const Array arrays[] = {{"input scales", scale_in_count, &scale_in_data},
                          {"output scales", scale_out_count, &scale_out_data},
                          {"biases", bias_count, &bias_data}};
  for (const Array& a : arrays) {
    if (a.count == 0)
      continue;  // no bias
    // An array of one value is used at index 0 for every position; any other is indexed by
    // position. For 8 positions, counts of 1 and 8 pass and 4 is refused. Both the declared count
    // and the floats really held are compared, as the count picks the index while the Mat bounds
    // the read.
    const long long needed = a.count == 1 ? 1 : unpacked_positions;
    const long long held = requantize_array_floats(*a.data);
    if (held < needed || a.count < needed) {
      vexa_log(kLogError, "Requantize %s: %d %s for %lld positions", name.c_str(), a.count, a.what,
               unpacked_positions);
      return -1;
    }
  }
  return 0;
}

int8_t Requantize::float_to_int8(float v) {
  // Clamped first, so that the conversion to int never overflows.
  v = v > -127.f ? v : -127.f;
  // A NaN has already become -127 above, since it fails v > -127.f and the constant is taken; the
  // order of the operands matters there.
  v = v < 127.f ? v : 127.f;
  // The value is a whole number within the int8 range once rounded, so both casts are exact: 2.5
  // gives 3, -2.5 gives -3, and 130.7 arrives as 127.
  return static_cast<int8_t>(static_cast<int>(std::round(v)));
}

int Requantize::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return forward_scalar(bottom_blob, top_blob, opt, false);
}

int Requantize::forward_scalar(const Mat& bottom_blob,
                               Mat& top_blob,
                               const NetOptions& opt,
                               bool fused) const {
  const int dims = bottom_blob.dims;
  const int w = bottom_blob.w;
  const int h = bottom_blob.h;
  const int c = bottom_blob.c;
  // The extent along which scales and biases change: a 2-D blob of w = 5 and h = 3 has 3 positions
  // with a run of 5 values each.
  const int positions = dims == 1 ? w : dims == 2 ? h : c;
  if (check_bottom(bottom_blob, positions) != 0)
    return -1;
  const Mat bottom = bottom_blob;  // alive through the top's creation
  if (dims == 1)
    top_blob.create(w, 1u, opt.blob_alloc);
  else if (dims == 2)
    top_blob.create(w, h, 1u, opt.blob_alloc);
  else
    top_blob.create(w, h, c, 1u, opt.blob_alloc);
  if (top_blob.empty())
    return -100;

  const float* s_in = static_cast<const float*>(scale_in_data.data);
  const float* s_out = static_cast<const float*>(scale_out_data.data);
  const float* b = static_cast<const float*>(bias_data.data);
  // One run of `run` values per position (1-D: one value each).
  const size_t run = dims == 1   ? 1
                     : dims == 2 ? static_cast<size_t>(w)
                                 : static_cast<size_t>(w) * h;
  // Both strides are in bytes. A 2-D row of w = 5 advances 20 bytes in the bottom and 5 in the
  // top; channels of a 3-D blob advance by each Mat's own cstep, so padding between them is
  // neither read nor written.
  const size_t in_stride = dims == 3 ? bottom.cstep * bottom.elemsize : run * bottom.elemsize;
  const size_t out_stride = dims == 3 ? top_blob.cstep * top_blob.elemsize : run;
  for (int p = 0; p < positions; p++) {
    const int32_t* x = reinterpret_cast<const int32_t*>(
        static_cast<const unsigned char*>(bottom.data) + p * in_stride);
    int8_t* y = static_cast<int8_t*>(top_blob.data) + p * out_stride;
    const float scale_in = s_in[scale_in_count == 1 ? 0 : p];
    const float scale_out = s_out[scale_out_count == 1 ? 0 : p];
    const float bias = bias_count == 0 ? 0.f : b[bias_count == 1 ? 0 : p];
    // The conversion to float is exact up to a magnitude of 2^24; larger int32 values may be
    // rounded before they are scaled. Without a bias there is no sum, so `fused` changes nothing.
    for (size_t i = 0; i < run; i++) {
      float v;
      if (bias_count == 0)
        v = static_cast<float>(x[i]) * scale_in;
      else if (fused)
        v = std::fma(static_cast<float>(x[i]), scale_in, bias);
      else
        v = static_cast<float>(x[i]) * scale_in + bias;
      // The activation runs before the output scale, so its parameters, such as clip limits, are
      // in the units of the scaled input. With no activation, x = 100, scale_in = 0.25, bias = 1
      // and scale_out = 2 give 26, then 52.
      v = apply_activation_scalar(v, activation_type, activation_params);
      y[i] = float_to_int8(v * scale_out);
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
