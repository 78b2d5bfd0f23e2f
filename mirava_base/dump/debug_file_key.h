// DebugFileKey: the RSA public key that DEBUG files must be signed for
// (encrypted with its private half). A process-wide setting; its default is
// the product's own 1024-bit key, whose private half stays with the team
// that issues DEBUG files and is never part of this tree.
//
// Threads: any; reads and writes are serialised by a lock. A new key takes
// effect at the dump writer's next refresh.
#ifndef MIRAVA_BASE_DUMP_DEBUG_FILE_KEY_H_
#define MIRAVA_BASE_DUMP_DEBUG_FILE_KEY_H_

#include <string>

namespace mirava {

// PEM "PUBLIC KEY" (subject public key info) text.
extern const char kDefaultDebugFilePublicKeyPem[];

class DebugFileKey {
 public:
  DebugFileKey() = delete;

  static std::string GetPublicKeyPem();
  // Replaces the key; an empty text restores the default. A text that is
  // not a valid key makes every DEBUG file fail to decrypt (logged).
  static void SetPublicKeyPem(const std::string& pem);
};

}  // namespace mirava

#endif  // MIRAVA_BASE_DUMP_DEBUG_FILE_KEY_H_
