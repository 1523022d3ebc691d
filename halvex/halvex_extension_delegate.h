// The logic behind the "ASR_EVAL" audio filter: JSON properties become speech
// commands, one session state decides where each enabled frame goes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <rapidjson/document.h>

#include "extension/extension_delegate.h"
#include "halvex/extension_property_binding.h"
#include "halvex/halvex_extension_api.h"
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

// The delegate's lock, knowing which thread holds it, so that a call coming
// back on that thread (from inside a command's or a frame's call into Java)
// can be refused instead of waiting for itself. Only the holder writes
// `owner`, so a thread sees its own id there exactly while it holds the lock;
// relaxed order is enough for that.
class OwnedMutex {
 public:
  void lock() {
    mutex.lock();
    owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() {
    owner.store(std::thread::id(), std::memory_order_relaxed);
    mutex.unlock();
  }
  bool heldByThisThread() const {
    return owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::mutex mutex;  // not recursive
  std::atomic<std::thread::id> owner{};
  // The frame path reads it on every frame: it must not hide a lock.
  static_assert(std::atomic<std::thread::id>::is_always_lock_free,
                "a thread id must be a lock-free atomic");
};

class HalvexExtensionDelegate final : public ExtensionDelegate<AudioPcmFrame>,
                                private ExtensionPropertyBinding,
                                private HalvexExtensionApi {
 public:
  // [app thread] Makes no call into Java: the first command does.
  HalvexExtensionDelegate();
  // [any thread] With the filter's last reference. Sends no stop: a session
  // still running in Java is not told.
  ~HalvexExtensionDelegate() override;

  HalvexExtensionDelegate(const HalvexExtensionDelegate&) = delete;
  HalvexExtensionDelegate& operator=(const HalvexExtensionDelegate&) = delete;

  // [app thread] Keeps the provider's context; the other three do nothing.
  void OnCreate(ExtensionContext* context) override;
  void OnDestroy() override;
  void OnStart() override;
  void OnStop() override;
  // [any thread] Atomic, without the lock.
  void SetEnabled(bool enabled) override;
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

  // [app thread] HalvexExtensionApi: see there. No lock of their own.
  int init_asr(const char* appkey, const char* secret, const char* host) override;
  void start_asr(const char* domain, const char* lang, const char* format,
                 const char* sample, const char* variable, bool punctuation,
                 bool post_proc, const char* acoustic_setting,
                 const char* user_id) override;
  int stop_asr_b() override;
  int init_eval(const char* host) override;
  int start_eval(const char* mode, const char* displayText, const char* appkey,
                 const char* audioFormat, const char* eof, const char* scoreCoefficient,
                 const char* userID, const char* unused, const char* language) override;
  int stop_eval_b() override;

  // [app thread] Command functions the property handlers run, under the lock.
  virtual int init_asr_b(const rapidjson::Document& doc);
  virtual int start_asr_b(const rapidjson::Document& doc);
  virtual int init_eval_b(const rapidjson::Document& doc);
  virtual int start_eval_b(const rapidjson::Document& doc);

  // [audio thread] Pass the frame on unchanged; no lock of their own.
  virtual void send_asr(short* data, int offset, int length);
  virtual void send_eval(short* data, int offset, int length);

  // [app thread] True when the root object has `name` (first occurrence)
  // with a string value; `out` then holds its text up to the first NUL.
  // Otherwise `out` is left as it was, so a default placed there stands.
  virtual bool getStringValue(const rapidjson::Document& doc, const char* name,
                              std::string& out);
  // The same for the JSON values true and false.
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
