// The logic behind the "ASR_EVAL" audio filter: JSON properties become speech
// commands, one session state decides where each enabled frame goes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <rapidjson/document.h>

#include "extension/extension_delegate.h"
#include "halvex/extension_property_binding.h"
#include "halvex/halvex_extension_api.h"
#include "halvex/owned_mutex.h"
#include "host/audio_frame.h"
#include "jni/halvex_websocket.h"

namespace zorvan {
namespace rtc {
namespace extension {

using media::base::AudioPcmFrame;

// The last speech command that took effect. Only kAsrStarted and
// kEvalStarted route audio.
enum SpeechState : int32_t {
  kSpeechIdle = 0,
  kAsrInitialized = 1,
  kAsrStarted = 2,
  kAsrStopped = 3,
  kEvalInitialized = 4,
  kEvalStarted = 5,
  kEvalStopped = 6,
};

// Names here are fixed by the contract, which is why they mix three styles:
// - lowerCamelCase is the host's (setProperty, adaptAudioFrame): the
//   adapters in extension/ implement the host's interfaces under its names.
//   The JNI side (getJniHelper) and the two JSON key readers below share it;
// - UpperCamelCase is the framework's (OnCreate, SetProperty, ProcessFrame):
//   the delegate contract in extension/extension_delegate.h and its hooks;
// - snake_case is a speech command (init_asr, start_eval, send_asr).
// A command function that a property handler runs ends in `_b` and takes the
// parsed JSON; the command without `_b` is its JSON-free form in
// HalvexExtensionApi. The two stops break that rule: they take no JSON, so
// one function, stop_asr_b or stop_eval_b, is both the handler of
// "stop_asr"/"stop_eval" and the direct command, and keeps the handler's name.
//
// jni/ holds two namespaces: zorvan::extension for what knows only the VM
// (JniHelper, AndroidContextHelper, BridgeCall, the reference holders), and
// zorvan::rtc::extension, this one, for what knows the speech services (the
// Java helper's binding and the two proxies).
//
// The class is final and still declares virtual operations of its own (the
// four `_b` commands, the two sends, the two key readers): its table of
// virtual operations, slot by slot, is part of the design, as the host's
// interfaces are. `final` says nothing overrides them, so the calls the
// delegate makes to them bind directly and cost no indirect call.
class HalvexExtensionDelegate final : public ExtensionDelegate<AudioPcmFrame>,
                                private ExtensionPropertyBinding,
                                private HalvexExtensionApi {
 public:
  // [app thread & creating] Makes no call into Java: the first command does.
  HalvexExtensionDelegate();
  // [any thread] With the filter's last reference. Sends no stop: a session
  // still running in Java is not told.
  ~HalvexExtensionDelegate() override;

  HalvexExtensionDelegate(const HalvexExtensionDelegate&) = delete;
  HalvexExtensionDelegate& operator=(const HalvexExtensionDelegate&) = delete;

  // [app thread & creating] Keeps the provider's context.
  void OnCreate(ExtensionContext* context) override;
  // [none] Does nothing.
  void OnDestroy() override;
  // [app thread & !streaming] Does nothing: no video filter carries this
  // delegate.
  void OnStart() override;
  // [app thread & !streaming] Does nothing.
  void OnStop() override;
  // [any thread] Atomic, without the lock.
  void SetEnabled(bool enabled) override;
  // [any thread] Atomic, without the lock.
  bool IsEnabled() const override;
  // [app thread] kOk, kInvalidArgument or kNoHandler. Holds the lock for the
  // whole call, the call into Java included. On a thread that already holds
  // it (a call back from inside a command or frame of this delegate) it
  // answers kInvalidArgument at once and does nothing.
  int SetProperty(const char* key, const void* buf, size_t buf_size) override;
  // [app thread] Waits for any command or frame in progress; writes nothing.
  // kOk, or kInvalidArgument at once on a thread that holds the lock.
  int GetProperty(const char* key, void* buf, size_t buf_size) override;
  // [audio thread] False while disabled, and at once on a thread that holds
  // the lock. Holds the lock for the whole call.
  bool ProcessFrame(AudioPcmFrame& frame) override;
  // [any thread]
  void GetExtensionConfig(ExtensionConfig& config) override;

  // HalvexExtensionApi: see there. No lock of their own; the property
  // handlers run the two stops with the lock held.
  // [app thread]
  int init_asr(const char* appkey, const char* secret, const char* host) override;
  // [app thread]
  void start_asr(const char* domain, const char* lang, const char* format,
                 const char* sample, const char* variable, bool punctuation,
                 bool post_proc, const char* acoustic_setting,
                 const char* user_id) override;
  // [app thread] Also the handler of "stop_asr".
  int stop_asr_b() override;
  // [app thread]
  int init_eval(const char* host) override;
  // [app thread]
  int start_eval(const char* mode, const char* displayText, const char* appkey,
                 const char* audioFormat, const char* eof, const char* scoreCoefficient,
                 const char* userID, const char* unused, const char* language) override;
  // [app thread] Also the handler of "stop_eval".
  int stop_eval_b() override;

  // Command functions the property handlers run.
  // [app thread & locked]
  virtual int init_asr_b(const rapidjson::Document& doc);
  // [app thread & locked]
  virtual int start_asr_b(const rapidjson::Document& doc);
  // [app thread & locked]
  virtual int init_eval_b(const rapidjson::Document& doc);
  // [app thread & locked]
  virtual int start_eval_b(const rapidjson::Document& doc);

  // [audio thread & locked] Passes the frame on unchanged.
  virtual void send_asr(short* data, int offset, int length);
  // [audio thread & locked] Passes the frame on unchanged.
  virtual void send_eval(short* data, int offset, int length);

  // [app thread] True when the root object has `name` (first occurrence)
  // with a string value; `out` then holds its text up to the first NUL.
  // Otherwise `out` is left as it was, so a default placed there stands.
  virtual bool getStringValue(const rapidjson::Document& doc, const char* name,
                              std::string& out);
  // [app thread] The same for the JSON values true and false.
  virtual bool getBoolValue(const rapidjson::Document& doc, const char* name,
                            bool& out);

  // [any thread] The session state, read under the lock; never call it from a
  // handler.
  SpeechState CurrentState();

 private:
  OwnedMutex mutex;  // not recursive: handlers must not take it again
  std::atomic<bool> enabled{true};
  SpeechState state = kSpeechIdle;  // guarded by mutex
  std::atomic<int32_t> sampleRate{16000};
  std::unique_ptr<HalvexAsrWebSocketAndroid> asrSocket;
  std::unique_ptr<HalvexEvalWebSocketAndroid> evalSocket;

  // Commands drive the proxies through their interfaces; frames call the
  // concrete (final) proxies' send directly, saving an indirect call a frame.
  HalvexAsrWebSocket& asr() { return *asrSocket; }
  HalvexEvalWebSocket& eval() { return *evalSocket; }
};

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
