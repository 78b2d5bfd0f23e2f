// Convolution, AVX: the Winograd F(2,3), F(4,3) and F(6,3) routines under
// the AVX level's names (internal/convolution_winograd_fma.h), the FMA
// class's source compiled for AVX without FMA: every product is rounded
// before it is added.
#include "nn_runtime/layer/x86/internal/convolution_winograd_fma.h"

#include "nn_runtime/layer/x86/internal/convolution_winograd_shared.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

MIRAVA_VEXA_CONV_WINOGRAD_AVX_NAMES(MIRAVA_VEXA_CONV_WINOGRAD_DEFINE)

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
