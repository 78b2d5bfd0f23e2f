/*
 * Exercises a configuration store with numbered levels, where the lowest level holding a key
 * answers and level 1 is backed by a file. Most tests build their own centre over a storage that
 * records reads and stores; the last ones use the process's own instance and run child processes
 * to imitate a restart. Notifications and delayed stores happen on dispatch queues, so a test
 * drains the queue or polls before it checks their effects.
 */
#include "mirava_base/config_center/config_center.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/app_directory_table.h"
#include "base/bind.h"
#include "base/json/json_reader.h"
#include "base/synchronization/sync_event.h"
#include "base/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mirava_base/config_center/base_config.h"
#include "mirava_base/config_center/impl/config_center_impl.h"
#include "mirava_base/config_center/private_config_command.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/storage/persist_storage_default.h"
#include "tests/base/files/temp_dir.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

using files_test::TempDir;
using logger_test::HilogLines;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Forwards to a file storage and counts what reaches it.
class CountingStorage : public PersistStorage {
 public:
  explicit CountingStorage(const base::FilePath& path)
      : inner_(PersistStorageDefault::Create(path)) {}

  void SetInt(base::StringView key, int32_t value) override { inner_->SetInt(key, value); }
  void SetInt64(base::StringView key, int64_t value) override { inner_->SetInt64(key, value); }
  void SetString(base::StringView key, base::StringView value) override {
    inner_->SetString(key, value);
  }
  void SetBytes(base::StringView key, const base::PooledByteBlock& value) override {
    inner_->SetBytes(key, value);
  }
  void Remove(base::StringView key) override { inner_->Remove(key); }
  // The time is recorded before the file is written, so a test that sees a new entry cannot yet
  // rely on the file. The lock covers the list only, not the slow write.
  void Store() override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      store_times_.push_back(base::MonotonicTime::Now());
    }
    inner_->Store();
  }
  std::optional<int32_t> GetInt(base::StringView key) override { return inner_->GetInt(key); }
  // Only the 64-bit integer and the string getters add to reads_; the other getters pass through
  // uncounted.
  std::optional<int64_t> GetInt64(base::StringView key) override {
    ++reads_;
    return inner_->GetInt64(key);
  }
  std::optional<std::string> GetString(base::StringView key) override {
    ++reads_;
    return inner_->GetString(key);
  }
  std::unique_ptr<base::PooledByteBlock> GetBytes(base::StringView key) override {
    return inner_->GetBytes(key);
  }
  std::vector<std::string> GetAllKeys() override { return inner_->GetAllKeys(); }

  int reads() const { return reads_.load(); }
  // Returns a copy made under the lock, because another thread may add a time while the test looks
  // at the list.
  std::vector<base::MonotonicTime> store_times() {
    std::lock_guard<std::mutex> hold(lock_);
    return store_times_;
  }

 private:
  // Private, so the object ends through its reference count and not by a plain delete or on the
  // stack.
  ~CountingStorage() override = default;

  const RefPtr<PersistStorageDefault> inner_;
  std::atomic<int> reads_{0};
  std::mutex lock_;
  std::vector<base::MonotonicTime> store_times_;
};

// Notifications arrive on the queue's thread while the test reads from its own, so both sides take
// the lock.
class RecordingObserver : public ConfigCenter::Observer {
 public:
  void OnConfigChanged(const std::string& key) override {
    std::lock_guard<std::mutex> hold(lock_);
    keys_.push_back(key);
    // Starts true and is only ever combined with "and": one call off the main queue makes it false
    // for good. With no calls it stays true, so check keys() as well.
    on_main_queue_ = on_main_queue_ && GetMainDispatchQueue()->RunsTasksOnCurrentThread();
  }
  std::vector<std::string> keys() {
    std::lock_guard<std::mutex> hold(lock_);
    return keys_;
  }
  bool on_main_queue() {
    std::lock_guard<std::mutex> hold(lock_);
    return on_main_queue_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> keys_;
  bool on_main_queue_ = true;
};

// Waits until the tasks posted to |queue| before this call have run.
void Drain(const std::shared_ptr<DispatchQueue>& queue) {
  // The event may live on the stack because Wait keeps this frame until Signal has run. On a queue
  // with a single thread, a call from that thread would wait for itself.
  base::SyncEvent done;
  queue->PostTaskDirect(FROM_HERE, base::BindOnce(&base::SyncEvent::Signal, &done));
  done.Wait();
}

void DrainMainQueue() {
  Drain(GetMainDispatchQueue());
}

class ConfigCenterTest : public ::testing::Test {
 protected:
  ConfigCenterTest()
      : storage_(base::MakeRefCounted<CountingStorage>(folder_.Child("com.mirava.config.0"))) {}

  // A centre lives for the process: the tasks it posts refer to it.
  ConfigCenter* NewCenter() {
    static std::vector<ConfigCenter*>* const centres = new std::vector<ConfigCenter*>;
    // Each centre starts without entries of its own, over the fixture's storage. The list keeps
    // the pointers and nothing deletes them.
    centres->push_back(new ConfigCenterImpl(storage_));
    return centres->back();
  }

  // A value in the level-1 file before the centre first looks.
  void Persist(const std::string& key, int64_t value) { storage_->SetInt64(key, value); }

  // Must stay declared before storage_: members are built in declaration order, and the storage's
  // path comes from this folder.
  TempDir folder_;
  RefPtr<CountingStorage> storage_;
};

// Levels 0, 1 and 2 are asked in that order. Level 3 in a lookup means that none had the key and
// the caller's default came back.
TEST_F(ConfigCenterTest, LookupTakesTheLowestLevelThatHasTheKey) {
  ConfigCenter* center = NewCenter();
  EXPECT_EQ(center->GetInt("k", 11), 11);
  center->SetInt("k", 5, 2, std::nullopt);
  EXPECT_EQ(center->GetInt("k", 11), 5);
  center->SetInt("k", 7, 0, std::nullopt);
  EXPECT_EQ(center->GetInt("k", 11), 7);
  center->Remove("k", 0);
  EXPECT_EQ(center->GetInt("k", 11), 5) << "level 2 kept its value";

  // Written to the storage before the first lookup of "p", since the centre remembers that a key
  // was absent and would not look again.
  Persist("p", 3);
  center->SetInt("p", std::nullopt, 2, std::nullopt);  // "nil" at level 2
  EXPECT_EQ(center->GetInt("p", 11), 3) << "level 1 answers before level 2";
  center->SetInt("p", std::nullopt, 0, std::nullopt);
  EXPECT_EQ(center->GetInt("p", 11), 11) << "an empty level-0 entry hides the rest";

  struct Case {
    const char* key;
    std::optional<int64_t> value;
    int32_t level;
  };
  // "p" has a level-0 entry without a value: GetValue reports it as empty at level 0, where GetInt
  // above turned it into its default 11. "unset" is found nowhere, so the default -4 comes back
  // with level 3.
  const Case kCases[] = {{"k", 5, 2}, {"p", std::nullopt, 0}, {"unset", -4, 3}};
  for (const Case& c : kCases) {
    const ConfigLookup<int64_t> lookup = center->GetValue(c.key, -4);
    EXPECT_EQ(lookup.value, c.value) << c.key;
    EXPECT_EQ(lookup.level, c.level) << c.key;
  }
  // 64-bit values pass through GetValue; GetInt keeps the low 32 bits.
  center->SetInt("wide", (int64_t{1} << 32) + 9, 2, std::nullopt);
  // The number is 4294967305; its low 32 bits are 9.
  EXPECT_EQ(center->GetValue("wide", std::nullopt).value, (int64_t{1} << 32) + 9);
  EXPECT_EQ(center->GetInt("wide", 0), 9);
}

TEST_F(ConfigCenterTest, SettersAnswerWhetherTheEffectiveValueChanged) {
  ConfigCenter* center = NewCenter();
  struct Step {
    const char* name;
    std::optional<int64_t> value;
    int32_t level;
    std::optional<int64_t> default_value;
    bool changed;
  };
  // The steps share one key and build on each other, so their order matters. The first stores 4,
  // equal to the default, so nothing changed; 5 then replaces it. Writing 5 at level 0 hides an
  // equal value, and 9 at level 2 stays hidden behind the 6 at level 0. Clearing level 0 ends the
  // 6, which is a change.
  const Step kSteps[] = {
      {"equal to the default of an unset key", 4, 2, 4, false},
      {"a new value", 5, 2, 4, true},
      {"the same value again", 5, 2, 4, false},
      {"a stronger level, same value", 5, 0, 4, false},
      {"a stronger level, new value", 6, 0, 4, true},
      {"a weaker level while level 0 holds the key", 9, 2, 4, false},
      {"no value at level 0", std::nullopt, 0, 4, true},
      {"level 3 does nothing", 1, 3, 4, false},
      {"a negative level does nothing", 1, -1, 4, false},
  };
  for (const Step& step : kSteps)
    EXPECT_EQ(center->SetInt("key", step.value, step.level, step.default_value), step.changed)
        << step.name;
  // The entry without a value still answers from level 0.
  EXPECT_EQ(center->GetValue("key", 4).level, 0);
}

// The two kinds are not converted into each other: the text "12" is no integer, and the integer 12
// is no string.
TEST_F(ConfigCenterTest, IntegersAndStringsAreSeparate) {
  storage_->SetString("persisted.string", "from file");
  ConfigCenter* center = NewCenter();
  center->Set("text", std::string("12"), 2, std::nullopt);
  EXPECT_EQ(center->GetInt("text", -1), -1);
  EXPECT_EQ(center->GetString("text", ""), "12");
  center->SetInt("number", 12, 2, std::nullopt);
  EXPECT_EQ(center->GetString("number", "none"), "none");

  // An integer lookup that found nothing does not hide the persisted string.
  EXPECT_EQ(center->GetInt("persisted.string", -1), -1);
  // The miss just before was remembered for integers only, so the string lookup still reaches the
  // storage and finds the text at level 1.
  EXPECT_EQ(center->GetStringValue("persisted.string", std::nullopt).value, "from file");
  EXPECT_EQ(center->GetStringValue("persisted.string", std::nullopt).level, 1);
}

TEST_F(ConfigCenterTest, TheStorageIsAskedOnceAboutAnAbsentKey) {
  ConfigCenter* center = NewCenter();
  const int before = storage_->reads();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(center->GetInt("absent", 1), 1);
  // Three lookups cost one read, because the miss is remembered.
  EXPECT_EQ(storage_->reads() - before, 1);

  Persist("present", 8);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(center->GetInt("present", 1), 8);
  // One read for "absent" and one for "present": the count still starts from before.
  EXPECT_EQ(storage_->reads() - before, 2) << "found values are cached";

  // A level-1 write of a key known absent is seen at once.
  center->SetInt("absent", 2, 1, std::nullopt);
  EXPECT_EQ(center->GetInt("absent", 1), 2);
}

TEST_F(ConfigCenterTest, LevelOneWritesReachTheFileOnceASecondAfterTheLast) {
  ConfigCenter* center = NewCenter();
  base::MonotonicTime last_write;
  // Writes 100 ms apart all fall within the one-second delay, and each starts it anew, so the
  // three of them end in one store.
  for (int i = 0; i < 3; ++i) {
    // Read before the write: its one-second delay starts inside SetInt.
    last_write = base::MonotonicTime::Now();
    center->SetInt("burst", i, 1, std::nullopt);
    usleep(100000);
  }
  // Waits at most 500 * 10 ms = 5 seconds, well over the one-second delay.
  for (int i = 0; i < 500 && storage_->store_times().empty(); ++i)
    usleep(10000);
  // The store's time shows up before its file is written; draining the queue lets the running
  // store finish before the file is read.
  Drain(GetDispatchQueue(kThreadBizIdCommon));
  const std::vector<base::MonotonicTime> stores = storage_->store_times();
  ASSERT_EQ(stores.size(), 1u);
  // last_write was taken just before the last SetInt, so the measured gap can only be longer than
  // the real delay, and a full second is a fair lower bound.
  EXPECT_GE((stores[0] - last_write).InMicroseconds(), 1000000) << "never early";
  // Asks a newly created storage on the same path, not the one the centre wrote through, and
  // expects the last value of the burst.
  EXPECT_EQ(PersistStorageDefault::Create(folder_.Child("com.mirava.config.0"))->GetInt64("burst"),
            2);

  // Removing at level 1 is written too, so the value does not come back.
  center->Remove("burst", 1);
  EXPECT_EQ(center->GetInt("burst", -1), -1);
  for (int i = 0; i < 500 && storage_->store_times().size() < 2; ++i)
    usleep(10000);
  ASSERT_EQ(storage_->store_times().size(), 2u);
  EXPECT_EQ(PersistStorageDefault::Create(folder_.Child("com.mirava.config.0"))->GetInt64("burst"),
            std::nullopt);
}

TEST_F(ConfigCenterTest, ObserversHearChangesOnTheMainQueue) {
  ConfigCenter* center = NewCenter();
  auto observer = std::make_shared<RecordingObserver>();
  auto other = std::make_shared<RecordingObserver>();
  center->AddObserver("watched", observer);
  center->AddObserver("other", other);

  center->Set("watched", std::string("a"), 2, std::nullopt);  // notifies itself
  center->Set("watched", std::string("a"), 2, std::nullopt);  // unchanged: silent
  // Set posts its own notification, but SetInt only answers whether the value changed and leaves
  // PostNotify to its caller. With the first Set and the Remove this makes three notifications.
  if (center->SetInt("watched", 1, 2, std::nullopt))
    center->PostNotify("watched");
  center->Remove("watched", 2);  // erases the integer entry
  DrainMainQueue();
  EXPECT_THAT(observer->keys(), ElementsAre("watched", "watched", "watched"));
  EXPECT_TRUE(observer->on_main_queue());
  EXPECT_THAT(other->keys(), IsEmpty());

  // After removal even an explicit PostNotify must not reach the observer, so the count stays at
  // three.
  center->RemoveObserver("watched", observer);
  center->PostNotify("watched");
  DrainMainQueue();
  EXPECT_EQ(observer->keys().size(), 3u);
}

TEST_F(ConfigCenterTest, AnObserverGoneBeforeTheNotificationIsSkipped) {
  // Counts into memory that outlives the observer.
  class CallCounter : public ConfigCenter::Observer {
   public:
    explicit CallCounter(std::atomic<int>* calls) : calls_(calls) {}
    void OnConfigChanged(const std::string&) override { ++*calls_; }

   private:
    std::atomic<int>* const calls_;
  };
  ConfigCenter* center = NewCenter();
  std::atomic<int> calls{0};
  auto observer = std::make_shared<CallCounter>(&calls);
  center->AddObserver("gone", observer);
  center->PostNotify("gone");
  DrainMainQueue();
  // Proves that the registration works; otherwise an unchanged count at the end would show
  // nothing.
  ASSERT_EQ(calls.load(), 1);

  // Hold the main queue so that the notification waits behind the release.
  base::SyncEvent release;
  // Blocks the main queue until release is signalled, so the notification posted next cannot run
  // before the observer is gone.
  GetMainDispatchQueue()->PostTaskDirect(
      FROM_HERE, base::BindOnce([](base::SyncEvent* event) { event->Wait(); }, &release));
  center->PostNotify("gone");
  // Drops the last owning reference while the notification is queued. This works only as long as
  // the centre does not keep the observer alive itself.
  observer.reset();
  release.Signal();
  // Also makes sure that the blocking task has left Wait before the event goes out of scope.
  DrainMainQueue();
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ConfigCenterTest, PrivateConfigCommandSetsLevelTwo) {
  ConfigCenter* center = NewCenter();
  // Gives the reset entry of the command something to remove; afterwards the key must be found at
  // no level.
  center->SetInt("reset.me", 3, 2, std::nullopt);
  const char kCommand[] = R"({"configs": [
      {"key": "int.json", "value": 12},
      {"key": "int.text", "value": "-34", "default": "5"},
      {"key": "int.nil", "value": "nil"},
      {"key": "text", "value": "hello"},
      {"key": "text.default", "value": "hi", "default": 7},
      {"key": "text.by.default", "value": "56", "default": "word"},
      {"key": "text.from.int", "value": 56, "default": "word"},
      {"key": "no.value", "value": true},
      {"key": "reset.me", "action": "reset"},
      {"value": 1},
      "not a dictionary"
  ]})";
  // The size less one leaves out the terminating zero, which is not part of the JSON text.
  const std::optional<base::Value> params = base::JsonReader::Read(kCommand, sizeof(kCommand) - 1);
  ASSERT_TRUE(params);
  HilogLines lines;
  // Entries are judged one by one: the boolean value is logged and skipped, and the entry without
  // a key and the plain string do not stop the others.
  ApplyPrivateConfigCommand(*params, center);
  EXPECT_EQ(lines.With("[sonaric-asr]setPrivateConfig Value Not Found for key[no.value]").size(),
            1u);
  // What may be logged of the command: its keys, no value.
  EXPECT_EQ(PrivateConfigKeysForLog(*params),
            "int.json, int.text, int.nil, text, text.default, text.by.default, text.from.int, "
            "no.value, reset.me (reset)");
  EXPECT_EQ(PrivateConfigKeysForLog(base::Value("configs")), "");

  struct IntCase {
    const char* key;
    std::optional<int64_t> value;
    int32_t level;
  };
  // "-34" is text but becomes an integer because its default "5" reads as one. "nil" makes a
  // level-2 entry without a value, which differs from "no.value", where no level has the key.
  const IntCase kInts[] = {
      {"int.json", 12, 2},       {"int.text", -34, 2},          {"int.nil", std::nullopt, 2},
      {"text", std::nullopt, 3}, {"no.value", std::nullopt, 3}, {"reset.me", std::nullopt, 3},
  };
  for (const IntCase& c : kInts) {
    const ConfigLookup<int64_t> lookup = center->GetValue(c.key, std::nullopt);
    EXPECT_EQ(lookup.value, c.value) << c.key;
    EXPECT_EQ(lookup.level, c.level) << c.key;
  }
  struct StringCase {
    const char* key;
    std::optional<std::string> value;
  };
  // The default helps to choose the kind: "56" stays text because its default is a word, and "hi"
  // is text although its default is the number 7. The plain integer in "int.json" leaves no string
  // behind.
  const StringCase kStrings[] = {
      {"text", "hello"},     {"text.default", "hi"},     {"text.by.default", "56"},
      {"text.from.int", ""}, {"int.json", std::nullopt},
  };
  for (const StringCase& c : kStrings)
    EXPECT_EQ(center->GetStringValue(c.key, std::nullopt).value, c.value) << c.key;
}

TEST_F(ConfigCenterTest, PrivateConfigNotifiesOnlyRealChanges) {
  ConfigCenter* center = NewCenter();
  auto observer = std::make_shared<RecordingObserver>();
  // One observer under all three keys, so its list shows which entries notified.
  for (const char* key : {"a", "b", "c"})
    center->AddObserver(key, observer);
  const char kCommand[] = R"({"configs": [
      {"key": "a", "value": 0},
      {"key": "b", "value": 1},
      {"key": "c", "value": "x", "default": "x"}
  ]})";
  const std::optional<base::Value> params = base::JsonReader::Read(kCommand, sizeof(kCommand) - 1);
  ASSERT_TRUE(params);
  ApplyPrivateConfigCommand(*params, center);
  DrainMainQueue();
  // "a" equals the integer default 0 and "c" its own default: no change.
  EXPECT_THAT(observer->keys(), ElementsAre("b"));
}

TEST_F(ConfigCenterTest, BaseConfigReadsItsKeysWithTheirDefaults) {
  ConfigCenter* center = NewCenter();
  BaseConfig config(center);
  EXPECT_STREQ(config.KeyName(BaseConfig::kNtpSyncIntervalSeconds),
               "Mirava.Network.ntp.sync.interval.seconds");
  // kKeyCount lies one past the last key, so it has no name.
  EXPECT_STREQ(config.KeyName(BaseConfig::kKeyCount), "");
  struct Case {
    BaseConfig::Key key;
    int32_t expected;
  };
  // These are the values used while no level holds the key; a changed default in BaseConfig has to
  // be changed here too.
  const Case kDefaults[] = {
      {BaseConfig::kVideoDecoderBeginReuseThreshold, 8},
      {BaseConfig::kVideoRenderBeginReuseThreshold, -1},
      {BaseConfig::kNetworkRemoteBeginReuseThreshold, 8},
      {BaseConfig::kReliableReportCacheOption, 2},
      {BaseConfig::kNtpSyncIntervalSeconds, 3600},
      {BaseConfig::kEnableOnlineLogReport, 0},
      {BaseConfig::kCrashReportEnabled, 0},
  };
  for (const Case& c : kDefaults)
    EXPECT_EQ(config.GetInt(c.key), c.expected) << config.KeyName(c.key);
  EXPECT_EQ(config.GetString(BaseConfig::kHttpClientGlobalUserAgent), "");

  // Set after config was built and had already answered with the default: it asks the centre on
  // each call, so the new value shows at once.
  center->SetInt("Mirava.engine.enable.online.log.report", 1, 2, std::nullopt);
  center->Set("com.mirava.base.http.client.global.user.agent", std::string("app/1"), 2,
              std::nullopt);
  EXPECT_EQ(config.GetInt(BaseConfig::kEnableOnlineLogReport), 1);
  EXPECT_EQ(config.GetString(BaseConfig::kHttpClientGlobalUserAgent), "app/1");
}

TEST_F(ConfigCenterTest, ConcurrentReadersAndWriters) {
  ConfigCenter* center = NewCenter();
  // Stored before the threads start, so no reader can find the key absent and have that
  // remembered.
  Persist("shared", 100);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([center, t] {
      for (int i = 0; i < 200; ++i) {
        center->GetInt("shared", 0);
        // Each thread has its own key and cycles through levels 0, 1 and 2. The last level-0 write
        // is i = 198, as 198 % 3 = 0; 199 goes to level 1 and stays hidden, so 198 is the final
        // answer.
        center->SetInt("t" + std::to_string(t), i, i % 3, std::nullopt);
        center->Set("s", std::to_string(i), 2, std::nullopt);
        center->GetString("s", "");
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(center->GetInt("shared", 0), 100);
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ(center->GetInt("t" + std::to_string(t), -1), 198) << "the last level-0 value";
  // Lets notifications posted by the writers run before the test ends.
  DrainMainQueue();
}

// The process's own centre over the application's storage folder. Children
// made by the death-test machinery run this suite again in a new process:
// they find the folder through the environment.
class ConfigCenterInstanceTest : public ::testing::Test {
 protected:
  static constexpr char kFolderVariable[] = "MIRAVA_CONFIG_TEST_APP_FILES";

  static void SetUpTestSuite() {
    // In this style every EXPECT_EXIT starts the test program again, so the child runs this setup
    // from the beginning.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* inherited = getenv(kFolderVariable);
    if (inherited) {
      // A child uses its parent's folder and leaves owned_folder_ null, which marks it as not the
      // owner.
      app_files_ = new std::string(inherited);
    } else {
      owned_folder_ = new TempDir;
      app_files_ = new std::string(owned_folder_->path().value());
      // Must be set before the first child starts, since the child inherits it.
      setenv(kFolderVariable, app_files_->c_str(), 1);
    }
    base::AppDirectories directories;
    directories.files_dir = *app_files_;
    directories.cache_dir = *app_files_ + "/cache";
    // Has to happen before a test body first asks for a centre or a storage, because their files
    // lie under these directories.
    base::AppDirectoryTable::GetInstance()->SetDirectories(directories);
  }
  static void TearDownTestSuite() {
    // Only the process that made the folder takes the variable back.
    if (owned_folder_)
      unsetenv(kFolderVariable);
    delete owned_folder_;
    owned_folder_ = nullptr;
    delete app_files_;
    app_files_ = nullptr;
  }

  // Repeats the storage's folder layout by hand, so a change of that layout must be made here too.
  static std::string DomainFile(const std::string& domain) {
    return *app_files_ + "/sonaric/mirava/config/persist_storage/" + domain;
  }

  static std::string* app_files_;
  static TempDir* owned_folder_;
};

std::string* ConfigCenterInstanceTest::app_files_ = nullptr;
TempDir* ConfigCenterInstanceTest::owned_folder_ = nullptr;

// Any failure of stat counts as absent, not only a missing file.
bool FileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// One run of an application that sets a remote value and ends once the
// value reached its file.
void SetLevelOneAndExit(const std::string& file) {
  // A level-1 value is stored after a delay, so leaving at once would lose it. The loop waits up
  // to 1000 * 10 ms = 10 seconds for the file.
  ConfigCenter::GetInstance()->SetInt("test.restart.value", 42, 1, std::nullopt);
  for (int i = 0; i < 1000 && !FileExists(file); ++i)
    usleep(10000);
  fprintf(stderr, FileExists(file) ? "stored\n" : "never stored\n");
  fflush(stderr);
  // _exit skips the exit handlers and the flushing of streams, hence the fflush before it. The
  // code tells the parent whether the file appeared.
  _exit(FileExists(file) ? 0 : 1);
}

// A later run that reads it.
void ReadLevelOneAndExit() {
  // The default -1 differs from 42, so a value that was lost prints "value -1" and exits with 1.
  const int32_t value = ConfigCenter::GetInstance()->GetInt("test.restart.value", -1);
  fprintf(stderr, "value %d\n", value);
  fflush(stderr);
  _exit(value == 42 ? 0 : 1);
}

TEST_F(ConfigCenterInstanceTest, ALevelOneValueSurvivesARestart) {
  const std::string file = DomainFile(ConfigCenter::PersistDomainName(0));
  // Each statement runs in its own child, so the second process has nothing in memory from the
  // first and can learn the value only from the file. The parent's own instance is not used here.
  EXPECT_EXIT(SetLevelOneAndExit(file), ::testing::ExitedWithCode(0), "stored");
  EXPECT_EXIT(ReadLevelOneAndExit(), ::testing::ExitedWithCode(0), "value 42");
}

TEST_F(ConfigCenterInstanceTest, TheApplicationIdNamesTheLevelOneDomain) {
  // The id and the value must be in place before this process first uses the instance, which takes
  // its level-1 domain from the id: 42 leads to "com.mirava.config.42".
  PersistStorage::Get(kGlobalPersistDomain)->SetInt("mirava.config.center.appid", 42);
  PersistStorage::Get("com.mirava.config.42")->SetInt64("test.appid.value", 9);
  // Capture starts before the first GetInstance of this process, so the line about the chosen
  // domain is caught.
  HilogLines lines;
  EXPECT_EQ(ConfigCenter::GetInstance()->GetInt("test.appid.value", 0), 9);
  EXPECT_EQ(lines.With(" GetPersistDomain with persist_appid: 42").size(), 1u);
}

}  // namespace
}  // namespace mirava
