// HttpResponse: the outcome of one HTTP call, or one stream event of it.
#ifndef MIRAVA_BASE_HTTP_HTTP_RESPONSE_H_
#define MIRAVA_BASE_HTTP_HTTP_RESPONSE_H_

#include <stdint.h>

#include <map>
#include <string>

#include "base/memory/byte_buffer.h"
#include "mirava_base/http/http_error_codes.h"
#include "net/base/ip_endpoint.h"

namespace mirava {

// Handed to the callbacks as a std::unique_ptr: the callback owns it. After a
// transport error only |code| and |status_text| are filled.
struct HttpResponse {
  // SDK result code (http_error_codes.h).
  int32_t code = kHttpErrorUnknown;
  // HttpStatusText of |code| for a completed transfer; the transfer
  // library's error text after a transport error.
  std::string status_text;
  // By name; a repeated name keeps its last value. Headers of redirect
  // responses are not included.
  std::map<std::string, std::string> headers;
  // The whole body (Send), one chunk (stream data event) or empty.
  base::ByteBuffer body;
  // The peer address the transfer was connected to; empty when unknown.
  net::IPEndPoint remote_endpoint;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_HTTP_HTTP_RESPONSE_H_
