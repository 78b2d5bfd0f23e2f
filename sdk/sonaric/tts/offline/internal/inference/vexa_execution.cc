/*
 * Loads one graph onto a net and runs it in short-lived scopes. Control goes from construction
 * through optional layer registration to a single successful Load; loaded_ turns true only after
 * both files are in, and the counts, the index lookups and Open all depend on it. A scope then
 * pairs a fresh pool with an extractor, takes the inputs, and copies each extracted blob out of
 * the pool so that the result outlives Close.
 */
#include "sdk/sonaric/tts/offline/internal/inference/vexa_execution.h"

#include <string.h>

#include "nn_runtime/allocator.h"
#include "nn_runtime/extractor.h"
#include "nn_runtime/net.h"
#include "sdk/common/vexa_inference/inference_impl.h"
#include "sdk/sonaric/tts/offline/internal/resources/model_file_gate.h"
#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"

namespace sonaric {

namespace {

using mirava::vexa::Mat;

// The per-run pool: any free block at least as large as a request serves it
// (ratio 0), and a short free list (drop threshold 2) keeps a run's memory
// close to its peak.
constexpr float kScopeSizeCompareRatio = 0.0f;
constexpr size_t kScopeSizeDropThreshold = 2;

// The inference adapter installs the runtime's log and allocation hooks when
// it makes its first object; every net of offline synthesis needs them.
bool RuntimeInitialized() {
  // The static keeps the first outcome for the whole process, a failure included, so later
  // executions do not try again. The adapter object is deleted at once because only the side
  // effect of making it is wanted.
  static const bool initialized = [] {
    VexaInference* inference = CreateVexaInference();
    const bool created = inference != nullptr;
    delete inference;
    return created;
  }();
  return initialized;
}

}  // namespace

VexaExecution::VexaExecution() {
  // When initialisation fails net_ stays null; Load then refuses to run, so loaded_ cannot become
  // true without a net.
  if (RuntimeInitialized())
    net_ = new mirava::vexa::Net();
  else
    OFFLINE_TTS_LOG(kOfflineLogError, "failed to initialize vexa through common inference");
}

VexaExecution::~VexaExecution() {
  delete net_;
}

int VexaExecution::RegisterCustomLayers(CustomLayerRegistrar registrar) {
  if (registrar == nullptr || net_ == nullptr) {
    OFFLINE_TTS_LOG(kOfflineLogError, "custom layer registrar must not be null");
    return -1;
  }
  // The custom types have to be known when load_param reads the graph, so a registration after a
  // load is refused instead of being silently useless.
  if (loaded_) {
    OFFLINE_TTS_LOG(kOfflineLogError, "custom layers must be registered before loading");
    return -1;
  }
  if (!registrar(net_)) {
    OFFLINE_TTS_LOG(kOfflineLogError, "custom layer registration failed");
    return -1;
  }
  return 0;
}

int VexaExecution::Load(const std::string& param_path,
                        const std::string& weight_path,
                        const VexaExecutionOptions& options) {
  if (net_ == nullptr) {
    OFFLINE_TTS_LOG(kOfflineLogError, "vexa net is null");
    return -1;
  }
  if (loaded_) {
    OFFLINE_TTS_LOG(kOfflineLogError, "vexa graph is already loaded");
    return -1;
  }
  // The last of three checks made before the net is touched: a call rejected by them leaves the
  // net's options as they were.
  if (options.num_threads <= 0) {
    OFFLINE_TTS_LOG(kOfflineLogError, "vexa thread count must be positive");
    return -1;
  }
  net_->opt.num_threads = options.num_threads;
  net_->opt.release_intermediates = options.release_intermediates;
  net_->opt.use_gpu_blobs = options.use_gpu_blobs;
  net_->opt.local_pools = options.local_pools;
  // Each file is deciphered as it loads.
  if (!MayDecipherModelFile(param_path))
    return -1;
  int code = net_->load_param(param_path.c_str());
  if (code != 0) {
    OFFLINE_TTS_LOG(kOfflineLogError, "vexa load_param failed, path:%s code:%d", param_path.c_str(),
                    code);
    return -1;
  }
  // Asked a second time because the process may have begun to wind down while the param file was
  // loading.
  if (!MayDecipherModelFile(weight_path))
    return -1;
  code = net_->load_model(weight_path.c_str());
  if (code != 0) {
    OFFLINE_TTS_LOG(kOfflineLogError, "vexa load_model failed, path:%s code:%d",
                    weight_path.c_str(), code);
    return -1;
  }
  loaded_ = true;
  return 0;
}

size_t VexaExecution::InputCount() const {
  return loaded_ && net_ != nullptr ? net_->input_blob_indexes().size() : 0;
}

size_t VexaExecution::OutputCount() const {
  return loaded_ && net_ != nullptr ? net_->output_blob_indexes().size() : 0;
}

int VexaExecution::InputBlobIndex(size_t ordinal) const {
  // InputCount is 0 until a load succeeds, so this one bound check also rejects an unloaded
  // execution, and net_ is not null below it. With two inputs, ordinals 0 and 1 pass and 2 gives
  // -1.
  if (ordinal >= InputCount()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "vexa input ordinal is out of range: %zu", ordinal);
    return -1;
  }
  return net_->input_blob_indexes()[ordinal];
}

int VexaExecution::OutputBlobIndex(size_t ordinal) const {
  if (ordinal >= OutputCount()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "vexa output ordinal is out of range: %zu", ordinal);
    return -1;
  }
  return net_->output_blob_indexes()[ordinal];
}

ExtractionScope::ExtractionScope() = default;

ExtractionScope::~ExtractionScope() {
  Close();
}

void ExtractionScope::Open(const VexaExecution& execution) {
  // Closing first lets a scope be reused: the previous run's blobs and pool are gone before the
  // new ones are made, and an Open that returns early leaves the scope closed.
  Close();
  if (!execution.IsLoaded() || execution.net() == nullptr)
    return;
  allocator_ = std::make_unique<mirava::vexa::PoolAllocator>();
  allocator_->set_size_compare_ratio(kScopeSizeCompareRatio);
  allocator_->set_size_drop_threshold(kScopeSizeDropThreshold);
  extractor_ = std::make_unique<mirava::vexa::Extractor>(execution.net()->make_extractor());
  // Set before any input or extraction, so that the blobs of this run come from the scope's own
  // pool.
  extractor_->set_blob_alloc(allocator_.get());
}

void ExtractionScope::Close() {
  // The extractor's blobs live in the pool: it goes first.
  extractor_.reset();
  allocator_.reset();
}

int ExtractionScope::Input(int blob_index, const Mat& in) {
  if (!extractor_) {
    OFFLINE_TTS_LOG(kOfflineLogError, "vexa extractor is not available");
    return -1;
  }
  const int code = extractor_->input(blob_index, in);
  if (code != 0) {
    OFFLINE_TTS_LOG(kOfflineLogError, "vexa input failed for blob index %d, code=%d", blob_index,
                    code);
    return -1;
  }
  return 0;
}

int ExtractionScope::Extract(int blob_index, Mat* out) {
  if (out == nullptr) {
    OFFLINE_TTS_LOG(kOfflineLogError, "vexa output must not be null");
    return -1;
  }
  out->release();
  if (!extractor_) {
    OFFLINE_TTS_LOG(kOfflineLogError, "vexa extractor is not available");
    return -1;
  }
  // Holds the blob while its memory still belongs to the pool. Being local, it is released on
  // return, before Close can destroy that pool.
  Mat result;
  Mat& target = allocator_ ? result : *out;
  const int code = extractor_->extract(blob_index, target, 0);
  if (code != 0) {
    target.release();
    OFFLINE_TTS_LOG(kOfflineLogError, "vexa extraction failed for blob index %d, code=%d",
                    blob_index, code);
    return -1;
  }
  // A zero code is not enough: a blob without data or elements is also reported as a failure, so a
  // caller that gets 0 has something to read.
  if (target.data == nullptr || target.total() == 0) {
    target.release();
    OFFLINE_TTS_LOG(kOfflineLogError, "vexa returned an empty blob at index %d", blob_index);
    return -1;
  }
  if (!allocator_)
    return 0;
  // The pool dies with the scope: hand out a copy of the default allocator.
  out->create_same_shape(result, nullptr);
  // An allocation failure shows only as an empty tensor, hence the test before the copy.
  if (out->empty()) {
    out->release();
    OFFLINE_TTS_LOG(kOfflineLogError, "failed to detach vexa output at index %d", blob_index);
    return -1;
  }
  if (out->cstep == result.cstep) {
    memcpy(out->data, result.data, result.total() * result.elemsize);
  } else {
    // The channel steps differ, so each channel is copied from its own offset without its padding.
    // With w 3, h 1, d 1 and 4-byte elements a channel holds 12 bytes; a step of 4 elements puts
    // channel 1 at byte 16, a step of 3 at byte 12.
    const size_t channel_bytes =
        static_cast<size_t>(result.w) * result.h * result.d * result.elemsize;
    for (int q = 0; q < result.c; ++q)
      memcpy(static_cast<unsigned char*>(out->data) + q * out->cstep * out->elemsize,
             static_cast<const unsigned char*>(result.data) + q * result.cstep * result.elemsize,
             channel_bytes);
  }
  return 0;
}

}  // namespace sonaric
