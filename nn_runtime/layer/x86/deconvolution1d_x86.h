// The vector forms of Deconvolution1D's scatter. Deconvolution1D stays one
// class for every level; its forward hands a one-group layer to the widest
// of these that the processor runs (after the instruction-set cap), and
// keeps its own loop otherwise; both sum in the scatter's order, with the
// same bits. See x86/internal/deconvolution1d_kernels.h for the method.
//
// Each fills the full-size result (full_w columns, bias included, before
// the activation) of `input` (inh rows of inw floats) with `weights` in the
// layer's order into `out` (outh rows of full_w floats), kernel, stride and
// dilation at least 1. bias may be null. 0, or -100 when the scratch cannot
// be allocated.
//
// Threads: any number at once (all state is per call).
#ifndef NN_RUNTIME_LAYER_X86_DECONVOLUTION1D_X86_H_
#define NN_RUNTIME_LAYER_X86_DECONVOLUTION1D_X86_H_

#include "nn_runtime/allocator.h"

namespace mirava {
namespace vexa {

#define MIRAVA_VEXA_DECONVOLUTION1D_ROWS                                                      \
  int deconvolution1d_rows(const float* input, int inw, int inh, const float* weights,        \
                           const float* bias, int outh, int kernel, int stride, int dilation, \
                           int full_w, float* out, Allocator* temp_alloc);

namespace fma {
MIRAVA_VEXA_DECONVOLUTION1D_ROWS
}  // namespace fma
namespace avx512 {
MIRAVA_VEXA_DECONVOLUTION1D_ROWS
}  // namespace avx512

#undef MIRAVA_VEXA_DECONVOLUTION1D_ROWS

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_DECONVOLUTION1D_X86_H_
