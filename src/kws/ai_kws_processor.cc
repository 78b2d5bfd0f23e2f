/*
 * Guards the keyword filter behind a handle and runs it only when it has the right type and
 * reports itself ready.
 */
#include "src/kws/ai_kws_processor.h"

#include "src/common/zel_log.h"

void ZelAiKwsProcessor_Process(ZelAiProcessor* handle,
                               const int16_t* samples,
                               int sample_rate,
                               int channels,
                               int frames,
                               float* result) {
  // dynamic_cast gives null for a null filter as well as a wrong type, so one test below covers
  // both.
  auto* filter = handle ? dynamic_cast<AiDetectorFilter*>(handle->filter) : nullptr;
  if (!filter || filter->IsReady() != 1) {
    ZEL_LOG(kZelLogAiInferenceFailed, "kws inference failed, check kws filter settings.");
    return;
  }
  filter->Process(samples, sample_rate, channels, frames, result);
}
