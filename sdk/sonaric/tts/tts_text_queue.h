// The text side of realtime synthesis, free of threads and backends: where
// appended text may be cut (sentence delimiters, the built-in ones and the
// application's extra ones, and the closing quotes and brackets that stay
// with the sentence before them), and the offline backend's text ids, which
// carry the run's turn. Positions and lengths are in bytes of UTF-8 text.
//
//   size_t cut = CompleteSentencesLength(buffer, extra_delimiters);
//   request = buffer.substr(0, cut);  // every sentence completed so far
//
// Built-in delimiters: "!", "?", ";", "." (not between two ASCII digits, so
// "3.14" stays whole), and the ideographic full stop, the horizontal
// ellipsis and the fullwidth "!", "?" and ";". Commas, colons and line
// breaks do not end a sentence unless the application adds them.
//
// Threads: pure functions.
#ifndef SDK_SONARIC_TTS_TTS_TEXT_QUEUE_H_
#define SDK_SONARIC_TTS_TTS_TEXT_QUEUE_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace sonaric {

// The length of the delimiter that starts at |pos| of |text|, 0 for none.
// The non-empty |extra| strings are tried first, in order.
size_t IsSentenceDelimiter(const std::string& text,
                           size_t pos,
                           const std::vector<std::string>& extra);

// The length of the longest prefix of |text| that ends a sentence: after a
// delimiter, the delimiters that follow it at once ("?!", "...") and the
// closing characters after those. 0 when no sentence is complete.
size_t CompleteSentencesLength(const std::string& text, const std::vector<std::string>& extra);

// "<turn>#<text id>": the offline backend has no turn field, so the turn
// travels in front of the caller's text id.
std::string EncodeOfflineTextId(uint32_t turn, const std::string& text_id);
// The reverse: a leading decimal integer (blanks and a sign allowed, as
// strtoll reads it) followed at once by "#"; the caller's id is the rest,
// "#" included. False when |encoded| has no such prefix.
bool DecodeOfflineTextId(const std::string& encoded, int64_t* turn, std::string* text_id);

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_TTS_TEXT_QUEUE_H_
