/*
 * Puts POSIX calls behind functions that take FilePath and report failure through their return
 * value. The path text goes to the system calls unchanged, with EINTR retried around the calls
 * wrapped in RetryOnEintr. Larger operations are built from the small ones: directory creation
 * climbs with DirName and probes with DirectoryExists, recursive deletion is driven by
 * FileEnumerator, and region allocation falls back from fallocate to AllocateFileRegionByWriting.
 * Descriptors and streams opened for reading or writing a whole file are closed before the
 * function returns; OpenFile hands its stream to the caller.
 */
#include "base/files/file_util.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <stack>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/files/internal/eintr.h"
#include "base/files/internal/file_region.h"
#include "base/product_folders.h"

namespace base {

using files_internal::RetryOnEintr;

namespace {

// Buffer size for the path texts the system hands back (PATH_MAX on Linux).
constexpr size_t kPathBufferSize = 4096;

// Chunk sizes of ReadFileToStringWithMaxSize when the file's size is unknown.
constexpr size_t kFirstUnknownSizeChunk = 65535;
// Every pass after the first asks for this much, whatever size fstat reported, so a file that
// grows while being read is still read to its end.
constexpr size_t kNextChunk = 65536;

constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kWriteFileMode = 0666;

// close() that treats an interrupted call as done (the descriptor is gone
// either way on Linux).
bool CloseDescriptor(int fd) {
  // Calling close again after EINTR could close a descriptor that another thread has just been
  // given under the same number.
  return close(fd) == 0 || errno == EINTR;
}

}  // namespace

bool PathExists(const FilePath& path) {
  // access follows links, so a dangling symbolic link answers false, as does a path below a
  // directory that may not be searched.
  return access(path.value().c_str(), F_OK) == 0;
}

bool DirectoryExists(const FilePath& path) {
  struct stat file_stat;
  return stat(path.value().c_str(), &file_stat) == 0 && S_ISDIR(file_stat.st_mode);
}

bool GetFileInfo(const FilePath& path, FileInfo* info) {
  struct stat file_stat;
  // On failure |info| keeps whatever it held. Since stat follows links, is_symbolic_link is false
  // in the result.
  if (stat(path.value().c_str(), &file_stat) != 0)
    return false;
  *info = FileInfo::FromStat(file_stat);
  return true;
}

bool GetFileSize(const FilePath& path, int64_t* size) {
  FileInfo info;
  if (!GetFileInfo(path, &info))
    return false;
  *size = info.size;
  return true;
}

bool ReadFileToString(const FilePath& path, std::string* contents) {
  return ReadFileToStringWithMaxSize(path, contents, std::numeric_limits<size_t>::max());
}

bool ReadFileToStringWithMaxSize(const FilePath& path, std::string* contents, size_t max_size) {
  if (contents)
    contents->clear();
  // The contents are cleared before this check, so a refused path leaves an empty string rather
  // than old data.
  if (path.ReferencesParent())
    return false;
  FILE* file = OpenFile(path, "rb");
  if (!file)
    return false;

  std::string scratch;
  std::string& buffer = contents ? *contents : scratch;

  // One byte more than expected, so that the first read already meets the
  // end of the file (or tells that the limit is passed). Files such as those
  // in /proc report size 0 and are read in chunks.
  size_t chunk_size = kFirstUnknownSizeChunk;
  struct stat file_stat;
  if (fstat(fileno(file), &file_stat) == 0 && file_stat.st_size > 0) {
    chunk_size = static_cast<size_t>(file_stat.st_size);
  }
  // With a limit of 4 and a 10-byte file the chunk is 5: the read returns 5 bytes, more than the
  // limit, so 4 are kept and the answer is false. A 4-byte file returns 4 and meets its end in the
  // same read.
  chunk_size = std::min(chunk_size, max_size) + 1;

  size_t bytes_read_so_far = 0;
  bool within_limit = true;
  buffer.resize(chunk_size);
  size_t bytes_read_this_pass;
  while ((bytes_read_this_pass = fread(&buffer[bytes_read_so_far], 1, chunk_size, file)) > 0) {
    // bytes_read_so_far never exceeds max_size, so this subtraction cannot wrap; adding the two
    // counts instead could overflow when max_size is the largest size_t.
    if (max_size - bytes_read_so_far < bytes_read_this_pass) {
      bytes_read_so_far = max_size;
      within_limit = false;
      break;
    }
    bytes_read_so_far += bytes_read_this_pass;
    if (feof(file))
      break;
    chunk_size = kNextChunk;
    buffer.resize(bytes_read_so_far + chunk_size);
  }
  // The stream's error flag has to be read before fclose ends the stream's life.
  const bool read_ok = within_limit && !ferror(file);
  fclose(file);
  // The buffer was sized for a full chunk; this drops the unread tail. After a read error the
  // bytes read up to then stay in |contents|.
  buffer.resize(bytes_read_so_far);
  return read_ok;
}

int ReadFile(const FilePath& path, char* buffer, int max_size) {
  if (max_size < 0)
    return -1;
  const int fd = RetryOnEintr([&] { return open(path.value().c_str(), O_RDONLY); });
  if (fd < 0)
    return -1;
  // A single read may return fewer bytes than the file holds, and no terminating NUL is added. The
  // count fits the int result because max_size is an int.
  const ssize_t bytes_read = RetryOnEintr([&] { return read(fd, buffer, max_size); });
  if (!CloseDescriptor(fd))
    return -1;
  return static_cast<int>(bytes_read);
}

int WriteFile(const FilePath& path, const char* data, int size) {
  if (size < 0)
    return -1;
  // creat empties an existing file at once, so a failure further on leaves it truncated or partly
  // written.
  const int fd = RetryOnEintr([&] { return creat(path.value().c_str(), kWriteFileMode); });
  if (fd < 0)
    return -1;
  // The result is kept rather than acted on, because the descriptor must be closed even when the
  // write failed.
  const bool written = WriteFileDescriptor(fd, data, static_cast<size_t>(size));
  // A close may be the first to report a failed write (network file systems).
  if (!CloseDescriptor(fd) || !written)
    return -1;
  return size;
}

bool WriteFileDescriptor(int fd, const char* data, size_t size) {
  size_t total = 0;
  while (total < size) {
    // write may accept only part of the data: if 5 of 12 bytes go out, the next pass sends 7 from
    // offset 5. On a non-blocking descriptor a full buffer counts as a failure, and the bytes
    // already written stay written.
    const ssize_t result = RetryOnEintr([&] { return write(fd, data + total, size - total); });
    // A zero-byte write of a non-empty buffer makes no progress; taken as a
    // failure rather than looping forever.
    if (result <= 0)
      return false;
    total += static_cast<size_t>(result);
  }
  return true;
}

FILE* OpenFile(const FilePath& path, const char* mode) {
  if (!mode)
    return nullptr;
  std::string mode_with_cloexec(mode);
  const size_t comma = mode_with_cloexec.find(',');
  // "r" becomes "re", and "r,ccs=UTF-8" becomes "re,ccs=UTF-8", because the flag must stand before
  // the comma part.
  mode_with_cloexec.insert(comma == std::string::npos ? mode_with_cloexec.size() : comma, 1, 'e');
  return fopen(path.value().c_str(), mode_with_cloexec.c_str());
}

bool CreateDirectory(const FilePath& path) {
  return CreateDirectoryAndGetError(path, nullptr);
}

bool CreateDirectoryAndGetError(const FilePath& path, File::Error* error) {
  // The path and its missing parents, deepest first.
  std::vector<FilePath> subpaths;
  subpaths.push_back(path);
  FilePath last_path = path;
  // Climbs until a parent exists or DirName returns its own argument, as it does for "/" and ".".
  // For "/a/b/c" with only "/a" present the list is "/a/b/c", "/a/b".
  for (FilePath parent = path.DirName(); parent != last_path; parent = parent.DirName()) {
    if (DirectoryExists(parent))
      break;
    subpaths.push_back(parent);
    last_path = parent;
  }

  // Walked backwards so that each parent is made before its child. Directories made before a
  // failure are left in place.
  for (auto it = subpaths.rbegin(); it != subpaths.rend(); ++it) {
    if (DirectoryExists(*it))
      continue;
    if (mkdir(it->value().c_str(), kDirectoryMode) == 0)
      continue;
    // The DirectoryExists call below may overwrite errno, so mkdir's value is kept for |error| and
    // put back for the caller.
    const int mkdir_errno = errno;
    // Another thread or process may have made it in the meantime.
    if (!DirectoryExists(*it)) {
      if (error)
        *error = File::ErrorFromErrno(mkdir_errno);
      errno = mkdir_errno;
      return false;
    }
  }
  return true;
}

FilePath MakeAbsoluteFilePath(const FilePath& path) {
  // realpath writes up to PATH_MAX bytes without being told the buffer's size, so the buffer must
  // not be made smaller than that.
  char resolved[kPathBufferSize];
  if (!realpath(path.value().c_str(), resolved))
    return FilePath();
  return FilePath(resolved);
}

std::optional<FilePath> MakeAbsoluteFilePathNoResolve(const FilePath& path) {
  if (path.empty())
    return std::nullopt;
  const std::vector<std::string> components = path.GetComponents();
  FilePath result;
  size_t next = 0;
  if (path.IsAbsolute()) {
    // An absolute path has at least its root as first component, so index 0 exists.
    result = FilePath(components[0]);  // the root
    next = 1;
  } else if (!GetCurrentDirectory(&result)) {
    return std::nullopt;
  }
  for (; next < components.size(); ++next) {
    const std::string& component = components[next];
    if (component == FilePath::kCurrentDirectory)
      continue;
    // DirName of a root is the root, so surplus ".." components stay there: "/a/../../b" goes "/",
    // "/a", "/", "/" and ends as "/b". If "a" is a symbolic link, the result can differ from the
    // path the system would reach.
    result = component == FilePath::kParentDirectory ? result.DirName() : result.Append(component);
  }
  return result;
}

bool GetCurrentDirectory(FilePath* path) {
  char buffer[kPathBufferSize];
  if (!getcwd(buffer, sizeof(buffer)))
    return false;
  *path = FilePath(buffer);
  return true;
}

bool CreateSymbolicLink(const FilePath& target, const FilePath& symlink) {
  // The target is stored as text and need not exist; a relative one is resolved from the link's
  // own directory, not from the current one.
  return ::symlink(target.value().c_str(), symlink.value().c_str()) == 0;
}

bool ReadSymbolicLink(const FilePath& symlink, FilePath* target) {
  char buffer[kPathBufferSize];
  // readlink adds no terminating NUL, so the path has to be built from the returned count.
  const ssize_t count = readlink(symlink.value().c_str(), buffer, sizeof(buffer));
  if (count <= 0) {
    target->clear();
    return false;
  }
  *target = FilePath(buffer, static_cast<size_t>(count));
  return true;
}

bool SetPosixFilePermissions(const FilePath& path, int mode) {
  struct stat file_stat;
  if (stat(path.value().c_str(), &file_stat) != 0)
    return false;
  // Set-user-ID, set-group-ID and sticky bits lie outside this mask: a file with 04755 and |mode|
  // 0700 ends up as 04700.
  constexpr mode_t kPermissionBits = 0777;
  const mode_t new_mode =
      (file_stat.st_mode & ~kPermissionBits) | (static_cast<mode_t>(mode) & kPermissionBits);
  return RetryOnEintr([&] { return chmod(path.value().c_str(), new_mode); }) == 0;
}

bool SetNonBlocking(int fd) {
  // F_SETFL replaces all the status flags, so the current ones are read first and passed back with
  // O_NONBLOCK added.
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1)
    return false;
  if (flags & O_NONBLOCK)
    return true;
  return RetryOnEintr([&] { return fcntl(fd, F_SETFL, flags | O_NONBLOCK); }) != -1;
}

bool CreateNonBlockingPipe(int fds[2]) {
  // pipe2 sets both flags as the pipe is made, so no fork and exec in another thread can inherit
  // the descriptors in between.
  return pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
}

FilePath GetHomeFolder() {
  const char* home = getenv("HOME");
  // An empty HOME is treated like an unset one; otherwise the result would be the empty path,
  // which means no path.
  if (home && *home)
    return FilePath(home);
  FilePath cache;
  if (GetApplicationCacheFolder(&cache))
    return cache;
  return FilePath("/tmp");
}

pid_t GetCurrentProcessId() {
  return getpid();
}

bool DeleteFile(const FilePath& path, bool recursive) {
  const char* name = path.value().c_str();
  struct stat file_stat;
  // lstat looks at a link itself, so a link to a directory is unlinked below and its target stays.
  // ENOTDIR means that a parent in the path is not a directory, so the path cannot exist and
  // counts as deleted.
  if (lstat(name, &file_stat) != 0)
    return errno == ENOENT || errno == ENOTDIR;
  if (!S_ISDIR(file_stat.st_mode))
    return unlink(name) == 0;
  if (!recursive)
    return rmdir(name) == 0;

  // Files go as they are found; directories afterwards, deepest first (a
  // directory is always found after its parent).
  bool success = true;
  std::stack<FilePath> directories;
  // The enumerator never returns its root, so the root is put in by hand, at the bottom, to be
  // removed last.
  directories.push(path);
  // Showing links as themselves keeps the walk inside the tree; a followed link would have the
  // files of its target directory deleted.
  FileEnumerator traversal(path, true,
                           FileEnumerator::kEnumFiles | FileEnumerator::kEnumDirectories |
                               FileEnumerator::kEnumShowSymLinks);
  for (FilePath current = traversal.Next(); !current.empty(); current = traversal.Next()) {
    if (traversal.GetInfo().IsDirectory()) {
      directories.push(current);
    } else if (unlink(current.value().c_str()) != 0) {
      success = false;
    }
  }
  while (!directories.empty()) {
    // A tree with "a" and "a/b" is removed as "a/b", "a", root. rmdir refuses a directory that is
    // not empty, so one file that could not be deleted also keeps all the directories above it.
    if (rmdir(directories.top().value().c_str()) != 0)
      success = false;
    directories.pop();
  }
  return success;
}

bool DeletePathRecursively(const FilePath& path) {
  return DeleteFile(path, true);
}

bool AllocateFileRegion(File* file, int64_t offset, size_t size) {
  // The sign is tested first because the subtraction would overflow for a negative offset. Passing
  // both tests means that offset + size fits int64_t when |end| is computed.
  if (offset < 0 || size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - offset)) {
    return false;
  }
  // Taken before SetLength, since the fallback must know where the newly grown part begins.
  const int64_t original_length = file->GetLength();
  if (original_length < 0)
    return false;
  const int64_t end = offset + static_cast<int64_t>(size);
  // The maximum keeps a file that is already longer than the region from being cut. The new length
  // remains even if the allocation then fails.
  if (!file->SetLength(std::max(original_length, end)))
    return false;

  const int fd = file->GetPlatformFile();
  // Any failure of fallocate, not just missing support, leads to the fallback.
  if (RetryOnEintr([&] { return fallocate(fd, 0, offset, static_cast<off_t>(size)); }) == 0) {
    return true;
  }
  return files_internal::AllocateFileRegionByWriting(fd, original_length, end);
}

namespace files_internal {

// Expects the file to be at least |end| bytes long already: reading past the end returns 0 bytes,
// which counts as a failure here.
bool AllocateFileRegionByWriting(int fd, int64_t original_length, int64_t end) {
  // Blocks of the grown part are holes; writing one byte into each makes the
  // file system allocate it. A non-zero byte means the block already holds
  // data.
  int64_t block_size = 512;
  struct stat file_stat;
  // The rounding mask works only for powers of two; with any other reported size the 512-byte
  // default is kept, which touches more places.
  if (fstat(fd, &file_stat) == 0 && file_stat.st_blksize > 0 &&
      (file_stat.st_blksize & (file_stat.st_blksize - 1)) == 0) {
    block_size = file_stat.st_blksize;
  }
  const int64_t block_mask = block_size - 1;
  // Starts at the first block boundary at or after the old length. With length 5000, blocks of
  // 4096 and end 13000 it touches 8192 and 12288, then stops at 16384. As position stays below
  // |end|, the file never grows here.
  for (int64_t position = (original_length + block_mask) & ~block_mask; position < end;
       position += block_size) {
    char existing_byte;
    if (RetryOnEintr([&] { return pread(fd, &existing_byte, 1, position); }) != 1)
      return false;
    if (existing_byte != 0)
      continue;
    // Writes back the zero just read, so the contents stay the same while the block gets
    // allocated.
    if (RetryOnEintr([&] { return pwrite(fd, &existing_byte, 1, position); }) != 1)
      return false;
  }
  return true;
}

}  // namespace files_internal

}  // namespace base
