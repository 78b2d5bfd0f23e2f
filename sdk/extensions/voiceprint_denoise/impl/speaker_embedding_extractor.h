// SpeakerEmbeddingExtractor: 16 kHz mono speech to a 192-value speaker
// embedding, through the log-mel filterbank (fbank_computer.h), mean
// normalisation per mel bin and the speaker model ("V1(CAM++)") on the
// neural-network runtime.
//
//   SpeakerEmbeddingExtractor extractor;
//   if (extractor.Initialize(folder + "/campplus.vexa.miravaparams",
//                            folder + "/campplus.vexa.miravabin")) {
//     std::vector<float> embedding = extractor.Extract(samples, count);
//   }
//
// Threads: any; every operation holds the extractor's own lock, so the file
// path (enrolment) and live inference never overlap.
// Ownership: the extractor owns its net, made by its inference maker (the
// adapter's CreateVexaInference unless one is handed in).
// Errors: Extract answers an empty vector on any failure (not ready, fewer
// than 400 samples, a failed run, an output of other than 192 values).
#ifndef SDK_EXTENSIONS_VOICEPRINT_DENOISE_IMPL_SPEAKER_EMBEDDING_EXTRACTOR_H_
#define SDK_EXTENSIONS_VOICEPRINT_DENOISE_IMPL_SPEAKER_EMBEDDING_EXTRACTOR_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class VexaInference;
struct VexaInferenceOptions;

namespace sonaric {

inline constexpr size_t kSpeakerEmbeddingSize = 192;

class SpeakerEmbeddingExtractor {
 public:
  // Makes the net from the options the extractor asks for (two threads,
  // packing on); a test hands in one that changes or wraps them.
  using InferenceMaker = VexaInference* (*)(const VexaInferenceOptions& options);

  SpeakerEmbeddingExtractor();
  explicit SpeakerEmbeddingExtractor(InferenceMaker make_inference);
  ~SpeakerEmbeddingExtractor();
  SpeakerEmbeddingExtractor(const SpeakerEmbeddingExtractor&) = delete;
  SpeakerEmbeddingExtractor& operator=(const SpeakerEmbeddingExtractor&) = delete;

  // Loads the model once; true when ready (also when it already was).
  bool Initialize(const std::string& param_path, const std::string& bin_path);
  // 192 values, or empty.
  std::vector<float> Extract(const int16_t* samples, int32_t count);
  // A WAV file of any rate and channel count, converted to 16 kHz mono and
  // extracted; not normalised. Empty when not ready or the file is unusable.
  std::vector<float> ExtractSpeakerEmbeddingFromFile(const std::string& path);
  bool ready();
  // Drops the net (the engine's destruction).
  void Release();

 private:
  std::vector<float> ExtractLocked(const int16_t* samples, int32_t count);

  const InferenceMaker make_inference_;
  std::mutex lock_;
  std::unique_ptr<VexaInference> net_;
  bool ready_ = false;
};

}  // namespace sonaric

#endif  // SDK_EXTENSIONS_VOICEPRINT_DENOISE_IMPL_SPEAKER_EMBEDDING_EXTRACTOR_H_
