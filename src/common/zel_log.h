// The DSP library's one log routine and its process-wide delegate.
//
// Every module of the library reports through zel_log_write with an event
// code (ZelLogEvent). The host installs one delegate (request 300 of
// ZelAudioEnhance_SetConfig ends up in ZelSetLogDelegate); the wrapper and
// the engine filter turn the event codes into statistics and fallbacks.
// Without a delegate each line goes to standard output.
//
// Modules log only when a state changes, never per frame: every line costs
// one heap allocation and one formatting pass.
//
// Threads: zel_log_write is reentrant and may run on any audio thread at
// once. The delegate is two process-wide values without a lock; install it
// before processing starts. Each value is read atomically, but a delegate
// replaced while another thread logs may pair the new callback with the old
// context for that one line.
#ifndef SRC_COMMON_ZEL_LOG_H_
#define SRC_COMMON_ZEL_LOG_H_

#include <stdint.h>

// The event carried with a log line.
enum ZelLogEvent : int32_t {
  kZelLogPlain = -1,                   // information, no event
  kZelLogDelayEstimateChanged = 0,     // a delay estimator adopted a new delay
  kZelLogDelayJitter = 1,              // delay jitter started or stopped
  kZelLogDelayCompensation = 2,        // the aligner's compensation changed
  kZelLogAlignAbnormal = 3,            // far-end alignment abnormal state changed
  kZelLogFarEndLacking = 4,            // far-end data ran out
  kZelLogFarEndAvailable = 5,          // far-end data is back
  kZelLogLinearFilterReset = 6,        // the linear echo filter was reset
  kZelLogLinearFilterUnmuteReset = 7,  // filter state reset on near-end unmute
  kZelLogBigStableNoise = 8,           // a loud stable noise was detected
  kZelLogAgcGainChanged = 9,           // a gain controller changed its gain
  kZelLogHostGainLock = 10,            // reserved for the host; never logged here
  kZelLogAiModelLoadFailed = 11,       // an AI model failed to load
  kZelLogAiInferenceFailed = 12,       // an AI inference failed
};

// |context| is the value given with the callback; |text| is valid only
// during the call.
typedef void (*ZelLogCallback)(void* context, int32_t event, const char* text);

// Installs the delegate; a null |callback| removes it (lines then go to
// standard output whatever |context| is).
void ZelSetLogDelegate(ZelLogCallback callback, void* context);

// Formats one line and hands it with |event| to the delegate, or writes it
// and a new line to standard output. |file|, |line| and |function| name the
// call site; they are not part of the text. A line that cannot be allocated
// is dropped; one that cannot be enlarged past 2047 characters is cut there.
void zel_log_write(const char* file,
                   int line,
                   const char* function,
                   int32_t event,
                   const char* format,
                   ...) __attribute__((format(printf, 5, 6)));

// The usual call: the call site filled in.
#define ZEL_LOG(event, ...) zel_log_write(__FILE__, __LINE__, __func__, (event), __VA_ARGS__)

#endif  // SRC_COMMON_ZEL_LOG_H_
