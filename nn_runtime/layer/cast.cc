#include "nn_runtime/layer/cast.h"

#include <cstdint>
#include <cstring>

#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

size_t output_elemsize(int type, const Mat& input) {
  switch (type) {
    case kCastFloat32:
      return 4u * input.packing;
    case kCastFloat16:
    case kCastBFloat16:
      return 2u * input.packing;
    case kCastInt8:
      return 1u * input.packing;
    default:
      return input.elemsize;
  }
}

template <typename In, typename Out, typename Convert>
void convert_rows(const Mat& in, Mat& out, size_t n, Convert convert) {
  for (int q = 0; q < in.c; q++) {
    const unsigned char* src =
        static_cast<const unsigned char*>(in.data) + q * in.cstep * in.elemsize;
    unsigned char* dst = static_cast<unsigned char*>(out.data) + q * out.cstep * out.elemsize;
    for (size_t i = 0; i < n; i++) {
      In value;
      std::memcpy(&value, src + i * sizeof(In), sizeof(In));
      const Out result = convert(value);
      std::memcpy(dst + i * sizeof(Out), &result, sizeof(Out));
    }
  }
}

uint32_t bits_of(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

float float_of(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

}  // namespace

Cast::Cast() : input_type(kCastNone), output_type(kCastNone) {
  single_blob_io = true;
  supports_packing = true;
}

int Cast::load_param(const ParamDict& pd) {
  input_type = pd.get_int(0, 0);
  output_type = pd.get_int(1, 0);
  return 0;
}

int Cast::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  if (input_type == output_type) {
    top_blob = bottom_blob;
    return 0;
  }
  const int packing = bottom_blob.packing;
  // A converted pair reads scalars of the input type's width; a blob of
  // narrower scalars (a param file naming the wrong type) would be read past
  // its end.
  const bool converted =
      (input_type == kCastFloat32 &&
       (output_type == kCastFloat16 || output_type == kCastBFloat16)) ||
      (output_type == kCastFloat32 &&
       (input_type == kCastFloat16 || input_type == kCastInt8 || input_type == kCastBFloat16));
  if (converted && bottom_blob.dims >= 1 && packing > 0 &&
      bottom_blob.elemsize / packing != output_elemsize(input_type, bottom_blob) / packing) {
    vexa_log(kLogError, "Cast from type %d given scalars of %zu bytes", input_type,
             bottom_blob.elemsize / packing);
    return -1;
  }
  const size_t elemsize = output_elemsize(output_type, bottom_blob);
  switch (bottom_blob.dims) {
    case 1:
      top_blob.create(bottom_blob.w, elemsize, packing, opt.blob_alloc);
      break;
    case 2:
      top_blob.create(bottom_blob.w, bottom_blob.h, elemsize, packing, opt.blob_alloc);
      break;
    case 3:
      top_blob.create(bottom_blob.w, bottom_blob.h, bottom_blob.c, elemsize, packing,
                      opt.blob_alloc);
      break;
    case 4:
      top_blob.create(bottom_blob.w, bottom_blob.h, bottom_blob.d, bottom_blob.c, elemsize, packing,
                      opt.blob_alloc);
      break;
    default:
      break;
  }
  if (top_blob.empty())
    return -100;
  const long long n =
      static_cast<long long>(bottom_blob.w) * bottom_blob.h * bottom_blob.d * packing;
  if (bottom_blob.c < 1 || n < 1)
    return 0;
  const size_t count = static_cast<size_t>(n);
  if (input_type == kCastFloat32 && output_type == kCastFloat16) {
    convert_rows<float, uint16_t>(bottom_blob, top_blob, count, fp32_to_fp16_bits);
  } else if (input_type == kCastFloat16 && output_type == kCastFloat32) {
    convert_rows<uint16_t, float>(bottom_blob, top_blob, count, fp16_bits_to_fp32);
  } else if (input_type == kCastInt8 && output_type == kCastFloat32) {
    convert_rows<int8_t, float>(bottom_blob, top_blob, count,
                                [](int8_t v) { return static_cast<float>(v); });
  } else if (input_type == kCastFloat32 && output_type == kCastBFloat16) {
    convert_rows<float, uint16_t>(bottom_blob, top_blob, count,
                                  [](float v) { return static_cast<uint16_t>(bits_of(v) >> 16); });
  } else if (input_type == kCastBFloat16 && output_type == kCastFloat32) {
    convert_rows<uint16_t, float>(bottom_blob, top_blob, count, [](uint16_t v) {
      return float_of(static_cast<uint32_t>(v) << 16);
    });
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
