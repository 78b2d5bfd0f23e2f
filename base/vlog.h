// Per-source-file verbose levels from the "v" and "vmodule" switches.
//
// "v" is the global verbose level; "vmodule" is a comma-separated list of
// pattern=level pairs, e.g. "foo=2,net/*=3". A pattern without a slash or
// backslash is matched against the module name (the file's base name without
// extension and without a trailing "-inl"); one with a separator against the
// whole path. Patterns take "*" (any run) and "?" (any one character), and a
// slash in a pattern matches either separator. The first matching pattern
// wins.
//
// Threads: immutable after construction except for the minimum level it
// points to, which is atomic; any thread may call GetLevel.
//
// Departures from the documented behaviour:
// - Verbose level clamped. Described: the "v" switch sets the minimum log level
//   to minus its number. Here the minimum is min(-v, 3). Why: "--v=-5" set it
//   to 5: LOG(FATAL) was then disabled and a fatal statement neither logged nor
//   stopped the process.
#ifndef BASE_VLOG_H_
#define BASE_VLOG_H_

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/strings/string_view.h"

namespace base {

struct VerboseLogPattern {
  enum MatchTarget { kMatchModule, kMatchFile };

  std::string pattern;
  int verbose_level = 0;
  MatchTarget match_target = kMatchModule;
};

class VerboseLogFilter {
 public:
  // When |v_switch| is integer text, sets |*min_log_level| to its negation
  // (clamped so that fatal messages stay enabled). |min_log_level| is not
  // owned and must outlive the filter; the global verbose level is its
  // negation. A vmodule level that is not integer text counts as 0.
  VerboseLogFilter(StringView v_switch,
                   StringView vmodule_switch,
                   std::atomic<int32_t>* min_log_level);
  VerboseLogFilter(const VerboseLogFilter&) = delete;
  VerboseLogFilter& operator=(const VerboseLogFilter&) = delete;

  // The verbose level for the source file |file|: the level of the first
  // matching pattern, else the global verbose level.
  int GetLevel(StringView file) const;

  const std::vector<VerboseLogPattern>& patterns() const { return patterns_; }

 private:
  std::atomic<int32_t>* const min_log_level_;
  const std::vector<VerboseLogPattern> patterns_;
};

// Whole-text match of |text| against |pattern| ("*", "?", either separator).
bool MatchVerboseLogPattern(StringView text, StringView pattern);

}  // namespace base

#endif  // BASE_VLOG_H_
