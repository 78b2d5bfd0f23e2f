// Reads the server's reply to a WebSocket opening handshake from its raw
// bytes, as far as a refusal needs: the status line, the end of the header
// block and the start of the body. Pure functions; any thread.
#ifndef SDK_VEK_PTT_WEBSOCKETS_INTERNAL_HANDSHAKE_REPLY_H_
#define SDK_VEK_PTT_WEBSOCKETS_INTERNAL_HANDSHAKE_REPLY_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace vek {

// Bytes of a refusal's body that are kept; the rest is never read.
constexpr size_t kMaxRefusalBodyBytes = 1024;

struct HandshakeReply {
  // The status line and every header line are present.
  bool headers_complete = false;
  // The status line's code; 0 until the headers are complete or when the
  // bytes do not start with an HTTP/1.x status line.
  int32_t status = 0;
  // No more bytes are wanted: the body is whole by its framing
  // (Content-Length, chunked, or none for 1xx/204/304), the first
  // kMaxRefusalBodyBytes are in hand, or the bytes cannot be read as a reply.
  // A body delimited by the end of the connection is never complete.
  bool body_complete = false;
  // The body so far, chunked framing removed, at most kMaxRefusalBodyBytes.
  std::string body;
};

// |raw| starts at the reply's first byte; it may end anywhere.
HandshakeReply ReadHandshakeReply(const std::string& raw);

// The text of a refused handshake: "HTTP <status>", followed by ": <body>"
// when the body holds text. The body is cut to kMaxRefusalBodyBytes (never
// inside a UTF-8 sequence), line breaks and tabs become one space, other
// control bytes are dropped and the ends are trimmed.
std::string FormatRefusal(int32_t status, const std::string& body);

}  // namespace vek

#endif  // SDK_VEK_PTT_WEBSOCKETS_INTERNAL_HANDSHAKE_REPLY_H_
