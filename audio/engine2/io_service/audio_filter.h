// The filters the I/O service runs on its audio paths: record filters on the
// processed capture (the DSP filter at position 1, howling suppression at 4,
// effects at 5 to 8) and playout filters on the mixed playout (position 1,
// the DSP's echo reference, and position 9, the playout effect).
//
// Threads: record filters and position-1 playout filters are called on the
// preprocessing queue (purpose 101), the position-9 playout filter on the
// render thread. Ownership: shared by their registrar and the service.
#ifndef AUDIO_ENGINE2_IO_SERVICE_AUDIO_FILTER_H_
#define AUDIO_ENGINE2_IO_SERVICE_AUDIO_FILTER_H_

#include <memory>

#include "audio/engine2/audio_device2/audio_device_types.h"
#include "audio/engine2/io_service/preprocessor/audio_power_save_controller.h"

namespace mirava {

class Audio3ASamplingInspector;
class AudioFrame;

class AudioRecordFilter {
 public:
  virtual ~AudioRecordFilter() = default;
  virtual void PreProcess(AudioFrame* frame) = 0;
  virtual void Process(AudioFrame* frame) = 0;
  virtual void OnDeviceStatusChanged(const AudioDeviceStatus& status) = 0;
  // |downgraded|: the feature is in the power-save list.
  virtual void OnPowerSaveFeature(PowerSaveFeature feature, bool downgraded) = 0;
  // A filter that keeps a DSP command log writes its lines to |inspector|
  // too, from now on; null detaches. The capture preprocessor attaches the
  // inspector of the application's 3A sampling switch and folder, on its
  // queue. Others ignore it.
  virtual void SetSamplingInspector(std::shared_ptr<Audio3ASamplingInspector> /*inspector*/) {}
};

class AudioPlayoutFilter {
 public:
  virtual ~AudioPlayoutFilter() = default;
  virtual void Process(AudioFrame* frame) = 0;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_IO_SERVICE_AUDIO_FILTER_H_
