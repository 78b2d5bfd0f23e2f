/*
 * Appends command-log text to files in one folder, away from the caller's thread. WriteText posts
 * a task; the task makes sure a file is open, writes and flushes the text, and counts captured
 * audio by the texts that carry a marker. Once enough audio is counted, the file is closed and
 * joins a short list of kept files, whose oldest entry is deleted. The file state has no lock, so
 * the posted tasks must run one after another.
 */
#include "audio/engine2/io_service/audio_3a_sampling_inspector.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <utility>

#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "base/bind.h"
#include "base/location.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/logger/log_printf.h"
#include "mirava_base/ntp/ntp_time_manager.h"

namespace mirava {

namespace {

constexpr int kLogInfo = 0;
constexpr char kFilePrefix[] = "a_3a_s";
constexpr char kRecordLineMarker[] = "ProcessRecordData";
constexpr int kMaxNameTries = 4096;

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

int64_t WallTimeUs() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

}  // namespace

Audio3ASamplingInspector::Audio3ASamplingInspector(const std::string& folder)
    : Audio3ASamplingInspector(folder, Environment()) {}

Audio3ASamplingInspector::Audio3ASamplingInspector(const std::string& folder,
                                                   Environment environment)
    : environment_(std::move(environment)), folder_(folder) {
  if (!environment_.ntp_time_us)
    environment_.ntp_time_us = [] { return NtpTimeManager::GetInstance()->GetNtpTime(); };
  if (!environment_.wall_time_us)
    environment_.wall_time_us = [] { return WallTimeUs(); };
  if (!environment_.post) {
    environment_.post = [](base::OneShotClosure task) {
      GetLowPriorityDispatchQueue()->PostTask(FROM_HERE, std::move(task));
    };
  }
}

Audio3ASamplingInspector::~Audio3ASamplingInspector() {
  if (file_)
    fclose(file_);
}

void Audio3ASamplingInspector::SetEnabled(bool enabled) {
  enabled_ = enabled;
}

void Audio3ASamplingInspector::WriteText(const std::string& text) {
  if (!enabled_)
    return;
  // Needs an inspector owned by a shared_ptr: otherwise the weak pointer is empty and the posted
  // task drops the text.
  std::weak_ptr<Audio3ASamplingInspector> weak_self = weak_from_this();
  environment_.post(base::BindOnce(
      [](std::weak_ptr<Audio3ASamplingInspector> weak_inspector, const std::string& line) {
        if (std::shared_ptr<Audio3ASamplingInspector> inspector = weak_inspector.lock())
          inspector->DoWriteText(line);
      },
      std::move(weak_self), text));
}

void Audio3ASamplingInspector::DoWriteText(const std::string& text) {
  EnsureFile();
  if (!file_)
    return;
  // The flush makes a write error show up with the text that caused it, not with some later one.
  if (fwrite(text.data(), 1, text.size(), file_) != text.size() || fflush(file_) != 0) {
    CloseFile();
    return;
  }
  // At 20 ms per marked text, 3000 of them reach the 60000 ms limit; other texts are written but
  // not counted.
  if (text.find(kRecordLineMarker) != std::string::npos)
    written_ms_ += kRecordLineMs;
  if (written_ms_ >= kFileDurationMs)
    Rotate();
}

FILE* Audio3ASamplingInspector::CreateFile(int64_t time_us, std::string* path) const {
  char name[64];
  snprintf(name, sizeof(name), "%s_%lld", kFilePrefix, static_cast<long long>(time_us));
  const std::string base = folder_ + "/" + name;
  std::string candidate = base + ".dat";
  for (int n = 1; n < kMaxNameTries; ++n) {
    // A kept file's name is never reused, even when the file is gone:
    // rotation would delete the new file in its place.
    const bool kept =
        std::find(closed_paths_.begin(), closed_paths_.end(), candidate) != closed_paths_.end();
    if (!kept) {
      // "x": create only. A name on disk, a link too, is taken: nothing
      // there is truncated or written through.
      if (FILE* file = fopen(candidate.c_str(), "wbx")) {
        *path = candidate;
        return file;
      }
      // Only a taken name is worth another number; a different error, such as a missing
      // permission, ends the search.
      if (errno != EEXIST)
        return nullptr;
    }
    candidate = base + "_" + std::to_string(n) + ".dat";
  }
  return nullptr;
}

void Audio3ASamplingInspector::EnsureFile() {
  // If the file was deleted from outside, the open handle would go on writing to a file without a
  // name, so a new one is made.
  if (!current_path_.empty() && !Exists(current_path_))
    CloseFile();
  if (file_ || !Exists(folder_))
    return;
  // The network time is 0 until it is synchronised: the wall clock keeps
  // the names apart then.
  int64_t time_us = environment_.ntp_time_us();
  if (time_us == 0)
    time_us = environment_.wall_time_us();
  std::string path;
  file_ = CreateFile(time_us, &path);
  if (!file_)
    return;
  current_path_ = path;
  written_ms_ = 0;
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag, "%sCreate file: %s", "",
                       path.c_str());
  chmod(path.c_str(), 0660);
}

void Audio3ASamplingInspector::CloseFile() {
  if (file_)
    fclose(file_);
  file_ = nullptr;
  current_path_.clear();
}

void Audio3ASamplingInspector::Rotate() {
  closed_paths_.push_back(current_path_);
  // With five files kept, the sixth push makes the size 6 and the front entry is deleted, so five
  // remain.
  if (closed_paths_.size() > kMaxClosedFiles) {
    const std::string oldest = closed_paths_.front();
    closed_paths_.pop_front();
    remove(oldest.c_str());
    LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                         "%sDelete old file: %s because the number of files exceeds 5", "",
                         oldest.c_str());
  }
  CloseFile();
}

}  // namespace mirava
