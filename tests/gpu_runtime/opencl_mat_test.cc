/*
 * Checks the mats that describe OpenCL blobs, the reference-counted memory behind them and the
 * table of kernel sources. A mat holds only a shape and a shared pointer to a memory; the memory
 * holds the blob's kind and size and a heap-allocated cl_mem slot, which SetHandle() fills after
 * construction. The mat tests use slots with a null cl_mem and so need no device. The SetHandle()
 * test needs a working OpenCL runtime, as it reads real reference counts.
 */
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "gpu_runtime/internal/program_table.h"
#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_mat.h"
#include "gpu_runtime/opencl_program_sources.h"
#include "gpu_runtime/opencl_runtime.h"
#include "tests/gpu_runtime/log_capture.h"

namespace mirava {
namespace dvx {
namespace {

using gpu_runtime_test::LogCapture;

// Sets only the header fields. Extents left out default to 1, so a case names just the ones its
// dims use.
vexa::Mat Shape(int dims, int w, int h = 1, int d = 1, int c = 1) {
  vexa::Mat shape;
  shape.dims = dims;
  shape.w = w;
  shape.h = h;
  shape.d = d;
  shape.c = c;
  return shape;
}

OpenCLBlobMemoryInfo ImageInfo(int blob_type, int width, int height) {
  OpenCLBlobMemoryInfo info;
  info.blob_type = blob_type;
  info.image_width = width;
  info.image_height = height;
  // Kind 1 takes half the bytes per element of kind 0. The size comparisons in the ExpandInfo test
  // depend on this.
  info.elem_size = blob_type == 1 ? 2 : 4;
  return info;
}

OpenCLBlobMemoryInfo BufferInfo(uint64_t bytes) {
  OpenCLBlobMemoryInfo info;
  info.blob_type = kBlobTypeBuffer;
  info.buffer_bytes = bytes;
  info.elem_size = 4;
  return info;
}

TEST(OpenCLMatTest, UnsetBoundAndEmpty) {
  OpenCLMat unset;
  EXPECT_TRUE(unset.empty());
  EXPECT_FALSE(unset.is_image());
  EXPECT_EQ(unset.image_handle(), nullptr);
  EXPECT_EQ(unset.buffer_handle(), nullptr);

  auto memory = std::make_shared<OpenCLBlobMemory>(ImageInfo(0, 8, 8));
  OpenCLMat mat;
  // The shape carries d = 5 and c = 6, but dims is 2, so binding stores 1 for both.
  mat.bind_memory(memory, Shape(2, 7, 9, 5, 6));
  EXPECT_EQ(mat.mat_type, 0);
  EXPECT_EQ(mat.dims, 2);
  EXPECT_EQ(mat.w, 7);
  EXPECT_EQ(mat.h, 9);
  EXPECT_EQ(mat.d, 1);
  EXPECT_EQ(mat.c, 1);
  EXPECT_TRUE(mat.is_image());
  EXPECT_TRUE(mat.empty());  // no handle yet
  // The memory takes over the slot, so the test never deletes it. What ends empty() is the slot's
  // presence: the cl_mem inside it is still null.
  cl_mem* const slot = new cl_mem(nullptr);
  memory->SetHandle(slot);
  EXPECT_FALSE(mat.empty());
  // The getters give the memory's slot (which holds a null cl_mem here), of
  // the mat's kind only.
  EXPECT_EQ(mat.image_handle(), slot);
  EXPECT_EQ(mat.buffer_handle(), nullptr);
  auto buffer = std::make_shared<OpenCLBlobMemory>(BufferInfo(64));
  cl_mem* const buffer_slot = new cl_mem(nullptr);
  buffer->SetHandle(buffer_slot);
  OpenCLMat buffer_mat;
  buffer_mat.bind_memory(buffer, Shape(1, 16));
  EXPECT_EQ(buffer_mat.buffer_handle(), buffer_slot);
  EXPECT_EQ(buffer_mat.image_handle(), nullptr);

  struct Case {
    vexa::Mat shape;
    bool empty;
  };
  // The memory already has its handle here, so only the shape decides. A zero extent counts only
  // if dims covers it: c = 0 empties the 3-D mat but not the 2-D one. Zero dims is empty whatever
  // the extents.
  const Case kCases[] = {
      {Shape(3, 5, 3, 1, 0), true}, {Shape(2, 5, 3, 1, 0), false}, {Shape(4, 5, 3, 0, 2), true},
      {Shape(1, 0), true},          {Shape(2, 4, 0), true},        {Shape(0, 4), true},
  };
  for (const Case& c : kCases) {
    OpenCLMat other;
    other.bind_memory(memory, c.shape);
    // A 2-D mat ignores c; bind_memory sets the extents beyond dims to 1.
    other.c = c.shape.c;
    EXPECT_EQ(other.empty(), c.empty) << c.shape.dims << " " << c.shape.w << "x" << c.shape.h;
  }

  OpenCLMat copy = mat;
  EXPECT_EQ(copy.memory(), memory);
  // The owners are the local pointer, mat and copy. The mats of the loop above gave up their
  // shares at the end of each pass.
  EXPECT_EQ(memory.use_count(), 3);
  copy.release();
  EXPECT_EQ(copy.mat_type, -1);
  EXPECT_EQ(copy.dims, 0);
  EXPECT_EQ(memory.use_count(), 2);
  // Binding null resets the mat instead of taking the shape: w becomes 0 although the shape says
  // 1.
  mat.bind_memory(nullptr, Shape(3, 1, 1, 1, 1));
  EXPECT_EQ(mat.mat_type, -1);
  EXPECT_EQ(mat.w, 0);
}

TEST(OpenCLMatTest, ShapeMat) {
  struct Case {
    int dims, w, h, d, c;
    int expect_dims;
    size_t cstep;
  };
  // From 3 dims on, cstep is the size of one channel with padding: 5x3 = 15 becomes 16 and 5x3x2 =
  // 30 becomes 32, while 4x2 = 8 needs none. With 1 or 2 dims it is the plain element count, so
  // 5x3 stays 15.
  const Case kCases[] = {
      {1, 5, 1, 1, 1, 1, 5},  {2, 5, 3, 1, 1, 2, 15}, {3, 5, 3, 1, 8, 3, 16},
      {4, 5, 3, 2, 8, 4, 32}, {3, 4, 2, 1, 3, 3, 8},  {0, 5, 3, 1, 1, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dims);
    OpenCLMat mat;
    mat.dims = c.dims;
    mat.w = c.w;
    mat.h = c.h;
    mat.d = c.d;
    mat.c = c.c;
    const vexa::Mat header = mat.shape_mat();
    EXPECT_EQ(header.dims, c.expect_dims);
    EXPECT_EQ(header.cstep, c.cstep);
    EXPECT_EQ(header.data, nullptr);
    EXPECT_EQ(header.elemsize, c.expect_dims ? 4u : 0u);
    if (c.expect_dims >= 3) {
      EXPECT_EQ(header.c, c.c);
    }
  }
}

TEST(OpenCLBlobMemoryTest, ExpandInfo) {
  struct Case {
    const char* name;
    OpenCLBlobMemoryInfo start;
    OpenCLBlobMemoryInfo other;
    int blob_type;
    int width;
    int height;
  };
  // The starting 10x4 image takes 640 bytes. The same kind grows per axis, so 10x4 with 6x8 gives
  // 10x8, larger than either. A different kind wins only if it needs more bytes: 600 changes
  // nothing, while 700 turns the memory into a buffer and clears the image extents. The last case
  // has equal extents but elem_size 2, so it counts as smaller.
  const Case kCases[] = {
      {"same kind widens", ImageInfo(0, 10, 4), ImageInfo(0, 6, 8), 0, 10, 8},
      {"smaller buffer", ImageInfo(0, 10, 4), BufferInfo(600), 0, 10, 4},
      {"larger buffer", ImageInfo(0, 10, 4), BufferInfo(700), kBlobTypeBuffer, 0, 0},
      {"other image kind, smaller", ImageInfo(0, 10, 4), ImageInfo(1, 10, 4), 0, 10, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    OpenCLBlobMemory memory(c.start);
    memory.ExpandInfo(c.other);
    EXPECT_EQ(memory.info().blob_type, c.blob_type);
    EXPECT_EQ(memory.info().image_width, c.width);
    EXPECT_EQ(memory.info().image_height, c.height);
  }
  // 10 x 4 pixels, each of 4 elements of 4 bytes.
  EXPECT_EQ(ImageInfo(0, 10, 4).ByteSize(), 640);
}

TEST(OpenCLBlobMemoryTest, SetHandleReleasesWhatItReplaces) {
  OpenCLContext context;
  ASSERT_TRUE(context.Init().IsOk());
  cl_context cl = (*OpenCLRuntime::GetInstance()->Context())();
  cl_int error = CL_SUCCESS;
  auto* first = new cl_mem(clCreateBuffer(cl, CL_MEM_READ_WRITE, 64, nullptr, &error));
  auto* second = new cl_mem(clCreateBuffer(cl, CL_MEM_READ_WRITE, 64, nullptr, &error));
  ASSERT_EQ(error, CL_SUCCESS);
  // An extra reference shows when the memory lets go of the buffer.
  clRetainMemObject(*first);
  // Copied out because replacing the handle frees the slot, after which *first can no longer be
  // read.
  cl_mem first_mem = *first;
  void* library = dlopen(std::getenv("MIRAVA_TEST_OPENCL_LIBRARY"), RTLD_NOW);
  ASSERT_NE(library, nullptr);
  auto get_info =
      reinterpret_cast<decltype(&clGetMemObjectInfo)>(dlsym(library, "clGetMemObjectInfo"));
  ASSERT_NE(get_info, nullptr);
  auto reference_count = [get_info](cl_mem mem) {
    cl_uint count = 0;
    get_info(mem, CL_MEM_REFERENCE_COUNT, sizeof(count), &count, nullptr);
    return count;
  };
  // One reference from clCreateBuffer and one from the retain above.
  EXPECT_EQ(reference_count(first_mem), 2u);

  LogCapture log;
  {
    OpenCLBlobMemory memory(BufferInfo(64));
    memory.SetHandle(first);
    // Setting the slot already held must do nothing. Releasing it first would leave the memory
    // with a freed slot.
    memory.SetHandle(first);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(memory.GetBufferHandle(), first);
    EXPECT_EQ(memory.GetImageHandle(), nullptr);
    // Replacing a different slot logs one error and drops the memory's reference, so the count
    // goes from 2 to 1.
    memory.SetHandle(second);
    EXPECT_EQ(log.Count("OpenCLBlobMemory::SetHandle overwrite non-null handle, release previous "
                        "to avoid leak"),
              1);
    EXPECT_EQ(log.lines()[0].level, vexa::kLogError);
    EXPECT_EQ(reference_count(first_mem), 1u);
  }
  // Both slots are gone; our own reference to the first buffer remains.
  EXPECT_EQ(clReleaseMemObject(first_mem), CL_SUCCESS);
}

TEST(OpenCLProgramSourcesTest, FindsProgramsByExactName) {
  const ProgramSource* copy = OpenCLProgramSourceMap("copy_buffer_to_image2d");
  ASSERT_NE(copy, nullptr);
  // Built with the length because the text has no NUL at its end; reading it as a C string would
  // run on into the next program.
  const std::string text(copy->source, copy->length);
  EXPECT_NE(text.find("__kernel void CopyBufferToImage2d("), std::string::npos);
  // Every program starts with the shared preamble.
  EXPECT_EQ(text.find("// Shared by every program"), 0u);
  EXPECT_EQ(OpenCLProgramSourceMap("Copy_buffer_to_image2d"), nullptr);
  EXPECT_EQ(OpenCLProgramSourceMap(""), nullptr);
  EXPECT_EQ(OpenCLProgramSourceMap(nullptr), nullptr);
  // Names are whole: a prefix finds nothing.
  EXPECT_EQ(OpenCLProgramSourceMap("copy_buffer"), nullptr);
}

TEST(OpenCLProgramSourcesTest, TwentyFiveProgramsInOrderBackToBack) {
  const char* const kNames[] = {"arg",
                                "buffer_to_buffer",
                                "buffer_to_image",
                                "image_to_buffer",
                                "image_to_image",
                                "convert_from_mat",
                                "convert_to_mat",
                                "copy_buffer_to_image2d",
                                "unary",
                                "prelu",
                                "hard_sigmoid",
                                "pixel_shuffle",
                                "reorg",
                                "copy",
                                "concat",
                                "pooling",
                                "upsample",
                                "binary",
                                "convolution",
                                "convolution_1x1",
                                "convolution_1x1_gws_3d",
                                "convolution_1x1_mix",
                                "convolution_depthwise",
                                "convolution_gws_3d",
                                "convolution_mix"};
  // Must stop the test on a mismatch, since the loop indexes kNames up to the table's size.
  ASSERT_EQ(kProgramTableSize, 25);
  for (int i = 0; i < kProgramTableSize; ++i) {
    EXPECT_STREQ(kProgramTable[i].name, kNames[i]);
    EXPECT_GT(kProgramTable[i].length, 0) << kNames[i];
    // Compares addresses: the lookup returns the table's own entry, not a copy.
    EXPECT_EQ(OpenCLProgramSourceMap(kNames[i]), &kProgramTable[i]) << kNames[i];
    // Each text starts where the one before it ends, no NUL between them.
    if (i > 0) {
      EXPECT_EQ(kProgramTable[i].source, kProgramTable[i - 1].source + kProgramTable[i - 1].length)
          << kNames[i];
    }
    EXPECT_EQ(std::memchr(kProgramTable[i].source, '\0', kProgramTable[i].length), nullptr)
        << kNames[i];
  }
}

}  // namespace
}  // namespace dvx
}  // namespace mirava
