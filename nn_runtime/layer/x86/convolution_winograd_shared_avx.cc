// The Winograd routines the AVX class shares with the FMA class
// (internal/convolution_winograd_fma.h), compiled for AVX without FMA: every
// product is rounded before it is added.
#include "nn_runtime/layer/x86/internal/convolution_winograd_fma.h"

#include "nn_runtime/layer/x86/internal/convolution_winograd_shared.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

MIRAVA_VEXA_CONV_WINOGRAD_DEFINITIONS

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
