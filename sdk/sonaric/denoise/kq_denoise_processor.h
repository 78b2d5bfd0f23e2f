// KQDenoiseProcessor: one call to choose a noise-suppression strategy and one
// to denoise 16-bit frames in place, for the recognizer and the denoise
// player. It drives a DSP wrapper (ZelProcessor) set up for noise
// suppression only.
//
//   KQDenoiseProcessor denoiser;
//   if (denoiser.SetStrategy(3, 16000, 1))
//     denoiser.Process(samples, 16000, 1, 320);  // every 20 ms frame
//
// Strategies: 0 turns suppression off; 1 percepnet, 2 df2 ASR-friendly and
// 3 df2 meeting name the AI suppression models (any other value: no model).
// Until the strategy's model is on the device the strongest classic
// suppression runs; the model is asked for from the model file manager and
// the processor moves to AI suppression on the first frame after its files
// are known (a download that fails keeps the classic suppression). While
// the model file manager has model files off, nothing is asked for and the
// classic suppression stays (the process logs that once).
//
// Frames: the DSP works on 20 ms frames (sample_rate / 50 per channel); its
// output lags its input by its transform's overlap and band split (about
// 14 ms). A caller that hands other lengths gets its audio through a 20 ms
// queue: from the first such frame on, the output runs one 20 ms frame more
// behind the input (zeros first), until the rate or the channel count
// changes or a strategy is set. Drain gives out what is held at the end of
// a stream. Stereo is denoised as the mean of both channels, written back
// to both.
//
// Threads: SetStrategy, Process and UpgradeToAiNs on the caller's audio
// thread, one at a time. OnModelDownloaded may run on any thread (the model
// file manager's); it only marks the upgrade as due.
// Ownership: the processor owns its wrapper and its model path manager; the
// model file manager holds the download listener weakly, so a report after
// the processor is gone is dropped.
// Errors: SetStrategy answers false when the DSP cannot be made (the
// previous wrapper, if any, stays); Process ignores a null buffer or a
// frame count below 1.
//
// Departures from the documented behaviour:
// - Strategy 0. Described: every frame runs through the wrapper with
//   suppression off, so frames came out folded to the mean of their
//   channels and behind by the DSP's delay ((100, -101) became (0, 0)).
//   Here Process leaves the samples untouched under strategy 0, and Drain
//   has nothing to give. Why: 0 is the caller's "no denoising"; the stereo
//   fold and the 14 ms delay changed and shifted audio that was to pass as
//   it is.
// - Frame lengths. Described: the wrapper processes the caller's buffer as
//   it is. Here frames other than 20 ms go through the 20 ms queue above
//   (one frame later), and Drain gives out what is held at a stream's end
//   (the recognizer drains the denoiser before it ends, see
//   KQRealtimeASRImpl). Why: the DSP takes only 20 ms frames and leaves any
//   other length untouched, so the denoise player's decoded chunks were
//   never denoised.
// - The upgrade. Described: a due upgrade is cleared and tried once; one
//   for a model that is not ready does nothing. Here it stays due until the
//   path manager knows the files. Why: the report reaches this processor on
//   the model file manager's thread while the path manager stores the paths
//   in a task of its own, so the report could come first and the upgrade
//   was lost for the wrapper's life.
// - Model files off. Described: every strategy's model is asked for. Here
//   nothing is asked for and one line per process says so. Why: the model
//   file manager refuses every such request without a report (as for
//   ZelAiModelPathManager).
// - A refused path. Described: the upgrade hands the paths to the wrapper
//   and sets the AI level. Here a path the wrapper refuses (2048 bytes or
//   more, see ZelProcessor::SetModelInfo) keeps the classic suppression,
//   logged. Why: the AI level without the model's paths would have run
//   nothing.
#ifndef SDK_SONARIC_DENOISE_KQ_DENOISE_PROCESSOR_H_
#define SDK_SONARIC_DENOISE_KQ_DENOISE_PROCESSOR_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <vector>

class ZelAiModelPathManager;
class ZelProcessor;

namespace sonaric {

class KQDenoiseProcessor {
 public:
  // Makes the DSP wrapper of a strategy, its instance created; |use_32k|
  // as the strategy needs it.
  using WrapperMaker = std::function<std::unique_ptr<ZelProcessor>(bool use_32k)>;

  // With a path manager of its own and NewZelProcessor's wrappers.
  KQDenoiseProcessor();
  // With |path_manager| (never null), which may be shared with its maker,
  // and wrappers from |make_wrapper| (NewZelProcessor's when empty).
  explicit KQDenoiseProcessor(std::shared_ptr<ZelAiModelPathManager> path_manager,
                              WrapperMaker make_wrapper = {});
  ~KQDenoiseProcessor();
  KQDenoiseProcessor(const KQDenoiseProcessor&) = delete;
  KQDenoiseProcessor& operator=(const KQDenoiseProcessor&) = delete;

  // True when frames can be processed with |strategy| afterwards.
  // |sample_rate| and |channels| are only logged.
  bool SetStrategy(int32_t strategy, int32_t sample_rate, int32_t channels);
  // Interleaved samples, |frames| per channel, processed in place.
  void Process(int16_t* pcm, int32_t sample_rate, int32_t channels, int32_t frames);
  // At the end of a stream: the audio the processor still holds of what
  // Process was given (the DSP's overlap, under one 20 ms frame, and the
  // 20 ms queue's frame), pushed out with silence and appended to |out| as
  // whole 20 ms frames of the last Process call's format. Nothing when
  // nothing was processed since the strategy was set or the last Drain.
  void Drain(std::vector<int16_t>* out);

  // The model file manager's report for |model_file_id|: a success for the
  // current strategy's model makes the next Process load it. Any thread.
  void OnModelDownloaded(int32_t model_file_id, bool success);
  // Loads the AI model |model_file_id| into the wrapper when the path
  // manager knows its files; true when it was loaded.
  bool UpgradeToAiNs(int32_t model_file_id);

 private:
  class State;
  std::shared_ptr<State> state_;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_DENOISE_KQ_DENOISE_PROCESSOR_H_
