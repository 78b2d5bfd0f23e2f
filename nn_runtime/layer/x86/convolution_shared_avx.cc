// The Convolution routines the AVX class shares with the FMA class
// (internal/convolution_direct_shared.h), compiled for AVX without FMA.
#include "nn_runtime/layer/x86/internal/convolution_direct_shared.h"
#include "nn_runtime/layer/x86/internal/convolution_packed_fma.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

// Gives three shared convolution templates, two that pack weights and one that runs a forward
// pass, plain callable names in namespace avx by instantiating each with the Tag visible here; the
// bodies only pass their arguments on, so a change to layout or arithmetic belongs in the
// templates, and the _fma suffix does not mean that fused instructions are used.
void conv_direct_pack_weights_fma(const Mat& weight_data,
                                  Mat& weight_packed,
                                  int n_in,
                                  int n_out,
                                  int kernel_w,
                                  int kernel_h,
                                  int p_in,
                                  int p_out) {
  conv_shared::pack_weights_per_packing<Tag>(weight_data, weight_packed, n_in, n_out, kernel_w,
                                             kernel_h, p_in, p_out);
}

// Unlike the direct packer above, this one takes no p_in or p_out, so the grouped layout cannot be
// told the blob packings by its caller.
void conv_general_pack_weights_fma(const Mat& weight_data,
                                   Mat& weight_packed,
                                   int n_in,
                                   int n_out,
                                   int kernel_w,
                                   int kernel_h) {
  conv_shared::pack_weights_grouped<Tag>(weight_data, weight_packed, n_in, n_out, kernel_w,
                                         kernel_h);
}

int conv_dilation_phases_forward_fma(const conv_shared::DilationPhases& layer,
                                     const Mat& padded,
                                     Mat& top,
                                     const NetOptions& opt) {
  // The template's int result goes back unchanged, so callers must check it here just as they
  // would on the template itself.
  return conv_shared::dilation_phases_forward<Tag>(layer, padded, top, opt);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
