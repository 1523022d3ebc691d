// The two speech service proxies. The interfaces have no virtual destructor:
// their owner destroys them as their concrete types.
#pragma once

namespace zorvan {
namespace rtc {
namespace extension {

class HalvexAsrWebSocket {
 public:
  // [app thread & locked]
  virtual void init(const char* appkey, const char* secret, const char* host) = 0;
  // [app thread & locked]
  virtual void start(const char* domain, const char* lang, const char* format,
                     const char* sample, const char* variable, bool punctuation,
                     bool post_proc, const char* acoustic_setting,
                     const char* user_id) = 0;
  // [app thread & locked]
  virtual void stop() = 0;
  // [audio thread & locked] `offset` is ignored; `length` is in bytes.
  virtual void send(short* data, int offset, int length) = 0;

 protected:
  ~HalvexAsrWebSocket() = default;
};

class HalvexEvalWebSocket {
 public:
  // [app thread & locked]
  virtual void init(const char* host) = 0;
  // [app thread & locked] `eof` is the end marker; `unused` never reaches
  // Java.
  virtual void start(const char* mode, const char* displayText, const char* appkey,
                     const char* audioFormat, const char* eof,
                     const char* scoreCoefficient, const char* userID,
                     const char* unused, const char* language) = 0;
  // [app thread & locked]
  virtual void stop() = 0;
  // [audio thread & locked] `offset` is ignored; `length` is in bytes.
  virtual void send(short* data, int offset, int length) = 0;

 protected:
  ~HalvexEvalWebSocket() = default;
};

// Each operation is one static call of the Java helper on the calling thread,
// or nothing while the library is not loaded or the helper not bound. A
// frame goes only while this proxy feeds its service: from its start until
// the next init, start or stop of that service through any proxy
// (jni/service_feeder.h).
class HalvexAsrWebSocketAndroid final : public HalvexAsrWebSocket {
 public:
  HalvexAsrWebSocketAndroid() = default;
  // [any thread] A proxy made later at this address feeds nothing of its.
  ~HalvexAsrWebSocketAndroid();

  // [app thread & locked]
  void init(const char* appkey, const char* secret, const char* host) override;
  // [app thread & locked]
  void start(const char* domain, const char* lang, const char* format,
             const char* sample, const char* variable, bool punctuation,
             bool post_proc, const char* acoustic_setting,
             const char* user_id) override;
  // [app thread & locked]
  void stop() override;
  // [audio thread & locked] Allocates nothing and looks nothing up.
  void send(short* data, int offset, int length) override;
};

class HalvexEvalWebSocketAndroid final : public HalvexEvalWebSocket {
 public:
  HalvexEvalWebSocketAndroid() = default;
  // [any thread] A proxy made later at this address feeds nothing of its.
  ~HalvexEvalWebSocketAndroid();

  // [app thread & locked]
  void init(const char* host) override;
  // [app thread & locked]
  void start(const char* mode, const char* displayText, const char* appkey,
             const char* audioFormat, const char* eof, const char* scoreCoefficient,
             const char* userID, const char* unused, const char* language) override;
  // [app thread & locked]
  void stop() override;
  // [audio thread & locked] Allocates nothing and looks nothing up.
  void send(short* data, int offset, int length) override;
};

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
