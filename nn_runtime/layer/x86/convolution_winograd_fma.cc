// Convolution, FMA: the Winograd F(2,3), F(4,3) and F(6,3) routines
// (internal/convolution_winograd_fma.h), fused.
#include "nn_runtime/layer/x86/internal/convolution_winograd_fma.h"

#include "nn_runtime/layer/x86/internal/convolution_winograd_shared.h"
#include "nn_runtime/layer/x86/internal/level_fma.h"

namespace mirava {
namespace vexa {
namespace fma {

MIRAVA_VEXA_CONV_WINOGRAD_FMA_NAMES(MIRAVA_VEXA_CONV_WINOGRAD_DEFINE)

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
