// Cast: changes the storage type of a blob's scalars between float32 (1),
// float16 (2), int8 (3) and bfloat16 (4), keeping shape and packing. Equal
// codes share the input. The conversions: float32 to float16 (toward zero,
// see fp32_to_fp16_bits) and back, int8 to float32, float32 to bfloat16 (the
// upper 16 bits; a NaN keeps its quiet bit set, so that it stays a NaN) and
// back. The x86 classes (x86/cast_x86.h) use the processor's conversions
// where it has them, rounded to nearest, ties to even, on the whole groups
// of 4 scalars of a row (bfloat16: of 8); the last ones of a row take the
// rules here.
//
// Departures from the documented behaviour, on purpose (all of them are
// listed in docs/nn-runtime.md, "Deliberate departures"):
// - A pair of codes that is no conversion: documented, accepted, and forward
//   writes nothing into the output. Here load_param refuses it (-1, logged).
//   Why: an unwritten output would be handed on as a result.
// - A NaN to bfloat16 by truncation (the generic class, and every class
//   without the processor's conversion): documented, the upper 16 bits of
//   the pattern, nothing more. Here a NaN also gets the bfloat16 quiet bit.
//   Why: a NaN whose set fraction bits all lie in the lower half (0x7F800001)
//   became 0x7F80, infinity.
// - Scalars of another width than the input type's: documented, converted
//   as if they were of that type. Here forward refuses them (-1, logged).
//   Why: a float32 read of 2- or 1-byte scalars runs past the blob.
// - The FMA class: documented, it converts halves with F16C inline, with no
//   query. Here it asks cpu_has_f16c and takes the generic rows without it.
//   Why: FMA does not imply F16C, and the FMA registry may serve a processor
//   without it, where an F16C instruction would stop the process.
//
// Threads: forward reads only the two codes; any number may run at once.
// Errors: load_param -1 (logged) for a pair that is neither equal codes nor
// one of the five conversions; forward -1 (logged) for scalars narrower or
// wider than the input type, -100 when the output cannot be allocated (an
// input without scalars included).
#ifndef NN_RUNTIME_LAYER_CAST_H_
#define NN_RUNTIME_LAYER_CAST_H_

#include <cstddef>
#include <cstdint>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

enum CastElementType : int {
  kCastNone = 0,
  kCastFloat32 = 1,
  kCastFloat16 = 2,
  kCastInt8 = 3,
  kCastBFloat16 = 4,
};

class Cast : public Layer {
 public:
  Cast();

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  // Shares the bottom (equal codes) or allocates the top for a conversion.
  // 0 with `*row_scalars` set when the rows are to be converted (0 scalars:
  // nothing to convert); else the forward's result.
  int prepare_top(const Mat& bottom_blob,
                  Mat& top_blob,
                  const NetOptions& opt,
                  size_t* row_scalars) const;

  // Converts `n` scalars of `in` into `out`; neither needs any alignment.
  using RowKernel = void (*)(const void* in, void* out, size_t n);
  // Runs `kernel` over the rows (channels) of the two blobs, n scalars each.
  static void convert_rows(const Mat& bottom_blob, Mat& top_blob, size_t n, RowKernel kernel);

  // The scalar rules of the generic class, row by row.
  static void fp32_to_fp16_row(const void* in, void* out, size_t n);
  static void fp16_to_fp32_row(const void* in, void* out, size_t n);
  static void int8_to_fp32_row(const void* in, void* out, size_t n);
  static void fp32_to_bf16_row(const void* in, void* out, size_t n);
  static void bf16_to_fp32_row(const void* in, void* out, size_t n);
  // The upper 16 bits of a float32's pattern, the bfloat16 quiet bit set for
  // a NaN (whose only set fraction bits may be in the lower half).
  static uint16_t fp32_to_bf16_truncated(uint32_t bits);

  int input_type;
  int output_type;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_CAST_H_
