// DumpWriter: the process-wide switch and sink for debug dumps.
//
//   DumpWriter::GetInstance()->Write("asr_send", id + "_16000-1.pcm",
//                                    samples, 2 * count, sub_point);
//
// Dumping is off unless a valid DEBUG file (see DebugFileKey) lies in the
// dump folder and switches the point on; the writer re-reads that file at
// most every 30 s, and only while producers call it.
//
// Threads: Write, ResetDumpFiles and IsPointEnabled may be called on any
// thread and return at once; they copy what they need and never touch a
// file. Every file operation, the refresh and every change of the enabled
// points run in posting order on the writer's queue (the low-priority queue
// for the instance).
//
// Ownership: GetInstance's writer lives for the process. A writer made with
// the constructor (tests, tools) must outlive every task it posted: drain its
// queue before destroying it.
//
// Errors: none reach producers. Decryption, parse and validity failures are
// logged and leave dumping off.
//
// Departures from the documented behaviour:
// - No dump folder. Described: the DEBUG file is GetDumpFolder() + "DEBUG" and
//   dump files go below "mirava_debug", whatever that folder is. Here with no
//   dump folder the DEBUG file counts as missing and the storage gets no
//   folder: dumping stays off. Why: with an empty folder both were paths
//   relative to the working directory: a DEBUG file read from, and dump files
//   written into, wherever the process runs.
// - A bounded read. Described: ReadFileToString after the size check. Here the
//   read itself is bounded to 1 MiB; a failure logs "DEBUG file decrypt
//   failed.". Why: the file could grow between the check and the read, and
//   memory was bounded only by what the check had promised.
// - The public key as a setting. Described: the DEBUG file is decrypted with
//   the built-in public key. Here DebugFileKey::SetPublicKeyPem sets the key
//   for the process, with the product key as default. Why: a key built into the
//   code is a setting with that default here, so tests and products can name
//   their own.
#ifndef MIRAVA_BASE_DUMP_DUMP_WRITER_H_
#define MIRAVA_BASE_DUMP_DUMP_WRITER_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "base/files/file_path.h"
#include "base/memory/pooled_byte_block.h"
#include "base/synchronization/read_write_lock.h"
#include "mirava_base/core/ref_ptr.h"
#include "mirava_base/dump/dump_config_parser.h"
#include "mirava_base/dump/dump_file_storage.h"

namespace mirava {

class DispatchQueue;
class PersistStorage;

// The path service's dump folder (not created), or empty while it cannot be
// resolved.
base::FilePath GetDumpFolder();
// GetDumpFolder() + "mirava_debug": where dump files are written.
base::FilePath GetDumpStorageFolder();

// Keys of the global persist storage.
inline constexpr char kForbidLocalDumpingKey[] = "Mirava.Base.forbid.local.dumping";
inline constexpr char kFirstFindDumpConfigTimestampKey[] = "first_find_dump_config_timestamp";

class DumpWriter {
 public:
  // Constructed on first use (thread-safe) over GetDumpFolder(), the
  // low-priority queue and the global persist storage; never destroyed.
  static DumpWriter* GetInstance();

  // A writer over |dump_folder| whose tasks run on |queue|. Reads the
  // forbid key from |global_storage| and refreshes once on the calling
  // thread.
  DumpWriter(base::FilePath dump_folder,
             std::shared_ptr<DispatchQueue> queue,
             RefPtr<PersistStorage> global_storage);
  DumpWriter(const DumpWriter&) = delete;
  DumpWriter& operator=(const DumpWriter&) = delete;
  ~DumpWriter();

  // Queues |count| bytes (copied before the return) for the file of
  // |point| + |sub_point| named with the suffix |name|. A new suffix for the
  // same key starts a new file. Nothing when dumping is forbidden or the
  // point is off.
  void Write(const std::string& point,
             const std::string& name,
             const uint8_t* bytes,
             size_t count,
             const std::string& sub_point);
  // Makes the next write of |point| + |sub_point| (every sub-point when
  // |sub_point| is empty) start a new file.
  void ResetDumpFiles(const std::string& point, const std::string& sub_point);
  // Whether |point| is on; schedules a refresh when the last one is more
  // than 30 s old.
  bool IsPointEnabled(const std::string& point);

  // Re-reads the DEBUG file and maintains the dump folder. The writer's
  // queue only (or the constructor).
  void Refresh();

  const base::FilePath& dump_folder() const { return dump_folder_; }
  const base::FilePath& storage_folder() const { return storage_.folder(); }

 private:
  using SubPoints = std::map<std::string, std::string>;  // sub-point -> suffix

  void WriteTask(const std::string& point,
                 const std::string& sub_point,
                 const std::string& name,
                 std::unique_ptr<base::PooledByteBlock> block);
  void ResetTask(const std::string& point, const std::string& sub_point);
  void ReloadConfig();
  bool IsConfigValid(const base::FilePath& debug);
  void RecordFirstFound();
  void ForgetFirstFound();
  void MaintainStorage();
  void DisableAll();
  void ClosePointFiles(const std::string& point, const SubPoints& sub_points);
  void ClearPoints();
  void PostRefresh();

  const base::FilePath dump_folder_;
  const std::shared_ptr<DispatchQueue> queue_;
  DumpFileStorage storage_;  // queue only
  std::atomic<bool> forbid_dumping_{false};
  // The outer map changes only on the queue, under the write lock; the
  // inner maps are read and written only on the queue.
  std::map<std::string, SubPoints> enabled_points_;
  base::ReadWriteLock points_lock_;
  std::atomic<int64_t> last_check_ms_{0};  // monotonic
  DumpConfigParser parser_;                // stateless
  const RefPtr<PersistStorage> global_storage_;
  // Queue only; compared unsigned.
  int32_t valid_time_s_ = 3600;
  int32_t clean_time_s_ = 3600;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_DUMP_DUMP_WRITER_H_
