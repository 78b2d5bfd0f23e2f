// Convolution, the AVX class's own int8 kernels: the shared 128-bit code, VEX-encoded
// (internal/convolution_int8_impl.h).
#define VEXA_INT8_LEVEL avx
#define VEXA_INT8_OWN 1
#include "nn_runtime/layer/x86/internal/convolution_int8_impl.h"
