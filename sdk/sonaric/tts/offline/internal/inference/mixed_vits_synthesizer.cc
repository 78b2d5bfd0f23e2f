/*
 * Turns token ids into float PCM in stages that the caller runs in order. Initialize loads the
 * model and stores its scales and hop length, on which the later stages depend. Prepare runs the
 * encoder and converts log durations to whole frame counts; BuildLatent then repeats each token's
 * statistics over its frames through PathAttention and adds noise. BuildClauseLatentRanges cuts
 * the frames at separator tokens, and DecodeLatentRanges decodes each range with some context on
 * both sides, trims that context and joins the samples. The limit on group audio is tested in
 * Prepare, BuildLatent and DecodeLatentRanges.
 */
#include "sdk/sonaric/tts/offline/internal/inference/mixed_vits_synthesizer.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>

#include "sdk/sonaric/tts/offline/internal/frontend/frontend.h"
#include "sdk/sonaric/tts/offline/internal/resources/model_config.h"
#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"

namespace sonaric {

namespace {

using mirava::vexa::Mat;

constexpr size_t kFloatBytes = 4;
// Frame counts are summed in 64 bits and compared with this, so the total still fits the 32-bit
// tensor widths and range fields.
constexpr int64_t kMaxFrames = std::numeric_limits<int32_t>::max();
// The largest PCM a group may describe before the audio cap applies.
constexpr uint64_t kMaxPcmSamples = (uint64_t{1} << 62) - 1;
// Keeps the standard deviation exp(s) between about 4.5e-5 and 22026, so an extreme log scale
// cannot overflow the exponential.
constexpr float kLogScaleBound = 10.0f;
// Keeps log() away from 0, where it would be minus infinity. At the floor the Gaussian radius is
// sqrt(-2 * ln(1e-7)), about 5.68, which is thus the largest noise magnitude.
constexpr float kUniformFloor = 1e-7f;
constexpr float kTwoPi = 6.2831855f;

// Division truncates to whole microseconds, so 1999 ns counts as 1.
int64_t ElapsedMicros(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              since)
             .count() /
         1000;
}

// Element |k| of a validated tensor read flat, channel by channel.
float FlatAt(const Mat& tensor, uint64_t per_channel, uint64_t k) {
  // Channels start cstep elements apart, which may be more than per_channel when they are padded.
  // With per_channel = 10, k = 23 is element 3 of channel 2, at 2 * cstep + 3.
  const uint64_t channel = k / per_channel;
  return static_cast<const float*>(tensor.data)[channel * tensor.cstep + k % per_channel];
}

// The fresh object has no durations but does own an empty EncoderOutputs, so the encoder pointer
// is usable afterwards.
void ResetPrepared(PreparedSynthesis* out) {
  *out = PreparedSynthesis();
}

}  // namespace

// The state advances by an odd constant modulo 2^64, so it takes every 64-bit value once before
// repeating. The shifts and multiplications then scramble a copy, leaving the state itself a plain
// counter.
uint64_t SplitMix64::Next() {
  state_ += 0x9E3779B97F4A7C15ull;
  uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Both ends of the range can occur: 0 gives 0, and values close to 2^64 round up to it and give
// exactly 1. Callers that take a logarithm must guard against the 0.
float SplitMix64::NextUniform() {
  // 2^-64; the conversion to float rounds to nearest.
  return static_cast<float>(Next()) * 5.42101086e-20f;
}

// Box-Muller transform: two uniforms give two independent standard normal values. Each call
// consumes exactly two numbers from the generator, u1 first; changing the order or the count
// changes all later noise.
void SplitMix64::NextGaussianPair(float* z0, float* z1) {
  const float u1 = std::max(NextUniform(), kUniformFloor);
  const float u2 = NextUniform();
  const float radius = std::sqrt(-2.0f * std::log(u1));
  const float angle = kTwoPi * u2;
  *z0 = radius * std::cos(angle);
  *z1 = radius * std::sin(angle);
}

// A default-built object has an encoder to write into, but one that has been moved from holds a
// null pointer. ReleaseEncoderOutputs and BuildLatent therefore test for null.
PreparedSynthesis::PreparedSynthesis() : encoder(std::make_unique<EncoderOutputs>()) {}
PreparedSynthesis::~PreparedSynthesis() = default;
PreparedSynthesis::PreparedSynthesis(PreparedSynthesis&&) noexcept = default;
PreparedSynthesis& PreparedSynthesis::operator=(PreparedSynthesis&&) noexcept = default;

// Call this once the latent is built: with non-empty durations, a later BuildLatent would fail on
// the emptied tensors. The log durations are not touched because Prepare has already released
// them.
void PreparedSynthesis::ReleaseEncoderOutputs() {
  if (!encoder)
    return;
  encoder->mean.release();
  encoder->log_scale.release();
}

// Establishes what FlatAt relies on: unpacked 4-byte elements and positive dimensions. The counts
// leave out channel padding, so w = 3, h = 2, d = 1, c = 4 gives per_channel 6 and total 24.
// Either count pointer may be null, and on failure neither is written.
int ValidateFloatTensor(const char* name,
                        const Mat& tensor,
                        uint64_t* per_channel,
                        uint64_t* total) {
  if (tensor.data == nullptr || tensor.total() == 0) {
    OFFLINE_TTS_LOG(kOfflineLogError, "%s tensor is empty", name);
    return -1;
  }
  if (tensor.packing != 1 || tensor.elemsize != kFloatBytes) {
    OFFLINE_TTS_LOG(kOfflineLogError, "%s tensor has an unsupported packing layout", name);
    return -1;
  }
  // Must precede the casts below, where a negative dimension would become a huge unsigned value.
  if (tensor.w < 1 || tensor.h < 1 || tensor.d < 1 || tensor.c < 1) {
    OFFLINE_TTS_LOG(kOfflineLogError, "%s tensor has invalid dimensions", name);
    return -1;
  }
  // Four positive ints can multiply to more than 64 bits, so each product is checked.
  uint64_t area = 0;
  uint64_t count = 0;
  uint64_t all = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(tensor.w), static_cast<uint64_t>(tensor.h),
                             &area) ||
      __builtin_mul_overflow(area, static_cast<uint64_t>(tensor.d), &count) ||
      __builtin_mul_overflow(count, static_cast<uint64_t>(tensor.c), &all)) {
    OFFLINE_TTS_LOG(kOfflineLogError, "%s tensor size cannot be represented", name);
    return -1;
  }
  if (per_channel != nullptr)
    *per_channel = count;
  if (total != nullptr)
    *total = all;
  return 0;
}

// The model object exists from the start, so the getters can be called before Initialize and then
// return 0.
MixedVitsSynthesizer::MixedVitsSynthesizer() : model_(std::make_unique<MixedVitsModel>()) {}

MixedVitsSynthesizer::~MixedVitsSynthesizer() = default;

// The metadata is checked before the graphs are loaded and stored after, so bad metadata costs no
// loading and a failed load leaves hop_length at 0. A second call after a success fails in Load
// and keeps the stored values.
int MixedVitsSynthesizer::Initialize(const std::string& model_dir,
                                     const ModelConfig& config,
                                     int thread_count,
                                     bool local_pools,
                                     int sample_rate_variant) {
  // The comparisons are negated so that NaN, for which each comparison is false, is rejected too.
  if (config.hop_length < 1 || !(config.length_scale > 0.0f) || !(config.noise_scale >= 0.0f) ||
      !(config.noise_w >= 0.0f)) {
    OFFLINE_TTS_LOG(kOfflineLogError, "model synthesis metadata is invalid");
    return -1;
  }
  if (model_->Load(model_dir, config, thread_count, local_pools, sample_rate_variant) != 0)
    return -1;
  // Stored inverted because Prepare treats it as a speed factor: a length scale of 1.25 gives 0.8,
  // and dividing durations by 0.8 makes them 1.25 times as long.
  model_->inverse_length_scale = 1.0f / config.length_scale;
  model_->noise_scale = config.noise_scale;
  model_->noise_w = config.noise_w;
  model_->hop_length = config.hop_length;
  return 0;
}

int MixedVitsSynthesizer::SampleRate() const {
  return model_->SampleRate();
}

int32_t MixedVitsSynthesizer::HopLength() const {
  return model_->hop_length;
}

int32_t MixedVitsSynthesizer::HiddenChannels() const {
  return model_->hidden_channels();
}

// A zero, negative or non-finite value is ignored and the previous limit stays in force.
void MixedVitsSynthesizer::SetMaxGroupAudioSeconds(double seconds) {
  if (std::isfinite(seconds) && seconds > 0.0)
    max_group_audio_seconds_ = seconds;
}

// Rounds down to whole frames: 30 s at 22050 Hz with a hop of 256 is 2583.98, so 2583. Before a
// successful Initialize the result is 0, which rejects every positive frame count.
int64_t MixedVitsSynthesizer::MaxGroupFrames() const {
  const int32_t hop = model_->hop_length;
  if (hop < 1 || model_->SampleRate() < 1)
    return 0;
  const double frames = std::floor(max_group_audio_seconds_ * model_->SampleRate() / hop);
  // The cap is applied while the value is still a double, since converting one too large for
  // int64_t is undefined.
  return frames >= static_cast<double>(kMaxFrames) ? kMaxFrames : static_cast<int64_t>(frames);
}

// The result is assembled in a local and moved to *out at the end, so each failure past the null
// check leaves *out reset. An empty token list is a success with no durations, which BuildLatent
// turns into zero frames.
int MixedVitsSynthesizer::Prepare(const FrontendOutput& input,
                                  PreparedSynthesis* out,
                                  int64_t* encoder_us,
                                  float speed) {
  if (encoder_us != nullptr)
    *encoder_us = 0;
  if (out == nullptr) {
    OFFLINE_TTS_LOG(kOfflineLogError, "prepared synthesis output must not be null");
    return -1;
  }
  ResetPrepared(out);
  if (!model_->IsLoaded()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "mixed VITS synthesizer is not initialized");
    return -1;
  }
  const std::vector<int32_t>& token_ids = input.token_ids;
  if (token_ids.empty())
    return 0;
  // A speed of 0 means the voice's normal pace. The product is tested rather than the argument,
  // which also catches a negative or NaN speed and an overflow or underflow in the multiplication.
  const float effective_speed = (speed == 0.0f ? 1.0f : speed) * model_->inverse_length_scale;
  if (!(effective_speed > 0.0f) || !std::isfinite(effective_speed)) {
    OFFLINE_TTS_LOG(kOfflineLogError, "speed must be finite and positive");
    return -1;
  }
  // Tensor widths are ints, so the count must fit before the cast below.
  if (token_ids.size() >= (size_t{1} << 31)) {
    OFFLINE_TTS_LOG(kOfflineLogError, "frontend token sequence is too long");
    return -1;
  }
  const int token_count = static_cast<int>(token_ids.size());
  Mat noise;
  noise.create(token_count, 2, kFloatBytes, nullptr);
  if (noise.empty()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "failed to allocate duration noise tensor");
    return -1;
  }
  // Row 0 holds the first T values, row 1 the next T (a 2-D tensor has no
  // padding between rows).
  float* noise_values = static_cast<float*>(noise.data);
  SplitMix64 generator;
  // Pairs are written one after another in flat order, not one value per row. With T = 3 they fill
  // (0,1), (2,3) and (4,5), so the middle pair spans the end of row 0 and the start of row 1. The
  // length 2T is even, so i + 1 stays in bounds.
  for (size_t i = 0; i < 2 * token_ids.size(); i += 2) {
    float z0 = 0.0f;
    float z1 = 0.0f;
    generator.NextGaussianPair(&z0, &z1);
    noise_values[i] = z0 * model_->noise_w;
    noise_values[i + 1] = z1 * model_->noise_w;
  }

  PreparedSynthesis prepared;
  const auto started = std::chrono::steady_clock::now();
  const int code = model_->RunEncoder(token_ids, noise, prepared.encoder.get());
  // The time is reported before the code is tested, so a failed encoder run is timed as well.
  if (encoder_us != nullptr)
    *encoder_us = ElapsedMicros(started);
  if (code != 0)
    return -1;

  const Mat& log_duration = prepared.encoder->log_duration;
  uint64_t per_channel = 0;
  uint64_t total = 0;
  // The predictor may return more than T values; the first T in flat order are used.
  if (ValidateFloatTensor("duration predictor", log_duration, &per_channel, &total) != 0 ||
      total < token_ids.size()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "duration predictor output shape is invalid");
    return -1;
  }
  const int64_t max_frames = MaxGroupFrames();
  const double inverse_speed = 1.0 / static_cast<double>(effective_speed);
  prepared.durations.reserve(token_ids.size());
  int64_t frames = 0;
  for (size_t i = 0; i < token_ids.size(); ++i) {
    // Exponentiate, scale by speed, then round up. A log duration of 1.0 is 2.718 frames; at
    // effective speed 0.8 that becomes 3.398 and so 4 frames, at 2.0 it becomes 1.359 and so 2.
    const double value =
        std::exp(static_cast<double>(FlatAt(log_duration, per_channel, i))) * inverse_speed;
    // The range test comes before the cast to int32_t, which would be undefined for NaN or a value
    // too large.
    if (!std::isfinite(value) || value > static_cast<double>(kMaxFrames)) {
      OFFLINE_TTS_LOG(kOfflineLogError, "predicted duration cannot be represented");
      return -1;
    }
    // A very negative log duration can underflow to 0, and the minimum of 1 keeps a frame for that
    // token; PathAttention rejects durations below 1.
    const int32_t duration = std::max(static_cast<int32_t>(std::ceil(value)), int32_t{1});
    frames += duration;
    if (frames > kMaxFrames) {
      OFFLINE_TTS_LOG(kOfflineLogError, "predicted frame count cannot be represented");
      return -1;
    }
    // A broken voice must not size the latent and the PCM.
    if (frames > max_frames) {
      OFFLINE_TTS_LOG(kOfflineLogError, "predicted audio exceeds the group limit of %.1f s",
                      max_group_audio_seconds_);
      return -1;
    }
    prepared.durations.push_back(duration);
  }
  // The whole-number durations replace this tensor, while mean and log scale are still needed by
  // BuildLatent.
  prepared.encoder->log_duration.release();
  *out = std::move(prepared);
  return 0;
}

// Does not modify the prepared object, so the caller decides when to release its encoder tensors.
// Empty durations give success with an empty latent and 0 frames.
int MixedVitsSynthesizer::BuildLatent(const PreparedSynthesis& prepared,
                                      Mat* latent,
                                      int32_t* frames) {
  if (latent == nullptr || frames == nullptr) {
    OFFLINE_TTS_LOG(kOfflineLogError, "latent output must not be null");
    return -1;
  }
  latent->release();
  *frames = 0;
  if (!model_->IsLoaded()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "mixed VITS synthesizer is not initialized");
    return -1;
  }
  if (prepared.durations.empty())
    return 0;
  if (!prepared.encoder || prepared.durations.size() >= (size_t{1} << 31)) {
    OFFLINE_TTS_LOG(kOfflineLogError, "prepared synthesis input is invalid");
    return -1;
  }
  int64_t total = 0;
  // The limit is tested again because it may have been lowered since Prepare. Negative durations
  // count as 0 so they cannot hide an excess; PathAttention then refuses them.
  for (int32_t duration : prepared.durations)
    total += std::max(duration, int32_t{0});
  if (total > MaxGroupFrames()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "predicted audio exceeds the group limit of %.1f s",
                    max_group_audio_seconds_);
    return -1;
  }
  PathAttentionParams params;
  params.noise_scale = model_->noise_scale;
  params.channels = model_->hidden_channels();
  return PathAttention(prepared.durations, prepared.encoder->mean, prepared.encoder->log_scale,
                       static_cast<int32_t>(prepared.durations.size()), params, latent, frames);
}

// Stretches per-token statistics to per-frame values by repetition: durations {2, 1, 3} give 6
// frames, with frames 0-1 from token 0, frame 2 from token 1 and frames 3-5 from token 2. Each
// value is mean + exp(log scale) * noise * noise_scale. On failure the latent is empty and *frames
// is 0.
int PathAttention(const std::vector<int32_t>& durations,
                  const Mat& mean,
                  const Mat& log_scale,
                  int32_t token_count,
                  const PathAttentionParams& params,
                  Mat* latent,
                  int32_t* frames) {
  if (latent == nullptr || frames == nullptr) {
    OFFLINE_TTS_LOG(kOfflineLogError, "PathAttention output must not be null");
    return -1;
  }
  latent->release();
  *frames = 0;
  if (token_count < 1 || params.channels < 1) {
    OFFLINE_TTS_LOG(kOfflineLogError, "PathAttention dimensions must be positive");
    return -1;
  }
  if (!std::isfinite(params.noise_scale) || params.noise_scale < 0.0f) {
    OFFLINE_TTS_LOG(kOfflineLogError, "PathAttention noise scale is invalid");
    return -1;
  }
  const uint64_t expected =
      static_cast<uint64_t>(params.channels) * static_cast<uint64_t>(token_count);
  uint64_t mean_per_channel = 0, mean_total = 0, scale_per_channel = 0, scale_total = 0;
  // Only the element totals are compared, so the tensors may have a different shape as long as
  // their flat order is channel by token.
  if (durations.size() != static_cast<size_t>(token_count) ||
      ValidateFloatTensor("encoder mean", mean, &mean_per_channel, &mean_total) != 0 ||
      ValidateFloatTensor("encoder log scale", log_scale, &scale_per_channel, &scale_total) != 0 ||
      mean_total != expected || scale_total != expected) {
    OFFLINE_TTS_LOG(kOfflineLogError, "PathAttention input shape mismatch");
    return -1;
  }
  int64_t total = 0;
  for (int32_t duration : durations) {
    // The 64-bit sum is tested at each token, so it cannot overflow and the later cast to int is
    // exact.
    total += duration;
    if (duration < 1 || total > kMaxFrames) {
      OFFLINE_TTS_LOG(kOfflineLogError, "PathAttention token duration is invalid");
      return -1;
    }
  }
  const int frame_count = static_cast<int>(total);
  latent->create(frame_count, params.channels, kFloatBytes, nullptr);
  if (latent->empty()) {
    latent->release();
    OFFLINE_TTS_LOG(kOfflineLogError, "failed to allocate latent tensor");
    return -1;
  }
  float* out = static_cast<float*>(latent->data);
  SplitMix64 generator;
  int64_t frame = 0;
  // Noise is drawn frame by frame and, within a frame, channel by channel, although the latent is
  // stored by channel. Swapping the loops would give each element different noise.
  for (int32_t t = 0; t < token_count; ++t) {
    for (int32_t f = 0; f < durations[t]; ++f, ++frame) {
      for (int32_t c = 0; c < params.channels; ++c) {
        // The statistics are laid out as one row of token_count values per channel: with 3 tokens,
        // channel 2 of token 1 is k = 7.
        const uint64_t k = static_cast<uint64_t>(c) * token_count + t;
        const float m = FlatAt(mean, mean_per_channel, k);
        float value = m;
        // At noise scale 0 the latent is the mean itself, and neither the log scale nor the
        // generator is read.
        if (params.noise_scale > 0.0f) {
          const float s =
              std::clamp(FlatAt(log_scale, scale_per_channel, k), -kLogScaleBound, kLogScaleBound);
          float z0 = 0.0f;
          float z1 = 0.0f;
          // A full pair is drawn for each element and z1 is dropped; using it would halve the
          // draws and change the noise sequence.
          generator.NextGaussianPair(&z0, &z1);
          value = m + std::exp(s) * z0 * params.noise_scale;
        }
        // Catches NaN or infinity from the encoder, including a NaN log scale, which the clamp
        // lets through.
        if (!std::isfinite(value)) {
          latent->release();
          OFFLINE_TTS_LOG(kOfflineLogError, "PathAttention output is not finite");
          return -1;
        }
        out[static_cast<size_t>(c) * frame_count + frame] = value;
      }
    }
  }
  *frames = frame_count;
  return 0;
}

// Each separator token belongs to the range it closes. Durations {2, 3, 1, 4} with separator {1}
// give frames [0, 5) with right context 1, the length of token 2, and [5, 10) with left context 3,
// the length of token 1. The ranges cover all frames without gaps or overlap.
int BuildClauseLatentRanges(const std::vector<int32_t>& durations,
                            const std::vector<size_t>& separators,
                            std::vector<LatentRange>* out) {
  if (out == nullptr) {
    OFFLINE_TTS_LOG(kOfflineLogError, "clause latent ranges output must not be null");
    return -1;
  }
  out->clear();
  if (durations.empty()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "clause latent durations must not be empty");
    return -1;
  }
  const size_t token_count = durations.size();
  for (size_t k = 0; k < separators.size(); ++k) {
    // Separators must rise strictly and may not name the last token, so durations[t + 1] exists
    // below and the final range has a token. The subtraction cannot wrap because durations is not
    // empty.
    if (separators[k] >= token_count - 1 || (k > 0 && separators[k] <= separators[k - 1])) {
      OFFLINE_TTS_LOG(kOfflineLogError, "clause separator Token index is invalid");
      return -1;
    }
  }
  out->reserve(separators.size() + 1);
  int64_t end = 0;
  int32_t range_start = 0;
  int32_t left = 0;
  size_t next_separator = 0;
  for (size_t t = 0; t < token_count; ++t) {
    end += durations[t];
    if (durations[t] < 1 || end > kMaxFrames) {
      out->clear();
      OFFLINE_TTS_LOG(kOfflineLogError, "clause latent duration is invalid");
      return -1;
    }
    if (next_separator < separators.size() && separators[next_separator] == t) {
      LatentRange range;
      range.start_frame = range_start;
      range.end_frame = static_cast<int32_t>(end);
      range.left_context_frames = left;
      // The next token's duration has not been checked yet; the next pass does so and clears the
      // output if it is invalid.
      range.right_context_frames = durations[t + 1];
      out->push_back(range);
      range_start = range.end_frame;
      left = durations[t];
      ++next_separator;
    }
  }
  if (range_start >= end) {
    out->clear();
    OFFLINE_TTS_LOG(kOfflineLogError, "final clause latent range is empty");
    return -1;
  }
  LatentRange last;
  last.start_frame = range_start;
  last.end_frame = static_cast<int32_t>(end);
  last.left_context_frames = left;
  last.right_context_frames = 0;
  out->push_back(last);
  return 0;
}

// Validates and sizes all ranges before the first decode, then appends their samples in the order
// given. The PCM is left empty on failure, even if earlier ranges were decoded.
int MixedVitsSynthesizer::DecodeLatentRanges(const Mat& latent,
                                             const std::vector<LatentRange>& ranges,
                                             std::vector<float>* pcm,
                                             int64_t* flowdec_us) {
  if (pcm == nullptr) {
    OFFLINE_TTS_LOG(kOfflineLogError, "PCM output must not be null");
    return -1;
  }
  if (flowdec_us != nullptr)
    *flowdec_us = 0;
  pcm->clear();
  const int32_t hop = model_->hop_length;
  if (!model_->IsLoaded() || hop < 1 || ranges.empty()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "latent ranges input is invalid");
    return -1;
  }
  uint64_t samples = 0;
  int64_t frames = 0;
  for (const LatentRange& range : ranges) {
    // For a reversed range the unsigned product wraps, but the order test below rejects that range
    // before the product is used.
    const uint64_t range_samples =
        static_cast<uint64_t>(hop) *
        static_cast<uint64_t>(static_cast<int64_t>(range.end_frame) - range.start_frame);
    if (range.start_frame < 0 || range.start_frame >= range.end_frame ||
        samples + range_samples > kMaxPcmSamples) {
      OFFLINE_TTS_LOG(kOfflineLogError, "latent range PCM size cannot be represented");
      return -1;
    }
    samples += range_samples;
    // Counts the frames that are kept; context frames are decoded but do not count toward the
    // limit.
    frames += range.end_frame - range.start_frame;
  }
  if (frames > MaxGroupFrames()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "latent ranges exceed the group limit of %.1f s",
                    max_group_audio_seconds_);
    return -1;
  }
  try {
    // Reserving the exact total means the appends below never reallocate, so running out of memory
    // for the PCM shows up here.
    pcm->reserve(samples);
  } catch (const std::bad_alloc&) {
    OFFLINE_TTS_LOG(kOfflineLogError, "failed to allocate the group PCM");
    return -1;
  }
  for (const LatentRange& range : ranges) {
    int64_t range_us = 0;
    const int code =
        DecodeLatentRange(latent, range.start_frame, range.end_frame, range.left_context_frames,
                          range.right_context_frames, pcm, &range_us);
    if (flowdec_us != nullptr)
      *flowdec_us += range_us;
    if (code != 0) {
      pcm->clear();
      return -1;
    }
  }
  return 0;
}

// Decodes the range plus its context and appends only the range's own samples. For start 5, end
// 10, left 3, right 0 in a 10-frame latent, the window is frames 2 to 10; with hop 256 that yields
// 2048 samples, of which the first 768 are skipped and 1280 kept. Existing content of pcm is
// preserved.
int MixedVitsSynthesizer::DecodeLatentRange(const Mat& latent,
                                            int32_t start,
                                            int32_t end,
                                            int32_t left,
                                            int32_t right,
                                            std::vector<float>* pcm,
                                            int64_t* flowdec_us) {
  if (flowdec_us != nullptr)
    *flowdec_us = 0;
  const int32_t hop = model_->hop_length;
  const int32_t channels = model_->hidden_channels();
  if (!model_->IsLoaded() || hop < 1 || latent.empty() || latent.dims != 2 ||
      latent.h != channels || latent.packing != 1 || latent.elemsize != kFloatBytes || start < 0 ||
      start >= end || end > latent.w || left < 0 || right < 0) {
    OFFLINE_TTS_LOG(kOfflineLogError, "latent range input is invalid");
    return -1;
  }
  // The context is clipped to the latent, and the sums are made in 64 bits so a large context
  // cannot overflow.
  const int32_t from = static_cast<int32_t>(std::max<int64_t>(int64_t{start} - left, 0));
  const int32_t to = static_cast<int32_t>(std::min<int64_t>(int64_t{end} + right, latent.w));
  const int32_t window = to - from;
  Mat input = latent;
  if (from != 0 || to != latent.w) {
    input = Mat();
    input.create(window, channels, kFloatBytes, nullptr);
    if (input.empty()) {
      OFFLINE_TTS_LOG(kOfflineLogError, "failed to allocate latent range tensor");
      return -1;
    }
    // Rows hold one channel each, so a window of frames is a separate slice of each row and needs
    // one copy per channel.
    for (int32_t c = 0; c < channels; ++c)
      memcpy(static_cast<float*>(input.data) + static_cast<size_t>(c) * window,
             static_cast<const float*>(latent.data) + static_cast<size_t>(c) * latent.w + from,
             static_cast<size_t>(window) * kFloatBytes);
  }
  Mat output;
  const auto started = std::chrono::steady_clock::now();
  const int code = model_->RunFlowDecoder(input, &output);
  if (flowdec_us != nullptr)
    *flowdec_us = ElapsedMicros(started);
  if (code != 0)
    return -1;

  uint64_t window_samples = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(hop), static_cast<uint64_t>(window),
                             &window_samples)) {
    OFFLINE_TTS_LOG(kOfflineLogError, "flow-decoder PCM size cannot be represented");
    return -1;
  }
  const char* name = "flow-decoder PCM";
  uint64_t per_channel = 0;
  uint64_t total = 0;
  if (ValidateFloatTensor(name, output, &per_channel, &total) != 0)
    return -1;
  if (pcm == nullptr) {
    OFFLINE_TTS_LOG(kOfflineLogError, "%s output must not be null", name);
    return -1;
  }
  const uint64_t offset = static_cast<uint64_t>(hop) * static_cast<uint64_t>(start - from);
  const uint64_t count = static_cast<uint64_t>(hop) * static_cast<uint64_t>(end - start);
  // The decoder must return exactly hop samples per window frame, or the trim offsets would point
  // at the wrong audio. Testing total < offset first keeps the unsigned subtraction from wrapping.
  if (total != window_samples || total < offset || total - offset < count ||
      pcm->size() + count > kMaxPcmSamples) {
    OFFLINE_TTS_LOG(kOfflineLogError, "%s tensor range is invalid", name);
    return -1;
  }
  // Read through FlatAt because the output may be split into padded channels, which a single block
  // copy would carry along.
  for (uint64_t k = offset; k < offset + count; ++k)
    pcm->push_back(FlatAt(output, per_channel, k));
  return 0;
}

}  // namespace sonaric
