/*
 * Wraps the runtime's Mat, Extractor and Net as tensor, extractor and inference objects, and
 * supplies the allocator that the runtime and these wrappers share. The factories install the
 * runtime hooks before they make an object. LoadModel then fills the net, CreateExtractor opens a
 * run over it, and the Input and Extract calls pass the Mat inside each tensor, or a description
 * of the caller's device memory, to the runtime. Objects are made with nothrow new, so a failed
 * object allocation comes back as null.
 */
#include "sdk/common/vexa_inference/inference_impl.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <list>
#include <mutex>
#include <new>

#include "base/memory/buffer_pool.h"
#include "gpu_runtime/blob.h"
#include "gpu_runtime/opencl_mat_converter.h"
#include "mirava_base/logger/log_printf.h"
#include "nn_runtime/extractor.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net.h"
#include "nn_runtime/opencl/opencl_net.h"
#include "nn_runtime/runtime_hooks.h"
#include "sdk/common/vexa_inference/torch_custom_layers.h"

namespace {

using mirava::dvx::MatConvertParam;
using mirava::dvx::OpenCLExternalMat;
using mirava::vexa::Extractor;
using mirava::vexa::InputShape;
using mirava::vexa::Mat;
using mirava::vexa::NamedInputShape;
using mirava::vexa::Net;

constexpr int kLogInfo = 0;
constexpr int kLogError = 2;
const mirava::LogTag kTag = {"vexa-inference", true};

#define VEXA_LOG(severity, ...) \
  mirava::LogPrintfPlainTagged(severity, __FILE__, __LINE__, &kTag, __VA_ARGS__)

// Every block handed out carries the pool it came from (null: malloc) in
// these bytes in front of it, so VexaFree needs nothing but the pointer.
constexpr size_t kBlockHeader = 8;
static_assert(sizeof(base::BufferPool*) <= kBlockHeader, "the header holds a pool pointer");

// The runtime's messages: its error level (2) stays an error, the rest is
// information.
void VexaLogHook(int level, const char* format, va_list args) {
  char text[1024];
  va_list copy;
  // Formatting uses up the list it is given, so the first pass works on a copy and args stays
  // intact for a second pass.
  va_copy(copy, args);
  const int length = vsnprintf(text, sizeof(text), format, copy);
  va_end(copy);
  // A negative length is a formatting error: there is no text to log, and the cast to size_t below
  // would turn it into a huge number.
  if (length < 0)
    return;
  const int severity = level == mirava::vexa::kLogError ? kLogError : kLogInfo;
  // The length excludes the terminator: 1023 characters still fit the 1024-byte buffer, while 1024
  // take the longer path.
  if (static_cast<size_t>(length) < sizeof(text)) {
    VEXA_LOG(severity, "%s", text);
    return;
  }
  // One byte more than the text, as vsnprintf also writes a terminator; the resize below cuts it
  // off again.
  std::string longer(static_cast<size_t>(length) + 1, '\0');
  vsnprintf(&longer[0], longer.size(), format, args);
  longer.resize(static_cast<size_t>(length));
  VEXA_LOG(severity, "%s", longer.c_str());
}

void InitVexaRuntime() {
  static std::once_flag once;
  // Threads racing into their first factory call wait here until the hooks are in. The two memory
  // hooks belong together: VexaFree reads a header that VexaMalloc writes.
  std::call_once(once, [] {
    mirava::vexa::set_log_callback(&VexaLogHook);
    mirava::vexa::set_malloc_free_hook(&VexaMalloc, &VexaFree);
    // Nets made with the GPU option run on the OpenCL backend. Installing it
    // touches no device: only a net loading with the option looks for one.
    mirava::vexa::install_opencl_backend();
    VEXA_LOG(kLogInfo, "vexa version: %s, log hook: %p, malloc hook: %p, free hook: %p",
             mirava::vexa::vexa_version(), reinterpret_cast<void*>(&VexaLogHook),
             reinterpret_cast<void*>(&VexaMalloc), reinterpret_cast<void*>(&VexaFree));
  });
}

// The adapter's objects live in VexaMalloc storage, as the runtime's own do.
class PooledObject {
 public:
  static void* operator new(size_t size) {
    void* block = VexaMalloc(size);
    // This form may not return null, because a plain new expression would go on to construct the
    // object at that address.
    if (!block)
      throw std::bad_alloc();
    return block;
  }
  static void* operator new(size_t size, const std::nothrow_t&) noexcept {
    // Null is allowed here: the new expression then skips the constructor and yields null, which
    // the factories pass on.
    return VexaMalloc(size);
  }
  // A delete through the interface pointer also arrives here, since a virtual destructor selects
  // the operator delete of the object's real class.
  static void operator delete(void* block) noexcept { VexaFree(block); }
  // Called by the language itself when a constructor throws after the nothrow new; it returns the
  // block to where it came from.
  static void operator delete(void* block, const std::nothrow_t&) noexcept { VexaFree(block); }
};

class VexaTensorImpl : public VexaTensor, public PooledObject {
 public:
  VexaTensorImpl() = default;
  ~VexaTensorImpl() override { mat_.release(); }

  // Float tensors of w x h and of w x h x c; null when the object cannot be
  // allocated.
  static VexaTensorImpl* Make(int32_t w, int32_t h) {
    // Null speaks for the wrapper object alone. Whether the Mat got its storage is a separate
    // question, which Empty() answers.
    VexaTensorImpl* tensor = new (std::nothrow) VexaTensorImpl();
    if (tensor)
      tensor->mat().create(w, h, 4u);
    return tensor;
  }
  static VexaTensorImpl* Make(int32_t w, int32_t h, int32_t c) {
    VexaTensorImpl* tensor = new (std::nothrow) VexaTensorImpl();
    if (tensor)
      tensor->mat().create(w, h, c, 4u);
    return tensor;
  }

  void Fill(float value) override {
    float* data = static_cast<float*>(mat_.data);
    const size_t total = mat_.total();
    // The test of data makes this a no-op on a tensor without storage.
    for (size_t i = 0; data && i < total; ++i)
      data[i] = value;
  }
  float* Data() override { return static_cast<float*>(mat_.data); }
  // Channels lie cstep elements apart, which may be more than width times height, so they can't be
  // walked as one dense array. With cstep 260 and elemsize 4, channel 2 starts 2080 bytes in. The
  // caller keeps i within Channels().
  float* Channel(int32_t i) override {
    return reinterpret_cast<float*>(static_cast<unsigned char*>(mat_.data) +
                                    static_cast<size_t>(i) * mat_.cstep * mat_.elemsize);
  }
  // Counts from the start of the data, so y addresses rows of channel 0; for another channel, take
  // Channel(i) and step by Width().
  float* Row(int32_t y) override {
    return reinterpret_cast<float*>(static_cast<unsigned char*>(mat_.data) +
                                    static_cast<size_t>(y) * mat_.w * mat_.elemsize);
  }
  int32_t Width() const override { return mat_.w; }
  int32_t Height() const override { return mat_.h; }
  int32_t Channels() const override { return mat_.c; }
  size_t Total() const override { return mat_.total(); }
  bool Empty() const override { return mat_.empty(); }
  void Reshape(int32_t w) override { mat_ = mat_.reshape(w); }

  Mat& mat() { return mat_; }

 private:
  Mat mat_;
};

// The downcast is unchecked: the tensor must be one made by this file's factories and must not be
// null, which the callers test first.
Mat& MatOf(VexaTensor* tensor) {
  return static_cast<VexaTensorImpl*>(tensor)->mat();
}

// The runtime's description of the caller's device memory: type 0, which on
// the device is an RGBA float image, or the unset type (-1), passed on as it
// is for the runtime to refuse with its own message.
OpenCLExternalMat ExternalMatOf(const VexaGpuTensor& tensor) {
  OpenCLExternalMat mat;
  mat.mat_type = tensor.TypeUnset() ? -1 : mirava::dvx::kOpenCLMatN8UC4;
  mat.w = tensor.Width();
  mat.h = tensor.Height();
  mat.c = tensor.Channels();
  mat.mem = static_cast<cl_mem>(tensor.Memory());
  return mat;
}

MatConvertParam ConvertParamOf(const InferenceParams* params) {
  const InferenceParams defaults;
  // Null params mean the defaults that InferenceParams gives its own fields.
  const InferenceParams& given = params ? *params : defaults;
  MatConvertParam converted;
  converted.scale = given.scale;
  converted.bias = given.bias;
  converted.swap_rb = given.swap_rb != 0;
  return converted;
}

// Guards outputs as well as inputs: GpuExtract describes memory the caller has already set up,
// whereas the host Extract accepts a tensor that is still empty.
bool Usable(const VexaGpuTensor* tensor) {
  return tensor && !tensor->Empty();
}

class VexaExtractorImpl : public VexaExtractor, public PooledObject {
 public:
  explicit VexaExtractorImpl(const Net& net) : extractor_(net.make_extractor()) {}

  int32_t Extract(const char* blob_name, VexaTensor* out) override {
    return out ? extractor_.extract(blob_name, MatOf(out), 0) : -1;
  }
  int32_t Extract(int32_t blob_index, VexaTensor* out) override {
    return out ? extractor_.extract(blob_index, MatOf(out), 0) : -1;
  }
  int32_t Input(const char* blob_name, VexaTensor* in) override {
    return in ? extractor_.input(blob_name, MatOf(in)) : -1;
  }
  int32_t Input(int32_t blob_index, VexaTensor* in) override {
    return in ? extractor_.input(blob_index, MatOf(in)) : -1;
  }

  int32_t GpuInput(const char* blob_name,
                   VexaGpuTensor* in,
                   const InferenceParams* params) override {
    if (!Usable(in))
      return -1;
    return extractor_.input(blob_name, ExternalMatOf(*in), ConvertParamOf(params));
  }
  int32_t GpuInput(int32_t blob_index, VexaGpuTensor* in, const InferenceParams* params) override {
    if (!Usable(in))
      return -1;
    return extractor_.input(blob_index, ExternalMatOf(*in), ConvertParamOf(params));
  }
  int32_t GpuExtract(const char* blob_name,
                     VexaGpuTensor* out,
                     const InferenceParams* params) override {
    if (!Usable(out))
      return -1;
    const OpenCLExternalMat mat = ExternalMatOf(*out);
    // The extract call is an argument, so it finishes before WrittenBack's body reads mat, which
    // is passed by reference.
    return WrittenBack(extractor_.extract(blob_name, mat, ConvertParamOf(params)), mat, out);
  }
  int32_t GpuExtract(int32_t blob_index,
                     VexaGpuTensor* out,
                     const InferenceParams* params) override {
    if (!Usable(out))
      return -1;
    const OpenCLExternalMat mat = ExternalMatOf(*out);
    return WrittenBack(extractor_.extract(blob_index, mat, ConvertParamOf(params)), mat, out);
  }

 private:
  // After a successful extract the tensor's fields hold what was written.
  static int32_t WrittenBack(int result, const OpenCLExternalMat& mat, VexaGpuTensor* out) {
    // After a failure the tensor keeps the description the caller gave it, and the runtime's code
    // is returned either way.
    if (result == 0) {
      out->memory = mat.mem;
      out->w = mat.w;
      out->h = mat.h;
      out->c = mat.c;
      out->type_unset = mat.mat_type != mirava::dvx::kOpenCLMatN8UC4;
    }
    return result;
  }

  Extractor extractor_;
};

// Tests the extents and not the data, because a shape tensor is read for its size alone.
bool ValidShape(VexaTensor* shape) {
  return shape && shape->Width() >= 1 && shape->Height() >= 1 && shape->Channels() >= 1;
}

// A shape-only Mat (no data) of the tensor's extents, always 3-D.
Mat ShapeOf(const VexaTensor& tensor) {
  Mat shape;
  shape.dims = 3;
  shape.w = tensor.Width();
  shape.h = tensor.Height();
  shape.d = 1;
  shape.c = tensor.Channels();
  shape.elemsize = 4;
  shape.packing = 1;
  const size_t plane = static_cast<size_t>(shape.w) * static_cast<size_t>(shape.h);
  // Rounds the plane up to a multiple of 4 floats, 16 bytes: 257 x 1 gives 260, while 256 x 1
  // stays 256. The casts above keep the product out of 32-bit int arithmetic on 64-bit targets.
  shape.cstep = (plane + 3) / 4 * 4;
  return shape;
}

class VexaInferenceImpl : public VexaInference, public PooledObject {
 public:
  explicit VexaInferenceImpl(const VexaInferenceOptions& options) : options_(options) {
    // The torch layer types are known to every net before it loads its
    // param file. The options go in last, over the net's defaults.
    RegisterTorchCustomLayers(&net_);
    net_.opt.num_threads = options_.thread_count;
    net_.opt.packing_layout = options_.packing;
    net_.opt.fp16_storage = options_.fp16_storage;
    net_.opt.use_opencl_compute = options_.gpu;
    net_.opt.opencl_tune = options_.gpu_tuning;
    net_.opt.opencl_cache_dir = options_.cache_folder;
  }

  VexaTensor* CreateTensor() override { return new (std::nothrow) VexaTensorImpl(); }
  VexaTensor* CreateTensor(int32_t w, int32_t h) override { return VexaTensorImpl::Make(w, h); }
  VexaTensor* CreateTensor(int32_t w, int32_t h, int32_t c) override {
    return VexaTensorImpl::Make(w, h, c);
  }

  int32_t LoadModel(const char* param_path, const char* weight_path) override {
    // Both fopen and the %s of the log lines need a real string, so null is replaced before either
    // sees it.
    if (!param_path)
      param_path = "";
    if (!weight_path)
      weight_path = "";
    // Both files are opened before either is parsed, so a missing one is reported without the net
    // being touched.
    FILE* param_file = fopen(param_path, "rb");
    FILE* weight_file = fopen(weight_path, "rb");
    int32_t result = -1;
    if (!param_file || !weight_file) {
      VEXA_LOG(kLogError, "load model failed, param_path: %s, model_path: %s, open file failed",
               param_path, weight_path);
    } else {
      // The weights are read even after a failed param file, as the log line
      // reports both results.
      const int param_result = net_.load_param(param_file);
      const int model_result = net_.load_model(weight_file);
      if (param_result != 0 || model_result != 0) {
        VEXA_LOG(kLogError,
                 "load model failed, param_path: %s, load_param_res: %d, model_path: %s, "
                 "load_model_res: %d",
                 param_path, param_result, weight_path, model_result);
        // Drops whatever half was loaded, so that a failed load does not leave layers without
        // their weights behind.
        net_.clear();
      } else {
        VEXA_LOG(kLogInfo, "load model success, param_path: %s, model_path: %s", param_path,
                 weight_path);
        result = 0;
      }
    }
    // Each file is closed on its own, since one may have opened while the other did not, and
    // fclose does not take null.
    if (param_file)
      fclose(param_file);
    if (weight_file)
      fclose(weight_file);
    return result;
  }

  VexaExtractor* CreateExtractor() override { return new (std::nothrow) VexaExtractorImpl(net_); }
  void CreateExtractor(VexaExtractor** out) override {
    // Without a place to store it no extractor is made, as nobody could delete it. A failed
    // creation stores null.
    if (out)
      *out = CreateExtractor();
  }

  // All entries are checked before the net is called, so one bad entry changes nothing there. The
  // tensors supply just their extents: they need no meaningful values and may be deleted after the
  // call.
  int32_t SetInputShapes(const std::vector<std::pair<int32_t, VexaTensor*>>& shapes) override {
    if (shapes.empty())
      return -1;
    std::vector<InputShape> fixed;
    for (const auto& entry : shapes) {
      if (entry.first < 0 || !ValidShape(entry.second))
        return -1;
      fixed.push_back({entry.first, ShapeOf(*entry.second)});
    }
    return net_.set_input_layer_shapes(fixed);
  }
  // Follows the same all-or-nothing rule as the index form, with an empty name refused where that
  // one refuses a negative index.
  int32_t SetInputShapes(const std::vector<std::pair<std::string, VexaTensor*>>& shapes) override {
    if (shapes.empty())
      return -1;
    std::vector<NamedInputShape> fixed;
    for (const auto& entry : shapes) {
      if (entry.first.empty() || !ValidShape(entry.second))
        return -1;
      fixed.push_back({entry.first, ShapeOf(*entry.second)});
    }
    return net_.set_input_layer_shapes(fixed);
  }

  size_t OutputCount() const override { return net_.output_blob_indexes().size(); }
  void* OpenCLContext() const override { return net_.opencl_context(); }

  int32_t RegisterCustomLayer(const char* type_name, VexaLayerCreator creator) override {
    if (!type_name)
      return -1;
    // The net keeps the name's pointer for its lifetime: hold a copy.
    type_names_.emplace_back(type_name);
    // back() is the copy added just above. Names are not removed again, even when the registration
    // fails or repeats a type, so pointers handed over earlier stay valid.
    return net_.register_layer_type(type_names_.back().c_str(), creator, nullptr, nullptr);
  }

  std::vector<int32_t> InputIndexes() const override {
    // Returns a copy in the interface's integer type, so the caller's list does not depend on the
    // net afterwards.
    return std::vector<int32_t>(net_.input_blob_indexes().begin(), net_.input_blob_indexes().end());
  }
  std::vector<int32_t> OutputIndexes() const override {
    return std::vector<int32_t>(net_.output_blob_indexes().begin(),
                                net_.output_blob_indexes().end());
  }

 private:
  Net net_;
  VexaInferenceOptions options_;
  // A list, because its strings stay where they are as more are added. A vector would move them
  // when it grows, and a short string's characters move with the object, leaving the net with a
  // stale pointer.
  std::list<std::string> type_names_;
};

}  // namespace

VexaInference* CreateVexaInference() {
  return CreateVexaInference(VexaInferenceOptions());
}

VexaInference* CreateVexaInference(const VexaInferenceOptions& options) {
  // Has to precede the object: memory the runtime took from another allocator before the hooks
  // were set would later reach VexaFree without the header it reads.
  InitVexaRuntime();
  return new (std::nothrow) VexaInferenceImpl(options);
}

VexaTensor* CreateVexaTensor() {
  InitVexaRuntime();
  return new (std::nothrow) VexaTensorImpl();
}

VexaTensor* CreateVexaTensor(int32_t w, int32_t h) {
  InitVexaRuntime();
  return VexaTensorImpl::Make(w, h);
}

VexaTensor* CreateVexaTensor(int32_t w, int32_t h, int32_t c) {
  InitVexaRuntime();
  return VexaTensorImpl::Make(w, h, c);
}

// Takes the first pool whose blocks hold the size plus the 8-byte header, so a request for 100
// bytes looks for a block of at least 108. Requests beyond the pools' limit, or for which GetPool
// gives null, go to malloc. A size of 0 still yields a valid pointer, as the header alone needs a
// block.
void* VexaMalloc(size_t size) {
  base::BufferPool* pool = nullptr;
  unsigned char* block = nullptr;
  // The header is subtracted from the limit, not added to size, so that a huge size cannot wrap
  // around and pass as a small one.
  if (size <= base::BufferPool::kBlockSizes[10] - kBlockHeader) {
    for (size_t block_size : base::BufferPool::kBlockSizes) {
      if (block_size >= size + kBlockHeader) {
        pool = base::BufferPool::GetPool(block_size);
        break;
      }
    }
  }
  if (pool) {
    // A pool that cannot hand out a block fails the allocation.
    block = base::BufferPool::Allocate(pool);
  } else {
    // Near the top of the range the sum would wrap: SIZE_MAX - 3 plus 8 comes out as 4, a block
    // too small even for the header.
    if (size > SIZE_MAX - kBlockHeader)
      return nullptr;
    block = static_cast<unsigned char*>(malloc(size + kBlockHeader));
  }
  if (!block)
    return nullptr;
  *reinterpret_cast<base::BufferPool**>(block) = pool;
  return block + kBlockHeader;
}

// Takes pointers from VexaMalloc alone, since it steps back 8 bytes and trusts what it finds there
// to be the owning pool.
void VexaFree(void* pointer) {
  if (!pointer)
    return;
  unsigned char* block = static_cast<unsigned char*>(pointer) - kBlockHeader;
  base::BufferPool* pool = *reinterpret_cast<base::BufferPool**>(block);
  // The block start goes back, not the caller's pointer: both the pool and free() must get the
  // address they handed out.
  if (pool)
    base::BufferPool::Free(pool, block);
  else
    free(block);
}
