// The offline frontend's text steps over the application's text: the
// normalisers, the English sanitizer and tokenizer, the segmenter and the
// language runs. Valid UTF-8 in gives valid UTF-8 out, a request's clauses
// join back into its text, and nothing fails but invalid UTF-8 (and the
// English normaliser's number range).
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "sdk/sonaric/tts/offline/internal/frontend/chinese_text_normalizer.h"
#include "sdk/sonaric/tts/offline/internal/frontend/common_text_normalizer.h"
#include "sdk/sonaric/tts/offline/internal/frontend/english_input_sanitizer.h"
#include "sdk/sonaric/tts/offline/internal/frontend/english_text_normalizer.h"
#include "sdk/sonaric/tts/offline/internal/frontend/english_tokenizer.h"
#include "sdk/sonaric/tts/offline/internal/frontend/text_segmenter.h"
#include "sdk/sonaric/tts/offline/internal/text/language_runs.h"
#include "sdk/sonaric/tts/offline/internal/text/utf8_text.h"

namespace {

// Only the return code counts; the decoded points are dropped. The checks below therefore test
// agreement with DecodeUtf8, not with a separate decoder.
bool IsUtf8(const std::string& text) {
  std::vector<sonaric::Utf8Codepoint> points;
  return sonaric::DecodeUtf8(text, &points) == 0;
}

}  // namespace

MIRAVA_FUZZ_TARGET(offline_text) {
  using namespace sonaric;
  // Built from pointer and length, so zero bytes inside the input stay part of the text.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool valid = IsUtf8(text);

  std::string common;
  const int common_result = CommonTextNormalizer::Normalize(text, &common);
  // Comparing the two booleans checks both directions: refusing valid text fails, and so does
  // accepting invalid text.
  FUZZ_CHECK((common_result == 0) == valid);
  if (common_result == 0)
    FUZZ_CHECK(IsUtf8(common));

  std::string document;
  const int document_result = ChineseTextNormalizer::NormalizeDocument(text, &document);
  FUZZ_CHECK((document_result == 0) == valid);
  if (document_result == 0)
    FUZZ_CHECK(IsUtf8(document));
  for (bool after_english : {false, true}) {
    std::string run;
    const int run_result = ChineseTextNormalizer::NormalizeRun(text, after_english, &run);
    FUZZ_CHECK((run_result == 0) == valid);
    if (run_result == 0)
      FUZZ_CHECK(IsUtf8(run));
  }

  std::string english;
  // Checked one way only, because valid text may still be refused for its numbers; success must
  // still mean valid input.
  if (EnglishTextNormalizer::Normalize(text, nullptr, &english) == 0) {
    FUZZ_CHECK(valid);
    FUZZ_CHECK(IsUtf8(english));
    std::string sanitized;
    if (EnglishInputSanitizer::Sanitize(nullptr, english, &sanitized) == 0) {
      std::vector<EnglishToken> tokens;
      // The tokenizer has to accept whatever the sanitizer passed, while a refusal by the
      // sanitizer just ends this chain.
      FUZZ_CHECK(EnglishTokenizer::Tokenize(sanitized, &tokens) == 0);
    }
  }

  const TextSegmenterLimits limits;
  for (int mode : {0, 1}) {
    std::vector<std::string> sentences;
    if (TextSegmenter::SplitSentences(text, mode, limits, &sentences) == 0) {
      FUZZ_CHECK(valid);
      std::string joined;
      for (const std::string& sentence : sentences)
        joined += sentence;
      // Only mode 1 must lose nothing: pieces "a." and "b" from "a. b" would fail here for the
      // missing space. Mode 0 is held only to refusing invalid text.
      if (mode == 1)
        FUZZ_CHECK(joined == text);
    }
  }
  std::vector<std::vector<std::string>> groups;
  if (TextSegmenter::BuildSynthesisGroups(limits, text, &groups) == 0)
    FUZZ_CHECK(valid);

  std::vector<LanguageRun> runs;
  FUZZ_CHECK((BuildLanguageRuns(text, &runs) == 0) == valid);
  // This also walks any runs left behind by a failed call. A run boundary inside a multi-byte
  // character, such as between C3 and A9, would fail here.
  for (const LanguageRun& run : runs)
    FUZZ_CHECK(IsUtf8(run.text));
  return 0;
}
