/*
 * Sends audio through the dump points to the process-wide dump writer and inspects the files that
 * land on disk. The suite setup creates an RSA key, hands its public half to DebugFileKey and
 * writes a signed DEBUG file that names the points to enable. The writes finish on the
 * low-priority queue, so a test calls Drain before it lists or reads files. Writer and folder are
 * shared by the whole suite, so a file left by one test is visible to the next.
 */
#include "audio/engine2/audio_device2/audio_dump_points.h"

#include <math.h>
#include <stdint.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/io_service/dsp_command_log.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/dump/debug_file_key.h"
#include "mirava_base/dump/dump_writer.h"
#include "tests/base/app_directories.h"
#include "tests/base/files/temp_dir.h"
#include "tests/mirava_base/core/queue_test_util.h"
#include "tests/support/command_output.h"

namespace mirava {
namespace {

// Keeps spaces and other special characters in a path literal for the shell. The text must not
// contain a single quote, which would end the quoting early.
std::string Quote(const std::string& text) {
  return "'" + text + "'";
}

// The process's dump writer over a temporary application folder, switched on
// by a DEBUG file signed with the test's own key for two of the points.
class AudioDumpPointsTest : public ::testing::Test {
 protected:
  // The application folder has to be set before GetDumpFolder is asked for a path. The key is
  // written to the parent of the dump folder, apart from the DEBUG file. A failed ASSERT leaves
  // only this function.
  static void SetUpTestSuite() {
    app_folder_ = new files_test::TempDir;
    files_test::SetApplicationFolders(app_folder_->path());
    const base::FilePath dump_folder = GetDumpFolder();
    ASSERT_FALSE(dump_folder.empty());
    ASSERT_TRUE(base::CreateDirectory(dump_folder));
    const std::string work = Quote(dump_folder.value());
    // Starts as a failure value, so the check below passes only if the command reported exit
    // status 0.
    int code = -1;
    test_support::RunCommand("cd " + work +
                                 " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024"
                                 " -out ../test_key.pem 2>/dev/null",
                             "", &code);
    ASSERT_EQ(0, code);
    // Exports the public half only; the private key stays in the file for the signing step below.
    DebugFileKey::SetPublicKeyPem(test_support::RunCommand(
        "openssl pkey -pubout -in " + Quote(dump_folder.DirName().Append("test_key.pem").value())));
    const int64_t now = (base::Time::Now() - base::Time::UnixEpoch()).InSeconds();
    // audio_ear_monitoring style points are left out on purpose of this list: the dump test writes
    // to kEarMonitoring and expects no file from it.
    const std::string config = "{\"timestamp\": " + std::to_string(now) +
                               ", \"audio_raw_capture\": true, \"audio_dsp_processed\": true,"
                               " \"audio_dsp_command\": true,"
                               " \"audio_dsp_command_loopback\": true}";
    // Signed in 117-byte pieces, as the tool that issues DEBUG files does.
    test_support::RunCommand("(cd " + work +
                                 " && cat > plain && split -b 117 -a 4 plain piece_ && for f in"
                                 " piece_*; do openssl rsautl -sign -inkey ../test_key.pem -in $f"
                                 " 2>/dev/null || exit 1; done > DEBUG && rm -f piece_* plain)",
                             config, &code);
    ASSERT_EQ(0, code);
  }
  // The key is static state that would outlast this suite, so the test's own key is replaced
  // before the folder goes away.
  static void TearDownTestSuite() {
    DebugFileKey::SetPublicKeyPem("");
    delete app_folder_;
    app_folder_ = nullptr;
  }

  // Waits for the writes queued so far.
  static void Drain() {
    // The empty task goes to the queue that does the writes, behind those already there, so once
    // it has run they are done. Writes made after this call need another Drain.
    queue_test::RunOn(GetLowPriorityDispatchQueue().get(), [] {});
  }

  static std::vector<std::string> DumpFiles() {
    // FileEnumerator promises no order, so the set sorts the names and makes the result
    // repeatable.
    std::set<std::string> names;
    base::FileEnumerator files(GetDumpStorageFolder(), false, base::FileEnumerator::kEnumFiles);
    for (base::FilePath path = files.Next(); !path.empty(); path = files.Next())
      names.insert(path.BaseName().value());
    return std::vector<std::string>(names.begin(), names.end());
  }

  static std::string PathOf(const std::string& name) {
    return GetDumpStorageFolder().Append(name).value();
  }

  static files_test::TempDir* app_folder_;
};

files_test::TempDir* AudioDumpPointsTest::app_folder_ = nullptr;

bool EndsWith(const std::string& text, const std::string& end) {
  // The size check comes first because the subtraction is unsigned: a 3-character text and an
  // 11-character end would otherwise give a huge position.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST_F(AudioDumpPointsTest, PointNamesInOrder) {
  EXPECT_STREQ("audio_raw_capture", AudioDumpPointName(AudioDumpPoint::kRawCapture));
  EXPECT_STREQ("audio_mixed_loopback", AudioDumpPointName(AudioDumpPoint::kMixedLoopback));
  EXPECT_STREQ("audio_remote_tracks", AudioDumpPointName(AudioDumpPoint::kRemoteTracks));
  EXPECT_STREQ("audio_dsp_command", AudioDumpPointName(AudioDumpPoint::kDspCommand));
  EXPECT_STREQ("audio_dsp_command_loopback",
               AudioDumpPointName(AudioDumpPoint::kDspCommandLoopback));
  EXPECT_STREQ("", AudioDumpPointName(static_cast<AudioDumpPoint>(0)));
  EXPECT_STREQ("", AudioDumpPointName(static_cast<AudioDumpPoint>(19)));
  std::set<std::string> names;
  // Numbering starts at 1, since 0 has no name.
  for (int32_t i = 1; i <= kAudioDumpPointCount; ++i)
    names.insert(AudioDumpPointName(static_cast<AudioDumpPoint>(i)));
  // The set keeps equal texts once, so this counts distinct names rather than points.
  EXPECT_EQ(17u, names.size());
  EXPECT_EQ("48000-2.pcm", AudioDumpPcmFileName(48000, 2));
}

// The steps build on each other: the folder must hold no dump files at the start, and the files of
// the first part are still there when the reset and the empty write are checked.
TEST_F(AudioDumpPointsTest, CaptureBufferDumpsToARawPcmFileOfItsFormat) {
  EXPECT_EQ(DumpWriter::GetInstance(), GetAudioDumpWriter());
  // 960 sample frames of 48 kHz stereo: a tone left, its inverse right.
  auto frame = AudioFrame::AudioFramePcm(3840, 48000, 2);
  // 960 sample frames of 2 channels at 2 bytes each make 3840 bytes, or 20 ms.
  frame->SetSize(3840);
  int16_t* samples = reinterpret_cast<int16_t*>(frame->MutableData());
  for (int i = 0; i < 960; ++i) {
    samples[2 * i] = static_cast<int16_t>(12000 * sin(2 * M_PI * 1000 * i / 48000.0));
    // The peak of 12000 is far from the int16_t limits, so the negation is exact and left plus
    // right is 0 for each pair. The sox check below depends on that.
    samples[2 * i + 1] = static_cast<int16_t>(-samples[2 * i]);
  }
  DumpAudioFrame(AudioDumpPoint::kRawCapture, *frame);
  std::vector<int16_t> mono(320, 1000);
  // The size is in bytes, hence the factor 2: 320 samples are 640 bytes, or 20 ms at 16 kHz.
  DumpPcm(AudioDumpPoint::kDspProcessed, 16000, 1, mono.size() * 2, mono.data());
  DumpPcm(AudioDumpPoint::kEarMonitoring, 16000, 1, mono.size() * 2, mono.data());  // off
  DumpBytes(AudioDumpPoint::kDspProcessed, "commands.txt", "ns on\n", 6);
  Drain();

  const std::vector<std::string> files = DumpFiles();
  // Two writes go to kDspProcessed under different file names and get a file each. With the
  // capture file that makes three, and the disabled point adds none.
  ASSERT_EQ(3u, files.size());
  std::string capture, processed, text;
  for (const std::string& name : files) {
    // rfind with position 0 can match only at the start, so it serves as a prefix test. A dump
    // file's name begins with the point's name and ends with the file name given by the caller.
    if (name.rfind("audio_raw_capture", 0) == 0 && EndsWith(name, "48000-2.pcm"))
      capture = name;
    else if (name.rfind("audio_dsp_processed", 0) == 0 && EndsWith(name, "16000-1.pcm"))
      processed = name;
    else if (name.rfind("audio_dsp_processed", 0) == 0 && EndsWith(name, "commands.txt"))
      text = name;
  }
  ASSERT_FALSE(capture.empty() || processed.empty() || text.empty())
      << files[0] << " " << files[1] << " " << files[2];
  std::string contents;
  ASSERT_TRUE(base::ReadFileToString(base::FilePath(PathOf(capture)), &contents));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame->data()), 3840), contents);
  ASSERT_TRUE(base::ReadFileToString(base::FilePath(PathOf(text)), &contents));
  EXPECT_EQ("ns on\n", contents);

  // Another program reads the dump as raw PCM of that format.
  const std::string wav = PathOf("capture.wav");
  int code = -1;
  // The format is passed on the command line because the dump has no header. The stat report goes
  // to standard error, hence the redirect before grep. The closing rm keeps the WAV file out of
  // the later listings, and the && chain makes any failed step visible in the exit code.
  const std::string info = test_support::RunCommand(
      "sox -t raw -e signed-integer -b 16 -r 48000 -c 2 " + Quote(PathOf(capture)) + " " +
          Quote(wav) + " && soxi -s " + Quote(wav) + " && sox " + Quote(wav) +
          " -n remix 1,2 stat 2>&1 | grep 'Maximum amplitude' && rm " + Quote(wav),
      "", &code);
  ASSERT_EQ(0, code) << info;
  // soxi -s counts samples per channel: 3840 bytes divided by 4 bytes per stereo pair is 960.
  EXPECT_EQ(0u, info.rfind("960\n", 0)) << info;
  // Left plus inverted right cancels: the remixed maximum is 0.
  EXPECT_NE(std::string::npos, info.find("0.000000")) << info;

  // After a reset the next write of an enabled point starts a new file
  // (within the same second under the same name, from its start) instead of
  // appending.
  ResetAudioDumpFiles();
  DumpAudioFrame(AudioDumpPoint::kRawCapture, *frame);
  Drain();
  for (const std::string& name : DumpFiles()) {
    if (name.rfind("audio_raw_capture", 0) == 0) {
      ASSERT_TRUE(base::ReadFileToString(base::FilePath(PathOf(name)), &contents));
      // Appending would have given 7680 bytes. A file written again from its start and a second
      // file under a new name both hold 3840, so the check does not depend on whether the clock
      // second changed.
      EXPECT_EQ(3840u, contents.size()) << name;
    }
  }

  // An empty write is forwarded as well: under a new name it starts that
  // point's next file.
  DumpBytes(AudioDumpPoint::kDspProcessed, "empty.txt", "", 0);
  Drain();
  int32_t empty_files = 0;
  for (const std::string& name : DumpFiles()) {
    if (name.rfind("audio_dsp_processed", 0) == 0 && EndsWith(name, "empty.txt")) {
      ++empty_files;
      ASSERT_TRUE(base::ReadFileToString(base::FilePath(PathOf(name)), &contents));
      EXPECT_TRUE(contents.empty()) << name;
    }
  }
  // Without this count the test would also pass if no file had been created, because the content
  // check in the loop would never run.
  EXPECT_EQ(1, empty_files);
}

// The DSP command log of the engine writes to "audio_dsp_command", the
// loopback one (loopback 1) to "audio_dsp_command_loopback", each to its own
// file name.
TEST_F(AudioDumpPointsTest, DspCommandLogsWriteToTheirOwnPoints) {
  std::unique_ptr<AudioFrame> frame = AudioFrame::AudioFramePcm(640, 16000, 1);
  frame->SetSize(640);
  DspCommandLog engine(0);
  DspCommandLog loopback(1);
  engine.ResetDsp();
  loopback.ResetDsp();
  // Only the loopback log receives audio, so the engine's file must still end with its ResetDsp
  // line.
  loopback.OnProcessData(*frame, DspSettingsRecord(), DspCommandLog::kPlayout, "");
  Drain();
  std::string engine_file, loopback_file;
  for (const std::string& name : DumpFiles()) {
    // The longer prefix is tested first, because "audio_dsp_command" also matches the loopback
    // file's name.
    if (name.rfind("audio_dsp_command_loopback", 0) == 0)
      loopback_file = name;
    else if (name.rfind("audio_dsp_command", 0) == 0)
      engine_file = name;
  }
  ASSERT_FALSE(engine_file.empty());
  ASSERT_FALSE(loopback_file.empty());
  EXPECT_TRUE(EndsWith(loopback_file, "loopback_dsp_command.txt")) << loopback_file;
  EXPECT_TRUE(EndsWith(engine_file, "dsp_command.txt")) << engine_file;
  // "loopback_dsp_command.txt" itself ends with "dsp_command.txt", so the check above cannot tell
  // the two names apart without this one.
  EXPECT_FALSE(EndsWith(engine_file, "loopback_dsp_command.txt")) << engine_file;
  std::string contents;
  ASSERT_TRUE(base::ReadFileToString(base::FilePath(PathOf(engine_file)), &contents));
  EXPECT_TRUE(EndsWith(contents, "\tResetDsp\n")) << contents;
  ASSERT_TRUE(base::ReadFileToString(base::FilePath(PathOf(loopback_file)), &contents));
  EXPECT_NE(std::string::npos, contents.find("\tResetDsp\n")) << contents;
  // The line repeats the frame's format and size: 16000 Hz, 1 channel and 640 bytes.
  EXPECT_TRUE(EndsWith(contents, "\tProcessPlayoutData\t16000\t1\t640\t0\t0\n")) << contents;
  // Removing both files keeps the count of three in the dump test valid if the tests run in
  // another order.
  for (const std::string& name : {engine_file, loopback_file})
    base::DeleteFile(base::FilePath(PathOf(name)), false);
}

}  // namespace
}  // namespace mirava
