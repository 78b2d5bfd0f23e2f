/*
 * Walks a zip archive through the minizip calls and unpacks the entry the walk stands on into an
 * EntryWriter. One of the Open calls sets archive_ and the walk flags, Next moves on and refills
 * entry_, and the extraction methods then work on that same entry_ with its recorded size and
 * checksum. Stored names are rewritten into relative paths before the caller sees them. A failed
 * step of the walk ends it with ok_ false, while a failed extraction only returns false, so the
 * caller may still go on to the next entry.
 */
#include "mirava_base/zip/zip_reader.h"

#include <string.h>

#include <algorithm>
#include <limits>

#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "mirava_base/logger/log_printf.h"
#include "mirava_base/zip/internal/zip_file_functions.h"
#include "mirava_base/zip/string_entry_writer.h"
#include "unzip.h"
#include "zlib.h"

namespace mirava {

namespace {

// One byte more than the longest name a 16-bit length can describe, which leaves room for the
// terminator.
constexpr size_t kNameBufferSize = 65536;
constexpr size_t kExtraBufferSize = 65535;
constexpr uint64_t kZip64Marker = 0xFFFFFFFF;
constexpr uint64_t kZip64ExtraTag = 1;
constexpr int kChunkSize = 8192;
constexpr uint32_t kEncryptedFlag = 1;
constexpr uLong kAesMethod = 99;
constexpr uint32_t kSymbolicLinkType = 0xA;
// ExtractEntryToString reserves the recorded size up front; the record comes
// from the archive, so a forged size must not decide how much memory is
// asked for at once. Larger entries grow the string as they arrive.
constexpr uint64_t kMaxReservation = 64 * 1024 * 1024;

// Starts from the last byte, so the bytes 34 12 give 0x1234. The cast to uint8_t keeps a char of
// 0x80 or more from being sign-extended over the higher bits.
uint64_t ReadLittleEndian(const char* data, size_t size) {
  uint64_t value = 0;
  for (size_t i = size; i-- > 0;)
    value = value << 8 | static_cast<uint8_t>(data[i]);
  return value;
}

// The entry's uncompressed size. The zip library reads the zip64 extra field
// only when the 32-bit field equals an all-ones unsigned long, which on
// 64-bit systems it never does, so a zip64 size shows as 0xFFFFFFFF; take it
// from the extra field (tag 1, sizes first) here.
uint64_t UncompressedSize(const unz_file_info64& info, const char* extra, size_t length) {
  if (info.uncompressed_size != kZip64Marker)
    return info.uncompressed_size;
  size_t at = 0;
  // Each record is a 2-byte tag, a 2-byte length and that many bytes of data. For 01 00 08 00 and
  // eight more bytes, at becomes 4, size is 8, and those eight bytes are the answer.
  while (at + 4 <= length) {
    const uint64_t tag = ReadLittleEndian(extra + at, 2);
    const size_t size = static_cast<size_t>(ReadLittleEndian(extra + at + 2, 2));
    at += 4;
    // at is no greater than length here, so the subtraction cannot wrap. A record that claims more
    // than what is left ends the search.
    if (size > length - at)
      break;
    if (tag == kZip64ExtraTag && size >= 8)
      return ReadLittleEndian(extra + at, 8);
    at += size;
  }
  // With no usable zip64 record, 0xFFFFFFFF itself is taken as the size.
  return info.uncompressed_size;
}

bool IsForbiddenUnit(char16_t unit) {
  return unit < 32 || unit == u'"' || unit == u'*' || unit == u':' || unit == u'<' ||
         unit == u'>' || unit == u'?' || unit == u'\\' || unit == u'|' || unit == u'/';
}

}  // namespace

std::string UnzErrorName(int32_t result) {
  switch (result) {
    case UNZ_ERRNO:
      return "UNZ_ERRNO";
    case UNZ_END_OF_LIST_OF_FILE:
      return "UNZ_END_OF_LIST_OF_FILE";
    case UNZ_PARAMERROR:
      return "UNZ_PARAMERROR";
    case UNZ_BADZIPFILE:
      return "UNZ_BADZIPFILE";
    case UNZ_INTERNALERROR:
      return "UNZ_INTERNALERROR";
    case UNZ_CRCERROR:
      return "UNZ_CRCERROR";
    default:
      // Codes without a name here keep their number, so -3 reads "UNZ-3".
      return "UNZ" + std::to_string(result);
  }
}

std::string RedactPath(const base::FilePath& path) {
  if (!base::IsLogSeverityEnabled(base::LOGGING_INFO))
    return "(redacted)";
  return "'" + path.value() + "'";
}

// The first report is due at once, so the first chunk read with a listener is reported without
// waiting a period. Reset leaves this timer alone.
ZipReader::ZipReader()
    : next_report_time_(base::MonotonicTime::Now()),
      report_period_(base::TimeDelta::FromSeconds(1)) {
  Reset();
}

ZipReader::~ZipReader() {
  Close();
}

// Returns to the unopened state, in which at_end_ makes Next answer null. It only drops archive_,
// so an open handle has to be closed before this runs, as Close does.
void ZipReader::Reset() {
  archive_ = nullptr;
  fd_archive_.reset();
  memory_archive_.reset();
  entry_count_ = 0;
  next_index_ = 0;
  at_end_ = true;
  ok_ = false;
  progress_bytes_ = 0;
  entry_ = ZipEntry();
}

bool ZipReader::OpenFromFd(int fd) {
  DCHECK(!archive_) << "a reader is opened once";
  fd_archive_ = std::make_unique<internal::FdArchive>();
  fd_archive_->fd = fd;
  archive_ = internal::OpenFdForUnzipping(fd_archive_.get());
  if (!archive_) {
    fd_archive_.reset();
    // A failed open may only mean that the archive has no entries, which counts as a successful
    // open.
    if (internal::IsArchiveWithoutEntries(fd))
      return OpenWithoutEntries();
    LogPrintf(2, __FILE__, __LINE__, "Cannot open ZIP from file handle %d", fd);
    return false;
  }
  return ReadArchiveInfo();
}

bool ZipReader::OpenFromString(const std::string& data) {
  DCHECK(!archive_) << "a reader is opened once";
  if (data.empty())
    return false;
  memory_archive_ = std::make_unique<internal::MemoryArchive>();
  // Points into the caller's string without copying it here, so the string must stay alive and
  // unchanged until Close.
  memory_archive_->data = data.data();
  memory_archive_->length = data.size();
  archive_ = internal::OpenMemoryForUnzipping(memory_archive_.get());
  if (!archive_) {
    memory_archive_.reset();
    if (internal::IsArchiveWithoutEntries(data.data(), data.size()))
      return OpenWithoutEntries();
    return false;
  }
  return ReadArchiveInfo();
}

// Leaves archive_ null with ok_ true: Next returns null at once without an error, and Close has no
// handle to close.
bool ZipReader::OpenWithoutEntries() {
  entry_count_ = 0;
  at_end_ = true;
  ok_ = true;
  return true;
}

// On failure archive_ stays set for Close to release, and at_end_ is still true from Reset, so
// Next yields nothing.
bool ZipReader::ReadArchiveInfo() {
  unz_global_info64 info;
  memset(&info, 0, sizeof(info));
  const int result = unzGetGlobalInfo64(archive_, &info);
  if (result != UNZ_OK) {
    LogPrintf(2, __FILE__, __LINE__, "Cannot get ZIP info: %s", UnzErrorName(result).c_str());
    return false;
  }
  // Clamped, not cut: a zip64 count of 2^32 must not read as "no entries".
  entry_count_ = static_cast<int32_t>(
      std::min<ZPOS64_T>(info.number_entry, std::numeric_limits<int32_t>::max()));
  // Here the count only tells an empty archive from a filled one. The walk ends when
  // unzGoToNextFile says so, so the clamp does not cut it short.
  at_end_ = entry_count_ <= 0;
  ok_ = true;
  return true;
}

// The result points at entry_, which the following call overwrites, so callers must copy whatever
// they need for longer.
const ZipEntry* ZipReader::Next() {
  DCHECK(ok_ || archive_) << "Next on a reader that was never opened";
  if (at_end_)
    return nullptr;
  // Opening leaves the library on the first entry, so only later calls move forward.
  if (next_index_ > 0) {
    const int result = unzGoToNextFile(archive_);
    if (result != UNZ_OK) {
      at_end_ = true;
      // The regular end of the list keeps ok_ true, which is how callers tell it from a read
      // error.
      if (result == UNZ_END_OF_LIST_OF_FILE)
        return nullptr;
      LogPrintf(2, __FILE__, __LINE__, "Cannot go to next entry in ZIP: %s",
                UnzErrorName(result).c_str());
      ok_ = false;
      return nullptr;
    }
  }
  ++next_index_;
  if (!ReadEntryInfo()) {
    at_end_ = true;
    ok_ = false;
    return nullptr;
  }
  return &entry_;
}

bool ZipReader::ReadEntryInfo() {
  // The buffer is zeroed and its last byte is withheld from the library, so even a name of 65535
  // bytes stays terminated.
  std::unique_ptr<char[]> name(new char[kNameBufferSize]());
  std::unique_ptr<char[]> extra(new char[kExtraBufferSize]);
  unz_file_info64 info;
  memset(&info, 0, sizeof(info));
  const int result = unzGetCurrentFileInfo64(archive_, &info, name.get(), kNameBufferSize - 1,
                                             extra.get(), kExtraBufferSize, nullptr, 0);
  if (result != UNZ_OK) {
    LogPrintf(2, __FILE__, __LINE__, "Cannot get entry from ZIP: %s", UnzErrorName(result).c_str());
    return false;
  }

  entry_ = ZipEntry();
  entry_.raw_name = name.get();
  std::u16string name16;
  base::UTF8ToUTF16(entry_.raw_name.data(), entry_.raw_name.size(), &name16);
  // A name that converts to nothing fails the entry, and Next then ends the whole walk.
  if (name16.empty()) {
    LogPrintf(2, __FILE__, __LINE__, "Cannot convert path from encoding %s",
              encoding_.empty() ? "UTF-8" : encoding_.c_str());
    return false;
  }
  NormalizeEntryPath(name16);

  entry_.size = static_cast<int64_t>(UncompressedSize(
      info, extra.get(), std::min<size_t>(info.size_file_extra, kExtraBufferSize)));
  entry_crc_ = static_cast<uint32_t>(info.crc);
  entry_.is_encrypted = (info.flag & kEncryptedFlag) != 0;
  entry_.is_aes = entry_.is_encrypted && info.compression_method == kAesMethod;

  base::Time::Exploded exploded = {};
  exploded.year = static_cast<int>(info.tmu_date.tm_year);
  // tm_mon counts from 0 and Exploded from 1, so a stored January, 0, becomes 1.
  exploded.month = static_cast<int>(info.tmu_date.tm_mon) + 1;
  exploded.day_of_month = static_cast<int>(info.tmu_date.tm_mday);
  exploded.hour = static_cast<int>(info.tmu_date.tm_hour);
  exploded.minute = static_cast<int>(info.tmu_date.tm_min);
  exploded.second = static_cast<int>(info.tmu_date.tm_sec);
  // A date that does not exist becomes the epoch, which ExtractCurrentEntry reads as "no time to
  // set".
  if (!base::Time::FromUTCExploded(exploded, &entry_.modified_time))
    entry_.modified_time = base::Time::UnixEpoch();

  // The upper half holds the Unix mode. For 0120777 the type is 0xA, a link, and the permissions
  // are 0777; for 0100644 they are 8 and 0644. The mask drops the setuid, setgid and sticky bits.
  const uint32_t upper_attributes = static_cast<uint32_t>(info.external_fa) >> 16;
  entry_.permissions = upper_attributes & 0777;
  entry_.is_link = (upper_attributes >> 12) == kSymbolicLinkType;
  return true;
}

// Builds a relative path in which no component is "." or "..": "/a/../b" becomes "ROOT/a/UP/b". A
// leading slash turns into the folder ROOT, and repeated slashes count as one.
void ZipReader::NormalizeEntryPath(base::StringView16 name) {
  entry_.is_unsafe = true;
  entry_.is_folder = !name.empty() && name.back() == u'/';
  std::u16string out;
  base::StringView16 rest = name;
  if (!rest.empty() && rest.front() == u'/') {
    out = u"ROOT";
    entry_.is_unsafe = false;
  }
  for (;;) {
    const size_t start = rest.find_first_not_of(u'/');
    if (start == base::StringView16::npos)
      break;
    rest.remove_prefix(start);
    const size_t end = std::min(rest.find(u'/'), rest.size());
    const base::StringView16 component = rest.substr(0, end);
    rest.remove_prefix(end);

    if (!out.empty())
      out.push_back(u'/');
    if (component == u".") {
      out.append(u"DOT");
      entry_.is_unsafe = true;
    } else if (component == u"..") {
      out.append(u"UP");
      entry_.is_unsafe = true;
    } else {
      for (const char16_t unit : component)
        out.push_back(IsForbiddenUnit(unit) ? u'\uFFFD' : unit);
      // Each component overwrites the flag, so the last one decides: "../a" is accepted as "UP/a",
      // while "a/.." stays unsafe.
      entry_.is_unsafe = false;
    }
  }
  // The trailing slash is kept for folders and clears the flag, so "a/../" becomes the folder
  // "a/UP/".
  if (entry_.is_folder && !out.empty()) {
    out.push_back(u'/');
    entry_.is_unsafe = false;
  }
  entry_.path = base::FilePath::FromUtf16(out);
}

bool ZipReader::ExtractEntry(EntryWriter* writer, uint64_t max_bytes) {
  return ExtractCurrentEntry(writer, nullptr, max_bytes);
}

bool ZipReader::ExtractEntry(EntryWriter* writer, const ProgressListener& listener) {
  return ExtractCurrentEntry(writer, &listener, kNoLimit);
}

// Returns true only for a whole entry with a matching checksum. If opening the entry or
// PrepareOutput fails, it returns before OnFailure or the final progress report; later failures
// reach both.
bool ZipReader::ExtractCurrentEntry(EntryWriter* writer,
                                    const ProgressListener* listener,
                                    uint64_t max_bytes) {
  DCHECK(archive_);
  DCHECK(writer);
  const int open_result =
      unzOpenCurrentFilePassword(archive_, entry_.is_encrypted ? password_.c_str() : nullptr);
  if (open_result != UNZ_OK) {
    LogPrintf(2, __FILE__, __LINE__, "Cannot open file %s from ZIP: %s",
              RedactPath(entry_.path).c_str(), UnzErrorName(open_result).c_str());
    return false;
  }
  if (!writer->PrepareOutput()) {
    unzCloseCurrentFile(archive_);
    return false;
  }

  // Reads stop at the recorded size: the zip library cannot be trusted to
  // know it for zip64 entries (see UncompressedSize), and it checks the
  // checksum only when its own count runs out, so the checksum is also
  // checked here over exactly the recorded bytes.
  const uint64_t size = static_cast<uint64_t>(entry_.size);
  uint64_t remaining = max_bytes;
  uint64_t total_read = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  bool complete = false;
  char buffer[kChunkSize];
  while (remaining > 0) {
    if (total_read == size) {
      complete = true;
      break;
    }
    // Never asks past the recorded size: an entry of 10000 bytes is read as 8192 and then 1808.
    const unsigned request =
        static_cast<unsigned>(std::min<uint64_t>(kChunkSize, size - total_read));
    const int count = unzReadCurrentFile(archive_, buffer, request);
    if (count == 0) {
      // The data ended before the recorded size.
      LogPrintf(2, __FILE__, __LINE__, "Cannot extract file %s from ZIP: %s",
                RedactPath(entry_.path).c_str(), UnzErrorName(UNZ_BADZIPFILE).c_str());
      break;
    }
    if (count < 0) {
      LogPrintf(2, __FILE__, __LINE__, "Cannot read file %s from ZIP: %d",
                RedactPath(entry_.path).c_str(), count);
      break;
    }
    total_read += static_cast<uint64_t>(count);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(count));
    if (listener)
      ReportProgress(*listener, static_cast<uint64_t>(count));

    // With a limit of 10 and an entry of 20 bytes, all 20 are read but 10 are written; remaining
    // drops to 0, complete stays false and the entry fails.
    const uint64_t to_write = std::min<uint64_t>(remaining, static_cast<uint64_t>(count));
    if (!writer->WriteChunk(buffer, static_cast<int32_t>(to_write)))
      break;
    // The limit used up exactly: whole only when nothing is left.
    if (remaining == static_cast<uint64_t>(count))
      complete = total_read == size;
    remaining -= to_write;
  }

  // Closing comes before the verdict because the library reports its own checksum error here, and
  // it must happen however the loop ended.
  const int close_result = unzCloseCurrentFile(archive_);
  if (close_result != UNZ_OK) {
    LogPrintf(2, __FILE__, __LINE__, "Cannot extract file %s from ZIP: %s",
              RedactPath(entry_.path).c_str(), UnzErrorName(close_result).c_str());
    complete = false;
  } else if (complete && static_cast<uint32_t>(crc) != entry_crc_) {
    LogPrintf(2, __FILE__, __LINE__, "Cannot extract file %s from ZIP: %s",
              RedactPath(entry_.path).c_str(), UnzErrorName(UNZ_CRCERROR).c_str());
    complete = false;
  }

  if (complete) {
    writer->SetPermissions(static_cast<int32_t>(entry_.permissions));
    if (entry_.modified_time != base::Time::UnixEpoch())
      writer->SetModifiedTime(entry_.modified_time);
  } else {
    writer->OnFailure();
  }

  // Delivers what the throttling held back, possibly 0 bytes, on success and failure alike, so
  // that no bytes carry over into the next entry's reports.
  if (listener) {
    listener->Run(progress_bytes_);
    progress_bytes_ = 0;
  }
  return complete;
}

// Adds up bytes and calls the listener at most once per period. The listener gets the bytes since
// its previous call, not a running total.
void ZipReader::ReportProgress(const ProgressListener& listener, uint64_t bytes) {
  progress_bytes_ += bytes;
  const base::MonotonicTime now = base::MonotonicTime::Now();
  if (now < next_report_time_)
    return;
  next_report_time_ = now + report_period_;
  listener.Run(progress_bytes_);
  progress_bytes_ = 0;
}

bool ZipReader::ExtractEntryToString(uint64_t max_bytes, std::string* output) {
  DCHECK(output);
  output->clear();
  // A zero limit succeeds with an empty string here, whereas ExtractCurrentEntry would never enter
  // its loop and would fail.
  if (max_bytes == 0 || entry_.is_folder)
    return true;
  // A recorded size of 2^63 or more shows as negative in entry_.size and reserves nothing.
  const uint64_t recorded = entry_.size < 0 ? 0 : static_cast<uint64_t>(entry_.size);
  output->reserve(static_cast<size_t>(std::min({recorded, max_bytes, kMaxReservation})));
  StringEntryWriter writer(output);
  // When the limit cuts the entry short this is false, yet output keeps the bytes up to the limit.
  return ExtractCurrentEntry(&writer, nullptr, max_bytes);
}

// The handle is closed before Reset frees the archive struct it was opened with. An error while
// closing is only logged, and a second call finds archive_ null and does no harm.
void ZipReader::Close() {
  if (archive_) {
    const int result = unzClose(archive_);
    if (result != UNZ_OK) {
      LogPrintf(2, __FILE__, __LINE__, "Error while closing ZIP archive: %s",
                UnzErrorName(result).c_str());
    }
  }
  Reset();
}

}  // namespace mirava
