/*
 * Splits text into sentences, or into groups of clauses, within limits on Chinese and Latin
 * counts. SegmenterText decodes the text once and precomputes closing quotes, addresses and runs
 * of trailing marks; its predicates then tell the splitters where a cut is allowed. SplitMode0 and
 * SplitClauses scan with those predicates and return slices, and MergeBlanks attaches white space
 * to its neighbours. SplitSentences and BuildSynthesisGroups join clauses again, decoding each one
 * separately, and CutByLength breaks up a clause that is too long on its own.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/text_segmenter.h"

#include <stddef.h>

#include <string>

#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"
#include "sdk/sonaric/tts/offline/internal/text/utf8_text.h"

namespace sonaric {

namespace {

bool IsDigitEitherWidth(uint32_t c) {
  return IsAsciiDigit(c) || (c >= 0xFF10 && c <= 0xFF19);
}

bool IsLetterEitherWidth(uint32_t c) {
  return IsAsciiLetter(c) || (c >= 0xFF21 && c <= 0xFF3A) || (c >= 0xFF41 && c <= 0xFF5A);
}

// Comma, colon and semicolon in ASCII and full width, and the ideographic comma U+3001.
bool IsClausePunctuation(uint32_t c) {
  return c == ',' || c == ':' || c == ';' || c == 0xFF0C || c == 0xFF1A || c == 0xFF1B ||
         c == 0x3001;
}

bool IsDotRunChar(uint32_t c) {
  return c == 0x2025 || c == 0x2026 || c == 0x22EF;
}

// Code points at which FindAddresses starts a new token. The ASCII dot, colon, slash and question
// mark are not among them, so a URL stays one token.
bool IsTokenSeparator(uint32_t c) {
  if (IsAsciiWhitespace(c) || IsHan(c))
    return true;
  switch (c) {
    case 0xFF01:
    case 0xFF02:
    case 0xFF08:
    case 0xFF0C:
    case 0xFF1F:
    case 0x3001:
    case 0x3002:
    case 0x300A:
    case 0x3010:
    case '"':
    case '\'':
    case '(':
    case '[':
    case '{':
    case 0x201C:
    case 0x2018:
      return true;
    default:
      return false;
  }
}

// After a URL or domain these end it.
bool EndsAddress(uint32_t c) {
  if (IsAsciiWhitespace(c) || IsHan(c) || IsEmoji(c))
    return true;
  switch (c) {
    case '"':
    case '\'':
    case ')':
    case ']':
    case '}':
    case 0xFF01:
    case 0xFF02:
    case 0xFF09:
    case 0xFF1F:
    case 0x3002:
    case 0x300B:
    case 0x3011:
    case 0x2019:
    case 0x201D:
      return true;
    default:
      return false;
  }
}

// Expects the word in lower case and without its last dot, so "e.g." is looked up as "e.g".
bool IsAbbreviationWord(const std::string& lower) {
  static const char* const kWords[] = {"mr", "mrs", "ms", "dr",  "prof", "sr",  "jr",  "st",
                                       "vs", "no",  "lv", "etc", "e.g",  "i.e", "u.s", "u.k"};
  for (const char* word : kWords) {
    if (lower == word)
      return true;
  }
  return false;
}

bool IsDomainRunChar(uint32_t c) {
  return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '-' || c == '.';
}

// One decoded text with the predicates that the cuts need, by code point
// index.
class SegmenterText {
 public:
  // Keeps a view and not a copy, so the text must outlive the object. Decode must succeed before
  // the predicates are used.
  explicit SegmenterText(std::string_view text) : text_(text) {}

  int Decode() {
    if (DecodeUtf8(text_, &points_) != 0)
      return -1;
    // A straight quote looks the same at both ends, so the second, fourth and so on of each width
    // count as closing. This must be filled in before skip_end_, whose IsTrailingMark test reads
    // it.
    closing_quote_.assign(points_.size(), 0);
    size_t ascii_quotes = 0;
    size_t wide_quotes = 0;
    for (size_t i = 0; i < points_.size(); ++i) {
      if (points_[i].codepoint == '"')
        closing_quote_[i] = (++ascii_quotes % 2) == 0;
      else if (points_[i].codepoint == 0xFF02)
        closing_quote_[i] = (++wide_quotes % 2) == 0;
    }
    FindAddresses();
    // Filled from the right, with one extra entry so that the last index can read its successor.
    // In "a?!b" entries 1, 2 and 3 hold 3 and entry 0 holds 0, so skipping a run of marks takes
    // one lookup.
    skip_end_.assign(points_.size() + 1, points_.size());
    for (size_t j = points_.size(); j-- > 0;)
      skip_end_[j] = IsTrailingMark(j) ? skip_end_[j + 1] : j;
    return 0;
  }

  size_t size() const { return points_.size(); }
  // Yields 0 beyond the end, which matches none of the character classes tested, so the predicates
  // can look ahead without a bounds check.
  uint32_t At(size_t i) const { return i < points_.size() ? points_[i].codepoint : 0; }
  size_t ByteAt(size_t i) const {
    return i < points_.size() ? points_[i].byte_offset : text_.size();
  }
  std::string_view Slice(size_t begin, size_t end) const {
    return text_.substr(ByteAt(begin), ByteAt(end) - ByteAt(begin));
  }

  // Wider than IsSentenceEnd, as it decides which marks are carried along behind a cut and not
  // where to cut. A dot before a digit is left out, so in "!.5" the dot stays with the 5.
  bool IsTerminal(size_t i) const {
    const uint32_t c = At(i);
    if (c == '!' || c == '?' || c == 0x3002 || c == 0xFF01 || c == 0xFF1F || IsDotRunChar(c))
      return true;
    if (c == '.' || c == 0xFF0E)
      return !(i + 1 < size() && IsDigitEitherWidth(At(i + 1)));
    return false;
  }

  bool IsClosingMark(size_t i) const {
    switch (At(i)) {
      case ')':
      case ']':
      case '}':
      case '\'':
      case 0x2019:
      case 0x201D:
      case 0x300B:
      case 0x3011:
      case 0xFF09:
        return true;
      case '"':
      case 0xFF02:
        return closing_quote_[i] != 0;
      default:
        return false;
    }
  }

  bool IsTrailingMark(size_t j) const {
    return IsTerminal(j) || IsClausePunctuation(At(j)) || IsClosingMark(j);
  }

  size_t SkipTrailingMarks(size_t j) const { return j < size() ? skip_end_[j] : j; }

  bool InsideAddress(size_t i) const { return i < inside_address_.size() && inside_address_[i]; }

  // Tells whether the dot at i belongs to an abbreviation. A letter, digit or Han character must
  // follow after optional white space; at the end of the text the dot closes the sentence instead.
  // The word is read back over letters and dots, so "e.g. this" gives "e.g". A single capital, as
  // in "J. Smith", counts as an initial.
  bool ClosesAbbreviation(size_t i) const {
    size_t next = i + 1;
    while (next < size() && IsAsciiWhitespace(At(next)))
      ++next;
    if (next >= size())
      return false;
    const uint32_t following = At(next);
    if (!IsAsciiLetter(following) && !IsAsciiDigit(following) && !IsHan(following))
      return false;
    size_t begin = i;
    while (begin > 0 && (IsAsciiLetter(At(begin - 1)) || At(begin - 1) == '.'))
      --begin;
    const std::string_view word = Slice(begin, i);
    if (word.size() == 1 && word[0] >= 'A' && word[0] <= 'Z')
      return true;
    return IsAbbreviationWord(ToLowerAscii(word));
  }

  bool IsSentenceEnd(size_t i) const {
    const uint32_t c = At(i);
    switch (c) {
      case '\n':
      case '\r':
      case 0x3002:
      case 0xFF01:
      case 0xFF1F:
        return true;
      case '!':
      case '?':
        return !InsideAddress(i);
      case 0x2025:
      case 0x2026:
      case 0x22EF:
        // In a run of the same dot character the last one ends the sentence, so the run is not cut
        // apart.
        return i + 1 >= size() || At(i + 1) != c;
      case 0xFF0E: {
        if (i + 1 >= size())
          return true;
        const uint32_t next = At(i + 1);
        if (IsDigitEitherWidth(next))
          return false;
        // Between two letters the full-width dot joins a name or an abbreviation and does not end
        // a sentence.
        return !(i > 0 && IsLetterEitherWidth(At(i - 1)) && IsLetterEitherWidth(next));
      }
      case '.': {
        const bool has_next = i + 1 < size();
        const uint32_t next = At(i + 1);
        // "3.14" has no end at its dot, and in "Hi..." the decision falls to the third dot.
        if (has_next && (next == '.' || IsDigitEitherWidth(next)))
          return false;
        if (has_next && i > 0 && IsLetterEitherWidth(At(i - 1)) && IsLetterEitherWidth(next))
          return false;
        if (InsideAddress(i))
          return false;
        // Tested last, because it has to scan in both directions.
        return !ClosesAbbreviation(i);
      }
      default:
        return false;
    }
  }

  bool IsNonBreakingClause(size_t i) const {
    const uint32_t c = At(i);
    // Keeps numbers and times such as "1,000" and "12:30" whole. A mark at the end of the text
    // sees 0 as its successor and does not qualify.
    if ((c == ',' || c == ':' || c == 0xFF0C || c == 0xFF1A) && i > 0 &&
        IsDigitEitherWidth(At(i - 1)) && IsDigitEitherWidth(At(i + 1)))
      return true;
    return (c == ',' || c == ':' || c == ';') && InsideAddress(i);
  }

  bool IsBreakingClause(size_t i) const {
    return IsClausePunctuation(At(i)) && !IsNonBreakingClause(i);
  }

  bool HasSentenceEnd() const {
    for (size_t i = 0; i < size(); ++i) {
      if (IsSentenceEnd(i))
        return true;
    }
    return false;
  }

 private:
  // The run of domain characters that ends at the walk's position, kept
  // label by label so that whether it is a domain is known at every length.
  struct DomainRun {
    bool active = false;
    // Stays set until the run is reset, so "a..bc" is not a domain whatever follows its empty
    // label.
    bool bad_label = false;  // an empty label or one with a "-" at an end
    size_t dots = 0;
    size_t label_length = 0;
    uint32_t label_first = 0;
    uint32_t label_last = 0;
    bool label_letters = true;

    void Add(uint32_t c) {
      active = true;
      if (c == '.') {
        if (label_length == 0 || label_first == '-' || label_last == '-')
          bad_label = true;
        ++dots;
        label_length = 0;
        label_letters = true;
        return;
      }
      if (label_length == 0)
        label_first = c;
      label_last = c;
      ++label_length;
      label_letters = label_letters && IsAsciiLetter(c);
    }
    // Labels joined by single dots, at least one dot, no dot at the end, and
    // a last label of two or more letters.
    bool IsDomain() const {
      // The last label needs no hyphen check, since label_letters already excludes one. "a-b.co"
      // passes; "3.14" fails on its digits and "e.g" on its one-letter label.
      return active && !bad_label && dots > 0 && label_length >= 2 && label_letters;
    }
  };

  // Whether each code point lies inside a URL or domain: the token before
  // it (back to the nearest token separator) holds a case-insensitive
  // "http://", "https://" or "www.", or a maximal run of domain characters
  // that is a domain, and the code point after it does not end the address.
  // One pass: the token's state grows with the walk and is dropped at every
  // separator.
  void FindAddresses() {
    inside_address_.assign(points_.size(), 0);
    static const char* const kPrefixes[] = {"http://", "https://", "www."};
    char recent[8] = {};  // the token's last eight code points, lowered; 0 for non-ASCII
    size_t token_length = 0;
    bool prefix_seen = false;
    bool domain_seen = false;
    DomainRun run;
    for (size_t i = 0; i < points_.size(); ++i) {
      if (token_length > 0 && i + 1 < points_.size() && !EndsAddress(At(i + 1)))
        inside_address_[i] = prefix_seen || domain_seen || run.IsDomain();
      const uint32_t c = At(i);
      if (IsTokenSeparator(c)) {
        token_length = 0;
        prefix_seen = false;
        domain_seen = false;
        run = DomainRun();
        continue;
      }
      ++token_length;
      if (IsDomainRunChar(c)) {
        run.Add(c);
      } else {
        // A character outside the domain set ends the run, so its verdict is saved for the rest of
        // the token before the run is dropped.
        domain_seen = domain_seen || run.IsDomain();
        run = DomainRun();
      }
      for (size_t k = 0; k + 1 < sizeof(recent); ++k)
        recent[k] = recent[k + 1];
      recent[sizeof(recent) - 1] =
          c < 0x80 ? static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c) : '\0';
      for (const char* prefix : kPrefixes) {
        const size_t length = std::char_traits<char>::length(prefix);
        if (token_length >= length &&
            std::char_traits<char>::compare(recent + sizeof(recent) - length, prefix, length) == 0)
          prefix_seen = true;
      }
    }
  }

  std::string_view text_;
  std::vector<Utf8Codepoint> points_;
  std::vector<uint8_t> closing_quote_;
  std::vector<uint8_t> inside_address_;
  // For each index, the first index at or after it that is no trailing mark.
  std::vector<size_t> skip_end_;
};

// Chinese and Latin counts against a pair of limits. Every code point but
// white space counts: Han characters as Chinese, everything else (Latin
// letters and digits, other scripts, marks, emoji) as Latin.
struct Counts {
  uint64_t cjk = 0;
  uint64_t latin = 0;

  void Add(uint32_t c) {
    if (IsHan(c))
      ++cjk;
    else if (!IsUnicodeSpace(c))
      ++latin;
  }
  // Tests cjk / cjk_max + latin / latin_max > 1, multiplied out to avoid division. With limits 50
  // and 100, 30 Chinese and 40 Latin give 3000 + 2000 = 5000, which equals 50 * 100 and still
  // fits; one more of either exceeds it. The products are 128 bits wide because two 64-bit factors
  // could overflow.
  bool Exceeds(uint64_t cjk_max, uint64_t latin_max) const {
    using Wide = unsigned __int128;
    return static_cast<Wide>(cjk) * latin_max + static_cast<Wide>(latin) * cjk_max >
           static_cast<Wide>(cjk_max) * latin_max;
  }
};

bool IsBlank(std::string_view slice) {
  for (char byte : slice) {
    if (!IsAsciiWhitespace(static_cast<unsigned char>(byte)))
      return false;
  }
  return true;
}

// Joins a blank slice to the one before it, or to the first non-blank slice if none came earlier,
// so no text is lost: {" ", "a", "\n"} becomes {" a\n"}.
std::vector<std::string> MergeBlanks(std::vector<std::string> slices) {
  std::vector<std::string> merged;
  std::string leading;
  for (std::string& slice : slices) {
    if (IsBlank(slice)) {
      if (merged.empty())
        leading += slice;
      else
        merged.back() += slice;
      continue;
    }
    if (merged.empty() && !leading.empty()) {
      merged.push_back(leading + slice);
      leading.clear();
    } else {
      merged.push_back(std::move(slice));
    }
  }
  // Only blank slices came in, so they are returned as one.
  if (merged.empty() && !slices.empty())
    merged.push_back(leading);
  return merged;
}

// Cuts after a sentence end, or at the latest clause mark once the counts exceed the sentence
// limits. Without such a mark an over-long slice keeps growing until one turns up or the sentence
// ends.
std::vector<std::string> SplitMode0(const SegmenterText& text, const TextSegmenterLimits& limits) {
  std::vector<std::string> slices;
  size_t start = 0;
  size_t i = 0;
  Counts counts;
  size_t remembered = 0;
  bool has_remembered = false;
  while (i < text.size()) {
    counts.Add(text.At(i));
    if (text.IsBreakingClause(i)) {
      // Remembered before the limit is tested, so a mark that itself exceeds the limit can be the
      // place of the cut.
      remembered = text.SkipTrailingMarks(i + 1);
      has_remembered = true;
    }
    size_t cut = 0;
    if (counts.Exceeds(limits.sentence_cjk_max, limits.sentence_latin_max) && has_remembered &&
        remembered > start)
      cut = remembered;
    else if (text.IsSentenceEnd(i))
      cut = text.SkipTrailingMarks(i + 1);
    if (cut > start) {
      slices.emplace_back(text.Slice(start, cut));
      start = cut;
      // The scan resumes at the cut, which can lie before i; resetting the counts lets the
      // characters after it be counted again for the new slice. Since cut is beyond start, the
      // loop still advances.
      i = cut;
      counts = Counts();
      has_remembered = false;
      continue;
    }
    ++i;
  }
  if (start < text.size())
    slices.emplace_back(text.Slice(start, text.size()));
  return slices;
}

std::vector<std::string> SplitClauses(const SegmenterText& text,
                                      const TextSegmenterLimits& limits) {
  std::vector<std::string> clauses;
  size_t start = 0;
  size_t i = 0;
  Counts counts;
  size_t remembered = 0;
  bool has_remembered = false;
  while (i < text.size()) {
    const uint32_t c = text.At(i);
    counts.Add(c);
    size_t cut = 0;
    // Commas and semicolons cut at once unless they stand in a number or an address. A colon is
    // not a cutting point here, and U+3001 is one only when the clause limits are exceeded.
    if ((c == ',' || c == ';' || c == 0xFF0C || c == 0xFF1B) && text.IsBreakingClause(i)) {
      cut = text.SkipTrailingMarks(i + 1);
    } else {
      if (c == 0x3001) {
        remembered = text.SkipTrailingMarks(i + 1);
        has_remembered = true;
      }
      // A remembered U+3001 takes precedence over a sentence end at i; the scan then goes back to
      // the cut and meets that end again.
      if (counts.Exceeds(limits.clause_cjk_max, limits.clause_latin_max) && has_remembered &&
          remembered > start)
        cut = remembered;
      else if (text.IsSentenceEnd(i))
        cut = text.SkipTrailingMarks(i + 1);
    }
    if (cut > start) {
      clauses.emplace_back(text.Slice(start, cut));
      start = cut;
      i = cut;
      counts = Counts();
      has_remembered = false;
      continue;
    }
    ++i;
  }
  if (start < text.size())
    clauses.emplace_back(text.Slice(start, text.size()));
  return clauses;
}

std::string_view TrimAscii(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsAsciiWhitespace(static_cast<unsigned char>(text[begin])))
    ++begin;
  while (end > begin && IsAsciiWhitespace(static_cast<unsigned char>(text[end - 1])))
    --end;
  return text.substr(begin, end - begin);
}

// Pieces of one over-long clause, each within the sentence pair, trimmed.
std::vector<std::string> CutByLength(const SegmenterText& text, const TextSegmenterLimits& limits) {
  std::vector<std::string> pieces;
  // Pieces are trimmed and empty ones dropped, so unlike the other splitters this one does not
  // preserve all white space.
  auto append = [&pieces](std::string_view piece) {
    piece = TrimAscii(piece);
    if (!piece.empty())
      pieces.emplace_back(piece);
  };
  size_t start = 0;
  size_t i = 0;
  Counts counts;
  size_t clause_end = 0;
  size_t space_end = 0;
  while (i < text.size()) {
    counts.Add(text.At(i));
    // Code point i is the one that exceeds the limit, so the piece must end before it. A clause
    // mark is preferred, then white space, then a hard cut at i. With a Chinese limit of 10, 25
    // Han characters without marks or spaces give pieces of 10, 10 and 5.
    if (counts.Exceeds(limits.sentence_cjk_max, limits.sentence_latin_max)) {
      size_t cut;
      if (clause_end > start)
        cut = clause_end;
      else if (space_end > start)
        cut = space_end;
      else
        cut = i == start ? i + 1 : i;
      append(text.Slice(start, cut));
      start = cut;
      i = cut;
      counts = Counts();
      clause_end = 0;
      space_end = 0;
      continue;
    }
    // Recorded after the limit test, so a stored position does not lie beyond the code points
    // already known to fit.
    if (text.IsBreakingClause(i))
      clause_end = i + 1;
    if (IsAsciiWhitespace(text.At(i)))
      space_end = i + 1;
    ++i;
  }
  append(text.Slice(start, text.size()));
  return pieces;
}

// A zero maximum would cancel the other script's count in Exceeds: with latin_max 0 the Chinese
// count is multiplied by 0 and no longer matters.
bool ValidLimits(const TextSegmenterLimits& limits) {
  return limits.sentence_cjk_max != 0 && limits.sentence_latin_max != 0 &&
         limits.clause_cjk_max != 0 && limits.clause_latin_max != 0;
}

}  // namespace

// Mode 0 returns the slices of SplitMode0. Mode 1 joins clauses up to three at a time and closes a
// slice early at a clause with a sentence end, so seven clauses without one give slices of 3, 3
// and 1. Empty text succeeds with no sentences.
int TextSegmenter::SplitSentences(std::string_view text,
                                  int mode,
                                  const TextSegmenterLimits& limits,
                                  std::vector<std::string>* sentences) {
  if (!sentences) {
    OFFLINE_TTS_LOG(kOfflineLogError, "sentences must not be null");
    return -1;
  }
  sentences->clear();
  if (!ValidLimits(limits)) {
    OFFLINE_TTS_LOG(kOfflineLogError, "invalid text segmenter limits");
    return -1;
  }
  if (mode != 0 && mode != 1) {
    OFFLINE_TTS_LOG(kOfflineLogError, "invalid text segmenter mode");
    return -1;
  }
  SegmenterText decoded(text);
  if (decoded.Decode() != 0)
    return -1;
  if (text.empty())
    return 0;
  if (mode == 0) {
    *sentences = MergeBlanks(SplitMode0(decoded, limits));
    return 0;
  }
  const std::vector<std::string> clauses = MergeBlanks(SplitClauses(decoded, limits));
  std::vector<std::string> slices;
  std::string current;
  size_t in_current = 0;
  for (const std::string& clause : clauses) {
    current += clause;
    ++in_current;
    SegmenterText clause_text(clause);
    // A clause that cannot be decoded on its own closes the slice and does not fail the call.
    const bool ends = clause_text.Decode() != 0 || clause_text.HasSentenceEnd();
    if (in_current == 3 || ends) {
      slices.push_back(std::move(current));
      current.clear();
      in_current = 0;
    }
  }
  // The text may stop before a third clause or a sentence end, so the remainder is added here.
  if (in_current > 0)
    slices.push_back(std::move(current));
  *sentences = MergeBlanks(std::move(slices));
  return 0;
}

// Collects up to three clauses per group while their summed counts stay within the sentence
// limits. With a Chinese limit of 50, three clauses of 20 Han characters give a group of two and a
// group of one, because the third would bring the sum to 60. A clause that is too long alone is
// cut, and its pieces become groups of their own.
int TextSegmenter::BuildSynthesisGroups(const TextSegmenterLimits& limits,
                                        std::string_view text,
                                        std::vector<std::vector<std::string>>* groups) {
  if (!groups) {
    OFFLINE_TTS_LOG(kOfflineLogError, "synthesis groups must not be null");
    return -1;
  }
  groups->clear();
  if (!ValidLimits(limits)) {
    OFFLINE_TTS_LOG(kOfflineLogError, "invalid text segmenter limits");
    return -1;
  }
  SegmenterText decoded(text);
  if (decoded.Decode() != 0)
    return -1;
  const std::vector<std::string> clauses = MergeBlanks(SplitClauses(decoded, limits));

  std::vector<std::string> pending;
  Counts pending_counts;
  // Trims the start of the first clause and the end of the last, keeping white space between
  // clauses. A group left with nothing but empty clauses is dropped.
  auto flush = [&]() {
    if (!pending.empty()) {
      std::string& first = pending.front();
      size_t begin = 0;
      while (begin < first.size() && IsAsciiWhitespace(static_cast<unsigned char>(first[begin])))
        ++begin;
      first.erase(0, begin);
      std::string& last = pending.back();
      size_t end = last.size();
      while (end > 0 && IsAsciiWhitespace(static_cast<unsigned char>(last[end - 1])))
        --end;
      last.resize(end);
      bool all_empty = true;
      for (const std::string& clause : pending)
        all_empty = all_empty && clause.empty();
      if (!all_empty)
        groups->push_back(std::move(pending));
    }
    // Clearing also puts the vector back into a known state after it has been moved from.
    pending.clear();
    pending_counts = Counts();
  };

  for (const std::string& clause : clauses) {
    SegmenterText clause_text(clause);
    if (clause_text.Decode() != 0) {
      // Groups may already be filled from earlier clauses, so they are discarded on failure.
      groups->clear();
      return -1;
    }
    Counts counts;
    for (size_t i = 0; i < clause_text.size(); ++i)
      counts.Add(clause_text.At(i));
    const bool ends = clause_text.HasSentenceEnd();
    if (!counts.Exceeds(limits.sentence_cjk_max, limits.sentence_latin_max)) {
      Counts joined = pending_counts;
      joined.cjk += counts.cjk;
      joined.latin += counts.latin;
      if (!pending.empty() && (pending.size() >= 3 || joined.Exceeds(limits.sentence_cjk_max,
                                                                     limits.sentence_latin_max))) {
        flush();
        // After the flush this clause opens a new group, so the old group's counts must not be
        // carried over.
        joined = counts;
      }
      pending.push_back(clause);
      pending_counts = joined;
      if (pending.size() >= 3 || ends)
        flush();
    } else {
      // The pending clauses come earlier in the text and must be written before the pieces of this
      // one.
      flush();
      for (std::string& piece : CutByLength(clause_text, limits))
        groups->push_back({std::move(piece)});
    }
  }
  // Writes the last group when the text ends before three clauses or a sentence end.
  flush();
  return 0;
}

}  // namespace sonaric
