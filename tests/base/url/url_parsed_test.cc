/*
 * Tests how ParseStandardUrl() cuts a URL into components, and how UrlParsed copies itself. The
 * parser stores offsets and lengths, not text, so the table test turns each component back into a
 * string through the original URL and compares it with the expected one. The remaining tests check
 * that the given length is obeyed, that a reused result object keeps nothing from an earlier
 * parse, and that copies own their chain of inner results.
 */
#include "base/url/url_parsed.h"

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

// A null expectation means that the component is missing, which differs from one that is present
// with length zero.
constexpr const char* kAbsent = nullptr;

// The text of |component|, or "<absent>".
std::string Text(const std::string& url, const UrlComponent& component) {
  if (!component.is_present())
    return "<absent>";
  return url.substr(static_cast<size_t>(component.begin), static_cast<size_t>(component.len));
}

// Uses the same marker as Text(), and keeps a null pointer from being turned into a std::string,
// which is not allowed.
std::string Expected(const char* text) {
  return text ? text : "<absent>";
}

TEST(UrlParsedTest, SplitsComponents) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* username;
    const char* password;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
    const char* fragment;
  };
  const Case kCases[] = {
      {"  http://u:p@h:8080/a/b?x=1#f  ", "http", "u", "p", "h", "8080", "/a/b", "x=1", "f"},
      {"\t\r\nwss://h/\x01", "wss", kAbsent, kAbsent, "h", kAbsent, "/", kAbsent, kAbsent},
      // Any number of slashes, also none or backslashes, before the authority.
      {"http:h/p", "http", kAbsent, kAbsent, "h", kAbsent, "/p", kAbsent, kAbsent},
      {"http:/\\/h", "http", kAbsent, kAbsent, "h", kAbsent, kAbsent, kAbsent, kAbsent},
      // No colon at all: no scheme, and the text starts with the authority.
      {"h/p?q", kAbsent, kAbsent, kAbsent, "h", kAbsent, "/p", "q", kAbsent},
      {"//h", kAbsent, kAbsent, kAbsent, "h", kAbsent, kAbsent, kAbsent, kAbsent},
      // Bracketed literals keep their colons.
      {"https://[::1]:80/x", "https", kAbsent, kAbsent, "[::1]", "80", "/x", kAbsent, kAbsent},
      {"https://[::1]", "https", kAbsent, kAbsent, "[::1]", kAbsent, kAbsent, kAbsent, kAbsent},
      {"https://[::1", "https", kAbsent, kAbsent, "[::1", kAbsent, kAbsent, kAbsent, kAbsent},
      {"x://u@[1::2]:", "x", "u", kAbsent, "[1::2]", "", kAbsent, kAbsent, kAbsent},
      // User information: split at the last "@", then at its first ":".
      {"http://a@b:c@h", "http", "a@b", "c", "h", kAbsent, kAbsent, kAbsent, kAbsent},
      {"http://:p@h", "http", "", "p", "h", kAbsent, kAbsent, kAbsent, kAbsent},
      {"http://u:@h", "http", "u", "", "h", kAbsent, kAbsent, kAbsent, kAbsent},
      {"http://@", "http", "", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent},
      {"http://h:", "http", kAbsent, kAbsent, "h", "", kAbsent, kAbsent, kAbsent},
      {"http://:80", "http", kAbsent, kAbsent, kAbsent, "80", kAbsent, kAbsent, kAbsent},
      // Query and fragment: the first "?" before the first "#".
      {"http://h?q#f?g", "http", kAbsent, kAbsent, "h", kAbsent, kAbsent, "q", "f?g"},
      {"http://h/p#a?b", "http", kAbsent, kAbsent, "h", kAbsent, "/p", kAbsent, "a?b"},
      {"http://h/p?a?b", "http", kAbsent, kAbsent, "h", kAbsent, "/p", "a?b", kAbsent},
      {"http://h/?#", "http", kAbsent, kAbsent, "h", kAbsent, "/", "", ""},
      {"http://h\\a\\b", "http", kAbsent, kAbsent, "h", kAbsent, "\\a\\b", kAbsent, kAbsent},
      {"http://", "http", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent},
      {"file:", "file", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent},
      {"   ", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent},
      {"", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent},
  };
  for (const Case& c : kCases) {
    const std::string url = c.url;
    SCOPED_TRACE(url);
    UrlParsed parsed;
    ParseStandardUrl(url.data(), static_cast<int32_t>(url.size()), &parsed);
    EXPECT_EQ(Text(url, parsed.scheme), Expected(c.scheme));
    EXPECT_EQ(Text(url, parsed.username), Expected(c.username));
    EXPECT_EQ(Text(url, parsed.password), Expected(c.password));
    EXPECT_EQ(Text(url, parsed.host), Expected(c.host));
    EXPECT_EQ(Text(url, parsed.port), Expected(c.port));
    EXPECT_EQ(Text(url, parsed.path), Expected(c.path));
    EXPECT_EQ(Text(url, parsed.query), Expected(c.query));
    EXPECT_EQ(Text(url, parsed.fragment), Expected(c.fragment));
  }
}

TEST(UrlParsedTest, StaysWithinTheLengthAndOverwritesOldResults) {
  const std::string text = "http://host/path?query";
  UrlParsed parsed;
  ParseStandardUrl(text.data(), static_cast<int32_t>(text.size()), &parsed);
  // The later checks for a missing query mean something only if this first parse has set one.
  ASSERT_TRUE(parsed.query.is_present());
  // Only "http://host" is given: the rest of the text must not be seen.
  ParseStandardUrl(text.data(), 11, &parsed);
  EXPECT_EQ(parsed.host, UrlComponent(7, 4));
  EXPECT_FALSE(parsed.path.is_present());
  EXPECT_FALSE(parsed.query.is_present());
  // A negative length is accepted and treated as no text: the scheme and host left by the previous
  // parse are cleared.
  ParseStandardUrl(text.data(), -5, &parsed);
  EXPECT_FALSE(parsed.scheme.is_present());
  EXPECT_FALSE(parsed.host.is_present());
}

TEST(UrlParsedTest, CopyingCopiesTheInnerChain) {
  // Builds a chain three levels deep with a different component set at each level, so that a copy
  // which stops early or mixes up levels is noticed.
  UrlParsed outer;
  outer.host = UrlComponent(1, 2);
  outer.inner_parsed = std::make_unique<UrlParsed>();
  outer.inner_parsed->path = UrlComponent(3, 4);
  outer.inner_parsed->inner_parsed = std::make_unique<UrlParsed>();
  outer.inner_parsed->inner_parsed->query = UrlComponent(5, 6);

  UrlParsed copy(outer);
  // Changes the original after copying. Had the copy shared the inner objects, its path would now
  // be gone and its third level missing.
  outer.inner_parsed->path.reset();
  outer.inner_parsed->inner_parsed.reset();
  EXPECT_EQ(copy.host, UrlComponent(1, 2));
  ASSERT_TRUE(copy.inner_parsed);
  EXPECT_EQ(copy.inner_parsed->path, UrlComponent(3, 4));
  ASSERT_TRUE(copy.inner_parsed->inner_parsed);
  EXPECT_EQ(copy.inner_parsed->inner_parsed->query, UrlComponent(5, 6));

  UrlParsed assigned;
  assigned = copy;
  const UrlParsed& same = assigned;
  // Source and target are one object here, so an assignment that freed the old chain before
  // copying would have nothing left to copy.
  assigned = same;  // Self-assignment keeps the chain.
  ASSERT_TRUE(assigned.inner_parsed && assigned.inner_parsed->inner_parsed);
  EXPECT_EQ(assigned.inner_parsed->inner_parsed->query, UrlComponent(5, 6));
}

}  // namespace
}  // namespace base
