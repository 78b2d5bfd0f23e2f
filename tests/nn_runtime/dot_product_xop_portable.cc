// The XOP int8 dot product built a second time for this processor, with the
// XOP operations in plain C++ (namespace xop_portable), for
// dot_product_test.cc.
#define VEXA_XOP_PORTABLE 1
#include "nn_runtime/kernels/dot_product_xop.cc"
