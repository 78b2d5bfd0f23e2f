// Audio3ASamplingInspector: writes the DSP command log's lines into rotating
// files in a folder the application named, one file per 60 s of captured
// audio, keeping at most five closed files besides the current one.
//
//   auto inspector = std::make_shared<Audio3ASamplingInspector>("/data/3a");
//   command_log->SetSamplingInspector(inspector);
//
// File names are "a_3a_s_<time>.dat" with the network time in microseconds,
// or the wall-clock time while the network time is unknown (0); a name that
// is taken (on disk or among the kept files) gets "_<n>" before ".dat", and a
// file is only ever created, never truncated, so neither a name clash nor
// rotation can lose or delete the file being written.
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
  std::string UniquePath(int64_t time_us) const;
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
