// CommonResourcePack: the offline engine's Chinese and English text
// resources, read once from the enciphered "common_resources.bin".
//
//   CommonResourcePack pack;
//   if (pack.Load(JoinPath(common_dir, "common_resources.bin")) != 0) ...
//   CommonResourceSection section;
//   if (pack.FindSection(kJiebaLexicon, &section)) { reader over the section }
//
// The file is AES-256-GCM ciphertext with its tag; the plaintext holds a
// 32-byte prefix, a ZIP archive with exactly one file (the pack image) and a
// 73-byte trailer. The image is a header, a directory of 16 to 19 sections
// and the sections back to back; this class checks the container and the
// pack manifest, the section readers check their own sections.
//
// The key and nonce come from a key slot: SHA-256 of the slot's key seed,
// and the first 12 bytes of SHA-256 of its nonce seed. The three slots are
// settings whose defaults are the built-in seeds; only code in the process
// changes them (for packs of another producer, and for tests).
//
// Threads: Load on one thread; afterwards FindSection from any thread. The
// key slot settings are guarded by their own lock. Ownership: sections share
// the image buffer and may outlive the pack. Errors: Load returns -1 after
// one error line and leaves the pack unloaded.
//
// Departures from the documented behaviour:
// - Key slots as settings. Described: the three slots are built into the
//   program. Here they are settings whose defaults are the built-in seeds,
//   set from code only (SetResourceKeySlot). Why: no key is built in as
//   such in this project; packs of another producer carry their own.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_RESOURCES_COMMON_RESOURCE_PACK_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_RESOURCES_COMMON_RESOURCE_PACK_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "sdk/sonaric/tts/offline/internal/text/resource_byte_reader.h"

namespace sonaric {

enum CommonResourceSectionId : uint32_t {
  kPackManifest = 1,
  kChineseManifest = 0x10001,
  kChineseCharacters = 0x10002,
  kChinesePhrases = 0x10003,
  kJiebaLexicon = 0x10004,
  kJiebaHmm = 0x10005,
  kJiebaPos = 0x10006,
  kToneSandhiWords = 0x10007,
  kPolyphoneRules = 0x10008,  // optional
  kEnglishManifest = 0x20001,
  kEnglishUnicodeMap = 0x20002,
  kEnglishPronunciations = 0x20003,
  kEnglishHomographs = 0x20004,
  kEnglishSimpleRules = 0x20005,
  kEnglishCmuDict = 0x20006,
  kEnglishOovModel = 0x20007,
  kEnglishUserDict = 0x20008,   // optional
  kEnglishExtraDict = 0x20009,  // optional
  kEnglishTextNormalization = 0x2000a,
};

// A section's bytes: [offset, offset + size) of the shared image.
struct CommonResourceSection {
  std::shared_ptr<const ResourceBytes> data;
  uint64_t offset = 0;
  uint64_t size = 0;

  // A reader over exactly the section.
  ResourceByteReader Reader() const;
};

struct ResourceKeySlot {
  std::array<uint8_t, 8> key_seed;
  std::array<uint8_t, 8> nonce_seed;
};

constexpr int kResourceKeySlotCount = 3;
// The slot the common resource pack is enciphered with.
constexpr int kCommonResourceKeySlot = 1;
// The largest pack image the archive may hold (128 MiB).
constexpr uint64_t kMaxCommonResourceImageSize = 128ull << 20;

// The key slot settings. An index outside [0, 3) is ignored (Set) or gives
// slot 0's value (Get, Default).
void SetResourceKeySlot(int slot, const ResourceKeySlot& value);
ResourceKeySlot GetResourceKeySlot(int slot);
ResourceKeySlot DefaultResourceKeySlot(int slot);

// Decrypts the file at |path| with |key_slot| and extracts the single file of
// the archive inside (after removing the prefix and trailer when
// |strip_wrapper| is set) into |out|, at most |max_size| bytes. False on any
// failure, without logging.
bool DecryptResourceArchive(int key_slot,
                            const std::string& path,
                            bool strip_wrapper,
                            uint64_t max_size,
                            ResourceBytes* out);

class CommonResourcePack {
 public:
  struct DirectoryEntry {
    uint32_t id;
    uint64_t offset;
    uint64_t size;
  };

  // 0 when loaded (also when it was already: the file is not read again).
  int Load(const std::string& path);
  // The checks of Load on an image already decrypted and extracted.
  int LoadImage(std::shared_ptr<const ResourceBytes> image);

  // False (and |section| emptied) for a null output, an unloaded pack or an
  // absent id.
  bool FindSection(uint32_t id, CommonResourceSection* section) const;

  bool loaded() const { return image_ != nullptr; }
  const std::vector<DirectoryEntry>& directory() const { return directory_; }

 private:
  std::shared_ptr<const ResourceBytes> image_;
  std::vector<DirectoryEntry> directory_;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_RESOURCES_COMMON_RESOURCE_PACK_H_
