// LogFileWriter: appends finished log lines, raw-deflate compressed, to a
// daily, size-limited, self-cleaning set of files in one folder.
//
// Files are named "MiraVA_C_YYYYMMDD-<pid>.clog" (local date, process id) for
// the first part of a day and "MiraVA_C_YYYYMMDD-<pid>_NN.clog" for the next
// ones. Every line is deflated (level 9, raw, 32 KiB window) and sync-flushed,
// and no final block is ever written, so a file, or any prefix of it, inflates
// as one raw stream to whole lines (up to the cut). A file opened again gets a
// new stream appended, which keeps that property.
//
// Housekeeping, done on writes and rate-limited on the monotonic clock:
// - the folder is created when missing and a vanished current file is
//   noticed at most every 30 s;
// - the current file is closed when it reached 10 MiB or the local date moved
//   on, at most every 60 s; the next line opens the next part or the new day;
// - files older than 10 days are deleted once a day;
// - once an hour, when all log files reach 200 MiB, the oldest (never the
//   current one) are deleted until less than two thirds remain.
// The rules cover "MiraVA_*.clog" and "MiraVA_*.xlog" files of the folder and
// its subfolders.
//
// Buffered bytes reach the file at most 5 s after a line was written (on the
// next write, or by a delayed flush on the logging thread), at once with
// Flush(), and on Close() and destruction.
//
// Process end: after StopMakingFolders() a folder that is gone (the
// application may have removed it) is not made again, and Finish() closes
// the file for good; later lines are dropped.
//
// Threads: after Start(), every file operation runs on the logging thread;
// SetDirectory, Close and Flush called elsewhere are posted there, and Write
// must be called there (LogSetting's sink ensures it). Before Start() the
// writer belongs to the thread that uses it and every call runs inline. The
// owner destroys it on another thread than the logging thread; destruction
// stops the thread (after the tasks already posted) and closes the file.
//
// Errors: none come back. A line that cannot be written (no folder, file not
// openable) is lost and the open is tried again with the next line; deletions
// and folder creation fail silently.
//
// Departures from the documented behaviour:
// - A flush without a write. Described: fflush runs at most once per 5 s and
//   only on a write; lines after the last flush stay buffered until the next
//   flushing write or the normal exit. Here a flush is also scheduled 5 s after
//   an unflushed write. Why: a quiet process's last lines stayed in the buffer
//   without limit, and the platform ends background applications without a
//   normal exit.
// - Only the own series. Described: a file whose name without extension
//   contains the base counts, with the number after its last "_" as its part.
//   Here only the base itself, or the base, "_" and 1 to 9 digits, counts. Why:
//   another process's "MiraVA_C_20261212-123.clog" contains the base of pid 12
//   and gave part 20261212, and its size decided our part.
// - A failed deflate or a short write. Described: the deflate stream stays in
//   use for the next line; a short fwrite is not described. Here the file is
//   closed, and the next line opens it again with a new stream. Why: a stream
//   that stopped inside a block left every later line of that file undecodable.
#ifndef MIRAVA_BASE_LOGGER_LOG_FILE_WRITER_H_
#define MIRAVA_BASE_LOGGER_LOG_FILE_WRITER_H_

#include <stdint.h>
#include <stdio.h>
#include <zlib.h>

#include <memory>
#include <string>

#include "base/files/file_path.h"
#include "base/memory/scoped_refptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/threading/thread.h"
#include "base/time/tick_clock.h"
#include "base/time/time.h"
#include "mirava_base/core/interval_limiter.h"

namespace mirava {

class LogFileWriter {
 public:
  // The wall clock (file dates and ages) and the monotonic clock (rate
  // limits) the writer reads. Tests replace both; must be callable on the
  // logging thread.
  class Clock : public base::TickClock {
   public:
    virtual base::Time Now() const = 0;
  };

  // The name of the logging thread (purpose 708, kThreadBizIdLog).
  static constexpr char kLoggingThreadName[] = "MiravaBase_LoggingThread";

  // Sizes and ages of the file rules, in bytes and microseconds.
  static constexpr int64_t kMaxPartSize = 10 * 1024 * 1024;  // a file this large is full
  static constexpr int64_t kTotalSizeBudget = 200 * 1024 * 1024;
  static constexpr int64_t kTotalSizeAfterCleanup = 139810135;
  static constexpr int64_t kMaxFileAgeUs = 10LL * 24 * 3600 * 1000 * 1000;

  // |clock| (not owned; null = the real clocks) must outlive the writer.
  explicit LogFileWriter(const Clock* clock = nullptr);
  ~LogFileWriter();

  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;

  // Creates and starts the logging thread. Call once, from the owner, before
  // other threads use the writer.
  void Start();

  // The logging thread's runner; null before Start(). Any thread.
  base::scoped_refptr<base::SequencedTaskRunner> task_runner() const { return task_runner_; }
  // True on the logging thread, and on any thread before Start().
  bool IsOnWriterThread() const;

  // Makes |folder| the log folder and closes the current file; the next line
  // opens a file there.
  void SetDirectory(const base::FilePath& folder);

  // Appends |line| (its line end included) to the current file. A line
  // written while another is being written (a diagnostic of the file code
  // itself) is dropped.
  void Write(const std::string& line);

  // Writes the buffered bytes to the file now.
  void Flush();

  // Flushes and closes the current file and ends its deflate stream. The next
  // line reopens the file (or opens the next one).
  void Close();

  // From now on the log folder is not made: while it is missing, lines go
  // to the file that is open, if any, and are dropped otherwise. For the end
  // of the process.
  void StopMakingFolders();
  // StopMakingFolders and Close, and no file is opened again: nothing is
  // written from now on.
  void Finish();

  // The file the next line goes to while one is open, or the last one.
  const base::FilePath& current_file_path() const { return current_file_path_; }

 private:
  bool EnsureFileOpen();
  std::string ChooseFileName() const;
  void CheckRotation();
  void DeleteExpiredFiles();
  void EnforceTotalSize();
  bool InitDeflate();
  void EndDeflate();
  // Writes |size| bytes to the file; false when the file took fewer.
  bool WriteToFile(const char* data, size_t size);
  // fflush when the 5 s limiter allows, otherwise a delayed flush.
  void FlushWhenDue();
  void OnDelayedFlush();

  const Clock* const clock_;

  base::FilePath folder_;
  std::shared_ptr<base::Thread> thread_;
  base::scoped_refptr<base::SequencedTaskRunner> task_runner_;

  FILE* file_ = nullptr;
  base::FilePath current_file_path_;
  base::Time open_time_;

  z_stream deflate_stream_;
  bool compressing_ = false;  // |deflate_stream_| is initialised
  std::unique_ptr<unsigned char[]> output_buffer_;
  bool busy_ = false;
  // False after StopMakingFolders.
  bool making_folders_ = true;
  // True after Finish.
  bool finished_ = false;
  bool flush_scheduled_ = false;
  bool dirty_ = false;  // bytes written since the last fflush

  IntervalLimiter directory_limiter_;
  IntervalLimiter rotation_limiter_;
  IntervalLimiter size_limiter_;
  IntervalLimiter expiry_limiter_;
  IntervalLimiter flush_limiter_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_LOGGER_LOG_FILE_WRITER_H_
