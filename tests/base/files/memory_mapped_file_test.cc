/*
 * Maps files of known content and checks the bytes, length and address alignment of the mapping,
 * that writes through it land in the file, and that bad requests leave the object empty. Files are
 * made in a fresh TempDir with WriteText and handed over through OpenForMapping. Where a test
 * looks at the file or at the process's list of mappings afterwards, it first ends the scope of
 * the MemoryMappedFile, so the release is part of what it checks. ReadText goes through streams,
 * which makes the comparison independent of the mapping code.
 */
#include "base/files/memory_mapped_file.h"

#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "gtest/gtest.h"
#include "tests/base/files/temp_dir.h"

namespace base {
namespace {

using files_test::ReadText;
using files_test::TempDir;
using files_test::WriteText;

// Byte i of the test file is i mod 251, so any offset can be checked.
std::string PatternText(size_t size) {
  std::string text(size, '\0');
  // 251 is prime, so the pattern does not repeat from page to page: byte 0 is 0 but byte 4096 is
  // 80, and a mapping off by one page fails the comparison.
  for (size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>(i % 251);
  return text;
}

File OpenForMapping(const FilePath& path) {
  return File(path, File::kFileOpen | File::kFileRead | File::kFileWrite);
}

TEST(MemoryMappedFileTest, MapsWholeFileAndRegions) {
  TempDir dir;
  const FilePath path = dir.Child("f");
  const std::string text = PatternText(12000);
  WriteText(path, text);
  const uintptr_t page = static_cast<uintptr_t>(getpagesize());

  struct Case {
    int64_t offset;
    // Zero asks for everything, so the loop then expects text.size(), here 12000.
    size_t size;
  };
  const Case kCases[] = {
      {0, 0},        // the whole file
      {5000, 100},   // within one page, not at its start
      {0, 10},       // at the start
      {4000, 300},   // across a page boundary
      {8192, 3808},  // page-aligned, to the end of the file
  };
  // Linux lists each file mapping with its path in this file. The folder is fresh, so a match can
  // only come from this test; an open descriptor alone would not be listed.
  const auto is_mapped = [&] {
    return ReadText(FilePath("/proc/self/maps")).find(path.value()) != std::string::npos;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.size);
    {
      MemoryMappedFile mapped;
      ASSERT_TRUE(mapped.Initialize(OpenForMapping(path), {c.offset, c.size}));
      const size_t expected_length = c.size ? c.size : text.size();
      ASSERT_EQ(mapped.length(), expected_length);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.data()), mapped.length()),
                text.substr(static_cast<size_t>(c.offset), expected_length));
      // The data starts as far into its page as the offset is into its page.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(mapped.data()) % page,
                static_cast<uintptr_t>(c.offset) % page);
      EXPECT_TRUE(is_mapped());
    }
    EXPECT_FALSE(is_mapped());  // the whole page-aligned mapping is released
  }
}

TEST(MemoryMappedFileTest, WritesReachTheFile) {
  TempDir dir;
  const FilePath path = dir.Child("f");
  WriteText(path, PatternText(9000));
  {
    MemoryMappedFile mapped;
    ASSERT_TRUE(mapped.Initialize(OpenForMapping(path), {4100, 4}, MemoryMappedFile::kReadWrite));
    memcpy(mapped.data(), "MARK", 4);
  }
  // The eight bytes from 4098 hold two pattern bytes, the mark at 4100 to 4103, and two more
  // pattern bytes, so a write that strays to either side shows.
  EXPECT_EQ(ReadText(path).substr(4098, 8),
            PatternText(9000).substr(4098, 2) + "MARK" + PatternText(9000).substr(4104, 2));
}

TEST(MemoryMappedFileTest, ExtendGrowsTheFileFirst) {
  TempDir dir;
  const FilePath path = dir.Child("f");
  WriteText(path, "head");
  {
    MemoryMappedFile mapped;
    ASSERT_TRUE(
        mapped.Initialize(OpenForMapping(path), {10000, 50}, MemoryMappedFile::kReadWriteExtend));
    // The file had 4 bytes and must reach 10000 + 50; the gap reads as zero, and index 49 of the
    // mapping is byte 10049 of the file.
    EXPECT_EQ(mapped.data()[0], 0);
    mapped.data()[49] = 'z';
  }
  const std::string contents = ReadText(path);
  ASSERT_EQ(contents.size(), 10050u);
  EXPECT_EQ(contents.substr(0, 4), "head");
  EXPECT_EQ(contents[10049], 'z');
}

TEST(MemoryMappedFileTest, RefusesBadRequests) {
  TempDir dir;
  const FilePath empty = dir.Child("empty");
  WriteText(empty, "");
  const FilePath path = dir.Child("f");
  WriteText(path, "0123456789");

  struct Case {
    const char* name;
    const FilePath* file;
    MemoryMappedFile::Region region;
    MemoryMappedFile::Access access;
  };
  // The last case adds 1 to the largest int64_t, which has no int64_t result. It uses the extend
  // mode so that the file being too short is not by itself a reason to refuse.
  const Case kCases[] = {
      {"empty file as a whole", &empty, MemoryMappedFile::Region::kWholeFile,
       MemoryMappedFile::kReadOnly},
      {"negative offset", &path, {-1, 5}, MemoryMappedFile::kReadOnly},
      {"negative offset, extend", &path, {-4096, 5}, MemoryMappedFile::kReadWriteExtend},
      {"end overflows",
       &path,
       {1, std::numeric_limits<int64_t>::max()},
       MemoryMappedFile::kReadWriteExtend},
  };
  for (const Case& c : kCases) {
    MemoryMappedFile mapped;
    EXPECT_FALSE(mapped.Initialize(OpenForMapping(*c.file), c.region, c.access)) << c.name;
    EXPECT_FALSE(mapped.IsValid()) << c.name;
    EXPECT_EQ(mapped.data(), nullptr) << c.name;
    EXPECT_EQ(mapped.length(), 0u) << c.name;
  }

  MemoryMappedFile invalid_file;
  EXPECT_FALSE(invalid_file.Initialize(File()));

  // A second Initialize keeps the first mapping.
  MemoryMappedFile mapped;
  ASSERT_TRUE(mapped.Initialize(OpenForMapping(path)));
  // The refused request asks for 4 bytes, so the length of 10 below proves that the first mapping
  // is still the one in place.
  EXPECT_FALSE(mapped.Initialize(OpenForMapping(path), {0, 4}));
  ASSERT_TRUE(mapped.IsValid());
  EXPECT_EQ(mapped.length(), 10u);
  EXPECT_EQ(mapped.data()[9], '9');
}

}  // namespace
}  // namespace base
