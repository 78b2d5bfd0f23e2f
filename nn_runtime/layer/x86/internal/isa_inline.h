// Forced inlining for the helpers of the kernel headers in this folder that
// are not templates over a level's traits, and the small helpers the kernel
// code uses instead of the standard library's.
//
// Such a helper is compiled into every ISA object that includes its header,
// with that object's instruction set. Left an ordinary inline function, a
// compiler that keeps it out of line (clang does under the sanitizers) emits a
// weak copy in each object, and the linker keeps one copy for every caller:
// possibly the AVX-512 one for a caller of the baseline level. Inlined always,
// it leaves no copy to share. The standard library's templates (std::min,
// a vector's members) are such inline code too, under names every level
// shares, so the kernel code of the ISA objects does without them.
// scripts/check_isa fails on any function of an ISA object outside its
// level's namespace.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_ISA_INLINE_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_ISA_INLINE_H_

#include <cstddef>

#define VEXA_ISA_INLINE inline __attribute__((always_inline))

namespace mirava {
namespace vexa {

// std::min and std::max for the kernel code, with their results: the first
// argument unless the second compares strictly below (above) it.
template <typename T>
VEXA_ISA_INLINE T isa_min(T a, T b) {
  return b < a ? b : a;
}

template <typename T>
VEXA_ISA_INLINE T isa_max(T a, T b) {
  return a < b ? b : a;
}

// std::fill for the kernel code.
template <typename T>
VEXA_ISA_INLINE void isa_fill(T* first, T* last, T value) {
  for (; first != last; ++first)
    *first = value;
}

// A constant table (of kernels, say) in place of std::array: a plain
// aggregate, with no member function to compile.
template <typename T, size_t N>
struct KernelTable {
  T entries[N];
};

// `count` zeroed values from the heap for the kernel code, in place of
// std::vector<T>(count): freed with the array; an allocation failure throws
// std::bad_alloc, as the vector's would.
template <typename T>
class KernelArray {
 public:
  VEXA_ISA_INLINE explicit KernelArray(size_t count) : data_(new T[count]()) {}
  VEXA_ISA_INLINE ~KernelArray() { delete[] data_; }
  KernelArray(const KernelArray&) = delete;
  KernelArray& operator=(const KernelArray&) = delete;

  VEXA_ISA_INLINE T* data() const { return data_; }
  VEXA_ISA_INLINE T& operator[](size_t i) const { return data_[i]; }

 private:
  T* data_;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_ISA_INLINE_H_
