// The entry point through which the DSP instance runs its keyword spotter ("kws"): an
// AiDetectorFilter held in a ZelAiProcessor handle
// (src/common/zel_ai_processor.h). No such filter is made in this library;
// the host installs them.
//
// Threads, ownership: those of the handle.
// Errors: an empty handle, a filter of another kind or one whose IsReady is
// not exactly 1 logs "kws inference failed, check kws filter settings."
// (kZelLogAiInferenceFailed) and leaves |result| as it was.
#ifndef SRC_KWS_AI_KWS_PROCESSOR_H_
#define SRC_KWS_AI_KWS_PROCESSOR_H_

#include <stdint.h>

#include "src/common/zel_ai_processor.h"

// The filter's Process over |frames| interleaved frames of |channels|.
void ZelAiKwsProcessor_Process(ZelAiProcessor* handle,
                               const int16_t* samples,
                               int sample_rate,
                               int channels,
                               int frames,
                               float* result);

#endif  // SRC_KWS_AI_KWS_PROCESSOR_H_
