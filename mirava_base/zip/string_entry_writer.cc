/*
 * Adds chunks to the caller's string and always reports success, so this writer never stops an
 * extraction itself.
 */
#include "mirava_base/zip/string_entry_writer.h"

namespace mirava {

StringEntryWriter::StringEntryWriter(std::string* output) : output_(output) {}

StringEntryWriter::~StringEntryWriter() = default;

bool StringEntryWriter::PrepareOutput() {
  return true;
}

bool StringEntryWriter::WriteChunk(const char* data, int32_t count) {
  // A negative count would turn into a huge size_t in append.
  if (count > 0)
    output_->append(data, static_cast<size_t>(count));
  return true;
}

void StringEntryWriter::SetModifiedTime(base::Time) {}

void StringEntryWriter::SetPermissions(int32_t) {}

void StringEntryWriter::OnFailure() {}

}  // namespace mirava
