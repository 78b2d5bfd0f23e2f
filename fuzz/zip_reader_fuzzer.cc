// The zip reader over an archive in memory. Entry paths are safe relative
// paths; an extraction calls its writer in the documented order, writes no
// more than its limit, and one that succeeds delivers exactly the recorded
// size.
#include <string>

#include "base/strings/string_split.h"
#include "fuzz/fuzz_target.h"
#include "mirava_base/zip/entry_writer.h"
#include "mirava_base/zip/zip_reader.h"

namespace {

constexpr uint64_t kMaxEntryBytes = 1 << 20;
constexpr int kMaxEntries = 64;

// Checks the order of the calls and counts the bytes.
class CheckingWriter : public mirava::EntryWriter {
 public:
  bool PrepareOutput() override {
    FUZZ_CHECK(state_ == kNew);
    state_ = kPrepared;
    return true;
  }
  bool WriteChunk(const char* /*data*/, int32_t count) override {
    FUZZ_CHECK(state_ == kPrepared);
    FUZZ_CHECK(count >= 0);
    bytes_ += static_cast<uint64_t>(count);
    return true;
  }
  void SetModifiedTime(base::Time /*time*/) override {
    FUZZ_CHECK(state_ == kPrepared || state_ == kFinished);
    state_ = kFinished;
  }
  void SetPermissions(int32_t permissions) override {
    FUZZ_CHECK(state_ == kPrepared || state_ == kFinished);
    FUZZ_CHECK((permissions & ~0777) == 0);
    state_ = kFinished;
  }
  void OnFailure() override {
    FUZZ_CHECK(state_ == kPrepared);
    state_ = kFailed;
  }

  bool finished() const { return state_ == kFinished; }
  bool failed() const { return state_ == kFailed; }
  uint64_t bytes() const { return bytes_; }

 private:
  enum State { kNew, kPrepared, kFinished, kFailed };
  State state_ = kNew;
  uint64_t bytes_ = 0;
};

void CheckPath(const mirava::ZipEntry& entry) {
  std::string path = entry.path.value();
  // A folder's path keeps the stored name's final "/".
  if (entry.is_folder && !path.empty() && path.back() == '/')
    path.pop_back();
  FUZZ_CHECK(path.empty() || path[0] != '/');
  for (const std::string& component :
       base::SplitString(path, "/", base::WhitespaceHandling::kKeep, base::SplitResult::kAll)) {
    FUZZ_CHECK(!component.empty());
    FUZZ_CHECK(component != "." && component != "..");
  }
}

}  // namespace

MIRAVA_FUZZ_TARGET(zip_reader) {
  const std::string archive(reinterpret_cast<const char*>(data), size);
  mirava::ZipReader reader;
  if (!reader.OpenFromString(archive))
    return 0;
  for (int entries = 0; entries < kMaxEntries; ++entries) {
    const mirava::ZipEntry* entry = reader.Next();
    if (!entry)
      break;
    CheckPath(*entry);

    CheckingWriter writer;
    const bool extracted = reader.ExtractEntry(&writer, kMaxEntryBytes);
    FUZZ_CHECK(writer.bytes() <= kMaxEntryBytes);
    if (extracted) {
      FUZZ_CHECK(writer.finished());
      FUZZ_CHECK(entry->is_folder || writer.bytes() == static_cast<uint64_t>(entry->size));
    } else {
      FUZZ_CHECK(!writer.finished());
    }

    std::string contents;
    if (reader.ExtractEntryToString(kMaxEntryBytes, &contents) && !entry->is_folder)
      FUZZ_CHECK(contents.size() == static_cast<uint64_t>(entry->size));
    FUZZ_CHECK(contents.size() <= kMaxEntryBytes);
  }
  return 0;
}
