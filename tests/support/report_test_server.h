// Test peers of the report channel: a local HTTPS report server (Python's
// http.server over ssl, with a certificate from a TestCa) and independent
// decoders of what it receives. Test-only.
#ifndef TESTS_SUPPORT_REPORT_TEST_SERVER_H_
#define TESTS_SUPPORT_REPORT_TEST_SERVER_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/wait_until.h"

#include "tests/support/python_peer.h"
#include "tests/support/test_ca.h"

namespace test_support {

// The server answers each POST to "/r/<name>/<plan>" by the plan: a comma
// list of answers, one per POST to <name> in arrival order, the last one
// repeating; "<answer>*<n>" repeats an answer n times. Answers:
//   ok       200 {"bytes_errinfo":"success"}
//   ivN      200, success with "uint32_send_interval": N
//   mrN      200, success with "uint32_max_resend_count": N
//   bad      200 {"bytes_errinfo":"denied", "uint32_send_interval":777,
//            "uint32_max_resend_count":1}
//   empty    200 with an empty body
//   slowS    waits S seconds (a decimal), then as ok
//   NNN      that HTTP status with an empty body
// Every POST is recorded before it is answered. Runs on 127.0.0.1 on a free
// port as the current user; stopped by process id when the object goes.
class ReportTestServer {
 public:
  struct Post {
    std::string answer;
    std::string body;
  };

  ReportTestServer();
  ReportTestServer(const ReportTestServer&) = delete;
  ReportTestServer& operator=(const ReportTestServer&) = delete;

  // False (with a test failure added) when the CA or the server could not
  // be made.
  bool ok() const { return port() != 0; }
  // The PEM file of the test CA that the server's certificate chains to.
  std::string ca_path() const { return ca_.ca_path(); }
  uint16_t port() const { return peer_ ? peer_->port() : 0; }
  std::string Url(const std::string& name, const std::string& plan = "ok") const;

  // The POSTs to |name| so far, in arrival order.
  std::vector<Post> Posts(const std::string& name) const;
  // Waits (up to 30 s) until |name| got at least |count| POSTs; adds a test
  // failure on time-out.
  std::vector<Post> WaitForPosts(const std::string& name, size_t count) const;

 private:
  TempFolder folder_;
  TestCa ca_;
  std::unique_ptr<PythonPeer> peer_;
};

// Deciphers a completion-report packet with an independent Python
// implementation of the cipher and reads its frame. Keys: "packet_length",
// "length_ok", "header" (the fixed header fields as "2000 2 4 30 4"),
// "pad_ok", "zero_tail", "header_length", "sequence", "app_id",
// "app_id_block", "strings", "service", "body_length_field", "body" (hex).
std::map<std::string, std::string> DecipherCompletionPacket(const std::string& packet,
                                                            const std::string& key_hex);

// protoc --decode_raw of |bytes|.
std::string DecodeRaw(const std::string& bytes);

std::string HexEncode(const std::string& bytes);
std::string HexDecode(const std::string& hex);

}  // namespace test_support

#endif  // TESTS_SUPPORT_REPORT_TEST_SERVER_H_
