/*
 * Relays synthesis events to the adaptor's listener, turning strings and audio chunks into plain
 * pointers and integers. The listener is looked up again for each event, so a change made through
 * the adaptor applies from the next event on, and with no listener set the event is dropped.
 */
#include "script_binding/tts_listener_forwarder.h"

#include <algorithm>
#include <limits>

#include "script_binding/tts_pipeline_adaptor.h"

namespace script {

void TtsListenerForwarder::onStarted() {
  if (TtsAdaptorListener* listener = adaptor_->GetListener())
    listener->onStarted();
}

void TtsListenerForwarder::onPlaybackProgress(const std::string& text_id,
                                              const std::string& text_slice) {
  if (TtsAdaptorListener* listener = adaptor_->GetListener())
    listener->onPlaybackProgress(text_id.c_str(), text_slice.c_str());
}

void TtsListenerForwarder::onSynthesizedAudioFrame(const sonaric::TtsAudioChunk& chunk) {
  TtsAdaptorListener* listener = adaptor_->GetListener();
  if (listener == nullptr)
    return;
  // The frame borrows its audio and text pointers from the chunk and copies nothing, so they hold
  // only while the chunk lives; a listener that needs the data later must copy it. An empty chunk
  // leaves pcmData and pcmDataSize at their defaults.
  TtsAudioFrame frame;
  if (!chunk.pcm.empty()) {
    frame.pcmData = chunk.pcm.data();
    // A chunk is a few hundred milliseconds of audio; the clamp only keeps
    // the count honest with the pointer.
    frame.pcmDataSize = static_cast<uint32_t>(
        std::min<size_t>(chunk.pcm.size(), std::numeric_limits<uint32_t>::max()));
  }
  frame.sampleRate = static_cast<uint32_t>(chunk.sample_rate);
  frame.channelCount = static_cast<uint32_t>(chunk.channels);
  frame.bitWidth = static_cast<uint32_t>(chunk.bit_width);
  frame.textId = chunk.text_id.c_str();
  frame.textSlice = chunk.text_slice.c_str();
  frame.progress = chunk.progress;
  listener->onSynthesizedAudioFrame(frame);
}

void TtsListenerForwarder::onCompleted(int32_t code, const std::string& message) {
  if (TtsAdaptorListener* listener = adaptor_->GetListener())
    listener->onCompleted(code, message.c_str());
}

}  // namespace script
