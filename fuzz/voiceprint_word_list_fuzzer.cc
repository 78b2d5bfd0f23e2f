// The voiceprint filter's reading of a result's "word_list" (timeline mode).
//
// Input: a flags byte (bit 0: the result is stable), the result's start,
// end and time offset (int32 each), a count byte and that many stretches
// (length in 10 ms steps, one byte; target when odd), then the word list as
// JSON text.
// Properties: with a timeline that is target everywhere the text is every
// timed word in order; with one that is target nowhere it is empty; with
// the input's timeline the text is at most the timed words' length, and a
// result that overlaps no stretch keeps its text.
#include <string>
#include <vector>

#include "base/json/json_reader.h"
#include "base/values.h"
#include "fuzz/fuzz_target.h"
#include "sdk/extensions/voiceprint_denoise/impl/timeline_word_filter.h"

MIRAVA_FUZZ_TARGET(voiceprint_word_list) {
  mirava_fuzz::InputReader input(data, size);
  const bool stable = input.Bool();
  const int32_t seg_start = input.Integer<int32_t>();
  const int32_t seg_end = input.Integer<int32_t>();
  const int32_t offset = input.Integer<int32_t>();
  std::vector<sonaric::TargetSegment> timeline;
  int64_t at = 0;
  for (int count = input.Byte() % 16; count > 0; --count) {
    const uint8_t stretch = input.Byte();
    timeline.push_back({at, at + stretch * 10, (stretch & 1) != 0});
    at += stretch * 10;
  }
  const std::string json = input.Rest();
  const std::optional<base::Value> words = base::JsonReader::Read(json.data(), json.size());
  const base::Value* word_list = words ? &*words : nullptr;

  // Every word the filter may keep, in order.
  std::string timed;
  if (word_list && word_list->type() == base::Value::Type::kList) {
    for (const base::Value& word : word_list->GetList()) {
      if (word.type() != base::Value::Type::kDictionary)
        continue;
      const std::string* text = word.FindStringKey("word");
      const base::Value* start = word.FindKey("start_time");
      const base::Value* end = word.FindKey("end_time");
      const auto timed_value = [](const base::Value* value) {
        if (!value)
          return false;
        switch (value->type()) {
          case base::Value::Type::kInt64:
            return value->GetInt64() >= 0;
          case base::Value::Type::kInt32:
          case base::Value::Type::kFloat:
          case base::Value::Type::kDouble:
            return value->GetDouble() >= 0;
          case base::Value::Type::kUint32:
          case base::Value::Type::kUint64:
            return true;
          default:
            return false;
        }
      };
      if (text && timed_value(start) && timed_value(end))
        timed += *text;
    }
  }
  const int64_t kFar = int64_t{1} << 40;
  const std::string kText = "the result's text";
  for (const bool everywhere : {true, false}) {
    std::string out = kText;
    FUZZ_CHECK(sonaric::FilterWordsByTimeline({{-kFar, kFar, everywhere}}, word_list, seg_start,
                                              seg_end, offset, stable, kText, out));
    FUZZ_CHECK(out == (everywhere ? timed : std::string()));
  }
  std::string out = kText;
  if (!sonaric::FilterWordsByTimeline(timeline, word_list, seg_start, seg_end, offset, stable,
                                      kText, out)) {
    FUZZ_CHECK(out == kText);
  } else {
    FUZZ_CHECK(out.size() <= timed.size());
  }
  return 0;
}
