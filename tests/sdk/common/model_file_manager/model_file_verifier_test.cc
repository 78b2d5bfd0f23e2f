/*
 * Checks which model folders the verifier accepts, by building signed folders and then spoiling
 * them in one way at a time. Verify() returns just true or false, so the table also names a piece
 * of the expected log line; that shows a folder was refused for the intended reason and not for an
 * earlier one. Separate tests cover missing folders, a different publisher key, unlisted files and
 * the rule for file names. The folders are signed with the test environment's key, which must be
 * the one in force for a valid folder to pass.
 */
#include "sdk/common/model_file_manager/model_file_verifier.h"

#include <stdio.h>

#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "gtest/gtest.h"
#include "tests/mirava_base/logger/hilog_lines.h"
#include "tests/sdk/common/model_file_manager/model_test_support.h"

namespace {

using logger_test::HilogLines;

// One file lies at the top and one in a subfolder, so signed names with a slash are covered. The
// second is 3004 bytes long, which puts the byte flipped at offset 1000 well inside it.
const std::map<std::string, std::string> kFiles = {
    {"model.param", "7767517\nlayers\n"},
    {"weights/model.bin", std::string(3000, '\x5a') + "tail"},
};

// Append mode keeps the signed content and adds bytes after it.
void Append(const std::string& path, const std::string& bytes) {
  FILE* file = fopen(path.c_str(), "ab");
  ASSERT_NE(file, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), file);
  fclose(file);
}

// Changes one bit and leaves the length alone, so the digest is what must notice: 0x5a becomes
// 0x5b. Opening with r+b avoids truncating the file.
void FlipByte(const std::string& path, long offset) {
  FILE* file = fopen(path.c_str(), "r+b");
  ASSERT_NE(file, nullptr);
  fseek(file, offset, SEEK_SET);
  const int byte = fgetc(file);
  // Reading moved the position on by one, so it is set back to overwrite the same byte; C also
  // requires a seek between a read and a write on one stream.
  fseek(file, offset, SEEK_SET);
  fputc(byte ^ 1, file);
  fclose(file);
}

// Replaces the file's old content with exactly this many bytes, for the size limits of sign.dat.
void WriteSize(const std::string& path, size_t size) {
  std::string data(size, '\x0a');
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  fwrite(data.data(), 1, data.size(), file);
  fclose(file);
}

// Each case makes a folder signed for "2.0", changes it, verifies it against
// |expected| and looks for |line| among the log lines.
struct Case {
  const char* name;
  // Passed on while the folder is being signed, whereas change edits the folder afterwards.
  std::vector<std::string> sign_options;
  // Null leaves the folder as it was signed.
  void (*change)(const std::string& folder);
  const char* expected;
  bool result;
  // Null means that no log line containing "failed" may appear.
  const char* line;
};

// The size cases sit on either side of the limit: 5242880 bytes (5 * 1024 * 1024) are refused by
// size, while 5242879 are read and fail in decoding. In "changed version text" the expected
// version is 2.5 as well, so the version check passes and the signature has to catch the change.
const Case kCases[] = {
    {"valid", {}, nullptr, "2.0", true, nullptr},
    {"empty expected version", {}, nullptr, "", true, nullptr},
    {"another expected version",
     {},
     nullptr,
     "2.1",
     false,
     "check version failed, version: 2.0 expect:2.1"},
    {"0-byte sign.dat",
     {},
     [](const std::string& f) { WriteSize(f + "/sign.dat", 0); },
     "2.0",
     false,
     "invalid file, path: "},
    {"5 MiB sign.dat",
     {},
     [](const std::string& f) { WriteSize(f + "/sign.dat", 5242880); },
     "2.0",
     false,
     "file_size: 5242880"},
    {"largest sign.dat is read and decoded",
     {},
     [](const std::string& f) { WriteSize(f + "/sign.dat", 5242879); },
     "2.0",
     false,
     "decode pb failed"},
    {"no sign.dat",
     {},
     [](const std::string& f) { remove((f + "/sign.dat").c_str()); },
     "2.0",
     false,
     "open file failed, path: "},
    {"no file entry", {"--no-files"}, nullptr, "2.0", false, "decode pb failed, no file info."},
    {"digest as hex text",
     {"--digest-hex"},
     nullptr,
     "2.0",
     false,
     "check md5 failed, file_name: model.param"},
    {"one changed byte",
     {},
     [](const std::string& f) { FlipByte(f + "/weights/model.bin", 1000); },
     "2.0",
     false,
     "check md5 failed, file_name: weights/model.bin"},
    {"changed version text",
     {"--written-version", "2.5"},
     nullptr,
     "2.5",
     false,
     "verify signature failed, path: "},
    {"renamed file",
     {},
     [](const std::string& f) {
       // sign.dat still lists model.param, so the verifier looks for a name that is gone.
       rename((f + "/model.param").c_str(), (f + "/model2.param").c_str());
     },
     "2.0",
     false,
     "open file failed, path: "},
    {"DER signature plus one byte",
     {"--sig-extra-byte"},
     nullptr,
     "2.0",
     false,
     "verify signature failed, path: "},
    {"undecodable bytes",
     {},
     [](const std::string& f) { Append(f + "/sign.dat", "\xff"); },
     "2.0",
     false,
     "decode pb failed, invalid data."},
    {"signed name with ..",
     {"--name", "../outside.bin"},
     nullptr,
     "2.0",
     false,
     "invalid file name, file_name: ../outside.bin"},
    {"signed absolute name",
     {"--name", "/etc/hostname"},
     nullptr,
     "2.0",
     false,
     "invalid file name, file_name: /etc/hostname"},
    {"signed name with .",
     {"--name", "./model.param"},
     nullptr,
     "2.0",
     false,
     "invalid file name, file_name: ./model.param"},
};

TEST(ModelFileVerifierTest, Cases) {
  model_test::ModelTestEnvironment env;
  ModelFileVerifier verifier;
  // What lies beside the folder: a name with ".." must not reach it.
  const std::string outside = env.root() + "/cases/outside.bin";
  int index = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A numbered folder for each case keeps one case's damage away from the next.
    const std::string folder = env.root() + "/cases/" + std::to_string(index++);
    model_test::MakeModelFolder(folder, kFiles, env.key_path(), "2.0", c.sign_options);
    if (c.change)
      c.change(folder);
    // Seen from cases/N, the signed name ../outside.bin leads to this file. It exists, so the
    // refusal must come from the name and not from a failed open.
    base::WriteFile(base::FilePath(outside), "", 0);
    HilogLines log;
    EXPECT_EQ(verifier.Verify(base::FilePath(folder), c.expected), c.result);
    if (c.line)
      EXPECT_FALSE(log.With(c.line).empty()) << c.line;
    else
      EXPECT_TRUE(log.With("failed").empty());
  }
}

TEST(ModelFileVerifierTest, MissingFolderAndForeignKey) {
  model_test::ModelTestEnvironment env;
  ModelFileVerifier verifier;
  const std::string folder = env.root() + "/valid";
  model_test::MakeModelFolder(folder, kFiles, env.key_path(), "2.0");
  {
    // A path that does not exist and an empty path end in the same message, hence two lines.
    HilogLines log;
    EXPECT_FALSE(verifier.Verify(base::FilePath(env.root() + "/none"), "2.0"));
    EXPECT_FALSE(verifier.Verify(base::FilePath(), "2.0"));
    EXPECT_EQ(log.With("path not exists, path: ").size(), 2u);
  }
  // Signed by the test's key: the built-in publisher key refuses it.
  SetModelPublisherKey(DefaultModelPublisherKey());
  // The folder is made like the "valid" case, which passes, so the key is the one difference.
  EXPECT_FALSE(verifier.Verify(base::FilePath(folder), "2.0"));
}

// Files that sign.dat does not list (the downloaded archive among them) are
// not looked at.
TEST(ModelFileVerifierTest, UnlistedFilesAreIgnored) {
  model_test::ModelTestEnvironment env;
  const std::string folder = env.root() + "/valid";
  model_test::MakeModelFolder(folder, kFiles, env.key_path(), "2.0");
  // Written after signing, so neither extra file has an entry in sign.dat.
  base::WriteFile(base::FilePath(folder + "/extra.zip"), "zip", 3);
  base::WriteFile(base::FilePath(folder + "/notes.txt"), "notes", 5);
  EXPECT_TRUE(ModelFileVerifier().Verify(base::FilePath(folder), "2.0"));
}

// The table fits one rule: split at each slash, no piece may be empty, "." or "..". So "..a"
// passes as a whole piece, while "/abs", "a//b" and "a/" each contain an empty one.
TEST(ModelFileVerifierTest, SafeNames) {
  struct NameCase {
    const char* name;
    bool safe;
  };
  const NameCase kNames[] = {
      {"model.bin", true}, {"a/b/c.bin", true}, {"..a", true},  {"", false},
      {"/abs", false},     {"a/../b", false},   {"..", false},  {"./a", false},
      {"a//b", false},     {"a/", false},       {"a/.", false},
  };
  for (const NameCase& c : kNames)
    EXPECT_EQ(IsSafeModelFileName(c.name), c.safe) << c.name;
}

}  // namespace
