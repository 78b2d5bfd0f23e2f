// Test peers for SOCKS5 tests: Python echo peers, a scripted Python SOCKS5
// proxy and Debian's danted, each on 127.0.0.1 and stopped by process id.
// Test-only; used on the test's main thread.
#ifndef TESTS_SUPPORT_SOCKS5_TEST_SERVERS_H_
#define TESTS_SUPPORT_SOCKS5_TEST_SERVERS_H_

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/python_peer.h"

namespace test_support {

// A SOCKS5 proxy that accepts only the username/password method with the
// credentials in argv[1] and argv[2], answers a UDP ASSOCIATE with the
// address in argv[3] and the port of its relay on 127.0.0.1, and relays
// IPv4 datagrams to and from loopback peers. Other commands are refused.
extern const char kScriptedSocks5ProxyProgram[];

// danted (Debian's dante-server) on a free port of 127.0.0.1 with a
// throwaway configuration in a temporary folder: username/password
// authentication, CONNECT and UDP ASSOCIATE to loopback targets only.
//
// danted checks usernames against the system password files. It runs in a
// private mount namespace (unshare) in which a throwaway passwd and shadow
// file from the temporary folder are bind-mounted over /etc/passwd and
// /etc/shadow, so the machine's own files are never read or changed. As root
// that is a mount namespace alone; otherwise a user namespace maps the
// caller to root inside it. Stopped (SIGTERM to its process group, which
// holds only it and its children) and its folder removed on destruction.
class DantedServer {
 public:
  DantedServer() = default;
  ~DantedServer();
  DantedServer(const DantedServer&) = delete;
  DantedServer& operator=(const DantedServer&) = delete;

  // Starts danted with one account. False with |error| set when it is not
  // installed or does not come up.
  bool Start(const std::string& user, const std::string& password, std::string* error);
  void Stop();

  uint16_t port() const { return port_; }

 private:
  bool StartOnce(const std::string& user, const std::string& password, std::string* error);
  std::string ReadLog() const;

  std::string folder_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_SOCKS5_TEST_SERVERS_H_
