// Options whose blob allocator is the caller's scratch (temp) allocator, for
// the temporary blobs of the x86 kernels' fallback routes. Defined in a
// baseline file (x86/scratch_options.cc), so that the options' copy is not
// compiled into the ISA objects, where it would be a shared symbol outside
// their namespaces; the result is built in the caller's variable, no copy.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_SCRATCH_OPTIONS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_SCRATCH_OPTIONS_H_

#include "nn_runtime/net_options.h"

namespace mirava {
namespace vexa {

NetOptions scratch_options(const NetOptions& opt);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_SCRATCH_OPTIONS_H_
