/*
 * Converts playout and capture to one format, queues each in a ring, measures the delay between
 * them and hands back the playout frame that belongs to each capture frame. PushFarEnd just fills
 * the far ring; Process does the rest in one pass: estimate, choose the compensation, copy the
 * reference out. The far ring's read position serves two users, the estimator, which consumes
 * samples, and the reference copy, which must put the position back. The two frame counters decide
 * when the streams start together. The remaining calls pass settings and results between the
 * caller and the one estimator chosen at creation.
 */
#include "src/delay/delay_aligner.h"

#include <stdlib.h>
#include <string.h>

#include "src/common/audio_ring_buffer.h"
#include "src/common/audio_utils.h"
#include "src/common/resample_core_ex.h"
#include "src/common/zel_log.h"
#include "src/common/zel_resampler.h"
#include "src/delay/delay_estimator_afp.h"
#include "src/delay/delay_estimator_gccphat.h"

namespace {

// Nominal frame length: log timestamps and min_block rest on it, whatever frame count the caller
// passes.
constexpr int32_t kFrameMs = 20;
constexpr int32_t kMaxFarChannels = 8;
// The fingerprint estimator's hop is about 11.6 ms; 15 ms less than its
// estimate keeps the reference from arriving after the echo.
constexpr float kFingerprintMarginMs = 15.0f;

// Output frames a conversion of |frames| from |in_rate| to |out_rate| may
// give at most (the converters' own bound).
int64_t ConvertedFramesBound(int32_t frames, int32_t in_rate, int32_t out_rate) {
  // For example 160 frames from 16 kHz to 48 kHz give 480 + 1 = 481. The product is taken in 64
  // bits because a large frame count times the rate would not fit in 32.
  return in_rate == out_rate ? frames : static_cast<int64_t>(frames) * out_rate / in_rate + 1;
}

// Time is counted in capture frames, so the first frame after a reset is logged as 20 ms. The logs
// are its one use.
int32_t PresentationMs(const ZelDelayAligner* aligner) {
  return aligner->near_frame_count * kFrameMs;
}

// The delay the compensation follows, in ms.
float CompensationDelayMs(const ZelDelayAligner* aligner) {
  float delay_ms = 0.0f;
  if (aligner->estimator_kind == 1) {
    ZelDelayEstimatorAfp_GetDelayMs(aligner->afp_estimator, &delay_ms);
    // An estimate of 50 ms is followed as 35 ms; one of 10 ms would become -5 and is held at 0.
    delay_ms -= kFingerprintMarginMs;
    return delay_ms > 0.0f ? delay_ms : 0.0f;
  }
  ZelDelayEstimatorGccPhat_GetDelayMs(aligner->gcc_estimator, &delay_ms);
  return delay_ms;
}

// Zeroed frame counters make the next capture frame the new common start of both streams. A
// partial reset keeps the compensation, so the reference stays at the known delay while the
// estimator gathers new evidence. Every part must exist before this is called.
void ResetState(ZelDelayAligner* aligner, bool full) {
  aligner->near_frame_count = 0;
  aligner->far_frame_count = 0;
  ResampleCoreEx_Reset(aligner->far_converter);
  ZelRingBuffer_Reset(aligner->far_ring);
  ZelRingBuffer_Reset(aligner->near_ring);
  if (aligner->estimator_kind == 1)
    ZelDelayEstimatorAfp_Reset(aligner->afp_estimator, full);
  else
    ZelDelayEstimatorGccPhat_Reset(aligner->gcc_estimator, full);
  // The division comes first, so the rate is cut to whole kHz: 48000 gives 960, 44100 gives 44 *
  // 20 = 880.
  aligner->min_block = aligner->sample_rate / 1000 * kFrameMs;
  aligner->delay_changed = 0;
  aligner->lack_play_data = 0;
  aligner->align_abnormal = 0;
  if (full)
    aligner->compensation = 0;
}

}  // namespace

ZelDelayAligner* ZelDelayAligner_Create(int32_t sample_rate,
                                        int32_t channels,
                                        int32_t use_fingerprint) {
  // A rate below 1000 would make min_block 0, and the estimator could then be called with an empty
  // block.
  if (sample_rate < 1000 || sample_rate > 192000 || channels < 1 || channels > 2)
    return nullptr;
  ZelDelayAligner* aligner = static_cast<ZelDelayAligner*>(calloc(1, sizeof(ZelDelayAligner)));
  if (!aligner)
    return nullptr;
  aligner->sample_rate = sample_rate;
  aligner->channels = channels;
  // Stored as exactly 1 or 0 because the later tests compare with 1 or 0.
  aligner->estimator_kind = use_fingerprint != 0 ? 1 : 0;
  // 1.5 s of history, plus a little slack.
  const size_t ring_elements = static_cast<size_t>(static_cast<int32_t>(sample_rate * 1.5) + 128);
  aligner->far_ring = ZelRingBuffer_Create(ring_elements, sizeof(int16_t));
  aligner->near_ring = ZelRingBuffer_Create(ring_elements, sizeof(int16_t));
  if (aligner->estimator_kind == 1)
    aligner->afp_estimator = ZelDelayEstimatorAfp_Create();
  else
    aligner->gcc_estimator = ZelDelayEstimatorGccPhat_Create();
  aligner->near_converter = ZelResampler_Create();
  aligner->far_converter = ResampleCoreEx_Create();
  aligner->far_block = static_cast<int16_t*>(calloc(kZelDelayAlignerMaxBlock, sizeof(int16_t)));
  aligner->near_block = static_cast<int16_t*>(calloc(kZelDelayAlignerMaxBlock, sizeof(int16_t)));
  aligner->scratch = static_cast<int16_t*>(calloc(kZelPlanarStride, sizeof(int16_t)));
  // One check after all allocations: calloc left the untouched pointers null, so Free can take a
  // half-built object. Just one estimator is made, so both being null is the failure, not either
  // one.
  if (!aligner->far_ring || !aligner->near_ring ||
      (!aligner->afp_estimator && !aligner->gcc_estimator) || !aligner->near_converter ||
      !aligner->far_converter || !aligner->far_block || !aligner->near_block || !aligner->scratch) {
    ZelDelayAligner_Free(aligner);
    return nullptr;
  }
  ResetState(aligner, true);
  ZEL_LOG(kZelLogPlain,
          "[addr=%p] ZelDelayAligner_Create: tdc %p, tdc_afp %p, x_ringbuffer %p, d_ringbuffer %p",
          static_cast<void*>(aligner), static_cast<void*>(aligner->gcc_estimator),
          static_cast<void*>(aligner->afp_estimator), static_cast<void*>(aligner->far_ring),
          static_cast<void*>(aligner->near_ring));
  return aligner;
}

int32_t ZelDelayAligner_Free(ZelDelayAligner* aligner) {
  if (!aligner)
    return 0;
  ZelRingBuffer_Free(aligner->far_ring);
  ZelRingBuffer_Free(aligner->near_ring);
  // One of these two is null in a complete object as well, so both release functions have to
  // accept null.
  ZelDelayEstimatorAfp_Free(aligner->afp_estimator);
  ZelDelayEstimatorGccPhat_Free(aligner->gcc_estimator);
  ZelResampler_Free(aligner->near_converter);
  ResampleCoreEx_Free(aligner->far_converter);
  free(aligner->far_block);
  free(aligner->near_block);
  free(aligner->scratch);
  free(aligner);
  return 0;
}

int32_t ZelDelayAligner_Reset(ZelDelayAligner* aligner, bool full) {
  if (aligner)
    ResetState(aligner, full);
  return 0;
}

void ZelDelayAligner_PushFarEnd(ZelDelayAligner* aligner,
                                const int16_t* pcm,
                                int32_t sample_rate,
                                int32_t channels,
                                int32_t frames) {
  // The rate is tested before ConvertedFramesBound divides by it. The last test keeps the
  // converted samples within scratch, which holds kZelPlanarStride values. A rejected frame
  // changes no state.
  if (!aligner || !pcm || sample_rate <= 0 || channels < 1 || channels > kMaxFarChannels ||
      frames < 1 ||
      ConvertedFramesBound(frames, sample_rate, aligner->sample_rate) * aligner->channels >
          kZelPlanarStride)
    return;
  // Counted even if the converter gives nothing for this frame; a non-zero count stops Process
  // from discarding capture samples.
  aligner->far_frame_count += 1;
  const int32_t converted =
      ResampleCoreEx_Process(aligner->far_converter, pcm, sample_rate, channels, frames,
                             aligner->sample_rate, aligner->channels, aligner->scratch) *
      aligner->channels;
  if (converted < 1)
    return;
  // Before the first capture frame the far end has nothing to line up with:
  // both streams start counting together at that frame. A playout frame is
  // pushed before the capture frame of its own period, so the newest one
  // before the first capture frame is kept and only older ones are dropped;
  // dropping it too would put the far stream one frame behind and every
  // delay the estimator sees one frame too long.
  if (aligner->near_frame_count == 0)
    ZelRingBuffer_MoveReadPosition(
        aligner->far_ring, static_cast<int>(ZelRingBuffer_AvailableToRead(aligner->far_ring)));
  // Written after the drop above, so while no capture frame has come the ring holds just the
  // latest playout frame.
  ZelRingBuffer_WriteAudioData(aligner->far_ring, aligner->scratch, static_cast<size_t>(converted));
}

void ZelDelayAligner_Process(ZelDelayAligner* aligner,
                             const int16_t* near,
                             int32_t sample_rate,
                             int32_t channels,
                             int32_t frames,
                             int16_t* far_out,
                             int32_t* out_rate,
                             int32_t* out_channels,
                             int32_t* out_frames) {
  // Same limits as in PushFarEnd, for the same scratch buffer. On rejection the three format
  // outputs and far_out are left as they were and the frame is not counted.
  if (!aligner || !near || !far_out || !out_rate || !out_channels || !out_frames ||
      sample_rate <= 0 || channels < 1 || channels > 2 || frames < 1 ||
      ConvertedFramesBound(frames, sample_rate, aligner->sample_rate) * aligner->channels >
          kZelPlanarStride)
    return;

  // 1. Buffer the capture frame at the internal format.
  aligner->near_frame_count += 1;
  // Samples over all channels, the unit of the rings; 20 ms of 48 kHz mono gives 960.
  const int32_t n =
      ZelResampler_Process(aligner->near_converter, near, sample_rate, channels, frames,
                           aligner->sample_rate, aligner->channels, aligner->scratch) *
      aligner->channels;
  *out_rate = aligner->sample_rate;
  *out_channels = aligner->channels;
  *out_frames = n / aligner->channels;
  // The steps below take remainders by n, so an empty conversion has to end here. The format
  // outputs are already set by then.
  if (n < 1)
    return;
  ZelRingBuffer_WriteAudioData(aligner->near_ring, aligner->scratch, static_cast<size_t>(n));
  // Capture without any playout yet has no partner. Skipping it right after the write keeps the
  // near ring empty, so the first playout frame is paired with the next capture frame and not with
  // an old one.
  if (aligner->far_frame_count == 0)
    ZelRingBuffer_MoveReadPosition(aligner->near_ring, n);

  // 2. Hand what both rings hold, equally much of each, to the estimator;
  // the read positions stay aligned in time.
  aligner->delay_changed = 0;
  const size_t stored_near = ZelRingBuffer_AvailableToRead(aligner->near_ring);
  const size_t stored_far = ZelRingBuffer_AvailableToRead(aligner->far_ring);
  bool read_short = false;
  const size_t min_block = static_cast<size_t>(aligner->min_block);
  // If either ring is short, the estimator is skipped and the steps below go on with its last
  // delay.
  if (stored_near >= min_block && stored_far >= min_block) {
    // Taking the same amount from both keeps the pairing: with 960 near and 1920 far samples, 960
    // of each are read and 960 far ones wait for the next frame.
    size_t length = stored_far < stored_near ? stored_far : stored_near;
    if (length > static_cast<size_t>(kZelDelayAlignerMaxBlock))
      length = kZelDelayAlignerMaxBlock;
    const size_t far_read =
        ZelRingBuffer_ReadAudioData(aligner->far_ring, aligner->far_block, length);
    const size_t near_read =
        ZelRingBuffer_ReadAudioData(aligner->near_ring, aligner->near_block, length);
    read_short = far_read < length || near_read < length;
    const int32_t changed =
        aligner->estimator_kind == 1
            ? ZelDelayEstimatorAfp_Process(aligner->afp_estimator, aligner->far_block,
                                           aligner->near_block, aligner->sample_rate,
                                           aligner->channels, static_cast<int32_t>(length))
            : ZelDelayEstimatorGccPhat_Process(aligner->gcc_estimator, aligner->far_block,
                                               aligner->near_block, aligner->sample_rate,
                                               aligner->channels, static_cast<int32_t>(length));
    if (changed != 0)
      aligner->delay_changed = 1;
  }

  // 3-4. The compensation the delay asks for, in whole frames; by default
  // one frame less, so that the reference never arrives after the echo.
  const float samples_per_ms = static_cast<float>(aligner->sample_rate) * 0.001f;
  const int32_t delay = static_cast<int32_t>(CompensationDelayMs(aligner) * samples_per_ms);
  // At 48 kHz this is 1920 samples. It bounds both the gap between delay and target and the
  // smallest rise that is taken.
  const int32_t limit = aligner->sample_rate / 25;  // 40 ms
  // With n = 960, a delay of 6024 is cut to 5760 and, by default, lowered to 4800; mode 1 keeps
  // 5760. A delay of 500 would give -960 and ends at 0.
  int32_t target = delay - delay % n - (aligner->compensation_mode == 1 ? 0 : n);
  if (target < 0)
    target = 0;
  // For a delay of 0 or more the first two tests do not fire, as the target is built from
  // multiples of n below the delay. With n = 960 at 48 kHz the gap is at most 1919, just inside
  // the limit.
  const bool step_abnormal = target % n != 0 || delay - target < 0 || delay - target > limit;

  // 5. Drop at once, rise only in steps of at least 40 ms.
  if (target < aligner->compensation || target - aligner->compensation >= limit) {
    ZEL_LOG(kZelLogDelayCompensation,
            "[addr=%p] delay compenstate: pts %d ms, compenstated_ms %f -> %f",
            static_cast<void*>(aligner), PresentationMs(aligner),
            static_cast<double>(static_cast<float>(aligner->compensation) / samples_per_ms),
            static_cast<double>(static_cast<float>(target) / samples_per_ms));
    // From 2880, a target of 3840 is ignored (+960), 4800 is taken (+1920), and 1920 is taken at
    // once. Too large a compensation would make the reference later than its echo, so a fall does
    // not wait.
    aligner->compensation = target;
    aligner->delay_changed = 1;
  }

  // 6. The read point in the far history, relative to its read position.
  const int64_t want = static_cast<int64_t>(ZelRingBuffer_AvailableToRead(aligner->near_ring)) -
                       aligner->compensation;
  const int64_t far_stored = static_cast<int64_t>(ZelRingBuffer_AvailableToRead(aligner->far_ring));
  // The read point marks the end of the wanted frame. The unread near count tells how far the
  // newest capture sample lies past the common read position, and the reference lies the
  // compensation before that. With nothing unread and a compensation of 2880 it is -2880, in
  // history the estimator has already consumed.
  int64_t read_point = want;
  // Playout has not reached the wanted point, so the frame ending at the newest far sample stands
  // in. The flag limits the log to the changes of state.
  if (far_stored < want) {
    if (aligner->compensation > 0 && aligner->lack_play_data == 0) {
      ZEL_LOG(kZelLogFarEndLacking,
              "[addr=%p] delay compensate: pts %d ms, lack play data state 0 -> 1",
              static_cast<void*>(aligner), PresentationMs(aligner));
      aligner->lack_play_data = 1;
    }
    read_point = far_stored;
  } else {
    if (aligner->lack_play_data == 1)
      ZEL_LOG(kZelLogFarEndAvailable,
              "[addr=%p] delay compensate: pts %d ms, lack play data state 1 -> 0",
              static_cast<void*>(aligner), PresentationMs(aligner));
    aligner->lack_play_data = 0;
  }

  // 7. Peek the reference in place: move to the read point (a negative move
  // reaches back into history already read), read one frame, move back.
  const int64_t before = far_stored;
  // The read point is the frame's end, so the move goes n further back. The distance the ring
  // reports is kept, because the way back must undo that and not the distance asked for.
  const int moved =
      ZelRingBuffer_MoveReadPosition(aligner->far_ring, static_cast<int>(read_point - n));
  const size_t got =
      ZelRingBuffer_ReadAudioData(aligner->far_ring, far_out, static_cast<size_t>(n));
  // A short read is filled up with silence, so the caller gets n defined samples.
  if (got < static_cast<size_t>(n))
    memset(far_out + got, 0, (static_cast<size_t>(n) - got) * sizeof(int16_t));
  // Undoes the move and the read together: after moving -3840 and reading 960, it moves +2880.
  // Without this the estimator's next far block would start at the wrong sample and the pairing
  // with the near ring would be lost.
  ZelRingBuffer_MoveReadPosition(aligner->far_ring, -(moved + static_cast<int>(got)));

  // 8. Alignment check.
  const int64_t after = static_cast<int64_t>(ZelRingBuffer_AvailableToRead(aligner->far_ring));
  // The flag also rises when the position was not restored, or when the far ring holds something
  // other than whole frames of n.
  const int32_t abnormal = step_abnormal || read_short || got != static_cast<size_t>(n) ||
                                   after != before || before % n != 0
                               ? 1
                               : 0;
  if (abnormal != aligner->align_abnormal) {
    ZEL_LOG(kZelLogAlignAbnormal,
            "[addr=%p] delay compenstate: pts %d ms, align play data abnormal state %d -> %d",
            static_cast<void*>(aligner), PresentationMs(aligner), aligner->align_abnormal,
            abnormal);
    aligner->align_abnormal = abnormal;
  }
}

// The comparison with 0 also turns away NaN, for which it is false.
void ZelDelayAligner_SetInitialDelay(ZelDelayAligner* aligner, float delay_ms) {
  if (aligner && delay_ms >= 0.0f && aligner->estimator_kind == 0)
    ZelDelayEstimatorGccPhat_SetInitialDelay(aligner->gcc_estimator, delay_ms);
}

// May differ from the compensation in use, which is cut to whole frames and rises in large steps.
void ZelDelayAligner_GetDelayMs(const ZelDelayAligner* aligner, float* delay_ms) {
  if (!aligner)
    return;
  if (aligner->estimator_kind == 1)
    ZelDelayEstimatorAfp_GetDelayMs(aligner->afp_estimator, delay_ms);
  else
    ZelDelayEstimatorGccPhat_GetDelayMs(aligner->gcc_estimator, delay_ms);
}

void ZelDelayAligner_GetConfidence(const ZelDelayAligner* aligner, float* confidence) {
  if (!aligner)
    return;
  if (aligner->estimator_kind == 1)
    ZelDelayEstimatorAfp_GetConfidence(aligner->afp_estimator, confidence);
  else
    ZelDelayEstimatorGccPhat_GetConfidence(aligner->gcc_estimator, confidence);
}

void ZelDelayAligner_GetStableState(const ZelDelayAligner* aligner, int32_t* stable) {
  if (!aligner)
    return;
  if (aligner->estimator_kind == 1)
    ZelDelayEstimatorAfp_GetStableState(aligner->afp_estimator, stable);
  else
    ZelDelayEstimatorGccPhat_GetStableState(aligner->gcc_estimator, stable);
}

// Process sets the flag anew for each frame it converts, so it has to be read after every frame or
// a change can be missed.
void ZelDelayAligner_GetChangedState(const ZelDelayAligner* aligner, int32_t* changed) {
  if (aligner && changed)
    *changed = aligner->delay_changed;
}

int32_t ZelDelayAligner_GetJitterState(const ZelDelayAligner* aligner) {
  if (!aligner)
    return -13;
  return aligner->estimator_kind == 1
             ? 0
             : ZelDelayEstimatorGccPhat_GetJitterState(aligner->gcc_estimator);
}

// With the fingerprint estimator gcc_estimator is null, and the test of estimator_kind keeps it
// out of the call.
void ZelDelayAligner_SetAiEchoMode(ZelDelayAligner* aligner, int32_t on) {
  if (aligner && aligner->estimator_kind == 0)
    ZelDelayEstimatorGccPhat_SetAiEchoMode(aligner->gcc_estimator, on);
}

// Takes effect at the next Process and survives resets; values other than 1 act as the default.
// Switching to 1 raises the target by one frame, 960 at 48 kHz, which is below the 1920 step, so
// the compensation in use stays until the delay itself asks for more. Switching back lowers it at
// once.
void ZelDelayAligner_SetCompensationMode(ZelDelayAligner* aligner, int32_t mode) {
  if (aligner)
    aligner->compensation_mode = mode;
}

void ZelDelayAligner_GetCompensationMode(const ZelDelayAligner* aligner, int32_t* mode) {
  if (aligner && mode)
    *mode = aligner->compensation_mode;
}
