#include "mirava_base/core/internal/crypto_library_setup.h"

#include <openssl/crypto.h>

#include "mirava_base/logger/log_printf.h"

namespace mirava {
namespace core_internal {

void SetUpCryptoLibrary() {
  if (OPENSSL_init_crypto(0, nullptr) != 1)
    LogPrintf(2, __FILE__, __LINE__, "[base_initializer] crypto library set-up failed");
}

}  // namespace core_internal
}  // namespace mirava
