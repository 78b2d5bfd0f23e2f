#include "mirava_base/logger/log_file_writer.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "base/strings/stringprintf.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/thread_biz_id.h"

namespace mirava {

namespace {

constexpr size_t kOutputBufferSize = 4096;

constexpr int kDeflateLevel = 9;
constexpr int kDeflateWindowBits = -15;  // raw deflate, 32 KiB window
constexpr int kDeflateMemLevel = 9;

constexpr int64_t kDirectoryCheckMs = 30 * 1000;
constexpr int64_t kRotationCheckMs = 60 * 1000;
constexpr int64_t kSizeCheckMs = 3600 * 1000;
constexpr int64_t kExpiryCheckMs = 86400 * 1000;
constexpr int64_t kFlushIntervalMs = 5 * 1000;

constexpr char kCompressedPrefix[] = "MiraVA_C_";
constexpr char kCompressedPattern[] = "MiraVA_*.clog";
// Written by other builds of the SDK; covered by the cleanup rules only.
constexpr char kForeignPattern[] = "MiraVA_*.xlog";
constexpr char kExtension[] = ".clog";

// The part number of a log file named |stem| (its name without ".clog") when
// it belongs to the series |base|: 0 for |base| itself, N for |base| + "_" +
// the digits of N. -1 for any other name, such as the series of a process
// whose id starts with the same digits.
int PartOfSeries(const std::string& stem, const std::string& base) {
  if (stem.compare(0, base.size(), base) != 0)
    return -1;
  if (stem.size() == base.size())
    return 0;
  const size_t digits_start = base.size() + 1;
  if (stem[base.size()] != '_' || stem.size() == digits_start || stem.size() - digits_start > 9)
    return -1;
  int part = 0;
  for (size_t i = digits_start; i < stem.size(); ++i) {
    if (stem[i] < '0' || stem[i] > '9')
      return -1;
    part = part * 10 + (stem[i] - '0');
  }
  return part;
}

}  // namespace

LogFileWriter::LogFileWriter(const Clock* clock)
    : clock_(clock),
      output_buffer_(new unsigned char[kOutputBufferSize]),
      directory_limiter_(kDirectoryCheckMs, clock),
      rotation_limiter_(kRotationCheckMs, clock),
      size_limiter_(kSizeCheckMs, clock),
      expiry_limiter_(kExpiryCheckMs, clock),
      flush_limiter_(kFlushIntervalMs, clock) {
  memset(&deflate_stream_, 0, sizeof(deflate_stream_));
}

LogFileWriter::~LogFileWriter() {
  // Lines already posted are written first; the thread is joined before any
  // member it uses goes away.
  if (thread_) {
    thread_->Stop();
    task_runner_ = nullptr;  // from here on every call runs inline
  }
  Close();
  EndDeflate();
}

void LogFileWriter::Start() {
  if (thread_)
    return;
  thread_ = CreateNamedThread(kThreadBizIdLog, kLoggingThreadName);
  thread_->Start();
  task_runner_ = thread_->task_runner();
}

bool LogFileWriter::IsOnWriterThread() const {
  return !task_runner_ || task_runner_->RunsTasksInCurrentSequence();
}

void LogFileWriter::SetDirectory(const base::FilePath& folder) {
  if (!IsOnWriterThread()) {
    // A fixed site, as the log setting's are: the same in every build.
    task_runner_->PostTask(base::Location("logging_thread", 514),
                           base::BindOnce(&LogFileWriter::SetDirectory, this, folder));
    return;
  }
  folder_ = folder;
  Close();
}

void LogFileWriter::Write(const std::string& line) {
  if (busy_)
    return;
  busy_ = true;
  if (!EnsureFileOpen()) {
    busy_ = false;
    return;
  }

  deflate_stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(line.data()));
  deflate_stream_.avail_in = static_cast<uInt>(line.size());
  bool failed = false;
  do {
    deflate_stream_.next_out = output_buffer_.get();
    deflate_stream_.avail_out = kOutputBufferSize;
    const int result = deflate(&deflate_stream_, Z_SYNC_FLUSH);
    // Z_BUF_ERROR only says that no progress was possible, as when the
    // previous call already emptied the input and the flush.
    if (result != Z_OK && result != Z_BUF_ERROR) {
      failed = true;
      break;
    }
    const size_t produced = kOutputBufferSize - deflate_stream_.avail_out;
    if (produced > 0 &&
        !WriteToFile(reinterpret_cast<const char*>(output_buffer_.get()), produced)) {
      failed = true;
      break;
    }
  } while (deflate_stream_.avail_out == 0);
  deflate_stream_.next_in = nullptr;
  deflate_stream_.avail_in = 0;

  if (failed) {
    // The stream may have stopped inside a block; a new stream is started
    // with the next line rather than continuing a broken one.
    Close();
  } else {
    FlushWhenDue();
  }
  busy_ = false;
}

void LogFileWriter::Flush() {
  if (!IsOnWriterThread()) {
    task_runner_->PostTask(FROM_HERE, base::BindOnce(&LogFileWriter::Flush, this));
    return;
  }
  if (file_ != nullptr)
    fflush(file_);
  dirty_ = false;
}

void LogFileWriter::Close() {
  if (!IsOnWriterThread()) {
    task_runner_->PostTask(FROM_HERE, base::BindOnce(&LogFileWriter::Close, this));
    return;
  }
  if (file_ != nullptr) {
    fclose(file_);
    file_ = nullptr;
  }
  dirty_ = false;
  if (compressing_) {
    EndDeflate();
    InitDeflate();
  }
}

void LogFileWriter::StopMakingFolders() {
  if (!IsOnWriterThread()) {
    task_runner_->PostTask(FROM_HERE, base::BindOnce(&LogFileWriter::StopMakingFolders, this));
    return;
  }
  making_folders_ = false;
}

void LogFileWriter::Finish() {
  if (!IsOnWriterThread()) {
    task_runner_->PostTask(FROM_HERE, base::BindOnce(&LogFileWriter::Finish, this));
    return;
  }
  making_folders_ = false;
  finished_ = true;
  Close();
}

bool LogFileWriter::EnsureFileOpen() {
  if (folder_.empty() || finished_)
    return false;

  const bool check = directory_limiter_.Check();
  if ((check || file_ == nullptr) && !base::DirectoryExists(folder_)) {
    // Removed by the application as the process ends: it stays removed. An
    // open file has its deflate stream.
    if (!making_folders_)
      return file_ != nullptr;
    base::CreateDirectory(folder_);
  }

  DeleteExpiredFiles();

  if (file_ == nullptr || check) {
    if (!current_file_path_.empty() && !base::PathExists(current_file_path_))
      Close();  // deleted under us: the next open starts a new file
    else
      CheckRotation();
  }

  EnforceTotalSize();

  if (!compressing_ && !InitDeflate())
    return false;

  if (file_ != nullptr)
    return true;
  current_file_path_ = folder_.Append(ChooseFileName());
  open_time_ = clock_ != nullptr ? clock_->Now() : base::Time::Now();
  file_ = base::OpenFile(current_file_path_, "a");
  return file_ != nullptr;
}

std::string LogFileWriter::ChooseFileName() const {
  const base::Time::Exploded date =
      (clock_ != nullptr ? clock_->Now() : base::Time::Now()).LocalExplode();
  const std::string base_name =
      base::StringFormat("%s%04d%02d%02d-%d", kCompressedPrefix, date.year, date.month,
                         date.day_of_month, static_cast<int>(getpid()));

  int highest_part = -1;
  base::FilePath highest_path;
  base::FileEnumerator files(folder_, /*recursive=*/false, base::FileEnumerator::kEnumFiles,
                             kCompressedPattern);
  for (base::FilePath path = files.Next(); !path.empty(); path = files.Next()) {
    const int part = PartOfSeries(path.BaseName().RemoveExtension().value(), base_name);
    if (part > highest_part) {
      highest_part = part;
      highest_path = path;
    }
  }

  int part = 0;
  if (highest_part >= 0) {
    int64_t size = 0;
    const bool full = base::GetFileSize(highest_path, &size) && size >= kMaxPartSize;
    part = full ? highest_part + 1 : highest_part;
  }
  if (part == 0)
    return base_name + kExtension;
  return base::StringFormat("%s_%02d%s", base_name.c_str(), part, kExtension);
}

void LogFileWriter::CheckRotation() {
  if (!rotation_limiter_.Check() || current_file_path_.empty())
    return;
  int64_t size = 0;
  if (base::GetFileSize(current_file_path_, &size) && size >= kMaxPartSize) {
    Close();
    return;
  }
  const base::Time::Exploded now =
      (clock_ != nullptr ? clock_->Now() : base::Time::Now()).LocalExplode();
  const base::Time::Exploded opened = open_time_.LocalExplode();
  if (opened.year < now.year || opened.month < now.month || opened.day_of_month < now.day_of_month)
    Close();
}

void LogFileWriter::DeleteExpiredFiles() {
  if (!expiry_limiter_.Check())
    return;
  const base::Time now = clock_ != nullptr ? clock_->Now() : base::Time::Now();
  const base::TimeDelta max_age = base::TimeDelta::FromMicroseconds(kMaxFileAgeUs);
  for (const char* pattern : {kCompressedPattern, kForeignPattern}) {
    base::FileEnumerator files(folder_, /*recursive=*/true, base::FileEnumerator::kEnumFiles,
                               pattern, base::FileEnumerator::kMatchAll);
    for (base::FilePath path = files.Next(); !path.empty(); path = files.Next()) {
      if (files.GetInfo().GetLastModifiedTime() + max_age < now)
        base::DeleteFile(path, /*recursive=*/false);
    }
  }
}

void LogFileWriter::EnforceTotalSize() {
  if (!size_limiter_.Check())
    return;
  struct LogFile {
    base::FilePath path;
    int64_t size;
    base::Time modified;
  };
  std::vector<LogFile> candidates;
  int64_t total = 0;
  for (const char* pattern : {kCompressedPattern, kForeignPattern}) {
    base::FileEnumerator files(folder_, /*recursive=*/true, base::FileEnumerator::kEnumFiles,
                               pattern, base::FileEnumerator::kMatchAll);
    for (base::FilePath path = files.Next(); !path.empty(); path = files.Next()) {
      const base::FileEnumerator::FileInfo info = files.GetInfo();
      total += info.GetSize();
      if (path != current_file_path_)
        candidates.push_back({path, info.GetSize(), info.GetLastModifiedTime()});
    }
  }
  if (total < kTotalSizeBudget)
    return;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const LogFile& a, const LogFile& b) { return a.modified < b.modified; });
  for (const LogFile& file : candidates) {
    total -= file.size;
    base::DeleteFile(file.path, /*recursive=*/false);
    if (total < kTotalSizeAfterCleanup)
      break;
  }
}

bool LogFileWriter::InitDeflate() {
  memset(&deflate_stream_, 0, sizeof(deflate_stream_));
  compressing_ = deflateInit2(&deflate_stream_, kDeflateLevel, Z_DEFLATED, kDeflateWindowBits,
                              kDeflateMemLevel, Z_DEFAULT_STRATEGY) == Z_OK;
  return compressing_;
}

void LogFileWriter::EndDeflate() {
  if (compressing_)
    deflateEnd(&deflate_stream_);
  compressing_ = false;
}

bool LogFileWriter::WriteToFile(const char* data, size_t size) {
  return fwrite(data, 1, size, file_) == size;
}

void LogFileWriter::FlushWhenDue() {
  dirty_ = true;
  if (flush_limiter_.Check()) {
    fflush(file_);
    dirty_ = false;
    return;
  }
  // Without a later line the bytes would wait in the stdio buffer for as long
  // as the process stays quiet.
  if (task_runner_ && !flush_scheduled_) {
    flush_scheduled_ = true;
    task_runner_->PostDelayedTask(FROM_HERE, base::BindOnce(&LogFileWriter::OnDelayedFlush, this),
                                  base::TimeDelta::FromMilliseconds(kFlushIntervalMs));
  }
}

void LogFileWriter::OnDelayedFlush() {
  flush_scheduled_ = false;
  if (file_ != nullptr && dirty_)
    fflush(file_);
  dirty_ = false;
}

}  // namespace mirava
