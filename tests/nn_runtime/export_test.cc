// The export script (tests/support/vexa_export.py) against the runtime: a
// PyTorch graph exported to a param text and weight blob loads, runs and
// gives PyTorch's output; every weight form it writes reads back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "nn_runtime/byte_reader.h"
#include "nn_runtime/extractor.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net.h"
#include "tests/nn_runtime/layer_harness.h"
#include "tests/nn_runtime/runtime_test_util.h"
#include "tests/support/command_output.h"

#ifndef MIRAVA_EXPORT_SCRIPT_DIR
#error "MIRAVA_EXPORT_SCRIPT_DIR names tests/support"
#endif

namespace mirava {
namespace vexa {
namespace {

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::vector<float> floats_of(const std::string& bytes) {
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

// Lines of hexadecimal that a Python program printed, decoded.
std::vector<std::string> run_export(const std::string& program) {
  const std::string prelude = std::string("import sys\nsys.path.insert(0, '") +
                              MIRAVA_EXPORT_SCRIPT_DIR + "')\nimport vexa_export as vx\n";
  std::istringstream lines(test_support::RunPython(prelude + program));
  std::vector<std::string> parts;
  std::string line;
  while (std::getline(lines, line))
    parts.push_back(from_hex(line));
  return parts;
}

// Runs the exported graph of `parts` (param text, weights, output name) on
// the given inputs, packed and not, against PyTorch's result.
void expect_graph_runs(const std::vector<std::string>& parts,
                       const std::vector<std::pair<const char*, Mat>>& inputs,
                       const std::vector<float>& expected,
                       float abs_tolerance = 1e-5f) {
  for (bool packing : {false, true}) {
    SCOPED_TRACE(packing ? "packing" : "no packing");
    Net net;
    net.opt.packing_layout = packing;
    const unsigned char* text = reinterpret_cast<const unsigned char*>(parts[0].data());
    MemoryByteReader text_reader(text, parts[0].size());
    ASSERT_EQ(net.load_param(text_reader), 0);
    const unsigned char* weights = reinterpret_cast<const unsigned char*>(parts[1].data());
    MemoryByteReader weight_reader(weights, parts[1].size());
    ASSERT_EQ(net.load_model(weight_reader), 0);
    Extractor ex = net.make_extractor();
    for (const auto& input : inputs)
      ASSERT_EQ(ex.input(input.first, input.second), 0);
    Mat out;
    ASSERT_EQ(ex.extract(parts[2].c_str(), out), 0);
    const std::vector<float> got = test::blob_values(out);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++)
      EXPECT_NEAR(got[i], expected[i], 1e-5 * std::fabs(expected[i]) + abs_tolerance) << i;
  }
}

// Every layer kind the exporter maps, on four inputs (a blob is read once:
// the runtime has no Split layer yet). Printed: param text, weights, output
// name, then the inputs and PyTorch's output in float32.
const char kGraph[] = R"PY(
import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F
torch.manual_seed(42)

class Graph(nn.Module):
    def __init__(self):
        super().__init__()
        self.bn = nn.BatchNorm2d(8)
        self.prelu = nn.PReLU(8)
        self.elu = nn.ELU(0.7)
        self.softplus = nn.Softplus()
        self.leaky = nn.LeakyReLU(0.2)
        self.drop = nn.Dropout(0.3)
        self.sigmoid = nn.Sigmoid()
    def forward(self, a, b, c, d):
        w = self.elu(self.prelu(self.bn(a)) + self.sigmoid(b))
        w = self.softplus(torch.abs(w) * torch.exp(F.relu(c.log())))
        return self.drop(self.leaky(torch.maximum(torch.tanh(w), d.sin())))

g = Graph()
with torch.no_grad():
    g.bn.running_mean.uniform_(-1, 1)
    g.bn.running_var.uniform_(0.5, 2)
    g.bn.weight.uniform_(0.5, 1.5)
    g.bn.bias.uniform_(-0.5, 0.5)
    g.prelu.weight.uniform_(-0.3, 0.3)
inputs = {"a": torch.randn(1, 8, 5, 7), "b": torch.randn(1, 8, 5, 7),
          "c": torch.rand(1, 8, 5, 7) * 4 + 0.05, "d": torch.randn(1, 8, 5, 7)}
text, weights, outputs = vx.export_module(g, inputs)
with torch.no_grad():
    out = g.double()(*(t.double() for t in inputs.values())).float()
print(text.encode().hex())
print(weights.hex())
print(outputs[0].encode().hex())
for t in list(inputs.values()) + [out]:
    print(t.numpy().astype('<f4').tobytes().hex())
)PY";

TEST(ExportTest, TorchGraphRunsAsPyTorchDoes) {
  const std::vector<std::string> parts = run_export(kGraph);
  ASSERT_EQ(parts.size(), 8u);
  const std::vector<float> expected = floats_of(parts[7]);
  for (bool packing : {false, true}) {
    SCOPED_TRACE(packing ? "packing" : "no packing");
    Net net;
    net.opt.packing_layout = packing;
    test::LogCapture log;
    const unsigned char* text = reinterpret_cast<const unsigned char*>(parts[0].data());
    MemoryByteReader text_reader(text, parts[0].size());
    ASSERT_EQ(net.load_param(text_reader), 0);
    const unsigned char* weights = reinterpret_cast<const unsigned char*>(parts[1].data());
    MemoryByteReader weight_reader(weights, parts[1].size());
    ASSERT_EQ(net.load_model(weight_reader), 0);
    Extractor ex = net.make_extractor();
    for (int i = 0; i < 4; i++) {
      const std::vector<float> in = floats_of(parts[3 + i]);
      const std::string name(1, static_cast<char>('a' + i));
      ASSERT_EQ(ex.input(name.c_str(), test::make_blob(3, 7, 5, 1, 8, in.data())), 0);
    }
    Mat out;
    ASSERT_EQ(ex.extract(parts[2].c_str(), out), 0);
    const std::vector<float> got = test::blob_values(out);
    ASSERT_EQ(got.size(), expected.size());
    // A chain of fourteen layers, each within a few ulps (the vector exp
    // and log within 1e-5 relative, tanh and sine within 1e-6).
    for (size_t i = 0; i < got.size(); i++)
      EXPECT_NEAR(got[i], expected[i], 1e-5 * std::fabs(expected[i]) + 1e-6) << i;
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  }
}

// Padding and the shape layers in one PyTorch graph: the pads in each mode,
// ReLU6, a channel shuffle, instance normalisation and space to depth, then
// HardSwish, SELU, Mish, Swish and HardSigmoid, packed and not.
const char kShapeGraph[] = R"PY(
import torch
import torch.nn as nn
torch.manual_seed(7)

class Graph(nn.Module):
    def __init__(self):
        super().__init__()
        self.seq = nn.Sequential(
            nn.ReflectionPad2d((2, 1, 1, 2)), nn.ReLU6(), nn.ChannelShuffle(3),
            nn.ReplicationPad2d((1, 0, 0, 1)), nn.InstanceNorm2d(12, affine=True),
            nn.Hardtanh(-1.5, 1.0), nn.ConstantPad2d((0, 1, 1, 0), 0.25), nn.PixelUnshuffle(2),
            nn.Hardswish(), nn.SELU(), nn.Mish(), nn.SiLU(), nn.Hardsigmoid())
    def forward(self, x):
        return self.seq(x)

g = Graph()
with torch.no_grad():
    g.seq[4].weight.uniform_(0.5, 1.5)
    g.seq[4].bias.uniform_(-0.5, 0.5)
inputs = {"x": torch.randn(1, 12, 7, 13) * 4}
text, weights, outputs = vx.export_module(g, inputs)
with torch.no_grad():
    out = g.double()(inputs["x"].double()).float()
print(text.encode().hex())
print(weights.hex())
print(outputs[0].encode().hex())
print(inputs["x"].numpy().astype('<f4').tobytes().hex())
print(out.numpy().astype('<f4').tobytes().hex())
)PY";

TEST(ExportTest, PaddingAndShapeLayersRunAsPyTorchDoes) {
  const std::vector<std::string> parts = run_export(kShapeGraph);
  ASSERT_EQ(parts.size(), 5u);
  const std::vector<float> in = floats_of(parts[3]);
  expect_graph_runs(parts, {{"x", test::make_blob(3, 13, 7, 1, 12, in.data())}},
                    floats_of(parts[4]));
}

// The 1-D convolution family and MatMul in one PyTorch graph: plain,
// depthwise and transposed convolutions, the 1-D pools and a product with a
// second input, packed and not.
const char kConv1dGraph[] = R"PY(
import torch
import torch.nn as nn
torch.manual_seed(11)

class Graph(nn.Module):
    def __init__(self):
        super().__init__()
        self.seq = nn.Sequential(
            nn.Conv1d(6, 16, 3, padding=1), nn.ReLU(),
            nn.Conv1d(16, 16, 5, padding=4, dilation=2, groups=16),
            nn.ConvTranspose1d(16, 8, 3, stride=2, padding=1, output_padding=1),
            nn.ConvTranspose1d(8, 8, 4, groups=4, bias=False),
            nn.MaxPool1d(2, 2), nn.AvgPool1d(3, 1, 1, count_include_pad=False),
            nn.AdaptiveAvgPool1d(5))
    def forward(self, x, y):
        return torch.matmul(self.seq(x), y)

g = Graph()
inputs = {"x": torch.randn(1, 6, 13), "y": torch.randn(1, 5, 3)}
text, weights, outputs = vx.export_module(g, inputs)
with torch.no_grad():
    out = g.double()(inputs["x"].double(), inputs["y"].double()).float()
print(text.encode().hex())
print(weights.hex())
print(outputs[0].encode().hex())
print(inputs["x"].numpy().astype('<f4').tobytes().hex())
print(inputs["y"].numpy().astype('<f4').tobytes().hex())
print(out.numpy().astype('<f4').tobytes().hex())

class Volume(nn.Module):
    def __init__(self):
        super().__init__()
        self.seq = nn.Sequential(
            nn.Conv3d(3, 8, 3, padding=1), nn.ReLU(), nn.Conv3d(8, 8, (1, 3, 3), groups=8),
            nn.ConvTranspose3d(8, 4, 2, stride=2, padding=1, output_padding=1),
            nn.ConvTranspose3d(4, 4, 3, groups=2, bias=False), nn.MaxPool3d(2, 2),
            nn.AvgPool3d(3, 1, 1, count_include_pad=False), nn.AdaptiveAvgPool3d((2, 3, 2)))
    def forward(self, v):
        return self.seq(v)

g = Volume()
inputs = {"v": torch.randn(1, 3, 5, 6, 7)}
text, weights, outputs = vx.export_module(g, inputs)
with torch.no_grad():
    out = g.double()(inputs["v"].double()).float()
print(text.encode().hex())
print(weights.hex())
print(outputs[0].encode().hex())
print(inputs["v"].numpy().astype('<f4').tobytes().hex())
print(out.numpy().astype('<f4').tobytes().hex())
)PY";

TEST(ExportTest, Conv1dFamilyRunsAsPyTorchDoes) {
  const std::vector<std::string> parts = run_export(kConv1dGraph);
  ASSERT_EQ(parts.size(), 11u);
  {
    SCOPED_TRACE("3-D volume");
    const std::vector<std::string> volume(parts.begin() + 6, parts.end());
    const std::vector<float> v = floats_of(volume[3]);
    expect_graph_runs(volume, {{"v", test::make_blob(4, 7, 6, 5, 3, v.data())}},
                      floats_of(volume[4]));
  }
  const std::vector<float> x = floats_of(parts[3]);
  const std::vector<float> y = floats_of(parts[4]);
  expect_graph_runs(parts,
                    {{"x", test::make_blob(2, 13, 6, 1, 1, x.data())},
                     {"y", test::make_blob(2, 3, 5, 1, 1, y.data())}},
                    floats_of(parts[5]));
}

// Convolutions as PyTorch builds them: explicit, "same" and "valid" pads,
// strides, dilation, a 1x1 kernel, depthwise and grouped, with and without
// bias, packed and not.
const char kConvGraph[] = R"PY(
import torch
import torch.nn as nn
torch.manual_seed(11)

class Graph(nn.Module):
    def __init__(self):
        super().__init__()
        self.seq = nn.Sequential(
            nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(),
            nn.Conv2d(8, 12, (3, 2), stride=(2, 1), padding=(1, 0), bias=False),
            nn.Conv2d(12, 12, 3, padding="same", dilation=2), nn.Sigmoid(),
            nn.Conv2d(12, 12, 3, padding=1, groups=12),
            nn.Conv2d(12, 6, (3, 5), padding=(1, 2), groups=3, bias=False),
            nn.Conv2d(6, 5, 1, stride=2), nn.Conv2d(5, 4, 2, padding="valid"))
    def forward(self, x):
        return self.seq(x)

g = Graph()
inputs = {"x": torch.randn(1, 3, 13, 11)}
text, weights, outputs = vx.export_module(g, inputs)
with torch.no_grad():
    out = g.double()(inputs["x"].double()).float()
print(text.encode().hex())
print(weights.hex())
print(outputs[0].encode().hex())
print(inputs["x"].numpy().astype('<f4').tobytes().hex())
print(out.numpy().astype('<f4').tobytes().hex())
)PY";

TEST(ExportTest, ConvolutionsRunAsPyTorchDoes) {
  const std::vector<std::string> parts = run_export(kConvGraph);
  ASSERT_EQ(parts.size(), 5u);
  const std::vector<float> in = floats_of(parts[3]);
  // Seven layers of sums of up to 108 terms of magnitude about 1.
  expect_graph_runs(parts, {{"x", test::make_blob(3, 11, 13, 1, 3, in.data())}},
                    floats_of(parts[4]), 2e-5f);
}

// Transposed convolutions as PyTorch builds them: strides with padding and
// output_padding, dilation, a 1x1 kernel, rectangular kernels, depthwise and
// grouped, with and without bias.
const char kDeconvGraph[] = R"PY(
import torch
import torch.nn as nn
torch.manual_seed(12)

class Graph(nn.Module):
    def __init__(self):
        super().__init__()
        self.seq = nn.Sequential(
            nn.ConvTranspose2d(3, 8, 4, stride=2, padding=1), nn.ReLU(),
            nn.ConvTranspose2d(8, 12, (3, 2), stride=(2, 1), padding=(1, 0),
                               output_padding=(1, 0), bias=False),
            nn.ConvTranspose2d(12, 6, 3, dilation=2, padding=2), nn.Sigmoid(),
            nn.ConvTranspose2d(6, 6, 3, stride=2, padding=1, groups=6),
            nn.ConvTranspose2d(6, 8, (2, 3), groups=2, bias=False),
            nn.ConvTranspose2d(8, 5, 1, stride=2, output_padding=1))
    def forward(self, x):
        return self.seq(x)

g = Graph()
inputs = {"x": torch.randn(1, 3, 5, 7)}
text, weights, outputs = vx.export_module(g, inputs)
with torch.no_grad():
    out = g.double()(inputs["x"].double()).float()
print(text.encode().hex())
print(weights.hex())
print(outputs[0].encode().hex())
print(inputs["x"].numpy().astype('<f4').tobytes().hex())
print(out.numpy().astype('<f4').tobytes().hex())
)PY";

TEST(ExportTest, TransposedConvolutionsRunAsPyTorchDoes) {
  const std::vector<std::string> parts = run_export(kDeconvGraph);
  ASSERT_EQ(parts.size(), 5u);
  const std::vector<float> in = floats_of(parts[3]);
  expect_graph_runs(parts, {{"x", test::make_blob(3, 7, 5, 1, 3, in.data())}}, floats_of(parts[4]),
                    2e-5f);
}

// The layers whole networks need, in one PyTorch graph: blobs read twice
// (Split), a residual sum, window pooling (rounding up, and an average
// without the pads), a squeeze-and-excite block (pooled to one value per
// channel, 1x1 convolutions as fully connected layers, a broadcast
// product), a chunk and a join, a channel shuffle, adaptive bins, a mean
// over the plane, flatten and Linear, packed and not.
const char kNetworkGraph[] = R"PY(
import torch
import torch.nn as nn
torch.manual_seed(5)

class Graph(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(8, 8, 3, padding=1)
        self.pool = nn.MaxPool2d(3, 2, ceil_mode=True)
        self.avg = nn.AvgPool2d(2, 1, padding=1, count_include_pad=False)
        self.squeeze = nn.AdaptiveAvgPool2d(1)
        self.fc1 = nn.Conv2d(8, 4, 1)
        self.fc2 = nn.Conv2d(4, 8, 1)
        self.branch = nn.Conv2d(4, 4, 1)
        self.bins = nn.AdaptiveAvgPool2d((2, 2))
        self.head = nn.Linear(40, 5)
    def forward(self, x):
        y = self.avg(self.pool(self.conv(x) + x))
        y = y * torch.sigmoid(self.fc2(torch.relu(self.fc1(self.squeeze(y)))))
        parts = y.chunk(2, dim=1)
        y = torch.channel_shuffle(torch.cat((parts[0], self.branch(parts[1])), dim=1), 2)
        return self.head(torch.cat((torch.flatten(self.bins(y), 1), y.mean([2, 3])), dim=1))

g = Graph()
inputs = {"x": torch.randn(1, 8, 9, 11)}
text, weights, outputs = vx.export_module(g, inputs)
with torch.no_grad():
    out = g.double()(inputs["x"].double()).float()
print(text.encode().hex())
print(weights.hex())
print(outputs[0].encode().hex())
print(inputs["x"].numpy().astype('<f4').tobytes().hex())
print(out.numpy().astype('<f4').tobytes().hex())
)PY";

TEST(ExportTest, NetworkLayersRunAsPyTorchDoes) {
  const std::vector<std::string> parts = run_export(kNetworkGraph);
  ASSERT_EQ(parts.size(), 5u);
  const std::vector<float> in = floats_of(parts[3]);
  // The x86 fully connected classes keep their weights in halves (fp16
  // storage, on by default): a relative 2^-11 per weight through three of
  // them, outputs of magnitude 1. A misplaced channel or bin is off by 0.1.
  expect_graph_runs(parts, {{"x", test::make_blob(3, 11, 9, 1, 8, in.data())}}, floats_of(parts[4]),
                    2e-3f);
}

// The sequence layers in one PyTorch graph: a convolution's channels and
// rows flattened into frames and transposed to a sequence, a bidirectional
// GRU, two stacked LSTM layers and a transformer encoder layer, packed and
// not.
const char kSequenceGraph[] = R"PY(
import torch
import torch.nn as nn
torch.manual_seed(9)

class Graph(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(2, 3, 3, padding=1)
        self.gru = nn.GRU(12, 6, batch_first=True, bidirectional=True)
        self.lstm = nn.LSTM(12, 8, 2, batch_first=True)
        self.encoder = nn.TransformerEncoder(
            nn.TransformerEncoderLayer(8, 2, dim_feedforward=16, batch_first=True), 1)
    def forward(self, x):
        frames = torch.flatten(self.conv(x), 1, 2).transpose(1, 2)
        return self.encoder(self.lstm(self.gru(frames)[0])[0])

g = Graph().eval()
inputs = {"x": torch.randn(1, 2, 4, 9)}
text, weights, outputs = vx.export_module(g, inputs)
with torch.no_grad():
    out = g.double()(inputs["x"].double()).float()
print(text.encode().hex())
print(weights.hex())
print(outputs[0].encode().hex())
print(inputs["x"].numpy().astype('<f4').tobytes().hex())
print(out.numpy().astype('<f4').tobytes().hex())
)PY";

TEST(ExportTest, SequenceLayersRunAsPyTorchDoes) {
  const std::vector<std::string> parts = run_export(kSequenceGraph);
  ASSERT_EQ(parts.size(), 5u);
  const std::vector<float> in = floats_of(parts[3]);
  // The encoder's fully connected layers keep halves of their weights
  // (fp16 storage), outputs of magnitude 1 after its LayerNorm.
  expect_graph_runs(parts, {{"x", test::make_blob(3, 9, 4, 1, 2, in.data())}}, floats_of(parts[4]),
                    2e-3f);
}

// Layers of each type in a param text.
int count_layers(const std::string& text, const std::string& type) {
  std::istringstream lines(text);
  std::string line;
  int n = 0;
  while (std::getline(lines, line))
    n += line.compare(0, type.size() + 1, type + " ") == 0;
  return n;
}

// The folding export: batch norms after convolutions (plain, depthwise
// without bias, 1x1 on a pooled blob) and after Linear go into the weights
// and bias, and the activations after them (ReLU as module and function,
// ReLU6, Hardtanh, LeakyReLU, Hardswish, Sigmoid) into activation_type.
// A folded output read twice goes through a Split; a convolution read
// twice keeps its batch norm and activation as layers. Printed per graph:
// param text, weights, output name, input, PyTorch's output.
const char kFoldGraph[] = R"PY(
import torch
import torch.nn as nn
torch.manual_seed(21)

class Convs(nn.Module):
    def __init__(self):
        super().__init__()
        self.c1, self.b1 = nn.Conv2d(3, 8, 3, padding=1), nn.BatchNorm2d(8)
        self.c2, self.b2 = nn.Conv2d(8, 8, 3, padding=1, groups=8, bias=False), nn.BatchNorm2d(8)
        self.c3, self.b3 = nn.Conv2d(8, 12, 1), nn.BatchNorm2d(12)
        self.c4 = nn.Conv2d(12, 12, 3, stride=2, padding=1)
        self.c5, self.b5 = nn.Conv2d(12, 12, 1), nn.BatchNorm2d(12)
        self.c6 = nn.Conv2d(12, 6, 3, padding=1)
        self.a2, self.a3, self.a4 = nn.ReLU6(), nn.Hardswish(), nn.LeakyReLU(0.1)
        self.a5 = nn.ReLU()
    def forward(self, x):
        y = torch.relu(self.b1(self.c1(x)))
        y = self.a2(self.b2(self.c2(y))) + y
        y = self.a4(self.c4(self.a3(self.b3(self.c3(y)))))
        w = self.c5(y)
        y = self.a5(self.b5(w)) + w
        return torch.sigmoid(self.c6(y))

class Head(nn.Module):
    def __init__(self):
        super().__init__()
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.fc, self.b1 = nn.Conv2d(8, 6, 1), nn.BatchNorm2d(6)
        self.act = nn.Hardtanh(-0.5, 0.5)
        self.lin, self.b2 = nn.Linear(6, 5), nn.BatchNorm1d(5)
        self.leaky = nn.LeakyReLU(0.2)
    def forward(self, x):
        p = self.act(self.b1(self.fc(self.pool(x))))
        return self.leaky(self.b2(self.lin(torch.flatten(p, 1))))

for g, shape in ((Convs(), (1, 3, 9, 11)), (Head(), (1, 8, 5, 7))):
    g.eval()
    with torch.no_grad():
        for m in g.modules():
            if isinstance(m, (nn.BatchNorm1d, nn.BatchNorm2d)):
                m.running_mean.uniform_(-1, 1)
                m.running_var.uniform_(0.5, 2)
                m.weight.uniform_(0.5, 1.5)
                m.bias.uniform_(-0.5, 0.5)
    inputs = {"x": torch.randn(*shape)}
    text, weights, outputs = vx.export_module(g, inputs, fold=True)
    with torch.no_grad():
        out = g.double()(inputs["x"].double()).float()
    print(text.encode().hex())
    print(weights.hex())
    print(outputs[0].encode().hex())
    print(inputs["x"].numpy().astype('<f4').tobytes().hex())
    print(out.numpy().astype('<f4').tobytes().hex())
)PY";

TEST(ExportTest, FoldedNormsAndActivationsRunAsPyTorchDoes) {
  const std::vector<std::string> parts = run_export(kFoldGraph);
  ASSERT_EQ(parts.size(), 10u);
  const std::vector<std::string> convs(parts.begin(), parts.begin() + 5);
  const std::vector<std::string> head(parts.begin() + 5, parts.end());
  struct Count {
    const std::vector<std::string>* graph;
    const char* type;
    int layers;
  };
  // Left as layers: the norm and ReLU after c5, whose output the sum reads
  // too. Split: y after the first fold, and w.
  const Count kCounts[] = {
      {&convs, "BatchNorm", 1},   {&convs, "ReLU", 1},
      {&convs, "Clip", 0},        {&convs, "HardSwish", 0},
      {&convs, "Sigmoid", 0},     {&convs, "Split", 2},
      {&convs, "Convolution", 5}, {&convs, "ConvolutionDepthWise", 1},
      {&head, "BatchNorm", 0},    {&head, "Clip", 0},
      {&head, "ReLU", 0},         {&head, "InnerProduct", 2},
  };
  for (const Count& c : kCounts)
    EXPECT_EQ(count_layers((*c.graph)[0], c.type), c.layers)
        << c.type << (c.graph == &convs ? " in the convolutions" : " in the head");
  {
    SCOPED_TRACE("convolutions");
    const std::vector<float> in = floats_of(convs[3]);
    // Six convolutions of up to 108 terms of magnitude about 1, as above.
    expect_graph_runs(convs, {{"x", test::make_blob(3, 11, 9, 1, 3, in.data())}},
                      floats_of(convs[4]), 2e-5f);
  }
  SCOPED_TRACE("head");
  const std::vector<float> in = floats_of(head[3]);
  // The fully connected layers keep halves of their weights, as above.
  expect_graph_runs(head, {{"x", test::make_blob(3, 7, 5, 1, 8, in.data())}}, floats_of(head[4]),
                    2e-3f);
}

// Every weight form the exporter writes reads back through the model bin
// as the values it was given (float16 and table after their rounding).
TEST(ExportTest, WeightFormsReadBack) {
  const std::vector<std::string> parts = run_export(R"PY(
import numpy as np
values = np.array([0.5, -1.25, 3.0, 100.0, -7.0, 0.1, 2.0], np.float32)
blob = b""
for form in ("raw", "float32", "float16", "int8", "table"):
    blob += vx.weight_array(values, form)
print(blob.hex())
expected = [values, values, values.astype(np.float16).astype(np.float32), None, values]
for e in expected:
    print(b"".hex() if e is None else e.astype('<f4').tobytes().hex())
)PY");
  ASSERT_EQ(parts.size(), 6u);
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(parts[0].data());
  MemoryByteReader reader(cursor, parts[0].size());
  ReaderModelBin model_bin(reader);
  const int types[] = {1, 0, 0, 0, 0};
  for (int form = 0; form < 5; form++) {
    SCOPED_TRACE(form);
    Mat m = model_bin.load(7, types[form]);
    ASSERT_FALSE(m.empty());
    if (form == 3) {
      // int8 arrays stay int8 (the values truncated toward zero).
      const signed char kInt8[] = {0, -1, 3, 100, -7, 0, 2};
      EXPECT_EQ(std::memcmp(m.data, kInt8, 7), 0);
      continue;
    }
    const std::vector<float> want = floats_of(parts[1 + form]);
    const float* got = static_cast<const float*>(m.data);
    EXPECT_EQ(std::vector<float>(got, got + 7), want);
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
