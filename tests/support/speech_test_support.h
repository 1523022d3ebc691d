// What the speech tests share: the expected Java calls of each command, a
// frame builder, a look at a filter's context, and the check that every
// frame went where the state said.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "extension/extension_audio_filter.h"
#include "extension/extension_delegate.h"
#include "host/audio_frame.h"
#include "host/media_filters.h"
#include "tests/support/java_call.h"

namespace halvex_test {

using zorvan::media::base::AudioPcmFrame;

// The endpoints the build bakes in, composed here from the same settings.
inline const std::string kAsrEndpoint = std::string("wss://") + HALVEX_ASR_HOST + "/v1/ws?";
inline const std::string kEvalEndpoint = std::string("wss://") + HALVEX_EVAL_HOST + "/ws/eval/";

// Hands the text to the delegate as a host does: its bytes, no NUL.
inline int setProperty(zorvan::rtc::extension::ExtensionDelegate<AudioPcmFrame>& d,
                       const char* key, const std::string& value) {
  return d.SetProperty(key, value.data(), value.size());
}
inline int setProperty(zorvan::rtc::IAudioFilter& filter, const char* key,
                       const std::string& value) {
  return filter.setProperty(key, value.data(), static_cast<int>(value.size()));
}

// The context the provider handed a filter's delegate (a protected member).
struct ContextOf : zorvan::rtc::extension::ExtensionDelegate<AudioPcmFrame> {
  static zorvan::rtc::extension::ExtensionContext* of(zorvan::rtc::IAudioFilter* filter) {
    auto* delegate =
        static_cast<zorvan::rtc::extension::ExtensionAudioFilter*>(filter)->GetDelegate();
    return delegate != nullptr ? delegate->*(&ContextOf::context) : nullptr;
  }
};

inline JavaCall initAsrCall(const std::string& appkey, const std::string& secret,
                            const std::string& host) {
  return javaCall("initAsr", {javaString(appkey), javaString(secret), javaString(host)});
}

inline JavaCall startAsrCall(const char* domain = "general", const char* lang = "cn",
                             const char* format = "pcm", const char* sample = "16k",
                             const char* variable = "true", bool punctuation = true,
                             bool postProc = true, const char* acoustic = "near",
                             const char* userId = "userid-001") {
  return javaCall("startAsr",
                  {javaString(domain), javaString(lang), javaString(format),
                   javaString(sample), javaString(variable), javaBoolean(punctuation),
                   javaBoolean(postProc), javaString(acoustic), javaString(userId)});
}

inline JavaCall initEvalCall(const std::string& host) {
  return javaCall("initEval", {javaString(host)});
}

// Arguments in the Java helper's order.
inline JavaCall startEvalCall(const char* mode, const char* language, const char* appkey,
                              const char* userId, const char* score,
                              const char* audioFormat, const char* displayText,
                              const char* eof) {
  return javaCall("startEval", {javaString(mode), javaString(language), javaString(appkey),
                                javaString(userId), javaString(score),
                                javaString(audioFormat), javaString(displayText),
                                javaString(eof)});
}

// A frame with recognisable samples; the frame is large, so it lives on the heap.
inline std::unique_ptr<AudioPcmFrame> makeFrame(uint64_t samplesPerChannel,
                                                uint64_t channelCount,
                                                uint32_t bytesPerSample = 2) {
  auto frame = std::make_unique<AudioPcmFrame>();
  std::memset(frame.get(), 0, sizeof(AudioPcmFrame));
  frame->hostValue1 = 7;
  frame->samplesPerChannel = samplesPerChannel;
  frame->hostValue2 = 9;
  frame->channelCount = channelCount;
  frame->bytesPerSample = bytesPerSample;
  for (size_t i = 0; i < zorvan::media::base::kMaxAudioSamples; ++i) {
    frame->data[i] = static_cast<int16_t>(i * 31 + 5);
  }
  return frame;
}

inline JavaCall sendCall(const char* method, const AudioPcmFrame& frame, size_t bytes) {
  return javaCall(method, {javaBuffer(frame.data, bytes)});
}

// Runs a property thread, a frame thread (the host's audio thread) and an
// enable-toggle thread against one filter for a fixed number of iterations.
// Frames carry their sequence number in their first two samples.
struct ConcurrentRun {
  std::vector<bool> frameAccepted;  // ProcessFrame's result, by sequence number
};
ConcurrentRun runConcurrently(zorvan::rtc::IAudioFilter& filter, int commandRounds,
                              int frames, int toggles);

// Replays the Java calls in the order Java saw them (the delegate's lock
// makes that the order of execution) and returns what is wrong, if anything:
// a frame sent while no session ran or to the other service, a frame sent
// that the delegate answered false for, or an accepted frame missing while
// its session ran.
std::vector<std::string> checkRouting(const std::vector<JavaCall>& calls,
                                      const ConcurrentRun& run);

}  // namespace halvex_test
