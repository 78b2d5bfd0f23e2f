// Entry points through which the post-processor drives its AI echo
// cancellation filters (AiecFilter, held in ZelAiProcessor handles,
// src/common/zel_ai_processor.h).
//
// Threads, ownership and errors: those of the handle. A handle that is
// empty, or holds a filter of another kind, makes SetVariantFlag do nothing
// and ZelAiecProcessor_Process log "aiec inference failed, check ai filter
// settings." (kZelLogAiInferenceFailed).
#ifndef SRC_AIEC_AIEC_PROCESSOR_H_
#define SRC_AIEC_AIEC_PROCESSOR_H_

#include "src/common/zel_ai_processor.h"

// The filter's Process with the arguments unchanged, only when its
// IsEnabled answers exactly 1; |gains| and |value| are left as they were
// otherwise.
void ZelAiecProcessor_Process(ZelAiProcessor* handle,
                              const ZelSpectrumView* capture,
                              const ZelSpectrumView* far,
                              const ZelSpectrumView* error,
                              const ZelSpectrumView* echo,
                              int count,
                              float* gains,
                              float* value);
void ZelAiecProcessor_SetVariantFlag(ZelAiProcessor* handle, int flag);

#endif  // SRC_AIEC_AIEC_PROCESSOR_H_
