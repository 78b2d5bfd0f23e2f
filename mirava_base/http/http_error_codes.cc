/*
 * Maps libcurl results and HTTP statuses to the client's own codes and texts. A status passes
 * through HttpErrorCodeFromStatus first, and its result is what HttpStatusText describes; success
 * is judged separately, on the raw status.
 */
#include "mirava_base/http/http_error_codes.h"

#include <curl/curl.h>

#include "mirava_base/logger/log_printf.h"

namespace mirava {

// For failed transfers: CURLE_OK has no case and would come out as kHttpErrorUnknown.
int32_t HttpErrorCodeFromCurlCode(int32_t curl_code) {
  switch (curl_code) {
    case CURLE_READ_ERROR:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FILE_COULDNT_READ_FILE:
      return kHttpErrorRead;
    // Also the result when a write callback refuses data, as it does for a cancelled transfer.
    case CURLE_WRITE_ERROR:
      return kHttpErrorWrite;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return kHttpErrorResolve;
    case CURLE_COULDNT_CONNECT:
    // Covers stalls as well as connection timeouts, since libcurl reports both with this code.
    case CURLE_OPERATION_TIMEDOUT:
      return kHttpErrorConnect;
    case CURLE_FAILED_INIT:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
      return kHttpErrorInit;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return kHttpErrorSendRecv;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_REMOTE_ACCESS_DENIED:
      return kHttpErrorServerReply;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return kHttpErrorUnsupportedProtocol;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    // With verification on, an untrusted or mismatched server certificate
    // ends here (older libcurl used 51 for the host name).
    case CURLE_PEER_FAILED_VERIFICATION:
      return kHttpErrorTls;
    // Takes in, among others, too many redirects and an abort by a callback.
    default:
      return kHttpErrorUnknown;
  }
}

// Listed statuses keep their number; others, such as 201 or 500, are logged and become
// kHttpErrorUnknown.
int32_t HttpErrorCodeFromStatus(int64_t http_status) {
  switch (http_status) {
    case 200:
    case 204:
    case 206:
    case 301:
    case 302:
    case 303:
    case 304:
    case 307:
    case 308:
    case 403:
    case 404:
    case 405:
    case 503:
      return static_cast<int32_t>(http_status);
    default:
      LogPrintf(1, __FILE__, __LINE__, "Failed to convert status code: %d",
                static_cast<int>(http_status));
      return kHttpErrorUnknown;
  }
}

// Returns string literals, so the pointer stays valid and is not null, also for unlisted codes.
const char* HttpStatusText(int32_t code) {
  switch (code) {
    case 200:
      return "200 OK.";
    case 204:
      return "204 No Content.";
    case 206:
      return "206 Partial Content.";
    case 301:
      return "301 Moved Permanently.";
    case 302:
      return "302 Found.";
    case 303:
      return "303 See Other.";
    case 304:
      return "304 Not Modified.";
    case 307:
      return "307 Temporary Redirect.";
    case 308:
      return "308 Permanent Redirect.";
    case 403:
      return "403 Forbidden.";
    case 404:
      return "404 Not Found.";
    case 405:
      return "405 Method Not Allowed.";
    case 503:
      return "503 Service Unavailable.";
    default:
      return "Undefined Error.";
  }
}

// Wider than the list of mapped codes: 201 is a success here although its mapped code is
// kHttpErrorUnknown. 304 is not a success.
bool IsHttpSuccessStatus(int64_t http_status) {
  return (http_status >= 200 && http_status <= 208) || http_status == 226;
}

}  // namespace mirava
