// A report channel's ".cache" file left by another process. Opening takes
// its records over; the records read are pieces of the input. Reading cuts
// what it cannot read (an empty record needs more than its length field
// after it), so the file then holds exactly the records read: a second open
// reads them again, short of trailing empty ones, and a record appended
// after them reads back last.
#include <algorithm>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/memory/byte_buffer.h"
#include "fuzz/fuzz_target.h"
#include "mirava_base/data_report/https/report_cache_file.h"

namespace {

std::vector<std::string> ReadAll(mirava::ReportCacheFile* file) {
  std::vector<std::string> records;
  base::ByteBuffer record;
  while (file->ReadNextRecord(&record))
    records.emplace_back(reinterpret_cast<const char*>(record.data()), record.size());
  return records;
}

}  // namespace

MIRAVA_FUZZ_TARGET(report_cache) {
  const base::FilePath folder = base::FilePath(mirava_fuzz::ScratchFolder()).Append("report_cache");
  base::DeletePathRecursively(folder);
  FUZZ_CHECK(base::CreateDirectory(folder));
  // An abandoned sibling of the preferred name: Open merges it.
  FUZZ_CHECK(base::WriteFile(folder.Append("channel_7.cache"), reinterpret_cast<const char*>(data),
                             static_cast<int>(size)) == static_cast<int>(size));
  const base::FilePath preferred = folder.Append("channel.cache");
  std::vector<std::string> records;
  {
    mirava::ReportCacheFile file;
    FUZZ_CHECK(file.Open(preferred));
    records = ReadAll(&file);
    size_t total = 0;
    for (const std::string& record : records)
      total += 8 + record.size();
    FUZZ_CHECK(total <= size);
  }
  {
    mirava::ReportCacheFile file;
    FUZZ_CHECK(file.Open(preferred));
    const std::vector<std::string> again = ReadAll(&file);
    FUZZ_CHECK(again.size() <= records.size());
    FUZZ_CHECK(std::equal(again.begin(), again.end(), records.begin()));
    for (size_t i = again.size(); i < records.size(); ++i)
      FUZZ_CHECK(records[i].empty());
    records = again;
    FUZZ_CHECK(file.AppendRecord("last", 4));
  }
  records.emplace_back("last");
  mirava::ReportCacheFile file;
  FUZZ_CHECK(file.Open(preferred));
  FUZZ_CHECK(ReadAll(&file) == records);
  return 0;
}
