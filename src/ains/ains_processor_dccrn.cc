/*
 * Each entry point forwards to the DCCRN filter behind a ZelAiProcessor handle. Filter does the
 * checking for all of them: dynamic_cast turns a null pointer and a filter of another type alike
 * into null, which each caller tests before use. Process asks for more than the others, since the
 * filter must also be active.
 */
#include "src/ains/ains_processor_dccrn.h"

#include "src/common/zel_log.h"

namespace {

AinsDccrnFilter* Filter(ZelAiProcessor* handle) {
  return handle ? dynamic_cast<AinsDccrnFilter*>(handle->filter) : nullptr;
}

}  // namespace

void ZelAinsProcessorDccrn_Process(ZelAiProcessor* handle,
                                   const float* power_spectrum,
                                   float* gains,
                                   int gain_count) {
  AinsDccrnFilter* filter = Filter(handle);
  // The answer must be exactly 1: a filter given SetActive(2) is refused like an inactive one,
  // with a log line on each call.
  if (!filter || filter->IsActive() != 1) {
    ZEL_LOG(kZelLogAiInferenceFailed, "ains dccrn inference failed, check ai filter settings.");
    return;
  }
  filter->Process(power_spectrum, gains, gain_count);
}

void ZelAinsProcessorDccrn_SetFarFieldThreshold(ZelAiProcessor* handle, float threshold) {
  if (AinsDccrnFilter* filter = Filter(handle))
    filter->SetFarFieldThreshold(threshold);
}

void ZelAinsProcessorDccrn_GetFarFieldThreshold(ZelAiProcessor* handle, float* out) {
  if (AinsDccrnFilter* filter = Filter(handle))
    filter->GetFarFieldThreshold(out);
}

void ZelAinsProcessorDccrn_SetWeakSuppress(ZelAiProcessor* handle, int weak) {
  if (AinsDccrnFilter* filter = Filter(handle))
    filter->SetWeakSuppress(weak);
}

float ZelAinsProcessorDccrn_GetNoiseLevel(ZelAiProcessor* handle) {
  AinsDccrnFilter* filter = Filter(handle);
  return filter ? filter->GetNoiseLevel() : 0.0f;
}

float ZelAinsProcessorDccrn_GetSpeechLevel(ZelAiProcessor* handle) {
  AinsDccrnFilter* filter = Filter(handle);
  return filter ? filter->GetSpeechLevel() : 0.0f;
}
