#include "mirava_base/http/desktop/http_proxy_list.h"

#include <algorithm>
#include <utility>

#include "base/time/time.h"

namespace mirava {

const char kHttpProxyDirectHost[] = "Direct";

namespace {

// libcurl's CURLE_COULDNT_RESOLVE_HOST: no proxy helps a name that does not
// resolve, so the list is left alone.
constexpr int32_t kCurlCouldntResolveHost = 6;
// How long a failed request waits for the platform's fresh answer.
constexpr base::TimeDelta kQueryWait = base::TimeDelta::FromMicroseconds(1000000);

bool IsListed(const std::vector<HttpProxyChoice>& proxies, const HttpProxyEntry& entry) {
  return std::find(proxies.begin(), proxies.end(), entry.choice()) != proxies.end();
}

}  // namespace

HttpProxyList::HttpProxyList(HttpProxyLookup lookup)
    : lookup_(std::move(lookup)), query_done_cv_(&lock_) {}

HttpProxyList::~HttpProxyList() {
  std::unique_ptr<HttpProxyQuery> query;
  {
    base::AutoLock lock(lock_);
    query_done_ = true;
    query_done_cv_.Broadcast();
    query = std::move(query_);
  }
  // Joining the query thread runs its queued answers, which take |lock_|:
  // never hold it here.
  query.reset();
}

void HttpProxyList::OnProxyList(const std::string& url,
                                const std::vector<HttpProxyChoice>& proxies) {
  base::AutoLock lock(lock_);
  auto found = entries_.find(url);
  if (found != entries_.end()) {
    std::vector<HttpProxyEntry>& entries = found->second;
    for (const HttpProxyChoice& proxy : proxies) {
      const bool known =
          std::any_of(entries.begin(), entries.end(),
                      [&proxy](const HttpProxyEntry& entry) { return entry.choice() == proxy; });
      if (!known)
        entries.push_back(HttpProxyEntry{proxy.scheme, proxy.host, proxy.port, false, true});
    }
    // The direct entry at the front stays whatever the answer says.
    entries.erase(std::remove_if(entries.begin() + 1, entries.end(),
                                 [&proxies](const HttpProxyEntry& entry) {
                                   return !IsListed(proxies, entry);
                                 }),
                  entries.end());
  }
  // An answer for a URL without requests changes nothing, but still ends the
  // wait of OnResult.
  query_done_ = true;
  query_done_cv_.Broadcast();
}

HttpProxyChoice HttpProxyList::GetProxy(const std::string& url) {
  base::AutoLock lock(lock_);
  return GetProxyLocked(url);
}

void HttpProxyList::OnResult(const std::string& url,
                             const HttpProxyChoice& choice,
                             int32_t curl_code) {
  base::AutoLock lock(lock_);
  if (curl_code == kCurlCouldntResolveHost)
    return;
  if (curl_code != 0) {
    query_done_ = false;
    EnsureQueryLocked();
    query_->QueryProxies(url);
    const base::MonotonicTime deadline = base::MonotonicTime::Now() + kQueryWait;
    while (!query_done_) {
      const base::TimeDelta left = deadline - base::MonotonicTime::Now();
      if (left <= base::TimeDelta())
        break;
      query_done_cv_.TimedWait(left);
    }
  }
  auto found = entries_.find(url);
  if (found != entries_.end()) {
    for (HttpProxyEntry& entry : found->second) {
      if (entry.host == choice.host) {
        entry.tried = true;
        entry.usable = curl_code == 0;
        break;
      }
    }
  }
  // A request that went out without any proxy got through: the network is
  // back, so every way deserves another chance.
  if (curl_code == 0 && choice.host.empty()) {
    for (auto& url_entries : entries_) {
      for (HttpProxyEntry& entry : url_entries.second)
        entry.usable = true;
    }
  }
}

bool HttpProxyList::ShouldRetry(const std::string& url, int32_t curl_code) {
  if (curl_code == 0 || curl_code == kCurlCouldntResolveHost)
    return false;
  base::AutoLock lock(lock_);
  return !GetProxyLocked(url).host.empty();
}

std::vector<HttpProxyEntry> HttpProxyList::GetEntries(const std::string& url) {
  base::AutoLock lock(lock_);
  auto found = entries_.find(url);
  return found == entries_.end() ? std::vector<HttpProxyEntry>() : found->second;
}

HttpProxyChoice HttpProxyList::GetProxyLocked(const std::string& url) {
  EnsureQueryLocked();
  auto found = entries_.find(url);
  if (found == entries_.end()) {
    HttpProxyEntry direct{"http", kHttpProxyDirectHost, 0, false, true};
    entries_.emplace(url, std::vector<HttpProxyEntry>{direct});
    return direct.choice();
  }
  for (const HttpProxyEntry& entry : found->second) {
    if (!(entry.tried && !entry.usable))
      return entry.choice();
  }
  return HttpProxyChoice();
}

void HttpProxyList::EnsureQueryLocked() {
  if (!query_)
    query_ = std::make_unique<HttpProxyQuery>(this, lookup_);
}

}  // namespace mirava
