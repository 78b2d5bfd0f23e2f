// ModelFileVerifier: decides whether a folder holds an intact,
// publisher-signed copy of a model of the expected version. The proof is the
// folder's "sign.dat": a protocol-buffer wire message with an ECDSA P-256
// signature (field 1, DER), one entry per model file (field 2: name, field 1,
// relative and "/" separated; raw 16-byte MD5 digest, field 2) and the model
// version (field 3). The signature covers the SHA-1 of every entry's name
// followed by its digest bytes, in entry order, then the version bytes.
//
//   ModelFileVerifier verifier;
//   if (verifier.Verify(version_folder, "2.0")) { ... use the files ... }
//
// The publisher key is a setting: an uncompressed P-256 point of 65 bytes
// (0x04, X, Y) whose default is the built-in key. Only code in the process
// replaces it (SetModelPublisherKey, for tests and for applications with
// their own content server); remote configuration never reaches it.
//
// Threads: Verify may run on any thread at once; it keeps no state. The key
// setting is guarded by its own lock.
// Errors: every failure is false with one or two log lines at error level
// (a missing folder at info level); files are never changed or deleted.
//
// Departures from the documented behaviour:
// - The publisher key as a setting. Described: the key is built into the
//   program. Here it is a setting whose default is that key, set from code
//   only (SetModelPublisherKey), never from remote configuration. Why: no
//   key is built in as such in this project, and applications with their
//   own content server sign with their own key.
// - Signed names checked. Described: each entry's file is the folder joined
//   with its name. Here a name that is empty, absolute or has an empty, "."
//   or ".." component fails with "invalid file name, file_name: %s" before
//   any file is opened. Why: the name is still data from outside, and such
//   a name read files outside the folder.
#ifndef SDK_COMMON_MODEL_FILE_MANAGER_MODEL_FILE_VERIFIER_H_
#define SDK_COMMON_MODEL_FILE_MANAGER_MODEL_FILE_VERIFIER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "base/files/file_path.h"

// "sign.dat" must hold 1 to 5 MiB - 1 bytes.
constexpr int64_t kMaxSignFileBytes = 5 * 1024 * 1024 - 1;
extern const char kSignFileName[];

// The decoded content of a sign.dat.
struct ModelSignature {
  struct FileEntry {
    std::string name;
    std::string digest;  // raw bytes
  };
  std::string signature;  // DER
  std::vector<FileEntry> files;
  std::string version;
};

// Decodes |size| bytes of a sign.dat. False, with the decoding log line,
// for undecodable bytes and for a message without a signature, file entry or
// version.
bool DecodeModelSignature(const uint8_t* data, size_t size, ModelSignature* out);

// The SHA-1 (20 bytes) of what the signature covers.
std::string ModelSignedDigest(const ModelSignature& signature);

// True when the DER |signature| (with no byte after it) of |digest| verifies
// with the publisher key |public_key| (65 bytes, uncompressed).
bool VerifyModelSignature(const std::string& public_key,
                          const std::string& digest,
                          const std::string& signature);

// True when |name| is a relative "/"-separated path without empty, "." or
// ".." components: a name that stays inside the folder.
bool IsSafeModelFileName(const std::string& name);

// The publisher key setting.
void SetModelPublisherKey(const std::string& uncompressed_point);
std::string GetModelPublisherKey();
// The built-in key.
std::string DefaultModelPublisherKey();

class ModelFileVerifier {
 public:
  ModelFileVerifier() {}

  // True when |folder| passes every check: sign.dat present and of a valid
  // size, decodable, signed by the publisher key, every listed file present
  // with its digest, and the version equal to |expected_version| (skipped
  // when that is empty). Files the sign.dat does not list are not looked at.
  bool Verify(const base::FilePath& folder, const std::string& expected_version) const;
};

#endif  // SDK_COMMON_MODEL_FILE_MANAGER_MODEL_FILE_VERIFIER_H_
