// SynthesisService: tests/support/synthesis_service.py run on 127.0.0.1 over
// TLS with a certificate made at test time (see that file for its plans).
// Stopped by process id with the object. Test-only; main thread.
#ifndef TESTS_SUPPORT_SYNTHESIS_SERVICE_H_
#define TESTS_SUPPORT_SYNTHESIS_SERVICE_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "tests/support/python_peer.h"
#include "tests/support/test_ca.h"

namespace test_support {

// A TCP port on 127.0.0.1 that was free a moment ago: nothing listens there.
uint16_t UnusedLocalPort();

class SynthesisService {
 public:
  SynthesisService();
  SynthesisService(const SynthesisService&) = delete;
  SynthesisService& operator=(const SynthesisService&) = delete;

  bool ok() const { return port() != 0; }
  uint16_t port() const { return peer_ ? peer_->port() : 0; }
  std::string ca_path() const { return ca_.ca_path(); }
  // The JSON record of the |number|-th request (from 1); "" when none.
  std::string Record(int number) const;

 private:
  TempFolder folder_;
  TestCa ca_;
  std::unique_ptr<PythonPeer> peer_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_SYNTHESIS_SERVICE_H_
