// NtpTimeDomainInfo: one NTP server host with its resolved addresses, the
// tries made on them and the samples collected in the current burst.
#ifndef MIRAVA_BASE_NTP_NTP_TIME_DOMAIN_INFO_H_
#define MIRAVA_BASE_NTP_NTP_TIME_DOMAIN_INFO_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "mirava_base/ntp/ntp_settings.h"
#include "net/base/ip_address.h"
#include "net/base/ip_endpoint.h"

namespace mirava {

// One measurement against a server, both in microseconds: the offset of the
// server's clock from the local one, and the round trip less the time the
// server held the request.
struct NtpSample {
  int64_t offset = 0;
  int64_t rtt = 0;
};

struct NtpServerAddress {
  // Position in the host's address list.
  int32_t index = 0;
  net::IPAddress address;
  int32_t port = kNtpServerPort;
  // Bursts sent to this address beyond the first, in the current sync.
  uint32_t tries = 0;
};

// Threads: one thread at a time (the time manager's queue). The constructor
// resolves the host, which blocks for the system resolver.
//
// Errors: a host that does not resolve gives an object without addresses
// (HasAddress false, CurrentEndPoint empty); the resolver logs why.
class NtpTimeDomainInfo {
 public:
  // Stores |host| and resolves it; every address gets |port|.
  explicit NtpTimeDomainInfo(const std::string& host, uint16_t port = kNtpServerPort);
  NtpTimeDomainInfo(const NtpTimeDomainInfo&) = delete;
  NtpTimeDomainInfo& operator=(const NtpTimeDomainInfo&) = delete;

  // Resolves the host again (nothing for an empty host) and takes the
  // result as by SetAddresses.
  void Resolve();
  // Replaces the address list (tries 0, in the given order) and makes the
  // first address current, or none for an empty list.
  void SetAddresses(const std::vector<net::IPAddress>& addresses);

  const std::string& host() const { return host_; }
  bool HasAddress() const { return !addresses_.empty(); }
  const std::vector<std::shared_ptr<NtpServerAddress>>& addresses() const { return addresses_; }

  // The current address and its port; the empty endpoint when there is none.
  net::IPEndPoint CurrentEndPoint() const;
  // The address after the current one; none when the current one is the
  // last or there is no current address.
  std::shared_ptr<NtpServerAddress> NextAddress() const;

  // Whether the host may be sent another burst, counting it: up to 3 more
  // bursts per address, then a move to the next address (which the manager's
  // |total_retry_count|, shared by all hosts of one sync, allows 3 times).
  // False once the addresses or the moves are used up; a failed move leaves
  // no current address until Reset.
  bool NextTry(uint32_t& total_retry_count);

  // Back to the first address with no tries and no samples.
  void Reset();

  void AddSample(int64_t offset, int64_t rtt) { samples_.push_back({offset, rtt}); }
  std::vector<NtpSample>& samples() { return samples_; }
  const std::vector<NtpSample>& samples() const { return samples_; }

 private:
  std::string host_;
  uint16_t port_;
  std::vector<std::shared_ptr<NtpServerAddress>> addresses_;
  std::shared_ptr<NtpServerAddress> current_;
  std::vector<NtpSample> samples_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_NTP_NTP_TIME_DOMAIN_INFO_H_
