/*
 * Checks the store of kernel tuning results, first as text through streams and then as a file that
 * a context loads and saves, along with the context's command queues. The text is an entry count
 * followed by records of a key, a value count and the values. A context is initialised, given an
 * id and then taken through reshape begin and end: begin fills an empty cache from the file and
 * opens a tuning queue, end writes the file if entries were added and drops that queue. Tests
 * share one directory, so they keep apart by id.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_runtime.h"
#include "tests/gpu_runtime/log_capture.h"

namespace mirava {
namespace dvx {
namespace {

using gpu_runtime_test::LogCapture;

// Reading is all or nothing: a failure leaves the cache empty even when earlier records were
// sound, as in the text that announces three entries and holds two.
TEST(TuneCacheFileTest, ReadCases) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    TuneCache expected;
  };
  // Records beyond the announced count are ignored, and a repeated key still uses up one of that
  // count. Each value needs white space after it, so a file cut off inside its last number is
  // refused and not read as a smaller number. Counts above three are refused before their values
  // matter, which also covers the huge one.
  const Case kCases[] = {
      {"empty file", "", true, {}},
      {"zero entries", "0\na 1 2\n", true, {}},
      {"two entries",
       "2\nconv_1 3 8 4 1\nempty_0 0\n",
       true,
       {{"conv_1", {8, 4, 1}}, {"empty_0", {}}}},
      {"any white space", "1 k\t2\n\n16   2\n", true, {{"k", {16, 2}}}},
      {"first occurrence wins", "2\nk 1 4\nk 1 8\n", true, {{"k", {4}}}},
      {"more announced than held", "3\na 1 2\nb 1 3\n", false, {}},
      {"last value runs into the end", "1\na 2 4 8", false, {}},
      {"a value that is not a number", "2\na 2 4 x\nb 0\n", false, {}},
      {"value count above three", "2\na 1 2\nb 4 1 1 1 1\n", false, {}},
      {"huge value count", "1\na 4294967295 1\n", false, {}},
      {"three values", "1\na 3 1 2 3\n", true, {{"a", {1, 2, 3}}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.text);
    TuneCache cache;
    EXPECT_EQ(ReadTuneCache(in, &cache), c.ok);
    EXPECT_EQ(cache, c.expected);
  }
}

TEST(TuneCacheFileTest, WriteThenReadRoundTrips) {
  // Covers no values, the largest 32-bit value and a key that is the start of another. The keys
  // are listed out of order because the written text must come out sorted, the same for equal
  // caches.
  const TuneCache cache = {{"b_[2]", {1}}, {"a", {8, 4, 1}}, {"ab", {}}, {"z9", {4294967295u, 0}}};
  std::ostringstream out;
  ASSERT_TRUE(WriteTuneCache(out, cache));
  EXPECT_EQ(out.str(), "4\na 3 8 4 1\nab 0\nb_[2] 1 1\nz9 2 4294967295 0\n");
  std::istringstream in(out.str());
  TuneCache read;
  ASSERT_TRUE(ReadTuneCache(in, &read));
  EXPECT_EQ(read, cache);
}

class OpenCLContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = ::testing::TempDir() + "tune_cache";
    std::string command = "mkdir -p " + directory_;
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // Directory and precision are set before Init and the id after it. Precision 1 is what puts
  // "fp32" in the file name. The status check is an EXPECT because gtest's ASSERT macros cannot be
  // used in a function that returns a value.
  std::unique_ptr<OpenCLContext> MakeContext(const std::string& id) {
    auto context = std::make_unique<OpenCLContext>();
    context->SetCacheDirectory(directory_);
    context->SetPrecision(1);
    Status status = context->Init();
    EXPECT_TRUE(status.IsOk()) << status.description();
    context->SetTuneCacheId(id);
    return context;
  }

  // A missing file reads as an empty string, so it fails a comparison with expected text and
  // raises no error of its own.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string directory_;
};

TEST_F(OpenCLContextTest, QueuesAndTuneCacheName) {
  auto context = MakeContext("model");
  void* queue = nullptr;
  ASSERT_TRUE(context->GetCommandQueue(&queue).IsOk());
  EXPECT_EQ(queue, context->CommandQueue());
  EXPECT_NE(context->CommandQueue(), nullptr);
  // The tuning queue exists only between reshape begin and end.
  EXPECT_EQ(context->TuneCommandQueue(), nullptr);
  EXPECT_TRUE(context->FinishQueue().IsOk());
  const std::string key = context->runtime()->GetDeviceKey();
  EXPECT_EQ(context->GetTuneCacheName(), directory_ + "/" + key + "_fp32_model_tune");
  // The device key ends in an underscore itself, so the name has two in a row. They are part of
  // the name under which files are found again.
  EXPECT_NE(context->GetTuneCacheName().find("__fp32"), std::string::npos);
  context->SetCacheDirectory("");
  // With no directory the name has no leading slash, so it stays relative.
  EXPECT_EQ(context->GetTuneCacheName(), key + "_fp32_model_tune");
  context->SetTuneCacheId("");
  // An empty name is how a context without an id signals that it has no cache file.
  EXPECT_EQ(context->GetTuneCacheName(), "");

  // Sharing a queue: both contexts hold the one holder.
  OpenCLContext other;
  EXPECT_EQ(other.SetCommandQueue(nullptr).code(), 0x9001);
  EXPECT_EQ(other.SetCommandQueue(nullptr).message(), "inpute context is not OpenCLContext");
  ASSERT_TRUE(other.SetCommandQueue(context.get()).IsOk());
  EXPECT_EQ(other.CommandQueue(), context->CommandQueue());
  // Dropping the context that made the queue must not end it, since `other` shares the holder and
  // still has to finish it.
  context.reset();
  EXPECT_TRUE(other.FinishQueue().IsOk());
  EXPECT_EQ(other.AddAndGetFlushCount(), 1);
  EXPECT_EQ(other.AddAndGetFlushCount(), 2);
}

TEST_F(OpenCLContextTest, TuneCacheFileSavedAndLoadedAroundReshape) {
  LogCapture log;
  auto context = MakeContext("m1");
  const std::string path = context->GetTuneCacheName();
  // A file left by an earlier run would be loaded at begin and change the entry count and the text
  // expected below.
  std::remove(path.c_str());

  ASSERT_TRUE(context->OnInstanceReshapeBegin().IsOk());
  EXPECT_NE(context->TuneCommandQueue(), nullptr);
  // The line is logged before the file is known to exist; here it was just removed.
  EXPECT_TRUE(log.Has("I/dvx: Loading tune cache from: " + path));
  context->GetTuneCache()["conv_[8]"] = {8, 4, 1};
  context->GetTuneCache()["pool"] = {};
  ASSERT_TRUE(context->OnInstanceReshapeEnd().IsOk());
  EXPECT_EQ(context->TuneCommandQueue(), nullptr);
  EXPECT_TRUE(log.Has("I/dvx: Saving tune cache to: " + path + ", entries: 2"));
  EXPECT_EQ(ReadFile(path), "2\nconv_[8] 3 8 4 1\npool 0\n");

  // No new entries: nothing written. A non-empty cache is not reread.
  log.Clear();
  // The log was cleared because the lines of the first round would otherwise satisfy the searches
  // below.
  ASSERT_TRUE(context->OnInstanceReshapeBegin().IsOk());
  ASSERT_TRUE(context->OnInstanceReshapeEnd().IsOk());
  EXPECT_FALSE(log.Has("Loading"));
  EXPECT_FALSE(log.Has("Saving"));

  // Another context of the same model reads the file.
  auto reader = MakeContext("m1");
  ASSERT_TRUE(reader->OnInstanceReshapeBegin().IsOk());
  EXPECT_EQ(reader->GetTuneCache(), context->GetTuneCache());
  ASSERT_TRUE(reader->OnInstanceReshapeEnd().IsOk());

  // A malformed file loads nothing.
  std::ofstream(path) << "2\nconv_[8] 9 1 2 3 4 5 6 7 8 9\npool 0\n";
  auto malformed = MakeContext("m1");
  // The count of 9 is over the limit of three, so the sound "pool" record after it is dropped as
  // well.
  ASSERT_TRUE(malformed->OnInstanceReshapeBegin().IsOk());
  EXPECT_TRUE(malformed->GetTuneCache().empty());
  ASSERT_TRUE(malformed->OnInstanceReshapeEnd().IsOk());
  std::remove(path.c_str());
}

TEST_F(OpenCLContextTest, TuningOffAndNoTuneCacheId) {
  LogCapture log;
  auto off = MakeContext("m2");
  off->SetTuneEnabled(false);
  ASSERT_TRUE(off->OnInstanceReshapeBegin().IsOk());
  EXPECT_EQ(off->TuneCommandQueue(), nullptr);
  off->GetTuneCache()["k"] = {1};
  ASSERT_TRUE(off->OnInstanceReshapeEnd().IsOk());
  EXPECT_FALSE(log.Has("Loading"));
  EXPECT_FALSE(log.Has("Saving"));

  auto no_id = MakeContext("");
  ASSERT_TRUE(no_id->OnInstanceReshapeBegin().IsOk());
  // Without an id tuning still runs and gets its queue; only the file is left out.
  EXPECT_NE(no_id->TuneCommandQueue(), nullptr);
  no_id->GetTuneCache()["k"] = {1};
  ASSERT_TRUE(no_id->OnInstanceReshapeEnd().IsOk());
  EXPECT_FALSE(log.Has("Loading"));
  EXPECT_FALSE(log.Has("Saving"));

  // An unwritable file: the "Saving" line only, and the entries count as
  // saved.
  auto unwritable = MakeContext("m3");
  unwritable->SetCacheDirectory("/nonexistent/dir");
  ASSERT_TRUE(unwritable->OnInstanceReshapeBegin().IsOk());
  unwritable->GetTuneCache()["k"] = {1};
  ASSERT_TRUE(unwritable->OnInstanceReshapeEnd().IsOk());
  // Only the start of the path is matched, because the rest holds the key of the device in use.
  EXPECT_EQ(log.Count("Saving tune cache to: /nonexistent/dir/"), 1);
  // The second round adds no entries, so a count that stays at 1 shows that the failed save is not
  // tried again.
  ASSERT_TRUE(unwritable->OnInstanceReshapeBegin().IsOk());
  ASSERT_TRUE(unwritable->OnInstanceReshapeEnd().IsOk());
  EXPECT_EQ(log.Count("Saving tune cache to: /nonexistent/dir/"), 1);
}

}  // namespace
}  // namespace dvx
}  // namespace mirava
