// HttpRequest: one HTTP call as the caller describes it.
#ifndef MIRAVA_BASE_HTTP_HTTP_REQUEST_H_
#define MIRAVA_BASE_HTTP_HTTP_REQUEST_H_

#include <stdint.h>

#include <map>
#include <string>

#include "base/memory/byte_buffer.h"

namespace mirava {

// A plain value, copied freely; the body's bytes are shared between copies.
//
// Upload forms: |upload_file_path| with |multipart_fields| sends a
// multipart/form-data body (one part per field, then the file as the part
// "file"); |upload_file_path| alone, with an empty |body|, streams the file
// as the request body. A non-empty |body| always wins over the file.
struct HttpRequest {
  // 0 in a fresh request; the client sets it in the copy it sends, so the
  // callbacks see the id that the send operation returned.
  int64_t id = 0;
  // Absolute URL; must not be empty.
  std::string url;
  // "GET", "POST", ...; must not be empty; sent unchanged.
  std::string method;
  // One line each, "name: value", in name order.
  std::map<std::string, std::string> headers;
  // Sent with its length when not empty.
  base::ByteBuffer body;
  std::string upload_file_path;
  std::map<std::string, std::string> multipart_fields;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_HTTP_HTTP_REQUEST_H_
