/*
 * Compiles a small regular expression dialect into a flat program and runs it by backtracking over
 * bytes. The constructor has Compiler parse the pattern into a node tree, derive from it the bytes
 * a match can start with, and write the instructions. Search and MatchPrefix hand that program to
 * Run, which keeps its backtracking points in a vector. A Record counts the branch points a search
 * takes and, past an allowance, remembers each split and position so that the same work is not
 * repeated. A pattern that fails to compile is logged and matches nothing.
 */
#include "sdk/sonaric/tts/offline/internal/text/text_pattern.h"

#include <stdint.h>

#include <atomic>
#include <utility>

#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"

namespace sonaric {

namespace {

// Bounds that keep a compiled pattern small; the frontend's patterns stay far
// below them.
constexpr int kMaxNesting = 32;
// Applies to each number in braces. Bodies are written out as copies, so nested counts multiply:
// (?:a{100}){100} gives 10000 byte instructions.
constexpr int32_t kMaxRepeatCount = 100;
constexpr size_t kMaxProgramSize = 100000;

// Read once when a Record is built, so a change takes effect with the next search, not in one
// under way.
std::atomic<size_t> g_plain_branches_per_byte{TextPattern::kPlainBranchesPerByte};
// Set when a Record is destroyed. A call that returns before building one leaves the earlier
// value.
thread_local size_t g_last_branches_taken = 0;

// Bytes from 0x80 up are never word bytes, so \b and \w treat a non-ASCII letter in UTF-8 as a
// non-word character.
bool IsWordByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Bytes other than ASCII capitals come back unchanged. AddLiteral relies on this: a byte whose
// lower and upper forms are equal is no letter.
unsigned char LowerAscii(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

unsigned char UpperAscii(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// The sets of \d, \s and \w, as the "C" locale classes them.
std::bitset<256> ClassEscapeSet(char kind) {
  std::bitset<256> set;
  switch (kind) {
    case 'd':
    case 'D':
      for (int c = '0'; c <= '9'; ++c)
        set.set(static_cast<size_t>(c));
      break;
    case 's':
    case 'S':
      // 9 to 13 are tab, line feed, vertical tab, form feed and carriage return.
      for (int c = 9; c <= 13; ++c)
        set.set(static_cast<size_t>(c));
      set.set(' ');
      break;
    default:  // w, W
      for (int c = 0; c < 256; ++c) {
        if (IsWordByte(static_cast<unsigned char>(c)))
          set.set(static_cast<size_t>(c));
      }
      break;
  }
  // The complement runs over all 256 values, so \D, \S and \W also take bytes from 0x80 up, one
  // byte of a UTF-8 sequence at a time.
  if (kind == 'D' || kind == 'S' || kind == 'W')
    set.flip();
  return set;
}

bool IsClassEscape(char c) {
  return c == 'd' || c == 'D' || c == 's' || c == 'S' || c == 'w' || c == 'W';
}

// The byte of a control escape (\t, \n, \v, \f, \r), or -1.
int ControlEscape(char c) {
  switch (c) {
    case 't':
      return '\t';
    case 'n':
      return '\n';
    case 'v':
      return '\v';
    case 'f':
      return '\f';
    case 'r':
      return '\r';
    default:
      return -1;
  }
}

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

enum class TextPattern::Op : uint8_t {
  kByte,           // |byte|
  kClass,          // a byte of classes_[x]
  kSplit,          // go on at x; on failure at y
  kJump,           // go on at x
  kSave,           // slot x takes the position
  kBegin,          // the subject's start
  kEnd,            // the subject's end
  kWordBoundary,   // \b, or \B when |negate|
  kLookahead,      // the program at x matches here (or not, when |negate|); go on at y
  kBackReference,  // the text of group x again
  kMatch,
};

// The targets in x and y are absolute indices into program_. The brace lists passed to Emit fill
// the fields in this order up to y and leave branch at -1, so a field inserted before branch would
// shift their values.
struct TextPattern::Instruction {
  Op op = Op::kMatch;
  bool negate = false;
  bool captures = false;  // kLookahead: its program sets groups
  unsigned char byte = 0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t branch = -1;  // kSplit outside a lookahead: its number in the record
};

// A point to go back to: a thread to resume at |pc| and |position|, or (with
// |slot| >= 0) a group bound to put back to |position| on the way.
struct TextPattern::Backtrack {
  // Not used when |slot| is set; such points are pushed with 0.
  int32_t pc;
  int32_t slot;
  size_t position;
};

// The branch points one search has taken, and once it has taken more than
// its allowance, which of them (a split at a position) it took.
class TextPattern::Record {
 public:
  // There is one position more than there are bytes, because a split can also be taken at the
  // subject's end.
  Record(const TextPattern& pattern, size_t subject_size)
      : branch_count_(pattern.branch_count_), positions_(subject_size + 1) {
    // The allowance grows with the subject: 8 per byte and a 99-byte subject give 800. The
    // division keeps the product from wrapping; where it would wrap, the allowance stays SIZE_MAX.
    const size_t per_byte = g_plain_branches_per_byte.load(std::memory_order_relaxed);
    // What a back reference takes depends on its group: such a pattern's
    // states are never recorded.
    if (!pattern.has_back_reference_ && per_byte <= SIZE_MAX / positions_)
      allowance_ = per_byte * positions_;
  }
  // Runs however the search ends, so the count is published on the early return of a match as
  // well.
  ~Record() { g_last_branches_taken = taken_; }

  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // Counts a branch point taken; true when it was taken before, once the
  // record runs, so that the thread may be dropped.
  bool TakenBefore(int32_t branch, size_t position) {
    // Counted whether or not the record runs, so LastBranchesTakenForTesting reports all numbered
    // splits.
    ++taken_;
    // An empty table means that the record is not running yet. The plain phase costs only a
    // counter, and short or easy searches never allocate the table.
    if (tried_.empty()) {
      if (taken_ <= allowance_)
        return false;
      // One bit per pair, rounded up to whole words: 10 positions and 7 branches need 70 bits,
      // hence 2 words. Points taken earlier are not in the table, so such a state may be run once
      // more; that costs time but does not change the result.
      tried_.assign((positions_ * branch_count_ + 63) / 64, 0);
    }
    const size_t bit = position * branch_count_ + static_cast<size_t>(branch);
    uint64_t& word = tried_[bit / 64];
    const uint64_t mask = uint64_t{1} << (bit % 64);
    const bool before = (word & mask) != 0;
    word |= mask;
    return before;
  }

 private:
  const size_t branch_count_;
  const size_t positions_;
  size_t allowance_ = SIZE_MAX;
  size_t taken_ = 0;
  std::vector<uint64_t> tried_;  // bit position * branch_count_ + branch
};

// Parses a pattern into a tree, then writes the program of the tree.
class TextPattern::Compiler {
 public:
  Compiler(std::string_view pattern, bool ignore_case, TextPattern* out)
      : pattern_(pattern), ignore_case_(ignore_case), out_(out) {}

  // The order matters: the whole pattern is parsed first, because FirstOf and EmitNode walk the
  // finished tree and the classes collected with it.
  bool Compile() {
    const int32_t root = ParseAlternation(0);
    if (root < 0)
      return false;
    // ParseAlternation stops at the end or at a ")" that no open group claimed, so anything left
    // over starts with that ")".
    if (position_ < pattern_.size())
      return Fail("unmatched )");
    out_->capture_count_ = static_cast<size_t>(capture_count_);
    const First first = FirstOf(root);
    out_->first_bytes_ = first.bytes;
    out_->can_start_empty_ = first.empty;
    // Slots 0 and 1 hold the bounds of the whole match, which is why group n uses slots 2n and 2n
    // + 1.
    Emit({Op::kSave, false, false, 0, 0, 0});
    EmitNode(root);
    Emit({Op::kSave, false, false, 0, 1, 0});
    Emit({Op::kMatch, false, false, 0, 0, 0});
    if (out_->program_.size() > kMaxProgramSize)
      return Fail("pattern too large");
    return true;
  }

  // Null until something fails. The offset is where parsing stood at that moment; for "pattern too
  // large" it is the pattern's end.
  const char* error() const { return error_; }
  size_t error_offset() const { return position_; }

 private:
  // Children are indices into nodes_ rather than pointers, so they stay valid while the vector
  // grows during parsing.
  struct Node {
    enum Kind : uint8_t {
      kEmpty,
      kByte,
      kClass,
      kSequence,
      kAlternation,
      kCapture,
      kLookahead,
      kRepeat,
      kBegin,
      kEnd,
      kWordBoundary,
      kBackReference,
    };
    Kind kind = kEmpty;
    unsigned char byte = 0;
    bool negate = false;
    bool greedy = true;
    int32_t value = 0;  // class index, group number
    int32_t min = 0;
    int32_t max = 0;  // -1: no bound
    std::vector<int32_t> children;
  };

  // When |empty| is set a match may succeed without taking a byte, so |bytes| alone cannot rule a
  // start out.
  struct First {
    std::bitset<256> bytes;
    bool empty = false;
  };

  // Keeps the first message, which is the one nearest to the cause.
  bool Fail(const char* error) {
    if (!error_)
      error_ = error;
    return false;
  }
  int32_t FailNode(const char* error) {
    Fail(error);
    return -1;
  }

  bool AtEnd() const { return position_ >= pattern_.size(); }
  // Past the end this gives '\0', the same as a NUL byte inside the pattern. Callers that must
  // tell the two apart also ask AtEnd.
  char Peek(size_t ahead = 0) const {
    return position_ + ahead < pattern_.size() ? pattern_[position_ + ahead] : '\0';
  }

  int32_t Add(Node node) {
    nodes_.push_back(std::move(node));
    return static_cast<int32_t>(nodes_.size() - 1);
  }
  // The node keeps the index of its set in classes_, which EmitNode later copies into x of the
  // kClass instruction.
  int32_t AddClass(std::bitset<256> set) {
    out_->classes_.push_back(set);
    Node node;
    node.kind = Node::kClass;
    node.value = static_cast<int32_t>(out_->classes_.size() - 1);
    return Add(std::move(node));
  }
  // A literal byte; a letter matches both cases when the pattern ignores case.
  int32_t AddLiteral(unsigned char byte) {
    // With case ignored, "k" becomes the class of k and K, while "7" has equal forms and stays a
    // plain byte.
    if (ignore_case_ && LowerAscii(byte) != UpperAscii(byte)) {
      std::bitset<256> set;
      set.set(LowerAscii(byte));
      set.set(UpperAscii(byte));
      return AddClass(set);
    }
    Node node;
    node.kind = Node::kByte;
    node.byte = byte;
    return Add(std::move(node));
  }

  // Each group adds one to |depth|, which bounds the recursion here and in the later walks over
  // the tree. The pattern itself is depth 0, so 32 nested groups pass and the 33rd fails.
  int32_t ParseAlternation(int depth) {
    if (depth > kMaxNesting)
      return FailNode("groups nested too deeply");
    Node alternation;
    alternation.kind = Node::kAlternation;
    for (;;) {
      const int32_t branch = ParseSequence(depth);
      if (branch < 0)
        return -1;
      alternation.children.push_back(branch);
      if (Peek() != '|' || AtEnd())
        break;
      ++position_;
    }
    if (alternation.children.size() == 1)
      return alternation.children[0];
    return Add(std::move(alternation));
  }

  int32_t ParseSequence(int depth) {
    Node sequence;
    sequence.kind = Node::kSequence;
    // The ")" is left in place: ParseGroup takes it for its group, and Compile reports it when no
    // group is open.
    while (!AtEnd() && Peek() != '|' && Peek() != ')') {
      const int32_t term = ParseTerm(depth);
      if (term < 0)
        return -1;
      sequence.children.push_back(term);
    }
    // An empty branch, as in "a|" or "()", still needs a node, so that it counts as a choice that
    // takes nothing.
    if (sequence.children.empty())
      return Add(Node());
    if (sequence.children.size() == 1)
      return sequence.children[0];
    return Add(std::move(sequence));
  }

  // An assertion, or an atom with its quantifier.
  int32_t ParseTerm(int depth) {
    const char c = Peek();
    Node assertion;
    if (c == '^') {
      assertion.kind = Node::kBegin;
    } else if (c == '$') {
      assertion.kind = Node::kEnd;
    } else if (c == '\\' && (Peek(1) == 'b' || Peek(1) == 'B')) {
      assertion.kind = Node::kWordBoundary;
      assertion.negate = Peek(1) == 'B';
      // Steps over the backslash; the shared step below takes the letter, or the "^" or "$".
      ++position_;
    }
    if (assertion.kind != Node::kEmpty) {
      ++position_;
      if (IsQuantifierStart(Peek()))
        return FailNode("nothing to repeat");
      return Add(std::move(assertion));
    }
    // ParseGroup clears this for a lookahead, which takes no text and so may not be repeated.
    bool quantifiable = true;
    const int32_t atom = ParseAtom(depth, &quantifiable);
    if (atom < 0)
      return -1;
    if (!IsQuantifierStart(Peek()))
      return atom;
    if (!quantifiable)
      return FailNode("nothing to repeat");
    Node repeat;
    repeat.kind = Node::kRepeat;
    if (!ParseQuantifier(&repeat.min, &repeat.max))
      return -1;
    if (Peek() == '?') {
      repeat.greedy = false;
      ++position_;
    }
    if (IsQuantifierStart(Peek()))
      return FailNode("nothing to repeat");
    // A repetition whose body can take nothing would need the empty-check
    // rules of ECMAScript; no pattern of ours needs them.
    if (repeat.max != 1 && CanMatchEmpty(atom))
      return FailNode("repetition of something that can match nothing");
    // From here on an unbounded body takes at least one byte per round. The loop that EmitRepeat
    // writes therefore ends, and a thread cannot come back to the same split at the same position,
    // which Record depends on when it drops threads.
    repeat.children.push_back(atom);
    return Add(std::move(repeat));
  }

  static bool IsQuantifierStart(char c) { return c == '*' || c == '+' || c == '?' || c == '{'; }

  bool ParseNumber(int32_t* value) {
    if (!(Peek() >= '0' && Peek() <= '9'))
      return Fail("bad repetition count");
    int32_t number = 0;
    // The limit is checked after each digit, before the next multiplication, so the number cannot
    // overflow: "999" fails at its third digit.
    while (Peek() >= '0' && Peek() <= '9') {
      number = number * 10 + (Peek() - '0');
      if (number > kMaxRepeatCount)
        return Fail("repetition count too large");
      ++position_;
    }
    *value = number;
    return true;
  }

  // Expects the position on a character that IsQuantifierStart accepts. "{2}" gives 2 and 2,
  // "{2,}" gives 2 and -1, "{2,5}" gives 2 and 5; "{,5}" fails, since a lower bound is required.
  bool ParseQuantifier(int32_t* min, int32_t* max) {
    const char c = Peek();
    ++position_;
    if (c == '*') {
      *min = 0;
      *max = -1;
      return true;
    }
    if (c == '+') {
      *min = 1;
      *max = -1;
      return true;
    }
    if (c == '?') {
      *min = 0;
      *max = 1;
      return true;
    }
    if (!ParseNumber(min))
      return false;
    *max = *min;
    if (Peek() == ',') {
      ++position_;
      if (Peek() == '}')
        *max = -1;
      else if (!ParseNumber(max))
        return false;
    }
    if (Peek() != '}')
      return Fail("bad repetition");
    ++position_;
    if (*max >= 0 && *max < *min)
      return Fail("repetition bounds out of order");
    return true;
  }

  int32_t ParseAtom(int depth, bool* quantifiable) {
    const char c = Peek();
    switch (c) {
      case '(':
        return ParseGroup(depth, quantifiable);
      case '[':
        return ParseClass();
      case '.': {
        ++position_;
        std::bitset<256> set;
        // "." takes one byte, not one character, so a two-byte UTF-8 letter needs two of them.
        // Line feed and carriage return are left out.
        set.set();
        set.reset('\n');
        set.reset('\r');
        return AddClass(set);
      }
      case '\\':
        return ParseEscape();
      case '*':
      case '+':
      case '?':
      case '{':
        return FailNode("nothing to repeat");
      // Outside a class these two have to be escaped to stand for themselves. A ")" or "|" does
      // not get here, because ParseSequence stops before it.
      case ']':
      case '}':
        return FailNode("unmatched bracket");
      default:
        ++position_;
        return AddLiteral(static_cast<unsigned char>(c));
    }
  }

  int32_t ParseGroup(int depth, bool* quantifiable) {
    ++position_;  // (
    // The kind stays kEmpty for "(?:", which marks a group that only brackets its content and
    // leaves no node of its own.
    Node group;
    if (Peek() == '?') {
      const char kind = Peek(1);
      if (kind != ':' && kind != '=' && kind != '!')
        return FailNode("unknown group");
      position_ += 2;
      if (kind != ':') {
        group.kind = Node::kLookahead;
        group.negate = kind == '!';
        *quantifiable = false;
      }
    } else {
      group.kind = Node::kCapture;
      // Numbered at the opening bracket, before the content is parsed: in "((a)b)" the outer group
      // is 1 and the inner one 2.
      group.value = ++capture_count_;
    }
    const int32_t inner = ParseAlternation(depth + 1);
    if (inner < 0)
      return -1;
    if (Peek() != ')' || AtEnd())
      return FailNode("missing )");
    ++position_;
    // Entered only after the ")", so that ParseEscape refuses a reference from inside the group
    // itself, as in "(a\1)".
    if (group.kind == Node::kCapture)
      closed_groups_.push_back(group.value);
    if (group.kind == Node::kEmpty)
      return inner;
    group.children.push_back(inner);
    return Add(std::move(group));
  }

  int32_t ParseEscape() {
    ++position_;  // backslash
    if (AtEnd())
      return FailNode("pattern ends with a backslash");
    const char c = Peek();
    ++position_;
    if (IsClassEscape(c))
      return AddClass(ClassEscapeSet(c));
    // Takes a single digit: "\10" is group 1 followed by a literal "0".
    if (c >= '1' && c <= '9') {
      const int32_t group = c - '0';
      bool closed = false;
      for (int32_t done : closed_groups_)
        closed = closed || done == group;
      if (!closed)
        return FailNode("back reference to a group not closed before it");
      Node reference;
      reference.kind = Node::kBackReference;
      reference.value = group;
      // Turns the record off for the whole pattern, since the same split and position can then
      // succeed or fail depending on what the group holds.
      out_->has_back_reference_ = true;
      return Add(std::move(reference));
    }
    const int control = ControlEscape(c);
    if (control >= 0)
      return AddLiteral(static_cast<unsigned char>(control));
    // Letters and digits without a meaning here are refused rather than taken literally, so an
    // unsupported escape fails at compile time. Punctuation stands for itself, as in "\.".
    if (IsAsciiAlnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80)
      return FailNode("unknown escape");
    return AddLiteral(static_cast<unsigned char>(c));
  }

  // One member of a bracket class: a byte (|*byte|), or the set of a class
  // escape (|*byte| -1).
  bool ParseClassMember(int* byte, std::bitset<256>* set) {
    if (AtEnd())
      return Fail("missing ]");
    const char c = Peek();
    ++position_;
    *byte = -1;
    if (c != '\\') {
      *byte = static_cast<unsigned char>(c);
      return true;
    }
    if (AtEnd())
      return Fail("missing ]");
    const char escaped = Peek();
    ++position_;
    if (IsClassEscape(escaped)) {
      *set = ClassEscapeSet(escaped);
      return true;
    }
    const int control = ControlEscape(escaped);
    if (control >= 0) {
      *byte = control;
      return true;
    }
    // This also refuses \b, which has no meaning inside a class here.
    if (IsAsciiAlnum(static_cast<unsigned char>(escaped)) ||
        static_cast<unsigned char>(escaped) >= 0x80)
      return Fail("unknown escape in a class");
    *byte = static_cast<unsigned char>(escaped);
    return true;
  }

  int32_t ParseClass() {
    ++position_;  // [
    bool negate = false;
    if (Peek() == '^') {
      negate = true;
      ++position_;
    }
    // Refuses "[]" and "[^]"; a "]" meant as a member has to be written "\]".
    if (Peek() == ']')
      return FailNode("empty class");
    std::bitset<256> set;
    while (!AtEnd() && Peek() != ']') {
      int low = -1;
      std::bitset<256> member;
      if (!ParseClassMember(&low, &member))
        return -1;
      // A class escape cannot begin a range: "[\d-x]" holds the digits, "-" and "x".
      if (low < 0) {
        set |= member;
        continue;
      }
      // A "-" right before the closing bracket is an ordinary member, so "[a-]" holds "a" and "-".
      if (Peek() == '-' && Peek(1) != ']' && position_ + 1 < pattern_.size()) {
        ++position_;
        int high = -1;
        if (!ParseClassMember(&high, &member))
          return -1;
        // Bytes from 0x80 up compare as signed chars in other engines; no
        // range of ours reaches them.
        if (high < 0 || high < low || high >= 0x80)
          return FailNode("bad class range");
        for (int b = low; b <= high; ++b)
          set.set(static_cast<size_t>(b));
        continue;
      }
      set.set(static_cast<size_t>(low));
    }
    if (AtEnd())
      return FailNode("missing ]");
    ++position_;  // ]
    // Case is folded before the set is negated. The other way round, "[^a]" would keep "A", the
    // folding would then bring "a" back, and the class would match everything.
    if (ignore_case_) {
      // Reads from a copy, because the loop adds to |set| while it goes.
      const std::bitset<256> cased = set;
      for (int b = 0; b < 128; ++b) {
        if (cased.test(static_cast<size_t>(b))) {
          set.set(LowerAscii(static_cast<unsigned char>(b)));
          set.set(UpperAscii(static_cast<unsigned char>(b)));
        }
      }
    }
    if (negate)
      set.flip();
    return AddClass(set);
  }

  // Whether |node| may match without taking a byte (assertions count as
  // taking nothing).
  bool CanMatchEmpty(int32_t node) const {
    // A sequence is empty only if all its children can be; an alternation needs just one. The
    // default also covers back references, whose group may have matched no text.
    const Node& n = nodes_[static_cast<size_t>(node)];
    switch (n.kind) {
      case Node::kByte:
      case Node::kClass:
        return false;
      case Node::kSequence:
        for (int32_t child : n.children) {
          if (!CanMatchEmpty(child))
            return false;
        }
        return true;
      case Node::kAlternation:
        for (int32_t child : n.children) {
          if (CanMatchEmpty(child))
            return true;
        }
        return false;
      case Node::kCapture:
        return CanMatchEmpty(n.children[0]);
      case Node::kRepeat:
        return n.min == 0 || CanMatchEmpty(n.children[0]);
      default:
        return true;
    }
  }

  // The bytes a match of |node| can take first when it does not start at
  // the subject's start ("^" fails there).
  First FirstOf(int32_t node) const {
    // The set may hold too many bytes but must not miss one, because Search skips each later start
    // whose byte is not in it.
    const Node& n = nodes_[static_cast<size_t>(node)];
    First first;
    switch (n.kind) {
      case Node::kByte:
        first.bytes.set(n.byte);
        break;
      case Node::kClass:
        first.bytes = out_->classes_[static_cast<size_t>(n.value)];
        break;
      case Node::kSequence:
        // Collects from child after child until one must take a byte. For "a?bc" it adds "a", goes
        // on because that is optional, adds "b" and stops, leaving "c" out.
        first.empty = true;
        for (int32_t child : n.children) {
          const First next = FirstOf(child);
          first.bytes |= next.bytes;
          first.empty = next.empty;
          if (!first.empty)
            break;
        }
        break;
      case Node::kAlternation:
        for (int32_t child : n.children) {
          const First next = FirstOf(child);
          first.bytes |= next.bytes;
          first.empty = first.empty || next.empty;
        }
        break;
      case Node::kCapture:
        first = FirstOf(n.children[0]);
        break;
      case Node::kRepeat:
        first = FirstOf(n.children[0]);
        first.empty = first.empty || n.min == 0;
        break;
      // No bytes and not empty says that nothing can match here, so for "^a" Search tries only the
      // start at 0.
      case Node::kBegin:
        break;
      // The text of the group is not known until the search runs, so any byte, or none, has to be
      // allowed.
      case Node::kBackReference:
        first.bytes.set();
        first.empty = true;
        break;
      default:  // empty, "$", \b, lookahead: they take nothing
        first.empty = true;
        break;
    }
    return first;
  }

  // Run copies the slots after a lookahead only when this was true, which spares the others that
  // cost.
  bool ContainsCapture(int32_t node) const {
    const Node& n = nodes_[static_cast<size_t>(node)];
    if (n.kind == Node::kCapture)
      return true;
    for (int32_t child : n.children) {
      if (ContainsCapture(child))
        return true;
    }
    return false;
  }

  // The index the next instruction will get. Forward targets are left 0 at first and filled in
  // with it once the code between has been written.
  int32_t Here() const { return static_cast<int32_t>(out_->program_.size()); }
  int32_t Emit(Instruction instruction) {
    out_->program_.push_back(instruction);
    return Here() - 1;
  }
  // The reference is into a growing vector, so it must not be held across an Emit.
  Instruction& At(int32_t pc) { return out_->program_[static_cast<size_t>(pc)]; }
  // A split with its targets left to the caller, numbered for the record
  // unless it lies in a lookahead.
  int32_t EmitSplit() {
    // Every copy of a repeated body gets numbers of its own, since the same split in another copy
    // goes on to a different rest of the program.
    Instruction split{Op::kSplit, false, false, 0, 0, 0};
    if (lookahead_depth_ == 0)
      split.branch = static_cast<int32_t>(out_->branch_count_++);
    return Emit(split);
  }

  void EmitNode(int32_t node) {
    // Copied: emitting a child may not touch nodes_, but keep |n| valid
    // whatever the container does.
    const Node n = nodes_[static_cast<size_t>(node)];
    switch (n.kind) {
      case Node::kEmpty:
        break;
      case Node::kByte:
        Emit({Op::kByte, false, false, n.byte, 0, 0});
        break;
      case Node::kClass:
        Emit({Op::kClass, false, false, 0, n.value, 0});
        break;
      case Node::kSequence:
        for (int32_t child : n.children)
          EmitNode(child);
        break;
      // For "a|b" this writes 0: split to 1 or 3, 1: a, 2: jump to 4, 3: b. The earlier branch is
      // the split's first choice, so branches are tried in the order written.
      case Node::kAlternation: {
        std::vector<int32_t> jumps;
        for (size_t i = 0; i < n.children.size(); ++i) {
          if (i + 1 == n.children.size()) {
            EmitNode(n.children[i]);
            break;
          }
          const int32_t split = EmitSplit();
          At(split).x = Here();
          EmitNode(n.children[i]);
          jumps.push_back(Emit({Op::kJump, false, false, 0, 0, 0}));
          At(split).y = Here();
        }
        for (int32_t jump : jumps)
          At(jump).x = Here();
        break;
      }
      case Node::kCapture:
        // Inside a repetition each round overwrites these slots, so the group ends up with the
        // text of the last round.
        Emit({Op::kSave, false, false, 0, 2 * n.value, 0});
        EmitNode(n.children[0]);
        Emit({Op::kSave, false, false, 0, 2 * n.value + 1, 0});
        break;
      case Node::kLookahead: {
        // "(?=a)b" becomes 0: lookahead with x 1 and y 3, 1: a, 2: match, 3: b. The inner kMatch
        // ends only the nested Run, not the search.
        const int32_t look =
            Emit({Op::kLookahead, n.negate, ContainsCapture(n.children[0]), 0, 0, 0});
        At(look).x = Here();
        ++lookahead_depth_;
        EmitNode(n.children[0]);
        --lookahead_depth_;
        Emit({Op::kMatch, false, false, 0, 0, 0});
        At(look).y = Here();
        break;
      }
      case Node::kRepeat:
        EmitRepeat(n);
        break;
      case Node::kBegin:
        Emit({Op::kBegin, false, false, 0, 0, 0});
        break;
      case Node::kEnd:
        Emit({Op::kEnd, false, false, 0, 0, 0});
        break;
      case Node::kWordBoundary:
        Emit({Op::kWordBoundary, n.negate, false, 0, 0, 0});
        break;
      case Node::kBackReference:
        Emit({Op::kBackReference, false, false, 0, n.value, 0});
        break;
    }
  }

  // The body |min| times, then either a loop or (max - min) optional copies,
  // each entered only when the one before it matched.
  void EmitRepeat(const Node& n) {
    const int32_t body = n.children[0];
    for (int32_t i = 0; i < n.min; ++i)
      EmitNode(body);
    // The loop holds one more copy of the body: "a+" gives 0: a, 1: split to 2 or 4, 2: a, 3: jump
    // to 1.
    if (n.max < 0) {
      const int32_t split = EmitSplit();
      EmitNode(body);
      Emit({Op::kJump, false, false, 0, split, 0});
      SetBranches(split, split + 1, Here(), n.greedy);
      return;
    }
    // "a{1,3}" gives 0: a, 1: split, 2: a, 3: split, 4: a. Both splits leave for 5, a target known
    // only after the last copy, hence the list.
    std::vector<int32_t> splits;
    for (int32_t i = n.min; i < n.max; ++i) {
      splits.push_back(EmitSplit());
      EmitNode(body);
    }
    for (int32_t split : splits)
      SetBranches(split, split + 1, Here(), n.greedy);
  }

  // A greedy split tries the body first, a lazy one what follows.
  void SetBranches(int32_t split, int32_t body, int32_t after, bool greedy) {
    At(split).x = greedy ? body : after;
    At(split).y = greedy ? after : body;
  }

  // Views the source_ of the TextPattern under construction, which outlives the compiler.
  std::string_view pattern_;
  bool ignore_case_;
  TextPattern* out_;
  size_t position_ = 0;
  const char* error_ = nullptr;
  int32_t capture_count_ = 0;
  int lookahead_depth_ = 0;
  // Numbers in the order of their closing brackets, so for "((a)b)" it holds 2, then 1.
  std::vector<int32_t> closed_groups_;
  std::vector<Node> nodes_;
};

TextPattern::TextPattern(std::string_view pattern, bool ignore_case)
    : source_(pattern), ignore_case_(ignore_case) {
  Compiler compiler(source_, ignore_case, this);
  ok_ = compiler.Compile();
  // ok_ stays false, and Search and MatchPrefix test it before they touch the program.
  if (!ok_) {
    OFFLINE_TTS_LOG(kOfflineLogError, "pattern %s: %s at offset %zu", source_.c_str(),
                    compiler.error(), compiler.error_offset());
    program_.clear();
  }
}

TextPattern::~TextPattern() = default;

// Applies to every pattern in the process. With 0 the record runs from the first numbered split,
// except for patterns with back references.
void TextPattern::SetPlainBranchesPerByteForTesting(size_t branches) {
  g_plain_branches_per_byte.store(branches, std::memory_order_relaxed);
}

// Gives the count of the calling thread only.
size_t TextPattern::LastBranchesTakenForTesting() {
  return g_last_branches_taken;
}

// Tries threads from |pc| until one reaches kMatch. It pops only what lies above |base|, so a
// nested call for a lookahead can share the stack. On false the stack is back at |base| and every
// slot has its old value; on true the points left over stay on the stack for the caller to drop.
bool TextPattern::Run(int32_t pc,
                      size_t position,
                      std::string_view subject,
                      std::vector<size_t>* slots,
                      std::vector<Backtrack>* stack,
                      Record* record) const {
  const size_t base = stack->size();
  stack->push_back({pc, -1, position});
  const size_t size = subject.size();
  while (stack->size() > base) {
    const Backtrack point = stack->back();
    stack->pop_back();
    if (point.slot >= 0) {
      (*slots)[static_cast<size_t>(point.slot)] = point.position;
      continue;
    }
    pc = point.pc;
    position = point.position;
    bool alive = true;
    while (alive) {
      const Instruction& instruction = program_[static_cast<size_t>(pc)];
      switch (instruction.op) {
        case Op::kByte:
          alive =
              position < size && static_cast<unsigned char>(subject[position]) == instruction.byte;
          // Position and pc advance even when the byte did not match. That does no harm, as a dead
          // thread's values are replaced by those of the next point popped.
          ++position;
          ++pc;
          break;
        case Op::kClass:
          alive = position < size && classes_[static_cast<size_t>(instruction.x)].test(
                                         static_cast<unsigned char>(subject[position]));
          ++position;
          ++pc;
          break;
        case Op::kSplit:
          // A split taken before has already failed with both targets, since a success would have
          // ended the search, so the thread can be dropped without trying either.
          if (record && instruction.branch >= 0 &&
              record->TakenBefore(instruction.branch, position)) {
            alive = false;
            break;
          }
          // The second target waits on the stack while the first runs to its end. The first thread
          // to match wins, not the longest: "a|ab" on "ab" gives "a".
          stack->push_back({instruction.y, -1, position});
          pc = instruction.x;
          break;
        case Op::kJump:
          pc = instruction.x;
          break;
        case Op::kSave: {
          size_t& slot = (*slots)[static_cast<size_t>(instruction.x)];
          // The old value lies above all older points and is popped before any of them, so each
          // resumes with the slots as they were when it was pushed.
          stack->push_back({0, instruction.x, slot});
          slot = position;
          ++pc;
          break;
        }
        case Op::kBegin:
          alive = position == 0;
          ++pc;
          break;
        case Op::kEnd:
          alive = position == size;
          ++pc;
          break;
        case Op::kWordBoundary: {
          // Beyond either end of the subject counts as a non-word byte: in "ab", positions 0 and 2
          // are boundaries and 1 is not.
          const bool before =
              position > 0 && IsWordByte(static_cast<unsigned char>(subject[position - 1]));
          const bool after =
              position < size && IsWordByte(static_cast<unsigned char>(subject[position]));
          alive = (before != after) != instruction.negate;
          ++pc;
          break;
        }
        case Op::kLookahead: {
          // The lookahead's own backtracking points sit above |mark|; they
          // are dropped, and the groups it set put back, once it is decided.
          // Lookaheads nest only as deep as the pattern does.
          const size_t mark = stack->size();
          // Runs without a record: a lookahead stops at its first match, so a split taken inside
          // it may well have succeeded, and having been taken would not mean that it failed.
          const bool found = Run(instruction.x, position, subject, slots, stack, nullptr);
          std::vector<size_t> kept;
          const bool keep = found && !instruction.negate && instruction.captures;
          if (keep)
            kept = *slots;
          while (stack->size() > mark) {
            const Backtrack undo = stack->back();
            stack->pop_back();
            if (undo.slot >= 0)
              (*slots)[static_cast<size_t>(undo.slot)] = undo.position;
          }
          if (keep) {
            // Sets the captured groups again, this time with one undo point per changed slot in
            // the outer thread's part of the stack, so they are put back if what follows the
            // lookahead fails.
            for (size_t i = 0; i < kept.size(); ++i) {
              if (kept[i] == (*slots)[i])
                continue;
              stack->push_back({0, static_cast<int32_t>(i), (*slots)[i]});
              (*slots)[i] = kept[i];
            }
          }
          alive = found != instruction.negate;
          pc = instruction.y;
          break;
        }
        // A group that has not taken part fails the thread instead of matching nothing: "(a)|b\1"
        // does not match "b".
        case Op::kBackReference: {
          const size_t begin = (*slots)[2 * static_cast<size_t>(instruction.x)];
          const size_t end = (*slots)[2 * static_cast<size_t>(instruction.x) + 1];
          alive = begin != TextMatch::kNoPosition && end != TextMatch::kNoPosition &&
                  end - begin <= size - position;
          for (size_t i = 0; alive && i < end - begin; ++i) {
            unsigned char want = static_cast<unsigned char>(subject[begin + i]);
            unsigned char have = static_cast<unsigned char>(subject[position + i]);
            if (ignore_case_) {
              want = LowerAscii(want);
              have = LowerAscii(have);
            }
            alive = want == have;
          }
          // On failure the position stays as it was; on success it moves past the repeated text,
          // which may be empty.
          if (alive)
            position += end - begin;
          ++pc;
          break;
        }
        case Op::kMatch:
          return true;
      }
    }
  }
  return false;
}

bool TextPattern::MatchAt(size_t start,
                          std::string_view subject,
                          std::vector<size_t>* slots,
                          std::vector<Backtrack>* stack,
                          Record* record) const {
  // Two slots per group and two for the whole match: a pattern with 2 groups has 6. Resetting them
  // here keeps bounds of an earlier start or search from showing through.
  slots->assign(2 * (capture_count_ + 1), TextMatch::kNoPosition);
  stack->clear();
  return Run(0, start, subject, slots, stack, record);
}

// The leftmost start that matches wins. With a failed pattern or a null |match| it returns false
// and writes nothing; after a search without a match all bounds are kNoPosition.
bool TextPattern::Search(std::string_view subject, TextMatch* match) const {
  if (!ok_ || !match)
    return false;
  std::vector<Backtrack> stack;
  // One record for all starts: a start that found no match failed in every
  // state it tried.
  Record record(*this, subject.size());
  // Includes the position after the last byte, where a pattern such as "$" can still match.
  for (size_t start = 0; start <= subject.size(); ++start) {
    // Start 0 is always tried, because the first bytes leave out what "^" would allow there. At
    // the end no byte is left, so a pattern that has to take one is skipped.
    if (start > 0 && !can_start_empty_ &&
        (start == subject.size() || !first_bytes_.test(static_cast<unsigned char>(subject[start]))))
      continue;
    if (MatchAt(start, subject, &match->bounds_, &stack, &record))
      return true;
  }
  return false;
}

// Tries position 0 only. The match may end before the subject does, unless the pattern itself asks
// for the end with "$".
bool TextPattern::MatchPrefix(std::string_view subject, TextMatch* match) const {
  if (!ok_ || !match)
    return false;
  std::vector<Backtrack> stack;
  Record record(*this, subject.size());
  return MatchAt(0, subject, &match->bounds_, &stack, &record);
}

}  // namespace sonaric
