// Test fixtures of the model file manager: a publisher key made at test time
// (installed as the model publisher key), signed model folders and archives
// made by tests/support/model_assets.py, and the local content server
// tests/support/model_content_server.py over a test CA. Test-only.
#ifndef TESTS_SDK_COMMON_MODEL_FILE_MANAGER_MODEL_TEST_SUPPORT_H_
#define TESTS_SDK_COMMON_MODEL_FILE_MANAGER_MODEL_TEST_SUPPORT_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files/file_path.h"
#include "sdk/common/model_file_manager/model_file_manager.h"

#include "tests/support/python_peer.h"
#include "tests/support/test_ca.h"

namespace model_test {

// Runs tests/support/model_assets.py with |arguments| (each passed as one
// shell word); its standard output. Fails the test on a non-zero exit.
std::string RunAssets(const std::vector<std::string>& arguments);

// Writes |files| (name -> content) below |folder| (created), then its
// sign.dat for |version| with |sign_options| (model_assets.py sign).
void MakeModelFolder(const std::string& folder,
                     const std::map<std::string, std::string>& files,
                     const std::string& key_path,
                     const std::string& version,
                     const std::vector<std::string>& sign_options = {});

// A listener that records every report with the thread it came on.
struct Report {
  int32_t id;
  bool success;
  std::string folder;
  std::string version;
  std::thread::id thread;
};

class RecordingListener : public ModelFileListener {
 public:
  void OnModelFileCompleted(int32_t id,
                            bool success,
                            bool /*is_local_cached*/,
                            const base::FilePath& folder,
                            const std::string& version) override {
    std::lock_guard<std::mutex> hold(lock_);
    reports_.push_back({id, success, folder.value(), version, std::this_thread::get_id()});
  }
  std::vector<Report> reports() {
    std::lock_guard<std::mutex> hold(lock_);
    return reports_;
  }

 private:
  std::mutex lock_;
  std::vector<Report> reports_;
};

// A folder for keys, certificates, assets and the server's files; a
// publisher key made in it and installed with SetModelPublisherKey (the
// built-in key again when the object goes); the application's folders in a
// folder of the process (the path service keeps what it answered), whose
// model root each environment empties as it starts.
//
// With |app_folders| false the path service is left as it is: in a process
// that made no environment with folders before, it has none.
class ModelTestEnvironment {
 public:
  explicit ModelTestEnvironment(bool app_folders = true);
  ~ModelTestEnvironment();

  const std::string& root() const { return folder_.path(); }
  const std::string& key_path() const { return key_path_; }
  std::string model_root() const;
  // The served folder: /sdkres/models/<id>/<version>/<name>.zip lies below.
  std::string served_root() const { return root() + "/served"; }

  // Makes a signed folder of |files| for |version| and zips it to the path
  // the content server serves for (id, version, archive name) under
  // |prefix| ("" or "beta/"). Answers the zip's path.
  std::string ServeModel(int32_t id,
                         const std::string& version,
                         const std::string& archive_name,
                         const std::map<std::string, std::string>& files,
                         const std::string& prefix = "");

 private:
  test_support::TempFolder folder_;
  std::string key_path_;
  std::string app_root_;
};

// The content server on 127.0.0.1, serving |served_root|, with a CA made in
// |folder|. Points the model settings at it (base address, CA bundle) in the
// config centre at level 0.
class ModelContentServer {
 public:
  ModelContentServer(const std::string& folder, const std::string& served_root);
  ~ModelContentServer();

  bool ok() const { return peer_ && peer_->port() != 0; }
  // "https://127.0.0.1:PORT" + |path|.
  std::string Url(const std::string& path) const;
  const std::string& ca_path() const { return ca_path_; }

  struct Record {
    std::string what;  // "GET" or "CLOSED"
    std::string path;
    double time_s = 0;
  };
  std::vector<Record> Records() const;
  // GET records whose path contains |part|.
  std::vector<Record> Gets(const std::string& part) const;

 private:
  std::string records_;
  std::string ca_path_;
  std::unique_ptr<test_support::TestCa> ca_;
  std::unique_ptr<test_support::PythonPeer> peer_;
};

}  // namespace model_test

#endif  // TESTS_SDK_COMMON_MODEL_FILE_MANAGER_MODEL_TEST_SUPPORT_H_
