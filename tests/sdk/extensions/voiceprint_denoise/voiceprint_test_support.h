// Fixtures of the voiceprint filter's tests: the test speaker network and
// the synthetic speakers of voiceprint_reference.py, numpy's results, spoken
// test audio and a model file manager whose requests the test answers.
// Test-only.
#ifndef TESTS_SDK_EXTENSIONS_VOICEPRINT_DENOISE_VOICEPRINT_TEST_SUPPORT_H_
#define TESTS_SDK_EXTENSIONS_VOICEPRINT_DENOISE_VOICEPRINT_TEST_SUPPORT_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/common/model_file_manager/model_file_manager.h"

namespace voiceprint_test {

// Runs voiceprint_reference.py with |arguments|; its standard output.
std::string RunReference(const std::string& arguments);

// Writes the test network, enciphered as stored models are, into |folder|
// as "campplus.vexa.miravaparams" and "campplus.vexa.miravabin"; its output
// holds |out_width| values.
void MakeSpeakerModel(const std::string& folder, int32_t out_width = 192);

// Enciphers |param_text| and |model| (a weight file's bytes, its 32-byte
// prefix included) into |folder| under the names MakeSpeakerModel uses.
void WriteSpeakerModel(const std::string& folder,
                       const std::string& param_text,
                       const std::string& model);

// Writes target.wav, other.wav and stream.wav (voiceprint_reference.py
// voices) into |folder|.
void MakeVoices(const std::string& folder);

// The samples of a WAV file (all channels, interleaved) and its format.
struct Wav {
  int32_t rate = 0;
  int32_t channels = 0;
  std::vector<int16_t> samples;
};
Wav ReadWav(const std::string& path);
void WriteWav(const std::string& path, const Wav& wav);

// |text| spoken by espeak-ng, at 16 kHz mono.
std::vector<int16_t> Speech(const std::string& text);

// numpy's float64 values (hexadecimal little-endian doubles) as doubles.
std::vector<double> DoublesOfHex(const std::string& hex);

// Installs itself as the model file manager; requests wait until the test
// answers them (on the test's thread).
class ManualModelFileManager : public ModelFileManager {
 public:
  ManualModelFileManager();
  ~ManualModelFileManager() override;

  bool RequestModelFile(int32_t id,
                        std::weak_ptr<ModelFileListener> listener,
                        int32_t environment_flag,
                        bool allow_local) override;
  bool ModelFilesEnabled() override { return enabled_.load(); }
  // False: model files are off, as the process-wide manager's are when the
  // configuration turns them off.
  void set_enabled(bool enabled) { enabled_.store(enabled); }

  // Requests of |id| so far.
  int32_t requests(int32_t id);
  // Reports to every listener that asked (and is alive).
  void AnswerAll(bool success, const std::string& folder);

 private:
  std::mutex lock_;
  std::vector<std::pair<int32_t, std::weak_ptr<ModelFileListener>>> requests_;
  std::atomic<bool> enabled_{true};
};

}  // namespace voiceprint_test

#endif  // TESTS_SDK_EXTENSIONS_VOICEPRINT_DENOISE_VOICEPRINT_TEST_SUPPORT_H_
