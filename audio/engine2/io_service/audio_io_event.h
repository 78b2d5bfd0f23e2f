// The payload of the engine events that the I/O service and its capture
// preprocessor send (family 1, empty name). As with the device events, the
// uint64 value passed to observers is the address of a const AudioIOEvent,
// valid only during the call; observers copy what they keep.
//
// Which fields count depends on |id|: 13, 14 kind (0 recorder, 2 player) and
// error; 27-30 error; 31, 32 system_error; 33 old_count, new_count; 38 text.
#ifndef AUDIO_ENGINE2_IO_SERVICE_AUDIO_IO_EVENT_H_
#define AUDIO_ENGINE2_IO_SERVICE_AUDIO_IO_EVENT_H_

#include <stdint.h>

#include <string>

#include "audio/engine2/audio_device2/audio_device_types.h"

namespace mirava {

enum AudioIOEventId : int32_t {
  kAudioEventInterrupted = 13,
  kAudioEventResumed = 14,
  kAudioEventCaptureStarted = 27,
  kAudioEventCaptureStopped = 28,
  kAudioEventPlayoutStarted = 29,
  kAudioEventPlayoutStopped = 30,
  kAudioEventRecorderError = 31,
  kAudioEventPlayerError = 32,
  kAudioEventRemoteTrackCountChanged = 33,
  kAudioEventPowerSaveSummary = 38,
};

struct AudioIOEvent {
  int32_t id = 0;
  int32_t kind = 0;
  AudioDeviceError error;
  AudioSystemError system_error;
  int32_t old_count = 0;
  int32_t new_count = 0;
  std::string text;
};

// Sends |event| to the observers of family 1 with the empty name.
void NotifyAudioIOEvent(const AudioIOEvent& event);

}  // namespace mirava

#endif  // AUDIO_ENGINE2_IO_SERVICE_AUDIO_IO_EVENT_H_
