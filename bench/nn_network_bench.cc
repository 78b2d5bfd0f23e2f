// One whole network on the runtime: load a param text and weight file (plain,
// as tests/support/vexa_export.py writes them), feed the inputs, and time
// one forward (a fresh extractor, inputs in, the output out) after warm-up.
// Prints the median, the fastest and the slowest run in milliseconds, and
// the instruction-set level the runtime ran at (MIRAVA_VEXA_ISA_CAP caps it,
// as for the other benches). bench/nn_networks_peers.py runs it per network
// next to ONNX Runtime and PyTorch.
//
//   nn_network_bench <param text> <weights> --input <name>=<file>:<w>[,<h>[,<c>]]...
//                    --output <name> [--write-output <file>] [--threads N]
//                    [--warmup N] [--runs N]
//
// An input file holds raw little-endian float32 in the blob's order (c, h,
// w, w innermost), as torch's contiguous (1, c, h, w) or (1, h, w) tensor.
// --write-output writes the output blob the same way, for a comparison.
// Prints one line: "median_ms=<m> min_ms=<m> max_ms=<m> isa=<level>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nn_runtime/byte_reader.h"
#include "nn_runtime/cpu.h"
#include "nn_runtime/extractor.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net.h"

namespace {

using mirava::vexa::Extractor;
using mirava::vexa::Mat;
using mirava::vexa::MemoryByteReader;
using mirava::vexa::Net;

struct Input {
  std::string name;
  std::vector<float> values;
  std::vector<int> dims;  // w, h, c
};

bool read_file(const std::string& path, std::string& bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return false;
  bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

// "<name>=<file>:<w>[,<h>[,<c>]]"
bool parse_input(const std::string& spec, Input& input) {
  const size_t eq = spec.find('=');
  const size_t colon = spec.rfind(':');
  if (eq == std::string::npos || colon == std::string::npos || colon < eq)
    return false;
  input.name = spec.substr(0, eq);
  std::string dims = spec.substr(colon + 1);
  for (size_t start = 0; start <= dims.size();) {
    size_t comma = dims.find(',', start);
    if (comma == std::string::npos)
      comma = dims.size();
    const int v = std::atoi(dims.substr(start, comma - start).c_str());
    if (v < 1)
      return false;
    input.dims.push_back(v);
    start = comma + 1;
  }
  if (input.dims.empty() || input.dims.size() > 3)
    return false;
  std::string bytes;
  if (!read_file(spec.substr(eq + 1, colon - eq - 1), bytes))
    return false;
  size_t count = 1;
  for (int v : input.dims)
    count *= static_cast<size_t>(v);
  if (bytes.size() != count * sizeof(float))
    return false;
  input.values.resize(count);
  std::memcpy(input.values.data(), bytes.data(), bytes.size());
  return true;
}

Mat make_mat(const Input& input) {
  Mat mat;
  const std::vector<int>& d = input.dims;
  if (d.size() == 1)
    mat.create(d[0], 4u);
  else if (d.size() == 2)
    mat.create(d[0], d[1], 4u);
  else
    mat.create(d[0], d[1], d[2], 4u);
  if (mat.empty())
    return mat;
  const size_t plane = static_cast<size_t>(mat.w) * mat.h;
  for (int q = 0; q < mat.c; q++)
    std::memcpy(static_cast<float*>(mat.data) + q * mat.cstep, input.values.data() + q * plane,
                plane * sizeof(float));
  return mat;
}

bool write_output(const Mat& out, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file)
    return false;
  const size_t plane = static_cast<size_t>(out.w) * out.h * out.d;
  bool ok = true;
  for (int q = 0; q < out.c && ok; q++)
    ok = std::fwrite(static_cast<const float*>(out.data) + q * out.cstep, sizeof(float), plane,
                     file) == plane;
  return std::fclose(file) == 0 && ok;
}

int usage() {
  std::fprintf(stderr,
               "usage: nn_network_bench <param text> <weights> --input <name>=<file>:<w>[,<h>"
               "[,<c>]]... --output <name> [--write-output <file>] [--threads N] "
               "[--warmup N] [--runs N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3)
    return usage();
  const std::string param_path = argv[1];
  const std::string model_path = argv[2];
  std::vector<Input> inputs;
  std::string output_name;
  std::string output_path;
  int threads = 1;
  int warmup = 5;
  int runs = 30;
  for (int i = 3; i < argc; i++) {
    const std::string arg = argv[i];
    if (i + 1 >= argc)
      return usage();
    const std::string value = argv[++i];
    if (arg == "--input") {
      Input input;
      if (!parse_input(value, input)) {
        std::fprintf(stderr, "bad input %s\n", value.c_str());
        return 2;
      }
      inputs.push_back(std::move(input));
    } else if (arg == "--output") {
      output_name = value;
    } else if (arg == "--write-output") {
      output_path = value;
    } else if (arg == "--threads") {
      threads = std::atoi(value.c_str());
    } else if (arg == "--warmup") {
      warmup = std::atoi(value.c_str());
    } else if (arg == "--runs") {
      runs = std::atoi(value.c_str());
    } else {
      return usage();
    }
  }
  if (inputs.empty() || output_name.empty() || threads < 1 || warmup < 0 || runs < 1)
    return usage();

  std::string text, weights;
  if (!read_file(param_path, text) || !read_file(model_path, weights)) {
    std::fprintf(stderr, "cannot read %s or %s\n", param_path.c_str(), model_path.c_str());
    return 1;
  }
  Net net;
  net.opt.num_threads = threads;
  const unsigned char* text_cursor = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* weight_cursor = reinterpret_cast<const unsigned char*>(weights.data());
  MemoryByteReader text_reader(text_cursor, text.size());
  MemoryByteReader weight_reader(weight_cursor, weights.size());
  if (net.load_param(text_reader) != 0 || net.load_model(weight_reader) != 0) {
    std::fprintf(stderr, "the network does not load\n");
    return 1;
  }
  std::vector<Mat> mats;
  for (const Input& input : inputs) {
    mats.push_back(make_mat(input));
    if (mats.back().empty())
      return 1;
  }

  Mat out;
  auto forward = [&]() {
    Extractor ex = net.make_extractor();
    for (size_t i = 0; i < inputs.size(); i++)
      if (ex.input(inputs[i].name.c_str(), mats[i]) != 0)
        return false;
    return ex.extract(output_name.c_str(), out) == 0;
  };
  for (int i = 0; i < warmup; i++) {
    if (!forward()) {
      std::fprintf(stderr, "the forward fails\n");
      return 1;
    }
  }
  std::vector<double> ms;
  for (int i = 0; i < runs; i++) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = forward();
    const auto end = std::chrono::steady_clock::now();
    if (!ok) {
      std::fprintf(stderr, "the forward fails\n");
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  if (!output_path.empty() && (out.empty() || !write_output(out, output_path))) {
    std::fprintf(stderr, "cannot write the output to %s\n", output_path.c_str());
    return 1;
  }
  std::sort(ms.begin(), ms.end());
  const double median =
      ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  std::printf("median_ms=%.4f min_ms=%.4f max_ms=%.4f isa=%s\n", median, ms.front(), ms.back(),
              mirava::vexa::isa_level_name(mirava::vexa::cpu_isa_level()));
  return 0;
}
