/*
 * Follows real pipe descriptors through move, release and scope exit, asking the kernel through
 * fcntl whether each is still open, then checks that misuse of ownership ends the process.
 */
#include "base/files/scoped_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "gtest/gtest.h"

namespace base {
namespace {

bool IsOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

TEST(ScopedFileTest, OwnsUntilResetOrReleased) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    ScopedFile read_end(fds[0]);
    ScopedFile write_end(fds[1]);
    ScopedFile moved(std::move(read_end));
    EXPECT_FALSE(read_end.is_valid());
    EXPECT_EQ(moved.get(), fds[0]);
    EXPECT_EQ(write_end.release(), fds[1]);
    EXPECT_FALSE(write_end.is_valid());
  }
  EXPECT_FALSE(IsOpen(fds[0]));
  EXPECT_TRUE(IsOpen(fds[1]));  // released, not closed
  close(fds[1]);
}

// Closing a number nobody owns means two owners closed the same descriptor.
TEST(ScopedFileDeathTest, ClosingADescriptorThatIsNotOpenIsFatal) {
  EXPECT_DEATH(ScopedFile::Free(1000000), "scoped_file:43");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ScopedFile file(fds[0]);
  // The death runs in a child process, so here the object still owns fds[0] and closes it; only
  // fds[1] needs closing by hand.
  EXPECT_DEATH(file.reset(fds[0]), "already owned");
  close(fds[1]);
}

}  // namespace
}  // namespace base
