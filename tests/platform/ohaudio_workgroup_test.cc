/*
 * Drives the audio workgroup C API and compares its results with the books, a per-workgroup record
 * read back by id. Create gives a test both the handle that the API calls take and the id that
 * Books takes. The first test leads two groups through joining, periods, leaving and release; the
 * second makes calls that must be refused, then checks that the books have not moved. Ids run on
 * across the process, so neither test assumes a fixed one, and both release the groups they make.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "ohaudio/audio_workgroup_test_control.h"
#include "ohaudio/native_audio_workgroup.h"

namespace {

constexpr OH_AudioCommon_Result kOk = AUDIOCOMMON_RESULT_SUCCESS;
// Expected for null, foreign or released handles, unknown tokens or ids, and a deadline that is
// not after its start. kIllegalState is for a valid group in the wrong phase: started while a
// period runs, or stopped while none does.
constexpr OH_AudioCommon_Result kInvalid = AUDIOCOMMON_RESULT_ERROR_INVALID_PARAM;
constexpr OH_AudioCommon_Result kIllegalState = AUDIOCOMMON_RESULT_ERROR_ILLEGAL_STATE;

// Goes through syscall, so it needs no gettid wrapper from the C library. The long result is
// narrowed to int32_t, the type of the tokens it is compared with.
int32_t ThisThread() {
  return static_cast<int32_t>(syscall(SYS_gettid));
}

OH_AudioResourceManager* Manager() {
  OH_AudioResourceManager* manager = nullptr;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so cannot
  // be used in a function that returns one.
  EXPECT_EQ(kOk, OH_AudioManager_GetAudioResourceManager(&manager));
  return manager;
}

// A new workgroup and its id in the books.
OH_AudioWorkgroup* Create(const char* name, int32_t* id) {
  OH_AudioWorkgroup* group = nullptr;
  // The count read right after this call serves as the id. Released groups stay in the count, so
  // it grows by one per creation: 1 for the first group of the process, 2 for the next. Another
  // creation between the two calls would give the wrong id.
  EXPECT_EQ(kOk, OH_AudioResourceManager_CreateWorkgroup(Manager(), name, &group));
  *id = OHAudioTest_WorkgroupCount();
  return group;
}

// Returns a copy, so a caller must fetch the record again to see later changes. A failed lookup is
// reported and yields a zeroed record.
OHAudioTest_Workgroup Books(int32_t id) {
  OHAudioTest_Workgroup record = {};
  EXPECT_EQ(kOk, OHAudioTest_GetWorkgroup(id, &record));
  return record;
}

TEST(OHAudioWorkgroupTest, KeepsTheBooksOfEachWorkgroup) {
  // One resource manager for the process.
  EXPECT_EQ(Manager(), Manager());
  int32_t first_id = 0;
  int32_t second_id = 0;
  OH_AudioWorkgroup* first = Create("first", &first_id);
  OH_AudioWorkgroup* second = Create("second", &second_id);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  // Counts groups not yet released, across the process: 2 here, 1 after first is released, 0 at
  // the end. A group left over from another test would upset all three.
  ASSERT_TRUE(OHAudioTest_WaitForLiveWorkgroups(2, 0));

  // A thread's token is its thread id, once per group, in as many groups as
  // it joins.
  int32_t token = -1;
  EXPECT_EQ(kOk, OH_AudioWorkgroup_AddCurrentThread(first, &token));
  EXPECT_EQ(ThisThread(), token);
  // Joining again succeeds with the same token and adds no member, which is why member_count is 2
  // below and not 3.
  EXPECT_EQ(kOk, OH_AudioWorkgroup_AddCurrentThread(first, &token));
  EXPECT_EQ(ThisThread(), token);
  int32_t in_second = -1;
  EXPECT_EQ(kOk, OH_AudioWorkgroup_AddCurrentThread(second, &in_second));
  EXPECT_EQ(token, in_second);
  int32_t other = -1;
  int32_t other_thread = 0;
  // The join makes both captured variables ready to read. The thread has ended by then, yet it
  // stays a member until its token is removed.
  std::thread([&] {
    other_thread = ThisThread();
    EXPECT_EQ(kOk, OH_AudioWorkgroup_AddCurrentThread(first, &other));
  }).join();
  EXPECT_EQ(other_thread, other);

  // Periods: start, stop, and a second one.
  EXPECT_EQ(kOk, OH_AudioWorkgroup_Start(first, 1000, 1050));
  // A refused start must leave the running period alone. The stop after it succeeds, and
  // periods_started ends at 2 although Start was called three times.
  EXPECT_EQ(kIllegalState, OH_AudioWorkgroup_Start(first, 1010, 1060));
  EXPECT_EQ(kOk, OH_AudioWorkgroup_Stop(first));
  EXPECT_EQ(kIllegalState, OH_AudioWorkgroup_Stop(first));
  EXPECT_EQ(kOk, OH_AudioWorkgroup_Start(first, 2000, 2020));

  OHAudioTest_Workgroup books = Books(first_id);
  EXPECT_STREQ("first", books.name);
  EXPECT_EQ(0, books.released);
  EXPECT_EQ(2, books.member_count);
  // Members are listed in the order they joined.
  EXPECT_EQ(token, books.members[0]);
  EXPECT_EQ(other, books.members[1]);
  EXPECT_EQ(2, books.periods_started);
  EXPECT_EQ(1, books.periods_stopped);
  // Deadline minus start of the latest accepted period: 2020 - 2000 = 20. The first period would
  // have given 50.
  EXPECT_EQ(20u, books.last_period_ms);

  // A thread leaves by its token, from any thread, once.
  EXPECT_EQ(kOk, OH_AudioWorkgroup_RemoveThread(first, other));
  EXPECT_EQ(kInvalid, OH_AudioWorkgroup_RemoveThread(first, other));
  // Released while running and with a member: the books keep what it had,
  // and the other group is untouched.
  EXPECT_EQ(kOk, OH_AudioResourceManager_ReleaseWorkgroup(Manager(), first));
  ASSERT_TRUE(OHAudioTest_WaitForLiveWorkgroups(1, 0));
  books = Books(first_id);
  EXPECT_EQ(1, books.released);
  EXPECT_EQ(1, books.member_count);
  // Only the explicit removal counts. Release neither removes the remaining member nor stops the
  // running period, so periods_stopped stays 1 against 2 started.
  EXPECT_EQ(1, books.threads_removed);
  EXPECT_EQ(1, books.periods_stopped);
  books = Books(second_id);
  EXPECT_STREQ("second", books.name);
  EXPECT_EQ(0, books.released);
  // This thread belonged to both groups, and releasing first must not end its membership here.
  EXPECT_EQ(1, books.member_count);
  EXPECT_EQ(0, books.periods_started);
  EXPECT_EQ(kOk, OH_AudioWorkgroup_RemoveThread(second, in_second));
  EXPECT_EQ(kOk, OH_AudioResourceManager_ReleaseWorkgroup(Manager(), second));
  EXPECT_TRUE(OHAudioTest_WaitForLiveWorkgroups(0, 0));
}

TEST(OHAudioWorkgroupTest, RefusesBadArgumentsAndChangesNothing) {
  OH_AudioResourceManager* manager = Manager();
  int32_t id = 0;
  OH_AudioWorkgroup* group = Create("checked", &id);
  int32_t token = -1;
  ASSERT_EQ(kOk, OH_AudioWorkgroup_AddCurrentThread(group, &token));
  int32_t released_id = 0;
  // The handle is kept after the release on purpose, for the cases that must recognise it as no
  // longer valid. It is also the last group created, which the id checks below rely on.
  OH_AudioWorkgroup* released = Create("released", &released_id);
  ASSERT_EQ(kOk, OH_AudioResourceManager_ReleaseWorkgroup(manager, released));
  // Handles this layer never gave out.
  struct Foreign {
    // Gives each foreign handle 16 * 8 = 128 bytes of real, zeroed storage, so the pointers are
    // non-null and distinct from the handles the API returned.
    int64_t words[16] = {};
  } foreign_manager, foreign_group;
  auto* other_manager = reinterpret_cast<OH_AudioResourceManager*>(&foreign_manager);
  auto* other_group = reinterpret_cast<OH_AudioWorkgroup*>(&foreign_group);
  OH_AudioWorkgroup* created = nullptr;
  // Like created, a marker that a refused call must not overwrite; both are checked after the
  // loop.
  int32_t out = -1;

  struct Case {
    const char* name;
    // Runs in the loop, not while the table is built. The lambdas capture by reference, so the
    // locals above must outlive the table.
    std::function<OH_AudioCommon_Result()> call;
    OH_AudioCommon_Result expected;
  };
  // The rows share one group with one member and no period. The row "stop without a period"
  // depends on the two deadline rows before it being refused: had either started a period, the
  // stop would succeed.
  const Case kCases[] = {
      {"manager into null", [] { return OH_AudioManager_GetAudioResourceManager(nullptr); },
       kInvalid},
      {"create with a null manager",
       [&] { return OH_AudioResourceManager_CreateWorkgroup(nullptr, "x", &created); }, kInvalid},
      {"create with a foreign manager",
       [&] { return OH_AudioResourceManager_CreateWorkgroup(other_manager, "x", &created); },
       kInvalid},
      {"create without a name",
       [&] { return OH_AudioResourceManager_CreateWorkgroup(manager, nullptr, &created); },
       kInvalid},
      {"create into null",
       [&] { return OH_AudioResourceManager_CreateWorkgroup(manager, "x", nullptr); }, kInvalid},
      {"release with a null manager",
       [&] { return OH_AudioResourceManager_ReleaseWorkgroup(nullptr, group); }, kInvalid},
      {"release with a foreign manager",
       [&] { return OH_AudioResourceManager_ReleaseWorkgroup(other_manager, group); }, kInvalid},
      {"release null", [&] { return OH_AudioResourceManager_ReleaseWorkgroup(manager, nullptr); },
       kInvalid},
      {"release a foreign group",
       [&] { return OH_AudioResourceManager_ReleaseWorkgroup(manager, other_group); }, kInvalid},
      {"release twice", [&] { return OH_AudioResourceManager_ReleaseWorkgroup(manager, released); },
       kInvalid},
      {"add to null", [&] { return OH_AudioWorkgroup_AddCurrentThread(nullptr, &out); }, kInvalid},
      {"add without a token", [&] { return OH_AudioWorkgroup_AddCurrentThread(group, nullptr); },
       kInvalid},
      {"add to a foreign group",
       [&] { return OH_AudioWorkgroup_AddCurrentThread(other_group, &out); }, kInvalid},
      {"add to a released group",
       [&] { return OH_AudioWorkgroup_AddCurrentThread(released, &out); }, kInvalid},
      {"remove from null", [&] { return OH_AudioWorkgroup_RemoveThread(nullptr, token); },
       kInvalid},
      {"remove an unknown token", [&] { return OH_AudioWorkgroup_RemoveThread(group, token + 1); },
       kInvalid},
      {"remove the no-thread token", [&] { return OH_AudioWorkgroup_RemoveThread(group, -1); },
       kInvalid},
      {"remove from a released group",
       [&] { return OH_AudioWorkgroup_RemoveThread(released, token); }, kInvalid},
      {"start null", [] { return OH_AudioWorkgroup_Start(nullptr, 0, 50); }, kInvalid},
      {"start a foreign group", [&] { return OH_AudioWorkgroup_Start(other_group, 0, 50); },
       kInvalid},
      {"start a released group", [&] { return OH_AudioWorkgroup_Start(released, 0, 50); },
       kInvalid},
      {"deadline at the start", [&] { return OH_AudioWorkgroup_Start(group, 50, 50); }, kInvalid},
      {"deadline before the start", [&] { return OH_AudioWorkgroup_Start(group, 50, 10); },
       kInvalid},
      {"stop null", [] { return OH_AudioWorkgroup_Stop(nullptr); }, kInvalid},
      {"stop a released group", [&] { return OH_AudioWorkgroup_Stop(released); }, kInvalid},
      {"stop without a period", [&] { return OH_AudioWorkgroup_Stop(group); }, kIllegalState},
      {"books of id 0", [] { return OHAudioTest_GetWorkgroup(0, nullptr); }, kInvalid},
      {"books of an id not given",
       [&] {
         OHAudioTest_Workgroup record;
         // The next creation would get this id, so it is the nearest one that is still unknown.
         return OHAudioTest_GetWorkgroup(released_id + 1, &record);
       },
       kInvalid},
      {"books into null", [&] { return OHAudioTest_GetWorkgroup(id, nullptr); }, kInvalid},
  };
  for (const Case& c : kCases) {
    // Adds the row's name to a failure message, since the check below is the same line for all
    // rows.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, c.call());
  }
  // Nothing was made, joined, left or started by a refused call.
  EXPECT_EQ(nullptr, created);
  EXPECT_EQ(-1, out);
  // Released groups stay in the count, so it still equals the last id given; a group made by a
  // refused create would raise it.
  EXPECT_EQ(released_id, OHAudioTest_WorkgroupCount());
  const OHAudioTest_Workgroup books = Books(id);
  EXPECT_EQ(0, books.released);
  // The one member is this thread, joined during setup.
  EXPECT_EQ(1, books.member_count);
  EXPECT_EQ(0, books.threads_removed);
  EXPECT_EQ(0, books.periods_started);
  EXPECT_EQ(0, books.periods_stopped);
  EXPECT_EQ(1, Books(released_id).released);
  EXPECT_EQ(kOk, OH_AudioResourceManager_ReleaseWorkgroup(manager, group));
}

}  // namespace
