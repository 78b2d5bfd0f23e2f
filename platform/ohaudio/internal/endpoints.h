// The sink and source that a newly generated stream takes: the test
// control's choice, else the environment's (see ohaudio_test_control.h).
#ifndef PLATFORM_OHAUDIO_INTERNAL_ENDPOINTS_H_
#define PLATFORM_OHAUDIO_INTERNAL_ENDPOINTS_H_

#include <memory>

#include "ohaudio/native_audiostream_base.h"
#include "ohaudio/ohaudio_test_control.h"

namespace ohaudio {
namespace internal {

// Null: played audio is dropped.
std::shared_ptr<PlayoutSink> SelectPlayoutSink();
// AUDIOSTREAM_SUCCESS with a source for a stream of |rate|, or the failure
// (an unreadable file, another rate), told on stderr for the environment's
// choice.
OH_AudioStream_Result SelectCaptureSource(int32_t rate, std::shared_ptr<CaptureSource>* source);

// Copies |frames| frames from |from_channels| to |to_channels| per frame:
// channel c takes channel min(c, from_channels - 1).
void MapChannels(const int16_t* from,
                 int32_t from_channels,
                 int16_t* to,
                 int32_t to_channels,
                 size_t frames);

}  // namespace internal
}  // namespace ohaudio

#endif  // PLATFORM_OHAUDIO_INTERNAL_ENDPOINTS_H_
