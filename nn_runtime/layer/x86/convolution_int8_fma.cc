// Convolution, the FMA class's own int8 kernels: the shared 128-bit code, VEX-encoded (no FMA
// instruction is used) (internal/convolution_int8_impl.h).
#define VEXA_INT8_LEVEL fma
#define VEXA_INT8_OWN 1
#include "nn_runtime/layer/x86/internal/convolution_int8_impl.h"
