/*
 * Runs DumpWriter against real files in temporary folders. A test signs a JSON config with a
 * throwaway RSA key, stores it as DEBUG in its dump folder, builds a writer on that folder and
 * then looks at the log, the stored keys and the files under "mirava_debug". Writes are carried
 * out on the low-priority queue, so a test must drain that queue before it reads files or lets the
 * writer go. The key setting and the global storage are shared between tests, which is why SetUp
 * puts both back to a known state.
 */
#include "mirava_base/dump/dump_writer.h"

#include <stdint.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "base/app_directory_table.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/dump/debug_file_key.h"
#include "mirava_base/storage/persist_storage.h"
#include "tests/base/files/temp_dir.h"
#include "tests/mirava_base/core/queue_test_util.h"
#include "tests/mirava_base/logger/hilog_lines.h"
#include "tests/support/command_output.h"

namespace mirava {
namespace {

int64_t NowSeconds() {
  return (base::Time::Now() - base::Time::UnixEpoch()).InSeconds();
}

// Makes the path one word for the shell. Nothing is escaped, so the path itself must not hold a
// single quote.
std::string Quote(const std::string& path) {
  return "'" + path + "'";
}

class DumpWriterTest : public testing::Test {
 protected:
  // Runs once, ahead of the first SetUp, so the application directories are in place before any
  // test fetches the global storage.
  static void SetUpTestSuite() {
    app_folder_ = new files_test::TempDir;
    base::AppDirectories directories;
    directories.files_dir = app_folder_->path().value();
    directories.cache_dir = app_folder_->path().value();
    base::AppDirectoryTable::GetInstance()->SetDirectories(directories);
    // The test's own key pair; the product key's private half is not ours.
    const std::string folder = Quote(app_folder_->path().value());
    // Starting from -1 makes the assertion below fail if the helper does not report an exit
    // status.
    int code = -1;
    // "test_key.pem" is the pair whose public half the writer is given; "other_key.pem" makes
    // signatures which that half must reject. A 1024-bit key gives 128-byte blocks, and PKCS#1
    // v1.5 padding takes 11 bytes of each, which leaves the 117 bytes of text that WriteDebugFile
    // puts into a piece.
    test_support::RunCommand("cd " + folder +
                                 " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024"
                                 " -out test_key.pem 2>/dev/null && openssl genpkey -algorithm RSA"
                                 " -pkeyopt rsa_keygen_bits:1024 -out other_key.pem 2>/dev/null",
                             "", &code);
    ASSERT_EQ(0, code);
    public_key_ =
        test_support::RunCommand("openssl pkey -pubout -in " + Quote(KeyPath("test_key.pem")));
    ASSERT_NE(std::string::npos, public_key_.find("BEGIN PUBLIC KEY"));
  }
  static void TearDownTestSuite() {
    DebugFileKey::SetPublicKeyPem("");
    delete app_folder_;
    app_folder_ = nullptr;
  }

  // The stored keys outlive a single test: without the removal, the forbid flag of one test or the
  // old sighting of another would decide what the next writer does.
  void SetUp() override {
    DebugFileKey::SetPublicKeyPem(public_key_);
    global_ = PersistStorage::Get(kGlobalPersistDomain);
    global_->Remove(kForbidLocalDumpingKey);
    global_->Remove(kFirstFindDumpConfigTimestampKey);
    global_->Store();
  }

  static std::string KeyPath(const char* name) { return app_folder_->path().Append(name).value(); }
  base::FilePath DebugPath() const { return dump_folder_.path().Append("DEBUG"); }

  // Signs |text| in 117-byte pieces with |key| into the DEBUG file, as the
  // tool that issues them does.
  void WriteDebugFile(const std::string& text, const char* key = "test_key.pem") {
    // Each piece becomes one 128-byte block, so 300 bytes of text split into 117, 117 and 66 and
    // give a DEBUG file of 384 bytes. The four-letter suffixes sort in the order of the text,
    // which keeps the blocks in order when the shell expands piece_*. Old pieces are removed first
    // because a test may call this repeatedly, and "exit 1" turns a failed signature into a
    // non-zero status for the whole group.
    const std::string work = Quote(dump_folder_.path().value());
    int code = -1;
    // Parenthesised: the helper redirects standard input of the last command.
    test_support::RunCommand("(cd " + work + " && rm -f piece_* DEBUG && cat > plain && " +
                                 "split -b 117 -a 4 plain piece_ && for f in piece_*; do "
                                 "openssl rsautl -sign -inkey " +
                                 Quote(KeyPath(key)) +
                                 " -in $f 2>/dev/null || exit 1; done > DEBUG"
                                 " && rm -f piece_* plain)",
                             text, &code);
    ASSERT_EQ(0, code);
  }

  // |keys| is one or more JSON members without the outer braces, for example "asr_send": true. It
  // must not be empty, or the comma before it would make the text invalid JSON.
  static std::string Config(const std::string& keys) {
    return "{\"timestamp\": " + std::to_string(NowSeconds()) + ", " + keys + "}";
  }

  // The constructor already looks for the DEBUG file and updates the stored sighting, so a test
  // must put the file and the stored keys in place before it calls this.
  std::unique_ptr<DumpWriter> MakeWriter() {
    return std::make_unique<DumpWriter>(dump_folder_.path(), GetLowPriorityDispatchQueue(),
                                        global_);
  }

  // Waits for every task the writer queued so far.
  static void Drain() {
    // The empty task goes to the queue the writer uses and is waited for, so it acts as a barrier
    // behind the tasks queued earlier.
    queue_test::RunOn(GetLowPriorityDispatchQueue().get(), [] {});
  }

  // Directory order is unspecified, so the names pass through a set; callers can then rely on
  // sorted positions. Subfolders are not searched, and a missing folder gives an empty list.
  std::vector<std::string> DumpFileNames() const {
    std::set<std::string> names;
    base::FileEnumerator enumerator(dump_folder_.path().Append("mirava_debug"), false,
                                    base::FileEnumerator::kEnumFiles);
    for (base::FilePath path = enumerator.Next(); !path.empty(); path = enumerator.Next())
      names.insert(path.BaseName().value());
    return std::vector<std::string>(names.begin(), names.end());
  }

  // The result of the read is dropped, so a file that cannot be read shows up as a mismatch in the
  // caller's comparison.
  std::string ReadDumpFile(const std::string& name) const {
    std::string contents;
    base::ReadFileToString(dump_folder_.path().Append("mirava_debug").Append(name), &contents);
    return contents;
  }

  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite, while
  // |dump_folder_| is new for each test.
  static files_test::TempDir* app_folder_;
  static std::string public_key_;
  files_test::TempDir dump_folder_;
  RefPtr<PersistStorage> global_;
};

files_test::TempDir* DumpWriterTest::app_folder_ = nullptr;
std::string DumpWriterTest::public_key_;

// The config is 255 bytes long with a ten-digit timestamp, so it splits into 117, 117 and 21
// bytes. The point can be enabled only if the blocks are joined again before the JSON is parsed.
TEST_F(DumpWriterTest, SignedDebugFileSwitchesOnNamedPointsAndPcmConverts) {
  // Long enough for three RSA blocks.
  WriteDebugFile(Config("\"asr_send\": true, \"note\": \"" + std::string(200, 'n') + "\""));
  // Created before the writer, so that lines logged during construction are caught too.
  logger_test::HilogLines lines;
  std::unique_ptr<DumpWriter> writer = MakeWriter();
  EXPECT_TRUE(writer->IsPointEnabled("asr_send"));
  EXPECT_FALSE(writer->IsPointEnabled("tts_receive"));
  EXPECT_FALSE(lines.With("Enabled dump point asr_send").empty());
  EXPECT_TRUE(lines.With("Enabled dump point tts_receive").empty());
  // SetUp removed this key, so a value here was stored by the new writer when it found the file.
  EXPECT_TRUE(global_->GetInt64(kFirstFindDumpConfigTimestampKey).has_value());

  // 0.1 s of a 440 Hz tone, 16 kHz mono, in two blocks.
  std::vector<int16_t> samples(1600);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 16000.0));
  const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
  // The 1600 samples take 3200 bytes, so each call passes half of them. Both calls share the
  // point, the suffix and the key "77" and must therefore end up in one file, one after the other.
  writer->Write("asr_send", "id_16000-1.pcm", bytes, 1600, "77");
  writer->Write("asr_send", "id_16000-1.pcm", bytes + 1600, 1600, "77");
  writer->Write("tts_receive", "x_16000-1.pcm", bytes, 1600, "77");
  Drain();
  std::vector<std::string> names = DumpFileNames();
  // One file shows two things: the second block was appended to the first file, and the point that
  // is not enabled created none.
  ASSERT_EQ(1u, names.size());
  // rfind with position 0 can match only at the start, so this is a prefix test: point name, then
  // key, then a dash.
  EXPECT_EQ(0u, names[0].rfind("asr_send77-", 0)) << names[0];
  const std::string pcm = ReadDumpFile(names[0]);
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(bytes), 3200), pcm);

  const std::string path =
      Quote(dump_folder_.path().Append("mirava_debug").Append(names[0]).value());
  int code = -1;
  // Converts the raw dump to WAV with the format its suffix names. Despite the variable's name,
  // "soxi -s" prints a count of samples: 3200 bytes at 2 bytes per sample give 1600.
  const std::string duration =
      test_support::RunCommand("sox -t raw -e signed -b 16 -r 16000 -c 1 " + path + " " + path +
                                   ".wav && soxi -s " + path + ".wav && rm " + path + ".wav",
                               "", &code);
  EXPECT_EQ(0, code);
  EXPECT_EQ("1600\n", duration);

  // A new suffix for the same key starts a second file.
  writer->Write("asr_send", "other_16000-1.pcm", bytes, 2, "77");
  Drain();
  EXPECT_EQ(2u, DumpFileNames().size());
  Drain();
}

TEST_F(DumpWriterTest, DamagedDebugFilesGiveTheTextOfTheirFullBlocksBeforeTheDamage) {
  // The first block alone is a complete config that switches "asr_send" on;
  // the second holds only white space.
  std::string head = Config("\"asr_send\": true");
  // Padding to exactly 117 bytes puts the block boundary right behind the config. The spaces after
  // the closing brace are valid JSON white space, so the first block parses with or without the
  // second.
  head.resize(117, ' ');
  // 217 bytes make two blocks, so the undamaged DEBUG file has 256 bytes.
  const std::string text = head + std::string(100, ' ');
  struct Case {
    const char* label;
    const char* key;
    const char* damage;  // shell step run in the dump folder
    bool enabled;
    const char* message;  // null: none
  };
  // Whole 128-byte blocks decide the result. A cut to 100 bytes leaves no full block; a cut to 200
  // leaves the first one and 72 spare bytes, which are ignored, as are the three appended ones.
  // The spliced file is still 256 bytes long, but its second block is made of halves of both
  // blocks and does not decrypt, so the text ends after the first. The size limit is inclusive:
  // 1048576 bytes are read, 1048577 are not.
  const Case kCases[] = {
      {"intact, other key", "other_key.pem", "true", false, "DEBUG file decrypt failed."},
      {"first block cut", "test_key.pem", "truncate -s 100 DEBUG", false,
       "DEBUG file decrypt failed."},
      {"last block cut", "test_key.pem", "truncate -s 200 DEBUG", true, nullptr},
      {"bytes appended", "test_key.pem", "printf abc >> DEBUG", true, nullptr},
      {"second block spliced", "test_key.pem",
       "head -c 128 DEBUG > d && head -c 64 DEBUG | tail -c 64 >> d && tail -c 64 DEBUG >> d && "
       "mv d DEBUG",
       true, nullptr},
      {"over 1 MiB", "test_key.pem", "truncate -s 1048577 DEBUG", false,
       "Invalid file size 1048577"},
      // Read: the zeros after the text end the decryption.
      {"exactly 1 MiB", "test_key.pem", "truncate -s 1048576 DEBUG", true, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    WriteDebugFile(text, c.key);
    int code = -1;
    // The damage is done after signing and before the writer exists. A case without damage runs
    // the shell's "true", which changes nothing.
    test_support::RunCommand("cd " + Quote(dump_folder_.path().value()) + " && " + c.damage, "",
                             &code);
    ASSERT_EQ(0, code);
    logger_test::HilogLines lines;
    std::unique_ptr<DumpWriter> writer = MakeWriter();
    EXPECT_EQ(writer->IsPointEnabled("asr_send"), c.enabled);
    // A null message skips the log check; it does not assert that the log stays silent.
    if (c.message) {
      EXPECT_FALSE(lines.With(c.message).empty());
    }
    Drain();  // the refresh IsPointEnabled queued, before |writer| goes
  }
}

// SetUp has installed the test key, so the setting must be changed before the default can be seen.
// The key size matters because the 117-byte pieces and 128-byte blocks fit a 1024-bit key.
TEST_F(DumpWriterTest, ProductKeyIsTheDefaultSetting) {
  DebugFileKey::SetPublicKeyPem("");
  EXPECT_EQ(std::string(kDefaultDebugFilePublicKeyPem), DebugFileKey::GetPublicKeyPem());
  int code = -1;
  const std::string bits = test_support::RunCommand("openssl pkey -pubin -noout -text",
                                                    kDefaultDebugFilePublicKeyPem, &code);
  EXPECT_EQ(0, code);
  EXPECT_NE(std::string::npos, bits.find("1024 bit"));
  // A file signed with our test key is not trusted by the product key.
  WriteDebugFile(Config("\"asr_send\": true"));
  std::unique_ptr<DumpWriter> writer = MakeWriter();
  EXPECT_FALSE(writer->IsPointEnabled("asr_send"));
  Drain();
}

// The old sighting is checked right after construction, without a drain, so the constructor has to
// clear it before it returns. The last check is on the folder itself: a dropped write must not
// even create it.
TEST_F(DumpWriterTest, NoDebugFileForgetsTheFirstSightingAndWritesNothing) {
  global_->SetInt64(kFirstFindDumpConfigTimestampKey, 12345);
  std::unique_ptr<DumpWriter> writer = MakeWriter();
  EXPECT_FALSE(global_->GetInt64(kFirstFindDumpConfigTimestampKey).has_value());
  const uint8_t bytes[4] = {};
  writer->Write("asr_send", "a.pcm", bytes, 4, "");
  Drain();
  EXPECT_FALSE(base::PathExists(dump_folder_.path().Append("mirava_debug")));
}

// The DEBUG file is valid and names the point, so the forbid key alone explains the empty folder.
TEST_F(DumpWriterTest, ForbidKeyStopsEveryWrite) {
  WriteDebugFile(Config("\"asr_send\": true"));
  global_->SetInt(kForbidLocalDumpingKey, 1);
  std::unique_ptr<DumpWriter> writer = MakeWriter();
  const uint8_t bytes[4] = {};
  writer->Write("asr_send", "a.pcm", bytes, 4, "");
  Drain();
  EXPECT_TRUE(DumpFileNames().empty());
}

// The config's own timestamp is fresh, while the stored sighting lies 7200 seconds, or two hours,
// in the past. The rejection therefore comes from the stored value.
TEST_F(DumpWriterTest, FileFirstSeenLongAgoIsInvalid) {
  WriteDebugFile(Config("\"asr_send\": true"));
  global_->SetInt64(kFirstFindDumpConfigTimestampKey,
                    base::Time::Now().ToInternalValue() / 1000000 - 7200);
  logger_test::HilogLines lines;
  std::unique_ptr<DumpWriter> writer = MakeWriter();
  EXPECT_FALSE(writer->IsPointEnabled("asr_send"));
  EXPECT_FALSE(lines.With("Invalid dump config").empty());

  // A refresh without the file forgets the sighting; the next one accepts it.
  const base::FilePath moved = dump_folder_.path().Append("DEBUG.off");
  ASSERT_EQ(0, rename(DebugPath().value().c_str(), moved.value().c_str()));
  // Refresh runs on the writer's queue, in turn with its other tasks. RunOn waits for the task, so
  // the capture by reference stays valid.
  queue_test::RunOn(GetLowPriorityDispatchQueue().get(), [&] { writer->Refresh(); });
  ASSERT_EQ(0, rename(moved.value().c_str(), DebugPath().value().c_str()));
  queue_test::RunOn(GetLowPriorityDispatchQueue().get(), [&] { writer->Refresh(); });
  EXPECT_TRUE(writer->IsPointEnabled("asr_send"));
  Drain();
}

TEST_F(DumpWriterTest, ResetStartsNewFilesAndWritesFromManyThreadsArrive) {
  WriteDebugFile(Config("\"tts_receive\": true"));
  std::unique_ptr<DumpWriter> writer = MakeWriter();
  std::vector<std::thread> producers;
  // Thread t writes the letter 'a' + t fifty times under the key "t". With one letter per file, a
  // lost write shows as a short file and a misplaced one as a foreign letter.
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&writer, t] {
      const uint8_t byte = static_cast<uint8_t>('a' + t);
      for (int i = 0; i < 50; ++i)
        writer->Write("tts_receive", "p_24000-1.pcm", &byte, 1, std::to_string(t));
    });
  }
  // The producers must be finished before the drain, or writes queued after the barrier could be
  // missed.
  for (std::thread& producer : producers)
    producer.join();
  Drain();
  // The names differ first in the key, from "tts_receive0-" to "tts_receive3-", so after sorting
  // names[t] is the file of thread t.
  std::vector<std::string> names = DumpFileNames();
  ASSERT_EQ(4u, names.size());
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ(std::string(50, static_cast<char>('a' + t)), ReadDumpFile(names[t]));

  // After a reset the next write opens a new file; within the same second
  // it reuses the name, so check the file was reopened (offset 0).
  writer->ResetDumpFiles("tts_receive", "0");
  const uint8_t z = 'z';
  writer->Write("tts_receive", "p_24000-1.pcm", &z, 1, "0");
  Drain();
  const std::string reopened = ReadDumpFile(names[0]);
  // Four files existed, so a fifth means the second had changed. Otherwise the old name was opened
  // again and its first byte must now be 'z' instead of 'a'.
  const bool new_name = DumpFileNames().size() == 5;
  EXPECT_TRUE(new_name || reopened[0] == 'z') << reopened;
}

}  // namespace
}  // namespace mirava
