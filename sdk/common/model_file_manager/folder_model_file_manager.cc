/*
 * Answers model requests from folders under root_: a known id is counted and a task is posted,
 * which looks for the folder named after the id and reports to the listener.
 */
#include "sdk/common/model_file_manager/folder_model_file_manager.h"

#include <string>
#include <utility>

#include "base/bind.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "mirava_base/core/dispatch_queue.h"

FolderModelFileManager::FolderModelFileManager(base::FilePath root) : root_(std::move(root)) {}

bool FolderModelFileManager::RequestModelFile(int32_t id,
                                              std::weak_ptr<ModelFileListener> listener,
                                              int32_t /*option*/,
                                              bool /*flag*/) {
  // Refused ids return before the counter and the queue are touched.
  if (!IsKnownModelFileID(id))
    return false;
  request_count_.fetch_add(1);
  const base::FilePath folder = root_.Append(std::to_string(id));
  mirava::GetDispatchQueue(mirava::kThreadBizIdCommon)
      ->PostTaskDirect(
          FROM_HERE,
          base::BindOnce(
              [](int32_t id, base::FilePath folder, std::weak_ptr<ModelFileListener> weak) {
                // The task holds only a weak pointer, so a pending request does not keep its
                // listener alive; if the listener is gone, the report is dropped.
                std::shared_ptr<ModelFileListener> listener = weak.lock();
                if (!listener)
                  return;
                // Looked up when the task runs, so a folder created after the request can still be
                // found.
                if (base::DirectoryExists(folder))
                  listener->OnModelFileCompleted(id, true, false, folder, "test");
                else
                  listener->OnModelFileCompleted(id, false, false, base::FilePath(), std::string());
              },
              id, folder, std::move(listener)));
  return true;
}
