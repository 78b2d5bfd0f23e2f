// DspCommandLog: a text line for every capture or playout block handed to
// the DSP and for every change of its settings, written to the audio dump
// (point "audio_dsp_command", file "dsp_command.txt"; for loopback 1 point
// "audio_dsp_command_loopback", file "loopback_dsp_command.txt") and, when a
// sampling inspector is attached, to it.
//
//   auto log = std::make_shared<DspCommandLog>(0);
//   log->OnProcessData(frame, settings, DspCommandLog::kCapture, "");
//
// Threads: OnProcessData and ResetDsp from the audio thread of their
// direction, serialised by the DSP filter; SetSamplingInspector under the
// same serialisation.
// Ownership: owned by the DSP filter; shares the inspector.
#ifndef AUDIO_ENGINE2_IO_SERVICE_DSP_COMMAND_LOG_H_
#define AUDIO_ENGINE2_IO_SERVICE_DSP_COMMAND_LOG_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/time/tick_clock.h"
#include "mirava_base/core/interval_limiter.h"

namespace mirava {

class AudioFrame;
class Audio3ASamplingInspector;

// The DSP settings that the log prints; compared and copied whole.
struct DspSettingsRecord {
  int32_t aec_level = 0;
  int32_t ans_level = 0;
  int32_t agc_level = 0;
  int32_t aec_stereo_reference_pcm_strategy = 0;
  bool enable_dsp_dc_suppress = false;
  int32_t agc_mode = 0;
};

class DspCommandLog {
 public:
  static constexpr int32_t kCapture = 1;
  static constexpr int32_t kPlayout = 0;
  static constexpr int64_t kFullReportIntervalMs = 5000;

  // |clock| (not owned) replaces the monotonic clock of the full-report
  // limiter in tests. |sink| receives each written line in place of the
  // dump writer, in tests.
  explicit DspCommandLog(int32_t loopback,
                         const base::TickClock* clock = nullptr,
                         std::function<void(const std::string&)> sink = nullptr);
  DspCommandLog(const DspCommandLog&) = delete;
  DspCommandLog& operator=(const DspCommandLog&) = delete;
  virtual ~DspCommandLog();

  // |direction| 1 is capture ("record"), any other value playout; |text| is
  // appended to capture lines only.
  virtual void OnProcessData(const AudioFrame& frame,
                             const DspSettingsRecord& settings,
                             int32_t direction,
                             const std::string& text);
  virtual void ResetDsp();

  void SetSamplingInspector(std::shared_ptr<Audio3ASamplingInspector> inspector);
  void SetDeviceBufferLengths(int32_t first, int32_t second);

 private:
  void WriteLine(const std::string& line);

  std::optional<DspSettingsRecord> snapshot_;
  std::shared_ptr<Audio3ASamplingInspector> inspector_;
  IntervalLimiter change_limiter_;
  int64_t playout_ms_ = 0;
  int64_t capture_ms_ = 0;
  int32_t buffer_lengths_[2] = {0, 0};
  const int32_t loopback_;
  std::function<void(const std::string&)> sink_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_IO_SERVICE_DSP_COMMAND_LOG_H_
