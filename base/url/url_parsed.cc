/*
 * Splits the text of a URL into component ranges, without copying or changing any characters.
 * ParseStandardUrl trims the ends, cuts off the scheme and finds where the authority stops;
 * ParseAuthority and ParsePath then split the two remaining stretches. The ranges are offsets into
 * the caller's text, so they mean something only together with that text. Nothing is rejected or
 * validated here: a part that isn't found is reset to absent.
 */
#include "base/url/url_parsed.h"

namespace base {

namespace {

UrlComponent MakeRange(int32_t begin, int32_t end) {
  return UrlComponent(begin, end - begin);
}

bool IsSlash(char c) {
  return c == '/' || c == '\\';
}

// Space and every control character; trimmed off both ends of a URL.
bool IsTrimmable(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

void ParseUserInfo(const char* text,
                   const UrlComponent& user_info,
                   UrlComponent* username,
                   UrlComponent* password) {
  // The first colon separates, so "a:b:c" gives the user name "a" and the password "b:c". With
  // "a:" the password is present but empty; with "a" it is absent.
  int32_t colon = user_info.begin;
  while (colon < user_info.end() && text[colon] != ':')
    ++colon;
  if (colon < user_info.end()) {
    *username = MakeRange(user_info.begin, colon);
    *password = MakeRange(colon + 1, user_info.end());
  } else {
    *username = user_info;
    password->reset();
  }
}

void ParseServerInfo(const char* text,
                     const UrlComponent& server_info,
                     UrlComponent* host,
                     UrlComponent* port) {
  // Reached for text such as "user@"; returning here also keeps the bracket test below from
  // reading past the range.
  if (server_info.len == 0) {
    host->reset();
    port->reset();
    return;
  }
  // A "[...]" literal holds colons of its own; only a colon after its closing
  // bracket starts the port.
  int32_t bracket_end = text[server_info.begin] == '[' ? server_info.end() : -1;
  int32_t colon = -1;
  for (int32_t i = server_info.begin; i < server_info.end(); ++i) {
    if (text[i] == ']')
      bracket_end = i;
    else if (text[i] == ':')
      colon = i;
  }
  // In "[::1]:80" the bracket closes at 4 and the last colon is at 5, so the port is "80". In
  // "[::1]" the last colon is at 2, so there is no port. An unclosed "[" puts bracket_end past
  // every colon, and the whole text becomes the host.
  if (colon > bracket_end) {
    *host = MakeRange(server_info.begin, colon);
    if (host->len == 0)
      host->reset();
    *port = MakeRange(colon + 1, server_info.end());
  } else {
    *host = server_info;
    port->reset();
  }
}

void ParseAuthority(const char* text,
                    const UrlComponent& authority,
                    UrlComponent* username,
                    UrlComponent* password,
                    UrlComponent* host,
                    UrlComponent* port) {
  if (authority.len == 0) {
    username->reset();
    password->reset();
    host->reset();
    port->reset();
    return;
  }
  // The last "@" separates: a user name or password may itself contain one.
  int32_t at = authority.end() - 1;
  while (at > authority.begin && text[at] != '@')
    --at;
  // The loop stops at the first character without testing it, so this check also catches a leading
  // "@".
  if (text[at] == '@') {
    ParseUserInfo(text, MakeRange(authority.begin, at), username, password);
    ParseServerInfo(text, MakeRange(at + 1, authority.end()), host, port);
  } else {
    username->reset();
    password->reset();
    ParseServerInfo(text, authority, host, port);
  }
}

void ParsePath(const char* text,
               const UrlComponent& full_path,
               UrlComponent* path,
               UrlComponent* query,
               UrlComponent* fragment) {
  if (!full_path.is_present()) {
    path->reset();
    query->reset();
    fragment->reset();
    return;
  }
  int32_t query_separator = -1;
  int32_t fragment_separator = -1;
  // A "?" after the first "#" belongs to the fragment: "/a?b#c?d" gives path "/a", query "b" and
  // fragment "c?d".
  for (int32_t i = full_path.begin; i < full_path.end(); ++i) {
    if (text[i] == '?' && query_separator < 0) {
      query_separator = i;
    } else if (text[i] == '#') {
      fragment_separator = i;
      break;
    }
  }
  // Moves left as parts are cut off. The fragment must go first, so that the query ends at the
  // "#".
  int32_t path_end = full_path.end();
  if (fragment_separator >= 0) {
    *fragment = MakeRange(fragment_separator + 1, full_path.end());
    path_end = fragment_separator;
  } else {
    fragment->reset();
  }
  if (query_separator >= 0) {
    *query = MakeRange(query_separator + 1, path_end);
    path_end = query_separator;
  } else {
    query->reset();
  }
  if (path_end > full_path.begin)
    *path = MakeRange(full_path.begin, path_end);
  else
    path->reset();
}

}  // namespace

UrlParsed::UrlParsed() = default;

UrlParsed::UrlParsed(const UrlParsed& other)
    : scheme(other.scheme),
      username(other.username),
      password(other.password),
      host(other.host),
      port(other.port),
      path(other.path),
      query(other.query),
      fragment(other.fragment),
      flagged(other.flagged),
      inner_parsed(other.inner_parsed ? std::make_unique<UrlParsed>(*other.inner_parsed)
                                      : nullptr) {}

UrlParsed::UrlParsed(UrlParsed&& other) noexcept = default;

UrlParsed& UrlParsed::operator=(const UrlParsed& other) {
  if (this != &other) {
    // The copy is complete before the old inner_parsed is released, so |other| may be a UrlParsed
    // nested inside this one.
    UrlParsed copy(other);
    *this = std::move(copy);
  }
  return *this;
}

UrlParsed& UrlParsed::operator=(UrlParsed&& other) noexcept = default;

UrlParsed::~UrlParsed() = default;

void ParseStandardUrl(const char* text, int32_t length, UrlParsed* parsed) {
  int32_t begin = 0;
  int32_t end = length > 0 ? length : 0;
  while (begin < end && IsTrimmable(text[begin]))
    ++begin;
  while (end > begin && IsTrimmable(text[end - 1]))
    --end;

  int32_t colon = begin;
  while (colon < end && text[colon] != ':')
    ++colon;
  int32_t after_scheme;
  if (colon < end) {
    parsed->scheme = MakeRange(begin, colon);
    after_scheme = colon + 1;
  } else {
    parsed->scheme.reset();
    after_scheme = begin;
  }

  int32_t authority_begin = after_scheme;
  while (authority_begin < end && IsSlash(text[authority_begin]))
    ++authority_begin;
  int32_t authority_end = authority_begin;
  while (authority_end < end && !IsSlash(text[authority_end]) && text[authority_end] != '?' &&
         text[authority_end] != '#') {
    ++authority_end;
  }

  ParseAuthority(text, MakeRange(authority_begin, authority_end), &parsed->username,
                 &parsed->password, &parsed->host, &parsed->port);
  const UrlComponent full_path =
      authority_end < end ? MakeRange(authority_end, end) : UrlComponent();
  ParsePath(text, full_path, &parsed->path, &parsed->query, &parsed->fragment);
}

}  // namespace base
