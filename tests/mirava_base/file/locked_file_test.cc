#include "mirava_base/file/locked_file.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "tests/base/files/temp_dir.h"

namespace mirava {
namespace {

using files_test::TempDir;

bool Exists(const base::FilePath& path) {
  return access(path.value().c_str(), F_OK) == 0;
}

// Whether a forked child process can lock |path| (its own registry is a copy
// of ours, so it is asked about a path this process does not hold by text).
bool OtherProcessCanLock(const base::FilePath& path) {
  const pid_t child = fork();
  if (child == 0) {
    LockedFile file(path);
    _exit(file.IsValid() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(LockedFileTest, OneHolderPerPathInAProcess) {
  TempDir folder;
  const base::FilePath path = folder.Child("data.cache");
  LockedFile first(path);
  ASSERT_TRUE(first.IsValid());
  ASSERT_TRUE(Exists(path));

  // The second does not even open the file: removing it first shows that the
  // second open would have created it again.
  ASSERT_EQ(unlink(path.value().c_str()), 0);
  LockedFile second(path);
  EXPECT_FALSE(second.IsValid());
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(second.Write("x", 1), -1);

  first.Unlock();
  EXPECT_FALSE(first.IsValid());
  LockedFile third(path);
  EXPECT_TRUE(third.IsValid());
}

TEST(LockedFileTest, OtherProcessesAreLockedOut) {
  TempDir folder;
  const base::FilePath path = folder.Child("shared.cache");
  {
    LockedFile holder(path);
    ASSERT_TRUE(holder.IsValid());
    EXPECT_FALSE(OtherProcessCanLock(path));
  }
  EXPECT_TRUE(OtherProcessCanLock(path));
}

TEST(LockedFileTest, ReadsWritesAndMoves) {
  TempDir folder;
  const base::FilePath path = folder.Child("moved.cache");
  LockedFile original(path);
  ASSERT_TRUE(original.IsValid());
  EXPECT_EQ(original.Write("hello world", 11), 11);

  LockedFile moved(std::move(original));
  EXPECT_FALSE(original.IsValid());
  ASSERT_TRUE(moved.IsValid());
  EXPECT_EQ(moved.path(), path);
  EXPECT_EQ(moved.GetLength(), 11);
  EXPECT_EQ(moved.Seek(0, 6), 6);
  char buffer[16] = {};
  EXPECT_EQ(moved.Read(buffer, sizeof(buffer)), 5);
  EXPECT_EQ(std::string(buffer), "world");
  EXPECT_TRUE(moved.SetLength(5));
  EXPECT_EQ(moved.Seek(2, 0), 5);
  // The move kept the lock: still one holder.
  EXPECT_FALSE(LockedFile(path).IsValid());
  EXPECT_FALSE(OtherProcessCanLock(path));

  // Assignment lets go of what the target held.
  const base::FilePath other_path = folder.Child("other.cache");
  LockedFile other(other_path);
  ASSERT_TRUE(other.IsValid());
  other = std::move(moved);
  EXPECT_EQ(other.path(), path);
  EXPECT_TRUE(LockedFile(other_path).IsValid());
  EXPECT_FALSE(LockedFile(path).IsValid());
}

TEST(LockedFileTest, DeleteRemovesTheFileAndLetsGo) {
  TempDir folder;
  const base::FilePath path = folder.Child("gone.cache");
  LockedFile file(path);
  ASSERT_TRUE(file.IsValid());
  file.Delete();
  EXPECT_FALSE(file.IsValid());
  EXPECT_FALSE(Exists(path));
  file.Delete();  // nothing held: nothing happens
  LockedFile again(path);
  EXPECT_TRUE(again.IsValid());
  EXPECT_TRUE(Exists(path));
}

// Threads race for one path: never two holders at once.
TEST(LockedFileTest, ThreadsNeverShareAPath) {
  TempDir folder;
  const base::FilePath path = folder.Child("contended.cache");
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> acquisitions{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        LockedFile file(path);
        if (!file.IsValid())
          continue;
        if (holders.fetch_add(1) != 0)
          overlaps.fetch_add(1);
        acquisitions.fetch_add(1);
        holders.fetch_sub(1);
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(acquisitions.load(), 0);
}

}  // namespace
}  // namespace mirava
