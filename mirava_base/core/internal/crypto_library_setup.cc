#include "mirava_base/core/internal/crypto_library_setup.h"

#include <openssl/crypto.h>

#include "mirava_base/logger/log_printf.h"

namespace mirava {
namespace core_internal {

void SetUpCryptoLibrary() {
  // An empty option set is answered at once without setting anything up;
  // the configuration is what the library's first use loads anyway.
  if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1)
    LogPrintf(2, __FILE__, __LINE__, "[base_initializer] crypto library set-up failed");
}

}  // namespace core_internal
}  // namespace mirava
