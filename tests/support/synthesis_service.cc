/*
 * Runs a Python TLS service for tests and reads back the request records from its folder. The
 * constructor issues a certificate and passes its paths to the peer process; if that fails, no
 * peer is made and port() stays 0.
 */
#include "tests/support/synthesis_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace test_support {

namespace {

// Runs the script named by the first argument as the main program.
const char kRunScript[] = R"(
import runpy, sys
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name='__main__')
)";

}  // namespace

uint16_t UnusedLocalPort() {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  uint16_t port = 0;
  if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(probe);
  return port;
}

// Member order matters: folder_ must exist before ca_ writes into it, and peer_ is destroyed
// before the folder is removed.
SynthesisService::SynthesisService() : ca_(folder_.path(), "synthesis") {
  if (!ca_.ok() || !ca_.IssueServerCertificate("IP:127.0.0.1"))
    return;
  const std::vector<std::string> arguments = {
      std::string(MIRAVA_TEST_SOURCE_DIR) + "/tests/support/synthesis_service.py",
      "--cert",
      ca_.server_cert_path(),
      "--key",
      ca_.server_key_path(),
      "--records",
      folder_.path() + "/records"};
  peer_ = std::make_unique<PythonPeer>(kRunScript, arguments);
}

std::string SynthesisService::Record(int number) const {
  char name[32];
  // Request 7 is read from /records/req-0007.json.
  snprintf(name, sizeof(name), "/records/req-%04d.json", number);
  std::ifstream file(folder_.path() + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace test_support
