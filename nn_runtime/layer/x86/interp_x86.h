// The x86 classes of Interp, one per instruction-set registry: the resize
// of float blobs in their own packing, every packed element weighted whole
// with one weight for all its lanes (SSE2: 4; AVX and FMA: 8, 4; AVX-512:
// 16, 8, 4), and packing 1 with the row blend on the level's widest vector.
// Interp_sse2 and Interp_avx round every product and sum as the generic
// class does and give its values bit for bit; Interp_fma and Interp_avx512
// fuse multiply-adds in the source coordinate, the bicubic weights and the
// weighted sums (a few ulp apart). Interp_avx512 evaluates the bicubic
// weights of whole groups of 16 output positions in a second fused form.
// The code is written once (internal/interp_resize.h) and compiled per
// level: interp_x86.cc (SSE2), interp_x86_avx.cc, interp_x86_fma.cc and
// interp_x86_avx512.cc.
//
// A float blob of a packing the level has no vector for is repacked to
// packing 1 (a temp_alloc copy; -100 when it cannot be made) and resized
// unpacked. The checks of Interp apply to every class.
//
// Threads, ownership and errors: as Interp (nn_runtime/layer/interp.h).
#ifndef NN_RUNTIME_LAYER_X86_INTERP_X86_H_
#define NN_RUNTIME_LAYER_X86_INTERP_X86_H_

#include <vector>

#include "nn_runtime/layer/interp.h"

namespace mirava {
namespace vexa {

#define MIRAVA_INTERP_X86_CLASS(level)                 \
  namespace level {                                    \
  class Interp_##level : public Interp {               \
   public:                                             \
    Interp_##level();                                  \
    ~Interp_##level() override;                        \
    using Interp::forward;                             \
    int forward(const std::vector<Mat>& bottom_blobs,  \
                std::vector<Mat>& top_blobs,           \
                const NetOptions& opt) const override; \
  };                                                   \
  }

// The coefficient builders of the AVX, FMA and AVX-512 classes, with the
// arguments and tables of interp_linear_coeffs and interp_cubic_coeffs
// (interp.h); their forwards build every table through them. Interp_sse2
// uses the generic builders.
#define MIRAVA_INTERP_X86_BUILDERS(level)                                                 \
  namespace level {                                                                       \
  void interp_linear_coeffs_##level(int n, int m, int* index, float* weights, int align); \
  void interp_cubic_coeffs_##level(int n, int m, int* index, float* weights, int align);  \
  }

MIRAVA_INTERP_X86_CLASS(sse2)
MIRAVA_INTERP_X86_CLASS(avx)
MIRAVA_INTERP_X86_CLASS(fma)
MIRAVA_INTERP_X86_CLASS(avx512)
MIRAVA_INTERP_X86_BUILDERS(avx)
MIRAVA_INTERP_X86_BUILDERS(fma)
MIRAVA_INTERP_X86_BUILDERS(avx512)

#undef MIRAVA_INTERP_X86_BUILDERS
#undef MIRAVA_INTERP_X86_CLASS

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERP_X86_H_
