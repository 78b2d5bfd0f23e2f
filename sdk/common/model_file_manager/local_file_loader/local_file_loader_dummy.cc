/*
 * Answers queries for bundled model archives with a plain no, whatever the name.
 */
#include "sdk/common/model_file_manager/local_file_loader/local_file_loader_dummy.h"

#include "sdk/common/model_file_manager/internal/model_log.h"

bool LocalFileLoaderDummy::HasLocalFile(const std::string& /*archive_name*/) {
  return false;
}

bool LocalFileLoaderDummy::LoadLocalFile(const std::string& /*archive_name*/,
                                         const base::FilePath& /*folder*/) {
  // Since HasLocalFile never offers an archive, a caller that asks it first does not get here.
  MODEL_LOG(kModelLogWarning, "%s current platform does not support local model file loading",
            "[LocalFileLoader]");
  return false;
}
