// The HTTP header line splitter: a line with a colon splits into a non-empty
// name without a colon and a value, which together with the separator give
// back the line without its line end.
#include <string>

#include "fuzz/fuzz_target.h"
#include "mirava_base/http/desktop/internal/http_curl_transfer.h"

MIRAVA_FUZZ_TARGET(http_header_line) {
  const char* line = reinterpret_cast<const char*>(data);
  std::string name = "untouched";
  std::string value = "untouched";
  if (!mirava::SplitHeaderLine(line, size, &name, &value)) {
    FUZZ_CHECK(name == "untouched" && value == "untouched");
    return 0;
  }
  std::string content(line, size);
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r'))
    content.pop_back();
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(name.find(':') == std::string::npos);
  FUZZ_CHECK(content.compare(0, name.size() + 1, name + ":") == 0);
  // Between the colon and the value only blanks.
  const size_t value_begin = content.size() - value.size();
  FUZZ_CHECK(value_begin >= name.size() + 1);
  FUZZ_CHECK(content.compare(value_begin, std::string::npos, value) == 0);
  for (size_t i = name.size() + 1; i < value_begin; ++i)
    FUZZ_CHECK(content[i] == ' ' || content[i] == '\t');
  FUZZ_CHECK(value.empty() || (value[0] != ' ' && value[0] != '\t'));
  return 0;
}
