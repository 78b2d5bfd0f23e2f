/*
 * Checks the C-style ZelAiProcessor handle API by putting a fake filter of each kind behind a
 * handle and calling the public entry points. The fakes do no signal processing: they write fixed
 * outputs and record calls in a Journal that lives on the test's stack. The fixture routes log
 * output into a vector, so a call that reaches no ready filter can be recognised by its log line.
 * Handles own their filters, and the filters hold raw pointers to the journal, so handles have to
 * be freed before the journal goes out of scope.
 */
#include "src/common/zel_ai_processor.h"

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "src/ai_music_detect/ai_music_detect_processor.h"
#include "src/aiec/aiec_processor.h"
#include "src/ains/ains_processor.h"
#include "src/ains/ains_processor_dccrn.h"
#include "src/aivad/aivad_processor.h"
#include "src/common/zel_log.h"
#include "src/kws/ai_kws_processor.h"

namespace {

// What the fakes saw; shared by every fake of a test.
struct Journal {
  // Raised by the destructors of the fakes, which is how the tests tell a deleted filter from a
  // kept one without touching freed memory.
  int deleted = 0;
  int resets = 0;
  // Values are kept as received and in call order across all fakes that share the journal, so a
  // test can see whether an entry point changed the value on its way.
  std::vector<int> switches;  // values given to the on/off setter
  int processed = 0;
  std::vector<std::pair<std::string, std::string>> paths;
  // The start value -1 differs from the flag 1 that the test sets, so an unset flag cannot pass
  // for a set one.
  int variant = -1;
};

class FakeDetector : public AiDetectorFilter {
 public:
  explicit FakeDetector(Journal* journal) : journal_(journal) {}
  ~FakeDetector() override { ++journal_->deleted; }
  void Reset() override { ++journal_->resets; }
  void Process(const int16_t*, int, int, int, float* result) override {
    ++journal_->processed;
    *result = 0.75f;
  }
  void SetEnabled(int enabled) override {
    journal_->switches.push_back(enabled);
    // Stored without normalising, because IsReady hands the same number back: a raw 7 would read
    // as 7, not as ready with 1.
    ready_ = enabled;
  }
  int IsReady() override { return ready_; }
  int SetModelFilePath(const char* model, const char* proto) override {
    journal_->paths.emplace_back(model, proto);
    return 0;
  }

 private:
  Journal* journal_;
  int ready_ = 0;
};

// The spectrum arguments are ignored, so tests may pass null views. Only the gains and the value
// are written, with constants that differ from what the test puts there first.
class FakeAiec : public AiecFilter {
 public:
  explicit FakeAiec(Journal* journal) : journal_(journal) {}
  ~FakeAiec() override { ++journal_->deleted; }
  void Reset() override { ++journal_->resets; }
  int Process(const ZelSpectrumView*,
              const ZelSpectrumView*,
              const ZelSpectrumView*,
              const ZelSpectrumView*,
              int count,
              float* gains,
              float* value) override {
    ++journal_->processed;
    for (int i = 0; i < count; ++i)
      gains[i] = 0.5f;
    *value = 0.25f;
    return 0;
  }
  void SetEnabled(int enabled) override {
    journal_->switches.push_back(enabled);
    enabled_ = enabled;
  }
  int IsEnabled() override { return enabled_; }
  int SetModelFilePath(const char* model, const char* proto) override {
    journal_->paths.emplace_back(model, proto);
    return 0;
  }
  void SetVariantFlag(int flag) override { journal_->variant = flag; }

 private:
  Journal* journal_;
  int enabled_ = 0;
};

// The fixed levels of -42 and -21 are non-zero on purpose of the checks: an empty handle answers
// 0, so a getter that failed to reach this filter would show.
class FakeDccrn : public AinsDccrnFilter {
 public:
  explicit FakeDccrn(Journal* journal) : journal_(journal) {}
  ~FakeDccrn() override { ++journal_->deleted; }
  void Reset() override { ++journal_->resets; }
  int Process(const float*, float* gains, int count) override {
    ++journal_->processed;
    // The input is never read, so a caller may pass one array as both input and gains, as the
    // tests do.
    for (int i = 0; i < count; ++i)
      gains[i] = 0.1f;
    return 0;
  }
  int SetActive(int active) override {
    journal_->switches.push_back(active);
    active_ = active;
    return 0;
  }
  int IsActive() override { return active_; }
  int SetModelFilePath(const char* model, const char* proto) override {
    journal_->paths.emplace_back(model, proto);
    return 0;
  }
  int SetFarFieldThreshold(float value) override {
    // Kept in the fake so that a value set through one entry point can be read back through
    // another.
    threshold_ = value;
    return 0;
  }
  int GetFarFieldThreshold(float* out) override {
    *out = threshold_;
    return 0;
  }
  int SetWeakSuppress(int) override { return 0; }
  int GetWeakSuppress(int*) override { return 0; }
  float GetNoiseLevel() override { return -42.0f; }
  float GetSpeechLevel() override { return -21.0f; }

 private:
  Journal* journal_;
  int active_ = 0;
  float threshold_ = 0.0f;
};

class FakeAins : public AinsFilter {
 public:
  explicit FakeAins(Journal* journal) : journal_(journal) {}
  ~FakeAins() override { ++journal_->deleted; }
  void Reset() override { ++journal_->resets; }
  void Process(int16_t* low_band, int, int band_length) override {
    ++journal_->processed;
    // Zeroing the band makes a run visible in the caller's samples: a non-zero sample that
    // survives shows that Process was not called.
    for (int i = 0; i < band_length; ++i)
      low_band[i] = 0;
  }
  // Counts the call whatever enabled_ holds and leaves the samples alone, so the count alone shows
  // that the call arrived.
  void Process32khz(int16_t*, int) override { ++journal_->processed; }
  void SetEnabled(int enabled) override {
    journal_->switches.push_back(enabled);
    enabled_ = enabled;
  }
  int IsEnabled() override { return enabled_; }
  int SetModelFilePath(const char* model, const char* proto) override {
    journal_->paths.emplace_back(model, proto);
    return 0;
  }
  void SetMusicProbability(float) override {}
  void SetLevelDbfs(float) override {}
  int SetWeakSuppress(int) override { return kZelAiFilterNotSupported; }
  int GetWeakSuppress(int*) override { return kZelAiFilterNotSupported; }
  int GetPendingFrames() override { return 3; }

 private:
  Journal* journal_;
  int enabled_ = 0;
};

struct LogLine {
  int32_t event;
  std::string text;
};

// The context is the vector registered in SetUp. The text is copied into a std::string, so a
// stored line does not depend on the logger's buffer after the callback returns.
void CollectLine(void* context, int32_t event, const char* text) {
  static_cast<std::vector<LogLine>*>(context)->push_back({event, text});
}

class ZelAiProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override { ZelSetLogDelegate(CollectLine, &lines_); }
  // The delegate points at lines_, which dies with the fixture. Left in place, a later log call
  // would write into a destroyed vector.
  void TearDown() override { ZelSetLogDelegate(nullptr, nullptr); }
  std::vector<LogLine> lines_;
};

// Who owns the filter after each sequence of handle operations.
TEST_F(ZelAiProcessorTest, OwnershipCases) {
  enum class Step { kInstallFirst, kInstallSecond, kInstallFirstAgain, kInstallNull, kFree };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool null_handle;
    int deleted_before_free;  // filters deleted before the test frees what is left
    // A function rather than a pointer, because the two filters are created anew for each case,
    // after this table is built.
    ZelAiFilter* (*held)(ZelAiFilter* first, ZelAiFilter* second);
  };
  auto first = [](ZelAiFilter* a, ZelAiFilter*) { return a; };
  auto second = [](ZelAiFilter*, ZelAiFilter* b) { return b; };
  // The return type is spelled out because a bare nullptr would be deduced as std::nullptr_t, and
  // the lambda would then not convert to the type of held.
  auto none = [](ZelAiFilter*, ZelAiFilter*) -> ZelAiFilter* { return nullptr; };
  const Case kCases[] = {
      {"install into an empty handle", {Step::kInstallFirst}, false, 0, first},
      {"a second object replaces and deletes the first",
       {Step::kInstallFirst, Step::kInstallSecond},
       false,
       1,
       second},
      {"the object already held is kept, not deleted",
       {Step::kInstallFirst, Step::kInstallFirstAgain},
       false,
       0,
       first},
      {"a null object keeps the old one",
       {Step::kInstallFirst, Step::kInstallNull},
       false,
       0,
       first},
      {"freeing the handle deletes its object", {Step::kInstallFirst, Step::kFree}, false, 1, none},
      {"a null handle takes nothing", {Step::kInstallFirst, Step::kFree}, true, 0, none},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    auto* a = new FakeAiec(&journal);
    auto* b = new FakeAiec(&journal);
    // These record that a filter was offered to the handle, not that it was accepted; the cleanup
    // below combines a_given with null_handle for that reason.
    bool a_given = false, b_given = false;
    ZelAiProcessor* handle = c.null_handle ? nullptr : ZelAiProcessor_Create();
    for (Step step : c.steps) {
      switch (step) {
        case Step::kInstallFirst:
        case Step::kInstallFirstAgain:
          ZelAiProcessor_SetFilter(handle, a);
          a_given = true;
          break;
        case Step::kInstallSecond:
          ZelAiProcessor_SetFilter(handle, b);
          b_given = true;
          break;
        case Step::kInstallNull:
          ZelAiProcessor_SetFilter(handle, nullptr);
          break;
        case Step::kFree:
          ZelAiProcessor_Free(handle);
          // Cleared so that the checks below do not read a freed handle and the final free gets
          // null instead of the same handle twice.
          handle = nullptr;
          break;
      }
    }
    EXPECT_EQ(journal.deleted, c.deleted_before_free);
    // Only addresses are compared. The first filter may already be deleted here, so held must not
    // dereference its arguments.
    EXPECT_EQ(handle ? handle->filter : nullptr, c.held(a, b));
    const int deleted_so_far = journal.deleted;
    ZelAiProcessor_Free(handle);  // deletes what the handle holds
    // The test deletes what no handle took.
    if (c.null_handle || !a_given)
      delete a;
    // No null-handle case installs the second filter, so b_given alone decides here.
    if (!b_given)
      delete b;
    // Each filter is deleted once, by whichever side owns it. In the replacement case the install
    // deletes the first (1), the final free deletes the second (2), and the test deletes neither.
    EXPECT_EQ(journal.deleted, 2) << "after " << deleted_so_far;
  }
}

TEST_F(ZelAiProcessorTest, EmptyHandlesLogTheirFailureOncePerCallAndGettersAnswerZero) {
  ZelAiProcessor* empty = ZelAiProcessor_Create();
  ASSERT_NE(empty, nullptr);
  int16_t samples[640] = {};
  float gains[257] = {};
  float value = 0.0f;
  // A marker no detector call should overwrite: it must still be -1 after the calls that have no
  // filter to run.
  float result = -1.0f;
  ZelAinsProcessor_Process(empty, samples, 960, 320);
  ZelAinsProcessor_Process32khz(empty, samples, 640);
  ZelAinsProcessorDccrn_Process(empty, gains, gains, 257);
  ZelAiecProcessor_Process(empty, nullptr, nullptr, nullptr, nullptr, 257, gains, &value);
  ZelAivadProcessor_Process(empty, samples, 16000, 1, 160, &result);
  // This call uses a null handle where the others use an empty one; both must log in the same way.
  ZelAiMusicDetectProcessor_Process(nullptr, samples, 16000, 1, 320, &result);
  ZelAiKwsProcessor_Process(empty, samples, 16000, 1, 320, &result);
  // Listed in the order of the calls above, since line i is compared with text i. Both ains calls
  // share one text, which is why it appears twice.
  const char* const kTexts[] = {
      "ains inference failed, check ai filter settings.",
      "ains inference failed, check ai filter settings.",
      "ains dccrn inference failed, check ai filter settings.",
      "aiec inference failed, check ai filter settings.",
      "aivad inference failed, check ai filter settings.",
      "music detect inference failed, check ai filter settings.",
      "kws inference failed, check kws filter settings.",
  };
  // This has to stop the test on a mismatch, because the loop indexes kTexts by the number of
  // collected lines.
  ASSERT_EQ(lines_.size(), sizeof(kTexts) / sizeof(kTexts[0]));
  for (size_t i = 0; i < lines_.size(); ++i) {
    EXPECT_EQ(lines_[i].event, kZelLogAiInferenceFailed);
    EXPECT_EQ(lines_[i].text, kTexts[i]);
  }
  EXPECT_EQ(result, -1.0f);
  EXPECT_EQ(ZelAinsProcessorDccrn_GetNoiseLevel(empty), 0.0f);
  EXPECT_EQ(ZelAinsProcessorDccrn_GetSpeechLevel(empty), 0.0f);
  EXPECT_EQ(ZelAinsProcessor_GetPendingFrames(empty), 0);
  // Setters on empty or null handles do nothing.
  ZelAiProcessor_SetActive(empty, 1);
  // The log was checked before these setter calls, so the test only shows that they return
  // normally, not whether they log.
  ZelAiProcessor_SetEnabled(nullptr, 1);
  ZelAiProcessor_SetModelFilePath(empty, "m", "p");
  ZelAiProcessor_Reset(empty);
  ZelAinsProcessor_SetWeakSuppress(empty, 1);
  ZelAiProcessor_Free(empty);
}

TEST_F(ZelAiProcessorTest, EntryPointsReachTheOperationsOfTheirKind) {
  Journal journal;
  ZelAiProcessor* detector = ZelAiProcessor_Create();
  ZelAiProcessor* aiec = ZelAiProcessor_Create();
  ZelAiProcessor* dccrn = ZelAiProcessor_Create();
  ZelAiProcessor* ains = ZelAiProcessor_Create();
  // All four fakes share one journal, so its counters are totals over every kind.
  ZelAiProcessor_SetFilter(detector, new FakeDetector(&journal));
  ZelAiProcessor_SetFilter(aiec, new FakeAiec(&journal));
  ZelAiProcessor_SetFilter(dccrn, new FakeDccrn(&journal));
  ZelAiProcessor_SetFilter(ains, new FakeAins(&journal));

  // SetEnabled normalises, SetActive passes the value on; neither reaches
  // a df2-family filter, which has its own setter.
  ZelAiProcessor_SetEnabled(detector, 7);
  ZelAiProcessor_SetActive(aiec, 2);
  ZelAiProcessor_SetActive(dccrn, 1);
  ZelAiProcessor_SetActive(ains, 1);
  // Four calls leave three entries: 7 arrives as 1, 2 arrives unchanged, 1 arrives as 1, and the
  // call on the ains handle adds nothing.
  EXPECT_EQ(journal.switches, (std::vector<int>{1, 2, 1}));

  // Readiness is "exactly 1": the echo filter, switched with 2, is skipped.
  float gains[4] = {1, 1, 1, 1};
  float value = 0.0f;
  ZelAiecProcessor_Process(aiec, nullptr, nullptr, nullptr, nullptr, 4, gains, &value);
  EXPECT_EQ(journal.processed, 0);
  ASSERT_EQ(lines_.size(), 1u);
  ZelAiProcessor_SetActive(aiec, 1);
  ZelAiecProcessor_SetVariantFlag(aiec, 1);
  ZelAiecProcessor_Process(aiec, nullptr, nullptr, nullptr, nullptr, 4, gains, &value);
  EXPECT_EQ(journal.processed, 1);
  // The last of the four gains is checked, which shows that the full count reached the filter.
  EXPECT_EQ(gains[3], 0.5f);
  EXPECT_EQ(value, 0.25f);
  EXPECT_EQ(journal.variant, 1);

  float result = -1.0f;
  int16_t samples[320] = {};
  // The detector runs because the earlier SetEnabled call stored 1 in it, not the 7 that was
  // passed.
  ZelAiMusicDetectProcessor_Process(detector, samples, 16000, 1, 320, &result);
  EXPECT_EQ(result, 0.75f);

  ZelAinsProcessorDccrn_Process(dccrn, gains, gains, 4);
  EXPECT_EQ(gains[0], 0.1f);
  ZelAinsProcessorDccrn_SetFarFieldThreshold(dccrn, 0.6f);
  float threshold = 0.0f;
  ZelAinsProcessorDccrn_GetFarFieldThreshold(dccrn, &threshold);
  // Exact comparison is fine here because the float is only stored and returned, with no
  // arithmetic on it.
  EXPECT_EQ(threshold, 0.6f);
  EXPECT_EQ(ZelAinsProcessorDccrn_GetNoiseLevel(dccrn), -42.0f);
  EXPECT_EQ(ZelAinsProcessorDccrn_GetSpeechLevel(dccrn), -21.0f);

  // A df2-family filter enabled with 2 is not run by Process, but
  // Process32khz leaves that decision to the filter.
  lines_.clear();
  // Three runs are counted by now, one each for the echo, detector and dccrn filters, so the check
  // below expects a fourth rather than a first.
  const int before = journal.processed;
  ZelAinsProcessor_SetEnabled(ains, 2);
  // The fake would overwrite this with 0, so 1000 surviving the next call proves that the filter
  // was skipped.
  samples[0] = 1000;
  ZelAinsProcessor_Process(ains, samples, 960, 320);
  EXPECT_EQ(samples[0], 1000);
  EXPECT_EQ(lines_.size(), 1u);
  ZelAinsProcessor_Process32khz(ains, samples, 640);
  EXPECT_EQ(journal.processed, before + 1);
  EXPECT_EQ(ZelAinsProcessor_GetPendingFrames(ains), 3);
  // Kind-specific entry points ignore filters of another kind.
  ZelAinsProcessor_SetEnabled(aiec, 0);
  // The dccrn handle holds a filter, yet the answer is the same 0 that an empty handle gives.
  EXPECT_EQ(ZelAinsProcessor_GetPendingFrames(dccrn), 0);

  ZelAiProcessor_SetModelFilePath(dccrn, "weights.bin", "net.param");
  ZelAinsProcessor_SetModelFilePath(ains, "pellan.model", "");
  // Paths appear in call order, and the empty second path must arrive as an empty string, not be
  // dropped.
  EXPECT_EQ(journal.paths, (std::vector<std::pair<std::string, std::string>>{
                               {"weights.bin", "net.param"}, {"pellan.model", ""}}));

  for (ZelAiProcessor* handle : {detector, aiec, dccrn, ains})
    ZelAiProcessor_Reset(handle);
  // One reset per handle and no more, so neither installing nor switching a filter has reset it
  // along the way.
  EXPECT_EQ(journal.resets, 4);
  for (ZelAiProcessor* handle : {detector, aiec, dccrn, ains})
    ZelAiProcessor_Free(handle);
  // Nothing was deleted before these frees either, since a deletion by an earlier call would push
  // the total away from one per filter.
  EXPECT_EQ(journal.deleted, 4);
}

}  // namespace
