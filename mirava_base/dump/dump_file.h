// DumpFile: one dump key's file in the dump folder, opened on the first
// write and reopened under a new time-stamped name after every close.
//
// Threads: the dump writer's task thread only (no locks). Ownership: shared;
// DumpFileStorage holds one reference per registered key, and the open file
// closes when the last reference goes. Errors never reach the caller: a file
// that cannot be opened or fully written is dropped, and the next write
// starts a new one.
#ifndef MIRAVA_BASE_DUMP_DUMP_FILE_H_
#define MIRAVA_BASE_DUMP_DUMP_FILE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "base/files/file.h"
#include "base/files/file_path.h"

namespace mirava {

class DumpFile {
 public:
  DumpFile(std::string key, std::string name, base::FilePath folder);
  DumpFile(const DumpFile&) = delete;
  DumpFile& operator=(const DumpFile&) = delete;
  ~DumpFile();

  // Appends |count| bytes, opening a file first when none is open (or the
  // open one was deleted meanwhile).
  void Write(const uint8_t* bytes, size_t count);
  void Close();
  // Closes the file once it holds max_size_kb whole KiB or more.
  void CheckSize();

  // key "-" local "YYYY-MM-DD-hh-mm-ss" "-" name, every control byte, byte
  // above 126 and character of <>:"/\|?* replaced by "_", so that the result
  // is always one name directly in the folder.
  std::string MakeFileName() const;

  const std::string& key() const { return key_; }
  const std::string& name() const { return name_; }
  // Empty while no file is open.
  const base::FilePath& path() const { return path_; }
  void set_max_size_kb(int32_t kb) { max_size_kb_ = kb; }
  int32_t max_size_kb() const { return max_size_kb_; }

 private:
  bool EnsureOpen();

  const std::string key_;
  const std::string name_;
  const base::FilePath folder_;
  base::FilePath path_;
  std::unique_ptr<base::File> file_;
  int32_t max_size_kb_ = 10240;  // compared unsigned
};

}  // namespace mirava

#endif  // MIRAVA_BASE_DUMP_DUMP_FILE_H_
