/*
 * Runs echo cancellation and noise suppression on one 20 ms frame at a time. The capture and the
 * far end are converted to mono at 48 or 32 kHz; at 48 kHz the signal is split and only its lowest
 * band, 16 kHz wide in sample rate, goes through the linear filter and the post-processor, while
 * at 32 kHz the whole signal does. The AI noise filters run after that, and the result is
 * converted back to the capture's format. Setters store state that the next processed frame reads,
 * and the frame counter that times convergence is advanced by a separate call, not by processing.
 */
#include "src/aecns/zel_aecns_impl.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "src/aecns/zel_linear_filter_amdf.h"
#include "src/aecns/zel_linear_filter_mdf.h"
#include "src/aecns/zel_linear_filter_smdf.h"
#include "src/aecns/zel_post_processor.h"
#include "src/ains/ains_processor.h"
#include "src/common/activity_detector.h"
#include "src/common/audio_ring_buffer.h"
#include "src/common/audio_utils.h"
#include "src/common/band_splitter.h"
#include "src/common/high_pass_filter.h"
#include "src/common/zel_ai_processor.h"
#include "src/common/zel_log.h"
#include "src/common/zel_resampler.h"

namespace {

// In 48 kHz mode one 20 ms frame of 960 samples splits into three bands of 320 samples, each at
// this rate.
constexpr int32_t kBandRate = 16000;
constexpr int32_t kBandLength = 320;
// Zero samples in the top-band delay after a reset: the lag of the top band
// behind the two lower bands (12 ms at the band rate).
constexpr int32_t kTopBandLag = 192;

// Milliseconds for the log lines, at 20 ms a frame. The counter stands still while echo
// cancellation is disabled, so this is not the running time of the stream.
int32_t Pts(const ZelAecAnsCore* core) {
  return core->frame_count * 20;
}

// Converts |frames| frames into exactly |want| mono or |channels| frames of
// |dst|: the rate converter may deliver a frame more or less than the
// nominal count, so a short result is padded with its last sample.
void ConvertExact(ZelResampler* converter,
                  const int16_t* src,
                  int32_t in_rate,
                  int32_t in_channels,
                  int32_t frames,
                  int32_t out_rate,
                  int32_t out_channels,
                  int16_t* dst,
                  int32_t want) {
  // Room for the converter's frame of overshoot: it writes up to
  // frames × out_rate / in_rate + 1 frames.
  int16_t converted[kZelAecAnsMaxSamples + 2 * 2];
  // Counted in frames, not samples, so that stereo output gets half as many.
  const int32_t capacity = (kZelAecAnsMaxSamples + 2 * 2) / out_channels;
  int32_t got = 0;
  // The bound is checked before the call because the converter is given no buffer size. The
  // product is taken in 64 bits; for example 882 frames from 44100 to 48000 Hz need 960 + 1. With
  // no input frames, or too many, got stays 0 and the output becomes silence.
  if (frames > 0 && static_cast<int64_t>(frames) * out_rate / in_rate + 1 <= capacity)
    got = ZelResampler_Process(converter, src, in_rate, in_channels, frames, out_rate, out_channels,
                               converted);
  // A negative result counts as nothing delivered, and a frame beyond want is dropped so that dst
  // is never overrun.
  got = std::min(std::max(got, 0), want);
  memcpy(dst, converted, sizeof(int16_t) * got * out_channels);
  // Repeats the last frame channel by channel rather than dropping to zero, which would click. If
  // the converter delivers 319 of 320 frames, frame 319 repeats frame 318.
  for (int32_t i = got; i < want; ++i) {
    for (int32_t c = 0; c < out_channels; ++c)
      dst[i * out_channels + c] = got > 0 ? converted[(got - 1) * out_channels + c] : 0;
  }
}

// At most one of the three filters exists, the one chosen at creation; the other pointers are
// null.
void ResetLinearFilter(ZelAecAnsCore* core) {
  ZelLinearFilterMdf_Reset(core->mdf);
  ZelLinearFilterAmdf_Reset(core->amdf);
  ZelLinearFilterSmdf_Reset(core->smdf);
}

// Handles exactly one block of block_size samples. For a type outside 0 to 2 error and echo would
// stay unwritten, so ProcessLowband calls this only when a filter exists.
void RunLinearFilter(ZelAecAnsCore* core,
                     const float* capture,
                     const float* far,
                     float* error,
                     float* echo) {
  switch (core->linear_filter_type) {
    case 0:
      ZelLinearFilterMdf_Process(core->mdf, capture, far, error, echo);
      break;
    case 1:
      ZelLinearFilterAmdf_Process(core->amdf, capture, far, error, echo);
      break;
    case 2:
      ZelLinearFilterSmdf_Process(core->smdf, capture, far, error, echo);
      break;
    default:
      break;
  }
}

// The delay is in samples of the processed band, the unit in which far_history is read and moved.
// Without a linear filter it is 0, so the far end then reaches the post-processor unshifted.
int32_t LinearFilterDelay(const ZelAecAnsCore* core) {
  switch (core->linear_filter_type) {
    case 0:
      return ZelLinearFilterMdf_GetDelay(core->mdf);
    case 1:
      return ZelLinearFilterAmdf_GetDelay(core->amdf);
    case 2:
      return ZelLinearFilterSmdf_GetDelay(core->smdf);
    default:
      return 0;
  }
}

// The linear filter, the convergence decisions and the post-processor on the
// processed band: |n| samples of capture and far end in, |n| out.
void ProcessLowband(ZelAecAnsCore* core,
                    const float* capture,
                    const float* far,
                    float* out,
                    int32_t n) {
  float filter_in[kZelAecAnsMaxSamples];
  float error[kZelAecAnsMaxSamples];
  float echo[kZelAecAnsMaxSamples];
  float delayed_far[kZelAecAnsMaxSamples];

  // Type 1 works on the unfiltered capture. For the other types the high-pass filter runs even
  // with echo cancellation off, where its result is overwritten below, so its state follows the
  // signal across a switch.
  if (core->linear_filter_type == 1)
    memcpy(filter_in, capture, sizeof(float) * n);
  else
    ZelHighPassFilter_Process(core->high_pass, capture, n, filter_in);

  if (core->aec_enable != 0) {
    const bool has_filter = core->block_size > 0 && (core->mdf || core->amdf || core->smdf);
    if (has_filter) {
      // The block sizes divide the frame without a rest: 320 samples make 5 blocks of 64 or 4 of
      // 80, and 640 make 5 of 128 or 4 of 160. A block size that did not would leave the tail of
      // error and echo unset.
      for (int32_t start = 0; start + core->block_size <= n; start += core->block_size)
        RunLinearFilter(core, filter_in + start, far + start, error + start, echo + start);
    } else {
      // No linear filter: the error is the filter input, nothing is cancelled.
      memcpy(error, filter_in, sizeof(float) * n);
      memset(echo, 0, sizeof(float) * n);
    }
    // Written before the read below, so that even at delay 0 the n samples just received are there
    // to be read.
    ZelRingBuffer_WriteAudioData(core->far_history, far, n);
    // The delay is looked up on every tenth count of the frame counter, which limits how often the
    // far-end reference can jump.
    if (core->frame_count % 10 == 0) {
      const int32_t delay = LinearFilterDelay(core);
      if (delay != core->filter_delay) {
        // Moves by the difference, since the read position already lags by the old delay. A delay
        // growing from 64 to 192 moves it by -128, back to older samples. filter_delay has to
        // record what was applied, or the next correction would start from a wrong offset.
        ZelRingBuffer_MoveReadPosition(core->far_history, core->filter_delay - delay);
        core->filter_delay = delay;
      }
    }
    ZelRingBuffer_ReadAudioData(core->far_history, delayed_far, n);
  } else if (n > 0) {
    // With echo cancellation off the post-processor gets the plain capture as both filter input
    // and error, and silence as far end and echo. far_history is neither written nor read here, so
    // its lag is kept for when cancellation returns.
    memset(delayed_far, 0, sizeof(float) * n);
    memset(echo, 0, sizeof(float) * n);
    memcpy(filter_in, capture, sizeof(float) * n);
    memcpy(error, capture, sizeof(float) * n);
  }

  // Level -1, the value after creation, hides the far end and the echo from the post-processor.
  // The linear filter has already run above, so it keeps adapting and its error signal is still
  // used.
  if (core->nlp_level == -1) {
    memset(delayed_far, 0, sizeof(float) * n);
    memset(echo, 0, sizeof(float) * n);
  }

  // Each pass that reports activity adds half, so a frame adds at most 1.0 and far_activity can be
  // compared with the frame limits below.
  for (int pass = 0; pass < 2; ++pass) {
    if (ZelActivityDetector_Process(core->far_activity_detector, far, n) == 1)
      core->far_activity += 0.5f;
  }

  // Convergence mute and the early phase of the post-processor: a fixed
  // number of frames after the far end first became usable, or until enough
  // far-end activity was seen.
  const int32_t long_frames = core->linear_filter_type == 1 ? 30 : 50;
  // Limits in 20 ms frames: 50 and 25 are 1 s and 0.5 s, and type 1 gets shorter ones of 30 and
  // 15.
  const int32_t short_frames = core->linear_filter_type == 1 ? 15 : 25;
  const float e = static_cast<float>(long_frames);
  const float g = static_cast<float>(short_frames);
  // A start of -1 means that the far end has not been usable yet. The age computed next has no
  // meaning then, so both decisions below test this flag as well.
  const bool known = core->convergence_start >= 0;
  const int32_t age = core->frame_count - core->convergence_start;
  const float activity = core->far_activity;
  bool mute = false;
  // At levels 0 to 2 the mute ends as soon as either limit is passed. With type 0 and level 1 it
  // holds while the age is at most 100 frames and the activity at most 50; a far end active in
  // every frame therefore ends it after about 1 s instead of 2 s. Other levels look at the age
  // alone.
  switch (core->nlp_level) {
    case 1:
    case 2:
      mute = known && age <= 2 * long_frames && activity <= e;
      break;
    case 0:
      mute = known && age <= 2 * short_frames && activity <= g;
      break;
    default:
      mute = known && age <= long_frames;
      break;
  }
  mute = mute && core->convergence_mute_enable == 1;
  const int32_t mute_state = mute ? 1 : 0;
  ZelPostProcessor_SetConvergenceMute(core->post_processor, mute_state);
  // The state is stored to log transitions only; the post-processor has been told the current
  // value above in any case.
  if (mute_state != core->convergence_mute_state) {
    ZEL_LOG(kZelLogPlain, "post process: pts %d ms, convergence mute state %d -> %d", Pts(core),
            core->convergence_mute_state, mute_state);
    core->convergence_mute_state = mute_state;
  }

  // Unlike the mute, the early phase also covers the time before the far end is known, and does
  // not depend on convergence_mute_enable. Level 1 stretches it the most: with type 0 up to an age
  // of 300 frames and an activity of 150, three times the mute's limits.
  bool early = !known;
  switch (core->nlp_level) {
    case 0:
      early = early || (age <= 2 * short_frames && activity <= g);
      break;
    case 1:
      early = early || (age <= 6 * long_frames && activity <= 3 * e);
      break;
    case 2:
      early = early || (age <= 2 * long_frames && activity <= e);
      break;
    default:
      early = early || age <= long_frames;
      break;
  }
  ZelPostProcessor_SetEarlyPhase(core->post_processor, early ? 1 : 0);

  // Level 3 ignores delay jitter. This and the two settings above are made before the processing
  // call so that they apply to this frame.
  ZelPostProcessor_SetJitter(core->post_processor,
                             (core->jitter_state == 1 && core->nlp_level != 3) ? 1 : 0);
  ZelPostProcessor_Process(core->post_processor, filter_in, error, delayed_far, echo, out, n);

  // Checked after processing, so that the activity found in this frame counts. The start is set
  // once and stays until a reset; the mute can therefore begin with the next frame at the
  // earliest.
  if (core->convergence_start < 0 &&
      (ZelPostProcessor_GetFarActive(core->post_processor) == 1 || core->far_activity > 0.0f))
    core->convergence_start = core->frame_count;
}

// The type picks one handle, with the same numbers that ZelAecAnsCore_SetAiNsType enables; other
// types leave the bands as they are. The samples lie band after band, kBandLength apart, and are
// changed in place.
void RunAiNoiseFilter48k(ZelAecAnsCore* core, int16_t* bands, int32_t n) {
  if (core->ai_ns_off != 0)
    return;
  ZelAiProcessor* handle = nullptr;
  switch (core->ai_ns_type) {
    case 8:
      handle = core->df2_meeting_handle;
      break;
    case 7:
      handle = core->df2_asr_handle;
      break;
    case 6:
      handle = core->percepnet_handle;
      break;
    default:
      return;
  }
  ZelAinsProcessor_Process(handle, bands, n, kBandLength);
}

// The echo level is passed on only while the delay is reported stable; otherwise the filter gets
// 0. The level has to be set before the processing call that uses it.
void RunMeetingFilter32k(ZelAecAnsCore* core, int16_t* block, int32_t n) {
  float level = 0.0f;
  if (core->stable_state == 1)
    ZelPostProcessor_GetEchoLevelDb(core->post_processor, &level);
  ZelAinsProcessor_SetLevelDbfs(core->df2_meeting_handle, level);
  ZelAinsProcessor_Process32khz(core->df2_meeting_handle, block, n);
}

// Runs at most one filter on the block, in place. The meeting filter (type 8) needs extra care
// when the type changes, because it can still hold frames from before the switch.
void RunAiNoiseFilter32k(ZelAecAnsCore* core, int16_t* block, int32_t n) {
  if (core->ai_ns_off != 0)
    return;
  if (core->ai_ns_type == 8) {
    RunMeetingFilter32k(core, block, n);
    return;
  }
  ZelAiProcessor* other = core->ai_ns_type == 7   ? core->df2_asr_handle
                          : core->ai_ns_type == 6 ? core->percepnet_handle
                                                  : nullptr;
  // Asked before choosing a path, since held frames matter both when no filter follows and when
  // another one does.
  const bool holding = ZelAinsProcessor_GetPendingFrames(core->df2_meeting_handle) > 0;
  if (!other) {
    // The meeting filter holds output back; after a switch away from it to
    // no filter its held frames are drained.
    if (holding)
      RunMeetingFilter32k(core, block, n);
    return;
  }
  // A switch to another filter runs that filter instead. The meeting
  // filter's held frames are dropped now: kept, a later drain would replay
  // them out of their time, long after the switch.
  if (holding)
    ZelAiProcessor_Reset(core->df2_meeting_handle);
  ZelAinsProcessor_Process32khz(other, block, n);
}

}  // namespace

// Builds a core for 48 kHz, or for 32 kHz when use_32k is non-zero. Returns null if a required
// part cannot be created, after releasing those already made. Echo cancellation starts disabled,
// as the zero-filled block leaves aec_enable at 0.
ZelAecAnsCore* ZelAecAnsCore_Create(int32_t use_32k, int32_t linear_filter_type) {
  auto* core = static_cast<ZelAecAnsCore*>(calloc(1, sizeof(ZelAecAnsCore)));
  if (!core)
    return nullptr;
  core->full_rate = use_32k != 0 ? 32000 : 48000;
  // At 48 kHz only the lowest band is processed, so the filters are built for 16 kHz; at 32 kHz
  // they are built for the full rate.
  const int32_t processing_rate = use_32k != 0 ? 32000 : kBandRate;
  const int32_t post_frame = processing_rate / 50;
  core->linear_filter_type = linear_filter_type;
  core->nlp_level = -1;
  core->ai_ns_type = -1;
  bool ok = true;
  // Each step runs only if the ones before it succeeded. After a failure the remaining pointers
  // are still null from calloc, which is what lets the single cleanup path below work.
  ok = ok && (core->far_activity_detector = ZelActivityDetector_Create()) != nullptr;
  ok = ok && (core->high_pass = ZelHighPassFilter_Create(processing_rate)) != nullptr;
  // Sized by the full rate: 48000 samples hold 1.5 s in 32 kHz mode, and 72000 hold 4.5 s of the
  // 16 kHz band in 48 kHz mode.
  ok = ok && (core->far_history = ZelRingBuffer_Create(static_cast<size_t>(core->full_rate) * 3 / 2,
                                                       sizeof(float))) != nullptr;
  if (ok) {
    // Without it the top band passes undelayed; not worth failing for.
    core->top_band_delay =
        ZelRingBuffer_Create(static_cast<size_t>(core->full_rate) / 10, sizeof(int16_t));
  }
  if (ok) {
    // Types 0 and 2 use blocks of 4 ms (64 samples at 16 kHz, 128 at 32 kHz) and type 1 blocks of
    // 5 ms (80 or 160). Any other type creates no filter and leaves the block size at 0, which
    // ProcessLowband takes as nothing to cancel with.
    switch (linear_filter_type) {
      case 0:
        core->block_size = processing_rate / 250;
        ok = (core->mdf = ZelLinearFilterMdf_Create(core->block_size, processing_rate)) != nullptr;
        break;
      case 1:
        core->block_size = processing_rate / 200;
        ok = (core->amdf = ZelLinearFilterAmdf_Create(core->block_size)) != nullptr;
        break;
      case 2:
        core->block_size = processing_rate / 250;
        ok =
            (core->smdf = ZelLinearFilterSmdf_Create(core->block_size, processing_rate)) != nullptr;
        break;
      default:
        core->block_size = 0;
        break;
    }
  }
  ok = ok && (core->post_processor = ZelPostProcessor_Create(post_frame, processing_rate,
                                                             linear_filter_type)) != nullptr;
  ok = ok && (core->band_splitter = ZelBandSplitter_Create(kBandLength)) != nullptr;
  ok = ok && (core->near_converter = ZelResampler_Create()) != nullptr;
  ok = ok && (core->output_converter = ZelResampler_Create()) != nullptr;
  ok = ok && (core->far_converter = ZelResampler_Create()) != nullptr;
  ok = ok && (core->far_band_converter = ZelResampler_Create()) != nullptr;
  ok = ok && (core->percepnet_handle = ZelAiProcessor_Create()) != nullptr;
  ok = ok && (core->df2_asr_handle = ZelAiProcessor_Create()) != nullptr;
  ok = ok && (core->df2_meeting_handle = ZelAiProcessor_Create()) != nullptr;
  if (!ok) {
    ZelAecAnsCore_Free(core);
    return nullptr;
  }
  // Needed even for a new core: it sets convergence_start to -1, where the zero from calloc would
  // mean a far end known since frame 0, and it fills the top-band delay with its lag.
  ZelAecAnsCore_Reset(core);
  return core;
}

// Also releases a partly built core, so parts may be null here. Filters and the post-processor
// belong to the core, and pointers obtained from it end with this call.
void ZelAecAnsCore_Free(ZelAecAnsCore* core) {
  if (!core)
    return;
  free(core->far_activity_detector);
  ZelHighPassFilter_Free(core->high_pass);
  ZelRingBuffer_Free(core->far_history);
  ZelRingBuffer_Free(core->top_band_delay);
  ZelLinearFilterMdf_Free(core->mdf);
  ZelLinearFilterAmdf_Free(core->amdf);
  ZelLinearFilterSmdf_Free(core->smdf);
  ZelPostProcessor_Free(core->post_processor);
  ZelBandSplitter_Free(core->band_splitter);
  ZelResampler_Free(core->near_converter);
  ZelResampler_Free(core->output_converter);
  ZelResampler_Free(core->far_converter);
  ZelResampler_Free(core->far_band_converter);
  ZelAiProcessor_Free(core->percepnet_handle);
  ZelAiProcessor_Free(core->df2_asr_handle);
  ZelAiProcessor_Free(core->df2_meeting_handle);
  free(core);
}

// Clears the signal state but keeps the settings, such as the suppression level, the AI type and
// the enable flags. The band splitter and the rate converters are not reset.
void ZelAecAnsCore_Reset(ZelAecAnsCore* core) {
  if (!core)
    return;
  core->frame_count = 0;
  core->convergence_start = -1;
  ZelActivityDetector_Reset(core->far_activity_detector);
  core->far_activity = 0.0f;
  core->convergence_mute_state = 0;
  core->jitter_state = 0;
  core->near_rate = 0;
  ZelHighPassFilter_Reset(core->high_pass);
  // Goes together with emptying far_history below: a delay kept from before would make the next
  // correction move the read position relative to a lag that no longer exists.
  core->filter_delay = 0;
  ZelRingBuffer_Reset(core->far_history);
  ZelRingBuffer_Reset(core->top_band_delay);
  const int16_t zeros[kTopBandLag] = {};
  // The delay line starts with 192 samples, and each frame then writes 320 and reads 320, so the
  // lag stays at 192 samples.
  ZelRingBuffer_WriteAudioData(core->top_band_delay, zeros, kTopBandLag);
  ResetLinearFilter(core);
  ZelPostProcessor_Reset(core->post_processor);
  ZelAiProcessor_Reset(core->percepnet_handle);
  ZelAiProcessor_Reset(core->df2_asr_handle);
  ZelAiProcessor_Reset(core->df2_meeting_handle);
}

// Processes one frame; out receives capture_frames frames in the capture's own rate and channel
// count. The frame counter is left alone, see ZelAecAnsCore_CountFrame.
void ZelAecAnsCore_Process(ZelAecAnsCore* core,
                           const int16_t* capture,
                           int32_t capture_rate,
                           int32_t capture_channels,
                           int32_t capture_frames,
                           const int16_t* far,
                           int32_t far_rate,
                           int32_t far_channels,
                           int32_t far_frames,
                           int16_t* out) {
  // Invalid arguments return with out unwritten. The sample limits protect the fixed arrays below.
  // A far end of zero frames is accepted and becomes silence, while the capture needs at least one
  // frame.
  if (!core || !capture || !far || !out || !core->post_processor || capture_rate <= 0 ||
      far_rate <= 0 || capture_channels < 1 || capture_channels > 2 || far_channels < 1 ||
      far_channels > 2 || capture_frames <= 0 || far_frames < 0 ||
      capture_frames * capture_channels > kZelAecAnsMaxSamples ||
      far_frames * far_channels > kZelAecAnsMaxSamples)
    return;
  int16_t near_full[kZelAecAnsMaxSamples];
  int16_t far_full[kZelAecAnsMaxSamples];
  int16_t scratch[kZelAecAnsMaxSamples];
  float near_float[kZelAecAnsMaxSamples];
  float far_float[kZelAecAnsMaxSamples];
  float out_float[kZelAecAnsMaxSamples];

  // 20 ms at the full rate: 960 or 640 samples, whatever the incoming lengths were.
  const int32_t n = core->full_rate / 50;
  ConvertExact(core->near_converter, capture, capture_rate, capture_channels, capture_frames,
               core->full_rate, 1, near_full, n);
  ConvertExact(core->far_converter, far, far_rate, far_channels, far_frames, core->full_rate, 1,
               far_full, n);
  core->near_rate = capture_rate;

  if (core->full_rate == 48000) {
    int16_t* bands = scratch;
    // Lays the three bands one after the other: low at 0, middle at 320, top at 640.
    ZelBandSplitter_Analyze(core->band_splitter, near_full, n, bands);
    int16_t far_band[kZelAecAnsMaxSamples] = {};
    // The far end needs no upper bands, since only the lowest one is compared with the capture, so
    // it is converted down from 960 to 320 samples instead of being split.
    ConvertExact(core->far_band_converter, far_full, core->full_rate, 1, n, kBandRate, 1, far_band,
                 kBandLength);
    int16_to_float_scaled(bands, near_float, kBandLength, 1.0f);
    int16_to_float_scaled(far_band, far_float, kBandLength, 1.0f);
    ProcessLowband(core, near_float, far_float, out_float, kBandLength);
    // The processed low band replaces the original in place, ready for the AI filter and the
    // synthesis.
    float_to_int16_scaled(out_float, bands, kBandLength, 1.0f);

    // Read after ProcessLowband, as the gain for the upper bands comes from the post-processor
    // that has just run on the low band.
    const float gain = ZelPostProcessor_GetHighBandGain(core->post_processor);
    if (n >= 2 * kBandLength) {
      ZelPostProcessor_ProcessMiddleBand(core->post_processor, bands + kBandLength,
                                         bands + kBandLength, kBandLength, gain);
    }
    if (n >= 3 * kBandLength) {
      int16_t* top = bands + 2 * kBandLength;
      // Without the delay line the top band goes on unshifted. With it, writing first makes sure
      // that a full band can be read back.
      if (core->top_band_delay) {
        ZelRingBuffer_WriteAudioData(core->top_band_delay, top, kBandLength);
        ZelRingBuffer_ReadAudioData(core->top_band_delay, top, kBandLength);
      }
      float top_float[kBandLength];
      int16_to_float_scaled(top, top_float, kBandLength, 1.0f);
      // The top band gets no processing of its own apart from the gain, applied in the conversion
      // back to integers.
      float_to_int16_scaled(top_float, top, kBandLength, gain);
    }
    // Comes after the top-band delay, so that the filter sees the bands aligned with each other,
    // and before the synthesis, because it works on separate bands.
    RunAiNoiseFilter48k(core, bands, n);
    ZelBandSplitter_Synthesize(core->band_splitter, bands, n, near_full);
  } else {
    // At 32 kHz there is no band split: all 640 samples go through the filters, so no upper-band
    // gain is needed.
    int16_to_float_scaled(near_full, near_float, n, 1.0f);
    int16_to_float_scaled(far_full, far_float, n, 1.0f);
    ProcessLowband(core, near_float, far_float, out_float, n);
    float_to_int16_scaled(out_float, near_full, n, 1.0f);
    RunAiNoiseFilter32k(core, near_full, n);
  }

  // The same mono signal serves all output channels, and the frame count matches the input
  // exactly, for instance 882 frames for a 44100 Hz capture.
  ConvertExact(core->output_converter, near_full, core->full_rate, 1, n, capture_rate,
               capture_channels, out, capture_frames);
}

// The clock for the convergence limits, the delay lookup and the log times. Processing does not
// advance it, so the caller has to call this once per frame; while echo cancellation is disabled
// it stands still.
void ZelAecAnsCore_CountFrame(ZelAecAnsCore* core) {
  if (core && core->aec_enable != 0)
    ++core->frame_count;
}

// Starts the convergence period from outside, before ProcessLowband has seen far-end activity.
// Later calls change nothing, and a flag of 0 does not take the start back.
void ZelAecAnsCore_SetDelayKnown(ZelAecAnsCore* core, int32_t flag) {
  if (core && flag == 1 && core->convergence_start < 0)
    core->convergence_start = core->frame_count;
}

// After a delay change the learned echo path no longer fits, so the linear filter starts over. The
// post-processor, far_history and the convergence start are kept; the regular lookup picks up the
// filter's new delay.
void ZelAecAnsCore_SetDelayChangedState(ZelAecAnsCore* core, int32_t flag) {
  if (!core || flag != 1)
    return;
  ZEL_LOG(kZelLogLinearFilterReset,
          "delay compenstate: pts %d ms, reset linear filter because of delay change/compensate",
          Pts(core));
  ResetLinearFilter(core);
}

void ZelAecAnsCore_SetDelayJitterState(ZelAecAnsCore* core, int32_t flag) {
  if (!core)
    return;
  // Jitter counts only while both sides are active. The AI echo flag can stand in for the far-end
  // activity, but the near-end activity is always required.
  const bool far_side =
      core->ai_echo_flag == 1 || ZelPostProcessor_GetFarActive(core->post_processor) == 1;
  const int32_t jitter =
      (flag == 1 && far_side && ZelPostProcessor_GetNearActive(core->post_processor) == 1) ? 1 : 0;
  if (jitter != core->jitter_state) {
    ZEL_LOG(kZelLogDelayJitter, "delay compenstate: pts %d ms, %s delay jitter", Pts(core),
            jitter ? "start" : "stop");
    core->jitter_state = jitter;
  }
}

// Read by RunMeetingFilter32k, which passes on the echo level only when this is 1.
void ZelAecAnsCore_SetStableState(ZelAecAnsCore* core, int32_t value) {
  if (core)
    core->stable_state = value;
}

// Controls the linear filter and the frame counter. Noise suppression goes on when it is 0.
void ZelAecAnsCore_SetAecEnable(ZelAecAnsCore* core, int32_t value) {
  if (core)
    core->aec_enable = value;
}

void ZelAecAnsCore_SetGainOffset(ZelAecAnsCore* core, float value) {
  if (core)
    ZelPostProcessor_SetGainOffset(core->post_processor, value);
}

// Goes to the post-processor and to the meeting filter, but not to the other two AI filters.
void ZelAecAnsCore_SetMusicResult(ZelAecAnsCore* core, float value) {
  if (!core)
    return;
  ZelPostProcessor_SetMusicResult(core->post_processor, value);
  ZelAinsProcessor_SetMusicProbability(core->df2_meeting_handle, value);
}

// Only a real change resets the post-processor, so repeating the same level does not disturb a
// running stream. The reset comes before the new level is applied. The mute and early-phase limits
// follow the level from the next frame on.
void ZelAecAnsCore_SetNlpLevel(ZelAecAnsCore* core, int32_t level) {
  if (!core || !core->post_processor)
    return;
  if (level != core->nlp_level)
    ZelPostProcessor_Reset(core->post_processor);
  core->nlp_level = level;
  ZelPostProcessor_SetNlpLevel(core->post_processor, level);
}

void ZelAecAnsCore_SetClassicNsLevel(ZelAecAnsCore* core, int32_t level) {
  if (core)
    ZelPostProcessor_SetClassicNsLevel(core->post_processor, level);
}

// Enables the one filter that matches 6, 7 or 8 and disables the rest; any other type disables all
// three. The numbers must agree with the choices in RunAiNoiseFilter48k and RunAiNoiseFilter32k.
void ZelAecAnsCore_SetAiNsType(ZelAecAnsCore* core, int32_t type) {
  if (!core || !core->post_processor)
    return;
  core->ai_ns_type = type;
  ZelAinsProcessor_SetEnabled(core->percepnet_handle, type == 6 ? 1 : 0);
  ZelAinsProcessor_SetEnabled(core->df2_asr_handle, type == 7 ? 1 : 0);
  ZelAinsProcessor_SetEnabled(core->df2_meeting_handle, type == 8 ? 1 : 0);
  ZelPostProcessor_SetAiNsType(core->post_processor, type);
}

void ZelAecAnsCore_SetDccrnModelPaths(ZelAecAnsCore* core,
                                      const char* model_file_path,
                                      const char* proto_file_path) {
  if (core)
    ZelPostProcessor_SetDccrnModelPaths(core->post_processor, model_file_path, proto_file_path);
}

void ZelAecAnsCore_SetPercepnetModelPath(ZelAecAnsCore* core, const char* model_file_path) {
  if (core)
    ZelAinsProcessor_SetModelFilePath(core->percepnet_handle, model_file_path, "");
}

void ZelAecAnsCore_SetDf2AsrModelPaths(ZelAecAnsCore* core,
                                       const char* model_file_path,
                                       const char* proto_file_path) {
  if (core)
    ZelAinsProcessor_SetModelFilePath(core->df2_asr_handle, model_file_path, proto_file_path);
}

void ZelAecAnsCore_SetDf2MeetingModelPaths(ZelAecAnsCore* core,
                                           const char* model_file_path,
                                           const char* proto_file_path) {
  if (core)
    ZelAinsProcessor_SetModelFilePath(core->df2_meeting_handle, model_file_path, proto_file_path);
}

void ZelAecAnsCore_SetAdaptiveAnsMode(ZelAecAnsCore* core, int32_t mode) {
  if (core)
    ZelPostProcessor_SetAdaptiveAnsMode(core->post_processor, mode);
}

void ZelAecAnsCore_SetFarFieldThreshold(ZelAecAnsCore* core, float value) {
  if (core)
    ZelPostProcessor_SetFarFieldThreshold(core->post_processor, value);
}

// Of the AI noise filters only the meeting filter takes this setting.
void ZelAecAnsCore_SetWeakSuppress(ZelAecAnsCore* core, int32_t flag) {
  if (!core || !core->post_processor)
    return;
  ZelPostProcessor_SetWeakSuppress(core->post_processor, flag);
  ZelAinsProcessor_SetWeakSuppress(core->df2_meeting_handle, flag);
}

void ZelAecAnsCore_SetAiEchoModelPaths(ZelAecAnsCore* core,
                                       const char* model_file_path,
                                       const char* proto_file_path,
                                       int32_t aiec_version) {
  if (core)
    ZelPostProcessor_SetAiEchoModelPaths(core->post_processor, model_file_path, proto_file_path,
                                         aiec_version);
}

void ZelAecAnsCore_SetPostOption(ZelAecAnsCore* core, int32_t value) {
  if (core)
    ZelPostProcessor_SetPostOption(core->post_processor, value);
}

void ZelAecAnsCore_SetConvergenceMuteEnable(ZelAecAnsCore* core, int32_t value) {
  if (core)
    core->convergence_mute_enable = value;
}

void ZelAecAnsCore_SetAiEchoFlag(ZelAecAnsCore* core, int32_t value) {
  if (core)
    core->ai_echo_flag = value;
}

// A non-zero flag makes both RunAiNoiseFilter functions return at once, and the post-processor is
// told as well. The selected type is kept for when the flag returns to 0.
void ZelAecAnsCore_SetAiNsOff(ZelAecAnsCore* core, int32_t flag) {
  if (!core)
    return;
  core->ai_ns_off = flag;
  ZelPostProcessor_SetAiPathOff(core->post_processor, flag);
}

// Hands ready-made filter objects to their owners. Slots are numbered from 1 while the array
// starts at 0, hence the slot - 1.
void ZelAecAnsCore_InstallAiFilters(ZelAecAnsCore* core, const ZelAecAnsCoreAiFilters* filters) {
  if (!core || !filters)
    return;
  // Each takes the object over only when it is new and non-null.
  for (int32_t slot = 1; slot <= kZelPostAiecSlots; ++slot) {
    if (filters->aiec[slot - 1])
      ZelPostProcessor_InstallAiecFilter(core->post_processor, slot, filters->aiec[slot - 1]);
  }
  if (filters->dccrn)
    ZelPostProcessor_InstallDccrnFilter(core->post_processor, filters->dccrn);
  ZelAiProcessor_SetFilter(core->percepnet_handle, filters->percepnet);
  ZelAiProcessor_SetFilter(core->df2_asr_handle, filters->df2_asr);
  ZelAiProcessor_SetFilter(core->df2_meeting_handle, filters->df2_meeting);
}

// Like the getters below, leaves the output as it was when either pointer is null, so callers
// should initialise it.
void ZelAecAnsCore_GetAecEnable(const ZelAecAnsCore* core, int32_t* out) {
  if (core && out)
    *out = core->aec_enable;
}

void ZelAecAnsCore_GetNlpLevel(const ZelAecAnsCore* core, int32_t* out) {
  if (core && out)
    *out = core->nlp_level;
}

void ZelAecAnsCore_GetConvergenceMuteEnable(const ZelAecAnsCore* core, int32_t* out) {
  if (core && out)
    *out = core->convergence_mute_enable;
}

// The core keeps ownership; the pointer must not be freed and is valid until ZelAecAnsCore_Free.
ZelPostProcessor* ZelAecAnsCore_GetPostProcessor(const ZelAecAnsCore* core) {
  return core ? core->post_processor : nullptr;
}

void ZelAecAnsCore_GetDetectorFeed(ZelAecAnsCore* core,
                                   int16_t* samples,
                                   int32_t* count,
                                   int32_t* rate) {
  if (core)
    ZelPostProcessor_GetDetectorFeed(core->post_processor, samples, count, rate);
}
