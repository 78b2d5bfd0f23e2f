// OpenCLBlobManager: the device memory of a net's blobs on the OpenCL path.
// It keeps one shape and one OpenCLMat per blob, plans which blobs share one
// RGBA 2-D image because their lifetimes do not overlap, creates the images
// of the plan in one pass, each at its final size, and binds every blob's
// mat to its image (the images made by CreateOpenCLImage2D of
// gpu_runtime/opencl_device_memory.h). Also here: the blob types' element sizes.
//
//   manager.Resize(blob_count);
//   manager.SetBlobShape(input, shape);                // and every top
//   manager.ClearBlobMemory();
//   ok = manager.PlanBlobMemory(layers, inputs, outputs, memory_data_tops) &&
//        manager.AssignAllBlobMemory() && manager.BindAllBlobMatsToMemory(inputs);
//
// Threads: no locks; everything runs on the thread that drives the net's
// OpenCL pipeline (AllocateImage takes the runtime singleton's lock).
// Ownership: the net owns the manager; blocks are shared by the pool, the
// plan and the bound mats, and the last reference releases the image.
// Errors: false, with the reason logged at error level (AllocateImage fails
// silently); a failed plan leaves what it made, and re-planning starts with
// ClearBlobMemory.
//
// Departure from the described behaviour: CalcMemoryInfo was to compute the
// image extents in int and check them only against known limits; they are
// computed in 64 bits, and an extent past an int is refused with the limit
// message even without limits (then "limit 0x0"): a large inferred shape
// (an Interp or Reshape top from param values) overflowed the int.
//
#ifndef NN_RUNTIME_OPENCL_OPENCL_BLOB_MANAGER_H_
#define NN_RUNTIME_OPENCL_OPENCL_BLOB_MANAGER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gpu_runtime/opencl_device_memory.h"
#include "gpu_runtime/opencl_headers.h"
#include "gpu_runtime/opencl_mat.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {

using BlobMemoryInfo = dvx::OpenCLBlobMemoryInfo;
using BlobMemoryPtr = std::shared_ptr<dvx::OpenCLBlobMemory>;

// 4 for types 0 and 2 (float images) and 3 (buffer), 2 for type 1 (half
// image); 0 (logged) for any other type.
size_t GetElemSizeOfBlobType(int blob_type);
// Types 0, 1 and 2.
bool IsImageBlobType(int blob_type);

// The image creation the blob manager uses, also named here.
using dvx::CreateOpenCLImage2D;
using dvx::ParseOpenCLPlatformVersion;

// Blocks of device memory lent to blobs; image types only.
class OpenCLBlobMemoryPool {
 public:
  // A reusable free block (widened to `info`), else a new block without an
  // image yet; null for a type that is not an image type.
  BlobMemoryPtr BorrowBlobMemory(const BlobMemoryInfo& info);
  // Takes from the free list the covering block of least waste, else the
  // block whose growth to `info` costs least and less than a new block;
  // null when none qualifies.
  BlobMemoryPtr FindReusableBlobMemory(const BlobMemoryInfo& info);
  // Puts a block on the free list (once); reusable at once.
  void RefundBlobMemory(const BlobMemoryPtr& memory);
  // Creates the images of the blocks that have none, in creation order.
  bool AllocateAllImages();
  // The block's image at its final extents; false for a null block, a
  // buffer type, no runtime context or a failed creation.
  static bool AllocateImage(dvx::OpenCLBlobMemory* memory);
  void Clear();

  const std::vector<BlobMemoryPtr>& blocks() const { return blocks_; }
  size_t free_count() const { return free_.size(); }

 private:
  struct FreeEntry {
    BlobMemoryPtr memory;
    int reuse_after = 0;  // borrow_count_ from which the entry may be taken
  };

  std::vector<BlobMemoryPtr> blocks_;
  std::vector<FreeEntry> free_;
  int borrow_count_ = 0;
};

class OpenCLBlobManager {
 public:
  OpenCLBlobManager() = default;
  ~OpenCLBlobManager();
  OpenCLBlobManager(const OpenCLBlobManager&) = delete;
  OpenCLBlobManager& operator=(const OpenCLBlobManager&) = delete;

  // 0 float images (full precision), 1 half images.
  void SetDefaultBlobType(int blob_type) { default_blob_type_ = blob_type; }
  // {maximum image width, maximum image height}; fewer entries: no limit.
  void SetImage2DMaxSize(const std::vector<size_t>& limits) { image2d_max_size_ = limits; }

  // n unknown shapes, n unset mats, n zero counts and an empty pool.
  void Resize(size_t n);
  // ClearBlobMemory, then everything emptied and the pool deleted.
  void Reset();
  // Drops the plan: the pool, the map and the mats' references. Shapes stay.
  void ClearBlobMemory();

  // An empty shape for an index out of range.
  const Mat& GetBlobShape(int index) const;
  // Ignored for an index out of range.
  void SetBlobShape(int index, const Mat& shape);
  std::vector<dvx::OpenCLMat>& GetBlobMats() { return blob_mats_; }
  // The block planned for a blob; null when none.
  BlobMemoryPtr GetBlobMemory(int index) const;
  const OpenCLBlobMemoryPool* pool() const { return pool_2d_image_.get(); }

  bool CalcMemoryInfo(int blob_idx, BlobMemoryInfo* out) const;
  bool AllocateInputBlobMemory(int blob_idx);
  // Inputs first (in list order), then the tops layer by layer. Inputs and
  // reuse-excluded blobs never return their blocks; outputs and blobs no
  // later layer reads keep theirs to the end.
  bool PlanBlobMemory(const std::vector<Layer*>& layers,
                      const std::vector<int>& input_blobs,
                      const std::vector<int>& output_blobs,
                      const std::vector<int>& reuse_excluded_blobs);
  bool BuildBlobMemoryReusePlan(const std::vector<Layer*>& layers,
                                const std::unordered_set<int>& excluded,
                                const std::unordered_set<int>& outputs);
  bool AssignAllBlobMemory();
  bool BindAllBlobMatsToMemory(const std::vector<int>& input_blobs);

 private:
  std::unique_ptr<OpenCLBlobMemoryPool> pool_2d_image_;
  std::vector<Mat> blob_shapes_;
  std::vector<dvx::OpenCLMat> blob_mats_;
  std::vector<int> blob_use_counts_;
  std::unordered_map<int, BlobMemoryPtr> blob_memory_;
  int default_blob_type_ = 0;
  std::vector<size_t> image2d_max_size_;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_OPENCL_OPENCL_BLOB_MANAGER_H_
