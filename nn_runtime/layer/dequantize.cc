/*
 * Turns int32 values into floats by multiplying each line of a blob with its scale and adding its
 * bias if there is one. load_param must come first because its counts size the arrays that
 * load_model reads. forward has check_bottom compare those arrays with the blob before it creates
 * the top. One loop then serves 1-, 2- and 3-D blobs, which differ only in the number of lines,
 * their length and the steps between them.
 */
#include "nn_runtime/layer/dequantize.h"

#include <cstdint>

#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// The floats a weight Mat holds from its start.
long long dequantize_weight_floats(const Mat& m) {
  if (m.data == nullptr || m.dims < 1 || m.dims > 4)
    return 0;
  // A single channel is counted from its sides alone, several channels by their stride, gaps
  // included. A 1-D Mat with w 8 and packing 4 holds 32 floats.
  return static_cast<long long>(m.c == 1 ? 1LL * m.w * m.h * m.d : m.c * m.cstep) * m.packing;
}

// True when a list of `count` entries (held: what its Mat holds) serves
// `lines`: one for all, or one per line.
bool dequantize_list_covers(int count, long long held, long long lines) {
  if (count == 1)
    return held >= 1;
  // Both the declared count and the real storage must reach the last line: 16 entries fail for 20
  // lines, while 20 entries serve 16 lines and leave four unread.
  return count >= lines && held >= lines;
}

}  // namespace

Dequantize::Dequantize() : scale_count(1), bias_count(0) {
  single_blob_io = true;
}

Dequantize::~Dequantize() = default;

int Dequantize::load_param(const ParamDict& pd) {
  scale_count = pd.get_int(0, 1);
  bias_count = pd.get_int(1, 0);
  if (scale_count < 1 || bias_count < 0) {
    vexa_log(kLogError, "Dequantize %s: scale_count %d, bias_count %d", name.c_str(), scale_count,
             bias_count);
    return -1;
  }
  return 0;
}

int Dequantize::load_model(ModelBin& mb) {
  scales = mb.load(scale_count, 1);
  if (scales.empty())
    return -100;
  // With bias_count 0 nothing is loaded, so check_bottom and forward test the count before they
  // look at biases.
  if (bias_count != 0) {
    biases = mb.load(bias_count, 1);
    if (biases.empty())
      return -100;
  }
  return 0;
}

int Dequantize::check_bottom(const Mat& bottom_blob, long long unpacked_lines) const {
  if (bottom_blob.dims < 1 || bottom_blob.dims > 3) {
    vexa_log(kLogError, "Dequantize %s: a bottom of %d dims (1 to 3 are converted)", name.c_str(),
             bottom_blob.dims);
    return -1;
  }
  // The bias list is judged only when bias_count is not 0, since a count of 0 would never cover a
  // blob with lines.
  if (!dequantize_list_covers(scale_count, dequantize_weight_floats(scales), unpacked_lines) ||
      (bias_count != 0 &&
       !dequantize_list_covers(bias_count, dequantize_weight_floats(biases), unpacked_lines))) {
    vexa_log(kLogError, "Dequantize %s: %d scales and %d biases for %lld lines", name.c_str(),
             scale_count, bias_count, unpacked_lines);
    return -1;
  }
  return 0;
}

int Dequantize::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  // The shape is copied out first: if bottom and top are the same Mat, create changes these
  // fields.
  const int dims = bottom_blob.dims;
  const int w = bottom_blob.w;
  const int h = bottom_blob.h;
  const int c = bottom_blob.c;
  if (check_bottom(bottom_blob, dims == 1 ? w : dims == 2 ? h : c) != 0)
    return -1;
  const Mat bottom = bottom_blob;  // alive through the top's creation
  if (dims == 1)
    top_blob.create(w, 4u, opt.blob_alloc);
  else if (dims == 2)
    top_blob.create(w, h, 4u, opt.blob_alloc);
  else
    top_blob.create(w, h, c, 4u, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  const float* s = static_cast<const float*>(scales.data);
  const float* b = static_cast<const float*>(biases.data);
  const unsigned char* in = static_cast<const unsigned char*>(bottom.data);
  float* out = static_cast<float*>(top_blob.data);

  // Lines of `run` scalars; a 1-D blob is w lines of one.
  const int lines = dims == 1 ? w : dims == 2 ? h : c;
  const size_t run = dims == 1   ? 1
                     : dims == 2 ? static_cast<size_t>(w)
                                 : static_cast<size_t>(w) * h;
  // The element size gives the row and channel strides only: scalars are
  // read as packing 1.
  const size_t in_step = dims == 1   ? sizeof(int32_t)
                         : dims == 2 ? w * bottom.elemsize
                                     : bottom.cstep * bottom.elemsize;
  // This step counts floats while in_step counts bytes: a 2-D int32 blob with w 5 gives 20 for the
  // input and 5 here. In 3-D it follows the top's own channel stride, which may differ from the
  // bottom's.
  const size_t out_step = dims == 1 ? 1 : dims == 2 ? static_cast<size_t>(w) : top_blob.cstep;
  for (int q = 0; q < lines; q++) {
    const int32_t* x = reinterpret_cast<const int32_t*>(in + q * in_step);
    float* y = out + q * out_step;
    const float scale = s[scale_count == 1 ? 0 : q];
    if (bias_count == 0) {
      for (size_t i = 0; i < run; i++)
        y[i] = static_cast<float>(x[i]) * scale;
    } else {
      const float bias = b[bias_count == 1 ? 0 : q];
      // The int32 is rounded to float before scaling, so 16777217 enters as 16777216. For x = -3,
      // scale 0.5 and bias 1 the result is -0.5.
      for (size_t i = 0; i < run; i++)
        y[i] = static_cast<float>(x[i]) * scale + bias;
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
