// The online synthesis service's error body: JSON from the peer, read for
// its "Response"/"Error"/"Code"/"Message"/"RequestId" members. Any bytes
// give a result code of the online table, and a body without a code or a
// message gives nothing but the service-error default.
#include <string>

#include "fuzz/fuzz_target.h"
#include "sdk/sonaric/tts/online/online_tts_protocol.h"

MIRAVA_FUZZ_TARGET(tts_error_body) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const sonaric::BusinessError error = sonaric::ParseBusinessError(body);
  FUZZ_CHECK(error.result >= sonaric::kOnlineTtsOk &&
             error.result <= sonaric::kOnlineTtsServiceError);
  if (!error.found) {
    FUZZ_CHECK(error.result == sonaric::kOnlineTtsServiceError);
    FUZZ_CHECK(error.message.empty());
  }
  return 0;
}
