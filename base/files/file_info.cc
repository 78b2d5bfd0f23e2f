/*
 * Copies stat data into a FileInfo, turning each timespec into a Time cut to whole microseconds.
 */
#include "base/files/file_info.h"

namespace base {

namespace {

// A time before 1970 has negative seconds but nanoseconds that still count forward, so adding is
// right: -1 s and 500000000 ns give -0.5 s.
Time FromTimespec(const struct timespec& value) {
  return Time::FromTimeT(value.tv_sec) + TimeDelta::FromMicroseconds(value.tv_nsec / 1000);
}

}  // namespace

// static
FileInfo FileInfo::FromStat(const struct stat& stat_data) {
  FileInfo info;
  info.size = stat_data.st_size;
  info.is_directory = S_ISDIR(stat_data.st_mode);
  info.is_symbolic_link = S_ISLNK(stat_data.st_mode);
  info.last_modified = FromTimespec(stat_data.st_mtim);
  info.last_accessed = FromTimespec(stat_data.st_atim);
  info.creation_time = FromTimespec(stat_data.st_ctim);
  return info;
}

}  // namespace base
