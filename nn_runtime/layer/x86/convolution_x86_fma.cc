// Convolution, FMA: the packed-8 frame with the FMA level's routines.
#include "nn_runtime/layer/x86/convolution_x86_fma.h"

#include "nn_runtime/layer/x86/convolution_int8.h"
#include "nn_runtime/layer/x86/internal/convolution_packed_fma.h"
#include "nn_runtime/layer/x86/internal/convolution_winograd_fma.h"

namespace mirava {
namespace vexa {
namespace fma {

namespace {

// Binds the shared packed-8 convolution to this level: one constant table of function pointers
// goes to the base constructor, while path choice and forward control stay in the base. Entries
// match the struct's members by position, so two neighbours of the same signature could be swapped
// without a compile error.
const sse2::ConvolutionPacked8Routines kConvolutionFmaRoutines = {
    conv_direct_pack_weights_fma,
    conv_general_pack_weights_fma,
    conv_dilation_phases_forward_fma,
    conv3x3_s1_in8_out8_fma,
    conv2x2_s1_in8_out8_fma,
    conv3x3_s1_in1_out8_fma,
    conv3x3_s2_in1_out8_fma,
    conv3x3_s1_in8_out1_fma,
    conv3x3_s1_in1_out4_fma,
    conv3x3_s2_in1_out4_fma,
    conv_winograd23_transform_weights_fma,
    conv_winograd43_transform_weights_fma,
    conv_winograd63_transform_weights_fma,
    conv_winograd23_forward_fma,
    conv_winograd43_forward_fma,
    conv_winograd63_forward_fma,
    conv_general_packed_fma,
};

}  // namespace

Convolution_fma::Convolution_fma() : ConvolutionPacked8(kConvolutionFmaRoutines) {}

Convolution_fma::~Convolution_fma() = default;

// Must return the same object on repeated calls, because the int8 forward compares its address
// with the family the weights were prepared for.
const sse2::ConvInt8Family& Convolution_fma::int8_family() const {
  return sse2::choose_conv_int8_family(fma::conv_int8_family(), true);
}

int Convolution_fma::forward_int8(const Mat& bottom_blob,
                                  Mat& top_blob,
                                  const NetOptions& opt) const {
  return sse2::conv_int8_forward_fma(*this, bottom_blob, top_blob, opt);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
