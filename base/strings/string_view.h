// Non-owning views over text. Texts are byte strings (UTF-8 by convention);
// the 16-bit view carries UTF-16 units.
//
// A view is a pointer and a length: it owns nothing, needs no terminating NUL
// and must not outlive the text it looks at. Views are values; any thread may
// use them as long as the text does not change underneath.
//
// A view made from a null pointer is empty; substr() clamps both ends to the
// view, so no position is out of range. Views convert to and from the
// standard library's views, which share the same shape.
#ifndef BASE_STRINGS_STRING_VIEW_H_
#define BASE_STRINGS_STRING_VIEW_H_

#include <stddef.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

namespace base {

template <typename Char>
class BasicStringView {
 public:
  using value_type = Char;
  using size_type = size_t;
  using traits_type = std::char_traits<Char>;
  using const_iterator = const Char*;
  using iterator = const_iterator;
  using StdView = std::basic_string_view<Char>;

  static constexpr size_t npos = static_cast<size_t>(-1);

  constexpr BasicStringView() = default;
  // A NUL-terminated text; null gives an empty view.
  constexpr BasicStringView(const Char* text)
      : data_(text), size_(text ? traits_type::length(text) : 0) {}
  constexpr BasicStringView(const Char* data, size_t size) : data_(data), size_(size) {}
  BasicStringView(const std::basic_string<Char>& text) : data_(text.data()), size_(text.size()) {}
  constexpr BasicStringView(StdView view) : data_(view.data()), size_(view.size()) {}

  constexpr operator StdView() const { return StdView(data_, size_); }
  explicit operator std::basic_string<Char>() const { return as_string(); }

  constexpr const Char* data() const { return data_; }
  constexpr size_t size() const { return size_; }
  constexpr size_t length() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr const_iterator begin() const { return data_; }
  constexpr const_iterator end() const { return data_ + size_; }
  constexpr const Char& operator[](size_t pos) const { return data_[pos]; }
  constexpr const Char& front() const { return data_[0]; }
  constexpr const Char& back() const { return data_[size_ - 1]; }

  constexpr void remove_prefix(size_t count) {
    data_ += count;
    size_ -= count;
  }
  constexpr void remove_suffix(size_t count) { size_ -= count; }

  // Bytewise over the common length, then the shorter is less.
  constexpr int compare(BasicStringView other) const {
    const int common = size_ && other.size_
                           ? traits_type::compare(data_, other.data_, std::min(size_, other.size_))
                           : 0;
    if (common != 0)
      return common;
    return size_ == other.size_ ? 0 : (size_ < other.size_ ? -1 : 1);
  }

  // The part from |pos| with at most |count| units, both ends clamped.
  constexpr BasicStringView substr(size_t pos, size_t count = npos) const {
    pos = std::min(pos, size_);
    return BasicStringView(data_ + pos, std::min(count, size_ - pos));
  }

  constexpr bool ends_with(BasicStringView suffix) const {
    return size_ >= suffix.size_ && substr(size_ - suffix.size_).compare(suffix) == 0;
  }

  size_t find(Char c, size_t pos = 0) const {
    for (size_t i = pos; i < size_; ++i) {
      if (data_[i] == c)
        return i;
    }
    return npos;
  }
  size_t find(BasicStringView text, size_t pos = 0) const {
    if (pos > size_ || text.size_ > size_ - pos)
      return npos;
    if (text.empty())
      return pos;
    for (size_t i = pos; i + text.size_ <= size_; ++i) {
      if (traits_type::compare(data_ + i, text.data_, text.size_) == 0)
        return i;
    }
    return npos;
  }
  size_t find(const Char* text, size_t pos = 0) const { return find(BasicStringView(text), pos); }

  size_t rfind(Char c, size_t pos = npos) const {
    if (size_ == 0)
      return npos;
    for (size_t i = std::min(pos, size_ - 1) + 1; i-- > 0;) {
      if (data_[i] == c)
        return i;
    }
    return npos;
  }

  size_t find_first_of(BasicStringView set, size_t pos = 0) const {
    return FindOf(set, pos, /*in_set=*/true, /*forward=*/true);
  }
  size_t find_first_of(Char c, size_t pos = 0) const { return find(c, pos); }
  size_t find_first_not_of(BasicStringView set, size_t pos = 0) const {
    return FindOf(set, pos, false, true);
  }
  size_t find_first_not_of(Char c, size_t pos = 0) const {
    return FindOf(BasicStringView(&c, 1), pos, false, true);
  }
  size_t find_last_of(BasicStringView set, size_t pos = npos) const {
    return FindOf(set, pos, true, false);
  }
  size_t find_last_of(Char c, size_t pos = npos) const { return rfind(c, pos); }
  size_t find_last_not_of(BasicStringView set, size_t pos = npos) const {
    return FindOf(set, pos, false, false);
  }
  size_t find_last_not_of(Char c, size_t pos = npos) const {
    return FindOf(BasicStringView(&c, 1), pos, false, false);
  }

  std::basic_string<Char> as_string() const { return std::basic_string<Char>(data_, size_); }
  void CopyToString(std::basic_string<Char>* target) const { target->assign(data_, size_); }
  void AppendToString(std::basic_string<Char>* target) const { target->append(data_, size_); }

  friend constexpr bool operator==(BasicStringView a, BasicStringView b) {
    return a.size_ == b.size_ && a.compare(b) == 0;
  }
  friend constexpr bool operator!=(BasicStringView a, BasicStringView b) { return !(a == b); }
  friend constexpr bool operator<(BasicStringView a, BasicStringView b) { return a.compare(b) < 0; }
  friend constexpr bool operator>(BasicStringView a, BasicStringView b) { return a.compare(b) > 0; }
  friend constexpr bool operator<=(BasicStringView a, BasicStringView b) {
    return a.compare(b) <= 0;
  }
  friend constexpr bool operator>=(BasicStringView a, BasicStringView b) {
    return a.compare(b) >= 0;
  }

 private:
  // The set searches. A set of one unit is a plain search for it; a longer
  // byte set becomes a 256-entry table first. 16-bit sets are scanned.
  size_t FindOf(BasicStringView set, size_t pos, bool in_set, bool forward) const {
    if (size_ == 0)
      return npos;
    if (forward && pos >= size_)
      return npos;
    const auto matches = MakeMatcher(set);
    if (forward) {
      for (size_t i = pos; i < size_; ++i) {
        if (matches(data_[i]) == in_set)
          return i;
      }
      return npos;
    }
    for (size_t i = std::min(pos, size_ - 1) + 1; i-- > 0;) {
      if (matches(data_[i]) == in_set)
        return i;
    }
    return npos;
  }

  class SetMatcher {
   public:
    explicit SetMatcher(BasicStringView set) : set_(set) {
      if (set.size_ > 1 && sizeof(Char) == 1) {
        use_table_ = true;
        for (Char c : set)
          table_[static_cast<unsigned char>(c)] = true;
      }
    }
    bool operator()(Char c) const {
      if (set_.size_ == 1)
        return c == set_.data_[0];
      if (use_table_)
        return table_[static_cast<unsigned char>(c)];
      for (Char s : set_) {
        if (s == c)
          return true;
      }
      return false;
    }

   private:
    BasicStringView set_;
    bool use_table_ = false;
    bool table_[256] = {};
  };
  static SetMatcher MakeMatcher(BasicStringView set) { return SetMatcher(set); }

  const Char* data_ = nullptr;
  size_t size_ = 0;
};

using StringView = BasicStringView<char>;
using StringView16 = BasicStringView<char16_t>;

inline std::ostream& operator<<(std::ostream& stream, StringView view) {
  return stream.write(view.data(), static_cast<std::streamsize>(view.size()));
}

}  // namespace base

namespace std {
template <typename Char>
struct hash<base::BasicStringView<Char>> {
  size_t operator()(base::BasicStringView<Char> view) const {
    return hash<basic_string_view<Char>>()(view);
  }
};
}  // namespace std

#endif  // BASE_STRINGS_STRING_VIEW_H_
