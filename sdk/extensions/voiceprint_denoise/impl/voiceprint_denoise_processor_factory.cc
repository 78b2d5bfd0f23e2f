/*
 * Picks the implementation behind the filter's interface from the mode number; no mode is refused,
 * so a negative or unknown one yields the timeline processor.
 */
#include <memory>

#include "sdk/extensions/voiceprint_denoise/impl/voiceprint_denoise_realtime_processor.h"
#include "sdk/extensions/voiceprint_denoise/impl/voiceprint_denoise_timeline_processor.h"
#include "sdk/extensions/voiceprint_denoise/voiceprint_denoise_processor.h"

namespace sonaric {

std::shared_ptr<VoiceprintDenoiseProcessor> CreateVoiceprintDenoiseProcessor(int32_t mode) {
  if (mode == 0)
    return std::make_shared<VoiceprintDenoiseRealtimeProcessor>();
  return VoiceprintDenoiseTimelineProcessor::Create();
}

}  // namespace sonaric
