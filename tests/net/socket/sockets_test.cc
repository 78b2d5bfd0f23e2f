/*
 * Exercises TCP client and UDP server sockets against live loopback peers, mostly small Python
 * programs started inside a test, with a just-released port standing in for a refusing server.
 * Everything runs on the test thread, where a sequence manager over the libevent pump delivers
 * completions. An operation that may finish later gets a callback from Store, and its return value
 * goes through WaitFor, which spins a RunLoop only for ERR_IO_PENDING. The result variable and the
 * RunLoop are shared by raw pointer, so both must stay in scope until the callback has run.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/bind.h"
#include "base/message_loop/message_pump.h"
#include "base/run_loop.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/task_queue.h"
#include "gtest/gtest.h"
#include "net/base/net_errors.h"
#include "net/base/sockaddr_storage.h"
#include "net/socket/tcp_client_socket.h"
#include "net/socket/udp_server_socket.h"
#include "net/socket/udp_socket_posix.h"
#include "tests/support/python_peer.h"
#include "tests/support/socket_descriptors.h"

namespace net {
namespace {

// The port is chosen by the system, so it is printed first and flushed at once. The greeting goes
// out before anything is read, and recv(1) then holds the connection open, which lets the client
// decide when the close happens.
constexpr char kTcpGreetAndClose[] = R"(
import socket, time
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(4)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    c.sendall(b'hi')
    c.recv(1)
    c.close()
)";

// Reads and discards until the client closes, then answers "done".
constexpr char kTcpSink[] = R"(
import socket
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(4)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    total = 0
    while True:
        d = c.recv(65536)
        if not d: break
        total += len(d)
        if total >= 4 << 20:
            c.sendall(b'done'); total = 0
    c.close()
)";

// Port 0 is also useful here: binding to it lets the system pick a free port, which
// GetLocalAddress then reports.
IPEndPoint Loopback(uint16_t port) {
  IPAddress address;
  EXPECT_TRUE(address.ParseLiteral("127.0.0.1"));
  return IPEndPoint(address, port);
}

// A port nobody listens on: bound and closed again.
uint16_t ClosedPort() {
  UDPSocketPosix probe;
  EXPECT_EQ(probe.Open(ADDRESS_FAMILY_IPV4), OK);
  EXPECT_EQ(probe.Bind(Loopback(0)), OK);
  IPEndPoint local;
  EXPECT_EQ(probe.GetLocalAddress(&local), OK);
  return local.port();
}

// The test thread runs a sequence manager over the libevent pump, so the
// sockets' completions arrive there.
class SocketsTest : public ::testing::Test {
 protected:
  SocketsTest() {
    manager_ = base::CreateUnboundSequenceManager();
    queue_ = manager_->CreateTaskQueue(base::TaskQueueSpec("default_tq"));
    // The manager starts unbound, so the queue and the default runner are in place before the pump
    // is attached to this thread.
    manager_->SetDefaultTaskRunner(queue_->task_runner());
    manager_->BindToMessagePump(base::MessagePump::Create(base::MessagePumpType::kLibevent));
  }
  ~SocketsTest() override {
    // The queue reference is dropped before the manager that created it is destroyed.
    queue_ = nullptr;
    manager_.reset();
  }

  // The result of an operation that may complete at once or later.
  int WaitFor(int rv, int* result, base::RunLoop* run_loop) {
    // An immediate answer is returned as it is, and *result is not looked at, because only the
    // callback writes it.
    if (rv != ERR_IO_PENDING)
      return rv;
    // Run returns after the Store callback has asked the loop to quit, so *result is already
    // written when it is read below.
    run_loop->Run();
    return *result;
  }

  // Makes the callback that pairs with WaitFor. It holds bare pointers to both arguments and owns
  // neither.
  static CompletionOnceCallback Store(int* result, base::RunLoop* run_loop) {
    return base::BindOnce(
        [](int* out, base::RunLoop* loop, int rv) {
          *out = rv;
          // The value is stored before the loop is told to stop, and the loop ends only when no
          // ready work is left.
          loop->QuitWhenIdle();
        },
        result, run_loop);
  }

  std::unique_ptr<base::SequenceManager> manager_;
  base::scoped_refptr<base::TaskQueue> queue_;
};

// The refusing address comes first, so success depends on Connect moving on to the second entry
// and remembering the failure of the first.
TEST_F(SocketsTest, ConnectSkipsARefusingAddressAndEchoes) {
  test_support::PythonPeer peer(test_support::kTcpEchoProgram);
  ASSERT_NE(peer.port(), 0);
  AddressList addresses(Loopback(ClosedPort()));
  addresses.push_back(Loopback(peer.port()));
  TCPClientSocket socket(addresses);

  IPEndPoint peer_address;
  EXPECT_EQ(socket.GetPeerAddress(&peer_address), ERR_SOCKET_NOT_CONNECTED);
  {
    // Starts at 1, which is neither OK nor a net error, so a loop that ended without the callback
    // could not pass as success.
    int result = 1;
    base::RunLoop run_loop;
    ASSERT_EQ(WaitFor(socket.Connect(Store(&result, &run_loop)), &result, &run_loop), OK);
  }
  // Only the failed address is listed; the connection that succeeded adds no attempt of its own.
  ConnectionAttempts attempts;
  socket.GetConnectionAttempts(&attempts);
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].endpoint, addresses[0]);
  EXPECT_EQ(attempts[0].result, ERR_CONNECTION_REFUSED);
  EXPECT_EQ(socket.GetPeerAddress(&peer_address), OK);
  EXPECT_EQ(peer_address, addresses[1]);
  EXPECT_TRUE(socket.IsConnectedAndIdle());
  EXPECT_FALSE(socket.WasEverUsed());
  // Connected already: no second connection, and no late bind.
  EXPECT_EQ(socket.Connect(CompletionOnceCallback()), OK);
  EXPECT_EQ(socket.Bind(Loopback(0)), ERR_UNEXPECTED);

  auto out = base::MakeRefCounted<IOBuffer>(5);
  memcpy(out->data(), "hello", 5);
  {
    int result = 0;
    base::RunLoop run_loop;
    EXPECT_EQ(WaitFor(socket.Write(out.get(), 5, Store(&result, &run_loop)), &result, &run_loop),
              5);
  }
  auto in = base::MakeRefCounted<IOBuffer>(16);
  std::string echoed;
  // TCP may deliver the five bytes in pieces, so reads are joined until all have come, each pass
  // with its own RunLoop.
  while (echoed.size() < 5) {
    int result = 0;
    base::RunLoop run_loop;
    const int rv =
        WaitFor(socket.Read(in.get(), 16, Store(&result, &run_loop)), &result, &run_loop);
    // Zero means the peer closed and a negative value is an error; stopping here keeps the loop
    // from spinning on either.
    ASSERT_GT(rv, 0);
    echoed.append(in->data(), static_cast<size_t>(rv));
  }
  EXPECT_EQ(echoed, "hello");
  EXPECT_TRUE(socket.WasEverUsed());
  EXPECT_EQ(socket.GetTotalReceivedBytes(), 5);

  // The same object can connect again after a disconnect, and its usage flag and byte count then
  // start afresh, as the checks below require.
  socket.Disconnect();
  EXPECT_FALSE(socket.IsConnected());
  {
    int result = 1;
    base::RunLoop run_loop;
    ASSERT_EQ(WaitFor(socket.Connect(Store(&result, &run_loop)), &result, &run_loop), OK);
  }
  EXPECT_FALSE(socket.WasEverUsed());
  EXPECT_EQ(socket.GetTotalReceivedBytes(), 0);
}

using test_support::FindDescriptor;

// Reads the option from the kernel, so the check does not depend on what the socket class reports
// about itself.
int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof(value);
  EXPECT_EQ(getsockopt(fd, level, name, &value, &length), 0);
  return value;
}

TEST_F(SocketsTest, ClientOptionsPendingDataAndEndOfStream) {
  test_support::PythonPeer peer(kTcpGreetAndClose);
  ASSERT_NE(peer.port(), 0);
  TCPClientSocket socket(AddressList(Loopback(peer.port())));
  {
    int result = 1;
    base::RunLoop run_loop;
    ASSERT_EQ(WaitFor(socket.Connect(Store(&result, &run_loop)), &result, &run_loop), OK);
  }
  IPEndPoint local;
  ASSERT_EQ(socket.GetLocalAddress(&local), OK);
  // The descriptor is looked up by the socket's local address, which is why the socket has to be
  // connected first.
  const int fd = FindDescriptor(local);
  ASSERT_NE(fd, -1);
  EXPECT_NE(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  // Linux counts both keepalive values in seconds.
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 45);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 45);

  auto buffer = base::MakeRefCounted<IOBuffer>(8);
  // Wait for the greeting without taking it.
  pollfd readable = {fd, POLLIN, 0};
  // Waits up to 5000 ms for one readable descriptor. Poll leaves the bytes in the kernel, so the
  // idle check below sees unread data.
  ASSERT_EQ(poll(&readable, 1, 5000), 1);
  EXPECT_TRUE(socket.IsConnected());
  // Unread data makes a connected socket not idle, although the connection itself is fine.
  EXPECT_FALSE(socket.IsConnectedAndIdle());
  std::string greeting;
  while (greeting.size() < 2) {
    int result = 0;
    base::RunLoop run_loop;
    const int rv =
        WaitFor(socket.Read(buffer.get(), 8, Store(&result, &run_loop)), &result, &run_loop);
    ASSERT_GT(rv, 0);
    greeting.append(buffer->data(), static_cast<size_t>(rv));
  }
  EXPECT_EQ(greeting, "hi");

  // The peer closes after one byte from us: the pending read ends with 0.
  auto one = base::MakeRefCounted<IOBuffer>(1);
  one->data()[0] = 'x';
  EXPECT_EQ(socket.Write(one.get(), 1, CompletionOnceCallback()), 1);
  int result = -1;
  base::RunLoop run_loop;
  EXPECT_EQ(WaitFor(socket.Read(buffer.get(), 8, Store(&result, &run_loop)), &result, &run_loop),
            0);
  EXPECT_FALSE(socket.IsConnected());
}

// Covers a cancelled ReadIfReady, writes that have to wait for buffer space, and a ReadIfReady
// that leads to the peer's answer.
TEST_F(SocketsTest, PendingWriteAndReadIfReadyComplete) {
  test_support::PythonPeer peer(kTcpSink);
  ASSERT_NE(peer.port(), 0);
  TCPClientSocket socket(AddressList(Loopback(peer.port())));
  {
    int result = 1;
    base::RunLoop run_loop;
    ASSERT_EQ(WaitFor(socket.Connect(Store(&result, &run_loop)), &result, &run_loop), OK);
  }
  // A send buffer far smaller than the 1 MiB writes makes it fill up, so that a write has to wait.
  EXPECT_EQ(socket.SetSendBufferSize(16384), OK);

  // Nothing to read yet: the read waits, and a cancelled one never runs.
  auto in = base::MakeRefCounted<IOBuffer>(8);
  EXPECT_EQ(socket.ReadIfReady(in.get(), 8, base::BindOnce([](int) { ADD_FAILURE(); })),
            ERR_IO_PENDING);
  EXPECT_EQ(socket.CancelReadIfReady(), OK);

  constexpr int kChunk = 1 << 20;
  auto out = base::MakeRefCounted<IOBuffer>(kChunk);
  memset(out->data(), 'a', kChunk);
  int sent = 0;
  bool saw_pending = false;
  // A write may take only part of the chunk, and each pass offers a full 1 MiB again. The total
  // can thus pass 4 MiB, but by less than 1 MiB, too little for the sink to answer a second time.
  while (sent < (4 << 20)) {
    int result = 0;
    base::RunLoop run_loop;
    const int rv = socket.Write(out.get(), kChunk, Store(&result, &run_loop));
    // Noted before WaitFor, which hides whether the result came at once or later.
    saw_pending |= rv == ERR_IO_PENDING;
    const int written = WaitFor(rv, &result, &run_loop);
    ASSERT_GT(written, 0);
    sent += written;
  }
  EXPECT_TRUE(saw_pending);

  // ReadIfReady either takes data at once or completes with OK when some
  // arrives; the reads after it collect the rest.
  std::string answer;
  int result = 0;
  base::RunLoop run_loop;
  const int rv = socket.ReadIfReady(in.get(), 8, Store(&result, &run_loop));
  // In this branch OK only signals that data is there. Nothing is appended to the answer, and the
  // loop below does the reading.
  if (rv == ERR_IO_PENDING) {
    run_loop.Run();
    EXPECT_EQ(result, OK);
  } else {
    ASSERT_GT(rv, 0);
    answer.assign(in->data(), static_cast<size_t>(rv));
  }
  while (answer.size() < 4) {
    int read_result = 0;
    base::RunLoop read_loop;
    const int got = WaitFor(socket.Read(in.get(), 8, Store(&read_result, &read_loop)), &read_result,
                            &read_loop);
    ASSERT_GT(got, 0);
    answer.append(in->data(), static_cast<size_t>(got));
  }
  EXPECT_EQ(answer.substr(0, 4), "done");
}

// With no further address to try, the refusal itself becomes the result of Connect.
TEST_F(SocketsTest, ConnectToOnlyRefusingAddressFails) {
  TCPClientSocket socket(AddressList(Loopback(ClosedPort())));
  int result = 1;
  base::RunLoop run_loop;
  EXPECT_EQ(WaitFor(socket.Connect(Store(&result, &run_loop)), &result, &run_loop),
            ERR_CONNECTION_REFUSED);
  ConnectionAttempts attempts;
  socket.GetConnectionAttempts(&attempts);
  EXPECT_EQ(attempts.size(), 1u);
}

TEST_F(SocketsTest, EmptyAddressListIsRefused) {
  // Braces are needed: with parentheses this line would declare a function instead of a socket.
  TCPClientSocket socket{AddressList()};
  EXPECT_EQ(socket.Connect(CompletionOnceCallback()), ERR_ADDRESS_INVALID);
}

TEST_F(SocketsTest, UdpEchoOversizeDatagramAndPendingReceive) {
  test_support::PythonPeer peer(test_support::kUdpEchoProgram);
  ASSERT_NE(peer.port(), 0);
  UDPServerSocket socket;
  IPEndPoint local;
  EXPECT_EQ(socket.GetLocalAddress(&local), ERR_SOCKET_NOT_CONNECTED);
  // A multicast TTL has to fit in one byte, 0 to 255, so 300 is rejected.
  EXPECT_EQ(socket.SetMulticastTtl(300), ERR_INVALID_ARGUMENT);
  socket.AllowAddressReuse();
  ASSERT_EQ(socket.Listen(Loopback(0)), OK);
  EXPECT_EQ(socket.SetReceiveBufferSize(1024 * 1024), OK);
  EXPECT_EQ(socket.SetSendBufferSize(64 * 1024), OK);
  // The multicast interface can only be chosen before Listen; afterwards the call is refused.
  EXPECT_EQ(socket.SetMulticastInterface(1), ERR_SOCKET_IS_CONNECTED);
  ASSERT_EQ(socket.GetLocalAddress(&local), OK);
  EXPECT_NE(local.port(), 0);

  auto small = base::MakeRefCounted<IOBuffer>(4);
  IPEndPoint from;
  // Nothing queued yet: the receive waits.
  int received = 0;
  base::RunLoop first;
  ASSERT_EQ(socket.RecvFrom(small.get(), 4, &from, Store(&received, &first)), ERR_IO_PENDING);

  auto big = base::MakeRefCounted<IOBuffer>(10);
  memcpy(big->data(), "0123456789", 10);
  // The peer echoes all ten bytes into a receive that has room for four, which must report an
  // error and not a shortened datagram.
  EXPECT_EQ(socket.SendTo(big.get(), 10, Loopback(peer.port()), CompletionOnceCallback()), 10);
  first.Run();
  EXPECT_EQ(received, ERR_MSG_TOO_BIG);

  // The next datagram arrives whole.
  EXPECT_EQ(socket.SendTo(big.get(), 3, Loopback(peer.port()), CompletionOnceCallback()), 3);
  base::RunLoop second;
  // Getting 3 bytes reading "012" also shows that the rest of the oversized datagram was discarded
  // and not kept for this receive.
  EXPECT_EQ(WaitFor(socket.RecvFrom(small.get(), 4, &from, Store(&received, &second)), &received,
                    &second),
            3);
  EXPECT_EQ(std::string(small->data(), 3), "012");
  EXPECT_EQ(from, Loopback(peer.port()));

  // Closing drops a pending receive without running it.
  ASSERT_EQ(socket.RecvFrom(small.get(), 4, &from, base::BindOnce([](int) { ADD_FAILURE(); })),
            ERR_IO_PENDING);
  socket.Close();
  EXPECT_EQ(socket.GetLocalAddress(&local), ERR_SOCKET_NOT_CONNECTED);
}

}  // namespace
}  // namespace net
