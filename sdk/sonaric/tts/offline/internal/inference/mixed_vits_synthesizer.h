// MixedVitsSynthesizer: the token ids of one synthesis group to float PCM,
// in the stages the engine drives one after the other:
//
//   MixedVitsSynthesizer synth;
//   synth.Initialize(voice_dir, config, threads, local_pools, 22050);
//   PreparedSynthesis prepared;
//   synth.Prepare(frontend_output, &prepared, &encoder_us, speed);  // durations
//   Mat latent; int32_t frames = 0;
//   synth.BuildLatent(prepared, &latent, &frames);                  // sampled prior
//   prepared.ReleaseEncoderOutputs();
//   std::vector<LatentRange> ranges;
//   BuildClauseLatentRanges(prepared.durations, frontend_output.clause_ends, &ranges);
//   std::vector<float> pcm;                       // hop_length x frames samples
//   synth.DecodeLatentRanges(latent, ranges, &pcm, &flowdec_us);
//
// Durations: exp(log duration) / (speed / length_scale), rounded up in
// double precision, at least 1 frame per token. Noise: SplitMix64 seeded
// with 1234 at the start of every Prepare and every PathAttention, Gaussian
// pairs by Box-Muller, so the same tokens, speed and voice always give the
// same samples. Each clause is decoded on its own with the one token across
// each boundary as context, keeping only the clause's own samples.
//
// Threads: the offline synthesis thread only; no state is shared between
// calls beyond the loaded model.
// Ownership: the synthesizer owns its model; a PreparedSynthesis owns its
// encoder tensors until ReleaseEncoderOutputs.
// Errors: 0 or -1, each failure logged once at error level; outputs of a
// failed call are left empty (a fresh PreparedSynthesis, an empty latent with
// 0 frames, an empty vector).
//
// Departures from the documented behaviour:
// - A cap on one group's audio. Described: durations are only kept within
//   the 32-bit frame count, so a group may describe up to 2^31 - 1 frames
//   and hop_length times as many samples. Here a group may not describe
//   more than max_group_audio_seconds() of audio (120 s unless set):
//   Prepare fails with "predicted audio exceeds the group limit of %.1f s"
//   once the summed durations pass it, BuildLatent refuses such durations
//   with the same line, and DecodeLatentRanges refuses such ranges with
//   "latent ranges exceed the group limit of %.1f s", each before anything
//   is allocated for them. Why: a broken voice's durations sized a latent
//   and a PCM buffer of gigabytes to terabytes from one group, which failed
//   the allocation or exhausted the device's memory; the segmenter keeps
//   real groups far below the cap.
// - PCM that cannot be allocated. Described: DecodeLatentRanges reserves
//   the group's samples with no failure path. Here a reservation that throws std::bad_alloc fails
//   the call with "failed to allocate the group PCM" and an empty output. Why: the exception would
//   leave the offline synthesis thread's task and end the process.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_INFERENCE_MIXED_VITS_SYNTHESIZER_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_INFERENCE_MIXED_VITS_SYNTHESIZER_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "nn_runtime/mat.h"
#include "sdk/sonaric/tts/offline/internal/inference/mixed_vits_model.h"

namespace sonaric {

struct FrontendOutput;
struct ModelConfig;

struct PreparedSynthesis {
  PreparedSynthesis();
  ~PreparedSynthesis();
  PreparedSynthesis(PreparedSynthesis&&) noexcept;
  PreparedSynthesis& operator=(PreparedSynthesis&&) noexcept;

  // Empties the mean and the log scale (the log durations are already gone
  // after Prepare).
  void ReleaseEncoderOutputs();

  std::vector<int32_t> durations;  // frames per token, each >= 1
  std::unique_ptr<EncoderOutputs> encoder;
};

// One clause of the latent: its frames [start_frame, end_frame) and the
// context frames decoded with it on each side.
struct LatentRange {
  int32_t start_frame = 0;
  int32_t end_frame = 0;
  int32_t left_context_frames = 0;
  int32_t right_context_frames = 0;
};

struct PathAttentionParams {
  float noise_scale = 0.0f;
  int32_t channels = 0;  // C, the hidden channels
};

// The reproducible noise of offline synthesis.
class SplitMix64 {
 public:
  static constexpr uint64_t kSeed = 1234;
  explicit SplitMix64(uint64_t seed = kSeed) : state_(seed) {}
  uint64_t Next();
  // The output as the nearest float times 2^-64, in [0, 1].
  float NextUniform();
  // Box-Muller over two draws (the first floored at 1e-7), single precision.
  void NextGaussianPair(float* z0, float* z1);

 private:
  uint64_t state_;
};

class MixedVitsSynthesizer {
 public:
  // The longest audio one group may produce: longer predictions fail the
  // group instead of sizing buffers from a broken voice's durations.
  static constexpr double kDefaultMaxGroupAudioSeconds = 120.0;

  MixedVitsSynthesizer();
  ~MixedVitsSynthesizer();
  MixedVitsSynthesizer(const MixedVitsSynthesizer&) = delete;
  MixedVitsSynthesizer& operator=(const MixedVitsSynthesizer&) = delete;

  int Initialize(const std::string& model_dir,
                 const ModelConfig& config,
                 int thread_count,
                 bool local_pools,
                 int sample_rate_variant);
  int SampleRate() const;
  int32_t HopLength() const;
  int32_t HiddenChannels() const;

  // The cap on one group's audio, in seconds (positive); the default is
  // kDefaultMaxGroupAudioSeconds.
  void SetMaxGroupAudioSeconds(double seconds);
  double max_group_audio_seconds() const { return max_group_audio_seconds_; }

  // Speed 0 counts as 1. |encoder_us| (optional) gets the encoder's time.
  int Prepare(const FrontendOutput& input,
              PreparedSynthesis* out,
              int64_t* encoder_us,
              float speed);
  int BuildLatent(const PreparedSynthesis& prepared, mirava::vexa::Mat* latent, int32_t* frames);
  // |flowdec_us| (optional) gets the summed flow-decoder time.
  int DecodeLatentRanges(const mirava::vexa::Mat& latent,
                         const std::vector<LatentRange>& ranges,
                         std::vector<float>* pcm,
                         int64_t* flowdec_us);
  // One range, appended to |pcm|.
  int DecodeLatentRange(const mirava::vexa::Mat& latent,
                        int32_t start,
                        int32_t end,
                        int32_t left,
                        int32_t right,
                        std::vector<float>* pcm,
                        int64_t* flowdec_us);

  MixedVitsModel* model() { return model_.get(); }

 private:
  // The frame cap that follows from the audio cap and the model's sample
  // rate and hop length.
  int64_t MaxGroupFrames() const;

  std::unique_ptr<MixedVitsModel> model_;
  double max_group_audio_seconds_ = kDefaultMaxGroupAudioSeconds;
};

// Cuts the latent at the clause separators (token indexes, increasing, each
// below T - 1); each separator belongs to the clause it ends.
int BuildClauseLatentRanges(const std::vector<int32_t>& durations,
                            const std::vector<size_t>& separators,
                            std::vector<LatentRange>* out);

// Expands the prior over each token's frames and samples it: latent[c][n] =
// mean + exp(clamp(log_scale, -10, 10)) * z * noise_scale, with z from a
// fresh generator (nothing drawn when noise_scale is 0).
int PathAttention(const std::vector<int32_t>& durations,
                  const mirava::vexa::Mat& mean,
                  const mirava::vexa::Mat& log_scale,
                  int32_t token_count,
                  const PathAttentionParams& params,
                  mirava::vexa::Mat* latent,
                  int32_t* frames);

// Checks that |tensor| is a non-empty float tensor of packing 1 with all
// extents positive; yields w x h x d and that times c. Logs with |name|.
int ValidateFloatTensor(const char* name,
                        const mirava::vexa::Mat& tensor,
                        uint64_t* per_channel,
                        uint64_t* total);

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_INFERENCE_MIXED_VITS_SYNTHESIZER_H_
