// Model files: verifying a 256 MiB model folder next to `md5sum` on the same
// file, and downloading a 256 MiB archive from a local HTTPS content server
// next to `curl -o` on the same URL. Wall time; the last lines print the
// throughput ratios (ours / the tool's, above 1 is faster).
//
//   build-plain/bench/model_files_bench
//
// Set-up, in a temporary folder: a publisher key, a folder with one 256 MiB
// file of pseudo-random bytes and its sign.dat (tests/support/model_assets.py),
// a test CA, and tests/support/model_content_server.py serving a 256 MiB
// file of the same bytes. That file is no zip: each download is one whole
// transfer to disk, then extraction fails at once and the downloader fetches
// it again (twice, without delay): a download of the downloader's is timed
// as a third of those three transfers, with no extraction or verification.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/app_directory_table.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "benchmark/benchmark.h"
#include "mirava_base/config_center/config_center.h"
#include "sdk/common/model_file_manager/model_file_defines.h"
#include "sdk/common/model_file_manager/model_file_downloader.h"
#include "sdk/common/model_file_manager/model_file_manager.h"
#include "sdk/common/model_file_manager/model_file_verifier.h"

namespace {

// Four benchmarks time themselves by wall clock and share one temporary folder and one child
// server. SetUp has to succeed first: it fills the globals with the folder, URL, CA file and
// server process that the benchmark bodies read. Each body measures an iteration with Now and
// hands the seconds to Record, which reports them to the library and also adds them up in g_time.
// After the run, main turns those sums into ratios through Throughput, then stops the server and
// deletes the folder.
constexpr int64_t kModelBytes = int64_t{256} << 20;
constexpr int32_t kModelId = kModelAiNsAsrFriendly;

std::string g_folder;
std::string g_url;
std::string g_ca;
// Stays -1 until the fork. main signals it only when it is above 0, because kill with -1 or 0
// addresses whole groups of processes instead of one.
pid_t g_server = -1;
// Seconds and runs, by benchmark name.
std::map<std::string, std::pair<double, int>> g_time;

// Bytes per second over all recorded runs: 5 runs taking 2.5 s in total give 5 x 256 MiB / 2.5 s =
// 512 MiB/s. Looking up a name that never ran inserts a zero entry, so the result is 0 and the
// division is avoided.
double Throughput(const std::string& name) {
  const std::pair<double, int>& time = g_time[name];
  return time.first > 0 ? kModelBytes * time.second / time.first : 0;
}

double Now() {
  timespec now;
  // The monotonic clock is unaffected by changes to the system time, and it counts time spent
  // waiting for child processes, which a CPU clock of this process would miss.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

bool Run(const std::string& command) {
  const int status = system(command.c_str());
  // system returns a wait status, not an exit code, so it must be unpacked; -1 means that no child
  // could be created or waited for.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Output(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return text;
  char buffer[512];
  // A line longer than 511 characters arrives in several pieces, which the appending joins again.
  while (fgets(buffer, sizeof(buffer), pipe))
    text += buffer;
  pclose(pipe);
  // The trailing line end has to go because the caller parses the text as hex digits.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  // Two digits make one byte: "04ff" gives 0x04, 0xff. Writing the bound as i + 1 < size keeps an
  // empty string from wrapping the unsigned size, and leaves out an unpaired last digit.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Starts the content server; its port, or 0.
int StartServer(const std::string& served) {
  int out[2];
  if (pipe(out) != 0)
    return 0;
  g_server = fork();
  if (g_server == 0) {
    // The server's standard output becomes the pipe, through which it reports its port to the
    // parent.
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    const std::string script = std::string(MODEL_CONTENT_SERVER_SCRIPT);
    execl("/usr/bin/python3", "python3", script.c_str(), "--cert",
          (g_folder + "/server.pem").c_str(), "--key", (g_folder + "/server.key").c_str(), "--root",
          served.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit ends the child without running the exit handlers or
    // flushing the stdio buffers it inherited from the parent.
    _exit(127);
  }
  // The parent must drop its own write end, or the read below would never see end of file if the
  // server exits before printing a port.
  close(out[1]);
  FILE* from = fdopen(out[0], "r");
  int port = 0;
  if (!from || fscanf(from, "%d", &port) != 1)
    port = 0;
  return port;
}

bool SetUp() {
  char pattern[] = "/tmp/mirava_model_bench_XXXXXX";
  // mkdtemp replaces the X characters in place, which is why the pattern is a writable array and
  // not a string literal.
  if (!mkdtemp(pattern))
    return false;
  g_folder = pattern;
  const std::string assets = "/usr/bin/python3 " + std::string(MODEL_ASSETS_SCRIPT);
  const std::string model = g_folder + "/model";
  base::CreateDirectory(base::FilePath(model));
  // The script prints the key point as hex. The same publisher.pem signs the folder below, so the
  // key set here matches the signature, and the version "2.0" given there is the one BM_Verify
  // passes.
  const std::string point = Output(assets + " key " + g_folder + "/publisher.pem");
  SetModelPublisherKey(FromHex(point));
  if (!Run(assets + " big " + model + " 256") ||
      !Run(assets + " sign " + g_folder + "/publisher.pem " + model + " 2.0"))
    return false;
  // The served "archive": the same bytes under the model's archive path.
  const ModelFileInfo info = GetModelFileDefines()->GetModelFileInfo(kModelId, 0);
  const std::string served_path =
      "/sdkres/models/23/" + info.version + "/" + info.archive_name + ".zip";
  const std::string served = g_folder + "/served";
  base::CreateDirectory(base::FilePath(served + served_path).DirName());
  if (!Run("cp " + model + "/model.bin " + served + served_path))
    return false;
  const std::string openssl =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 ";
  if (!Run(openssl + "-subj /CN=bench-ca -keyout " + g_folder + "/ca.key -out " + g_folder +
           "/ca.pem -addext basicConstraints=critical,CA:TRUE 2>/dev/null") ||
      !Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
           "/CN=bench "
           "-keyout " +
           g_folder + "/server.key -out " + g_folder + "/server.csr 2>/dev/null") ||
      !Run("printf 'subjectAltName=IP:127.0.0.1\\n' > " + g_folder +
           "/server.ext && "
           "openssl x509 -req -days 1 -in " +
           g_folder + "/server.csr -CA " + g_folder + "/ca.pem -CAkey " + g_folder +
           "/ca.key -CAcreateserial -extfile " + g_folder + "/server.ext -out " + g_folder +
           "/server.pem 2>/dev/null"))
    return false;
  g_ca = g_folder + "/ca.pem";
  const int port = StartServer(served);
  if (port == 0)
    return false;
  g_url = "https://127.0.0.1:" + std::to_string(port) + served_path;

  base::AppDirectories directories;
  directories.files_dir = g_folder + "/app/files";
  base::CreateDirectory(base::FilePath(directories.files_dir));
  base::AppDirectoryTable::GetInstance()->SetDirectories(directories);
  mirava::ConfigCenter* center = mirava::ConfigCenter::GetInstance();
  // The base URL stops before the model's own part of served_path, whereas g_url, which curl uses,
  // holds the whole path.
  center->Set(kModelBaseUrlConfigKey,
              "https://127.0.0.1:" + std::to_string(port) + "/sdkres/models/", 0, std::nullopt);
  center->Set(kModelCaBundleConfigKey, g_ca, 0, std::nullopt);
  return true;
}

// Keeps both the sum and the count, so repeated runs of a benchmark average out in Throughput.
void Record(benchmark::State& state, const char* name, double seconds) {
  state.SetIterationTime(seconds);
  g_time[name].first += seconds;
  g_time[name].second += 1;
}

void BM_Verify(benchmark::State& state) {
  ModelFileVerifier verifier;
  for (auto _ : state) {
    const double start = Now();
    if (!verifier.Verify(base::FilePath(g_folder + "/model"), "2.0"))
      state.SkipWithError("verification failed");
    Record(state, "verify", Now() - start);
  }
  state.SetBytesProcessed(state.iterations() * kModelBytes);
}

void BM_Md5sum(benchmark::State& state) {
  for (auto _ : state) {
    // The measured time includes starting the shell and md5sum, a small share next to hashing 256
    // MiB.
    const double start = Now();
    if (!Run("md5sum " + g_folder + "/model/model.bin > /dev/null"))
      state.SkipWithError("md5sum failed");
    Record(state, "md5sum", Now() - start);
  }
  state.SetBytesProcessed(state.iterations() * kModelBytes);
}

// Turns the downloader's completion callback into a blocking call. The result is kept in done_ and
// code_ under the lock, so a completion that arrives before Wait is called isn't lost.
class Waiter : public ModelFileManager {
 public:
  void OnDownloadCompleted(int32_t,
                           int32_t code,
                           bool,
                           const base::FilePath&,
                           const std::string&) override {
    std::lock_guard<std::mutex> hold(lock_);
    code_ = code;
    done_ = true;
    changed_.notify_all();
  }
  int32_t Wait() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return done_; });
    // Cleared so that the next iteration waits for its own completion instead of returning the
    // previous one.
    done_ = false;
    return code_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool done_ = false;
  int32_t code_ = -1;
};

void BM_Download(benchmark::State& state) {
  // Declared before the downloader, which holds a pointer to it, so that it is destroyed after the
  // local reference to the downloader.
  Waiter waiter;
  auto downloader = std::make_shared<ModelFileDownloader>(&waiter, &CreateModelHttpClient);
  for (auto _ : state) {
    const double start = Now();
    downloader->Download(kModelId, 0);
    // The unzip failure is the expected outcome here, since the served bytes are no zip; another
    // code means the three transfers didn't run as the timing assumes.
    if (waiter.Wait() != kModelFileUnzipFailed)
      state.SkipWithError("the transfers did not end as expected");
    // Three whole transfers.
    Record(state, "download", (Now() - start) / 3);
  }
  state.SetBytesProcessed(state.iterations() * kModelBytes);
}

void BM_CurlDownload(benchmark::State& state) {
  for (auto _ : state) {
    const double start = Now();
    if (!Run("curl -s --cacert " + g_ca + " -o " + g_folder + "/curl.zip '" + g_url + "'"))
      state.SkipWithError("curl failed");
    Record(state, "curl", Now() - start);
  }
  state.SetBytesProcessed(state.iterations() * kModelBytes);
}

// Manual time makes the library report the seconds given to Record. The iteration counts are fixed
// so that it doesn't pick its own; 3 iterations of BM_Download already move nine whole files.
BENCHMARK(BM_Verify)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Md5sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Download)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CurlDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!SetUp()) {
    fprintf(stderr, "set-up failed\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  // A benchmark left out by a command-line filter has throughput 0, so its ratio is skipped
  // instead of dividing by zero.
  if (Throughput("verify") > 0 && Throughput("md5sum") > 0)
    printf("verification / md5sum throughput: %.2f\n", Throughput("verify") / Throughput("md5sum"));
  if (Throughput("download") > 0 && Throughput("curl") > 0)
    printf("download / curl -o throughput: %.2f\n", Throughput("download") / Throughput("curl"));
  // The server is killed and reaped before the folder it serves from is deleted.
  if (g_server > 0) {
    kill(g_server, SIGKILL);
    waitpid(g_server, nullptr, 0);
  }
  base::DeletePathRecursively(base::FilePath(g_folder));
  return 0;
}
