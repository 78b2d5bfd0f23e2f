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
        opt(options),
        ready_blobs(options.use_opencl_compute ? blob_count : 0, false) {}

  // The extractor as the net's OpenCL graph sees it.
  OpenCLExtractorRun opencl_run() { return {id.value, ready_blobs, blob_mats}; }

  const Net* const net;
  const ExtractorId id;
  // One slot per blob; dims 0 means not computed yet.
  std::vector<Mat> blob_mats;
  NetOptions opt;
  // OpenCL only: one bit per blob, set when the blob's device mat holds
  // this extractor's current data.
  std::vector<bool> ready_blobs;
  // Bottoms and tops of the multi-blob layer running now; empty between
  // layers, kept for their capacity.
  std::vector<Mat> layer_bottoms;
  std::vector<Mat> layer_tops;
  // Per Concat layer (sized on first use): the storage of its top while its
  // producers write their tops into it; released when the Concat runs.
  std::vector<Mat> concat_storage;
};

namespace {

ExtractorState* new_state(const ExtractorState& from) {
  return new (hooked_malloc(sizeof(ExtractorState))) ExtractorState(from);
}

void delete_state(ExtractorState* state) {
  state->~ExtractorState();
  hooked_free(state);
}

// Scalar bits of one element lane: 32 float, 16 bfloat16, 8 int8.
int element_bits(const Mat& m) {
  return m.packing > 0 ? static_cast<int>(m.elemsize * 8 / static_cast<size_t>(m.packing)) : 0;
}

// Brings a bottom into the storage type and packing the layer takes.
void convert_layout(Mat& bottom, const Layer* layer, const NetOptions& opt) {
  if (!bottom.empty() && element_bits(bottom) == 32 && opt.bf16_storage &&
      layer->supports_bf16_storage) {
    Mat converted;
    cast_mat_fp32_to_bf16(bottom, converted, opt);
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
    bottom = repacked;
    if (bottom.packing == 0)
      return;
  }
  if (element_bits(bottom) == 16 && opt.bf16_storage && !layer->supports_bf16_storage) {
    Mat converted;
    cast_mat_bf16_to_fp32(bottom, converted, opt);
    bottom = converted;
  }
}

// True when the storage is shared with another holder, or is the caller's
// own memory: an in-place layer must then work on a copy.
bool shared_storage(const Mat& m) {
  return !m.refcount || __atomic_load_n(m.refcount, __ATOMIC_RELAXED) != 1;
}

}  // namespace

Extractor::Extractor(const Net* net)
    : d(new (hooked_malloc(sizeof(ExtractorState)))
            ExtractorState(net, net->d->blobs.size(), net->opt)) {}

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
    const int result = net_state->opencl->extract(blob_index, feat, run, d->opt);
    if (result != 0)
      return result;
    if (d->opt.local_pools && feat.allocator == net_state->local_blob_pool && feat.allocator)
      feat = feat.clone();
    return 0;
  }
  set_denormals_mode(d->opt.denormals_mode);

  int result = 0;
  if (d->blob_mats[static_cast<size_t>(blob_index)].dims == 0) {
    if (d->opt.local_pools) {
      if (!d->opt.blob_alloc)
        d->opt.blob_alloc = net_state->local_blob_pool;
      if (!d->opt.temp_alloc)
        d->opt.temp_alloc = net_state->local_temp_pool;
    }
    const int producer = net_state->blobs[static_cast<size_t>(blob_index)].producer;
    if (producer < 0) {
      vexa_log(kLogError, "blob %d %s was neither fed nor produced by a layer", blob_index,
               net_state->blobs[static_cast<size_t>(blob_index)].name.c_str());
      result = -1;
    } else {
      result = forward_layer(producer);
    }
  }
  if (result == 0) {
    feat = d->blob_mats[static_cast<size_t>(blob_index)];
    // A conversion made from the net's own blob pool would be cloned out of
    // it below: it goes to the aligned heap at once instead, one copy fewer.
    NetOptions out_opt = d->opt;
    if (out_opt.local_pools && net_state->local_blob_pool &&
        out_opt.blob_alloc == net_state->local_blob_pool)
      out_opt.blob_alloc = nullptr;
    if (type == 0 && d->opt.packing_layout && feat.packing != 1 && feat.dims != 0) {
      Mat unpacked;
      repack_mat(feat, unpacked, 1, out_opt);
      feat = unpacked;
    }
    if (type == 0 && !feat.empty()) {
      if (d->opt.bf16_storage && element_bits(feat) == 16) {
        Mat converted;
        cast_mat_bf16_to_fp32(feat, converted, out_opt);
        feat = converted;
      } else if (!d->opt.bf16_storage && element_bits(feat) == 8) {
        Mat converted;
        cast_mat_int8_to_fp32(feat, converted, out_opt);
        feat = converted;
      }
    }
    // The result must not depend on the net's pool, which may be cleared
    // with the net.
    if (d->opt.local_pools && net_state->local_blob_pool &&
        feat.allocator == net_state->local_blob_pool) {
      feat = feat.clone(nullptr);
    }
  }
  set_denormals_mode(0);
  return result;
}

int Extractor::forward_layer(int layer_index) {
  // Depth first over the missing ancestors, in bottom order, without
  // recursion: a long chain of layers must not exhaust the stack. A
  // producer always comes before its consumer in the file, so the walk ends.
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
    bool descended = false;
    while (pending.next_bottom < layer->bottoms.size()) {
      const int bottom = layer->bottoms[pending.next_bottom];
      if (d->blob_mats[static_cast<size_t>(bottom)].dims != 0) {
        pending.next_bottom++;
        continue;
      }
      const int producer = net_state->blobs[static_cast<size_t>(bottom)].producer;
      if (producer < 0 || producer >= pending.layer) {
        vexa_log(kLogError, "blob %d %s was neither fed nor produced by a layer", bottom,
                 net_state->blobs[static_cast<size_t>(bottom)].name.c_str());
        return -1;
      }
      stack.push_back({producer, 0});
      descended = true;
      break;
    }
    if (descended)
      continue;
    const int result = do_forward_layer(pending.layer);
    if (result != 0)
      return result;
    // A layer may succeed without making a top (an axis that names none of
    // its cases): its consumer would find the top missing and run it again,
    // without end.
    for (int top : layer->tops) {
      const bool also_bottom =
          std::find(layer->bottoms.begin(), layer->bottoms.end(), top) != layer->bottoms.end();
      if (!also_bottom && d->blob_mats[static_cast<size_t>(top)].dims == 0) {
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

// Gives `top` the place of blob `top_index` in the top of the Concat that
// is its only reader, when that Concat's last run joined bottoms of the
// shape its producers will make again: the producer's create() keeps the
// header, its output lands in the joined blob, and the Concat finds its
// bottoms in place (Concat::join_adjacent) instead of copying them. A
// producer that makes another shape gets storage of its own and the Concat
// copies as before, so a stale plan costs only the unused storage.
void Extractor::place_in_concat(size_t top_index, Mat& top, const NetOptions& opt) {
  NetState* net = d->net->d;
  if (top_index >= net->concat_feeds.size())
    return;
  const ConcatFeed feed = net->concat_feeds[top_index];
  if (feed.layer < 0)
    return;
  const size_t layer = static_cast<size_t>(feed.layer);
  if (d->concat_storage.size() <= layer)
    d->concat_storage.resize(net->layers.size());
  Mat& storage = d->concat_storage[layer];
  int before = 0;
  int channels = 0;
  {
    std::lock_guard<std::mutex> lock(net->concat_plans_mutex);
    const ConcatPlan& plan = net->concat_plans[layer];
    if (!plan.valid)
      return;
    int total = 0;
    for (size_t j = 0; j < plan.channels.size(); j++) {
      if (static_cast<int>(j) < feed.slot)
        before += plan.channels[j];
      total += plan.channels[j];
    }
    channels = plan.channels[static_cast<size_t>(feed.slot)];
    if (storage.dims == 0) {
      if (plan.dims == 3)
        storage.create(plan.w, plan.h, total, plan.elemsize, plan.packing, opt.blob_alloc);
      else
        storage.create(plan.w, plan.h, plan.d, total, plan.elemsize, plan.packing, opt.blob_alloc);
    }
  }
  if (storage.empty() || storage.allocator != opt.blob_alloc)
    return;
  Mat view = storage;
  view.data = static_cast<unsigned char*>(storage.data) +
              static_cast<size_t>(before) * storage.cstep * storage.elemsize;
  view.c = channels;
  top = view;
}

// After a Concat with fed bottoms ran: the plan for its next run.
void Extractor::record_concat(size_t layer, const std::vector<Mat>& bottoms, const Mat& top) {
  NetState* net = d->net->d;
  ConcatPlan plan;
  plan.valid = top.dims >= 3 && top.dims == bottoms[0].dims;
  int channels = 0;
  for (size_t j = 0; j < bottoms.size() && plan.valid; j++) {
    const Mat& b = bottoms[j];
    // A bottom converted for the Concat (another storage type) is not what
    // its producer made: the producer's top would never match the plan.
    const size_t blob = static_cast<size_t>(net->layers[layer]->bottoms[j]);
    if (b.data != d->blob_mats[blob].data) {
      plan.valid = false;
      break;
    }
    plan.valid = net->concat_feeds[blob].layer == static_cast<int>(layer) && b.dims == top.dims &&
                 b.w == top.w && b.h == top.h && b.d == top.d && b.elemsize == top.elemsize &&
                 b.packing == top.packing && b.c > 0;
    plan.channels.push_back(b.c);
    channels += b.c;
  }
  plan.joinable = plan.valid && channels == top.c;
  plan.valid = false;
  if (plan.joinable) {
    plan.dims = top.dims;
    plan.w = top.w;
    plan.h = top.h;
    plan.d = top.d;
    plan.elemsize = top.elemsize;
    plan.packing = top.packing;
  } else {
    plan.channels.clear();
  }
  std::lock_guard<std::mutex> lock(net->concat_plans_mutex);
  ConcatPlan& last = net->concat_plans[layer];
  // Only a shape seen twice in a row (or the first) is planned for.
  plan.valid = plan.joinable &&
               (!last.joinable || (last.dims == plan.dims && last.w == plan.w && last.h == plan.h &&
                                   last.d == plan.d && last.elemsize == plan.elemsize &&
                                   last.packing == plan.packing && last.channels == plan.channels));
  last = std::move(plan);
}

int Extractor::run_layer(int layer_index, const NetOptions& opt) {
  const Layer* layer = d->net->d->layers[static_cast<size_t>(layer_index)];
  std::vector<Mat>& slots = d->blob_mats;
  // A blob read by several layers is released after the last of them (the
  // one the net recorded), so a fed input stays for its other readers.
  const std::vector<Blob>& blobs = d->net->d->blobs;
  auto is_last_consumer = [&blobs](int layer, size_t blob) {
    return blobs[blob].consumer == layer;
  };
  const bool in_place = opt.release_intermediates && layer->supports_in_place;

  if (layer->single_blob_io) {
    // The param file sets the counts; a one-blob layer declared otherwise
    // (an Input whose blob was not fed has no bottom) cannot run.
    if (layer->bottoms.size() != 1 || layer->tops.size() != 1) {
      vexa_log(kLogError, "layer %d %s takes one bottom and one top, has %zu and %zu%s",
               layer_index, layer->name.c_str(), layer->bottoms.size(), layer->tops.size(),
               layer->bottoms.empty() ? ": feed its blob with input()" : "");
      return -1;
    }
    const size_t bottom_index = static_cast<size_t>(layer->bottoms[0]);
    const size_t top_index = static_cast<size_t>(layer->tops[0]);
    // An in-place layer must not change storage that another holder reads.
    // Rather than copying it first and then working in place, the layer
    // runs out of place: its own forward makes the copy (by default exactly
    // that, a clone from the blob allocator and the pass in place; a layer
    // with a fused out-of-place path reads the bottom once). A layout
    // conversion that already made a private copy is worked on in place.
    const bool shared = in_place && shared_storage(slots[bottom_index]);
    Mat bottom = slots[bottom_index];
    convert_layout(bottom, layer, opt);
    if (in_place && !(shared && bottom.data == slots[bottom_index].data)) {
      const int result = layer->forward_in_place(bottom, opt);
      if (result != 0)
        return result;
      slots[top_index] = bottom;
    } else {
      Mat top;
      place_in_concat(top_index, top, opt);
      const int result = layer->forward(bottom, top, opt);
      if (result != 0)
        return result;
      slots[top_index] = top;
    }
    if (opt.release_intermediates && is_last_consumer(layer_index, bottom_index))
      slots[bottom_index].release();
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
    const size_t index = static_cast<size_t>(layer->bottoms[j]);
    if (in_place && shared_storage(slots[index]))
      bottoms[j] = slots[index].clone(opt.blob_alloc);
    if (bottoms[j].dims == 0)
      bottoms[j] = slots[index];
    convert_layout(bottoms[j], layer, opt);
  }
  if (in_place) {
    const int result = layer->forward_in_place(bottoms, opt);
    if (result != 0)
      return result;
    for (size_t i = 0; i < layer->tops.size() && i < bottoms.size(); i++)
      slots[static_cast<size_t>(layer->tops[i])] = bottoms[i];
  } else {
    tops.resize(layer->tops.size());
    const int result = layer->forward(bottoms, tops, opt);
    if (result != 0)
      return result;
    const size_t index = static_cast<size_t>(layer_index);
    if (index < d->net->d->concat_plans.size() && layer->typeindex == LayerType::Concat &&
        !tops.empty()) {
      record_concat(index, bottoms, tops[0]);
      if (index < d->concat_storage.size())
        d->concat_storage[index].release();
    }
    for (size_t i = 0; i < layer->tops.size(); i++)
      slots[static_cast<size_t>(layer->tops[i])] = tops[i];
  }
  if (opt.release_intermediates) {
    for (int index : layer->bottoms) {
      if (is_last_consumer(layer_index, static_cast<size_t>(index)))
        slots[static_cast<size_t>(index)].release();
    }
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
