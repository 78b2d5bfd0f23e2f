/*
 * Copies one table row per id into a 2-D top and adds the optional bias. load_param stores the
 * sizes, load_model uses them to check and read the table, and forward relies on those checks when
 * it clamps ids and copies rows without further bounds tests.
 */
#include "nn_runtime/layer/embed.h"

#include <cstdint>
#include <cstring>

#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

Embed::Embed() : output_width(0), vocabulary_size(0), has_bias(0), weight_count(0) {
  single_blob_io = true;
}

Embed::~Embed() {
  bias_data.release();
  weight_data.release();
}

int Embed::load_param(const ParamDict& pd) {
  output_width = pd.get_int(0, 0);
  vocabulary_size = pd.get_int(1, 0);
  has_bias = pd.get_int(2, 0);
  weight_count = pd.get_int(3, 0);
  return 0;
}

int Embed::load_model(ModelBin& mb) {
  // Every clamped id must select a whole row inside the table.
  const int64_t needed = static_cast<int64_t>(output_width) * vocabulary_size;
  // `needed` is 64-bit because the product of two ints can exceed an int. A larger table passes,
  // and its tail is not read.
  if (output_width < 1 || vocabulary_size < 1 || weight_count < needed) {
    vexa_log(kLogError, "Embed table of %d values for %d rows of %d", weight_count, vocabulary_size,
             output_width);
    return -1;
  }
  weight_data = mb.load(weight_count, 0);
  if (weight_data.empty())
    return -100;
  // The test above covers only the declared count; this one covers the blob that was actually
  // loaded.
  if (weight_data.elemsize != 4 || static_cast<int64_t>(weight_data.total()) < needed) {
    vexa_log(kLogError, "Embed table is not %lld fp32 values", static_cast<long long>(needed));
    return -1;
  }
  if (has_bias == 0)
    return 0;
  bias_data = mb.load(output_width, 1);
  return bias_data.empty() ? -100 : 0;
}

int Embed::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  const Mat bottom = bottom_blob;  // kept alive if the top is the bottom
  // The ids of each channel (its w·h·d elements), channel gaps left out.
  const size_t per_channel = static_cast<size_t>(bottom.w) * bottom.h * bottom.d;
  const int64_t n = static_cast<int64_t>(per_channel) * bottom.c;
  // The id count becomes the top's int height, so a larger one is refused before the cast.
  if (!bottom.data || n == 0 || n > INT32_MAX)
    return -100;
  if (bottom.elemsize != 4 || bottom.packing != 1) {
    vexa_log(kLogError, "Embed ids must be 32-bit integers, not %zu-byte elements",
             bottom.elemsize);
    return -1;
  }
  // Built apart from top_blob, which is therefore replaced only on success.
  Mat out;
  out.create(output_width, static_cast<int>(n), 4u, opt.blob_alloc);
  if (out.empty())
    return -100;
  const float* table = static_cast<const float*>(weight_data.data);
  const float* bias = has_bias != 0 ? static_cast<const float*>(bias_data.data) : nullptr;
  float* row = static_cast<float*>(out.data);
  for (int q = 0; q < bottom.c; q++) {
    const unsigned char* ids =
        static_cast<const unsigned char*>(bottom.data) + q * bottom.cstep * bottom.elemsize;
    // `row` runs on across channels: with 3 ids per channel, id 1 of channel 2 fills row 7,
    // counting from 0.
    for (size_t i = 0; i < per_channel; i++, row += output_width) {
      int32_t id;
      // Takes the element's bits as an integer; no conversion from float happens.
      std::memcpy(&id, ids + i * 4, 4);
      // With 10 rows, id -4 selects row 0 and id 12 selects row 9.
      if (id < 0)
        id = 0;
      if (id >= vocabulary_size)
        id = vocabulary_size - 1;
      std::memcpy(row, table + static_cast<size_t>(id) * output_width,
                  static_cast<size_t>(output_width) * 4);
      for (int j = 0; bias && j < output_width; j++)
        row[j] += bias[j];
    }
  }
  top_blob = out;
  return 0;
}

}  // namespace vexa
}  // namespace mirava
