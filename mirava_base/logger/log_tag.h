// LogTag: the tag a log call puts in front of its text.
#ifndef MIRAVA_BASE_LOGGER_LOG_TAG_H_
#define MIRAVA_BASE_LOGGER_LOG_TAG_H_

namespace mirava {

// A null or empty |text| means no tag. A bracketed tag shows as "[" text "]",
// any other exactly as written. |text| is not owned; it must live until the
// log call returns (a string literal in practice).
struct LogTag {
  const char* text = nullptr;
  bool bracketed = true;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_LOGGER_LOG_TAG_H_
