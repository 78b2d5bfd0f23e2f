// Thread marks: a 16-bit value with a fixed tag that tells whether the calling
// thread is one of the system's own threads.
//
// Every thread that PlatformThread creates carries the mark 0xffff from its
// first instruction; worker threads then store their purpose id, and platform
// threads that the system adopts are marked when first seen. Pooled byte
// buffer memory is used only on marked threads.
//
// Threads: each function acts on the calling thread only.
#ifndef BASE_THREADING_THREAD_MARK_H_
#define BASE_THREADING_THREAD_MARK_H_

#include <stdint.h>

namespace base {

// Bits 16-31 of a stored mark.
constexpr uint32_t kThreadMarkTag = 0x1A3C;
// The mark of threads that have no purpose of their own.
constexpr uint16_t kDefaultThreadMark = 0xffff;

// Stores |mark| with the tag in the calling thread's slot.
void SetCurrentThreadMark(uint16_t mark);

// True when the calling thread carries a tagged mark, whatever its value.
bool IsCurrentThreadMarked();

// The calling thread's 16-bit mark, or -1 when it has none. For tests: the
// system itself only asks IsCurrentThreadMarked.
int32_t GetCurrentThreadMark();

}  // namespace base

#endif  // BASE_THREADING_THREAD_MARK_H_
