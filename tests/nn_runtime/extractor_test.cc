// The extractor on whole graphs: each graph of the table runs with release
// on and off, packing on and off, blobs from the net's pool or from the
// caller's allocator, its outputs extracted in every order, over several
// runs of one net whose shapes change, and with copies, interleaved
// extractors and threads; every result is checked against a plain
// computation of the layers' formulas. Then the extractor's failures: no
// memory, allocation hooks that fail, bfloat16 blobs before a masked layer.
#include "nn_runtime/extractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/byte_reader.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net.h"
#include "tests/nn_runtime/layer_harness.h"
#include "tests/nn_runtime/runtime_test_util.h"
#include "tests/support/param_text.h"

namespace mirava {
namespace vexa {
namespace {

// A blob as the plain computation sees it: c planes of h rows of w values.
struct Tensor {
  int c = 0;
  int h = 0;
  int w = 0;
  std::vector<float> v;

  float& at(int q, int y, int x) { return v[(static_cast<size_t>(q) * h + y) * w + x]; }
  float at(int q, int y, int x) const { return v[(static_cast<size_t>(q) * h + y) * w + x]; }
};

Tensor shaped(int c, int h, int w) {
  Tensor t;
  t.c = c;
  t.h = h;
  t.w = w;
  t.v.assign(static_cast<size_t>(c) * h * w, 0.f);
  return t;
}

// Whole numbers from -8 to 8: every sum below is exact in float, whatever
// its order, so results compare for equality.
Tensor input_tensor(int c, int h, int w, uint32_t seed) {
  Tensor t = shaped(c, h, w);
  uint32_t state = seed * 2654435761u + 12345u;
  for (float& value : t.v) {
    state = state * 1664525u + 1013904223u;
    value = static_cast<float>(static_cast<int>((state >> 16) % 17) - 8);
  }
  return t;
}

// The layers' formulas.
Tensor leaky_relu(const Tensor& x, float slope) {
  Tensor y = x;
  for (float& value : y.v)
    value = value > 0.f ? value : value * slope;
  return y;
}

Tensor plus_scalar(const Tensor& x, float b) {
  Tensor y = x;
  for (float& value : y.v)
    value += b;
  return y;
}

Tensor times_scalar(const Tensor& x, float b) {
  Tensor y = x;
  for (float& value : y.v)
    value *= b;
  return y;
}

Tensor add(const Tensor& a, const Tensor& b) {
  Tensor y = a;
  for (size_t i = 0; i < y.v.size(); i++)
    y.v[i] += b.v[i];
  return y;
}

Tensor multiply(const Tensor& a, const Tensor& b) {
  Tensor y = a;
  for (size_t i = 0; i < y.v.size(); i++)
    y.v[i] *= b.v[i];
  return y;
}

// Max over the 3x3 window around each value, padding outside the plane.
Tensor max_pool3(const Tensor& x) {
  Tensor y = shaped(x.c, x.h, x.w);
  for (int q = 0; q < x.c; q++) {
    for (int i = 0; i < x.h; i++) {
      for (int j = 0; j < x.w; j++) {
        float best = x.at(q, i, j);
        for (int di = -1; di <= 1; di++) {
          for (int dj = -1; dj <= 1; dj++) {
            const int r = i + di;
            const int s = j + dj;
            if (r >= 0 && r < x.h && s >= 0 && s < x.w)
              best = std::max(best, x.at(q, r, s));
          }
        }
        y.at(q, i, j) = best;
      }
    }
  }
  return y;
}

// A 3x3 depthwise window over each channel, one padding of 0 around the
// plane: weights w[q·9 + ky·3 + kx] and bias b[q], then clamped to
// [low, high] (the fused Clip).
Tensor depthwise3_clip(const Tensor& x,
                       const std::vector<float>& w,
                       const std::vector<float>& b,
                       float low,
                       float high) {
  Tensor y = shaped(x.c, x.h, x.w);
  for (int q = 0; q < x.c; q++) {
    for (int i = 0; i < x.h; i++) {
      for (int j = 0; j < x.w; j++) {
        float sum = b[static_cast<size_t>(q)];
        for (int ky = 0; ky < 3; ky++) {
          for (int kx = 0; kx < 3; kx++) {
            const int r = i + ky - 1;
            const int s = j + kx - 1;
            if (r >= 0 && r < x.h && s >= 0 && s < x.w)
              sum += w[static_cast<size_t>(q * 9 + ky * 3 + kx)] * x.at(q, r, s);
          }
        }
        y.at(q, i, j) = std::min(std::max(sum, low), high);
      }
    }
  }
  return y;
}

Tensor concat(const Tensor& a, const Tensor& b) {
  Tensor y = shaped(a.c + b.c, a.h, a.w);
  std::copy(a.v.begin(), a.v.end(), y.v.begin());
  std::copy(b.v.begin(), b.v.end(), y.v.begin() + static_cast<std::ptrdiff_t>(a.v.size()));
  return y;
}

// Channels c0 … c0 + nc − 1, rows y0 … y0 + nh − 1 and columns x0 …
// x0 + nw − 1 of x: a Slice's top or a Crop's window.
Tensor window(const Tensor& x, int c0, int nc, int y0, int nh, int x0, int nw) {
  Tensor y = shaped(nc, nh, nw);
  for (int q = 0; q < nc; q++) {
    for (int i = 0; i < nh; i++) {
      for (int j = 0; j < nw; j++)
        y.at(q, i, j) = x.at(c0 + q, y0 + i, x0 + j);
    }
  }
  return y;
}

Tensor channels(const Tensor& x, int c0, int nc) {
  return window(x, c0, nc, 0, x.h, 0, x.w);
}

// The 1x1 convolutions of the table: `inputs` to `outputs` channels, weights
// in quarters from -2 to 2 and biases in halves, the same for every graph.
struct ConvWeights {
  int inputs;
  int outputs;
  std::vector<float> weights;  // outputs x inputs
  std::vector<float> bias;
};

ConvWeights conv_weights(int inputs, int outputs) {
  ConvWeights cw{inputs, outputs, {}, {}};
  for (int o = 0; o < outputs; o++) {
    for (int i = 0; i < inputs; i++)
      cw.weights.push_back(static_cast<float>((o * 5 + i * 3) % 17 - 8) * 0.25f);
    cw.bias.push_back(static_cast<float>(o % 5 - 2) * 0.5f);
  }
  return cw;
}

Tensor conv1x1(const Tensor& x, const ConvWeights& cw) {
  Tensor y = shaped(cw.outputs, x.h, x.w);
  for (int o = 0; o < cw.outputs; o++) {
    for (int p = 0; p < x.h * x.w; p++) {
      float sum = cw.bias[static_cast<size_t>(o)];
      for (int i = 0; i < cw.inputs; i++)
        sum += cw.weights[static_cast<size_t>(o * cw.inputs + i)] *
               x.v[static_cast<size_t>(i * x.h * x.w + p)];
      y.v[static_cast<size_t>(o * x.h * x.w + p)] = sum;
    }
  }
  return y;
}

// The weight blob of a Convolution with bias: the tagged raw floats, then
// the bias.
std::string conv_blob(const ConvWeights& cw) {
  std::string blob(4, '\0');
  blob.append(reinterpret_cast<const char*>(cw.weights.data()), cw.weights.size() * 4);
  blob.append(reinterpret_cast<const char*>(cw.bias.data()), cw.bias.size() * 4);
  return blob;
}

using Blobs = std::map<std::string, Tensor>;

// One graph: its param text (plain parameters, test::ParamText), its fed
// inputs and checked outputs, the input shapes of its runs (c, h, w per
// input), the plain computation of its outputs and its weights.
struct GraphCase {
  const char* name;
  const char* params;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<std::vector<std::array<int, 3>>> runs;
  void (*reference)(Blobs& blobs);
  std::string weights;
};

const ConvWeights kConv3To4 = conv_weights(3, 4);
const ConvWeights kConv5To5 = conv_weights(5, 5);
const ConvWeights kConv8To4 = conv_weights(8, 4);
const ConvWeights kConv16To4 = conv_weights(16, 4);
const ConvWeights kConv3To16 = conv_weights(3, 16);
// The depthwise layer of the table: 16 channels of 3x3 weights in quarters
// from -1 to 1, biases in halves, after its tagged raw weights.
const std::vector<float> kDepthwise16Weights = [] {
  std::vector<float> w;
  for (int i = 0; i < 16 * 9; i++)
    w.push_back(static_cast<float>((i * 7) % 9 - 4) * 0.25f);
  return w;
}();
const std::vector<float> kDepthwise16Bias = [] {
  std::vector<float> b;
  for (int q = 0; q < 16; q++)
    b.push_back(static_cast<float>(q % 4 - 1) * 0.5f);
  return b;
}();
std::string depthwise16_blob() {
  std::string blob(4, '\0');
  blob.append(reinterpret_cast<const char*>(kDepthwise16Weights.data()),
              kDepthwise16Weights.size() * 4);
  blob.append(reinterpret_cast<const char*>(kDepthwise16Bias.data()), kDepthwise16Bias.size() * 4);
  return blob;
}

const GraphCase kGraphs[] = {
    // An inception join: the fed x read by a convolution and a pooling
    // without a Split; the Concat joins an in-place branch and a pooled one.
    {"inception",
     "7767517\n5 6\nInput in 0 1 x\nConvolution conv 1 1 x y 0=4 1=1 5=1 6=12\n"
     "ReLU relu 1 1 y a 0=0.25\nPooling pool 1 1 x b 0=0 1=3 2=1 3=1\nConcat cat 2 1 a b out\n",
     {"x"},
     {"out", "a", "b"},
     {{{3, 5, 6}}, {{3, 5, 6}}, {{3, 7, 4}}, {{3, 5, 6}}},
     [](Blobs& t) {
       t["a"] = leaky_relu(conv1x1(t["x"], kConv3To4), 0.25f);
       t["b"] = max_pool3(t["x"]);
       t["out"] = concat(t["a"], t["b"]);
     },
     conv_blob(kConv3To4)},
    {"inception_split",
     "7767517\n6 8\nInput in 0 1 x\nSplit split 1 2 x x0 x1\n"
     "Convolution conv 1 1 x0 y 0=4 1=1 5=1 6=12\nReLU relu 1 1 y a 0=0.25\n"
     "Pooling pool 1 1 x1 b 0=0 1=3 2=1 3=1\nConcat cat 2 1 a b out\n",
     {"x"},
     {"out", "a", "b"},
     {{{3, 5, 6}}, {{3, 5, 6}}, {{3, 7, 4}}},
     [](Blobs& t) {
       t["a"] = leaky_relu(conv1x1(t["x"], kConv3To4), 0.25f);
       t["b"] = max_pool3(t["x"]);
       t["out"] = concat(t["a"], t["b"]);
     },
     conv_blob(kConv3To4)},
    // A join whose channel split changes from run to run at one w and h:
    // an in-place branch and a pooled one, each from an input of its own.
    {"join_changing_split",
     "7767517\n5 5\nInput in1 0 1 x1\nInput in2 0 1 x2\nBinaryOp twice 1 1 x1 p 0=2 1=1 2=2.0\n"
     "Pooling pool 1 1 x2 q 0=0 1=3 2=1 3=1\nConcat cat 2 1 p q out\n",
     {"x1", "x2"},
     {"p", "out", "q"},
     {{{8, 3, 5}, {8, 3, 5}},
      {{8, 3, 5}, {8, 3, 5}},
      {{4, 3, 5}, {12, 3, 5}},
      {{12, 3, 5}, {4, 3, 5}},
      {{16, 3, 5}, {16, 3, 5}},
      {{3, 3, 5}, {5, 3, 5}}},
     [](Blobs& t) {
       t["p"] = times_scalar(t["x1"], 2.f);
       t["q"] = max_pool3(t["x2"]);
       t["out"] = concat(t["p"], t["q"]);
     },
     ""},
    // x read by two in-place layers, without a Split and with one.
    {"fan_out",
     "7767517\n4 4\nInput in 0 1 a\nBinaryOp plus0 1 1 a x 0=0 1=1 2=0.0\n"
     "ReLU half 1 1 x b 0=0.5\nReLU double 1 1 x c 0=2.0\n",
     {"a"},
     {"b", "c"},
     {{{1, 1, 4}}, {{16, 2, 3}}, {{5, 2, 3}}},
     [](Blobs& t) {
       const Tensor x = plus_scalar(t["a"], 0.f);
       t["b"] = leaky_relu(x, 0.5f);
       t["c"] = leaky_relu(x, 2.f);
     },
     ""},
    {"fan_out_split",
     "7767517\n5 6\nInput in 0 1 a\nBinaryOp plus0 1 1 a x 0=0 1=1 2=0.0\nSplit split 1 2 x x0 x1\n"
     "ReLU half 1 1 x0 b 0=0.5\nReLU double 1 1 x1 c 0=2.0\n",
     {"a"},
     {"b", "c"},
     {{{1, 1, 4}}, {{16, 2, 3}}},
     [](Blobs& t) {
       const Tensor x = plus_scalar(t["a"], 0.f);
       t["b"] = leaky_relu(x, 0.5f);
       t["c"] = leaky_relu(x, 2.f);
     },
     ""},
    // Residual blocks whose branch starts with an in-place layer, joined in
    // both bottom orders; y is read by the branch and the join, no Split.
    {"residual",
     "7767517\n4 4\nInput in 0 1 a\nConvolution conv 1 1 a y 0=5 1=1 5=1 6=25\n"
     "ReLU branch 1 1 y r 0=0.25\nBinaryOp join 2 1 y r out 0=0\n",
     {"a"},
     {"out", "y", "r"},
     {{{5, 4, 4}}, {{5, 3, 7}}},
     [](Blobs& t) {
       t["y"] = conv1x1(t["a"], kConv5To5);
       t["r"] = leaky_relu(t["y"], 0.25f);
       t["out"] = add(t["y"], t["r"]);
     },
     conv_blob(kConv5To5)},
    {"residual_branch_first",
     "7767517\n4 4\nInput in 0 1 a\nConvolution conv 1 1 a y 0=5 1=1 5=1 6=25\n"
     "ReLU branch 1 1 y r 0=0.25\nBinaryOp join 2 1 r y out 0=0\n",
     {"a"},
     {"out", "r", "y"},
     {{{5, 4, 4}}, {{5, 3, 7}}},
     [](Blobs& t) {
       t["y"] = conv1x1(t["a"], kConv5To5);
       t["r"] = leaky_relu(t["y"], 0.25f);
       t["out"] = add(t["r"], t["y"]);
     },
     conv_blob(kConv5To5)},
    // A layer that reads one blob twice.
    {"square",
     "7767517\n3 3\nInput in 0 1 a\nConvolution conv 1 1 a y 0=5 1=1 5=1 6=25\n"
     "BinaryOp square 2 1 y y out 0=2\n",
     {"a"},
     {"out", "y"},
     {{{5, 2, 9}}, {{5, 4, 4}}},
     [](Blobs& t) {
       t["y"] = conv1x1(t["a"], kConv5To5);
       t["out"] = multiply(t["y"], t["y"]);
     },
     conv_blob(kConv5To5)},
    // A fed input read by two layers, joined in both orders.
    {"fed_input_two_readers",
     "7767517\n4 4\nInput in 0 1 x\nReLU half 1 1 x p 0=0.5\nReLU double 1 1 x q 0=2.0\n"
     "Concat cat 2 1 q p out\n",
     {"x"},
     {"out", "p", "q"},
     {{{4, 2, 3}}, {{3, 2, 3}}},
     [](Blobs& t) {
       t["p"] = leaky_relu(t["x"], 0.5f);
       t["q"] = leaky_relu(t["x"], 2.f);
       t["out"] = concat(t["q"], t["p"]);
     },
     ""},
    {"fed_input_two_readers_in_order",
     "7767517\n4 4\nInput in 0 1 x\nReLU half 1 1 x p 0=0.5\nReLU double 1 1 x q 0=2.0\n"
     "Concat cat 2 1 p q out\n",
     {"x"},
     {"out", "q", "p"},
     {{{4, 2, 3}}, {{8, 2, 3}}},
     [](Blobs& t) {
       t["p"] = leaky_relu(t["x"], 0.5f);
       t["q"] = leaky_relu(t["x"], 2.f);
       t["out"] = concat(t["p"], t["q"]);
     },
     ""},
    // Packed joins, cuts and crops between packed producers and a reader
    // that takes packed blobs. The 16 joined channels split 8+4+4, 12+1+3
    // and 3+5+8: bottoms in the top's packing, finer ones (joined at the
    // finest and repacked) and wider ones split into it, at every level.
    {"packed_join_read_by_a_convolution",
     "7767517\n8 8\nInput in1 0 1 x1\nInput in2 0 1 x2\nInput in3 0 1 x3\n"
     "BinaryOp twice 1 1 x1 p 0=2 1=1 2=2.0\nPooling pool 1 1 x2 q 0=0 1=3 2=1 3=1\n"
     "ReLU half 1 1 x3 r 0=0.5\nConcat cat 3 1 p q r j\n"
     "Convolution conv 1 1 j out 0=4 1=1 5=1 6=64\n",
     {"x1", "x2", "x3"},
     {"out", "j"},
     {{{8, 3, 5}, {4, 3, 5}, {4, 3, 5}},
      {{12, 2, 3}, {1, 2, 3}, {3, 2, 3}},
      {{3, 3, 5}, {5, 3, 5}, {8, 3, 5}}},
     [](Blobs& t) {
       t["j"] = concat(concat(times_scalar(t["x1"], 2.f), max_pool3(t["x2"])),
                       leaky_relu(t["x3"], 0.5f));
       t["out"] = conv1x1(t["j"], kConv16To4);
     },
     conv_blob(kConv16To4)},
    // 24 packed channels cut 8+4+12 (tops of mixed packings, the bottom
    // converted to the finest) and 3+5+16 (plain tops and a wide one), the
    // tops read by a join in another order and by a convolution.
    {"packed_cut_read_by_a_join_and_a_convolution",
     "7767517\n6 10\nInput in 0 1 x\nBinaryOp twice 1 1 x y 0=2 1=1 2=2.0\n"
     "Slice cut1 1 3 y a b c -23300=3,8,4,12\nSlice cut2 1 3 y d e f -23300=3,3,5,16\n"
     "Concat cat 3 1 c a b out1\nConvolution conv 1 1 f out2 0=4 1=1 5=1 6=64\n",
     {"x"},
     {"out1", "out2", "d"},
     {{{24, 3, 5}}, {{24, 2, 7}}},
     [](Blobs& t) {
       const Tensor y = times_scalar(t["x"], 2.f);
       t["out1"] = concat(concat(channels(y, 12, 12), channels(y, 0, 8)), channels(y, 8, 4));
       t["d"] = channels(y, 0, 3);
       t["out2"] = conv1x1(channels(y, 8, 16), kConv16To4);
     },
     conv_blob(kConv16To4)},
    // Crops of 16 packed channels: channels 8-15 of a window (in layout
    // where the packing divides 8, else unpacked), channels 2-9 of it
    // (always unpacked) and channels 4-11 whole (a channel range by 4).
    {"packed_crop_read_by_a_convolution",
     "7767517\n7 7\nInput in 0 1 x\nBinaryOp twice 1 1 x y 0=2 1=1 2=2.0\n"
     "Crop high 1 1 y h 0=1 1=1 2=8 3=-233 4=-233 5=8 6=1\n"
     "Crop off 1 1 y o 0=1 1=1 2=2 3=-233 4=-233 5=8 6=1\n"
     "Crop range 1 1 y out3 2=4 3=-233 4=-233 5=8\n"
     "Convolution conv 1 1 h out1 0=4 1=1 5=1 6=32\nReLU relu 1 1 o out2 0=0.5\n",
     {"x"},
     {"out1", "out2", "out3"},
     {{{16, 4, 5}}, {{16, 3, 7}}},
     [](Blobs& t) {
       const Tensor y = times_scalar(t["x"], 2.f);
       const int h = y.h - 1;
       const int w = y.w - 2;
       t["out1"] = conv1x1(window(y, 8, 8, 1, h, 1, w), kConv8To4);
       t["out2"] = leaky_relu(window(y, 2, 8, 1, h, 1, w), 0.5f);
       t["out3"] = channels(y, 4, 8);
     },
     conv_blob(kConv8To4)},
    // A depthwise 3x3 layer with a fused Clip between a convolution, whose
    // 16 channels come packed (16, 8 or 4), and a pooling that reads its
    // top: the clamp is on the values the pooling takes.
    {"depthwise_between_packed_layers",
     "7767517\n4 4\nInput in 0 1 x\nConvolution conv 1 1 x c 0=16 1=1 5=1 6=48\n"
     "ConvolutionDepthWise dw 1 1 c y 0=16 1=3 4=1 5=1 6=144 7=16 9=3 -23310=2,0.0,1.5\n"
     "Pooling pool 1 1 y out 0=0 1=3 2=1 3=1\n",
     {"x"},
     {"out", "y"},
     {{{3, 7, 9}}, {{3, 4, 5}}},
     [](Blobs& t) {
       t["y"] = depthwise3_clip(conv1x1(t["x"], kConv3To16), kDepthwise16Weights, kDepthwise16Bias,
                                0.f, 1.5f);
       t["out"] = max_pool3(t["y"]);
     },
     conv_blob(kConv3To16) + depthwise16_blob()},
};

Mat to_mat(const Tensor& t) {
  Mat m;
  m.create(t.w, t.h, t.c, 4u);
  for (int q = 0; q < t.c; q++) {
    std::memcpy(static_cast<float*>(m.data) + q * m.cstep,
                t.v.data() + static_cast<size_t>(q) * t.h * t.w,
                static_cast<size_t>(t.h) * t.w * sizeof(float));
  }
  return m;
}

// A type-0 result as a tensor; a shape that is not 3-D plain float comes
// back empty, which no reference equals.
Tensor to_tensor(const Mat& m) {
  Tensor t;
  if (m.dims != 3 || m.packing != 1 || m.elemsize != 4 || !m.data)
    return t;
  t = shaped(m.c, m.h, m.w);
  for (int q = 0; q < m.c; q++) {
    std::memcpy(t.v.data() + static_cast<size_t>(q) * m.h * m.w,
                static_cast<const float*>(m.data) + q * m.cstep,
                static_cast<size_t>(m.h) * m.w * sizeof(float));
  }
  return t;
}

bool same(const Tensor& a, const Tensor& b) {
  return a.c == b.c && a.h == b.h && a.w == b.w && a.v == b.v;
}

// The inputs of one run (seeded by run and input) and every blob the plain
// computation gives.
Blobs run_blobs(const GraphCase& graph, size_t run, uint32_t salt = 0) {
  Blobs blobs;
  for (size_t i = 0; i < graph.inputs.size(); i++) {
    const std::array<int, 3>& shape = graph.runs[run][i];
    blobs[graph.inputs[i]] =
        input_tensor(shape[0], shape[1], shape[2], static_cast<uint32_t>(run * 31 + i * 7) + salt);
  }
  graph.reference(blobs);
  return blobs;
}

void feed(Extractor& ex, const GraphCase& graph, const Blobs& blobs) {
  for (const std::string& input : graph.inputs)
    ASSERT_EQ(ex.input(input.c_str(), to_mat(blobs.at(input))), 0) << input;
}

struct Setting {
  bool release;
  bool packing;
  bool own_allocator;
};

std::string setting_name(const Setting& s) {
  return std::string(s.release ? "release" : "keep") + (s.packing ? "/packed" : "/plain") +
         (s.own_allocator ? "/caller allocator" : "/net pool");
}

// Every order of the outputs, then each output alone.
std::vector<std::vector<std::string>> extraction_orders(std::vector<std::string> outputs) {
  std::vector<std::vector<std::string>> orders;
  std::sort(outputs.begin(), outputs.end());
  do {
    orders.push_back(outputs);
  } while (std::next_permutation(outputs.begin(), outputs.end()));
  for (const std::string& output : outputs)
    orders.push_back({output});
  return orders;
}

class GraphNet {
 public:
  GraphNet(const GraphCase& graph, const Setting& setting) {
    net.opt.release_intermediates = setting.release;
    net.opt.packing_layout = setting.packing;
    const std::string text = test::ParamText(graph.params);
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text.data());
    MemoryByteReader param_reader(cursor, text.size());
    loaded = net.load_param(param_reader) == 0;
    const unsigned char* weights = reinterpret_cast<const unsigned char*>(graph.weights.data());
    MemoryByteReader weight_reader(weights, graph.weights.size());
    loaded = loaded && net.load_model(weight_reader) == 0;
  }
  Net net;
  bool loaded = false;
};

// Blocks from the aligned heap; counts those still out, so that a test sees
// every block come back whole.
class TrackingAllocator : public Allocator {
 public:
  void* allocate(size_t size) override {
    outstanding++;
    return aligned_heap_allocate(size);
  }
  void deallocate(void* pointer) override {
    outstanding--;
    aligned_heap_free(pointer);
  }
  std::atomic<int> outstanding{0};
};

// One extractor of run `run`: the outputs extracted in `order`, the results
// kept past the extractor's end and checked there, then released in the
// reverse order.
void check_order(Net& net,
                 const GraphCase& graph,
                 size_t run,
                 const std::vector<std::string>& order,
                 Allocator* allocator) {
  const Blobs blobs = run_blobs(graph, run);
  std::vector<Mat> results(order.size());
  {
    Extractor ex = net.make_extractor();
    if (allocator)
      ex.set_blob_alloc(allocator);
    feed(ex, graph, blobs);
    for (size_t i = 0; i < order.size(); i++)
      ASSERT_EQ(ex.extract(order[i].c_str(), results[i]), 0) << order[i];
  }
  for (size_t i = 0; i < order.size(); i++)
    EXPECT_TRUE(same(to_tensor(results[i]), blobs.at(order[i]))) << order[i];
  while (!results.empty())
    results.pop_back();
}

TEST(ExtractorGraphTest, EveryOrderSettingAndRunMatchesThePlainComputation) {
  for (const GraphCase& graph : kGraphs) {
    SCOPED_TRACE(graph.name);
    for (int bits = 0; bits < 8; bits++) {
      const Setting setting{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
      SCOPED_TRACE(setting_name(setting));
      GraphNet g(graph, setting);
      ASSERT_TRUE(g.loaded);
      TrackingAllocator allocator;
      for (size_t run = 0; run < graph.runs.size(); run++) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        for (const std::vector<std::string>& order : extraction_orders(graph.outputs)) {
          SCOPED_TRACE(testing::Message() << "from " << order[0] << ", " << order.size());
          check_order(g.net, graph, run, order, setting.own_allocator ? &allocator : nullptr);
        }
      }
      EXPECT_EQ(allocator.outstanding.load(), 0);
    }
  }
}

// Two extractors of one net alive at once, each run's shape followed by the
// next run's: the first extracts one output, the second all of them, then
// the first the rest.
TEST(ExtractorGraphTest, InterleavedExtractorsOfChangingShapes) {
  for (const GraphCase& graph : kGraphs) {
    SCOPED_TRACE(graph.name);
    for (bool own_allocator : {false, true}) {
      GraphNet g(graph, {true, true, own_allocator});
      ASSERT_TRUE(g.loaded);
      TrackingAllocator allocator;
      for (size_t run = 0; run + 1 < graph.runs.size(); run++) {
        SCOPED_TRACE(testing::Message() << "runs " << run << " and " << run + 1);
        const Blobs first_blobs = run_blobs(graph, run);
        const Blobs second_blobs = run_blobs(graph, run + 1);
        Extractor first = g.net.make_extractor();
        Extractor second = g.net.make_extractor();
        if (own_allocator) {
          first.set_blob_alloc(&allocator);
          second.set_blob_alloc(&allocator);
        }
        feed(first, graph, first_blobs);
        feed(second, graph, second_blobs);
        std::vector<Mat> first_results(graph.outputs.size());
        std::vector<Mat> second_results(graph.outputs.size());
        ASSERT_EQ(first.extract(graph.outputs[0].c_str(), first_results[0]), 0);
        for (size_t i = 0; i < graph.outputs.size(); i++)
          ASSERT_EQ(second.extract(graph.outputs[i].c_str(), second_results[i]), 0);
        for (size_t i = 1; i < graph.outputs.size(); i++)
          ASSERT_EQ(first.extract(graph.outputs[i].c_str(), first_results[i]), 0);
        for (size_t i = 0; i < graph.outputs.size(); i++) {
          EXPECT_TRUE(same(to_tensor(first_results[i]), first_blobs.at(graph.outputs[i])))
              << graph.outputs[i];
          EXPECT_TRUE(same(to_tensor(second_results[i]), second_blobs.at(graph.outputs[i])))
              << graph.outputs[i];
        }
      }
      EXPECT_EQ(allocator.outstanding.load(), 0);
    }
  }
}

// Copies of an extractor: made after the first output was extracted, each
// goes on by itself, the copy with other values fed for the inputs that
// nothing computed so far has read (a blob already computed stays, as
// feeding does not compute again).
TEST(ExtractorGraphTest, CopiesGoOnByThemselves) {
  for (const GraphCase& graph : kGraphs) {
    SCOPED_TRACE(graph.name);
    for (bool release : {false, true}) {
      GraphNet g(graph, {release, true, true});
      ASSERT_TRUE(g.loaded);
      TrackingAllocator allocator;
      for (size_t run = 0; run < graph.runs.size(); run++) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        const Blobs blobs = run_blobs(graph, run);
        std::vector<Mat> original_results(graph.outputs.size());
        std::vector<Mat> copy_results(graph.outputs.size());
        Extractor original = g.net.make_extractor();
        original.set_blob_alloc(&allocator);
        feed(original, graph, blobs);
        ASSERT_EQ(original.extract(graph.outputs[0].c_str(), original_results[0]), 0);
        Extractor copy = original;
        // join_changing_split's first output reads x1 alone: x2 may change.
        Blobs copy_blobs = blobs;
        if (graph.inputs.size() == 2) {
          const Blobs other = run_blobs(graph, run, 1000);
          copy_blobs["x2"] = other.at("x2");
          graph.reference(copy_blobs);
          ASSERT_EQ(copy.input("x2", to_mat(copy_blobs.at("x2"))), 0);
        }
        copy_results[0] = original_results[0];
        for (size_t i = graph.outputs.size(); i-- > 1;)
          ASSERT_EQ(copy.extract(graph.outputs[i].c_str(), copy_results[i]), 0);
        for (size_t i = 1; i < graph.outputs.size(); i++)
          ASSERT_EQ(original.extract(graph.outputs[i].c_str(), original_results[i]), 0);
        for (size_t i = 0; i < graph.outputs.size(); i++) {
          EXPECT_TRUE(same(to_tensor(original_results[i]), blobs.at(graph.outputs[i])))
              << graph.outputs[i];
          EXPECT_TRUE(same(to_tensor(copy_results[i]), copy_blobs.at(graph.outputs[i])))
              << graph.outputs[i];
        }
      }
    }
  }
}

// Four threads run extractors of one net, each thread through the runs'
// shapes from another start (also under ThreadSanitizer).
TEST(ExtractorGraphTest, ExtractorsOfOneNetOnFourThreads) {
  for (const GraphCase& graph : kGraphs) {
    SCOPED_TRACE(graph.name);
    for (bool own_allocator : {false, true}) {
      GraphNet g(graph, {true, true, own_allocator});
      ASSERT_TRUE(g.loaded);
      std::vector<Blobs> runs;
      for (size_t run = 0; run < graph.runs.size(); run++)
        runs.push_back(run_blobs(graph, run));
      TrackingAllocator allocator;
      std::atomic<int> mismatches{0};
      auto work = [&](size_t start) {
        for (size_t i = 0; i < 3 * runs.size(); i++) {
          const size_t run = (start + i) % runs.size();
          Extractor ex = g.net.make_extractor();
          if (own_allocator)
            ex.set_blob_alloc(&allocator);
          for (const std::string& input : graph.inputs) {
            if (ex.input(input.c_str(), to_mat(runs[run].at(input))) != 0)
              mismatches++;
          }
          for (const std::string& output : graph.outputs) {
            Mat result;
            if (ex.extract(output.c_str(), result) != 0 ||
                !same(to_tensor(result), runs[run].at(output)))
              mismatches++;
          }
        }
      };
      std::vector<std::thread> threads;
      for (size_t t = 0; t < 4; t++)
        threads.emplace_back(work, t);
      for (std::thread& thread : threads)
        thread.join();
      EXPECT_EQ(mismatches.load(), 0);
      EXPECT_EQ(allocator.outstanding.load(), 0);
    }
  }
}

// A net of `plain` text (test::ParamText form) without weights.
struct PlainNet {
  explicit PlainNet(const std::string& plain, bool release = true, bool bf16 = false) {
    net.opt.release_intermediates = release;
    net.opt.bf16_storage = bf16;
    const std::string text = test::ParamText(plain);
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text.data());
    MemoryByteReader reader(cursor, text.size());
    loaded = net.load_param(reader) == 0;
    const unsigned char* none = nullptr;
    MemoryByteReader weights(none, 0);
    loaded = loaded && net.load_model(weights) == 0;
  }
  Net net;
  bool loaded = false;
};

// Without memory for a clone before an in-place layer, a layout conversion
// before a layer or the conversion of the result, extract fails with -100
// and leaves the caller's Mat as it was; with the memory it needs it
// succeeds. `allowed` is the number of blocks the run gets from its blob
// allocator.
TEST(ExtractorFailureTest, NoMemoryGivesMinus100AndLeavesTheCallerUntouched) {
  const struct {
    const char* name;
    const char* params;
    std::vector<std::string> inputs;
    int channels;
    bool release;
    bool bf16;
    int allowed;
  } kCases[] = {
      // The multi-blob in-place path: clones of fed bottoms.
      {"scale by a bottom",
       "7767517\n3 3\nInput a 0 1 x\nInput b 0 1 f\nScale s 2 1 x f y 0=-233\n",
       {"x", "f"},
       4,
       true,
       false,
       0},
      {"scale by a bottom, one clone",
       "7767517\n3 3\nInput a 0 1 x\nInput b 0 1 f\nScale s 2 1 x f y 0=-233\n",
       {"x", "f"},
       4,
       true,
       false,
       1},
      {"noop", "7767517\n2 2\nInput a 0 1 x\nNoop n 1 1 x y\n", {"x"}, 3, true, false, 0},
      // The one-blob path's clone, then its repack.
      {"relu clone", "7767517\n2 2\nInput a 0 1 x\nReLU r 1 1 x y\n", {"x"}, 16, true, false, 0},
      {"relu repack", "7767517\n2 2\nInput a 0 1 x\nReLU r 1 1 x y\n", {"x"}, 16, true, false, 1},
      {"relu repack, kept blobs",
       "7767517\n2 2\nInput a 0 1 x\nReLU r 1 1 x y\n",
       {"x"},
       16,
       false,
       false,
       0},
      {"pooling repack",
       "7767517\n2 2\nInput a 0 1 x\nPooling p 1 1 x y 0=0 1=3 2=1 3=1\n",
       {"x"},
       16,
       true,
       false,
       0},
      {"pooling repack, kept blobs",
       "7767517\n2 2\nInput a 0 1 x\nPooling p 1 1 x y 0=0 1=3 2=1 3=1\n",
       {"x"},
       16,
       false,
       false,
       0},
      // The unpacking of the packed result.
      {"relu result unpacked",
       "7767517\n2 2\nInput a 0 1 x\nReLU r 1 1 x y\n",
       {"x"},
       16,
       true,
       false,
       2},
      {"pooling result unpacked",
       "7767517\n2 2\nInput a 0 1 x\nPooling p 1 1 x y 0=0 1=3 2=1 3=1\n",
       {"x"},
       16,
       false,
       false,
       2},
      // bfloat16: the cast before a Split that takes it, and after it, the
      // cast back before a layer that does not.
      {"bf16 cast",
       "7767517\n3 4\nInput a 0 1 x\nSplit s 1 2 x y0 y1\nReLU r 1 1 y0 y\n",
       {"x"},
       3,
       true,
       true,
       0},
      {"bf16 cast back",
       "7767517\n3 4\nInput a 0 1 x\nSplit s 1 2 x y0 y1\nReLU r 1 1 y0 y\n",
       {"x"},
       3,
       false,
       true,
       1},
      {"bf16 result cast",
       "7767517\n2 2\nInput a 0 1 x\nSplit s 1 1 x y\n",
       {"x"},
       3,
       true,
       true,
       1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PlainNet p(c.params, c.release, c.bf16);
    p.net.opt.packing_layout = true;
    ASSERT_TRUE(p.loaded);
    std::vector<Mat> inputs;
    for (size_t i = 0; i < c.inputs.size(); i++) {
      Mat in;
      in.create(5, 3, c.channels, 4u);
      for (size_t k = 0; k < in.total(); k++)
        static_cast<float*>(in.data)[k] = static_cast<float>(k % 7) - 3.f;
      inputs.push_back(in);
    }
    // Without a limit the run needs more blocks than `allowed`.
    {
      test::SizeRecordingAllocator recorder;
      Extractor ex = p.net.make_extractor();
      ex.set_blob_alloc(&recorder);
      for (size_t i = 0; i < c.inputs.size(); i++)
        ASSERT_EQ(ex.input(c.inputs[i].c_str(), inputs[i]), 0);
      Mat out;
      ASSERT_EQ(ex.extract("y", out), 0);
      ASSERT_GT(recorder.sizes.size(), static_cast<size_t>(c.allowed));
    }
    test::LimitedAllocator limited(c.allowed);
    Extractor ex = p.net.make_extractor();
    ex.set_blob_alloc(&limited);
    for (size_t i = 0; i < c.inputs.size(); i++)
      ASSERT_EQ(ex.input(c.inputs[i].c_str(), inputs[i]), 0);
    Mat caller;
    caller.create(2, 4u);
    void* const before = caller.data;
    EXPECT_EQ(ex.extract("y", caller), -100);
    EXPECT_EQ(caller.data, before);
    EXPECT_EQ(caller.w, 2);
    // The fed inputs are as they were.
    for (const Mat& in : inputs) {
      for (size_t k = 0; k < in.total(); k++)
        ASSERT_EQ(static_cast<const float*>(in.data)[k], static_cast<float>(k % 7) - 3.f);
    }
  }
}

// The copy of the result out of the net's pool fails when the heap does:
// -100, the caller's Mat untouched. The forward takes its blocks from the
// pool, which an earlier run filled.
TEST(ExtractorFailureTest, ResultCopyOutOfTheNetsPoolWithoutMemory) {
  PlainNet p("7767517\n2 2\nInput a 0 1 x\nReLU r 1 1 x y\n");
  ASSERT_TRUE(p.loaded);
  Mat in;
  in.create(6, 4u);
  for (int i = 0; i < 6; i++)
    static_cast<float*>(in.data)[i] = static_cast<float>(i - 3);
  {
    Extractor warm = p.net.make_extractor();
    ASSERT_EQ(warm.input("x", in), 0);
    Mat out;
    ASSERT_EQ(warm.extract("y", out), 0);
  }
  Extractor ex = p.net.make_extractor();
  ASSERT_EQ(ex.input("x", in), 0);
  Mat caller;
  caller.create(2, 4u);
  void* const before = caller.data;
  {
    test::CountingHeap heap;
    heap.set_failing(true);
    EXPECT_EQ(ex.extract("y", caller), -100);
  }
  EXPECT_EQ(caller.data, before);
  Mat out;
  ASSERT_EQ(ex.extract("y", out), 0);
  EXPECT_EQ(static_cast<const float*>(out.data)[0], 0.f);
  EXPECT_EQ(static_cast<const float*>(out.data)[5], 2.f);
}

// A Net or an Extractor whose private part the allocation hook cannot give
// throws std::bad_alloc, as the parameter dictionary and the layers do.
TEST(ExtractorFailureTest, FailingAllocationHookThrows) {
  PlainNet p("7767517\n2 2\nInput a 0 1 x\nReLU r 1 1 x y\n");
  ASSERT_TRUE(p.loaded);
  test::CountingHeap heap;
  Extractor ex = p.net.make_extractor();
  Extractor other = p.net.make_extractor();
  heap.set_failing(true);
  EXPECT_THROW(Net(), std::bad_alloc);
  EXPECT_THROW(p.net.make_extractor(), std::bad_alloc);
  EXPECT_THROW(Extractor copy(ex), std::bad_alloc);
  EXPECT_THROW(other = ex, std::bad_alloc);
  heap.set_failing(false);
  // The extractor a failed assignment left is whole.
  Mat in;
  in.create(2, 4u);
  static_cast<float*>(in.data)[0] = -1.f;
  static_cast<float*>(in.data)[1] = 3.f;
  ASSERT_EQ(other.input("x", in), 0);
  Mat out;
  ASSERT_EQ(other.extract("y", out), 0);
  EXPECT_EQ(static_cast<const float*>(out.data)[1], 3.f);
}

// bfloat16 storage: blobs between layers that take it are 16-bit, the
// type-0 result float32; a layer that cannot take it gets float32 whether
// it lacks the support or its feature mask (bit 4) turns bf16 storage off.
// The values are whole numbers, which bfloat16 holds exactly.
TEST(ExtractorFailureTest, BfloatBlobsReachOnlyLayersThatTakeThem) {
  const char kParams[] =
      "7767517\n6 8\nInput a 0 1 x\nSplit s 1 3 x y0 y1 y2\nNoop n 1 1 y0 kept\n"
      "ReLU r 1 1 y1 relu 0=0.5 31=4\nNoop masked 1 1 y2 noop 31=4\nSplit s2 1 1 relu out\n";
  for (bool release : {true, false}) {
    for (bool packing : {true, false}) {
      SCOPED_TRACE(testing::Message() << release << packing);
      PlainNet p(kParams, release, true);
      p.net.opt.packing_layout = packing;
      ASSERT_TRUE(p.loaded);
      const Tensor x = input_tensor(8, 3, 5, 7);
      Extractor ex = p.net.make_extractor();
      ASSERT_EQ(ex.input("x", to_mat(x)), 0);
      Mat stored;
      ASSERT_EQ(ex.extract("kept", stored, 1), 0);
      EXPECT_EQ(stored.elemsize * 8 / static_cast<size_t>(stored.packing), 16u);
      Mat kept;
      Mat relu;
      Mat noop;
      Mat out;
      ASSERT_EQ(ex.extract("kept", kept), 0);
      ASSERT_EQ(ex.extract("relu", relu, 1), 0);
      ASSERT_EQ(ex.extract("noop", noop, 1), 0);
      ASSERT_EQ(ex.extract("out", out), 0);
      EXPECT_TRUE(same(to_tensor(kept), x));
      // Float32 as the layer made them (type 1: as stored).
      Mat relu_plain;
      Mat noop_plain;
      repack_mat(relu, relu_plain, 1, NetOptions());
      repack_mat(noop, noop_plain, 1, NetOptions());
      EXPECT_TRUE(same(to_tensor(relu_plain), leaky_relu(x, 0.5f)));
      EXPECT_TRUE(same(to_tensor(noop_plain), x));
      EXPECT_TRUE(same(to_tensor(out), leaky_relu(x, 0.5f)));
    }
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
