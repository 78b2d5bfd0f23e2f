#include "nn_runtime/extractor.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/cpu.h"
#include "nn_runtime/internal/net_state.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

// A number that no other extractor of the process has; a copy draws its
// own. It stamps the net's device memory that the extractor writes.
class ExtractorId {
 public:
  ExtractorId() : value(next()) {}
  ExtractorId(const ExtractorId&) : value(next()) {}
  ExtractorId& operator=(const ExtractorId&) = delete;

  const uint64_t value;

 private:
  static uint64_t next() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }
};

class ExtractorState {
 public:
  ExtractorState(const Net* owner, size_t blob_count, const NetOptions& options)
      : net(owner),
        blob_mats(blob_count),
        fed_blobs(blob_count, false),
        opt(options),
        ready_blobs(options.use_opencl_compute ? blob_count : 0, false) {}

  // The extractor as the net's OpenCL graph sees it.
  OpenCLExtractorRun opencl_run() { return {id.value, ready_blobs, blob_mats}; }

  const Net* const net;
  const ExtractorId id;
  // One slot per blob; dims 0 means not computed yet.
  std::vector<Mat> blob_mats;
  // Per blob: fed by input(). Such a blob cannot be computed again, so it
  // is never released, and in-place layers work on a clone of it.
  std::vector<bool> fed_blobs;
  NetOptions opt;
  // OpenCL only: one bit per blob, set when the blob's device mat holds
  // this extractor's current data.
  std::vector<bool> ready_blobs;
  // Bottoms and tops of the multi-blob layer running now; empty between
  // layers, kept for their capacity.
  std::vector<Mat> layer_bottoms;
  std::vector<Mat> layer_tops;
};

namespace {

// The state in memory from the runtime's allocation hook; std::bad_alloc
// when the hook has none.
template <typename... Args>
ExtractorState* new_state(Args&&... args) {
  void* memory = hooked_malloc(sizeof(ExtractorState));
  if (!memory)
    throw std::bad_alloc();
  try {
    return new (memory) ExtractorState(std::forward<Args>(args)...);
  } catch (...) {
    hooked_free(memory);
    throw;
  }
}

void delete_state(ExtractorState* state) {
  state->~ExtractorState();
  hooked_free(state);
}

// Scalar bits of one element lane: 32 float, 16 bfloat16, 8 int8.
int element_bits(const Mat& m) {
  return m.packing > 0 ? static_cast<int>(m.elemsize * 8 / static_cast<size_t>(m.packing)) : 0;
}

// True when `result`, made from `source`, came out without storage that
// `source` had: a copy or conversion that could not be allocated.
bool lost_storage(const Mat& source, const Mat& result) {
  return result.empty() && !source.empty();
}

// Brings a bottom into the storage type and packing the layer takes, under
// the layer's (masked) options; `bf16_blobs` is the extractor's own
// bf16_storage, which says whether 16-bit blobs are bfloat16. 0, or -100
// when a copy cannot be made (the bottom is then as it was).
int convert_layout(Mat& bottom, const Layer* layer, const NetOptions& opt, bool bf16_blobs) {
  if (!bottom.empty() && element_bits(bottom) == 32 && opt.bf16_storage &&
      layer->supports_bf16_storage) {
    Mat converted;
    cast_mat_fp32_to_bf16(bottom, converted, opt);
    if (lost_storage(bottom, converted))
      return -100;
    bottom = converted;
  }
  int target = 1;
  if (opt.packing_layout && layer->supports_packing && bottom.packing != 0) {
    const int extent = bottom.dims >= 3 ? bottom.c : bottom.dims == 2 ? bottom.h : bottom.w;
    const int count = bottom.packing * extent;
    switch (element_bits(bottom)) {
      case 32:
        if (count % 16 == 0 && cpu_has_avx512())
          target = 16;
        else if (count % 8 == 0 && cpu_has_avx())
          target = 8;
        else if (count % 4 == 0)
          target = 4;
        break;
      case 16:
        target = count % 4 == 0 ? 4 : 1;
        break;
      case 8:
        target = count % 8 == 0 ? 8 : 1;
        break;
      default:
        break;
    }
  }
  if (bottom.packing != target) {
    Mat repacked;
    repack_mat(bottom, repacked, target, opt);
    if (lost_storage(bottom, repacked))
      return -100;
    bottom = repacked;
    if (bottom.packing == 0)
      return 0;
  }
  if (element_bits(bottom) == 16 && bf16_blobs &&
      !(opt.bf16_storage && layer->supports_bf16_storage)) {
    Mat converted;
    cast_mat_bf16_to_fp32(bottom, converted, opt);
    if (lost_storage(bottom, converted))
      return -100;
    bottom = converted;
  }
  return 0;
}

// True when the storage is shared with another holder, or is the caller's
// own memory: an in-place layer must then work on a copy.
bool shared_storage(const Mat& m) {
  return !m.refcount || __atomic_load_n(m.refcount, __ATOMIC_RELAXED) != 1;
}

}  // namespace

Extractor::Extractor(const Net* net) : d(new_state(net, net->d->blobs.size(), net->opt)) {}

Extractor::~Extractor() {
  delete_state(d);
}

Extractor::Extractor(const Extractor& other) : d(new_state(*other.d)) {}

Extractor& Extractor::operator=(const Extractor& other) {
  if (this != &other) {
    ExtractorState* copy = new_state(*other.d);
    delete_state(d);
    d = copy;
  }
  return *this;
}

void Extractor::set_blob_alloc(Allocator* allocator) {
  d->opt.blob_alloc = allocator;
}

int Extractor::input(const char* blob_name, const Mat& in) {
  const int index = d->net->find_blob_index_by_name(blob_name);
  if (index == -1) {
    vexa_log(kLogError, "Try");
    const std::vector<int>& inputs = d->net->input_blob_indexes();
    for (size_t i = 0; i < inputs.size(); i++) {
      vexa_log(kLogError, "    ex.input(\"%s\", in%d);",
               d->net->d->blobs[static_cast<size_t>(inputs[i])].name.c_str(), static_cast<int>(i));
    }
    return -1;
  }
  return input(index, in);
}

int Extractor::input(int blob_index, const Mat& in) {
  if (blob_index < 0 || static_cast<size_t>(blob_index) >= d->blob_mats.size())
    return -1;
  if (d->opt.use_opencl_compute) {
    OpenCLNetGraph* graph = d->net->d->opencl;
    if (!graph || graph->state() < 1) {
      vexa_log(kLogError, "extractor input(Mat) failed, opencl pipeline not built");
      return -1;
    }
    OpenCLExtractorRun run = d->opencl_run();
    const int result = graph->input(blob_index, in, run);
    if (result != 0)
      return result;
  }
  d->blob_mats[static_cast<size_t>(blob_index)] = in;
  d->fed_blobs[static_cast<size_t>(blob_index)] = true;
  return 0;
}

int Extractor::extract(const char* blob_name, Mat& feat, int type) {
  const int index = d->net->find_blob_index_by_name(blob_name);
  if (index == -1) {
    vexa_log(kLogError, "Try");
    const std::vector<int>& outputs = d->net->output_blob_indexes();
    for (size_t i = 0; i < outputs.size(); i++) {
      vexa_log(kLogError, "    ex.extract(\"%s\", out%d);",
               d->net->d->blobs[static_cast<size_t>(outputs[i])].name.c_str(), static_cast<int>(i));
    }
    return -1;
  }
  return extract(index, feat, type);
}

int Extractor::extract(int blob_index, Mat& feat, int type) {
  if (blob_index < 0 || static_cast<size_t>(blob_index) >= d->blob_mats.size())
    return -1;
  NetState* net_state = d->net->d;
  if (d->opt.use_opencl_compute) {
    if (!net_state->opencl) {
      vexa_log(kLogError, "extract opencl blob failed, opencl_context is null");
      return -1;
    }
    OpenCLExtractorRun run = d->opencl_run();
    Mat out;
    const int result = net_state->opencl->extract(blob_index, out, run, d->opt);
    if (result != 0)
      return result;
    if (d->opt.local_pools && out.allocator == net_state->local_blob_pool && out.allocator) {
      Mat copy = out.clone();
      if (lost_storage(out, copy))
        return -100;
      out = copy;
    }
    feat = out;
    return 0;
  }
  set_denormals_mode(d->opt.denormals_mode);
  const int result = extract_on_cpu(blob_index, feat, type);
  set_denormals_mode(0);
  return result;
}

int Extractor::extract_on_cpu(int blob_index, Mat& feat, int type) {
  NetState* net_state = d->net->d;
  const size_t index = static_cast<size_t>(blob_index);
  if (d->blob_mats[index].dims == 0) {
    if (d->opt.local_pools) {
      if (!d->opt.blob_alloc)
        d->opt.blob_alloc = net_state->local_blob_pool;
      if (!d->opt.temp_alloc)
        d->opt.temp_alloc = net_state->local_temp_pool;
    }
    const int producer = net_state->blobs[index].producer;
    if (producer < 0) {
      vexa_log(kLogError, "blob %d %s was neither fed nor produced by a layer", blob_index,
               net_state->blobs[index].name.c_str());
      return -1;
    }
    const int result = forward_layer(producer);
    if (result != 0)
      return result;
  }

  // The result is built in `out` and handed over only when every step
  // succeeded, so a failure leaves the caller's Mat as it was.
  Mat out = d->blob_mats[index];
  if (type == 0 && d->opt.packing_layout && out.packing != 1) {
    Mat unpacked;
    repack_mat(out, unpacked, 1, d->opt);
    if (lost_storage(out, unpacked))
      return -100;
    out = unpacked;
  }
  if (type == 0 && !out.empty()) {
    Mat converted;
    if (d->opt.bf16_storage && element_bits(out) == 16) {
      cast_mat_bf16_to_fp32(out, converted, d->opt);
    } else if (!d->opt.bf16_storage && element_bits(out) == 8) {
      cast_mat_int8_to_fp32(out, converted, d->opt);
    } else {
      converted = out;
    }
    if (lost_storage(out, converted))
      return -100;
    out = converted;
  }
  // The result must not depend on the net's pool, which may be cleared
  // with the net.
  if (d->opt.local_pools && net_state->local_blob_pool &&
      out.allocator == net_state->local_blob_pool) {
    Mat copy = out.clone(nullptr);
    if (lost_storage(out, copy))
      return -100;
    out = copy;
  }
  feat = out;
  return 0;
}

int Extractor::forward_layer(int layer_index) {
  // Depth first over the missing ancestors, in bottom order, without
  // recursion: a long chain of layers must not exhaust the stack. A
  // producer always comes before its reader in the file, so the walk ends.
  NetState* net_state = d->net->d;
  struct Pending {
    int layer;
    size_t next_bottom;
  };
  std::vector<Pending> stack;
  stack.push_back({layer_index, 0});
  while (!stack.empty()) {
    Pending& pending = stack.back();
    const Layer* layer = net_state->layers[static_cast<size_t>(pending.layer)];
    if (!layer) {
      vexa_log(kLogError, "layer %d was not loaded", pending.layer);
      return -1;
    }
    int missing = -1;
    while (pending.next_bottom < layer->bottoms.size()) {
      const int bottom = layer->bottoms[pending.next_bottom];
      if (d->blob_mats[static_cast<size_t>(bottom)].dims == 0) {
        missing = bottom;
        break;
      }
      pending.next_bottom++;
    }
    if (missing < 0) {
      // Every bottom was there when its turn came, but computing a later
      // one may have released an earlier one (a blob read by several layers
      // without a Split). Compute the one made last again first: its layers
      // release only blobs made before it, so none of these ends up missing
      // twice.
      int latest_producer = -1;
      for (int bottom : layer->bottoms) {
        const int producer = net_state->blobs[static_cast<size_t>(bottom)].producer;
        if (d->blob_mats[static_cast<size_t>(bottom)].dims == 0 && producer >= latest_producer) {
          missing = bottom;
          latest_producer = producer;
        }
      }
    }
    if (missing >= 0) {
      const int producer = net_state->blobs[static_cast<size_t>(missing)].producer;
      if (producer < 0 || producer >= pending.layer) {
        vexa_log(kLogError, "blob %d %s was neither fed nor produced by a layer", missing,
                 net_state->blobs[static_cast<size_t>(missing)].name.c_str());
        return -1;
      }
      stack.push_back({producer, 0});
      continue;
    }
    const int result = do_forward_layer(pending.layer);
    if (result != 0)
      return result;
    // A layer may succeed without making a top (an axis that names none of
    // its cases): its reader would find the top missing and run it again,
    // without end.
    for (int top : layer->tops) {
      if (d->blob_mats[static_cast<size_t>(top)].dims == 0) {
        vexa_log(kLogError, "layer %d %s made no blob %s", pending.layer, layer->name.c_str(),
                 net_state->blobs[static_cast<size_t>(top)].name.c_str());
        return -1;
      }
    }
    stack.pop_back();
  }
  return 0;
}

int Extractor::do_forward_layer(int layer_index) {
  const Layer* layer = d->net->d->layers[static_cast<size_t>(layer_index)];
  // Most layers have no feature mask: they run on the extractor's own
  // options rather than on a copy made per layer.
  if (!layer->feature_mask)
    return run_layer(layer_index, d->opt);
  return run_layer(layer_index, mask_options(d->opt, layer->feature_mask));
}

void Extractor::release_after_read(int blob_index) {
  const size_t index = static_cast<size_t>(blob_index);
  if (!d->fed_blobs[index])
    d->blob_mats[index].release();
}

int Extractor::run_layer(int layer_index, const NetOptions& opt) {
  const Layer* layer = d->net->d->layers[static_cast<size_t>(layer_index)];
  std::vector<Mat>& slots = d->blob_mats;
  const bool in_place = opt.release_intermediates && layer->supports_in_place;
  // An in-place layer works on a clone of a blob that another holder shares
  // or that the caller fed; -100 when the clone cannot be made.
  auto take_bottom = [&](int blob_index, Mat& bottom) {
    const Mat& slot = slots[static_cast<size_t>(blob_index)];
    if (in_place && (d->fed_blobs[static_cast<size_t>(blob_index)] || shared_storage(slot))) {
      bottom = slot.clone(opt.blob_alloc);
      if (lost_storage(slot, bottom))
        return -100;
    }
    if (bottom.dims == 0)
      bottom = slot;
    return convert_layout(bottom, layer, opt, d->opt.bf16_storage);
  };
  // After a failed in-place pass its bottoms may be half rewritten: they
  // are computed again if asked for.
  auto drop_bottoms = [&]() {
    for (int index : layer->bottoms)
      release_after_read(index);
  };

  if (layer->single_blob_io) {
    // The param file sets the counts; a one-blob layer declared otherwise
    // (an Input whose blob was not fed has no bottom) cannot run.
    if (layer->bottoms.size() != 1 || layer->tops.size() != 1) {
      vexa_log(kLogError, "layer %d %s takes one bottom and one top, has %zu and %zu%s",
               layer_index, layer->name.c_str(), layer->bottoms.size(), layer->tops.size(),
               layer->bottoms.empty() ? ": feed its blob with input()" : "");
      return -1;
    }
    const int bottom_index = layer->bottoms[0];
    const size_t top_index = static_cast<size_t>(layer->tops[0]);
    Mat bottom;
    const int taken = take_bottom(bottom_index, bottom);
    if (taken != 0)
      return taken;
    if (in_place) {
      const int result = layer->forward_in_place(bottom, opt);
      if (result != 0) {
        drop_bottoms();
        return result;
      }
      slots[top_index] = bottom;
    } else {
      Mat top;
      const int result = layer->forward(bottom, top, opt);
      if (result != 0)
        return result;
      slots[top_index] = top;
    }
    if (opt.release_intermediates)
      release_after_read(bottom_index);
    return 0;
  }

  // The extractor's scratch vectors, emptied again below on every path so
  // that they hold no blob between layers (a held blob would count as
  // shared and stay allocated).
  std::vector<Mat>& bottoms = d->layer_bottoms;
  std::vector<Mat>& tops = d->layer_tops;
  struct Emptied {
    std::vector<Mat>& bottoms;
    std::vector<Mat>& tops;
    ~Emptied() {
      bottoms.clear();
      tops.clear();
    }
  } emptied{bottoms, tops};
  bottoms.resize(layer->bottoms.size());
  for (size_t j = 0; j < layer->bottoms.size(); j++) {
    const int taken = take_bottom(layer->bottoms[j], bottoms[j]);
    if (taken != 0)
      return taken;
  }
  if (in_place) {
    const int result = layer->forward_in_place(bottoms, opt);
    if (result != 0) {
      drop_bottoms();
      return result;
    }
    for (size_t i = 0; i < layer->tops.size() && i < bottoms.size(); i++)
      slots[static_cast<size_t>(layer->tops[i])] = bottoms[i];
  } else {
    tops.resize(layer->tops.size());
    const int result = layer->forward(bottoms, tops, opt);
    if (result != 0)
      return result;
    for (size_t i = 0; i < layer->tops.size(); i++)
      slots[static_cast<size_t>(layer->tops[i])] = tops[i];
  }
  if (opt.release_intermediates) {
    for (int index : layer->bottoms)
      release_after_read(index);
  }
  return 0;
}

int Extractor::input(const char* blob_name,
                     const dvx::OpenCLExternalMat& in,
                     const dvx::MatConvertParam& params) {
  const int index = d->net->find_blob_index_by_name(blob_name);
  if (index == -1) {
    vexa_log(kLogError, "Extractor::input(OpenCLMat) blob_name '%s' not found", blob_name);
    return -1;
  }
  return input(index, in, params);
}

int Extractor::input(int blob_index,
                     const dvx::OpenCLExternalMat& in,
                     const dvx::MatConvertParam& params) {
  OpenCLNetGraph* graph = d->net->d->opencl;
  if (!d->opt.use_opencl_compute || !graph) {
    vexa_log(kLogError, "extractor input(OpenCLMat) failed, opencl pipeline not built");
    return -1;
  }
  OpenCLExtractorRun run = d->opencl_run();
  const int result = graph->input(blob_index, in, params, run);
  // The blob's latest feed is the caller's device memory, which cannot be
  // read again later: an earlier host Mat must not be uploaded in its place.
  if (result == 0)
    d->blob_mats[static_cast<size_t>(blob_index)].release();
  return result;
}

int Extractor::extract(const char* blob_name,
                       const dvx::OpenCLExternalMat& feat,
                       const dvx::MatConvertParam& params) {
  const int index = d->net->find_blob_index_by_name(blob_name);
  if (index == -1) {
    vexa_log(kLogError, "Extractor::extract(OpenCLMat) blob_name '%s' not found", blob_name);
    return -1;
  }
  return extract(index, feat, params);
}

int Extractor::extract(int blob_index,
                       const dvx::OpenCLExternalMat& feat,
                       const dvx::MatConvertParam& params) {
  OpenCLNetGraph* graph = d->net->d->opencl;
  if (!d->opt.use_opencl_compute || !graph) {
    vexa_log(kLogError, "extract opencl blob failed, opencl_context is null");
    return -1;
  }
  OpenCLExtractorRun run = d->opencl_run();
  return graph->extract(blob_index, feat, params, run, d->opt);
}

}  // namespace vexa
}  // namespace mirava
