#include "audio/engine2/io_service/dsp_command_log.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/io_service/audio_3a_sampling_inspector.h"
#include "base/time/tick_clock.h"
#include "gtest/gtest.h"
#include "tests/support/temp_path.h"

namespace mirava {
namespace {

class FakeTickClock : public base::TickClock {
 public:
  base::MonotonicTime NowTicks() const override { return now; }
  base::MonotonicTime now = base::MonotonicTime::FromInternalValue(1000000000);
};

// The lines without their local-time prefix and newline.
class DspCommandLogTest : public ::testing::Test {
 protected:
  void Sink(const std::string& written) {
    const size_t tab = written.find('\t');
    ASSERT_NE(std::string::npos, tab);
    ASSERT_EQ('[', written[0]);
    lines_.push_back(written.substr(tab + 1, written.size() - tab - 2));
  }
  std::unique_ptr<AudioFrame> Frame(int32_t rate, int32_t channels, int32_t timestamp) {
    const size_t bytes = static_cast<size_t>(rate / 50 * channels * 2);
    std::unique_ptr<AudioFrame> frame = AudioFrame::AudioFramePcm(bytes, rate, channels);
    frame->SetSize(bytes);
    frame->set_timestamp_ms(timestamp);
    return frame;
  }

  FakeTickClock clock_;
  std::vector<std::string> lines_;
  DspCommandLog log_{0, &clock_, [this](const std::string& line) { Sink(line); }};
};

TEST_F(DspCommandLogTest, FirstBlockWritesAllSettingsThenOnlyChanges) {
  DspSettingsRecord settings;
  settings.aec_level = 120;
  settings.enable_dsp_dc_suppress = true;
  log_.SetDeviceBufferLengths(40, 60);
  log_.OnProcessData(*Frame(16000, 1, 1000), settings, DspCommandLog::kCapture, "text");
  EXPECT_EQ(std::vector<std::string>({"AecLevel\t120", "AnsLevel\t0", "AgcLevel\t0",
                                      "AecStereoReferencePcmStrategy\t0", "EnableDspDcSuppress\t1",
                                      "AgcMode\t0", "DeviceBufferLength\t40\t60",
                                      "ProcessRecordData\t16000\t1\t640\t0\t1000\ttext"}),
            lines_);
  // The first block took the snapshot without asking the 5 s limiter, so
  // the limiter's first answer, at the second block, is a full report.
  lines_.clear();
  settings.agc_level = 3;
  clock_.now = clock_.now + base::TimeDelta::FromMilliseconds(4999);
  log_.OnProcessData(*Frame(48000, 2, 1020), settings, DspCommandLog::kPlayout, "ignored");
  EXPECT_EQ(std::vector<std::string>({"AecLevel\t120", "AnsLevel\t0", "AgcLevel\t3",
                                      "AecStereoReferencePcmStrategy\t0", "EnableDspDcSuppress\t1",
                                      "AgcMode\t0", "DeviceBufferLength\t40\t60",
                                      "ProcessPlayoutData\t48000\t2\t3840\t0\t1020"}),
            lines_);
  // Within its 5 s only changes.
  lines_.clear();
  settings.ans_level = 2;
  log_.OnProcessData(*Frame(16000, 1, 1020), settings, DspCommandLog::kCapture, "");
  EXPECT_EQ(
      std::vector<std::string>({"AnsLevel\t2", "ProcessRecordData\t16000\t1\t640\t20\t1020\t"}),
      lines_);
  lines_.clear();
  log_.OnProcessData(*Frame(16000, 1, 1040), settings, DspCommandLog::kCapture, "");
  EXPECT_EQ(std::vector<std::string>({"ProcessRecordData\t16000\t1\t640\t40\t1040\t"}), lines_);
  // After 5 s every setting is written again.
  lines_.clear();
  clock_.now = clock_.now + base::TimeDelta::FromMilliseconds(5001);
  log_.OnProcessData(*Frame(16000, 1, 1040), settings, DspCommandLog::kCapture, "");
  EXPECT_EQ(8u, lines_.size());
  lines_.clear();
  log_.ResetDsp();
  log_.OnProcessData(*Frame(16000, 1, 0), settings, DspCommandLog::kCapture, "");
  ASSERT_EQ(9u, lines_.size());
  EXPECT_EQ("ResetDsp", lines_[0]);
  EXPECT_EQ("ProcessRecordData\t16000\t1\t640\t0\t0\t", lines_[8]);
}

std::set<std::string> ListFolder(const std::string& folder) {
  std::set<std::string> names;
  DIR* dir = opendir(folder.c_str());
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..")
      names.insert(name);
  }
  closedir(dir);
  return names;
}

std::string ReadFile(const std::string& path) {
  std::string bytes;
  FILE* file = fopen(path.c_str(), "rb");
  if (!file)
    return bytes;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0)
    bytes.append(buffer, n);
  fclose(file);
  return bytes;
}

// While the network time is 0 (not synchronised) and the wall clock stands
// still, every file still gets a name of its own: nothing is truncated and
// rotation deletes only the oldest closed file.
TEST(Audio3ASamplingInspectorTest, RotatesWithoutLosingFilesWhileNtpTimeIsZero) {
  std::string folder = test_support::TempPattern("sampling_");
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  Audio3ASamplingInspector::Environment environment;
  environment.ntp_time_us = [] { return int64_t{0}; };
  environment.wall_time_us = [] { return int64_t{1700000000000000}; };
  environment.post = [](base::OneShotClosure task) { std::move(task).Run(); };
  auto inspector = std::make_shared<Audio3ASamplingInspector>(folder, environment);
  const int lines_per_file = 3000;  // 60 s of 20 ms capture blocks
  std::vector<std::set<std::string>> after_each_file;
  for (int file = 0; file < 7; ++file) {
    for (int i = 0; i < lines_per_file; ++i)
      inspector->WriteText("ProcessRecordData\tfile" + std::to_string(file) + "\n");
    after_each_file.push_back(ListFolder(folder));
  }
  // The wall clock names the files; a name taken gets "_<n>".
  EXPECT_EQ(std::set<std::string>({"a_3a_s_1700000000000000.dat"}), after_each_file[0]);
  EXPECT_EQ(std::set<std::string>({"a_3a_s_1700000000000000.dat", "a_3a_s_1700000000000000_1.dat"}),
            after_each_file[1]);
  // Files 1 to 5 are kept; closing the sixth deletes the first.
  for (size_t i = 0; i < 5; ++i)
    EXPECT_EQ(i + 1, after_each_file[i].size()) << i;
  EXPECT_EQ(5u, after_each_file[5].size());
  EXPECT_EQ(5u, after_each_file[6].size());
  EXPECT_EQ(0u, after_each_file[5].count("a_3a_s_1700000000000000.dat"));
  // A new text opens a sixth file beside five whole closed ones.
  inspector->WriteText("ProcessPlayoutData\n");
  const std::set<std::string> names = ListFolder(folder);
  ASSERT_EQ(6u, names.size());
  std::set<std::string> contents;
  for (const std::string& name : names) {
    const std::string bytes = ReadFile(folder + "/" + name);
    if (bytes == "ProcessPlayoutData\n")
      continue;
    EXPECT_EQ(static_cast<size_t>(lines_per_file) * 24, bytes.size()) << name;
    contents.insert(bytes.substr(0, 24));
    struct stat info;
    ASSERT_EQ(0, stat((folder + "/" + name).c_str(), &info));
    EXPECT_EQ(0660u, info.st_mode & 0777u);
  }
  EXPECT_EQ(std::set<std::string>({"ProcessRecordData\tfile2\n", "ProcessRecordData\tfile3\n",
                                   "ProcessRecordData\tfile4\n", "ProcessRecordData\tfile5\n",
                                   "ProcessRecordData\tfile6\n"}),
            contents);
  inspector.reset();
  for (const std::string& name : ListFolder(folder))
    unlink((folder + "/" + name).c_str());
  rmdir(folder.c_str());
}

// Files are only created: a link at the name a file would take, even one
// that leads nowhere, is neither followed nor replaced; the name counts as
// taken and the text lands in a file of its own.
TEST(Audio3ASamplingInspectorTest, ALinkAtTheNameIsNotWrittenThrough) {
  std::string folder = test_support::TempPattern("sampling_");
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  const std::string target = folder + "/elsewhere.txt";
  ASSERT_EQ(0, symlink(target.c_str(), (folder + "/a_3a_s_42.dat").c_str()));
  Audio3ASamplingInspector::Environment environment;
  environment.ntp_time_us = [] { return int64_t{42}; };
  environment.post = [](base::OneShotClosure task) { std::move(task).Run(); };
  auto inspector = std::make_shared<Audio3ASamplingInspector>(folder, environment);
  inspector->WriteText("ProcessRecordData\n");
  inspector.reset();
  EXPECT_EQ(std::set<std::string>({"a_3a_s_42.dat", "a_3a_s_42_1.dat"}), ListFolder(folder));
  EXPECT_EQ("ProcessRecordData\n", ReadFile(folder + "/a_3a_s_42_1.dat"));
  struct stat info;
  EXPECT_NE(0, stat(target.c_str(), &info));  // the link still leads nowhere
  for (const std::string& name : ListFolder(folder))
    unlink((folder + "/" + name).c_str());
  rmdir(folder.c_str());
}

TEST(Audio3ASamplingInspectorTest, MissingFolderWritesNothingAndGoneInspectorIsHarmless) {
  std::vector<base::OneShotClosure> posted;
  Audio3ASamplingInspector::Environment environment;
  environment.ntp_time_us = [] { return int64_t{5}; };
  environment.post = [&](base::OneShotClosure task) { posted.push_back(std::move(task)); };
  auto inspector =
      std::make_shared<Audio3ASamplingInspector>("/tmp/no/such/sampling/folder", environment);
  inspector->WriteText("ProcessRecordData\n");
  inspector->SetEnabled(false);
  inspector->WriteText("ProcessRecordData\n");
  ASSERT_EQ(1u, posted.size());
  std::move(posted[0]).Run();
  inspector->SetEnabled(true);
  inspector->WriteText("late\n");
  inspector.reset();
  std::move(posted[1]).Run();  // the inspector is gone: nothing happens
}

}  // namespace
}  // namespace mirava
