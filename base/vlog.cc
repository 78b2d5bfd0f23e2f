#include "base/vlog.h"

#include <limits.h>

#include <algorithm>

#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_split.h"

namespace base {

namespace {

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

// One optional "-", then one or more digits and nothing else, within int
// range.
bool ParseIntegerText(StringView text, int* value) {
  const StringView digits = !text.empty() && text[0] == '-' ? text.substr(1) : text;
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return StringToInt(text, value);
}

// "a/b/foo-inl.h" -> "foo".
StringView ModuleName(StringView file) {
  const size_t last_separator = file.find_last_of("/\\");
  StringView module = last_separator == StringView::npos ? file : file.substr(last_separator + 1);
  const size_t extension = module.rfind('.');
  if (extension != StringView::npos)
    module = module.substr(0, extension);
  constexpr StringView kInlSuffix = "-inl";
  if (module.size() >= kInlSuffix.size() &&
      module.substr(module.size() - kInlSuffix.size()) == kInlSuffix) {
    module.remove_suffix(kInlSuffix.size());
  }
  return module;
}

std::vector<VerboseLogPattern> ParsePatterns(StringView vmodule_switch) {
  StringPairs pairs;
  // Malformed pieces still come back (as empty pairs); the well-formed ones
  // apply regardless.
  SplitStringIntoKeyValuePairs(vmodule_switch, '=', ',', &pairs);
  std::vector<VerboseLogPattern> patterns;
  patterns.reserve(pairs.size());
  for (const auto& [key, value] : pairs) {
    VerboseLogPattern pattern;
    pattern.pattern = key;
    if (!ParseIntegerText(value, &pattern.verbose_level))
      pattern.verbose_level = 0;
    pattern.match_target = key.find_first_of("/\\") != std::string::npos
                               ? VerboseLogPattern::kMatchFile
                               : VerboseLogPattern::kMatchModule;
    patterns.push_back(std::move(pattern));
  }
  return patterns;
}

}  // namespace

VerboseLogFilter::VerboseLogFilter(StringView v_switch,
                                   StringView vmodule_switch,
                                   std::atomic<int32_t>* min_log_level)
    : min_log_level_(min_log_level), patterns_(ParsePatterns(vmodule_switch)) {
  int v = 0;
  if (ParseIntegerText(v_switch, &v)) {
    // Computed wide: the negation of INT_MIN does not fit an int. The clamp
    // matches SetMinLogLevel, so no switch can silence fatal lines.
    const int64_t level = -static_cast<int64_t>(v);
    min_log_level_->store(static_cast<int32_t>(std::min<int64_t>(level, LOGGING_FATAL)),
                          std::memory_order_relaxed);
  }
}

int VerboseLogFilter::GetLevel(StringView file) const {
  if (!patterns_.empty()) {
    const StringView module = ModuleName(file);
    for (const VerboseLogPattern& pattern : patterns_) {
      const StringView target =
          pattern.match_target == VerboseLogPattern::kMatchFile ? file : module;
      if (MatchVerboseLogPattern(target, pattern.pattern))
        return pattern.verbose_level;
    }
  }
  // Widened for the same reason as above: the level may be INT_MIN.
  const int64_t level = -static_cast<int64_t>(min_log_level_->load(std::memory_order_relaxed));
  return static_cast<int>(std::min<int64_t>(level, INT_MAX));
}

bool MatchVerboseLogPattern(StringView text, StringView pattern) {
  // Greedy scan that returns to the last "*" on a mismatch: linear in
  // practice, with no recursion however many stars the pattern holds.
  size_t t = 0;
  size_t p = 0;
  size_t star = StringView::npos;
  size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t] ||
                                      (IsSeparator(pattern[p]) && IsSeparator(text[t])))) {
      ++p;
      ++t;
    } else if (star != StringView::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

}  // namespace base
