/*
 * Holds the source of a Python SOCKS5 proxy, and runs danted as a child process on a loopback
 * port. Start checks that the tools exist, then gives StartOnce up to three tries to write the
 * account and configuration files, fork, and poll until the port accepts. folder_ and pid_ record
 * what a try has created so far, so Stop can clean up after a failure at any step. Stop ends the
 * process group before it deletes the folder the group works in.
 */
#include "tests/support/socks5_test_servers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/command_output.h"
#include "tests/support/temp_path.h"

namespace test_support {

// Connections are served one at a time, and a UDP association lasts until its control connection
// closes. An IPv4 datagram starts with 10 header bytes: d[3] is the address type, d[4:8] the
// address, d[8:10] the port and d[10:] the payload. Empty payloads and targets outside 127.x are
// dropped. Replies go to the sender of the last relayed datagram, so nothing flows back before the
// client has sent one.
const char kScriptedSocks5ProxyProgram[] = R"(
import select, socket, struct, sys
user, password, announce = sys.argv[1].encode(), sys.argv[2].encode(), sys.argv[3]
server = socket.socket(); server.bind(('127.0.0.1', 0)); server.listen(8)
print(server.getsockname()[1], flush=True)

def take(c, n):
    b = b''
    while len(b) < n:
        d = c.recv(n - len(b))
        if not d: raise EOFError()
        b += d
    return b

def serve(c):
    n = take(c, 2)[1]
    if 2 not in take(c, n):
        c.sendall(b'\x05\xff'); return
    c.sendall(b'\x05\x02')
    take(c, 1)
    u = take(c, take(c, 1)[0])
    p = take(c, take(c, 1)[0])
    if (u, p) != (user, password):
        c.sendall(b'\x01\x01'); return
    c.sendall(b'\x01\x00')
    head = take(c, 4)
    take(c, {1: 4, 4: 16}.get(head[3]) or take(c, 1)[0])
    take(c, 2)
    if head[1] != 3:
        c.sendall(b'\x05\x07\x00\x01' + bytes(6)); return
    relay = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); relay.bind(('127.0.0.1', 0))
    outside = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); outside.bind(('127.0.0.1', 0))
    c.sendall(b'\x05\x00\x00\x01' + socket.inet_aton(announce) +
              struct.pack('>H', relay.getsockname()[1]))
    client = None
    while True:
        ready = select.select([c, relay, outside], [], [])[0]
        if c in ready and not c.recv(1):
            return
        if relay in ready:
            d, a = relay.recvfrom(65536)
            target = socket.inet_ntoa(d[4:8]) if len(d) > 10 and d[3] == 1 else ''
            if target.startswith('127.'):
                client = a
                outside.sendto(d[10:], (target, struct.unpack('>H', d[8:10])[0]))
        if outside in ready:
            d, a = outside.recvfrom(65536)
            if client:
                relay.sendto(b'\x00\x00\x00\x01' + socket.inet_aton(a[0]) +
                             struct.pack('>H', a[1]) + d, client)

while True:
    c, _ = server.accept()
    try:
        serve(c)
    except (EOFError, OSError):
        pass
    c.close()
)";

namespace {

// The shell script in StartOnce spells this path out again; change both together.
constexpr char kDanted[] = "/usr/sbin/danted";
constexpr char kUnshare[] = "/usr/bin/unshare";

// A short write counts as failure. |mode| applies only when open creates the file, and the umask
// can clear bits of it.
bool WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0)
    return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// A port of 127.0.0.1 that was free a moment ago.
uint16_t FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  uint16_t port = 0;
  // Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The result
  // stays 0 on failure, which StartOnce reports as an error.
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0)
    close(fd);
  return port;
}

bool Accepts(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // If socket failed, fd is -1 and connect fails as well, so the answer is false.
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

// Removes the files of |folder| (which holds no sub-folders) and the folder.
void RemoveFolder(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..")
        unlink((folder + "/" + name).c_str());
    }
    closedir(dir);
  }
  // rmdir removes only an empty folder, which is why the files go first.
  rmdir(folder.c_str());
}

}  // namespace

DantedServer::~DantedServer() {
  Stop();
}

bool DantedServer::Start(const std::string& user, const std::string& password, std::string* error) {
  if (access(kDanted, X_OK) != 0) {
    *error = std::string(kDanted) + " is missing: install dante-server (scripts/packages)";
    return false;
  }
  if (access(kUnshare, X_OK) != 0) {
    *error = std::string(kUnshare) + " is missing: install util-linux";
    return false;
  }
  // The free port may be taken between the probe and danted's bind.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (StartOnce(user, password, error))
      return true;
    // Clears the failed try's process and folder; the next one draws a new port and folder.
    // |error| keeps the last try's message.
    Stop();
  }
  return false;
}

bool DantedServer::StartOnce(const std::string& user,
                             const std::string& password,
                             std::string* error) {
  std::string folder = TempPattern("mirava-danted-");
  if (!mkdtemp(folder.data())) {
    *error = "mkdtemp failed";
    return false;
  }
  // Set only once the folder exists, so Stop never acts on the unfilled pattern.
  folder_ = folder;
  // danted drops to its unprivileged user between password checks.
  chmod(folder_.c_str(), 0755);

  int exit_code = -1;
  // Passing the password on standard input keeps it out of the command line.
  std::string hash = RunCommand("openssl passwd -6 -stdin", password + "\n", &exit_code);
  // The hash becomes one field of a shadow line, which a trailing newline would split in two.
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r'))
    hash.pop_back();
  // SHA-512 crypt hashes begin with "$6$"; empty output fails this comparison too.
  if (exit_code != 0 || hash.compare(0, 3, "$6$") != 0) {
    *error = "openssl passwd failed";
    return false;
  }
  const bool as_root = geteuid() == 0;
  // The fields are joined as they are, so |user| must hold no colon or newline.
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/sh\n"
      "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n" +
      user + ":x:60999:60999::/nonexistent:/usr/sbin/nologin\n";
  // Changed on day 19000 with a maximum age of 99999 days, the password does not count as expired.
  // The "*" entries match no password.
  const std::string shadow = "root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n" + user +
                             ":" + hash + ":19000:0:99999:7:::\n";
  port_ = FreeTcpPort();
  std::ostringstream config;
  config << "logoutput: " << folder_ << "/danted.log\n"
         << "internal: 127.0.0.1 port = " << port_ << "\n"
         << "external: 127.0.0.1\n"
         << "socksmethod: username\n"
         << "user.privileged: root\n"
         // Inside a user namespace only root is mapped.
         << "user.unprivileged: " << (as_root ? "nobody" : "root") << "\n"
         << "client pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n"
         << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 "
            "command: connect udpassociate udpreply }\n";
  if (port_ == 0 || !WriteFile(folder_ + "/passwd", passwd, 0644) ||
      !WriteFile(folder_ + "/shadow", shadow, 0600) ||
      !WriteFile(folder_ + "/danted.conf", config.str(), 0644)) {
    *error = "could not write danted's files";
    return false;
  }

  const std::string out_path = folder_ + "/danted.out";
  // Built before fork: the child only calls async-signal-safe functions.
  const std::string tmpdir = "TMPDIR=" + folder_;
  // The entries point into tmpdir and environ, so both must stay unchanged until the fork.
  std::vector<const char*> environment = {tmpdir.c_str()};
  for (char** variable = environ; *variable; ++variable) {
    // Drops the inherited TMPDIR, leaving the new one as the single entry; TMPDIR2=/b would be
    // kept, since the "=" is compared too.
    if (strncmp(*variable, "TMPDIR=", 7) != 0)
      environment.push_back(*variable);
  }
  environment.push_back(nullptr);
  // sh -c takes the argument after the script as $0, so "$1" is folder_. The && chain keeps danted
  // from starting when a mount fails, and exec lets it take over the shell's process id.
  const char* script =
      "mount --bind \"$1/passwd\" /etc/passwd && mount --bind \"$1/shadow\" /etc/shadow && "
      "exec /usr/sbin/danted -f \"$1/danted.conf\" -p \"$1/danted.pid\"";
  // Mounting needs root: -m suffices for a root caller, while -r also maps any other caller to
  // root in a new user namespace.
  const char* const argv[] = {"unshare", as_root ? "-m" : "-rm", "--",   "/bin/sh", "-c", script,
                              "sh",      folder_.c_str(),        nullptr};
  pid_ = fork();
  if (pid_ == 0) {
    // Its own process group, so that Stop reaches danted's children too.
    setpgid(0, 0);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execve(kUnshare, const_cast<char* const*>(argv), const_cast<char* const*>(environment.data()));
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  if (pid_ < 0) {
    *error = "fork failed";
    return false;
  }
  // Parent and child both set the group, so it exists whichever runs first and Stop can signal it
  // at once.
  setpgid(pid_, pid_);
  // Start-up takes a few milliseconds; the bound only catches a server that
  // never comes up.
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is reaped here and its id may be reused, so Stop must not signal it.
      pid_ = -1;
      *error = "danted exited: " + ReadLog();
      return false;
    }
    if (Accepts(port_))
      return true;
    // 500 rounds of 20 ms make the limit about 10 seconds.
    usleep(20000);
  }
  *error = "danted did not come up: " + ReadLog();
  // The process is still running at this point; Start calls Stop to end it.
  return false;
}

std::string DantedServer::ReadLog() const {
  std::string text;
  for (const char* name : {"/danted.out", "/danted.log"}) {
    std::ifstream file(folder_ + name);
    std::stringstream content;
    // A file that is missing or empty adds nothing to the text. The read must come before Stop,
    // which deletes both files.
    content << file.rdbuf();
    text += content.str();
  }
  return text;
}

void DantedServer::Stop() {
  // After a failed fork pid_ is -1, and -pid_ would then address process 1.
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    // Wait without reaping: while the main process is unreaped its id, and
    // so the group's, cannot be reused, and children that outlive it can be
    // killed by group.
    siginfo_t info = {};
    waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (!folder_.empty()) {
    RemoveFolder(folder_);
    // With pid_ at -1 and folder_ empty, a second Stop does nothing.
    folder_.clear();
  }
}

}  // namespace test_support
