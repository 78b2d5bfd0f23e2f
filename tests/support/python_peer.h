// PythonPeer: a network peer written as a short Python program, for tests
// that talk to a real process on 127.0.0.1. The program prints the port it
// serves on as its first line of output and then serves until it is killed.
//
//   test_support::PythonPeer echo(test_support::kUdpEchoProgram);
//   ASSERT_NE(echo.port(), 0);
//
// The peer dies with the test process (and is killed by process id on
// destruction), so a crashed test leaves nothing running. Test-only; use on
// the test's main thread.
#ifndef TESTS_SUPPORT_PYTHON_PEER_H_
#define TESTS_SUPPORT_PYTHON_PEER_H_

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

// A TCP peer that echoes every connection's bytes.
extern const char kTcpEchoProgram[];
// A UDP peer that echoes every datagram to its sender.
extern const char kUdpEchoProgram[];

class PythonPeer {
 public:
  // Runs /usr/bin/python3 -c |program| with |arguments| as sys.argv[1:].
  explicit PythonPeer(const char* program, const std::vector<std::string>& arguments = {});
  ~PythonPeer();
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  // 0 when the program did not start or printed no port.
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// In a child process right after fork: die with |parent|.
void DieWithParent(pid_t parent);

// Stops |pid| with |signal_number| and reaps it; a process that lingers for
// 5 s gets SIGKILL.
void StopProcess(pid_t pid, int signal_number);

}  // namespace test_support

#endif  // TESTS_SUPPORT_PYTHON_PEER_H_
