// Audio3ASamplingInspector: writes the DSP command log's lines into rotating
// files in a folder the application named, one file per 60 s of captured
// audio, keeping at most five closed files besides the current one.
//
//   auto inspector = std::make_shared<Audio3ASamplingInspector>("/data/3a");
//   command_log->SetSamplingInspector(inspector);
//
// File names and opening, three departures. Described was the name
// "a_3a_s_<network time in µs>.dat", the file opened for writing. The
// network time is 0 until the NTP time manager knows its offset, so until
// then every file was "a_3a_s_0.dat": each new file truncated the one just
// closed, and the rotation that deletes the oldest closed file deleted the
// file being written.
// - While the network time is 0 the wall clock names the file instead.
// - A name that is taken, on disk (a link too) or among the kept files,
//   gets "_<n>" before ".dat", n counting from 1: a clock that stands still
//   or steps back, or an earlier session's files in the folder, would give
//   a name already in use.
// - A file is only created (O_EXCL), never truncated, and that open is
//   the test of a name on disk: a file under the name, or a link placed
//   there, is neither overwritten nor written through, however late it
//   came.
//
// Threads: WriteText from any thread; the file work runs only on the
// low-priority queue (purpose 700), so audio threads never touch the disk.
// Ownership: shared by its owner and the command log; posted work holds it
// weakly and does nothing once it is gone.
// Errors: a missing folder means no file; a failed write closes the file and
// the next text opens a new one. Lost texts are not retried.
#ifndef AUDIO_ENGINE2_IO_SERVICE_AUDIO_3A_SAMPLING_INSPECTOR_H_
#define AUDIO_ENGINE2_IO_SERVICE_AUDIO_3A_SAMPLING_INSPECTOR_H_

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "base/callback.h"

namespace mirava {

class Audio3ASamplingInspector : public std::enable_shared_from_this<Audio3ASamplingInspector> {
 public:
  static constexpr int64_t kFileDurationMs = 60000;
  static constexpr size_t kMaxClosedFiles = 5;
  // Captured audio per "ProcessRecordData" line.
  static constexpr int64_t kRecordLineMs = 20;

  struct Environment {
    // Network time, µs since 1970, 0 while unknown; by default the NTP
    // time manager's.
    std::function<int64_t()> ntp_time_us;
    // Wall-clock time, µs since 1970.
    std::function<int64_t()> wall_time_us;
    // Runs file work; by default posts to the low-priority queue.
    std::function<void(base::OneShotClosure)> post;
  };

  explicit Audio3ASamplingInspector(const std::string& folder);
  Audio3ASamplingInspector(const std::string& folder, Environment environment);
  Audio3ASamplingInspector(const Audio3ASamplingInspector&) = delete;
  Audio3ASamplingInspector& operator=(const Audio3ASamplingInspector&) = delete;
  ~Audio3ASamplingInspector();

  const std::string& folder() const { return folder_; }
  void SetEnabled(bool enabled);
  // Appends |text| to the current sampling file (posted).
  void WriteText(const std::string& text);

 private:
  void DoWriteText(const std::string& text);
  void EnsureFile();
  // Creates the first free file for |time_us| (see the departures above)
  // and sets |path|; null when none can be made.
  FILE* CreateFile(int64_t time_us, std::string* path) const;
  void CloseFile();
  void Rotate();

  Environment environment_;
  std::atomic<bool> enabled_{true};
  const std::string folder_;
  // File work; touched only by posted tasks.
  std::string current_path_;
  std::deque<std::string> closed_paths_;
  FILE* file_ = nullptr;
  int64_t written_ms_ = 0;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_IO_SERVICE_AUDIO_3A_SAMPLING_INSPECTOR_H_
