// The recognition service's result messages and the query helpers.
//
// Input: one byte choosing the text filter (bit 0: a filter that empties
// every other text; bits 1-7: the time offset in seconds), then messages
// separated by "\n", fed in order to one SegmentState as the recognizer
// does: a reconnect after an error, a reset after the final message.
// Properties: an error carries a non-zero code; segment ids are decimal
// numbers that never go down within a recognition and never pass the next
// free id. Each message is also a query string for the helpers: redaction
// hides every signature and changes nothing else, URL encoding decodes back,
// and merging extras keeps the query's other keys.
#include <ctype.h>
#include <string.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/strings/string_number_conversions.h"
#include "fuzz/fuzz_target.h"
#include "sdk/sonaric/asr/realtime_asr_protocol.h"
#include "sdk/sonaric/asr/realtime_asr_result_assembler.h"

namespace {

class AlternatingFilter : public sonaric::ResultTextFilter {
 public:
  bool FilterText(const base::Value* /*word_list*/,
                  int32_t /*seg_start_ms*/,
                  int32_t /*seg_end_ms*/,
                  int32_t /*time_offset_ms*/,
                  bool /*stable*/,
                  const std::string& /*text*/,
                  std::string& out) override {
    if (++calls_ % 2 == 0)
      out.clear();
    return true;
  }

 private:
  int calls_ = 0;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

void CheckQueryHelpers(const std::string& text, const std::string& previous) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  Pairs expected = sonaric::SplitQueryString(text);
  for (auto& pair : expected) {
    if (pair.first == "signature")
      pair.second = "***";
  }
  FUZZ_CHECK(sonaric::SplitQueryString(sonaric::RedactQueryForLog(text)) == expected);

  const std::string encoded = sonaric::UrlEncode(text);
  std::string decoded;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      FUZZ_CHECK(isalnum(static_cast<unsigned char>(encoded[i])) || strchr("-._~", encoded[i]));
      decoded += encoded[i];
      continue;
    }
    FUZZ_CHECK(i + 2 < encoded.size());
    const int high = HexValue(encoded[i + 1]);
    const int low = HexValue(encoded[i + 2]);
    FUZZ_CHECK(high >= 0 && low >= 0);
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  FUZZ_CHECK(decoded == text);

  // |previous| as the built query, |text| as the application's extras.
  std::set<std::string> extra_keys;
  for (const auto& pair : sonaric::SplitQueryString(text))
    extra_keys.insert(pair.first);
  Pairs untouched;
  std::set<std::string> query_keys;
  for (const auto& pair : sonaric::SplitQueryString(previous)) {
    query_keys.insert(pair.first);
    if (!extra_keys.count(pair.first))
      untouched.push_back(pair);
  }
  const Pairs merged = sonaric::SplitQueryString(sonaric::MergeExtraRequestParams(previous, text));
  Pairs merged_untouched;
  for (const auto& pair : merged) {
    FUZZ_CHECK(query_keys.count(pair.first) || extra_keys.count(pair.first));
    if (!extra_keys.count(pair.first))
      merged_untouched.push_back(pair);
  }
  if (!text.empty())
    FUZZ_CHECK(merged_untouched == untouched);
}

}  // namespace

MIRAVA_FUZZ_TARGET(asr_response) {
  mirava_fuzz::InputReader input(data, size);
  const uint8_t mode = input.Byte();
  AlternatingFilter alternating;
  sonaric::ResultTextFilter* filter = (mode & 1) ? &alternating : nullptr;
  sonaric::SegmentState state;
  state.time_offset_ms = int64_t{1000} * (mode >> 1);

  const std::string rest = input.Rest();
  std::string previous;
  int32_t last_id = -1;
  size_t begin = 0;
  while (begin <= rest.size()) {
    size_t end = rest.find('\n', begin);
    if (end == std::string::npos)
      end = rest.size();
    const std::string text = rest.substr(begin, end - begin);
    begin = end + 1;

    const sonaric::ResponseOutcome outcome = sonaric::ParseResponse(text, filter, &state);
    for (size_t i = 0; i < outcome.messages.size(); ++i) {
      const sonaric::RealtimeASRMessage& message = outcome.messages[i];
      int id = -1;
      FUZZ_CHECK(base::StringToInt(message.segmentId, &id));
      FUZZ_CHECK(id >= 0 && id >= last_id);
      FUZZ_CHECK(id <= state.next_segment_index);
      // A final message completes the pending partial, which keeps the text
      // it came with.
      const bool completed_pending = outcome.final_received && i + 1 == outcome.messages.size();
      if (!completed_pending)
        FUZZ_CHECK(message.extraInfo == text);
      last_id = id;
    }
    FUZZ_CHECK(state.current_segment_id <= state.next_segment_index);
    if (outcome.has_error) {
      FUZZ_CHECK(outcome.error_code != 0);
      FUZZ_CHECK(!outcome.final_received);
      state.ResetForReconnect();
    } else if (outcome.final_received) {
      state.Reset();
      last_id = -1;
    }

    CheckQueryHelpers(text, previous);
    previous = text;
  }
  return 0;
}
