// Entry points through which the echo-suppression core drives its df2-family
// and percepnet noise-suppression filters (AinsFilter, held in a
// ZelAiProcessor handle, src/common/zel_ai_processor.h).
//
// Threads, ownership and errors: those of the handle. A handle that is
// empty, or holds a filter of another kind, makes a setter do nothing, a
// getter answer 0 and a Process entry point log "ains inference failed,
// check ai filter settings." (kZelLogAiInferenceFailed) once per call.
#ifndef SRC_AINS_AINS_PROCESSOR_H_
#define SRC_AINS_AINS_PROCESSOR_H_

#include <stdint.h>

#include "src/common/zel_ai_processor.h"

// The filter's Process on the low band of a 48 kHz frame, only when its
// IsEnabled answers exactly 1.
void ZelAinsProcessor_Process(ZelAiProcessor* handle,
                              int16_t* low_band,
                              int frame_length,
                              int band_length);
// The filter's Process32khz; the filter itself decides whether it runs.
void ZelAinsProcessor_Process32khz(ZelAiProcessor* handle, int16_t* samples, int frame_length);
void ZelAinsProcessor_SetEnabled(ZelAiProcessor* handle, int enabled);
void ZelAinsProcessor_SetModelFilePath(ZelAiProcessor* handle,
                                       const char* model_file_path,
                                       const char* proto_file_path);
void ZelAinsProcessor_SetMusicProbability(ZelAiProcessor* handle, float probability);
void ZelAinsProcessor_SetLevelDbfs(ZelAiProcessor* handle, float level);
void ZelAinsProcessor_SetWeakSuppress(ZelAiProcessor* handle, int weak);
int ZelAinsProcessor_GetPendingFrames(ZelAiProcessor* handle);

#endif  // SRC_AINS_AINS_PROCESSOR_H_
