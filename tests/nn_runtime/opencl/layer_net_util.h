// A small net given as param text and model bytes, run once on the CPU and
// once on the machine's OpenCL device (PoCL in CI), for the OpenCL layer
// classes' tests: the CPU run is the reference. Test-only.
//
//   NetRun cpu = RunNet(text, model, {{"data", input}}, "out", false);
//   NetRun gpu = RunNet(text, model, {{"data", input}}, "out", true);
//   ExpectWithin(gpu.out, cpu.out, [](int q, int i) { return 1e-4f; });
#ifndef TESTS_NN_RUNTIME_OPENCL_LAYER_NET_UTIL_H_
#define TESTS_NN_RUNTIME_OPENCL_LAYER_NET_UTIL_H_

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "nn_runtime/byte_reader.h"
#include "nn_runtime/extractor.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net.h"

namespace mirava {
namespace vexa {
namespace test {

// Model bytes of float32 values (what a layer's raw fp32 weights read).
inline void AppendFloats(std::vector<unsigned char>* model, const std::vector<float>& values) {
  const size_t at = model->size();
  model->resize(at + values.size() * sizeof(float));
  std::memcpy(model->data() + at, values.data(), values.size() * sizeof(float));
}

// Loads `text` and `model` into `net`; 0 or the failing step's result.
inline int LoadNet(Net& net, const std::string& text, const std::vector<unsigned char>& model) {
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text.data());
  MemoryByteReader reader(cursor, text.size());
  int result = net.load_param(reader);
  if (result != 0)
    return result;
  const unsigned char* bytes = model.empty() ? nullptr : model.data();
  MemoryByteReader weights(bytes, model.size());
  return net.load_model(weights);
}

// A shape-only Mat header, for set_input_layer_shapes.
inline Mat ShapeOf(const Mat& m) {
  Mat shape;
  shape.dims = m.dims;
  shape.w = m.w;
  shape.h = m.h;
  shape.c = m.c;
  return shape;
}

struct NetRun {
  int load = -1;     // LoadNet's result
  int extract = -1;  // the extract's result (-1 when not reached)
  Mat out;
};

// One forward of the net to `output`, on OpenCL when `opencl` is set (the
// inputs' shapes are given to the net first, as the OpenCL path needs).
inline NetRun RunNet(const std::string& text,
                     const std::vector<unsigned char>& model,
                     const std::vector<std::pair<std::string, Mat>>& inputs,
                     const std::string& output,
                     bool opencl) {
  NetRun run;
  Net net;
  net.opt.use_opencl_compute = opencl;
  run.load = LoadNet(net, text, model);
  if (run.load != 0)
    return run;
  if (opencl) {
    std::vector<NamedInputShape> shapes;
    for (const auto& input : inputs)
      shapes.push_back({input.first, ShapeOf(input.second)});
    if (net.set_input_layer_shapes(shapes) != 0)
      return run;
  }
  Extractor ex = net.make_extractor();
  for (const auto& input : inputs)
    if (ex.input(input.first.c_str(), input.second) != 0)
      return run;
  run.extract = ex.extract(output.c_str(), run.out);
  return run;
}

// Every element of `got` within bound(q, i) of `expected` (channel q,
// element i of the channel plane). The OpenCL extract drops extents of one
// (a 3-D blob of one channel comes back 2-D), so only extents are compared.
inline void ExpectWithin(const Mat& got,
                         const Mat& expected,
                         const std::function<float(int q, int i)>& bound) {
  ASSERT_EQ(got.w, expected.w);
  ASSERT_EQ(got.h, expected.h);
  ASSERT_EQ(got.c, expected.c);
  for (int q = 0; q < expected.c; ++q) {
    const float* a = static_cast<const float*>(got.data) + q * got.cstep;
    const float* b = static_cast<const float*>(expected.data) + q * expected.cstep;
    for (int i = 0; i < expected.w * expected.h; ++i)
      ASSERT_NEAR(a[i], b[i], bound(q, i)) << "channel " << q << " element " << i;
  }
}

// Exact equality (max pooling, concat, reshape and data movement).
inline void ExpectEqual(const Mat& got, const Mat& expected) {
  ExpectWithin(got, expected, [](int, int) { return 0.f; });
}

}  // namespace test
}  // namespace vexa
}  // namespace mirava

#endif  // TESTS_NN_RUNTIME_OPENCL_LAYER_NET_UTIL_H_
