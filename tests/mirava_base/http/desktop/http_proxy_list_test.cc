/*
 * Drives HttpProxyList with made-up results and a fake platform lookup; no request is sent. For
 * each URL the list keeps an ordered set of ways out, starting with a direct one, and GetProxy
 * picks the first usable. OnResult records how an attempt went; a connection failure or timeout
 * also makes a query thread ask the platform for proxies, and ShouldRetry then tells whether a
 * usable way is left. The fake can hold back its answer, which lets the tests cover slow lookups
 * and destruction of the list.
 */
#include "mirava_base/http/desktop/http_proxy_list.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace mirava {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The list treats these codes differently: an unresolved host leaves the entries as they were,
// while a failed connection or a timeout marks the way as failed and asks the platform.
constexpr int32_t kCouldntResolveHost = 6;
constexpr int32_t kCouldntConnect = 7;
constexpr int32_t kTimedOut = 28;

const char kUrl[] = "https://api.example.test/v1/report";
const char kOtherUrl[] = "https://other.example.test/";

// kDirect is an ordinary entry that can fail like a proxy. kNoProxy, a default-constructed choice,
// is what GetProxy returns once no entry is usable.
const HttpProxyChoice kDirect{"http", "Direct", 0};
const HttpProxyChoice kNoProxy{};
const HttpProxyChoice kProxyA{"http", "proxy-a.test", 3128};
const HttpProxyChoice kProxyB{"https", "proxy-b.test", 8443};

// The platform's proxy configuration as a test sets it; answers on the query
// thread. A held platform does not answer until it is released.
class FakePlatform {
 public:
  HttpProxyLookup Lookup() {
    return [this](const std::string& url) {
      std::unique_lock<std::mutex> hold(lock_);
      // The URL is noted before the wait, so a query shows up in urls() even while the platform is
      // held. Waiting gives up the lock, which lets the test thread call Configure, Release or
      // urls() meanwhile. The proxies are read after the wait, so the answer is the configuration
      // at that moment and not the one at the time of the query.
      urls_.push_back(url);
      released_.wait(hold, [this] { return !held_; });
      return proxies_;
    };
  }
  void Configure(std::vector<HttpProxyChoice> proxies) {
    std::lock_guard<std::mutex> hold(lock_);
    proxies_ = std::move(proxies);
  }
  void Hold() {
    std::lock_guard<std::mutex> hold(lock_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      held_ = false;
    }
    released_.notify_all();
  }
  // Returns a copy made under the lock, since the query thread may still be adding URLs.
  std::vector<std::string> urls() {
    std::lock_guard<std::mutex> hold(lock_);
    return urls_;
  }

 private:
  std::mutex lock_;
  std::condition_variable released_;
  bool held_ = false;
  std::vector<HttpProxyChoice> proxies_;
  std::vector<std::string> urls_;
};

std::string Describe(const std::vector<HttpProxyEntry>& entries) {
  std::string text;
  for (const HttpProxyEntry& entry : entries) {
    text += entry.scheme + "://" + entry.host + ":" + std::to_string(entry.port) +
            (entry.tried ? " tried" : "") + (entry.usable ? " usable" : "") + "; ";
  }
  return text;
}

class HttpProxyListTest : public ::testing::Test {
 protected:
  // Declared before the list: the query thread may use the platform until
  // the list is gone.
  FakePlatform platform_;
  std::unique_ptr<HttpProxyList> list_ = std::make_unique<HttpProxyList>(platform_.Lookup());
};

TEST_F(HttpProxyListTest, AFailedDirectRequestWithoutProxiesReachesTheCallerAndTheNextGoesOut) {
  EXPECT_EQ(list_->GetProxy(kUrl), kDirect);
  EXPECT_EQ(list_->GetProxy(kUrl), kDirect);
  EXPECT_EQ(list_->GetProxy(kOtherUrl), kDirect);
  list_->OnResult(kOtherUrl, kDirect, kCouldntConnect);

  list_->OnResult(kUrl, kDirect, kTimedOut);
  // One query per failure, in the order the failures were reported; the GetProxy calls before them
  // asked nothing.
  EXPECT_THAT(platform_.urls(), ElementsAre(kOtherUrl, kUrl));
  EXPECT_EQ(Describe(list_->GetEntries(kUrl)), "http://Direct:0 tried; ");
  EXPECT_FALSE(list_->ShouldRetry(kUrl, kTimedOut));

  // Every way failed: the next request goes out without a proxy, and its
  // success makes every way of every URL usable again.
  EXPECT_EQ(list_->GetProxy(kUrl), kNoProxy);
  list_->OnResult(kUrl, kNoProxy, 0);
  EXPECT_EQ(Describe(list_->GetEntries(kUrl)), "http://Direct:0 tried usable; ");
  EXPECT_EQ(Describe(list_->GetEntries(kOtherUrl)), "http://Direct:0 tried usable; ");
  EXPECT_EQ(list_->GetProxy(kUrl), kDirect);
  EXPECT_EQ(list_->GetProxy(kOtherUrl), kDirect);
}

TEST_F(HttpProxyListTest, SuccessAndUnresolvedHostsAskNothingAndNeverRetry) {
  platform_.Configure({kProxyA});
  ASSERT_EQ(list_->GetProxy(kUrl), kDirect);
  // The entry stays untried and usable, as the expected text shows: a host name that doesn't
  // resolve says nothing against the way used. The configured proxy stays unknown, because no
  // query is made.
  list_->OnResult(kUrl, kDirect, kCouldntResolveHost);
  EXPECT_FALSE(list_->ShouldRetry(kUrl, kCouldntResolveHost));
  EXPECT_EQ(Describe(list_->GetEntries(kUrl)), "http://Direct:0 usable; ");

  list_->OnResult(kUrl, kDirect, 0);
  EXPECT_FALSE(list_->ShouldRetry(kUrl, 0));
  EXPECT_EQ(Describe(list_->GetEntries(kUrl)), "http://Direct:0 tried usable; ");
  EXPECT_THAT(platform_.urls(), IsEmpty());
}

TEST_F(HttpProxyListTest, FailuresMoveTheRetryThroughTheProxiesInOrder) {
  platform_.Configure({kProxyA, kProxyB});
  ASSERT_EQ(list_->GetProxy(kUrl), kDirect);

  list_->OnResult(kUrl, kDirect, kCouldntConnect);
  // The answer is already in place when OnResult returns, so the retry can move on to the first
  // proxy at once.
  ASSERT_TRUE(list_->ShouldRetry(kUrl, kCouldntConnect));
  EXPECT_EQ(list_->GetProxy(kUrl), kProxyA);

  list_->OnResult(kUrl, kProxyA, kTimedOut);
  ASSERT_TRUE(list_->ShouldRetry(kUrl, kTimedOut));
  EXPECT_EQ(list_->GetProxy(kUrl), kProxyB);

  list_->OnResult(kUrl, kProxyB, kTimedOut);
  EXPECT_FALSE(list_->ShouldRetry(kUrl, kTimedOut));
  EXPECT_EQ(Describe(list_->GetEntries(kUrl)),
            "http://Direct:0 tried; http://proxy-a.test:3128 tried; "
            "https://proxy-b.test:8443 tried; ");

  // A success through a proxy marks only that way; the others stay failed.
  list_->OnResult(kUrl, kProxyB, 0);
  EXPECT_EQ(list_->GetProxy(kUrl), kProxyB);
  // Failures are kept per URL, so a URL not seen before still starts with the direct way.
  EXPECT_EQ(list_->GetProxy(kOtherUrl), kDirect);
}

TEST_F(HttpProxyListTest, ALaterAnswerDropsProxiesItNoLongerNamesButNeverDirect) {
  platform_.Configure({kProxyA, kProxyB});
  ASSERT_EQ(list_->GetProxy(kUrl), kDirect);
  list_->OnResult(kUrl, kDirect, kCouldntConnect);
  ASSERT_EQ(list_->GetEntries(kUrl).size(), 3u);

  platform_.Configure({kProxyB});
  // The failure of proxy A triggers a new query, whose answer names only proxy B. A disappears
  // from the entries, while B stays usable and is the next choice.
  list_->OnResult(kUrl, kProxyA, kCouldntConnect);
  EXPECT_EQ(Describe(list_->GetEntries(kUrl)),
            "http://Direct:0 tried; https://proxy-b.test:8443 usable; ");
  EXPECT_EQ(list_->GetProxy(kUrl), kProxyB);

  platform_.Configure({});
  list_->OnResult(kUrl, kProxyB, kCouldntConnect);
  // The direct entry survives an empty answer but keeps its failed state, so nothing is left to
  // retry with.
  EXPECT_EQ(Describe(list_->GetEntries(kUrl)), "http://Direct:0 tried; ");
  EXPECT_FALSE(list_->ShouldRetry(kUrl, kCouldntConnect));
}

TEST_F(HttpProxyListTest, ALateAnswerIsWaitedForAtMostASecondAndStillApplies) {
  platform_.Configure({kProxyA});
  ASSERT_EQ(list_->GetProxy(kUrl), kDirect);
  // Holding the platform before the failure is reported makes OnResult run into its one-second
  // limit.
  platform_.Hold();
  const base::MonotonicTime start = base::MonotonicTime::Now();
  list_->OnResult(kUrl, kDirect, kCouldntConnect);
  EXPECT_GE((base::MonotonicTime::Now() - start).InMicroseconds(), 1000000);
  // The failure is recorded without the answer; with no way left, no retry.
  EXPECT_FALSE(list_->ShouldRetry(kUrl, kCouldntConnect));

  platform_.Release();
  const base::MonotonicTime give_up = base::MonotonicTime::Now() + base::TimeDelta::FromSeconds(5);
  // The answer arrives on the query thread without a signal to the test, so the entries are polled
  // until the proxy appears as a second one. The five-second limit keeps a lost answer from
  // hanging the test.
  while (list_->GetEntries(kUrl).size() < 2 && base::MonotonicTime::Now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(Describe(list_->GetEntries(kUrl)),
            "http://Direct:0 tried; http://proxy-a.test:3128 usable; ");
  EXPECT_TRUE(list_->ShouldRetry(kUrl, kCouldntConnect));
  // The late answer came from the original query; giving up the wait did not cause a second one.
  EXPECT_THAT(platform_.urls(), ElementsAre(kUrl));
}

TEST_F(HttpProxyListTest, DestroyingTheListRunsTheQueriesStillQueued) {
  platform_.Configure({kProxyA});
  ASSERT_EQ(list_->GetProxy(kUrl), kDirect);
  platform_.Hold();
  list_->OnResult(kUrl, kDirect, kCouldntConnect);  // gives up after 1 s
  // The fake's lookup returns only after a release, so this comes before the list is destroyed and
  // its query thread has to finish.
  platform_.Release();
  list_.reset();
  EXPECT_THAT(platform_.urls(), ElementsAre(kUrl));
}

TEST_F(HttpProxyListTest, TheDefaultLookupKnowsNoProxies) {
  EXPECT_THAT(LookupPlatformProxies(kUrl), IsEmpty());
  HttpProxyList list;
  ASSERT_EQ(list.GetProxy(kUrl), kDirect);
  list.OnResult(kUrl, kDirect, kCouldntConnect);
  EXPECT_FALSE(list.ShouldRetry(kUrl, kCouldntConnect));
  // With no proxies to add, the failed direct way was the only one, and the next request gets the
  // empty choice.
  EXPECT_EQ(list.GetProxy(kUrl), kNoProxy);
}

}  // namespace
}  // namespace mirava
