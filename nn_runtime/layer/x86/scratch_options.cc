/*
 * Derives options whose blob_alloc is the caller's temp_alloc, leaving the caller's own options
 * unchanged.
 */
#include "nn_runtime/layer/x86/internal/scratch_options.h"

namespace mirava {
namespace vexa {

NetOptions scratch_options(const NetOptions& opt) {
  NetOptions scratch = opt;
  scratch.blob_alloc = opt.temp_alloc;
  return scratch;
}

}  // namespace vexa
}  // namespace mirava
