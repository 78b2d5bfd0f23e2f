/*
 * Runs a Python child whose standard output is a pipe to the test, takes the first line it prints
 * as its port, and kills and reaps it on destruction. Both echo programs bind before they print,
 * so a port that was read can take traffic. DieWithParent covers a test that dies before the
 * destructor runs.
 */
#include "tests/support/python_peer.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/command_output.h"

namespace test_support {

const char kTcpEchoProgram[] = R"(
import socket
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(8)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    while True:
        d = c.recv(65536)
        if not d: break
        c.sendall(d)
    c.close()
)";

const char kUdpEchoProgram[] = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('127.0.0.1', 0))
print(s.getsockname()[1], flush=True)
while True:
    d, peer = s.recvfrom(65536)
    s.sendto(d, peer)
)";

void DieWithParent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that dies after prctl; a changed parent id shows that it
  // died earlier.
  if (getppid() != parent)
    _exit(1);
}

void StopProcess(pid_t pid, int signal_number) {
  // kill() with 0 or -1 would signal many processes, and pid_ is -1 when nothing was started.
  if (pid <= 0)
    return;
  kill(pid, signal_number);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

PythonPeer::PythonPeer(const char* program, const std::vector<std::string>& arguments) {
  int out[2];
  if (pipe(out) != 0)
    return;
  // Built before fork: the child only calls async-signal-safe functions.
  const std::string python = PythonPath();
  std::vector<const char*> argv = {python.c_str(), "-c", program};
  for (const std::string& argument : arguments)
    argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    DieWithParent(parent);
    dup2(out[1], 1);
    close(out[0]);
    execv(python.c_str(), const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  // With this copy open, read() would never see end of file if the child exited without printing.
  close(out[1]);
  char text[16] = {};
  size_t used = 0;
  while (used < sizeof(text) - 1) {
    const ssize_t n = read(out[0], text + used, 1);
    if (n <= 0 || text[used] == '\n')
      break;
    ++used;
  }
  close(out[0]);
  port_ = static_cast<uint16_t>(atoi(text));
}

PythonPeer::~PythonPeer() {
  StopProcess(pid_, SIGKILL);
}

}  // namespace test_support
