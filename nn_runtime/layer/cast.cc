/*
 * Converts the scalars of a blob from one storage type to another, channel by channel. load_param
 * refuses a pair of codes without a conversion; forward lets prepare_top share or allocate the
 * output and count the scalars of a channel, picks one row kernel by the two codes and hands it to
 * convert_rows. The row kernels are thin wrappers that give cast_scalars the rule for one value.
 * Packing needs no loop of its own: a packed element is that many scalars in a row, so it only
 * enters the count.
 */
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

// Element size is scalar width times packing, so float16 at packing 8 gives 16 bytes. prepare_top
// also calls this with the input type, to learn the size the input's elements must have.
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

// The memcpy of each value is what lets both buffers be unaligned and of another declared type; a
// cast pointer would allow neither.
template <typename In, typename Out, typename Convert>
void cast_scalars(const void* in, void* out, size_t n, Convert convert) {
  const unsigned char* src = static_cast<const unsigned char*>(in);
  unsigned char* dst = static_cast<unsigned char*>(out);
  for (size_t i = 0; i < n; i++) {
    In value;
    std::memcpy(&value, src + i * sizeof(In), sizeof(In));
    const Out result = convert(value);
    std::memcpy(dst + i * sizeof(Out), &result, sizeof(Out));
  }
}

// The five conversions; every other pair of distinct codes is refused.
bool cast_pair_converted(int input_type, int output_type) {
  // float32 stands on one side of each accepted pair, so float16 to bfloat16, for one, needs two
  // layers.
  return (input_type == kCastFloat32 &&
          (output_type == kCastFloat16 || output_type == kCastBFloat16)) ||
         (output_type == kCastFloat32 &&
          (input_type == kCastFloat16 || input_type == kCastInt8 || input_type == kCastBFloat16));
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

// The two codes start equal, so without load_param the layer hands its input on.
Cast::Cast() : input_type(kCastNone), output_type(kCastNone) {
  single_blob_io = true;
  supports_packing = true;
}

int Cast::load_param(const ParamDict& pd) {
  input_type = pd.get_int(0, 0);
  output_type = pd.get_int(1, 0);
  // A pair without a conversion would hand on an output never written.
  if (input_type != output_type && !cast_pair_converted(input_type, output_type)) {
    vexa_log(kLogError, "Cast %s: no conversion from type %d to type %d", name.c_str(), input_type,
             output_type);
    return -1;
  }
  return 0;
}

uint16_t Cast::fp32_to_bf16_truncated(uint32_t bits) {
  // With the sign masked off, a pattern above 0x7F800000 (infinity) has a nonzero fraction and is
  // a NaN. 0x7F800001 thus ends as 0x7FC0, while 1.0, 0x3F800000, ends as 0x3F80.
  const bool nan = (bits & 0x7FFFFFFFu) > 0x7F800000u;
  return static_cast<uint16_t>(bits >> 16 | (nan ? 0x0040u : 0u));
}

void Cast::fp32_to_fp16_row(const void* in, void* out, size_t n) {
  cast_scalars<float, uint16_t>(in, out, n, fp32_to_fp16_bits);
}

void Cast::fp16_to_fp32_row(const void* in, void* out, size_t n) {
  cast_scalars<uint16_t, float>(in, out, n, fp16_bits_to_fp32);
}

void Cast::int8_to_fp32_row(const void* in, void* out, size_t n) {
  cast_scalars<int8_t, float>(in, out, n, [](int8_t v) { return static_cast<float>(v); });
}

void Cast::fp32_to_bf16_row(const void* in, void* out, size_t n) {
  cast_scalars<float, uint16_t>(in, out, n,
                                [](float v) { return fp32_to_bf16_truncated(bits_of(v)); });
}

void Cast::bf16_to_fp32_row(const void* in, void* out, size_t n) {
  // Widening is exact: the low 16 fraction bits become 0, so 0x3F80 gives 0x3F800000, which is
  // 1.0.
  cast_scalars<uint16_t, float>(
      in, out, n, [](uint16_t v) { return float_of(static_cast<uint32_t>(v) << 16); });
}

void Cast::convert_rows(const Mat& bottom_blob, Mat& top_blob, size_t n, RowKernel kernel) {
  // Each offset uses its own blob's cstep and elemsize, since the two element sizes differ and the
  // gap after a channel may differ with them.
  for (int q = 0; q < bottom_blob.c; q++) {
    kernel(static_cast<const unsigned char*>(bottom_blob.data) +
               q * bottom_blob.cstep * bottom_blob.elemsize,
           static_cast<unsigned char*>(top_blob.data) + q * top_blob.cstep * top_blob.elemsize, n);
  }
}

int Cast::prepare_top(const Mat& bottom_blob,
                      Mat& top_blob,
                      const NetOptions& opt,
                      size_t* row_scalars) const {
  *row_scalars = 0;
  if (input_type == output_type) {
    top_blob = bottom_blob;
    return 0;
  }
  // The codes are public fields and can be set without load_param, so the pair is checked again
  // before anything is allocated.
  if (!cast_pair_converted(input_type, output_type)) {
    vexa_log(kLogError, "Cast %s: no conversion from type %d to type %d", name.c_str(), input_type,
             output_type);
    return -1;
  }
  const int packing = bottom_blob.packing;
  // A converted pair reads scalars of the input type's width; a blob of
  // narrower scalars (a param file naming the wrong type) would be read past
  // its end.
  if (bottom_blob.dims >= 1 && packing > 0 &&
      bottom_blob.elemsize / packing != output_elemsize(input_type, bottom_blob) / packing) {
    vexa_log(kLogError, "Cast from type %d given scalars of %zu bytes", input_type,
             bottom_blob.elemsize / packing);
    return -1;
  }
  // Only the element size changes: float32 at packing 4 (16 bytes) to float16 gives 8 bytes, still
  // at packing 4.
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
  // Scalars of one channel, not elements: w 10, h 5, d 1 at packing 4 give 200. The product is
  // widened first, so that a large channel does not overflow an int.
  const long long n =
      static_cast<long long>(bottom_blob.w) * bottom_blob.h * bottom_blob.d * packing;
  if (bottom_blob.c >= 1 && n >= 1)
    *row_scalars = static_cast<size_t>(n);
  return 0;
}

int Cast::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  size_t n = 0;
  const int result = prepare_top(bottom_blob, top_blob, opt, &n);
  if (result != 0 || n == 0)
    return result;
  RowKernel kernel = nullptr;
  // A nonzero count means prepare_top found a pair with a conversion, so the last branch can only
  // be bfloat16 to float32.
  if (input_type == kCastFloat32)
    kernel = output_type == kCastFloat16 ? fp32_to_fp16_row : fp32_to_bf16_row;
  else if (input_type == kCastFloat16)
    kernel = fp16_to_fp32_row;
  else if (input_type == kCastInt8)
    kernel = int8_to_fp32_row;
  else
    kernel = bf16_to_fp32_row;
  convert_rows(bottom_blob, top_blob, n, kernel);
  return 0;
}

}  // namespace vexa
}  // namespace mirava
