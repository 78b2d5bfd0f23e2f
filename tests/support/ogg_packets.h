// Reads the packets of an Ogg file with libogg, for tests and benchmarks
// that take an encoded stream apart (the code under test is never used to
// do it).
#ifndef TESTS_SUPPORT_OGG_PACKETS_H_
#define TESTS_SUPPORT_OGG_PACKETS_H_

#include <ogg/ogg.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace test_support {

struct OggPackets {
  // Every packet of the file's first logical stream, in order: for Ogg
  // Opus the two header packets first.
  std::vector<std::string> packets;
  // Of the last page read; 0 when there is none.
  int64_t last_granulepos = 0;
};

inline OggPackets ReadOggPackets(const std::string& bytes) {
  OggPackets result;
  ogg_sync_state sync;
  ogg_stream_state stream;
  ogg_sync_init(&sync);
  char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
  memcpy(buffer, bytes.data(), bytes.size());
  ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
  ogg_page page;
  bool started = false;
  while (ogg_sync_pageout(&sync, &page) > 0) {
    if (!started)
      ogg_stream_init(&stream, ogg_page_serialno(&page));
    started = true;
    ogg_stream_pagein(&stream, &page);
    result.last_granulepos = ogg_page_granulepos(&page);
    ogg_packet packet;
    while (ogg_stream_packetout(&stream, &packet) > 0)
      result.packets.emplace_back(reinterpret_cast<char*>(packet.packet), packet.bytes);
  }
  if (started)
    ogg_stream_clear(&stream);
  ogg_sync_clear(&sync);
  return result;
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_OGG_PACKETS_H_
