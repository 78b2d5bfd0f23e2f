/*
 * Supplies the base fallback for sharing a command queue, which logs and returns an error status.
 */
#include "gpu_runtime/context.h"

namespace mirava {
namespace dvx {

Status Context::SetCommandQueue(Context* /*other*/) {
  DVX_LOGE("Subclass of Context must implement this func SetCommandQueue\n");
  return Status(kErrCommon, "Subclass of Context must implement this func SetCommandQueue");
}

}  // namespace dvx
}  // namespace mirava
