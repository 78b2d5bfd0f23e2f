// The proxy's side of a SOCKS5 handshake: greeting, credential and request
// replies. The first byte chooses the request (bit 0: UDP ASSOCIATE, else
// CONNECT) and whether credentials are offered (bit 1); the rest is what the
// proxy sends, after which it closes. The handshake ends, never pending,
// with success or an error; a UDP ASSOCIATE that succeeds names a relay
// with a port.
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/bind.h"
#include "fuzz/fuzz_target.h"
#include "net/base/host_port_pair.h"
#include "net/base/io_buffer.h"
#include "net/base/ip_address.h"
#include "net/base/ip_endpoint.h"
#include "net/base/net_errors.h"
#include "net/socket/socks5_client_socket.h"
#include "net/socket/stream_socket.h"

namespace {

// A connected proxy that answers every read at once from the script and
// takes every write whole.
class ScriptedProxy : public net::StreamSocket {
 public:
  explicit ScriptedProxy(std::string script) : script_(std::move(script)) {}

  int Read(net::IOBuffer* buffer, int length, net::CompletionOnceCallback) override {
    const size_t n = std::min(script_.size() - offset_, static_cast<size_t>(length));
    memcpy(buffer->data(), script_.data() + offset_, n);
    offset_ += n;
    return static_cast<int>(n);
  }
  int ReadIfReady(net::IOBuffer*, int, net::CompletionOnceCallback) override {
    return net::ERR_UNEXPECTED;
  }
  int CancelReadIfReady() override { return net::ERR_UNEXPECTED; }
  int Write(net::IOBuffer*, int length, net::CompletionOnceCallback) override { return length; }
  int SetReceiveBufferSize(int32_t) override { return net::OK; }
  int SetSendBufferSize(int32_t) override { return net::OK; }
  void SetBeforeConnectCallback(const BeforeConnectCallback&) override {}
  int Connect(net::CompletionOnceCallback) override { return net::OK; }
  void Disconnect() override { connected_ = false; }
  bool IsConnected() const override { return connected_; }
  bool IsConnectedAndIdle() const override { return connected_; }
  int GetPeerAddress(net::IPEndPoint* address) const override {
    const uint8_t loopback[] = {127, 0, 0, 1};
    *address = net::IPEndPoint(net::IPAddress(loopback, sizeof(loopback)), 1080);
    return net::OK;
  }
  int GetLocalAddress(net::IPEndPoint* address) const override { return GetPeerAddress(address); }
  bool WasEverUsed() const override { return false; }
  void GetConnectionAttempts(net::ConnectionAttempts* out) const override { out->clear(); }
  void ClearConnectionAttempts() override {}
  void AddConnectionAttempts(const net::ConnectionAttempts&) override {}
  int64_t GetTotalReceivedBytes() const override { return 0; }

 private:
  const std::string script_;
  size_t offset_ = 0;
  bool connected_ = true;
};

}  // namespace

MIRAVA_FUZZ_TARGET(socks5_reply) {
  if (size == 0)
    return 0;
  const bool udp = (data[0] & 1) != 0;
  const std::string script(reinterpret_cast<const char*>(data) + 1, size - 1);
  net::SOCKS5ClientSocket socket(std::make_unique<ScriptedProxy>(script),
                                 net::HostPortPair(udp ? "0.0.0.0" : "example.com", 443));
  if ((data[0] & 2) != 0)
    FUZZ_CHECK(socket.SetCredentials("user", "secret"));
  const int result = socket.Connect(base::BindOnce([](int) { FUZZ_CHECK(false); }));
  FUZZ_CHECK(result <= net::OK && result != net::ERR_IO_PENDING);
  if (result == net::OK && udp)
    FUZZ_CHECK(socket.GetRelayEndPoint().port() != 0);
  return 0;
}
