/*
 * Checks the reading of weight arrays from a byte stream and the conversion between half and
 * single precision, with numpy as an independent reference. A MemoryByteReader moves the test's
 * own cursor and a ReaderModelBin reads through it, so the cursor shows how many bytes each load
 * consumed. Arrays carry no index and must be loaded in blob order with the right type and count.
 * The tests cover decoded values, padding, views into the buffer against owned copies, and failure
 * on short or impossible input.
 */
#include "nn_runtime/model_bin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "nn_runtime/byte_reader.h"
#include "nn_runtime/mat_routines.h"
#include "tests/nn_runtime/runtime_test_util.h"
#include "tests/support/command_output.h"

namespace mirava {
namespace vexa {
namespace {

using test::CountingHeap;
using test::LogCapture;

// Turns each pair of hex digits into one byte, so "0fa0" becomes 0x0F, 0xA0. An odd last digit is
// dropped, and a pair that does not start a hex number makes std::stoi throw.
std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The bytes of a 1-D Mat's elements, without any storage padding. The explicit length keeps zero
// bytes in the string.
std::string mat_bytes(const Mat& m) {
  return std::string(static_cast<const char*>(m.data), m.w * m.elemsize);
}

// A weight blob with every tag, written by numpy; after the blob's hex come
// one line per array: type, w, bytes consumed, expected Mat bytes (hex).
const char kWeightBlobScript[] = R"PY(
import numpy as np
rng = np.random.default_rng(7)
blob = bytearray()
lines = []
def pad4(b):
    return b + bytes(-len(b) % 4)
def add(type_, w, payload, expected):
    lines.append("%d %d %d %s" % (type_, w, len(payload), expected.tobytes().hex()))
    blob.extend(payload)
def tagged(tag, body):
    return np.uint32(tag).astype('<u4').tobytes() + body
raw = rng.standard_normal(3).astype('<f4')
add(0, 3, tagged(0, raw.tobytes()), raw)
raw = rng.standard_normal(5).astype('<f4')
add(0, 5, tagged(0x0002C056, raw.tobytes()), raw)
for w in (3, 4):
    halves = np.array([1.0, -0.0, 6.1e-5, 65504, np.inf, 0.333251953125, 5.96e-8][:w], '<f2')
    add(0, w, tagged(0x01306B47, pad4(halves.tobytes())), halves.astype('<f4'))
q = rng.integers(-128, 128, 5).astype('i1')
add(0, 5, tagged(0x000D4B38, pad4(q.tobytes())), q)
for tag, w in ((1, 2), (0xDEADBEEF, 7)):
    table = rng.standard_normal(256).astype('<f4')
    index = rng.integers(0, 256, w).astype('u1')
    add(0, w, tagged(tag, table.tobytes() + pad4(index.tobytes())), table[index])
raw = rng.standard_normal(2).astype('<f4')
add(1, 2, raw.tobytes(), raw)
print(blob.hex())
print("\n".join(lines))
)PY";

// One line of the script's output. `advance` counts tag and padding, while `bytes` is the decoded
// content: five int8 values advance 4 + 8 = 12 bytes but decode to 5, and three halves also
// advance 12 but decode to 12 bytes of floats.
struct ExpectedArray {
  // 0 for an array that starts with a 4-byte tag, 1 for bare floats without one.
  int type;
  int w;
  size_t advance;
  std::string bytes;
};

// The arrays are in blob order and their advances add up to the blob's size, so a running sum
// gives each array's offset.
struct WeightBlob {
  std::string blob;
  std::vector<ExpectedArray> arrays;
};

// Runs the script and parses its output, the blob's hex first and then four fields per array. The
// script's generator has a fixed seed, so repeated runs give the same values.
WeightBlob make_weight_blob() {
  std::istringstream out(test_support::RunPython(kWeightBlobScript));
  WeightBlob result;
  std::string hex;
  out >> hex;
  result.blob = from_hex(hex);
  ExpectedArray a;
  // Ends at the first incomplete record, so a cut-off line is not added.
  while (out >> a.type >> a.w >> a.advance >> hex) {
    a.bytes = from_hex(hex);
    result.arrays.push_back(a);
  }
  return result;
}

TEST(ModelBinTest, ReadsEveryTagOfANumpyBlobExactly) {
  const WeightBlob input = make_weight_blob();
  // Stops here if the script's output was missing or short, before the loop could pass by checking
  // too little.
  ASSERT_EQ(input.arrays.size(), 8u);
  // Aligned copy: raw arrays are wrapped in place.
  std::vector<uint32_t> storage((input.blob.size() + 3) / 4);
  // Each payload is padded to a multiple of 4, so with an aligned start every later tag and float
  // array is aligned as well.
  std::memcpy(storage.data(), input.blob.data(), input.blob.size());
  const unsigned char* start = reinterpret_cast<const unsigned char*>(storage.data());
  const unsigned char* cursor = start;
  // The reader keeps moving `cursor` itself, which is why the test can measure each load by
  // comparing it before and after.
  MemoryByteReader reader(cursor, input.blob.size());
  ReaderModelBin model_bin(reader);
  for (size_t i = 0; i < input.arrays.size(); i++) {
    const ExpectedArray& a = input.arrays[i];
    SCOPED_TRACE(i);
    const unsigned char* before = cursor;
    Mat m = model_bin.load(a.w, a.type);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.w, a.w);
    EXPECT_EQ(static_cast<size_t>(cursor - before), a.advance);
    EXPECT_EQ(mat_bytes(m), a.bytes);
    // Only the int8 array has one byte per element.
    EXPECT_EQ(m.elemsize, a.bytes.size() / a.w);
  }
  EXPECT_EQ(cursor, start + input.blob.size());
}

TEST(ModelBinTest, ByteAdvancesAndZeroCopyViews) {
  // tag 0 with 3 floats, int8 x5, fp16 x3, table x2, each with its padding.
  std::vector<uint32_t> words = {0,
                                 0x3F800000,
                                 0x40000000,
                                 0x40400000,  // raw
                                 kWeightTagInt8,
                                 0x04030201,
                                 0x00000005,  // int8
                                 kWeightTagFloat16,
                                 0xBC003C00,
                                 0x00007C00,  // fp16
                                 1};
  // Entry i has the bit pattern 0x3F800000 + i, so each looked-up value tells which entry it came
  // from.
  for (int i = 0; i < 256; i++)
    words.push_back(0x3F800000 + static_cast<uint32_t>(i));  // table
  words.push_back(0x0000FF02);                               // indexes 2, 255
  const unsigned char* start = reinterpret_cast<const unsigned char*>(words.data());
  const unsigned char* cursor = start;
  MemoryByteReader reader(cursor, words.size() * 4);
  ReaderModelBin model_bin(reader);

  Mat raw = model_bin.load(3, 0);
  // The data starts right after the 4-byte tag, inside `words`. The null refcount marks a Mat that
  // does not own its memory, so the buffer must outlive it.
  EXPECT_EQ(raw.data, start + 4);
  EXPECT_EQ(raw.refcount, nullptr);
  EXPECT_EQ(cursor, start + 16);
  Mat int8 = model_bin.load(5, 0);
  EXPECT_EQ(int8.w, 5);
  EXPECT_EQ(int8.elemsize, 1u);
  // Also a view: the array begins at 16, and its tag takes 4 bytes. The five values are padded to
  // 8, which puts the cursor at 28.
  EXPECT_EQ(int8.data, start + 20);
  EXPECT_EQ(cursor, start + 28);
  Mat halves = model_bin.load(3, 0);
  // 28 + 4 for the tag + 6 for three halves + 2 of padding = 40.
  EXPECT_EQ(cursor, start + 40);
  ASSERT_EQ(halves.w, 3);
  // In little-endian order 0xBC003C00 holds the halves 0x3C00 and 0xBC00, which are 1 and -1. The
  // next word gives 0x7C00, infinity, and then the padding.
  const float* h = static_cast<const float*>(halves.data);
  EXPECT_EQ(h[0], 1.f);
  EXPECT_EQ(h[1], -1.f);
  EXPECT_EQ(h[2], INFINITY);
  Mat table = model_bin.load(2, 0);
  // Tag, 256 floats, and two one-byte indexes padded to 4.
  EXPECT_EQ(cursor, start + 40 + 4 + 1024 + 4);
  const uint32_t* t = static_cast<const uint32_t*>(table.data);
  EXPECT_EQ(t[0], 0x3F800002u);
  EXPECT_EQ(t[1], 0x3F800000u + 255);
  EXPECT_EQ(cursor, start + words.size() * 4);
}

TEST(ModelBinTest, MisalignedRawArrayIsCopied) {
  std::vector<unsigned char> bytes(1 + 4 + 8, 0);
  const float values[2] = {1.5f, -2.f};
  std::memcpy(&bytes[5], values, sizeof(values));
  // Starting one byte in puts the tag at offset 1 and the floats at offset 5, which is not a
  // multiple of 4. The reader's size shrinks by the same byte.
  const unsigned char* cursor = bytes.data() + 1;
  MemoryByteReader reader(cursor, bytes.size() - 1);
  Mat m = ReaderModelBin(reader).load(2, 0);
  ASSERT_FALSE(m.empty());
  // A refcount means that the Mat owns its storage: floats at this address cannot be used in
  // place, so they have to be copied out.
  EXPECT_NE(m.refcount, nullptr);
  EXPECT_EQ(mat_bytes(m), std::string(reinterpret_cast<const char*>(values), 8));
}

// Every prefix of a blob holding one array of each kind fails at the array
// it cuts, with that kind's message, and never reads past the prefix.
TEST(ModelBinTest, TruncatedBlobsFailCleanly) {
  const WeightBlob input = make_weight_blob();
  for (size_t length = 0; length < input.blob.size(); length++) {
    SCOPED_TRACE(length);
    LogCapture log;
    // An exact-size heap copy: AddressSanitizer flags any read past it.
    std::vector<unsigned char> prefix(input.blob.begin(), input.blob.begin() + length);
    const unsigned char* cursor = prefix.data();
    MemoryByteReader reader(cursor, prefix.size());
    ReaderModelBin model_bin(reader);
    size_t offset = 0;
    for (const ExpectedArray& a : input.arrays) {
      Mat m = model_bin.load(a.w, a.type);
      // The first array takes 16 bytes, so lengths 0 to 15 fail on it, while length 16 loads it
      // and fails on the second. As every length is below the blob's size, some array is always
      // cut.
      if (offset + a.advance > length) {
        EXPECT_TRUE(m.empty());
        // Also shows that the arrays loaded before the cut logged nothing.
        ASSERT_EQ(log.lines().size(), 1u);
        // "ModelBin read <part> failed <bytes the read returns>" (or the
        // flag's own line when the cut falls inside it).
        const std::string& line = log.lines()[0];
        EXPECT_NE(line.find("ModelBin read "), std::string::npos) << line;
        const size_t failed = line.rfind(" failed ");
        ASSERT_NE(failed, std::string::npos) << line;
        // " failed " has 8 characters, so the rest of the line is the byte count, which must be
        // digits alone.
        const std::string count = line.substr(failed + 8);
        EXPECT_FALSE(count.empty()) << line;
        EXPECT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << line;
        break;
      }
      EXPECT_FALSE(m.empty());
      offset += a.advance;
    }
  }
}

// A count far beyond the bytes left fails before anything is allocated:
// a damaged file must not reserve gigabytes on its way to failing.
TEST(ModelBinTest, CountsBeyondTheBlobFailBeforeAllocating) {
  struct Row {
    int type;
    std::vector<unsigned char> tag;
    const char* kind;
  };
  // The tag bytes are little-endian: 38 4b 0d 00 is 0x000D4B38.
  const Row rows[] = {{1, {}, "weight_data"},
                      {0, {0, 0, 0, 0}, "weight_data"},
                      {0, {0x38, 0x4b, 0x0d, 0x00}, "int8_weights"},
                      {0, {0x47, 0x6b, 0x30, 0x01}, "float16_weights"},
                      {0, {1, 0, 0, 0}, "index_array"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    std::vector<unsigned char> blob = row.tag;
    // Enough for the 1024-byte table of the last row, so that row fails at its indexes, with 76
    // bytes left, and not at the table.
    blob.resize(blob.size() + 1100, 0);
    const unsigned char* cursor = blob.data();
    MemoryByteReader reader(cursor, blob.size());
    ReaderModelBin model_bin(reader);
    LogCapture log;
    CountingHeap heap;
    // 2^30 floats are 2^32 bytes, which would wrap to 0 in 32-bit arithmetic and look as if they
    // fitted.
    EXPECT_TRUE(model_bin.load(1 << 30, row.type).empty());
    EXPECT_EQ(heap.allocations(), 0);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(std::string("read ") + row.kind + " failed"), std::string::npos)
        << log.lines()[0];
  }
}

TEST(ModelBinTest, UnknownTypeNegativeCountAndMatArrays) {
  LogCapture log;
  const unsigned char bytes[8] = {};
  const unsigned char* cursor = bytes;
  MemoryByteReader reader(cursor, sizeof(bytes));
  ReaderModelBin model_bin(reader);
  EXPECT_TRUE(model_bin.load(1, 2).empty());
  EXPECT_TRUE(model_bin.load(-1, 0).empty());
  // 65536 * 65536 is 2^32, which would wrap to 0 in 32 bits and pass for an empty array.
  EXPECT_TRUE(model_bin.load(65536, 65536, 0).empty());  // count beyond int
  ASSERT_EQ(log.lines().size(), 3u);
  EXPECT_EQ(log.lines()[0], "2 ModelBin load type 2 not implemented");
  // None of the three refused loads consumed a byte.
  EXPECT_EQ(cursor, bytes);

  Mat a;
  a.create(6, 4u);
  Mat b;
  b.create(5, 4u);
  const Mat weights[2] = {a, b};
  MatArrayModelBin arrays(weights);
  // Each load takes the next Mat of the array, so this one gets `a` and the following one gets
  // `b`, whose 5 elements cannot fill 8 places.
  Mat first = arrays.load(2, 3, 0);  // 6 elements: reshaped, shared
  EXPECT_EQ(first.dims, 2);
  EXPECT_EQ(first.data, a.data);
  EXPECT_TRUE(arrays.load(2, 2, 2, 0).empty());  // 5 elements do not fit 2x2x2
  EXPECT_TRUE(MatArrayModelBin(nullptr).load(1, 0).empty());
}

TEST(ByteReaderTest, ScanValueStopsAtTheEndOfTheBuffer) {
  struct Case {
    std::string text;
    int result;
    int value;
    size_t consumed;
  };
  // `consumed` includes the leading blanks: two blanks and "42" make 4. When nothing matches, the
  // cursor stays put and the value keeps its -1.
  const Case kCases[] = {
      {"  42 more", 1, 42, 4},
      {"no number", 0, -1, 0},
      {"", 0, -1, 0},
      {"   ", 0, -1, 0},
      {"12345", 1, 12345, 5},
      // Unterminated: the buffer ends inside the digits.
      {std::string(2000, ' ') + "7", 1, 7, 2001},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text.size());
    // Holds the text without a terminating zero, so the scan has to respect the size it was given.
    std::vector<unsigned char> bytes(c.text.begin(), c.text.end());
    const unsigned char* cursor = bytes.data();
    MemoryByteReader reader(cursor, bytes.size());
    int value = -1;
    EXPECT_EQ(reader.scan_value("%d", &value), c.result);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(static_cast<size_t>(cursor - bytes.data()), c.consumed);
  }
  // A partial view is refused without moving; read_bytes comes back short.
  const unsigned char bytes[3] = {1, 2, 3};
  const unsigned char* cursor = bytes;
  MemoryByteReader reader(cursor, sizeof(bytes));
  const void* view = nullptr;
  EXPECT_EQ(reader.view_bytes(4, &view), 0u);
  EXPECT_EQ(cursor, bytes);
  unsigned char out[4] = {};
  // Unlike the view, a read hands over what is left, 3 of the 4 bytes, and moves to the end.
  EXPECT_EQ(reader.read_bytes(out, 4), 3u);
  EXPECT_EQ(cursor, bytes + 3);
}

TEST(HalfPrecisionTest, AllPatternsAgainstNumpy) {
  // Every half pattern widened, and the widened value narrowed again.
  const std::string out = test_support::RunPython(R"PY(
import numpy as np
halves = np.arange(65536, dtype=np.uint16)
wide = halves.view(np.float16).astype(np.float32)
with np.errstate(all='ignore'):
    back = wide.astype(np.float16).view(np.uint16)
print(wide.view(np.uint32).tobytes().hex())
print(back.tobytes().hex())
)PY");
  std::istringstream lines(out);
  std::string wide_hex;
  std::string back_hex;
  lines >> wide_hex >> back_hex;
  const std::string wide = from_hex(wide_hex);
  const std::string back = from_hex(back_hex);
  ASSERT_EQ(wide.size(), 65536u * 4);
  ASSERT_EQ(back.size(), 65536u * 2);
  // Counted rather than checked one by one, so a broken conversion gives one failure instead of
  // tens of thousands.
  int mismatches = 0;
  for (uint32_t bits = 0; bits < 65536; bits++) {
    uint32_t numpy_wide;
    uint16_t numpy_back;
    std::memcpy(&numpy_wide, wide.data() + 4 * bits, 4);
    std::memcpy(&numpy_back, back.data() + 2 * bits, 2);
    const float value = fp16_bits_to_fp32(static_cast<uint16_t>(bits));
    uint32_t ours;
    // Comparing bits instead of floats tells -0 from 0 and lets NaN patterns be compared, since a
    // NaN never equals itself.
    std::memcpy(&ours, &value, 4);
    if (ours != numpy_wide)
      mismatches++;
    // Narrowing flushes subnormal halves to a signed zero and makes every
    // NaN the quiet NaN; everywhere else it equals numpy's.
    const uint16_t narrowed = fp32_to_fp16_bits(value);
    const uint32_t exponent = (bits >> 10) & 31;
    const uint32_t fraction = bits & 1023;
    uint16_t expected = numpy_back;
    // For example, 0x8001 must come back as 0x8000, and the NaN 0x7C01 as 0x7E00.
    if (exponent == 0 && fraction != 0)
      expected = static_cast<uint16_t>(bits & 0x8000);
    else if (exponent == 31 && fraction != 0)
      expected = static_cast<uint16_t>((bits & 0x8000) | 0x7E00);
    if (narrowed != expected)
      mismatches++;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(HalfPrecisionTest, NarrowingTruncates) {
  struct Case {
    float value;
    uint16_t bits;
  };
  // 65520 lies halfway between 65504 and 65536: rounding to nearest even would give infinity, but
  // dropping the extra bits gives 0x7BFF. 1e-5 is below the smallest normal half, about 6.1e-5,
  // and becomes 0, while 1e6 is out of range and becomes infinity.
  const Case kCases[] = {
      {1.f, 0x3C00},  {65504.f, 0x7BFF},   {65520.f, 0x7BFF}, {1e-5f, 0},     {-0.f, 0x8000},
      {1e6f, 0x7C00}, {-INFINITY, 0xFC00}, {NAN, 0x7E00},     {-NAN, 0xFE00}, {0.33333334f, 0x3555},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(fp32_to_fp16_bits(c.value), c.bits) << c.value;
  // Widening keeps subnormals exactly, although narrowing flushes them, so such a value does not
  // survive a round trip.
  EXPECT_EQ(fp16_bits_to_fp32(0x0001), std::ldexp(1.f, -24));
  // Exponent bits 13 and fraction 341 give (1 + 341 / 1024) / 4.
  EXPECT_EQ(fp16_bits_to_fp32(0x3555), 0.333251953125f);
  EXPECT_EQ(fp16_bits_to_fp32(0xFC00), -INFINITY);
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
