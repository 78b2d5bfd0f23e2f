/*
 * Gives the zip library its input through tables of file callbacks, and recognises archives that
 * hold no entries. The descriptor table keeps the library's stdio callbacks and replaces open and
 * close, so the stream is a FILE* over a duplicate. The memory table replaces the callbacks with
 * ones whose stream is the caller's MemoryArchive itself, its offset serving as the file position.
 * That offset stays within the length, which the read and seek arithmetic relies on.
 */
#include "mirava_base/zip/internal/zip_file_functions.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "ioapi.h"

namespace mirava {
namespace internal {

namespace {

constexpr size_t kEndRecordSize = 22;
// The comment length is a 16-bit field, so an archive without entries has at most 22 + 65535 =
// 65557 bytes.
constexpr size_t kMaxCommentSize = 65535;

voidpf FdOpen(voidpf opaque, const void* filename, int mode) {
  if (!filename || !opaque)
    return nullptr;
  const char* fopen_mode = nullptr;
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ)
    fopen_mode = "rb";
  else if (mode & ZLIB_FILEFUNC_MODE_EXISTING)
    fopen_mode = "r+b";
  else if (mode & ZLIB_FILEFUNC_MODE_CREATE)
    fopen_mode = "wb";
  else
    return nullptr;

  // The duplicate lets fclose end the stream without closing the caller's descriptor. Both share
  // one file offset, so reading the stream moves the caller's position too.
  const int duplicate = fcntl(static_cast<FdArchive*>(opaque)->fd, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0)
    return nullptr;
  FILE* stream = fdopen(duplicate, fopen_mode);
  // Without a stream nothing else owns the duplicate, so it is closed here.
  if (!stream)
    close(duplicate);
  return stream;
}

int FdClose(voidpf, voidpf stream) {
  fclose(static_cast<FILE*>(stream));
  return 0;
}

voidpf MemoryOpen(voidpf opaque, const void*, int) {
  auto* archive = static_cast<MemoryArchive*>(opaque);
  if (!archive || !archive->data || archive->length == 0)
    return nullptr;
  archive->offset = 0;
  return archive;
}

// Copies what is left when less than |size| remains: at offset 8 of 10 bytes, a request for 4
// yields 2, and the next one yields 0.
uLong MemoryRead(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* archive = static_cast<MemoryArchive*>(stream);
  if (!archive || !archive->data || archive->offset >= archive->length)
    return 0;
  const size_t count = std::min<size_t>(archive->length - archive->offset, size);
  memcpy(buffer, archive->data + archive->offset, count);
  archive->offset += count;
  return static_cast<uLong>(count);
}

uLong MemoryWrite(voidpf, voidpf, const void*, uLong) {
  return static_cast<uLong>(-1);
}

ZPOS64_T MemoryTell(voidpf, voidpf stream) {
  const auto* archive = static_cast<const MemoryArchive*>(stream);
  return archive ? archive->offset : static_cast<ZPOS64_T>(-1);
}

// Targets past the end are clamped, not refused. With 100 bytes at offset 90, moving on by 20
// stops at 100. From the end, |offset| counts backwards: 30 gives 70, and 150 gives 0.
long MemorySeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* archive = static_cast<MemoryArchive*>(stream);
  if (!archive)
    return -1;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      archive->offset = static_cast<size_t>(std::min<ZPOS64_T>(offset, archive->length));
      return 0;
    case ZLIB_FILEFUNC_SEEK_CUR:
      archive->offset = static_cast<size_t>(
          std::min<ZPOS64_T>(offset, archive->length - archive->offset) + archive->offset);
      return 0;
    case ZLIB_FILEFUNC_SEEK_END:
      archive->offset =
          offset > archive->length ? 0 : archive->length - static_cast<size_t>(offset);
      return 0;
    default:
      return -1;
  }
}

int MemoryClose(voidpf, voidpf) {
  return 0;
}

int MemoryError(voidpf, voidpf) {
  return 0;
}

}  // namespace

bool IsArchiveWithoutEntries(const char* data, size_t length) {
  static const char kEndRecord[] = {'P', 'K', 5, 6};
  if (!data || length < kEndRecordSize || memcmp(data, kEndRecord, sizeof(kEndRecord)) != 0)
    return false;
  // Little-endian: bytes 5, 0 read as 5. The uint8_t cast keeps bytes from 0x80 up from being
  // sign-extended where char is signed.
  const auto field16 = [data](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(data[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(data[at + 1])) << 8;
  };
  const auto field32 = [&field16](size_t at) { return field16(at) | field16(at + 2) << 16; };
  // Disk numbers, entries on this disk and in all, directory size and offset.
  return field16(4) == 0 && field16(6) == 0 && field16(8) == 0 && field16(10) == 0 &&
         field32(12) == 0 && field32(16) == 0 && field16(20) == length - kEndRecordSize;
}

// The size is checked before the buffer is allocated, so a large archive is turned away without
// being read.
bool IsArchiveWithoutEntries(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(kEndRecordSize) ||
      info.st_size > static_cast<off_t>(kEndRecordSize + kMaxCommentSize)) {
    return false;
  }
  std::string bytes(static_cast<size_t>(info.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = pread(fd, &bytes[done], bytes.size() - done, static_cast<off_t>(done));
    if (count < 0 && errno == EINTR)
      continue;
    // A count of 0 means the file ended before its reported size; going on would loop forever.
    if (count <= 0)
      return false;
    done += static_cast<size_t>(count);
  }
  return IsArchiveWithoutEntries(bytes.data(), bytes.size());
}

unzFile OpenFdForUnzipping(FdArchive* archive) {
  zlib_filefunc64_def functions;
  // The stdio read, seek and tell callbacks filled in here fit because FdOpen returns a FILE*.
  fill_fopen64_filefunc(&functions);
  functions.zopen64_file = FdOpen;
  functions.zclose_file = FdClose;
  functions.opaque = archive;
  // The name only has to be non-null; the descriptor says what is opened.
  return unzOpen2_64("fd", &functions);
}

unzFile OpenMemoryForUnzipping(MemoryArchive* archive) {
  // Starts uninitialised, so each callback the library may call has to be assigned below.
  zlib_filefunc64_def functions;
  functions.zopen64_file = MemoryOpen;
  functions.zread_file = MemoryRead;
  functions.zwrite_file = MemoryWrite;
  functions.ztell64_file = MemoryTell;
  functions.zseek64_file = MemorySeek;
  functions.zclose_file = MemoryClose;
  functions.zerror_file = MemoryError;
  functions.opaque = archive;
  return unzOpen2_64(nullptr, &functions);
}

}  // namespace internal
}  // namespace mirava
