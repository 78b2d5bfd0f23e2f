// Splitting text at separator characters or a separator text, and parsing
// "key=value,key=value" style lists.
//
// Pure functions; any thread. The view forms return views into the input,
// which must outlive them.
//
// Departures from the documented behaviour:
// - Empty separator. Described: SplitStringUsingSubstr finds the separator
//   again from where the last piece ended. Here an empty separator gives the
//   whole input as one piece. Why: the empty separator is found at the same
//   place for ever: the loop never ended.
#ifndef BASE_STRINGS_STRING_SPLIT_H_
#define BASE_STRINGS_STRING_SPLIT_H_

#include <string>
#include <utility>
#include <vector>

#include "base/strings/string_view.h"

namespace base {

enum class WhitespaceHandling : int {
  kKeep = 0,
  // Each field loses its leading and trailing kWhitespaceASCII.
  kTrim = 1,
};

enum class SplitResult : int {
  kAll = 0,
  // Fields that are empty (after trimming) are dropped.
  kNonEmpty = 1,
};

// Splits |input| at every occurrence of any byte of |separators|. An empty
// input gives no fields; otherwise n separators give n + 1 fields before
// |result| filtering.
std::vector<std::string> SplitString(StringView input,
                                     StringView separators,
                                     WhitespaceHandling whitespace,
                                     SplitResult result);
std::vector<StringView> SplitStringToViews(StringView input,
                                           StringView separators,
                                           WhitespaceHandling whitespace,
                                           SplitResult result);

// As SplitString, splitting at every occurrence of the text |separator|. An
// empty separator does not split: the whole input is the one field.
std::vector<std::string> SplitStringUsingSubstr(StringView input,
                                                StringView separator,
                                                WhitespaceHandling whitespace,
                                                SplitResult result);
std::vector<StringView> SplitStringUsingSubstrToViews(StringView input,
                                                      StringView separator,
                                                      WhitespaceHandling whitespace,
                                                      SplitResult result);

using StringPairs = std::vector<std::pair<std::string, std::string>>;

// Clears |pairs|, splits |input| at |pair_delimiter| (trimming whitespace,
// dropping empty fields) and appends one pair per field: the key is the text
// before the first |key_value_delimiter|, the value the text after the run of
// delimiters that follows the key. A field without the delimiter appends an
// empty pair, and one with nothing after the delimiters an empty value; both
// make the answer false while the other fields are still parsed.
bool SplitStringIntoKeyValuePairs(StringView input,
                                  char key_value_delimiter,
                                  char pair_delimiter,
                                  StringPairs* pairs);

}  // namespace base

#endif  // BASE_STRINGS_STRING_SPLIT_H_
