/*
 * Pairs an exclusive record lock on a file with an entry in the process-wide registry, and keeps
 * the two in step. The constructor checks the registry, opens, locks and then registers; Unlock,
 * Delete and the destructor undo this through UnlockLocked. The locked_ flag says which object
 * owns the entry, and a move hands it over.
 */
#include "mirava_base/file/locked_file.h"

#include <utility>

#include "base/files/file_util.h"
#include "mirava_base/file/internal/locked_file_registry.h"

namespace mirava {

namespace {

internal::LockedFileRegistry& Registry() {
  return *internal::LockedFileRegistry::GetInstance();
}

}  // namespace

LockedFile::LockedFile(const base::FilePath& path) : path_(path) {
  // An empty path gives an object that holds nothing; MultiProcessSafetyMmapFile uses one as a
  // placeholder.
  if (path_.empty())
    return;
  base::AutoLock hold(Registry().lock());
  // Held inside this process: the file is not even opened, because closing
  // any descriptor of it would drop the process's record lock.
  if (Registry().Contains(path_.value()))
    return;
  file_.Initialize(path_,
                   base::File::kFileOpenAlways | base::File::kFileRead | base::File::kFileWrite);
  if (!file_.IsValid())
    return;
  if (file_.Lock(base::File::LockMode::kExclusive) != base::File::FILE_OK) {
    file_.Close();
    return;
  }
  // Registered only after the file lock succeeded, so a failed attempt leaves no entry that would
  // block later ones.
  locked_ = true;
  Registry().Add(path_.value());
}

LockedFile::~LockedFile() {
  Unlock();
}

LockedFile::LockedFile(LockedFile&& other) noexcept
    : file_(std::move(other.file_)), path_(other.path_), locked_(other.locked_) {
  // Otherwise the source's destructor would remove the registry entry that now belongs to this
  // object.
  other.locked_ = false;
}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    // Without this the old path would stay registered and could not be locked again in this
    // process.
    Unlock();
    file_ = std::move(other.file_);
    path_ = other.path_;
    locked_ = other.locked_;
    other.locked_ = false;
  }
  return *this;
}

bool LockedFile::IsValid() const {
  return locked_ && file_.IsValid();
}

int64_t LockedFile::GetLength() {
  return IsValid() ? file_.GetLength() : -1;
}

bool LockedFile::SetLength(int64_t length) {
  return IsValid() && file_.SetLength(length);
}

int64_t LockedFile::Seek(int whence, int64_t offset) {
  if (!IsValid())
    return -1;
  switch (whence) {
    case 0:
      return file_.Seek(base::File::Whence::kFromBegin, offset);
    case 1:
      return file_.Seek(base::File::Whence::kFromCurrent, offset);
    case 2:
      return file_.Seek(base::File::Whence::kFromEnd, offset);
    default:
      return -1;
  }
}

int32_t LockedFile::Read(char* buffer, int32_t count) {
  return IsValid() ? file_.ReadAtCurrentPos(buffer, count) : -1;
}

int32_t LockedFile::Write(const char* data, int32_t count) {
  return IsValid() ? file_.WriteAtCurrentPos(data, count) : -1;
}

void LockedFile::Unlock() {
  if (!locked_)
    return;
  base::AutoLock hold(Registry().lock());
  UnlockLocked();
}

void LockedFile::UnlockLocked() {
  // The registry's lock must cover all these steps: if another thread could lock the same path
  // between Remove and Close, this Close would drop its record lock too.
  file_.Unlock();
  Registry().Remove(path_.value());
  file_.Close();
  locked_ = false;
}

void LockedFile::Delete() {
  if (!locked_)
    return;
  base::AutoLock hold(Registry().lock());
  // Deleted while still held: once we let go the name is already gone, and a
  // newcomer creates a fresh file instead of locking this one.
  const bool deleted = base::DeleteFile(path_, /*recursive=*/false);
  UnlockLocked();
  // Some platforms refuse to delete an open file; after the close above a second try can succeed.
  if (!deleted)
    base::DeleteFile(path_, /*recursive=*/false);
}

}  // namespace mirava
