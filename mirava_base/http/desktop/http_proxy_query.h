// HttpProxyQuery: asks the platform, on a thread of its own, which proxies it
// configures for a URL and hands the answer to the proxy list.
#ifndef MIRAVA_BASE_HTTP_DESKTOP_HTTP_PROXY_QUERY_H_
#define MIRAVA_BASE_HTTP_DESKTOP_HTTP_PROXY_QUERY_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace base {
class Thread;
}  // namespace base

namespace mirava {

class HttpProxyList;

// A way to reach a server as a request carries it: the protocol spoken to the
// proxy ("http" or "https"), its host and port. The host "Direct"
// (kHttpProxyDirectHost) means no proxy; the empty choice (all fields empty
// or 0) also sends the request without a proxy.
struct HttpProxyChoice {
  std::string scheme;
  std::string host;
  int32_t port = 0;

  bool operator==(const HttpProxyChoice& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
  bool operator!=(const HttpProxyChoice& other) const { return !(*this == other); }
};

// Tells the proxies configured for a URL, in the order to try them. Runs on
// the query thread; may block.
using HttpProxyLookup = std::function<std::vector<HttpProxyChoice>(const std::string& url)>;

// The platform's proxies for |url|: this platform configures none, so the
// answer is always empty.
std::vector<HttpProxyChoice> LookupPlatformProxies(const std::string& url);

// Owned by its HttpProxyList. The worker thread "HttpIEProxyQuery" (purpose
// 711) starts with the object; destruction stops it after the queries already
// queued have run, so it must not happen on that thread, and |list| must stay
// valid until the destructor has returned.
//
// Threads: QueryProxies from any thread. Errors: when the thread cannot be
// started (logged), queries are dropped and the list gets no answer.
class HttpProxyQuery {
 public:
  // |lookup| empty means LookupPlatformProxies. |list| is not owned.
  HttpProxyQuery(HttpProxyList* list, HttpProxyLookup lookup);
  ~HttpProxyQuery();

  HttpProxyQuery(const HttpProxyQuery&) = delete;
  HttpProxyQuery& operator=(const HttpProxyQuery&) = delete;

  // Queues a lookup for |url|; its answer reaches the list's OnProxyList on
  // the query thread.
  void QueryProxies(const std::string& url);

 private:
  HttpProxyList* const list_;
  const HttpProxyLookup lookup_;
  std::shared_ptr<base::Thread> thread_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_HTTP_DESKTOP_HTTP_PROXY_QUERY_H_
