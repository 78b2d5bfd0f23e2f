// TextPattern: the regular expressions of the text frontend, matched with a
// fixed amount of stack.
//
//   static const TextPattern* digits = new TextPattern("([0-9]+)年");
//   TextMatch match;
//   if (digits->Search(text, &match)) Use(match.Group(text, 1));
//
// The dialect is the part of ECMAScript that the normalisers and the
// language runs are written in, over bytes: literals, ".", bracket classes
// with ranges and negation, \d \D \s \S \w \W, groups ("(", "(?:", "(?=",
// "(?!"), alternation, the quantifiers ? * + {n} {n,} {n,m} (greedy, or
// lazy with a trailing "?"), "^" and "$" at the subject's ends, \b \B and
// the back references \1 to \9. A multi-byte character is its bytes, so a
// multi-byte character never stands in a bracket class (write an
// alternation). |ignore_case| folds the ASCII letters. A match is the one
// the standard library's ECMAScript engine finds: the leftmost start, and
// there the first success with alternatives and repetitions tried in
// priority order; a back reference to a group that took no part fails, as
// it does there.
//
// Departure from the documented behaviour: the normalisers' rules and the
// language runs' protected patterns were described as regular expressions
// of the standard ECMAScript dialect, the one the standard library's
// std::regex compiles. Here they are TextPatterns: that dialect as far as
// the rules use it, over bytes, with the same matches; a bracket class that
// holds multi-byte characters is written as an alternation ("[日号]" as
// "(?:日|号)", "[多余几+]" likewise), since a class here matches one byte.
// Why: the
// standard library's engine recurses once per character that a repetition
// takes, so a run of a few hundred digits needs hundreds of KiB of stack,
// more than the small stacks of the threads that read text, and the
// process crashed. This matcher keeps its backtracking points in a vector
// on the heap; its stack use does not depend on the text.
//
// Deep backtracking. A backtracking matcher may try one state (an
// instruction at a position) many times: "\d+(?:\.\d+){2,}" over a run of
// digits takes the run, gives it back byte by byte, and does so again from
// every start inside the run, which costs time quadratic in the run's
// length. So a search runs plainly only while it has taken fewer than
// kPlainBranchesPerByte branch points per byte of its subject (what ordinary
// text needs by far); past that it records every branch point (a split at a
// position) it takes and drops a thread that comes to one already recorded.
// That state was tried and failed: a thread never moves backwards and every
// repetition takes at least a byte a turn, so no thread comes back to a state
// it came from, and without back references whether a state leads to a
// match depends on its instruction and position alone. The search thus finds
// the same match with the same groups, taking each branch point at most once
// per position: time and memory linear in the subject's length (one bit per
// branch point and byte). Two kinds of state are never recorded, and bound
// their work otherwise: those inside a lookahead (it stops at its first
// success, so not all it tried has failed; the frontend's lookaheads read one
// byte), and all of a pattern with a back reference (what the reference takes
// depends on its group; the frontend's one such pattern repeats nothing
// without bound).
//
// Errors: a pattern outside the dialect, or one that repeats something that
// can match nothing, is logged when compiled and never matches; ok() tells.
// Threads: a compiled pattern is immutable; any number of threads may match
// with it at once.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_TEXT_TEXT_PATTERN_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_TEXT_TEXT_PATTERN_H_

#include <stddef.h>
#include <stdint.h>

#include <bitset>
#include <string>
#include <string_view>
#include <vector>

namespace sonaric {

// The groups of one match; group 0 is the whole match. Offsets are bytes
// into the subject that was matched.
class TextMatch {
 public:
  static constexpr size_t kNoPosition = static_cast<size_t>(-1);

  size_t group_count() const { return bounds_.size() / 2; }
  // False for a group that took no part (or that does not exist).
  bool Matched(size_t group) const {
    return group < group_count() && bounds_[2 * group] != kNoPosition &&
           bounds_[2 * group + 1] != kNoPosition;
  }
  size_t Begin(size_t group) const { return Matched(group) ? bounds_[2 * group] : kNoPosition; }
  size_t End(size_t group) const { return Matched(group) ? bounds_[2 * group + 1] : kNoPosition; }
  size_t Length(size_t group) const { return Matched(group) ? End(group) - Begin(group) : 0; }
  // The text of |group| in |subject|, empty when it took no part.
  std::string_view Group(std::string_view subject, size_t group) const {
    return Matched(group) ? subject.substr(Begin(group), Length(group)) : std::string_view();
  }

 private:
  friend class TextPattern;
  std::vector<size_t> bounds_;  // begin and end per group
};

class TextPattern {
 public:
  explicit TextPattern(std::string_view pattern, bool ignore_case = false);
  ~TextPattern();

  TextPattern(const TextPattern&) = delete;
  TextPattern& operator=(const TextPattern&) = delete;

  bool ok() const { return ok_; }
  const std::string& source() const { return source_; }
  bool ignore_case() const { return ignore_case_; }
  // Capturing groups, group 0 not counted.
  size_t capture_count() const { return capture_count_; }

  // The leftmost match in |subject|, which is a subject of its own: "^"
  // matches at its start and "\b" there sees no byte before it. False when
  // there is none (|match| is then unspecified).
  bool Search(std::string_view subject, TextMatch* match) const;
  // A match that starts at the start of |subject|.
  bool MatchPrefix(std::string_view subject, TextMatch* match) const;

  // Branch points a search takes per byte of its subject before it records
  // them: twice the most that ordinary text takes with the frontend's
  // patterns (17 a byte, on a short subject, across the frontend's tests and
  // benchmark texts), so that such text never pays for a record.
  static constexpr size_t kPlainBranchesPerByte = 32;
  // For tests: the allowance above for every search from now on (0: record
  // from the first branch point; SIZE_MAX: never record). Not for use while
  // other threads match.
  static void SetPlainBranchesPerByteForTesting(size_t branches);
  // For tests: the branch points that the calling thread's last search or
  // anchored match took.
  static size_t LastBranchesTakenForTesting();

 private:
  enum class Op : uint8_t;
  struct Instruction;
  struct Backtrack;
  class Record;
  class Compiler;

  // Runs the program from |pc| at |position|; true on reaching its match
  // instruction, with |slots| holding the groups. Uses |stack| above its
  // current size and leaves what it pushed there. |record| is the search's
  // record of branch points, null inside a lookahead.
  bool Run(int32_t pc,
           size_t position,
           std::string_view subject,
           std::vector<size_t>* slots,
           std::vector<Backtrack>* stack,
           Record* record) const;
  bool MatchAt(size_t start,
               std::string_view subject,
               std::vector<size_t>* slots,
               std::vector<Backtrack>* stack,
               Record* record) const;

  std::string source_;
  bool ignore_case_ = false;
  bool ok_ = false;
  size_t capture_count_ = 0;
  // Splits outside lookaheads, numbered for the record.
  size_t branch_count_ = 0;
  bool has_back_reference_ = false;
  std::vector<Instruction> program_;
  std::vector<std::bitset<256>> classes_;
  // The bytes a match that starts after the subject's first byte can begin
  // with; |can_start_empty| when such a match may begin with an assertion or
  // take nothing, so that every position must be tried.
  std::bitset<256> first_bytes_;
  bool can_start_empty_ = true;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_TEXT_TEXT_PATTERN_H_
