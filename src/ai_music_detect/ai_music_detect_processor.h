// The entry point through which the DSP instance runs its music detector ("ai_music_detect"): an
// AiDetectorFilter held in a ZelAiProcessor handle
// (src/common/zel_ai_processor.h). No such filter is made in this library;
// the host installs them.
//
// Threads, ownership: those of the handle.
// Errors: an empty handle, a filter of another kind or one whose IsReady is
// not exactly 1 logs "music detect inference failed, check ai filter settings."
// (kZelLogAiInferenceFailed) and leaves |result| as it was.
#ifndef SRC_AI_MUSIC_DETECT_AI_MUSIC_DETECT_PROCESSOR_H_
#define SRC_AI_MUSIC_DETECT_AI_MUSIC_DETECT_PROCESSOR_H_

#include <stdint.h>

#include "src/common/zel_ai_processor.h"

// The filter's Process over |frames| interleaved frames of |channels|.
void ZelAiMusicDetectProcessor_Process(ZelAiProcessor* handle,
                                       const int16_t* samples,
                                       int sample_rate,
                                       int channels,
                                       int frames,
                                       float* result);

#endif  // SRC_AI_MUSIC_DETECT_AI_MUSIC_DETECT_PROCESSOR_H_
