// Layer: the base of every operator of the runtime. The net drives each layer
// through the virtual operations below, in this order: load_param,
// load_model, create_pipeline, any number of forwards, destroy_pipeline,
// deletion. The capability flags tell the net how to lay out blobs for the
// layer; they may change in load_param, so the net reads them after it.
//
//   Layer* layer = new_cpu_layer(LayerType::Crop);
//   layer->load_param(pd);
//   layer->create_pipeline(opt);
//   layer->forward(bottom, top, opt);
//   layer->destroy_pipeline(opt);
//   delete layer;
//
// LayerWrapper holds a CPU layer of the best instruction set behind a
// uniform object; the one-shot Mat routines (mat_routines.h) run it.
//
// Threads: a layer object is driven by one thread at a time while it is
// loaded; after create_pipeline its forwards only read it, so extractors on
// several threads may share it. Nothing here locks.
// Ownership: every layer object lives in memory from the runtime's allocation
// hook (operator new/delete below use hooked_malloc and hooked_free); its
// creator's caller owns it.
// Errors: operations return 0 on success, -1 for an operation the layer does
// not implement or a layer error, -100 when an output Mat comes out empty.
#ifndef NN_RUNTIME_LAYER_H_
#define NN_RUNTIME_LAYER_H_

#include <cstddef>
#include <string>
#include <vector>

#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {

class ModelBin;
class NetOptions;
class ParamDict;
}  // namespace vexa
// The OpenCL objects a layer is handed; the GPU runtime defines them.
namespace dvx {
class OpenCLContext;
class OpenCLMat;
}  // namespace dvx
namespace vexa {

class Layer {
 public:
  // Every flag false, no userdata, typeindex -1; feature_mask 0 (the net
  // sets it before load_param).
  Layer();
  virtual ~Layer();
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  static void* operator new(size_t size);
  static void operator delete(void* pointer);

  virtual int load_param(const ParamDict& pd);
  virtual int load_model(ModelBin& mb);
  virtual int create_pipeline(const NetOptions& opt);
  virtual int destroy_pipeline(const NetOptions& opt);

  // Default: needs supports_in_place; each top is a clone of its bottom made
  // with opt.blob_alloc, then forward_in_place on the tops (-100 for an empty
  // clone, -1 without in-place support).
  virtual int forward(const std::vector<Mat>& bottom_blobs,
                      std::vector<Mat>& top_blobs,
                      const NetOptions& opt) const;
  virtual int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const;
  // Default: -1.
  virtual int forward_in_place(std::vector<Mat>& bottom_top_blobs, const NetOptions& opt) const;
  virtual int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const;

  // The OpenCL operations; the defaults do nothing and return -1. The
  // shapes are data-less headers; the mats are the blobs' device mats.
  virtual void bind_opencl_context(dvx::OpenCLContext* context);
  virtual int infer_output_shape_opencl(const std::vector<Mat>& bottom_shapes,
                                        std::vector<Mat>& top_shapes);
  virtual int reshape_opencl(const std::vector<dvx::OpenCLMat>& bottoms,
                             std::vector<dvx::OpenCLMat>& tops,
                             const NetOptions& opt);
  virtual int forward_opencl(const std::vector<dvx::OpenCLMat>& bottoms,
                             std::vector<dvx::OpenCLMat>& tops,
                             const NetOptions& opt);

  // One bottom and one top: the net calls the one-Mat forms.
  bool single_blob_io;
  bool supports_in_place;
  bool supports_gpu_blobs;
  bool supports_opencl;
  // Accepts blobs packed by 4, 8 or 16.
  bool supports_packing;
  bool supports_bf16_storage;
  bool supports_fp16_storage;
  bool supports_int8_storage;
  bool supports_image_blobs;
  bool reserved_flag_a;
  bool reserved_flag_b;

  // Parameter 31 of the layer's line: options switched off for this layer.
  int feature_mask;
  // The registration's value for a custom type; null for built-in types.
  void* userdata;
  // The LayerType index; a custom type's registration index | 0x100.
  int typeindex;
  std::string type;
  std::string name;
  // Blob indexes in the net's table.
  std::vector<int> bottoms;
  std::vector<int> tops;
  // Shape hints from the param file (headers without data).
  std::vector<Mat> bottom_shapes;
  std::vector<Mat> top_shapes;
};

// A CPU layer of the best instruction set behind a uniform object; never runs
// on OpenCL.
class LayerWrapper : public Layer {
 public:
  // Takes ownership of `inner`.
  explicit LayerWrapper(Layer* inner);
  ~LayerWrapper() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  int create_pipeline(const NetOptions& opt) override;
  int destroy_pipeline(const NetOptions& opt) override;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
  int forward_in_place(std::vector<Mat>& bottom_top_blobs, const NetOptions& opt) const override;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  // Copies userdata, bottoms, tops, the shape hints and feature_mask to inner.
  void sync_to_inner();

  Layer* inner;

 private:
  // Takes inner's capability flags (not the GPU and image ones).
  void copy_flags_from_inner();
};

// Activation types of the layers with an activation_type parameter.
enum ActivationType : int {
  kActivationNone = 0,
  kActivationReLU = 1,
  kActivationLeakyReLU = 2,
  kActivationClip = 3,
  kActivationSigmoid = 4,
  kActivationMish = 5,
  kActivationHardSwish = 6,
};

// The fused activation of one value; `params` holds the type's floats.
float apply_activation_scalar(float value, int activation_type, const Mat& params);

// The activation of `activation_type` as a layer of its own, loaded and with
// its pipeline created; null for types outside 1 to 6 or a type whose layer
// is not in the registries. The caller destroys its pipeline and deletes it.
Layer* new_activation_layer(int activation_type, const Mat& params, const NetOptions& opt);

// The CPU layer of `index` wrapped; null above the last type or for a type
// without a class. std::bad_alloc when the allocation hook gives no memory
// for the layer or the wrapper; nothing is then kept.
LayerWrapper* new_layer_wrapped(int index);

// Runs the CPU layer of `index` once from `bottom_blob` into `top_blob`:
// load_param(pd), load_model from `weights` (read in the order the type's
// load_model asks for them; the array is not copied and must hold as many
// Mats as it reads), create_pipeline, forward, destroy_pipeline, deletion.
// `name` names the layer in its log lines. Returns the code of the first step
// that fails (0 when all succeed), -100 when the layer cannot be made.
int run_layer_once(int index,
                   const ParamDict& pd,
                   const Mat* weights,
                   const Mat& bottom_blob,
                   Mat& top_blob,
                   const NetOptions& opt,
                   const std::string& name = std::string());

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_H_
