// Storage sources of the runtime's tensors: the aligned heap, the Allocator
// interface that a Mat records, and PoolAllocator, which keeps given-back
// blocks for reuse so that a net run again on same-sized inputs stops
// allocating after its first run.
//
//   PoolAllocator pool;
//   pool.set_size_compare_ratio(0.5f);  // before the pool is shared
//   Mat blob;
//   blob.create(w, h, c, 4u, &pool);
//
// Threads: allocate and deallocate of one pool may run on any threads at
// once (the free list and the in-use list have a lock each, never held
// together). The setters take no lock: call them before sharing the pool.
// Ownership: a pool must outlive every Mat whose storage it handed out; its
// destruction frees the cached blocks and logs blocks still in use, which it
// leaves to their holders. Every block comes from the aligned heap, which
// draws on the runtime's allocation hook (runtime_hooks.h).
// Errors: allocate returns null when the heap fails; a pointer given back
// that the pool never handed out is logged and freed as an aligned heap block.
#ifndef NN_RUNTIME_ALLOCATOR_H_
#define NN_RUNTIME_ALLOCATOR_H_

#include <cstddef>

namespace mirava {
namespace vexa {

// The aligned heap: 64-byte aligned blocks from hooked_malloc, the block
// start kept in the 8 bytes before the returned pointer. A request costs the
// hook size + 136 bytes. Null when the hook fails; free of null does nothing.
void* aligned_heap_allocate(size_t size);
void aligned_heap_free(void* pointer);

class Allocator {
 public:
  virtual ~Allocator();
  // At least `size` bytes, 64-byte aligned, or null.
  virtual void* allocate(size_t size) = 0;
  // Takes back a pointer that allocate of this allocator returned.
  virtual void deallocate(void* pointer) = 0;
};

class PoolAllocatorPrivate;

class PoolAllocator : public Allocator {
 public:
  PoolAllocator();
  ~PoolAllocator() override;
  PoolAllocator(const PoolAllocator&) = delete;
  PoolAllocator& operator=(const PoolAllocator&) = delete;

  // Reuse tolerance: a cached block of s bytes serves a request of n bytes
  // when s >= n and s * ratio <= n. Accepts 0 to 1 (0, the default, reuses
  // any large enough block); anything else is logged and ignored.
  void set_size_compare_ratio(float ratio);
  // Free-list length at which a miss drops one cached block; default 10.
  void set_size_drop_threshold(size_t threshold);

  // Frees every cached block; blocks in use are untouched.
  void clear();

  void* allocate(size_t size) override;
  void deallocate(void* pointer) override;

 private:
  PoolAllocatorPrivate* const d;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_ALLOCATOR_H_
