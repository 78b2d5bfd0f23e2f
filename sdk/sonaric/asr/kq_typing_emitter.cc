/*
 * Reveals recognition text step by step on a timer, at a pace set by how often results arrive.
 * Push records the arrival gap, then replaces the text being typed or queues the result. StartNext
 * takes the queue head, EmitCurrent splits it and starts the timer, and OnStepTimer advances until
 * the text is done, then calls StartNext again. They share emitted_bytes_, the length of the
 * prefix of current_ already shown, which survives an update of the same segment so that typing
 * goes on from there. FlushAll cuts this short and shows whatever is pending.
 */
#include "sdk/sonaric/asr/kq_typing_emitter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/strings/utf_string_conversion_utils.h"
#include "base/time/default_tick_clock.h"
#include "mirava_base/core/repeating_timer.h"

namespace sonaric {

namespace {

constexpr size_t kMaxArrivalIntervals = 10;
// Gaps outside 2 to 3000 ms are not recorded, so neither a burst nor a long pause distorts the
// mean.
constexpr int64_t kMinArrivalIntervalMs = 2;
constexpr int64_t kMaxArrivalIntervalMs = 3000;
constexpr int64_t kNoEstimate = std::numeric_limits<int64_t>::max();

enum class CharClass { kCjk, kWord, kAttached, kOther };

bool InRange(uint32_t cp, uint32_t lo, uint32_t hi) {
  return cp >= lo && cp <= hi;
}

// Kana letters and Hangul syllables are in none of the three tables, so a text holding them ends
// up as kOther and is shown whole.
bool IsCjk(uint32_t cp) {
  return InRange(cp, 0x2E80, 0x2EFF) || InRange(cp, 0x2F00, 0x2FDF) ||
         InRange(cp, 0x3005, 0x3007) || InRange(cp, 0x3021, 0x3029) ||
         InRange(cp, 0x31C0, 0x31EF) || InRange(cp, 0x3400, 0x4DBF) ||
         InRange(cp, 0x4E00, 0x9FFF) || InRange(cp, 0xF900, 0xFAFF) ||
         InRange(cp, 0x20000, 0x2EE5F) || InRange(cp, 0x2F800, 0x2FA1F) ||
         InRange(cp, 0x30000, 0x323AF);
}

// Both apostrophes and the combining marks count as word characters, so "don't", or a letter
// followed by a separate accent, stays one unit.
bool IsWord(uint32_t cp) {
  return InRange(cp, '0', '9') || InRange(cp, 'A', 'Z') || InRange(cp, 'a', 'z') || cp == 0x27 ||
         cp == 0x2019 || (InRange(cp, 0xC0, 0xFF) && cp != 0xD7 && cp != 0xF7) ||
         InRange(cp, 0x100, 0x24F) || InRange(cp, 0x300, 0x36F) || InRange(cp, 0x1E00, 0x1EFF);
}

// Checked after IsCjk and IsWord, which take the exceptions inside these
// ranges.
bool IsAttached(uint32_t cp) {
  return InRange(cp, 0x09, 0x0D) || InRange(cp, 0x20, 0x2F) || InRange(cp, 0x3A, 0x40) ||
         InRange(cp, 0x5B, 0x60) || InRange(cp, 0x7B, 0x7E) || InRange(cp, 0xA0, 0xBF) ||
         cp == 0xD7 || cp == 0xF7 || InRange(cp, 0x2000, 0x2BFF) || InRange(cp, 0x2E00, 0x2E7F) ||
         InRange(cp, 0x3000, 0x303F) || InRange(cp, 0xFE00, 0xFE0F) ||
         InRange(cp, 0xFF01, 0xFF0F) || InRange(cp, 0xFF1A, 0xFF20) ||
         InRange(cp, 0xFF3B, 0xFF40) || InRange(cp, 0xFF5B, 0xFF65) ||
         InRange(cp, 0x1F000, 0x1FAFF);
}

CharClass Classify(uint32_t cp) {
  if (IsCjk(cp))
    return CharClass::kCjk;
  if (IsWord(cp))
    return CharClass::kWord;
  if (IsAttached(cp))
    return CharClass::kAttached;
  return CharClass::kOther;
}

// Strict UTF-8: decodes the code point at |*pos| and advances past it;
// false on any malformed, overlong, surrogate or out-of-range sequence.
bool DecodeUtf8(const std::string& text, size_t* pos, uint32_t* cp) {
  // ReadUnicodeCharacter leaves the index on the last byte of the character, hence the + 1 below.
  // Working on a copy keeps |*pos| unchanged on failure.
  size_t last = *pos;
  if (!base::ReadUnicodeCharacter(text.data(), text.size(), &last, cp))
    return false;
  *pos = last + 1;
  return true;
}

// The production step timer: a repeating timer on the main dispatch queue.
class QueueStepTimer : public TypingStepTimer {
 public:
  QueueStepTimer() : timer_(mirava::RepeatingTimer::Create(mirava::GetMainDispatchQueue())) {}
  ~QueueStepTimer() override { timer_->Stop(); }

  void Start(int32_t interval_ms, std::function<void()> tick) override {
    // The timer takes microseconds: 150 ms is passed as 150000. The function is bound as an
    // argument because BindRepeating does not accept a capturing lambda.
    timer_->Start(
        FROM_HERE, static_cast<int64_t>(interval_ms) * 1000,
        base::BindRepeating([](const std::function<void()>& run) { run(); }, std::move(tick)));
  }
  void Stop() override { timer_->Stop(); }

 private:
  const std::shared_ptr<mirava::RepeatingTimer> timer_;
};

size_t UnitCount(const std::string& text) {
  const TextUnitSplit split = SplitTextUnits(text);
  // An unsplittable text takes one step to show, so it weighs as one unit; an empty text weighs
  // nothing.
  return split.unsplittable ? 1 : split.unit_ends.size();
}

}  // namespace

// An end is recorded only when the next unit begins, so spaces and punctuation fall to the unit
// before them, and leading ones to the first unit. "Hi, you" gives {4, 7}; a text of punctuation
// alone is a single unit.
TextUnitSplit SplitTextUnits(const std::string& text) {
  TextUnitSplit split;
  bool started = false;
  bool in_word = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t begin = pos;
    uint32_t cp = 0;
    if (!DecodeUtf8(text, &pos, &cp)) {
      split.unit_ends.clear();
      split.unsplittable = true;
      return split;
    }
    switch (Classify(cp)) {
      case CharClass::kCjk:
      case CharClass::kWord: {
        const bool word = Classify(cp) == CharClass::kWord;
        // Only a word character right after another one continues a unit. A CJK character always
        // opens a new one, and so does a word after it.
        if (!(word && in_word)) {
          if (started)
            split.unit_ends.push_back(begin);
          started = true;
        }
        in_word = word;
        break;
      }
      case CharClass::kAttached:
        // Punctuation ends the word, so "3.5" splits into "3." and "5".
        in_word = false;
        break;
      case CharClass::kOther:
        split.unit_ends.clear();
        split.unsplittable = true;
        return split;
    }
  }
  if (!text.empty())
    split.unit_ends.push_back(text.size());
  return split;
}

TypingEmitter::TypingEmitter(Callback callback,
                             std::unique_ptr<TypingStepTimer> timer,
                             const base::TickClock* clock)
    : callback_(std::move(callback)),
      step_timer_(timer ? std::move(timer) : std::make_unique<QueueStepTimer>()),
      clock_(clock ? clock : base::DefaultTickClock::GetInstance()) {}

TypingEmitter::~TypingEmitter() = default;

void TypingEmitter::Push(const RealtimeASRMessage& message) {
  const base::MonotonicTime now = clock_->NowTicks();
  if (has_last_arrival_) {
    const int64_t d = (now - last_arrival_).InMilliseconds();
    // A rejected gap still moves last_arrival_, so the next gap is measured from this result and
    // not across the pause.
    if (d >= kMinArrivalIntervalMs && d <= kMaxArrivalIntervalMs) {
      arrival_intervals_.push_back(d);
      if (arrival_intervals_.size() > kMaxArrivalIntervals)
        arrival_intervals_.pop_front();
    }
  }
  last_arrival_ = now;
  has_last_arrival_ = true;

  if (finishing_) {
    // Pending text goes out first to keep the order. Recording this message as fully shown stops
    // the next FlushAll from emitting it again.
    FlushAll();
    callback_(message, message.sourceText, message.isCompleted);
    current_ = message;
    emitted_bytes_ = message.sourceText.size();
    return;
  }
  if (emitting_ && message.segmentId == current_.segmentId) {
    // emitted_bytes_ is kept: with "Hel" shown and "Hello" arriving, typing resumes at byte 3. The
    // running timer is not restarted.
    current_ = message;
    EmitCurrent();
    return;
  }
  // A newer result overwrites the queued one of its segment in place, so the segment keeps its
  // turn and the queue holds at most one entry for it.
  auto same = std::find_if(queue_.begin(), queue_.end(), [&](const RealtimeASRMessage& queued) {
    return queued.segmentId == message.segmentId;
  });
  if (same != queue_.end())
    *same = message;
  else
    queue_.push_back(message);
  if (!emitting_)
    StartNext();
}

void TypingEmitter::Finish() {
  if (finishing_)
    return;
  finishing_ = true;
  FlushAll();
}

// Pending text is dropped without a callback. The arrival history goes too, so pacing starts with
// no estimate.
void TypingEmitter::Reset() {
  StopTimer();
  emitting_ = false;
  finishing_ = false;
  queue_.clear();
  emitted_bytes_ = 0;
  unit_ends_.clear();
  current_ = RealtimeASRMessage();
  arrival_intervals_.clear();
  has_last_arrival_ = false;
}

void TypingEmitter::SetStepInterval(int32_t ms) {
  step_interval_ms_ = ms;
  if (ms < 1 && emitting_)
    FlushAll();
}

void TypingEmitter::StartNext() {
  if (queue_.empty()) {
    emitting_ = false;
    StopTimer();
    return;
  }
  RealtimeASRMessage next = std::move(queue_.front());
  queue_.erase(queue_.begin());
  // A late update of the segment shown last keeps its offset, so only the added text is typed.
  if (next.segmentId != current_.segmentId)
    emitted_bytes_ = 0;
  current_ = std::move(next);
  EmitCurrent();
}

// Shows the whole current text and moves on. Recursion through StartNext is
// bounded by the queue, which only shrinks here.
void TypingEmitter::EmitCurrentWhole() {
  emitted_bytes_ = current_.sourceText.size();
  unit_ends_.clear();
  callback_(current_, current_.sourceText, current_.isCompleted);
  StartNext();
}

void TypingEmitter::EmitCurrent() {
  const size_t n = current_.sourceText.size();
  // Nothing is left to type when an update is no longer than what was shown, for example when only
  // isCompleted changed. Emitting it at once still delivers the correction or the completion.
  if (emitted_bytes_ >= n) {
    EmitCurrentWhole();
    return;
  }
  TextUnitSplit split = SplitTextUnits(current_.sourceText);
  unit_ends_ = std::move(split.unit_ends);
  if (split.unsplittable || step_interval_ms_ < 1) {
    EmitCurrentWhole();
    return;
  }
  // emitting_ is still true when EmitCurrentWhole moved on in the middle of typing; the timer then
  // simply serves the next text.
  if (!emitting_) {
    emitting_ = true;
    std::weak_ptr<TypingEmitter> weak_self = weak_from_this();
    step_timer_->Start(step_interval_ms_, [weak_self] {
      // The locked pointer also keeps the emitter alive through the tick, even if the callback
      // drops the last owner.
      if (auto self = weak_self.lock())
        self->OnStepTimer();
    });
  }
}

void TypingEmitter::OnStepTimer() {
  const size_t n = current_.sourceText.size();
  if (emitted_bytes_ >= n) {
    StopTimer();
    emitting_ = false;
    StartNext();
    return;
  }
  const int64_t ms = MsUntilNextResult();
  // The next result is due or late, so the typing has no time left and the queue is flushed along
  // with the current text.
  if (ms < 1) {
    FlushAll();
    return;
  }
  // Spreads the remaining units over the ticks left before the next result. With 600 ms left, 150
  // ms steps and 10 units, there are 4 ticks, ceil(2.5) = 3 units per tick, so extra is 2. Without
  // an estimate one unit is shown per tick.
  int32_t extra = 0;
  if (ms != kNoEstimate && step_interval_ms_ >= 1) {
    const double units = static_cast<double>(RemainingUnits());
    const double ticks = std::max(1.0, static_cast<double>(ms) / step_interval_ms_);
    const double per_tick = std::ceil(units / ticks);
    // Capped before the cast, since converting a double outside the int32_t range is undefined.
    const double capped =
        std::min(per_tick, static_cast<double>(std::numeric_limits<int32_t>::max()));
    extra = std::max(static_cast<int32_t>(capped), 1) - 1;
  }
  // Finds the first unit end strictly past the shown prefix. This works even when an update has
  // moved the ends and emitted_bytes_ is no longer one of them.
  const size_t first =
      std::upper_bound(unit_ends_.begin(), unit_ends_.end(), emitted_bytes_) - unit_ends_.begin();
  const size_t k = first + static_cast<size_t>(extra);
  emitted_bytes_ = k < unit_ends_.size() ? unit_ends_[k] : n;
  // A newer text shorter than what was shown leaves no unit ahead: shown
  // whole (the case above).
  emitted_bytes_ = std::min(emitted_bytes_, n);
  const bool done = emitted_bytes_ >= n;
  callback_(current_, current_.sourceText.substr(0, emitted_bytes_), current_.isCompleted && done);
  if (done) {
    // emitting_ must be false before StartNext, because EmitCurrent starts the stopped timer only
    // then.
    StopTimer();
    emitting_ = false;
    StartNext();
  }
}

// Shows the rest of the current text, then the queue in order, each in one callback. The last
// message stays in current_ as fully shown, so a later update of its segment can continue from it.
void TypingEmitter::FlushAll() {
  StopTimer();
  emitting_ = false;
  if (emitted_bytes_ < current_.sourceText.size()) {
    callback_(current_, current_.sourceText, current_.isCompleted);
    emitted_bytes_ = current_.sourceText.size();
  }
  // Moved to a local so that a callback that pushes a result cannot invalidate the loop.
  std::vector<RealtimeASRMessage> queued = std::move(queue_);
  queue_.clear();
  for (RealtimeASRMessage& message : queued) {
    callback_(message, message.sourceText, message.isCompleted);
    current_ = std::move(message);
    emitted_bytes_ = current_.sourceText.size();
  }
  unit_ends_.clear();
}

void TypingEmitter::StopTimer() {
  step_timer_->Stop();
}

// Last arrival plus the mean gap, minus now. With gaps of 400 and 600 ms, 200 ms after the last
// result, this gives 300. It is zero or negative once the result is overdue.
int64_t TypingEmitter::MsUntilNextResult() const {
  if (arrival_intervals_.empty())
    return kNoEstimate;
  int64_t sum = 0;
  for (int64_t interval : arrival_intervals_)
    sum += interval;
  const int64_t mean = sum / static_cast<int64_t>(arrival_intervals_.size());
  // Intervals are at most 3000 ms, so this cannot overflow for any clock
  // reading a process can see.
  const int64_t expected_us = last_arrival_.ToInternalValue() + mean * 1000;
  return (expected_us - clock_->NowTicks().ToInternalValue()) / 1000;
}

size_t TypingEmitter::RemainingUnits() const {
  const size_t ahead =
      unit_ends_.end() - std::upper_bound(unit_ends_.begin(), unit_ends_.end(), emitted_bytes_);
  size_t units = ahead;
  // Queued texts count too, so a backlog speeds up the typing of the current one.
  for (const RealtimeASRMessage& message : queue_)
    units += UnitCount(message.sourceText);
  return units;
}

}  // namespace sonaric
