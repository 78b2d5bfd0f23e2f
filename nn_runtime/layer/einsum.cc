/*
 * Evaluates an index equation by direct summation. load_param splits the equation into lhs_tokens
 * and rhs_token; forward then binds letters to extents taken from the operands' axes, creates the
 * top, and for each output position fixes the first R letters in an EinsumWalk and lets it sum
 * over the rest. The walk is local to one forward call, so the layer is not written there.
 * load_param must have succeeded first, because its letter checks keep the walk's index arrays in
 * range.
 */
#include "nn_runtime/layer/einsum.h"

#include <algorithm>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

namespace {

// One slot per letter i to x. load_param refuses other left-side letters, so letter minus 'i'
// stays within 0 to 15.
constexpr int kLetters = 16;

// Extents of an operand's axes, outermost first (c, d, h, w by rank).
std::vector<int> einsum_axes(const Mat& m) {
  switch (m.dims) {
    case 1:
      return {m.w};
    case 2:
      return {m.h, m.w};
    case 3:
      return {m.c, m.h, m.w};
    case 4:
      return {m.c, m.d, m.h, m.w};
    default:
      return {};
  }
}

// The element of `m` at the indices of `token`'s letters (0 for a rank
// outside 1 to 4).
float einsum_element(const Mat& m, const std::string& token, const int* index) {
  const float* data = static_cast<const float*>(m.data);
  // Maps a token position to the current value of its letter: for token "kj", position 0 reads
  // index[2] and position 1 reads index[1].
  auto at = [&](int position) { return index[token[position] - 'i']; };
  switch (m.dims) {
    case 1:
      return data[at(0)];
    case 2:
      return data[static_cast<size_t>(at(0)) * m.w + at(1)];
    case 3:
      // Channels lie cstep elements apart, which can be more than w·h, so the channel index is
      // scaled apart from the rows.
      return data[m.cstep * at(0) + static_cast<size_t>(at(1)) * m.w + at(2)];
    case 4:
      return data[m.cstep * at(0) + (static_cast<size_t>(at(1)) * m.h + at(2)) * m.w + at(3)];
    default:
      return 0.f;
  }
}

// Summation state of one forward call. The operands and tokens are borrowed and must outlive it;
// `letters` is one past the highest letter bound to an axis, and a letter below it that no operand
// uses keeps extent 1 and runs once.
struct EinsumWalk {
  const std::vector<Mat>* operands;
  const std::vector<std::string>* tokens;
  int letters;
  int extents[kLetters];
  int index[kLetters];

  // S(n): letters n and above summed, lowest letter outermost.
  float sum_from(int n) {
    // Every letter is fixed here, so one element per operand is multiplied. The loop counts
    // operands, not tokens, so spare tokens are ignored.
    if (n == letters) {
      float product = 1.f;
      for (size_t b = 0; b < operands->size(); b++)
        product *= einsum_element((*operands)[b], (*tokens)[b], index);
      return product;
    }
    float sum = 0.f;
    // For "ik,kj->ij" the caller fixes i and j, and sum_from(2) runs k over its extent, adding
    // a[i,k] · b[k,j].
    for (index[n] = 0; index[n] < extents[n]; index[n]++)
      sum += sum_from(n + 1);
    index[n] = 0;
    return sum;
  }
};

}  // namespace

Einsum::Einsum() {
  single_blob_io = false;
  supports_in_place = false;
}

Einsum::~Einsum() = default;

int Einsum::load_param(const ParamDict& pd) {
  const Mat equation = pd.get_array(0, Mat());
  std::string text;
  if (!equation.empty()) {
    const int* chars = static_cast<const int*>(equation.data);
    for (int i = 0; i < equation.w; i++)
      text.push_back(static_cast<char>(chars[i] & 0xff));
  }
  // Cleared first so that a repeated load does not append to the tokens of an earlier one.
  lhs_tokens.clear();
  rhs_token.clear();
  // The trace has no arrow to split at. It is stored as a right side without left tokens, the pair
  // forward tests for; "->ii" ends in the same state.
  if (text == "ii") {
    rhs_token = "ii";
    return 0;
  }
  const size_t arrow = text.find("->");
  if (arrow == std::string::npos) {
    vexa_log(kLogError, "invalid equation %s", text.c_str());
    return -1;
  }
  const std::string lhs = text.substr(0, arrow);
  size_t start = 0;
  // Splits at commas and drops empty pieces: "ik,kj" and "ik,,kj" both give "ik" and "kj".
  while (start <= lhs.size()) {
    const size_t comma = lhs.find(',', start);
    const size_t end = comma == std::string::npos ? lhs.size() : comma;
    if (end > start)
      lhs_tokens.push_back(lhs.substr(start, end - start));
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  rhs_token = text.substr(arrow + 2);
  for (char c : rhs_token) {
    if (c < 'i' || c > 'l') {
      vexa_log(kLogError, "invalid rhs_token %s", rhs_token.c_str());
      return -1;
    }
  }
  // An output of no axis or more than four has no blob to go to.
  if (rhs_token.empty() || rhs_token.size() > 4) {
    vexa_log(kLogError, "invalid rhs_token %s", rhs_token.c_str());
    return -1;
  }
  for (const std::string& token : lhs_tokens) {
    for (char c : token) {
      if (c < 'i' || c > 'x') {
        vexa_log(kLogError, "invalid lhs_token %s", token.c_str());
        return -1;
      }
    }
  }
  return 0;
}

int Einsum::forward(const std::vector<Mat>& bottom_blobs,
                    std::vector<Mat>& top_blobs,
                    const NetOptions& opt) const {
  if (bottom_blobs.empty() || top_blobs.empty()) {
    vexa_log(kLogError, "Einsum %s: needs an operand and a top", name.c_str());
    return -1;
  }
  for (const Mat& m : bottom_blobs) {
    if (m.elemsize != 4u || m.packing != 1) {
      vexa_log(kLogError, "Einsum %s: operands must be plain fp32 blobs", name.c_str());
      return -1;
    }
  }
  Mat& top = top_blobs[0];
  if (lhs_tokens.empty() && rhs_token == "ii") {
    const Mat& a = bottom_blobs[0];
    // Rows of w elements: element (r, r) of every row exists while w >= h.
    if (a.w < a.h) {
      vexa_log(kLogError, "Einsum %s: the trace of %d rows needs as many columns, not %d",
               name.c_str(), a.h, a.w);
      return -1;
    }
    top.create(1, 4u, opt.blob_alloc);
    if (top.empty())
      return -100;
    const float* data = static_cast<const float*>(a.data);
    float sum = 0.f;
    for (int r = 0; r < a.h; r++)
      sum += data[static_cast<size_t>(r) * a.w + r];
    static_cast<float*>(top.data)[0] = sum;
    return 0;
  }
  if (bottom_blobs.size() > lhs_tokens.size()) {
    vexa_log(kLogError, "Einsum %s: %zu bottoms for %zu tokens", name.c_str(), bottom_blobs.size(),
             lhs_tokens.size());
    return -1;
  }
  EinsumWalk walk;
  walk.operands = &bottom_blobs;
  walk.tokens = &lhs_tokens;
  walk.letters = 0;
  bool assigned[kLetters] = {};
  // Extent 1 and index 0 let a letter that no operand binds run once without changing the sum.
  for (int n = 0; n < kLetters; n++) {
    walk.extents[n] = 1;
    walk.index[n] = 0;
  }
  for (size_t b = 0; b < bottom_blobs.size(); b++) {
    const std::vector<int> axes = einsum_axes(bottom_blobs[b]);
    const std::string& token = lhs_tokens[b];
    // Guards token[p] below and the positions einsum_element reads. A longer token passes, and its
    // surplus letters are neither bound nor read.
    if (token.size() < axes.size()) {
      vexa_log(kLogError, "Einsum %s: token %s is shorter than its operand's rank %zu",
               name.c_str(), token.c_str(), axes.size());
      return -1;
    }
    for (size_t p = 0; p < axes.size(); p++) {
      const int letter = token[p] - 'i';
      // One letter over axes of different extents would index past the
      // shorter one.
      if (assigned[letter] && walk.extents[letter] != axes[p]) {
        vexa_log(kLogError, "Einsum %s: letter %c has extents %d and %d", name.c_str(), token[p],
                 walk.extents[letter], axes[p]);
        return -1;
      }
      // For "ik,kj" with operands of 2 rows by 3 columns and 3 by 4, i gets 2, k gets 3 and j gets
      // 4; `letters` ends at 3 because k sits in slot 2.
      assigned[letter] = true;
      walk.extents[letter] = axes[p];
      walk.letters = std::max(walk.letters, letter + 1);
    }
  }
  const int R = static_cast<int>(rhs_token.size());
  // sum_from(R) stops only when n equals `letters`, so starting above it would recurse past the
  // end of the arrays.
  if (R > walk.letters) {
    vexa_log(kLogError, "Einsum %s: %d output axes over %d letters", name.c_str(), R, walk.letters);
    return -1;
  }
  const int* e = walk.extents;
  // create takes the innermost extent first, hence the reversed order that makes letter i the
  // outermost axis.
  switch (R) {
    case 1:
      top.create(e[0], 4u, opt.blob_alloc);
      break;
    case 2:
      top.create(e[1], e[0], 4u, opt.blob_alloc);
      break;
    case 3:
      top.create(e[2], e[1], e[0], 4u, opt.blob_alloc);
      break;
    default:
      top.create(e[3], e[2], e[1], e[0], 4u, opt.blob_alloc);
      break;
  }
  if (top.empty())
    return -100;
  // Output positions in row-major order, the first R letters outermost
  // first; the channels of a rank-3 or rank-4 output are cstep apart.
  const int extent0 = e[0];
  const size_t inner =
      static_cast<size_t>(R >= 2 ? e[1] : 1) * (R >= 3 ? e[2] : 1) * (R >= 4 ? e[3] : 1);
  float* out = static_cast<float*>(top.data);
  for (int i0 = 0; i0 < extent0; i0++) {
    float* row = R >= 3 ? out + top.cstep * i0 : out + inner * i0;
    for (size_t rest = 0; rest < inner; rest++) {
      walk.index[0] = i0;
      size_t r = rest;
      // Decodes `rest` into letter values, innermost first: with R = 3, e[1] = 3 and e[2] = 4,
      // rest 7 gives index[2] = 3 and index[1] = 1.
      for (int n = R - 1; n >= 1; n--) {
        walk.index[n] = static_cast<int>(r % e[n]);
        r /= e[n];
      }
      row[rest] = walk.sum_from(R);
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
