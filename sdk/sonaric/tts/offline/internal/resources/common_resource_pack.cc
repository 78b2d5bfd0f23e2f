/*
 * Turns an enciphered resource file into a checked, read-only pack image with a directory of its
 * sections. Data moves one way: the whole file is read, decrypted under a key slot, optionally
 * stripped of its prefix and trailer, unzipped in memory to one file, and then checked as a pack.
 * Each stage gives up at its first failure, and a pack takes over its image only after the last
 * check. The key slot table is process-wide state behind one mutex, and a decryption works on its
 * own copy of a slot.
 */
#include "sdk/sonaric/tts/offline/internal/resources/common_resource_pack.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <limits>
#include <mutex>
#include <utility>

#include "mirava_base/zip/entry_writer.h"
#include "mirava_base/zip/zip_reader.h"
#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"

namespace sonaric {

namespace {

constexpr size_t kTagSize = 16;
constexpr size_t kNonceSize = 12;
constexpr size_t kPrefixSize = 32;
constexpr size_t kTrailerSize = 73;
// A tag plus at least one byte of ciphertext. Decrypt relies on this minimum when it subtracts
// kTagSize from the file size.
constexpr uint64_t kMinFileSize = kTagSize + 1;
constexpr uint64_t kMaxFileSize = 2147483647;
// More entries than any pack archive has; the walk stops there.
constexpr int kMaxArchiveEntries = 1024;

constexpr char kPackMagic[] = "COMNRES1";
constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kEntrySize = 32;
constexpr uint32_t kMinSections = 16;
constexpr uint32_t kMaxSections = 19;
// The 19 ids of IsKnownSection less the three that IsRequired exempts. A new section id means
// changing both functions and these limits together.
constexpr size_t kRequiredSections = 16;

const ResourceKeySlot kDefaultSlots[kResourceKeySlotCount] = {
    {{0x3a, 0x91, 0x5c, 0x07, 0xe2, 0x48, 0xb6, 0x1d},
     {0x72, 0x0f, 0xc4, 0x9e, 0x25, 0x6b, 0xd8, 0x43}},
    {{0xc7, 0x2e, 0x84, 0x51, 0x9b, 0x06, 0xf3, 0x6a},
     {0x18, 0xd5, 0x4f, 0xa2, 0x7c, 0xe9, 0x30, 0xb4}},
    {{0x5d, 0xb0, 0x19, 0xe6, 0x43, 0x8a, 0x2f, 0x97},
     {0xa1, 0x64, 0x0e, 0xcb, 0x38, 0xf5, 0x52, 0x7d}},
};

// Allocated once and not freed, so the lock stays usable while static objects are destroyed at
// process exit.
std::mutex& SlotLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

// The live slot table, copied from the defaults on first use. Its elements may be touched only
// while SlotLock() is held.
ResourceKeySlot* Slots() {
  static ResourceKeySlot* slots = [] {
    auto* copy = new ResourceKeySlot[kResourceKeySlotCount];
    for (int i = 0; i < kResourceKeySlotCount; ++i)
      copy[i] = kDefaultSlots[i];
    return copy;
  }();
  return slots;
}

// An index out of range gives slot 0, not the nearest slot: -1 and 3 both become 0.
int ClampSlot(int slot) {
  return slot >= 0 && slot < kResourceKeySlotCount ? slot : 0;
}

// Also true for unknown ids, so IsKnownSection has to be asked first, as LoadImage does.
bool IsRequired(uint32_t id) {
  return id != kPolyphoneRules && id != kEnglishUserDict && id != kEnglishExtraDict;
}

bool IsKnownSection(uint32_t id) {
  switch (id) {
    case kPackManifest:
    case kChineseManifest:
    case kChineseCharacters:
    case kChinesePhrases:
    case kJiebaLexicon:
    case kJiebaHmm:
    case kJiebaPos:
    case kToneSandhiWords:
    case kPolyphoneRules:
    case kEnglishManifest:
    case kEnglishUnicodeMap:
    case kEnglishPronunciations:
    case kEnglishHomographs:
    case kEnglishSimpleRules:
    case kEnglishCmuDict:
    case kEnglishOovModel:
    case kEnglishUserDict:
    case kEnglishExtraDict:
    case kEnglishTextNormalization:
      return true;
    default:
      return false;
  }
}

bool ReadWholeFile(const std::string& path, uint64_t max_size, std::string* out) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file)
    return false;
  struct stat info;
  // The size is taken from the open handle and checked before memory is allocated for it.
  bool ok = fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<uint64_t>(info.st_size) >= kMinFileSize &&
            static_cast<uint64_t>(info.st_size) <= max_size;
  if (ok) {
    out->resize(static_cast<size_t>(info.st_size));
    // The read must yield exactly the size seen above and then reach the end, so a file that
    // shrank or grew meanwhile is refused.
    ok = fread(&(*out)[0], 1, out->size(), file) == out->size() && fgetc(file) == EOF;
  }
  fclose(file);
  return ok;
}

// Expects ciphertext followed by the tag, and a |file| longer than kTagSize; ReadWholeFile ensures
// the length.
bool Decrypt(const ResourceKeySlot& slot, const std::string& file, std::string* plain) {
  uint8_t key[SHA256_DIGEST_LENGTH];
  uint8_t nonce_digest[SHA256_DIGEST_LENGTH];
  SHA256(slot.key_seed.data(), slot.key_seed.size(), key);
  SHA256(slot.nonce_seed.data(), slot.nonce_seed.size(), nonce_digest);
  const size_t cipher_size = file.size() - kTagSize;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (!context)
    return false;
  // The nonce length has to be set before the nonce itself. Only the first kNonceSize bytes of the
  // digest are then used.
  bool ok = EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(context, nullptr, nullptr, key, nonce_digest) == 1;
  plain->resize(cipher_size);
  const auto* in = reinterpret_cast<const uint8_t*>(file.data());
  auto* out = reinterpret_cast<uint8_t*>(&(*plain)[0]);
  // The cipher interface takes int lengths: feed at most 1 GiB at a time.
  constexpr size_t kChunk = 1u << 30;
  // The largest accepted file has 2147483631 bytes of ciphertext, which takes two rounds:
  // 1073741824 bytes, then 1073741807.
  for (size_t done = 0; ok && done < cipher_size;) {
    const size_t chunk = std::min(kChunk, cipher_size - done);
    int written = 0;
    ok =
        EVP_DecryptUpdate(context, out + done, &written, in + done, static_cast<int>(chunk)) == 1 &&
        static_cast<size_t>(written) == chunk;
    done += chunk;
  }
  std::string tag = file.substr(cipher_size);
  int final_length = 0;
  // The tag must be set before the final call, which is where it is compared. Until that succeeds
  // the plaintext is unverified, so a failure clears it.
  ok = ok && EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, kTagSize, &tag[0]) == 1 &&
       EVP_DecryptFinal_ex(context, out + cipher_size, &final_length) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!ok)
    plain->clear();
  return ok;
}

// A stored name that stays inside a folder: not empty, not absolute, no "."
// or ".." component.
bool IsSafeEntryName(const std::string& name) {
  if (name.empty() || name[0] == '/')
    return false;
  size_t start = 0;
  // The bound is <= so that the empty component after a trailing slash is visited too: "a/" yields
  // "a" and "", and passes.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos)
      end = name.size();
    const std::string component = name.substr(start, end - start);
    if (component == "." || component == "..")
      return false;
    start = end + 1;
  }
  return true;
}

// Collects one entry into a byte vector.
class BytesWriter : public mirava::EntryWriter {
 public:
  // |out| is borrowed and must outlive the writer. |expected| is only a hint from the archive;
  // |max_size| is the real limit.
  BytesWriter(ResourceBytes* out, uint64_t expected, uint64_t max_size)
      : out_(out), expected_(expected), max_size_(max_size) {}
  bool PrepareOutput() override {
    out_->clear();
    // A hint of zero or above the limit reserves nothing, so a false size in the archive cannot
    // cause a huge allocation.
    if (expected_ >= 1 && expected_ <= max_size_)
      out_->reserve(static_cast<size_t>(expected_));
    return true;
  }
  bool WriteChunk(const char* data, int32_t count) override {
    // Counts the bytes actually produced, whatever size the entry declared.
    if (count < 0 || out_->size() + static_cast<size_t>(count) > max_size_)
      return false;
    out_->insert(out_->end(), data, data + count);
    return true;
  }
  void SetModifiedTime(base::Time) override {}
  void SetPermissions(int32_t) override {}
  void OnFailure() override { out_->clear(); }

 private:
  ResourceBytes* out_;
  uint64_t expected_;
  uint64_t max_size_;
};

// Walks the whole archive even after extracting, so that a second file is noticed. In that case
// the result is false although |out| already holds the first file.
bool ExtractSingleFile(const std::string& archive, uint64_t max_size, ResourceBytes* out) {
  mirava::ZipReader reader;
  if (!reader.OpenFromString(archive))
    return false;
  int examined = 0;
  int extracted = 0;
  while (const mirava::ZipEntry* entry = reader.Next()) {
    // Folders count as well: 1024 entries pass and the next one fails.
    if (++examined > kMaxArchiveEntries)
      return false;
    if (entry->is_folder)
      continue;
    if (entry->is_unsafe || entry->is_encrypted || entry->is_aes || entry->is_link ||
        !IsSafeEntryName(entry->raw_name))
      return false;
    if (++extracted > 1)
      return false;
    BytesWriter writer(out, entry->size > 0 ? static_cast<uint64_t>(entry->size) : 0, max_size);
    if (!reader.ExtractEntry(&writer, max_size))
      return false;
  }
  // The loop also ends when the reader hits an error, so ok() is needed to tell that from the true
  // end.
  return reader.ok() && extracted == 1;
}

int Fail(const char* message) {
  OFFLINE_TTS_LOG(kOfflineLogError, "%s", message);
  return -1;
}

}  // namespace

ResourceByteReader CommonResourceSection::Reader() const {
  ResourceByteReader reader;
  // Where size_t is 32 bits, a larger offset would be cut by the cast and point at wrong bytes;
  // such a section gets an empty reader.
  if (offset > std::numeric_limits<size_t>::max() || size > std::numeric_limits<size_t>::max())
    reader.Init(nullptr, 0, 0);
  else
    reader.Init(data, static_cast<size_t>(offset), static_cast<size_t>(size));
  return reader;
}

void SetResourceKeySlot(int slot, const ResourceKeySlot& value) {
  if (slot < 0 || slot >= kResourceKeySlotCount)
    return;
  std::lock_guard<std::mutex> hold(SlotLock());
  Slots()[slot] = value;
}

// Returns a copy made under the lock, so a later SetResourceKeySlot does not disturb a decryption
// in progress.
ResourceKeySlot GetResourceKeySlot(int slot) {
  std::lock_guard<std::mutex> hold(SlotLock());
  return Slots()[ClampSlot(slot)];
}

// Needs no lock, because the default table is constant.
ResourceKeySlot DefaultResourceKeySlot(int slot) {
  return kDefaultSlots[ClampSlot(slot)];
}

bool DecryptResourceArchive(int key_slot,
                            const std::string& path,
                            bool strip_wrapper,
                            uint64_t max_size,
                            ResourceBytes* out) {
  if (!out)
    return false;
  out->clear();
  std::string file;
  if (!ReadWholeFile(path, kMaxFileSize, &file))
    return false;
  std::string plain;
  if (!Decrypt(GetResourceKeySlot(key_slot), file, &plain))
    return false;
  // The ciphertext is no longer needed; releasing it here lowers peak memory before the archive is
  // extracted.
  file.clear();
  file.shrink_to_fit();
  if (strip_wrapper) {
    if (plain.size() <= kPrefixSize + kTrailerSize)
      return false;
    // A plaintext of 1000 bytes keeps the 895 bytes from 32 up to 927. The check above keeps this
    // subtraction from wrapping.
    plain = plain.substr(kPrefixSize, plain.size() - kPrefixSize - kTrailerSize);
  }
  // The signature of a ZIP local file header. An archive without entries starts with a different
  // record and is refused here.
  if (plain.size() < 4 || memcmp(plain.data(), "PK\x03\x04", 4) != 0)
    return false;
  return ExtractSingleFile(plain, max_size, out);
}

int CommonResourcePack::Load(const std::string& path) {
  // A loaded pack reports success for whatever path is given, even a different one.
  if (loaded())
    return 0;
  if (path.empty())
    return Fail("common resource pack path must not be empty");
  auto image = std::make_shared<ResourceBytes>();
  if (!DecryptResourceArchive(kCommonResourceKeySlot, path, true, kMaxCommonResourceImageSize,
                              image.get())) {
    OFFLINE_TTS_LOG(kOfflineLogError, "failed to decrypt common resources: %s", path.c_str());
    return -1;
  }
  return LoadImage(std::move(image));
}

// Works on locals until every check has passed, so after a failure the pack is still unloaded and
// can be tried again.
int CommonResourcePack::LoadImage(std::shared_ptr<const ResourceBytes> image) {
  if (loaded())
    return 0;
  if (!image || image->empty())
    return Fail("common resource pack data must not be empty");
  const size_t length = image->size();
  if (length < kHeaderSize)
    return Fail("invalid common_resources.pack: header is truncated");

  ResourceByteReader header;
  header.Init(image, 0, kHeaderSize);
  std::string magic;
  uint32_t version = 0, header_size = 0, section_count = 0, entry_size = 0;
  uint64_t total_size = 0;
  // The fields are read in file order and add up to kHeaderSize: 8 + 4 + 4 + 8 + 4 + 4 = 32.
  if (!header.ReadString(8, &magic) || !header.ReadU32(&version) || !header.ReadU32(&header_size) ||
      !header.ReadU64(&total_size) || !header.ReadU32(&section_count) ||
      !header.ReadU32(&entry_size) || magic != kPackMagic || version != 1 ||
      header_size != kHeaderSize || total_size != length || section_count < kMinSections ||
      section_count > kMaxSections || entry_size != kEntrySize)
    return Fail("invalid common_resources.pack: header mismatch");

  // With 16 sections the directory ends at 32 + 16 * 32 = 544, and the first section must start
  // exactly there.
  const size_t directory_end = kHeaderSize + static_cast<size_t>(section_count) * kEntrySize;
  if (directory_end > length)
    return Fail("invalid common_resources.pack: section directory is truncated");

  std::vector<DirectoryEntry> directory;
  directory.reserve(section_count);
  ResourceByteReader entries;
  entries.Init(image, kHeaderSize, directory_end - kHeaderSize);
  uint64_t running = directory_end;
  size_t required = 0;
  for (uint32_t i = 0; i < section_count; ++i) {
    uint32_t id = 0, entry_version = 0, ignored = 0, reserved = 0;
    uint64_t offset = 0, size = 0;
    // The order matters: offset must equal |running|, which never exceeds |length|, before length
    // - offset is computed, so that cannot wrap. With a length of 1000 and an offset of 544, a
    // size up to 456 passes.
    if (!entries.ReadU32(&id) || !entries.ReadU32(&entry_version) || !entries.ReadU64(&offset) ||
        !entries.ReadU64(&size) || !entries.ReadU32(&ignored) || !entries.ReadU32(&reserved) ||
        !IsKnownSection(id) || entry_version != 1 || offset != running || size == 0 ||
        size > length - offset || reserved != 0)
      return Fail("invalid common_resources.pack: invalid section directory entry");
    for (const DirectoryEntry& seen : directory) {
      if (seen.id == id)
        return Fail("invalid common_resources.pack: duplicate section");
    }
    directory.push_back({id, offset, size});
    running = offset + size;
    required += IsRequired(id);
  }
  // Sections must fill the image to its last byte. Since ids are known and unique, a count of 16
  // proves that each required one is present.
  if (running != length || required != kRequiredSections)
    return Fail("invalid common_resources.pack: required section set mismatch");

  const DirectoryEntry* manifest = nullptr;
  for (const DirectoryEntry& entry : directory) {
    if (entry.id == kPackManifest)
      manifest = &entry;
  }
  if (!manifest)
    return Fail("invalid common_resources.pack: manifest section is absent");
  ResourceByteReader reader;
  reader.Init(image, static_cast<size_t>(manifest->offset), static_cast<size_t>(manifest->size));
  std::string name, format;
  if (!reader.ReadLengthPrefixedString(&name) || !reader.ReadLengthPrefixedString(&format) ||
      name != "sonaric-common-resources" || format != "common_resources.pack/v1" || !reader.AtEnd())
    return Fail("invalid common_resources.pack: manifest mismatch");

  // Setting image_ is what makes loaded() true. |image| is empty after the move, hence the use of
  // |length| below.
  image_ = std::move(image);
  directory_ = std::move(directory);
  OFFLINE_TTS_LOG(kOfflineLogInfo, "Loaded common resource pack: %zu sections, %zu bytes",
                  directory_.size(), length);
  return 0;
}

bool CommonResourcePack::FindSection(uint32_t id, CommonResourceSection* section) const {
  if (!section)
    return false;
  *section = CommonResourceSection();
  if (!loaded())
    return false;
  // The result holds its own reference to the image, which is why it stays valid after the pack is
  // gone.
  for (const DirectoryEntry& entry : directory_) {
    if (entry.id == id) {
      *section = {image_, entry.offset, entry.size};
      return true;
    }
  }
  return false;
}

}  // namespace sonaric
