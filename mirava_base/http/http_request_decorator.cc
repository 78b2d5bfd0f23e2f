/*
 * Builds the rewritten copy of an outgoing request in two independent steps, first the proxy
 * redirect and then the global User-Agent. The result stays empty until a step has something to
 * change, so a request that needs no rewrite is not copied. Both steps write into the same copy;
 * the caller's request is only read.
 */
#include "mirava_base/http/http_request_decorator.h"

#include <string>

#include "base/url/url_parsed.h"
#include "mirava_base/config_center/base_config.h"
#include "mirava_base/environment/impl/plix_env_config_impl.h"

namespace mirava {

std::optional<HttpRequest> DecorateRequest(const HttpRequest& request) {
  std::optional<HttpRequest> decorated;

  const ProxyEnv proxy_env = PlixEnvConfigImpl::GetInstance()->GetProxyEnv();
  if (proxy_env.sdk_appid != 0 && !proxy_env.domain.empty()) {
    base::UrlParsed parsed;
    base::ParseStandardUrl(request.url.data(), static_cast<int32_t>(request.url.size()), &parsed);
    if (parsed.host.is_nonempty()) {
      decorated = request;
      decorated->url = proxy_env.domain;
      // Components are offsets into request.url and exclude their separators: path "/x" and query
      // "y=1" append "/x?y=1" to the domain.
      if (parsed.path.is_nonempty())
        decorated->url.append(request.url, parsed.path.begin, parsed.path.len);
      // The query and fragment belong to the request: dropping them would
      // send a different request to the real host.
      if (parsed.query.is_present())
        decorated->url.append("?").append(request.url, parsed.query.begin, parsed.query.len);
      if (parsed.fragment.is_present())
        decorated->url.append("#").append(request.url, parsed.fragment.begin, parsed.fragment.len);
      decorated->headers["X-Plix-Real-Host"] =
          request.url.substr(parsed.host.begin, parsed.host.len);
      decorated->headers["X-Plix-Sdkappid"] = std::to_string(proxy_env.sdk_appid);
    }
  }

  const std::string user_agent =
      BaseConfig::GetInstance()->GetString(BaseConfig::kHttpClientGlobalUserAgent);
  if (!user_agent.empty()) {
    // After a redirect the copy already exists; copying again would discard its new URL and
    // headers.
    if (!decorated)
      decorated = request;
    decorated->headers["User-Agent"] = user_agent;
  }
  return decorated;
}

}  // namespace mirava
