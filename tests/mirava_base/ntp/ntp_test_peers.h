// Peers for the NTP tests: a Python NTP responder that can forge replies, a
// chronyd on loopback with a throwaway configuration, and a way to run code
// on the common dispatch queue. Test-only.
#ifndef TESTS_MIRAVA_BASE_NTP_NTP_TEST_PEERS_H_
#define TESTS_MIRAVA_BASE_NTP_NTP_TEST_PEERS_H_

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/python_peer.h"
#include "tests/support/wait_until.h"

namespace mirava {
namespace ntp_test {

// Runs |task| on the common dispatch queue (purpose 701) and waits for it.
void RunOnCommonQueue(std::function<void()> task);

using test_support::WaitUntil;

// A UDP port on 127.0.0.1 that nobody used a moment ago.
uint16_t FreeUdpPort();

// The Python NTP responder (ntp_test_peers.cc has the behaviours), bound to
// |address| and |port| (0: any port). Stopped by process id on destruction.
class PythonNtpPeer {
 public:
  // |behaviour|: "good" (correct replies, |shift_s| added to the server
  // clock), "forge" (forged variants before each correct reply), "dispersion"
  // (the root dispersion words of |values| in turn), "spread" (offsets
  // alternating by +-|shift_s|), "delayed" (each correct reply 300 ms after its request).
  PythonNtpPeer(const std::string& behaviour,
                const std::string& address,
                uint16_t port = 0,
                double shift_s = 0,
                const std::vector<uint32_t>& values = {});
  PythonNtpPeer(const PythonNtpPeer&) = delete;
  PythonNtpPeer& operator=(const PythonNtpPeer&) = delete;

  uint16_t port() const { return peer_.port(); }

 private:
  test_support::PythonPeer peer_;
};

// chronyd -x on 127.0.0.1:|port| with local stratum 8, no upstream and no
// command port; its files live in a temporary folder removed afterwards.
// Stopped by process id on destruction. Fails the test when the binary is
// missing or the server does not answer.
class ChronyServer {
 public:
  explicit ChronyServer(uint16_t port);
  ~ChronyServer();
  ChronyServer(const ChronyServer&) = delete;
  ChronyServer& operator=(const ChronyServer&) = delete;

  bool running() const { return pid_ > 0 && ready_; }
  uint16_t port() const { return port_; }
  // Stops the server now (also done by the destructor).
  void Stop();

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  uint16_t port_;
  std::string folder_;
};

}  // namespace ntp_test
}  // namespace mirava

#endif  // TESTS_MIRAVA_BASE_NTP_NTP_TEST_PEERS_H_
