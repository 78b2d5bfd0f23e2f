// URL splitting and IP-address literals. Every component the splitter
// reports lies inside the text, in the order scheme, user name, password,
// host, port, path, query, fragment, without overlap. An address that parses
// writes out as canonical text that parses back to the same bytes.
#include <string.h>

#include <string>

#include "base/url/canon_output.h"
#include "base/url/ip_address_literal.h"
#include "base/url/url_parsed.h"
#include "fuzz/fuzz_target.h"

namespace {

// Tries the range of text given by host as an IPv4 literal and as an IPv6 literal, each on its
// own, since a failed parse only skips its own round trip.
void CheckAddressLiterals(const char* text, const base::UrlComponent& host) {
  uint8_t v4[4];
  int count = 0;
  if (base::ParseIPv4Address(text, host, v4, &count) == base::HostKind::kIPv4) {
    FUZZ_CHECK(count >= 1 && count <= 4);
    std::string written;
    base::StringCanonOutput output(&written);
    base::FormatIPv4Address(v4, &output);
    output.Complete();
    uint8_t again[4];
    int again_count = 0;
    // The new component starts at 0 and covers all of written, so any stray character the
    // formatter added would be parsed too.
    FUZZ_CHECK(base::ParseIPv4Address(written.data(),
                                      base::UrlComponent(0, static_cast<int32_t>(written.size())),
                                      again, &again_count) == base::HostKind::kIPv4);
    // The input may have one to four parts, but the written form must have four, so the second
    // count is compared with 4 and not with the first count.
    FUZZ_CHECK(again_count == 4 && memcmp(v4, again, 4) == 0);
  }
  uint8_t v6[16];
  if (base::ParseIPv6Address(text, host, v6)) {
    std::string written;
    base::StringCanonOutput output(&written);
    // The brackets are added here by hand, and the component parsed below includes both of them.
    output.Append('[');
    base::FormatIPv6Address(v6, &output);
    output.Append(']');
    output.Complete();
    uint8_t again[16];
    FUZZ_CHECK(base::ParseIPv6Address(
        written.data(), base::UrlComponent(0, static_cast<int32_t>(written.size())), again));
    FUZZ_CHECK(memcmp(v6, again, 16) == 0);
  }
}

}  // namespace

MIRAVA_FUZZ_TARGET(url) {
  const char* text = reinterpret_cast<const char*>(data);
  const int32_t length = static_cast<int32_t>(size);
  base::UrlParsed parsed;
  base::ParseStandardUrl(text, length, &parsed);
  const base::UrlComponent* const components[] = {
      &parsed.scheme, &parsed.username, &parsed.password, &parsed.host,
      &parsed.port,   &parsed.path,     &parsed.query,    &parsed.fragment,
  };
  int32_t previous_end = 0;
  for (const base::UrlComponent* component : components) {
    if (!component->is_present())
      continue;
    FUZZ_CHECK(component->len >= 0);
    FUZZ_CHECK(component->begin >= previous_end);
    FUZZ_CHECK(component->end() <= length);
    previous_end = component->end();
  }
  FUZZ_CHECK(!parsed.inner_parsed);

  if (parsed.host.is_present())
    CheckAddressLiterals(text, parsed.host);
  // The whole input is tried as a host too, so a bare address reaches the parsers without a URL
  // around it.
  CheckAddressLiterals(text, base::UrlComponent(0, length));
  return 0;
}
