/*
 * Test support that gets model files, voices and reference numbers by running outside programs and
 * reading back what they write. Model text and weights come from the reference script as plain
 * files in a temporary folder and are enciphered into the folder the test names; speech goes
 * through two command line tools and ends as 16-bit samples. The model file manager at the end
 * replaces the global one for its lifetime and parks requests until the test answers them. Failed
 * commands are recorded as non-fatal test failures, so the helpers still return, possibly with
 * empty data.
 */
#include "tests/sdk/extensions/voiceprint_denoise/voiceprint_test_support.h"

#include <string.h>

#include <fstream>
#include <iterator>
#include <utility>

#include "common_audio/wav_file.h"
#include "gtest/gtest.h"
#include "nn_runtime/net.h"
#include "nn_runtime/runtime_hooks.h"
#include "tests/support/command_output.h"
#include "tests/support/test_ca.h"

namespace voiceprint_test {

namespace {

// A file that can't be opened gives an empty string rather than an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteEnciphered(const std::string& path, const std::string& plain, int key_set) {
  std::string cipher;
  // ASSERT_EQ leaves just this helper: on failure no file is written and the caller carries on,
  // with the failure recorded.
  ASSERT_EQ(mirava::vexa::decrypt_model_buffer(1, plain, cipher, key_set), 1);
  std::ofstream(path, std::ios::binary) << cipher;
}

}  // namespace

std::string RunReference(const std::string& arguments) {
  // Starts at -1 so that a command that never reports an exit code fails the check below.
  int exit_code = -1;
  const std::string out = test_support::RunCommand(
      test_support::PythonPath() + " " VOICEPRINT_REFERENCE_SCRIPT " " + arguments, "", &exit_code);
  EXPECT_EQ(exit_code, 0) << arguments;
  return out;
}

void MakeSpeakerModel(const std::string& folder, int32_t out_width) {
  test_support::TempFolder plain;
  RunReference("model " + plain.path() + " " + std::to_string(out_width));
  // The parameter text and the weights are enciphered with different key sets, so the two
  // arguments can't be swapped.
  WriteSpeakerModel(folder, ReadFile(plain.path() + "/speaker.param.txt"),
                    ReadFile(plain.path() + "/speaker.bin.raw"));
}

void WriteSpeakerModel(const std::string& folder,
                       const std::string& param_text,
                       const std::string& model) {
  WriteEnciphered(folder + "/campplus.vexa.miravaparams", param_text, mirava::vexa::kParamKeySet);
  WriteEnciphered(folder + "/campplus.vexa.miravabin", model, mirava::vexa::kModelKeySet);
}

void MakeVoices(const std::string& folder) {
  RunReference("voices " + folder);
}

Wav ReadWav(const std::string& path) {
  Wav wav;
  std::unique_ptr<mirava::WavReader> reader = mirava::WavReaderFromPath(path);
  if (!reader)
    return wav;
  wav.rate = reader->sample_rate();
  wav.channels = static_cast<int32_t>(reader->num_channels());
  wav.samples.resize(reader->num_samples());
  // Shrinks to the count actually read, in case the file holds fewer samples than its header
  // promises. A file that didn't open was returned above with rate 0 and no samples.
  wav.samples.resize(reader->ReadSamples(wav.samples.size(), wav.samples.data()));
  return wav;
}

void WriteWav(const std::string& path, const Wav& wav) {
  mirava::WavWriter writer(path, wav.rate, static_cast<size_t>(wav.channels), false);
  writer.WriteSamples(wav.samples.data(), wav.samples.size());
  writer.Close();
}

std::vector<int16_t> Speech(const std::string& text) {
  test_support::TempFolder folder;
  const std::string spoken = folder.path() + "/spoken.wav";
  const std::string converted = folder.path() + "/speech.wav";
  int exit_code = -1;
  // |text| stands between single quotes in the shell command, so it must not contain one itself.
  // The "--" keeps a text that begins with a dash from being taken as an option, and "&&" makes
  // the exit code cover both tools.
  test_support::RunCommand("espeak-ng -w " + spoken + " -- '" + text + "' && sox " + spoken +
                               " -r 16000 -c 1 -b 16 -e signed-integer " + converted,
                           "", &exit_code);
  EXPECT_EQ(exit_code, 0);
  return ReadWav(converted).samples;
}

std::vector<double> DoublesOfHex(const std::string& hex) {
  std::string bytes;
  // Two digits make a byte, and reading stops at the first pair that doesn't start with a hex
  // digit, such as a line end. "000000000000f03f" becomes the bytes 00 00 00 00 00 00 f0 3f, which
  // is 1.0 on a little-endian host.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (!isxdigit(static_cast<unsigned char>(hex[i])))
      break;
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  // The division drops an incomplete last value: 20 bytes give 2 doubles.
  std::vector<double> values(bytes.size() / sizeof(double));
  if (!values.empty())
    memcpy(values.data(), bytes.data(), values.size() * sizeof(double));
  return values;
}

ManualModelFileManager::ManualModelFileManager() {
  SetModelFileManagerForTesting(this);
}

ManualModelFileManager::~ManualModelFileManager() {
  // Clears the global manager instead of restoring an earlier one, so use one instance at a time.
  SetModelFileManagerForTesting(nullptr);
}

bool ManualModelFileManager::RequestModelFile(int32_t id,
                                              std::weak_ptr<ModelFileListener> listener,
                                              int32_t /*environment_flag*/,
                                              bool /*allow_local*/) {
  std::lock_guard<std::mutex> hold(lock_);
  // The weak pointer lets a listener die while its request waits. Repeated requests for an id are
  // kept as separate entries.
  requests_.emplace_back(id, std::move(listener));
  return true;
}

// Counts requests still waiting: AnswerAll empties the list, so the count starts again from 0
// after it.
int32_t ManualModelFileManager::requests(int32_t id) {
  std::lock_guard<std::mutex> hold(lock_);
  int32_t count = 0;
  for (const auto& request : requests_)
    count += request.first == id ? 1 : 0;
  return count;
}

void ManualModelFileManager::AnswerAll(bool success, const std::string& folder) {
  std::vector<std::pair<int32_t, std::weak_ptr<ModelFileListener>>> requests;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Taking the list out under the lock lets the listeners run without it. A listener that
    // requests again from its callback would otherwise lock the same mutex twice; this way its new
    // request waits for the next AnswerAll.
    requests.swap(requests_);
  }
  for (const auto& request : requests) {
    if (std::shared_ptr<ModelFileListener> listener = request.second.lock()) {
      listener->OnModelFileCompleted(request.first, success, false,
                                     base::FilePath(success ? folder : ""), success ? "test" : "");
    }
  }
}

}  // namespace voiceprint_test
