#include "base/message_loop/libevent_message_pump.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/location.h"
#include "base/message_loop/fd_watcher.h"
#include "gtest/gtest.h"
#include "tests/base/message_loop/pump_test_delegate.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_path.h"

namespace base {
namespace {

using NextWorkInfo = MessagePumpDelegate::NextWorkInfo;

// Sleeps until woken; quits once |should_quit| says so.
class QuitWhenDelegate : public test::PumpTestDelegate {
 public:
  QuitWhenDelegate(MessagePump* pump, std::function<bool()> should_quit)
      : pump_(pump), should_quit_(std::move(should_quit)) {}

  NextWorkInfo DoWork() override {
    if (should_quit_())
      pump_->Quit();
    return NextWorkInfo{MonotonicTime::Max(), MonotonicTime()};
  }
  bool DoIdleWork() override { return false; }

 private:
  MessagePump* const pump_;
  std::function<bool()> should_quit_;
};

// Records the calls; |on_read| / |on_write| run inside them.
class RecordingWatcherDelegate : public FdWatcherDelegate {
 public:
  void OnFileCanReadWithoutBlocking(int fd) override {
    ++reads;
    last_fd = fd;
    if (on_read)
      on_read();
  }
  void OnFileCanWriteWithoutBlocking(int fd) override {
    ++writes;
    last_fd = fd;
    if (on_write)
      on_write();
  }

  int reads = 0;
  int writes = 0;
  int last_fd = -1;
  std::function<void()> on_read;
  std::function<void()> on_write;
};

// A pipe whose read end can be made readable and whose write end is
// writable from the start.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe(fds_), 0); }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void MakeReadable() { ASSERT_EQ(write(fds_[1], "x", 1), 1); }

 private:
  int fds_[2];
};

class LibeventMessagePumpTest : public ::testing::Test {
 protected:
  // Runs one pass that serves the descriptors that are ready now.
  void RunUntilIdle() {
    bool once = false;
    QuitWhenDelegate delegate(&pump_, [&] { return std::exchange(once, true); });
    pump_.ScheduleWork();  // so the blocking wait returns after the first pass
    pump_.Run(&delegate);
  }

  LibeventMessagePump pump_;
};

TEST_F(LibeventMessagePumpTest, WakesForADatagramSentByAnotherProcess) {
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  std::string received;
  std::atomic<bool> done{false};
  RecordingWatcherDelegate watcher_delegate;
  watcher_delegate.on_read = [&] {
    char buffer[64];
    const ssize_t n = recv(sock, buffer, sizeof(buffer), 0);
    if (n > 0)
      received.assign(buffer, static_cast<size_t>(n));
    done = true;
  };
  FdWatcher watcher(FROM_HERE);
  ASSERT_TRUE(pump_.WatchFileDescriptor(sock, /*persistent=*/true, LibeventMessagePump::WATCH_READ,
                                        &watcher, &watcher_delegate));

  // The sender starts while the pump sleeps in its event loop.
  std::thread sender([port] {
    test_support::RunPython(
        "import socket\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.sendto(b'hello pump', ('127.0.0.1', " +
        std::to_string(port) + "))\n");
  });
  QuitWhenDelegate delegate(&pump_, [&] { return done.load(); });
  pump_.Run(&delegate);
  sender.join();

  EXPECT_EQ(received, "hello pump");
  EXPECT_EQ(watcher_delegate.reads, 1);
  EXPECT_TRUE(watcher.StopWatchingFileDescriptor());
  close(sock);
}

TEST_F(LibeventMessagePumpTest, WatchingAnotherDescriptorWithTheSameControllerFails) {
  Pipe first;
  Pipe second;
  RecordingWatcherDelegate watcher_delegate;
  FdWatcher watcher(FROM_HERE);
  ASSERT_TRUE(pump_.WatchFileDescriptor(first.read_end(), true, LibeventMessagePump::WATCH_READ,
                                        &watcher, &watcher_delegate));
  // Refused, and the old registration (and its event: LeakSanitizer would
  // report it) is gone too.
  EXPECT_FALSE(pump_.WatchFileDescriptor(second.read_end(), true, LibeventMessagePump::WATCH_READ,
                                         &watcher, &watcher_delegate));
  EXPECT_FALSE(watcher.is_watching());

  first.MakeReadable();
  second.MakeReadable();
  RunUntilIdle();
  EXPECT_EQ(watcher_delegate.reads, 0);
}

TEST_F(LibeventMessagePumpTest, WatchingWriteAfterReadWatchesBothAndStaysPersistent) {
  // A socket pair: each end is both readable (once written to) and writable.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  RecordingWatcherDelegate watcher_delegate;
  FdWatcher watcher(FROM_HERE);
  ASSERT_TRUE(pump_.WatchFileDescriptor(
      pair[0], /*persistent=*/true, LibeventMessagePump::WATCH_READ, &watcher, &watcher_delegate));
  ASSERT_TRUE(pump_.WatchFileDescriptor(pair[0], /*persistent=*/false,
                                        LibeventMessagePump::WATCH_WRITE, &watcher,
                                        &watcher_delegate));
  ASSERT_EQ(write(pair[1], "x", 1), 1);

  // Persistent: every pass reports the still-ready descriptor again.
  RunUntilIdle();
  RunUntilIdle();
  EXPECT_EQ(watcher_delegate.reads, 2);
  EXPECT_EQ(watcher_delegate.writes, 2);
  EXPECT_EQ(watcher_delegate.last_fd, pair[0]);
  EXPECT_TRUE(watcher.StopWatchingFileDescriptor());
  close(pair[0]);
  close(pair[1]);
}

TEST_F(LibeventMessagePumpTest, StopWatchingEndsTheCalls) {
  Pipe pipe_fds;
  RecordingWatcherDelegate watcher_delegate;
  FdWatcher watcher(FROM_HERE);
  ASSERT_TRUE(pump_.WatchFileDescriptor(pipe_fds.read_end(), true, LibeventMessagePump::WATCH_READ,
                                        &watcher, &watcher_delegate));
  pipe_fds.MakeReadable();
  RunUntilIdle();
  EXPECT_EQ(watcher_delegate.reads, 1);
  EXPECT_TRUE(watcher.StopWatchingFileDescriptor());
  EXPECT_TRUE(watcher.StopWatchingFileDescriptor());  // nothing left: still true
  RunUntilIdle();
  EXPECT_EQ(watcher_delegate.reads, 1);
}

// A watcher destroyed (or stopped) inside one of its own callbacks: nothing
// of it may be touched afterwards (AddressSanitizer checks), and the other
// callback of a read-and-write notification must not run on a dead or
// stopped watcher.
TEST_F(LibeventMessagePumpTest, CallbacksMayDestroyOrStopTheirWatcher) {
  enum class Action { kDestroy, kStop };
  struct Case {
    const char* name;
    int mode;
    bool act_in_write;  // else in read
    Action action;
    int expected_reads;
    int expected_writes;
  };
  const Case kCases[] = {
      {"read only, destroy", LibeventMessagePump::WATCH_READ, false, Action::kDestroy, 1, 0},
      {"write only, destroy", LibeventMessagePump::WATCH_WRITE, true, Action::kDestroy, 0, 1},
      {"both, destroy in write", LibeventMessagePump::WATCH_READ_WRITE, true, Action::kDestroy, 0,
       1},
      {"both, destroy in read", LibeventMessagePump::WATCH_READ_WRITE, false, Action::kDestroy, 1,
       1},
      {"both, stop in write", LibeventMessagePump::WATCH_READ_WRITE, true, Action::kStop, 0, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(write(pair[1], "x", 1), 1);  // pair[0]: readable and writable

    RecordingWatcherDelegate watcher_delegate;
    auto watcher = std::make_unique<FdWatcher>(FROM_HERE);
    std::function<void()> act = [&] {
      if (c.action == Action::kDestroy)
        watcher.reset();
      else
        EXPECT_TRUE(watcher->StopWatchingFileDescriptor());
    };
    (c.act_in_write ? watcher_delegate.on_write : watcher_delegate.on_read) = act;
    ASSERT_TRUE(pump_.WatchFileDescriptor(pair[0], true, c.mode, watcher.get(), &watcher_delegate));
    RunUntilIdle();
    RunUntilIdle();  // a stopped or destroyed watcher is not called again

    EXPECT_EQ(watcher_delegate.reads, c.expected_reads);
    EXPECT_EQ(watcher_delegate.writes, c.expected_writes);
    watcher.reset();
    close(pair[0]);
    close(pair[1]);
  }
}

TEST_F(LibeventMessagePumpTest, WatchWithoutADelegateIsServedSafely) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(write(pair[1], "x", 1), 1);
  for (int mode : {LibeventMessagePump::WATCH_READ, LibeventMessagePump::WATCH_WRITE,
                   LibeventMessagePump::WATCH_READ_WRITE}) {
    FdWatcher watcher(FROM_HERE);
    ASSERT_TRUE(pump_.WatchFileDescriptor(pair[0], true, mode, &watcher, nullptr));
    RunUntilIdle();  // must not call through a null delegate
  }
  close(pair[0]);
  close(pair[1]);
}

TEST_F(LibeventMessagePumpTest, ARefusedDescriptorLeavesTheControllerNotWatching) {
  RecordingWatcherDelegate watcher_delegate;
  FdWatcher watcher(FROM_HERE);
  // A regular file: epoll refuses it.
  std::string path = test_support::TempPattern("libevent_pump_test");
  const int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  unlink(path.c_str());
  EXPECT_FALSE(pump_.WatchFileDescriptor(fd, true, LibeventMessagePump::WATCH_READ, &watcher,
                                         &watcher_delegate));
  EXPECT_FALSE(watcher.is_watching());
  close(fd);
}

TEST_F(LibeventMessagePumpTest, StillWakesAfterTheWakeUpPipeFilledUp) {
  ASSERT_TRUE(pump_.has_wake_up_pipe());
  std::atomic<bool> flood_done{false};
  std::thread flooder([&] {
    // Far more than a pipe holds: the extra bytes are dropped.
    for (int i = 0; i < 200000; ++i)
      pump_.ScheduleWork();
    flood_done = true;
    pump_.ScheduleWork();
  });
  QuitWhenDelegate delegate(&pump_, [&] { return flood_done.load(); });
  pump_.Run(&delegate);
  flooder.join();
  EXPECT_TRUE(flood_done.load());
}

}  // namespace
}  // namespace base
