/*
 * Plans which blobs can share a 2-D image, then creates the images and attaches them to the blobs'
 * mats. Shapes become image extents in CalcMemoryInfo, and the planner borrows blocks from the
 * pool for them as it walks the layers, returning a block once its blob's last reader has been
 * passed. Planning only records sizes, because a block may still be widened by a later borrower.
 * Images must therefore be created after the whole plan and bound after that. The pool, the blob
 * map and the mats share ownership of the blocks.
 */
#include "nn_runtime/opencl/opencl_blob_manager.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "gpu_runtime/opencl_runtime.h"
#include "nn_runtime/opencl/opencl_graph.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

namespace {

void LogUnsupportedPoolType(int blob_type) {
  vexa_log(kLogError, "blob manager select pool failed, unsupported blob_type=%d", blob_type);
}

}  // namespace

size_t GetElemSizeOfBlobType(int blob_type) {
  switch (blob_type) {
    case 0:
    case 2:
    case 3:
      return 4;
    case 1:
      return 2;
    default:
      vexa_log(kLogError, "GetElemSizeOfBlobType: unknown blob_type %d", blob_type);
      return 0;
  }
}

bool IsImageBlobType(int blob_type) {
  // The unsigned cast turns a negative type such as -1 into a huge value, so one comparison
  // rejects both ends of the range.
  return static_cast<unsigned>(blob_type) < 3u;
}

BlobMemoryPtr OpenCLBlobMemoryPool::BorrowBlobMemory(const BlobMemoryInfo& info) {
  if (!IsImageBlobType(info.blob_type))
    return nullptr;
  // Reused blocks count as borrows too; FindReusableBlobMemory compares this counter with each
  // entry's reuse_after.
  ++borrow_count_;
  if (BlobMemoryPtr reused = FindReusableBlobMemory(info)) {
    reused->ExpandInfo(info);
    return reused;
  }
  auto memory = std::make_shared<dvx::OpenCLBlobMemory>(info);
  // The pool keeps its own reference to a lent block, so AllocateAllImages can reach blocks
  // whether they are free or in use.
  blocks_.push_back(memory);
  return memory;
}

BlobMemoryPtr OpenCLBlobMemoryPool::FindReusableBlobMemory(const BlobMemoryInfo& info) {
  if (free_.empty())
    return nullptr;
  const int64_t need = info.ByteSize();
  // One scan tracks two candidates: a block that already covers the request, and a block that
  // would have to grow. The strict comparisons below keep the earlier entry on a tie.
  int covering = -1;
  int64_t least_waste = 0;
  int growing = -1;
  int64_t least_growth = 0;
  for (size_t i = 0; i < free_.size(); ++i) {
    const FreeEntry& entry = free_[i];
    if (!entry.memory || borrow_count_ < entry.reuse_after)
      continue;
    const BlobMemoryInfo& have = entry.memory->info();
    // The type fixes the image's channel format, so a half-float block cannot serve a float blob
    // however large it is.
    if (have.blob_type != info.blob_type || !IsImageBlobType(have.blob_type))
      continue;
    const int64_t size = have.ByteSize();
    // Both extents must fit, not just the area: a 200x10 block does not cover a 100x20 request.
    if (have.image_width >= info.image_width && have.image_height >= info.image_height) {
      const int64_t waste = size - need;
      if (covering < 0 || waste < least_waste) {
        covering = static_cast<int>(i);
        least_waste = waste;
      }
      continue;
    }
    // The grown block takes the larger of each extent. A 100x50 block with 4-byte elements asked
    // for 80x60 becomes 100x60, or 4 * 100 * 60 * 4 = 96000 bytes.
    const int64_t grown = static_cast<int64_t>(have.elem_size) *
                          std::max(have.image_width, info.image_width) *
                          std::max(have.image_height, info.image_height) * 4;
    const int64_t growth = grown - size;
    // Growing pays only while it adds less than a separate block would. If the 100x50 block holds
    // 80000 bytes and the 80x60 request needs 76800, the growth of 16000 qualifies.
    if (growth < need && (growing < 0 || growth < least_growth)) {
      growing = static_cast<int>(i);
      least_growth = growth;
    }
  }
  // A covering block wins over a growing one even when its waste is large, since it adds no device
  // memory.
  const int taken = covering >= 0 ? covering : growing;
  if (taken < 0)
    return nullptr;
  BlobMemoryPtr memory = free_[static_cast<size_t>(taken)].memory;
  free_.erase(free_.begin() + taken);
  return memory;
}

void OpenCLBlobMemoryPool::RefundBlobMemory(const BlobMemoryPtr& memory) {
  if (!memory)
    return;
  // A block listed twice could be lent to two blobs that are alive at the same time, so a repeated
  // refund is ignored.
  for (const FreeEntry& entry : free_) {
    if (entry.memory == memory)
      return;
  }
  free_.push_back({memory, 0});
}

bool OpenCLBlobMemoryPool::AllocateAllImages() {
  // Blocks that already have an image are skipped, so a call after a failure resumes with those
  // still lacking one.
  for (const BlobMemoryPtr& block : blocks_) {
    if (block->handle() != nullptr)
      continue;
    if (!AllocateImage(block.get()))
      return false;
  }
  return true;
}

bool OpenCLBlobMemoryPool::AllocateImage(dvx::OpenCLBlobMemory* memory) {
  if (memory == nullptr || !IsImageBlobType(memory->info().blob_type))
    return false;
  dvx::OpenCLRuntime* runtime = dvx::OpenCLRuntime::GetInstance();
  if (runtime == nullptr || runtime->Context() == nullptr || (*runtime->Context())() == nullptr)
    return false;
  const BlobMemoryInfo& info = memory->info();
  cl_image_format format = {};
  // One RGBA pixel holds four channel values, which is why CalcMemoryInfo divides the channels by
  // four.
  format.image_channel_order = CL_RGBA;
  format.image_channel_data_type = info.blob_type == 1 ? CL_HALF_FLOAT : CL_FLOAT;
  // The handle lives in a heap slot because the block keeps the pointer after SetHandle. Until
  // then this function owns it, and the failure path must release both the image and the slot.
  auto* slot = new cl_mem(nullptr);
  cl_int error = CL_SUCCESS;
  CreateOpenCLImage2D(slot, (*runtime->Context())(), CL_MEM_READ_WRITE, format,
                      static_cast<size_t>(info.image_width), static_cast<size_t>(info.image_height),
                      0, nullptr, &error);
  if (error != CL_SUCCESS) {
    if (*slot != nullptr)
      clReleaseMemObject(*slot);
    delete slot;
    return false;
  }
  memory->SetHandle(slot);
  return true;
}

// Drops only the pool's references; a block still held by the plan or a bound mat outlives this
// call.
void OpenCLBlobMemoryPool::Clear() {
  free_.clear();
  blocks_.clear();
  borrow_count_ = 0;
}

OpenCLBlobManager::~OpenCLBlobManager() {
  Reset();
}

// This is where the pool comes into being. Before the first Resize, or after Reset, there is no
// pool and planning or assigning fails.
void OpenCLBlobManager::Resize(size_t n) {
  Reset();
  blob_shapes_.assign(n, Mat());
  blob_mats_.assign(n, dvx::OpenCLMat());
  blob_use_counts_.assign(n, 0);
  pool_2d_image_ = std::make_unique<OpenCLBlobMemoryPool>();
}

void OpenCLBlobManager::Reset() {
  ClearBlobMemory();
  blob_shapes_.clear();
  blob_mats_.clear();
  blob_use_counts_.clear();
  pool_2d_image_.reset();
}

// Pool, mats and map must all let go before an image can be released. The pool object and the
// shapes survive, so a new plan can follow without Resize.
void OpenCLBlobManager::ClearBlobMemory() {
  if (pool_2d_image_)
    pool_2d_image_->Clear();
  for (dvx::OpenCLMat& mat : blob_mats_)
    mat.release();
  std::fill(blob_use_counts_.begin(), blob_use_counts_.end(), 0);
  blob_memory_.clear();
}

const Mat& OpenCLBlobManager::GetBlobShape(int index) const {
  // Allocated once and not destroyed, so the returned reference stays valid even during program
  // shutdown.
  static const Mat* const kEmpty = new Mat();
  if (index < 0 || static_cast<size_t>(index) >= blob_shapes_.size())
    return *kEmpty;
  return blob_shapes_[static_cast<size_t>(index)];
}

void OpenCLBlobManager::SetBlobShape(int index, const Mat& shape) {
  if (index >= 0 && static_cast<size_t>(index) < blob_shapes_.size())
    blob_shapes_[static_cast<size_t>(index)] = shape;
}

BlobMemoryPtr OpenCLBlobManager::GetBlobMemory(int index) const {
  auto found = blob_memory_.find(index);
  return found == blob_memory_.end() ? nullptr : found->second;
}

// Lays channels out in groups of four side by side, and depth slices one below another. For w =
// 10, h = 20, d = 3, c = 6 the image is (6 + 3) / 4 * 10 = 20 wide and 20 * 3 = 60 high. The
// result is written to out only on success.
bool OpenCLBlobManager::CalcMemoryInfo(int blob_idx, BlobMemoryInfo* out) const {
  if (blob_idx < 0 || static_cast<size_t>(blob_idx) >= blob_shapes_.size() ||
      blob_shapes_[static_cast<size_t>(blob_idx)].dims <= 0) {
    vexa_log(kLogError,
             "OpenCLBlobManager::CalcMemoryInfo: shape not ready for blob_idx=%d "
             "(blob_shapes_=%zu)",
             blob_idx, blob_shapes_.size());
    return false;
  }
  if (default_blob_type_ == dvx::kBlobTypeBuffer || default_blob_type_ == -1) {
    vexa_log(kLogError,
             "OpenCLBlobManager::CalcMemoryInfo: unsupported default_blob_type_=%d for "
             "blob_idx=%d",
             default_blob_type_, blob_idx);
    return false;
  }
  const Mat& shape = blob_shapes_[static_cast<size_t>(blob_idx)];
  const int w = shape.w;
  // Extents beyond the shape's rank count as 1, whatever the Mat stores in them.
  const int h = shape.dims >= 2 ? shape.h : 1;
  const int d = shape.dims >= 4 ? shape.d : 1;
  const int c = shape.dims >= 3 ? shape.c : 1;
  const int64_t height = static_cast<int64_t>(h) * d;
  // The channel count is widened before 3 is added, so a value close to the int maximum cannot
  // overflow.
  const int64_t width = static_cast<int64_t>((static_cast<int64_t>(c) + 3) / 4) * w;
  if (w <= 0 || height <= 0 || c <= 0) {
    vexa_log(kLogError,
             "OpenCLBlobManager::CalcMemoryInfo: invalid shape w=%d h=%d c=%d for "
             "blob_idx=%d",
             w, static_cast<int>(height), c, blob_idx);
    return false;
  }
  const size_t elem_size = GetElemSizeOfBlobType(default_blob_type_);
  if (elem_size == 0) {
    vexa_log(kLogError,
             "OpenCLBlobManager::CalcMemoryInfo: invalid elem_size for blob_type=%d blob_idx=%d",
             default_blob_type_, blob_idx);
    return false;
  }
  // Extents beyond an int cannot be an image on any device.
  if (width > std::numeric_limits<int>::max() || height > std::numeric_limits<int>::max() ||
      (image2d_max_size_.size() >= 2 && (static_cast<uint64_t>(width) > image2d_max_size_[0] ||
                                         static_cast<uint64_t>(height) > image2d_max_size_[1]))) {
    vexa_log(kLogError,
             "OpenCLBlobManager::CalcMemoryInfo: image2d %lldx%lld exceeds limit %zux%zu, "
             "blob_idx=%d shape=(%d,%d,%d,%d) blob_type=%d",
             static_cast<long long>(width), static_cast<long long>(height),
             image2d_max_size_.size() >= 2 ? image2d_max_size_[0] : 0,
             image2d_max_size_.size() >= 2 ? image2d_max_size_[1] : 0, blob_idx, w, h, d, c,
             default_blob_type_);
    return false;
  }
  BlobMemoryInfo info;
  info.blob_type = default_blob_type_;
  info.w = w;
  info.h = h;
  info.d = d;
  info.c = c;
  info.image_width = static_cast<int>(width);
  info.image_height = static_cast<int>(height);
  info.buffer_bytes = 0;
  info.elem_size = elem_size;
  *out = info;
  return true;
}

bool OpenCLBlobManager::AllocateInputBlobMemory(int blob_idx) {
  if (blob_idx < 0 || static_cast<size_t>(blob_idx) >= blob_shapes_.size()) {
    vexa_log(kLogError,
             "blob manager allocate input blob memory failed, input_blob_index=%d out of range "
             "[0, %zu)",
             blob_idx, blob_shapes_.size());
    return false;
  }
  BlobMemoryInfo info;
  if (!CalcMemoryInfo(blob_idx, &info)) {
    vexa_log(kLogError,
             "blob manager allocate input blob memory failed, CalcMemoryInfo failed for input "
             "blob %d",
             blob_idx);
    return false;
  }
  BlobMemoryPtr memory;
  if (info.blob_type > 2)
    LogUnsupportedPoolType(info.blob_type);
  else if (pool_2d_image_)
    memory = pool_2d_image_->BorrowBlobMemory(info);
  if (!memory) {
    vexa_log(kLogError,
             "blob manager allocate input blob memory failed, BorrowBlobMemory returned null for "
             "input blob %d",
             blob_idx);
    return false;
  }
  blob_memory_[blob_idx] = memory;
  // PlanBlobMemory puts inputs in the excluded set, so the reuse walk does not decrement this
  // count and the block stays with the input.
  blob_use_counts_[static_cast<size_t>(blob_idx)] = 1;
  return true;
}

bool OpenCLBlobManager::PlanBlobMemory(const std::vector<Layer*>& layers,
                                       const std::vector<int>& input_blobs,
                                       const std::vector<int>& output_blobs,
                                       const std::vector<int>& reuse_excluded_blobs) {
  // Null layers are refused before anything is borrowed, so this failure leaves the existing plan
  // untouched.
  for (size_t i = 0; i < layers.size(); ++i) {
    if (layers[i] == nullptr) {
      vexa_log(kLogError, "blob manager plan memory failed, layers[%zu] is null", i);
      return false;
    }
  }
  std::unordered_set<int> excluded(input_blobs.begin(), input_blobs.end());
  excluded.insert(reuse_excluded_blobs.begin(), reuse_excluded_blobs.end());
  const std::unordered_set<int> outputs(output_blobs.begin(), output_blobs.end());
  // Inputs are placed before any layer is walked. On a cleared pool nothing has been refunded yet,
  // so distinct inputs get distinct blocks.
  for (int input : input_blobs) {
    if (!AllocateInputBlobMemory(input))
      return false;
  }
  return BuildBlobMemoryReusePlan(layers, excluded, outputs);
}

// Walks the layers in execution order, giving tops their blocks and counting down the reads of the
// bottoms. In a chain where layer 0 writes x, layer 1 reads x and writes y, and layer 2 reads y
// and writes z, x is refunded after layer 1, so z may take its block while y cannot.
bool OpenCLBlobManager::BuildBlobMemoryReusePlan(const std::vector<Layer*>& layers,
                                                 const std::unordered_set<int>& excluded,
                                                 const std::unordered_set<int>& outputs) {
  const int blob_count = static_cast<int>(blob_shapes_.size());
  for (size_t j = 0; j < layers.size(); ++j) {
    const Layer* layer = layers[j];
    if (layer == nullptr)
      return false;
    // Tops are placed before this layer's bottoms are refunded; in the opposite order a new top
    // could land in the image the layer is still reading.
    for (int t : layer->tops) {
      // An input, or a top that an earlier layer already wrote, keeps its block and its count.
      if (blob_memory_.count(t) != 0)
        continue;
      // Reads are counted per occurrence, so a layer that lists t twice adds 2, matching the two
      // decrements it causes in the bottoms loop.
      int consumers = 0;
      for (size_t k = j + 1; k < layers.size(); ++k) {
        if (layers[k] != nullptr)
          consumers +=
              static_cast<int>(std::count(layers[k]->bottoms.begin(), layers[k]->bottoms.end(), t));
      }
      BlobMemoryInfo info;
      if (!CalcMemoryInfo(t, &info)) {
        vexa_log(kLogError,
                 "OpenCLBlobManager::BuildBlobMemoryReusePlan: CalcMemoryInfo failed for "
                 "layer_idx=%zu %s layer_typeindex=%d top_blob_idx=%d",
                 j, describe_layer(layer).c_str(), layer->typeindex, t);
        return false;
      }
      BlobMemoryPtr memory;
      if (info.blob_type > 2)
        LogUnsupportedPoolType(info.blob_type);
      else if (pool_2d_image_)
        memory = pool_2d_image_->BorrowBlobMemory(info);
      if (!memory) {
        vexa_log(kLogError,
                 "OpenCLBlobManager::BuildBlobMemoryReusePlan: BorrowBlobMemory returned null for "
                 "layer_idx=%zu blob_idx=%d",
                 j, t);
        return false;
      }
      // The extra 1 is a hold that no reader removes. An output with two later reads starts at 3
      // and ends at 1, so its block is not refunded; a blob without readers starts at 1 and stays
      // there.
      blob_memory_[t] = memory;
      // CalcMemoryInfo has checked that t indexes the shapes.
      blob_use_counts_[static_cast<size_t>(t)] =
          consumers + ((outputs.count(t) != 0 || consumers == 0) ? 1 : 0);
    }
    for (int b : layer->bottoms) {
      if (excluded.count(b) != 0)
        continue;
      auto found = blob_memory_.find(b);
      // A bottom must have been placed as an input or as the top of this or an earlier layer, so
      // the layers have to come in dependency order.
      if (found == blob_memory_.end()) {
        vexa_log(kLogError,
                 "OpenCLBlobManager::BuildBlobMemoryReusePlan: bottom blob %d has no memory at "
                 "layer_idx=%zu",
                 b, j);
        return false;
      }
      if (b < 0 || b >= blob_count) {
        vexa_log(kLogError,
                 "OpenCLBlobManager::BuildBlobMemoryReusePlan: bottom blob %d out of range [0, "
                 "%zu)",
                 b, blob_shapes_.size());
        return false;
      }
      int& count = blob_use_counts_[static_cast<size_t>(b)];
      // A count already at zero means the block was given back and may belong to another blob by
      // now.
      if (count < 1) {
        vexa_log(kLogError,
                 "OpenCLBlobManager::BuildBlobMemoryReusePlan: invalid use_count=%d for bottom "
                 "blob %d at layer_idx=%zu",
                 count, b, j);
        return false;
      }
      // Only the last read gives the block back. The map entry stays, so the blob is still bound
      // to the shared image later.
      if (--count != 0 || !found->second)
        continue;
      const int type = found->second->info().blob_type;
      if (type > 2 || !pool_2d_image_) {
        if (type > 2)
          LogUnsupportedPoolType(type);
        vexa_log(kLogError, "blob manger refund blob memory failed, unsupported blob_type=%d",
                 type);
        // A block that cannot be refunded costs reuse, not correctness, so planning goes on.
        continue;
      }
      pool_2d_image_->RefundBlobMemory(found->second);
    }
  }
  return true;
}

bool OpenCLBlobManager::AssignAllBlobMemory() {
  if (!pool_2d_image_) {
    vexa_log(kLogError, "blob manager assign all blob memory failed, pool_2d_image_ is null.");
    return false;
  }
  // Run this only after planning has finished: widening a block's recorded size does not resize an
  // image that already exists.
  return pool_2d_image_->AllocateAllImages();
}

bool OpenCLBlobManager::BindAllBlobMatsToMemory(const std::vector<int>& input_blobs) {
  const int blob_count = static_cast<int>(blob_shapes_.size());
  if (blob_count <= 0) {
    vexa_log(kLogError, "blob manager bind all blob mats to memory failed, invalid blob_count=%d",
             blob_count);
    return false;
  }
  // Inputs are checked in full before any mat is bound, so a bad input leaves the mats as they
  // were.
  for (int index : input_blobs) {
    if (index < 0 || index >= blob_count) {
      vexa_log(kLogError,
               "blob manager bind all blob mats to memory failed, input blob index %d out of "
               "range [0, %d)",
               index, blob_count);
      return false;
    }
    if (!GetBlobMemory(index) || blob_shapes_[static_cast<size_t>(index)].dims == 0) {
      vexa_log(kLogError,
               "blob manager bind all blob mats to memory failed, input blob %d memory null or "
               "shape not ready",
               index);
      return false;
    }
  }
  int bound = 0;
  for (int i = 0; i < blob_count; ++i) {
    BlobMemoryPtr memory = GetBlobMemory(i);
    const Mat& shape = blob_shapes_[static_cast<size_t>(i)];
    // Blobs without a block or a shape are passed over rather than refused; only inputs are
    // required to have both.
    if (!memory || shape.dims == 0)
      continue;
    // Each mat gets its own blob's shape, because a shared image may be larger than the blob.
    blob_mats_[static_cast<size_t>(i)].bind_memory(memory, shape);
    ++bound;
  }
  vexa_log(kLogInfo, "blob manager bind all blob mats to memory done, bound=%d / blob_count=%d",
           bound, blob_count);
  return true;
}

}  // namespace vexa
}  // namespace mirava
