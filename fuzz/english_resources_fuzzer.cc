// The English sections of the common resource pack (downloaded, deciphered):
// any bytes either fail or load into tables whose lookups stay within the
// pack and whose pronunciations name phonemes of the model's vocabulary.
//
// Input: an option byte (bit 0: put a well-formed out-of-vocabulary model
// section in place of the input's, so that the sections after it are
// reached), then the ten English sections in pack order, each a u32
// big-endian length and that many bytes (what is missing is empty; an
// empty optional section is left out).
#include <string.h>

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "sdk/sonaric/tts/offline/internal/frontend/english_g2p_resources.h"
#include "sdk/sonaric/tts/offline/internal/resources/common_resource_pack.h"

namespace {

void Put32(std::string* out, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out->push_back(static_cast<char>(value >> (8 * i)));
}

void PutText(std::string* out, const std::string& text) {
  Put32(out, static_cast<uint32_t>(text.size()));
  *out += text;
}

// The model section with the fixed vocabularies and zero weights.
const std::string& WellFormedOovSection() {
  static const std::string* section = [] {
    auto* out = new std::string;
    const char* const kGraphemes[] = {"<pad>", "<unk>", "</s>"};
    Put32(out, 29);
    for (const char* g : kGraphemes)
      PutText(out, g);
    for (char c = 'a'; c <= 'z'; ++c)
      PutText(out, std::string(1, c));
    const char* const kPhonemes =
        "<pad> <unk> <s> </s> AA0 AA1 AA2 AE0 AE1 AE2 AH0 AH1 AH2 AO0 AO1 AO2 AW0 AW1 AW2 AY0 AY1 "
        "AY2 B CH D DH EH0 EH1 EH2 ER0 ER1 ER2 EY0 EY1 EY2 F G HH IH0 IH1 IH2 IY0 IY1 IY2 JH K L M "
        "N NG OW0 OW1 OW2 OY0 OY1 OY2 P R S SH T TH UH0 UH1 UH2 UW UW0 UW1 UW2 V W Y Z ZH";
    Put32(out, 74);
    for (const char* p = kPhonemes; *p;) {
      const char* end = strchr(p, ' ');
      if (!end)
        end = p + strlen(p);
      PutText(out, std::string(p, end));
      p = *end ? end + 1 : end;
    }
    const struct {
      const char* name;
      uint32_t rows, columns;
    } kTensors[] = {{"enc_emb", 29, 256},   {"enc_w_ih", 768, 256}, {"enc_w_hh", 768, 256},
                    {"enc_b_ih", 768, 0},   {"enc_b_hh", 768, 0},   {"dec_emb", 74, 256},
                    {"dec_w_ih", 768, 256}, {"dec_w_hh", 768, 256}, {"dec_b_ih", 768, 0},
                    {"dec_b_hh", 768, 0},   {"fc_w", 74, 256},      {"fc_b", 74, 0}};
    Put32(out, 12);
    for (const auto& t : kTensors) {
      PutText(out, t.name);
      Put32(out, t.columns ? 2 : 1);
      Put32(out, t.rows);
      if (t.columns)
        Put32(out, t.columns);
      const uint64_t count = static_cast<uint64_t>(t.rows) * (t.columns ? t.columns : 1);
      Put32(out, static_cast<uint32_t>(count));
      Put32(out, 0);
      out->append(count * 4, '\0');
    }
    return out;
  }();
  return *section;
}

}  // namespace

MIRAVA_FUZZ_TARGET(english_resources) {
  // The image goes into one buffer kept for the whole run: made afresh for
  // each input, its megabytes of new pages cost far more than the load
  // itself. Every byte of it is written again below, and nothing may still
  // hold the last input's image, so no input sees what an earlier one left.
  static const auto image = std::make_shared<sonaric::ResourceBytes>();
  FUZZ_CHECK(image.use_count() == 1);
  mirava_fuzz::InputReader input(data, size);
  const bool well_formed_model = input.Bool();
  const uint32_t kEnglish[] = {0x20001, 0x20002, 0x20003, 0x20004, 0x20005,
                               0x20006, 0x20007, 0x20008, 0x20009, 0x2000a};
  // Views of the input's bytes, kept in a deque so that they stay put, or
  // of the model section made once.
  std::deque<std::string> held;
  std::vector<std::pair<uint32_t, std::string_view>> sections;
  held.emplace_back();
  PutText(&held.back(), "sonaric-common-resources");
  PutText(&held.back(), "common_resources.pack/v1");
  sections.push_back({1, held.back()});
  for (uint32_t id = 0x10001; id <= 0x10007; ++id)
    sections.push_back({id, "filler"});
  for (uint32_t id : kEnglish) {
    const uint32_t length = input.Integer<uint32_t>();
    held.push_back(input.Bytes(length));
    std::string_view bytes = held.back();
    if (id == 0x20007 && well_formed_model)
      bytes = WellFormedOovSection();
    if (bytes.empty() && (id == 0x20008 || id == 0x20009))
      continue;
    if (bytes.empty())
      bytes = "\x01";  // sections are never empty; this one fails its reader
    sections.push_back({id, bytes});
  }
  std::string head;
  head += "COMNRES1";
  Put32(&head, 1);
  Put32(&head, 32);
  size_t total = 32 + 32 * sections.size();
  for (const auto& section : sections)
    total += section.second.size();
  Put32(&head, static_cast<uint32_t>(total));
  Put32(&head, static_cast<uint32_t>(total >> 32));
  Put32(&head, static_cast<uint32_t>(sections.size()));
  Put32(&head, 32);
  uint64_t offset = 32 + 32 * sections.size();
  for (const auto& section : sections) {
    Put32(&head, section.first);
    Put32(&head, 1);
    Put32(&head, static_cast<uint32_t>(offset));
    Put32(&head, static_cast<uint32_t>(offset >> 32));
    Put32(&head, static_cast<uint32_t>(section.second.size()));
    Put32(&head, 0);
    Put32(&head, 0);
    Put32(&head, 0);
    offset += section.second.size();
  }
  image->resize(total);
  uint8_t* out = image->data();
  memcpy(out, head.data(), head.size());
  out += head.size();
  for (const auto& section : sections) {
    memcpy(out, section.second.data(), section.second.size());
    out += section.second.size();
  }
  FUZZ_CHECK(out == image->data() + total);

  sonaric::CommonResourcePack pack;
  FUZZ_CHECK(pack.LoadImage(image) == 0);
  sonaric::EnglishG2pResources resources;
  if (sonaric::EnglishResourcePack::Load(&resources, pack) != 0) {
    FUZZ_CHECK(!resources.loaded);
    return 0;
  }
  FUZZ_CHECK(resources.loaded);
  const size_t vocabulary = resources.oov_phonemes.size();
  // Every word of the main dictionary looked up in every table.
  for (const auto& entry : resources.pronunciations) {
    FUZZ_CHECK(resources.FindPronunciationEntry(entry.word) == &entry);
    resources.FindHomograph(entry.word);
    resources.FindUserEntry(entry.word);
    sonaric::EnglishPronunciation ids;
    if (resources.LookupCmu(entry.word, &ids)) {
      for (uint16_t id : ids)
        FUZZ_CHECK(id >= 4 && id < vocabulary);
    }
  }
  return 0;
}
