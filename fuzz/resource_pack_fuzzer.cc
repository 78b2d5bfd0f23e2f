// The common resource pack image (downloaded with the offline resources,
// deciphered and taken out of its archive): any image either fails or gives
// a directory whose sections lie back to back inside it, each reachable by
// id through a reader that stays within the image.
//
// Input: the pack image.
#include <memory>

#include "fuzz/fuzz_target.h"
#include "sdk/sonaric/tts/offline/internal/resources/common_resource_pack.h"

MIRAVA_FUZZ_TARGET(resource_pack) {
  auto image = std::make_shared<sonaric::ResourceBytes>(data, data + size);
  sonaric::CommonResourcePack pack;
  if (pack.LoadImage(image) != 0) {
    FUZZ_CHECK(!pack.loaded());
    return 0;
  }
  uint64_t end = 0;
  for (const auto& entry : pack.directory()) {
    FUZZ_CHECK(entry.offset >= end && entry.size > 0 && entry.offset + entry.size <= size);
    end = entry.offset + entry.size;
    sonaric::CommonResourceSection section;
    FUZZ_CHECK(pack.FindSection(entry.id, &section));
    sonaric::ResourceByteReader reader = section.Reader();
    FUZZ_CHECK(reader.valid() && reader.remaining() == entry.size);
    std::string bytes;
    FUZZ_CHECK(reader.ReadString(static_cast<size_t>(entry.size), &bytes) && reader.AtEnd());
  }
  FUZZ_CHECK(end == size);
  return 0;
}
