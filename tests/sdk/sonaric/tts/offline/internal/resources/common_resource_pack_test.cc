/*
 * Checks which pack files CommonResourcePack accepts and what it logs for the others. Recipes go
 * through PackFiles to a Python builder that writes the files into a temporary directory; LoadPack
 * then loads one and hands back the result with the last log line. The key slot is state shared by
 * the whole process: packs are built with the default slot, so a test that changes it must restore
 * it before the next load. The later tests cover section lookup, the lifetime of section data and
 * images handed over without a file.
 */
#include "sdk/sonaric/tts/offline/internal/resources/common_resource_pack.h"

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/base/files/temp_dir.h"
#include "tests/sdk/sonaric/tts/offline/offline_log_lines.h"
#include "tests/support/command_output.h"

namespace sonaric {
namespace {

// Gives 16 lower-case digits, high half of each byte first (0x0a becomes "0a"), the form in which
// the seeds go on the builder's command line.
std::string Hex(const std::array<uint8_t, 8>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

// Pack files made by the test's builder with the default key slot.
class PackFiles {
 public:
  // The paths of files built from |recipes| (see pack_builder.py), in one
  // run of the builder.
  std::vector<std::string> Build(const std::vector<std::string>& recipes) {
    std::vector<std::string> paths;
    // The builder reads a JSON list of path and recipe pairs, such as [["<dir>/pack0.bin", {}],
    // ["<dir>/pack1.bin", {"folders": 3}]]. A recipe is pasted in unquoted, so it must itself be
    // valid JSON.
    std::string list = "[";
    for (const std::string& recipe : recipes) {
      // The counter runs on over calls of Build, so a later batch does not overwrite an earlier
      // one. The paths keep the order of the recipes, which lets callers match them by index.
      paths.push_back(dir_.Child("pack" + std::to_string(count_++) + ".bin").value());
      list += (list.size() > 1 ? ", [\"" : "[\"") + paths.back() + "\", " + recipe + "]";
    }
    list += "]";
    const ResourceKeySlot slot = DefaultResourceKeySlot(kCommonResourceKeySlot);
    // Starts as a failure, so a command that never reports a code is not taken for a success.
    int exit_code = -1;
    test_support::RunCommand(test_support::PythonPath() +
                                 " " MIRAVA_TEST_SOURCE_DIR
                                 "/tests/sdk/sonaric/tts/offline/resources/pack_builder.py " +
                                 Hex(slot.key_seed) + " " + Hex(slot.nonce_seed),
                             list, &exit_code);
    // An EXPECT, as gtest's ASSERT macros cannot be used in a function that returns a value. The
    // paths are returned even if the builder failed.
    EXPECT_EQ(0, exit_code) << list;
    return paths;
  }
  std::string Build(const std::string& recipe) {
    return Build(std::vector<std::string>{recipe})[0];
  }
  // Only forms a path in the same directory; the file is not created.
  std::string Path(const std::string& name) const { return dir_.Child(name).value(); }

 private:
  files_test::TempDir dir_;
  int count_ = 0;
};

// 0, or -1 with the last message in |error|.
int LoadPack(const std::string& path, std::string* error, CommonResourcePack* pack = nullptr) {
  // Used when the caller wants just the result. The log capture covers this single Load, so the
  // message cannot stem from an earlier one.
  CommonResourcePack local;
  offline_test::OfflineLogLines log;
  const int result = (pack ? pack : &local)->Load(path);
  *error = log.Last();
  return result;
}

// Damages one property of the container per row. The archive and cipher stay readable, so the
// errors are those of the container checks and not the decryption message.
TEST(CommonResourcePackTest, ContainerRules) {
  PackFiles files;
  // Every section one byte, so that a directory of 19 entries no longer
  // fits in front of them.
  std::string one_byte_sections = "\"sections\": {";
  // With three sections dropped, 16 are left: the manifest and the 15 listed here. The header of
  // that case still claims 19 entries, three more than there are.
  for (const char* id :
       {"0x10001", "0x10002", "0x10003", "0x10004", "0x10005", "0x10006", "0x10007", "0x20001",
        "0x20002", "0x20003", "0x20004", "0x20005", "0x20006", "0x20007", "0x2000a"})
    one_byte_sections += std::string(id[0] == '0' && one_byte_sections.back() != '{' ? ", " : "") +
                         "\"" + id + "\": \"00\"";
  one_byte_sections += "}";
  struct Case {
    const char* name;
    // Ids in "drop" and "entries" are decimal, since JSON has no hex numbers: 65540 is 0x10004,
    // 65544 is 0x10008, 131080 is 0x20008 and 196609 is 0x30001. The keys of "entries" are
    // positions in the directory counted from 0, so "18" is the last of 19.
    std::string recipe;
    const char* message;  // "" when it loads
  };
  const std::string kDecrypt = "failed to decrypt common resources: ";
  const Case kCases[] = {
      {"all 19 sections", "{}", ""},
      {"the optional sections absent", "{\"drop\": [65544, 131080, 131081]}", ""},
      {"stored, not deflated", "{\"compress\": false}", ""},
      {"folder entries are skipped", "{\"folders\": 3}", ""},
      {"1,024 entries", "{\"folders\": 1023}", ""},
      {"a required section absent", "{\"drop\": [65540]}",
       "invalid common_resources.pack: required section set mismatch"},
      {"magic", "{\"header\": {\"magic\": \"COMNRES2\"}}",
       "invalid common_resources.pack: header mismatch"},
      {"version", "{\"header\": {\"version\": 2}}",
       "invalid common_resources.pack: header mismatch"},
      {"header size", "{\"header\": {\"header_size\": 33}}",
       "invalid common_resources.pack: header mismatch"},
      {"20 sections", "{\"header\": {\"section_count\": 20}}",
       "invalid common_resources.pack: header mismatch"},
      {"15 sections", "{\"header\": {\"section_count\": 15}}",
       "invalid common_resources.pack: header mismatch"},
      {"entry size", "{\"header\": {\"entry_size\": 31}}",
       "invalid common_resources.pack: header mismatch"},
      {"one byte after the image", "{\"extra_bytes\": 1}",
       "invalid common_resources.pack: header mismatch"},
      {"directory past the sections",
       "{\"drop\": [65544, 131080, 131081], \"header\": {\"section_count\": 19}, " +
           one_byte_sections + "}",
       "invalid common_resources.pack: section directory is truncated"},
      {"a gap before the second section", "{\"entries\": {\"1\": {\"offset_delta\": 1}}}",
       "invalid common_resources.pack: invalid section directory entry"},
      {"an unknown id", "{\"entries\": {\"3\": {\"id\": 196609}}}",
       "invalid common_resources.pack: invalid section directory entry"},
      {"entry version", "{\"entries\": {\"2\": {\"entry_version\": 0}}}",
       "invalid common_resources.pack: invalid section directory entry"},
      {"an empty section", "{\"entries\": {\"18\": {\"size\": 0}}}",
       "invalid common_resources.pack: invalid section directory entry"},
      {"a section past the end", "{\"entries\": {\"18\": {\"size\": 1000}}}",
       "invalid common_resources.pack: invalid section directory entry"},
      {"reserved", "{\"entries\": {\"0\": {\"reserved\": 1}}}",
       "invalid common_resources.pack: invalid section directory entry"},
      {"the ignored field", "{\"entries\": {\"0\": {\"ignored\": 7}}}", ""},
      {"a section twice", "{\"entries\": {\"1\": {\"id\": 1}}}",
       "invalid common_resources.pack: duplicate section"},
      {"the last section short", "{\"entries\": {\"18\": {\"size\": 4}}}",
       "invalid common_resources.pack: required section set mismatch"},
      {"manifest text", "{\"sections\": {\"1\": \"0100000078010000007a\"}}",
       "invalid common_resources.pack: manifest mismatch"},
  };
  std::vector<std::string> recipes;
  for (const Case& c : kCases)
    recipes.push_back(c.recipe);
  // One run of the builder makes all the files, which saves starting Python for each row.
  const std::vector<std::string> paths = files.Build(recipes);
  for (size_t i = 0; i < recipes.size(); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    std::string error;
    // A message that is not empty starts with a nonzero character, which selects -1 as the
    // expected result.
    EXPECT_EQ(*c.message ? -1 : 0, LoadPack(paths[i], &error));
    if (*c.message) {
      EXPECT_EQ(c.message, error);
    }
  }
}

// Failures at this level share one message that names the path, whatever the cause.
TEST(CommonResourcePackTest, ArchiveAndCipherRules) {
  PackFiles files;
  // The last recipe must stay the valid one: the loop stops before it, and the key check below
  // uses its file. The 1,024 folders plus the pack itself make 1,025 entries, one more than the
  // largest archive ContainerRules loads.
  const std::vector<std::string> kRecipes = {
      "{\"flip\": 40}",
      "{\"flip\": 0}",
      "{\"files\": [\"pack.bin\", \"other.bin\"]}",
      "{\"files\": [\"../pack.bin\"]}",
      "{\"files\": [\"/pack.bin\"]}",
      "{\"files\": [\"a/./pack.bin\"]}",
      "{\"files\": []}",
      "{\"encrypted\": true}",
      "{\"folders\": 1024}",
      "{\"wrapper\": false}",
      "{}",
  };
  const std::vector<std::string> paths = files.Build(kRecipes);
  for (size_t i = 0; i + 1 < kRecipes.size(); ++i) {
    SCOPED_TRACE(kRecipes[i]);
    const std::string& path = paths[i];
    std::string error;
    EXPECT_EQ(-1, LoadPack(path, &error));
    EXPECT_EQ("failed to decrypt common resources: " + path, error);
  }

  // Another key.
  const std::string& valid = paths.back();
  ResourceKeySlot other = DefaultResourceKeySlot(kCommonResourceKeySlot);
  // Flipping a single bit of the seed is enough to make the file unreadable.
  other.key_seed[0] ^= 1;
  SetResourceKeySlot(kCommonResourceKeySlot, other);
  std::string error;
  EXPECT_EQ(-1, LoadPack(valid, &error));
  // Must come before any further load, since the slot applies to the whole process. Only EXPECT
  // checks stand between the change and this line, so a failed check cannot skip it.
  SetResourceKeySlot(kCommonResourceKeySlot, DefaultResourceKeySlot(kCommonResourceKeySlot));
  // The same file loads again, which shows that the key alone caused the failure.
  EXPECT_EQ(0, LoadPack(valid, &error));

  // Files too short to hold a tag, missing, and far larger than an image can
  // be (sparse: never read).
  const std::string short_file = files.Path("short.bin");
  files_test::WriteText(base::FilePath(short_file), std::string(16, 'x'));
  const std::string huge = files.Path("huge.bin");
  FILE* file = fopen(huge.c_str(), "wb");
  ASSERT_NE(nullptr, file);
  fclose(file);
  // Extends the empty file to 200 MiB (209,715,200 bytes) without writing any data.
  ASSERT_EQ(0, truncate(huge.c_str(), (200ll << 20)));
  for (const std::string& path : {short_file, files.Path("absent.bin"), huge}) {
    EXPECT_EQ(-1, LoadPack(path, &error));
    EXPECT_EQ("failed to decrypt common resources: " + path, error);
  }
  // An empty path gets a message of its own instead of the decryption one.
  EXPECT_EQ(-1, LoadPack("", &error));
  EXPECT_EQ("common resource pack path must not be empty", error);
}

TEST(CommonResourcePackTest, SectionsAndReload) {
  PackFiles files;
  // Replaces one optional section by three known bytes; it is the one looked up below as
  // kEnglishUserDict.
  const std::string path = files.Build("{\"sections\": {\"0x20008\": \"0a0b0c\"}}");
  CommonResourcePack pack;
  CommonResourceSection section;
  // Before any load a lookup simply finds nothing.
  EXPECT_FALSE(pack.FindSection(kPackManifest, &section));
  std::string error;
  ASSERT_EQ(0, LoadPack(path, &error, &pack));
  EXPECT_EQ(19u, pack.directory().size());
  ASSERT_TRUE(pack.FindSection(kEnglishUserDict, &section));
  EXPECT_EQ(3u, section.size);
  ResourceByteReader reader = section.Reader();
  uint8_t a, b, c;
  ASSERT_TRUE(reader.ReadU8(&a) && reader.ReadU8(&b) && reader.ReadU8(&c));
  EXPECT_EQ(0x0a, a);
  EXPECT_EQ(0x0c, c);
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_FALSE(pack.FindSection(0x30000, &section));
  // The section still described the dictionary from the lookup above, so a failed lookup has to
  // clear it rather than leave the old data in place.
  EXPECT_EQ(nullptr, section.data);
  EXPECT_FALSE(pack.FindSection(kPackManifest, nullptr));
  // Loaded: the file is not read again.
  ASSERT_EQ(0, unlink(path.c_str()));
  EXPECT_EQ(0, pack.Load(path));
  // A section keeps the image alive after the pack is gone.
  ASSERT_TRUE(pack.FindSection(kEnglishUserDict, &section));
  pack = CommonResourcePack();
  // A fresh reader is needed, as the earlier one has already reached its end.
  reader = section.Reader();
  ASSERT_TRUE(reader.ReadU8(&a));
  EXPECT_EQ(0x0a, a);
}

// Hands images over directly, without file or cipher. An empty image and one of 31 zero bytes get
// different messages, and the short one is reported as truncated before its contents are judged.
TEST(CommonResourcePackTest, ImagesTooShort) {
  offline_test::OfflineLogLines log;
  CommonResourcePack pack;
  EXPECT_EQ(-1, pack.LoadImage(std::make_shared<ResourceBytes>()));
  EXPECT_EQ("common resource pack data must not be empty", log.Last());
  EXPECT_EQ(-1, pack.LoadImage(std::make_shared<ResourceBytes>(31, 0)));
  EXPECT_EQ("invalid common_resources.pack: header is truncated", log.Last());
  // Failed loads must not leave the pack marked as loaded.
  EXPECT_FALSE(pack.loaded());
}

}  // namespace
}  // namespace sonaric
