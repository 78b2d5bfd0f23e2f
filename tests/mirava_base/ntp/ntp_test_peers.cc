/*
 * Provides the servers the NTP tests talk to, and a way to run code on the common queue. A Python
 * script plays well-behaved or hostile servers, chosen by a behaviour name and fed through its
 * command line, while a real chronyd is started from a generated configuration in a temporary
 * folder. The chronyd constructor returns after the daemon has answered a probe or the tries have
 * run out, and its destructor stops the process before deleting the folder.
 */
#include "tests/mirava_base/ntp/ntp_test_peers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/bind.h"
#include "base/location.h"
#include "base/synchronization/sync_event.h"
#include "gtest/gtest.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/thread_biz_id.h"
#include "tests/support/command_output.h"
#include "tests/support/python_peer.h"
#include "tests/support/temp_path.h"

namespace mirava {
namespace ntp_test {

namespace {

constexpr char kChronydPath[] = "/usr/sbin/chronyd";

// argv: behaviour address port shift values. Prints the bound port, then
// answers well-formed client requests by the behaviour.
constexpr char kPeerProgram[] = R"(
import socket, struct, sys, threading, time
behaviour, address, port, shift = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
values = [int(v) for v in sys.argv[5].split(',') if v]
family = socket.AF_INET6 if ':' in address else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM); s.bind((address, port))
spoof = socket.socket(family, socket.SOCK_DGRAM); spoof.bind((address, 0))
print(s.getsockname()[1], flush=True)
EPOCH = 2208988800
FAR = -1.0e9  # about 32 years back: what a forged reply would do to the clock

def stamp(t):
    seconds = int(t)
    return struct.pack('!II', seconds % 2**32, min(int((t - seconds) * 2**32), 2**32 - 1))

def well_formed(req):
    return (len(req) == 48 and req[:12] == bytes([0x23, 0, 4, 0xfa, 0, 1, 0, 0, 0, 1, 0, 0])
            and req[12:40] == bytes(28) and abs(struct.unpack('!I', req[40:44])[0] - (time.time() + EPOCH)) < 5)

def build(req, shift=0.0, mode=4, stratum=2, li=0, origin=None, dispersion=0, recv=None, xmit=None):
    now = time.time() + EPOCH + shift
    head = struct.pack('!BBBbII', (li << 6) | (4 << 3) | mode, stratum, 4, -20, 0, dispersion) + b'TEST'
    return (head + stamp(now) + (req[40:48] if origin is None else origin)
            + stamp(now if recv is None else recv) + stamp(now if xmit is None else xmit))

previous = None
count = 0
while True:
    req, peer = s.recvfrom(512)
    if not well_formed(req):
        continue
    if behaviour == 'good':
        s.sendto(build(req, shift), peer)
    elif behaviour == 'forge':
        now = time.time() + EPOCH
        forged = [
            build(req, FAR, origin=req[40:47] + bytes([req[47] ^ 1])),  # another originate
            build(req, FAR, mode=3),                                     # a client packet
            build(req, FAR, mode=5),                                     # a broadcast
            build(req, FAR, stratum=0),                                  # kiss-of-death
            build(req, FAR, stratum=16),                                 # unsynchronised
            build(req, FAR, li=3),                                       # alarm
            build(req, FAR)[:47],                                        # short
            build(req, 0, recv=now + 1, xmit=now),                       # receive after transmit
            build(req, 0, recv=0, xmit=0),                               # no times
        ]
        if previous is not None:
            forged.insert(0, build(previous, FAR))                       # replay
        for reply in forged:
            s.sendto(reply, peer)
        spoof.sendto(build(req, FAR), peer)                              # another source port
        s.sendto(build(req, shift), peer)
        previous = req
    elif behaviour == 'dispersion':
        s.sendto(build(req, shift, dispersion=values[count % len(values)]), peer)
    elif behaviour == 'spread':
        s.sendto(build(req, shift if count % 2 else -shift), peer)
    elif behaviour == 'delayed':
        threading.Timer(0.3, lambda r=req, p=peer: s.sendto(build(r, shift), p)).start()
    count += 1
)";

// Handles a flat folder only: unlink does not remove directories, and rmdir needs an empty folder.
// Errors are ignored, as this is cleanup.
void RemoveFolder(const std::string& folder) {
  if (DIR* dir = opendir(folder.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..")
        unlink((folder + "/" + name).c_str());
    }
    closedir(dir);
  }
  rmdir(folder.c_str());
}

// True when something answers an NTP client request on 127.0.0.1:|port|
// within |timeout_ms|.
bool AnswersNtp(uint16_t port, int timeout_ms) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0)
    return false;
  sockaddr_in server = {};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // 0x23 is leap indicator 0, version 4, mode 3 (client). The bytes not listed are zero.
  uint8_t request[48] = {0x23, 0, 4, 0xFA};
  // Any transmit time; the server echoes it.
  request[40] = 0xE0;
  bool answered = false;
  // The request is sent again on every pass, since a datagram sent before the server has bound its
  // port is lost. Each pass counts as 100 ms even if poll returns early, so 10000 means at most
  // 100 tries.
  for (int waited = 0; waited < timeout_ms && !answered; waited += 100) {
    sendto(fd, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&server), sizeof(server));
    pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, 100) == 1) {
      uint8_t reply[128];
      // Any datagram of 48 bytes or more counts, as that is the size of an NTP packet without
      // extensions. A failed recv gives -1 and leads to another try.
      answered = recv(fd, reply, sizeof(reply), 0) >= 48;
    }
  }
  close(fd);
  return answered;
}

}  // namespace

// Blocks until the task has run, so callers may capture their locals by reference and read the
// results right after the call.
void RunOnCommonQueue(std::function<void()> task) {
  base::SyncEvent done;
  GetDispatchQueue(kThreadBizIdCommon)
      ->PostTaskDirect(FROM_HERE, base::BindOnce(
                                      [](std::function<void()>* run, base::SyncEvent* event) {
                                        (*run)();
                                        event->Signal();
                                      },
                                      &task, &done));
  // The posted callback holds plain pointers to task and done on this stack, so the function must
  // not return earlier.
  done.Wait();
}

uint16_t FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // Zeroing leaves sin_port at 0, which asks the kernel to pick a free port; getsockname then
  // tells which one.
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // Nothing holds the port from here on, so the caller should bind it soon.
  close(fd);
  return ntohs(address.sin_port);
}

namespace {

// The order must match sys.argv[1] to sys.argv[5] in kPeerProgram.
std::vector<std::string> PeerArguments(const std::string& behaviour,
                                       const std::string& address,
                                       uint16_t port,
                                       double shift_s,
                                       const std::vector<uint32_t>& values) {
  // The values 6619 and 0 become "6619,0,"; the script skips the empty piece after the last comma,
  // and so also accepts an empty list.
  std::string value_list;
  for (uint32_t value : values)
    value_list += std::to_string(value) + ",";
  // std::to_string prints six decimals, so the shift keeps microseconds: 2.5 is passed as
  // "2.500000".
  return {behaviour, address, std::to_string(port), std::to_string(shift_s), value_list};
}

}  // namespace

PythonNtpPeer::PythonNtpPeer(const std::string& behaviour,
                             const std::string& address,
                             uint16_t port,
                             double shift_s,
                             const std::vector<uint32_t>& values)
    : peer_(kPeerProgram, PeerArguments(behaviour, address, port, shift_s, values)) {
  // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
  // constructor.
  EXPECT_NE(peer_.port(), 0) << "the Python NTP peer did not start";
}

ChronyServer::ChronyServer(uint16_t port) : port_(port) {
  if (access(kChronydPath, X_OK) != 0) {
    ADD_FAILURE() << kChronydPath << " is missing: install the chrony package";
    return;
  }
  // mkdtemp writes the final name into this string, so it has to be a mutable copy.
  std::string folder = test_support::TempPattern("mirava_ntp_chrony_");
  if (!mkdtemp(folder.data())) {
    ADD_FAILURE() << "no temporary folder";
    return;
  }
  // Set only once the folder exists, so the destructor never tries to remove one that was not
  // created.
  folder_ = folder;
  const std::string config_path = folder_ + "/chrony.conf";
  {
    // The inner scope closes the file, so the configuration is on disk before chronyd reads it.
    std::ofstream config(config_path);
    // "local" makes chronyd serve time without any upstream source, and "allow" lets the loopback
    // client in. With the command port off and its files in this folder, it does not collide with
    // a chronyd of the system.
    config << "local stratum 8\n"
           << "allow 127.0.0.1\n"
           << "bindaddress 127.0.0.1\n"
           << "port " << port_ << "\n"
           << "cmdport 0\n"
           << "pidfile " << folder_ << "/chronyd.pid\n"
           << "driftfile " << folder_ << "/chrony.drift\n"
           << "logdir " << folder_ << "\n";
  }
  const std::string log_path = folder_ + "/chronyd.log";
  // For a user other than root, the argument after -U is a null pointer, which already ends the
  // execl list.
  const bool as_root = geteuid() == 0;
  // Taken before the fork, because getpid in the child would give the child's own id.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    test_support::DieWithParent(parent);
    const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    // -x: never touch the machine's clock; -d: foreground, log to stderr;
    // -t: gone after 120 s whatever happens to the test. As root it keeps
    // running as root (its files are in our folder); otherwise -U lets it
    // start as the current user.
    execl(kChronydPath, "chronyd", "-x", "-d", "-t", "120", "-f", config_path.c_str(),
          as_root ? "-u" : "-U", as_root ? "root" : static_cast<char*>(nullptr),
          static_cast<char*>(nullptr));
    // Reached only if execl failed. _exit skips the exit handlers and stream buffers copied from
    // the test process.
    _exit(127);
  }
  // If the child could not start chronyd, that shows up here as a probe that gets no answer.
  ready_ = AnswersNtp(port_, 10000);
  EXPECT_TRUE(ready_) << "chronyd does not answer on port " << port_;
}

ChronyServer::~ChronyServer() {
  // The daemon must be gone first, or it could still write files into the folder being emptied.
  Stop();
  if (!folder_.empty())
    RemoveFolder(folder_);
}

void ChronyServer::Stop() {
  test_support::StopProcess(pid_, SIGTERM);
  // Forgetting the id keeps a later call, such as the destructor's after an explicit Stop, from
  // signalling a process that has since been given the same number.
  pid_ = -1;
  ready_ = false;
}

}  // namespace ntp_test
}  // namespace mirava
