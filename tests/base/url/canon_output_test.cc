/*
 * Checks how the output buffer for canonical text grows and who owns it. One test records the
 * sizes asked of Resize() while characters are appended; the other lets StringCanonOutput write
 * into the caller's string, which holds exactly the appended text once Complete() has run.
 */
#include "base/url/canon_output.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

// Records the sizes it is asked for.
class RecordingOutput : public CanonOutput {
 public:
  void Resize(int32_t size) override {
    sizes.push_back(size);
    storage.resize(static_cast<size_t>(size));
    // Growing the vector may move its storage, so the pointer has to be fetched again; the vector
    // itself carries the old text over.
    buffer_ = storage.data();
    capacity_ = size;
  }

  std::vector<int32_t> sizes;
  std::vector<char> storage;
};

TEST(CanonOutputTest, GrowsByDoublingFrom16AndKeepsTheText) {
  RecordingOutput output;
  std::string expected;
  for (int i = 0; i < 70; ++i) {
    const char c = static_cast<char>('0' + i % 43);
    output.Append(c);
    expected.push_back(c);
  }
  // The 17th, 33rd and 65th characters each find a full buffer.
  EXPECT_EQ(output.sizes, (std::vector<int32_t>{16, 32, 64, 128}));
  EXPECT_EQ(output.length(), 70);
  EXPECT_EQ(std::string(output.data(), static_cast<size_t>(output.length())), expected);
}

TEST(CanonOutputTest, StringOutputUsesAndTrimsTheCallersString) {
  struct Case {
    std::string initial;
    size_t appended;
  };
  const Case kCases[] = {
      {"", 0}, {"", 1}, {"", 40}, {"old contents that are longer", 5}, {"abc", 3}, {"abc", 4},
  };
  for (const Case& c : kCases) {
    std::string text = c.initial;
    StringCanonOutput output(&text);
    // The string's existing size is the first capacity: "abc" takes three characters without
    // growing, a fourth does not fit.
    EXPECT_EQ(output.capacity(), static_cast<int32_t>(c.initial.size()));
    std::string expected;
    for (size_t i = 0; i < c.appended; ++i) {
      output.Append(static_cast<char>('a' + i % 26));
      expected.push_back(static_cast<char>('a' + i % 26));
    }
    output.Complete();
    EXPECT_EQ(text, expected) << c.initial << " + " << c.appended;
  }
}

}  // namespace
}  // namespace base
