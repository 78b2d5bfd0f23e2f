/*
 * Multiplies floats by one scale or by a scale per line, and rounds them to int8. load_param sets
 * the number of scales, load_model reads that many, and forward has check_bottom compare them with
 * the blob before the top is created, so the calls have to come in that order. All conversions go
 * through round_to_int8.
 */
#include "nn_runtime/layer/quantize.h"

#include <cmath>

#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// The floats a weight Mat holds from its start.
long long quantize_weight_floats(const Mat& m) {
  if (m.data == nullptr || m.dims < 1 || m.dims > 4)
    return 0;
  // With several channels the count is c · cstep, which includes any gaps between channels.
  return static_cast<long long>(m.c == 1 ? 1LL * m.w * m.h * m.d : m.c * m.cstep) * m.packing;
}

}  // namespace

Quantize::Quantize() : scale_count(1) {
  single_blob_io = true;
}

Quantize::~Quantize() = default;

int Quantize::load_param(const ParamDict& pd) {
  scale_count = pd.get_int(0, 1);
  if (scale_count < 1) {
    vexa_log(kLogError, "Quantize %s: scale_count %d is not positive", name.c_str(), scale_count);
    return -1;
  }
  return 0;
}

int Quantize::load_model(ModelBin& mb) {
  scales = mb.load(scale_count, 1);
  if (scales.empty())
    return -100;
  return 0;
}

int Quantize::check_bottom(const Mat& bottom_blob, long long unpacked_lines) const {
  if (bottom_blob.dims < 1 || bottom_blob.dims > 3) {
    vexa_log(kLogError, "Quantize %s: a bottom of %d dims (1 to 3 are converted)", name.c_str(),
             bottom_blob.dims);
    return -1;
  }
  const long long held = quantize_weight_floats(scales);
  const long long needed = scale_count == 1 ? 1 : unpacked_lines;
  // Spare scales are accepted: 8 scales serve 4 channels, with the first 4 used, while 3 scales
  // for 4 channels are refused.
  if (held < 1 || (scale_count != 1 && (scale_count < needed || held < needed))) {
    vexa_log(kLogError, "Quantize %s: %d scales for %lld lines", name.c_str(), scale_count,
             unpacked_lines);
    return -1;
  }
  return 0;
}

int8_t Quantize::round_to_int8(float v) {
  // Clamped first, so that the conversion to int never overflows.
  v = v > -127.f ? v : -127.f;
  // A NaN has already become −127, because the comparison above is false for it. After both clamps
  // 300 gives 127, 2.5 gives 3 and −2.5 gives −3.
  v = v < 127.f ? v : 127.f;
  return static_cast<int8_t>(static_cast<int>(std::round(v)));
}

int Quantize::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  // The extents are copied first because top_blob may be the same Mat as bottom_blob, whose fields
  // the creation would then overwrite.
  const int dims = bottom_blob.dims;
  const int w = bottom_blob.w;
  const int h = bottom_blob.h;
  const int c = bottom_blob.c;
  if (check_bottom(bottom_blob, dims == 1 ? w : dims == 2 ? h : c) != 0)
    return -1;
  const float* s = static_cast<const float*>(scales.data);
  const unsigned char* in = static_cast<const unsigned char*>(bottom_blob.data);
  const Mat bottom = bottom_blob;  // alive through the top's creation
  if (dims == 1)
    top_blob.create(w, 1u, opt.blob_alloc);
  else if (dims == 2)
    top_blob.create(w, h, 1u, opt.blob_alloc);
  else
    top_blob.create(w, h, c, 1u, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  int8_t* out = static_cast<int8_t*>(top_blob.data);

  if (dims == 1) {
    const float* x = reinterpret_cast<const float*>(in);
    for (int i = 0; i < w; i++)
      out[i] = round_to_int8(x[i] * s[scale_count == 1 ? 0 : i]);
    return 0;
  }
  const int lines = dims == 2 ? h : c;
  // A run is the stretch of values sharing one scale: a row of w, or a whole channel, 20 values
  // for w = 5 and h = 4. Gaps between channels are neither read nor written.
  const size_t run = dims == 2 ? static_cast<size_t>(w) : static_cast<size_t>(w) * h;
  // This step is in bytes because in points to bytes. The output has its own step, since the two
  // blobs' channel steps need not agree.
  const size_t in_step = dims == 2 ? w * bottom.elemsize : bottom.cstep * bottom.elemsize;
  const size_t out_step = dims == 2 ? static_cast<size_t>(w) : top_blob.cstep;
  for (int q = 0; q < lines; q++) {
    const float* x = reinterpret_cast<const float*>(in + q * in_step);
    int8_t* y = out + q * out_step;
    const float scale = s[scale_count == 1 ? 0 : q];
    for (size_t i = 0; i < run; i++)
      y[i] = round_to_int8(x[i] * scale);
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
