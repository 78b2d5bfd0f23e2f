/*
 * Maps a pump kind to a new pump owned by the caller.
 */
#include "base/message_loop/message_pump.h"

#include "base/message_loop/default_message_pump.h"
#include "base/message_loop/libevent_message_pump.h"

namespace base {

// static
std::unique_ptr<MessagePump> MessagePump::Create(MessagePumpType type) {
  switch (type) {
    case MessagePumpType::kDefault:
      return std::make_unique<DefaultMessagePump>();
    case MessagePumpType::kLibevent:
      return std::make_unique<LibeventMessagePump>();
    // With no default label, a compiler's switch warning can point out a kind added without a
    // case.
    case MessagePumpType::kEmbedderFactory:
    case MessagePumpType::kCustom:
      break;
  }
  return nullptr;
}

}  // namespace base
