#include "nn_runtime/mat.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "nn_runtime/allocator.h"
#include "tests/nn_runtime/runtime_test_util.h"

namespace mirava {
namespace vexa {
namespace {

using test::CountingHeap;

// Records what the Mats hand back.
class RecordingAllocator : public Allocator {
 public:
  void* allocate(size_t size) override {
    sizes.push_back(size);
    return aligned_heap_allocate(size);
  }
  void deallocate(void* pointer) override {
    given_back.push_back(pointer);
    aligned_heap_free(pointer);
  }
  std::vector<size_t> sizes;
  std::vector<void*> given_back;
};

void fill_sequence(Mat& m) {
  // Element k of channel q holds q * 1000 + k; the channel padding -1.
  float* base = static_cast<float*>(m.data);
  const size_t per_channel = static_cast<size_t>(m.w) * m.h * m.d;
  for (int q = 0; q < m.c; q++) {
    for (size_t k = 0; k < m.cstep; k++)
      base[q * m.cstep + k] = k < per_channel ? static_cast<float>(q * 1000 + k) : -1.f;
  }
}

// The elements of a Mat in channel order, padding skipped.
std::vector<float> elements(const Mat& m) {
  std::vector<float> out;
  const float* base = static_cast<const float*>(m.data);
  const size_t per_channel = static_cast<size_t>(m.w) * m.h * m.d;
  for (int q = 0; q < m.c; q++)
    out.insert(out.end(), base + q * m.cstep, base + q * m.cstep + per_channel);
  return out;
}

TEST(MatTest, ShapesStepsAndStorageRequests) {
  struct Case {
    int dims, w, h, d, c;
    size_t elemsize;
    int packing;
    size_t cstep;
    size_t request;  // bytes asked of the allocator: storage + refcount
  };
  const Case kCases[] = {
      {1, 5, 1, 1, 1, 4, 1, 5, 20 + 4},
      {1, 3, 1, 1, 1, 1, 1, 3, 4 + 4},    // storage rounded to 4 for the count
      {2, 3, 3, 1, 1, 4, 1, 9, 36 + 4},   // 2-D never rounded
      {3, 3, 3, 1, 2, 4, 1, 12, 96 + 4},  // 36 bytes per channel -> 48
      {3, 4, 4, 1, 2, 4, 1, 16, 128 + 4},
      {4, 3, 3, 2, 2, 4, 1, 20, 160 + 4},  // 72 -> 80 bytes
      {3, 3, 1, 1, 2, 16, 4, 3, 96 + 4},   // packing 4: 16-byte elements
      {3, 3, 3, 1, 2, 8, 8, 10, 160 + 4},  // 8 int8 scalars: 72 -> 80
      {3, 5, 1, 1, 3, 2, 1, 8, 48 + 4},    // fp16: 10 -> 16 bytes
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.dims << "d " << c.w << "x" << c.h << "x" << c.d << "x"
                                    << c.c << " elemsize " << c.elemsize);
    RecordingAllocator allocator;
    Mat m;
    switch (c.dims) {
      case 1:
        m.create(c.w, c.elemsize, c.packing, &allocator);
        break;
      case 2:
        m.create(c.w, c.h, c.elemsize, c.packing, &allocator);
        break;
      case 3:
        m.create(c.w, c.h, c.c, c.elemsize, c.packing, &allocator);
        break;
      default:
        m.create(c.w, c.h, c.d, c.c, c.elemsize, c.packing, &allocator);
    }
    EXPECT_EQ(m.dims, c.dims);
    EXPECT_EQ(m.w, c.w);
    EXPECT_EQ(m.h, c.h);
    EXPECT_EQ(m.d, c.d);
    EXPECT_EQ(m.c, c.c);
    EXPECT_EQ(m.packing, c.packing);
    EXPECT_EQ(m.cstep, c.cstep);
    EXPECT_EQ(m.total(), c.cstep * c.c);
    ASSERT_EQ(allocator.sizes.size(), 1u);
    EXPECT_EQ(allocator.sizes[0], c.request);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(*m.refcount, 1);
    EXPECT_EQ(reinterpret_cast<char*>(m.refcount), static_cast<char*>(m.data) + c.request - 4);
    // Every channel starts on a 16-byte boundary for dims 3 and 4.
    if (c.dims >= 3) {
      EXPECT_EQ(m.cstep * m.elemsize % 16, 0u);
    }

    Mat same;
    same.create_same_shape(m, &allocator);
    EXPECT_EQ(same.dims, m.dims);
    EXPECT_EQ(same.cstep, m.cstep);
    EXPECT_EQ(same.elemsize, m.elemsize);
    EXPECT_EQ(same.packing, m.packing);
  }
}

TEST(MatTest, EmptyAndInvalidShapesAllocateNothing) {
  CountingHeap heap;
  Mat m;
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.dims, 0);
  m.create(0, 4u);
  EXPECT_EQ(m.dims, 1);
  EXPECT_EQ(m.w, 0);
  EXPECT_EQ(m.data, nullptr);
  EXPECT_TRUE(m.empty());
  // Negative or overflowing sizes cannot be stored: empty, no request.
  m.create(-1, 4u);
  EXPECT_TRUE(m.empty());
  m.create(INT_MAX, INT_MAX, INT_MAX, INT_MAX, 16u);
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(heap.allocations(), 0);
  // A failed allocation leaves the Mat empty and is retried next time.
  heap.set_failing(true);
  m.create(8, 4u);
  EXPECT_TRUE(m.empty());
  heap.set_failing(false);
  m.create(8, 4u);
  EXPECT_FALSE(m.empty());
  // create_same_shape of an empty Mat changes nothing.
  void* data = m.data;
  m.create_same_shape(Mat());
  EXPECT_EQ(m.data, data);
}

TEST(MatTest, CreateKeepsStorageOnlyForTheSameRequest) {
  RecordingAllocator a;
  RecordingAllocator b;
  Mat m;
  m.create(3, 3, 2, 4u, &a);
  void* first = m.data;
  m.create(3, 3, 2, 4u, &a);
  EXPECT_EQ(m.data, first);
  EXPECT_EQ(a.sizes.size(), 1u);
  // Only the allocator changes: freed through the old one, taken from the new.
  m.create(3, 3, 2, 4u, &b);
  EXPECT_EQ(a.given_back, std::vector<void*>{first});
  EXPECT_EQ(b.sizes.size(), 1u);
  void* second = m.data;
  m.create(3, 3, 2, 4u, 4, &b);  // another packing
  EXPECT_EQ(b.given_back, std::vector<void*>{second});
}

TEST(MatTest, CopiesShareAndTheLastHolderFrees) {
  RecordingAllocator allocator;
  Mat m;
  m.create(4, 4u, &allocator);
  void* data = m.data;
  {
    Mat copy(m);
    Mat assigned;
    assigned = m;
    EXPECT_EQ(*m.refcount, 3);
    const Mat& same = assigned;
    assigned = same;  // self-assignment changes nothing
    EXPECT_EQ(*m.refcount, 3);
    assigned = copy;  // same storage: the count goes up before the release
    EXPECT_EQ(*m.refcount, 3);
    EXPECT_EQ(copy.data, data);
  }
  EXPECT_EQ(*m.refcount, 1);
  EXPECT_TRUE(allocator.given_back.empty());
  m.release();
  EXPECT_EQ(allocator.given_back, std::vector<void*>{data});
  EXPECT_EQ(m.data, nullptr);
  EXPECT_EQ(m.dims, 0);
  EXPECT_EQ(m.cstep, 0u);
  EXPECT_EQ(m.allocator, &allocator);  // kept

  // A Mat over external memory never frees it.
  float external[3] = {1, 2, 3};
  Mat wrapped(3, external, 4u);
  EXPECT_EQ(wrapped.refcount, nullptr);
  EXPECT_EQ(wrapped.cstep, 3u);
  Mat wrapped_copy = wrapped;
  wrapped_copy.release();
  EXPECT_EQ(wrapped.data, external);
}

TEST(MatTest, Reshape) {
  struct Case {
    const char* name;
    int from[5];  // dims, w, h, d, c
    int to[5];
    bool shares;
    size_t cstep;
  };
  const Case kCases[] = {
      {"padded 3-D to 1-D copies densely", {3, 3, 3, 1, 2}, {1, 18, 1, 1, 1}, false, 18},
      {"dense 3-D to 1-D shares", {3, 4, 4, 1, 2}, {1, 32, 1, 1, 1}, true, 32},
      {"padded 3-D to 2-D copies", {3, 3, 3, 1, 2}, {2, 9, 2, 1, 1}, false, 18},
      {"1-D to padded 3-D copies", {1, 18, 1, 1, 1}, {3, 3, 3, 1, 2}, false, 12},
      {"1-D to dense 3-D shares", {1, 32, 1, 1, 1}, {3, 4, 4, 1, 2}, true, 16},
      {"2-D to padded 4-D copies", {2, 9, 2, 1, 1}, {4, 3, 3, 1, 2}, false, 12},
      {"3-D to same channels shares", {3, 3, 3, 1, 2}, {3, 9, 1, 1, 2}, true, 12},
      {"3-D to 4-D same channels shares", {3, 6, 3, 1, 2}, {4, 3, 3, 2, 2}, true, 20},
      {"3-D to other channels goes through 1-D", {3, 3, 3, 1, 2}, {3, 3, 2, 1, 3}, false, 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Mat m;
    switch (c.from[0]) {
      case 1:
        m.create(c.from[1], 4u);
        break;
      case 2:
        m.create(c.from[1], c.from[2], 4u);
        break;
      default:
        m.create(c.from[1], c.from[2], c.from[4], 4u);
    }
    fill_sequence(m);
    const std::vector<float> before = elements(m);
    // The flat order of the elements is what a reshape keeps.
    Mat r;
    switch (c.to[0]) {
      case 1:
        r = m.reshape(c.to[1]);
        break;
      case 2:
        r = m.reshape(c.to[1], c.to[2]);
        break;
      case 3:
        r = m.reshape(c.to[1], c.to[2], c.to[4]);
        break;
      default:
        r = m.reshape(c.to[1], c.to[2], c.to[3], c.to[4]);
    }
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.dims, c.to[0]);
    EXPECT_EQ(r.cstep, c.cstep);
    EXPECT_EQ(r.data == m.data, c.shares);
    EXPECT_EQ(*m.refcount, c.shares ? 2 : 1);
    EXPECT_EQ(elements(r), before);
  }
  // Another element count: empty.
  Mat m;
  m.create(3, 3, 2, 4u);
  EXPECT_TRUE(m.reshape(17).empty());
  EXPECT_TRUE(m.reshape(3, 3, 3).empty());
  EXPECT_TRUE(m.reshape(-18).empty());
  EXPECT_TRUE(Mat().reshape(0).empty());
}

TEST(MatTest, CloneCopiesOnlyTheElementsOfEachChannel) {
  // A header with a wider channel stride than a fresh Mat of its shape.
  std::vector<float> wide(2 * 20, -1.f);
  for (int q = 0; q < 2; q++)
    for (int k = 0; k < 9; k++)
      wide[q * 20 + k] = static_cast<float>(q * 1000 + k);
  Mat view(40, wide.data(), 4u);
  view.dims = 3;
  view.w = 3;
  view.h = 3;
  view.c = 2;
  view.cstep = 20;
  Mat copy = view.clone();
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(copy.cstep, 12u);
  EXPECT_NE(copy.data, view.data);
  EXPECT_EQ(elements(copy), elements(view));

  Mat dense;
  dense.create(4, 4, 2, 4u);
  fill_sequence(dense);
  Mat dense_copy = dense.clone();
  EXPECT_EQ(elements(dense_copy), elements(dense));
  EXPECT_EQ(*dense.refcount, 1);
  EXPECT_TRUE(Mat().clone().empty());
}

// Copies and releases of one buffer on eight threads: the count must end at
// exactly one holder (AddressSanitizer catches a double free, ThreadSanitizer
// a racy count).
TEST(MatTest, SharedStorageAcrossThreads) {
  Mat m;
  m.create(64, 4u);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([m] {
      for (int i = 0; i < 2000; i++) {
        Mat copy = m;
        Mat another(copy);
        copy.release();
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(*m.refcount, 1);
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
