/*
 * Turns each audio block into tab-separated text: first the settings that differ from the previous
 * block's, then one line describing the block itself. Both directions share one settings snapshot
 * and one full-report limiter, so a change written with a capture block is not written again by a
 * playout block carrying the same settings. Each direction keeps its own running millisecond
 * position. A reset clears the positions and the snapshot, and every line leaves through
 * WriteLine.
 */
#include "audio/engine2/io_service/dsp_command_log.h"

#include <sys/time.h>
#include <time.h>

#include <utility>

#include "audio/engine2/audio_device2/audio_dump_points.h"
#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/io_service/audio_3a_sampling_inspector.h"

namespace mirava {

namespace {

constexpr char kDumpFile[] = "dsp_command.txt";
constexpr char kLoopbackDumpFile[] = "loopback_dsp_command.txt";

std::string Field(const char* name, int64_t value) {
  return std::string(name) + "\t" + std::to_string(value);
}

// Wall-clock time, so the prefix can jump when the system clock is set. tm_mon counts from 0 and
// tv_usec is microseconds: tm_mon 2, day 7 and 45678 us give "03-07" and ".045".
std::string LocalTimePrefix() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char text[48];
  snprintf(text, sizeof(text), "[%02d-%02d/%02d:%02d:%02d.%03d]", local.tm_mon + 1, local.tm_mday,
           local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec / 1000));
  return text;
}

}  // namespace

DspCommandLog::DspCommandLog(int32_t loopback,
                             const base::TickClock* clock,
                             std::function<void(const std::string&)> sink)
    : change_limiter_(kFullReportIntervalMs, clock), loopback_(loopback), sink_(std::move(sink)) {}

DspCommandLog::~DspCommandLog() = default;

void DspCommandLog::SetSamplingInspector(std::shared_ptr<Audio3ASamplingInspector> inspector) {
  inspector_ = std::move(inspector);
}

// Only stored here; the log shows new lengths at the next full report, not at the next block.
void DspCommandLog::SetDeviceBufferLengths(int32_t first, int32_t second) {
  buffer_lengths_[0] = first;
  buffer_lengths_[1] = second;
}

void DspCommandLog::OnProcessData(const AudioFrame& frame,
                                  const DspSettingsRecord& settings,
                                  int32_t direction,
                                  const std::string& text) {
  // Without a snapshot the limiter is not asked: its first answer comes at
  // the next block.
  const bool full_report = !snapshot_ || change_limiter_.Check();
  // Null stands for a full report: each test below checks it first, so all fields are written and
  // the pointer is not dereferenced.
  const DspSettingsRecord* old = full_report ? nullptr : &*snapshot_;
  if (!old || old->aec_level != settings.aec_level)
    WriteLine(Field("AecLevel", settings.aec_level));
  if (!old || old->ans_level != settings.ans_level)
    WriteLine(Field("AnsLevel", settings.ans_level));
  if (!old || old->agc_level != settings.agc_level)
    WriteLine(Field("AgcLevel", settings.agc_level));
  if (!old || old->aec_stereo_reference_pcm_strategy != settings.aec_stereo_reference_pcm_strategy)
    WriteLine(Field("AecStereoReferencePcmStrategy", settings.aec_stereo_reference_pcm_strategy));
  if (!old || old->enable_dsp_dc_suppress != settings.enable_dsp_dc_suppress)
    WriteLine(Field("EnableDspDcSuppress", settings.enable_dsp_dc_suppress ? 1 : 0));
  if (!old || old->agc_mode != settings.agc_mode)
    WriteLine(Field("AgcMode", settings.agc_mode));
  if (!old) {
    WriteLine("DeviceBufferLength\t" + std::to_string(buffer_lengths_[0]) + "\t" +
              std::to_string(buffer_lengths_[1]));
  }
  // Must follow the comparisons, because old points into the snapshot that this overwrites.
  snapshot_ = settings;

  const bool capture = direction == kCapture;
  int64_t& counter = capture ? capture_ms_ : playout_ms_;
  std::string line = capture ? "ProcessRecordData" : "ProcessPlayoutData";
  line += "\t" + std::to_string(frame.sample_rate()) + "\t" + std::to_string(frame.channels()) +
          "\t" + std::to_string(frame.size()) + "\t" + std::to_string(counter) + "\t" +
          std::to_string(frame.timestamp_ms());
  if (capture)
    line += "\t" + text;
  WriteLine(line);
  // Advanced after the line is written, so a line carries the block's start position: 10 ms blocks
  // print 0, 10, 20.
  counter += static_cast<int64_t>(frame.duration_ms());
}

void DspCommandLog::ResetDsp() {
  playout_ms_ = 0;
  capture_ms_ = 0;
  // Makes the next block write all settings again, whatever the limiter's interval.
  snapshot_.reset();
  WriteLine("ResetDsp");
}

void DspCommandLog::WriteLine(const std::string& line) {
  const std::string written = LocalTimePrefix() + "\t" + line + "\n";
  if (sink_) {
    sink_(written);
  } else {
    const bool loopback = loopback_ == 1;
    DumpBytes(loopback ? AudioDumpPoint::kDspCommandLoopback : AudioDumpPoint::kDspCommand,
              loopback ? kLoopbackDumpFile : kDumpFile, written.data(), written.size());
  }
  // Runs with or without a sink, and receives the same text with the same time prefix.
  if (inspector_)
    inspector_->WriteText(written);
}

}  // namespace mirava
