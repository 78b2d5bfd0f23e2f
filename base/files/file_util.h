// Free functions that read, write, create, inspect, resolve and delete files
// and directories by FilePath.
//
// Threads: every function may be called from any thread; none keeps state
// between calls.
//
// Errors: failures answer false, -1, an empty path or an empty optional, with
// errno as the failing system call left it. Interrupted system calls are
// retried.
#ifndef BASE_FILES_FILE_UTIL_H_
#define BASE_FILES_FILE_UTIL_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "base/files/file.h"
#include "base/files/file_info.h"
#include "base/files/file_path.h"

namespace base {

// Existence and metadata (following symbolic links).
bool PathExists(const FilePath& path);
bool DirectoryExists(const FilePath& path);
bool GetFileInfo(const FilePath& path, FileInfo* info);
bool GetFileSize(const FilePath& path, int64_t* size);

// Reads the whole file into |contents| (cleared first; may be null to only
// test readability). Refuses paths with a ".." component. Works on files whose
// size is not known in advance (pipes, /proc).
bool ReadFileToString(const FilePath& path, std::string* contents);
// As ReadFileToString, but a file longer than |max_size| answers false with
// exactly |max_size| bytes in |contents|.
bool ReadFileToStringWithMaxSize(const FilePath& path, std::string* contents, size_t max_size);

// One read of at most |max_size| bytes into |buffer|: the byte count, or -1
// when the open, the read or the close fails.
int ReadFile(const FilePath& path, char* buffer, int max_size);
// Creates or truncates |path| (mode 0666 before the umask) and writes |size|
// bytes: |size| on success, else -1.
int WriteFile(const FilePath& path, const char* data, int size);
// Writes all |size| bytes to |fd|; false on the first failing write.
bool WriteFileDescriptor(int fd, const char* data, size_t size);

// fopen with close-on-exec: "e" is added to |mode| (before its first ",", if
// any). The caller closes the stream with fclose.
FILE* OpenFile(const FilePath& path, const char* mode);

// Creates |path| and its missing parents (mode 0755 before the umask). True
// when the whole chain exists as directories afterwards, also when another
// process created some of it meanwhile. A regular file in the way fails with
// FILE_ERROR_EXISTS.
bool CreateDirectory(const FilePath& path);
bool CreateDirectoryAndGetError(const FilePath& path, File::Error* error);

// The canonical absolute path (symbolic links, "." and ".." resolved; the
// path must exist), or the empty path.
FilePath MakeAbsoluteFilePath(const FilePath& path);
// An absolute form made by text alone: relative paths start from the current
// directory, "." components are dropped and ".." removes the component
// before it. Nothing needs to exist; links are not resolved. Empty for an
// empty path or when the current directory is unknown.
std::optional<FilePath> MakeAbsoluteFilePathNoResolve(const FilePath& path);

bool GetCurrentDirectory(FilePath* path);

bool CreateSymbolicLink(const FilePath& target, const FilePath& symlink);
// On failure |target| is cleared.
bool ReadSymbolicLink(const FilePath& symlink, FilePath* target);

// Sets the nine permission bits of |path| to those of |mode|, keeping the
// file's other mode bits.
bool SetPosixFilePermissions(const FilePath& path, int mode);

bool SetNonBlocking(int fd);
// fds[0] reads, fds[1] writes; both close-on-exec and non-blocking.
bool CreateNonBlockingPipe(int fds[2]);

// $HOME when set and not empty, else the application cache folder
// (GetApplicationCacheFolder), else "/tmp".
FilePath GetHomeFolder();

pid_t GetCurrentProcessId();

// Deletes a file, a symbolic link (never what it points to) or an empty
// directory; with |recursive| a whole tree. A path that does not exist counts
// as deleted. A partial failure answers false and leaves in place whatever
// could not be removed; the rest is still deleted.
bool DeleteFile(const FilePath& path, bool recursive);
bool DeletePathRecursively(const FilePath& path);

// Makes |file| at least |offset| + |size| bytes long and allocates the blocks
// of that range, so that writes through a shared mapping of it cannot fail
// for lack of space. Uses fallocate, or touches one byte per block where the
// file system lacks it.
bool AllocateFileRegion(File* file, int64_t offset, size_t size);

}  // namespace base

#endif  // BASE_FILES_FILE_UTIL_H_
