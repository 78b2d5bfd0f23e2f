#include "mirava_base/http/desktop/http_proxy_query.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/task/sequenced_task_runner.h"
#include "base/threading/thread.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/thread_biz_id.h"
#include "mirava_base/http/desktop/http_proxy_list.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

constexpr char kProxyQueryThreadName[] = "HttpIEProxyQuery";

void RunQuery(HttpProxyList* list, const HttpProxyLookup* lookup, const std::string& url) {
  list->OnProxyList(url, (*lookup)(url));
}

}  // namespace

std::vector<HttpProxyChoice> LookupPlatformProxies(const std::string& /*url*/) {
  return std::vector<HttpProxyChoice>();
}

HttpProxyQuery::HttpProxyQuery(HttpProxyList* list, HttpProxyLookup lookup)
    : list_(list),
      lookup_(lookup ? std::move(lookup) : HttpProxyLookup(&LookupPlatformProxies)),
      thread_(CreateNamedThread(kThreadBizIdHttpProxy, kProxyQueryThreadName)) {
  if (!thread_->Start())
    LogPrintf(2, __FILE__, __LINE__, "HttpProxyQuery: failed to start %s", kProxyQueryThreadName);
}

HttpProxyQuery::~HttpProxyQuery() {
  // Runs the queries already queued, so every answer reaches the list before
  // the list goes away.
  thread_->Stop();
}

void HttpProxyQuery::QueryProxies(const std::string& url) {
  base::scoped_refptr<base::SequencedTaskRunner> runner = thread_->task_runner();
  if (!runner)
    return;  // The thread did not start; the waiter times out.
  // |list_| and |lookup_| outlive every task: the destructor joins the thread.
  runner->PostTask(FROM_HERE, base::BindOnce(&RunQuery, list_, &lookup_, url));
}

}  // namespace mirava
