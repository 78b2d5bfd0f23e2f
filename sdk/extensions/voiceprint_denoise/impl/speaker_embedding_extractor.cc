/*
 * Turns speech into a speaker embedding by feeding mean-normalized log-mel features to a neural
 * network. Initialize must succeed before extraction yields anything. Samples go straight to
 * ExtractLocked through Extract, while a WAV file is first decoded and converted to 16 kHz mono.
 * One mutex guards the model and the ready flag and is held for the whole of an extraction, so
 * extractions run one at a time. Extraction failures are reported as an empty vector.
 */
#include "sdk/extensions/voiceprint_denoise/impl/speaker_embedding_extractor.h"

#include <math.h>
#include <string.h>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/audio_format_converter.h"
#include "common_audio/wav_file.h"
#include "nn_runtime/vexa_inference.h"
#include "sdk/common/vexa_inference/inference_impl.h"
#include "sdk/extensions/voiceprint_denoise/impl/fbank_computer.h"
#include "sdk/extensions/voiceprint_denoise/impl/voiceprint_log.h"

namespace sonaric {

namespace {

// Maps -32768 to -1 and 32767 to just under 1, the range the filterbank takes.
constexpr float kSampleScale = 1.0f / 32768.0f;
constexpr int32_t kModelThreads = 2;

VexaInference* CreateAdapterInference(const VexaInferenceOptions& options) {
  return CreateVexaInference(options);
}

}  // namespace

SpeakerEmbeddingExtractor::SpeakerEmbeddingExtractor()
    : SpeakerEmbeddingExtractor(CreateAdapterInference) {}

SpeakerEmbeddingExtractor::SpeakerEmbeddingExtractor(InferenceMaker make_inference)
    : make_inference_(make_inference) {}

SpeakerEmbeddingExtractor::~SpeakerEmbeddingExtractor() = default;

// While a model is loaded, further calls return true without looking at the paths, so switching
// models takes a Release first. A failed load drops the network and leaves the flag clear, so the
// call can be repeated.
bool SpeakerEmbeddingExtractor::Initialize(const std::string& param_path,
                                           const std::string& bin_path) {
  std::lock_guard<std::mutex> hold(lock_);
  if (ready_)
    return true;
  VexaInferenceOptions options;
  options.thread_count = kModelThreads;
  options.packing = true;
  net_.reset(make_inference_(options));
  if (!net_)
    return false;
  const int32_t res = net_->LoadModel(param_path.c_str(), bin_path.c_str());
  VOICEPRINT_LOG(kInfo, "V1(CAM++) LoadModel res=%d, param=%s, bin=%s", res, param_path.c_str(),
                 bin_path.c_str());
  if (res != 0) {
    net_.reset();
    return false;
  }
  // Set only after a successful load, so a true flag implies that net_ is not null. ExtractLocked
  // depends on this when it uses net_ unchecked.
  ready_ = true;
  return true;
}

bool SpeakerEmbeddingExtractor::ready() {
  std::lock_guard<std::mutex> hold(lock_);
  // The answer may be outdated once the lock is released, so extraction tests the flag again under
  // its own lock.
  return ready_;
}

// Waits for a running extraction to finish, because that holds the same lock while it uses the
// network.
void SpeakerEmbeddingExtractor::Release() {
  std::lock_guard<std::mutex> hold(lock_);
  net_.reset();
  ready_ = false;
}

std::vector<float> SpeakerEmbeddingExtractor::Extract(const int16_t* samples, int32_t count) {
  std::lock_guard<std::mutex> hold(lock_);
  return ExtractLocked(samples, count);
}

// The caller must hold lock_. Samples are taken as 16 kHz mono, since no rate is passed and the
// mel filters are built for that rate.
std::vector<float> SpeakerEmbeddingExtractor::ExtractLocked(const int16_t* samples, int32_t count) {
  if (count <= 0 || samples == nullptr || !ready_)
    return {};
  std::vector<float> x(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i)
    x[i] = samples[i] * kSampleScale;
  FbankComputer fbank;
  std::vector<float> features;
  const int32_t frames = fbank.Compute(x.data(), x.size(), &features);
  // Fewer than 400 samples, 25 ms, give no frame and therefore an empty result.
  if (frames < 1)
    return {};
  // A constant gain adds the same amount to each log energy above the floor; doubling the
  // amplitude adds ln 4, about 1.39. Subtracting the mean over the whole input removes that
  // offset.
  MeanNormalize(&features, frames);

  const std::vector<int32_t> inputs = net_->InputIndexes();
  const std::vector<int32_t> outputs = net_->OutputIndexes();
  if (inputs.empty() || outputs.empty()) {
    VOICEPRINT_LOG(kError, "V1(Cam++) model has no input/output blob.");
    return {};
  }
  std::unique_ptr<VexaTensor> input(CreateVexaTensor(kFbankMelBins, frames));
  if (!input || input->Empty())
    return {};
  // Copying through Row for each frame avoids assuming that the tensor's rows lie next to each
  // other in memory.
  for (int32_t r = 0; r < frames; ++r)
    memcpy(input->Row(r), &features[static_cast<size_t>(r) * kFbankMelBins],
           sizeof(float) * kFbankMelBins);
  std::unique_ptr<VexaExtractor> extractor(net_->CreateExtractor());
  if (!extractor || extractor->Input(inputs[0], input.get()) != 0)
    return {};
  std::unique_ptr<VexaTensor> output(CreateVexaTensor());
  if (extractor->Extract(outputs[0], output.get()) != 0 || output->Empty())
    return {};
  // The values may be spread over width, height and channels in any way as long as their total is
  // the embedding size. They are then gathered channel by channel, so gaps between channels would
  // do no harm.
  const size_t plane = static_cast<size_t>(output->Width()) * output->Height();
  if (plane * output->Channels() != kSpeakerEmbeddingSize)
    return {};
  std::vector<float> embedding;
  embedding.reserve(kSpeakerEmbeddingSize);
  for (int32_t c = 0; c < output->Channels(); ++c) {
    const float* channel = output->Channel(c);
    embedding.insert(embedding.end(), channel, channel + plane);
  }
  return embedding;
}

// The lock is held from here through reading, conversion and inference, so a long file delays
// other callers of this object.
std::vector<float> SpeakerEmbeddingExtractor::ExtractSpeakerEmbeddingFromFile(
    const std::string& path) {
  std::lock_guard<std::mutex> hold(lock_);
  VOICEPRINT_LOG(kInfo, "ExtractSpeakerEmbeddingFromFile: enter, path=%s", path.c_str());
  if (!ready_) {
    VOICEPRINT_LOG(kWarning, "ExtractSpeakerEmbeddingFromFile: model not ready, skip. path=%s",
                   path.c_str());
    return {};
  }
  std::unique_ptr<mirava::WavReader> reader = mirava::WavReaderFromPath(path);
  // A null reader yields zeros here, so a file that could not be opened is turned away by the same
  // test as one with an unusable header.
  const int src_rate = reader ? reader->sample_rate() : 0;
  const size_t src_channels = reader ? reader->num_channels() : 0;
  const size_t total = reader ? reader->num_samples() : 0;
  if (src_rate <= 0 || src_channels == 0 || total == 0) {
    VOICEPRINT_LOG(kWarning,
                   "ExtractSpeakerEmbeddingFromFile: invalid wav, src_rate=%d src_ch=%zu "
                   "total=%zu path=%s",
                   src_rate, src_channels, total, path.c_str());
    return {};
  }
  std::vector<int16_t> samples(total);
  const size_t read = reader->ReadSamples(total, samples.data());
  if (read == 0) {
    VOICEPRINT_LOG(kWarning, "ExtractSpeakerEmbeddingFromFile: read 0 samples, path=%s",
                   path.c_str());
    return {};
  }
  // Whole frames only: a file cut short may end inside one.
  const size_t whole = read - read % src_channels;
  mirava::AudioFrame source;
  // The size is in bytes and covers what was actually read, not the total the header announced.
  // With two channels, 1001 samples read become 1000, or 2000 bytes.
  source.SetData(samples.data(), whole * sizeof(int16_t));
  source.set_sample_rate(src_rate);
  source.set_channels(static_cast<int32_t>(src_channels));
  mirava::AudioFrame converted;
  std::unique_ptr<mirava::AudioFormatConverter> converter = mirava::CreateAudioFormatConverter();
  converter->Configure(src_rate, static_cast<int32_t>(src_channels), kFbankSampleRate, 1);
  converter->Convert(source, &converted);
  const int32_t out_samples = static_cast<int32_t>(converted.size() / sizeof(int16_t));
  if (out_samples <= 0) {
    VOICEPRINT_LOG(kWarning,
                   "ExtractSpeakerEmbeddingFromFile: resample produced 0 samples, path=%s",
                   path.c_str());
    return {};
  }
  VOICEPRINT_LOG(kInfo,
                 "ExtractSpeakerEmbeddingFromFile: src_rate=%d src_ch=%zu read=%zu "
                 "out_samples=%d path=%s",
                 src_rate, src_channels, read, out_samples, path.c_str());
  // Extract would lock the same std::mutex again on this thread, which is not allowed, so the
  // variant that expects the lock to be held is called.
  std::vector<float> embedding =
      ExtractLocked(reinterpret_cast<const int16_t*>(converted.data()), out_samples);
  // The norm is computed for the log only. The embedding is returned unscaled, so a caller that
  // needs unit length must divide by the norm itself.
  if (!embedding.empty()) {
    double squares = 0.0;
    for (float v : embedding)
      squares += static_cast<double>(v) * v;
    VOICEPRINT_LOG(kInfo,
                   "ExtractSpeakerEmbeddingFromFile: emb dim=%zu raw_l2_norm=%.4f (raw, not "
                   "normalized)",
                   embedding.size(), sqrt(squares));
  }
  return embedding;
}

}  // namespace sonaric
