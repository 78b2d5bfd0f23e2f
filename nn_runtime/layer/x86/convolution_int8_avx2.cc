// Convolution, the AVX2 int8 kernels: the shared code with the 8-column register blocks on 256-bit
// vectors (internal/convolution_int8_impl.h).
#define VEXA_INT8_LEVEL avx2
#define VEXA_INT8_AVX2 1
#include "nn_runtime/layer/x86/internal/convolution_int8_impl.h"
