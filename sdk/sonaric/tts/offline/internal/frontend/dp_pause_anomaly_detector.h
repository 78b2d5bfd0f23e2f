// DpPauseAnomalyDetector: finds the Chinese lexicon words inside which the
// duration predictor put an abnormally long pause (a tone token followed by
// a PAD within the word, the two together lasting at least
// |min_pause_frames|), and reports for each such word the position of its
// first token, provided the word follows a word-final separator that comes
// after a tone.
//
//   std::vector<size_t> positions;
//   DpPauseAnomalyDetector::Detect(frontend_output, durations, 18, pad_id, &positions);
//
// Threads: any; stateless, reads its inputs only.
// Errors: -1 (logged) for invalid options or durations that do not line up
// with the token metadata.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_DP_PAUSE_ANOMALY_DETECTOR_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_DP_PAUSE_ANOMALY_DETECTOR_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace sonaric {

struct FrontendOutput;

class DpPauseAnomalyDetector {
 public:
  // |positions| gets the increasing first-token positions, one per word.
  static int Detect(const FrontendOutput& input,
                    const std::vector<int32_t>& durations,
                    int32_t min_pause_frames,
                    int32_t separator_id,
                    std::vector<size_t>* positions);
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_DP_PAUSE_ANOMALY_DETECTOR_H_
