#include "nn_runtime/param_dict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "nn_runtime/byte_reader.h"
#include "tests/nn_runtime/runtime_test_util.h"
#include "tests/support/command_output.h"

namespace mirava {
namespace vexa {
namespace {

using test::LogCapture;

// Loads `text` (not zero-terminated: an exact-size heap copy) into `pd`.
int load(ParamDict& pd, const std::string& text, size_t* consumed = nullptr) {
  std::vector<unsigned char> bytes(text.begin(), text.end());
  const unsigned char* cursor = bytes.data();
  MemoryByteReader reader(cursor, bytes.size());
  const int result = pd.load_param(reader);
  if (consumed)
    *consumed = static_cast<size_t>(cursor - bytes.data());
  return result;
}

uint32_t bits_of(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

TEST(ParamDictTest, ReadsIntsFloatsAndArrays) {
  ParamDict pd;
  ASSERT_EQ(load(pd,
                 "0=1 1=2.5 2=1e-3 -23303=3,1,2,3 -23300=2,1,2.5 4=1E2 5=-.5 6=+7\n"
                 "7=-23299"),
            0);
  EXPECT_EQ(pd.get_int(0, -1), 1);
  EXPECT_EQ(pd.get_float(1, 0.f), 2.5f);
  EXPECT_EQ(pd.get_float(2, 0.f), 0.001f);
  EXPECT_EQ(pd.get_float(4, 0.f), 100.f);
  EXPECT_EQ(pd.get_float(5, 0.f), -0.5f);
  EXPECT_EQ(pd.get_int(6, 0), 7);
  EXPECT_EQ(pd.get_int(7, 0), -23299);

  const Mat ints = pd.get_array(3, Mat());
  ASSERT_EQ(ints.w, 3);
  EXPECT_EQ(ints.elemsize, 4u);
  const int* i = static_cast<const int*>(ints.data);
  EXPECT_EQ(std::vector<int>(i, i + 3), (std::vector<int>{1, 2, 3}));

  const Mat mixed = pd.get_array(0, Mat());
  ASSERT_EQ(mixed.w, 2);
  EXPECT_EQ(static_cast<const int*>(mixed.data)[0], 1);
  EXPECT_EQ(static_cast<const float*>(mixed.data)[1], 2.5f);

  // Unset ids, and ids outside the table, give the defaults.
  EXPECT_EQ(pd.get_int(8, 42), 42);
  EXPECT_EQ(pd.get_float(31, 0.5f), 0.5f);
  EXPECT_EQ(pd.get_int(32, 42), 42);
  EXPECT_EQ(pd.get_int(-1, 42), 42);

  // A count of 0 leaves the id unset.
  ASSERT_EQ(load(pd, "-23301=0"), 0);
  EXPECT_EQ(pd.get_int(1, -1), -1);
  EXPECT_EQ(pd.get_array(1, Mat()).data, nullptr);

  // Reloading clears: an empty text leaves everything unset.
  EXPECT_EQ(load(pd, ""), 0);
  EXPECT_EQ(pd.get_int(0, -1), -1);
  EXPECT_EQ(pd.get_array(3, Mat()).data, nullptr);
}

TEST(ParamDictTest, StopsWhereTheNextEntryDoesNotMatch) {
  ParamDict pd;
  size_t consumed = 0;
  ASSERT_EQ(load(pd, "0=4 1=5 end", &consumed), 0);
  EXPECT_EQ(consumed, 7u);
  EXPECT_EQ(pd.get_int(1, 0), 5);
}

TEST(ParamDictTest, SettersOverwriteAndShareArrays) {
  ParamDict pd;
  Mat array;
  array.create(4, 4u);
  pd.set_int(0, 3);
  pd.set_float(1, 1.5f);
  pd.set_array(2, array);
  pd.set_int(40, 1);  // outside the table: ignored
  EXPECT_EQ(pd.get_int(0, 0), 3);
  EXPECT_EQ(pd.get_float(1, 0.f), 1.5f);
  EXPECT_EQ(pd.get_array(2, Mat()).data, array.data);
  EXPECT_EQ(*array.refcount, 2);
}

TEST(ParamDictTest, ErrorPaths) {
  const std::string kId = "2 id < VEXA_MAX_PARAM_COUNT failed (id=%d, VEXA_MAX_PARAM_COUNT=32)";
  auto id_message = [&](int id) {
    char line[128];
    std::snprintf(line, sizeof(line), kId.c_str(), id);
    return std::string(line);
  };
  struct Case {
    std::string text;
    std::string message;
  };
  const Case kCases[] = {
      {"0=1 32=1", id_message(32)},
      {"-23332=1,1", id_message(32)},
      {"-2147483648=1,1", id_message(2147460348)},
      {"-5=1", id_message(-5)},
      {"-23299=1", id_message(-23299)},
      {"5=abc", "2 ParamDict parse value failed"},
      {"5=", "2 ParamDict read value failed"},
      {"-23300=x", "2 ParamDict read array length failed"},
      {"-23300=", "2 ParamDict read array length failed"},
      {"-23300=-1,1", "2 ParamDict array length -1 out of range"},
      {"-23300=2147483647,1", "2 ParamDict array length 2147483647 out of range"},
      {"-23300=2,1", "2 ParamDict read array element failed"},
      {"-23300=2,1 2", "2 ParamDict read array element failed"},
      // A count the text does not hold fails at the end without reserving it.
      {"-23300=1000000,1,2,3", "2 ParamDict read array element failed"},
      {"-23300=2,1,x", "2 ParamDict parse array element failed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    ParamDict pd;
    EXPECT_EQ(load(pd, c.text), -1);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], c.message);
  }
  // Entries read before the failure stay set.
  ParamDict pd;
  LogCapture log;
  EXPECT_EQ(load(pd, "0=7 5=abc"), -1);
  EXPECT_EQ(pd.get_int(0, 0), 7);
}

// The float parser against the documented steps rendered in Python: the
// integer and fraction parts accumulated as integers, fraction / power added
// in double, the exponent's scale built from 1e8 and 10 steps, one rounding
// to single precision. Tokens of up to nine digits per part are the
// documented wrapping form exactly; the longer ones ("99999999999.9",
// "7.0000000000001") are the wide accumulators' own cases, where the 32-bit
// form would have wrapped. Random tokens in the shapes that param files use;
// every bit must match.
TEST(ParamDictTest, FloatsFollowTheParsingStepsBitForBit) {
  std::mt19937 rng(1234);
  std::vector<std::string> tokens = {"0.0",
                                     "-0.0",
                                     "1.",
                                     ".5",
                                     "-.5",
                                     "1e-3",
                                     "1E2",
                                     "3.4028234e38",
                                     "1.17549435e-38",
                                     "1e-45",
                                     "123456789.9",
                                     "0.123456789",
                                     "0.0000001",
                                     "99999999999.9",
                                     "1e39",
                                     "7.0000000000001"};
  const char* kSigns[] = {"", "-", "+"};
  for (int i = 0; i < 3000; i++) {
    std::string token = kSigns[rng() % 3];
    const int integer_digits = static_cast<int>(rng() % 6);
    const int fraction_digits = static_cast<int>(rng() % 9) + (integer_digits == 0);
    for (int k = 0; k < integer_digits; k++)
      token += static_cast<char>('0' + rng() % 10);
    token += '.';
    for (int k = 0; k < fraction_digits; k++)
      token += static_cast<char>('0' + rng() % 10);
    if (rng() % 2) {
      token += (rng() % 2) ? "e" : "E";
      token += kSigns[rng() % 3];
      token += std::to_string(rng() % 30);
    }
    // The longest token a param file can hold.
    if (token.size() <= 15)
      tokens.push_back(token);
  }
  std::string input;
  for (const std::string& token : tokens)
    input += token + "\n";
  const std::string out = test_support::RunPython(R"PY(
import sys, numpy as np

def parse(token):
    negative = token.startswith('-')
    p = 1 if token[:1] in '+-' else 0
    integer = 0
    while p < len(token) and token[p].isdigit():
        integer = integer * 10 + int(token[p]); p += 1
    value = float(integer)
    if p < len(token) and token[p] == '.':
        p += 1
        fraction, power = 0, 1
        while p < len(token) and token[p].isdigit():
            fraction = fraction * 10 + int(token[p]); power *= 10; p += 1
        value += float(fraction) / float(power)
    if p < len(token) and token[p] in 'eE':
        p += 1
        negative_exponent = token[p:p + 1] == '-'
        if token[p:p + 1] in ('+', '-'):
            p += 1
        exponent = 0
        while p < len(token) and token[p].isdigit():
            exponent = exponent * 10 + int(token[p]); p += 1
        scale = 1.0
        while exponent >= 8:
            scale *= 1e8; exponent -= 8
        while exponent > 0:
            scale *= 10.0; exponent -= 1
        value = value / scale if negative_exponent else value * scale
    result = np.float32(value)
    return -result if negative else result

with np.errstate(all='ignore'):
    for line in sys.stdin.read().split():
        print(int(parse(line).view(np.uint32)))
)PY",
                                                  input);
  std::istringstream lines(out);
  int failures = 0;
  for (const std::string& token : tokens) {
    uint32_t expected = 0;
    ASSERT_TRUE(lines >> expected) << token;
    const uint32_t ours = bits_of(parse_param_float(token.c_str()));
    if (ours != expected) {
      ADD_FAILURE() << token << ": " << std::hex << ours << " expected " << expected;
      if (++failures > 10)
        break;
    }
  }
}

TEST(ParamDictTest, HugeExponentsStayFast) {
  // A saturating exponent: the scaling loop must not run billions of times.
  EXPECT_EQ(parse_param_float("1e4294967295"), INFINITY);
  EXPECT_EQ(parse_param_float("1e-99999999999"), 0.f);
  EXPECT_EQ(parse_param_float("5e"), 5.f);
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
