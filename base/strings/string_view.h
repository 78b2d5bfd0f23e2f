// Non-owning views over text. Texts are byte strings (UTF-8 by convention);
// the 16-bit view carries UTF-16 units.
//
// A view is a pointer and a length: it owns nothing, needs no terminating NUL
// and must not outlive the text it looks at. Views are values; any thread may
// use them as long as the text does not change underneath.
#ifndef BASE_STRINGS_STRING_VIEW_H_
#define BASE_STRINGS_STRING_VIEW_H_

#include <stddef.h>

#include <algorithm>
#include <string_view>

namespace base {

using StringView = std::string_view;
using StringView16 = std::u16string_view;

// A view of a NUL-terminated text. Unlike the constructor of StringView, a
// null pointer is accepted and gives an empty view.
constexpr StringView MakeStringView(const char* text) {
  return text ? StringView(text) : StringView();
}
constexpr StringView16 MakeStringView16(const char16_t* text) {
  return text ? StringView16(text) : StringView16();
}

// The part of |view| from |pos| with at most |count| units. Both ends are
// clamped to the view, so a position past the end gives an empty view (the
// member substr throws there instead).
constexpr StringView SubstrClamped(StringView view, size_t pos, size_t count = StringView::npos) {
  pos = std::min(pos, view.size());
  return view.substr(pos, std::min(count, view.size() - pos));
}
constexpr StringView16 SubstrClamped(StringView16 view,
                                     size_t pos,
                                     size_t count = StringView16::npos) {
  pos = std::min(pos, view.size());
  return view.substr(pos, std::min(count, view.size() - pos));
}

}  // namespace base

#endif  // BASE_STRINGS_STRING_VIEW_H_
