/*
 * Checks, table by table, how libcurl results and HTTP statuses are folded into one set of numeric
 * error codes. Transport failures land on shared codes from 1001 up, while a status either keeps
 * its own number or becomes 1999. The second test feeds the mapped code on to the text lookup, but
 * asks about success with the raw status. The cases share no state, so their order does not
 * matter.
 */
#include "mirava_base/http/http_error_codes.h"

#include <curl/curl.h>

#include "gtest/gtest.h"

namespace mirava {
namespace {

TEST(HttpErrorCodesTest, TransportErrorsMapToTheirGroups) {
  struct Case {
    int32_t curl_code;
    int32_t code;
  };
  // The last three rows pin the fallback: these results have no group of their own and share 1999
  // with the unmapped statuses of the next test.
  const Case kCases[] = {
      {CURLE_READ_ERROR, 1001},
      {CURLE_OUT_OF_MEMORY, 1001},
      {CURLE_FILE_COULDNT_READ_FILE, 1001},
      {CURLE_WRITE_ERROR, 1002},
      {CURLE_COULDNT_RESOLVE_PROXY, 1003},
      {CURLE_COULDNT_RESOLVE_HOST, 1003},
      {CURLE_COULDNT_CONNECT, 1004},
      {CURLE_OPERATION_TIMEDOUT, 1004},
      {CURLE_FAILED_INIT, 1005},
      {CURLE_URL_MALFORMAT, 1005},
      {CURLE_NOT_BUILT_IN, 1005},
      {CURLE_SEND_ERROR, 1006},
      {CURLE_RECV_ERROR, 1006},
      {CURLE_WEIRD_SERVER_REPLY, 1008},
      {CURLE_REMOTE_ACCESS_DENIED, 1008},
      {CURLE_UNSUPPORTED_PROTOCOL, 1009},
      {CURLE_SSL_CONNECT_ERROR, 1010},
      {CURLE_SSL_ENGINE_NOTFOUND, 1010},
      {CURLE_SSL_ENGINE_SETFAILED, 1010},
      {CURLE_SSL_CERTPROBLEM, 1010},
      {CURLE_SSL_CIPHER, 1010},
      {CURLE_USE_SSL_FAILED, 1010},
      {CURLE_SSL_CACERT_BADFILE, 1010},
      {CURLE_SSL_SHUTDOWN_FAILED, 1010},
      {CURLE_SSL_CRL_BADFILE, 1010},
      {CURLE_SSL_ISSUER_ERROR, 1010},
      {CURLE_SSL_PINNEDPUBKEYNOTMATCH, 1010},
      {CURLE_SSL_INVALIDCERTSTATUS, 1010},
      {CURLE_SSL_CLIENTCERT, 1010},
      {CURLE_PEER_FAILED_VERIFICATION, 1010},
      {CURLE_TOO_MANY_REDIRECTS, 1999},
      {CURLE_ABORTED_BY_CALLBACK, 1999},
      {CURLE_GOT_NOTHING, 1999},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(HttpErrorCodeFromCurlCode(c.curl_code), c.code) << "libcurl code " << c.curl_code;
}

TEST(HttpErrorCodesTest, StatusesPassThroughOrBecomeUndefined) {
  struct Case {
    int64_t status;
    int32_t code;
    const char* text;
    // Belongs to the status, not to the mapped code: 201 maps to 1999 and still counts as success.
    bool success;
  };
  // 208, 209 and 226 together show that success is not simply the range 200 to 299: 209 lies
  // between two successes and fails.
  const Case kCases[] = {
      {200, 200, "200 OK.", true},
      {201, 1999, "Undefined Error.", true},
      {204, 204, "204 No Content.", true},
      {206, 206, "206 Partial Content.", true},
      {208, 1999, "Undefined Error.", true},
      {209, 1999, "Undefined Error.", false},
      {226, 1999, "Undefined Error.", true},
      {301, 301, "301 Moved Permanently.", false},
      {302, 302, "302 Found.", false},
      {303, 303, "303 See Other.", false},
      {304, 304, "304 Not Modified.", false},
      {307, 307, "307 Temporary Redirect.", false},
      {308, 308, "308 Permanent Redirect.", false},
      {400, 1999, "Undefined Error.", false},
      {403, 403, "403 Forbidden.", false},
      {404, 404, "404 Not Found.", false},
      {405, 405, "405 Method Not Allowed.", false},
      {500, 1999, "Undefined Error.", false},
      {503, 503, "503 Service Unavailable.", false},
      {0, 1999, "Undefined Error.", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    const int32_t code = HttpErrorCodeFromStatus(c.status);
    EXPECT_EQ(code, c.code);
    // Takes the mapped code, so 500 reaches it as 1999 and yields the generic text.
    EXPECT_STREQ(HttpStatusText(code), c.text);
    EXPECT_EQ(IsHttpSuccessStatus(c.status), c.success);
  }
  // No row above produces 1007, so its text is checked directly.
  EXPECT_STREQ(HttpStatusText(1007), "Undefined Error.");
}

}  // namespace
}  // namespace mirava
