// Convolution, the XOP int8 kernels: the shared code with its multiply-adds
// as XOP multiply-accumulates and its byte widening as a byte permute
// (internal/convolution_int8_impl.h, internal/xop_ops.h). Built on every
// machine and run only on processors with XOP; the tests build this file a
// second time with VEXA_XOP_PORTABLE (namespace xop_portable), where the
// four XOP operations are plain C++, and run that build's kernels here.
#if defined(VEXA_XOP_PORTABLE)
#define VEXA_INT8_LEVEL xop_portable
#else
#define VEXA_INT8_LEVEL xop
#endif
#define VEXA_INT8_XOP 1
#include "nn_runtime/layer/x86/internal/convolution_int8_impl.h"
