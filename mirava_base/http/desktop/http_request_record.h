// HttpRequestRecord: a request as the HTTP client carries it through its
// engine: the caller's HttpRequest with its id, plus how it is sent.
#ifndef MIRAVA_BASE_HTTP_DESKTOP_HTTP_REQUEST_RECORD_H_
#define MIRAVA_BASE_HTTP_DESKTOP_HTTP_REQUEST_RECORD_H_

#include <stdint.h>

#include <string>

#include "mirava_base/http/desktop/http_proxy_list.h"
#include "mirava_base/http/http_request.h"

namespace mirava {

// A plain value. Callbacks receive it as the HttpRequest it extends.
struct HttpRequestRecord : public HttpRequest {
  // True for Send and SendWithProgress (the body is collected), false for
  // SendStreaming (the body is delivered chunk by chunk).
  bool buffered = true;
  // The way chosen by the client's proxy list when the request was queued.
  HttpProxyChoice proxy;
  // Set when the transfer went through the client's configured SOCKS5
  // proxy; such requests are never retried through the proxy list.
  bool uses_configured_socks5 = false;
  // The last redirect target seen and the number of redirects followed.
  std::string redirect_location;
  int32_t redirect_count = 0;
  // Asked to pause before it started: it starts paused.
  bool paused = false;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_HTTP_DESKTOP_HTTP_REQUEST_RECORD_H_
