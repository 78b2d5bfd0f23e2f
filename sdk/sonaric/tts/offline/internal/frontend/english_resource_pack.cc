/*
 * Parses the English sections of the common resource pack into one EnglishG2pResources and answers
 * word lookups on it. Load hands each section to a reader function that checks counts against
 * fixed limits, requires strictly ascending keys and refuses leftover bytes. That order is what
 * the binary searches behind the lookups rely on. Phoneme ids are checked after the sections are
 * read, because the vocabulary they index comes late in the load order. The CMU dictionary stays
 * in its packed bytes with a list of entry positions, and LookupCmu decodes entries as it
 * searches. The target is replaced in the last step, so a failed load leaves it as it was.
 */
#include <string.h>

#include <algorithm>
#include <utility>

#include "sdk/sonaric/tts/offline/internal/frontend/english_g2p_resources.h"
#include "sdk/sonaric/tts/offline/internal/resources/common_resource_pack.h"
#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"

namespace sonaric {

namespace {

// Upper limits for counts read from the pack. Each is tested before a container is sized or a loop
// runs on the count, so a damaged count ends in an error and not in a huge allocation.
constexpr uint32_t kMaxUnicodeMappings = 4096;
constexpr uint32_t kMaxDictionaryEntries = 500000;
constexpr uint16_t kMaxPronunciations = 32;
constexpr uint16_t kMaxPronunciationLength = 128;
constexpr uint32_t kMaxHomographs = 10000;
constexpr uint32_t kMaxRuleWords = 10000;
constexpr uint32_t kMaxOovVocabulary = 256;
constexpr uint32_t kMaxOovTensors = 64;
constexpr uint32_t kMaxOovRank = 4;
// Per tensor. The largest expected shape, 768 by 256, has 196608 elements and fits well below
// this.
constexpr uint64_t kMaxOovElements = 2000000;
constexpr uint32_t kMaxNormalizationEntries = 4096;
// Ids 0-3 are the vocabulary's special symbols.
constexpr uint16_t kFirstPhonemeId = 4;

// The index is the phoneme id: 4 is "AA0" and 73 is "ZH". ReadOovModel requires the pack to hold
// the same list in the same order, so a change here also needs a new pack and new row counts for
// dec_emb, fc_w and fc_b.
const char* const kOovPhonemes[] = {
    "<pad>", "<unk>", "<s>", "</s>", "AA0", "AA1", "AA2", "AE0", "AE1", "AE2", "AH0", "AH1", "AH2",
    "AO0",   "AO1",   "AO2", "AW0",  "AW1", "AW2", "AY0", "AY1", "AY2", "B",   "CH",  "D",   "DH",
    "EH0",   "EH1",   "EH2", "ER0",  "ER1", "ER2", "EY0", "EY1", "EY2", "F",   "G",   "HH",  "IH0",
    "IH1",   "IH2",   "IY0", "IY1",  "IY2", "JH",  "K",   "L",   "M",   "N",   "NG",  "OW0", "OW1",
    "OW2",   "OY0",   "OY1", "OY2",  "P",   "R",   "S",   "SH",  "T",   "TH",  "UH0", "UH1", "UH2",
    "UW",    "UW0",   "UW1", "UW2",  "V",   "W",   "Y",   "Z",   "ZH"};
constexpr size_t kOovPhonemeCount = sizeof(kOovPhonemes) / sizeof(kOovPhonemes[0]);
// Three special symbols and the letters a to z.
constexpr size_t kOovGraphemeCount = 29;

// The name and exact shape a tensor of the OOV model must have.
struct TensorShape {
  const char* name;
  int32_t rows;
  int32_t columns;  // 0: a vector
};
// The embedding rows equal the vocabulary sizes, 29 graphemes and 74 phonemes, and 768 is three
// times the hidden size of 256. The pack may hold the tensors in another order, since they are
// found by name.
const TensorShape kOovTensors[] = {
    {"enc_emb", 29, 256}, {"enc_w_ih", 768, 256}, {"enc_w_hh", 768, 256}, {"enc_b_ih", 768, 0},
    {"enc_b_hh", 768, 0}, {"dec_emb", 74, 256},   {"dec_w_ih", 768, 256}, {"dec_w_hh", 768, 256},
    {"dec_b_ih", 768, 0}, {"dec_b_hh", 768, 0},   {"fc_w", 74, 256},      {"fc_b", 74, 0}};

// Returns -1 so that a reader can log and leave in one statement.
int Fail(const char* message) {
  OFFLINE_TTS_LOG(kOfflineLogError, "invalid English resource: %s", message);
  return -1;
}

// Dictionary keys are lower case by this rule: "it's" and "well-known" pass, while "It" or "mp3"
// makes the whole section fail. Lookups compare bytes, so a word with capitals is not found.
bool IsLexiconWord(const std::string& word) {
  if (word.empty())
    return false;
  for (char c : word) {
    if (!((c >= 'a' && c <= 'z') || c == '\'' || c == '-'))
      return false;
  }
  return true;
}

// Tests the ranges directly, so the locale has no say and bytes of multi-byte UTF-8 characters are
// refused.
bool IsAsciiLetterByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A uint16 count (1 to 128) and that many ids.
bool ReadPronunciation(ResourceByteReader* reader, EnglishPronunciation* out) {
  uint16_t length = 0;
  // The length is checked before the resize below. On a failure the contents of the output are not
  // meaningful.
  if (!reader->ReadU16(&length) || length == 0 || length > kMaxPronunciationLength)
    return false;
  out->resize(length);
  for (uint16_t& id : *out) {
    if (!reader->ReadU16(&id))
      return false;
  }
  return true;
}

// Takes the reader by value, as most section readers here do, so the caller's position does not
// move. Load runs this first, and a pack with another name or format is refused before its other
// sections are parsed.
int ReadManifest(ResourceByteReader reader) {
  std::string name, format;
  if (!reader.ReadLengthPrefixedString(&name) || !reader.ReadLengthPrefixedString(&format) ||
      name != "g2p-en 2.1.0" || format != "english_g2p.resources/v1" || !reader.AtEnd())
    return Fail("manifest mismatch");
  return 0;
}

// Entries must have strictly rising code points of 128 or more, so ASCII cannot be remapped and a
// code point cannot occur twice. An empty replacement passes the character check.
int ReadUnicodeMap(ResourceByteReader reader, std::vector<EnglishUnicodeMapping>* out) {
  uint32_t count = 0;
  if (!reader.ReadU32(&count) || count > kMaxUnicodeMappings)
    return Fail("invalid Unicode mapping count");
  out->reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    EnglishUnicodeMapping entry;
    // The reads come first in the condition: the comparisons after them need the values just read.
    if (!reader.ReadU32(&entry.code_point) ||
        !reader.ReadLengthPrefixedString(&entry.replacement) || entry.code_point < 128 ||
        (!out->empty() && entry.code_point <= out->back().code_point))
      return Fail("invalid or unsorted Unicode mapping");
    for (char c : entry.replacement) {
      if (!IsAsciiLetterByte(c) && c != '\'' && c != '-')
        return Fail("Unicode mapping replacement is outside the allowed domain");
    }
    out->push_back(std::move(entry));
  }
  if (!reader.AtEnd())
    return Fail("Unicode mapping has trailing data");
  return 0;
}

// Shared by the pronunciation, user and extra dictionaries, which have the same layout: a count,
// then per word its spelling and 1 to 32 pronunciations. Ids are only read here; Load checks their
// range once the vocabulary is known.
int ReadDictionary(ResourceByteReader reader, std::vector<EnglishPronunciationEntry>* out) {
  uint32_t count = 0;
  if (!reader.ReadU32(&count) || count > kMaxDictionaryEntries)
    return Fail("invalid pronunciation dictionary count");
  // Each entry takes at least 11 bytes: the reservation never exceeds what
  // the section could hold.
  out->reserve(std::min<size_t>(count, reader.remaining() / 11));
  for (uint32_t i = 0; i < count; ++i) {
    EnglishPronunciationEntry entry;
    uint16_t pronunciations = 0;
    // A word without a pronunciation is refused, so users of an entry can rely on at least one.
    if (!reader.ReadLengthPrefixedString(&entry.word) || !reader.ReadU16(&pronunciations) ||
        pronunciations == 0 || pronunciations > kMaxPronunciations)
      return Fail("truncated pronunciation dictionary entry");
    entry.pronunciations.resize(pronunciations);
    for (EnglishPronunciation& pronunciation : entry.pronunciations) {
      if (!ReadPronunciation(&reader, &pronunciation))
        return Fail("invalid pronunciation sequence");
    }
    // Strictly ascending byte order, which refuses duplicates too. The apostrophe and hyphen sort
    // before the letters, so "it's" comes before "its". FindWord would miss words if this order
    // were broken.
    if (!IsLexiconWord(entry.word) || (!out->empty() && entry.word <= out->back().word))
      return Fail("pronunciation dictionary is unsorted or has trailing data");
    out->push_back(std::move(entry));
  }
  if (!reader.AtEnd())
    return Fail("pronunciation dictionary is unsorted or has trailing data");
  return 0;
}

// Each entry has two pronunciations, a tag, and a default choice of 1 or 2 that selects between
// them by number, not by zero-based index. The tag is taken as it stands, without a check.
int ReadHomographs(ResourceByteReader reader, std::vector<EnglishHomographEntry>* out) {
  uint32_t count = 0;
  if (!reader.ReadU32(&count) || count > kMaxHomographs)
    return Fail("invalid homograph count");
  // Bounds the reservation by the bytes left: a count of 10000 with 160 bytes remaining reserves
  // room for 10 entries, and the loop then fails on the first short read.
  out->reserve(std::min<size_t>(count, reader.remaining() / 16));
  for (uint32_t i = 0; i < count; ++i) {
    EnglishHomographEntry entry;
    if (!reader.ReadLengthPrefixedString(&entry.word) ||
        !ReadPronunciation(&reader, &entry.first) || !ReadPronunciation(&reader, &entry.second) ||
        !reader.ReadLengthPrefixedString(&entry.tag) || !reader.ReadU8(&entry.default_choice) ||
        !IsLexiconWord(entry.word) || (!out->empty() && entry.word <= out->back().word) ||
        (entry.default_choice != 1 && entry.default_choice != 2))
      return Fail("invalid or unsorted homograph entry");
    out->push_back(std::move(entry));
  }
  if (!reader.AtEnd())
    return Fail("homograph section has trailing data");
  return 0;
}

// Takes a pointer, unlike the section readers, because two lists lie back to back in one section
// and the second starts where the first ended. For the same reason the check for trailing data is
// left to Load.
int ReadRuleWords(ResourceByteReader* reader, std::vector<std::string>* out) {
  uint32_t count = 0;
  if (!reader->ReadU32(&count) || count > kMaxRuleWords)
    return Fail("invalid rule word count");
  out->reserve(std::min<size_t>(count, reader->remaining() / 5));
  for (uint32_t i = 0; i < count; ++i) {
    std::string word;
    // Sorted without duplicates, as the binary_search calls in InRuleWords1 and InRuleWords2 need.
    if (!reader->ReadLengthPrefixedString(&word) || !IsLexiconWord(word) ||
        (!out->empty() && word <= out->back()))
      return Fail("invalid or unsorted rule word");
    out->push_back(std::move(word));
  }
  return 0;
}

// Stores the position of each entry only; every pronunciation is read once
// here to check it, and the ids are checked against the vocabulary later.
int ReadCmu(ResourceByteReader reader, std::vector<uint32_t>* positions) {
  uint32_t count = 0;
  if (!reader.ReadU32(&count) || count > kMaxDictionaryEntries)
    return Fail("invalid CMU dictionary count");
  positions->reserve(std::min<size_t>(count, reader.remaining() / 11));
  // Declared outside the loop so their buffers can be reused over up to 500000 entries.
  std::string previous, word;
  EnglishPronunciation pronunciation;
  for (uint32_t i = 0; i < count; ++i) {
    // Taken before the word is read: CmuIdsValid and LookupCmu start a reader at this position and
    // expect the word first.
    const size_t position = reader.position();
    uint16_t pronunciations = 0;
    // Positions are stored as 32 bits to keep the list small, so one that does not fit must fail
    // here and not be cut short by the cast below.
    if (position > UINT32_MAX || !reader.ReadLengthPrefixedString(&word) ||
        !reader.ReadU16(&pronunciations) || pronunciations == 0 ||
        pronunciations > kMaxPronunciations || !IsLexiconWord(word) || (i > 0 && word <= previous))
      return Fail("invalid or unsorted CMU entry");
    // Reading the ids is also what moves the reader on to the next entry, since their lengths
    // vary.
    for (uint16_t p = 0; p < pronunciations; ++p) {
      if (!ReadPronunciation(&reader, &pronunciation))
        return Fail("invalid CMU pronunciation");
    }
    positions->push_back(static_cast<uint32_t>(position));
    // Hands the word over without copying it; the next read fills the other buffer.
    previous.swap(word);
  }
  if (!reader.AtEnd())
    return Fail("CMU dictionary has trailing data");
  return 0;
}

// Reads the grapheme list, the phoneme list and the tensors with only general limits, then
// compares the result with the fixed tables above. Both parts write straight into the output,
// which may be half filled on failure; Load passes a local object for that reason.
int ReadOovModel(ResourceByteReader reader, EnglishG2pResources* out) {
  uint32_t count = 0;
  if (!reader.ReadU32(&count) || count > kMaxOovVocabulary)
    return Fail("invalid OOV grapheme count");
  out->oov_graphemes.resize(count);
  for (std::string& grapheme : out->oov_graphemes) {
    if (!reader.ReadLengthPrefixedString(&grapheme))
      return Fail("truncated OOV grapheme vocabulary");
  }
  if (!reader.ReadU32(&count) || count > kMaxOovVocabulary)
    return Fail("invalid OOV phoneme count");
  out->oov_phonemes.resize(count);
  for (std::string& phoneme : out->oov_phonemes) {
    if (!reader.ReadLengthPrefixedString(&phoneme))
      return Fail("truncated OOV phoneme vocabulary");
  }
  if (!reader.ReadU32(&count) || count > kMaxOovTensors)
    return Fail("invalid OOV tensor count");
  out->oov_tensors.resize(count);
  for (EnglishOovTensor& tensor : out->oov_tensors) {
    uint32_t rank = 0;
    if (!reader.ReadLengthPrefixedString(&tensor.name) || !reader.ReadU32(&rank) || rank == 0 ||
        rank > kMaxOovRank)
      return Fail("invalid OOV tensor header");
    uint64_t product = 1;
    for (uint32_t d = 0; d < rank; ++d) {
      uint32_t dimension = 0;
      // The running product stays within 32 bits, so multiplying it by another 32-bit value cannot
      // overflow 64 bits. Dimensions of 65536 and 65536 give 4294967296, one more than UINT32_MAX,
      // and are refused.
      if (!reader.ReadU32(&dimension) || dimension == 0 || product * dimension > UINT32_MAX)
        return Fail("invalid OOV tensor dimensions");
      product *= dimension;
      tensor.shape.push_back(static_cast<int32_t>(dimension));
    }
    uint64_t elements = 0;
    // The stored element count must agree with the shape. The limit also keeps each accepted
    // dimension within the int32_t used for the shape.
    if (!reader.ReadU64(&elements) || elements != product || elements > kMaxOovElements)
      return Fail("invalid OOV tensor element count");
    // Dividing the remaining bytes avoids a multiplication on unchecked input. The check must
    // precede ReadString below, whose result is not tested: 196608 elements need 786432 bytes.
    if (reader.remaining() / 4 < elements)
      return Fail("truncated OOV tensor data");
    // The values are little-endian binary32, as the processors this runs on
    // keep floats: copied in one go.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian floats expected");
    // Goes through a byte string and memcpy because the packed bytes need not be aligned for
    // float.
    std::string raw;
    reader.ReadString(static_cast<size_t>(elements) * sizeof(float), &raw);
    tensor.values.resize(static_cast<size_t>(elements));
    if (!raw.empty())
      memcpy(tensor.values.data(), raw.data(), raw.size());
  }
  if (!reader.AtEnd())
    return Fail("OOV section has trailing data");

  // The sizes are compared first: the fixed indexes in the same condition are in range only once
  // the counts match.
  if (out->oov_graphemes.size() != kOovGraphemeCount ||
      out->oov_phonemes.size() != kOovPhonemeCount ||
      out->oov_tensors.size() != sizeof(kOovTensors) / sizeof(kOovTensors[0]) ||
      out->oov_graphemes[0] != "<pad>" || out->oov_graphemes[1] != "<unk>" ||
      out->oov_graphemes[2] != "</s>" || out->oov_phonemes[0] != "<pad>" ||
      out->oov_phonemes[1] != "<unk>" || out->oov_phonemes[2] != "<s>" ||
      out->oov_phonemes[3] != "</s>")
    return Fail("OOV vocabulary or tensor count mismatch");
  // The grapheme list has no "<s>", so letters start at 3 and not at 4 as phonemes do: index 3 is
  // "a" and index 28 is "z".
  for (size_t i = 3; i < kOovGraphemeCount; ++i) {
    if (out->oov_graphemes[i] != std::string(1, static_cast<char>('a' + i - 3)))
      return Fail("OOV grapheme vocabulary mismatch");
  }
  for (size_t i = 0; i < kOovPhonemeCount; ++i) {
    if (out->oov_phonemes[i] != kOovPhonemes[i])
      return Fail("OOV phoneme vocabulary mismatch");
  }
  // Twelve distinct names must be found among exactly twelve tensors, which leaves no room for a
  // duplicate or an unknown one.
  for (const TensorShape& shape : kOovTensors) {
    const auto found =
        std::find_if(out->oov_tensors.begin(), out->oov_tensors.end(),
                     [&](const EnglishOovTensor& t) { return t.name == shape.name; });
    // With zero columns the expected shape has one dimension: fc_b must be {74}, not {74, 0}.
    const std::vector<int32_t> expected = shape.columns
                                              ? std::vector<int32_t>{shape.rows, shape.columns}
                                              : std::vector<int32_t>{shape.rows};
    if (found == out->oov_tensors.end() || found->shape != expected) {
      OFFLINE_TTS_LOG(kOfflineLogError, "invalid English resource: OOV tensor shape mismatch: %s",
                      shape.name);
      return -1;
    }
  }
  return 0;
}

// Entries are sorted by kind and, within a kind, by key. A repeated pair of kind and key is
// refused, but the same key may occur under different kinds.
int ReadTextNormalization(ResourceByteReader reader,
                          std::vector<EnglishTextNormalizationEntry>* out) {
  uint32_t count = 0;
  if (!reader.ReadU32(&count) || count > kMaxNormalizationEntries)
    return Fail("invalid text normalization entry count");
  out->reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    EnglishTextNormalizationEntry entry;
    if (!reader.ReadU8(&entry.kind) || entry.kind < 1 || entry.kind > 3 ||
        !reader.ReadLengthPrefixedString(&entry.key) ||
        !reader.ReadLengthPrefixedString(&entry.replacement))
      return Fail("invalid text normalization entry");
    // Replacements may hold letters, spaces, apostrophes and hyphens. With digits excluded, a
    // replacement cannot bring in a number that would still have to be read.
    for (char c : entry.replacement) {
      if (!IsAsciiLetterByte(c) && c != ' ' && c != '\'' && c != '-')
        return Fail("invalid text normalization entry");
    }
    if (!out->empty() && (entry.kind < out->back().kind ||
                          (entry.kind == out->back().kind && entry.key <= out->back().key)))
      return Fail("unsorted text normalization entries");
    out->push_back(std::move(entry));
  }
  if (!reader.AtEnd())
    return Fail("text normalization section has trailing data");
  return 0;
}

// With the 74-entry vocabulary this accepts 4 to 73. The special symbols are refused because they
// are not sounds.
bool IdsValid(const EnglishPronunciation& pronunciation, size_t vocabulary) {
  for (uint16_t id : pronunciation) {
    if (id < kFirstPhonemeId || id >= vocabulary)
      return false;
  }
  return true;
}

// An empty list is valid, as for a user or extra dictionary that the pack does not have.
bool EntriesValid(const std::vector<EnglishPronunciationEntry>& entries, size_t vocabulary) {
  for (const EnglishPronunciationEntry& entry : entries) {
    for (const EnglishPronunciation& pronunciation : entry.pronunciations) {
      if (!IdsValid(pronunciation, vocabulary))
        return false;
    }
  }
  return true;
}

// Every pronunciation of every CMU entry, read again from its position.
bool CmuIdsValid(const EnglishG2pResources& resources, size_t vocabulary) {
  for (uint32_t position : resources.cmu_positions) {
    ResourceByteReader reader;
    // The reader runs to the end of the data, not of the section; ReadCmu has already established
    // that each entry ends inside its section.
    reader.Init(resources.data, position, resources.data->size() - position);
    std::string word;
    uint16_t count = 0;
    if (!reader.ReadLengthPrefixedString(&word) || !reader.ReadU16(&count))
      return false;
    EnglishPronunciation pronunciation;
    for (uint16_t p = 0; p < count; ++p) {
      if (!ReadPronunciation(&reader, &pronunciation) || !IdsValid(pronunciation, vocabulary))
        return false;
    }
  }
  return true;
}

// Binary search by bytes over entries sorted by word. The pointer refers into the vector and is
// good until that vector changes; null means the word is not there.
template <typename Entry>
const Entry* FindWord(const std::vector<Entry>& entries, const std::string& word) {
  const auto found =
      std::lower_bound(entries.begin(), entries.end(), word,
                       [](const Entry& e, const std::string& w) { return e.word < w; });
  return found != entries.end() && found->word == word ? &*found : nullptr;
}

}  // namespace

// The result points into this object, so loading the object again ends its validity. The same
// holds for the other Find methods.
const EnglishPronunciationEntry* EnglishG2pResources::FindPronunciationEntry(
    const std::string& word) const {
  return FindWord(pronunciations, word);
}

// Finds nothing when the pack had no user dictionary, as the list is then empty.
const EnglishPronunciationEntry* EnglishG2pResources::FindUserEntry(const std::string& word) const {
  return FindWord(user_dictionary, word);
}

const EnglishPronunciationEntry* EnglishG2pResources::FindExtraEntry(
    const std::string& word) const {
  return FindWord(extra_dictionary, word);
}

const EnglishHomographEntry* EnglishG2pResources::FindHomograph(const std::string& word) const {
  return FindWord(homographs, word);
}

// Relies on the strict order that ReadRuleWords enforced.
bool EnglishG2pResources::InRuleWords1(const std::string& word) const {
  return std::binary_search(rule_words_1.begin(), rule_words_1.end(), word);
}

bool EnglishG2pResources::InRuleWords2(const std::string& word) const {
  return std::binary_search(rule_words_2.begin(), rule_words_2.end(), word);
}

// Binary search that decodes the word at each probed position, about 19 probes for 500000 entries.
// False covers both a missing word and unreadable data.
bool EnglishG2pResources::LookupCmu(const std::string& word, EnglishPronunciation* out) const {
  if (!out || word.empty() || !data)
    return false;
  size_t low = 0;
  size_t high = cmu_positions.size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    const size_t position = cmu_positions[middle];
    // Without this the unsigned subtraction below could wrap to a huge length.
    if (position > data->size())
      return false;
    ResourceByteReader reader;
    reader.Init(data, position, data->size() - position);
    std::string entry_word;
    uint16_t count = 0;
    if (!reader.ReadLengthPrefixedString(&entry_word) || !reader.ReadU16(&count) || count == 0 ||
        count > kMaxPronunciations)
      return false;
    const int order = entry_word.compare(word);
    if (order > 0) {
      high = middle;
    } else if (order < 0) {
      low = middle + 1;
    } else {
      // The reader now stands behind the count, at the first pronunciation. That one is returned,
      // and further ones of the same word are ignored.
      return ReadPronunciation(&reader, out);
    }
  }
  return false;
}

// Returns 0 or -1. Everything is built in a local object and checked as a whole before the target
// sees it.
int EnglishResourcePack::Load(EnglishG2pResources* target, const CommonResourcePack& pack) {
  EnglishG2pResources loaded;
  const uint32_t kOrder[] = {kEnglishManifest,         kEnglishUnicodeMap,  kEnglishPronunciations,
                             kEnglishHomographs,       kEnglishSimpleRules, kEnglishCmuDict,
                             kEnglishOovModel,         kEnglishUserDict,    kEnglishExtraDict,
                             kEnglishTextNormalization};
  for (uint32_t id : kOrder) {
    CommonResourceSection section;
    if (!pack.FindSection(id, &section)) {
      // A pack may leave out the user and extra dictionaries; their lists then stay empty. An
      // absent section of another kind ends the load.
      if (id == kEnglishUserDict || id == kEnglishExtraDict)
        continue;
      OFFLINE_TTS_LOG(kOfflineLogError,
                      "invalid common_resources.pack: required English section is absent");
      return -1;
    }
    const ResourceByteReader reader = section.Reader();
    int result = 0;
    switch (id) {
      case kEnglishManifest:
        result = ReadManifest(reader);
        break;
      case kEnglishUnicodeMap:
        result = ReadUnicodeMap(reader, &loaded.unicode_map);
        break;
      case kEnglishPronunciations:
        result = ReadDictionary(reader, &loaded.pronunciations);
        break;
      case kEnglishHomographs:
        result = ReadHomographs(reader, &loaded.homographs);
        break;
      case kEnglishSimpleRules: {
        // One copy serves both lists, so the second call goes on where the first stopped.
        ResourceByteReader lists = reader;
        result = ReadRuleWords(&lists, &loaded.rule_words_1);
        if (result == 0)
          result = ReadRuleWords(&lists, &loaded.rule_words_2);
        if (result == 0 && !lists.AtEnd())
          result = Fail("simple rules have trailing data");
        break;
      }
      case kEnglishCmuDict:
        // The positions mean nothing without these bytes, so they are kept with the resources for
        // CmuIdsValid and LookupCmu.
        loaded.data = section.data;
        result = ReadCmu(reader, &loaded.cmu_positions);
        break;
      case kEnglishOovModel:
        result = ReadOovModel(reader, &loaded);
        break;
      case kEnglishUserDict:
        result = ReadDictionary(reader, &loaded.user_dictionary);
        break;
      case kEnglishExtraDict:
        result = ReadDictionary(reader, &loaded.extra_dictionary);
        break;
      case kEnglishTextNormalization:
        result = ReadTextNormalization(reader, &loaded.text_normalization);
        break;
    }
    if (result != 0)
      return result;
  }

  // Cannot run inside the loop: the pronunciation, homograph and CMU sections are read before the
  // model section that supplies the vocabulary.
  const size_t vocabulary = loaded.oov_phonemes.size();
  if (!EntriesValid(loaded.pronunciations, vocabulary) ||
      !EntriesValid(loaded.user_dictionary, vocabulary) || !CmuIdsValid(loaded, vocabulary) ||
      !EntriesValid(loaded.extra_dictionary, vocabulary))
    return Fail("pronunciation contains an invalid phoneme ID");
  for (const EnglishHomographEntry& homograph : loaded.homographs) {
    if (!IdsValid(homograph.first, vocabulary) || !IdsValid(homograph.second, vocabulary))
      return Fail("homograph pronunciation contains an invalid phoneme ID");
  }

  // Set before the swap, so the target gets content and flag together. EnglishTextNormalizer
  // refuses resources without it.
  loaded.loaded = true;
  // The former contents move into the local object and are destroyed on return, which invalidates
  // pointers that earlier lookups gave out.
  std::swap(*target, loaded);
  OFFLINE_TTS_LOG(kOfflineLogInfo,
                  "Loaded English G2P resources: %zu CMU entries, %zu homographs, %zu user "
                  "entries, %zu text normalization rules",
                  target->cmu_positions.size(), target->homographs.size(),
                  target->user_dictionary.size(), target->text_normalization.size());
  return 0;
}

}  // namespace sonaric
