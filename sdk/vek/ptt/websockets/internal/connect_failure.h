// Why a connection attempt failed, in words an application can act on. The
// WebSocket library reports a failed TCP connect only as "Unable to
// connect" and a failed name lookup not at all, so the client asks again
// itself after such a failure. Any thread; the lookups block (bounded).
#ifndef SDK_VEK_PTT_WEBSOCKETS_INTERNAL_CONNECT_FAILURE_H_
#define SDK_VEK_PTT_WEBSOCKETS_INTERNAL_CONNECT_FAILURE_H_

#include <stdint.h>

#include <string>

namespace vek {

// Causes, as the texts of the client's kEventConnectFailed events begin.
extern const char kCauseRefused[];              // "connection refused"
extern const char kCauseNotResolved[];          // "host name not resolved"
extern const char kCauseTimedOut[];             // "connection timed out"
extern const char kCauseUnreachable[];          // "host unreachable"
extern const char kCauseCertificate[];          // "certificate not verified"
extern const char kCauseHostNameNotVerified[];  // "host name not verified"

// "host name not resolved: <host> (<reason>)" when |host| does not
// resolve; otherwise a TCP connect to each of its addresses, for at most
// |timeout_ms| in all, names the first failure: refused, timed out or
// unreachable. "" when a connect succeeds (the failure was passing).
std::string DiagnoseConnectFailure(const std::string& host, int32_t port, int32_t timeout_ms);

// The text for an OpenSSL certificate verification result that is not
// X509_V_OK: "host name not verified: ..." for a name or address that the
// certificate does not cover, else "certificate not verified: ...".
std::string DescribeVerifyFailure(long verify_result);

}  // namespace vek

#endif  // SDK_VEK_PTT_WEBSOCKETS_INTERNAL_CONNECT_FAILURE_H_
