// The built-in programs on the device: every program compiles with the float
// option text, and the conversion kernels match a numpy rendering of their
// layouts (layout_oracle.py), run once per test process for all cases.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_runtime/buffer_image_converter.h"
#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_execute_unit.h"
#include "gpu_runtime/opencl_program_sources.h"
#include "gpu_runtime/opencl_runtime.h"
#include "gpu_runtime/opencl_symbol_loader.h"
#include "tests/gpu_runtime/device_buffers.h"
#include "tests/gpu_runtime/log_capture.h"
#include "tests/support/command_output.h"

#include <algorithm>
#include <cstdint>

namespace mirava {
namespace dvx {
namespace {

using gpu_runtime_test::DeviceFixture;
using gpu_runtime_test::DeviceMemory;

// One kernel of each program written so far.
// "arg" needs its operators from the build options.
const struct {
  const char* program;
  const char* kernel;
  // Entries left out are null, and EveryProgramCompiles skips them.
  const char* options[2];
} kProgramKernels[] = {
    {"arg", "ArgOpC", {"-DBINARY_OPERATOR=MaxOp", "-DOPERATOR=fmax"}},
    {"buffer_to_buffer", "Conv2DFilterBufferToBuffer", {}},
    {"buffer_to_image", "NCHWBufferToImage", {}},
    {"image_to_buffer", "ImageToNCHWBuffer", {}},
    {"image_to_image", "NHC4W4ImageToCNH4Image", {}},
    {"convert_from_mat", "ConvertFromNCHW", {}},
    {"convert_to_mat", "ConvertToNCHW", {}},
    {"copy_buffer_to_image2d", "CopyBufferToImage2d", {}},
    {"copy", "CopyImage", {}},
    {"unary", "Unary", {"-DOPERATOR=fmax(in,(FLOAT4)0)"}},
    {"prelu", "PRelu", {}},
    {"hard_sigmoid", "HardSigmoid", {}},
    {"pixel_shuffle", "PixelShuffle", {}},
    {"reorg", "Reorg", {}},
    {"concat", "ConcatChannel", {"-DCHANNEL0_MOD_4=1"}},
    {"pooling", "Pooling", {"-DPOOL_AVG"}},
    {"upsample", "Cubic", {}},
    {"binary", "BinaryBroadcast5D", {"-DOPERATOR=in0+in1"}},
    // The convolution kernels run without the coordinate check below; here
    // the programs build with it.
    {"convolution", "Conv2D", {"-DCHECK_INPUT_COOR"}},
    {"convolution_1x1", "Conv2D1x1", {"-DCHECK_INPUT_COOR"}},
    {"convolution_1x1_gws_3d", "Conv2D1x1GS3D", {"-DCHECK_INPUT_COOR"}},
    {"convolution_1x1_mix", "Conv2D1x1_S1_MIX", {"-DCHECK_INPUT_COOR"}},
    {"convolution_depthwise", "DepthwiseConv2D", {"-DCHECK_INPUT_COOR"}},
    {"convolution_gws_3d", "Conv2DGS3D", {"-DCHECK_INPUT_COOR"}},
    {"convolution_mix", "Conv2D_MIX", {"-DCHECK_INPUT_COOR"}},
};

TEST_F(DeviceFixture, EveryProgramCompiles) {
  // Ties the table above to the number of built-in programs: adding a program without a row here
  // fails the test.
  EXPECT_EQ(kProgramTableSize, static_cast<int>(std::size(kProgramKernels)));
  for (const auto& entry : kProgramKernels) {
    SCOPED_TRACE(entry.program);
    ASSERT_NE(OpenCLProgramSourceMap(entry.program), nullptr);
    // The switch options (scale and bias, swap, pooling mode, ...) are
    // compiled by the kernel tests below; here each program once.
    {
      // A fresh set for each row, so the macros of one program never reach the next.
      std::set<std::string> options;
      for (const char* option : entry.options) {
        if (option)
          options.insert(option);
      }
      cl::Kernel kernel;
      Status status = runtime()->MakeKernel(&kernel, entry.program, entry.kernel, options);
      EXPECT_TRUE(status.IsOk()) << status.description();
    }
  }
}

// The deterministic inputs layout_oracle.py renders too.
std::vector<float> Floats(size_t count) {
  // The values run from -1001/64 to 1001/64 in steps of 1/64, which float holds exactly, so copies
  // can be compared without tolerance. 7919 and 2003 share no factor, so the first 2003 values
  // differ and a misplaced element shows. Index 0 gives -15.640625, index 1 gives (1910 - 1001) /
  // 64 = 14.203125. A change here must be made in the oracle too.
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i)
    values[i] = static_cast<float>((static_cast<int64_t>(i) * 7919 % 2003 - 1001) / 64.0);
  return values;
}
std::vector<uint8_t> Bytes(size_t count) {
  // 37 is odd, so each run of 256 bytes holds every byte value once; it starts 11, 48, 85.
  std::vector<uint8_t> values(count);
  for (size_t i = 0; i < count; ++i)
    values[i] = static_cast<uint8_t>((i * 37 + 11) % 256);
  return values;
}
std::vector<float> Pixels8(size_t count) {
  // Ranges from -75 to 274.5 in halves, so a conversion to 8 bits meets values below 0, above 255
  // and between two integers.
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i)
    values[i] = static_cast<float>((static_cast<int64_t>(i) * 37 % 700 - 150) / 2.0);
  return values;
}
// Gives the number of blocks of four, not the rounded value: 4 gives 1, 5 gives 2, 13 gives 4.
// Multiply by 4 for the padded channel count.
int Ceil4(int value) {
  return (value + 3) / 4;
}
// Far outside the range of Floats, so an output element that still holds it was not written by the
// kernel.
constexpr float kSentinel = -7777.f;
// One factor and one offset per channel, all different, so a kernel that mixes up channels gives
// other numbers.
const cl_float4 kScale4 = {{0.5f, 0.25f, 2.f, 1.f}};
const cl_float4 kBias4 = {{1.f, 2.f, 3.f, 4.f}};

// A __local argument of this many bytes.
struct LocalBytes {
  // A type of its own, so that SetOne can tell a local size from an ordinary integer argument.
  size_t bytes;
};
// Passes the raw bytes of the value, so its C++ type must have the size the kernel declares: an
// int for an int, a cl_int2 for an int2.
template <typename T>
void SetOne(cl::Kernel& kernel, cl_uint index, const T& value) {
  kernel.setArg(index, sizeof(T), &value);
}
// A null pointer with a size is how OpenCL reserves __local memory. Overload resolution prefers
// this plain function to the template for LocalBytes.
void SetOne(cl::Kernel& kernel, cl_uint index, const LocalBytes& local) {
  kernel.setArg(index, local.bytes, nullptr);
}

// One kernel run and what the oracle says it must produce.
struct Check {
  // Sent to the oracle as one input line and also used as the failure trace.
  std::string spec;  // the oracle's case line
  std::vector<float> actual;
  bool exact;  // copies and 8-bit conversions; else within 1e-6 relative
  // The oracle gives a bound per value after the values (convolutions).
  bool bounded = false;
};

// Base for the kernel tests. A test fills buffers and images, runs a kernel, and hands the result
// to Add with the case line that tells the oracle what to compute. Nothing is compared until
// Verify, so a test must call it after its last Add; this way Python starts once per test rather
// than once per case.
class ConversionKernelTest : public DeviceFixture {
 protected:
  // Sets the global sizes as arguments 0 and 1, then `args` from 2 on, and
  // launches on {g0, g1}. Work groups of one item: the device compiles a
  // kernel once per work-group size, and one size for every grid keeps
  // that to one build per kernel (the tuned sizes have their own tests).
  template <typename... Args>
  void Run(const std::string& program,
           const std::string& kernel_name,
           const std::set<std::string>& options,
           uint32_t g0,
           uint32_t g1,
           Args... args) {
    // The unit is local, so each call asks for the kernel with exactly these options and sets its
    // arguments afresh.
    OpenCLExecuteUnit unit;
    Status status = CreateExecuteUnit(unit, program, kernel_name, options);
    ASSERT_TRUE(status.IsOk()) << status.description();
    unit.kernel.setArg(0, static_cast<cl_int>(g0));
    unit.kernel.setArg(1, static_cast<cl_int>(g1));
    // The comma fold runs from left to right, so index 2 gets the first extra argument, 3 the
    // next, and so on. The order at the call must be the kernel's parameter order after the two
    // sizes.
    cl_uint index = 2;
    (unit.kernel.setArg(index++, sizeof(args), &args), ...);
    status = EnqueueExecuteUnit(unit.kernel, {g0, g1}, {1, 1}, context_->CommandQueue());
    ASSERT_TRUE(status.IsOk()) << kernel_name << " " << status.description();
  }

  // Any grid: the global sizes are the leading arguments, `args` follow;
  // work groups of one item unless `local` is given (as Run).
  template <typename... Args>
  void RunGrid(const std::string& program,
               const std::string& kernel_name,
               const std::set<std::string>& options,
               const std::vector<uint32_t>& global,
               const std::vector<uint32_t>& local,
               Args... args) {
    OpenCLExecuteUnit unit;
    Status status = CreateExecuteUnit(unit, program, kernel_name, options);
    ASSERT_TRUE(status.IsOk()) << status.description();
    // The argument index goes on after the global sizes: a 3-D grid takes 0 to 2 and `args` start
    // at 3, while in a 1-D grid they start at 1.
    cl_uint index = 0;
    for (uint32_t size : global) {
      const cl_int value = static_cast<cl_int>(size);
      unit.kernel.setArg(index++, sizeof(value), &value);
    }
    (SetOne(unit.kernel, index++, args), ...);
    // The local size needs as many dimensions as the global one, so the default is built from its
    // length.
    const std::vector<uint32_t> ones(global.size(), 1);
    status = EnqueueExecuteUnit(unit.kernel, global, local.empty() ? ones : local,
                                context_->CommandQueue());
    ASSERT_TRUE(status.IsOk()) << kernel_name << " " << status.description();
  }

  // Turns the two switches into build macros; with both false the set is empty and the plain
  // kernel is built.
  static std::set<std::string> Options(bool swap, bool scale_bias) {
    std::set<std::string> options;
    if (swap)
      options.insert("-DSWAP_RB");
    if (scale_bias)
      options.insert("-DENABLE_SCALE_BIAS");
    return options;
  }

  // Stores the values as float, which is exact for bytes and for the small indices of the arg
  // kernels. `bounded` keeps its default, so these checks need one number per value from the
  // oracle.
  template <typename T>
  void Add(const std::string& spec, const std::vector<T>& actual, bool exact = true) {
    checks_.push_back({spec, std::vector<float>(actual.begin(), actual.end()), exact});
  }

  // Runs the oracle once over every check and compares.
  void Verify() {
    // One line per check goes in and one line per check comes back in the same order; that order
    // is the only link between a result and its expectation.
    std::string input;
    for (const Check& check : checks_)
      input += check.spec + "\n";
    std::istringstream expected_lines(
        test_support::RunPython("exec(open('" MIRAVA_GPU_LAYOUT_ORACLE "').read())", input));
    for (const Check& check : checks_) {
      SCOPED_TRACE(check.spec);
      std::string line;
      // A missing line means the oracle stopped early; going on would compare empty lists.
      ASSERT_TRUE(std::getline(expected_lines, line));
      std::istringstream values(line);
      std::vector<float> expected;
      std::string word;
      // Words go through strtof because it also reads nan and inf, which stream extraction into a
      // float does not.
      while (values >> word)
        expected.push_back(std::strtof(word.c_str(), nullptr));
      // A bounded check gets its values followed by as many tolerances, so 56 results need 112
      // numbers.
      ASSERT_EQ(check.actual.size() * (check.bounded ? 2 : 1), expected.size());
      // Stops after five mismatches per check, so a wrong layout does not flood the log.
      int mismatches = 0;
      for (size_t i = 0; i < check.actual.size() && mismatches < 5; ++i) {
        // Bounded checks take the tolerance from the second half of the line. Otherwise it is 0
        // for exact ones, or 1e-6 of the value but at least 1e-6: an expected 15 allows 1.5e-5.
        const float tolerance = check.bounded ? expected[check.actual.size() + i]
                                : check.exact ? 0.f
                                              : 1e-6f * std::max(1.f, std::fabs(expected[i]));
        // Written as a negated <= so that a NaN result fails; a plain > would be false for NaN and
        // let it pass.
        if (!(std::fabs(check.actual[i] - expected[i]) <= tolerance)) {
          ADD_FAILURE() << "at " << i << ": " << check.actual[i] << " != " << expected[i];
          ++mismatches;
        }
      }
    }
  }

  // Filled by Add and Expect, read by Verify. GoogleTest makes a new fixture object for each test,
  // so checks do not carry over.
  std::vector<Check> checks_;
};

struct Shape {
  int n, c, h, w;
};
// The channel counts cover all four remainders modulo 4, from a lone channel to 13, whose fourth
// block has one used lane. Height and width differ in each shape, so swapping them shows.
const Shape kShapes[] = {{1, 1, 7, 13}, {1, 3, 7, 13}, {2, 4, 7, 13},
                         {1, 5, 29, 7}, {1, 6, 29, 7}, {2, 13, 29, 7}};

// Joins the family and its numbers with spaces: Spec("from_nchw", {1, 3, 7, 13, 0}) is "from_nchw
// 1 3 7 13 0". The order of the numbers is fixed by the oracle.
std::string Spec(const char* family, std::initializer_list<int> values) {
  std::string spec = family;
  for (int value : values)
    spec += " " + std::to_string(value);
  return spec;
}

// Runs each layout in both directions, always from known data: buffers from Floats going in, and
// an image from Floats coming out. The directions are not chained, so two errors cannot cancel
// each other.
TEST_F(ConversionKernelTest, NchwAndNhwcToAndFromImages) {
  for (const Shape& s : kShapes) {
    const int count = s.n * s.c * s.h * s.w;
    // Channel blocks lie side by side along the width and batch items are stacked along the
    // height: {2, 13, 29, 7} gives 4 * 7 = 28 by 2 * 29 = 58 pixels.
    const int width = Ceil4(s.c) * s.w;
    const int height = s.n * s.h;
    std::vector<float> scale(s.c);
    std::vector<float> bias(s.c);
    for (int c = 0; c < s.c; ++c) {
      // Channel c gets scale 0.5 + 0.25c and bias c - 2, so a value scaled with a neighbour's pair
      // is off.
      scale[c] = 0.5f + 0.25f * c;
      bias[c] = c - 2.f;
    }
    DeviceMemory scale_buffer = Buffer(s.c * 4, scale.data());
    DeviceMemory bias_buffer = Buffer(s.c * 4, bias.data());
    DeviceMemory nchw = Buffer(count * 4, Floats(count).data());
    // Filled in all four lanes, including those past the last channel; a kernel that took an
    // unused lane for a channel would put a wrong value into the output.
    DeviceMemory pixels = Image(width, height, Floats(width * height * 4).data());
    for (int scale_bias = 0; scale_bias < 2; ++scale_bias) {
      DeviceMemory image = Image(width, height);
      // The scale and bias buffers are passed in both rounds, since the argument list is the same
      // with and without the macro. Only the scaled round does arithmetic that may round, hence
      // the tolerance there.
      Run("convert_from_mat", "ConvertFromNCHW", Options(false, scale_bias), width, height,
          image.get(), nchw.get(), s.h, s.w, s.c, scale_buffer.get(), bias_buffer.get());
      Add(Spec("from_nchw", {s.n, s.c, s.h, s.w, scale_bias}), ReadImage(image, width, height),
          !scale_bias);
      DeviceMemory output = Buffer(count * 4);
      Run("convert_to_mat", "ConvertToNCHW", Options(false, scale_bias), width, height,
          pixels.get(), output.get(), s.h, s.w, s.c, scale_buffer.get(), bias_buffer.get());
      Add(Spec("to_nchw", {s.n, s.c, s.h, s.w, scale_bias}), ReadBuffer<float>(output, count),
          !scale_bias);
    }
    DeviceMemory image = Image(width, height);
    // A second program for the same layout, so it shares the oracle's from_nchw line with
    // scale_bias 0. Its image comes last in the argument list, not first.
    Run("buffer_to_image", "NCHWBufferToImage", {}, width, height, nchw.get(), s.h, s.w, s.c,
        image.get());
    Add(Spec("from_nchw", {s.n, s.c, s.h, s.w, 0}), ReadImage(image, width, height));
    DeviceMemory output = Buffer(count * 4);
    Run("image_to_buffer", "ImageToNCHWBuffer", {}, width, height, output.get(), s.h, s.w, s.c,
        pixels.get());
    Add(Spec("to_nchw", {s.n, s.c, s.h, s.w, 0}), ReadBuffer<float>(output, count));

    DeviceMemory from_nhwc = Image(width, height);
    // Reads the same floats as before but takes them as NHWC, which puts other values into the
    // image, so it needs an oracle family of its own.
    Run("buffer_to_image", "NHWCBufferToImage", {}, width, height, nchw.get(), s.h, s.w, s.c,
        from_nhwc.get());
    Add(Spec("nhwc_to_image", {s.n, s.c, s.h, s.w}), ReadImage(from_nhwc, width, height));
    DeviceMemory nhwc = Buffer(count * 4);
    Run("image_to_buffer", "ImageToNHWCBuffer", {}, width, height, nhwc.get(), s.h, s.w, s.c,
        pixels.get());
    Add(Spec("image_to_nhwc", {s.n, s.c, s.h, s.w}), ReadBuffer<float>(nhwc, count));
  }
  Verify();
}

TEST_F(ConversionKernelTest, FiltersAndArguments) {
  // Output channels, input channels, kernel height and kernel width.
  struct Filter {
    int o, i, kh, kw;
  };
  // The cases have 6, 5 and 1 output channels, so the last block of four is partial each time; 3 x
  // 2 is a kernel that is not square.
  for (const Filter& f : {Filter{6, 3, 3, 3}, Filter{5, 13, 1, 1}, Filter{1, 4, 3, 2}}) {
    const int count = f.o * f.i * f.kh * f.kw;
    DeviceMemory weights = Buffer(count * 4, Floats(count).data());
    const int hw = f.kh * f.kw;
    // One pixel holds four output channels, input channels run along x, and each output block
    // takes one row per kernel position: {6, 3, 3, 3} gives 3 by 2 * 9 = 18.
    const int rows = Ceil4(f.o) * hw;
    DeviceMemory image = Image(f.i, rows);
    // The kernel size goes in height first here, while the convolution and pooling kernels below
    // take width first.
    Run("buffer_to_image", "Conv2DFilterBufferToImage", {}, f.i, rows, weights.get(), f.o,
        cl_int2{{f.kh, f.kw}}, f.i * hw, hw, image.get());
    Add(Spec("conv_filter_image", {f.o, f.i, f.kh, f.kw}), ReadImage(image, f.i, rows));

    // Both channel counts are padded to multiples of four: {6, 3, 3, 3} takes 8 * 4 * 9 = 288
    // floats.
    const int packed = Ceil4(f.o) * 4 * Ceil4(f.i) * 4 * hw;
    DeviceMemory buffer = Buffer(packed * 4);
    Run("buffer_to_buffer", "Conv2DFilterBufferToBuffer", {}, Ceil4(f.o) * 4, Ceil4(f.i) * 4 * hw,
        weights.get(), f.o, f.i, cl_int2{{f.kh, f.kw}}, hw, buffer.get());
    Add(Spec("conv_filter_buffer", {f.o, f.i, f.kh, f.kw}), ReadBuffer<float>(buffer, packed));
  }
  for (int multiplier : {1, 2}) {
    for (const Filter& f : {Filter{1, 6, 3, 3}, Filter{1, 13, 1, 2}}) {
      const int count = f.i * f.kh * f.kw;
      const int hw = f.kh * f.kw;
      DeviceMemory weights = Buffer(count * 4, Floats(count).data());
      const cl_int4 shape = {{multiplier, f.i, f.kh, f.kw}};
      // The image starts as ones, not zeros, so for multiplier 2, where zeros are expected, a
      // kernel that wrote nothing would be caught.
      std::vector<float> ones(hw * Ceil4(f.i) * 4, 1.f);
      DeviceMemory image = Image(hw, Ceil4(f.i), ones.data());
      Run("buffer_to_image", "DWFilterBufferToImage", {}, hw, Ceil4(f.i), weights.get(), shape, hw,
          image.get());
      Add(Spec("dw_filter_image", {multiplier, f.i, f.kh, f.kw}), ReadImage(image, hw, Ceil4(f.i)));
      // For multiplier 2 the buffer kernel is expected to leave its output alone, which shows as
      // the sentinel still in every element.
      std::vector<float> sentinel(Ceil4(f.i) * 4 * hw, kSentinel);
      DeviceMemory buffer = Buffer(sentinel.size() * 4, sentinel.data());
      Run("buffer_to_buffer", "DWFilterBufferToBuffer", {}, hw, Ceil4(f.i), weights.get(), shape,
          hw, buffer.get());
      Add(Spec("dw_filter_buffer", {multiplier, f.i, f.kh, f.kw}),
          ReadBuffer<float>(buffer, sentinel.size()));
    }
  }
  for (int count : {1, 5, 6, 13}) {
    DeviceMemory values = Buffer(count * 4, Floats(count).data());
    // Three rows, though the values fill one: the oracle is told the row count and gives what each
    // row must hold. A count of 5 is two pixels wide.
    DeviceMemory image = Image(Ceil4(count), 3);
    Run("buffer_to_image", "ArgBufferToImage", {}, Ceil4(count), 3, values.get(), count,
        image.get());
    Add(Spec("arg_image", {count, 3}), ReadImage(image, Ceil4(count), 3));
    // Sixteen bytes are four floats, so the output is padded to whole blocks: count 5 gives 8
    // floats.
    DeviceMemory buffer = Buffer(Ceil4(count) * 16);
    Run("buffer_to_buffer", "ArgBufferToBuffer", {}, Ceil4(count), 1, values.get(), count,
        buffer.get());
    Add(Spec("arg_buffer", {count, 1}), ReadBuffer<float>(buffer, Ceil4(count) * 4));
  }
  Verify();
}

// Covers 4, 3 and 1 byte pixels in both directions with each mix of channel swap and scale, then
// NV21 input, which is only read. Byte results are compared exactly, so the kernels' rounding and
// clamping must match the oracle's to the last unit.
TEST_F(ConversionKernelTest, EightBitAndNv21) {
  struct Picture {
    int h, w;
  };
  for (const Picture& p : {Picture{7, 13}, Picture{29, 7}}) {
    DeviceMemory rgba = Buffer(p.h * p.w * 4, Bytes(p.h * p.w * 4).data());
    DeviceMemory rgb = Buffer(p.h * p.w * 3, Bytes(p.h * p.w * 3).data());
    DeviceMemory gray = Buffer(p.h * p.w, Bytes(p.h * p.w).data());
    // One image serves every conversion to bytes, as those kernels only read it.
    DeviceMemory pixels = Image(p.w, p.h, Pixels8(p.h * p.w * 4).data());
    for (int swap = 0; swap < 2; ++swap) {
      for (int scale_bias = 0; scale_bias < 2; ++scale_bias) {
        const auto options = Options(swap, scale_bias);
        // The source has 4 bytes per pixel in both rounds; the channel count is a kernel argument
        // and tells the kernel what to do with the fourth.
        for (int channels : {3, 4}) {
          DeviceMemory image = Image(p.w, p.h);
          Run("convert_from_mat", "ConvertFromN8UC4", options, p.w, p.h, image.get(), rgba.get(),
              p.h, p.w, channels, kScale4, kBias4);
          Add(Spec("from_n8uc4", {p.h, p.w, channels, swap, scale_bias}),
              ReadImage(image, p.w, p.h));
        }
        DeviceMemory image = Image(p.w, p.h);
        Run("convert_from_mat", "ConvertFromN8UC3", options, p.w, p.h, image.get(), rgb.get(), p.h,
            p.w, kScale4, kBias4);
        Add(Spec("from_n8uc3", {p.h, p.w, swap, scale_bias}), ReadImage(image, p.w, p.h));

        DeviceMemory out4 = Buffer(p.h * p.w * 4);
        Run("convert_to_mat", "ConvertToN8UC4", options, p.w, p.h, pixels.get(), out4.get(), p.h,
            p.w, kScale4, kBias4);
        Add(Spec("to_n8uc4", {p.h, p.w, swap, scale_bias}),
            ReadBuffer<uint8_t>(out4, p.h * p.w * 4));
        DeviceMemory out3 = Buffer(p.h * p.w * 3);
        Run("convert_to_mat", "ConvertToN8UC3", options, p.w, p.h, pixels.get(), out3.get(), p.h,
            p.w, kScale4, kBias4);
        Add(Spec("to_n8uc3", {p.h, p.w, swap, scale_bias}),
            ReadBuffer<uint8_t>(out3, p.h * p.w * 3));
      }
      // The loop variable serves as the scale switch here, which is why it is the second option
      // and the last number of both gray case lines.
      const auto options = Options(false, swap);  // the gray kernels have no swap
      DeviceMemory image = Image(p.w, p.h);
      Run("convert_from_mat", "ConvertFromNGray", options, p.w, p.h, image.get(), gray.get(), p.h,
          p.w, kScale4, kBias4);
      Add(Spec("from_gray", {p.h, p.w, swap}), ReadImage(image, p.w, p.h));
      DeviceMemory out = Buffer(p.h * p.w);
      Run("convert_to_mat", "ConvertToNGray", options, p.w, p.h, pixels.get(), out.get(), p.h, p.w,
          kScale4, kBias4);
      Add(Spec("to_gray", {p.h, p.w, 0, swap}), ReadBuffer<uint8_t>(out, p.h * p.w));
    }
  }
  // NV21 pictures have an even width.
  for (const Picture& p : {Picture{7, 14}, Picture{13, 8}}) {
    // A full plane of luma bytes, then one row of w chroma bytes per two picture rows, rounded up:
    // 7 x 14 gives 98 + 4 * 14 = 154. Rounding down would leave the last odd row without chroma.
    const int bytes = p.w * p.h + (p.h + 1) / 2 * p.w;
    DeviceMemory nv21 = Buffer(bytes, Bytes(bytes).data());
    for (int swap = 0; swap < 2; ++swap) {
      for (int scale_bias = 0; scale_bias < 2; ++scale_bias) {
        DeviceMemory image = Image(p.w, p.h);
        Run("convert_from_mat", "ConvertFromNNV21", Options(swap, scale_bias), p.w, p.h,
            image.get(), nv21.get(), p.h, p.w, kScale4, kBias4);
        Add(Spec("from_nv21", {p.h, p.w, swap, scale_bias}), ReadImage(image, p.w, p.h));
      }
    }
  }
  Verify();
}

// Hand-worked values that need no oracle, so there is no Verify; they would show an error that
// kernel and oracle have in common.
TEST_F(ConversionKernelTest, Nv21Examples) {
  // Y = U = V = 128 gives grey 128; Y = 0 with V = 255 gives r = 178.
  const uint8_t picture[] = {128, 128, 0, 0, 128, 128, 0, 0, 128, 128, 255, 128};
  // A 4 x 2 picture: eight luma bytes in two rows, then one chroma row of two pairs with V first.
  // The left pair is 128, 128 and the right one 255, 128.
  DeviceMemory nv21 = Buffer(sizeof(picture), picture);
  DeviceMemory image = Image(4, 2);
  Run("convert_from_mat", "ConvertFromNNV21", {}, 4, 2, image.get(), nv21.get(), 2, 4, kScale4,
      kBias4);
  const std::vector<float> pixels = ReadImage(image, 4, 2);
  EXPECT_EQ(std::vector<float>(pixels.begin(), pixels.begin() + 4),
            (std::vector<float>{128, 128, 128, 0}));
  // Four floats per pixel, so index 8 is the first channel of pixel 2 in row 0, which has Y = 0
  // and belongs to the right chroma pair.
  EXPECT_EQ(pixels[8], 178.f);
}

// Tests the layout that packs four rows into a pixel instead of four channels. The tensors have no
// width of their own, so an NHC4W4 image is just as wide as its channel blocks.
TEST_F(ConversionKernelTest, Cnh4Layouts) {
  struct Tensor {
    int n, c, h;
  };
  for (const Tensor& t : {Tensor{1, 5, 6}, Tensor{2, 3, 7}, Tensor{2, 13, 4}}) {
    const int nhc_width = Ceil4(t.c);
    const int nhc_height = t.n * t.h;
    // Blocks of four rows run along x, and each channel of each batch item has its own image row:
    // {2, 13, 4} is 4 x 8 pixels in NHC4W4 and 1 x 26 in this layout.
    const int cnh_width = Ceil4(t.h);
    const int cnh_height = t.c * t.n;
    DeviceMemory nhc = Image(nhc_width, nhc_height, Floats(nhc_width * nhc_height * 4).data());
    DeviceMemory cnh = Image(cnh_width, cnh_height, Floats(cnh_width * cnh_height * 4).data());
    DeviceMemory to_cnh = Image(cnh_width, cnh_height);
    // The grid is the size of the image being written, one work item per output pixel; the source
    // size follows from the tensor.
    Run("image_to_image", "NHC4W4ImageToCNH4Image", {}, cnh_width, cnh_height, nhc.get(), t.n, t.h,
        to_cnh.get());
    Add(Spec("nhc4w4_to_cnh4", {t.n, t.c, t.h}), ReadImage(to_cnh, cnh_width, cnh_height));
    DeviceMemory to_nhc = Image(nhc_width, nhc_height);
    Run("image_to_image", "CNH4ImageToNHC4W4Image", {}, nhc_width, nhc_height, cnh.get(), t.n, t.h,
        to_nhc.get());
    Add(Spec("cnh4_to_nhc4w4", {t.n, t.c, t.h}), ReadImage(to_nhc, nhc_width, nhc_height));

    const int count = t.n * t.c * t.h;
    DeviceMemory nchw = Buffer(count * 4, Floats(count).data());
    // Without ENABLE_SCALE_BIAS no scale is applied, but OpenCL refuses to launch a kernel with an
    // unset argument, so a 4-byte buffer fills both places.
    DeviceMemory none = Buffer(4);
    DeviceMemory from = Image(cnh_width, cnh_height);
    Run("convert_from_mat", "CNH4BlobConvertFromNCHW", {}, cnh_width, cnh_height, from.get(),
        nchw.get(), t.h, t.n, t.c, none.get(), none.get());
    Add(Spec("cnh4_from_nchw", {t.n, t.c, t.h}), ReadImage(from, cnh_width, cnh_height));
    DeviceMemory to = Buffer(count * 4);
    Run("convert_to_mat", "CNH4BlobConvertToNCHW", {}, cnh_width, cnh_height, cnh.get(), to.get(),
        t.h, t.n, t.c, none.get(), none.get());
    Add(Spec("cnh4_to_nchw", {t.n, t.c, t.h}), ReadBuffer<float>(to, count));
  }
  Verify();
}

// Runs the kernels of the tests above through BufferImageConverter, which picks program, arguments
// and grid from a type and a dims list. The same oracle families apply, so a failure here with the
// direct tests passing points at the converter's tables.
TEST_F(ConversionKernelTest, BufferImageConverter) {
  using gpu_runtime_test::LogCapture;
  BufferImageConverter converter(runtime(), context_->CommandQueue());
  // Enough for every conversion below; each reads a prefix of the sequence.
  const int count = 256;
  // The NHWC tensor needs the most, 2 * 6 * 3 * 5 = 180 floats. A larger case must raise the
  // count, or the kernel reads past the buffer.
  DeviceMemory weights = Buffer(count * 4, Floats(count).data());
  OpenCLMemoryHolder input(kOpenCLMemoryBuffer);
  input.SetData(weights.slot(), false);

  // O = 6, I = 3, 3x3: a 3 x 18 image, and 8 * 4 * 9 packed values.
  DeviceMemory image = Image(3, 18);
  OpenCLMemoryHolder image_holder(kOpenCLMemoryImage);
  image_holder.SetData(image.slot(), false);
  ASSERT_TRUE(
      converter.ConvertBufferToImage(&input, kConv2DFilter, {6, 3, 3, 3}, &image_holder, true)
          .IsOk());
  Add(Spec("conv_filter_image", {6, 3, 3, 3}), ReadImage(image, 3, 18));
  DeviceMemory packed = Buffer(8 * 4 * 9 * 4);
  OpenCLMemoryHolder packed_holder(kOpenCLMemoryBuffer);
  packed_holder.SetData(packed.slot(), false);
  ASSERT_TRUE(
      converter.ConvertBufferToBuffer(&input, kConv2DFilter, {6, 3, 3, 3}, &packed_holder, true)
          .IsOk());
  Add(Spec("conv_filter_buffer", {6, 3, 3, 3}), ReadBuffer<float>(packed, 8 * 4 * 9));

  // A depthwise filter with multiplier 2: zeros, and the buffer untouched.
  std::vector<float> ones(9 * 4, 1.f);
  DeviceMemory dw_image = Image(9, 1, ones.data());
  OpenCLMemoryHolder dw_image_holder(kOpenCLMemoryImage);
  dw_image_holder.SetData(dw_image.slot(), false);
  ASSERT_TRUE(
      converter.ConvertBufferToImage(&input, kDWFilter, {2, 3, 3, 3}, &dw_image_holder, true)
          .IsOk());
  Add(Spec("dw_filter_image", {2, 3, 3, 3}), ReadImage(dw_image, 9, 1));
  std::vector<float> sentinel(4 * 9, kSentinel);
  DeviceMemory dw_buffer = Buffer(sentinel.size() * 4, sentinel.data());
  OpenCLMemoryHolder dw_buffer_holder(kOpenCLMemoryBuffer);
  dw_buffer_holder.SetData(dw_buffer.slot(), false);
  ASSERT_TRUE(
      converter.ConvertBufferToBuffer(&input, kDWFilter, {2, 3, 3, 3}, &dw_buffer_holder, true)
          .IsOk());
  Add(Spec("dw_filter_buffer", {2, 3, 3, 3}), ReadBuffer<float>(dw_buffer, sentinel.size()));

  // Arguments: count 5 gives two pixels, and 8 packed values.
  DeviceMemory arg_image = Image(2, 1);
  OpenCLMemoryHolder arg_image_holder(kOpenCLMemoryImage);
  arg_image_holder.SetData(arg_image.slot(), false);
  ASSERT_TRUE(converter.ConvertBufferToImage(&input, kArg, {5}, &arg_image_holder, true).IsOk());
  Add(Spec("arg_image", {5, 1}), ReadImage(arg_image, 2, 1));
  DeviceMemory arg_buffer = Buffer(8 * 4);
  OpenCLMemoryHolder arg_buffer_holder(kOpenCLMemoryBuffer);
  arg_buffer_holder.SetData(arg_buffer.slot(), false);
  ASSERT_TRUE(converter.ConvertBufferToBuffer(&input, kArg, {5}, &arg_buffer_holder, true).IsOk());
  Add(Spec("arg_buffer", {5, 1}), ReadBuffer<float>(arg_buffer, 8));

  // An NCHW tensor of two dims is N = 1, C = 3, H = W = 1.
  DeviceMemory tensor = Image(1, 1);
  OpenCLMemoryHolder tensor_holder(kOpenCLMemoryImage);
  tensor_holder.SetData(tensor.slot(), false);
  ASSERT_TRUE(
      converter.ConvertBufferToImage(&input, kNCHWBuffer, {1, 3}, &tensor_holder, true).IsOk());
  Add(Spec("from_nchw", {1, 3, 1, 1, 0}), ReadImage(tensor, 1, 1));
  // NHWC and the LSTM layouts through the converter's argument tables.
  DeviceMemory nhwc = Image(2 * 5, 2 * 3);
  OpenCLMemoryHolder nhwc_holder(kOpenCLMemoryBuffer);
  nhwc_holder.SetData(nhwc.slot(), false);
  // The dims are in N, C, H, W order even for an NHWC buffer: 6 channels make two blocks, so the
  // image is 2 * 5 = 10 by 2 * 3 = 6.
  ASSERT_TRUE(
      converter.ConvertBufferToImage(&input, kNHWCBuffer, {2, 6, 3, 5}, &nhwc_holder, true).IsOk());
  Add(Spec("nhwc_to_image", {2, 6, 3, 5}), ReadImage(nhwc, 10, 6));
  // Five dims keep the NHWC kernel's own arguments: {2, 6, 3, 5, 1} is the
  // tensor above.
  DeviceMemory nhwc_5d = Image(2 * 5, 2 * 3);
  OpenCLMemoryHolder nhwc_5d_holder(kOpenCLMemoryImage);
  nhwc_5d_holder.SetData(nhwc_5d.slot(), false);
  ASSERT_TRUE(
      converter.ConvertBufferToImage(&input, kNHWCBuffer, {2, 6, 3, 5, 1}, &nhwc_5d_holder, true)
          .IsOk());
  // Compared with the image of the four-dim call, which Verify checks against the oracle, so no
  // second case line is needed.
  EXPECT_EQ(ReadImage(nhwc_5d, 10, 6), ReadImage(nhwc, 10, 6));
  // The second dim is four times 5, and each 5 is padded to two pixels of its own, so the width is
  // 2 * 4 * 2 = 16; padding 20 as a whole would give 2 * 5 = 10.
  DeviceMemory lstm = Image(2 * 4 * 2, 3);
  OpenCLMemoryHolder lstm_holder(kOpenCLMemoryImage);
  lstm_holder.SetData(lstm.slot(), false);
  ASSERT_TRUE(converter.ConvertBufferToImage(&input, kLstmFilter, {2, 4 * 5, 3}, &lstm_holder, true)
                  .IsOk());
  Add(Spec("lstm_filter", {2, 5, 3}), ReadImage(lstm, 16, 3));
  // Again padded in parts: eight parts of 5 values take two pixels each, which gives 16 by 2 rows.
  DeviceMemory lstm_bias = Image(8 * 2, 2);
  OpenCLMemoryHolder lstm_bias_holder(kOpenCLMemoryImage);
  lstm_bias_holder.SetData(lstm_bias.slot(), false);
  ASSERT_TRUE(converter.ConvertBufferToImage(&input, kLstmBias, {2, 8 * 5}, &lstm_bias_holder, true)
                  .IsOk());
  Add(Spec("lstm_bias", {2, 5}), ReadImage(lstm_bias, 16, 2));
  Verify();

  // Created after the conversions that must succeed, so the count below covers just the refused
  // calls.
  LogCapture log;
  for (int type : {5, -1, 8}) {
    Status status = converter.ConvertBufferToImage(&input, type, {1}, &image_holder, true);
    EXPECT_EQ(status.code(), 0xA001);
    EXPECT_EQ(status.message(), "type not support");
  }
  // The NHWC and NCHW types work towards an image but have no buffer to buffer form.
  for (int type : {5, static_cast<int>(kNHWCBuffer), static_cast<int>(kNCHWBuffer)}) {
    Status status = converter.ConvertBufferToBuffer(&input, type, {1}, &packed_holder, true);
    EXPECT_EQ(status.message(), "type not support");
  }
  // kArg takes one dim: {5} was accepted above, while {5, 1} is refused with the same code as an
  // unknown type.
  EXPECT_EQ(converter.ConvertBufferToBuffer(&input, kArg, {5, 1}, &packed_holder, true).code(),
            0xA001);
  // Three refused image conversions, three refused buffer conversions and the two-dim kArg call
  // make 7.
  EXPECT_EQ(log.Count("E/dvx: not support such type !!! "), 7);
  // No program carries the 5-D NCHW kernel.
  EXPECT_EQ(
      converter.ConvertBufferToImage(&input, kNCHWBuffer, {1, 2, 3, 4, 5}, &image_holder, true)
          .code(),
      0xA006);
}

// Each block copies part of a tensor with offsets that are not all zero. The whole output is
// compared, not just the copied region, so a write outside it fails as well.
TEST_F(ConversionKernelTest, CopyProgram) {
  // CopyImage: a 4 x 3 region of both batch items, two blocks wide, from a
  // 6-channel 7 x 5 tensor at (0, 0, 1, 2) into a 13-channel 9 x 6 tensor at
  // block 1, (0, 1, 0, 1).
  {
    // Widths are blocks times tensor width: 2 * 7 = 14 in and 4 * 9 = 36 out; heights are 2 * 5
    // and 2 * 6. The grid covers the region: two blocks of 4 columns by two items of 3 rows, 8 x
    // 6.
    DeviceMemory input = Image(14, 10, Floats(14 * 10 * 4).data());
    DeviceMemory output = Image(36, 12);
    Run("copy", "CopyImage", {}, 8, 6, input.get(), output.get(), cl_int4{{0, 0, 1, 2}},
        cl_int4{{0, 1, 0, 1}}, cl_int2{{7, 5}}, cl_int2{{9, 6}}, cl_int2{{4, 3}});
    Add("copy_image 7 5 14 10 9 6 36 12 0 0 1 2 0 1 0 1 4 3 8 6", ReadImage(output, 36, 12));
  }
  // Crop: 5 x 3 of each of two items of height 7, from (2, 3).
  {
    // The two items are stacked, 2 * 7 = 14 rows in and 2 * 3 = 6 out, so the kernel needs the
    // item height 7 to find where the second crop starts.
    DeviceMemory input = Image(13, 14, Floats(13 * 14 * 4).data());
    DeviceMemory output = Image(5, 6);
    Run("copy", "Crop", {}, 5, 6, input.get(), output.get(), 2, 3, 5, 3, 13, 7);
    Add("crop 13 14 2 3 5 3 7 2", ReadImage(output, 5, 6));
  }
  // CopyMakeBorder: top 1, left 1 around 2 blocks of 7 x 5, 2 items, to 9 x 8.
  {
    // The border on the other sides follows from the sizes: 1 + 7 leaves one column on the right
    // of 9, and 1 + 5 leaves two rows at the bottom of 8. The output is 2 * 9 by 2 * 8 pixels.
    DeviceMemory input = Image(14, 10, Floats(14 * 10 * 4).data());
    DeviceMemory output = Image(18, 16);
    Run("copy", "CopyMakeBorder", {}, 18, 16, input.get(), output.get(), 1, 1, 7, 5, 2, 8, 0.25f);
    Add("make_border 1 1 7 5 2 9 8 2 1", ReadImage(output, 18, 16));
  }
  // CopyBuffer: a 3 x 2 region of 2 x 3 positions between strided buffers.
  {
    // With offsets times strides, the region starts at 20 + 2 * 5 + 1 = 31 in the input and at 100
    // + 6 + 2 = 108 in the output. Strides larger than the region leave gaps that must keep the
    // sentinel.
    DeviceMemory input = Buffer(200 * 4, Floats(200).data());
    std::vector<float> sentinel(300, kSentinel);
    DeviceMemory output = Buffer(300 * 4, sentinel.data());
    Run("copy", "CopyBuffer", {}, 6, 4, input.get(), output.get(), cl_int4{{0, 1, 2, 1}},
        cl_int4{{1, 0, 1, 2}}, cl_int4{{60, 20, 5, 1}}, cl_int4{{100, 30, 6, 1}}, cl_int2{{3, 2}});
    Add("copy_buffer 200 300 0 1 2 1 1 0 1 2 60 20 5 1 100 30 6 1 3 2 6 4",
        ReadBuffer<float>(output, 300));
  }
  // CopyImageToBuffer with C = 6 (block 1 writes two components), into a
  // buffer with two more channels in front; CopyBufferToImage of a 6-channel
  // tensor reads past its end as the last element.
  for (int c : {6, 13}) {
    // The buffer is made two channels deeper than the image, and the output offset {0, 2, 0, 0}
    // skips them. For c = 6 it holds 2 * 8 * 3 * 4 = 192 floats, and the first 24 of each item
    // must stay sentinels.
    const int n = 2, h = 3, w = 4;
    const int width = Ceil4(c) * w;
    DeviceMemory image = Image(width, n * h, Floats(width * n * h * 4).data());
    const int total = n * (c + 2) * h * w;
    std::vector<float> sentinel(total, kSentinel);
    DeviceMemory buffer = Buffer(total * 4, sentinel.data());
    Run("copy", "CopyImageToBuffer", {}, width, n * h, image.get(), buffer.get(),
        cl_int4{{0, 0, 0, 0}}, cl_int4{{0, 2, 0, 0}}, cl_int2{{w, h}},
        cl_int4{{(c + 2) * h * w, h * w, w, 1}}, cl_int4{{n, c + 2, h, w}});
    Add(Spec("image_to_buffer", {n, c, h, w, 2}), ReadBuffer<float>(buffer, total));

    // The last kernel argument is count - 1, the highest index that may be read: 143 for c = 6.
    // The unused lanes of the final block would index past it, because the tensor has no padding
    // channels.
    const int count = n * c * h * w;
    DeviceMemory tensor = Buffer(count * 4, Floats(count).data());
    DeviceMemory out = Image(width, n * h);
    Run("copy", "CopyBufferToImage", {}, width, n * h, tensor.get(), out.get(),
        cl_int4{{0, 0, 0, 0}}, cl_int4{{0, 0, 0, 0}}, cl_int4{{c * h * w, h * w, w, 1}},
        cl_int2{{w, h}}, cl_int2{{w, h}}, count - 1);
    Add(Spec("buffer_to_image", {n, c, h, w}), ReadImage(out, width, n * h));
  }
  Verify();
}

// Reduces the same input along N, C, H and W in turn with one kernel for each axis, and compares
// the index of the largest or smallest element. The first number of the case line is the axis.
TEST_F(ConversionKernelTest, ArgProgram) {
  const int n = 3, h = 5, w = 7;
  for (int is_max : {0, 1}) {
    // The two macros have to agree: one picks the comparison that moves the index, the other the
    // function that keeps the value.
    const std::set<std::string> options = {
        is_max ? "-DBINARY_OPERATOR=MaxOp" : "-DBINARY_OPERATOR=MinOp",
        is_max ? "-DOPERATOR=fmax" : "-DOPERATOR=fmin"};
    for (int c : {3, 4, 6, 13}) {
      const int blocks = Ceil4(c);
      std::vector<float> values = Floats(n * h * blocks * w * 4);
      // Leaves just the integers -2 to 1, so most lines contain equal extremes and the result
      // depends on which index a tie keeps.
      for (float& value : values)
        value = std::floor(value / 8.f);
      DeviceMemory input = Image(blocks * w, n * h, values.data());

      // The output keeps the input's layout with the reduced axis gone: no N leaves h rows, no C
      // leaves width w, no H leaves n rows, no W leaves one pixel per block. The last argument
      // asks for an integer image, which is read back as int32_t.
      DeviceMemory by_n = Image(blocks * w, h, nullptr, true);
      Run("arg", "ArgOpN", options, blocks * w, h, input.get(), by_n.get(), c, h, w, n);
      Add(Spec("arg_op", {0, is_max, n, c, h, w}), ReadImage<int32_t>(by_n, blocks * w, h));
      DeviceMemory by_c = Image(w, n * h, nullptr, true);
      Run("arg", "ArgOpC", options, w, n * h, input.get(), by_c.get(), n, h, w, c, blocks);
      Add(Spec("arg_op", {1, is_max, n, c, h, w}), ReadImage<int32_t>(by_c, w, n * h));
      DeviceMemory by_h = Image(blocks * w, n, nullptr, true);
      Run("arg", "ArgOpH", options, blocks * w, n, input.get(), by_h.get(), n, c, w, h);
      Add(Spec("arg_op", {2, is_max, n, c, h, w}), ReadImage<int32_t>(by_h, blocks * w, n));
      DeviceMemory by_w = Image(blocks, n * h, nullptr, true);
      Run("arg", "ArgOpW", options, blocks, n * h, input.get(), by_w.get(), n, c, h, w);
      Add(Spec("arg_op", {3, is_max, n, c, h, w}), ReadImage<int32_t>(by_w, blocks, n * h));
    }
  }
  // Ties keep the earlier index: (3, 7, 7, 1) gives 1.
  const float pixel[4] = {3, 7, 7, 1};
  DeviceMemory input = Image(1, 1, pixel);
  DeviceMemory output = Image(1, 1, nullptr, true);
  Run("arg", "ArgOpC", {"-DBINARY_OPERATOR=MaxOp", "-DOPERATOR=fmax"}, 1, 1, input.get(),
      output.get(), 1, 1, 1, 4, 1);
  // Reducing over C leaves one index per position, in the first lane; the other three are 0.
  EXPECT_EQ(ReadImage<int32_t>(output, 1, 1), (std::vector<int32_t>{1, 0, 0, 0}));
  Verify();
}

// Tensors as the oracle makes them: the float sequence in NCHW order (a second
// input continuing it), in NHC4W4 images with zero padding.
struct TensorImage {
  int n, c, h, w;
  int width() const { return Ceil4(c) * w; }
  int height() const { return n * h; }
  // Element (1, 5, 2, 3) of a 2 x 6 x 3 x 5 tensor is value ((1 * 6 + 5) * 3 + 2) * 5 + 3 = 178.
  // It goes to pixel (1 * 3 + 2) * 10 + 1 * 5 + 3 = 58, lane 5 % 4 = 1.
  std::vector<float> Pixels(int start = 0) const {
    // Floats always begins at index 0, so a tensor that starts later generates the values before
    // it too and skips them.
    const std::vector<float> values = Floats(start + n * c * h * w);
    std::vector<float> pixels(static_cast<size_t>(width()) * height() * 4, 0.f);
    for (int in = 0; in < n; ++in)
      for (int ic = 0; ic < c; ++ic)
        for (int ih = 0; ih < h; ++ih)
          for (int iw = 0; iw < w; ++iw) {
            const size_t pixel = static_cast<size_t>(in * h + ih) * width() + (ic / 4) * w + iw;
            pixels[pixel * 4 + ic % 4] = values[start + ((in * c + ic) * h + ih) * w + iw];
          }
    return pixels;
  }
};

// One block per kind of layer: concat, pooling, resize, reorg, pixel shuffle and element-wise
// kernels. Where a kernel has a 2-D and a 3-D form, or a local one, both are held against the same
// case line.
TEST_F(ConversionKernelTest, LayerPrograms) {
  // Concatenation: first inputs of 5, 6, 7 and 8 channels.
  for (const auto& [c0, c1] : std::vector<std::pair<int, int>>{{5, 3}, {6, 7}, {7, 5}, {8, 5}}) {
    const TensorImage a{2, c0, 3, 5};
    const TensorImage b{2, c1, 3, 5};
    const TensorImage out{2, c0 + c1, 3, 5};
    DeviceMemory image0 = Image(a.width(), a.height(), a.Pixels().data());
    // The second tensor starts where the first ends, 2 * c0 * 3 * 5 values in, so the two share no
    // stretch of the sequence.
    DeviceMemory image1 = Image(b.width(), b.height(), b.Pixels(2 * c0 * 3 * 5).data());
    DeviceMemory output = Image(out.width(), out.height());
    // With c0 a multiple of 4 the second input starts at a block boundary and has a kernel of its
    // own. Otherwise its lanes must shift, and the macro gives by how many: 5 channels give 1.
    RunGrid("concat", c0 % 4 ? "ConcatChannel" : "ConcatChannel4X",
            {"-DCHANNEL0_MOD_4=" + std::to_string(c0 % 4)},
            {uint32_t(Ceil4(out.c)), 5u, uint32_t(out.height())}, {}, image0.get(), image1.get(),
            c0, c0 + c1, output.get());
    Add(Spec("concat", {2, c0, c1, 3, 5}), ReadImage(output, out.width(), out.height()));
  }
  // Pooling: max and average, a 3x3 window with pad 1 (corners divide by 4),
  // and 2x2 windows with stride 2.
  struct Pool {
    // Height comes before width in each pair here and in the case line, while the cl_int2
    // arguments below are width first.
    int kh, kw, sh, sw, ph, pw;
  };
  for (int average : {0, 1}) {
    for (const Pool& p : {Pool{3, 3, 1, 1, 1, 1}, Pool{2, 2, 2, 2, 0, 0}}) {
      const TensorImage in{2, 6, 7, 9};
      // Integer division drops a window that does not fit: 7 rows with a 2 x 2 window and stride 2
      // give 5 / 2 + 1 = 3, so the last row is unused. The padded 3 x 3 window keeps 7 x 9.
      const int oh = (in.h + 2 * p.ph - p.kh) / p.sh + 1;
      const int ow = (in.w + 2 * p.pw - p.kw) / p.sw + 1;
      const TensorImage out{2, 6, oh, ow};
      DeviceMemory input = Image(in.width(), in.height(), in.Pixels().data());
      DeviceMemory output = Image(out.width(), out.height());
      std::set<std::string> options;
      if (average)
        options.insert("-DPOOL_AVG");
      // The grid is blocks, columns, rows; 6 channels make 2 blocks.
      RunGrid("pooling", "Pooling", options, {2u, uint32_t(ow), uint32_t(out.height())}, {},
              input.get(), cl_int2{{in.w, in.h}}, oh, cl_int2{{p.pw, p.ph}}, cl_int2{{p.sw, p.sh}},
              cl_int2{{p.kw, p.kh}}, output.get());
      Add(Spec("pool", {average, 2, 6, 7, 9, p.kh, p.kw, p.sh, p.sw, p.ph, p.pw, oh, ow}),
          ReadImage(output, out.width(), out.height()), false);
      // The same with the window spread over a 2 x 2 local block.
      DeviceMemory local_output = Image(out.width(), out.height());
      // Must equal the product of the {2, 2} below. The global size grows by the same factor, so
      // there is still one work group per output pixel.
      const int block = 4;
      // Each item takes every second window position both ways, at most (k + 1) / 2 steps: 2 for a
      // 3-wide window, 1 for a 2-wide one. The local memory has one float4 per item, 4 * 16 = 64
      // bytes.
      RunGrid("pooling", "PoolingLocal", options,
              {uint32_t(2 * block), uint32_t(ow), uint32_t(out.height())},
              {uint32_t(block), 1u, 1u}, input.get(), cl_int2{{in.w, in.h}}, oh,
              cl_int2{{p.pw, p.ph}}, cl_int2{{p.sw, p.sh}}, cl_int2{{p.kw, p.kh}}, block,
              cl_int2{{2, 2}}, cl_int2{{(p.kw + 1) / 2, (p.kh + 1) / 2}}, local_output.get(),
              LocalBytes{block * 4 * sizeof(float)});
      Add(Spec("pool", {average, 2, 6, 7, 9, p.kh, p.kw, p.sh, p.sw, p.ph, p.pw, oh, ow}),
          ReadImage(local_output, out.width(), out.height()), false);
    }
  }
  // Resizing: nearest, bilinear and cubic, with and without aligned corners,
  // on 2-D and 3-D grids.
  const char* kModes[] = {"Nearest", "Bilinear", "BilinearAlignCorners", "Cubic",
                          "CubicAlignCorners"};
  // The mode number goes into the case line, so the order of kModes must match the oracle's
  // numbering.
  for (int mode = 0; mode < 5; ++mode) {
    const bool aligned = mode == 2 || mode == 4;
    const TensorImage in = aligned ? TensorImage{1, 5, 5, 4} : TensorImage{1, 5, 6, 12};
    const TensorImage out = aligned ? TensorImage{1, 5, 9, 7} : TensorImage{1, 5, 12, 8};
    // Input distance per output step. Aligned corners map the first and last samples onto each
    // other, hence the - 1: 5 to 9 rows is 4 / 8 = 0.5. Otherwise the full sizes count: 12 to 8
    // columns is 1.5. The sizes give 0.5 or 1.5, which float holds exactly.
    const float height_scale =
        aligned ? float(in.h - 1) / float(out.h - 1) : float(in.h) / float(out.h);
    const float width_scale =
        aligned ? float(in.w - 1) / float(out.w - 1) : float(in.w) / float(out.w);
    DeviceMemory input = Image(in.width(), in.height(), in.Pixels().data());
    DeviceMemory output = Image(out.width(), out.height());
    RunGrid("upsample", kModes[mode], {}, {uint32_t(out.width()), uint32_t(out.height())}, {},
            input.get(), output.get(), height_scale, width_scale, in.h, in.w, out.h, out.w);
    const std::string spec = Spec("upsample", {mode, 1, 5, in.h, in.w, out.h, out.w});
    Add(spec, ReadImage(output, out.width(), out.height()), false);
    // The 3-D form has the block as a grid coordinate of its own, so it does without the output
    // width that the 2-D one takes to split x. Its result must match the same line.
    DeviceMemory output3d = Image(out.width(), out.height());
    RunGrid("upsample", std::string(kModes[mode]) + "GS3D", {},
            {uint32_t(out.w), uint32_t(Ceil4(out.c)), uint32_t(out.height())}, {}, input.get(),
            output3d.get(), height_scale, width_scale, in.h, in.w, out.h);
    Add(spec, ReadImage(output3d, out.width(), out.height()), false);
  }
  // Reorg both ways and both modes; pixel shuffle.
  for (int forward : {0, 1}) {
    for (int mode : {0, 1}) {
      // Reorg moves elements without adding any, so the output is as large as the input and the
      // grid has one item per element, 240 in all.
      const int count = 2 * 8 * 3 * 5;
      DeviceMemory input = Buffer(count * 4, Floats(count).data());
      DeviceMemory output = Buffer(count * 4);
      // The sizes go in as width, height, channels, batch, the reverse of the case line, followed
      // by the stride 2 and its square 4.
      RunGrid("reorg", "Reorg", {}, {uint32_t(count)}, {}, input.get(), output.get(), 5, 3, 8, 2, 2,
              4, forward, mode);
      Add(Spec("reorg", {forward, mode, 2, 8, 3, 5, 2}), ReadBuffer<float>(output, count));
    }
  }
  {
    const TensorImage in{2, 12, 3, 5};
    // Twelve channels shrink by 2 * 2 to 3, while height and width double; the last two kernel
    // arguments are the factor and its square.
    const TensorImage out{2, 3, 6, 10};
    DeviceMemory input = Image(in.width(), in.height(), in.Pixels().data());
    DeviceMemory output = Image(out.width(), out.height());
    RunGrid("pixel_shuffle", "PixelShuffle", {}, {uint32_t(out.width()), uint32_t(out.height())},
            {}, input.get(), output.get(), out.h, out.w, in.h, in.w, 2, 4);
    Add(Spec("pixel_shuffle", {2, 12, 3, 5, 2}), ReadImage(output, out.width(), out.height()));
  }
  // Element-wise: ReLU through Unary, hard sigmoid, PReLU (2-D and 3-D), and
  // BinaryChannel over 6 channels (its last block's z and w are 0).
  {
    const TensorImage t{2, 6, 3, 5};
    DeviceMemory input = Image(t.width(), t.height(), t.Pixels().data());
    const std::vector<uint32_t> grid3 = {uint32_t(t.w), uint32_t(Ceil4(t.c)), uint32_t(t.height())};
    DeviceMemory relu = Image(t.width(), t.height());
    RunGrid("unary", "Unary", {"-DOPERATOR=fmax(in,(FLOAT4)0)"}, grid3, {}, input.get(),
            relu.get());
    Add(Spec("elementwise", {0, 2, 6, 3, 5}), ReadImage(relu, t.width(), t.height()));
    DeviceMemory sigmoid = Image(t.width(), t.height());
    RunGrid("hard_sigmoid", "HardSigmoid", {}, grid3, {}, input.get(), sigmoid.get(), 0.2f, 0.5f,
            -2.5f, 2.5f);
    Add(Spec("elementwise", {1, 2, 6, 3, 5}), ReadImage(sigmoid, t.width(), t.height()), false);
    std::vector<float> slopes(Ceil4(t.c) * 4, 0.f);
    for (int c = 0; c < t.c; ++c)
      slopes[c] = 0.1f * (c + 1);
    DeviceMemory slope = Image(Ceil4(t.c), 1, slopes.data());
    DeviceMemory prelu = Image(t.width(), t.height());
    // The 2-D form gets the tensor width because its x runs over blocks times columns, and it must
    // find the block to pick the slope. The 3-D form below has the block in its grid.
    RunGrid("prelu", "PRelu", {}, {uint32_t(t.width()), uint32_t(t.height())}, {}, input.get(), t.w,
            slope.get(), prelu.get());
    Add(Spec("elementwise", {2, 2, 6, 3, 5}), ReadImage(prelu, t.width(), t.height()), false);
    DeviceMemory prelu3d = Image(t.width(), t.height());
    RunGrid("prelu", "PReluGS3D", {}, grid3, {}, input.get(), slope.get(), prelu3d.get());
    Add(Spec("elementwise", {2, 2, 6, 3, 5}), ReadImage(prelu3d, t.width(), t.height()), false);

    std::vector<float> params(Ceil4(t.c) * 4, 0.f);
    for (size_t k = 0; k < params.size(); ++k)
      params[k] = 100.f + k;  // lanes past the channels are nonzero: the kernel zeroes them
    DeviceMemory param = Image(Ceil4(t.c), 1, params.data());
    DeviceMemory sum = Image(t.width(), t.height());
    // The params are 100 to 107, of which 106 and 107 lie past channel 5. An add without masking
    // would leave them in the padding lanes, where the oracle has 0.
    RunGrid("binary", "BinaryChannel", {"-DOPERATOR=in0+in1"},
            {uint32_t(t.width()), uint32_t(t.height())}, {}, input.get(), param.get(), t.h, t.w, 1,
            t.c, sum.get());
    Add(Spec("binary_channel", {2, 6, 3, 5}), ReadImage(sum, t.width(), t.height()));
  }
  Verify();
}

// Convolutions: every kernel of the seven programs against a float64
// convolution (layout_oracle.py) of the same values, packed here into the
// weight and bias layouts the kernels read.
enum Activation {
  // These numbers are passed unchanged to the kernels and to the oracle, so both have to know
  // them. Of the cases below, the kLeaky ones are those with a nonzero alpha.
  kNone = 0x0,
  kReLU = 0x1,
  kReLU6 = 0x2,
  kLeaky = 0x10,
  kSigmoid = 0x11,
  kSigmoidMul = 0x100
};

struct ConvCase {
  // Batch, then input and output sizes, kernel, stride, padding and dilation, height before width
  // in each pair.
  int n, cin, h, w, cout, kh, kw, sh, sw, ph, pw, dh, dw;
  bool bias;
  int activation;
  float alpha;
  // A dilated kernel spans dh * (kh - 1) + 1 rows. For the 5 x 5 case with dilation 2 and padding
  // 2 on 11 x 10 that is 9, so the output has (11 + 4 - 8 - 1) / 1 + 1 = 7 rows and 6 columns.
  int oh() const { return (h + 2 * ph - dh * (kh - 1) - 1) / sh + 1; }
  int ow() const { return (w + 2 * pw - dw * (kw - 1) - 1) / sw + 1; }
  int ocb() const { return Ceil4(cout); }
  // The kernels handle output columns in blocks of four: 13 columns take 4 blocks, the last with
  // one real column.
  int owb() const { return Ceil4(ow()); }
  int icb() const { return Ceil4(cin); }
};

// Wout 13 and 6 leave a partial last column block; C_in 5 and 3 leave a
// partial input block, C_out 6 and 5 a second output block with padding
// (a _CB2 pair), C_out 4 a pair without its second block. The 3x3 pad 1 and
// 5x5 dilation 2 pad 2 cases start their first output row past kernel row 0
// (the latter on two batch items, whose rows meet in one image).
const ConvCase kGeneralCases[] = {
    {1, 5, 7, 13, 6, 3, 3, 1, 1, 1, 1, 1, 1, true, kReLU, 0.f},
    {2, 4, 9, 6, 4, 2, 3, 2, 2, 0, 1, 1, 1, false, kLeaky, 0.1f},
    {2, 3, 11, 10, 5, 5, 5, 1, 1, 2, 2, 2, 2, true, kReLU6, 0.f},
};
// Stride 1: C_in 13 (four blocks) and 40 (ten blocks, three steps of a
// work group of four in the _Local kernel).
const ConvCase kPointwiseS1Cases[] = {
    {1, 13, 7, 13, 6, 1, 1, 1, 1, 0, 0, 1, 1, true, kSigmoid, 0.f},
    {2, 40, 5, 6, 4, 1, 1, 1, 1, 0, 0, 1, 1, false, kSigmoidMul, 0.f},
};
// The output is 5 rows by 6 columns, so the strided kernels also meet a partial column block. The
// stride 1 kernels skip this case.
const ConvCase kPointwiseStrideCase = {1, 5, 9, 11, 6, 1, 1, 2, 2, 0, 0, 1, 1, true, kNone, 0.f};
// Depthwise: cout is the channel count. The first two run both kernels.
const ConvCase kDepthwiseCases[] = {
    {1, 6, 7, 13, 6, 3, 3, 1, 1, 1, 1, 1, 1, true, kReLU, 0.f},
    {1, 5, 6, 7, 5, 5, 3, 1, 1, 2, 1, 1, 1, true, kSigmoid, 0.f},
    {2, 5, 9, 10, 5, 3, 3, 2, 2, 1, 1, 1, 1, false, kNone, 0.f},
    {1, 4, 8, 9, 4, 3, 3, 1, 1, 2, 2, 2, 2, true, kLeaky, 0.2f},
};

// Adds the weight packing and an error bound per value. Each kernel run takes a fresh Pack,
// launches through RunGrid, and gives its output to Expect; Verify at the end of the test does the
// comparing.
class ConvolutionKernelTest : public ConversionKernelTest {
 protected:
  // The input image, weights (image pixels, equally the FLOAT4 and FLOAT16
  // buffers), bias pixels and an output image of one case.
  struct Packed {
    // The image and buffer forms of weights and bias are made from the same arrays, so a kernel
    // that reads buffers and one that reads images get equal numbers.
    DeviceMemory input, weight_image, weight_buffer, bias_image, bias_buffer, output;
  };

  // Lays the plain weight sequence, ordered output, input, kernel position, out as the kernels
  // read it, and creates a new output image so that no kernel sees another's result.
  Packed Pack(const ConvCase& c, bool depthwise) {
    const int kernel = c.kh * c.kw;
    const int count = c.cout * (depthwise ? 1 : c.cin) * kernel;
    // Weights begin at index 3 of the sequence, the bias at 7 and the input at 0, so the three do
    // not start alike. The oracle has to use the same starts.
    std::vector<float> weights = Floats(3 + count);
    weights.erase(weights.begin(), weights.begin() + 3);
    // Dividing by a power of two is exact. It brings the weights below 1 in size and so keeps the
    // sums small.
    for (float& value : weights)
      value /= 16.f;
    // Input channels are padded to whole blocks along x: 5 channels take 8 columns, the last 3
    // zero, so whatever the input's unused lanes hold adds nothing. The height is one row per
    // kernel position and output block.
    const int width = depthwise ? kernel : c.icb() * 4;
    const int height = depthwise ? c.ocb() : c.ocb() * kernel;
    std::vector<float> pixels(static_cast<size_t>(width) * height * 4, 0.f);
    for (int o = 0; o < c.cout; ++o) {
      for (int kp = 0; kp < kernel; ++kp) {
        if (depthwise) {
          // Depthwise weights have one row per channel block and one column per kernel position,
          // with the four channels in the lanes.
          pixels[((o / 4) * width + kp) * 4 + o % 4] = weights[o * kernel + kp];
          continue;
        }
        for (int i = 0; i < c.cin; ++i) {
          // With 5 inputs and a 3 x 3 kernel, weight (o = 5, i = 2, kp = 4) is element (5 * 5 + 2)
          // * 9 + 4 = 247. It lands in pixel (1 * 9 + 4) * 8 + 2 = 106, lane 1.
          const size_t pixel = static_cast<size_t>((o / 4) * kernel + kp) * width + i;
          pixels[pixel * 4 + o % 4] = weights[(o * c.cin + i) * kernel + kp];
        }
      }
    }
    // Always made, and all zeros for a case without bias, because the kernels take a bias argument
    // either way.
    std::vector<float> bias(c.ocb() * 4, 0.f);
    const std::vector<float> sequence = Floats(7 + c.cout);
    for (int o = 0; c.bias && o < c.cout; ++o)
      bias[o] = sequence[7 + o] / 4.f;
    const TensorImage in{c.n, c.cin, c.h, c.w};
    std::vector<float> input = in.Pixels();
    for (float& value : input)
      value /= 16.f;
    // The order must follow the fields of Packed, since this is aggregate initialization.
    return {Image(in.width(), in.height(), input.data()), Image(width, height, pixels.data()),
            Buffer(pixels.size() * 4, pixels.data()),     Image(c.ocb(), 1, bias.data()),
            Buffer(bias.size() * 4, bias.data()),         Image(c.ocb() * c.ow(), c.n * c.oh())};
  }

  // Adds the check directly, because Add cannot mark it as bounded. The tolerance then comes from
  // the oracle, value by value.
  void Expect(const ConvCase& c, bool depthwise, const Packed& packed, const std::string& kernel) {
    // Spec takes integers, so alpha travels in thousandths, 0.1 as 100. Rounding keeps a float
    // just below the number from losing one.
    const int alpha_milli = static_cast<int>(std::lround(c.alpha * 1000));
    // The kernel name after the # is for the failure trace: several kernels share one case, and
    // their lines would otherwise look the same.
    checks_.push_back(
        {Spec("conv", {depthwise, c.n, c.cin, c.h, c.w, c.cout, c.kh, c.kw, c.sh, c.sw, c.ph, c.pw,
                       c.dh, c.dw, c.bias, c.activation, alpha_milli}) +
             " # " + kernel,
         ReadImage(packed.output, c.ocb() * c.ow(), c.n * c.oh()), false, true});
  }
};

// Runs each case through three programs, each with a plain kernel and a _CB2 one. The programs
// differ in grid shape and in whether weights and bias come from images or buffers, but must give
// the same numbers.
TEST_F(ConvolutionKernelTest, GeneralKernels) {
  for (const ConvCase& c : kGeneralCases) {
    const uint32_t rows = c.n * c.oh();
    // A _CB2 item computes two output blocks, so the count is rounded up: 2 blocks make one slice,
    // and so does a single block.
    const uint32_t slices = (c.ocb() + 1) / 2;
    // Width goes in x and height in y, the reverse of the order in ConvCase.
    const cl_int2 in_wh{{c.w, c.h}}, out_wh{{c.ow(), c.oh()}}, k_wh{{c.kw, c.kh}},
        s_wh{{c.sw, c.sh}}, p_wh{{c.pw, c.ph}}, d_wh{{c.dw, c.dh}};
    const int ksize = c.kh * c.kw;
    for (const char* program : {"convolution", "convolution_gws_3d", "convolution_mix"}) {
      const std::string name = program;
      const bool three_d = name == "convolution_gws_3d";
      const bool mix = name == "convolution_mix";
      const std::string kernel = three_d ? "Conv2DGS3D" : mix ? "Conv2D_MIX" : "Conv2D";
      {
        Packed p = Pack(c, false);
        // The first case has 2 output blocks, 4 column blocks and 7 rows: {2, 4, 7} in three
        // dimensions, {8, 7} when blocks and columns share x. In the flat form c.owb() lets the
        // kernel split x again.
        const std::vector<uint32_t> grid =
            three_d ? std::vector<uint32_t>{uint32_t(c.ocb()), uint32_t(c.owb()), rows}
                    : std::vector<uint32_t>{uint32_t(c.ocb() * c.owb()), rows};
        RunGrid(program, kernel, {}, grid, {}, p.input.get(),
                mix ? p.weight_buffer.get() : p.weight_image.get(),
                mix ? p.bias_buffer.get() : p.bias_image.get(), p.output.get(), in_wh, c.icb(),
                out_wh, k_wh, s_wh, p_wh, d_wh, c.owb(), c.activation, c.alpha);
        Expect(c, false, p, kernel);
      }
      {
        Packed p = Pack(c, false);
        const std::vector<uint32_t> grid =
            three_d ? std::vector<uint32_t>{slices, uint32_t(c.owb()), rows}
                    : std::vector<uint32_t>{slices * c.owb(), rows};
        // Two arguments more than the plain kernel. The number of output blocks tells whether the
        // pair has a second one, and ksize is the distance in rows between the weights of
        // neighbouring blocks, as Pack lays them out.
        RunGrid(program, kernel + "_CB2", {}, grid, {}, p.input.get(),
                mix ? p.weight_buffer.get() : p.weight_image.get(),
                mix ? p.bias_buffer.get() : p.bias_image.get(), p.output.get(), in_wh, c.icb(),
                c.ocb(), out_wh, k_wh, s_wh, p_wh, d_wh, ksize, c.owb(), c.activation, c.alpha);
        Expect(c, false, p, kernel + "_CB2");
      }
    }
  }
  Verify();
}

// Kernels for 1 x 1 windows. They take no kernel size, padding or dilation, so a case in this list
// must have a 1 x 1 window and no padding.
TEST_F(ConvolutionKernelTest, PointwiseKernels) {
  std::vector<ConvCase> cases(std::begin(kPointwiseS1Cases), std::end(kPointwiseS1Cases));
  cases.push_back(kPointwiseStrideCase);
  for (const ConvCase& c : cases) {
    const bool s1 = c.sh == 1 && c.sw == 1;
    const uint32_t rows = c.n * c.oh();
    const uint32_t ocb = c.ocb(), owb = c.owb(), slices = (c.ocb() + 1) / 2;
    const cl_int2 in_wh{{c.w, c.h}}, out_wh{{c.ow(), c.oh()}}, s_wh{{c.sw, c.sh}};
    // The strided kernels, on every case.
    {
      Packed p = Pack(c, false);
      // The general strided form also has to be right for stride 1, so it runs before the test for
      // s1.
      RunGrid("convolution_1x1", "Conv2D1x1", {}, {ocb * owb, rows}, {}, p.input.get(),
              p.weight_image.get(), p.bias_image.get(), p.output.get(), in_wh, c.icb(), out_wh,
              s_wh, c.owb(), c.activation, c.alpha);
      Expect(c, false, p, "Conv2D1x1");
    }
    {
      Packed p = Pack(c, false);
      RunGrid("convolution_1x1_gws_3d", "Conv2D1x1GS3D", {}, {ocb, owb, rows}, {}, p.input.get(),
              p.weight_image.get(), p.bias_image.get(), p.output.get(), in_wh, c.icb(), out_wh,
              s_wh, c.owb(), c.activation, c.alpha);
      Expect(c, false, p, "Conv2D1x1GS3D");
    }
    {
      Packed p = Pack(c, false);
      // As in the general test, pairs of output blocks share an item, and c.ocb() marks a missing
      // second one.
      RunGrid("convolution_1x1_gws_3d", "Conv2D1x1GS3D_CB2", {}, {slices, owb, rows}, {},
              p.input.get(), p.weight_image.get(), p.bias_image.get(), p.output.get(), in_wh,
              c.icb(), c.ocb(), out_wh, s_wh, c.owb(), c.activation, c.alpha);
      Expect(c, false, p, "Conv2D1x1GS3D_CB2");
    }
    if (!s1)
      continue;
    // With a 1 x 1 window, stride 1 and no padding, output and input sizes are equal, so these
    // kernels take one size for both.
    const cl_int2 wh = in_wh;
    {
      Packed p = Pack(c, false);
      RunGrid("convolution_1x1", "Conv2D1x1_S1", {}, {ocb * owb, rows}, {}, p.input.get(),
              p.weight_image.get(), p.bias_image.get(), p.output.get(), wh, c.icb(), c.owb(),
              c.activation, c.alpha);
      Expect(c, false, p, "Conv2D1x1_S1");
    }
    {
      Packed p = Pack(c, false);
      RunGrid("convolution_1x1_gws_3d", "Conv2D1x1GS3D_S1", {}, {ocb, owb, rows}, {}, p.input.get(),
              p.weight_image.get(), p.bias_image.get(), p.output.get(), wh, c.icb(), c.owb(),
              c.activation, c.alpha);
      Expect(c, false, p, "Conv2D1x1GS3D_S1");
    }
    {
      Packed p = Pack(c, false);
      RunGrid("convolution_1x1_gws_3d", "Conv2D1x1GS3D_S1_CB2", {}, {slices, owb, rows}, {},
              p.input.get(), p.weight_image.get(), p.bias_image.get(), p.output.get(), wh, c.icb(),
              c.ocb(), c.owb(), c.activation, c.alpha);
      Expect(c, false, p, "Conv2D1x1GS3D_S1_CB2");
    }
    {
      Packed p = Pack(c, false);
      // From here on the weights and bias are read from buffers; input and output are still
      // images.
      RunGrid("convolution_1x1_mix", "Conv2D1x1_S1_MIX", {}, {ocb * owb, rows}, {}, p.input.get(),
              p.weight_buffer.get(), p.bias_buffer.get(), p.output.get(), wh, c.icb(), c.owb(),
              c.activation, c.alpha);
      Expect(c, false, p, "Conv2D1x1_S1_MIX");
    }
    {
      Packed p = Pack(c, false);
      RunGrid("convolution_1x1_mix", "Conv2D1x1_S1_MIX_CB2", {}, {slices * owb, rows}, {},
              p.input.get(), p.weight_buffer.get(), p.bias_buffer.get(), p.output.get(), wh,
              c.icb(), c.ocb(), c.owb(), c.activation, c.alpha);
      Expect(c, false, p, "Conv2D1x1_S1_MIX_CB2");
    }
    {
      Packed p = Pack(c, false);
      // One item per output column instead of four, so x is blocks times the full width, 2 * 13 =
      // 26 for the first case, and there is no column block count to pass.
      RunGrid("convolution_1x1_mix", "Conv2D1x1_S1_MIX_WB1", {}, {ocb * uint32_t(c.w), rows}, {},
              p.input.get(), p.weight_buffer.get(), p.bias_buffer.get(), p.output.get(), wh,
              c.icb(), c.activation, c.alpha);
      Expect(c, false, p, "Conv2D1x1_S1_MIX_WB1");
    }
    {
      // Four items share one output pixel and split the input blocks among them. The global x is
      // four times that of the previous kernel, and the local size {4, 1} keeps the four together.
      const uint32_t group = 4;
      Packed p = Pack(c, false);
      RunGrid("convolution_1x1_mix", "Conv2D1x1_S1_MIX_WB1_Local", {},
              {ocb * uint32_t(c.w) * group, rows}, {group, 1u}, p.input.get(),
              p.weight_buffer.get(), p.bias_buffer.get(), p.output.get(), wh, c.icb(),
              int((c.icb() + group - 1) / group), LocalBytes{group * 4 * sizeof(float)},
              c.activation, c.alpha);
      Expect(c, false, p, "Conv2D1x1_S1_MIX_WB1_Local");
    }
  }
  Verify();
}

// Runs the general depthwise kernel on each case, and the stride 1 one where it applies.
TEST_F(ConvolutionKernelTest, DepthwiseKernels) {
  for (const ConvCase& c : kDepthwiseCases) {
    // There is one input channel per output channel, so no input block count is passed; x again
    // joins channel blocks and column blocks.
    const std::vector<uint32_t> grid = {uint32_t(c.ocb() * c.owb()), uint32_t(c.n * c.oh())};
    const cl_int2 in_wh{{c.w, c.h}}, out_wh{{c.ow(), c.oh()}}, k_wh{{c.kw, c.kh}},
        p_wh{{c.pw, c.ph}};
    {
      Packed p = Pack(c, true);
      // Dilation comes before stride here, the other way round from the general convolution. A
      // swap would show in the last two cases, where the two differ.
      RunGrid("convolution_depthwise", "DepthwiseConv2D", {}, grid, {}, p.input.get(),
              p.weight_image.get(), p.bias_image.get(), p.output.get(), in_wh, out_wh, k_wh, p_wh,
              cl_int2{{c.dw, c.dh}}, cl_int2{{c.sw, c.sh}}, c.activation, c.alpha);
      Expect(c, true, p, "DepthwiseConv2D");
    }
    // The S1 kernel takes neither stride nor dilation, so a case with either above 1 would be
    // computed as another convolution.
    if (c.sh != 1 || c.sw != 1 || c.dh != 1 || c.dw != 1)
      continue;
    Packed p = Pack(c, true);
    RunGrid("convolution_depthwise", "DepthwiseConv2DS1", {}, grid, {}, p.input.get(),
            p.weight_image.get(), p.bias_image.get(), p.output.get(), in_wh, out_wh, k_wh, p_wh,
            c.activation, c.alpha);
    Expect(c, true, p, "DepthwiseConv2DS1");
  }
  Verify();
}

}  // namespace
}  // namespace dvx
}  // namespace mirava
