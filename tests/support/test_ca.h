// Throwaway folders and certificate authorities made at test time with the
// openssl tool, for tests that run TLS against local servers. Test-only.
#ifndef TESTS_SUPPORT_TEST_CA_H_
#define TESTS_SUPPORT_TEST_CA_H_

#include <string>

namespace test_support {

// A throwaway folder under the temporary folder, removed with the object.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A CA in |folder|: "<name>-ca.pem" and its key; IssueServerCertificate
// makes "<name>-server.pem" and "-server.key" (for TLS server use) with the
// subject alternative names |san|, such as "IP:127.0.0.1". Failures add a
// test failure.
class TestCa {
 public:
  TestCa(const std::string& folder, const std::string& name);
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  bool ok() const { return ok_; }
  std::string ca_path() const { return prefix_ + "-ca.pem"; }
  std::string server_cert_path() const { return prefix_ + "-server.pem"; }
  std::string server_key_path() const { return prefix_ + "-server.key"; }
  bool IssueServerCertificate(const std::string& san);

 private:
  std::string prefix_;
  bool ok_ = false;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_TEST_CA_H_
