// The bracketed tag of the engine DSP filter's log lines ("[zel-dsp]"):
//
//   LogPrintfPlainTagged(0, __FILE__, __LINE__, &kZelDspLogTag, "clean buffer.");
//
// Threads: a constant; any thread.
#ifndef SDK_EXTENSIONS_AUDIO_ZEL_DSP_IMPL_ZEL_DSP_LOG_TAG_H_
#define SDK_EXTENSIONS_AUDIO_ZEL_DSP_IMPL_ZEL_DSP_LOG_TAG_H_

#include "mirava_base/logger/log_tag.h"

namespace mirava {

inline constexpr LogTag kZelDspLogTag{"zel-dsp", true};

}  // namespace mirava

#endif  // SDK_EXTENSIONS_AUDIO_ZEL_DSP_IMPL_ZEL_DSP_LOG_TAG_H_
