/*
 * Copies elements between caller memory and circular storage, tracked by two positions and a wrap
 * flag. The flag tells a full buffer from an empty one when the positions coincide, so the whole
 * capacity is usable. A write raises it on reaching the end of the storage and a read clears it
 * there; the stored count derived from these three values limits both. Code that moves a position
 * must keep the flag in step.
 */
#include "src/common/audio_ring_buffer.h"

#include <stdlib.h>
#include <string.h>

#include "src/common/zel_log.h"

namespace {

// Equal positions mean an empty buffer with the flag at 0 and a full one with it at 1. With 4
// elements, read_pos 3, write_pos 1 and the flag set, 4 + 1 - 3 = 2 are stored.
size_t StoredElements(const ZelRingBuffer* buffer) {
  return buffer->rw_wrap == 0 ? buffer->write_pos - buffer->read_pos
                              : buffer->element_count + buffer->write_pos - buffer->read_pos;
}

}  // namespace

ZelRingBuffer* ZelRingBuffer_Create(size_t element_count, size_t element_size) {
  // The division rejects sizes whose product would overflow size_t; Reset and the offset
  // calculations multiply the two without checking again.
  if (element_count == 0 || element_size == 0 || element_count > SIZE_MAX / element_size)
    return nullptr;
  ZelRingBuffer* buffer = static_cast<ZelRingBuffer*>(calloc(1, sizeof(ZelRingBuffer)));
  if (!buffer)
    return nullptr;
  buffer->data = static_cast<uint8_t*>(calloc(element_count, element_size));
  if (!buffer->data) {
    free(buffer);
    return nullptr;
  }
  buffer->element_count = element_count;
  buffer->element_size = element_size;
  return buffer;
}

void ZelRingBuffer_Free(ZelRingBuffer* buffer) {
  if (!buffer)
    return;
  free(buffer->data);
  free(buffer);
}

void ZelRingBuffer_Reset(ZelRingBuffer* buffer) {
  if (!buffer)
    return;
  buffer->read_pos = 0;
  buffer->write_pos = 0;
  buffer->rw_wrap = 0;
  buffer->underrun_state = 0;
  buffer->overrun_state = 0;
  memset(buffer->data, 0, buffer->element_count * buffer->element_size);
}

size_t ZelRingBuffer_AvailableToRead(const ZelRingBuffer* buffer) {
  return buffer ? StoredElements(buffer) : 0;
}

size_t ZelRingBuffer_AvailableToWrite(const ZelRingBuffer* buffer) {
  return buffer ? buffer->element_count - StoredElements(buffer) : 0;
}

size_t ZelRingBuffer_WriteAudioData(ZelRingBuffer* buffer, const void* source, size_t count) {
  if (!buffer || !source)
    return 0;
  const size_t free_elements = ZelRingBuffer_AvailableToWrite(buffer);
  const int32_t overrun = free_elements < count ? 1 : 0;
  if (overrun != buffer->overrun_state) {
    ZEL_LOG(kZelLogPlain, "[addr=%p] ringbuffer: data overrun state %d -> %d",
            static_cast<void*>(buffer), buffer->overrun_state, overrun);
    buffer->overrun_state = overrun;
  }
  const size_t written = count < free_elements ? count : free_elements;
  const uint8_t* in = static_cast<const uint8_t*>(source);
  size_t remaining = written;
  // At least 1, since write_pos stays below element_count. A write that ends exactly at the
  // storage end takes the branch too, so write_pos becomes 0 and not element_count.
  const size_t to_end = buffer->element_count - buffer->write_pos;
  if (remaining >= to_end && remaining > 0) {
    // The write reaches the end of the storage: fill up to it and continue
    // from the start in the next lap.
    memcpy(buffer->data + buffer->write_pos * buffer->element_size, in,
           to_end * buffer->element_size);
    in += to_end * buffer->element_size;
    remaining -= to_end;
    buffer->write_pos = 0;
    buffer->rw_wrap = 1;
  }
  memcpy(buffer->data + buffer->write_pos * buffer->element_size, in,
         remaining * buffer->element_size);
  buffer->write_pos += remaining;
  return written;
}

size_t ZelRingBuffer_ReadAudioData(ZelRingBuffer* buffer, void* destination, size_t count) {
  if (!buffer || !destination)
    return 0;
  const size_t stored = StoredElements(buffer);
  const int32_t underrun = stored < count ? 1 : 0;
  if (underrun != buffer->underrun_state) {
    ZEL_LOG(kZelLogPlain, "[addr=%p] ringbuffer: data underrun state %d -> %d",
            static_cast<void*>(buffer), buffer->underrun_state, underrun);
    buffer->underrun_state = underrun;
  }
  // The positions stay as they are; the underrun state has already been updated above.
  if (stored == 0) {
    memset(destination, 0, count * buffer->element_size);
    return 0;
  }
  const size_t read = count < stored ? count : stored;
  uint8_t* out = static_cast<uint8_t*>(destination);
  size_t remaining = read;
  const size_t to_end = buffer->element_count - buffer->read_pos;
  if (remaining >= to_end) {
    memcpy(out, buffer->data + buffer->read_pos * buffer->element_size,
           to_end * buffer->element_size);
    out += to_end * buffer->element_size;
    remaining -= to_end;
    buffer->read_pos = 0;
    // Only a wrapped buffer gets here: without the wrap the stored elements end at write_pos,
    // short of the storage end. The reader now joins the writer's lap.
    buffer->rw_wrap = 0;
  }
  memcpy(out, buffer->data + buffer->read_pos * buffer->element_size,
         remaining * buffer->element_size);
  buffer->read_pos += remaining;
  return read;
}

int ZelRingBuffer_MoveReadPosition(ZelRingBuffer* buffer, int delta) {
  if (!buffer)
    return 0;
  const long long stored = static_cast<long long>(StoredElements(buffer));
  const long long free_elements = static_cast<long long>(buffer->element_count) - stored;
  long long applied = delta;
  // Both limits pull the delta towards 0, so the result still fits an int.
  if (applied > stored)
    applied = stored;
  if (applied < -free_elements)
    applied = -free_elements;
  const long long count = static_cast<long long>(buffer->element_count);
  long long position = static_cast<long long>(buffer->read_pos) + applied;
  // Passing the end is possible only while wrapped, and passing the start only while not, so the
  // flag can be set outright. With 4 elements, read_pos 1 and write_pos 2, a delta of -2 gives
  // position -1, which becomes 3 with the flag at 1: 4 + 2 - 3 = 3 stored.
  if (position >= count) {
    position -= count;
    buffer->rw_wrap = 0;
  } else if (position < 0) {
    position += count;
    buffer->rw_wrap = 1;
  }
  buffer->read_pos = static_cast<size_t>(position);
  return static_cast<int>(applied);
}
