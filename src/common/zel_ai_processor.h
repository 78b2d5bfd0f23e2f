// ZelAiProcessor: the one-pointer handle through which the DSP modules drive
// a neural-network filter, and the four interfaces that filter objects
// implement: AiDetectorFilter (music detection, keyword spotting, AI voice
// activity), AiecFilter (AI echo cancellation), AinsDccrnFilter (DCCRN noise
// suppression) and AinsFilter (the df2 family and percepnet).
//
//   ZelAiProcessor* handle = ZelAiProcessor_Create();       // empty
//   ZelAiProcessor_SetFilter(handle, factory(inference));   // handle owns it
//   ZelAiProcessor_SetActive(handle, 1);
//   ZelAiecProcessor_Process(handle, ...);                  // src/aiec/aiec_processor.h
//   ZelAiProcessor_Free(handle);                            // deletes the filter
//
// The DSP never makes a filter itself: the host makes objects with the
// factories of the filters and hands them over (request 303 of the DSP
// instance). Kind-specific entry points live beside their filters:
// src/ains/ains_processor.h, src/ains/ains_processor_dccrn.h,
// src/aiec/aiec_processor.h, src/aivad/aivad_processor.h,
// src/ai_music_detect/ai_music_detect_processor.h, src/kws/ai_kws_processor.h.
//
// Threads: none inside. A handle and its filter belong to the thread that
// runs their DSP instance; installing a filter while another thread runs the
// handle is not supported.
// Ownership: the handle owns the filter it holds; installing another object
// or freeing the handle deletes the held one. A filter passed to
// ZelAiProcessor_SetFilter belongs to the handle once the call returns, unless
// the handle was null (the caller keeps it then).
// Errors: every entry point tests the handle and the held object first; with
// either missing a setter does nothing, a getter answers 0 and a Process
// entry point logs its failure text with kZelLogAiInferenceFailed. Filter
// operations answer the ZelAiFilterResult codes.
#ifndef SRC_COMMON_ZEL_AI_PROCESSOR_H_
#define SRC_COMMON_ZEL_AI_PROCESSOR_H_

#include <stdint.h>

#include "src/common/spectrum_view.h"

// Result codes of filter operations.
enum ZelAiFilterResult : int {
  kZelAiFilterOk = 0,
  kZelAiFilterNotSupported = -1,
  kZelAiFilterNoModelObject = -13,  // no NnInference or engine, or a null output pointer
  kZelAiFilterModelNotLoaded = -21,
  kZelAiFilterInferenceFailed = -22,
};

// What every filter object is: deleted through its virtual destructor and
// reset (signal state only; model, enabling and settings stay).
class ZelAiFilter {
 public:
  virtual ~ZelAiFilter() = default;
  virtual void Reset() = 0;
};

// Music detection, keyword spotting and AI voice activity. No object of this
// kind is made in this library; the host supplies them.
class AiDetectorFilter : public ZelAiFilter {
 public:
  // Analyses |frames_per_channel| interleaved frames (20 ms, or one 10 ms half
  // for the second voice-activity detector) and writes its result.
  virtual void Process(const int16_t* samples,
                       int sample_rate,
                       int channels,
                       int frames_per_channel,
                       float* result) = 0;
  virtual void SetEnabled(int enabled) = 0;
  // 1 when a Process call may run.
  virtual int IsReady() = 0;
  virtual int SetModelFilePath(const char* model_file_path, const char* proto_file_path) = 0;
};

// AI echo cancellation on the spectra of one post-processor frame.
class AiecFilter : public ZelAiFilter {
 public:
  // Capture, far end, linear-filter error and echo estimate spectra of
  // |count| bins each; writes |count| gains and the frame's value.
  virtual int Process(const ZelSpectrumView* capture,
                      const ZelSpectrumView* far,
                      const ZelSpectrumView* error,
                      const ZelSpectrumView* echo,
                      int count,
                      float* gains,
                      float* value) = 0;
  virtual void SetEnabled(int enabled) = 0;
  virtual int IsEnabled() = 0;
  virtual int SetModelFilePath(const char* model_file_path, const char* proto_file_path) = 0;
  virtual void SetVariantFlag(int flag) = 0;
};

// DCCRN noise suppression: gains from a power spectrum.
class AinsDccrnFilter : public ZelAiFilter {
 public:
  virtual int Process(const float* power_spectrum, float* gains, int gain_count) = 0;
  virtual int SetActive(int active) = 0;
  virtual int IsActive() = 0;
  virtual int SetModelFilePath(const char* model_file_path, const char* proto_file_path) = 0;
  virtual int SetFarFieldThreshold(float threshold) = 0;
  virtual int GetFarFieldThreshold(float* out) = 0;
  virtual int SetWeakSuppress(int weak) = 0;
  virtual int GetWeakSuppress(int* out) = 0;
  // dBFS; 0 while not established.
  virtual float GetNoiseLevel() = 0;
  virtual float GetSpeechLevel() = 0;
};

// The df2 family (ASR-friendly, meeting at 32 kHz) and percepnet: time-domain
// suppression of a 16-bit frame in place.
class AinsFilter : public ZelAiFilter {
 public:
  virtual void Process(int16_t* low_band, int frame_length, int band_length) = 0;
  virtual void Process32khz(int16_t* samples, int frame_length) = 0;
  virtual void SetEnabled(int enabled) = 0;
  virtual int IsEnabled() = 0;
  virtual int SetModelFilePath(const char* model_file_path, const char* proto_file_path) = 0;
  virtual void SetMusicProbability(float probability) = 0;
  virtual void SetLevelDbfs(float level) = 0;
  virtual int SetWeakSuppress(int weak) = 0;
  virtual int GetWeakSuppress(int* out) = 0;
  // Frames held back by the filter, 0 for those that hold none.
  virtual int GetPendingFrames() = 0;
};

// The handle: one owned filter object, null while empty.
struct ZelAiProcessor {
  ZelAiFilter* filter;
};

// An empty handle; null when memory runs out.
ZelAiProcessor* ZelAiProcessor_Create();
// Deletes the held filter and the handle; null accepted.
void ZelAiProcessor_Free(ZelAiProcessor* handle);
// Reset of the held filter.
void ZelAiProcessor_Reset(ZelAiProcessor* handle);
// Takes |filter| over, deleting the one held before. Nothing happens for a
// null handle or filter, or for the filter already held.
void ZelAiProcessor_SetFilter(ZelAiProcessor* handle, ZelAiFilter* filter);
// The filter's on/off setter (SetEnabled of a detector or echo filter,
// SetActive of a DCCRN filter) with |enabled| normalised to 0/1; a df2-family
// filter is switched through ZelAinsProcessor_SetEnabled instead.
void ZelAiProcessor_SetEnabled(ZelAiProcessor* handle, int enabled);
// The same with the value passed unchanged.
void ZelAiProcessor_SetActive(ZelAiProcessor* handle, int active);
// SetModelFilePath of a detector, echo or DCCRN filter.
void ZelAiProcessor_SetModelFilePath(ZelAiProcessor* handle,
                                     const char* model_file_path,
                                     const char* proto_file_path);

#endif  // SRC_COMMON_ZEL_AI_PROCESSOR_H_
