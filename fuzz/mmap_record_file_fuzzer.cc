// A record file left on disk by a holder that is gone (another process, a
// writer killed mid-append). Opened in place, every record read lies inside
// the mapping, right after the one before, and the records read take exactly
// DataSize bytes. Left as an abandoned sibling, the same records (those of a
// size a record may have) are taken over by the preferred name, in order,
// and the sibling is deleted.
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/memory_mapped_file.h"
#include "fuzz/fuzz_target.h"
#include "mirava_base/file/multi_process_safety_mmap_file.h"

namespace {

using mirava::MultiProcessSafetyMmapFile;

std::vector<std::string> ReadAll(MultiProcessSafetyMmapFile* file) {
  const uint8_t* const begin = file->data();
  const uint64_t capacity = file->capacity();
  std::vector<std::string> records;
  uint64_t walked = 0;
  for (MultiProcessSafetyMmapFile::Record record = file->ReadNext(); record.data;
       record = file->ReadNext()) {
    FUZZ_CHECK(record.size > 0);
    FUZZ_CHECK(record.data == begin + walked + 4);
    walked += 4 + static_cast<uint64_t>(record.size);
    FUZZ_CHECK(walked <= capacity);
    records.emplace_back(reinterpret_cast<const char*>(record.data), record.size);
  }
  FUZZ_CHECK(walked == file->DataSize());
  return records;
}

}  // namespace

MIRAVA_FUZZ_TARGET(mmap_record_file) {
  const base::FilePath folder =
      base::FilePath(mirava_fuzz::ScratchFolder()).Append("mmap_record_file");
  base::DeletePathRecursively(folder);
  FUZZ_CHECK(base::CreateDirectory(folder));
  const base::FilePath left = folder.Append("records_7.dat");
  FUZZ_CHECK(base::WriteFile(left, reinterpret_cast<const char*>(data), static_cast<int>(size)) ==
             static_cast<int>(size));

  std::vector<std::string> kept;
  {
    MultiProcessSafetyMmapFile file;
    FUZZ_CHECK(file.Open(left, base::MemoryMappedFile::kReadWrite, 0));
    for (std::string& record : ReadAll(&file)) {
      if (record.size() <= MultiProcessSafetyMmapFile::kMaxRecordSize)
        kept.push_back(std::move(record));
    }
  }
  MultiProcessSafetyMmapFile file;
  FUZZ_CHECK(file.Open(folder.Append("records.dat"), base::MemoryMappedFile::kReadWrite, 0));
  FUZZ_CHECK(ReadAll(&file) == kept);
  FUZZ_CHECK(!base::PathExists(left));
  return 0;
}
