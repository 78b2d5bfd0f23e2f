// Convolution, AVX: the packed-8 frame with the AVX level's routines.
#include "nn_runtime/layer/x86/convolution_x86_avx.h"

#include "nn_runtime/layer/x86/convolution_int8.h"
#include "nn_runtime/layer/x86/internal/convolution_packed_fma.h"
#include "nn_runtime/layer/x86/internal/convolution_winograd_fma.h"

namespace mirava {
namespace vexa {
namespace avx {

namespace {

const sse2::ConvolutionPacked8Routines kConvolutionAvxRoutines = {
    // Weight layouts and the phase forward of the dilation path.
    conv_direct_pack_weights_fma,
    conv_general_pack_weights_fma,
    conv_dilation_phases_forward_fma,
    // The dedicated direct kernels.
    conv_k3s1_in8_out8,
    conv_k2s1_in8_out8,
    conv_k3s1_in1_out8,
    conv_k3s2_in1_out8,
    conv_k3s1_in8_out1,
    conv_k3s1_in1_out4,
    conv_k3s2_in1_out4,
    // Winograd: the weight transforms, then the drivers.
    winograd_f23_prepare_weights_fma,
    winograd_f43_prepare_weights_fma,
    winograd_f63_prepare_weights_avx,
    winograd_f23_forward_avx,
    winograd_f43_forward_avx,
    winograd_f63_forward_avx,
    // The general direct kernel.
    conv_direct_packed,
};

}  // namespace

Convolution_avx::Convolution_avx() : ConvolutionPacked8(kConvolutionAvxRoutines) {}

Convolution_avx::~Convolution_avx() = default;

const sse2::ConvInt8Family& Convolution_avx::int8_family() const {
  return sse2::choose_conv_int8_family(avx::conv_int8_family(), true);
}

int Convolution_avx::forward_int8(const Mat& bottom_blob,
                                  Mat& top_blob,
                                  const NetOptions& opt) const {
  return sse2::conv_int8_forward_fma(*this, bottom_blob, top_blob, opt);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
