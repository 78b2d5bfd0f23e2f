/*
 * Stops the process on a nesting limit that is too high, then lets a parser made for this one call
 * read the text and passes its answer on.
 */
#include "base/json/json_reader.h"

#include "base/json/internal/json_parser.h"
#include "base/logging.h"

namespace base {

// static
std::optional<Value> JsonReader::Read(const char* text,
                                      size_t length,
                                      int options,
                                      int nesting_limit) {
  CHECK(nesting_limit <= kJsonNestingLimit) << "nesting limit " << nesting_limit;
  internal::JsonParser parser(options, nesting_limit);
  return parser.Parse(text, length);
}

}  // namespace base
