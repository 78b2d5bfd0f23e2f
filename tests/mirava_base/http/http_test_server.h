// Test peer of the HTTP client: a local HTTPS server (Python's http.server
// over ssl) on 127.0.0.1, serving a certificate from a test_support::TestCa.
// Test-only.
#ifndef TESTS_MIRAVA_BASE_HTTP_HTTP_TEST_SERVER_H_
#define TESTS_MIRAVA_BASE_HTTP_HTTP_TEST_SERVER_H_

#include <stdint.h>

#include <string>

#include "tests/support/wait_until.h"

#include "tests/support/python_peer.h"

namespace mirava {
namespace http_test {

// The server on 127.0.0.1 (a free port, the current user), stopped by
// process id when the object goes. Routes (any method; a request body, by
// length or chunked, is read first):
//   /status/N          status N, header "X-Test: yes", body "status N"
//                      (none for 204)
//   /redirect/N        N > 0: 302 to /redirect/N-1 with "X-Hop: N";
//                      0: 200 "landed" with "X-Final: yes"
//   /bytes/N           200, N bytes (byte i is i % 251), "X-Size: N"
//   /stall             200 promising 1000 bytes, then nothing
//   /delay/MS/TAG      creates the file TAG in the marker folder, waits MS
//                      milliseconds, then 200 "delayed"
//   /echo              200, lines "method M", "length L", "body HEX" and
//                      "header NAME: VALUE" for every request header
//   /form              parses a multipart/form-data body with Python's
//                      email parser; 200 with one line per part,
//                      "NAME|FILENAME|HEX", or 400 when it is no multipart
class HttpsTestServer {
 public:
  HttpsTestServer(const std::string& cert_path,
                  const std::string& key_path,
                  const std::string& marker_folder);
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  bool ok() const { return port() != 0; }
  uint16_t port() const { return peer_.port(); }
  // "https://127.0.0.1:PORT" + |path|.
  std::string Url(const std::string& path) const;

 private:
  test_support::PythonPeer peer_;
};

using test_support::WaitUntil;

}  // namespace http_test
}  // namespace mirava

#endif  // TESTS_MIRAVA_BASE_HTTP_HTTP_TEST_SERVER_H_
