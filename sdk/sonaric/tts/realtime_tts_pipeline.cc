/*
 * Turns appended text into synthesized speech and hands the audio to a player, to the listener, or
 * to both. Calls made on the JS thread are checked there and posted to the main queue, where text
 * is cut into sentences and sent to an online or offline backend one request at a time. Chunks
 * coming back enter a playout queue under playout_lock_, which the player drains through
 * PullAudio. A turn number, kept once for the JS thread (listener_turn_) and once for the main
 * queue (turn_), makes results from before a stop or clear recognisable. Start must succeed before
 * text is accepted.
 */
#include "sdk/sonaric/tts/realtime_tts_pipeline.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "audio/engine2/audio_format.h"
#include "audio/engine2/volume_adjuster.h"
#include "base/bind.h"
#include "base/json/json_reader.h"
#include "base/location.h"
#include "base/ohos/js_thread_task_runner.h"
#include "base/synchronization/sync_event.h"
#include "base/time/time.h"
#include "mirava_base/core/base_initializer.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/sdk_version.h"
#include "mirava_base/dump/dump_writer.h"
#include "mirava_base/logger/log_printf.h"
#include "mirava_base/logger/log_redaction.h"
#include "sdk/sonaric/data_report/key_metrics_report.h"
#include "sdk/sonaric/tts/realtime_tts_player.h"
#include "sdk/sonaric/tts/tts_text_queue.h"

namespace sonaric {

namespace {

constexpr int kInfo = 0;
constexpr int kWarning = 1;
constexpr int kError = 2;

// The tag is joined to the message by string literal concatenation, so the first argument after
// the severity has to be a literal format string, not a variable.
#define TTS_LOG(severity, ...) \
  mirava::LogPrintfPlain(severity, __FILE__, __LINE__, "[sonaric-tts]" __VA_ARGS__)
#define TTS_API_LOG(...) \
  mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__, "[sonaric-tts-api]" __VA_ARGS__)

// How long Start waits for the main queue to take the start.
constexpr int64_t kStartWaitUs = 3000000;

// Key metrics of synthesis runs (business 0): starts counted once per
// process, completions and failures summed, offline real-time-factor levels.
constexpr mirava::StatusKey kKeyOfflineStart = 186101;
constexpr mirava::StatusKey kKeyOfflineCompleted = 186102;
constexpr mirava::StatusKey kKeyOfflineFailed = 186103;
// Base of a run of consecutive keys: RecordCompletionMetrics adds level minus 1 to it, so the
// three numbers after this one belong to levels 2 to 4 and must stay free.
constexpr mirava::StatusKey kKeyOfflineRtfLevel1 = 186104;
constexpr mirava::StatusKey kKeyOnlineStart = 186201;
constexpr mirava::StatusKey kKeyOnlineCompleted = 186202;
constexpr mirava::StatusKey kKeyOnlineFailed = 186203;

constexpr char kDumpPoint[] = "tts_receive";

// Listener code of an offline status.
int32_t MapOfflineStatus(int32_t status) {
  // Codes in the 100s come from the offline backend and codes in the 200s from the online one.
  // Code 2 means bad parameters for both, as it does when Start returns it. A status without a
  // case of its own becomes 100.
  switch (status) {
    case kOfflineStatusOk:
      return 0;
    case kOfflineStatusBusy:
      return 101;
    case kOfflineStatusInvalidConfig:
      return 2;
    case kOfflineStatusMissingModel:
      return 102;
    case kOfflineStatusEngineFailed:
      return 103;
    default:
      return 100;
  }
}

// Listener code of an online result.
int32_t MapOnlineCode(int32_t code) {
  // A result without a case of its own becomes 200, the online counterpart of the offline 100, so
  // a new backend code still reaches the listener as a failure and not as 0.
  switch (code) {
    case kOnlineTtsOk:
      return 0;
    case kOnlineTtsInvalidParams:
      return 2;
    case kOnlineTtsRefused:
      return 1;
    case kOnlineTtsUserSigRejected:
      return 203;
    case kOnlineTtsNetworkError:
      return 201;
    case kOnlineTtsServiceError:
      return 202;
    default:
      return 200;
  }
}

// The application id as the service knows it: the leading decimal digits
// (after blanks and a sign), kept to 32 bits; 0 without digits.
uint32_t ParseAppId(const std::string& text) {
  return static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10));
}

bool IsBlank(const std::string& text) {
  // An empty text counts as blank, because all_of is true for an empty range. The cast keeps bytes
  // above 127, as in UTF-8 text, from reaching isspace as negative values, which would be
  // undefined.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return isspace(static_cast<unsigned char>(c)) != 0; });
}

// A text id as part of a dump file name: no path separators, no "..".
std::string DumpSafeName(const std::string& text_id) {
  std::string name;
  name.reserve(text_id.size());
  for (char c : text_id) {
    // A dot is replaced only when the character kept before it is a dot, so "v1.2" stays as it is
    // while "../a" becomes "._" followed by "_a". The test looks at the output and not at the
    // input, so two adjacent dots cannot appear in the result.
    if (c == '/' || c == '\\' || c == '\0' || (c == '.' && !name.empty() && name.back() == '.'))
      c = '_';
    name.push_back(c);
  }
  return name;
}

std::vector<uint8_t> SamplesAsBytes(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> bytes(samples.size() * sizeof(int16_t));
  // The data pointer of an empty vector may be null, and memcpy must not be given a null pointer
  // even for zero bytes. The copy keeps the byte order of the machine.
  if (!bytes.empty())
    memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// The first SDK object of the process runs the base initialiser; without
// a runner of the caller's, reports go to the JS thread.
base::scoped_refptr<base::TaskRunner> InitializeBaseAndMakeJsRunner(
    base::scoped_refptr<base::TaskRunner> js_runner) {
  // Both steps sit in one function so that the base initialiser has run before a JS thread runner
  // is created, even though the constructor calls this from its initialiser list.
  mirava::BaseInitializer::Initialize(mirava::BaseInitializer());
  return js_runner ? std::move(js_runner) : base::CreateJsThreadTaskRunner();
}

}  // namespace

// One Start's hand-over to the main queue. Whoever comes first decides:
// DoStart answering, or Start giving up after its wait, in which case
// DoStart must not begin the run.
struct RealtimeTTSPipeline::StartCall {
  static constexpr int32_t kPending = -1;
  static constexpr int32_t kAbandoned = -2;

  // Moves once, from kPending to the code Start returns or to kAbandoned, and then stays. Both
  // sides change it by compare-and-exchange, so exactly one of them wins even when the answer and
  // the time-out fall together.
  std::atomic<int32_t> result{kPending};
  base::SyncEvent answered{base::SyncEvent::ResetPolicy::kAutomatic};

  // Takes the answer without waking Start; false when Start gave up first.
  // The caller signals |answered| once what the answer promises holds.
  bool Claim(int32_t value) {
    // A local copy is needed because a failed exchange overwrites it with the value it found.
    int32_t expected = kPending;
    return result.compare_exchange_strong(expected, value);
  }
  // Claim and wake Start at once.
  bool Answer(int32_t value) {
    const bool taken = Claim(value);
    // Signals even when the claim was lost. Start has returned by then, and the shared pointer
    // bound into the DoStart task keeps this object alive for the call.
    answered.Signal();
    return taken;
  }
};

// A parsed experimental command, applied on the main queue.
struct RealtimeTTSPipeline::Command {
  enum Kind { kCommonResourcePath, kVoiceResourcePath, kOnlineExtraParams, kDelimiters };
  Kind kind = kCommonResourcePath;
  std::string path;
  base::Value params;
  // Separates a call without a "delimiters" list from one whose list is empty. Both clear the
  // extra delimiters; only the log line differs.
  bool has_delimiters = false;
  std::vector<std::string> delimiters;
};

RealtimeTTSPipeline::RealtimeTTSPipeline(base::scoped_refptr<base::TaskRunner> js_runner,
                                         const base::TickClock* offline_clock)
    : js_runner_(InitializeBaseAndMakeJsRunner(std::move(js_runner))),
      offline_clock_(offline_clock),
      volume_processor_(mirava::CreateVolumeAdjuster()) {
  volume_processor_->SetVolume(100);
}

RealtimeTTSPipeline::~RealtimeTTSPipeline() {
  TTS_LOG(kInfo, "~RealtimeTTSPipeline this=%p", static_cast<void*>(this));
  // A run that completed leaves the player's track registered for the next
  // run; the player's own destructor takes it down with the members.
}

// ---------------------------------------------------------------------------
// Public operations (JS thread)

int32_t RealtimeTTSPipeline::SetListener(std::weak_ptr<RealtimeTTSListener> listener) {
  TTS_API_LOG("SetListener");
  listener_ = std::move(listener);
  return 0;
}

// Blocks the JS thread until DoStart has accepted or refused the run, at most kStartWaitUs (3
// seconds) unless DoStart claims the answer at the last moment. A return of 0 means the run was
// accepted, not that a backend is ready: that is told later by onStarted or by onCompleted with an
// error code. Calling it from a main queue task would hold up the very DoStart it waits for.
int32_t RealtimeTTSPipeline::Start(const TtsPipelineOptions& options) {
  TTS_API_LOG("Start sdkVersion=%s mode=%d voiceName=%s audioOutputMode=%d",
              mirava::GetSdkVersion().c_str(), options.mode, options.voiceName.c_str(),
              options.audioOutputMode);
  if (options.voiceName.empty()) {
    TTS_LOG(kError, "start invalid param: empty voiceName");
    return 2;
  }
  if ((options.mode == kModeOnline || options.mode == kModeBoth) &&
      (options.appId.empty() || options.userId.empty() || options.userSig.empty())) {
    TTS_LOG(kError, "start invalid param: online credential invalid, mode=%d", options.mode);
    return 2;
  }
  // Shared with the posted task because Start may give up and return while DoStart is still in the
  // queue.
  auto call = std::make_shared<StartCall>();
  // The run's turn; it becomes the listener's only once the start is taken.
  const uint32_t turn = listener_turn_.load() + 1;
  // shared_from_this needs the pipeline to be owned by a shared_ptr, and the bound reference keeps
  // it alive until the task has run. The options are bound by value, since the caller's object may
  // be gone by then.
  mirava::PostTaskToMainQueue(FROM_HERE, base::BindOnce(&RealtimeTTSPipeline::DoStart,
                                                        shared_from_this(), options, call, turn));
  if (!call->answered.TimedWait(base::TimeDelta::FromMicroseconds(kStartWaitUs))) {
    int32_t expected = StartCall::kPending;
    // Winning this exchange makes a late DoStart fail its claim, so the application is not told of
    // a failure while a run begins behind its back.
    if (call->result.compare_exchange_strong(expected, StartCall::kAbandoned)) {
      TTS_LOG(kError, "Start wait DoStart timeout");
      return 1;
    }
    // DoStart claimed the answer just after the wait ended; it signals as
    // soon as the run has left the idle state.
    call->answered.Wait();
  }
  const int32_t result = call->result.load();
  if (result == 0) {
    end_accepted_ = false;
    run_ended_ = false;
    // Set only on success, so a refused start leaves the running turn's reports valid. The JS
    // thread has been blocked since the task was posted, so nothing the new run sent to that
    // thread can be checked against the old number.
    listener_turn_ = turn;
  }
  return result;
}

int32_t RealtimeTTSPipeline::Stop() {
  TTS_API_LOG("Stop");
  // From here on the JS thread drops what the run had posted to it.
  const uint32_t turn = listener_turn_.fetch_add(1) + 1;
  mirava::PostTaskToMainQueue(
      FROM_HERE, base::BindOnce(&RealtimeTTSPipeline::DoStop, shared_from_this(), turn));
  return 0;
}

int32_t RealtimeTTSPipeline::Pause() {
  TTS_API_LOG("Pause");
  return 3;
}

int32_t RealtimeTTSPipeline::Resume() {
  TTS_API_LOG("Resume");
  return 3;
}

int32_t RealtimeTTSPipeline::Clear() {
  TTS_API_LOG("Clear");
  // Text may be appended again after a clear, even when the input had been closed. The main
  // queue's own end flag is reset by DoClear, which is posted ahead of any such append.
  end_accepted_ = false;
  // From here on the JS thread drops what was posted to it for the text
  // before the clear; text appended after it gets the new turn.
  const uint32_t turn = listener_turn_.fetch_add(1) + 1;
  mirava::PostTaskToMainQueue(
      FROM_HERE, base::BindOnce(&RealtimeTTSPipeline::DoClear, shared_from_this(), turn));
  return 0;
}

int32_t RealtimeTTSPipeline::AppendText(const std::string& text_id,
                                        const std::string& text,
                                        bool is_end) {
  TTS_API_LOG("AppendText textId=%s textLength=%zu isEnd=%d", text_id.c_str(), text.size(),
              is_end ? 1 : 0);
  // Empty text is accepted together with is_end, as the way to close the input without adding
  // words.
  if (text.empty() && !is_end) {
    TTS_LOG(kWarning, "appendText empty text, reject");
    return 2;
  }
  // run_ended_ covers the gap between the listener hearing of the end and DoEndRun setting the
  // idle state on the main queue. During that gap state_ still names a live run, and text accepted
  // then would be lost.
  if (state_ == kIdle || run_ended_) {
    TTS_LOG(kWarning, "appendText invalid state: %d", run_ended_ ? kIdle : state_.load());
    return 1;
  }
  if (end_accepted_) {
    TTS_LOG(kWarning, "appendText after end, reject");
    return 1;
  }
  // Remembered here as well as on the main queue, so that a second append after the end is refused
  // in the return value and not silently dropped later.
  end_accepted_ = is_end;
  mirava::PostTaskToMainQueue(FROM_HERE, base::BindOnce(&RealtimeTTSPipeline::DoAppendText,
                                                        shared_from_this(), text_id, text, is_end));
  return 0;
}

int32_t RealtimeTTSPipeline::SetVolume(float volume) {
  TTS_API_LOG("SetVolume volume=%f", static_cast<double>(volume));
  // Held to the range when stored: every later use turns it into an int
  // (the player's volume at each start), which needs it bounded.
  const float bounded =
      volume == volume ? std::max(kMinVolume, std::min(volume, kMaxVolume)) : kMinVolume;
  mirava::PostTaskToMainQueue(FROM_HERE,
                              base::BindOnce(
                                  [](std::shared_ptr<RealtimeTTSPipeline> self, float volume) {
                                    self->volume_ = volume;
                                    // The fraction is cut off, so 79.9 becomes 79. The player gets
                                    // the level for what it plays, and the volume processor gets
                                    // it for the frames handed to the listener.
                                    const int32_t level = static_cast<int32_t>(volume);
                                    if (self->player_)
                                      self->player_->SetVolume(level);
                                    // DeliverAudioFrame uses the processor from the playout thread
                                    // and others. It may already hold playout_lock_ when it takes
                                    // volume_lock_, so code holding volume_lock_ must not go on to
                                    // take playout_lock_.
                                    base::AutoLock lock(self->volume_lock_);
                                    self->volume_processor_->SetVolume(level);
                                  },
                                  shared_from_this(), bounded));
  return 0;
}

int32_t RealtimeTTSPipeline::SetSpeed(float speed) {
  TTS_API_LOG("SetSpeed speed=%f", static_cast<double>(speed));
  // Written so that NaN is refused too.
  if (!(speed >= kMinSpeed && speed <= kMaxSpeed)) {
    TTS_LOG(kError, "SetSpeed invalid speed=%f, valid range is [%f, %f]",
            static_cast<double>(speed), static_cast<double>(kMinSpeed),
            static_cast<double>(kMaxSpeed));
    return 2;
  }
  // Read when a request is submitted, so a request already with a backend keeps its old speed and
  // the next one gets the new.
  mirava::PostTaskToMainQueue(FROM_HERE,
                              base::BindOnce([](std::shared_ptr<RealtimeTTSPipeline> self,
                                                float speed) { self->speed_ = speed; },
                                             shared_from_this(), speed));
  return 0;
}

// Returns an empty string on success and on failure alike; a rejected command shows only in the
// log. The JSON is checked in full on the JS thread, and only a well-formed command is posted.
std::string RealtimeTTSPipeline::CallExperimentalAPI(const std::string& json) {
  // Extra request fields may carry credentials: the log shows the command
  // and the keys of its parameters, never their values, nor a text that
  // could not be read.
  std::optional<base::Value> root = base::JsonReader::Read(json.data(), json.size(), 0, 200);
  const std::string loggable =
      root ? mirava::CommandForLog(*root) : mirava::UnreadableJsonForLog(json.size());
  TTS_API_LOG("CallExperimentalAPI jsonParams=%s", loggable.c_str());
  if (json.empty()) {
    TTS_LOG(kWarning, "callExperimentalAPI null jsonParams");
    return "";
  }
  if (!root) {
    TTS_LOG(kWarning, "callExperimentalAPI invalid json: %s", loggable.c_str());
    return "";
  }
  // Keys are looked up only after the type check, since valid JSON may also be a list, a number or
  // a string at its root.
  const std::string* api =
      root->type() == base::Value::Type::kDictionary ? root->FindStringKey("api") : nullptr;
  if (api == nullptr) {
    TTS_LOG(kWarning, "callExperimentalAPI missing 'api': %s", loggable.c_str());
    return "";
  }
  const base::Value* params = root->FindDictKey("params");
  if (params == nullptr) {
    TTS_LOG(kWarning, "%s missing 'params': %s", api->c_str(), loggable.c_str());
    return "";
  }

  Command command;
  if (*api == "setOfflineCommonResourcePath" || *api == "setOfflineVoiceResourcePath") {
    const bool common = *api == "setOfflineCommonResourcePath";
    const std::string* path = params->FindStringKey("path");
    if (path == nullptr) {
      TTS_LOG(kWarning, "%s missing 'path'", api->c_str());
      return "";
    }
    command.kind = common ? Command::kCommonResourcePath : Command::kVoiceResourcePath;
    command.path = *path;
  } else if (*api == "setOnlineTTSExtraParams") {
    command.kind = Command::kOnlineExtraParams;
    // A deep copy is needed because params points into root, which is destroyed when this call
    // returns, before the main queue applies the command.
    command.params = base::Value(*params);
  } else if (*api == "setExtraSentenceDelimiters") {
    command.kind = Command::kDelimiters;
    if (const base::Value* list = params->FindListKey("delimiters")) {
      command.has_delimiters = true;
      for (const base::Value& item : list->GetList()) {
        // Entries that are not strings, and empty strings, are skipped without rejecting the rest
        // of the list.
        if (item.type() == base::Value::Type::kString && !item.GetString().empty())
          command.delimiters.push_back(item.GetString());
      }
    }
  } else {
    TTS_LOG(kWarning, "callExperimentalAPI unknown api: %s", api->c_str());
    return "";
  }
  // Applied in order with the appends and starts already posted, never
  // while the main queue reads the same fields.
  mirava::PostTaskToMainQueue(FROM_HERE, base::BindOnce(&RealtimeTTSPipeline::DoCommand,
                                                        shared_from_this(), std::move(command)));
  return "";
}

// Stores values for later use and changes nothing already under way: the resource paths are read
// at the next offline start, the extra parameters at the next online submission, and the
// delimiters at the next append. A delimiter list replaces the previous one and is not merged with
// it.
void RealtimeTTSPipeline::DoCommand(const Command& command) {
  switch (command.kind) {
    case Command::kCommonResourcePath:
      offline_common_resource_path_ = command.path;
      TTS_LOG(kInfo, "setOfflineCommonResourcePath path=%s", command.path.c_str());
      break;
    case Command::kVoiceResourcePath:
      offline_voice_resource_path_ = command.path;
      TTS_LOG(kInfo, "setOfflineVoiceResourcePath path=%s", command.path.c_str());
      break;
    case Command::kOnlineExtraParams:
      online_extra_params_ = base::Value(command.params);
      break;
    case Command::kDelimiters:
      extra_sentence_delimiters_ = command.delimiters;
      if (command.has_delimiters) {
        TTS_LOG(kInfo, "setExtraSentenceDelimiters count=%zu", extra_sentence_delimiters_.size());
      } else {
        TTS_LOG(kInfo, "setExtraSentenceDelimiters clear all extra delimiters");
      }
      break;
  }
}

// ---------------------------------------------------------------------------
// Reports (any thread to the JS thread)

void RealtimeTTSPipeline::DeliverAudioFrame(const TtsAudioChunk& chunk) {
  // The volume is applied to a copy, since the original may still be in the playout queue and the
  // player has a volume of its own. Without the copy the played audio would be scaled twice.
  TtsAudioChunk copy = chunk;
  if (!copy.pcm.empty() && copy.bit_width == 16) {
    base::AutoLock lock(volume_lock_);
    // Only whole 16-bit samples are handed over: of 961 bytes, 960 are processed and the last is
    // left as it is.
    volume_processor_->ProcessSamples(
        copy.pcm.size() - copy.pcm.size() % 2, reinterpret_cast<int16_t*>(copy.pcm.data()),
        mirava::AudioFormat{copy.sample_rate, copy.channels, mirava::kAudioCodecPcm});
  }
  js_runner_->PostTask(FROM_HERE,
                       base::BindOnce(
                           [](std::weak_ptr<RealtimeTTSPipeline> weak_self, TtsAudioChunk chunk) {
                             auto self = weak_self.lock();
                             // The turn is compared when the task runs, not when it is posted, so
                             // a frame already waiting for the JS thread is still dropped if the
                             // application calls Stop or Clear first. The weak pointer lets the
                             // pipeline be destroyed while reports are queued.
                             if (!self || chunk.turn != self->listener_turn_.load())
                               return;
                             if (auto listener = self->GetListener())
                               listener->onSynthesizedAudioFrame(chunk);
                           },
                           weak_from_this(), std::move(copy)));
}

void RealtimeTTSPipeline::NotifyPlaybackProgress(const std::string& text_id,
                                                 const std::string& text_slice,
                                                 uint32_t turn) {
  js_runner_->PostTask(FROM_HERE,
                       base::BindOnce(
                           [](std::weak_ptr<RealtimeTTSPipeline> weak_self, std::string text_id,
                              std::string text_slice, uint32_t turn) {
                             auto self = weak_self.lock();
                             // Same test as for audio frames: progress of a turn that a stop or
                             // clear has left behind is dropped on the JS thread.
                             if (!self || turn != self->listener_turn_.load())
                               return;
                             if (auto listener = self->GetListener())
                               listener->onPlaybackProgress(text_id, text_slice);
                           },
                           weak_from_this(), text_id, text_slice, turn));
}

void RealtimeTTSPipeline::NotifyStarted() {
  js_runner_->PostTask(FROM_HERE, base::BindOnce(
                                      [](std::weak_ptr<RealtimeTTSPipeline> weak_self) {
                                        auto self = weak_self.lock();
                                        if (!self)
                                          return;
                                        if (auto listener = self->GetListener())
                                          listener->onStarted();
                                      },
                                      weak_from_this()));
}

// Used for the ends that do not pass through EndRun: a failed backend initialisation and DoStop.
// It counts the metrics itself, whereas a run ended through EndRun is counted in DoEndRun, so a
// run is counted on one path or the other.
void RealtimeTTSPipeline::NotifyCompleted(int32_t code, const std::string& message) {
  RecordCompletionMetrics(code);
  js_runner_->PostTask(FROM_HERE, base::BindOnce(
                                      [](std::weak_ptr<RealtimeTTSPipeline> weak_self, int32_t code,
                                         std::string message) {
                                        auto self = weak_self.lock();
                                        if (!self)
                                          return;
                                        if (auto listener = self->GetListener())
                                          listener->onCompleted(code, message);
                                      },
                                      weak_from_this(), code, message));
}

std::shared_ptr<RealtimeTTSListener> RealtimeTTSPipeline::GetListener() {
  return listener_.lock();
}

void RealtimeTTSPipeline::RecordCompletionMetrics(int32_t code) {
  mirava::KeyMetricsReport* report = mirava::KeyMetricsReport::GetInstance();
  // Mode 2 is counted under the online keys, whichever backend spoke in the end.
  const bool offline = mode_ == kModeOffline;
  if (code != 0) {
    report->AddValue(mirava::kKeyMetricsBusinessTts, offline ? kKeyOfflineFailed : kKeyOnlineFailed,
                     1);
  } else {
    report->AddValue(mirava::kKeyMetricsBusinessTts,
                     offline ? kKeyOfflineCompleted : kKeyOnlineCompleted, 1);
    // DoStop releases the offline engine before it reports, so a stopped run adds to the
    // completions but gives no real-time-factor level.
    if (offline && offline_engine_) {
      const RtfStatistics rtf = offline_engine_->GetRtfStatistics();
      if (rtf.p99_level >= 1 && rtf.p99_level <= 4) {
        TTS_LOG(kInfo, "report offline tts synthesis rtf, p99_rtf=%.3f level=%d average_rtf=%.3f",
                rtf.p99_rtf, rtf.p99_level, rtf.avg_rtf);
        // Level 3, for example, is counted under 186104 + 2 = 186106. The range check above keeps
        // other values from spilling into keys outside the four.
        report->AddValue(mirava::kKeyMetricsBusinessTts,
                         kKeyOfflineRtfLevel1 + static_cast<mirava::StatusKey>(rtf.p99_level - 1),
                         1);
      }
    }
  }
  report->Report(mirava::kKeyMetricsBusinessTts, report_app_id_, report_user_id_);
}

// ---------------------------------------------------------------------------
// Run control (main queue)

void RealtimeTTSPipeline::SetState(int32_t state) {
  const int32_t old_state = state_.exchange(state);
  if (old_state != state)
    TTS_LOG(kInfo, "state change: %d -> %d", old_state, state);
}

bool RealtimeTTSPipeline::PlaysAudio() const {
  return audio_output_mode_ != kCallbackOnly;
}

// Drops the text waiting to be synthesized, the partial sentence and the audio waiting to be
// played. The caller must not hold playout_lock_, which is taken here for the part shared with the
// player's thread; the text fields belong to the main queue alone. With waiting_for_drain_ reset,
// a playback completion that arrives later is ignored.
void RealtimeTTSPipeline::ResetQueues() {
  request_queue_.clear();
  end_received_ = false;
  text_buffer_.clear();
  base::AutoLock lock(playout_lock_);
  playout_queue_.clear();
  read_offset_ = 0;
  waiting_for_drain_ = false;
}

void RealtimeTTSPipeline::AdvanceTurn(uint32_t turn) {
  // Under the playout lock: a chunk is queued only while its turn is still
  // current (AcceptAudioChunk checks it under the same lock).
  base::AutoLock lock(playout_lock_);
  turn_ = turn;
}

void RealtimeTTSPipeline::DoStart(const TtsPipelineOptions& options,
                                  const std::shared_ptr<StartCall>& call,
                                  uint32_t turn) {
  TTS_LOG(kInfo, "DoStart");
  if (state_ != kIdle) {
    TTS_LOG(kWarning, "DoStart invalid state: %d, ignore", state_.load());
    call->Answer(1);
    return;
  }
  // Claims without signalling, because Start must not return before the state below has changed.
  // The failure above uses Answer instead, as nothing has to happen between answer and wake-up
  // there.
  if (!call->Claim(0)) {
    // Start has already told the application the start failed.
    TTS_LOG(kWarning, "DoStart came after Start stopped waiting, ignore");
    return;
  }
  // Leave the idle state before Start returns 0: an appendText made right
  // after a successful start must be accepted.
  SetState(kStarting);
  call->answered.Signal();
  mode_ = options.mode;
  audio_output_mode_ = options.audioOutputMode;
  report_app_id_ = options.appId;
  report_user_id_ = options.userId;
  mirava::KeyMetricsReport::GetInstance()->AddCountOnce(
      mirava::kKeyMetricsBusinessTts, mode_ == kModeOffline ? kKeyOfflineStart : kKeyOnlineStart);

  // A player that fails to initialise does not fail the start. The run goes on, chunks go to the
  // listener where the output mode asks for that, and MaybeNotifyAllCompleted ends the run with
  // playback_failure_ once the text is done.
  player_ready_ = false;
  playback_failure_ = "player init failed";
  if (PlaysAudio()) {
    // Kept across runs and initialised anew for each; DoStop uninitialises it without destroying
    // it.
    if (!player_)
      player_ = std::make_shared<RealtimeTTSPlayer>();
    const int32_t result = player_->Init();
    if (result != 0)
      TTS_LOG(kError, "DoStart init tts player failed: %d", result);
    player_ready_ = result == 0;
    // Applied at each start, because SetVolume may have been called before there was a player to
    // tell.
    player_->SetVolume(static_cast<int32_t>(volume_));
    player_->SetListener(std::weak_ptr<RealtimeTTSPlayerListener>(shared_from_this()));
  }

  ResetQueues();
  synthesizing_ = false;
  run_ending_ = false;
  AdvanceTurn(turn);
  active_backend_ = Backend::kNone;
  offline_init_pending_ = false;

  // In mode 2 both blocks run and the backends race: the first to report success sets
  // active_backend_ and moves the state to kStarted, and the other's answer then finds the wrong
  // state and is ignored.
  if (mode_ == kModeOnline || mode_ == kModeBoth) {
    TTS_LOG(kInfo, "DoStart create online engine");
    online_engine_ = std::make_shared<OnlineTTSPipeline>(
        std::weak_ptr<OnlineTTSPipelineListener>(shared_from_this()));
    OnlineTtsInitParams params;
    params.app_id = ParseAppId(options.appId);
    params.user_id = options.userId;
    params.user_sig = options.userSig;
    params.voice_name = options.voiceName;
    online_engine_->Initialize(params);
  }
  if (mode_ == kModeOffline || mode_ == kModeBoth)
    StartOfflineEngine(options.voiceName);
}

void RealtimeTTSPipeline::StartOfflineEngine(const std::string& voice_name) {
  OfflineTTSConfig config;
  config.common_resource_path = offline_common_resource_path_;
  config.voice_resource_path = offline_voice_resource_path_;
  config.voice_name = voice_name;
  // A run that ended by itself leaves its engine in place, and the next start with the same paths
  // and voice skips the initialisation. The run is then started at once, inside DoStart, without
  // waiting for an engine callback.
  if (offline_engine_ && offline_engine_ready_ && config == offline_engine_config_) {
    TTS_LOG(kInfo, "DoStart reuse offline engine");
    active_backend_ = Backend::kOffline;
    SetState(kStarted);
    NotifyStarted();
    TrySynthesizeNext();
    return;
  }
  if (offline_engine_)
    ReleaseOfflineEngine();
  TTS_LOG(kInfo, "DoStart create offline engine");
  offline_engine_ = OfflineTTSPipeline::Create(
      std::weak_ptr<OfflineTTSPipelineListener>(shared_from_this()), js_runner_, offline_clock_);
  // Remembered so that the next start can compare it. The ready flag stays false until the
  // engine's answer, so an engine that is still loading is not taken for a reusable one.
  offline_engine_config_ = config;
  offline_engine_ready_ = false;
  offline_init_pending_ = true;
  offline_engine_->Initialize(config);
}

// The engine must exist; the callers check that. synthesizing_ is left to them, because a request
// that was with this engine will send no completion the pipeline accepts once the turn has moved
// on.
void RealtimeTTSPipeline::ReleaseOfflineEngine() {
  offline_engine_->Uninitialize();
  offline_engine_.reset();
  offline_engine_ready_ = false;
}

// Ends the run at once, without the detour over the JS thread that EndRun takes, since the
// application asked for it and has already moved the listener's turn. In the idle state nothing
// happens and no onCompleted is sent.
void RealtimeTTSPipeline::DoStop(uint32_t turn) {
  TTS_LOG(kInfo, "DoStop");
  if (state_ == kIdle)
    return;
  if (offline_engine_) {
    ReleaseOfflineEngine();
    synthesizing_ = false;
  }
  if (online_engine_) {
    online_engine_->CancelAll();
    online_engine_.reset();
    synthesizing_ = false;
  }
  if (player_)
    player_->Uninit();
  // From here on a chunk still on its way is not queued for playout, since AcceptAudioChunk queues
  // only with a player ready.
  player_ready_ = false;
  // An end already posted for the run is dropped on the JS thread: the
  // stop moved the listener's turn on before it ran.
  run_ending_ = false;
  ResetQueues();
  AdvanceTurn(turn);
  NotifyCompleted(0, "stopped");
  SetState(kIdle);
}

// Drops text and audio but keeps the run: unlike DoStop it leaves the state alone and reports
// nothing to the listener.
void RealtimeTTSPipeline::DoClear(uint32_t turn) {
  if (run_ending_) {
    // The end of the cleared text was posted, but the clear moved the
    // listener's turn on first, so its report is dropped: the run goes on.
    TTS_LOG(kInfo, "DoClear withdraws the end of the cleared text, the run goes on");
    run_ending_ = false;
  }
  if (offline_engine_) {
    offline_engine_->Uninitialize();
    synthesizing_ = false;
  }
  if (online_engine_) {
    online_engine_->CancelAll();
    synthesizing_ = false;
  }
  // The turn moves on before the queues empty, so no chunk of the old turn
  // can be queued in between; the track is emptied after the queue, so the
  // player cannot refill it with old audio.
  AdvanceTurn(turn);
  ResetQueues();
  if (player_)
    player_->Clear();
}

// The queues are emptied first so that neither remaining text nor unplayed audio outlives the
// failure; EndRun then blocks further submissions.
void RealtimeTTSPipeline::FailRun(int32_t code, const std::string& message) {
  ResetQueues();
  EndRun(code, message);
}

// The end needs the consent of both threads. run_ending_ stops new work here, ReportRunEnd then
// checks on the JS thread that no stop or clear came first, and DoEndRun finally makes the state
// idle. For example, the end of turn 5 is posted, but Clear has moved the listener to 6: the
// report is dropped, and DoClear lowers run_ending_ so the run continues.
void RealtimeTTSPipeline::EndRun(int32_t code, const std::string& message) {
  run_ending_ = true;
  const uint32_t turn = turn_.load();
  const bool posted =
      js_runner_->PostTask(FROM_HERE, base::BindOnce(
                                          [](std::weak_ptr<RealtimeTTSPipeline> weak_self,
                                             uint32_t turn, int32_t code, std::string message) {
                                            if (auto self = weak_self.lock())
                                              self->ReportRunEnd(turn, code, message);
                                          },
                                          weak_from_this(), turn, code, message));
  // Without a JS thread to hear it (no env) the run ends here.
  if (!posted)
    DoEndRun(turn, code);
}

void RealtimeTTSPipeline::ReportRunEnd(uint32_t turn, int32_t code, const std::string& message) {
  // The listener's turn changes only on the JS thread, where this runs:
  // either a clear or stop came first, and the run goes on (or is
  // stopped), or the end comes first, and the application hears of it
  // before it can call again.
  if (turn != listener_turn_.load()) {
    TTS_LOG(kInfo, "end of turn %u withdrawn by a later clear or stop, code=%d", turn, code);
    return;
  }
  // Set before the listener is called, so an append made inside onCompleted is refused although
  // state_ may not be idle yet.
  run_ended_ = true;
  // Posted before the listener is called, so that a Start made inside onCompleted queues its
  // DoStart behind this task and finds the pipeline idle. The other way round that start would be
  // refused.
  mirava::PostTaskToMainQueue(
      FROM_HERE, base::BindOnce(&RealtimeTTSPipeline::DoEndRun, shared_from_this(), turn, code));
  if (auto listener = GetListener())
    listener->onCompleted(code, message);
}

void RealtimeTTSPipeline::DoEndRun(uint32_t turn, int32_t code) {
  // Anything that could move the turn on (a clear, a stop, a start) was
  // posted after this task.
  if (!run_ending_ || turn != turn_.load())
    return;
  run_ending_ = false;
  RecordCompletionMetrics(code);
  SetState(kIdle);
}

// ---------------------------------------------------------------------------
// Text queue (main queue)

void RealtimeTTSPipeline::DoAppendText(const std::string& text_id,
                                       const std::string& text,
                                       bool is_end) {
  // The append was accepted on the JS thread, but a stop or a failed initialisation may have been
  // handled since. While the state is still kStarting the text is kept in the queue, and the
  // start's own call to TrySynthesizeNext picks it up.
  if (state_ == kIdle)
    return;
  if (end_received_ || run_ending_) {
    TTS_LOG(kWarning, "DoAppendText after end, ignore");
    return;
  }
  // Must be set before TrySynthesizeNext, which may find the queue empty and ask
  // MaybeNotifyAllCompleted whether the run is over.
  end_received_ = is_end;
  AutoSegmentSentences(text_id, text, is_end);
  TrySynthesizeNext();
}

void RealtimeTTSPipeline::AutoSegmentSentences(const std::string& text_id,
                                               const std::string& text,
                                               bool is_end) {
  text_buffer_ += text;
  // The length counts bytes from the start of the buffer, and what lies behind it waits for the
  // next append. If it is 3 for "Hi. How", then "Hi." is queued and " How" stays buffered.
  const size_t cut = CompleteSentencesLength(text_buffer_, extra_sentence_delimiters_);
  std::string request_text = text_buffer_.substr(0, cut);
  text_buffer_.erase(0, cut);
  if (is_end) {
    // At the end the unfinished rest joins the finished sentences in one request. The request is
    // queued even when it is empty; TrySynthesizeNext then skips it and goes on to the end check.
    request_text += text_buffer_;
    text_buffer_.clear();
    EnqueueSynthesisRequest(text_id, request_text, true);
    TTS_LOG(kInfo, "AutoSegmentSentences flush all on end");
    return;
  }
  if (!request_text.empty())
    EnqueueSynthesisRequest(text_id, request_text, false);
  TTS_LOG(kInfo, "AutoSegmentSentences enqueue_len=%zu buffered=%zu", cut, text_buffer_.size());
}

void RealtimeTTSPipeline::EnqueueSynthesisRequest(const std::string& text_id,
                                                  const std::string& text,
                                                  bool is_end) {
  // Tagged with the turn of the moment it is queued. The backends return that number with their
  // audio and completions, which is how late answers are told apart from current ones.
  request_queue_.push_back(TtsSynthesisRequest{text_id, text, is_end, turn_.load()});
  TTS_LOG(kInfo, "EnqueueSynthesisRequest textId=%s pending=%zu isEnd=%d", text_id.c_str(),
          request_queue_.size(), is_end ? 1 : 0);
}

// Called after each event that may free the way: an append, a successful start, a completion. At
// most one request is with a backend at a time, which keeps the audio in the order of the text.
void RealtimeTTSPipeline::TrySynthesizeNext() {
  if (state_ != kStarted || run_ending_)
    return;
  if (synthesizing_) {
    TTS_LOG(kInfo, "TrySynthesizeNext busy synthesizing, wait, pending=%zu", request_queue_.size());
    return;
  }
  while (!request_queue_.empty()) {
    TtsSynthesisRequest request = std::move(request_queue_.front());
    request_queue_.pop_front();
    // The request that only closes the input ("" or blanks after the last
    // sentence) has nothing to speak; a service would refuse it.
    if (IsBlank(request.text))
      continue;
    // A request the backend does not take is dropped with a warning and the next one is tried, so
    // the loop ends with either one request out or an empty queue.
    if (SubmitRequest(request)) {
      synthesizing_ = true;
      TTS_LOG(kInfo, "TrySynthesizeNext submit textId=%s, remaining=%zu", request.text_id.c_str(),
              request_queue_.size());
      return;
    }
    TTS_LOG(kWarning, "TrySynthesizeNext submit failed textId=%s", request.text_id.c_str());
  }
  // Reached only with nothing queued and nothing out, which is the moment a closed input means the
  // run is done.
  MaybeNotifyAllCompleted();
}

bool RealtimeTTSPipeline::SubmitRequest(const TtsSynthesisRequest& request) {
  // In mode 2 the backend that started first speaks the whole run.
  const Backend backend = mode_ == kModeOnline    ? Backend::kOnline
                          : mode_ == kModeOffline ? Backend::kOffline
                                                  : active_backend_;
  switch (backend) {
    case Backend::kOnline:
      return SubmitOnlineSynthesis(request);
    case Backend::kOffline:
      return SubmitOfflineSynthesis(request);
    // Means that no backend has answered yet. The paths that set kStarted name the backend first,
    // and TrySynthesizeNext submits only in that state.
    case Backend::kNone:
      break;
  }
  return false;
}

bool RealtimeTTSPipeline::SubmitOnlineSynthesis(const TtsSynthesisRequest& request) {
  if (!online_engine_)
    return false;
  OnlineSynthesisRequest online;
  online.text_id = request.text_id;
  online.turn_id = request.turn;
  online.text = request.text;
  online.speed = speed_;
  // Fixed at full level, because the caller's volume is applied afterwards by the player and the
  // volume processor. That way a volume change also reaches audio already synthesized.
  online.volume = 1.0f;
  online.extra_params = base::Value(online_extra_params_);
  TTS_LOG(kInfo, "SubmitOnlineSynthesis text_id=%s turn_id=%ld text=%s speed=%f volume=%f",
          online.text_id.c_str(), static_cast<long>(online.turn_id), online.text.c_str(),
          static_cast<double>(online.speed), static_cast<double>(online.volume));
  const int32_t result = online_engine_->Synthesize(online);
  if (result != 0) {
    TTS_LOG(kError, "SubmitOnlineSynthesis failed, code=%d", result);
    return false;
  }
  return true;
}

bool RealtimeTTSPipeline::SubmitOfflineSynthesis(const TtsSynthesisRequest& request) {
  if (!offline_engine_)
    return false;
  OfflineSynthesisRequest offline;
  // The offline interface has no field for the turn, so it travels inside the id: text id "abc" in
  // turn 5 goes out as "5#abc" and is split again when audio or a completion comes back.
  offline.text_id = EncodeOfflineTextId(request.turn, request.text_id);
  offline.text = request.text;
  offline.speed = speed_;
  offline.volume = 1.0f;
  TTS_LOG(kInfo, "SubmitOfflineSynthesis text_id=%s text=%s speed=%f volume=%f",
          offline.text_id.c_str(), offline.text.c_str(), static_cast<double>(offline.speed),
          static_cast<double>(offline.volume));
  offline_engine_->Synthesize(offline);
  // True means only that an engine was there to take the request; a failure of the synthesis
  // itself arrives through OnSynthesizeCompleted.
  return true;
}

// Decides whether the run is over: the input must be closed, the queue empty and no request out.
// With a working player the end is put off until the audio has been played; otherwise it is
// announced from here.
void RealtimeTTSPipeline::MaybeNotifyAllCompleted() {
  if (synthesizing_ || !request_queue_.empty()) {
    TTS_LOG(kInfo, "MaybeNotifyAllCompleted not done yet, synthesizing=%d pending=%zu",
            synthesizing_ ? 1 : 0, request_queue_.size());
    return;
  }
  if (!end_received_)
    return;
  // Cleared so that a later call for the same closed input does not announce the end a second
  // time.
  end_received_ = false;
  if (PlaysAudio()) {
    if (!player_ready_) {
      // Nothing pulls the audio, so no drain would ever end the run.
      TTS_LOG(kError, "MaybeNotifyAllCompleted: synthesis all done, but no player to play it");
      EndRun(kPlaybackUnavailable, playback_failure_);
      return;
    }
    base::AutoLock lock(playout_lock_);
    // Tells PullAudio to answer an empty queue with all_synthesized. The player then plays out
    // what it holds and reports OnPlaybackCompleted, which leads to EndRun.
    waiting_for_drain_ = true;
    TTS_LOG(kInfo, "MaybeNotifyAllCompleted: synthesis all done, waiting playback drain");
    return;
  }
  TTS_LOG(kInfo, "MaybeNotifyAllCompleted: all segments done");
  EndRun(0, "");
}

// ---------------------------------------------------------------------------
// Audio routing

void RealtimeTTSPipeline::AcceptAudioChunk(TtsAudioChunk chunk, uint32_t turn) {
  if (!chunk.pcm.empty()) {
    // Text id "a/b" at 24000 Hz with one channel gives "a_b_24000-1.pcm". The chunk is written
    // before the turn is checked again, so the dump may hold audio that is not played.
    const std::string name = DumpSafeName(chunk.text_id) + "_" + std::to_string(chunk.sample_rate) +
                             "-" + std::to_string(chunk.channels) + ".pcm";
    mirava::DumpWriter::GetInstance()->Write(kDumpPoint, name, chunk.pcm.data(), chunk.pcm.size(),
                                             std::to_string(reinterpret_cast<uintptr_t>(this)));
  }
  base::AutoLock lock(playout_lock_);
  // The callers compared the turn without the lock. Repeating the test under it closes the gap,
  // because AdvanceTurn needs the same lock to change turn_.
  if (turn != turn_.load())
    return;  // a clear or stop came in between
  chunk.turn = turn;
  const int32_t output = audio_output_mode_;
  if (output == kCallbackOnly || !player_ready_) {
    // Without a player nothing would pull the queue: in mode 2 the
    // listener still gets its PCM.
    if (output != kPlayOnly)
      DeliverAudioFrame(chunk);
    return;
  }
  // In this route a chunk without samples is not queued, so it takes no part in playback and
  // causes no progress report.
  if (!chunk.pcm.empty())
    playout_queue_.push_back(std::move(chunk));
}

// Called on the playout thread and holds playout_lock_ throughout, so a clear cannot empty the
// queue in the middle of a read. One call returns data of one chunk at most, even when that is
// shorter than asked, because the next chunk may have another format.
TtsPlayoutSlice RealtimeTTSPipeline::PullAudio(int32_t duration_ms) {
  TtsPlayoutSlice slice;
  base::AutoLock lock(playout_lock_);
  while (!playout_queue_.empty() && playout_queue_.front().pcm.empty()) {
    playout_queue_.pop_front();
    read_offset_ = 0;
  }
  if (playout_queue_.empty()) {
    // An empty slice with false means that synthesis is behind and the player should keep asking;
    // with true it means that nothing more will come.
    slice.all_synthesized = waiting_for_drain_;
    return slice;
  }
  const TtsAudioChunk& chunk = playout_queue_.front();
  // Each pull takes at least one byte, so the offset is 0 only on a chunk's first pull and the
  // reports below are made once per chunk. In the play and callback mode the listener gets the
  // whole chunk here, not slice by slice.
  if (read_offset_ == 0) {
    // The chunk starts playing now.
    NotifyPlaybackProgress(chunk.text_id, chunk.text_slice, chunk.turn);
    if (audio_output_mode_ == kPlayAndCallback)
      DeliverAudioFrame(chunk);
  }
  const int64_t frame_bytes = static_cast<int64_t>(chunk.bit_width / 8) * chunk.channels;
  const int64_t left = static_cast<int64_t>(chunk.pcm.size() - read_offset_);
  // For 16-bit mono at 22050 Hz and 10 ms this is 2 * 22050 * 10 / 1000 = 441 bytes, which is cut
  // below to 440, that is 220 whole frames. The product is formed in 64 bits, so long durations do
  // not overflow an int. A negative duration counts as 0 and yields one frame.
  int64_t bytes = frame_bytes * chunk.sample_rate * std::max(duration_ms, 0) / 1000;
  // Whole sample frames only, and at least one, so the stream stays aligned
  // and every pull moves on.
  if (frame_bytes > 0)
    bytes = std::max(bytes - bytes % frame_bytes, frame_bytes);
  // The lower bound of 1 covers a chunk whose frame size works out as 0. The upper bound keeps the
  // copy inside the chunk, and it is at least 1 because empty chunks were removed above.
  bytes = std::min(std::max<int64_t>(bytes, 1), left);
  slice.pcm.assign(chunk.pcm.begin() + static_cast<ptrdiff_t>(read_offset_),
                   chunk.pcm.begin() + static_cast<ptrdiff_t>(read_offset_ + bytes));
  slice.sample_rate = chunk.sample_rate;
  slice.channels = chunk.channels;
  read_offset_ += static_cast<size_t>(bytes);
  if (read_offset_ >= chunk.pcm.size()) {
    // Destroys the chunk that the local reference points to, so the format fields have to be
    // copied into the slice before this.
    playout_queue_.pop_front();
    read_offset_ = 0;
  }
  return slice;
}

void RealtimeTTSPipeline::OnPlaybackCompleted() {
  TTS_LOG(kInfo, "OnPlaybackCompleted");
  uint32_t turn = 0;
  {
    base::AutoLock lock(playout_lock_);
    if (!waiting_for_drain_)
      return;
    // Tested and cleared under the lock, so a repeated report from the player cannot end the run
    // twice. The turn is taken under the same lock, and a clear handled before the posted task
    // makes the two numbers differ.
    waiting_for_drain_ = false;
    turn = turn_.load();
  }
  mirava::PostTaskToMainQueueDirect(
      FROM_HERE,
      base::BindOnce(&RealtimeTTSPipeline::DoNotifyPlaybackCompleted, shared_from_this(), turn));
}

void RealtimeTTSPipeline::OnPlaybackFailed(const std::string& message) {
  // Ignores a report that arrives after a stop, or a second one for the same run, since
  // player_ready_ is lowered below.
  if (state_ == kIdle || !player_ready_)
    return;
  TTS_LOG(kError, "OnPlaybackFailed: %s", message.c_str());
  playback_failure_ = message;
  bool drain_awaited = false;
  {
    // With the chunks under the same lock as AcceptAudioChunk, so that the
    // frames reach the listener in order.
    base::AutoLock lock(playout_lock_);
    player_ready_ = false;
    // Copied before the flag is cleared, because the decision to end the run is made after the
    // lock has been released.
    drain_awaited = waiting_for_drain_;
    waiting_for_drain_ = false;
    // A chunk that began playing handed its frame over then.
    if (read_offset_ > 0 && !playout_queue_.empty())
      playout_queue_.pop_front();
    read_offset_ = 0;
    // The frames that playback would have handed over one at a time are delivered at once, so the
    // listener loses no audio. In the play-only mode the queued audio is just dropped.
    if (audio_output_mode_ == kPlayAndCallback) {
      for (const TtsAudioChunk& chunk : playout_queue_)
        DeliverAudioFrame(chunk);
    }
    playout_queue_.clear();
  }
  // Synthesis was already complete, so no later event would end the run. If text is still being
  // synthesized, the run goes on and MaybeNotifyAllCompleted ends it with the message stored
  // above.
  if (drain_awaited && !run_ending_)
    EndRun(kPlaybackUnavailable, message);
}

void RealtimeTTSPipeline::DoNotifyPlaybackCompleted(uint32_t turn) {
  // The report waited in the main queue, so a clear, a stop or a failure may have come first. In
  // each of these cases the drained audio no longer stands for the end of the run.
  if (state_ != kStarted || turn != turn_.load() || run_ending_) {
    TTS_LOG(kInfo, "DoNotifyPlaybackCompleted skip, state=%d", state_.load());
    return;
  }
  TTS_LOG(kInfo, "playback drained, notify all completed");
  EndRun(0, "");
}

// ---------------------------------------------------------------------------
// Online backend (main queue)

void RealtimeTTSPipeline::OnOnlinePipelineInitializeCompleted(int32_t code) {
  TTS_LOG(kInfo, "OnOnlinePipelineInitializeCompleted code=%d", code);
  // The engine answers on the main queue, so online_engine_ is the one
  // that answered; a stop and a new start may come before the handling.
  mirava::PostTaskToMainQueueDirect(
      FROM_HERE,
      base::BindOnce(&RealtimeTTSPipeline::DoOnlinePipelineInitializeCompleted, shared_from_this(),
                     code, std::weak_ptr<OnlineTTSPipeline>(online_engine_)));
}

void RealtimeTTSPipeline::DoOnlinePipelineInitializeCompleted(
    int32_t code,
    const std::weak_ptr<OnlineTTSPipeline>& engine) {
  // Also the normal case in mode 2 when the offline engine was ready first: the run has started,
  // and the online answer comes too late to matter.
  if (state_ != kStarting) {
    TTS_LOG(kWarning, "DoOnlinePipelineInitializeCompleted invalid state: %d", state_.load());
    return;
  }
  // The null test comes first because an expired weak pointer and an empty online_engine_ would
  // compare equal. An engine freed by a stop locks to null and so does not match its successor.
  if (!online_engine_ || engine.lock() != online_engine_) {
    TTS_LOG(kWarning, "DoOnlinePipelineInitializeCompleted from a released engine, drop");
    return;
  }
  if (code == 0) {
    // Set before the state and before TrySynthesizeNext, since SubmitRequest reads it in mode 2 to
    // choose the backend for text queued while starting.
    active_backend_ = Backend::kOnline;
    SetState(kStarted);
    NotifyStarted();
    TrySynthesizeNext();
    return;
  }
  // One backend failing is not the end in mode 2 while the other is still loading. The state stays
  // kStarting, and the offline answer decides.
  if (mode_ == kModeBoth && offline_init_pending_) {
    TTS_LOG(kWarning, "online init failed, code=%d, waiting for the offline engine", code);
    return;
  }
  // Text appended while the backend was starting is discarded along with the run.
  ResetQueues();
  SetState(kIdle);
  NotifyCompleted(MapOnlineCode(code), "online init failed");
}

void RealtimeTTSPipeline::OnOnlineAudioChunk(const OnlineAudioChunk& chunk) {
  TTS_LOG(kInfo,
          "OnOnlineAudioChunk text_id=%s turn_id=%ld text_slice=%s progress=%f pcm_size=%zu "
          "sample_rate=%d channels=%d",
          chunk.text_id.c_str(), static_cast<long>(chunk.turn_id), chunk.text_slice.c_str(),
          chunk.progress, chunk.pcm.size(), chunk.sample_rate, chunk.channels);
  // Loaded once, so the test here and the second one in AcceptAudioChunk work with the same number
  // even if the turn moves on in between.
  const uint32_t turn = turn_.load();
  // Compared as 64-bit values, so a negative id cannot match a large turn: -1 is not equal to
  // 4294967295, though both have the same bits in 32.
  if (chunk.turn_id != static_cast<int64_t>(turn)) {
    TTS_LOG(kWarning, "OnOnlineAudioChunk stale turn=%ld current=%d, drop",
            static_cast<long>(chunk.turn_id), static_cast<int>(turn));
    return;
  }
  TtsAudioChunk audio;
  audio.pcm = SamplesAsBytes(chunk.pcm);
  audio.sample_rate = chunk.sample_rate;
  audio.channels = chunk.channels;
  audio.text_id = chunk.text_id;
  audio.text_slice = chunk.text_slice;
  audio.progress = chunk.progress;
  AcceptAudioChunk(std::move(audio), turn);
}

void RealtimeTTSPipeline::OnOnlineSynthesizeCompleted(int64_t turn_id,
                                                      int32_t code,
                                                      const std::string& message) {
  TTS_LOG(kInfo, "OnOnlineSynthesizeCompleted turn_id=%ld err_code=%d err_msg=%s",
          static_cast<long>(turn_id), code, message.c_str());
  mirava::PostTaskToMainQueueDirect(
      FROM_HERE, base::BindOnce(&RealtimeTTSPipeline::DoOnlineSynthesizeCompleted,
                                shared_from_this(), turn_id, code, message));
}

void RealtimeTTSPipeline::DoOnlineSynthesizeCompleted(int64_t turn_id,
                                                      int32_t code,
                                                      const std::string& message) {
  const uint32_t turn = turn_.load();
  if (turn_id != static_cast<int64_t>(turn)) {
    // The request of the current turn (if any) is still out: leave
    // synthesizing as it is (as for offline completions).
    TTS_LOG(kWarning, "DoOnlineSynthesizeCompleted stale turn=%ld current=%d, ignore",
            static_cast<long>(turn_id), static_cast<int>(turn));
    // Harmless if a request is out, since TrySynthesizeNext returns while synthesizing_ is set;
    // otherwise it moves on any text still queued.
    TrySynthesizeNext();
    return;
  }
  // Lowered before the state test and before the next submission, which would otherwise see the
  // pipeline as busy and leave the queue standing.
  synthesizing_ = false;
  if (state_ != kStarted) {
    TTS_LOG(kWarning, "DoOnlineSynthesizeCompleted invalid state: %d, ignore", state_.load());
    return;
  }
  if (code == 0) {
    TrySynthesizeNext();
    return;
  }
  TTS_LOG(kError, "DoOnlineSynthesizeCompleted synthesize failed, err_code=%d err_msg=%s", code,
          message.c_str());
  // One failed request ends the whole run; text still queued behind it is not tried.
  FailRun(MapOnlineCode(code), message);
}

// ---------------------------------------------------------------------------
// Offline backend (answers arrive on the JS thread)

void RealtimeTTSPipeline::OnOfflinePipelineInitializeCompleted(int32_t status,
                                                               int32_t /*sample_rate*/,
                                                               int32_t /*channels*/) {
  TTS_LOG(kInfo, "OnOfflinePipelineInitializeCompleted status=%d", status);
  // The engine answers on the JS thread, while the state, the queues and the engine pointers
  // belong to the main queue, so the handling is moved there.
  mirava::PostTaskToMainQueueDirect(
      FROM_HERE, base::BindOnce(&RealtimeTTSPipeline::DoOfflinePipelineInitializeCompleted,
                                shared_from_this(), status));
}

void RealtimeTTSPipeline::DoOfflinePipelineInitializeCompleted(int32_t status) {
  // Lowered before the early return, because the flag must tell that this answer has come whatever
  // the state is; the online failure path reads it to decide whether waiting still makes sense.
  offline_init_pending_ = false;
  // When the online backend won the race in mode 2, the run ends up here. The ready flag then
  // stays false, so a later start builds a new offline engine and does not reuse this one.
  if (state_ != kStarting || !offline_engine_) {
    TTS_LOG(kWarning, "DoOfflinePipelineInitializeCompleted invalid state: %d", state_.load());
    return;
  }
  const int32_t code = MapOfflineStatus(status);
  if (code == 0) {
    offline_engine_ready_ = true;
    active_backend_ = Backend::kOffline;
    SetState(kStarted);
    NotifyStarted();
    TrySynthesizeNext();
    return;
  }
  TTS_LOG(kWarning, "offline init failed, error_code=%d", code);
  ResetQueues();
  // A failed engine is not kept, so the next start creates a fresh one.
  ReleaseOfflineEngine();
  SetState(kIdle);
  NotifyCompleted(code, "offline init failed");
}

void RealtimeTTSPipeline::OnAudioChunk(OfflineAudioChunk chunk) {
  TTS_LOG(kInfo,
          "OnAudioChunk text_id=%s text_slice=%s progress=%f pcm_size=%zu sample_rate=%d "
          "channels=%d",
          chunk.text_id.c_str(), chunk.text_slice.c_str(), chunk.progress, chunk.pcm.size(),
          chunk.sample_rate, chunk.channels);
  int64_t chunk_turn = 0;
  std::string text_id;
  // Splits "5#abc" back into turn 5 and the caller's id "abc". Audio whose id cannot be split
  // belongs to no known turn and is dropped.
  if (!DecodeOfflineTextId(chunk.text_id, &chunk_turn, &text_id)) {
    TTS_LOG(kWarning, "OnAudioChunk invalid text_id encoding: %s, drop", chunk.text_id.c_str());
    return;
  }
  // This runs on the JS thread while the main queue may be changing the turn, hence the atomic
  // load. A change after this point is caught by the second test in AcceptAudioChunk.
  const uint32_t turn = turn_.load();
  if (chunk_turn != static_cast<int64_t>(turn)) {
    TTS_LOG(kWarning, "OnAudioChunk stale turn=%d current=%d, drop", static_cast<int>(chunk_turn),
            static_cast<int>(turn));
    return;
  }
  TtsAudioChunk audio;
  audio.pcm = SamplesAsBytes(chunk.pcm);
  audio.sample_rate = chunk.sample_rate;
  audio.channels = chunk.channels;
  audio.text_id = std::move(text_id);
  audio.text_slice = std::move(chunk.text_slice);
  audio.progress = chunk.progress;
  AcceptAudioChunk(std::move(audio), turn);
}

void RealtimeTTSPipeline::OnSynthesizeCompleted(const std::string& text_id,
                                                int32_t status,
                                                const SynthesisPerf& /*perf*/) {
  TTS_LOG(kInfo, "OnSynthesizeCompleted text_id=%s status=%d", text_id.c_str(), status);
  mirava::PostTaskToMainQueueDirect(
      FROM_HERE, base::BindOnce(&RealtimeTTSPipeline::DoOfflineSynthesizeCompleted,
                                shared_from_this(), text_id, status));
}

void RealtimeTTSPipeline::DoOfflineSynthesizeCompleted(const std::string& text_id, int32_t status) {
  int64_t chunk_turn = 0;
  std::string caller_text_id;
  if (!DecodeOfflineTextId(text_id, &chunk_turn, &caller_text_id)) {
    TTS_LOG(kWarning, "DoOfflineSynthesizeCompleted invalid text_id encoding: %s, ignore",
            text_id.c_str());
    // Without a readable turn the completion cannot be assigned to a request, so synthesizing_ is
    // left alone and only queued text gets its chance.
    TrySynthesizeNext();
    return;
  }
  const uint32_t turn = turn_.load();
  if (chunk_turn != static_cast<int64_t>(turn)) {
    // Only a completion of the current turn frees the pipeline: after a
    // clear the next request may already be with the engine, and clearing
    // synthesizing here would let the queue run dry and end the run before
    // that request's audio (the header's departures).
    TTS_LOG(kWarning, "DoOfflineSynthesizeCompleted stale turn=%d current=%d, ignore",
            static_cast<int>(chunk_turn), static_cast<int>(turn));
    TrySynthesizeNext();
    return;
  }
  synthesizing_ = false;
  if (state_ != kStarted) {
    TTS_LOG(kWarning, "DoOfflineSynthesizeCompleted invalid state: %d, ignore", state_.load());
    return;
  }
  const int32_t code = MapOfflineStatus(status);
  if (code != 0) {
    TTS_LOG(kWarning, "DoOfflineSynthesizeCompleted error_code=%d", code);
    FailRun(code, "offline synthesize failed");
    return;
  }
  // Submits the next sentence or, with the queue empty and the input closed, begins the end of the
  // run through MaybeNotifyAllCompleted.
  TrySynthesizeNext();
}

}  // namespace sonaric
