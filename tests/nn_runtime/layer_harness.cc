/*
 * Runs layers on recorded cases and compares what they compute with expected values. A fixture
 * file is parsed into cases, and each case is turned into blobs, loaded into a freshly created
 * layer and run once per level and packing choice. The generic class is held to the oracle's
 * values, and the other levels are then held to the generic class's own output, so a case carries
 * one tolerance for each step. Level fixtures skip that middle step and compare one named level
 * directly with the oracle. The rest records or limits heap requests, so that tests can predict
 * storage sizes and provoke failed allocations; the heap recorder works through one global
 * pointer, so only one may live at a time.
 */
#include "tests/nn_runtime/layer_harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "nn_runtime/byte_reader.h"
#include "nn_runtime/cpu.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"
#include "tests/nn_runtime/isa_parts.h"

#ifndef MIRAVA_LAYER_FIXTURE_DIR
#error "MIRAVA_LAYER_FIXTURE_DIR names the folder that layer_oracle.py writes"
#endif

namespace mirava {
namespace vexa {
namespace test {
namespace {

// Written into channel gaps before an in-place forward; a signalling-free
// NaN with a payload no computation produces.
constexpr uint32_t kGapBits = 0x7FC0BEEF;

// Takes the rest of a "check" or "x86" line: "rel 1e-5 1e-7" sets value and abs, "ulp 4" sets
// value alone, and "same" and "bits" carry no number.
Tolerance parse_tolerance(std::istringstream& line) {
  Tolerance t;
  line >> t.kind;
  if (t.kind != "same" && t.kind != "bits")
    line >> t.value;
  if (t.kind == "rel")
    line >> t.abs;
  return t;
}

// The format mixes text lines with raw bytes. A "weights", "bottom", "top" or "bound" line
// announces its size, its payload starts right after the newline, and the next text line starts
// right after the payload with no separator. The stream therefore has to be binary, and a branch
// that read too few or too many bytes would make the following key garbage.
std::vector<FixtureCase> read_fixture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<FixtureCase> cases;
  if (!in) {
    ADD_FAILURE() << "no fixture file " << path << " (written by layer_oracle.py at build time)";
    return cases;
  }
  // Reads four bytes per value from the file stream, not from the line's own stream, in the byte
  // order of the machine.
  auto read_floats = [&](const Shape& s) {
    std::vector<float> v(s.count());
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
    return v;
  };
  std::string text;
  FixtureCase current;
  while (std::getline(in, text)) {
    std::istringstream line(text);
    std::string key;
    line >> key;
    if (key == "case") {
      // Starts from defaults, so options, hints and tolerances of the preceding case do not carry
      // over.
      current = FixtureCase();
      line >> current.name;
    } else if (key == "layer") {
      line >> current.layer;
    } else if (key == "params") {
      // Keeps the text after "params " (7 characters) whole, inner spaces included, because
      // load_case hands it to the parameter parser as it stands.
      current.params = text.size() > 7 ? text.substr(7) : "";
    } else if (key == "weights") {
      size_t size = 0;
      line >> size;
      current.weights.resize(size);
      in.read(current.weights.data(), static_cast<std::streamsize>(size));
    } else if (key == "bottom" || key == "top" || key == "bound") {
      Shape s;
      line >> s.dims >> s.w >> s.h >> s.d >> s.c;
      if (key == "bottom") {
        current.bottom_shapes.push_back(s);
        current.bottoms.push_back(read_floats(s));
      } else if (key == "top") {
        current.top_shapes.push_back(s);
        current.tops.push_back(read_floats(s));
        // Keeps the count in step with the tops read so far. A "tops" line has to come after the
        // last "top" line to override it; it also gives a count to cases that list no expected
        // values.
        current.top_count = current.tops.size();
      } else {
        current.bound = read_floats(s);
      }
    } else if (key == "tops") {
      line >> current.top_count;
    } else if (key == "top_packing") {
      line >> current.top_packing;
    } else if (key == "check") {
      current.check = parse_tolerance(line);
    } else if (key == "x86") {
      current.x86 = parse_tolerance(line);
    } else if (key == "expect") {
      line >> current.expect;
    } else if (key == "large") {
      int large = 0;
      line >> large;
      current.large = large != 0;
    } else if (key == "generic_gaps") {
      std::string how;
      line >> how;
      current.generic_writes_gaps = how == "written";
    } else if (key == "options") {
      std::string setting;
      // Each setting is one word such as "num_threads=4", split at the first '='. The value must
      // be an integer, or std::stoi throws.
      while (line >> setting) {
        const size_t eq = setting.find('=');
        if (eq == std::string::npos) {
          ADD_FAILURE() << path << ": option without a value: " << setting;
          continue;
        }
        current.options.emplace_back(setting.substr(0, eq), std::stoi(setting.substr(eq + 1)));
      }
    } else if (key == "hint") {
      FixtureCase::Hint hint;
      line >> hint.blob >> hint.w >> hint.h;
      current.hints.push_back(hint);
    } else if (key == "end") {
      cases.push_back(current);
    } else {
      // Stops reading, since after an unknown key the position may be inside a payload. The cases
      // completed before it are still returned.
      ADD_FAILURE() << path << ": unknown line " << text;
      break;
    }
    // Catches a payload that ended early. A final "end" line without a newline passes, because
    // getline then sets only the end-of-file state, which this test ignores.
    if (!in) {
      ADD_FAILURE() << path << ": cut short in case " << current.name;
      break;
    }
  }
  return cases;
}

// Distance in units in the last place, over the ordered float line.
int64_t ulp_distance(float a, float b) {
  // Maps the sign-and-magnitude bits to a line that rises with the value: both zeros become 0, and
  // the smallest negative denormal becomes -1. The denormals on either side of zero are thus 2
  // apart. The 64-bit result keeps the subtraction of far ends from overflowing.
  auto ordered = [](float f) {
    int32_t i;
    std::memcpy(&i, &f, 4);
    return i < 0 ? static_cast<int64_t>(INT32_MIN) - i : static_cast<int64_t>(i);
  };
  const int64_t d = ordered(a) - ordered(b);
  return d < 0 ? -d : d;
}

// True when `got` matches `want` within `t` (`bound` is the value's limit for
// a "bound" tolerance); NaN matches NaN, and a zero matches a zero of either
// sign except under "bits".
bool within(float got, float want, const Tolerance& t, float bound) {
  // Comes before the "bits" test, so two NaNs match there too, whatever their payloads.
  if (std::isnan(got) || std::isnan(want))
    return std::isnan(got) && std::isnan(want);
  if (t.kind == "bits")
    return std::memcmp(&got, &want, sizeof got) == 0;
  if (got == want)
    return true;
  // Equal infinities have already matched above. Without this line the largest finite float would
  // count as one ulp from infinity and pass an "ulp" tolerance.
  if (std::isinf(got) || std::isinf(want))
    return false;
  if (t.kind == "ulp")
    return ulp_distance(got, want) <= static_cast<int64_t>(t.value);
  if (t.kind == "rel")
    return std::fabs(static_cast<double>(got) - want) <= t.value * std::fabs(want) + t.abs;
  if (t.kind == "bound")
    return std::fabs(static_cast<double>(got) - want) <= t.value * bound;
  // "same" ends here: it accepts only what compared equal above.
  return false;
}

// Describes the first five mismatches in full and then gives the total, so 12 wrong values make
// six failures instead of twelve. The ASSERTs leave this function only; the caller goes on to its
// next top.
void expect_values(const std::vector<float>& got,
                   const std::vector<float>& want,
                   const Tolerance& t,
                   const std::vector<float>& bound,
                   const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  if (t.kind == "bound") {
    ASSERT_EQ(bound.size(), want.size()) << what << ": a bound tolerance needs a bound per value";
  }
  int reported = 0;
  int mismatches = 0;
  for (size_t i = 0; i < got.size(); i++) {
    if (within(got[i], want[i], t, t.kind == "bound" ? bound[i] : 0.f))
      continue;
    mismatches++;
    if (reported++ < 5) {
      ADD_FAILURE() << what << ": value " << i << " is " << got[i] << " (0x" << std::hex <<
          [&] {
            uint32_t b;
            std::memcpy(&b, &got[i], 4);
            return b;
          }() << std::dec
                    << "), expected " << want[i] << " within " << t.kind << " " << t.value
                    << " (ulps apart: " << ulp_distance(got[i], want[i]) << ")";
    }
  }
  if (mismatches > 5)
    ADD_FAILURE() << what << ": " << mismatches << " values differ in all";
}

// Marks the floats between the end of a channel's values and the start of the next channel. For a
// 5x5 unpacked channel with a cstep of 28, those are floats 25 to 27. Elements are taken to be
// 4-byte scalars, and blobs below three dimensions are left alone.
void fill_gaps(Mat& m) {
  if (m.dims < 3)
    return;
  const size_t used = static_cast<size_t>(m.w) * m.h * m.d * m.packing;
  const size_t stride = m.cstep * m.packing;
  for (int q = 0; q < m.c; q++) {
    float* channel = static_cast<float*>(m.data) + q * stride;
    for (size_t i = used; i < stride; i++)
      std::memcpy(channel + i, &kGapBits, 4);
  }
}

// Compares bits, because the marker is a NaN and would be unequal even to itself as a float. The
// used and stride arithmetic must stay the same as in fill_gaps.
bool gaps_intact(const Mat& m) {
  if (m.dims < 3)
    return true;
  const size_t used = static_cast<size_t>(m.w) * m.h * m.d * m.packing;
  const size_t stride = m.cstep * m.packing;
  for (int q = 0; q < m.c; q++) {
    const float* channel = static_cast<const float*>(m.data) + q * stride;
    for (size_t i = used; i < stride; i++) {
      if (std::memcmp(channel + i, &kGapBits, 4) != 0)
        return false;
    }
  }
  return true;
}

struct RunResult {
  // "ok", "load", "refused" (forward -1), "empty" (forward -100) or
  // "forward" (another failing code).
  std::string outcome;
  // Unpacked and without channel gaps, as blob_values returns them; filled only when the outcome
  // is "ok".
  std::vector<std::vector<float>> values;  // per top
  bool gaps_intact = true;
  // The generic class ran (at the generic level, or standing in for a
  // level without a class of its own).
  bool generic_class = false;
  // Empty, or the first top whose packing is not the ladder's.
  std::string packing_error;
};

// Runs after run_case has set its own defaults, so a case may raise num_threads above 1. An
// unknown key fails the test instead of being ignored.
void apply_case_options(const FixtureCase& c, NetOptions& opt) {
  for (const auto& [key, value] : c.options) {
    if (key == "gemm_conv")
      opt.gemm_conv = value != 0;
    else if (key == "winograd_conv")
      opt.winograd_conv = value != 0;
    else if (key == "winograd_variant_1")
      opt.winograd_variant_1 = value != 0;
    else if (key == "winograd_variant_2")
      opt.winograd_variant_2 = value != 0;
    else if (key == "winograd_variant_3")
      opt.winograd_variant_3 = value != 0;
    else if (key == "int8_inference")
      opt.int8_inference = value != 0;
    else if (key == "num_threads")
      opt.num_threads = value;
    else
      ADD_FAILURE() << "case " << c.name << ": unknown option " << key;
  }
}

// The pipeline is torn down while the layer still exists, with the same options it was created
// with.
void destroy(Layer* layer, const NetOptions& opt) {
  layer->destroy_pipeline(opt);
  delete layer;
}

// Creates, loads and runs one layer for one case. Failures of the layer itself come back as an
// outcome and not as a test failure, since a case may expect them; the callers compare the outcome
// with the case's expectation.
RunResult run_case(const FixtureCase& c, const LayerLevel& level, bool packing) {
  RunResult result;
  const int type = layer_type_index(c.layer.c_str());
  Layer* raw = type < 0 ? nullptr : new_layer_at(level, type);
  // True at the generic level, whose table is layer_registry itself, and wherever the level's slot
  // is empty, because new_layer_at then falls back to the generic creator. The check of raw also
  // keeps a negative type from indexing the table.
  result.generic_class = level.table == layer_registry || (raw && !level.table[type].creator);
  if (!raw) {
    ADD_FAILURE() << "no class for layer type " << c.layer;
    result.outcome = "missing";
    return result;
  }
  NetOptions opt;
  opt.num_threads = 1;
  opt.packing_layout = packing;
  apply_case_options(c, opt);
  // Owns the layer from here on, so the early return after a failed load also goes through
  // destroy. The options are captured by value, after the case's settings were applied.
  std::unique_ptr<Layer, std::function<void(Layer*)>> layer(raw,
                                                            [opt](Layer* l) { destroy(l, opt); });

  // Shape hints hold sizes and no data. They go in before load_param and create_pipeline, so both
  // can see them. Any blob name other than "top" counts as a bottom.
  for (const FixtureCase::Hint& hint : c.hints) {
    Mat shape;
    shape.dims = 3;
    shape.w = hint.w;
    shape.h = hint.h;
    (hint.blob == "top" ? layer->top_shapes : layer->bottom_shapes).push_back(shape);
  }
  // create_pipeline runs only when loading succeeded; a failure of either is reported as "load".
  if (load_case(*layer, c) != 0 || layer->create_pipeline(opt) != 0) {
    result.outcome = "load";
    return result;
  }

  std::vector<Mat> bottoms;
  for (size_t i = 0; i < c.bottoms.size(); i++) {
    const Shape& s = c.bottom_shapes[i];
    Mat blob = make_blob(s.dims, s.w, s.h, s.d, s.c, c.bottoms[i].data());
    // supports_packing is read after create_pipeline, so a value the layer set while loading or
    // building its pipeline is the one that counts.
    if (packing && layer->supports_packing) {
      const int target = packing_for(blob, level.max_packing);
      if (target != 1) {
        Mat packed;
        repack_mat(blob, packed, target, opt);
        blob = packed;
      }
    }
    // Has to follow the repacking, which gives the blob new storage with gaps of its own.
    fill_gaps(blob);
    bottoms.push_back(blob);
  }

  int code = 0;
  std::vector<Mat> tops(c.top_count);
  bool in_place = false;
  // Picks one of the four entry points from the layer's two flags. In-place layers overwrite their
  // bottom, so the first bottom becomes the first top and its gap markers can be checked
  // afterwards.
  if (layer->single_blob_io) {
    if (layer->supports_in_place) {
      in_place = true;
      code = layer->forward_in_place(bottoms[0], opt);
      tops[0] = bottoms[0];
    } else {
      code = layer->forward(bottoms[0], tops[0], opt);
    }
  } else if (layer->supports_in_place) {
    in_place = true;
    code = layer->forward_in_place(bottoms, opt);
    tops[0] = bottoms[0];
  } else {
    code = layer->forward(bottoms, tops, opt);
  }
  if (code != 0) {
    result.outcome = code == -1 ? "refused" : code == -100 ? "empty" : "forward";
    return result;
  }
  result.outcome = "ok";
  if (in_place)
    result.gaps_intact = gaps_intact(tops[0]);
  for (size_t i = 0; i < tops.size(); i++) {
    if (c.top_packing == "ladder" && result.packing_error.empty()) {
      // The wanted packing follows from the top's total scalar count, not from its present
      // packing. A top of 2 channels packed by 8 holds 16, so at a maximum of 16 it should have
      // been packed by 16, and the mismatch is recorded. With packing off, or a layer that does
      // not support it, 1 is wanted.
      const int want =
          packing && layer->supports_packing ? packing_for(tops[i], level.max_packing) : 1;
      if (tops[i].packing != want) {
        result.packing_error = "top " + std::to_string(i) + " has packing " +
                               std::to_string(tops[i].packing) + ", not " + std::to_string(want);
      }
    }
    result.values.push_back(blob_values(tops[i]));
  }
  return result;
}

// The environment variable overrides the compiled-in folder; unset or empty, it has no effect.
std::string fixture_dir() {
  const char* dir = std::getenv("MIRAVA_LAYER_FIXTURE_DIR");
  return dir && *dir ? dir : MIRAVA_LAYER_FIXTURE_DIR;
}

}  // namespace

// The generic level is present whatever runs_level answers and must stay first: run_layer_fixture
// takes levels[0] as its reference and starts the comparisons at index 1. The last field is the
// widest packing that packing_for may choose at that level.
std::vector<LayerLevel> layer_levels() {
  std::vector<LayerLevel> levels = {{"generic", layer_registry, 1}};
  if (runs_level(IsaLevel::kSse2))
    levels.push_back({"sse2", layer_registry_sse2, 4});
  if (runs_level(IsaLevel::kAvx))
    levels.push_back({"avx", layer_registry_avx, 8});
  if (runs_level(IsaLevel::kFma))
    levels.push_back({"fma", layer_registry_fma, 8});
  if (runs_level(IsaLevel::kAvx512))
    levels.push_back({"avx512", layer_registry_avx512, 16});
  return levels;
}

// Returns a layer the caller must delete, or null when the type is out of range or has no creator
// even in the generic table. A level without its own class gets the generic one, so each type can
// be run at each level.
Layer* new_layer_at(const LayerLevel& level, int type) {
  if (type < 0 || type >= kLayerTypeCount)
    return nullptr;
  LayerCreator creator = level.table[type].creator;
  if (!creator)
    creator = layer_registry[type].creator;
  if (!creator)
    return nullptr;
  Layer* layer = creator(nullptr);
  layer->typeindex = type;
  return layer;
}

// Chooses the widest packing that divides the scalars along the packed axis: channels from three
// dimensions up, rows for a matrix, elements for a vector. At a maximum of 16, 32 channels give
// 16, 24 give 8, 12 give 4 and 6 give 1. Multiplying by the present packing makes a packed blob
// and its unpacked copy give the same answer. A count of 0 divides evenly and gets the widest.
int packing_for(const Mat& blob, int max_packing) {
  const int extent = blob.dims >= 3 ? blob.c : blob.dims == 2 ? blob.h : blob.w;
  const int count = extent * blob.packing;
  if (max_packing >= 16 && count % 16 == 0)
    return 16;
  if (max_packing >= 8 && count % 8 == 0)
    return 8;
  if (max_packing >= 4 && count % 4 == 0)
    return 4;
  return 1;
}

// Copies tightly packed values into a new unpacked float blob. Dimensions that `dims` does not use
// must be passed as 1, because the amount copied is w * h * d whatever shape was created.
Mat make_blob(int dims, int w, int h, int d, int c, const float* values) {
  Mat m;
  switch (dims) {
    case 1:
      m.create(w, 4u);
      break;
    case 2:
      m.create(w, h, 4u);
      break;
    case 3:
      m.create(w, h, c, 4u);
      break;
    default:
      m.create(w, h, d, c, 4u);
      break;
  }
  const size_t n = static_cast<size_t>(w) * h * d;
  if (!m.data || n == 0)
    return m;  // an empty blob, for cases that must be refused
  // Source channels lie n floats apart and destination channels cstep apart, so one copy of the
  // whole block would misplace the channels after the first wherever cstep exceeds n.
  for (int q = 0; q < m.c; q++)
    std::memcpy(static_cast<float*>(m.data) + q * m.cstep, values + q * n, n * 4);
  return m;
}

// The inverse of make_blob for any packing: the values channel by channel with the gaps dropped,
// so results of different packings can be compared index by index. One-byte elements are read as
// int8 and other sizes as float.
std::vector<float> blob_values(const Mat& blob) {
  Mat plain = blob;
  if (blob.packing != 1)
    repack_mat(blob, plain, 1, NetOptions());
  std::vector<float> values;
  const size_t n = static_cast<size_t>(plain.w) * plain.h * plain.d;
  for (int q = 0; q < plain.c; q++) {
    if (plain.elemsize == 1) {
      // int8 blobs: each value as a float.
      const int8_t* channel = static_cast<const int8_t*>(plain.data) + q * plain.cstep;
      values.insert(values.end(), channel, channel + n);
      continue;
    }
    const float* channel = static_cast<const float*>(plain.data) + q * plain.cstep;
    values.insert(values.end(), channel, channel + n);
  }
  return values;
}

// Parses the parameters, then lets the layer take them, then its weights; load_model is skipped if
// load_param fails. Unparsable text fails the test as a broken fixture, while a layer's refusal is
// only returned, since a case may expect "load".
int load_case(Layer& layer, const FixtureCase& c) {
  ParamDict pd;
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(c.params.data());
  MemoryByteReader param_reader(cursor, c.params.size());
  if (pd.load_param(param_reader) != 0) {
    ADD_FAILURE() << "fixture parameters do not parse: " << c.params;
    return -1;
  }
  const unsigned char* weights = reinterpret_cast<const unsigned char*>(c.weights.data());
  MemoryByteReader weight_reader(weights, c.weights.size());
  ReaderModelBin model_bin(weight_reader);
  const int code = layer.load_param(pd);
  return code != 0 ? code : layer.load_model(model_bin);
}

std::vector<FixtureCase> fixture_cases(const std::string& name) {
  return read_fixture(fixture_dir() + "/" + name + ".cases");
}

// Each case first runs at the generic level, unpacked, and is checked against the oracle under
// `check`. The other levels then run unpacked and packed and are checked against that run's values
// under `x86`. An ASSERT that fails here ends the whole fixture, so later cases do not run.
void run_layer_fixture(const std::string& name) {
  const std::vector<FixtureCase> cases = read_fixture(fixture_dir() + "/" + name + ".cases");
  ASSERT_FALSE(cases.empty()) << name << " has no cases";
  const std::vector<LayerLevel> levels = layer_levels();
  const std::vector<float> no_bound;
  for (const FixtureCase& c : cases) {
    SCOPED_TRACE("case " + c.name);
    // "forward" takes any failed forward, "refused" only one that returned
    // -1, "empty" only one that returned -100.
    auto failed_as_expected = [&c](const std::string& outcome) {
      // "load" is not accepted for "forward": a case that expects a failing forward must still
      // load.
      return outcome == c.expect ||
             (c.expect == "forward" && (outcome == "refused" || outcome == "empty"));
    };
    const RunResult reference = run_case(c, levels[0], false);
    if (c.expect != "ok") {
      EXPECT_TRUE(failed_as_expected(reference.outcome))
          << "generic: " << reference.outcome << ", expected " << c.expect;
    } else {
      ASSERT_EQ(reference.outcome, "ok") << "generic";
      if (!c.generic_writes_gaps) {
        EXPECT_TRUE(reference.gaps_intact) << "generic: a channel gap was written";
      }
      ASSERT_EQ(reference.values.size(), c.tops.size());
      for (size_t t = 0; t < c.tops.size(); t++) {
        // The file holds a single bound array, which belongs to the first top. A later top under a
        // "bound" tolerance therefore fails the size check in expect_values.
        expect_values(reference.values[t], c.tops[t], c.check, t == 0 ? c.bound : no_bound,
                      "generic against the oracle, top " + std::to_string(t));
      }
    }
    for (size_t l = 1; l < levels.size(); l++) {
      for (bool packing : {false, true}) {
        const std::string what = std::string(levels[l].name) + (packing ? " packed" : " unpacked");
        const RunResult got = run_case(c, levels[l], packing);
        if (c.expect != "ok") {
          EXPECT_TRUE(failed_as_expected(got.outcome))
              << what << ": " << got.outcome << ", expected " << c.expect;
          continue;
        }
        ASSERT_EQ(got.outcome, "ok") << what;
        // The exemption covers only runs where the generic class did the work; a level's own class
        // must leave the gaps alone even in such a case.
        if (!(c.generic_writes_gaps && got.generic_class)) {
          EXPECT_TRUE(got.gaps_intact) << what << ": a channel gap was written";
        }
        EXPECT_EQ(got.packing_error, "") << what;
        for (size_t t = 0; t < got.values.size(); t++) {
          expect_values(got.values[t], reference.values[t], c.x86, t == 0 ? c.bound : no_bound,
                        what + " against generic, top " + std::to_string(t));
        }
      }
    }
  }
}

// Serves fixtures whose expected values differ by level. The part of the case name before the
// first '/' selects the level, so a case named "fma/x" runs at "fma" only. It runs with packing on
// and is compared with the oracle, not with the generic class.
void run_level_fixture(const std::string& name) {
  const std::vector<FixtureCase> cases = read_fixture(fixture_dir() + "/" + name + ".cases");
  ASSERT_FALSE(cases.empty()) << name << " has no cases";
  const std::vector<LayerLevel> levels = layer_levels();
  const std::vector<float> no_bound;
  for (const FixtureCase& c : cases) {
    SCOPED_TRACE("case " + c.name);
    const std::string level_name = c.name.substr(0, c.name.find('/'));
    const LayerLevel* level = nullptr;
    for (const LayerLevel& l : levels) {
      if (level_name == l.name)
        level = &l;
    }
    if (!level)
      continue;  // a level this processor lacks
    const RunResult got = run_case(c, *level, true);
    ASSERT_EQ(got.outcome, "ok");
    ASSERT_EQ(got.values.size(), c.tops.size());
    for (size_t t = 0; t < c.tops.size(); t++) {
      expect_values(got.values[t], c.tops[t], c.check, t == 0 ? c.bound : no_bound,
                    level_name + " against the oracle, top " + std::to_string(t));
    }
  }
}

// Expects a layer that is already loaded and uses the case's first bottom and first top. The
// comparison is stricter than within(): the sign of a zero and a NaN's payload count too. It stops
// at the first difference.
void expect_in_place_bits(Layer& layer, const FixtureCase& c) {
  const Shape& s = c.bottom_shapes[0];
  Mat blob = make_blob(s.dims, s.w, s.h, s.d, s.c, c.bottoms[0].data());
  ASSERT_EQ(layer.forward_in_place(blob, NetOptions()), 0);
  const std::vector<float> got = blob_values(blob);
  ASSERT_EQ(got.size(), c.tops[0].size());
  for (size_t i = 0; i < got.size(); i++) {
    ASSERT_EQ(std::memcmp(&got[i], &c.tops[0][i], 4), 0)
        << "value " << i << " of " << c.bottoms[0][i] << ": " << got[i] << ", rendered "
        << c.tops[0][i];
  }
}

// With allowed_ at 2, two requests are served and the third and later ones get null. The count
// keeps falling on refusals.
void* LimitedAllocator::allocate(size_t size) {
  if (allowed_-- <= 0)
    return nullptr;
  return aligned_heap_allocate(size);
}

void LimitedAllocator::deallocate(void* pointer) {
  aligned_heap_free(pointer);
}

void* SizeRecordingAllocator::allocate(size_t size) {
  sizes.push_back(size);
  return aligned_heap_allocate(size);
}

void SizeRecordingAllocator::deallocate(void* pointer) {
  aligned_heap_free(pointer);
}

namespace {
// The malloc hook is a plain function without a context argument, so it finds the live recorder
// through this pointer.
HeapSizeRecorder* g_heap_size_recorder = nullptr;
void* recording_malloc(size_t size) {
  if (g_heap_size_recorder)
    g_heap_size_recorder->sizes.push_back(size);
  return std::malloc(size);
}
}  // namespace

// The pointer is set before the hook so that the probe is recorded. aligned_heap_allocate asks
// malloc for more than the caller wanted; if 1000 bytes became a request for 1080, the overhead
// would be 80. Clearing the list then keeps the probe out of the test's sizes.
HeapSizeRecorder::HeapSizeRecorder() {
  g_heap_size_recorder = this;
  EXPECT_EQ(set_malloc_free_hook(&recording_malloc, &std::free), 0);
  aligned_heap_free(aligned_heap_allocate(1000));
  overhead_ = sizes.empty() ? 0 : sizes.back() - 1000;
  sizes.clear();
}

// Goes back to the standard functions, not to whatever hook was installed earlier.
HeapSizeRecorder::~HeapSizeRecorder() {
  set_malloc_free_hook(&std::malloc, &std::free);
  g_heap_size_recorder = nullptr;
}

// Gets the sizes by really creating blobs of these shapes, so Mat's own rounding is included.
// Partial tiles count as whole ones: K = 10 with tile_k = 4 gives (10 + 3) / 4 = 3. The sizes are
// in creation order, scratch before weights. The allocator is declared first so that it outlives
// the blobs that free through it.
std::vector<size_t> winograd_weight_storage(int tile_m,
                                            int tile_k,
                                            int B,
                                            int K,
                                            int M,
                                            int channels,
                                            size_t elemsize) {
  SizeRecordingAllocator made;
  Mat scratch, weights;
  scratch.create(tile_m * tile_k * B, 1, channels, elemsize, &made);
  weights.create(tile_m * tile_k, B, (K + tile_k - 1) / tile_k, (M + tile_m - 1) / tile_m, elemsize,
                 &made);
  return made.sizes;
}

// Works like winograd_weight_storage, in the order packed, scratch, sums. With `shared`, one
// scratch row serves all channels; otherwise each channel has its own. The sums have 4-byte
// elements whatever elemsize is.
std::vector<size_t> winograd_forward_storage(int tile_m,
                                             int tile_n,
                                             int tile_k,
                                             int B,
                                             int N,
                                             int K,
                                             int channels,
                                             bool shared,
                                             size_t elemsize) {
  SizeRecordingAllocator made;
  Mat packed, scratch, sums;
  packed.create(tile_n * tile_k, B, (K + tile_k - 1) / tile_k, (N + tile_n - 1) / tile_n, elemsize,
                &made);
  if (shared)
    scratch.create(tile_n * tile_k * B, elemsize, &made);
  else
    scratch.create(tile_n * tile_k * B, 1, channels, elemsize, &made);
  sums.create(tile_n * tile_m * B, 1, channels, 4u, &made);
  return made.sizes;
}

// Gives the sizes callers asked for, in request order, by taking the measured overhead off each
// malloc request. That holds for requests made through aligned_heap_allocate; a direct one smaller
// than the overhead would wrap around.
std::vector<size_t> heap_storage_sizes(const std::function<void()>& run) {
  HeapSizeRecorder heap;
  run();
  std::vector<size_t> sizes = heap.sizes;
  for (size_t& size : sizes)
    size -= heap.overhead();
  return sizes;
}

}  // namespace test
}  // namespace vexa
}  // namespace mirava
