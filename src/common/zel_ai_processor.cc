/*
 * Forwards calls on a plain handle to the one filter object it holds. Reset goes through the
 * common base class, while switching and model paths need the concrete interface, found by trying
 * the detector, echo and DCCRN casts in turn. A new handle is empty, so these calls do nothing
 * until a filter is installed.
 */
#include "src/common/zel_ai_processor.h"

#include <stdlib.h>

namespace {

// The on/off setter of the kinds that the generic entry points switch.
void SwitchFilter(ZelAiFilter* filter, int value) {
  // An AinsFilter matches none of these casts, so it is left as it was.
  if (auto* detector = dynamic_cast<AiDetectorFilter*>(filter))
    detector->SetEnabled(value);
  else if (auto* aiec = dynamic_cast<AiecFilter*>(filter))
    aiec->SetEnabled(value);
  else if (auto* dccrn = dynamic_cast<AinsDccrnFilter*>(filter))
    dccrn->SetActive(value);
}

}  // namespace

ZelAiProcessor* ZelAiProcessor_Create() {
  // Zeroed memory makes the filter pointer null, the empty state that the other functions test
  // for.
  return static_cast<ZelAiProcessor*>(calloc(1, sizeof(ZelAiProcessor)));
}

void ZelAiProcessor_Free(ZelAiProcessor* handle) {
  if (!handle)
    return;
  // Must precede free, which releases the memory holding this pointer; deleting null is harmless.
  delete handle->filter;
  free(handle);
}

void ZelAiProcessor_Reset(ZelAiProcessor* handle) {
  if (handle && handle->filter)
    handle->filter->Reset();
}

void ZelAiProcessor_SetFilter(ZelAiProcessor* handle, ZelAiFilter* filter) {
  // Installing the object already held must not delete it.
  if (!handle || !filter || filter == handle->filter)
    return;
  delete handle->filter;
  handle->filter = filter;
}

void ZelAiProcessor_SetEnabled(ZelAiProcessor* handle, int enabled) {
  // An |enabled| of 2 reaches the filter as 1; ZelAiProcessor_SetActive would pass 2.
  if (handle && handle->filter)
    SwitchFilter(handle->filter, enabled != 0 ? 1 : 0);
}

void ZelAiProcessor_SetActive(ZelAiProcessor* handle, int active) {
  if (handle && handle->filter)
    SwitchFilter(handle->filter, active);
}

void ZelAiProcessor_SetModelFilePath(ZelAiProcessor* handle,
                                     const char* model_file_path,
                                     const char* proto_file_path) {
  if (!handle || !handle->filter)
    return;
  ZelAiFilter* filter = handle->filter;
  if (auto* detector = dynamic_cast<AiDetectorFilter*>(filter))
    detector->SetModelFilePath(model_file_path, proto_file_path);
  else if (auto* aiec = dynamic_cast<AiecFilter*>(filter))
    aiec->SetModelFilePath(model_file_path, proto_file_path);
  else if (auto* dccrn = dynamic_cast<AinsDccrnFilter*>(filter))
    dccrn->SetModelFilePath(model_file_path, proto_file_path);
}
