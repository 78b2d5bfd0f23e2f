// The result codes and status texts of the HTTP client.
//
// Every response carries an SDK result code in HttpResponse::code: a
// transport failure of the transfer library maps to 1001-1010, a completed
// transfer passes a small set of HTTP statuses through unchanged, and every
// other outcome is 1999. 1007 is reserved and never produced.
//
// Threads: every function here is pure and may be called from any thread.
#ifndef MIRAVA_BASE_HTTP_HTTP_ERROR_CODES_H_
#define MIRAVA_BASE_HTTP_HTTP_ERROR_CODES_H_

#include <stdint.h>

namespace mirava {

// SDK result codes (HttpResponse::code) for transport failures, and the
// catch-all 1999. Statuses 200, 204, 206, 301, 302, 303, 304, 307, 308, 403,
// 404, 405 and 503 are passed through as themselves.
enum HttpErrorCode : int32_t {
  // Read error, out of memory, upload file not readable.
  kHttpErrorRead = 1001,
  // The received bytes could not be stored.
  kHttpErrorWrite = 1002,
  // Proxy or host name not resolved.
  kHttpErrorResolve = 1003,
  // Connection failed, or the transfer timed out (connect or stall limit).
  kHttpErrorConnect = 1004,
  // Initialisation failed, malformed URL, feature not built in.
  kHttpErrorInit = 1005,
  // Send or receive error on an established connection.
  kHttpErrorSendRecv = 1006,
  // 1007 is reserved.
  // Unexpected server reply, remote access denied.
  kHttpErrorServerReply = 1008,
  // The URL's scheme is not supported.
  kHttpErrorUnsupportedProtocol = 1009,
  // TLS handshake, certificate or peer verification failures.
  kHttpErrorTls = 1010,
  // Any other transport error and any HTTP status not passed through.
  kHttpErrorUnknown = 1999,
};

// First argument of the completion and stream callbacks.
enum HttpRequestResult : int32_t {
  // An intermediate stream event (headers or a data chunk).
  kHttpRequestPending = 0,
  // The transfer failed: transport error, or a final status outside
  // 200-208 and 226.
  kHttpRequestFailed = 1,
  // The transfer ended without transport error with a status of 200-208 or
  // 226.
  kHttpRequestSucceeded = 2,
};

// The SDK code of a transfer-library (libcurl) error code other than 0.
int32_t HttpErrorCodeFromCurlCode(int32_t curl_code);

// The SDK code of a final HTTP status: the status itself when it is passed
// through, else 1999 (logged at warning level).
int32_t HttpErrorCodeFromStatus(int64_t http_status);

// The status text of an SDK code of a completed transfer ("404 Not Found."),
// "Undefined Error." for codes without a text of their own.
const char* HttpStatusText(int32_t code);

// True for the HTTP statuses that make a transfer succeed: 200-208 and 226.
bool IsHttpSuccessStatus(int64_t http_status);

}  // namespace mirava

#endif  // MIRAVA_BASE_HTTP_HTTP_ERROR_CODES_H_
