// The voiceprint filter's settings as the "enableVoiceprintDenoise" command
// gives them: reads the numeric ones from the command's "params" into a
// VoiceprintDenoiseConfig, each checked against its range.
//
//   VoiceprintDenoiseConfig config = current;
//   ReadVoiceprintSettings(params, &config);
//
// A number outside its setting's range (VoiceprintDenoiseConfig says each
// range, and why) is held at the nearest bound or refused, the setting
// keeping its value, as the setting says; either way a warning names the
// key, the value and what became of it. An integer setting refuses a
// fraction. Absent keys and values that are not numbers leave the setting
// alone. The file path, "mode" and "enable" are the caller's.
//
// Threads: any thread; nothing is shared.
// Errors: none returned; held and refused values are logged.
#ifndef SDK_SONARIC_ASR_VOICEPRINT_SETTINGS_H_
#define SDK_SONARIC_ASR_VOICEPRINT_SETTINGS_H_

#include "base/values.h"
#include "sdk/extensions/voiceprint_denoise/voiceprint_denoise_processor.h"

namespace sonaric {

// |params|: the command's "params" dictionary.
void ReadVoiceprintSettings(const base::Value& params, VoiceprintDenoiseConfig* config);

}  // namespace sonaric

#endif  // SDK_SONARIC_ASR_VOICEPRINT_SETTINGS_H_
