// The XOP int8 kernels built a second time for this processor, with the XOP
// operations in plain C++ (namespace xop_portable), for
// convolution_int8_families_test.cc.
#define VEXA_XOP_PORTABLE 1
#include "nn_runtime/layer/x86/convolution_int8_xop.cc"
