/*
 * Runs the asset script through a shell to make a key and signed, zipped models, and starts a
 * local HTTPS server whose request log is read back as records. The environment makes the key
 * first, because ServeModel signs with it before it zips into the served folder; a content server
 * given that folder then hands the archives out. The installed publisher key, the application
 * folders and the config settings are shared by the whole process, so what one test sets is seen
 * by the next unless it is put back or set again.
 */
#include "tests/sdk/common/model_file_manager/model_test_support.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/app_directory_table.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "gtest/gtest.h"
#include "mirava_base/config_center/config_center.h"
#include "sdk/common/model_file_manager/model_file_defines.h"
#include "sdk/common/model_file_manager/model_file_downloader.h"
#include "sdk/common/model_file_manager/model_file_verifier.h"
#include "tests/support/command_output.h"

namespace model_test {

namespace {

// Runs a script file as PythonPeer runs programs: sys.argv[1] is the script.
constexpr char kRunScript[] =
    "import runpy, sys\n"
    "sys.argv = sys.argv[1:]\n"
    "runpy.run_path(sys.argv[0], run_name='__main__')\n";

// Keeps the shell from interpreting the word. A single quote can't stand inside single quotes, so
// it closes them, adds an escaped quote and reopens them: a'b becomes 'a'\''b'.
std::string Quote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

// Takes the digits in pairs, so "04ff" gives the two bytes 04 and ff, and an odd last digit is
// dropped. std::stoi throws on a pair that doesn't start with a number, so callers strip line ends
// first.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Creates the parent folders, so a file name may itself hold subfolders. It returns void because
// ASSERT_EQ needs that; a failed write ends only this function, and the caller carries on.
void WriteText(const std::string& path, const std::string& content) {
  const base::FilePath file(path);
  base::CreateDirectory(file.DirName());
  ASSERT_EQ(base::WriteFile(file, content.data(), static_cast<int>(content.size())),
            static_cast<int>(content.size()))
      << path;
}

}  // namespace

std::string RunAssets(const std::vector<std::string>& arguments) {
  std::string command = Quote(test_support::PythonPath()) + " " + Quote(MODEL_ASSETS_SCRIPT);
  for (const std::string& argument : arguments)
    command += " " + Quote(argument);
  // Starts at a failing value, so a run that never sets it isn't taken for success.
  int exit_code = -1;
  const std::string output = test_support::RunCommand(command, "", &exit_code);
  EXPECT_EQ(exit_code, 0) << command;
  return output;
}

void MakeModelFolder(const std::string& folder,
                     const std::map<std::string, std::string>& files,
                     const std::string& key_path,
                     const std::string& version,
                     const std::vector<std::string>& sign_options) {
  base::CreateDirectory(base::FilePath(folder));
  // The files are written before the sign step, which works on the folder as it finds it.
  for (const auto& file : files)
    WriteText(folder + "/" + file.first, file.second);
  std::vector<std::string> arguments = {"sign", key_path, folder, version};
  arguments.insert(arguments.end(), sign_options.begin(), sign_options.end());
  RunAssets(arguments);
}

ModelTestEnvironment::ModelTestEnvironment(bool app_folders) {
  key_path_ = root() + "/publisher.pem";
  std::string point = RunAssets({"key", key_path_});
  // The size check below counts digits only, and a trailing "\r\n" would reach FromHex as a pair
  // without digits.
  while (!point.empty() && (point.back() == '\n' || point.back() == '\r'))
    point.pop_back();
  // Two digits a byte: 130 digits make a 65-byte point.
  EXPECT_EQ(point.size(), 130u);
  SetModelPublisherKey(FromHex(point));
  // app_root_ stays empty on this path, so model_root() is of no use to such a test.
  if (!app_folders)
    return;
  // The path service keeps the folders it answered: one application folder
  // serves every test of the process, emptied for each.
  static test_support::TempFolder* const app = [] {
    // Never deleted, so the paths given to the directory table stay valid until the process ends.
    auto* folder = new test_support::TempFolder();
    base::AppDirectories directories;
    directories.files_dir = folder->path() + "/files";
    directories.cache_dir = folder->path() + "/cache";
    base::CreateDirectory(base::FilePath(directories.files_dir));
    base::CreateDirectory(base::FilePath(directories.cache_dir));
    base::AppDirectoryTable::GetInstance()->SetDirectories(directories);
    return folder;
  }();
  app_root_ = app->path();
  // Clears the models an earlier test left; the rest of the files and cache folders is kept.
  base::DeletePathRecursively(base::FilePath(model_root()));
}

ModelTestEnvironment::~ModelTestEnvironment() {
  SetModelPublisherKey(DefaultModelPublisherKey());
}

std::string ModelTestEnvironment::model_root() const {
  return app_root_ + "/files/sonaric/mirava/res/mirava_model_files";
}

std::string ModelTestEnvironment::ServeModel(int32_t id,
                                             const std::string& version,
                                             const std::string& archive_name,
                                             const std::map<std::string, std::string>& files,
                                             const std::string& prefix) {
  // For prefix "beta/", id 23 and version "1.0", the source is sources/beta/23-1.0, outside the
  // served folder, and the zip goes to served/sdkres/models/beta/23/1.0/. A second call with the
  // same three values reuses the source folder without emptying it.
  const std::string source = root() + "/sources/" + prefix + std::to_string(id) + "-" + version;
  MakeModelFolder(source, files, key_path_, version);
  const std::string zip = served_root() + "/sdkres/models/" + prefix + std::to_string(id) + "/" +
                          version + "/" + archive_name + ".zip";
  base::CreateDirectory(base::FilePath(zip).DirName());
  RunAssets({"zip", source, zip});
  return zip;
}

ModelContentServer::ModelContentServer(const std::string& folder, const std::string& served_root)
    : records_(folder + "/records") {
  ca_ = std::make_unique<test_support::TestCa>(folder, "models");
  // The certificate must name the address that Url() builds, or clients that check the host refuse
  // the connection. On failure peer_ stays null, ok() is false and the settings are left alone.
  if (!ca_->ok() || !ca_->IssueServerCertificate("IP:127.0.0.1"))
    return;
  ca_path_ = ca_->ca_path();
  base::CreateDirectory(base::FilePath(served_root));
  // kRunScript shifts sys.argv by one, so the server script sees its own path first and "--cert"
  // next.
  peer_ = std::make_unique<test_support::PythonPeer>(
      kRunScript, std::vector<std::string>{MODEL_CONTENT_SERVER_SCRIPT, "--cert",
                                           ca_->server_cert_path(), "--key", ca_->server_key_path(),
                                           "--root", served_root, "--records", records_});
  mirava::ConfigCenter* center = mirava::ConfigCenter::GetInstance();
  // Set only after the peer has started, since Url() needs its port.
  center->Set(kModelBaseUrlConfigKey, Url("/sdkres/models/"), 0, std::nullopt);
  center->Set(kModelCaBundleConfigKey, ca_path_, 0, std::nullopt);
}

ModelContentServer::~ModelContentServer() {
  // Drops the server only; the two settings keep their values until something sets them again.
  peer_.reset();
}

std::string ModelContentServer::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(peer_ ? peer_->port() : 0) + path;
}

std::vector<ModelContentServer::Record> ModelContentServer::Records() const {
  std::vector<Record> records;
  std::ifstream log(records_ + "/requests.log");
  std::string line;
  // Reads the whole log afresh on each call, and a log that doesn't exist yet gives an empty list.
  // Fields are split at blanks, so "GET /a.zip 12.5" fills all three.
  while (std::getline(log, line)) {
    std::istringstream fields(line);
    Record record;
    fields >> record.what >> record.path >> record.time_s;
    records.push_back(record);
  }
  return records;
}

std::vector<ModelContentServer::Record> ModelContentServer::Gets(const std::string& part) const {
  std::vector<Record> gets;
  for (const Record& record : Records()) {
    // A plain substring match: "/2" also finds "/23/", and an empty part matches every GET.
    if (record.what == "GET" && record.path.find(part) != std::string::npos)
      gets.push_back(record);
  }
  return gets;
}

}  // namespace model_test
