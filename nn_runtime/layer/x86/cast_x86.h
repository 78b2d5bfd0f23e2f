// The x86 classes of Cast, one per instruction-set registry, and the row
// kernels they share across levels. What each class does per pair ("rounded"
// holds for the first n - (n mod 4) scalars of a row, bf16 n - (n mod 8);
// the last ones take the generic class's rule):
//
//   pair            Cast_sse2   Cast_avx / Cast_fma        Cast_avx512
//   fp32 -> fp16    truncated   rounded with F16C, else    rounded
//                               truncated (both ask
//                               cpu_has_f16c)
//   fp16 -> fp32    exact       exact (F16C quietens a     exact (quietens a
//                               signalling NaN)            signalling NaN)
//   int8 -> fp32    exact       exact                      exact
//   fp32 -> bf16    truncated   truncated                  rounded with AVX-512
//                                                          BF16, else truncated
//   bf16 -> fp32    exact       exact                      exact
//
// "Rounded" is the processor's conversion: nearest, ties to even, subnormal
// results kept (fp16) or flushed to a signed zero (bf16), a NaN quiet with
// its payload's upper bits. "Truncated" is the generic class's rule (cast.h),
// under which a NaN stays a NaN. The shared kernels are compiled where their
// instructions are allowed: F16C in the FMA objects (no FMA instruction in
// them, so an AVX processor with F16C may run them), AVX2 in the AVX2
// objects, AVX-512 BF16 in an object of its own.
//
// Threads, ownership and errors: as Cast (nn_runtime/layer/cast.h).
#ifndef NN_RUNTIME_LAYER_X86_CAST_X86_H_
#define NN_RUNTIME_LAYER_X86_CAST_X86_H_

#include <cstddef>

#include "nn_runtime/layer/cast.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class Cast_sse2 : public Cast {
 public:
  Cast_sse2();
  ~Cast_sse2() override;
  using Cast::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class Cast_avx : public Cast {
 public:
  Cast_avx();
  ~Cast_avx() override;
  using Cast::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class Cast_fma : public Cast {
 public:
  Cast_fma();
  ~Cast_fma() override;
  using Cast::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

// F16C row kernels (Cast::RowKernel), rounded to nearest even.
void cast_fp32_to_fp16_f16c(const void* in, void* out, size_t n);
void cast_fp16_to_fp32_f16c(const void* in, void* out, size_t n);

}  // namespace fma

namespace avx512 {

class Cast_avx512 : public Cast {
 public:
  Cast_avx512();
  ~Cast_avx512() override;
  using Cast::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

namespace avx2 {

// bfloat16 row kernels on 256-bit integers: truncation, and the exact
// widening; and the int8 widening.
void cast_fp32_to_bf16_avx2(const void* in, void* out, size_t n);
void cast_bf16_to_fp32_avx2(const void* in, void* out, size_t n);
void cast_int8_to_fp32_avx2(const void* in, void* out, size_t n);

}  // namespace avx2

namespace avx512bf16 {

// The AVX-512 BF16 conversion, rounded to nearest even, for every scalar.
void cast_fp32_to_bf16_avx512bf16(const void* in, void* out, size_t n);

}  // namespace avx512bf16

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_CAST_X86_H_
