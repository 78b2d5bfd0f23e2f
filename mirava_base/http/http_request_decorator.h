// DecorateRequest: the rewrite every HTTP send applies before anything else.
//
// With a proxy environment configured (PlixEnvConfigImpl::GetProxyEnv: an
// application id other than 0 and a domain), a request whose URL has a host
// goes to the domain followed by the URL's path, query and fragment, with
// "X-Plix-Real-Host" naming the original host and "X-Plix-Sdkappid" the
// application id. A global User-Agent (configuration key
// "com.mirava.base.http.client.global.user.agent") replaces the caller's.
//
// Departure from the documented behaviour: the proxied URL was described as
// the domain followed by the path alone, the query and fragment not carried
// over. Here they are carried over. Why: they belong to the request (the
// model downloader's and the music decoder's URLs carry queries), so
// dropping them sent the real host a different request.
//
// Threads: any thread (reads the environment and the configuration centre,
// both thread-safe).
#ifndef MIRAVA_BASE_HTTP_HTTP_REQUEST_DECORATOR_H_
#define MIRAVA_BASE_HTTP_HTTP_REQUEST_DECORATOR_H_

#include <optional>

#include "mirava_base/http/http_request.h"

namespace mirava {

// The decorated copy of |request|, or nothing when no rewrite applies (the
// request is then sent as it is).
std::optional<HttpRequest> DecorateRequest(const HttpRequest& request);

}  // namespace mirava

#endif  // MIRAVA_BASE_HTTP_HTTP_REQUEST_DECORATOR_H_
