// Entry points through which the post-processor drives its DCCRN
// noise-suppression filter (AinsDccrnFilter, held in a ZelAiProcessor
// handle, src/common/zel_ai_processor.h).
//
// Threads, ownership and errors: those of the handle. A handle that is
// empty, or holds a filter of another kind, makes a setter do nothing, a
// getter answer 0 and ZelAinsProcessorDccrn_Process log "ains dccrn
// inference failed, check ai filter settings." (kZelLogAiInferenceFailed).
#ifndef SRC_AINS_AINS_PROCESSOR_DCCRN_H_
#define SRC_AINS_AINS_PROCESSOR_DCCRN_H_

#include "src/common/zel_ai_processor.h"

// The filter's Process, only when its IsActive answers exactly 1; the gains
// are left as they were otherwise.
void ZelAinsProcessorDccrn_Process(ZelAiProcessor* handle,
                                   const float* power_spectrum,
                                   float* gains,
                                   int gain_count);
void ZelAinsProcessorDccrn_SetFarFieldThreshold(ZelAiProcessor* handle, float threshold);
// Writes nothing to |out| for an empty handle.
void ZelAinsProcessorDccrn_GetFarFieldThreshold(ZelAiProcessor* handle, float* out);
void ZelAinsProcessorDccrn_SetWeakSuppress(ZelAiProcessor* handle, int weak);
// dBFS; 0.0 for an empty handle.
float ZelAinsProcessorDccrn_GetNoiseLevel(ZelAiProcessor* handle);
float ZelAinsProcessorDccrn_GetSpeechLevel(ZelAiProcessor* handle);

#endif  // SRC_AINS_AINS_PROCESSOR_DCCRN_H_
