/*
 * Scans neighbouring token pairs in one pass over arrays that run parallel to |durations|. A pair
 * counts when a tone and the pad after it share a lexicon word and together last long enough. The
 * scan then walks back to the word's start to check what comes before it.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/dp_pause_anomaly_detector.h"

#include "sdk/sonaric/tts/offline/internal/frontend/frontend.h"
#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"

namespace sonaric {

int DpPauseAnomalyDetector::Detect(const FrontendOutput& input,
                                   const std::vector<int32_t>& durations,
                                   int32_t min_pause_frames,
                                   int32_t separator_id,
                                   std::vector<size_t>* positions) {
  if (separator_id < 0 || min_pause_frames <= 0 || positions == nullptr) {
    OFFLINE_TTS_LOG(kOfflineLogError, "DP pause anomaly detector options are invalid");
    return -1;
  }
  positions->clear();
  const size_t count = durations.size();
  if (input.token_ids.size() != count || input.pad_within_word.size() != count ||
      input.is_tone.size() != count || input.word_index.size() != count) {
    OFFLINE_TTS_LOG(kOfflineLogError, "DP pause anomaly token metadata is misaligned");
    return -1;
  }
  // Word of the last reported position. It keeps a word with two long pauses from being listed
  // twice, so |positions| stays strictly increasing.
  int64_t last_word = -1;
  for (size_t i = 1; i < count; ++i) {
    if (input.pad_within_word[i] != 1 || input.is_tone[i - 1] != 1)
      continue;
    const int32_t word = input.word_index[i];
    if (word < 0 || word != input.word_index[i - 1])
      continue;
    if (static_cast<size_t>(word) >= input.words.size() || !input.words[word].in_lexicon)
      continue;
    // The sum is taken in 64 bits so that two large durations cannot overflow. With a minimum of
    // 18, durations 10 and 8 pass and 10 and 7 do not.
    if (int64_t{durations[i - 1]} + durations[i] < min_pause_frames)
      continue;
    if (word == last_word)
      continue;
    // Walks back to the first token that carries this word index.
    size_t first = i;
    while (first > 0 && input.word_index[first - 1] == word)
      --first;
    // The word must follow a word-final separator that comes after a tone.
    if (first >= 2 && input.token_ids[first - 1] == separator_id &&
        input.pad_within_word[first - 1] == 0 && input.is_tone[first - 2] == 1) {
      positions->push_back(first);
      last_word = word;
    }
  }
  return 0;
}

}  // namespace sonaric
