/*
 * Looks for the cause of a failed connection by trying again: it resolves the host, opens plain
 * TCP connections to its addresses in turn until one succeeds, and words the first error. All
 * attempts share one deadline, which starts after the lookup. Certificate results are worded
 * separately, without network access.
 */
#include "sdk/vek/ptt/websockets/internal/connect_failure.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace vek {

const char kCauseRefused[] = "connection refused";
const char kCauseNotResolved[] = "host name not resolved";
const char kCauseTimedOut[] = "connection timed out";
const char kCauseUnreachable[] = "host unreachable";
const char kCauseCertificate[] = "certificate not verified";
const char kCauseHostNameNotVerified[] = "host name not verified";

namespace {

// A steady clock keeps the deadline unaffected by changes to the system time.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// 0 when a TCP connect to |address| succeeds within |timeout_ms|, else the
// errno of its failure (ETIMEDOUT when the time ran out).
int ConnectError(const addrinfo& address, int timeout_ms) {
  // Non-blocking, so that connect returns at once and poll bounds the wait.
  const int fd = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        address.ai_protocol);
  if (fd < 0)
    return errno;
  int error = 0;
  if (connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd socket_poll = {fd, POLLOUT, 0};
      // A negative timeout would make poll wait forever, so a spent budget becomes 0.
      const int ready = poll(&socket_poll, 1, timeout_ms > 0 ? timeout_ms : 0);
      // A failed connect also wakes poll; SO_ERROR tells the outcome and replaces EINPROGRESS,
      // with 0 for success.
      socklen_t length = sizeof(error);
      if (ready <= 0)
        error = ETIMEDOUT;
      else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    }
  }
  close(fd);
  return error;
}

}  // namespace

std::string DiagnoseConnectFailure(const std::string& host, int32_t port, int32_t timeout_ms) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  const int lookup = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses);
  if (lookup != 0 || !addresses) {
    return std::string(kCauseNotResolved) + ": " + host + " (" +
           (lookup != 0 ? gai_strerror(lookup) : "no address") + ")";
  }
  const int64_t deadline = NowMs() + timeout_ms;
  int first_error = 0;
  bool connected = false;
  for (const addrinfo* address = addresses; address && !connected; address = address->ai_next) {
    // With 3000 ms in all, an address that takes 2000 leaves 1000 for the next.
    const int error = ConnectError(*address, static_cast<int>(deadline - NowMs()));
    connected = error == 0;
    if (!first_error)
      first_error = error;
  }
  freeaddrinfo(addresses);
  if (connected)
    return std::string();
  switch (first_error) {
    case ECONNREFUSED:
      return kCauseRefused;
    case ETIMEDOUT:
      return kCauseTimedOut;
    case EHOSTUNREACH:
    case ENETUNREACH:
      return kCauseUnreachable;
    // Other errors give an empty string too, so an empty answer does not prove that a connect
    // succeeded.
    default:
      return std::string();
  }
}

std::string DescribeVerifyFailure(long verify_result) {
  const char* reason = X509_verify_cert_error_string(verify_result);
  const bool name = verify_result == X509_V_ERR_HOSTNAME_MISMATCH ||
                    verify_result == X509_V_ERR_IP_ADDRESS_MISMATCH;
  return std::string(name ? kCauseHostNameNotVerified : kCauseCertificate) + ": " +
         (reason ? reason : "unknown");
}

}  // namespace vek
