// EnglishInputSanitizer: reduces a normalised English run to ASCII letters,
// the marks ! ' , - . : ; ? and single spaces; other characters are spelled
// through the pack's Unicode map or act as white space.
//
//   std::string clean;
//   if (EnglishInputSanitizer::Sanitize(resources, words, &clean) != 0) ...
//
// Errors: -1 after logging (null output, resources missing or not loaded, a
// map entry with a character outside that set), or the decoder's -1.
// Threads: any thread; stateless.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_INPUT_SANITIZER_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_INPUT_SANITIZER_H_

#include <string>
#include <string_view>

#include "sdk/sonaric/tts/offline/internal/frontend/english_g2p_resources.h"

namespace sonaric {

class EnglishInputSanitizer {
 public:
  static int Sanitize(const EnglishG2pResources* resources,
                      std::string_view text,
                      std::string* sanitized);
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_INPUT_SANITIZER_H_
