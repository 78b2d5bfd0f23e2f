/*
 * Checks how keyed settings are held in memory, written to one file per domain and read back, from
 * the exact bytes up to concurrent use and a kill during a write. The default-storage tests work
 * straight on a file in a temporary folder and play a new run by creating a second storage over
 * the same path. The later tests go through PersistStorage::Get, where a view puts a domain in
 * front of the global one. That state lasts as long as the process, so they use a fresh process or
 * a suite-wide folder with domain names of their own. Captured log lines show which path a load or
 * store took.
 */
#include "mirava_base/storage/persist_storage.h"

#include <signal.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/app_directory_table.h"
#include "base/memory/pooled_byte_block.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "hilog/log.h"
#include "mirava_base/storage/persist_storage_default.h"
#include "mirava_base/storage/persist_storage_registry.h"
#include "tests/base/app_directories.h"
#include "tests/base/files/temp_dir.h"
#include "tests/mirava_base/logger/hilog_lines.h"
#include "tests/support/command_output.h"

namespace mirava {
namespace {

using files_test::ReadText;
using files_test::TempDir;
using files_test::WriteText;
using logger_test::HilogLines;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Hex(const std::string& bytes) {
  std::string hex;
  // A space, two digits and the terminator fill the four bytes exactly.
  char digit[4];
  // The bytes are read as unsigned, because a negative char would be widened with its sign and
  // print more than two digits.
  for (unsigned char c : bytes) {
    snprintf(digit, sizeof(digit), "%s%02X", hex.empty() ? "" : " ", c);
    hex += digit;
  }
  return hex;
}

// True for a folder as well as for a file; a failure of stat counts as absent.
bool Exists(const base::FilePath& path) {
  struct stat info;
  return stat(path.value().c_str(), &info) == 0;
}

class PersistStorageDefaultTest : public ::testing::Test {
 protected:
  base::FilePath File() const { return folder_.Child("domain"); }
  // A storage over the file, as a new run of the process makes it.
  RefPtr<PersistStorageDefault> Open() const { return PersistStorageDefault::Create(File()); }

  // gtest makes a new fixture object for each test, so each one starts with a TempDir of its own.
  TempDir folder_;
};

TEST_F(PersistStorageDefaultTest, FileBytes) {
  struct Case {
    const char* name;
    void (*fill)(PersistStorage*);
    const char* hex;
  };
  // The keys come first as field 1 (0A): those of the ints, then of the int64s, then of the
  // strings. The values follow in the same order as fields 2 (10), 3 (18) and 4 (22), so key and
  // value are matched by position alone. An int is written as its 32-bit pattern, so -1 needs five
  // groups of seven bits, while the int64 -2 fills all 64 bits and needs ten.
  const Case kCases[] = {
      {"int and string",
       [](PersistStorage* s) {
         s->SetString("b", "x");
         s->SetInt("a", 1);
       },
       "0A 01 61 0A 01 62 10 01 22 01 78"},
      {"negative int takes five bytes", [](PersistStorage* s) { s->SetInt("k", -1); },
       "0A 01 6B 10 FF FF FF FF 0F"},
      {"negative int64 takes ten bytes", [](PersistStorage* s) { s->SetInt64("k", -2); },
       "0A 01 6B 18 FE FF FF FF FF FF FF FF FF 01"},
      {"one key in three maps, groups in key order",
       [](PersistStorage* s) {
         // The calls run against the file's order on purpose of the check: "k" and "z" come out
         // sorted within the ints, and "k" is repeated once for each map that holds it. The empty
         // string still writes 22 00, as a left-out value would shift the pairing.
         s->SetString("k", "");
         s->SetInt64("k", 3);
         s->SetInt("z", 2);
         s->SetInt("k", 1);
       },
       "0A 01 6B 0A 01 7A 0A 01 6B 0A 01 6B 10 01 10 02 18 03 22 00"},
  };
  for (const Case& c : kCases) {
    RefPtr<PersistStorageDefault> storage = Open();
    // Open loads what the previous case stored, so those keys are removed before the case fills
    // the storage.
    for (const std::string& key : storage->GetAllKeys())
      storage->Remove(key);
    c.fill(storage.get());
    storage->Store();
    EXPECT_EQ(Hex(ReadText(File())), c.hex) << c.name;
    EXPECT_FALSE(Exists(base::FilePath(File().value() + ".tmp"))) << c.name;
  }
}

TEST_F(PersistStorageDefaultTest, ValuesSurviveANewRun) {
  RefPtr<PersistStorageDefault> storage = Open();
  storage->SetInt("int.min", std::numeric_limits<int32_t>::min());
  storage->SetInt("minus.one", -1);
  storage->SetInt64("int64.min", std::numeric_limits<int64_t>::min());
  storage->SetInt64("int64.max", std::numeric_limits<int64_t>::max());
  // The length 3 is given because the text starts with a zero byte, where a plain C string would
  // end.
  storage->SetString("binary", std::string("\0\xff\n", 3));
  storage->SetString("", "empty key");
  storage->SetInt("minus.one", 5);  // replaces
  base::PooledByteBlock block;
  block.SetData("\x01\x02", 2);
  storage->SetBytes("bytes", block);
  storage->Store();

  RefPtr<PersistStorageDefault> reopened = Open();
  EXPECT_EQ(reopened->GetInt("int.min"), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(reopened->GetInt("minus.one"), 5);
  EXPECT_EQ(reopened->GetInt64("int64.min"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(reopened->GetInt64("int64.max"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(reopened->GetString("binary"), std::string("\0\xff\n", 3));
  EXPECT_EQ(reopened->GetString(""), "empty key");
  std::unique_ptr<base::PooledByteBlock> bytes = reopened->GetBytes("bytes");
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()), "\x01\x02");
  // The order is that of the file: ints, int64s, then strings together with bytes, sorted within
  // each group. That puts "int64.max" before "int64.min" and the empty key ahead of "binary".
  EXPECT_THAT(reopened->GetAllKeys(),
              ElementsAre("int.min", "minus.one", "int64.max", "int64.min", "", "binary", "bytes"));
}

TEST_F(PersistStorageDefaultTest, EachGetterSeesOnlyItsOwnMap) {
  RefPtr<PersistStorageDefault> storage = Open();
  storage->SetString("s", "12");
  EXPECT_EQ(storage->GetInt("s"), std::nullopt);
  EXPECT_EQ(storage->GetInt64("s"), std::nullopt);
  // Strings and bytes share one map, so the string "12" can also be read as two bytes.
  ASSERT_NE(storage->GetBytes("s"), nullptr);
  EXPECT_EQ(storage->GetBytes("s")->size(), 2u);
  storage->SetInt("i", 1);
  EXPECT_EQ(storage->GetInt64("i"), std::nullopt);
  EXPECT_EQ(storage->GetString("i"), std::nullopt);
  EXPECT_EQ(storage->GetBytes("i"), nullptr);

  // The key now sits in the string map and the int64 map at once, so a Remove that stopped at its
  // first hit would leave a value behind.
  storage->SetInt64("s", 7);
  storage->Remove("s");  // from every map
  EXPECT_EQ(storage->GetString("s"), std::nullopt);
  EXPECT_EQ(storage->GetInt64("s"), std::nullopt);
  EXPECT_THAT(storage->GetAllKeys(), ElementsAre("i"));
}

TEST_F(PersistStorageDefaultTest, StoringAnEmptyDomainDeletesItsFile) {
  RefPtr<PersistStorageDefault> storage = Open();
  storage->SetInt("only", 1);
  storage->Store();
  ASSERT_TRUE(Exists(File()));
  storage->Remove("only");
  storage->Store();
  EXPECT_FALSE(Exists(File()));
  storage->Store();  // no file: still fine
  EXPECT_THAT(Open()->GetAllKeys(), IsEmpty());
}

TEST_F(PersistStorageDefaultTest, WhatTheFileHoldsDecidesTheStartAndTheLog) {
  struct Case {
    const char* name;
    const char* hex;  // null: no file
    std::vector<std::string> keys;
    const char* logged;
    int level;  // hilog's level of the logged line
  };
  // A file that fails to parse gives no keys at all: in the third case the key "a" is complete,
  // yet the cut varint after it discards the whole file. In the second, 0A 05 announces five bytes
  // and one follows. 0F is field 1 with wire type 7, which protobuf does not define.
  const Case kCases[] = {
      // Every first run meets it: no error.
      {"never stored", nullptr, {}, "GetFileSize failed. path:", LOG_INFO},
      // Corrupt and empty files are ignored silently.
      {"cut inside a value", "0A 05 61", {}, nullptr, 0},
      {"cut inside a tag", "0A 01 61 10 FF", {}, nullptr, 0},
      {"unknown wire type", "0F", {}, nullptr, 0},
      {"empty", "", {}, nullptr, 0},
      // Values past the keys load under the empty key; the first wins.
      {"fewer keys than values", "0A 01 61 10 05 10 06 10 07 18 08", {"", "a", ""}, nullptr, 0},
  };
  for (const Case& c : kCases) {
    if (c.hex) {
      std::string bytes;
      // Each step passes two digits and a space. At the last pair p[2] is the terminator, so a
      // step of two lands on it and ends the loop.
      for (const char* p = c.hex; *p; p += (p[2] ? 3 : 2))
        bytes.push_back(static_cast<char>(strtol(std::string(p, 2).c_str(), nullptr, 16)));
      WriteText(File(), bytes);
    } else {
      // The result is ignored, as there may be no file to delete.
      unlink(File().value().c_str());
    }
    // Made before Open, because loading happens there and writes the lines to be checked.
    HilogLines lines;
    RefPtr<PersistStorageDefault> storage = Open();
    EXPECT_EQ(storage->GetAllKeys(), c.keys) << c.name;
    if (c.logged) {
      const std::vector<logger_test::HilogLine> found = lines.With(c.logged);
      ASSERT_EQ(found.size(), 1u) << c.name;
      EXPECT_NE(found[0].text.find(File().value()), std::string::npos) << found[0].text;
      EXPECT_EQ(found[0].level, c.level) << c.name;
    } else {
      EXPECT_TRUE(lines.With("").empty()) << c.name;
    }
  }
  // The last case's file is still in place. Its ints are 5, 6 and 7 with the single key "a": 5
  // goes to "a", 6 to the empty key, and 7 finds that key taken. The int64 8 has no key left
  // either and lands under the empty key of its own map.
  RefPtr<PersistStorageDefault> storage = Open();
  EXPECT_EQ(storage->GetInt(""), 6);
  EXPECT_EQ(storage->GetInt("a"), 5);
  EXPECT_EQ(storage->GetInt64(""), 8);
}

TEST_F(PersistStorageDefaultTest, FolderAndFileProblems) {
  {
    // A missing folder is made, quietly: there is nothing to read yet.
    HilogLines lines;
    const base::FilePath nested = folder_.Child("a/b/domain");
    RefPtr<PersistStorageDefault> storage = PersistStorageDefault::Create(nested);
    EXPECT_TRUE(lines.With("").empty());
    storage->SetInt("k", 1);
    storage->Store();
    EXPECT_EQ(PersistStorageDefault::Create(nested)->GetInt("k"), 1);
  }
  {
    HilogLines lines;
    // A plain file stands where the folder should be, so the folder cannot be made. Create is
    // expected to log this and go on.
    WriteText(folder_.Child("plain_file"), "x");
    PersistStorageDefault::Create(folder_.Child("plain_file/domain"));
    EXPECT_EQ(lines.With("Create Directory failed with code").size(), 1u);
  }
  {
    HilogLines lines;
    // With a folder at the file's own path, asking for its size succeeds and the failure comes at
    // the read.
    files_test::MakeDir(File());
    PersistStorageDefault::Create(File());
    EXPECT_EQ(lines.With("ReadFile failed. path:").size(), 1u);
  }
}

TEST_F(PersistStorageDefaultTest, AFailedStoreKeepsTheOldFile) {
  RefPtr<PersistStorageDefault> storage = Open();
  storage->SetString("setting", "old");
  storage->Store();
  const std::string old_bytes = ReadText(File());

  // The replacement cannot be created: a folder stands in its way.
  files_test::MakeDir(base::FilePath(File().value() + ".tmp"));
  storage->SetString("setting", "new");
  // Started after the first Store and the change, so the lines belong to the failing Store alone.
  HilogLines lines;
  storage->Store();
  EXPECT_EQ(lines.With("Store failed at open").size(), 1u);
  // The new contents go to the ".tmp" path first. As that step fails, the old file is not touched
  // and a new run still finds the old value.
  EXPECT_EQ(ReadText(File()), old_bytes);
  EXPECT_EQ(Open()->GetString("setting"), "old");
}

// A process killed at any moment of a Store leaves a file that loads fully,
// with the contents of one Store or the other.
TEST_F(PersistStorageDefaultTest, SurvivesACrashMidWrite) {
  // The values differ in both letter and length, so a truncated file or a mix of two writes can
  // equal neither.
  const std::string kOld(20000, 'o');
  const std::string kNew(30000, 'n');
  {
    RefPtr<PersistStorageDefault> storage = Open();
    storage->SetString("value", kOld);
    storage->Store();
  }
  // The delay grows from 2000 to 2000 + 19 * 700 = 15300 microseconds, so the kills fall at
  // different points of the child's loop. Each round starts from the file the previous kill left.
  for (int round = 0; round < 20; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      RefPtr<PersistStorageDefault> storage = Open();
      // The loop has no exit, so the child cannot return into the test runner and go on with the
      // remaining tests. Flipping the value makes each Store replace the contents with the other
      // ones.
      for (;;) {
        storage->SetString("value", storage->GetString("value") == kOld ? kNew : kOld);
        storage->SetInt("round", round);
        storage->Store();
      }
    }
    usleep(static_cast<useconds_t>(2000 + round * 700));
    kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped, nothing writes to the file any more and it can be opened for the
    // check.
    waitpid(child, &status, 0);

    HilogLines lines;
    RefPtr<PersistStorageDefault> storage = Open();
    // A missing file would log a line here. A damaged one loads silently as empty, which only the
    // check of the value catches.
    EXPECT_TRUE(lines.With("").empty()) << "round " << round;
    const std::optional<std::string> value = storage->GetString("value");
    ASSERT_TRUE(value == kOld || value == kNew) << "round " << round;
  }
}

TEST_F(PersistStorageDefaultTest, FilesDecodeWithTheReferenceDecoder) {
  RefPtr<PersistStorageDefault> storage = Open();
  storage->SetInt("count", -1);
  storage->SetInt64("utc", 13350000000000);
  storage->SetString("name", "mirava");
  storage->Store();
  int exit_code = -1;
  const std::string decoded =
      test_support::RunCommand("protoc --decode_raw", ReadText(File()), &exit_code);
  EXPECT_EQ(exit_code, 0);
  // Without a schema the decoder prints numbers as unsigned, so the int -1 shows as its 32-bit
  // pattern, 4294967295.
  EXPECT_EQ(decoded,
            "1: \"count\"\n"
            "1: \"utc\"\n"
            "1: \"name\"\n"
            "2: 4294967295\n"
            "3: 13350000000000\n"
            "4: \"mirava\"\n");
}

TEST_F(PersistStorageDefaultTest, ConcurrentWritersAndStores) {
  RefPtr<PersistStorageDefault> storage = Open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Both are captured by value: each thread holds its own reference to the storage, and t would
    // change under a thread that captured it by reference.
    threads.emplace_back([storage, t] {
      for (int i = 0; i < 50; ++i) {
        storage->SetInt("t" + std::to_string(t) + "." + std::to_string(i), i);
        // Each thread stores at i = 0, 10, 20, 30 and 40, while the others are changing the maps
        // that are being written.
        if (i % 10 == 0)
          storage->Store();
        // The result is dropped; the call adds a reader beside the writers.
        storage->GetAllKeys();
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // The threads last store at i = 40, so the keys after that may be in memory only. This Store
  // brings all 4 * 50 = 200 distinct keys to the file.
  storage->Store();
  EXPECT_EQ(Open()->GetAllKeys().size(), 200u);
}

// Without application folders (a program that never called napiOnLoad) the
// domains live in the user's folder, or in memory only, and never in the
// current directory. Each case runs in a fresh copy of this program, where
// no table is filled and no domain was read yet; |check| answers what went
// wrong, or the empty text.
TEST(PersistStorageWithoutApplicationFoldersTest, UsesTheUserFolderNeverTheCurrentOne) {
  struct Case {
    const char* name;
    bool xdg_data_home;
    bool home;
    const char* file;  // below the case's folder; null: no file anywhere
  };
  // The first case sets both variables and expects the file below XDG_DATA_HOME, which therefore
  // takes precedence over HOME.
  const Case kCases[] = {
      {"XDG_DATA_HOME", true, true, "xdg/mirava/config/persist_storage/com.mirava.storage.global"},
      {"HOME", false, true,
       "home/.local/share/mirava/config/persist_storage/com.mirava.storage.global"},
      {"neither", false, false, nullptr},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Called only inside the death test's child. The parent builds the function without running
    // it, so its own environment and current directory stay as they were.
    const std::function<std::string()> check = [&c]() -> std::string {
      TempDir folder;
      files_test::MakeDir(folder.Child("cwd"));
      if (c.xdg_data_home)
        setenv("XDG_DATA_HOME", folder.Child("xdg").value().c_str(), 1);
      else
        unsetenv("XDG_DATA_HOME");
      if (c.home)
        setenv("HOME", folder.Child("home").value().c_str(), 1);
      else
        unsetenv("HOME");
      if (chdir(folder.Child("cwd").value().c_str()) != 0)
        return "chdir failed";
      HilogLines lines;
      RefPtr<PersistStorage> global = PersistStorage::Get(kGlobalPersistDomain);
      global->SetInt("k", 7);
      global->Store();
      // Must hold in the "neither" case too, where the value lives in memory and Store has no file
      // to write.
      if (global->GetInt("k") != 7)
        return "the value is lost";
      if (lines.With("persist storage: no application folders").size() != 1)
        return "the folder is not told once";
      // hilog's levels rise with severity, so this catches errors and fatal lines and lets the
      // expected notice pass.
      for (const logger_test::HilogLine& line : lines.With(""))
        if (line.level >= LOG_ERROR)
          return "error logged: " + line.text;
      if (c.file && !Exists(folder.Child(c.file)))
        return std::string("no file ") + c.file;
      // The -A option lists hidden entries but not "." and "..", so any output means that
      // something was created.
      if (!test_support::RunCommand("ls -A " + folder.Child("cwd").value()).empty())
        return "the current directory was written";
      return "";
    };
    // The reason goes to stderr, which gtest shows when the exit code is not the expected one.
    // _exit skips static destructors and exit handlers, but the TempDir inside check is already
    // destroyed by then.
    EXPECT_EXIT(
        {
          const std::string error = check();
          fprintf(stderr, "%s\n", error.c_str());
          _exit(error.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// The registry resolves the storage folder through the path service, which
// keeps its answer for the process: one application folder for the suite.
class PersistStorageRegistryTest : public ::testing::Test {
 protected:
  // The order matters: the application folders must be set before anything asks for the storage
  // folder, because the first answer is kept.
  static void SetUpTestSuite() {
    app_folder_ = new TempDir;
    files_test::SetApplicationFolders(app_folder_->path());
    PersistStorageRegistry::Initialize();
  }
  static void TearDownTestSuite() {
    delete app_folder_;
    app_folder_ = nullptr;
  }

  static base::FilePath DomainFile(const std::string& domain) {
    return app_folder_->Child("sonaric/mirava/config/persist_storage/" + domain);
  }

  // A pointer ties the folder's life to the suite's set-up and tear-down instead of to static
  // initialisation and exit.
  static TempDir* app_folder_;
};

TempDir* PersistStorageRegistryTest::app_folder_ = nullptr;

TEST_F(PersistStorageRegistryTest, DomainsFallBackToTheGlobalDomain) {
  RefPtr<PersistStorage> global = PersistStorage::Get(kGlobalPersistDomain);
  // The global domain comes back as the same object each time, unlike the views of other domains
  // below.
  EXPECT_EQ(global, PersistStorage::Get(kGlobalPersistDomain));
  global->SetInt("shared", 1);
  global->SetString("name", "global");

  RefPtr<PersistStorage> view = PersistStorage::Get("com.test.fallback");
  EXPECT_EQ(view->GetInt("shared"), 1);
  EXPECT_EQ(view->GetString("name"), "global");
  ASSERT_NE(view->GetBytes("name"), nullptr);
  // The fall-back keeps to the type asked for: the global int is not offered as an int64.
  EXPECT_EQ(view->GetInt64("shared"), std::nullopt);

  view->SetInt("shared", 2);
  view->SetInt("own", 3);
  EXPECT_EQ(view->GetInt("shared"), 2);
  // Writes through the view stay in its own domain and never reach the global one.
  EXPECT_EQ(global->GetInt("shared"), 1);
  EXPECT_EQ(global->GetInt("own"), std::nullopt);
  // The keys are those of the domain alone: "name" can be read through the view but is not listed.
  EXPECT_THAT(view->GetAllKeys(), ElementsAre("own", "shared"));

  // Every Get gives a new view over the one domain storage.
  RefPtr<PersistStorage> second_view = PersistStorage::Get("com.test.fallback");
  EXPECT_NE(second_view, view);
  EXPECT_EQ(second_view->GetInt("own"), 3);

  // Takes away only the domain's own 2, so the global 1 shows through again.
  view->Remove("shared");
  EXPECT_EQ(view->GetInt("shared"), 1);
}

TEST_F(PersistStorageRegistryTest, EachDomainHasItsFileInTheStorageFolder) {
  HilogLines lines;
  RefPtr<PersistStorage> view = PersistStorage::Get("com.test.new.domain");
  EXPECT_EQ(lines.With("GetFileSize failed. path:").size(), 1u);
  // Stays empty even when the other test has left keys in the global domain.
  EXPECT_THAT(view->GetAllKeys(), IsEmpty());
  view->SetInt("k", 4);
  view->Store();
  EXPECT_EQ(Hex(ReadText(DomainFile("com.test.new.domain"))), "0A 01 6B 10 04");
  // This relies on no test of the suite storing the global domain, as they all share one folder.
  EXPECT_FALSE(Exists(DomainFile(kGlobalPersistDomain))) << "the view stores its domain alone";

  PersistStorage::Get("com.test.new.domain");
  EXPECT_EQ(lines.With("GetFileSize failed. path:").size(), 1u) << "read once per process";
}

}  // namespace
}  // namespace mirava
