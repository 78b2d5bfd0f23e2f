/*
 * Checks how the 32-bit millisecond timestamp starts, advances with the monotonic clock, continues
 * after a restart and gets saved. At initialisation the saved pts plus the wall-clock time since
 * its save becomes the new base if the pause was short; otherwise counting starts at 1000. Later
 * reads post a save once ten minutes of pts have passed since the last one. The fixture supplies
 * both clocks, a storage file in a temporary folder and a list that holds posted saves until the
 * test runs them.
 */
#include "mirava_base/presentation_timestamp.h"

#include <stdint.h>
#include <unistd.h>

#include <limits>
#include <optional>
#include <vector>

#include "base/app_directory_table.h"
#include "base/bind.h"
#include "gtest/gtest.h"
#include "mirava_base/storage/persist_storage_default.h"
#include "tests/base/app_directories.h"
#include "tests/base/files/temp_dir.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

using files_test::TempDir;
using logger_test::HilogLines;

constexpr int64_t kMinuteMs = 60000;
// Some wall-clock moment, in microseconds since 1601.
constexpr int64_t kNowUs = 13350000000000000;

class FakeClock : public PresentationTimestampGenerator::Clock {
 public:
  base::MonotonicTime MonotonicNow() const override {
    return base::MonotonicTime::FromInternalValue(monotonic_us);
  }
  base::Time WallNow() const override { return base::Time::FromInternalValue(wall_us); }

  void AdvanceMs(int64_t ms) {
    monotonic_us += ms * 1000;
    wall_us += ms * 1000;
  }

  int64_t monotonic_us = 5000000;
  int64_t wall_us = kNowUs;
};

class PresentationTimestampGeneratorTest : public ::testing::Test {
 protected:
  // The poster appends to posted_saves_, which is declared before generator_ and so exists before
  // it and outlives it.
  PresentationTimestampGeneratorTest()
      : generator_(&clock_, [this](base::OneShotClosure save) {
          posted_saves_.push_back(std::move(save));
        }) {}

  RefPtr<PersistStorageDefault> Storage() {
    return PersistStorageDefault::Create(folder_.Child("global"));
  }

  // What an earlier run left: its last save.
  void Saved(std::optional<int64_t> utc_ms, std::optional<int32_t> pts) {
    RefPtr<PersistStorageDefault> storage = Storage();
    if (utc_ms)
      storage->SetInt64("last_utc_time", *utc_ms);
    if (pts)
      storage->SetInt("last_pts_time", *pts);
    storage->Store();
  }

  void RunPostedSaves() {
    // The list is moved out first, so a save posted while these run would go to posted_saves_ and
    // not disturb the loop.
    std::vector<base::OneShotClosure> saves = std::move(posted_saves_);
    for (base::OneShotClosure& save : saves)
      std::move(save).Run();
  }

  TempDir folder_;
  FakeClock clock_;
  std::vector<base::OneShotClosure> posted_saves_;
  PresentationTimestampGenerator generator_;
};

TEST_F(PresentationTimestampGeneratorTest, TheBaseContinuesOnlyAfterAShortPause) {
  constexpr int64_t kNowMs = kNowUs / 1000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    std::optional<int64_t> last_utc_ms;
    std::optional<int32_t> last_pts;
    uint32_t base;
    bool wrap_warning;
  };
  // The candidate base is the saved pts plus the pause, modulo 2^32: 500000 + 300000 = 800000. The
  // pause must be under 40 minutes, or 2400000 ms, so 2399999 still counts. A candidate below 1000
  // is raised: -16 is 4294967280 unsigned, and 1000 more wraps to 984. A save time ahead of the
  // clock gives 1000 and a warning, while the lowest int64 just counts as a long pause.
  const Case kCases[] = {
      {"first run ever", std::nullopt, std::nullopt, 1000, false},
      {"5 minutes after a save", kNowMs - 5 * kMinuteMs, 500000, 800000, false},
      {"just under 40 minutes", kNowMs - 40 * kMinuteMs + 1, 500000, 500000 + 2399999, false},
      {"40 minutes", kNowMs - 40 * kMinuteMs, 500000, 1000, false},
      {"41 minutes", kNowMs - 41 * kMinuteMs, 500000, 1000, false},
      {"a save in the future", kNowMs + 1, 500000, 1000, true},
      {"a small candidate is raised", kNowMs - 500, 0, 1000, false},
      {"a candidate of 1001 stays", kNowMs - 1, 1000, 1001, false},
      {"the candidate wraps to 984", kNowMs - 1000, -16, 1000, false},
      {"a huge stored time saturates", kMax, 7, 1000, true},
      {"a hugely negative one too", kMin, 7, 1000, false},
  };
  for (const Case& c : kCases) {
    // Every start saves to this file; deleting it keeps one case's values from reaching the next.
    unlink(folder_.Child("global").value().c_str());
    Saved(c.last_utc_ms, c.last_pts);
    // Posted saves are thrown away here, so the values read back below must have been written by
    // the initialisation itself.
    PresentationTimestampGenerator generator(&clock_, [](base::OneShotClosure) {});
    HilogLines lines;
    generator.InitializeWithStorage(Storage());
    EXPECT_EQ(generator.GetTimestamp(), c.base) << c.name;
    EXPECT_EQ(lines.With("UTC time wrap around").size(), c.wrap_warning ? 1u : 0u) << c.name;

    // The start is saved at once.
    RefPtr<PersistStorageDefault> saved = Storage();
    EXPECT_EQ(saved->GetInt("last_pts_time"), static_cast<int32_t>(c.base)) << c.name;
    EXPECT_EQ(saved->GetInt64("last_utc_time"), kNowMs) << c.name;
  }
}

TEST_F(PresentationTimestampGeneratorTest, ReadsSaveEveryTenMinutesOfPts) {
  generator_.InitializeWithStorage(Storage());
  ASSERT_EQ(generator_.GetTimestamp(), 1000u);

  clock_.AdvanceMs(10 * kMinuteMs - 1);
  EXPECT_EQ(generator_.GetTimestamp(), 1000u + 10 * kMinuteMs - 1);
  EXPECT_TRUE(posted_saves_.empty()) << "never early";

  clock_.AdvanceMs(1);
  const uint32_t first = generator_.GetTimestamp();
  clock_.AdvanceMs(1);
  generator_.GetTimestamp();
  ASSERT_EQ(posted_saves_.size(), 2u) << "each read posts until a save ran";
  // Both posted saves run, yet the file keeps the first read's pts, 601000, and its time; the
  // second read's pts would be 601001.
  RunPostedSaves();
  RefPtr<PersistStorageDefault> saved = Storage();
  EXPECT_EQ(saved->GetInt("last_pts_time"), static_cast<int32_t>(first)) << "written once";
  EXPECT_EQ(saved->GetInt64("last_utc_time"), kNowUs / 1000 + 10 * kMinuteMs);

  clock_.AdvanceMs(kMinuteMs);
  generator_.GetTimestamp();
  EXPECT_TRUE(posted_saves_.empty());
}

TEST_F(PresentationTimestampGeneratorTest, SavesKeepTheirPaceAcrossTheWrap) {
  // A pts 30 s before the 32-bit wrap, left by the last run.
  Saved(kNowUs / 1000 - 1000, static_cast<int32_t>(0xFFFFFFFFu - 30000));
  generator_.InitializeWithStorage(Storage());
  const uint32_t base = generator_.GetTimestamp();
  ASSERT_EQ(base, 0xFFFFFFFFu - 29000);
  EXPECT_TRUE(posted_saves_.empty()) << "just saved, before the wrap";

  clock_.AdvanceMs(kMinuteMs);  // past the wrap, one minute after the save
  // The base is 29000 ms short of 0xFFFFFFFF, so 60000 ms more gives 30999. The plain difference
  // from the saved pts is negative, but modulo 2^32 it is 60000, well under the 600000 that bring
  // a save.
  EXPECT_LT(generator_.GetTimestamp(), base);
  EXPECT_TRUE(posted_saves_.empty());
  clock_.AdvanceMs(9 * kMinuteMs);
  generator_.GetTimestamp();
  EXPECT_EQ(posted_saves_.size(), 1u);
}

TEST_F(PresentationTimestampGeneratorTest, BeforeInitialisationItCountsFromTheClockOrigin) {
  EXPECT_EQ(generator_.GetTimestamp(), 5000u);
  // Twice the save interval passes, but without a storage no save is posted.
  clock_.AdvanceMs(20 * kMinuteMs);
  EXPECT_EQ(generator_.GetTimestamp(), 5000u + 20 * kMinuteMs);
  EXPECT_TRUE(posted_saves_.empty());
}

TEST_F(PresentationTimestampGeneratorTest, ASecondInitialisationChangesNothing) {
  generator_.InitializeWithStorage(Storage());
  clock_.AdvanceMs(3000);
  // Created after the first initialisation, so the one line found comes from the second.
  HilogLines lines;
  generator_.InitializeWithStorage(Storage());
  EXPECT_EQ(lines.With("PTS generator has been Initialized").size(), 1u);
  EXPECT_EQ(generator_.GetTimestamp(), 4000u);
}

TEST(PresentationTimestampTest, TheProcessGeneratorRunsOnTheSystemClocks) {
  TempDir app_files;
  files_test::SetApplicationFolders(app_files.path());

  PresentationTimestampGenerator::Initialize();
  const uint32_t first = GetPresentationTimestamp();
  EXPECT_GE(first, 1000u);
  usleep(20000);
  const uint32_t later = GetPresentationTimestamp();
  // A lower bound alone, since usleep may sleep longer than its 20 ms.
  EXPECT_GE(later, first + 20);
  // A first run: the start, 1000, was saved.
  EXPECT_EQ(PersistStorage::Get(kGlobalPersistDomain)->GetInt("last_pts_time"), 1000);
}

}  // namespace
}  // namespace mirava
