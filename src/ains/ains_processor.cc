/*
 * Forwards calls on a processor handle to the AinsFilter it holds. Each entry point resolves the
 * handle through Filter first; when that gives null, the setters do nothing, the pending count is
 * 0, and the two processing calls log a failure and leave the samples as they are.
 */
#include "src/ains/ains_processor.h"

#include "src/common/zel_log.h"

namespace {

// A handle whose filter is null or of another type gives null as well, since dynamic_cast yields
// null for both.
AinsFilter* Filter(ZelAiProcessor* handle) {
  return handle ? dynamic_cast<AinsFilter*>(handle->filter) : nullptr;
}

constexpr char kFailure[] = "ains inference failed, check ai filter settings.";

}  // namespace

void ZelAinsProcessor_Process(ZelAiProcessor* handle,
                              int16_t* low_band,
                              int frame_length,
                              int band_length) {
  AinsFilter* filter = Filter(handle);
  // Only the value 1 counts as enabled. While the filter is disabled, every call logs the message
  // and returns with the samples unchanged.
  if (!filter || filter->IsEnabled() != 1) {
    ZEL_LOG(kZelLogAiInferenceFailed, "%s", kFailure);
    return;
  }
  filter->Process(low_band, frame_length, band_length);
}

void ZelAinsProcessor_Process32khz(ZelAiProcessor* handle, int16_t* samples, int frame_length) {
  AinsFilter* filter = Filter(handle);
  if (!filter) {
    ZEL_LOG(kZelLogAiInferenceFailed, "%s", kFailure);
    return;
  }
  filter->Process32khz(samples, frame_length);
}

void ZelAinsProcessor_SetEnabled(ZelAiProcessor* handle, int enabled) {
  // Without a filter the setting is dropped, not kept for a later one.
  if (AinsFilter* filter = Filter(handle))
    filter->SetEnabled(enabled);
}

void ZelAinsProcessor_SetModelFilePath(ZelAiProcessor* handle,
                                       const char* model_file_path,
                                       const char* proto_file_path) {
  if (AinsFilter* filter = Filter(handle))
    filter->SetModelFilePath(model_file_path, proto_file_path);
}

void ZelAinsProcessor_SetMusicProbability(ZelAiProcessor* handle, float probability) {
  if (AinsFilter* filter = Filter(handle))
    filter->SetMusicProbability(probability);
}

void ZelAinsProcessor_SetLevelDbfs(ZelAiProcessor* handle, float level) {
  if (AinsFilter* filter = Filter(handle))
    filter->SetLevelDbfs(level);
}

void ZelAinsProcessor_SetWeakSuppress(ZelAiProcessor* handle, int weak) {
  if (AinsFilter* filter = Filter(handle))
    filter->SetWeakSuppress(weak);
}

int ZelAinsProcessor_GetPendingFrames(ZelAiProcessor* handle) {
  AinsFilter* filter = Filter(handle);
  // A result of 0 can mean either no filter or nothing pending.
  return filter ? filter->GetPendingFrames() : 0;
}
