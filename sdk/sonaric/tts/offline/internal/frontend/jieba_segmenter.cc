/*
 * Cuts Chinese text into words, with the dictionary first and a hidden Markov model second. Cut
 * and CutPos walk the range, give characters outside the segmentable block spans of their own and
 * hand each maximal run of the others to CutRun. That asks Route for the dictionary path, passes
 * on its longer words and collects its single characters, which HmmCut, or PosHmmCut in the tagged
 * cut, may join. CutForSearch adds shorter dictionary words to what Cut found. Initialize must
 * succeed first, since it stores the resource pointer that the steps read.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/jieba_segmenter.h"

#include <math.h>

#include <algorithm>
#include <array>
#include <limits>

#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"

namespace sonaric {

namespace {

// Score of a character for which a state has no emission. It is finite, so paths through an
// unknown character can still be compared, whereas negative infinity marks a state that no path
// reaches and that isfinite filters out.
constexpr double kMinLogProb = -3.14e100;
constexpr double kNegativeInfinity = -std::numeric_limits<double>::infinity();
// The numbers serve as indices into the HMM tables and as the position codes that PosHmmCut
// compares, so they must not be reordered.
enum HmmState : size_t { kB = 0, kE = 1, kM = 2, kS = 3 };
// Each state's admissible predecessors, in the order they are tried.
constexpr size_t kPredecessors[4][2] = {{kE, kS}, {kB, kM}, {kM, kB}, {kS, kE}};

bool IsSegmentable(uint32_t c) {
  return c >= 0x4E00 && c <= 0x9FD5;
}

int Fail(const char* message) {
  OFFLINE_TTS_LOG(kOfflineLogError, "%s", message);
  return -1;
}

}  // namespace

int JiebaSegmenter::Initialize(const ChineseResourcePack* resources) {
  // A zero total is refused because Route takes its logarithm, and subtracting log(0) would make
  // the scores infinite.
  if (!resources || !resources->IsLoaded() || resources->JiebaTotalFrequency() == 0)
    return Fail("Jieba segmenter resources are invalid");
  resources_ = resources;
  return 0;
}

// Works from the end of the run to its start, so score[i + length] is final when position i needs
// it. A word scores log(frequency) - log(total). With a total of 1000, a two-character word of
// frequency 50 scores about -3.0, while its two characters at frequency 100 each sum to about
// -4.6, so next becomes {2, 2}: the word is taken from position 0.
int JiebaSegmenter::Route(const std::string& text,
                          const std::vector<Utf8Codepoint>& code_points,
                          size_t a,
                          size_t b,
                          std::vector<size_t>* next) const {
  const size_t n = b - a;
  const double log_total = log(static_cast<double>(resources_->JiebaTotalFrequency()));
  std::vector<double> score(n + 1, kNegativeInfinity);
  next->assign(n + 1, 0);
  score[n] = 0;
  (*next)[n] = n;
  std::vector<std::pair<size_t, uint32_t>> candidates;
  for (size_t i = n; i-- > 0;) {
    // The query ends at b, and score has n + 1 entries, so a candidate's length must not exceed n
    // - i.
    if (!resources_->JiebaPrefixWords(text, code_points, a + i, b, &candidates))
      return Fail("failed to query Jieba dictionary candidates");
    // A character that starts no dictionary word still needs a way forward, so it becomes a
    // one-character candidate. Its frequency of 0 is scored as 1 below, which avoids log(0).
    if (candidates.empty())
      candidates.push_back({1, 0});
    for (const auto& candidate : candidates) {
      const size_t length = candidate.first;
      const double value =
          (log(candidate.second == 0 ? 1.0 : candidate.second) - log_total) + score[i + length];
      // On equal scores the candidate reaching further wins, so the result does not depend on the
      // order of the candidates.
      if (value > score[i] || (value == score[i] && (*next)[i] < i + length)) {
        score[i] = value;
        (*next)[i] = i + length;
      }
    }
  }
  // Drops the end sentinel, leaving one successor per character.
  next->resize(n);
  return 0;
}

// Viterbi search over the four states: column holds the best score of a path ending in each state,
// and back remembers the predecessor that gave it. The range must not be empty, because the last
// state is stored at n - 1. States B M E S over four characters give the spans [a, a + 3) and [a +
// 3, a + 4).
void JiebaSegmenter::HmmCut(const std::vector<Utf8Codepoint>& code_points,
                            size_t a,
                            size_t b,
                            std::vector<Span>* spans) const {
  const size_t n = b - a;
  // The index t is absolute in code_points here, so callers add a to their relative position.
  auto emission = [this, &code_points](size_t state, size_t t) {
    double value = 0;
    return resources_->HmmEmissionLogProb(state, code_points[t].codepoint, &value) ? value
                                                                                   : kMinLogProb;
  };
  std::vector<double> column(4);
  std::vector<std::array<uint8_t, 4>> back(n);
  for (size_t y = 0; y < 4; ++y)
    column[y] = resources_->HmmStartLogProb(y) + emission(y, a);
  for (size_t t = 1; t < n; ++t) {
    std::vector<double> next(4);
    for (size_t y = 0; y < 4; ++y) {
      double best = 0;
      size_t from = 0;
      bool first = true;
      for (size_t y0 : kPredecessors[y]) {
        const double s = resources_->HmmTransitionLogProb(y0, y) + column[y0] + emission(y, a + t);
        // The first predecessor is taken unconditionally, because the initial best of 0 is no real
        // score. A tie goes to the larger state number.
        if (first || s > best || (s == best && y0 > from)) {
          best = s;
          from = y0;
          first = false;
        }
      }
      next[y] = best;
      back[t][y] = static_cast<uint8_t>(from);
    }
    column = next;
  }
  std::vector<size_t> states(n);
  // A word cannot stop in state B or M, so the path may end in E or S alone; S wins a tie.
  states[n - 1] = column[kE] > column[kS] ? kE : kS;
  for (size_t t = n - 1; t > 0; --t)
    states[t - 1] = back[t][states[t]];
  size_t start = a;
  size_t emitted = a;
  for (size_t t = 0; t < n; ++t) {
    if (states[t] == kB) {
      start = a + t;
    } else if (states[t] == kE) {
      spans->push_back({start, a + t + 1});
      emitted = a + t + 1;
    } else if (states[t] == kS) {
      spans->push_back({a + t, a + t + 1});
      emitted = a + t + 1;
    }
  }
  if (emitted < b)
    spans->push_back({emitted, b});
}

// Viterbi search in which a state is a word position combined with a tag, so one path yields both
// the boundaries and the tags. To keep the many states affordable, each step computes the states
// that are reachable from the previous column and admitted for the character. It returns -1
// without logging on an empty range, an unusable state count or a path with no finite score.
int JiebaSegmenter::PosHmmCut(const std::vector<Utf8Codepoint>& code_points,
                              size_t a,
                              size_t b,
                              std::vector<PosWord>* words) const {
  const std::vector<JiebaPosState>& states = resources_->PosStates();
  const size_t count = states.size();
  const size_t n = b > a ? b - a : 0;
  // Predecessors are stored in 16 bits, which bounds the number of states.
  if (n == 0 || count == 0 || count > 65535)
    return -1;
  auto emission = [&states](size_t y, uint32_t c) {
    // The binary search needs the emissions sorted by code point; otherwise known characters would
    // fall to the floor score.
    const std::vector<HmmEmission>& list = states[y].emissions;  // ascending
    const auto found =
        std::lower_bound(list.begin(), list.end(), c,
                         [](const HmmEmission& e, uint32_t value) { return e.code_point < value; });
    return found != list.end() && found->code_point == c ? found->log_prob : kMinLogProb;
  };
  auto candidates = [this, count](uint32_t c, std::vector<bool>* allowed) {
    uint32_t first = 0;
    uint16_t number = 0;
    allowed->assign(count, false);
    // A character without a candidate list admits all states, leaving the choice to transitions
    // and scores.
    if (!resources_->PosCandidates(c, &first, &number)) {
      allowed->assign(count, true);
      return;
    }
    for (uint16_t i = 0; i < number; ++i)
      (*allowed)[resources_->pos_candidates()[first + i]] = true;
  };
  std::vector<double> column(count, kNegativeInfinity);
  // One row of count entries per character: entry t * count + y names the state before y at
  // character t.
  std::vector<uint16_t> back(count * n, 0);
  std::vector<bool> allowed;
  candidates(code_points[a].codepoint, &allowed);
  for (size_t y = 0; y < count; ++y) {
    if (allowed[y])
      column[y] = states[y].start_log_prob + emission(y, code_points[a].codepoint);
  }
  for (size_t t = 1; t < n; ++t) {
    const uint32_t c = code_points[a + t].codepoint;
    // Marks the states that have a transition from a state still alive in the previous column.
    std::vector<bool> expected(count, false);
    for (size_t y0 = 0; y0 < count; ++y0) {
      if (!isfinite(column[y0]))
        continue;
      for (const PosTransition& transition : states[y0].transitions)
        expected[transition.to] = true;
    }
    candidates(c, &allowed);
    std::vector<bool> compute(count, false);
    bool any = false;
    for (size_t y = 0; y < count; ++y)
      any |= (compute[y] = expected[y] && allowed[y]);
    // If the character's own candidates share no state with the reachable ones, the candidate list
    // is dropped and the reachable states are kept, so that the path can go on.
    if (!any) {
      compute = expected;
      for (size_t y = 0; y < count; ++y)
        any |= compute[y];
    }
    if (!any)
      compute.assign(count, true);
    // One sweep over the transitions of the finite states (ascending, so a
    // tie goes to the larger predecessor).
    std::vector<double> best(count, kNegativeInfinity);
    std::vector<size_t> from(count, 0);
    for (size_t y0 = 0; y0 < count; ++y0) {
      if (!isfinite(column[y0]))
        continue;
      for (const PosTransition& transition : states[y0].transitions) {
        const size_t y = transition.to;
        if (!compute[y])
          continue;
        const double s = column[y0] + transition.log_prob;
        // Best starts at negative infinity, so an infinite s would compare equal; the isfinite
        // test keeps it from being recorded as a predecessor. The emission is added later, since
        // it is the same for all predecessors of y.
        if (s > best[y] || (s == best[y] && isfinite(s))) {
          best[y] = s;
          from[y] = y0;
        }
      }
    }
    std::vector<double> next(count, kNegativeInfinity);
    for (size_t y = 0; y < count; ++y) {
      if (compute[y] && isfinite(best[y])) {
        next[y] = best[y] + emission(y, c);
        back[t * count + y] = static_cast<uint16_t>(from[y]);
      }
    }
    column = next;
  }
  size_t final_state = 0;
  for (size_t y = 1; y < count; ++y) {
    // With >= the larger state number wins a tie, as in the sweep above.
    if (column[y] >= column[final_state])
      final_state = y;
  }
  if (!isfinite(column[final_state]))
    return -1;
  std::vector<size_t> path(n);
  path[n - 1] = final_state;
  // Row t names the state at t - 1, so the path is filled in from its end.
  for (size_t t = n - 1; t > 0; --t)
    path[t - 1] = back[t * count + path[t]];
  size_t start = a;
  size_t emitted = a;
  for (size_t t = 0; t < n; ++t) {
    const JiebaPosState& state = states[path[t]];
    if (state.position == kB) {
      start = a + t;
    } else if (state.position == kE) {
      words->push_back({start, a + t + 1, state.tag});
      emitted = a + t + 1;
    } else if (state.position == kS) {
      words->push_back({a + t, a + t + 1, state.tag});
      emitted = a + t + 1;
    }
  }
  // The last state is not restricted to E or S, so characters can be left over. Positions S B M
  // emit [a, a + 1) in the loop, and [a + 1, a + 3) here with the tag of the state at the first
  // leftover character.
  if (emitted < b)
    words->push_back({emitted, b, states[path[emitted - a]].tag});
  return 0;
}

std::string JiebaSegmenter::TagOf(const std::string& text,
                                  const std::vector<Utf8Codepoint>& code_points,
                                  size_t begin,
                                  size_t end) const {
  std::string tag;
  return resources_->JiebaWordTag(text, code_points, begin, end, &tag) ? tag : std::string("x");
}

// Writes to words when tagged is true and to spans otherwise; the other pointer is not touched and
// may be null. For next = {1, 2, 4, 4, 5} the characters 0 and 1 are held back and resolved
// together once the word [2, 4) is met, and character 4 is resolved by the last flush. Output
// therefore stays in text order.
int JiebaSegmenter::CutRun(const std::string& text,
                           const std::vector<Utf8Codepoint>& code_points,
                           size_t a,
                           size_t b,
                           bool tagged,
                           std::vector<Span>* spans,
                           std::vector<PosWord>* words) const {
  std::vector<size_t> next;
  int result = Route(text, code_points, a, b, &next);
  if (result != 0)
    return result;
  const size_t n = b - a;
  size_t pending = n;  // start of the pending single characters (relative)
  auto flush = [&](size_t stop) -> int {
    // Pending equals n when nothing is held back, which is at or beyond any stop.
    if (pending >= stop)
      return 0;
    const size_t c = a + pending, d = a + stop;
    pending = n;
    // A lone character has nothing to join. If the whole stretch is a dictionary word, Route has
    // already weighed it against single characters and preferred those, so the model is not asked
    // to join them again.
    if (d - c == 1 || resources_->IsJiebaWord(text, code_points, c, d)) {
      for (size_t i = c; i < d; ++i) {
        if (tagged)
          words->push_back({i, i + 1, TagOf(text, code_points, i, i + 1)});
        else
          spans->push_back({i, i + 1});
      }
      return 0;
    }
    if (tagged)
      return PosHmmCut(code_points, c, d, words);
    HmmCut(code_points, c, d, spans);
    return 0;
  };
  for (size_t k = 0; k < n;) {
    const size_t e = next[k];
    // The step must move forward within the run; otherwise the loop would not end or would leave
    // the range.
    if (e <= k || e > n)
      return Fail(tagged ? "Jieba POS dictionary route is invalid"
                         : "Jieba dictionary route is invalid");
    if (e == k + 1) {
      if (pending == n)
        pending = k;
    } else {
      result = flush(k);
      if (result != 0)
        return result;
      if (tagged)
        words->push_back({a + k, a + e, TagOf(text, code_points, a + k, a + e)});
      else
        spans->push_back({a + k, a + e});
    }
    k = e;
  }
  return flush(n);
}

int JiebaSegmenter::Cut(const std::string& text,
                        const std::vector<Utf8Codepoint>& code_points,
                        size_t begin,
                        size_t end,
                        std::vector<Span>* spans) const {
  if (end < begin || !spans || end > code_points.size())
    return Fail("Jieba segmenter input range is invalid");
  spans->clear();
  if (!resources_)
    return Fail("Jieba segmenter is not initialized");
  for (size_t i = begin; i < end;) {
    if (!IsSegmentable(code_points[i].codepoint)) {
      spans->push_back({i, i + 1});
      ++i;
      continue;
    }
    size_t j = i;
    while (j < end && IsSegmentable(code_points[j].codepoint))
      ++j;
    const int result = CutRun(text, code_points, i, j, false, spans, nullptr);
    // Earlier runs have already written their spans, so a failure empties the output instead of
    // leaving half a cut.
    if (result != 0) {
      spans->clear();
      return result;
    }
    i = j;
  }
  return 0;
}

int JiebaSegmenter::CutPos(const std::string& text,
                           const std::vector<Utf8Codepoint>& code_points,
                           size_t begin,
                           size_t end,
                           std::vector<PosWord>* words) const {
  if (end < begin || !words || end > code_points.size())
    return Fail("Jieba POS segmenter input range is invalid");
  words->clear();
  // The tagged cut needs the part-of-speech states as well, which Initialize does not check.
  if (!resources_ || resources_->PosStates().empty())
    return Fail("Jieba POS segmenter is not initialized");
  for (size_t i = begin; i < end;) {
    if (!IsSegmentable(code_points[i].codepoint)) {
      words->push_back({i, i + 1, "x"});
      ++i;
      continue;
    }
    size_t j = i;
    while (j < end && IsSegmentable(code_points[j].codepoint))
      ++j;
    const int result = CutRun(text, code_points, i, j, true, nullptr, words);
    if (result != 0) {
      words->clear();
      return result;
    }
    i = j;
  }
  return 0;
}

// Yields overlapping spans: the dictionary words of two, then three characters inside a word,
// followed by the word itself. For a word [0, 4) it tries [0, 2), [1, 3), [2, 4), [0, 3) and [1,
// 4), then adds [0, 4) unconditionally.
int JiebaSegmenter::CutForSearch(const std::string& text,
                                 const std::vector<Utf8Codepoint>& code_points,
                                 size_t begin,
                                 size_t end,
                                 std::vector<Span>* spans) const {
  if (!spans)
    return -1;
  std::vector<Span> cut;
  if (Cut(text, code_points, begin, end, &cut) != 0)
    return -1;
  spans->clear();
  for (const Span& span : cut) {
    const size_t length = span.second - span.first;
    for (size_t width : {2, 3}) {
      // A word of exactly this width is skipped, because it would be found again as itself and
      // appear twice.
      if (length <= width)
        continue;
      for (size_t i = span.first; i + width <= span.second; ++i) {
        if (resources_->IsJiebaWord(text, code_points, i, i + width))
          spans->push_back({i, i + width});
      }
    }
    spans->push_back(span);
  }
  return 0;
}

}  // namespace sonaric
