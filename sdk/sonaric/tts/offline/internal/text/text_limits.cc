/*
 * Scans the text once, byte by byte, and refuses it as soon as white space, or other ASCII, goes
 * on for more bytes than the limit.
 */
#include "sdk/sonaric/tts/offline/internal/text/text_limits.h"

#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"
#include "sdk/sonaric/tts/offline/internal/text/utf8_text.h"

namespace sonaric {

int CheckUnbrokenAsciiRuns(std::string_view text) {
  size_t run = 0;
  int kind = -1;  // 0 white space, 1 other ASCII, -1 none
  for (char byte : text) {
    const auto value = static_cast<unsigned char>(byte);
    const int here = value >= 0x80 ? -1 : (IsAsciiWhitespace(value) ? 0 : 1);
    // A change of kind restarts the count at 1 and a byte from 0x80 up resets it to 0, so "ab1"
    // counts 3 and "a b" never passes 1.
    run = (here >= 0 && here == kind) ? run + 1 : (here >= 0 ? 1 : 0);
    kind = here;
    if (run > kMaxUnbrokenAsciiRun) {
      OFFLINE_TTS_LOG(kOfflineLogError,
                      "text has a run of more than %zu characters without a break",
                      kMaxUnbrokenAsciiRun);
      return -1;
    }
  }
  return 0;
}

}  // namespace sonaric
