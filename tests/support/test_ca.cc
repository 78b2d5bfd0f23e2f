/*
 * Makes temporary folders and short-lived certificates by running shell commands. A TestCa writes
 * its key and certificate on construction, and IssueServerCertificate signs with them, so it needs
 * ok() to be true. The folder must outlive the use of the files.
 */
#include "tests/support/test_ca.h"

#include <stdlib.h>

#include "gtest/gtest.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_path.h"

namespace test_support {
namespace {

// |text| must hold no single quote, which would end the quoting early.
std::string Quote(const std::string& text) {
  return "'" + text + "'";
}

bool Run(const std::string& command) {
  int exit_code = -1;
  // Joining standard error to the output puts the tool's messages into the test failure.
  const std::string output = RunCommand(command + " 2>&1", "", &exit_code);
  EXPECT_EQ(exit_code, 0) << command << "\n" << output;
  return exit_code == 0;
}

}  // namespace

TempFolder::TempFolder() {
  std::string pattern = TempPattern("mirava_test_");
  const char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  if (made)
    path_ = made;
}

TempFolder::~TempFolder() {
  if (!path_.empty())
    RunCommand("rm -rf " + Quote(path_));
}

TestCa::TestCa(const std::string& folder, const std::string& name) : prefix_(folder + "/" + name) {
  ok_ =
      Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
          " -subj '/CN=Mirava Test CA " +
          name + "' -keyout " + Quote(prefix_ + "-ca.key") + " -out " + Quote(ca_path()) +
          " -addext basicConstraints=critical,CA:TRUE"
          " -addext keyUsage=critical,keyCertSign,cRLSign");
}

bool TestCa::IssueServerCertificate(const std::string& san) {
  const std::string extensions = prefix_ + "-server.ext";
  const std::string request = prefix_ + "-server.csr";
  // Each step reads what earlier ones wrote, and && stops at the first failure. The signing step
  // takes the extensions from the file, since the request does not carry them.
  return Run("printf 'subjectAltName=" + san +
             "\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > " +
             Quote(extensions)) &&
         Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
             " -subj /CN=mirava-test-server -keyout " +
             Quote(server_key_path()) + " -out " + Quote(request)) &&
         Run("openssl x509 -req -days 2 -in " + Quote(request) + " -CA " + Quote(ca_path()) +
             " -CAkey " + Quote(prefix_ + "-ca.key") + " -CAcreateserial -extfile " +
             Quote(extensions) + " -out " + Quote(server_cert_path()));
}

}  // namespace test_support
