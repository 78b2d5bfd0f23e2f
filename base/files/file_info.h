// FileInfo: what stat tells about a file, with times as wall-clock Time.
#ifndef BASE_FILES_FILE_INFO_H_
#define BASE_FILES_FILE_INFO_H_

#include <stdint.h>
#include <sys/stat.h>

#include "base/time/time.h"

namespace base {

// A plain value; filled by GetFileInfo (file_util.h).
struct FileInfo {
  // Times are the stat seconds plus the nanoseconds in whole microseconds,
  // saturating at the ends of Time's range.
  static FileInfo FromStat(const struct stat& stat_data);

  int64_t size = 0;
  bool is_directory = false;
  bool is_symbolic_link = false;
  Time last_modified;
  Time last_accessed;
  // The status-change time (POSIX has no creation time).
  Time creation_time;
};

}  // namespace base

#endif  // BASE_FILES_FILE_INFO_H_
