/*
 * Tests how recognized text is cut into units and typed out step by step. The fixture drives a
 * TypingEmitter with a manual clock and a fake timer: Push hands in a message, Tick moves the
 * clock and runs the stored callback, and the output is collected as "id:text", with "!" for a
 * completed message. Texts are cumulative, so each output repeats what was shown before for that
 * segment. An empty |tick_| means that the timer is stopped, which several tests use to check that
 * nothing is left to type. The last test uses the default timer on the real main queue instead.
 */
#include "sdk/sonaric/asr/kq_typing_emitter.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/synchronization/sync_event.h"
#include "gtest/gtest.h"
#include "mirava_base/core/dispatch_queue.h"
#include "tests/base/time/manual_tick_clock.h"

namespace sonaric {
namespace {

// The ends are byte offsets, not character counts. A Chinese character is a unit of 3 bytes, while
// a word takes its trailing punctuation and space along: "hello, " ends at 7. Leading punctuation
// joins the unit after it, so the first end of the third case is 3 + 3 = 6. Empty text has no
// units but still counts as splittable.
TEST(SplitTextUnitsTest, UnitEnds) {
  struct Case {
    const char* text;
    std::vector<size_t> ends;
  };
  const Case kCases[] = {
      {"\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C", {3, 6, 9, 12}},  // 你好世界
      {"hello, world", {7, 12}},
      {"\xEF\xBC\x8C\xE4\xBD\xA0\xE5\xA5\xBD", {6, 9}},  // ，你好
      {"AI\xE5\x8A\xA9\xE6\x89\x8B", {2, 5, 8}},         // AI助手
      {"don't", {5}},
      {"abc123", {6}},
      {"", {}},
  };
  for (const Case& c : kCases) {
    const TextUnitSplit split = SplitTextUnits(c.text);
    EXPECT_FALSE(split.unsplittable) << c.text;
    EXPECT_EQ(c.ends, split.unit_ends) << c.text;
  }
}

// One bad or unknown character spoils the whole text: "hi " before the Hangul gets no end of its
// own, and the list stays empty.
TEST(SplitTextUnitsTest, UnknownScriptsAndBadUtf8AreUnsplittable) {
  const char* const kTexts[] = {
      "hi \xED\x95\x9C",   // Hangul
      "\xE3\x81\x82",      // kana
      "a\x80",             // stray continuation
      "\xC0\xAF",          // overlong lead
      "\xE0\x9F\xBF",      // overlong 3-byte
      "\xF0\x8F\xBF\xBF",  // overlong 4-byte
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xE4\xBD",          // truncated
      "a\x7F",             // DEL
  };
  for (const char* text : kTexts) {
    const TextUnitSplit split = SplitTextUnits(text);
    EXPECT_TRUE(split.unsplittable) << text;
    EXPECT_TRUE(split.unit_ends.empty()) << text;
  }
}

class FakeStepTimer : public TypingStepTimer {
 public:
  // |tick| points into the fixture because the emitter owns the timer, and the test still has to
  // reach the callback.
  explicit FakeStepTimer(std::function<void()>* tick) : tick_(tick) {}
  void Start(int32_t, std::function<void()> tick) override {
    // Starting a running timer keeps the first callback. The interval is ignored, since the test
    // decides when to tick.
    if (!*tick_)
      *tick_ = std::move(tick);
  }
  void Stop() override { *tick_ = nullptr; }

 private:
  std::function<void()>* tick_;
};

class TypingEmitterTest : public testing::Test {
 protected:
  TypingEmitterTest() {
    // |clock_| and |tick_| are declared before |emitter_|, so they are destroyed after it and the
    // pointers handed over here outlast the emitter's own reference to them.
    emitter_ = std::make_shared<TypingEmitter>(
        [this](const RealtimeASRMessage& m, const std::string& text, bool completed) {
          out_.push_back(m.segmentId + ":" + text + (completed ? "!" : ""));
        },
        std::make_unique<FakeStepTimer>(&tick_), &clock_);
  }

  static RealtimeASRMessage Message(const std::string& id, const std::string& text, bool done) {
    RealtimeASRMessage m;
    m.segmentId = id;
    m.sourceText = text;
    m.isCompleted = done;
    return m;
  }
  // Advances the clock one step and runs the tick, when the timer runs.
  bool Tick(int64_t ms = 150) {
    clock_.Advance(base::TimeDelta::FromMilliseconds(ms));
    if (!tick_)
      return false;
    // Runs a copy, because the tick may call Stop, which clears |tick_| and would destroy the
    // function while it executes.
    std::function<void()> tick = tick_;
    tick();
    return true;
  }

  base::test::ManualTickClock clock_;
  std::function<void()> tick_;
  std::shared_ptr<TypingEmitter> emitter_;
  std::vector<std::string> out_;
};

TEST_F(TypingEmitterTest, WithoutStatisticsEachTickReleasesOneUnit) {
  emitter_->Push(Message("0", "one two three", true));
  EXPECT_TRUE(out_.empty());
  // Ends when the emitter stops its timer, so an emitter that never stopped would hang here. With
  // a single message there is no arrival interval to pace by, and "!" appears on the last unit
  // alone.
  while (Tick()) {
  }
  EXPECT_EQ((std::vector<std::string>{"0:one ", "0:one two ", "0:one two three!"}), out_);
}

TEST_F(TypingEmitterTest, AdaptsUnitsPerStepToTheArrivalRate) {
  emitter_->Push(Message("0", "a", false));
  Tick();                                                  // "a" shown
  // The first message arrived at 0 ms, Tick moved the clock to 150 ms, and 450 more make the 600
  // ms interval. Tick(0) below leaves the full 600 ms to go.
  clock_.Advance(base::TimeDelta::FromMilliseconds(450));  // arrivals 600 ms apart
  out_.clear();
  emitter_->Push(Message("1", "a b c d e f g h", false));
  // 8 units, 600 ms to go, 150 ms steps: 4 ticks, 2 units each.
  Tick(0);
  EXPECT_EQ((std::vector<std::string>{"1:a b "}), out_);
}

TEST_F(TypingEmitterTest, OverdueResultFlushesCurrentAndQueue) {
  emitter_->Push(Message("0", "a", false));
  Tick();
  clock_.Advance(base::TimeDelta::FromMilliseconds(50));  // mean interval 200 ms
  emitter_->Push(Message("1", "x y z", true));
  emitter_->Push(Message("2", "p q", false));
  out_.clear();
  // Message 1 came at 200 ms, so with a mean of 200 ms the next result is due at 400 ms; this tick
  // runs at 500 ms. The current message and the queued one each come out whole and in order, and
  // the timer stops although message 2 isn't completed.
  Tick(300);  // past the expected next result
  EXPECT_EQ((std::vector<std::string>{"1:x y z!", "2:p q"}), out_);
  EXPECT_FALSE(tick_);
}

TEST_F(TypingEmitterTest, SameSegmentUpdatesAndShorterTextIsShownWhole) {
  emitter_->Push(Message("0", "aa bb cc", false));
  Tick();
  Tick();
  // The new text is shorter than the "aa bb " already shown, so there is nothing to type towards.
  // It is delivered within Push, without a tick, and the timer stops.
  emitter_->Push(Message("0", "aa", false));
  EXPECT_EQ((std::vector<std::string>{"0:aa ", "0:aa bb ", "0:aa"}), out_);
  EXPECT_FALSE(tick_);
}

TEST_F(TypingEmitterTest, UnsplittableAndZeroStepShowWhole) {
  emitter_->Push(Message("0", "\xED\x95\x9C a", true));
  EXPECT_EQ((std::vector<std::string>{"0:\xED\x95\x9C a!"}), out_);
  out_.clear();
  emitter_->Push(Message("1", "b c d", false));
  Tick();
  // With a zero step nothing waits for a tick: the rest of message 1 comes out first, then message
  // 2 whole, which keeps the order of arrival.
  emitter_->SetStepInterval(0);
  emitter_->Push(Message("2", "e f", true));
  EXPECT_EQ((std::vector<std::string>{"1:b ", "1:b c d", "2:e f!"}), out_);
}

TEST_F(TypingEmitterTest, IntervalsOutsideTheWindowAreIgnored) {
  emitter_->Push(Message("0", "a", false));
  Tick(3001);  // 3001 ms later: not recorded
  emitter_->Push(Message("1", "b c d", false));
  // The clock stands still for these two ticks, yet each releases a unit: the ticks drive the
  // typing, at the same pace as without statistics.
  Tick(0);
  Tick(0);
  EXPECT_EQ((std::vector<std::string>{"0:a", "1:b ", "1:b c "}), out_);  // one unit each
}

TEST_F(TypingEmitterTest, FinishReleasesTheRestAndLaterPushesPassThrough) {
  emitter_->Push(Message("0", "a b c", false));
  Tick();
  emitter_->Push(Message("1", "d e", false));
  // Delivers the rest of message 0 in one piece and then the queued message 1, neither marked
  // completed because neither was pushed so. Until Reset, Push then delivers at once.
  emitter_->Finish();
  emitter_->Push(Message("2", "f g", true));
  EXPECT_EQ((std::vector<std::string>{"0:a ", "0:a b c", "1:d e", "2:f g!"}), out_);
  EXPECT_FALSE(tick_);
  emitter_->Reset();
  out_.clear();
  emitter_->Push(Message("0", "h i", false));
  EXPECT_TRUE(out_.empty());  // typing again after Reset
}

// The production step timer ticks on the main dispatch queue.
TEST(TypingEmitterQueueTest, DefaultTimerTypesOnTheMainQueue) {
  base::SyncEvent done;
  std::vector<std::string> out;  // main queue only until |done|
  bool on_main_queue = true;
  std::shared_ptr<TypingEmitter> emitter = std::make_shared<TypingEmitter>(
      [&](const RealtimeASRMessage&, const std::string& text, bool completed) {
        on_main_queue = on_main_queue && mirava::GetMainDispatchQueue()->RunsTasksOnCurrentThread();
        out.push_back(text);
        if (completed)
          done.Signal();
      });
  // A 1 ms step keeps the test short. It is set before the first Push is posted, so no other
  // thread uses the emitter yet.
  emitter->SetStepInterval(1);
  RealtimeASRMessage message;
  message.segmentId = "0";
  message.sourceText = "a b c";
  message.isCompleted = true;
  // Push runs on the main queue, where the ticks run too. The bound shared pointer keeps the
  // emitter alive until the task has run.
  mirava::GetMainDispatchQueue()->PostTask(
      FROM_HERE,
      base::BindOnce([](std::shared_ptr<TypingEmitter> e, RealtimeASRMessage m) { e->Push(m); },
                     emitter, message));
  ASSERT_TRUE(done.TimedWait(base::TimeDelta::FromSeconds(10)));
  EXPECT_EQ((std::vector<std::string>{"a ", "a b ", "a b c"}), out);
  EXPECT_TRUE(on_main_queue);
  // Released off the queue while no timer runs: nothing left to tick.
  base::SyncEvent drained;
  // |done| is signalled from inside the output callback, so that tick may not have returned yet.
  // Waiting for one more task on the same queue lets it finish before the emitter is released
  // here.
  mirava::GetMainDispatchQueue()->PostTaskDirect(
      FROM_HERE, base::BindOnce(&base::SyncEvent::Signal, &drained));
  drained.Wait();
  emitter.reset();
}

}  // namespace
}  // namespace sonaric
