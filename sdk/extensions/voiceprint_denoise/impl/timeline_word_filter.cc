#include "sdk/extensions/voiceprint_denoise/impl/timeline_word_filter.h"

#include <algorithm>
#include <utility>

#include "base/values.h"
#include "sdk/extensions/voiceprint_denoise/impl/voiceprint_log.h"

namespace sonaric {

namespace {

// Result times run this far ahead of the timeline's.
constexpr int64_t kResultLeadMs = 500;
// Word times beyond this (about 35,000 years) are taken as this, so that
// adding the offset cannot overflow.
constexpr int64_t kLatestTimeMs = int64_t{1} << 50;

// A number of the word's object, or -1.
int64_t TimeOf(const base::Value& word, const char* key) {
  const base::Value* value = word.FindKey(key);
  if (value == nullptr)
    return -1;
  switch (value->type()) {
    case base::Value::Type::kInt32:
    case base::Value::Type::kUint32:
    case base::Value::Type::kInt64:
      return std::min(value->GetInt64(), kLatestTimeMs);
    case base::Value::Type::kUint64:
      return static_cast<int64_t>(std::min<uint64_t>(value->GetUint64(), kLatestTimeMs));
    case base::Value::Type::kFloat:
    case base::Value::Type::kDouble: {
      const double ms = value->GetDouble();
      return ms >= 0 ? static_cast<int64_t>(std::min<double>(ms, kLatestTimeMs)) : -1;
    }
    default:
      return -1;
  }
}

// The decision at |t|: the segment with start <= t < end, else the last one.
bool DecisionAt(const std::vector<TargetSegment>& segments, int64_t t) {
  for (const TargetSegment& segment : segments) {
    if (segment.start_ms <= t && t < segment.end_ms)
      return segment.is_target;
  }
  return segments.back().is_target;
}

}  // namespace

bool FilterWordsByTimeline(const std::vector<TargetSegment>& timeline,
                           const base::Value* word_list,
                           int32_t seg_start_ms,
                           int32_t seg_end_ms,
                           int32_t time_offset_ms,
                           bool stable,
                           const std::string& text,
                           std::string& out) {
  if (word_list == nullptr || word_list->type() != base::Value::Type::kList ||
      word_list->GetList().empty()) {
    out.clear();
    VOICEPRINT_LOG(kInfo,
                   "FilterText: no word_list, drop whole segment seg=[%d,%d] stable=%d text=\"%s\"",
                   seg_start_ms, seg_end_ms, stable ? 1 : 0, text.c_str());
    return true;
  }
  const int64_t from = static_cast<int64_t>(seg_start_ms) - kResultLeadMs;
  const int64_t to = static_cast<int64_t>(seg_end_ms) - kResultLeadMs;
  std::vector<TargetSegment> segments;
  for (const TargetSegment& segment : timeline) {
    if (segment.end_ms >= from && segment.start_ms <= to)
      segments.push_back(segment);
  }
  if (segments.empty())
    return false;
  // A finished sentence: the last decision holds to its end.
  if (stable && segments.back().end_ms < to)
    segments.push_back({segments.back().end_ms, to, segments.back().is_target});

  int32_t words = 0;
  int32_t kept = 0;
  std::string result;
  for (const base::Value& word : word_list->GetList()) {
    // The service sends objects; anything else is passed over.
    if (word.type() != base::Value::Type::kDictionary)
      continue;
    const std::string* word_text = word.FindStringKey("word");
    if (word_text == nullptr)
      continue;
    const int64_t s = TimeOf(word, "start_time");
    const int64_t e = TimeOf(word, "end_time");
    if (s < 0 || e < 0)
      continue;
    ++words;
    const int64_t base_ms = static_cast<int64_t>(time_offset_ms) - kResultLeadMs;
    if (DecisionAt(segments, base_ms + s) || DecisionAt(segments, base_ms + e)) {
      result += *word_text;
      ++kept;
    }
  }
  VOICEPRINT_LOG(kInfo, "FilterText done: words=%d kept=%d in=\"%s\" out=\"%s\"", words, kept,
                 text.c_str(), result.c_str());
  out = std::move(result);
  return true;
}

}  // namespace sonaric
