// HttpProxyList: the per-URL ways to reach a server that an HTTP client tries
// in order: first a direct connection, then the proxies the platform names for
// the URL. A failed request marks its way as failed, asks the platform again
// and lets the client retry the same request through the next usable way.
//
//   HttpProxyChoice choice = list->GetProxy(url);   // before queueing
//   ...transfer through |choice|...
//   list->OnResult(url, choice, curl_code);          // first thing when done
//   if (list->ShouldRetry(url, curl_code)) { choice = list->GetProxy(url); ... }
#ifndef MIRAVA_BASE_HTTP_DESKTOP_HTTP_PROXY_LIST_H_
#define MIRAVA_BASE_HTTP_DESKTOP_HTTP_PROXY_LIST_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "mirava_base/http/desktop/http_proxy_query.h"

namespace mirava {

// The host of the entry that stands for a direct connection (see
// HttpProxyChoice).
extern const char kHttpProxyDirectHost[];

// One way to reach a URL.
struct HttpProxyEntry {
  std::string scheme;
  std::string host;
  int32_t port = 0;
  // A request went through this way.
  bool tried = false;
  // The last request through this way succeeded, or the entry is new or was
  // reset by a later success.
  bool usable = true;

  HttpProxyChoice choice() const { return HttpProxyChoice{scheme, host, port}; }
};

// Owned by one HTTP client (created with its first request, shared by all its
// requests, destroyed with the client).
//
// Threads: GetProxy, OnResult and ShouldRetry may be called from any thread
// (the client calls them on the caller's thread and on its callback thread);
// OnProxyList is called on the proxy query thread "HttpIEProxyQuery". All of
// them take the list's lock; OnResult may block its caller for up to 1 s
// while it waits for the platform's answer (the lock is released while it
// waits). Destroy the list on a thread other than "HttpIEProxyQuery", with
// no call of its operations running.
//
// Errors: none are returned; an unknown URL is answered as a new one.
class HttpProxyList {
 public:
  // |lookup| tells the platform's proxies for a URL; the default answers with
  // an empty list (this platform configures none).
  explicit HttpProxyList(HttpProxyLookup lookup = HttpProxyLookup());
  virtual ~HttpProxyList();

  HttpProxyList(const HttpProxyList&) = delete;
  HttpProxyList& operator=(const HttpProxyList&) = delete;

  // The platform's answer for |url|: adds the proxies not yet listed, drops
  // the listed proxies the answer no longer names (never the direct entry)
  // and wakes a waiting OnResult.
  virtual void OnProxyList(const std::string& url, const std::vector<HttpProxyChoice>& proxies);

  // The way for the next request to |url|: a new URL gets its direct entry
  // and goes direct; otherwise the first entry that is not (tried and
  // unusable), or the empty choice when every entry failed.
  HttpProxyChoice GetProxy(const std::string& url);

  // Records the outcome of a transfer to |url| sent through |choice|, with
  // the transfer library's result code (0 success). A failure other than 6
  // (host not resolved) asks the platform again and waits up to 1 s for its
  // answer. A success without a proxy makes every entry of every URL usable
  // again.
  void OnResult(const std::string& url, const HttpProxyChoice& choice, int32_t curl_code);

  // Whether the failed request to |url| should be sent again: never for
  // codes 0 and 6; otherwise when a way with a host is left.
  bool ShouldRetry(const std::string& url, int32_t curl_code);

  // A copy of the entries of |url| (empty when it has none).
  std::vector<HttpProxyEntry> GetEntries(const std::string& url);

 private:
  HttpProxyChoice GetProxyLocked(const std::string& url);
  void EnsureQueryLocked();

  HttpProxyLookup lookup_;

  base::Lock lock_;
  base::ConditionVariable query_done_cv_;
  // Set by the platform's answer; cleared when a failure asks again.
  bool query_done_ = false;
  // Per URL in list order; the first entry is always the direct one.
  std::map<std::string, std::vector<HttpProxyEntry>> entries_;
  // Created on first use; stopped (after its queued tasks ran) by the
  // destructor, outside |lock_|.
  std::unique_ptr<HttpProxyQuery> query_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_HTTP_DESKTOP_HTTP_PROXY_LIST_H_
