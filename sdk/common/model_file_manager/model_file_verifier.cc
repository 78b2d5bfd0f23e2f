/*
 * Checks a model folder against the signed list in its sign.dat. Verify reads that file, decodes
 * it into a ModelSignature, recomputes the SHA-1 over the listed names, digests and version, and
 * checks the signature on it with the publisher key. Only then does it use the list, hashing the
 * named files with MD5 and comparing the version. The first failed step ends the check with false.
 * The shared state is the replaceable publisher key behind g_key_lock, which Verify fetches once
 * per call.
 */
#include "sdk/common/model_file_manager/model_file_verifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/files/file_util.h"
#include "mirava_base/storage/input_proto_wire_message.h"
#include "sdk/common/model_file_manager/internal/model_log.h"

const char kSignFileName[] = "sign.dat";

namespace {

// Field numbers of the sign.dat wire format, so changing one makes existing files undecodable.
// Numbers 1 and 2 mean different things at the top level and inside an entry.
constexpr int32_t kFieldSignature = 1;
constexpr int32_t kFieldFileEntry = 2;
constexpr int32_t kFieldVersion = 3;
constexpr int32_t kEntryFieldName = 1;
constexpr int32_t kEntryFieldDigest = 2;

// An uncompressed P-256 point: one format byte and two 32-byte coordinates, 1 + 32 + 32 = 65.
constexpr size_t kPublisherKeyBytes = 65;
constexpr size_t kMd5Bytes = 16;
// Model files stream through MD5 in reads of this size, so that no file is
// ever held whole.
constexpr size_t kHashReadBytes = 1024;

constexpr uint8_t kBuiltinPublisherKey[kPublisherKeyBytes] = {
    0x04, 0x0b, 0xc3, 0x3e, 0x9f, 0xd0, 0xd7, 0xc9, 0x87, 0x05, 0x32, 0xde, 0x50,
    0x8b, 0xa2, 0xb3, 0xbd, 0x66, 0x97, 0x49, 0xcc, 0xe9, 0x0e, 0xe5, 0xa0, 0xf4,
    0x9a, 0xc7, 0x34, 0x10, 0xaa, 0x45, 0x57, 0x81, 0x7e, 0x2b, 0x59, 0x1d, 0x4a,
    0x40, 0x9f, 0xc2, 0xc5, 0xe7, 0x22, 0x2a, 0x3a, 0x9a, 0xef, 0x01, 0xd8, 0x47,
    0x67, 0x04, 0x34, 0x68, 0x47, 0x45, 0xc0, 0x00, 0x59, 0x26, 0x52, 0x03, 0xfd,
};

// The DER SubjectPublicKeyInfo of a P-256 key up to its 65-byte point:
// SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING (0 unused
// bits) }.
constexpr uint8_t kP256SpkiPrefix[] = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00,
};

std::mutex g_key_lock;
std::string* g_publisher_key = nullptr;  // guarded by |g_key_lock|; null: built-in

// Deleters for unique_ptr, so that the OpenSSL objects are freed on the early returns below as
// well.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The MD5 of the file at |path|; false when it cannot be opened or read.
bool Md5OfFile(const base::FilePath& path, std::string* digest) {
  const int fd = open(path.value().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    MODEL_LOG(kModelLogError, "open file failed, path: %s", path.value().c_str());
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // A null |ctx| makes |ok| false, which skips the loop and short-circuits the final call, so
  // neither touches the null context.
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kHashReadBytes]);
  while (ok) {
    // A 2500-byte file usually comes as 1024, 1024 and 452 bytes, then a read of 0 ends the loop
    // with |ok| still true. A read interrupted by a signal is repeated; other errors clear |ok|.
    const ssize_t got = read(fd, buffer.get(), kHashReadBytes);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      ok = false;
    if (got <= 0)
      break;
    ok = EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(got)) == 1;
  }
  close(fd);
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int md_size = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &md_size) != 1)
    return false;
  // Raw bytes, 16 for MD5, not hex text, since Verify compares them directly with the entry's
  // digest. On failure |digest| is left as it was.
  digest->assign(reinterpret_cast<const char*>(md), md_size);
  return true;
}

// Reads the whole sign.dat of |folder| within the size limits.
bool ReadSignFile(const base::FilePath& path, std::string* contents) {
  const int fd = open(path.value().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    MODEL_LOG(kModelLogError, "open file failed, path: %s", path.value().c_str());
    return false;
  }
  struct stat info;
  // A failed fstat becomes -1 and is refused by the same test as an empty or oversized file. The
  // size is bounded before the resize, which allocates that much.
  const int64_t size = fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
  if (size < 1 || size > kMaxSignFileBytes) {
    MODEL_LOG(kModelLogError, "invalid file, path: %s, file_size: %d", path.value().c_str(),
              static_cast<int>(size));
    close(fd);
    return false;
  }
  contents->resize(static_cast<size_t>(size));
  size_t have = 0;
  // A read may return fewer bytes than asked, so the loop continues from |have|. If the file has
  // shrunk since fstat, read returns 0 early and the size comparison below fails.
  while (have < contents->size()) {
    const ssize_t got = read(fd, &(*contents)[have], contents->size() - have);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    have += static_cast<size_t>(got);
  }
  close(fd);
  if (have != contents->size()) {
    MODEL_LOG(kModelLogError, "read file failed, path: %s, read_size: %d, expect_size: %d",
              path.value().c_str(), static_cast<int>(have), static_cast<int>(size));
    return false;
  }
  return true;
}

}  // namespace

// All three top-level fields are required. The result is built in a local and moved to |out| at
// the end, so |out| changes only on success.
bool DecodeModelSignature(const uint8_t* data, size_t size, ModelSignature* out) {
  mirava::RefPtr<mirava::InputProtoWireMessage> message = mirava::MakeInputProtoWireMessage();
  if (!message->Parse(data, size)) {
    MODEL_LOG(kModelLogError, "decode pb failed, invalid data.");
    return false;
  }
  if (!message->Has(kFieldSignature)) {
    MODEL_LOG(kModelLogError, "decode pb failed, no signature.");
    return false;
  }
  if (!message->Has(kFieldFileEntry)) {
    MODEL_LOG(kModelLogError, "decode pb failed, no file info.");
    return false;
  }
  if (!message->Has(kFieldVersion)) {
    MODEL_LOG(kModelLogError, "decode pb failed, no version.");
    return false;
  }
  ModelSignature result;
  result.signature = message->GetString(kFieldSignature);
  result.version = message->GetString(kFieldVersion);
  // Every value of field 2 is one entry, parsed on its own: an empty value is
  // an entry with an empty name and digest.
  const size_t count = message->GetStringCount(kFieldFileEntry);
  // Order and repeats are kept, because ModelSignedDigest hashes the entries in this sequence. One
  // undecodable entry rejects the whole file.
  for (size_t i = 0; i < count; ++i) {
    const std::string bytes = message->GetStringAt(kFieldFileEntry, i);
    ModelSignature::FileEntry entry;
    if (!bytes.empty()) {
      mirava::RefPtr<mirava::InputProtoWireMessage> nested = mirava::MakeInputProtoWireMessage();
      if (!nested->Parse(bytes.data(), bytes.size())) {
        MODEL_LOG(kModelLogError, "decode pb failed, invalid data.");
        return false;
      }
      entry.name = nested->GetString(kEntryFieldName);
      entry.digest = nested->GetString(kEntryFieldDigest);
    }
    result.files.push_back(std::move(entry));
  }
  if (result.files.empty()) {
    MODEL_LOG(kModelLogError, "decode pb failed, no file info.");
    return false;
  }
  *out = std::move(result);
  return true;
}

// For entries a and b the hashed sequence is a's name, a's digest, b's name, b's digest, then the
// version; another order gives another digest and the signature no longer matches. On failure the
// result is empty, which VerifyModelSignature refuses.
std::string ModelSignedDigest(const ModelSignature& signature) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1)
    return std::string();
  for (const ModelSignature::FileEntry& entry : signature.files) {
    EVP_DigestUpdate(ctx.get(), entry.name.data(), entry.name.size());
    EVP_DigestUpdate(ctx.get(), entry.digest.data(), entry.digest.size());
  }
  EVP_DigestUpdate(ctx.get(), signature.version.data(), signature.version.size());
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int md_size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &md_size) != 1)
    return std::string();
  return std::string(reinterpret_cast<const char*>(md), md_size);
}

bool VerifyModelSignature(const std::string& public_key,
                          const std::string& digest,
                          const std::string& signature) {
  if (signature.empty() || digest.empty() || public_key.size() != kPublisherKeyBytes)
    return false;
  // The signature must be one DER SEQUENCE of r and s with nothing after it.
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(signature.data());
  // Parsed only to find where the encoding ends: the call moves |cursor| past what it read. The
  // parsed value is freed at once because the check below takes the raw bytes.
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(signature.size()));
  if (!parsed)
    return false;
  ECDSA_SIG_free(parsed);
  if (cursor != reinterpret_cast<const unsigned char*>(signature.data()) + signature.size())
    return false;

  // d2i_PUBKEY expects a whole SubjectPublicKeyInfo, so the 26 fixed bytes go before the 65 of the
  // point, 91 in all. The prefix names the curve, so a key on another curve would need a different
  // one.
  std::string spki(reinterpret_cast<const char*>(kP256SpkiPrefix), sizeof(kP256SpkiPrefix));
  spki += public_key;
  const unsigned char* key_cursor = reinterpret_cast<const unsigned char*>(spki.data());
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      d2i_PUBKEY(nullptr, &key_cursor, static_cast<long>(spki.size())));
  if (!key)
    return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1)
    return false;
  // |digest| goes in as the finished hash and is not hashed again. The call gives 1 for a match, 0
  // for a mismatch and a negative value on some errors, hence the comparison with 1.
  return EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(digest.data()),
                         digest.size()) == 1;
}

// Checks the name one component at a time. For "a/b" it sees "a" at 0 and "b" at 2, then |start|
// becomes 4 and the loop ends. For "a/" |start| becomes 2, equal to the size, and the <= lets the
// empty last component be seen and refused. Doubled slashes fail the same way.
bool IsSafeModelFileName(const std::string& name) {
  if (name.empty() || name[0] == '/')
    return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos)
      end = name.size();
    const std::string component = name.substr(start, end - start);
    if (component.empty() || component == "." || component == ".." ||
        component.find('\0') != std::string::npos)
      return false;
    start = end + 1;
  }
  return true;
}

// Takes effect for checks that fetch the key afterwards. The length is not tested here; a key that
// is not 65 bytes makes VerifyModelSignature answer false.
void SetModelPublisherKey(const std::string& uncompressed_point) {
  std::lock_guard<std::mutex> hold(g_key_lock);
  if (!g_publisher_key)
    g_publisher_key = new std::string();  // lives for the process
  *g_publisher_key = uncompressed_point;
}

std::string GetModelPublisherKey() {
  {
    std::lock_guard<std::mutex> hold(g_key_lock);
    if (g_publisher_key)
      return *g_publisher_key;
  }
  return DefaultModelPublisherKey();
}

std::string DefaultModelPublisherKey() {
  return std::string(reinterpret_cast<const char*>(kBuiltinPublisherKey),
                     sizeof(kBuiltinPublisherKey));
}

bool ModelFileVerifier::Verify(const base::FilePath& folder,
                               const std::string& expected_version) const {
  if (folder.empty() || !base::PathExists(folder)) {
    MODEL_LOG(kModelLogInfo, "path not exists, path: %s", folder.value().c_str());
    return false;
  }
  const base::FilePath sign_path = folder.Append(kSignFileName);
  std::string contents;
  ModelSignature signature;
  if (!ReadSignFile(sign_path, &contents) ||
      !DecodeModelSignature(reinterpret_cast<const uint8_t*>(contents.data()), contents.size(),
                            &signature)) {
    MODEL_LOG(kModelLogError, "decode signature file failed, path: %s", sign_path.value().c_str());
    return false;
  }
  // Must stay ahead of the file loop, so that names from a list whose signature does not match are
  // not used to open files.
  if (!VerifyModelSignature(GetModelPublisherKey(), ModelSignedDigest(signature),
                            signature.signature)) {
    MODEL_LOG(kModelLogError, "verify signature failed, path: %s", folder.value().c_str());
    return false;
  }
  for (const ModelSignature::FileEntry& entry : signature.files) {
    std::string digest;
    // A signed name still comes from outside: it must stay in the folder.
    const bool safe = IsSafeModelFileName(entry.name);
    if (!safe)
      MODEL_LOG(kModelLogError, "invalid file name, file_name: %s", entry.name.c_str());
    // The order of the conditions matters: a refused name short-circuits before the path is built
    // and opened, and the digests are compared only after hashing succeeded.
    if (!safe || !Md5OfFile(folder.Append(entry.name), &digest) || digest.size() != kMd5Bytes ||
        digest != entry.digest) {
      MODEL_LOG(kModelLogError, "check md5 failed, file_name: %s", entry.name.c_str());
      return false;
    }
  }
  // An empty |expected_version| accepts whichever version was signed.
  if (!expected_version.empty() && signature.version != expected_version) {
    MODEL_LOG(kModelLogError, "check version failed, version: %s expect:%s",
              signature.version.c_str(), expected_version.c_str());
    return false;
  }
  return true;
}
