// Runs with the tests' stand-in "libohaudio.so" on the loader path.
#include "sdk/sonaric/tts/offline/internal/ohos/audio_workgroup.h"

#include <dlfcn.h>

#include <string>

#include "gtest/gtest.h"
#include "tests/sdk/sonaric/tts/offline/offline_log_lines.h"

namespace sonaric {
namespace {

// Drives AudioWorkgroup against the stub library. Opening the same library name gives the copy
// already loaded in the process, so reset_ sets the answers that the workgroup code gets and
// Calls() reads what it called.
class AudioWorkgroupTest : public testing::Test {
 protected:
  void SetUp() override {
    // The same handle the workgroup code opens.
    library_ = dlopen("libohaudio.so", RTLD_NOW);
    ASSERT_NE(nullptr, library_) << dlerror();
    calls_ = reinterpret_cast<const char* (*)()>(dlsym(library_, "StubWorkgroupCalls"));
    reset_ = reinterpret_cast<void (*)(int, int, int, int)>(dlsym(library_, "StubWorkgroupReset"));
    // dlsym gives null when the library found has no such control function; stopping here keeps
    // the tests from calling through a null pointer.
    ASSERT_TRUE(calls_ && reset_);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when the handle may still be null.
    if (library_)
      dlclose(library_);
  }

  // Copies the text, since the stub's buffer changes with the next recorded call.
  std::string Calls() { return calls_(); }

  void* library_ = nullptr;
  const char* (*calls_)() = nullptr;
  void (*reset_)(int, int, int, int) = nullptr;
};

TEST_F(AudioWorkgroupTest, CallsThePlatformInOrder) {
  // The answers and the call list are globals of the library and may outlast a test, so each test
  // resets them first.
  reset_(0, 0, 0, 0);
  offline_test::OfflineLogLines log;
  {
    std::unique_ptr<AudioWorkgroup> group = AudioWorkgroup::Create("mirava_offline_tts");
    ASSERT_TRUE(group);
    EXPECT_TRUE(group->AddCurrentThread());
    EXPECT_TRUE(group->AddCurrentThread());  // once
    group->Start(50);
    group->Start(50);  // a period runs: no second call
    group->Stop();
    group->Stop();
    group->Start(20);
    // Destroyed while started: stop, remove, release.
  }
  // The repeated add, Start and Stop leave no entry. The last stop, remove:7 and release come from
  // the destructor, 7 being the token the stub handed out.
  EXPECT_EQ("manager,create:mirava_offline_tts,add,start:50,stop,start:20,stop,remove:7,release",
            Calls());
  // Two periods ran, but only the first is logged: Start(20) adds no message.
  const std::vector<std::string> expected = {
      "[audio-workgroup] created: mirava_offline_tts",
      "[audio-workgroup] current thread added, token: 7",
      "[audio-workgroup] started, deadline_ms: 50",
      "[audio-workgroup] released",
  };
  EXPECT_EQ(expected, log.Messages());
}

// Each row makes one platform call fail with its own number, which must come back in the warning,
// while the call list shows how far the code went.
TEST_F(AudioWorkgroupTest, FailuresAreWarnedAndNeverFatal) {
  struct Case {
    const char* name;
    int manager, create, add, start;
    bool created;
    std::string calls;
    std::string warning;
  };
  const Case kCases[] = {
      {"no resource manager", 3, 0, 0, 0, false, "manager",
       "[audio-workgroup] get resource manager failed: 3"},
      {"workgroup refused", 0, 4, 0, 0, false, "manager,create:mirava_offline_tts",
       "[audio-workgroup] create workgroup mirava_offline_tts failed: 4"},
      // Without an added thread: no period, and no remove at the end.
      {"thread refused", 0, 0, 5, 0, true, "manager,create:mirava_offline_tts,add,release",
       "[audio-workgroup] add current thread failed: 5"},
      // Start failing twice: one warning, stays stopped (no stop call).
      {"start refused", 0, 0, 0, 6, true,
       "manager,create:mirava_offline_tts,add,start:50,start:50,remove:7,release",
       "[audio-workgroup] start failed: 6, deadline_ms: 50"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    reset_(c.manager, c.create, c.add, c.start);
    offline_test::OfflineLogLines log;
    {
      std::unique_ptr<AudioWorkgroup> group = AudioWorkgroup::Create("mirava_offline_tts");
      ASSERT_EQ(c.created, group != nullptr);
      if (group) {
        group->AddCurrentThread();
        group->Start(50);
        group->Stop();
        // A second attempt after a refused start must reach the platform again, hence start:50
        // twice in the last row, yet warn only once.
        group->Start(50);
        group->Stop();
      }
    }
    // Compared after the inner block, so that the calls made by the destructor are in the list.
    EXPECT_EQ(c.calls, Calls());
    int warnings = 0;
    // Counts exact matches only, as other messages, such as the one about creation, may be logged
    // too.
    for (const std::string& message : log.Messages())
      warnings += message == c.warning;
    EXPECT_EQ(1, warnings);
  }
}

}  // namespace
}  // namespace sonaric
