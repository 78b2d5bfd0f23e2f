// The crypto library's start-up step of the base initialiser.
#ifndef MIRAVA_BASE_CORE_INTERNAL_CRYPTO_LIBRARY_SETUP_H_
#define MIRAVA_BASE_CORE_INTERNAL_CRYPTO_LIBRARY_SETUP_H_

namespace mirava {
namespace core_internal {

// Runs the crypto library's one-time set-up on the calling thread, so that
// the first digest or decryption on a worker thread does not pay for it.
// The library keeps its per-thread state in its own thread-local key and
// offers no hooks to move it into the base runtime's thread-local slots, so
// none are installed. Failure is logged; the library then sets itself up
// again on first use. Called once, by the base initialiser.
void SetUpCryptoLibrary();

}  // namespace core_internal
}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_INTERNAL_CRYPTO_LIBRARY_SETUP_H_
