/*
 * Runs a net on OpenCL: it rewrites the layer graph, plans device memory for the blobs, has the
 * layers prepare themselves for their shapes, and forwards layers on demand when a blob is
 * extracted. Work moves through the ordered states in state_: the pipeline must be built before
 * input shapes are set, and the first forward locks those shapes. Feeding or extracting a blob
 * triggers the memory and kernel step if it is still due. Extractors share the device memory, so
 * block_writers_ records whose data each block holds, and a layer runs again when its result was
 * overwritten.
 */
#include "nn_runtime/opencl/opencl_net.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_mat.h"
#include "gpu_runtime/opencl_mat_converter.h"
#include "gpu_runtime/opencl_runtime.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/net.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/opencl/opencl_blob_manager.h"
#include "nn_runtime/opencl/opencl_graph.h"
#include "nn_runtime/opencl/opencl_graph_optimizer.h"
#include "nn_runtime/opencl/opencl_layers.h"
#include "nn_runtime/opencl_net_graph.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// The host layout of uploads and downloads: planar float.
constexpr int kHostPlanarFloat = 5;

// The values are compared with < and >=, so their order matters. The usual path is 0, 1, 2, 3; a
// changed input shape takes 2 back to 1, and nothing here leaves 3.
enum OpenCLState { kNothingBuilt = 0, kPipelineBuilt = 1, kBlobsReady = 2, kForwardStarted = 3 };

// The layers, blobs, indexes and options are reached through pointers in net_, so they belong to
// the caller and must outlive this object; the context, blob manager and converters are owned
// here. No method takes a lock although extractors share the state and the memory, so callers must
// keep their calls from overlapping.
class OpenCLNet : public OpenCLNetGraph {
 public:
  explicit OpenCLNet(const OpenCLNetParts& parts) : net_(parts) {}
  // The context goes last, after the converters and the blob memory that were used with it. Keep
  // this order if a member that holds device objects is added.
  ~OpenCLNet() override {
    converters_.clear();
    blob_manager_.reset();
    context_.reset();
  }

  bool init_opencl();
  bool build_opencl_pipeline() override;
  int set_input_layer_shapes(const std::vector<InputShape>& shapes) override;
  int input(int blob_index, const Mat& in, OpenCLExtractorRun& run) override;
  int extract(int blob_index, Mat& feat, OpenCLExtractorRun& run, const NetOptions& opt) override;
  int input(int blob_index,
            const dvx::OpenCLExternalMat& in,
            const dvx::MatConvertParam& params,
            OpenCLExtractorRun& run) override;
  int extract(int blob_index,
              const dvx::OpenCLExternalMat& feat,
              const dvx::MatConvertParam& params,
              OpenCLExtractorRun& run,
              const NetOptions& opt) override;
  void* command_queue() const override {
    return context_ && context_->CommandQueue() ? context_->CommandQueue()->get() : nullptr;
  }
  int state() const override { return state_; }

 private:
  std::vector<Layer*>& layers() { return *net_.layers; }
  std::vector<Blob>& blobs() { return *net_.blobs; }
  const std::vector<int>& inputs() const { return *net_.input_indexes; }
  int blob_count() const { return static_cast<int>(net_.blobs->size()); }

  bool update_input_blob_shape(const std::vector<InputShape>& shapes);
  bool ensure_opencl_all_blobs_ready();
  bool forward_all_blob_shapes();
  bool fill_layer_top_shapes(Layer* layer, std::vector<Mat>* shapes);
  bool forward_layer_top_shapes(Layer* layer, std::vector<Mat>* shapes);
  bool collect_layer_bottom_shapes(Layer* layer, std::vector<Mat>* shapes);
  bool update_shapes_to_blob_manager(Layer* layer, const std::vector<Mat>& shapes);
  bool allocate_opencl_all_blobs();
  bool compile_and_bind_all_opencl_kernels();
  bool compile_and_bind_opencl_layer_kernel(Layer* layer, const NetOptions& opt);
  void map_blob_blocks();
  // The blob's block in `block_writers_`, or -1.
  int block_of(int blob) const;
  // True when the blob's device mat holds what this extractor wrote there.
  bool holds(int blob, const OpenCLExtractorRun& run) const;
  void mark_written(int blob, OpenCLExtractorRun& run);
  dvx::OpenCLMatConverter* get_opencl_blob_converter(int index, dvx::OpenCLMat* mat);
  int extract_opencl_blob(int blob_index, OpenCLExtractorRun& run, dvx::OpenCLMat* out);
  int forward_opencl_layers(int target, OpenCLExtractorRun& run);
  int forward_layer_opencl(int index, OpenCLExtractorRun& run);
  int do_forward_layer_opencl(Layer* layer);

  OpenCLNetParts net_;
  std::unique_ptr<dvx::OpenCLContext> context_;
  std::unique_ptr<OpenCLBlobManager> blob_manager_;
  std::vector<std::unique_ptr<dvx::OpenCLMatConverter>> converters_;
  int state_ = kNothingBuilt;
  // Options of the latest extract call, handed to each layer's forward_opencl. The reshape step
  // uses the net's own options instead.
  NetOptions run_opt_;

  // Who wrote each block of device memory last. The plan gives one block to
  // blobs whose lifetimes do not overlap, and every extractor of the net
  // writes the same blocks; a blob's data is in its block only while the
  // block names that blob and the extractor asking for it.
  struct BlockWriter {
    // Extractor ids must differ from 0, because forward_layer_opencl reads 0 as memory that nobody
    // has written. The blob value -1 keeps holds false for a fresh entry.
    uint64_t extractor = 0;  // 0: not written since the plan was made
    int blob = -1;
  };
  // Per blob, its block in `block_writers_`; -1 for a blob without memory.
  std::vector<int> blob_blocks_;
  std::vector<BlockWriter> block_writers_;
};

// A non-null context_ means that init succeeded: both failure paths reset it, so a later call
// starts from the beginning instead of returning true for a half-made context. The blob manager is
// made last and therefore exists whenever the context survives.
bool OpenCLNet::init_opencl() {
  if (context_)
    return true;
  context_.reset(new dvx::OpenCLContext());
  // The directory has to be known before Init runs; an empty one leaves the context without the
  // call.
  if (!net_.opt->opencl_cache_dir.empty())
    context_->SetCacheDirectory(net_.opt->opencl_cache_dir);
  if (!context_->Init().IsOk()) {
    vexa_log(kLogError, "OpenCLContext Init failed.");
    context_.reset();
    return false;
  }
  dvx::OpenCLRuntime* runtime = dvx::OpenCLRuntime::GetInstance();
  if (!runtime) {
    vexa_log(kLogError, "OpenCLRuntime singleton is not available; abort opencl init.");
    context_.reset();
    return false;
  }
  context_->SetPrecision(runtime->GetPrecision());
  blob_manager_.reset(new OpenCLBlobManager());
  // The default blob type follows from the precision: precision 1 gives type 0, and every other
  // precision gives type 1.
  blob_manager_->SetDefaultBlobType(runtime->GetPrecision() != 1 ? 1 : 0);
  std::vector<size_t> limits;
  for (uint64_t extent : runtime->GetImage2dMaxSize())
    limits.push_back(static_cast<size_t>(extent));
  blob_manager_->SetImage2DMaxSize(limits);
  return true;
}

// Repeated calls return true without work once the pipeline is built, so the graph is optimized
// successfully only once. A failed optimization leaves state_ at kNothingBuilt, and
// set_input_layer_shapes and extract then refuse to run.
bool OpenCLNet::build_opencl_pipeline() {
  if (!context_ || !blob_manager_) {
    vexa_log(kLogError, "build opencl pipeline failed, opencl_context=%p, opencl_blob_manager=%p",
             static_cast<void*>(context_.get()), static_cast<void*>(blob_manager_.get()));
    return false;
  }
  if (state_ >= kPipelineBuilt)
    return true;
  context_->SetTuneEnabled(net_.opt->opencl_tune);
  if (!net_.opt->opencl_cache_dir.empty()) {
    // The id is computed from the layer list and blob count before the optimizer changes them.
    // Moving this below the optimizer would derive it from the rewritten graph and give other ids
    // for the same net.
    const std::string id = opencl_tune_cache_id(layers(), blobs().size());
    context_->SetTuneCacheId(id);
    vexa_log(kLogInfo, "opencl tune config: enable=%d, cache_dir=%s, tune_cache_id=%s",
             net_.opt->opencl_tune ? 1 : 0, net_.opt->opencl_cache_dir.c_str(), id.c_str());
  }
  // Layers without OpenCL support are passed over here without an error. If one is still in the
  // list after optimization, compile_and_bind_opencl_layer_kernel rejects it.
  for (Layer* layer : layers()) {
    if (layer && layer->supports_opencl)
      layer->bind_opencl_context(context_.get());
  }
  // The count is taken before the optimizer edits the net's own vectors through the pointers given
  // to the graph. With 120 layers before and 95 after, the log reads "removed 25 layers, 120->95".
  const int before = static_cast<int>(layers().size());
  OpenCLGraph graph(net_.layers, net_.blobs, *net_.input_indexes, *net_.output_indexes);
  OpenCLGraphOptimizer optimizer;
  const bool optimized = optimize_opencl_graph(optimizer, graph);
  const int after = static_cast<int>(layers().size());
  vexa_log(kLogInfo, "opencl graph optimize result=%d, removed %d layers, %d->%d",
           optimized ? 1 : 0, before - after, before, after);
  if (!optimized) {
    vexa_log(kLogError, "opencl graph optimize failed");
    return false;
  }
  // Sized only now, because the optimizer works on the blob vector itself and the manager's
  // entries must match the indexes that are in use afterwards.
  blob_manager_->Resize(blobs().size());
  state_ = kPipelineBuilt;
  return true;
}

// Setting the shapes that are already in place is accepted in any state after the build, even
// after a forward, and then costs no rebuild. Different shapes are accepted until the first
// forward. On success the memory and kernels are ready as well, not just the shapes.
int OpenCLNet::set_input_layer_shapes(const std::vector<InputShape>& shapes) {
  if (shapes.empty()) {
    vexa_log(kLogError, "set input layer shape failed, input_shapes is empty");
    return -1;
  }
  // The comparison must come before update_input_blob_shape, which overwrites the old shapes. A
  // bad index also counts as a change here, which avoids reading blobs out of range; the update
  // step then rejects it with its own message.
  bool changed = false;
  for (const InputShape& entry : shapes) {
    if (entry.blob_index < 0 || entry.blob_index >= blob_count() ||
        !mat_shape_equal(mat_shape_header(entry.shape),
                         blobs()[static_cast<size_t>(entry.blob_index)].shape))
      changed = true;
  }
  if (changed && state_ == kForwardStarted) {
    vexa_log(kLogError,
             "set input layer shape failed, opencl reshape is locked to a different shape after "
             "opencl forward started");
    return -1;
  }
  if (!context_ || state_ <= kNothingBuilt || !blob_manager_) {
    vexa_log(kLogError,
             "set input layer shape failed, param invalid, opencl_context=%p, "
             "opencl_pipeline_built=%d, opencl_blob_manager=%p",
             static_cast<void*>(context_.get()), state_, static_cast<void*>(blob_manager_.get()));
    return -1;
  }
  if (!update_input_blob_shape(shapes)) {
    vexa_log(kLogError, "set input layer shape failed, because updating input blob shape failed");
    return -1;
  }
  // Stepping back to kPipelineBuilt is what makes the call below plan memory and reshape the
  // layers again; without it the ready check would return at once. For example, going from 224x224
  // to 256x256 in state 2 sets state 1, and the rebuild raises it to 2. The converters are dropped
  // because they were made for the old mats.
  if (changed && state_ >= kBlobsReady) {
    converters_.clear();
    state_ = kPipelineBuilt;
  }
  return ensure_opencl_all_blobs_ready() ? 0 : -1;
}

// Writes the shapes into the net's blobs, from where forward_all_blob_shapes later copies them to
// the blob manager. An entry must name one of the net's inputs, since the shapes of other blobs
// are inferred and a value set by hand would not be used.
bool OpenCLNet::update_input_blob_shape(const std::vector<InputShape>& shapes) {
  for (const InputShape& entry : shapes) {
    const int index = entry.blob_index;
    if (index < 0 || index >= blob_count()) {
      vexa_log(kLogError, "update input blob shape failed, invalid blob_index %d (total %d)", index,
               blob_count());
      return false;
    }
    bool is_input = false;
    for (int input_index : inputs())
      is_input = is_input || input_index == index;
    if (!is_input) {
      vexa_log(kLogError, "update input blob shape failed, blob %d is not an input blob", index);
      return false;
    }
    if (entry.shape.dims < 1) {
      vexa_log(kLogError, "update input blob shape failed, input shape for blob %d is invalid",
               index);
      return false;
    }
    const Mat header = mat_shape_header(entry.shape);
    blobs()[static_cast<size_t>(index)].shape = header;
    vexa_log(kLogInfo, "update input blob shape, set blob %d shape: dims=%d w=%d h=%d c=%d", index,
             header.dims, header.w, header.h, header.c);
  }
  return true;
}

// Does the shape-dependent work once per set of input shapes. The steps build on each other:
// shapes decide the memory plan, and the layers are reshaped against mats that are bound to that
// memory. state_ rises only when all three succeed, so after a failure the next call repeats them
// from the start.
bool OpenCLNet::ensure_opencl_all_blobs_ready() {
  if (!context_ || !blob_manager_) {
    vexa_log(kLogError,
             "ensure opencl all blobs ready failed, opencl_context=%p, opencl_blob_manager=%p",
             static_cast<void*>(context_.get()), static_cast<void*>(blob_manager_.get()));
    return false;
  }
  if (state_ >= kBlobsReady)
    return true;
  // An input without a shape would stop the inference below, so it is reported here before the
  // context is told that a reshape begins.
  for (int index : inputs()) {
    if (blobs()[static_cast<size_t>(index)].shape.dims <= 0) {
      vexa_log(kLogError, "ensure opencl all blobs ready failed, input blob shape not ready");
      return false;
    }
  }
  // Begin and End must stay paired. The steps are chained with else-if instead of early returns so
  // that End is reached after a failure too.
  context_->OnInstanceReshapeBegin();
  bool ok = false;
  if (!forward_all_blob_shapes()) {
    vexa_log(kLogError, "ensure opencl all blobs ready failed, forward all blob shapes failed");
  } else if (!allocate_opencl_all_blobs()) {
    vexa_log(kLogError, "ensure opencl all blobs ready failed, allocate opencl all blobs failed");
  } else if (!compile_and_bind_all_opencl_kernels()) {
    vexa_log(kLogError,
             "ensure opencl all blobs ready failed, compile and bind all opencl kernels failed");
  } else {
    ok = true;
    state_ = kBlobsReady;
  }
  context_->OnInstanceReshapeEnd();
  return ok;
}

// Carries shapes from the inputs through the whole net in one pass. Each layer reads its bottom
// shapes from the blob manager and stores its top shapes there before the next layer is visited,
// so the layer list must be in topological order.
bool OpenCLNet::forward_all_blob_shapes() {
  if (!blob_manager_) {
    vexa_log(kLogError,
             "sync opencl input shapes to blob manager failed, opencl blob manager is null");
    return false;
  }
  for (int index : inputs()) {
    if (index >= 0 && index < blob_count() && blobs()[static_cast<size_t>(index)].shape.dims > 0)
      blob_manager_->SetBlobShape(index, blobs()[static_cast<size_t>(index)].shape);
  }
  for (size_t i = 0; i < layers().size(); i++) {
    Layer* layer = layers()[i];
    if (!layer) {
      vexa_log(kLogError, "forward all blob shapes failed, layer %zu is null", i);
      return false;
    }
    // Input layers infer nothing: the loop above has already stored the shapes of the net's
    // inputs.
    if (layer->typeindex == LayerType::Input)
      continue;
    std::vector<Mat> shapes;
    if (!fill_layer_top_shapes(layer, &shapes)) {
      vexa_log(kLogError, "forward all blob shapes failed, layer[%zu](%s) fill top shapes failed",
               i, describe_layer(layer).c_str());
      return false;
    }
    if (shapes.size() != layer->tops.size()) {
      vexa_log(kLogError,
               "forward all blob shapes failed, layer[%zu](%s) top_shapes size %zu mismatch tops "
               "size %zu",
               i, describe_layer(layer).c_str(), shapes.size(), layer->tops.size());
      return false;
    }
    if (!update_shapes_to_blob_manager(layer, shapes)) {
      vexa_log(kLogError,
               "forward all blob shapes failed, layer[%zu](%s) update blob manager failed", i,
               describe_layer(layer).c_str());
      return false;
    }
  }
  return true;
}

// Accepts only layers that infer shapes; the caller filters out Input layers, and meeting one here
// is an error.
bool OpenCLNet::fill_layer_top_shapes(Layer* layer, std::vector<Mat>* shapes) {
  if (!layer) {
    vexa_log(kLogError, "fill layer top shapes failed, layer is null");
    return false;
  }
  if (layer->typeindex == LayerType::Input) {
    vexa_log(kLogError, "fill layer top shapes failed, Input layer should be skipped");
    return false;
  }
  if (!forward_layer_top_shapes(layer, shapes))
    return false;
  // The hint is checked against the inferred shapes, and its outcome does not decide the return
  // value.
  check_shape_hint(*layer, *shapes);
  return true;
}

// Fills `shapes` with exactly one resolved shape per top and leaves it untouched on failure, since
// the result is gathered in a local vector first.
bool OpenCLNet::forward_layer_top_shapes(Layer* layer, std::vector<Mat>* shapes) {
  if (!layer) {
    vexa_log(kLogError, "forward layer top shapes failed, layer is null");
    return false;
  }
  std::vector<Mat> bottom_shapes;
  if (!collect_layer_bottom_shapes(layer, &bottom_shapes))
    return false;
  // A dims below 1 marks a shape that no earlier layer has stored. Stopping here keeps the layer
  // from inferring from an empty shape.
  for (const Mat& bottom : bottom_shapes) {
    if (bottom.dims < 1) {
      vexa_log(kLogError, "forward layer top shapes failed, layer(%s) bottom shapes not ready",
               describe_layer(layer).c_str());
      return false;
    }
  }
  std::vector<Mat> top_shapes;
  if (layer->infer_output_shape_opencl(bottom_shapes, top_shapes) != 0) {
    vexa_log(kLogError,
             "forward layer top shapes failed, infer_output_shape_opencl failed for layer(%s)",
             describe_layer(layer).c_str());
    return false;
  }
  for (size_t k = 0; k < layer->tops.size(); k++) {
    if (k >= top_shapes.size() || top_shapes[k].dims <= 0) {
      vexa_log(kLogError, "forward layer top shapes failed, layer(%s) top[%zu] shape unresolved",
               describe_layer(layer).c_str(), k);
      return false;
    }
  }
  // Too few shapes failed above, so this can only drop extras: a layer with one top that reports
  // two shapes keeps the first.
  top_shapes.resize(layer->tops.size());
  *shapes = top_shapes;
  return true;
}

// The shapes come out in the order of the layer's bottoms, and a blob used twice appears twice. A
// layer without bottoms gives an empty list and succeeds, which MemoryData layers rely on.
bool OpenCLNet::collect_layer_bottom_shapes(Layer* layer, std::vector<Mat>* shapes) {
  if (!layer) {
    vexa_log(kLogError, "collect layer bottom shapes failed, layer is null");
    return false;
  }
  if (!blob_manager_) {
    vexa_log(kLogError, "collect layer bottom shapes failed, open_cl_blob_manager is null");
    return false;
  }
  shapes->clear();
  for (size_t b = 0; b < layer->bottoms.size(); b++) {
    const int index = layer->bottoms[b];
    if (index < 0 || index >= blob_count()) {
      vexa_log(kLogError,
               "collect layer bottom shapes failed, layer(%s) bottom[%zu] blob %d out of range",
               describe_layer(layer).c_str(), b, index);
      return false;
    }
    shapes->push_back(blob_manager_->GetBlobShape(index));
  }
  return true;
}

bool OpenCLNet::update_shapes_to_blob_manager(Layer* layer, const std::vector<Mat>& shapes) {
  if (!layer) {
    vexa_log(kLogError, "update shapes to blob manager failed, layer is null");
    return false;
  }
  if (!blob_manager_) {
    vexa_log(kLogError, "update shapes to blob manager failed, open_cl_blob_manager is null");
    return false;
  }
  for (size_t k = 0; k < shapes.size(); k++) {
    // A shape beyond the layer's last top gets index -1 and so fails the range check below instead
    // of reading past the end of `tops`.
    const int top = k < layer->tops.size() ? layer->tops[k] : -1;
    if (top < 0 || top >= blob_count()) {
      vexa_log(kLogError,
               "update shapes to blob manager failed, layer(%s) top[%zu] blob %d out of range",
               describe_layer(layer).c_str(), k, top);
      return false;
    }
    if (shapes[k].dims <= 0) {
      vexa_log(kLogError,
               "update shapes to blob manager failed, layer(%s) top[%zu] blob %d shape unresolved",
               describe_layer(layer).c_str(), k, top);
      return false;
    }
    blob_manager_->SetBlobShape(top, shapes[k]);
  }
  return true;
}

// Replaces the whole memory plan. It needs the shapes of all blobs in the blob manager, so it runs
// after forward_all_blob_shapes, and plan, assign and bind must follow in this order because each
// works on the result of the one before.
bool OpenCLNet::allocate_opencl_all_blobs() {
  if (blob_manager_->GetBlobMats().empty()) {
    vexa_log(kLogError, "allocate opencl all blobs failed, invalid blob_count=%d", 0);
    return false;
  }
  // The tops of MemoryData layers are given to the planner as excluded blobs. The log texts of
  // this class call such layers reuse-excluded.
  std::vector<int> excluded;
  for (Layer* layer : layers()) {
    if (layer && layer->typeindex == LayerType::MemoryData)
      excluded.insert(excluded.end(), layer->tops.begin(), layer->tops.end());
  }
  // The block tables describe the old plan and are emptied along with its memory. If a later step
  // fails they stay empty, so block_of returns -1 and holds is false for every blob.
  blob_blocks_.clear();
  block_writers_.clear();
  blob_manager_->ClearBlobMemory();
  if (!blob_manager_->PlanBlobMemory(layers(), inputs(), *net_.output_indexes, excluded)) {
    vexa_log(kLogError, "BlobManager::PlanBlobMemory failed");
    return false;
  }
  if (!blob_manager_->AssignAllBlobMemory()) {
    vexa_log(kLogError, "BlobManager::AssignAllBlobMemory failed");
    return false;
  }
  if (!blob_manager_->BindAllBlobMatsToMemory(inputs())) {
    vexa_log(kLogError, "BlobManager::BindAllBlobMatsToMemory failed");
    return false;
  }
  map_blob_blocks();
  vexa_log(kLogInfo, "allocate opencl all blobs success (input_count=%d, blob_count=%d)",
           static_cast<int>(inputs().size()), blob_count());
  return true;
}

// Numbers the distinct memory objects in the order in which the blobs first meet them. If blobs 0,
// 1 and 2 lie in memories A, B and A, they get blocks 0, 1 and 0, and there are two writer
// entries. Blobs that share memory thereby share one entry, which is how an overwrite becomes
// visible.
void OpenCLNet::map_blob_blocks() {
  std::unordered_map<const dvx::OpenCLBlobMemory*, int> blocks;
  blob_blocks_.assign(static_cast<size_t>(blob_count()), -1);
  for (int i = 0; i < blob_count(); i++) {
    const BlobMemoryPtr memory = blob_manager_->GetBlobMemory(i);
    if (memory) {
      // The number is taken before the insert. emplace keeps an entry that already exists, so a
      // memory seen before returns its old number and `next` goes unused.
      const int next = static_cast<int>(blocks.size());
      blob_blocks_[static_cast<size_t>(i)] = blocks.emplace(memory.get(), next).first->second;
    }
  }
  // Fresh entries forget all earlier writers. Extractors may still have ready flags from before
  // the new plan, but holds is false until they write again.
  block_writers_.assign(blocks.size(), BlockWriter());
}

int OpenCLNet::block_of(int blob) const {
  return blob >= 0 && static_cast<size_t>(blob) < blob_blocks_.size()
             ? blob_blocks_[static_cast<size_t>(blob)]
             : -1;
}

// The ready flag alone is not enough. Say blobs 3 and 5 share block 0 and extractor 7 writes 3 and
// then 5: both flags are true, but the block names blob 5, so holds(3) is false and blob 3 must be
// made again. A write by extractor 8 to the same block makes it false for both of extractor 7's
// blobs.
bool OpenCLNet::holds(int blob, const OpenCLExtractorRun& run) const {
  const int block = block_of(blob);
  if (block < 0 || static_cast<size_t>(blob) >= run.ready_blobs.size() ||
      !run.ready_blobs[static_cast<size_t>(blob)])
    return false;
  const BlockWriter& writer = block_writers_[static_cast<size_t>(block)];
  return writer.extractor == run.extractor_id && writer.blob == blob;
}

// Call this only after the write has succeeded. Naming the new writer also takes the block away
// from whichever blob or extractor had it before, so no separate invalidation is needed. An index
// outside ready_blobs is ignored.
void OpenCLNet::mark_written(int blob, OpenCLExtractorRun& run) {
  if (blob < 0 || static_cast<size_t>(blob) >= run.ready_blobs.size())
    return;
  run.ready_blobs[static_cast<size_t>(blob)] = true;
  const int block = block_of(blob);
  if (block >= 0)
    block_writers_[static_cast<size_t>(block)] = {run.extractor_id, blob};
}

// Every layer except Input must pass, including those that a later extract may never reach, so a
// layer that cannot run is found before any forward.
bool OpenCLNet::compile_and_bind_all_opencl_kernels() {
  for (size_t i = 0; i < layers().size(); i++) {
    Layer* layer = layers()[i];
    if (!layer) {
      vexa_log(kLogError, "compile and bind opencl kernels failed, layer %zu is null", i);
      return false;
    }
    if (layer->typeindex == LayerType::Input)
      continue;
    if (!compile_and_bind_opencl_layer_kernel(layer, *net_.opt)) {
      vexa_log(kLogError,
               "compile and bind all opencl kernels failed, compile layer failed for layer(%s)",
               describe_layer(layer).c_str());
      return false;
    }
  }
  return true;
}

// Prepares one layer for the current shapes by calling its reshape_opencl with the mats that the
// plan has bound. It must run again after every new plan, which set_input_layer_shapes brings
// about by lowering the state.
bool OpenCLNet::compile_and_bind_opencl_layer_kernel(Layer* layer, const NetOptions& opt) {
  const std::string text = describe_layer(layer);
  if (!layer->supports_opencl) {
    vexa_log(kLogError,
             "compile and bind opencl layer kernel failed, layer(%s) does not support opencl",
             text.c_str());
    return false;
  }
  // MemoryData is the one kind of layer besides Input that may have no bottom; for others an empty
  // list means a broken graph.
  if (layer->bottoms.empty() && layer->typeindex != LayerType::MemoryData) {
    vexa_log(kLogError,
             "compile and bind opencl layer kernel failed, layer(%s) has no bottom; Input and "
             "reuse-excluded source layers should be handled explicitly",
             text.c_str());
    return false;
  }
  std::vector<dvx::OpenCLMat>& mats = blob_manager_->GetBlobMats();
  std::vector<dvx::OpenCLMat> tops;
  for (size_t k = 0; k < layer->tops.size(); k++) {
    const int top = layer->tops[k];
    if (top < 0 || static_cast<size_t>(top) >= mats.size() ||
        mats[static_cast<size_t>(top)].dims <= 0) {
      vexa_log(kLogError,
               "compile and bind opencl layer kernel failed, layer(%s) top[%zu] (blob=%d) not "
               "allocated.",
               text.c_str(), k, top);
      return false;
    }
    tops.push_back(mats[static_cast<size_t>(top)]);
  }
  const std::vector<dvx::OpenCLMat> bottoms = get_bottom_blobs_opencl(*layer, mats);
  // An empty result for a layer that does have bottoms means that they could not be gathered. For
  // MemoryData both lists are empty, and the call goes on.
  if (!layer->bottoms.empty() && bottoms.empty())
    return false;
  const int ret = layer->reshape_opencl(bottoms, tops, opt);
  if (ret != 0) {
    vexa_log(kLogError,
             "compile and bind opencl layer kernel failed, layer(%s) reshape_opencl failed, ret=%d",
             text.c_str(), ret);
    return false;
  }
  return true;
}

// Keeps one converter per blob index, made at first use and reused by input and extract. The
// pointer stays owned by converters_ and is valid until the converters are cleared for a new
// shape. Callers test IsBuilt as well as null.
dvx::OpenCLMatConverter* OpenCLNet::get_opencl_blob_converter(int index, dvx::OpenCLMat* mat) {
  if (index < 0 || !mat || mat->empty())
    return nullptr;
  // The vector grows to the highest index asked for: asking for blob 12 first makes 13 slots, of
  // which 12 stay null until they are needed.
  if (converters_.size() < static_cast<size_t>(index) + 1)
    converters_.resize(static_cast<size_t>(index) + 1);
  std::unique_ptr<dvx::OpenCLMatConverter>& slot = converters_[static_cast<size_t>(index)];
  if (!slot) {
    slot.reset(new dvx::OpenCLMatConverter());
    if (!slot->Create(mat))
      return nullptr;
  }
  // Binding is repeated on every call, also for a cached converter, because callers pass different
  // mats: input passes the manager's own mat and extract passes a local copy.
  if (!slot->Bind(mat))
    return nullptr;
  return slot.get();
}

// Uploads a host Mat into the blob's device memory. It is called for an extractor's feed and again
// from forward_opencl_layers when the fed data was overwritten. The blob's shape must already be
// set; it is not taken from `in`.
int OpenCLNet::input(int blob_index, const Mat& in, OpenCLExtractorRun& run) {
  if (!blob_manager_) {
    vexa_log(kLogError, "extractor input(Mat) failed, opencl blob mats is null");
    return -1;
  }
  std::vector<dvx::OpenCLMat>& mats = blob_manager_->GetBlobMats();
  if (blob_index >= blob_count() || static_cast<size_t>(blob_index) >= mats.size()) {
    vexa_log(kLogError,
             "extractor input(Mat) failed, invalid blob_index=%d, blobs size=%d, "
             "opencl_blob_mats size=%d",
             blob_index, blob_count(), static_cast<int>(mats.size()));
    return -1;
  }
  if (blobs()[static_cast<size_t>(blob_index)].shape.dims < 1) {
    vexa_log(kLogError, "extractor input(Mat) failed, input blob shape is not ready, blob_index=%d",
             blob_index);
    return -1;
  }
  // The first feed after a shape change may do the full planning and kernel work here. The blob's
  // mat is looked at only afterwards, since before that it may have no memory.
  if (!ensure_opencl_all_blobs_ready()) {
    vexa_log(kLogError,
             "extractor input(Mat) failed, ensure_opencl_all_blobs_ready failed, blob_index=%d",
             blob_index);
    return -1;
  }
  dvx::OpenCLMat& mat = mats[static_cast<size_t>(blob_index)];
  if (mat.empty()) {
    vexa_log(kLogError, "extractor input(Mat) failed, opencl blob mat is empty (blob=%d)",
             blob_index);
    return -1;
  }
  if (!context_) {
    vexa_log(kLogError,
             "extractor input(Mat) failed, opencl_context is null but use_opencl_compute=true, "
             "blob_index=%d",
             blob_index);
    return -1;
  }
  dvx::OpenCLMatConverter* converter = get_opencl_blob_converter(blob_index, &mat);
  if (!converter || !converter->IsBuilt()) {
    vexa_log(kLogError, "OpenCLMatConverter init failed for blob %d", blob_index);
    return -1;
  }
  if (!converter->FromCPUSync(in, kHostPlanarFloat, dvx::OpenCLMatConverter::DefaultParam(),
                              context_->CommandQueue())) {
    vexa_log(kLogError, "CPU->GPU upload failed for blob %d", blob_index);
    return -1;
  }
  // Feeding does not raise the state to kForwardStarted, so shapes may still change after it. Such
  // a change makes a new plan, and the record set here is lost with the old one.
  mark_written(blob_index, run);
  return 0;
}

// Forwards as far as needed, then downloads the blob into a new Mat from the caller's blob
// allocator. `feat` is assigned only at the end, so it keeps its old content after any failure.
int OpenCLNet::extract(int blob_index, Mat& feat, OpenCLExtractorRun& run, const NetOptions& opt) {
  // Stored before the forward, because do_forward_layer_opencl reads the options from this member.
  run_opt_ = opt;
  dvx::OpenCLMat mat;
  const int ret = extract_opencl_blob(blob_index, run, &mat);
  if (ret != 0) {
    vexa_log(kLogError, "Extractor::extract(Mat) extract_opencl_blob failed ret=%d blob_index=%d",
             ret, blob_index);
    return ret;
  }
  if (mat.empty()) {
    vexa_log(kLogError, "Extractor::extract(Mat) internal opencl blob empty, blob_index=%d",
             blob_index);
    return -1;
  }
  dvx::OpenCLMatConverter* converter = get_opencl_blob_converter(blob_index, &mat);
  if (!converter || !converter->IsBuilt()) {
    vexa_log(kLogError,
             "Extractor::extract(Mat) get_opencl_blob_converter failed for blob_index=%d",
             blob_index);
    return -1;
  }
  Mat out;
  // The device mat always gives w, h and c, so the number of dimensions is chosen from the
  // extents: 7x7x512 becomes a 3-D Mat, 10x4x1 a 2-D one and 1000x1x1 a 1-D one. A blob with c of
  // 1 thus comes out with fewer dimensions even if its shape had three. The 4u is the size of a
  // float in bytes.
  if (mat.c >= 2)
    out.create(mat.w, mat.h, mat.c, 4u, opt.blob_alloc);
  else if (mat.h >= 2)
    out.create(mat.w, mat.h, 4u, opt.blob_alloc);
  else
    out.create(mat.w, 4u, opt.blob_alloc);
  if (out.empty()) {
    vexa_log(kLogError, "Extractor::extract(Mat) feat.create failed, w=%d h=%d c=%d", mat.w, mat.h,
             mat.c);
    return -100;
  }
  if (!context_) {
    vexa_log(kLogError, "Extractor::extract(Mat) opencl_context_ is null, blob_index=%d",
             blob_index);
    return -1;
  }
  if (!converter->ToCPUSync(out, kHostPlanarFloat, dvx::OpenCLMatConverter::DefaultParam(),
                            context_->CommandQueue())) {
    vexa_log(kLogError, "Extractor::extract(Mat) ConvertToMat failed, blob_index=%d", blob_index);
    return -1;
  }
  feat = out;
  return 0;
}

// The caller's mat must have the blob's w and h and at least its c.
bool external_shape_fits(const dvx::OpenCLExternalMat& external, const dvx::OpenCLMat& blob) {
  // The looser test on c lets a four-channel image carry a three-channel blob: for a blob of
  // 112x112x3, an external mat of 112x112x4 fits, while 112x112x1 and 224x224x3 do not.
  return external.w == blob.w && external.h == blob.h && external.c >= blob.c;
}

// Feeds a blob from a device mat that the caller owns, converting it into the net's own memory
// instead of binding it. It has the same effect on the run's records as a host feed.
int OpenCLNet::input(int blob_index,
                     const dvx::OpenCLExternalMat& in,
                     const dvx::MatConvertParam& params,
                     OpenCLExtractorRun& run) {
  if (dvx::opencl_mat_is_unset(in)) {
    vexa_log(kLogError,
             "extractor input(OpenCLMat) failed, input OpenCLMat is empty (blob_index=%d)",
             blob_index);
    return -1;
  }
  if (state_ <= kNothingBuilt) {
    vexa_log(kLogError, "extractor input(OpenCLMat) failed, opencl pipeline not built");
    return -1;
  }
  if (!blob_manager_) {
    vexa_log(kLogError, "extractor input(OpenCLMat) failed, opencl blob mats not ready");
    return -1;
  }
  std::vector<dvx::OpenCLMat>& mats = blob_manager_->GetBlobMats();
  if (blob_index < 0 || blob_index >= blob_count() ||
      static_cast<size_t>(blob_index) >= mats.size()) {
    vexa_log(kLogError,
             "extractor input(OpenCLMat) failed, invalid blob_index=%d, blobs size=%d, "
             "opencl_blob_mats size=%d",
             blob_index, blob_count(), static_cast<int>(mats.size()));
    return -1;
  }
  if (blobs()[static_cast<size_t>(blob_index)].shape.dims < 1) {
    vexa_log(kLogError,
             "extractor input(OpenCLMat) failed, input blob shape not ready; (blob_index=%d)",
             blob_index);
    return -1;
  }
  if (!ensure_opencl_all_blobs_ready()) {
    vexa_log(kLogError,
             "extractor input(OpenCLMat) failed, ensure_opencl_all_blobs_ready failed, "
             "blob_index=%d",
             blob_index);
    return -1;
  }
  dvx::OpenCLMat& mat = mats[static_cast<size_t>(blob_index)];
  if (mat.empty()) {
    vexa_log(kLogError,
             "extractor input(OpenCLMat) failed, input blob is not allocated, blob_index=%d",
             blob_index);
    return -1;
  }
  // Compared with the planned mat, not with the shape in the net's blob, so this check has to
  // follow the allocation step above. The conversion does no resizing for the caller.
  if (!external_shape_fits(in, mat)) {
    vexa_log(kLogError,
             "Extractor::input(OpenCLMat) shape mismatch, blob_index=%d, got w/h/c=%d/%d/%d, "
             "expected w/h/c=%d/%d/%d",
             blob_index, in.w, in.h, in.c, mat.w, mat.h, mat.c);
    return -1;
  }
  dvx::OpenCLMatConverter* converter = get_opencl_blob_converter(blob_index, &mat);
  if (!converter || !converter->IsBuilt()) {
    vexa_log(
        kLogError,
        "extractor input(OpenCLMat) failed, get_opencl_blob_converter failed for blob_index=%d",
        blob_index);
    return -1;
  }
  if (!converter->FromGPU(in, params, context_->CommandQueue())) {
    vexa_log(kLogError, "extractor input(OpenCLMat) failed, ConvertFromMatAsync failed");
    return -1;
  }
  mark_written(blob_index, run);
  return 0;
}

// Writes the blob into a device mat that the caller has allocated; `feat` is const because only
// the memory behind it changes. The checks on `feat` follow the forward, so after a refusal the
// blob is still held, and a corrected call can skip the layers if nothing overwrote it meanwhile.
int OpenCLNet::extract(int blob_index,
                       const dvx::OpenCLExternalMat& feat,
                       const dvx::MatConvertParam& params,
                       OpenCLExtractorRun& run,
                       const NetOptions& opt) {
  run_opt_ = opt;
  dvx::OpenCLMat mat;
  const int ret = extract_opencl_blob(blob_index, run, &mat);
  if (ret != 0)
    return ret;
  if (mat.empty()) {
    vexa_log(kLogError, "extract(OpenCLMat) failed, internal blob index = %d, is empty",
             blob_index);
    return -1;
  }
  // A mat_type of -1 means that the caller chose none, and it is not derived from the blob.
  if (feat.mat_type == -1) {
    vexa_log(kLogError, "Extractor::extract(OpenCLMat) requires explicit output mat_type");
    return -1;
  }
  if (dvx::opencl_mat_is_unset(feat)) {
    vexa_log(kLogError, "Extractor::extract(OpenCLMat) requires pre-allocated feat cl_mem");
    return -1;
  }
  if (!external_shape_fits(feat, mat)) {
    vexa_log(kLogError,
             "Extractor::extract(OpenCLMat) shape mismatch, blob_index=%d, got w/h/c=%d/%d/%d, "
             "expected w/h/c=%d/%d/%d",
             blob_index, feat.w, feat.h, feat.c, mat.w, mat.h, mat.c);
    return -1;
  }
  dvx::OpenCLMatConverter* converter = get_opencl_blob_converter(blob_index, &mat);
  if (!converter || !converter->IsBuilt()) {
    vexa_log(kLogError,
             "Extractor::extract(OpenCLMat) get_opencl_blob_converter failed for blob_index=%d",
             blob_index);
    return -1;
  }
  if (!converter->ToGPUSync(feat, params, context_->CommandQueue())) {
    vexa_log(kLogError, "Extractor::extract(OpenCLMat) ConvertToMat failed");
    return -1;
  }
  return 0;
}

// Makes sure that the blob's memory holds this extractor's data and returns its device mat in
// `out`. It returns 0 on success, -100 if the mat is empty after the forward, -1 for other
// refusals here, and otherwise the code of the layer that failed.
int OpenCLNet::extract_opencl_blob(int blob_index, OpenCLExtractorRun& run, dvx::OpenCLMat* out) {
  if (blob_index < 0 || blob_index >= blob_count()) {
    vexa_log(kLogError, "extract opencl blob failed, invalid blob_index=%d, blobs size=%d",
             blob_index, blob_count());
    return -1;
  }
  if (!context_) {
    vexa_log(kLogError, "extract opencl blob failed, opencl_context is null");
    return -1;
  }
  if (state_ < kPipelineBuilt) {
    vexa_log(kLogError, "extract opencl blob failed, opencl pipeline not built");
    return -1;
  }
  for (int index : inputs()) {
    if (blobs()[static_cast<size_t>(index)].shape.dims == 0) {
      vexa_log(kLogError, "extract opencl blob failed, input blob shape not ready blob=%d", index);
      return -1;
    }
  }
  if (!ensure_opencl_all_blobs_ready()) {
    vexa_log(kLogError, "extract opencl blob failed, ensure_opencl_all_blobs_ready failed blob=%d",
             blob_index);
    return -1;
  }
  // A blob that is still held, such as an input just fed or a result extracted a moment ago, is
  // returned without running a layer. Otherwise the layers run up to its producer, whose index
  // must refer to the optimized layer list.
  if (!holds(blob_index, run)) {
    const int ret = forward_opencl_layers(blobs()[static_cast<size_t>(blob_index)].producer, run);
    if (ret != 0)
      return ret;
    // From here on set_input_layer_shapes refuses different shapes for the rest of this object's
    // life, since nothing lowers the state again.
    state_ = kForwardStarted;
  }
  *out = blob_manager_->GetBlobMats()[static_cast<size_t>(blob_index)];
  if (out->empty()) {
    vexa_log(kLogError, "extract %d opencl image allocation failed", blob_index);
    return -100;
  }
  // Only a blob that no layer makes and that this extractor did not feed
  // gets here without its data.
  if (!holds(blob_index, run)) {
    vexa_log(
        kLogError,
        "[opencl] extract opencl blob failed, blob %d %s was neither fed nor produced by a layer",
        blob_index, blobs()[static_cast<size_t>(blob_index)].name.c_str());
    return -1;
  }
  return 0;
}

// Walks the list from the start to `target` and runs each layer with a top that is not held,
// whether or not the target depends on it. The check is made as the walk reaches a layer, not in
// advance: if rerunning layer 2 overwrites the block that held layer 4's result, layer 4 is found
// stale when its turn comes and runs again too.
int OpenCLNet::forward_opencl_layers(int target, OpenCLExtractorRun& run) {
  // A negative target means that no layer produces the blob. That is no error here; the caller's
  // second holds check decides whether the data is present.
  if (target < 0)
    return 0;
  if (static_cast<size_t>(target) >= layers().size()) {
    vexa_log(kLogError, "forward opencl layers failed, target_layer_index=%d out of range [0, %zu)",
             target, layers().size());
    return -1;
  }
  for (int i = 0; i <= target; i++) {
    Layer* layer = layers()[static_cast<size_t>(i)];
    if (!layer)
      continue;
    // A layer without tops starts as not ready, so it runs on every walk that reaches it.
    bool all_ready = !layer->tops.empty();
    for (int top : layer->tops) {
      // A blob this extractor fed from a host Mat is that Mat, not what its
      // producer would make: when its memory was written since, it is
      // uploaded again.
      if (!holds(top, run) && top >= 0 && static_cast<size_t>(top) < run.fed.size() &&
          run.fed[static_cast<size_t>(top)].dims != 0) {
        const int ret = input(top, run.fed[static_cast<size_t>(top)], run);
        if (ret != 0)
          return ret;
      }
      // Evaluated after a possible upload, so a layer whose tops were all fed is skipped and
      // cannot overwrite the fed data. One missing top is enough to run the whole layer.
      all_ready = all_ready && holds(top, run);
    }
    if (all_ready)
      continue;
    const int ret = forward_layer_opencl(i, run);
    if (ret != 0)
      return ret;
  }
  return 0;
}

// Checks that the layer's data really belongs to this extractor, runs the layer, and records its
// tops as written. An Input layer runs nothing and only passes the check on its tops.
int OpenCLNet::forward_layer_opencl(int index, OpenCLExtractorRun& run) {
  Layer* layer = layers()[static_cast<size_t>(index)];
  std::vector<bool>& ready_blobs = run.ready_blobs;
  if (layer->typeindex == LayerType::Input) {
    // An input top that this extractor did not feed counts as ready only
    // while no extractor has written its memory: another one's input must
    // not be taken for this one's.
    for (int top : layer->tops) {
      const int block = block_of(top);
      if (!holds(top, run) && block >= 0 &&
          block_writers_[static_cast<size_t>(block)].extractor != 0) {
        vexa_log(kLogError,
                 "[opencl] forward layer opencl failed, input blob %d %s holds another "
                 "extractor's data; feed it to this extractor",
                 top, blobs()[static_cast<size_t>(top)].name.c_str());
        return -1;
      }
    }
  } else {
    if (layer->bottoms.empty() && layer->typeindex != LayerType::MemoryData) {
      vexa_log(kLogError,
               "forward layer opencl failed, layer(%s) has no bottom; only Input and "
               "reuse-excluded source layers are supported",
               describe_layer(layer).c_str());
      return -1;
    }
    // The ready flags are not trusted alone here either: the bottom must still be in its block.
    // Reading a block that has since gone to another blob would give wrong results without any
    // error from OpenCL.
    for (int bottom : layer->bottoms) {
      if (bottom < 0 || static_cast<size_t>(bottom) >= ready_blobs.size()) {
        vexa_log(
            kLogError,
            "forward layer opencl failed, layer(%s) bottom blob %d out of ready range [0, %zu)",
            describe_layer(layer).c_str(), bottom, ready_blobs.size());
        return -1;
      }
      if (!holds(bottom, run)) {
        vexa_log(kLogError,
                 "forward layer opencl failed, layer(%s) bottom blob %d is not ready; execution "
                 "order is not topological",
                 describe_layer(layer).c_str(), bottom);
        return -1;
      }
    }
    const int ret = do_forward_layer_opencl(layer);
    if (ret != 0)
      return ret;
  }
  // This covers Input tops too. An extractor that reads an untouched input without feeding it
  // becomes that block's writer, so a second extractor that does not feed the input gets the error
  // above.
  for (int top : layer->tops)
    mark_written(top, run);
  return 0;
}

// Runs one layer on the mats of the current plan and touches no records; the caller marks the tops
// once this returns 0. Unlike the reshape step, which checks only the dims of the tops, it
// requires them to have memory.
int OpenCLNet::do_forward_layer_opencl(Layer* layer) {
  const std::string text = describe_layer(layer);
  if (!layer->supports_opencl) {
    vexa_log(kLogError, "do forward layer opencl failed, layer(%s) does not support opencl",
             text.c_str());
    return -1;
  }
  std::vector<dvx::OpenCLMat>& mats = blob_manager_->GetBlobMats();
  const std::vector<dvx::OpenCLMat> bottoms = get_bottom_blobs_opencl(*layer, mats);
  if (!layer->bottoms.empty() && bottoms.empty())
    return -1;
  std::vector<dvx::OpenCLMat> tops;
  for (size_t k = 0; k < layer->tops.size(); k++) {
    const int top = layer->tops[k];
    if (top < 0 || static_cast<size_t>(top) >= mats.size() ||
        mats[static_cast<size_t>(top)].empty()) {
      vexa_log(
          kLogError,
          "do forward layer opencl failed, layer(%s) top[%zu] blob=%d is not Pool-backed (plan "
          "did not cover this blob)",
          text.c_str(), k, top);
      return -1;
    }
    tops.push_back(mats[static_cast<size_t>(top)]);
  }
  // Uses the options of the extract call that started this walk. A layer's own error code is
  // passed up unchanged to the caller of extract.
  const int ret = layer->forward_opencl(bottoms, tops, run_opt_);
  if (ret != 0) {
    vexa_log(kLogError, "do forward layer opencl failed, layer(%s) forward_opencl failed, ret=%d",
             text.c_str(), ret);
    return ret;
  }
  // The layer worked on copies of the top mats and may have replaced them. Writing them back lets
  // later layers and the final extract see the mats that the layer left.
  for (size_t k = 0; k < layer->tops.size() && k < tops.size(); k++)
    mats[static_cast<size_t>(layer->tops[k])] = tops[k];
  return 0;
}

// Returns null if the context cannot be set up, after which the unique_ptr frees the unfinished
// net. On success the caller owns the object; the pipeline is not built yet and needs its own
// call.
OpenCLNetGraph* create_opencl_net(const OpenCLNetParts& parts) {
  std::unique_ptr<OpenCLNet> net(new OpenCLNet(parts));
  if (!net->init_opencl())
    return nullptr;
  return net.release();
}

// Has static lifetime because the backend is registered by address, so the pointer stays valid
// after install_opencl_backend returns.
const OpenCLBackend kBackend = {&create_opencl_net};

}  // namespace

// Makes both halves of the backend known: the creators of the OpenCL layer classes, and the
// factory of the net that runs them. A net can use OpenCL layers only when both are in place, so
// call this before loading one that should run on OpenCL.
void install_opencl_backend() {
  install_opencl_layer_creators(opencl_layer_creators);
  set_opencl_backend(&kBackend);
}

}  // namespace vexa
}  // namespace mirava
