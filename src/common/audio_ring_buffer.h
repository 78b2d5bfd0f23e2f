// ZelRingBuffer: a fixed-capacity FIFO of equal-sized elements, used for
// delay lines, far-end histories, sliding windows and filter queues all over
// the DSP library.
//
// Every operation accepts a null buffer and then does nothing or returns 0.
// A write larger than the free space stores what fits and a read larger than
// the stored data delivers what is stored; each change of the overrun or
// underrun state is logged once (zel_log_write, event kZelLogPlain).
//
// Threads: none inside; a buffer belongs to one owner thread.
// Ownership: ZelRingBuffer_Create allocates, ZelRingBuffer_Free releases.
#ifndef SRC_COMMON_AUDIO_RING_BUFFER_H_
#define SRC_COMMON_AUDIO_RING_BUFFER_H_

#include <stddef.h>
#include <stdint.h>

// Read it only through the functions below; the layout is shown for
// debugging and tests.
struct ZelRingBuffer {
  size_t read_pos;       // next element to read, always < element_count
  size_t write_pos;      // next element to write, always < element_count
  size_t element_count;  // capacity in elements
  size_t element_size;   // bytes per element
  // 0 while the write position is in the read position's lap, 1 when it has
  // wrapped once more. Stored elements: write_pos - read_pos, or
  // element_count + write_pos - read_pos when wrapped.
  int32_t rw_wrap;
  uint8_t* data;           // element_count * element_size bytes
  int32_t underrun_state;  // 1 while the last read asked for more than was stored
  int32_t overrun_state;   // 1 while the last write offered more than fitted
};

// Null when either argument is 0 or memory runs out. The storage starts
// zero-filled.
ZelRingBuffer* ZelRingBuffer_Create(size_t element_count, size_t element_size);
void ZelRingBuffer_Free(ZelRingBuffer* buffer);
// Empties the buffer: positions, wrap flag and both states to 0, storage
// zeroed.
void ZelRingBuffer_Reset(ZelRingBuffer* buffer);

size_t ZelRingBuffer_AvailableToRead(const ZelRingBuffer* buffer);
size_t ZelRingBuffer_AvailableToWrite(const ZelRingBuffer* buffer);

// Copies min(count, free) elements in; answers how many. A null |source|
// writes nothing.
size_t ZelRingBuffer_WriteAudioData(ZelRingBuffer* buffer, const void* source, size_t count);
// Copies min(count, stored) elements out in order; answers how many. When
// nothing is stored, |count| zero elements are written to |destination|.
// After a partial read the elements past the delivered ones are undefined.
// A null |destination| reads nothing.
size_t ZelRingBuffer_ReadAudioData(ZelRingBuffer* buffer, void* destination, size_t count);
// Moves the read position by |delta| elements, limited to [-free, stored]
// (negative values re-deliver elements already read); answers the delta
// applied.
int ZelRingBuffer_MoveReadPosition(ZelRingBuffer* buffer, int delta);

#endif  // SRC_COMMON_AUDIO_RING_BUFFER_H_
