// CommonTextNormalizer: cleans a whole input text for both languages before
// any other frontend step: line breaks, dot runs, apostrophes, dashes,
// full-width ASCII, Unicode spaces and list hyphens.
//
//   std::string clean;
//   if (CommonTextNormalizer::Normalize(text, &clean) != 0) return -1;
//
// Errors: -1 for a null output, the decoder's -1 for invalid UTF-8; logged.
// Threads: any thread; stateless.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_COMMON_TEXT_NORMALIZER_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_COMMON_TEXT_NORMALIZER_H_

#include <string>
#include <string_view>

namespace sonaric {

class CommonTextNormalizer {
 public:
  static int Normalize(std::string_view text, std::string* normalized);
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_COMMON_TEXT_NORMALIZER_H_
