#include "base/path_service.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "base/app_directory_table.h"
#include "base/base_paths.h"
#include "base/product_folders.h"
#include "gtest/gtest.h"
#include "tests/base/files/temp_dir.h"
#include "tests/support/command_output.h"

namespace base {
namespace {

using files_test::TempDir;

bool IsDirectory(const std::string& path) {
  return test_support::RunCommand("test -d '" + path + "' && echo yes") == "yes\n";
}

std::string CanonicalPath(const std::string& path) {
  std::string out = test_support::RunCommand("realpath -e '" + path + "'");
  if (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

// Folders of one simulated application. The table and the path cache are
// process-wide, so the main flow fills the table once for the whole program.
struct AppFolders {
  TempDir root;
  std::string files() const { return root.path().value() + "/files"; }
  std::string cache() const { return root.path().value() + "/cache"; }
  AppDirectories AsTable() const {
    AppDirectories table;
    table.files_dir = files();
    table.cache_dir = cache();
    table.temp_dir = root.path().value() + "/temp";
    return table;
  }
};

AppFolders& SharedFolders() {
  static AppFolders* const folders = new AppFolders();
  return *folders;
}

// Fills the table with the shared folders unless the main flow already did.
const AppFolders& FilledFolders() {
  AppFolders& folders = SharedFolders();
  if (!AppDirectoryTable::GetInstance()->IsReady())
    AppDirectoryTable::GetInstance()->SetDirectories(folders.AsTable());
  return folders;
}

class SharedFoldersCleanup : public ::testing::Environment {
 public:
  void TearDown() override { delete &SharedFolders(); }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new SharedFoldersCleanup());

// Runs |check| in a freshly started copy of this program (no table, nothing
// cached), where it may change process-wide state (the directory table, the
// path cache, $HOME) without touching the other tests. |check| answers what
// went wrong, or the empty text.
void ExpectInChild(const std::function<std::string()>& check) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string error = check();
        fprintf(stderr, "%s\n", error.c_str());
        _exit(error.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

std::string Lookup(int32_t key) {
  FilePath path;
  return PathService::Get(key, &path) ? path.value() : "<failed>";
}

struct FolderCase {
  int32_t key;
  const char* below_files;  // null: the folder named by |special|
  const char* special;      // "files" or "cache"
  bool created;
};

const FolderCase kFolderCases[] = {
    {DIR_APP_CONFIG, "mirava/config", nullptr, true},
    {DIR_DSP_MODEL, "sonaric/mirava/res/dsp_model", nullptr, true},
    {DIR_MODEL_FILES, "sonaric/mirava/res/mirava_model_files", nullptr, true},
    {DIR_CDN_CONFIG, "sonaric/mirava/config/cdn", nullptr, true},
    {DIR_LUMENTA_CONFIG, "sonaric/mirava/config/lumenta", nullptr, true},
    {DIR_PERSIST_STORAGE, "sonaric/mirava/config/persist_storage", nullptr, true},
    {DIR_EXCEPTIONS, "sonaric/mirava/cache/exceptions", nullptr, true},
    {DIR_RELIABLE_REPORT, "sonaric/mirava/cache/reliable_report", nullptr, true},
    {DIR_VEK_VLT_CACHE, "sonaric/mirava/cache/vek_vlt_cache", nullptr, true},
    {DIR_VLT_UPLOAD_CACHE, "sonaric/mirava/cache/vlt_upload_cache", nullptr, true},
    {DIR_QS_CACHE, "sonaric/mirava/cache/qs", nullptr, true},
    {DIR_COPYRIGHT_MUSIC, "sonaric/mirava/cache/copyright_music", nullptr, true},
    {DIR_SNAPSHOT, "sonaric/mirava/cache/mirava_snapshot", nullptr, true},
    {DIR_LOG, "sonaric/mirava/log", nullptr, true},
    {DIR_DUMP, "sonaric/mirava/dump", nullptr, false},
    {DIR_VIRTUAL_BACKGROUND, "sonaric/mirava/res/virtual_background", nullptr, true},
    {DIR_APP_CACHE, nullptr, "cache", false},
    {DIR_TEMP_FILES, nullptr, "cache", false},
    {DIR_APP_FILES, nullptr, "files", false},
};

std::string ExpectedPath(const AppFolders& folders, const FolderCase& c) {
  if (c.below_files)
    return folders.files() + "/" + c.below_files;
  return std::string(c.special) == "files" ? folders.files() : folders.cache();
}

// Must run before anything fills the table; declared first for that reason.
TEST(PathServiceTest, ApplicationKeysResolveOnceFoldersAreKnown) {
  if (AppDirectoryTable::GetInstance()->IsReady())
    GTEST_SKIP() << "the directory table was filled before this test ran";

  for (const FolderCase& c : kFolderCases)
    EXPECT_EQ(Lookup(c.key), "<failed>") << c.key;
  FilePath folder;
  EXPECT_FALSE(GetProductStorageFolder("mirava/log", true, &folder));

  const AppFolders& folders = FilledFolders();
  for (const FolderCase& c : kFolderCases) {
    const std::string expected = ExpectedPath(folders, c);
    EXPECT_EQ(Lookup(c.key), expected) << c.key;
    if (c.below_files) {
      EXPECT_EQ(IsDirectory(expected), c.created) << c.key;
    }
  }
  // Answers come from the cache: a folder removed after its lookup is not
  // made again.
  test_support::RunCommand("rmdir '" + folders.files() + "/sonaric/mirava/res/dsp_model'");
  EXPECT_EQ(Lookup(DIR_DSP_MODEL), folders.files() + "/sonaric/mirava/res/dsp_model");
  EXPECT_FALSE(IsDirectory(folders.files() + "/sonaric/mirava/res/dsp_model"));
}

TEST(PathServiceTest, ProcessKeys) {
  TempDir dir;
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  ASSERT_EQ(chdir(dir.path().value().c_str()), 0);
  const std::string in_temp = Lookup(DIR_CURRENT_WORKING);
  ASSERT_EQ(chdir(previous), 0);
  // Never cached: the next lookup follows the directory change.
  EXPECT_EQ(in_temp, CanonicalPath(dir.path().value()));
  EXPECT_EQ(Lookup(DIR_CURRENT_WORKING), std::string(previous));

  // The shell's parent is this process.
  std::string executable = test_support::RunCommand("readlink /proc/$PPID/exe");
  ASSERT_FALSE(executable.empty());
  executable.pop_back();
  EXPECT_EQ(Lookup(FILE_EXECUTABLE), executable);
  EXPECT_EQ(Lookup(DIR_EXECUTABLE), executable.substr(0, executable.rfind('/')));
}

TEST(PathServiceTest, UnknownKeysFail) {
  FilledFolders();
  for (int32_t key : {-1, 0, 3, 4, 8, 11, 28, 400, 402, 500, 502})
    EXPECT_EQ(Lookup(key), "<failed>") << key;
}

TEST(PathServiceTest, UserHomeFallsBackToCacheThenTmp) {
  struct Case {
    const char* home;  // null: unset
    bool cache_dir_known;
    const char* expected;  // "cache": the cache folder
  };
  const Case kCases[] = {
      {"/home/someone", true, "/home/someone"},
      {nullptr, true, "cache"},
      // Set but empty: an empty path, which the path service fails.
      {"", true, "<failed>"},
      {nullptr, false, "/tmp"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.home ? c.home : "<unset>");
    ExpectInChild([&c]() -> std::string {
      if (c.home)
        setenv("HOME", c.home, 1);
      else
        unsetenv("HOME");
      AppDirectories table;
      table.cache_dir = c.cache_dir_known ? "/data/app/cache" : "";
      AppDirectoryTable::GetInstance()->SetDirectories(table);
      const std::string expected =
          std::string(c.expected) == "cache" ? "/data/app/cache" : c.expected;
      const std::string actual = Lookup(DIR_USER_HOME);
      return actual == expected ? "" : "home is " + actual + ", expected " + expected;
    });
  }
}

// Programs without application folders keep their files in the user's
// folder, after the XDG base directory rules.
TEST(PathServiceTest, UserDataFolderFollowsXdg) {
  struct Case {
    const char* xdg_data_home;  // null: unset
    const char* home;           // null: unset
    const char* expected;       // null: no folder
  };
  const Case kCases[] = {
      {"/data/xdg", "/home/u", "/data/xdg/mirava"},
      {nullptr, "/home/u", "/home/u/.local/share/mirava"},
      {"", "/home/u", "/home/u/.local/share/mirava"},
      {"relative/xdg", "/home/u", "/home/u/.local/share/mirava"},
      {nullptr, nullptr, nullptr},
      {nullptr, "", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.xdg_data_home ? c.xdg_data_home : "<unset>") + ", " +
                 (c.home ? c.home : "<unset>"));
    ExpectInChild([&c]() -> std::string {
      for (const auto& [name, value] :
           {std::make_pair("XDG_DATA_HOME", c.xdg_data_home), std::make_pair("HOME", c.home)}) {
        if (value)
          setenv(name, value, 1);
        else
          unsetenv(name);
      }
      FilePath folder;
      const std::string actual = GetUserDataFolder(&folder) ? folder.value() : "<none>";
      const std::string expected = c.expected ? c.expected : "<none>";
      return actual == expected ? "" : "folder is " + actual + ", expected " + expected;
    });
  }
}

TEST(PathServiceTest, EmptyApplicationFoldersCountAsUnknown) {
  // A context without the folders fills the table with empty texts; nothing
  // may then be resolved, or created, relative to the current directory.
  ExpectInChild([]() -> std::string {
    TempDir dir;
    if (chdir(dir.path().value().c_str()) != 0)
      return "chdir failed";
    AppDirectoryTable::GetInstance()->SetDirectories(AppDirectories());
    for (int32_t key : {DIR_APP_CONFIG, DIR_LOG, DIR_MODEL_FILES, DIR_APP_FILES, DIR_APP_CACHE}) {
      if (Lookup(key) != "<failed>")
        return "key " + std::to_string(key) + " resolved to " + Lookup(key);
    }
    const std::string left = test_support::RunCommand("ls -A .");
    return left.empty() ? "" : "created in the current directory: " + left;
  });
}

TEST(PathServiceTest, FolderCreationFailures) {
  ExpectInChild([]() -> std::string {
    TempDir dir;
    const std::string files = dir.path().value() + "/files";
    // Regular files where the folders should go.
    test_support::RunCommand("mkdir '" + files + "' && touch '" + files + "/mirava' '" + files +
                             "/sonaric'");
    AppDirectories table;
    table.files_dir = files;
    AppDirectoryTable::GetInstance()->SetDirectories(table);
    std::string error;
    // The config folder's creation is best effort; created folders fail.
    if (Lookup(DIR_APP_CONFIG) != files + "/mirava/config")
      error += "config: " + Lookup(DIR_APP_CONFIG) + "; ";
    if (Lookup(DIR_LOG) != "<failed>")
      error += "log: " + Lookup(DIR_LOG) + "; ";
    if (Lookup(DIR_DUMP) != files + "/sonaric/mirava/dump")
      error += "dump: " + Lookup(DIR_DUMP) + "; ";
    // Not cached: once the way is clear the folder is made.
    test_support::RunCommand("rm '" + files + "/sonaric'");
    if (Lookup(DIR_LOG) != files + "/sonaric/mirava/log" ||
        !IsDirectory(files + "/sonaric/mirava/log"))
      error += "log after clearing: " + Lookup(DIR_LOG);
    return error;
  });
}

TEST(PathServiceTest, ParentComponentsAreResolved) {
  ExpectInChild([]() -> std::string {
    TempDir dir;
    const std::string root = dir.path().value();
    test_support::RunCommand("mkdir -p '" + root + "/app/files' '" + root + "/other'");
    AppDirectories table;
    table.files_dir = root + "/other/../app/files";
    AppDirectoryTable::GetInstance()->SetDirectories(table);
    const std::string canonical = CanonicalPath(root) + "/app/files";
    std::string error;
    if (Lookup(DIR_APP_FILES) != canonical)
      error += "files: " + Lookup(DIR_APP_FILES) + "; ";
    if (Lookup(DIR_LOG) != canonical + "/sonaric/mirava/log")
      error += "log: " + Lookup(DIR_LOG) + "; ";
    // The canonical form needs the folder to exist; the dump folder is not
    // created by its lookup.
    if (Lookup(DIR_DUMP) != "<failed>")
      error += "dump: " + Lookup(DIR_DUMP);
    return error;
  });
}

}  // namespace
}  // namespace base
