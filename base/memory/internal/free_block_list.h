// An intrusive stack of free blocks: each free block's first word points at
// the next one, so moving blocks between lists costs no allocation.
#ifndef BASE_MEMORY_INTERNAL_FREE_BLOCK_LIST_H_
#define BASE_MEMORY_INTERNAL_FREE_BLOCK_LIST_H_

#include <stdint.h>
#include <string.h>

namespace base {
namespace internal {

class FreeBlockList {
 public:
  FreeBlockList() = default;
  FreeBlockList(const FreeBlockList&) = delete;
  FreeBlockList& operator=(const FreeBlockList&) = delete;
  FreeBlockList(FreeBlockList&& other) noexcept { *this = static_cast<FreeBlockList&&>(other); }
  FreeBlockList& operator=(FreeBlockList&& other) noexcept {
    head_ = other.head_;
    count_ = other.count_;
    other.head_ = nullptr;
    other.count_ = 0;
    return *this;
  }

  int count() const { return count_; }
  bool empty() const { return count_ == 0; }

  void Push(uint8_t* block) {
    memcpy(block, &head_, sizeof(head_));
    head_ = block;
    ++count_;
  }

  // The block pushed last, or null.
  uint8_t* Pop() {
    uint8_t* block = head_;
    if (!block)
      return nullptr;
    memcpy(&head_, block, sizeof(head_));
    --count_;
    return block;
  }

  // Frees every block with array delete.
  void DeleteAll() {
    while (uint8_t* block = Pop())
      delete[] block;
  }

 private:
  uint8_t* head_ = nullptr;
  int count_ = 0;
};

}  // namespace internal
}  // namespace base

#endif  // BASE_MEMORY_INTERNAL_FREE_BLOCK_LIST_H_
