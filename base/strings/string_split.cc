/*
 * Cuts text into fields at any of a set of bytes or at a whole separator text, and builds
 * key/value parsing on top. Two template loops find the separators and hand each piece to
 * AddField, which trims and filters before storing, so both kinds of split treat their fields
 * alike. The element type decides ownership: std::string fields are copies, while StringView
 * fields point into the input.
 */
#include "base/strings/string_split.h"

#include "base/strings/string_util.h"

namespace base {

namespace {

// Appends |field| to |fields| after the whitespace and result filtering.
template <typename Field>
void AddField(StringView field,
              WhitespaceHandling whitespace,
              SplitResult result,
              std::vector<Field>* fields) {
  // Trimming comes before the emptiness test, so a field of blanks counts as empty: with kTrim and
  // kNonEmpty, "a, ,b" split at commas gives just "a" and "b".
  if (whitespace == WhitespaceHandling::kTrim)
    TrimWhitespaceASCII(field, kTrimAll, &field);
  if (result == SplitResult::kNonEmpty && field.empty())
    return;
  fields->emplace_back(field);
}

template <typename Field>
std::vector<Field> DoSplitAtChars(StringView input,
                                  StringView separators,
                                  WhitespaceHandling whitespace,
                                  SplitResult result) {
  std::vector<Field> fields;
  if (input.empty())
    return fields;
  size_t start = 0;
  for (;;) {
    const size_t end = input.find_first_of(separators, start);
    // The tail is added even when it is empty: for "a," the second search starts at 2, the end of
    // the input, finds nothing and passes on "".
    if (end == StringView::npos) {
      AddField(input.substr(start), whitespace, result, &fields);
      return fields;
    }
    AddField(input.substr(start, end - start), whitespace, result, &fields);
    start = end + 1;
  }
}

template <typename Field>
std::vector<Field> DoSplitAtText(StringView input,
                                 StringView separator,
                                 WhitespaceHandling whitespace,
                                 SplitResult result) {
  std::vector<Field> fields;
  if (input.empty())
    return fields;
  if (separator.empty()) {
    // An empty separator would match everywhere without moving on.
    AddField(input, whitespace, result, &fields);
    return fields;
  }
  size_t start = 0;
  for (;;) {
    const size_t end = input.find(separator, start);
    if (end == StringView::npos) {
      AddField(input.substr(start), whitespace, result, &fields);
      return fields;
    }
    AddField(input.substr(start, end - start), whitespace, result, &fields);
    // Resuming after the whole separator keeps matches from overlapping: "aaa" split at "aa" gives
    // "" and "a".
    start = end + separator.size();
  }
}

}  // namespace

std::vector<std::string> SplitString(StringView input,
                                     StringView separators,
                                     WhitespaceHandling whitespace,
                                     SplitResult result) {
  return DoSplitAtChars<std::string>(input, separators, whitespace, result);
}

std::vector<StringView> SplitStringToViews(StringView input,
                                           StringView separators,
                                           WhitespaceHandling whitespace,
                                           SplitResult result) {
  return DoSplitAtChars<StringView>(input, separators, whitespace, result);
}

std::vector<std::string> SplitStringUsingSubstr(StringView input,
                                                StringView separator,
                                                WhitespaceHandling whitespace,
                                                SplitResult result) {
  return DoSplitAtText<std::string>(input, separator, whitespace, result);
}

std::vector<StringView> SplitStringUsingSubstrToViews(StringView input,
                                                      StringView separator,
                                                      WhitespaceHandling whitespace,
                                                      SplitResult result) {
  return DoSplitAtText<StringView>(input, separator, whitespace, result);
}

bool SplitStringIntoKeyValuePairs(StringView input,
                                  char key_value_delimiter,
                                  char pair_delimiter,
                                  StringPairs* pairs) {
  // Cleared before |input| is read, so |input| must not view strings held by |pairs|.
  pairs->clear();
  const std::vector<StringView> fields = SplitStringToViews(
      input, StringView(&pair_delimiter, 1), WhitespaceHandling::kTrim, SplitResult::kNonEmpty);
  pairs->reserve(fields.size());
  bool success = true;
  for (const StringView field : fields) {
    // The pair is appended before the field is parsed, so |pairs| keeps one entry per field, in
    // order, even when a field fails.
    pairs->emplace_back();
    const size_t key_end = field.find(key_value_delimiter);
    if (key_end == StringView::npos) {
      success = false;
      continue;
    }
    pairs->back().first.assign(field.data(), key_end);
    // Skips the whole run of delimiters, so "b==2" gives "b" and "2". Blanks next to the delimiter
    // stay, since only the outer ends of the field were trimmed: "a = 1" gives "a " and " 1".
    const size_t value_begin = field.find_first_not_of(key_value_delimiter, key_end);
    if (value_begin == StringView::npos) {
      success = false;
      continue;
    }
    pairs->back().second.assign(field.substr(value_begin));
  }
  return success;
}

}  // namespace base
