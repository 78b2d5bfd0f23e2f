/*
 * Walks one NTP host through its resolved addresses and holds the samples of the burst in hand.
 * The constructor resolves the host, SetAddresses turns the answer into a list whose index fields
 * match the positions, and current_ points at the entry being asked. After a failed burst the
 * caller uses NextTry, which stays on current_ or steps it along the list, and Reset rewinds for
 * the next sync without resolving again.
 */
#include "mirava_base/ntp/ntp_time_domain_info.h"

#include "mirava_base/address_resolver.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

// Bursts an address gets after its first one.
constexpr uint32_t kMaxTriesPerAddress = 3;
// Address moves allowed in one sync, all hosts together (a move is made
// while the total is at most this).
constexpr uint32_t kMaxTotalRetries = 2;

}  // namespace

NtpTimeDomainInfo::NtpTimeDomainInfo(const std::string& host, uint16_t port)
    : host_(host), port_(port) {
  Resolve();
}

void NtpTimeDomainInfo::Resolve() {
  std::vector<net::IPAddress> resolved;
  if (!host_.empty()) {
    resolved = AddressResolver::Resolve(host_);
    std::string list;
    for (const net::IPAddress& address : resolved)
      list += address.ToString() + ":" + std::to_string(port_) + ", ";
    LogPrintf(0, __FILE__, __LINE__, "NTP service resolved {%s} to ip [%s]", host_.c_str(),
              list.c_str());
  }
  SetAddresses(resolved);
}

void NtpTimeDomainInfo::SetAddresses(const std::vector<net::IPAddress>& addresses) {
  addresses_.clear();
  for (size_t i = 0; i < addresses.size(); ++i) {
    auto entry = std::make_shared<NtpServerAddress>();
    entry->index = static_cast<int32_t>(i);
    entry->address = addresses[i];
    entry->port = port_;
    addresses_.push_back(std::move(entry));
  }
  current_ = addresses_.empty() ? nullptr : addresses_.front();
}

net::IPEndPoint NtpTimeDomainInfo::CurrentEndPoint() const {
  if (!current_)
    return net::IPEndPoint();
  return net::IPEndPoint(current_->address, static_cast<uint16_t>(current_->port));
}

std::shared_ptr<NtpServerAddress> NtpTimeDomainInfo::NextAddress() const {
  if (!current_)
    return nullptr;
  const size_t next = static_cast<size_t>(current_->index) + 1;
  return next < addresses_.size() ? addresses_[next] : nullptr;
}

bool NtpTimeDomainInfo::NextTry(uint32_t& total_retry_count) {
  if (!current_)
    return false;
  if (current_->tries < kMaxTriesPerAddress) {
    ++current_->tries;
    return true;
  }
  // The caller's count is tested before it grows, so moves happen at 0, 1 and 2. A lone host with
  // five addresses thus reaches four of them, at 1 + 3 bursts each: 16 bursts at most.
  if (total_retry_count > kMaxTotalRetries)
    return false;
  // The entry moved to still has tries 0, because the burst that follows a move is its first and
  // is not counted.
  current_ = NextAddress();
  if (!current_)
    return false;
  LogPrintf(0, __FILE__, __LINE__, "%s retry next ip: %s", host_.c_str(),
            CurrentEndPoint().ToString().c_str());
  ++total_retry_count;
  return true;
}

void NtpTimeDomainInfo::Reset() {
  for (const std::shared_ptr<NtpServerAddress>& address : addresses_)
    address->tries = 0;
  current_ = addresses_.empty() ? nullptr : addresses_.front();
  samples_.clear();
}

}  // namespace mirava
