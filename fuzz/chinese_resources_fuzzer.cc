// The Chinese sections of the common resource pack (downloaded, deciphered):
// any bytes either fail or load into tables whose lookups stay within the
// pack image.
//
// Input: the eight Chinese sections in pack order (0x10001 to 0x10008), each
// a u32 big-endian length and that many bytes (what is missing is empty; an
// empty polyphone section is left out), then a short UTF-8 text whose spans
// are looked up.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "sdk/sonaric/tts/offline/internal/frontend/chinese_resource_pack.h"
#include "sdk/sonaric/tts/offline/internal/resources/common_resource_pack.h"

namespace {

// Low byte first: 0x10001 is stored as 01 00 01 00. The section lengths in the fuzz input use the
// opposite order.
void Put32(std::string* out, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out->push_back(static_cast<char>(value >> (8 * i)));
}

void Put64(std::string* out, uint64_t value) {
  Put32(out, static_cast<uint32_t>(value));
  Put32(out, static_cast<uint32_t>(value >> 32));
}

}  // namespace

// Wraps the input's sections in a well-formed image, so that arbitrary bytes get past the
// container and reach ChineseResourcePack::Load and its lookups.
MIRAVA_FUZZ_TARGET(chinese_resources) {
  mirava_fuzz::InputReader input(data, size);
  std::vector<std::pair<uint32_t, std::string>> sections;
  std::string manifest;
  // Each manifest string is preceded by its length in bytes, without a terminator.
  for (const char* text : {"sonaric-common-resources", "common_resources.pack/v1"}) {
    Put32(&manifest, static_cast<uint32_t>(std::string(text).size()));
    manifest += text;
  }
  sections.push_back({1, manifest});
  for (uint32_t id = 0x10001; id <= 0x10008; ++id) {
    std::string bytes = input.Bytes(input.Integer<uint32_t>());
    if (bytes.empty() && id == 0x10008)
      continue;
    // An empty section goes in as the single byte 0x01, so its table entry has a nonzero size.
    sections.push_back({id, bytes.empty() ? std::string("\x01") : std::move(bytes)});
  }
  for (uint32_t id :
       {0x20001u, 0x20002u, 0x20003u, 0x20004u, 0x20005u, 0x20006u, 0x20007u, 0x2000au})
    sections.push_back({id, "filler"});
  // The header fields add up to the 32 bytes assumed below: 8 + 4 + 4 + 8 + 4 + 4.
  std::string image = "COMNRES1";
  Put32(&image, 1);
  Put32(&image, 32);
  uint64_t total = 32 + 32 * sections.size();
  for (const auto& section : sections)
    total += section.second.size();
  Put64(&image, total);
  Put32(&image, static_cast<uint32_t>(sections.size()));
  Put32(&image, 32);
  // Payloads start right after the header and the 32-byte table entries: with all 17 sections at
  // 32 + 544 = 576. The loop that appends them must keep the table's order, or these offsets point
  // at the wrong bytes.
  uint64_t offset = 32 + 32 * sections.size();
  for (const auto& section : sections) {
    Put32(&image, section.first);
    Put32(&image, 1);
    Put64(&image, offset);
    Put64(&image, section.second.size());
    Put64(&image, 0);
    offset += section.second.size();
  }
  for (const auto& section : sections)
    image += section.second;

  sonaric::CommonResourcePack pack;
  // The container is built here, so a refusal is a finding; the Load below may refuse its
  // contents.
  FUZZ_CHECK(pack.LoadImage(
                 std::make_shared<const sonaric::ResourceBytes>(image.begin(), image.end())) == 0);
  sonaric::ChineseResourcePack resources;
  if (resources.Load(pack) != 0) {
    FUZZ_CHECK(!resources.IsLoaded());
    return 0;
  }
  const std::string text = input.Rest();
  std::vector<sonaric::Utf8Codepoint> points;
  if (sonaric::DecodeUtf8(text, &points) != 0)
    return 0;
  std::vector<std::string> readings;
  std::vector<std::pair<size_t, uint32_t>> prefixes;
  std::string tag;
  for (size_t begin = 0; begin < points.size(); ++begin) {
    // An end equal to begin means that no phrase starts here.
    const size_t end = resources.LongestPhraseMatch(text, points, begin, points.size());
    FUZZ_CHECK(end >= begin && end <= points.size());
    if (end > begin) {
      // A matched phrase must have one reading per code point of its span.
      FUZZ_CHECK(resources.LookupPhraseReadings(text, points, begin, end, &readings));
      FUZZ_CHECK(readings.size() == end - begin);
    }
    if (resources.JiebaPrefixWords(text, points, begin, points.size(), &prefixes)) {
      // The first member of a prefix is a length in code points, hence begin + prefix.first as the
      // end.
      for (const auto& prefix : prefixes) {
        FUZZ_CHECK(resources.IsJiebaWord(text, points, begin, begin + prefix.first));
        // The result is not checked, since a word found above need not yield a tag for the run to
        // pass.
        resources.JiebaWordTag(text, points, begin, begin + prefix.first, &tag);
      }
    }
    uint32_t first = 0;
    uint16_t count = 0;
    if (resources.PosCandidates(points[begin].codepoint, &first, &count)) {
      // Each candidate is an index into PosStates(), so it must lie below that table's size.
      for (uint16_t i = 0; i < count; ++i)
        FUZZ_CHECK(resources.pos_candidates()[first + i] < resources.PosStates().size());
    }
    double value = 0;
    // The first argument cycles through 0 to 4 with the text position; neither the answer nor the
    // value is checked.
    resources.HmmEmissionLogProb(begin % 5, points[begin].codepoint, &value);
  }
  return 0;
}
