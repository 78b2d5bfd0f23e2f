// A device blob for the accelerators' tests: one float RGBA image in the
// NHC4W4 layout (texel (c/4 * W + w, n * H + h) holds channels 4(c/4) ..
// 4(c/4)+3 of pixel (n, h, w)), made from NCHW values, read back in NCHW
// order or as raw texels (the lanes past the channel count included). A
// 5-D blob {N, C, D, H, W} folds D into the rows: texel (c/4 * W + w,
// (n * D + d) * H + h). Test-only.
//
//   ImageBlob in(context, {1, 5, 2, 3}, values, /*spare=*/2.5f);
//   acc->Init(&context, &param, nullptr, {in.blob()}, {out.blob()});
//   std::vector<float> got = out.Read(queue);
#ifndef TESTS_GPU_RUNTIME_IMAGE_BLOB_H_
#define TESTS_GPU_RUNTIME_IMAGE_BLOB_H_

#include <cstddef>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_runtime/blob.h"
#include "gpu_runtime/opencl_headers.h"
#include "tests/gpu_runtime/device_buffers.h"

namespace gpu_runtime_test {

class ImageBlob {
 public:
  // `nchw`, when not empty, gives the image's contents; the lanes past the
  // channel count hold `spare`.
  ImageBlob(cl_context context,
            const mirava::dvx::DimsVector& dims,
            const std::vector<float>& nchw = {},
            float spare = 0.f) {
    mirava::dvx::BlobDescriptor desc;
    desc.device_type = mirava::dvx::kDeviceOpenCL;
    desc.data_format = mirava::dvx::kDataFormatNHC4W4;
    desc.dims = dims;
    EXPECT_TRUE(dims.size() == 4 || dims.size() == 5) << dims.size() << " dims";
    width_ = (dims[1] + 3) / 4 * Columns(dims);
    height_ = dims[0] * Rows(dims);
    std::vector<float> texels(static_cast<size_t>(width_) * height_ * 4, 0.f);
    for (size_t y = 0; y < static_cast<size_t>(height_); ++y)
      for (size_t x = 0; x < static_cast<size_t>(width_); ++x)
        for (int lane = 0; lane < 4; ++lane)
          if ((x / Columns(dims)) * 4 + lane >= static_cast<size_t>(dims[1]))
            texels[(y * width_ + x) * 4 + lane] = spare;
    if (!nchw.empty())
      ForEach(dims, [&](size_t at, size_t nchw_at) { texels[at] = nchw[nchw_at]; });
    const cl_image_format format = {CL_RGBA, CL_FLOAT};
    cl_image_desc image_desc = {};
    image_desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    image_desc.image_width = width_;
    image_desc.image_height = height_;
    cl_int error = CL_SUCCESS;
    image_ = clCreateImage(context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, &format, &image_desc,
                           texels.data(), &error);
    EXPECT_EQ(error, CL_SUCCESS);
    blob_ = std::make_unique<mirava::dvx::Blob>(desc, &image_);
  }
  ImageBlob(const ImageBlob&) = delete;
  ImageBlob& operator=(const ImageBlob&) = delete;
  ~ImageBlob() {
    if (image_)
      clReleaseMemObject(image_);
  }
  mirava::dvx::Blob* blob() { return blob_.get(); }
  int width() const { return width_; }
  int height() const { return height_; }

  // Waits for `queue`, then reads every texel, 4 values each.
  std::vector<float> Texels(cl_command_queue queue) {
    clFinish(queue);
    std::vector<float> texels(static_cast<size_t>(width_) * height_ * 4);
    const size_t origin[3] = {0, 0, 0};
    const size_t region[3] = {static_cast<size_t>(width_), static_cast<size_t>(height_), 1};
    auto read = LoaderEntry<decltype(&clEnqueueReadImage)>("clEnqueueReadImage");
    EXPECT_EQ(
        read(queue, image_, CL_TRUE, origin, region, 0, 0, texels.data(), 0, nullptr, nullptr),
        CL_SUCCESS);
    return texels;
  }

  // The image's contents in NCHW order.
  std::vector<float> Read(cl_command_queue queue) {
    const std::vector<float> texels = Texels(queue);
    const mirava::dvx::DimsVector& d = blob_->GetDescriptor().dims;
    size_t count = 1;
    for (int extent : d)
      count *= static_cast<size_t>(extent);
    std::vector<float> nchw(count);
    ForEach(d, [&](size_t at, size_t nchw_at) { nchw[nchw_at] = texels[at]; });
    return nchw;
  }

 private:
  // The extents of one channel plane as the image lays it out: rows (D * H
  // of a 5-D blob) and columns.
  static int Rows(const mirava::dvx::DimsVector& d) { return d.size() == 5 ? d[2] * d[3] : d[2]; }
  static int Columns(const mirava::dvx::DimsVector& d) { return d.size() == 5 ? d[4] : d[3]; }

  template <typename F>
  void ForEach(const mirava::dvx::DimsVector& d, F f) {
    const int rows = Rows(d);
    const int columns = Columns(d);
    for (int n = 0; n < d[0]; ++n)
      for (int c = 0; c < d[1]; ++c)
        for (int h = 0; h < rows; ++h)
          for (int w = 0; w < columns; ++w) {
            const size_t x = static_cast<size_t>(c / 4) * columns + w;
            const size_t y = static_cast<size_t>(n) * rows + h;
            f((y * width_ + x) * 4 + c % 4,
              ((static_cast<size_t>(n) * d[1] + c) * rows + h) * columns + w);
          }
  }

  cl_mem image_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  std::unique_ptr<mirava::dvx::Blob> blob_;
};

}  // namespace gpu_runtime_test

#endif  // TESTS_GPU_RUNTIME_IMAGE_BLOB_H_
