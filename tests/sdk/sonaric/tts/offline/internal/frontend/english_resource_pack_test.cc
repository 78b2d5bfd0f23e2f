/*
 * Checks the loader of the English sections of a resource pack and the lookups on what it loads.
 * The test builder writes pack images, LoadImage reads the container, and
 * EnglishResourcePack::Load then parses the sections into an EnglishG2pResources. Damaged variants
 * must each give a set message and leave the caller's resources alone. Valid packs are checked
 * entry by entry, first with small tables and then with a full pronunciation lexicon. Expected
 * pronunciations are compared as ids, which are indices into the phoneme vocabulary of the pack.
 */
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/sonaric/tts/offline/internal/frontend/english_g2p_resources.h"
#include "sdk/sonaric/tts/offline/internal/resources/common_resource_pack.h"
#include "tests/base/files/temp_dir.h"
#include "tests/sdk/sonaric/tts/offline/offline_log_lines.h"
#include "tests/sdk/sonaric/tts/offline/pack_images.h"
#include "tests/support/command_output.h"

namespace sonaric {
namespace {

// Pack images (not enciphered) written by the test builder, one per English
// variant, in one run of the builder.
std::vector<std::shared_ptr<const ResourceBytes>> BuildImages(
    const std::vector<std::string>& variants) {
  // One recipe per variant in the given order, so image i belongs to variant i; MalformedSections
  // depends on that.
  std::vector<std::string> recipes;
  for (const std::string& variant : variants)
    recipes.push_back("{\"raw\": true, \"english\": \"" + variant + "\"}");
  return offline_test::BuildPackImages(recipes);
}

// Ids of ARPAbet symbols in the model's phoneme vocabulary.
EnglishPronunciation Ids(const EnglishG2pResources& resources, const std::string& symbols) {
  // An id is the index of the symbol in oov_phonemes. Looking it up by name keeps the expected
  // values right if the order of the vocabulary changes. A symbol that is not in the vocabulary
  // adds no id.
  EnglishPronunciation ids;
  std::istringstream in(symbols);
  std::string symbol;
  while (in >> symbol) {
    for (size_t i = 0; i < resources.oov_phonemes.size(); ++i) {
      if (resources.oov_phonemes[i] == symbol)
        ids.push_back(static_cast<uint16_t>(i));
    }
  }
  return ids;
}

TEST(EnglishResourcePackTest, MalformedSections) {
  struct Case {
    const char* variant;
    const char* message;
  };
  // Tables must be sorted and a section must end with its last entry, so entries out of order and
  // leftover bytes are refused just as truncated data is. Several variants share one message, for
  // example the four on an unsorted or overlong pronunciation dictionary, so a failing row is
  // identified by the variant name in the trace. The rows about phoneme ids concern entries that
  // can be read but refer to an id that a pronunciation may not use.
  const Case kCases[] = {
      {"manifest", "manifest mismatch"},
      {"manifest trailing", "manifest mismatch"},
      {"unicode count", "invalid Unicode mapping count"},
      {"unicode below 128", "invalid or unsorted Unicode mapping"},
      {"unicode unsorted", "invalid or unsorted Unicode mapping"},
      {"unicode replacement", "Unicode mapping replacement is outside the allowed domain"},
      {"unicode trailing", "Unicode mapping has trailing data"},
      {"dictionary count", "invalid pronunciation dictionary count"},
      {"dictionary entry", "truncated pronunciation dictionary entry"},
      {"dictionary zero pronunciations", "truncated pronunciation dictionary entry"},
      {"dictionary sequence", "invalid pronunciation sequence"},
      {"dictionary sequence too long", "invalid pronunciation sequence"},
      {"dictionary unsorted", "pronunciation dictionary is unsorted or has trailing data"},
      {"dictionary word", "pronunciation dictionary is unsorted or has trailing data"},
      {"dictionary trailing", "pronunciation dictionary is unsorted or has trailing data"},
      {"user dictionary unsorted", "pronunciation dictionary is unsorted or has trailing data"},
      {"homograph count", "invalid homograph count"},
      {"homograph choice", "invalid or unsorted homograph entry"},
      {"homograph trailing", "homograph section has trailing data"},
      {"rule count", "invalid rule word count"},
      {"rule word", "invalid or unsorted rule word"},
      {"rule trailing", "simple rules have trailing data"},
      {"cmu count", "invalid CMU dictionary count"},
      {"cmu entry", "invalid or unsorted CMU entry"},
      {"cmu pronunciation", "invalid CMU pronunciation"},
      {"cmu trailing", "CMU dictionary has trailing data"},
      {"cmu second pronunciation id 3", "pronunciation contains an invalid phoneme ID"},
      {"oov grapheme count", "invalid OOV grapheme count"},
      {"oov graphemes truncated", "truncated OOV grapheme vocabulary"},
      {"oov phoneme count", "invalid OOV phoneme count"},
      {"oov phonemes truncated", "truncated OOV phoneme vocabulary"},
      {"oov tensor count", "invalid OOV tensor count"},
      {"oov tensor rank", "invalid OOV tensor header"},
      {"oov tensor dimension", "invalid OOV tensor dimensions"},
      {"oov tensor elements", "invalid OOV tensor element count"},
      {"oov tensor data", "truncated OOV tensor data"},
      {"oov trailing", "OOV section has trailing data"},
      {"oov vocabulary", "OOV vocabulary or tensor count mismatch"},
      {"oov graphemes", "OOV grapheme vocabulary mismatch"},
      {"oov phonemes", "OOV phoneme vocabulary mismatch"},
      {"oov shape", "OOV tensor shape mismatch: fc_b"},
      {"normalization count", "invalid text normalization entry count"},
      {"normalization kind", "invalid text normalization entry"},
      {"normalization replacement", "invalid text normalization entry"},
      {"normalization unsorted", "unsorted text normalization entries"},
      {"normalization trailing", "text normalization section has trailing data"},
      {"pronunciation id", "pronunciation contains an invalid phoneme ID"},
      {"homograph id", "homograph pronunciation contains an invalid phoneme ID"},
  };
  std::vector<std::string> variants;
  for (const Case& c : kCases)
    variants.push_back(c.variant);
  const auto images = BuildImages(variants);
  for (size_t i = 0; i < variants.size(); ++i) {
    SCOPED_TRACE(kCases[i].variant);
    CommonResourcePack pack;
    // The container itself loads without complaint. The damage lies within a section and comes to
    // light when the English loader parses it.
    ASSERT_EQ(0, pack.LoadImage(images[i]));
    EnglishG2pResources resources;
    // A marker to show that Load is all or nothing: after a failure the caller's struct keeps its
    // old contents and |loaded| stays false, so a half-read set of tables cannot be taken for a
    // usable one.
    resources.rule_words_1 = {"untouched"};
    offline_test::OfflineLogLines log;
    EXPECT_EQ(-1, EnglishResourcePack::Load(&resources, pack));
    EXPECT_EQ(std::string("invalid English resource: ") + kCases[i].message, log.Last());
    EXPECT_FALSE(resources.loaded);
    EXPECT_EQ(std::vector<std::string>{"untouched"}, resources.rule_words_1);
  }
}

TEST(EnglishResourcePackTest, LookupsAnswerAsTheTables) {
  const auto images = BuildImages({"valid"});
  CommonResourcePack pack;
  ASSERT_EQ(0, pack.LoadImage(images[0]));
  EnglishG2pResources resources;
  offline_test::OfflineLogLines log;
  ASSERT_EQ(0, EnglishResourcePack::Load(&resources, pack));
  // The counts are those of the builder's small tables, so this text has to change with them.
  EXPECT_EQ(
      "Loaded English G2P resources: 12 CMU entries, 5 homographs, 1 user entries, 5 text "
      "normalization rules",
      log.Last());
  ASSERT_TRUE(resources.loaded);
  // U+2122 is the trade mark sign, which is replaced by a word. A code point without a mapping
  // gives null and not an empty string.
  ASSERT_NE(nullptr, resources.FindUnicodeMapping(0x2122));
  EXPECT_EQ("trademark", *resources.FindUnicodeMapping(0x2122));
  EXPECT_EQ(nullptr, resources.FindUnicodeMapping(0xE8));

  // The builder's tables (pack_builder.py).
  const struct {
    const char* word;
    const char* first;
  } kMain[] = {{"a", "EY1"}, {"cat", "K AE1 T"}, {"hello", "HH AH0 L OW1"}, {"world", "W ER1 L D"}};
  // An entry can hold several pronunciations, and the first is compared here; "hello" has two.
  for (const auto& entry : kMain) {
    const EnglishPronunciationEntry* found = resources.FindPronunciationEntry(entry.word);
    ASSERT_NE(nullptr, found) << entry.word;
    EXPECT_EQ(Ids(resources, entry.first), found->pronunciations[0]);
  }
  EXPECT_EQ(2u, resources.FindPronunciationEntry("hello")->pronunciations.size());
  // The CMU section below does have "cats", so null from this dictionary does not mean that the
  // word is unknown.
  EXPECT_EQ(nullptr, resources.FindPronunciationEntry("cats"));
  // The key is in lower case; the converter test reaches the same pronunciation from the text
  // "NASA".
  EXPECT_EQ(Ids(resources, "N AE1 S AH0"), resources.FindUserEntry("nasa")->pronunciations[0]);
  EXPECT_EQ(nullptr, resources.FindUserEntry("cat"));
  EXPECT_NE(nullptr, resources.FindExtraEntry("sonaric"));
  // default_choice counts from 1, so 2 selects |second|. This agrees with the converter test,
  // where "read" by itself gives R EH1 D and the other reading needs a word from the first rule
  // list before it.
  const EnglishHomographEntry* read = resources.FindHomograph("read");
  ASSERT_NE(nullptr, read);
  EXPECT_EQ(Ids(resources, "R EH1 D"), read->second);
  EXPECT_EQ("VBD", read->tag);
  EXPECT_EQ(2, read->default_choice);
  EXPECT_TRUE(resources.InRuleWords1("we"));
  EXPECT_FALSE(resources.InRuleWords1("the"));
  EXPECT_TRUE(resources.InRuleWords2("the"));

  // The absent words lie close to present ones: "ca" is the start of "cat", "catss" is "cats" with
  // a letter more, "aa" sorts right after "a", and "zzz" sorts after all the present words listed.
  // A search that accepted a partial match or ran off the end of the table would show here. "a" is
  // AH0 in this section but EY1 in the main dictionary, the readings of the article and of the
  // letter.
  const struct {
    const char* word;
    const char* pronunciation;  // null: absent
  } kCmu[] = {{"cat", "K AE1 T"},
              {"cats", "K AE1 T S"},
              {"jump", "JH AH1 M P"},
              {"jumped", "JH AH1 M P T"},
              {"o'clock", "AH0 K L AA1 K"},
              {"x-ray", "EH1 K S R EY2"},
              {"ca", nullptr},
              {"catss", nullptr},
              {"", nullptr},
              {"zzz", nullptr},
              {"a", "AH0"},
              {"want", "W AA1 N T"},
              {"aa", nullptr}};
  for (const auto& entry : kCmu) {
    SCOPED_TRACE(entry.word);
    EnglishPronunciation ids;
    EXPECT_EQ(entry.pronunciation != nullptr, resources.LookupCmu(entry.word, &ids));
    // The ids are compared after a hit; nothing is required of them after a miss.
    if (entry.pronunciation) {
      EXPECT_EQ(Ids(resources, entry.pronunciation), ids);
    }
  }
  // The values are stored flat, so their number must be the product of the shape: 768 x 256 =
  // 196,608.
  ASSERT_EQ(12u, resources.oov_tensors.size());
  EXPECT_EQ((std::vector<int32_t>{768, 256}), resources.oov_tensors[1].shape);
  EXPECT_EQ(768u * 256u, resources.oov_tensors[1].values.size());
}

TEST(EnglishResourcePackTest, OptionalDictionariesAndMissingSections) {
  files_test::TempDir dir;
  // A JSON list of output paths and recipes. The first recipe drops sections 131080 and 131081,
  // the user and the extra dictionary, which a pack may do without.
  std::string list =
      "[[\"" + dir.Child("optional").value() +
      "\", {\"raw\": true, \"english\": \"valid\", \"drop\": [131080, 131081]}], [\"" +
      dir.Child("required").value() +
      "\", {\"raw\": true, \"english\": \"valid\", \"sections\": {\"0x20005\": \"\"}}]]";
  int exit_code = -1;
  test_support::RunCommand(test_support::PythonPath() +
                               " " MIRAVA_TEST_SOURCE_DIR
                               "/tests/sdk/sonaric/tts/offline/resources/pack_builder.py 00 00",
                           list, &exit_code);
  ASSERT_EQ(0, exit_code);
  std::ifstream in(dir.Child("optional").value(), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string data = bytes.str();
  CommonResourcePack pack;
  ASSERT_EQ(0, pack.LoadImage(std::make_shared<const ResourceBytes>(data.begin(), data.end())));
  EnglishG2pResources resources;
  offline_test::OfflineLogLines log;
  // With both sections gone the load still succeeds, and the two dictionaries come out empty
  // instead of causing an error.
  ASSERT_EQ(0, EnglishResourcePack::Load(&resources, pack));
  // The space before the 0 keeps a count such as 10 from matching.
  EXPECT_NE(std::string::npos, log.Last().find(" 0 user entries"));
  EXPECT_TRUE(resources.user_dictionary.empty());
  EXPECT_TRUE(resources.extra_dictionary.empty());
  // A pack without a required English section cannot be a valid pack, so
  // the loader is shown the case through an unloaded pack.
  CommonResourcePack empty;
  EnglishG2pResources untouched;
  EXPECT_EQ(-1, EnglishResourcePack::Load(&untouched, empty));
  // The message for an absent section names the pack and has a different prefix from the one for
  // malformed sections.
  EXPECT_EQ("invalid common_resources.pack: required English section is absent", log.Last());
}

// Every entry of festlex-cmu's lexicon, and 1,000 words it lacks, looked up
// in a pack whose CMU section the builder made from it.
TEST(EnglishResourcePackTest, RealisticCmuLookups) {
  files_test::TempDir dir;
  const std::string image = dir.Child("image").value();
  const std::string table = dir.Child("table").value();
  // The pack, then the builder's reading of the lexicon: "word id id ..."
  // per entry (first pronunciation) and "? word" for each absent word.
  int exit_code = -1;
  // Each \n here becomes a real line break in the script, which Python needs before and after the
  // while loop. Within the script the separator is written as chr(10), because a real line break
  // would cut the string literal in two. The ids are indices into the builder's phoneme list, so
  // they can be compared directly with those of LookupCmu. The fixed seed makes the absent words
  // repeatable, and collecting them in a set until it holds 1,000 keeps them distinct.
  test_support::RunCommand(
      test_support::PythonPath() +
          " -c \"import sys, random; sys.path.insert(0, '" MIRAVA_TEST_SOURCE_DIR
          "/tests/sdk/sonaric/tts/offline/resources'); import pack_builder as b\n"
          "b.write(b'', b'', '" +
          image +
          "', {'raw': True, 'english': 'valid', 'realistic': True})\n"
          "t = b.festival_cmu()\n"
          "out = [w + ' ' + ' '.join(str(b.OOV_PHONEMES.index(p)) for p in t[w][0].split()) for w "
          "in t]\n"
          "r = random.Random(1); absent = set()\n"
          "while len(absent) < 1000:\n"
          "    w = ''.join(r.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(r.randint(1, "
          "12)))\n"
          "    if w not in t: absent.add(w)\n"
          "out += ['? ' + w for w in sorted(absent)]\n"
          "open('" +
          table + "', 'w').write(chr(10).join(out))\"",
      "", &exit_code);
  ASSERT_EQ(0, exit_code);
  std::ifstream in(image, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string data = bytes.str();
  CommonResourcePack pack;
  ASSERT_EQ(0, pack.LoadImage(std::make_shared<const ResourceBytes>(data.begin(), data.end())));
  EnglishG2pResources resources;
  ASSERT_EQ(0, EnglishResourcePack::Load(&resources, pack));
  std::ifstream lines(table);
  // Both kinds of line are counted, so that an empty or shortened table cannot pass by giving the
  // loop nothing to check.
  size_t present = 0, absent = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string word;
    fields >> word;
    EnglishPronunciation ids;
    // The question mark stands in place of the word, and the absent word itself is the next field.
    if (word == "?") {
      fields >> word;
      EXPECT_FALSE(resources.LookupCmu(word, &ids)) << word;
      ++absent;
      continue;
    }
    EnglishPronunciation expected;
    for (int id; fields >> id;)
      expected.push_back(static_cast<uint16_t>(id));
    // ASSERT stops at the first wrong entry; with EXPECT, one broken lookup could print more than
    // 100,000 failures.
    ASSERT_TRUE(resources.LookupCmu(word, &ids)) << word;
    ASSERT_EQ(expected, ids) << word;
    ++present;
  }
  // As many words were found as the pack has CMU entries, so the pack holds no entry beyond those
  // in the table. The lower bound makes sure that a full lexicon was read and not a small part of
  // one.
  EXPECT_EQ(resources.cmu_positions.size(), present);
  EXPECT_GT(present, 100000u);
  EXPECT_EQ(1000u, absent);
}

}  // namespace
}  // namespace sonaric
