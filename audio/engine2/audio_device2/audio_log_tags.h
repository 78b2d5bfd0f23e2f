// The bracketed tags of the audio engine's log lines. Formats that carry a
// tag begin with "%s", which callers fill with the empty text:
//
//   LogPrintfTagged(0, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sSet route to %s", "",
//                   PlayRouteToString(route).c_str());
//
// Threads: constants; any thread.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_LOG_TAGS_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_LOG_TAGS_H_

#include "mirava_base/logger/log_tag.h"

namespace mirava {

// The device layer: devices, routes, volume types, ArkTS bridges.
inline constexpr LogTag kAudioDeviceLogTag{"audio_log][audio-device", true};
// The I/O service and the I/O watchdog.
inline constexpr LogTag kAudioIoLogTag{"audio_log][audio-io", true};
// Tracks: creation, format resets, cache settings.
inline constexpr LogTag kAudioTrackLogTag{"audio_log][audio-track", true};
// Background music: service, sources, decoders and effects.
inline constexpr LogTag kAudioBgmLogTag{"audio_log][audio-bgm", true};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_LOG_TAGS_H_
