/*
 * Forwards the post-processor's calls to the filter in a handle, after checking that the handle
 * holds an AiecFilter.
 */
#include "src/aiec/aiec_processor.h"

#include "src/common/zel_log.h"

namespace {

// The dynamic cast gives null for another kind of filter, so callers need one null test for every
// unusable handle.
AiecFilter* Filter(ZelAiProcessor* handle) {
  return handle ? dynamic_cast<AiecFilter*>(handle->filter) : nullptr;
}

}  // namespace

void ZelAiecProcessor_Process(ZelAiProcessor* handle,
                              const ZelSpectrumView* capture,
                              const ZelSpectrumView* far,
                              const ZelSpectrumView* error,
                              const ZelSpectrumView* echo,
                              int count,
                              float* gains,
                              float* value) {
  AiecFilter* filter = Filter(handle);
  // Stricter than FilterBase::ReadyToRun, which treats only 0 as disabled: a stored 2 stops here.
  if (!filter || filter->IsEnabled() != 1) {
    ZEL_LOG(kZelLogAiInferenceFailed, "aiec inference failed, check ai filter settings.");
    return;
  }
  filter->Process(capture, far, error, echo, count, gains, value);
}

void ZelAiecProcessor_SetVariantFlag(ZelAiProcessor* handle, int flag) {
  if (AiecFilter* filter = Filter(handle))
    filter->SetVariantFlag(flag);
}
