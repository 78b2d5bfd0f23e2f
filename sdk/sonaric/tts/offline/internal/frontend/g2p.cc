/*
 * Checks that the parallel vectors of a converter's result agree in size, so that one phoneme
 * index fits them all; the first mismatch found supplies the message, which is logged once and
 * returned as -1.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/g2p.h"

#include "base/strings/stringprintf.h"
#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"

namespace sonaric {

int ValidateG2pResult(const G2pResult& result, const std::string& label) {
  std::string error;
  const size_t phonemes = result.phonemes.size();
  if (result.tones.size() != phonemes || result.languages.size() != phonemes) {
    error =
        base::StringFormat("%s returned unaligned output: phonemes=%zu tones=%zu languages=%zu",
                           label.c_str(), phonemes, result.tones.size(), result.languages.size());
  } else if (!result.word_ends.empty() && result.word_ends.size() != phonemes) {
    error = base::StringFormat("%s returned unaligned word boundaries: phonemes=%zu word_ends=%zu",
                               label.c_str(), phonemes, result.word_ends.size());
  } else if (!result.words.empty()) {
    // Words are matched by count against the set flags: flags 0 1 0 1 need two words. With
    // word_ends empty the count stays 0, so a result that has words but no flags fails here.
    size_t ends = 0;
    for (uint8_t flag : result.word_ends)
      ends += flag != 0;
    if (ends != result.words.size()) {
      error = base::StringFormat("%s returned unaligned words: word_ends=%zu words=%zu",
                                 label.c_str(), ends, result.words.size());
    }
  }
  if (error.empty())
    return 0;
  OFFLINE_TTS_LOG(kOfflineLogError, "%s", error.c_str());
  return -1;
}

}  // namespace sonaric
