// ServedModelFolders: model folders on disk served to a test by a real
// model file manager, through the bindings an application would make.
//
//   ServedModelFolders models(base::FilePath("/tmp/models"));  // signs 23/
//   SetModelFileManagerForTesting(models.manager());
//   ... GetModelFileManager()->RequestModelFile(23, listener, 0, false):
//   reports (23, true, true, "/tmp/models/23", <the table's version>) once
//   the folder verifies; a missing folder fails (code 4).
//   SetModelFileManagerForTesting(nullptr);
//
// Every id of the model table is bound to <root>/<id>. The folders that
// exist when the object is made are signed then for the table's version
// with a publisher key made for the process (installed while the object
// lives); Sign signs one written later. Model files are on while the object
// lives (the setting is put back after). The manager is one for the process
// and outlives every object: a pipeline gone with its test may still ask it
// or cancel.
//
// Threads: make, sign and destroy on the test's thread; reports come on the
// common dispatch queue, as from the process-wide manager.
#ifndef TESTS_SDK_COMMON_MODEL_FILE_MANAGER_SERVED_MODEL_FOLDERS_H_
#define TESTS_SDK_COMMON_MODEL_FILE_MANAGER_SERVED_MODEL_FOLDERS_H_

#include <stdint.h>

#include "base/files/file_path.h"
#include "sdk/common/model_file_manager/model_file_manager.h"
#include "tests/mirava_base/logger/hilog_lines.h"

class ServedModelFolders {
 public:
  explicit ServedModelFolders(base::FilePath root);
  ~ServedModelFolders();
  ServedModelFolders(const ServedModelFolders&) = delete;
  ServedModelFolders& operator=(const ServedModelFolders&) = delete;

  ModelFileManager* manager() const;
  // Signs <root>/<id>, or |folder| (for a binding of the test's own), for
  // the version of |id| as it is now.
  void Sign(int32_t id);
  void Sign(int32_t id, const base::FilePath& folder);
  // The requests the manager took (one per listener and id until its
  // report) since this object was made, as its log lines tell.
  int32_t request_count();

 private:
  const base::FilePath root_;
  const bool model_files_were_on_;
  logger_test::HilogLines log_;
};

#endif  // TESTS_SDK_COMMON_MODEL_FILE_MANAGER_SERVED_MODEL_FOLDERS_H_
