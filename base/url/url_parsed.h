// Splitting a URL text into its components without copying or validating.
//
// Components are (begin, length) ranges into the caller's text, which must
// outlive their use. Parsing never fails: whatever is not found is absent.
// The types are plain values; ParseStandardUrl is pure and may be called from
// any thread.
#ifndef BASE_URL_URL_PARSED_H_
#define BASE_URL_URL_PARSED_H_

#include <stdint.h>

#include <memory>

namespace base {

// A range of a text. Absent is (0, -1); present but empty has length 0.
struct UrlComponent {
  constexpr UrlComponent() = default;
  constexpr UrlComponent(int32_t begin, int32_t len) : begin(begin), len(len) {}

  // One past the last character (begin for an absent component).
  constexpr int32_t end() const { return begin + (len > 0 ? len : 0); }
  constexpr bool is_present() const { return len != -1; }
  constexpr bool is_nonempty() const { return len > 0; }
  void reset() { *this = UrlComponent(); }

  constexpr bool operator==(const UrlComponent& other) const {
    return begin == other.begin && len == other.len;
  }
  constexpr bool operator!=(const UrlComponent& other) const { return !(*this == other); }

  int32_t begin = 0;
  int32_t len = -1;
};

// The components of one URL, all absent until parsed. Copying copies the
// whole chain of inner results.
struct UrlParsed {
  UrlParsed();
  UrlParsed(const UrlParsed& other);
  UrlParsed(UrlParsed&& other) noexcept;
  UrlParsed& operator=(const UrlParsed& other);
  UrlParsed& operator=(UrlParsed&& other) noexcept;
  ~UrlParsed();

  UrlComponent scheme;
  UrlComponent username;
  UrlComponent password;
  UrlComponent host;
  UrlComponent port;
  UrlComponent path;
  UrlComponent query;
  UrlComponent fragment;

  // Reserved for later processing stages; the parser here never sets it.
  bool flagged = false;
  // The parse of a URL nested inside this one, owned; the parser here leaves
  // it null.
  std::unique_ptr<UrlParsed> inner_parsed;
};

// Splits the first |length| bytes of |text| into |parsed|'s eight
// components. Leading and trailing bytes up to 0x20 are ignored. The scheme
// is the text before the first ":" (not checked); any run of "/" or "\"
// after it is skipped; the authority runs to the first "/", "\", "?" or "#"
// and splits into user name, password, host and port; the rest splits into
// path, query and fragment. A host in brackets keeps its colons. A negative
// |length| is taken as 0.
void ParseStandardUrl(const char* text, int32_t length, UrlParsed* parsed);

}  // namespace base

#endif  // BASE_URL_URL_PARSED_H_
