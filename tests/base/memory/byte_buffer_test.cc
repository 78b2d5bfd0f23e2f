#include "base/memory/byte_buffer.h"

#include <malloc.h>

#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/memory/buffer_pool.h"
#include "base/threading/thread_mark.h"
#include "gtest/gtest.h"

namespace base {
namespace {

std::string Text(const ByteBuffer& buffer) {
  return buffer.empty() ? std::string()
                        : std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

void Append(ByteBuffer& buffer, const std::string& text) {
  buffer.AppendData(text.data(), text.size());
}

// Runs |body| on a thread carrying the default mark, where buffers use the
// pools.
void RunOnMarkedThread(const std::function<void()>& body) {
  std::thread thread([&] {
    SetCurrentThreadMark(kDefaultThreadMark);
    body();
  });
  thread.join();
}

TEST(ByteBufferTest, ConstructorsSetLengthAndRoom) {
  struct Case {
    size_t length;
    size_t reserve;
    size_t capacity;
    bool has_storage;
  };
  const Case kCases[] = {
      {0, 0, 0, false}, {5, 0, 5, true}, {5, 16, 16, true}, {16, 5, 16, true}, {0, 8, 8, true},
  };
  for (const Case& c : kCases) {
    ByteBuffer buffer(c.length, c.reserve);
    EXPECT_EQ(buffer.size(), c.length);
    EXPECT_EQ(buffer.capacity(), c.capacity);
    EXPECT_EQ(buffer.data() != nullptr, c.has_storage) << c.length << "/" << c.reserve;
  }
  EXPECT_EQ(Text(ByteBuffer(std::string("abc"))), "abc");
  EXPECT_EQ(ByteBuffer(size_t{0}).data(), nullptr);
}

// Every writing operation on a copy leaves the original's bytes, length and
// memory untouched.
TEST(ByteBufferTest, WritesToACopyNeverReachTheOriginal) {
  struct Case {
    const char* name;
    std::function<void(ByteBuffer&)> write;
    const char* copy_after;
  };
  const Case kCases[] = {
      {"append", [](ByteBuffer& b) { Append(b, "XY"); }, "abcdefXY"},
      {"set", [](ByteBuffer& b) { b.SetData("xyz", 3); }, "xyz"},
      {"mutable", [](ByteBuffer& b) { b.MutableData()[0] = 'Z'; }, "Zbcdef"},
      {"resize+write",
       [](ByteBuffer& b) {
         b.Resize(7);
         b.MutableData()[6] = '!';
       },
       "abcdef!"},
      {"shrink+append",
       [](ByteBuffer& b) {
         b.Resize(2);
         Append(b, "Q");
       },
       "abQ"},
      {"clear", [](ByteBuffer& b) { b.Clear(); }, ""},
      {"reserve+append",
       [](ByteBuffer& b) {
         b.Reserve(100);
         Append(b, "R");
       },
       "abcdefR"},
      {"detach below length+write",
       [](ByteBuffer& b) {
         b.Detach(2);
         EXPECT_EQ(b.capacity(), 6u) << "room for the whole range";
         b.MutableData()[0] = 'D';
       },
       "Dbcdef"},
  };
  for (const Case& c : kCases) {
    ByteBuffer original(std::string("abcdef"));
    const uint8_t* original_data = original.data();
    ByteBuffer copy = original;
    EXPECT_EQ(copy.data(), original_data) << "copies share the bytes";
    c.write(copy);
    EXPECT_EQ(Text(copy), c.copy_after) << c.name;
    EXPECT_EQ(Text(original), "abcdef") << c.name;
    EXPECT_EQ(original.data(), original_data) << c.name;
  }
}

TEST(ByteBufferTest, OwnStorageIsWrittenInPlace) {
  ByteBuffer buffer(0, 64);
  Append(buffer, "abc");
  const uint8_t* data = buffer.data();
  Append(buffer, "def");
  EXPECT_EQ(buffer.data(), data);
  buffer.MutableData()[0] = 'A';
  EXPECT_EQ(buffer.data(), data);
  EXPECT_EQ(Text(buffer), "Abcdef");

  // Shrinking keeps the storage; the next append overwrites past the new end.
  buffer.Resize(2);
  Append(buffer, "XY");
  EXPECT_EQ(buffer.data(), data);
  EXPECT_EQ(Text(buffer), "AbXY");

  buffer.Clear();
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.capacity(), 64u);
  EXPECT_EQ(buffer.data(), data);

  // Once the copy is gone the storage is this buffer's own again.
  Append(buffer, "abc");
  { ByteBuffer copy = buffer; }
  Append(buffer, "d");
  EXPECT_EQ(buffer.data(), data);
}

TEST(ByteBufferTest, ClearOfASharedBufferKeepsTheOtherHolders) {
  ByteBuffer first(std::string("shared"));
  ByteBuffer second = first;
  second.Clear();
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(second.capacity(), 6u);
  EXPECT_NE(second.data(), first.data());
  EXPECT_EQ(Text(first), "shared");
}

TEST(ByteBufferTest, MovingLeavesTheSourceEmpty) {
  ByteBuffer source(std::string("moved"));
  const uint8_t* data = source.data();
  ByteBuffer target(std::move(source));
  EXPECT_EQ(target.data(), data);
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(source.data(), nullptr);
  ByteBuffer other;
  other = std::move(target);
  EXPECT_EQ(Text(other), "moved");
  const ByteBuffer& same = other;
  other = same;  // self-assignment keeps the bytes
  EXPECT_EQ(Text(other), "moved");
}

// Bytes taken from the buffer itself stay valid while it reallocates or
// replaces its storage.
TEST(ByteBufferTest, BytesFromTheBufferItself) {
  ByteBuffer buffer(std::string("abcd"));  // no spare room: append must grow
  buffer.AppendData(buffer.data(), buffer.size());
  EXPECT_EQ(Text(buffer), "abcdabcd");

  buffer.SetData(buffer.data() + 2, 3);
  EXPECT_EQ(Text(buffer), "cda");

  ByteBuffer copy = buffer;  // shared: append copies the storage first
  copy.AppendData(copy.data(), copy.size());
  EXPECT_EQ(Text(copy), "cdacda");
  EXPECT_EQ(Text(buffer), "cda");
}

// An append past the room detaches to exactly the room it needs (no growth
// factor); one within the room of an own storage writes in place.
TEST(ByteBufferTest, AppendPastTheRoomTakesExactlyTheRoomNeeded) {
  struct Case {
    const char* name;
    size_t length;
    size_t reserve;
    bool shared;
    size_t appended;
    size_t capacity_after;
    bool moves;
  };
  const Case kCases[] = {
      {"own, room left", 10, 64, false, 54, 64, false},
      {"own, no room left", 100, 100, false, 1, 101, true},
      {"own, some room left", 100, 120, false, 30, 130, true},
      {"shared, room left", 10, 64, true, 4, 64, true},
      {"shared, no room left", 10, 10, true, 7, 17, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ByteBuffer buffer(c.length, c.reserve);
    for (size_t i = 0; i < c.length; ++i)
      buffer.MutableData()[i] = static_cast<uint8_t>(i);
    const uint8_t* data = buffer.data();
    ByteBuffer holder;
    if (c.shared)
      holder = buffer;
    const std::string tail(c.appended, 'T');
    Append(buffer, tail);
    EXPECT_EQ(buffer.capacity(), c.capacity_after);
    EXPECT_EQ(buffer.data() != data, c.moves);
    ASSERT_EQ(buffer.size(), c.length + c.appended);
    for (size_t i = 0; i < c.length; ++i)
      ASSERT_EQ(buffer.data()[i], static_cast<uint8_t>(i));
    EXPECT_EQ(Text(buffer).substr(c.length), tail);
  }
}

TEST(ByteBufferTest, MemoryComesFromPoolsOnlyOnMarkedThreads) {
  struct Case {
    bool marked;
    size_t length;
    size_t min_usable;  // malloc_usable_size of the memory behind the buffer
    size_t max_usable;
  };
  const Case kCases[] = {
      {true, 100, 512, 512 + 64},
      {true, 5000, 16384, 16384 + 64},  // no 8 KiB class
      {true, 65537, 524288, 524288 + 4096},
      {true, 1048576, 1048576, 1048576 + 4096},
      {true, 2000000, 2000000, 2000000 + 8192},  // above the largest class: heap
      {false, 100, 100, 511},
      {false, 5000, 5000, 8191},
  };
  for (const Case& c : kCases) {
    size_t usable = 0;
    std::thread thread([&] {
      if (c.marked)
        SetCurrentThreadMark(kDefaultThreadMark);
      ByteBuffer buffer(c.length);
      usable = malloc_usable_size(buffer.MutableData());
    });
    thread.join();
    EXPECT_GE(usable, c.min_usable) << c.marked << " " << c.length;
    EXPECT_LE(usable, c.max_usable) << c.marked << " " << c.length;
  }
  RunOnMarkedThread([] {
    ByteBuffer empty(0, 0);
    EXPECT_EQ(empty.data(), nullptr);
  });
}

TEST(ByteBufferTest, BlocksReturnToTheirPool) {
  RunOnMarkedThread([] {
    const uint8_t* data;
    {
      ByteBuffer buffer(5000);
      data = buffer.data();
    }
    // The last block freed is the first handed out.
    uint8_t* block = BufferPool::Allocate(BufferPool::GetPool(16384));
    EXPECT_EQ(block, data);
    BufferPool::Free(BufferPool::GetPool(16384), block);
  });

  // A buffer made on one thread and dropped on another: its block joins the
  // dropping thread's cache.
  ByteBuffer traveller;
  RunOnMarkedThread([&] { traveller = ByteBuffer(std::string(3000, 'x')); });
  RunOnMarkedThread([&] {
    const uint8_t* data = traveller.data();
    traveller = ByteBuffer();
    uint8_t* block = BufferPool::Allocate(BufferPool::GetPool(4096));
    EXPECT_EQ(block, data);
    BufferPool::Free(BufferPool::GetPool(4096), block);
  });
}

// Marked threads hand buffers (and copies of them) to each other through a
// shared queue and write to their copies; every reader sees the bytes the
// writer put in. Run under ThreadSanitizer and LeakSanitizer.
TEST(ByteBufferTest, BuffersTravelBetweenThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::mutex mutex;
  std::vector<ByteBuffer> exchange;
  std::vector<std::thread> threads;
  std::atomic<int> corrupted{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SetCurrentThreadMark(static_cast<uint16_t>(t));
      std::mt19937 random(static_cast<uint32_t>(t));
      for (int round = 0; round < kRounds; ++round) {
        size_t length = 1 + random() % 70000;
        uint8_t fill = static_cast<uint8_t>(random());
        ByteBuffer buffer(std::string(length, static_cast<char>(fill)));
        ByteBuffer taken;
        {
          std::lock_guard<std::mutex> lock(mutex);
          exchange.push_back(buffer);
          if (exchange.size() > 8) {
            taken = std::move(exchange.front());
            exchange.erase(exchange.begin());
          }
        }
        buffer.MutableData()[0] = static_cast<uint8_t>(fill + 1);  // detaches
        if (taken.empty())
          continue;
        uint8_t expected = taken.data()[taken.size() - 1];
        if (taken.size() > 1 && taken.data()[0] != expected)
          corrupted.fetch_add(1);
        Append(taken, "tail");
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(corrupted.load(), 0);
}

}  // namespace
}  // namespace base
